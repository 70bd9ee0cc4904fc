// The orientation sensor library: reached by name through the module table,
// it reads the device's tilt into its 20-byte record, and refuses handles it
// did not give.
#include <ce/host/device.h>
#include <ce/module.h>
#include <ce/sensor.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ce {
namespace {

struct Procedures {
  decltype(&HTCSensorOpen) open = nullptr;
  decltype(&HTCSensorGetDataOutput) data = nullptr;
  decltype(&HTCSensorClose) close = nullptr;
};

Procedures resolve() {
  HMODULE library = LoadLibraryW(u"HTCSensorSDK.dll");
  Procedures p;
  if (!library) return p;
  p.open = reinterpret_cast<decltype(p.open)>(GetProcAddressA(library, "HTCSensorOpen"));
  p.data = reinterpret_cast<decltype(p.data)>(GetProcAddressA(library, "HTCSensorGetDataOutput"));
  p.close = reinterpret_cast<decltype(p.close)>(GetProcAddressA(library, "HTCSensorClose"));
  return p;
}

TEST(SensorTest, RecordHoldsTheTiltAtItsOffsets) {
  testing::TempDevice device;
  Procedures p = resolve();
  ASSERT_TRUE(p.open && p.data && p.close);
  HANDLE sensor = p.open(1);
  ASSERT_NE(sensor, nullptr);

  struct Case {
    device::Tilt tilt;
    unsigned char bytes[6];
  };
  const Case kCases[] = {
      {{0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {{600, -600, 1}, {0x58, 0x02, 0xA8, 0xFD, 0x01, 0x00}},
      {{-32768, 32767, -1}, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(device::setTilt(c.tilt));
    unsigned char record[24];
    std::memset(record, 0xCC, sizeof record);
    ASSERT_EQ(p.data(sensor, record), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(record, c.bytes, 6), 0) << c.tilt.x << "," << c.tilt.y << "," << c.tilt.z;
    for (size_t i = 6; i < 20; ++i) EXPECT_EQ(record[i], 0) << "byte " << i;
    // Exactly 20 bytes: what lies beyond is the caller's.
    for (size_t i = 20; i < sizeof record; ++i) EXPECT_EQ(record[i], 0xCC) << "byte " << i;
  }
  EXPECT_EQ(p.close(sensor), ERROR_SUCCESS);
}

TEST(SensorTest, RefusesForeignClosedAndMissingArguments) {
  testing::TempDevice device;
  EXPECT_EQ(HTCSensorOpen(2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE sensor = HTCSensorOpen(SENSOR_TILT);
  HANDLE other = HTCSensorOpen(SENSOR_TILT);
  ASSERT_NE(sensor, other);
  unsigned char record[20];
  EXPECT_EQ(HTCSensorGetDataOutput(sensor, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HTCSensorGetDataOutput(nullptr, record), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HTCSensorClose(sensor), ERROR_SUCCESS);
  EXPECT_EQ(HTCSensorGetDataOutput(sensor, record), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HTCSensorClose(sensor), ERROR_INVALID_HANDLE);
  // The other open is untouched.
  EXPECT_EQ(HTCSensorGetDataOutput(other, record), ERROR_SUCCESS);
  EXPECT_EQ(HTCSensorClose(other), ERROR_SUCCESS);
}

TEST(SensorTest, AShortOrMissingRecordFileReadsLevel) {
  testing::TempDevice device;
  device::Tilt level = device::currentTilt();
  EXPECT_EQ(level.x, 0);
  EXPECT_EQ(level.y, 0);
  EXPECT_EQ(level.z, 0);
  ASSERT_TRUE(device::setTilt({100, 200, 300}));
  std::filesystem::resize_file(device.folder() / "sensor", 5);
  device::Tilt cut = device::currentTilt();
  EXPECT_EQ(cut.x, 0);
  EXPECT_EQ(cut.y, 0);
  EXPECT_EQ(cut.z, 0);
}

// A test tilts the device once the read count has grown, sure that the read
// which made it grow has its value: a read counts when it is done, never
// while it still waits for the sensor's record. The record comes through a
// pipe here, so the read is held open as long as the test likes.
TEST(SensorTest, AReadCountsOnceItHasTakenItsValue) {
  testing::TempDevice device;
  const std::filesystem::path record = device.folder() / "sensor";
  std::filesystem::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const uint64_t before = device::tiltReadCount();
  device::Tilt read;
  std::thread reader([&] { read = device::currentTilt(); });
  // The writing end opens once the reader has the pipe open.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int writer = -1;
  while ((writer = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         errno == ENXIO && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  BYTE bytes[device::kSensorRecordSize];
  device::encodeSensorRecord({600, -600, 1}, bytes);
  if (writer < 0) {
    ADD_FAILURE() << "the reader never opened the record: " << std::strerror(errno);
    // A late reader still finds a record to take.
    int late = ::open(record.c_str(), O_RDWR | O_CLOEXEC);
    (void)!::write(late, bytes, sizeof bytes);
    reader.join();
    ::close(late);
    return;
  }
  EXPECT_EQ(device::tiltReadCount(), before) << "counted while the read still waits";
  EXPECT_EQ(::write(writer, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  ::close(writer);
  reader.join();
  EXPECT_EQ(device::tiltReadCount(), before + 1);
  EXPECT_EQ(read.x, 600);
  EXPECT_EQ(read.y, -600);
  EXPECT_EQ(read.z, 1);
}

}  // namespace
}  // namespace ce
