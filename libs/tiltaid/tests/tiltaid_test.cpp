// tiltaid loaded as the engine loads it, through the platform's module table,
// on a device with the stand-in sensor and, where a test wants it, the
// stand-in sensor service running as another process. The device clock runs
// fast (the profile's time scale) except where a test reads its moments.
#include "libs/tiltaid/tiltaid.h"

#include <ce/host/device.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using ce::kernel::testing::HelperProcess;

constexpr int kTurned90 = 0;
constexpr int kTurned270 = 1;
constexpr int kUpright = 2;
constexpr int kTurned180 = 3;

// Host bound for anything the tests wait for.
constexpr auto kBound = std::chrono::seconds(30);

struct Exports {
  decltype(&ChangeViewMode) changeViewMode = nullptr;
  decltype(&ResetViewMode) resetViewMode = nullptr;
  decltype(&RestoreViewMode) restoreViewMode = nullptr;
  decltype(&GetCurrentSelection) getCurrentSelection = nullptr;
  decltype(&GetSkipTimer) getSkipTimer = nullptr;
  decltype(&SetSkipTimer) setSkipTimer = nullptr;
  decltype(&IsSensorFunctionalityAvailable) isSensorFunctionalityAvailable = nullptr;
  decltype(&IsSlideKeyboardPresent) isSlideKeyboardPresent = nullptr;
};

template <typename Procedure>
void resolve(ce::HMODULE module, const char* name, Procedure& out) {
  out = reinterpret_cast<Procedure>(ce::GetProcAddressA(module, name));
  ASSERT_NE(out, nullptr) << name;
}

void setSlideKey(ce::DWORD type, ce::DWORD value) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"System\\GDI\\Rotation", 0, nullptr, 0, 0,
                                nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  ASSERT_EQ(ce::RegSetValueExW(key, u"SlideKey", 0, type, reinterpret_cast<const ce::BYTE*>(&value),
                               sizeof value),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

void tilt(int16_t x, int16_t y, int16_t z) { ASSERT_TRUE(ce::device::setTilt({x, y, z})); }

// A tilt that reads as each view mode.
constexpr ce::device::Tilt kTiltOf[] = {{600, 0, 0}, {-600, 0, 0}, {0, 600, 0}, {0, -600, 0}};

// Lets `deviceMs` pass on the device clock: long enough for the poll timer to
// have read the sensor several times and for a settle time to end. Used only
// to show that something did NOT happen where nothing reads the sensor.
void letDeviceTimePass(ce::DWORD deviceMs) { ce::Sleep(deviceMs); }
constexpr ce::DWORD kSeveralPollsAndASettle = 3 * 200 + 1000 + 200;

class TiltaidTest : public ::testing::Test {
 protected:
  explicit TiltaidTest(double timeScale = 0.01)
      : device_([timeScale](ce::device::Profile& p) { p.timeScale = timeScale; }) {}

  void TearDown() override {
    unload();
    if (service_) {
      service_->closeInput();
      service_->wait();
    }
  }

  // Starts the sensor service stand-in and waits until its events exist.
  void startService() {
    service_ = std::make_unique<HelperProcess>(SENSOR_SERVICE_PROGRAM, std::vector<std::string>{});
    ASSERT_EQ(service_->readLine(), "ready");
  }

  void load() {
    ce::module::registerLibraryFile(u"tiltaid.dll", TILTAID_LIBRARY_PATH);
    library_ = ce::LoadLibraryW(u"tiltaid.dll");
    ASSERT_NE(library_, nullptr);
    resolve(library_, "ChangeViewMode", x_.changeViewMode);
    resolve(library_, "ResetViewMode", x_.resetViewMode);
    resolve(library_, "RestoreViewMode", x_.restoreViewMode);
    resolve(library_, "GetCurrentSelection", x_.getCurrentSelection);
    resolve(library_, "GetSkipTimer", x_.getSkipTimer);
    resolve(library_, "SetSkipTimer", x_.setSkipTimer);
    resolve(library_, "IsSensorFunctionalityAvailable", x_.isSensorFunctionalityAvailable);
    resolve(library_, "IsSlideKeyboardPresent", x_.isSlideKeyboardPresent);
  }

  // Loads the library with the service running and waits until the observer
  // has started the service and its window answers.
  void loadFollowingSensor() {
    if (!service_) {
      ASSERT_NO_FATAL_FAILURE(startService());
    }
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(service_->readLine(), "started");
    ASSERT_NO_FATAL_FAILURE(waitForObserverLoop());
  }

  // Waits until the observer window exists and its thread runs its message
  // loop: a message sent to it has come back.
  void waitForObserverLoop() {
    ce::HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return (window = ce::FindWindowW(u"GSensorObserver", nullptr)); }));
    ce::SetLastError(0);
    ce::SendMessageW(window, ce::WM_NULL, 0, 0);
    ASSERT_EQ(ce::GetLastError(), 0u) << "the observer ended";
  }

  void unload() {
    if (library_) {
      EXPECT_TRUE(ce::FreeLibrary(library_));
    }
    library_ = nullptr;
  }

  template <typename Condition>
  bool waitFor(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // After a forced change the settle time's end applies the sensor's reading:
  // the sensor is made to agree with `mode`, and the skip flag keeps the poll
  // timer from applying it first.
  void holdSensorAt(int mode) {
    x_.setSkipTimer(1);
    ASSERT_TRUE(ce::device::setTilt(kTiltOf[mode]));
  }

  // Waits until the observer has read the sensor `count` more times. Polls
  // do not read while a settle time runs, so after a change the first read
  // is the settle time's end, and two reads after a tilt include one that
  // began after it.
  void waitForSensorReads(uint64_t count) {
    uint64_t target = ce::device::tiltReadCount() + count;
    ASSERT_TRUE(waitFor([&] { return ce::device::tiltReadCount() >= target; }));
  }

  bool waitForMode(int mode) {
    return waitFor([&] { return x_.getCurrentSelection() == mode; });
  }

  ce::testing::TempDevice device_;
  std::unique_ptr<HelperProcess> service_;
  ce::HMODULE library_ = nullptr;
  Exports x_;
};

