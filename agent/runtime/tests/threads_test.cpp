// Dispatcher threads: cross-thread calls, the handle limit, removals during a
// pass, the message seam and the runaway watch.
#include "agent/runtime/events.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/threads.h"

#include <ce/kernel.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/time.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace kvl {
namespace {

constexpr ce::DWORD kBound = 10000;  // generous bound on every wait for proof

class DispatchTest : public ::testing::Test {
 protected:
  explicit DispatchTest(double timeScale = 1.0)
      : device([=](ce::device::Profile& p) { p.timeScale = timeScale; }) {}
  void SetUp() override { ASSERT_EQ(RuntimeInit(&instance), RT_OK); }
  // The calling thread becomes the main dispatcher thread.
  void startThreads() {
    ASSERT_EQ(ThreadsInit(), RT_OK);
    EventsInit();
    TimersInit();
  }
  void TearDown() override {
    EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
    ThreadsTerm();
    RuntimeTerm(&instance);
    SetMessagePump(nullptr);
  }
  ThreadService* threads() { return ThreadsTable(); }
  ce::DWORD mainId = ce::GetCurrentThreadId();

  ce::testing::TempDevice device;
  RuntimeInstance* instance = nullptr;
};

void recordThread(void* out, void*) { *static_cast<ce::DWORD*>(out) = ce::GetCurrentThreadId(); }

TEST_F(DispatchTest, CallToTheCallingThreadRunsAtOnce) {
  startThreads();
  ce::DWORD ranOn = 0;
  // The main loop is not running: only a direct call can complete.
  ASSERT_EQ(threads()->Thrd_call(kMainThread, recordThread, &ranOn, nullptr), RT_OK);
  EXPECT_EQ(ranOn, ce::GetCurrentThreadId());
}

TEST_F(DispatchTest, CallToAnotherThreadRunsThere) {
  startThreads();
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  ce::DWORD first = 0;
  ce::DWORD second = 0;
  ASSERT_EQ(threads()->Thrd_call(worker, recordThread, &first, nullptr), RT_OK);
  ASSERT_EQ(threads()->Thrd_call(worker, recordThread, &second, nullptr), RT_OK);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, ce::GetCurrentThreadId());
  EXPECT_EQ(first, second);

  // And from another thread to the main thread while the main loop runs.
  ce::DWORD ranOnMain = 0;
  std::thread caller([&] {
    threads()->Thrd_call(kMainThread, recordThread, &ranOnMain, nullptr);
    StopMainDispatchLoop();
    threads()->Thrd_wake(kMainThread);
  });
  EXPECT_EQ(RunMainDispatchLoop(instance), RT_OK);
  caller.join();
  EXPECT_EQ(ranOnMain, ce::GetCurrentThreadId());
  threads()->Thrd_stop(worker);
}

// A call whose thread ends as soon as it has run it (the agent's UI thread
// ending right after a completion the HTTP worker handed it): the caller,
// resumed only once that thread and its record are gone, touches nothing of
// the thread any more.
TEST_F(DispatchTest, ACallWhoseThreadEndsRightAfterItLeavesTheThreadAlone) {
  startThreads();
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  detail::setCallQueuedHookForTest(
      [](DispatchThread*) { EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound)); });
  bool ran = false;
  struct Call {
    DispatchThread* worker;
    bool* ran;
  } call{worker, &ran};
  EXPECT_EQ(threads()->Thrd_call(
                worker,
                [](void* arg, void*) {
                  auto* c = static_cast<Call*>(arg);
                  *c->ran = true;
                  ThreadsTable()->Thrd_stop(c->worker);
                },
                &call, nullptr),
            RT_OK);
  detail::setCallQueuedHookForTest(nullptr);
  EXPECT_TRUE(ran);
}

TEST_F(DispatchTest, KindOneWhileAMainThreadExists) {
  startThreads();
  DispatchThread* thread = reinterpret_cast<DispatchThread*>(0x1234);
  EXPECT_EQ(threads()->Thrd_create(kThreadAdopt, &thread), RT_UNSUPPORTED);
  EXPECT_EQ(thread, nullptr);
}

