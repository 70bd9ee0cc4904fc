// Runtime events and timers on the main dispatcher thread (the test's thread).
#include "agent/runtime/events.h"
#include "agent/runtime/internal.h"

#include <ce/kernel.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace kvl {
namespace {

constexpr ce::DWORD kBound = 10000;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : device([](ce::device::Profile& p) { p.timeScale = 0.01; }) {}
  void SetUp() override {
    ASSERT_EQ(RuntimeInit(&instance), RT_OK);
    ASSERT_EQ(ThreadsInit(), RT_OK);
    EventsInit();
    TimersInit();
  }
  void TearDown() override {
    detail::setTimerClockForTest(nullptr);
    EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
    ThreadsTerm();
    RuntimeTerm(&instance);
  }
  EventService* events() { return EventsTable(); }
  TimerService* timers() { return TimersTable(); }

  // Runs the main loop for `passes` more passes: a helper event re-signals
  // itself and stops the loop on its last run.
  void runPasses(int passes) {
    struct Counter {
      int left;
    } counter{passes};
    RuntimeEvent* helper = nullptr;
    ASSERT_EQ(events()->Evt_create(
                  kMainThread,
                  [](void* arg, WaitObject* self) {
                    auto* c = static_cast<Counter*>(arg);
                    if (--c->left <= 0) {
                      StopMainDispatchLoop();
                    } else {
                      EventsTable()->Evt_signal(self);
                    }
                  },
                  &counter, &helper),
              RT_OK);
    events()->Evt_signal(helper);
    ThreadsTable()->Thrd_runMain();
    events()->Evt_destroy(&helper);
  }

  ce::testing::TempDevice device;
  RuntimeInstance* instance = nullptr;
};

void count(void* arg, WaitObject*) { ++*static_cast<int*>(arg); }