TEST_F(TiltaidTest, ReadsTheDisplayOrientationAsViewModes) {
  ASSERT_NO_FATAL_FAILURE(load());
  struct Case {
    ce::DWORD degrees;
    int mode;
  };
  constexpr Case kCases[] = {{0, kUpright}, {90, kTurned90}, {180, kTurned180}, {270, kTurned270}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(ce::device::setDisplayOrientation(c.degrees));
    EXPECT_EQ(x_.getCurrentSelection(), c.mode) << c.degrees << " degrees";
  }
}

TEST_F(TiltaidTest, FollowsTheTiltTable) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  EXPECT_EQ(x_.isSensorFunctionalityAvailable(), 1);
  // In order: each case starts from the display the one before left.
  struct Case {
    const char* name;
    int16_t x, y, z;
    int mode;  // the display afterwards
  };
  constexpr Case kCases[] = {
      {"X 600 turns 90", 600, 0, 0, kTurned90},
      {"X -600 turns 270", -600, 0, 0, kTurned270},
      {"Y -600 turns 180", 0, -600, 0, kTurned180},
      {"Y decides before X", 600, 600, 0, kUpright},
      {"X 600 again", 600, 0, 0, kTurned90},
      {"Z 600 (face up) changes nothing", 600, 0, 600, kTurned90},
      {"Z -600 (face down) changes nothing", 0, 0, -600, kTurned90},
      {"below the threshold is upright", 499, -499, 499, kUpright},
      {"the threshold itself counts", -500, 0, 0, kTurned270},
      {"the extreme tilt", 0, -32768, 0, kTurned180},
  };
  for (const Case& c : kCases) {
    ASSERT_NO_FATAL_FAILURE(tilt(c.x, c.y, c.z));
    // Each change sets the skip flag; the engine clears it to let the poll
    // timer apply readings again.
    x_.setSkipTimer(0);
    if (c.mode == x_.getCurrentSelection()) {
      ASSERT_NO_FATAL_FAILURE(waitForSensorReads(2));
    }
    EXPECT_TRUE(waitForMode(c.mode)) << c.name << ": display in mode " << x_.getCurrentSelection();
  }
}

TEST_F(TiltaidTest, ChangeSetsTheSkipFlagAndPollingThenLeavesTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  EXPECT_EQ(x_.getSkipTimer(), 0);
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  ASSERT_TRUE(waitForMode(kTurned90));
  EXPECT_EQ(x_.getSkipTimer(), 1);
  // The settle time passes; with the skip flag set the poll timer's readings
  // change nothing.
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));
  ASSERT_NO_FATAL_FAILURE(tilt(-600, 0, 0));
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(2));
  EXPECT_EQ(x_.getCurrentSelection(), kTurned90);
  EXPECT_EQ(x_.setSkipTimer(0), 0);
  EXPECT_TRUE(waitForMode(kTurned270));
}