TEST_F(DispatchTest, CreateFailsCleanlyWhenALockCannotBeMade) {
  startThreads();
  struct Case {
    const char* name;
    int skip;  // pool allocations that succeed first
  };
  constexpr Case kCases[] = {{"list lock", 0}, {"wait lock", 1}};
  for (const Case& c : kCases) {
    DispatchThread* thread = reinterpret_cast<DispatchThread*>(0x1234);
    detail::failPoolAllocationAfter(c.skip);
    EXPECT_EQ(threads()->Thrd_create(kThreadNew, &thread), RT_INVALID) << c.name;
    EXPECT_EQ(thread, nullptr) << c.name;
    detail::failPoolAllocationAfter(-1);
  }
  // Nothing was left behind: a later thread works.
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  ce::DWORD ranOn = 0;
  threads()->Thrd_call(worker, recordThread, &ranOn, nullptr);
  EXPECT_NE(ranOn, 0u);
  threads()->Thrd_stop(worker);
}

struct HandleObject {
  WaitObject object;
  ce::HANDLE event = nullptr;
  int index = 0;
  std::atomic<int>* fired = nullptr;
  ce::HANDLE done = nullptr;
};

void noteFired(void* arg, WaitObject*) {
  auto* h = static_cast<HandleObject*>(arg);
  h->fired->store(h->index);
  ce::SetEvent(h->done);
}

TEST_F(DispatchTest, SixtyTwoHandleObjectsAndNoMore) {
  startThreads();
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  std::atomic<int> fired{-1};
  ce::HANDLE done = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr);
  std::vector<HandleObject> objects(63);
  for (int i = 0; i < 63; ++i) {
    HandleObject& h = objects[static_cast<size_t>(i)];
    h.event = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr);
    ASSERT_NE(h.event, nullptr);
    h.index = i;
    h.fired = &fired;
    h.done = done;
    WaitObjectInit(&h.object, worker);
    WaitObjectSetCallback(&h.object, noteFired, &h);
    WaitObjectSetHandle(&h.object, h.event);
  }
  for (int i = 0; i < 62; ++i) {
    ASSERT_EQ(threads()->Thrd_addWaitObject(worker, &objects[static_cast<size_t>(i)].object), RT_OK)
        << "object " << i;
  }
  // 62 objects and the wake event: the platform's limit less the queue.
  EXPECT_EQ(threads()->Thrd_addWaitObject(worker, &objects[62].object), RT_INVALID);

  // Each signalled handle runs its own object's callback, also after
  // removals moved the later entries down.
  for (int removed : {0, 17, 40}) {
    threads()->Thrd_removeWaitObject(worker, &objects[static_cast<size_t>(removed)].object);
  }
  for (int signalled : {1, 41, 61, 16, 18}) {
    ce::SetEvent(objects[static_cast<size_t>(signalled)].event);
    ASSERT_EQ(ce::WaitForSingleObject(done, kBound), ce::WAIT_OBJECT_0) << signalled;
    EXPECT_EQ(fired.load(), signalled);
  }
  // With room again, the refused object is accepted.
  EXPECT_EQ(threads()->Thrd_addWaitObject(worker, &objects[62].object), RT_OK);
  ce::SetEvent(objects[62].event);
  ASSERT_EQ(ce::WaitForSingleObject(done, kBound), ce::WAIT_OBJECT_0);
  EXPECT_EQ(fired.load(), 62);

  for (int i = 1; i < 63; ++i) {
    if (i == 17 || i == 40) continue;
    threads()->Thrd_removeWaitObject(worker, &objects[static_cast<size_t>(i)].object);
  }
  threads()->Thrd_stop(worker);
  ASSERT_TRUE(detail::waitForDispatchThreadsToEnd(kBound));
  for (HandleObject& h : objects) ce::CloseHandle(h.event);
  ce::CloseHandle(done);
}

