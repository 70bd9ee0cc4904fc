// The time base: "BootTime" shared between processes, the current moment
// across a tick wrap, and the request time stamp taken from a command line.
#include "common/timebase/timebase.h"

#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// The device clock under the test's control. It moves only when read: each
// reading of the wall clock first moves it 1 ms on (or, when the wall clock
// stands, each tick reading does and the wall clock stays where it started).
// A hold-up makes the tick reading that follows the first wall reading at or
// past a moment come late, as when the thread is held up between its two
// readings.
class ScriptedClock {
 public:
  struct HoldUp {
    uint64_t atElapsed;  // the first wall reading at or past this moment
    uint64_t lateMs;     // how late the tick reading after it comes
  };
  explicit ScriptedClock(uint64_t startElapsed, std::vector<HoldUp> holdUps = {},
                         bool wallStands = false)
      : now_(startElapsed),
        standing_(startElapsed),
        holdUps_(std::move(holdUps)),
        wallStands_(wallStands) {
    ce::device::setClockHook([this](ce::device::ClockReading reading) { return read(reading); });
  }
  ~ScriptedClock() { ce::device::setClockHook({}); }
  ScriptedClock(const ScriptedClock&) = delete;
  ScriptedClock& operator=(const ScriptedClock&) = delete;

  // From now on the clock stands at `elapsed` until set again.
  void setFixed(uint64_t elapsed) {
    fixed_ = true;
    now_ = elapsed;
  }

 private:
  uint64_t read(ce::device::ClockReading reading) {
    if (fixed_) return now_;
    if (reading == ce::device::ClockReading::WallClock) {
      if (wallStands_) return standing_;
      now_ += 1;
      for (HoldUp& h : holdUps_)
        if (h.lateMs != 0 && now_ >= h.atElapsed) {
          pendingLate_ = h.lateMs;
          h.lateMs = 0;
          break;
        }
      return now_;
    }
    now_ += pendingLate_ + (wallStands_ ? 1 : 0);
    pendingLate_ = 0;
    return now_;
  }

  uint64_t now_;
  const uint64_t standing_;
  std::vector<HoldUp> holdUps_;
  const bool wallStands_;
  bool fixed_ = false;
  uint64_t pendingLate_ = 0;
};

// A device whose tick count and wall clock have the same millisecond part, so
// the boot moment is one known whole second: the wall clock at tick 0. The
// tick count starts at `tickBase` (below 2^32 - 999) rounded up to the wall
// clock's millisecond part.
class AlignedDevice {
 public:
  explicit AlignedDevice(ce::DWORD tickBase = 0) {
    std::ifstream in(device_.folder() / "epoch");
    long long monotonicNs = 0;
    long long realtimeNs = 0;
    in >> monotonicNs >> realtimeNs;
    wallAtStart_ = static_cast<uint64_t>(realtimeNs) / 1000000;
    ce::device::Profile profile = ce::device::profile();
    profile.tickOffset = tickBase + static_cast<ce::DWORD>((wallAtStart_ - tickBase) % 1000);
    std::string error;
    if (!ce::device::writeProfile(device_.folder(), profile, &error)) ADD_FAILURE() << error;
    ce::device::resetCache();
    tickOffset_ = profile.tickOffset;
  }
  uint64_t bootMoment() const { return wallAtStart_ - tickOffset_; }
  // The wall clock at a moment of device time.
  uint64_t wallAt(uint64_t elapsed) const { return wallAtStart_ + elapsed; }
  // The device time at which the tick count wraps for the n-th time.
  uint64_t wrap(uint64_t n) const { return (n << 32) - tickOffset_; }
  // The first device time from `elapsed` on that lies `ms` into a second of
  // the wall clock.
  uint64_t atMillisecond(uint64_t elapsed, uint64_t ms) const {
    return elapsed + (ms + 1000 - wallAt(elapsed) % 1000) % 1000;
  }

 private:
  ce::testing::TempDevice device_;
  uint64_t wallAtStart_ = 0;
  ce::DWORD tickOffset_ = 0;
};