// Reads moments on the device clock, so it runs at the device's own speed:
// the settle time is long against the test's own steps.
class TiltaidSettleTest : public TiltaidTest {
 protected:
  TiltaidSettleTest() : TiltaidTest(1.0) {}
};

TEST_F(TiltaidSettleTest, NoSecondChangeWithinTheSettleTimeThenTheCurrentTiltIsApplied) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  ASSERT_TRUE(waitForMode(kTurned90));
  ASSERT_NO_FATAL_FAILURE(tilt(-600, 0, 0));
  uint64_t tiltedAt = ce::device::elapsedMs();
  ASSERT_TRUE(waitForMode(kTurned270));

  std::vector<ce::device::OrientationChange> changes = ce::device::orientationChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].degrees, 90u);
  EXPECT_EQ(changes[1].degrees, 270u);
  // The second tilt came within the settle time of the first change ...
  ASSERT_LT(tiltedAt, changes[0].elapsedMs + 1000) << "the test was too slow to show the window";
  // ... and was applied only when it ended. The settle timer starts just
  // before the first change is logged, so its end may come that much short of
  // a full second after the logged change; 100 ms covers a busy machine.
  EXPECT_GE(changes[1].elapsedMs, changes[0].elapsedMs + 1000 - 100);
}

TEST_F(TiltaidTest, ChangeViewModeToTheCurrentModeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  EXPECT_EQ(x_.changeViewMode(kUpright), 1);
  EXPECT_TRUE(ce::device::orientationChanges().empty());
  EXPECT_EQ(x_.getSkipTimer(), 0);
  // Above 3, and the lying modes, are never applied; the high word is cut.
  EXPECT_EQ(x_.changeViewMode(4), 1);
  EXPECT_EQ(x_.changeViewMode(0xFFFF), 1);
  EXPECT_TRUE(ce::device::orientationChanges().empty());
  ASSERT_NO_FATAL_FAILURE(holdSensorAt(kTurned180));
  EXPECT_EQ(x_.changeViewMode(0x70000 | kTurned180), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned180);
}

TEST_F(TiltaidTest, SlideKeyboardOutAllowsOnlyItsLandscapeMode) {
  struct Case {
    const char* name;
    ce::DWORD type;
    ce::DWORD value;
    int present;   // IsSlideKeyboardPresent
    int asked;     // ChangeViewMode
    int expected;  // the display afterwards
  };
  constexpr Case kCases[] = {
      {"keyboard out refuses 90", ce::REG_DWORD, 1, 1, kTurned90, kUpright},
      {"keyboard out refuses 180", ce::REG_DWORD, 1, 1, kTurned180, kUpright},
      {"keyboard out takes 270", ce::REG_DWORD, 1, 1, kTurned270, kTurned270},
      {"keyboard in takes 90", ce::REG_DWORD, 0, 1, kTurned90, kTurned90},
      {"a value other than 1 is in", ce::REG_DWORD, 7, 1, kTurned180, kTurned180},
      {"not a DWORD: no keyboard", ce::REG_BINARY, 1, 0, kTurned90, kTurned90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Upright and held level, as a fresh device.
    ASSERT_TRUE(ce::device::setDisplayOrientation(0));
    ASSERT_NO_FATAL_FAILURE(tilt(0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(setSlideKey(c.type, c.value));
    ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
    EXPECT_EQ(x_.isSlideKeyboardPresent(), c.present);
    ASSERT_NO_FATAL_FAILURE(holdSensorAt(c.asked));
    EXPECT_EQ(x_.changeViewMode(static_cast<unsigned>(c.asked)), 1);
    EXPECT_EQ(x_.getCurrentSelection(), c.expected);
    unload();
  }
}

TEST_F(TiltaidTest, KeyboardSlidOutWhileRunningHoldsTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(setSlideKey(ce::REG_DWORD, 0));
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  ASSERT_NO_FATAL_FAILURE(setSlideKey(ce::REG_DWORD, 1));
  EXPECT_EQ(x_.changeViewMode(kTurned90), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  // The sensor is held too, and so is the forced upright of ResetViewMode.
  ASSERT_NO_FATAL_FAILURE(tilt(0, -600, 0));
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(2));
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  EXPECT_EQ(x_.changeViewMode(kTurned270), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned270);
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));
  EXPECT_EQ(x_.resetViewMode(1), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned270);
}

TEST_F(TiltaidTest, ResetKeepIgnoresSensorAndChangesUntilRestore) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  ASSERT_TRUE(waitForMode(kTurned90));
  // Within the settle time even a forced change is refused.
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));

  // Synchronous: the display is upright when the call returns.
  EXPECT_EQ(x_.resetViewMode(1), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  EXPECT_EQ(x_.getSkipTimer(), 0);
  size_t changesBefore = ce::device::orientationChanges().size();

  ASSERT_NO_FATAL_FAILURE(tilt(-600, 0, 0));
  EXPECT_EQ(x_.changeViewMode(kTurned180), 1);
  letDeviceTimePass(kSeveralPollsAndASettle);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  EXPECT_EQ(ce::device::orientationChanges().size(), changesBefore);

  // Restore applies the sensor's reading (here once the settle time of the
  // forced upright has ended) and follows the sensor again.
  EXPECT_EQ(x_.restoreViewMode(), 1);
  EXPECT_TRUE(waitForMode(kTurned270));
  x_.setSkipTimer(0);
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));
  ASSERT_NO_FATAL_FAILURE(tilt(0, -600, 0));
  EXPECT_TRUE(waitForMode(kTurned180));
}