TEST_F(DispatchTest, WakesWhileTheHandleArrayGrows) {
  startThreads();
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  std::atomic<int> calls{0};
  RuntimeEvent* event = nullptr;
  ASSERT_EQ(EventsTable()->Evt_create(
                worker, [](void* arg, WaitObject*) { ++*static_cast<std::atomic<int>*>(arg); },
                &calls, &event),
            RT_OK);
  std::vector<HandleObject> objects(40);
  std::atomic<bool> adding{true};
  // Signals (and so wakes) the worker all the while its array is regrown.
  std::thread signaller([&] {
    do {
      EventsTable()->Evt_signal(event);
    } while (adding.load());
  });
  for (HandleObject& h : objects) {
    h.event = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr);
    WaitObjectInit(&h.object, worker);
    WaitObjectSetCallback(
        &h.object, [](void*, WaitObject*) {}, nullptr);
    WaitObjectSetHandle(&h.object, h.event);
    ASSERT_EQ(threads()->Thrd_addWaitObject(worker, &h.object), RT_OK);
  }
  adding = false;
  signaller.join();
  // A pass that runs the last signal, then the event goes on its own thread,
  // between callbacks.
  threads()->Thrd_call(
      worker, [](void*, void*) {}, nullptr, nullptr);
  threads()->Thrd_call(
      worker,
      [](void* arg, void*) { EventsTable()->Evt_destroy(static_cast<RuntimeEvent**>(arg)); },
      &event, nullptr);
  EXPECT_GT(calls.load(), 0);
  for (HandleObject& h : objects) {
    threads()->Thrd_removeWaitObject(worker, &h.object);
    ce::CloseHandle(h.event);
  }
  threads()->Thrd_stop(worker);
}

struct PassObject {
  WaitObject object;
  char name;
  std::string* trace;
  PassObject* victim = nullptr;
};

void tracePass(void* arg, WaitObject*) {
  auto* p = static_cast<PassObject*>(arg);
  p->trace->push_back(p->name);
  if (p->victim) ThreadsTable()->Thrd_removeWaitObject(kMainThread, &p->victim->object);
  if (p->name == 'C') StopMainDispatchLoop();
}

TEST_F(DispatchTest, RemovingTheNextObjectDuringAPassSkipsIt) {
  startThreads();
  std::string trace;
  PassObject a{{}, 'A', &trace};
  PassObject b{{}, 'B', &trace};
  PassObject c{{}, 'C', &trace};
  a.victim = &b;                        // A removes B, which the pass would visit next
  for (PassObject* p : {&c, &b, &a}) {  // the list is newest first: A, B, C
    WaitObjectInit(&p->object, kMainThread);
    WaitObjectSetCallback(&p->object, tracePass, p);
    ASSERT_EQ(threads()->Thrd_addWaitObject(kMainThread, &p->object), RT_OK);
    WaitObjectSignal(&p->object);
  }
  EXPECT_EQ(threads()->Thrd_runMain(), RT_OK);
  EXPECT_EQ(trace, "AC");
  threads()->Thrd_removeWaitObject(kMainThread, &a.object);
  threads()->Thrd_removeWaitObject(kMainThread, &c.object);
}

// A stand-in for the windows area: one message queue for the main thread.
std::deque<PumpMessage> queue;
std::vector<uint32_t> dispatched;
int quitPosts = 0;
void* const kDialog = reinterpret_cast<void*>(0xD1A);

ce::DWORD fakeWait(ce::DWORD count, const ce::HANDLE* handles, ce::DWORD timeout) {
  if (!queue.empty()) return ce::WAIT_OBJECT_0 + count;
  return ce::WaitForMultipleObjects(count, handles, ce::FALSE, timeout);
}
int fakePeek(PumpMessage* message) {
  if (queue.empty()) return 0;
  *message = queue.front();
  queue.pop_front();
  return 1;
}
int fakeDialog(void* dialog, PumpMessage* message) {
  return dialog == kDialog && message->message == 0x402;
}
void fakePostQuit(int code) {
  ++quitPosts;
  queue.push_back({nullptr, WM_QUIT, static_cast<uintptr_t>(code), 0});
}
void fakeDispatch(const PumpMessage* message) { dispatched.push_back(message->message); }

constexpr MessagePump kFakePump = {fakeWait, fakePeek, fakeDialog, fakePostQuit, fakeDispatch};

TEST_F(DispatchTest, QuitMessageEndsTheLoopAndIsPostedAgain) {
  queue = {{nullptr, 0x400, 0, 0},
           {nullptr, 0x402, 0, 0},
           {nullptr, WM_QUIT, 5, 0},
           {nullptr, 0x401, 0, 0}};
  dispatched.clear();
  quitPosts = 0;
  SetMessagePump(&kFakePump);
  startThreads();
  SetDispatchDialogWindow(kMainThread, kDialog);
  EXPECT_EQ(threads()->Thrd_runMain(), RT_OK);
  // The dialog took 0x402; the quit was dispatched too; 0x401 stays queued.
  EXPECT_EQ(dispatched, (std::vector<uint32_t>{0x400, WM_QUIT}));
  EXPECT_EQ(quitPosts, 1);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].message, 0x401u);
  EXPECT_EQ(queue[1].message, WM_QUIT);
  EXPECT_EQ(queue[1].wParam, 0u);
}