TEST_F(EventsTest, SignalsBeforeTheCallbackRunsGiveOneCall) {
  int calls = 0;
  RuntimeEvent* event = nullptr;
  ASSERT_EQ(events()->Evt_create(kMainThread, count, &calls, &event), RT_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events()->Evt_signal(event), RT_OK);
  runPasses(3);
  EXPECT_EQ(calls, 1);
  // Idle again: a later signal gives one more call.
  events()->Evt_signal(event);
  runPasses(2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(events()->Evt_destroy(&event), RT_OK);
  EXPECT_NE(event, nullptr);  // the caller's variable is left alone
}

TEST_F(EventsTest, EventOfThreadOneRunsOnTheMainThread) {
  struct Seen {
    ce::DWORD thread = 0;
  } seen;
  RuntimeEvent* event = nullptr;
  std::thread other([&] {
    ASSERT_EQ(events()->Evt_create(
                  kMainThread,
                  [](void* arg, WaitObject*) {
                    static_cast<Seen*>(arg)->thread = ce::GetCurrentThreadId();
                    StopMainDispatchLoop();
                  },
                  &seen, &event),
              RT_OK);
    events()->Evt_signal(event);
  });
  other.join();
  EXPECT_EQ(ThreadsTable()->Thrd_runMain(), RT_OK);
  EXPECT_EQ(seen.thread, ce::GetCurrentThreadId());
  events()->Evt_destroy(&event);
}

TEST_F(EventsTest, CallbackMayDestroyItsOwnEvent) {
  RuntimeEvent* event = nullptr;
  ASSERT_EQ(events()->Evt_create(
                kMainThread,
                [](void* arg, WaitObject*) {
                  auto** self = static_cast<RuntimeEvent**>(arg);
                  EXPECT_EQ(EventsTable()->Evt_destroy(self), RT_OK);
                },
                &event, &event),
            RT_OK);
  events()->Evt_signal(event);
  runPasses(2);
}

// Another thread destroys the event in the last moment before its callback
// would run: the callback does not run, and nothing is freed under the pass.
RuntimeEvent* gDoomed = nullptr;
RuntimeEvent* gDoomedCopy = nullptr;
void destroyDoomedFromAnotherThread(WaitObject* object) {
  if (object != gDoomed || gDoomedCopy == nullptr) return;
  std::thread([] { EXPECT_EQ(EventsTable()->Evt_destroy(&gDoomedCopy), RT_OK); }).join();
  gDoomedCopy = nullptr;
}

TEST_F(EventsTest, DestroyedFromAnotherThreadJustBeforeItsCallback) {
  int calls = 0;
  ASSERT_EQ(events()->Evt_create(kMainThread, count, &calls, &gDoomed), RT_OK);
  gDoomedCopy = gDoomed;
  detail::setBeforeCallbackHookForTest(destroyDoomedFromAnotherThread);
  events()->Evt_signal(gDoomed);
  runPasses(3);
  detail::setBeforeCallbackHookForTest(nullptr);
  EXPECT_EQ(gDoomedCopy, nullptr) << "the hook ran";
  EXPECT_EQ(calls, 0);
  gDoomed = nullptr;
}

// Destroyed from another thread while the owning thread's loop does not run:
// freed once it runs again, or when the thread ends.
TEST_F(EventsTest, DestroyedFromAnotherThreadWhileItsThreadWaits) {
  DispatchThread* worker = nullptr;
  ASSERT_EQ(ThreadsTable()->Thrd_create(kThreadNew, &worker), RT_OK);
  int calls = 0;
  RuntimeEvent* mainEvent = nullptr;
  RuntimeEvent* workerEvent = nullptr;
  ASSERT_EQ(events()->Evt_create(kMainThread, count, &calls, &mainEvent), RT_OK);
  ASSERT_EQ(events()->Evt_create(worker, count, &calls, &workerEvent), RT_OK);
  events()->Evt_signal(mainEvent);
  std::thread([&] {
    EXPECT_EQ(events()->Evt_destroy(&mainEvent), RT_OK);
    EXPECT_EQ(events()->Evt_destroy(&workerEvent), RT_OK);
  }).join();
  runPasses(3);
  ThreadsTable()->Thrd_stop(worker);
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_EQ(calls, 0);
}

TEST_F(EventsTest, EventCreationFailsWhenOutOfMemory) {
  RuntimeEvent* event = nullptr;
  detail::failPoolAllocationAfter(0);
  EXPECT_EQ(events()->Evt_create(kMainThread, count, nullptr, &event), RT_INVALID);
}

// --- Timers on a tick count the test moves by hand ----------------------------

std::atomic<uint32_t> fakeTick{0};
uint32_t fakeClock() { return fakeTick.load(); }

struct Firing {
  std::string* trace;
  char name;
  int mode;  // what the callback does to its own timer
  RuntimeTimer** self;
};
constexpr int kKeep = 0;
constexpr int kDisable = 1;
constexpr int kDestroy = 2;
constexpr int kWork30 = 3;  // takes 30 ms of the hand-moved clock

void fire(void* arg, RuntimeTimer* timer) {
  auto* f = static_cast<Firing*>(arg);
  f->trace->push_back(f->name);
  switch (f->mode) {
    case kDisable:
      TimersTable()->Tmr_enable(timer, 0);
      break;
    case kDestroy:
      TimersTable()->Tmr_destroy(f->self);
      break;
    case kWork30:
      fakeTick += 30;
      break;
    default:
      break;
  }
}

class TimersTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    fakeTick = 1000;
    detail::setTimerClockForTest(fakeClock);
  }
  // The timer goes into *out, which the callback may destroy through.
  void make(Firing& f, uint32_t period, RuntimeTimer** out) {
    EXPECT_EQ(timers()->Tmr_create(kMainThread, period, &f, fire, out), RT_OK);
    f.self = out;
  }
  // Moves the hand-moved clock; the hosts see it as time passing.
  void advanceTo(uint32_t tick) {
    fakeTick = tick;
    detail::timerClockMovedForTest();
  }
  std::string trace;
};