TEST_F(TiltaidTest, RestoreWithoutResetChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  x_.setSkipTimer(1);
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  EXPECT_EQ(x_.restoreViewMode(), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
}

TEST_F(TiltaidTest, ResetWithoutKeepStopsTheServiceAndTheSensor) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  ASSERT_TRUE(waitForMode(kTurned90));
  ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));
  // The reset's upright change starts a settle time whose end reads the
  // sensor if it is not closed yet; with the device clock this fast that end
  // can come first, so the sensor is held upright.
  ASSERT_NO_FATAL_FAILURE(tilt(0, 0, 0));
  EXPECT_EQ(x_.resetViewMode(0), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  EXPECT_EQ(service_->readLine(), "stopped");
  // Neither the sensor nor the service's value moves the display any more,
  // while forced changes still work.
  letDeviceTimePass(kSeveralPollsAndASettle);
  x_.setSkipTimer(0);
  ASSERT_NO_FATAL_FAILURE(tilt(0, -600, 0));
  ASSERT_TRUE(service_->writeLine("write 0x21"));
  EXPECT_EQ(service_->readLine(), "written 33");
  letDeviceTimePass(kSeveralPollsAndASettle);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
  EXPECT_EQ(x_.changeViewMode(kTurned270), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned270);
}

TEST_F(TiltaidTest, ServiceChangeValueFromAnotherProcessTurnsTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(loadFollowingSensor());
  // With the skip flag set the poll timer applies nothing, and the sensor
  // reads upright: only the service's registry value, written by the other
  // process, can turn the display. Its low four bits are the mode.
  x_.setSkipTimer(1);
  struct Case {
    const char* value;
    int mode;
  };
  constexpr Case kCases[] = {
      {"0x21", kTurned270},
      {"0x7f3", kTurned180},
      {"0x10", kTurned90},
      {"0xf5", kTurned90},  // face down: never applied
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Each change starts the settle time, whose end applies the sensor's
    // reading: the sensor is tilted to agree with the value beforehand, and
    // the settle time of the change before has ended.
    ASSERT_NO_FATAL_FAILURE(waitForSensorReads(1));
    ASSERT_TRUE(ce::device::setTilt(kTiltOf[c.mode]));
    ASSERT_TRUE(service_->writeLine(std::string("write ") + c.value));
    ASSERT_EQ(service_->readLine().rfind("written ", 0), 0u);
    if (c.mode == x_.getCurrentSelection()) letDeviceTimePass(kSeveralPollsAndASettle);
    EXPECT_TRUE(waitForMode(c.mode)) << "display in mode " << x_.getCurrentSelection();
  }
}

