// The device clock as programs see it: one tick count and one wall clock for
// every process, advancing together, and the 32-bit wrap.
#include <ce/testing/device.h>
#include <ce/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ce {
namespace {

uint64_t systemTimeMs() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  FILETIME file{};
  EXPECT_TRUE(SystemTimeToFileTime(&now, &file));
  return (static_cast<uint64_t>(file.dwHighDateTime) << 32 | file.dwLowDateTime) / 10000;
}

// A tick count, the system time, and the tick count again, read back to
// back. Both clocks run from one epoch, so system time minus tick count is a
// constant of the device, which the reading brackets.
struct Reading {
  DWORD tickBefore = 0;
  uint64_t systemMs = 0;
  DWORD tickAfter = 0;

  int64_t offsetLow() const { return static_cast<int64_t>(systemMs) - tickAfter; }
  int64_t offsetHigh() const { return static_cast<int64_t>(systemMs) - tickBefore; }
};

Reading readHere() {
  Reading r;
  r.tickBefore = GetTickCount();
  r.systemMs = systemTimeMs();
  r.tickAfter = GetTickCount();
  return r;
}

// Runs the reader program on the same device (KORVEL_DEVICE_ROOT is
// inherited) and returns what it read.
bool readInChild(Reading& reading) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char program[] = CE_TIME_CLOCK_READER;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  FILE* in = fdopen(fds[0], "r");
  unsigned before = 0, after = 0;
  unsigned long long ms = 0;
  bool parsed = in && std::fscanf(in, "%u %llu %u", &before, &ms, &after) == 3;
  if (in) std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  reading = {before, ms, after};
  return parsed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ClockTest, ProcessesAgreeOnTicksAndSystemTimeAtScaledTime) {
  testing::TempDevice device([](device::Profile& p) { p.timeScale = 0.01; });
  for (int round = 0; round < 3; ++round) {
    Reading first = readHere();
    Reading child;
    ASSERT_TRUE(readInChild(child));
    Reading last = readHere();
    // The child read between our readings, on the same clocks; a
    // millisecond is allowed for rounding of the scaled clock.
    EXPECT_LE(first.tickAfter, child.tickBefore + 1) << "round " << round;
    EXPECT_LE(child.tickAfter, last.tickBefore + 1) << "round " << round;
    EXPECT_LE(first.systemMs, child.systemMs + 1) << "round " << round;
    EXPECT_LE(child.systemMs, last.systemMs + 1) << "round " << round;
    // Tick count and system time advance together from one epoch, in both
    // processes.
    for (const Reading* r : {&child, &last}) {
      EXPECT_LE(first.offsetLow(), r->offsetHigh() + 1) << "round " << round;
      EXPECT_LE(r->offsetLow(), first.offsetHigh() + 1) << "round " << round;
    }
    // A process start takes milliseconds of host time: at scale 0.01 the
    // device clock shows a hundred times that.
    EXPECT_GT(last.tickBefore - first.tickAfter, 0u);
  }
}

TEST(ClockTest, TickCountWrapsAt32Bits) {
  testing::TempDevice device([](device::Profile& p) { p.timeScale = 0.01; });
  // Place the wrap 100 device seconds (1 s of host time) ahead.
  uint64_t wrapAt = device::elapsedMs() + 100000;
  device::Profile profile = device::profile();
  profile.tickOffset = static_cast<DWORD>(0x100000000ull - wrapAt);
  ASSERT_TRUE(device::writeProfile(device.folder(), profile));
  device::resetCache();

  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 100000);
  // Wait on the clock until one device second past the wrap.
  int64_t pastWrap = device::hostMonotonicAt(wrapAt + 1000);
  timespec until{static_cast<time_t>(pastWrap / 1000000000),
                 static_cast<long>(pastWrap % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
  DWORD after = GetTickCount();
  EXPECT_LT(after, before) << "wrapped";
  EXPECT_GE(after, 1000u);
  EXPECT_LT(after, 1000u + 60000u) << "a minute of device time (0.6 s of host time) late at most";
}

// A test's clock hook answers every reading: the tick count and the wall
// clock each from the reading it names; without the hook the host clock is back.
TEST(ClockTest, AClockHookDecidesEveryReading) {
  testing::TempDevice device([](device::Profile& p) { p.tickOffset = 7; });
  uint64_t wallAtEpoch = device::systemTimeMs() - device::elapsedMs();
  std::vector<device::ClockReading> readings;
  device::setClockHook([&readings](device::ClockReading reading) -> uint64_t {
    readings.push_back(reading);
    return reading == device::ClockReading::WallClock ? 86'400'000 + 1'500 : 0xFFFFFFFFull;
  });
  DWORD tick = GetTickCount();
  SYSTEMTIME wall{};
  GetSystemTime(&wall);
  device::setClockHook({});
  EXPECT_EQ(tick, 6u) << "the offset is added and the count wraps";
  uint64_t wallMs = wallAtEpoch + 86'400'000 + 1'500;
  EXPECT_EQ(wall.wMilliseconds, wallMs % 1000);
  EXPECT_EQ(wall.wSecond, wallMs / 1000 % 60);
  EXPECT_EQ(readings,
            (std::vector{device::ClockReading::Elapsed, device::ClockReading::WallClock}));
  uint64_t host = device::elapsedMs();
  EXPECT_LT(host, 86'400'000u) << "the host clock is back";
  EXPECT_GE(GetTickCount() - 7, static_cast<DWORD>(host));
}

TEST(ClockTest, LocalTimeIsTheSystemTime) {
  testing::TempDevice device;
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  FILETIME a{}, b{};
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &a));
  ASSERT_TRUE(SystemTimeToFileTime(&local, &b));
  uint64_t ua = static_cast<uint64_t>(a.dwHighDateTime) << 32 | a.dwLowDateTime;
  uint64_t ub = static_cast<uint64_t>(b.dwHighDateTime) << 32 | b.dwLowDateTime;
  EXPECT_LT(ub - ua, 1000u * 10000u);  // read one after the other
  // And the wall clock is the host's at the device's start.
  auto hostMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  EXPECT_NEAR(static_cast<double>(ua / 10000 - 11644473600000ull), static_cast<double>(hostMs),
              60000.0);
}

}  // namespace
}  // namespace ce