std::vector<uint32_t> windowMessages;

ce::LRESULT recordingProcedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                               ce::LPARAM lParam) {
  if (message >= 0x400) windowMessages.push_back(message);
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(DispatchTest, PlatformQueueDispatchesAndQuitIsPostedAgain) {
  SetMessagePump(PlatformMessagePump());
  startThreads();
  windowMessages.clear();
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = recordingProcedure;
  windowClass.lpszClassName = u"DispatchTestWindow";
  ASSERT_NE(ce::RegisterClassW(&windowClass), 0);
  ce::HWND window = ce::CreateWindowExW(0, u"DispatchTestWindow", u"", 0, 0, 0, 10, 10, nullptr,
                                        nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ce::PostMessageW(window, 0x401, 0, 0));
  ASSERT_TRUE(ce::PostMessageW(window, 0x402, 0, 0));
  ce::PostQuitMessage(5);
  EXPECT_EQ(threads()->Thrd_runMain(), RT_OK);
  EXPECT_EQ(windowMessages, (std::vector<uint32_t>{0x401, 0x402}));
  ce::MSG message{};
  ASSERT_TRUE(ce::PeekMessageW(&message, nullptr, 0, 0, ce::PM_REMOVE));
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 0u);
  ce::DestroyWindow(window);
  // Classes belong to the process, not the device: leave none behind.
  ce::UnregisterClassW(u"DispatchTestWindow", nullptr);
}

TEST_F(DispatchTest, PlatformQueueLeavesHandlesWorking) {
  SetMessagePump(PlatformMessagePump());
  startThreads();
  ce::DWORD ranOn = 0;
  std::thread caller([&] {
    threads()->Thrd_call(kMainThread, recordThread, &ranOn, nullptr);
    ce::PostThreadMessageW(mainId, WM_QUIT + 0x3EE, 0, 0);  // any message wakes the wait too
    StopMainDispatchLoop();
    threads()->Thrd_wake(kMainThread);
  });
  EXPECT_EQ(threads()->Thrd_runMain(), RT_OK);
  caller.join();
  EXPECT_EQ(ranOn, mainId);
}

TEST_F(DispatchTest, StopMainThenWakeEndsAWaitingLoop) {
  startThreads();
  ce::HANDLE looping = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  RuntimeEvent* event = nullptr;
  ASSERT_EQ(
      EventsTable()->Evt_create(
          kMainThread, [](void* arg, WaitObject*) { ce::SetEvent(static_cast<ce::HANDLE>(arg)); },
          looping, &event),
      RT_OK);
  EventsTable()->Evt_signal(event);
  std::thread stopper([&] {
    // Once the loop has run a pass it waits again with nothing to do.
    ASSERT_EQ(ce::WaitForSingleObject(looping, kBound), ce::WAIT_OBJECT_0);
    StopMainDispatchLoop();
    threads()->Thrd_wake(kMainThread);
  });
  EXPECT_EQ(RunMainDispatchLoop(instance), RT_OK);
  stopper.join();
  EventsTable()->Evt_destroy(&event);
  ce::CloseHandle(looping);
}