TEST(TimeBaseTest, EpochMillisecondsAreWholeSeconds) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.timeScale = 0.01; });
  uint64_t previous = 0;
  for (int i = 0; i < 50; ++i) {
    // The clock moves on while the machine is busy: the value lies between
    // the whole second before the call and the moment after it.
    const uint64_t before = ce::device::systemTimeMs();
    uint64_t now = 0;
    GetEpochMs(&now);
    const uint64_t after = ce::device::systemTimeMs();
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GE(now, previous);
    EXPECT_GE(now, before - before % 1000);
    EXPECT_LE(now, after);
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
      // A 0 is what a failed measurement once stored: it is measured anew.
      {"zero is measured anew", Stored::Zero, 0, Expect::Measured},
      {"no value", Stored::NoValue, 0, Expect::Measured},
      {"no key", Stored::NoKey, 0, Expect::NothingWritten},
  };
  for (const Case& c : kCases) {
    AlignedDevice device;
    uint64_t computed = device.bootMoment();
    uint64_t stored = c.stored == Stored::Zero ? 0 : computed + c.offset;
    if (c.stored != Stored::NoKey) createKey();
    if (c.stored == Stored::Offset || c.stored == Stored::Zero) storeBootTime(stored);

    // The start falls 300 ms into a second of the wall clock.
    ScriptedClock clock(device.atMillisecond(5000, 300));
    ce::DWORD start = ce::GetTickCount();
    long status = InitTimeBase();
    uint64_t stamp = GetRequestTimeStamp();
    uint64_t boot = GetBootMoment();
    EXPECT_EQ(stamp - boot, start) << c.name;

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
        EXPECT_EQ(boot, computed) << c.name;
        ASSERT_TRUE(readBootTime(inRegistry)) << c.name;
        EXPECT_EQ(inRegistry, computed) << c.name;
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

// A start held up while it measures the boot moment still finds the right
// one, and never leaves a wrong one or 0 in the registry for every later
// start to take.
TEST(TimeBaseTest, AHeldUpMeasurementIsTriedAgain) {
  struct Case {
    const char* name;
    uint64_t atMs;    // where in a second of the wall clock the hold-up comes
    uint64_t lateMs;  // how long it lasts
    int times;        // how many measurements in a row are held up
  };
  constexpr Case kCases[] = {
      {"a device second within one second of the clock", 600, 1500, 1},
      {"exactly a device second", 600, 1000, 1},
      {"on the reading that sees the new second", 0, 400, 1},
      {"just before the new second", 999, 400, 1},
      {"two measurements in a row", 600, 1500, 2},
      {"every measurement", 600, 1500, 3},
  };
  for (const Case& c : kCases) {
    AlignedDevice device;
    createKey();
    uint64_t start = device.atMillisecond(5000, 300);
    std::vector<ScriptedClock::HoldUp> holdUps;
    uint64_t at = start;
    for (int i = 0; i < c.times; ++i) {
      at = device.atMillisecond(at + 1, c.atMs);
      holdUps.push_back({at, c.lateMs});
      at += c.lateMs;
    }
    ScriptedClock clock(start, holdUps);
    EXPECT_EQ(InitTimeBase(), ce::ERROR_SUCCESS) << c.name;
    EXPECT_EQ(GetBootMoment(), device.bootMoment()) << c.name;
    uint64_t inRegistry = 0;
    if (c.times < 3) {
      ASSERT_TRUE(readBootTime(inRegistry)) << c.name;
      EXPECT_EQ(inRegistry, device.bootMoment()) << c.name;
    } else {
      // No measurement succeeded: the computed moment serves, nothing is stored.
      EXPECT_FALSE(readBootTime(inRegistry)) << c.name << " stored " << inRegistry;
    }
  }
}

// A system clock that does not move: the process keeps the computed moment
// and the registry keeps what it had.
TEST(TimeBaseTest, AStandingWallClockStoresNothing) {
  AlignedDevice device;
  createKey();
  storeBootTime(0);
  ScriptedClock clock(device.atMillisecond(5000, 300), {}, true);
  ce::DWORD start = ce::GetTickCount();
  EXPECT_EQ(InitTimeBase(), ce::ERROR_SUCCESS);
  EXPECT_EQ(GetBootMoment(), device.bootMoment());
  // Each tick reading moves this clock 1 ms on.
  EXPECT_EQ(GetRequestTimeStamp(), device.bootMoment() + start + 1);
  uint64_t inRegistry = 1;
  ASSERT_TRUE(readBootTime(inRegistry));
  EXPECT_EQ(inRegistry, 0u);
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
  // The tick count starts a few device seconds before its first wrap.
  AlignedDevice device(0xFFFFFFFFu - 5000);
  createKey();
  ScriptedClock clock(device.atMillisecond(0, 300));
  ASSERT_EQ(InitTimeBase(), ce::ERROR_SUCCESS);
  ASSERT_EQ(GetBootMoment(), device.bootMoment());
  // Every millisecond around the first wraps, and around one a year on.
  for (uint64_t n : {1, 2, 3, 8}) {
    uint64_t wrap = device.wrap(n);
    for (uint64_t elapsed = wrap - 3000; elapsed <= wrap + 3000; ++elapsed) {
      clock.setFixed(elapsed);
      ASSERT_EQ(GetNowMs(), device.wallAt(elapsed))
          << "wrap " << n << ", " << static_cast<int64_t>(elapsed - wrap) << " ms from it";
    }
  }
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

    // The UTF-16 form takes the same token from the same line.
    InitTimeBase();
    own = GetRequestTimeStamp();
    std::u16string wide(c.line, c.line + std::strlen(c.line));
    EXPECT_EQ(TakeRequestTimeStampW(wide.data()), c.result) << c.name << " (UTF-16)";
    EXPECT_EQ(std::u16string(wide.c_str()), std::u16string(c.after, c.after + std::strlen(c.after)))
        << c.name << " (UTF-16)";
    EXPECT_EQ(GetRequestTimeStamp(), c.result ? c.stamp : own) << c.name << " (UTF-16)";
  }
  EXPECT_EQ(TakeRequestTimeStamp(nullptr), 0);
  EXPECT_EQ(TakeRequestTimeStampW(nullptr), 0);
}

}  // namespace