// A call made at once after the load, before the observer has its window,
// is not lost: it returns once the observer has handled it. Fifty loads in a
// row per call, with the display turned 90 degrees and the sensor agreeing,
// so that only the call can turn it (the settle time's end may turn it back,
// so the display log is read, not the display).
TEST_F(TiltaidTest, CallsRightAfterTheLoadAreNotLost) {
  ASSERT_NO_FATAL_FAILURE(startService());
  struct Case {
    const char* name;
    int (*call)(const Exports&);
    ce::DWORD degrees;  // the change made before the call returns
    bool sensorClosed;  // the sensor is no longer read afterwards
  };
  const Case cases[] = {
      {"ChangeViewMode(3)", [](const Exports& x) { return x.changeViewMode(kTurned180); }, 180,
       false},
      {"ResetViewMode(1)", [](const Exports& x) { return x.resetViewMode(1); }, 0, false},
      {"ResetViewMode(0)", [](const Exports& x) { return x.resetViewMode(0); }, 0, true},
  };
  constexpr int kRounds = 50;
  for (const Case& c : cases) {
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(ce::device::setDisplayOrientation(90));
      ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
      size_t before = ce::device::orientationChanges().size();
      ASSERT_NO_FATAL_FAILURE(load());
      EXPECT_EQ(c.call(x_), 1);
      std::vector<ce::device::OrientationChange> changes = ce::device::orientationChanges();
      bool handled = changes.size() > before && changes[before].degrees == c.degrees;
      if (handled && c.sensorClosed) {
        // A read begun before the close may still count; after that none.
        letDeviceTimePass(kSeveralPollsAndASettle);
        uint64_t reads = ce::device::tiltReadCount();
        letDeviceTimePass(kSeveralPollsAndASettle);
        handled = ce::device::tiltReadCount() == reads;
      }
      if (!handled) ++lost;
      unload();
    }
    EXPECT_EQ(lost, 0) << c.name << ": lost " << lost << " of " << kRounds;
  }
}

// Every call returns, whatever is missing.
class TiltaidMissingTest : public TiltaidTest {
 protected:
  void expectEveryCallReturns(int sensorAvailable) {
    auto calls = std::async(std::launch::async, [&] {
      EXPECT_EQ(x_.isSensorFunctionalityAvailable(), sensorAvailable);
      EXPECT_EQ(x_.isSlideKeyboardPresent(), 0);
      EXPECT_EQ(x_.changeViewMode(kTurned90), 1);
      EXPECT_EQ(x_.resetViewMode(1), 1);
      EXPECT_EQ(x_.restoreViewMode(), 1);
      EXPECT_EQ(x_.resetViewMode(0), 1);
      EXPECT_EQ(x_.setSkipTimer(5), 5);
      EXPECT_EQ(x_.getSkipTimer(), 5);
      return x_.getCurrentSelection();
    });
    ASSERT_EQ(calls.wait_for(kBound), std::future_status::ready) << "an export hangs";
    EXPECT_EQ(calls.get(), kUpright);
  }
};

TEST_F(TiltaidMissingTest, WithoutTheSensorServiceTheObserverEndsAndCallsReturn) {
  ASSERT_NO_FATAL_FAILURE(load());
  // The observer window goes with its thread.
  ASSERT_TRUE(waitFor([] { return ce::FindWindowW(u"GSensorObserver", nullptr) == nullptr; }));
  ASSERT_NO_FATAL_FAILURE(expectEveryCallReturns(1));
  // The calls right after the load, before the observer has looked for the
  // service, return too.
  unload();
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(expectEveryCallReturns(1));
  EXPECT_TRUE(ce::device::orientationChanges().empty());
}

TEST_F(TiltaidMissingTest, WithoutTheSensorLibraryForcedChangesStillWork) {
  ce::module::markMissingForTest("HTCSensorSDK.dll");
  ASSERT_NO_FATAL_FAILURE(load());
  ce::module::clearMissingForTest();
  ASSERT_NO_FATAL_FAILURE(waitForObserverLoop());
  EXPECT_EQ(x_.isSensorFunctionalityAvailable(), 0);
  EXPECT_EQ(x_.changeViewMode(kTurned180), 1);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned180);
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  letDeviceTimePass(kSeveralPollsAndASettle);
  EXPECT_EQ(x_.getCurrentSelection(), kTurned180);
}

TEST_F(TiltaidMissingTest, ASensorLibraryWithoutAllThreeProceduresIsNotUsed) {
  ce::module::markMissingForTest("HTCSensorSDK.dll", "HTCSensorGetDataOutput");
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_NO_FATAL_FAILURE(load());
  ce::module::clearMissingForTest();
  ASSERT_NO_FATAL_FAILURE(waitForObserverLoop());
  EXPECT_EQ(x_.isSensorFunctionalityAvailable(), 0);
  ASSERT_NO_FATAL_FAILURE(tilt(600, 0, 0));
  letDeviceTimePass(kSeveralPollsAndASettle);
  EXPECT_EQ(x_.getCurrentSelection(), kUpright);
}

}  // namespace