// The process's end as a launch's completion makes it: a worker's call to
// the main thread stops the main loop, and the worker still has work after
// the call (it leaves the call and frees its queue); another thread was
// never stopped. ThreadsTerm ends both before the main record goes, and a
// second call made to the main thread meanwhile still runs.
TEST_F(DispatchTest, TermEndsEveryOtherThreadBeforeTheMainRecord) {
  startThreads();
  DispatchThread* idle = nullptr;
  DispatchThread* worker = nullptr;
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &idle), RT_OK);
  ASSERT_EQ(threads()->Thrd_create(kThreadNew, &worker), RT_OK);
  struct Job {
    RuntimeEvent* event = nullptr;
    std::atomic<int> callsRun{0};
    std::atomic<bool> left{false};
  } job;
  ASSERT_EQ(EventsTable()->Evt_create(
                worker,
                [](void* arg, WaitObject*) {
                  auto* j = static_cast<Job*>(arg);
                  ThreadsTable()->Thrd_call(
                      kMainThread,
                      [](void* a, void*) {
                        ++static_cast<Job*>(a)->callsRun;
                        StopMainDispatchLoop();
                      },
                      j, nullptr);
                  ce::Sleep(200);
                  ThreadsTable()->Thrd_call(
                      kMainThread, [](void* a, void*) { ++static_cast<Job*>(a)->callsRun; }, j,
                      nullptr);
                  void* block = nullptr;
                  RuntimeCalloc(64, &block);
                  RuntimeFree(block);
                  EventsTable()->Evt_destroy(&j->event);
                  j->left = true;
                },
                &job, &job.event),
            RT_OK);
  EventsTable()->Evt_signal(job.event);
  EXPECT_EQ(RunMainDispatchLoop(instance), RT_OK);
  EXPECT_EQ(ThreadsTerm(), RT_OK);
  EXPECT_TRUE(job.left.load());
  EXPECT_EQ(job.callsRun.load(), 2);
  EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(0)) << "a thread outlived the main record";
}

// The runaway watch runs on a device clock 1000 times faster than the host's,
// so its 15 device seconds pass in milliseconds.
class RunawayTest : public DispatchTest {
 protected:
  RunawayTest() : DispatchTest(0.001) {}

  // A spin the watch must end: a host minute, so a loop held off its core
  // for a while on a busy machine is still ended by the watch, not by this.
  static constexpr ce::DWORD kLongerThanTheWatch = 60'000'000;

  void setRunaway(ce::DWORD value) {
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvel\\VEX Client", 0,
                                  nullptr, 0, 0, nullptr, &key, nullptr),
              ce::ERROR_SUCCESS);
    ASSERT_EQ(ce::RegSetValueExW(key, u"DetectRunawayThread", 0, ce::REG_DWORD,
                                 reinterpret_cast<const ce::BYTE*>(&value), sizeof value),
              ce::ERROR_SUCCESS);
    ce::RegCloseKey(key);
  }

  // An object that is always due keeps every wait's time-out at 0. It ends
  // the loop itself after `limitMs` device milliseconds.
  int spin(ce::DWORD limitMs) {
    struct Spin {
      ce::DWORD start;
      ce::DWORD limit;
    } spin{ce::GetTickCount(), limitMs};
    WaitObject busy;
    WaitObjectInit(&busy, kMainThread);
    WaitObjectSetRemaining(&busy, 0);
    WaitObjectSetCallback(
        &busy,
        [](void* arg, WaitObject*) {
          auto* s = static_cast<Spin*>(arg);
          if (ce::GetTickCount() - s->start > s->limit) StopMainDispatchLoop();
        },
        &spin);
    ThreadsTable()->Thrd_addWaitObject(kMainThread, &busy);
    int result = ThreadsTable()->Thrd_runMain();
    ThreadsTable()->Thrd_removeWaitObject(kMainThread, &busy);
    return result;
  }
};

TEST_F(RunawayTest, AbsentSettingNeverEndsTheLoop) {
  startThreads();
  EXPECT_EQ(spin(20000), RT_OK);
}

TEST_F(RunawayTest, SettingOneReturnsAfter15Seconds) {
  setRunaway(1);
  startThreads();
  ce::DWORD start = ce::GetTickCount();
  EXPECT_EQ(spin(kLongerThanTheWatch), RT_CREATE_FAILED);
  ce::DWORD spent = ce::GetTickCount() - start;
  EXPECT_GT(spent, 15000u);
  EXPECT_LT(spent, kLongerThanTheWatch);
}

TEST_F(RunawayTest, SettingZeroIsOff) {
  setRunaway(0);
  startThreads();
  EXPECT_EQ(spin(20000), RT_OK);
}

TEST_F(RunawayTest, SettingTwoEndsTheProcessWithCode31) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes a device of its own and ends at once, as the device
  // does, without removing it: it is made in a folder that goes with this.
  ce::testing::ScopedTempDir childTemp;
  EXPECT_EXIT(
      {
        setRunaway(2);
        startThreads();
        spin(kLongerThanTheWatch);
        std::exit(0);
      },
      ::testing::ExitedWithCode(31), "");
}

}  // namespace
}  // namespace kvl