TEST_F(TimersTest, NewTimerWaitsForEnable) {
  Firing f{&trace, 'T', kKeep, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 10, &timer);
  EXPECT_EQ(TimerState(timer), kTimerIdle);
  advanceTo(5000);
  runPasses(3);
  EXPECT_EQ(trace, "");
  timers()->Tmr_destroy(&timer);
  EXPECT_EQ(timer, nullptr);
}

TEST_F(TimersTest, EnableTwiceKeepsTheDueTick) {
  Firing f{&trace, 'T', kKeep, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 100, &timer);
  timers()->Tmr_enable(timer, 1);
  EXPECT_EQ(detail::timerDueForTest(timer), 1100u);
  advanceTo(1050);
  timers()->Tmr_enable(timer, 1);
  EXPECT_EQ(detail::timerDueForTest(timer), 1100u);
  EXPECT_EQ(TimerState(timer), kTimerArmed);
  timers()->Tmr_destroy(&timer);
}

TEST_F(TimersTest, NewPeriodOfAnIdleTimerAppliesWhenEnabled) {
  Firing f{&trace, 'T', kKeep, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 100, &timer);
  timers()->Tmr_setPeriod(timer, 40);
  EXPECT_EQ(TimerState(timer), kTimerIdle);
  advanceTo(2000);
  timers()->Tmr_enable(timer, 1);
  EXPECT_EQ(detail::timerDueForTest(timer), 2040u);
  // On an armed timer the new period counts from now.
  advanceTo(2010);
  timers()->Tmr_setPeriod(timer, 500);
  EXPECT_EQ(detail::timerDueForTest(timer), 2510u);
  timers()->Tmr_destroy(&timer);
}

TEST_F(TimersTest, EqualDueTicksFireInArmingOrder) {
  Firing a{&trace, 'A', kDisable, nullptr};
  Firing b{&trace, 'B', kDisable, nullptr};
  Firing c{&trace, 'C', kDisable, nullptr};
  RuntimeTimer* ta = nullptr;
  make(a, 50, &ta);
  RuntimeTimer* tb = nullptr;
  make(b, 50, &tb);
  RuntimeTimer* tc = nullptr;
  make(c, 50, &tc);
  for (RuntimeTimer* t : {tb, tc, ta}) timers()->Tmr_enable(t, 1);
  advanceTo(1050);
  runPasses(3);
  EXPECT_EQ(trace, "BCA");
  for (RuntimeTimer** t : {&ta, &tb, &tc}) timers()->Tmr_destroy(t);
}

TEST_F(TimersTest, ReArmsOnePeriodAfterTheCallbackReturns) {
  Firing f{&trace, 'T', kWork30, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 100, &timer);
  timers()->Tmr_enable(timer, 1);
  advanceTo(1100);
  runPasses(2);
  EXPECT_EQ(trace, "T");
  EXPECT_EQ(TimerState(timer), kTimerArmed);
  EXPECT_EQ(detail::timerDueForTest(timer), 1100u + 30 + 100);
  // Not due before then; due at it.
  advanceTo(1229);
  runPasses(2);
  EXPECT_EQ(trace, "T");
  advanceTo(1230);
  runPasses(2);
  EXPECT_EQ(trace, "TT");
  timers()->Tmr_destroy(&timer);
}

TEST_F(TimersTest, CallbackThatDisablesItsTimerFiresOnce) {
  Firing f{&trace, 'T', kDisable, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 10, &timer);
  timers()->Tmr_enable(timer, 1);
  advanceTo(1010);
  runPasses(2);
  advanceTo(5000);
  runPasses(2);
  EXPECT_EQ(trace, "T");
  EXPECT_EQ(TimerState(timer), kTimerIdle);
  timers()->Tmr_destroy(&timer);
}

TEST_F(TimersTest, CallbackThatDestroysItsTimerLeavesNoHost) {
  Firing f{&trace, 'T', kDestroy, nullptr};
  RuntimeTimer* timer = nullptr;
  make(f, 10, &timer);
  EXPECT_EQ(detail::timerHostCountForTest(), 1);
  timers()->Tmr_enable(timer, 1);
  advanceTo(1010);
  runPasses(2);
  advanceTo(5000);
  runPasses(2);
  EXPECT_EQ(trace, "T");
  EXPECT_EQ(timer, nullptr);
  // The host went at the end of the pass that lost its last timer.
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
}

