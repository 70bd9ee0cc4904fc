// The time base: "BootTime" shared between processes, the current moment
// across a tick wrap, and the request time stamp taken from a command line.
#include "common/timebase/timebase.h"

#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char16_t* kKey = u"Software\\Korvel";

void createKey() {
  ce::HKEY key = nullptr;
  ASSERT_EQ(
      ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

void storeBootTime(uint64_t value) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, kKey, 0, 0, &key), ce::ERROR_SUCCESS);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  ASSERT_EQ(ce::RegSetValueExW(key, u"BootTime", 0, ce::REG_BINARY, bytes, 8), ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

// The stored value, or nothing when there is none.
bool readBootTime(uint64_t& value) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, kKey, 0, 0, &key) != ce::ERROR_SUCCESS)
    return false;
  unsigned char bytes[8] = {};
  ce::DWORD size = sizeof bytes;
  ce::DWORD type = 0;
  ce::LONG status = ce::RegQueryValueExW(key, u"BootTime", nullptr, &type, bytes, &size);
  ce::RegCloseKey(key);
  if (status != ce::ERROR_SUCCESS) return false;
  EXPECT_EQ(type, ce::REG_BINARY);
  EXPECT_EQ(size, 8u);
  value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return true;
}

void deleteBootTime() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, kKey, 0, 0, &key) != ce::ERROR_SUCCESS) return;
  ce::RegDeleteValueW(key, u"BootTime");
  ce::RegCloseKey(key);
}

// A device whose tick count and wall clock have the same millisecond part, so
// the boot moment computed at start-up is one fixed value (the wall clock at
// tick 0), whatever the moment of the call.
class AlignedDevice {
 public:
  // A device clock ten times faster than the host keeps the seconds-edge
  // measurement short without making a host stall look like a stopped clock.
  AlignedDevice() : device_([](ce::device::Profile& p) { p.timeScale = 0.1; }) {
    std::ifstream in(device_.folder() / "epoch");
    long long monotonicNs = 0;
    long long realtimeNs = 0;
    in >> monotonicNs >> realtimeNs;
    uint64_t wallAtStart = static_cast<uint64_t>(realtimeNs) / 1000000;
    ce::device::Profile profile = ce::device::profile();
    profile.tickOffset = static_cast<ce::DWORD>(wallAtStart % 1000);
    std::string error;
    if (!ce::device::writeProfile(device_.folder(), profile, &error)) ADD_FAILURE() << error;
    ce::device::resetCache();
    bootMoment_ = wallAtStart - profile.tickOffset;
  }
  uint64_t bootMoment() const { return bootMoment_; }

 private:
  ce::testing::TempDevice device_;
  uint64_t bootMoment_ = 0;
};

TEST(TimeBaseTest, EpochMillisecondsAreWholeSeconds) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.timeScale = 0.01; });
  uint64_t previous = 0;
  for (int i = 0; i < 50; ++i) {
    uint64_t now = 0;
    GetEpochMs(&now);
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GE(now, previous);
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(ce::device::systemTimeMs()), 1000.0);
    previous = now;
  }
}

TEST(TimeBaseTest, StoredBootTimeAgainstComputed) {
  enum class Stored { Offset, Zero, NoValue, NoKey };
  enum class Expect { Taken, Measured, NothingWritten };
  struct Case {
    const char* name;
    Stored stored;
    int64_t offset;
    Expect expect;
  };
  constexpr Case kCases[] = {
      {"equal", Stored::Offset, 0, Expect::Taken},
      {"1000 ms above", Stored::Offset, 1000, Expect::Taken},
      {"1000 ms below", Stored::Offset, -1000, Expect::Taken},
      {"1001 ms above", Stored::Offset, 1001, Expect::Measured},
      {"1001 ms below", Stored::Offset, -1001, Expect::Measured},
      {"a day away", Stored::Offset, 86400000, Expect::Measured},
      {"zero is accepted", Stored::Zero, 0, Expect::Taken},
      {"no value", Stored::NoValue, 0, Expect::Measured},
      {"no key", Stored::NoKey, 0, Expect::NothingWritten},
  };
  for (const Case& c : kCases) {
    AlignedDevice device;
    uint64_t computed = device.bootMoment();
    uint64_t stored = c.stored == Stored::Zero ? 0 : computed + c.offset;
    if (c.stored != Stored::NoKey) createKey();
    if (c.stored == Stored::Offset || c.stored == Stored::Zero) storeBootTime(stored);

    ce::DWORD before = ce::GetTickCount();
    long status = InitTimeBase();
    ce::DWORD after = ce::GetTickCount();
    uint64_t stamp = GetRequestTimeStamp();
    uint64_t boot = GetBootMoment();
    EXPECT_GE(stamp - boot, before) << c.name;
    EXPECT_LE(stamp - boot, after) << c.name;

    uint64_t inRegistry = 0;
    switch (c.expect) {
      case Expect::Taken:
        EXPECT_EQ(status, ce::ERROR_SUCCESS) << c.name;
        EXPECT_EQ(boot, stored) << c.name;
        ASSERT_TRUE(readBootTime(inRegistry)) << c.name;
        EXPECT_EQ(inRegistry, stored) << c.name;
        break;
      case Expect::Measured:
        EXPECT_EQ(status, ce::ERROR_SUCCESS) << c.name;
        // Measured on a seconds edge: the wall clock at tick 0, less the
        // ticks that passed between reading the clock and the tick count.
        EXPECT_LE(boot, computed + 1) << c.name;
        EXPECT_LT(computed - boot, 1000u) << c.name;
        ASSERT_TRUE(readBootTime(inRegistry)) << c.name;
        EXPECT_EQ(inRegistry, boot) << c.name;
        break;
      case Expect::NothingWritten:
        EXPECT_EQ(status, ce::ERROR_FILE_NOT_FOUND) << c.name;
        EXPECT_EQ(boot, computed) << c.name;
        EXPECT_FALSE(readBootTime(inRegistry)) << c.name;
        break;
    }
    deleteBootTime();
  }
}

