/*
 * Checks that settings given to a temporary device come back unchanged, that names marked missing
 * are recognised, and that a time scale speeds up the device clock.
 */
#include <ce/host/device.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <thread>

namespace ce {
namespace {

TEST(ProfileTest, RoundTripsThroughTheFile) {
  testing::TempDevice dev([](device::Profile& p) {
    p.ansiCodePage = 932;
    p.version.major = 4;
    p.version.minor = 21;
    p.hostName = "handheld";
    p.tickOffset = 0xFFFFF000u;
    p.timeScale = 0.01;
    p.missing = {"aygshell.dll", "coredll.dll!TryEnterCriticalSection"};
  });
  const auto& p = device::profile();
  EXPECT_EQ(p.ansiCodePage, 932u);
  EXPECT_EQ(p.version.major, 4u);
  EXPECT_EQ(p.version.minor, 21u);
  EXPECT_EQ(p.hostName, "handheld");
  EXPECT_EQ(p.tickOffset, 0xFFFFF000u);
  EXPECT_DOUBLE_EQ(p.timeScale, 0.01);
  EXPECT_TRUE(device::isMarkedMissing("\\windows\\AYGSHELL.DLL"));
  EXPECT_TRUE(device::isMarkedMissing("coredll.dll", "TryEnterCriticalSection"));
  EXPECT_FALSE(device::isMarkedMissing("coredll.dll", "EnterCriticalSection"));
  // Marking one export leaves the module itself present.
  EXPECT_FALSE(device::isMarkedMissing("coredll.dll"));
}

TEST(DeviceClockTest, ScaledClockRunsFaster) {
  testing::TempDevice dev([](device::Profile& p) { p.timeScale = 0.01; });
  uint64_t before = device::elapsedMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // At a scale of 0.01, 20 ms of sleep is about 2000 device ms; asking for half leaves a margin.
  EXPECT_GE(device::elapsedMs() - before, 1000u);
  // 10000 device ms times 0.01 is 100 ms, or 100000000 ns.
  EXPECT_EQ(device::hostNanoseconds(10000), 100000000);
}

}  // namespace
}  // namespace ce