TEST_F(TimersTest, CallbackThatDestroysTheOtherTimersToo) {
  struct Pair {
    std::string* trace;
    RuntimeTimer* first;
    RuntimeTimer* second;
  } pair{&trace, nullptr, nullptr};
  auto destroyBoth = [](void* arg, RuntimeTimer*) {
    auto* p = static_cast<Pair*>(arg);
    p->trace->push_back('X');
    TimersTable()->Tmr_destroy(&p->second);
    TimersTable()->Tmr_destroy(&p->first);
  };
  ASSERT_EQ(timers()->Tmr_create(kMainThread, 10, &pair, destroyBoth, &pair.first), RT_OK);
  ASSERT_EQ(timers()->Tmr_create(kMainThread, 10, &pair, destroyBoth, &pair.second), RT_OK);
  timers()->Tmr_enable(pair.first, 1);
  timers()->Tmr_enable(pair.second, 1);
  advanceTo(1010);
  runPasses(2);
  EXPECT_EQ(trace, "X");
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
}

TEST_F(TimersTest, DestroyingTheLastTimerRemovesTheHost) {
  Firing f{&trace, 'T', kKeep, nullptr};
  RuntimeTimer* first = nullptr;
  make(f, 10, &first);
  RuntimeTimer* second = nullptr;
  make(f, 20, &second);
  EXPECT_EQ(detail::timerHostCountForTest(), 1);  // one host per thread
  timers()->Tmr_destroy(&first);
  EXPECT_EQ(detail::timerHostCountForTest(), 1);
  timers()->Tmr_destroy(&second);
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
  // A new timer makes a new host that works.
  RuntimeTimer* third = nullptr;
  make(f, 10, &third);
  timers()->Tmr_enable(third, 1);
  advanceTo(1010);
  runPasses(2);
  EXPECT_EQ(trace, "T");
  timers()->Tmr_destroy(&third);
}

TEST_F(TimersTest, DueTicksCompareAcrossTheTickWrap) {
  Firing before{&trace, 'B', kDisable, nullptr};
  Firing after{&trace, 'A', kDisable, nullptr};
  advanceTo(0xFFFFFFF0u);
  RuntimeTimer* soon = nullptr;
  make(before, 8, &soon);  // due 0xFFFFFFF8
  RuntimeTimer* later = nullptr;
  make(after, 0x20, &later);  // due 0x00000010, after the wrap
  timers()->Tmr_enable(later, 1);
  timers()->Tmr_enable(soon, 1);
  advanceTo(0xFFFFFFF8u);
  runPasses(2);
  EXPECT_EQ(trace, "B");
  EXPECT_EQ(TimerState(later), kTimerArmed);
  advanceTo(0x10);
  runPasses(2);
  EXPECT_EQ(trace, "BA");
  timers()->Tmr_destroy(&soon);
  timers()->Tmr_destroy(&later);
}

TEST_F(TimersTest, TimerOnAnotherDispatchThreadRunsThere) {
  detail::setTimerClockForTest(nullptr);  // the device clock drives this one
  DispatchThread* worker = nullptr;
  ASSERT_EQ(ThreadsTable()->Thrd_create(kThreadNew, &worker), RT_OK);
  struct Seen {
    ce::DWORD thread;
    ce::HANDLE done;
  } seen{0, ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr)};
  RuntimeTimer* timer = nullptr;
  ASSERT_EQ(timers()->Tmr_create(
                worker, 20, &seen,
                [](void* arg, RuntimeTimer* self) {
                  auto* s = static_cast<Seen*>(arg);
                  s->thread = ce::GetCurrentThreadId();
                  TimersTable()->Tmr_enable(self, 0);
                  ce::SetEvent(s->done);
                },
                &timer),
            RT_OK);
  timers()->Tmr_enable(timer, 1);
  ASSERT_EQ(ce::WaitForSingleObject(seen.done, kBound), ce::WAIT_OBJECT_0);
  EXPECT_NE(seen.thread, ce::GetCurrentThreadId());
  EXPECT_NE(seen.thread, 0u);
  timers()->Tmr_destroy(&timer);
  ThreadsTable()->Thrd_stop(worker);
  ce::CloseHandle(seen.done);
}