TEST(TimeBaseTest, ZeroBootTimeMakesTheStampTheTickCount) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.timeScale = 0.01; });
  createKey();
  storeBootTime(0);
  ce::DWORD before = ce::GetTickCount();
  InitTimeBase();
  ce::DWORD after = ce::GetTickCount();
  EXPECT_GE(GetRequestTimeStamp(), before);
  EXPECT_LE(GetRequestTimeStamp(), after);
}

std::string runProbe() {
  FILE* pipe = ::popen(TIMEBASE_PROBE, "r");
  if (!pipe) return {};
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  return out;
}

TEST(TimeBaseTest, TwoProcessesAgreeOnOneTimeBase) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.timeScale = 0.2; });
  createKey();
  std::string first = runProbe();
  std::string second = runProbe();
  long status1 = -1, status2 = -1;
  unsigned long long boot1 = 0, boot2 = 0, stamp1 = 0, stamp2 = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "%ld %llu %llu", &status1, &boot1, &stamp1), 3) << first;
  ASSERT_EQ(std::sscanf(second.c_str(), "%ld %llu %llu", &status2, &boot2, &stamp2), 3) << second;
  EXPECT_EQ(status1, 0);
  EXPECT_EQ(status2, 0);
  EXPECT_NE(boot1, 0u);
  EXPECT_EQ(boot1, boot2);
  EXPECT_LE(stamp1, stamp2);
  // This process joins them too.
  InitTimeBase();
  EXPECT_EQ(GetBootMoment(), boot1);
  EXPECT_GE(GetNowMs(), stamp2);
}

TEST(TimeBaseTest, NowStaysContinuousAcrossATickWrap) {
  // The tick count wraps about 3 device seconds (300 host ms) after the start.
  ce::testing::TempDevice device([](ce::device::Profile& p) {
    p.timeScale = 0.1;
    p.tickOffset = 0xFFFFFFFFu - 3000;
  });
  createKey();
  InitTimeBase();
  uint64_t start = GetNowMs();
  EXPECT_GE(start, GetRequestTimeStamp());
  EXPECT_LE(start - GetRequestTimeStamp(), 1100u);
  ce::DWORD lastTick = ce::GetTickCount();
  ASSERT_GT(lastTick, 0x80000000u) << "the tick count wrapped before the test could watch it";
  uint64_t previous = start;
  bool wrapped = false;
  // Until two device seconds past the wrap.
  while (!wrapped || ce::GetTickCount() < 2000) {
    uint64_t now = GetNowMs();
    ce::DWORD tick = ce::GetTickCount();
    if (tick < lastTick) wrapped = true;
    lastTick = tick;
    // A wrong wrap count moves the value by 2^32 ms.
    ASSERT_GE(now, previous) << "back at tick " << tick;
    ASSERT_LT(now - previous, 1000000u) << "jump at tick " << tick;
    previous = now;
  }
  uint64_t end = GetNowMs();
  EXPECT_GT(end - start, 2000u);
  EXPECT_LT(end - start, 1000000u);
}

TEST(TimeBaseTest, RequestTimeStampTakenFromTheCommandLine) {
  struct Case {
    const char* name;
    const char* line;
    int result;
    const char* after;
    uint64_t stamp;
  };
  constexpr Case kCases[] = {
      {"between program and file", "hubagent /T=1288000000123 \\Temp\\a.qda", 1,
       "hubagent \\Temp\\a.qda", 1288000000123ull},
      {"blanks after the token go too", "x /T=5   y", 1, "x y", 5},
      {"at the end keeps the blank before it", "hubagent a.qda /T=77", 1, "hubagent a.qda ", 77},
      {"at the start", "/T=9 rest", 1, "rest", 9},
      {"the whole line", "/T=9", 1, "", 9},
      {"only the first token", "a /T=1 /T=2", 1, "a /T=2", 1},
      {"trailing characters go with the token", "a /T=12x3 b", 1, "a b", 12},
      {"largest value", "a /T=18446744073709551615", 1, "a ", 18446744073709551615ull},
      {"too large saturates", "a /T=99999999999999999999999 b", 1, "a b", 18446744073709551615ull},
      {"tab after the token", "a /T=3\tb", 1, "a b", 3},
      {"no digits", "hubagent /T=abc file", 0, "hubagent /T=abc file", 0},
      {"nothing after the token", "hubagent /T=", 0, "hubagent /T=", 0},
      {"blank before the digits", "hubagent /T= 5", 0, "hubagent /T= 5", 0},
      {"lower case is another token", "hubagent /t=5", 0, "hubagent /t=5", 0},
      {"no token", "hubagent file.qda", 0, "hubagent file.qda", 0},
  };
  ce::testing::TempDevice device;
  for (const Case& c : kCases) {
    InitTimeBase();
    uint64_t own = GetRequestTimeStamp();
    std::string line = c.line;
    EXPECT_EQ(TakeRequestTimeStamp(line.data()), c.result) << c.name;
    EXPECT_EQ(std::string(line.c_str()), c.after) << c.name;
    EXPECT_EQ(GetRequestTimeStamp(), c.result ? c.stamp : own) << c.name;
  }
  EXPECT_EQ(TakeRequestTimeStamp(nullptr), 0);
}

}  // namespace