// The last timer of another thread's host is destroyed by a third thread in
// the last moment before the host's pass runs: the pass finds its host, runs
// no callback, and the host goes once the pass is over.
RuntimeTimer* gLastTimer = nullptr;
ce::HANDLE gLastTimerGone = nullptr;
void destroyLastTimerFromAnotherThread(WaitObject*) {
  if (gLastTimer == nullptr) return;
  std::thread([] { EXPECT_EQ(TimersTable()->Tmr_destroy(&gLastTimer), RT_OK); }).join();
  ce::SetEvent(gLastTimerGone);
}

TEST_F(TimersTest, HostSurvivesItsLastTimerDestroyedJustBeforeItsPass) {
  detail::setTimerClockForTest(nullptr);
  DispatchThread* worker = nullptr;
  ASSERT_EQ(ThreadsTable()->Thrd_create(kThreadNew, &worker), RT_OK);
  gLastTimerGone = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  std::atomic<int> fired{0};
  ASSERT_EQ(
      timers()->Tmr_create(
          worker, 0, &fired,
          [](void* arg, RuntimeTimer*) { ++*static_cast<std::atomic<int>*>(arg); }, &gLastTimer),
      RT_OK);
  // Only the worker runs passes here (the main loop does not run), and its
  // first callback is the host's pass once the timer is armed.
  detail::setBeforeCallbackHookForTest(destroyLastTimerFromAnotherThread);
  timers()->Tmr_enable(gLastTimer, 1);
  EXPECT_EQ(ce::WaitForSingleObject(gLastTimerGone, kBound), ce::WAIT_OBJECT_0);
  ThreadsTable()->Thrd_stop(worker);
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  detail::setBeforeCallbackHookForTest(nullptr);
  ce::CloseHandle(gLastTimerGone);
  EXPECT_EQ(gLastTimer, nullptr);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
}

// Destroyed from another thread while the owning thread's loop waits: the
// host goes by the time the thread ends.
TEST_F(TimersTest, LastTimerDestroyedFromAnotherThreadLeavesNoHost) {
  detail::setTimerClockForTest(nullptr);
  DispatchThread* worker = nullptr;
  ASSERT_EQ(ThreadsTable()->Thrd_create(kThreadNew, &worker), RT_OK);
  Firing f{&trace, 'T', kKeep, nullptr};
  RuntimeTimer* timer = nullptr;
  ASSERT_EQ(timers()->Tmr_create(worker, 100000, &f, fire, &timer), RT_OK);
  timers()->Tmr_enable(timer, 1);
  timers()->Tmr_setPeriod(timer, 200000);  // any thread may change a timer
  timers()->Tmr_destroy(&timer);
  EXPECT_EQ(timer, nullptr);
  ThreadsTable()->Thrd_stop(worker);
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
  EXPECT_EQ(trace, "");
}

TEST_F(TimersTest, CreateRefusesANullOutput) {
  Firing f{&trace, 'T', kKeep, nullptr};
  EXPECT_EQ(timers()->Tmr_create(kMainThread, 10, &f, fire, nullptr), RT_INVALID);
  RuntimeTimer* timer = reinterpret_cast<RuntimeTimer*>(0x1);
  detail::failPoolAllocationAfter(1);  // the timer, then its host
  EXPECT_EQ(timers()->Tmr_create(kMainThread, 10, &f, fire, &timer), RT_INVALID);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(detail::timerHostCountForTest(), 0);
}

}  // namespace
}  // namespace kvl
