// Message queues within one process: posting and taking messages, sends
// between threads (and the sender handling what is sent to it meanwhile),
// time-outs, timers, and the message-aware wait.
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ce {
namespace {

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kAskBack = WM_USER + 2;
constexpr UINT kBlock = WM_USER + 3;

struct Recorder {
  static thread_local std::vector<UINT>* seen;
};
thread_local std::vector<UINT>* Recorder::seen = nullptr;

LRESULT recordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (Recorder::seen && msg >= WM_USER) Recorder::seen->push_back(msg);
  if (msg == kPing) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = u"QueueTestClass";
    RegisterClassW(&wc);
  }
  void TearDown() override { UnregisterClassW(u"QueueTestClass", nullptr); }
  HWND makeWindow() {
    return CreateWindowW(u"QueueTestClass", u"queue", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
  }
  testing::TempDevice device_;
};

TEST_F(QueueTest, PostedMessagesComeInOrderAndQuitComesLast) {
  HWND hwnd = makeWindow();
  ASSERT_NE(hwnd, nullptr);
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 10, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 11, 2, 0));
  MSG msg;
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER + 10u);
  EXPECT_EQ(msg.hwnd, hwnd);
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER + 11u);
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(hwnd);
}

TEST_F(QueueTest, CreationHandsItsParametersToWmCreateAndMinusOneRefusesIt) {
  WNDCLASSW wc{};
  wc.lpszClassName = u"QueueCreate";
  wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (msg == WM_CREATE) {
      auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      int* answer = static_cast<int*>(create->lpCreateParams);
      SetWindowLongW(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(answer));
      return *answer == 0 && create->cx == 30 && std::u16string(create->lpszName) == u"made" ? 0
                                                                                             : -1;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  };
  RegisterClassW(&wc);
  int accept = 0, refuse = 1;
  HWND made =
      CreateWindowW(u"QueueCreate", u"made", 0, 0, 0, 30, 20, nullptr, nullptr, nullptr, &accept);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(GetWindowLongW(made, GWL_USERDATA), reinterpret_cast<LONG_PTR>(&accept));
  EXPECT_EQ(
      CreateWindowW(u"QueueCreate", u"made", 0, 0, 0, 30, 20, nullptr, nullptr, nullptr, &refuse),
      nullptr);
  EXPECT_EQ(FindWindowW(u"QueueCreate", nullptr), made);
  EXPECT_EQ(CreateWindowW(u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  DestroyWindow(made);
  EXPECT_FALSE(IsWindow(made));
  UnregisterClassW(u"QueueCreate", nullptr);
}

TEST_F(QueueTest, PeekLeavesOrTakesAndHonoursTheFilter) {
  HWND hwnd = makeWindow();
  PostMessageW(hwnd, WM_USER + 20, 0, 0);
  PostMessageW(hwnd, WM_USER + 30, 0, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 25, WM_USER + 35, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 30u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 25, WM_USER + 35, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 30u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 25, WM_USER + 35, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 20u);
  DestroyWindow(hwnd);
}

TEST_F(QueueTest, SendAcrossThreadsRunsOnTheOwnerAndTheWaiterAnswersSendsToIt) {
  // The main thread owns `mine`; the other thread owns `theirs`, whose
  // procedure sends back to `mine` before it answers.
  HWND mine = makeWindow();
  std::atomic<HWND> theirs{nullptr};
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> handlerThread{0};
  std::thread other([&] {
    WNDCLASSW wc{};
    wc.lpszClassName = u"QueueAskBack";
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (msg == kAskBack) {
        HWND back = reinterpret_cast<HWND>(lParam);
        return SendMessageW(back, kPing, wParam, 0) + 1;
      }
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    };
    RegisterClassW(&wc);
    theirs = CreateWindowW(u"QueueAskBack", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    handlerThread = GetCurrentThreadId();
    SetEvent(ready);
    HANDLE handles[] = {stop};
    while (MsgWaitForMultipleObjectsEx(1, handles, INFINITE, QS_ALLINPUT, 0) != WAIT_OBJECT_0) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    DestroyWindow(theirs);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  std::vector<UINT> seen;
  Recorder::seen = &seen;
  // kPing doubles 20 on this thread while it waits; the other adds one.
  EXPECT_EQ(SendMessageW(theirs, kAskBack, 20, reinterpret_cast<LPARAM>(mine)), 41);
  Recorder::seen = nullptr;
  EXPECT_EQ(seen, std::vector<UINT>{kPing});
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(theirs, &pid), handlerThread.load());
  EXPECT_EQ(pid, GetCurrentProcessId());
  SetEvent(stop);
  other.join();
  // The window went with its thread's loop: a send now fails cleanly.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(theirs, kPing, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  CloseHandle(ready);
  CloseHandle(stop);
  DestroyWindow(mine);
  UnregisterClassW(u"QueueAskBack", nullptr);
}

TEST_F(QueueTest, SendTimeoutToABusyThreadReturnsAndTheLateAnswerIsDropped) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> busy{nullptr};
  static HANDLE sRelease;
  sRelease = release;
  std::thread other([&] {
    WNDCLASSW wc{};
    wc.lpszClassName = u"QueueBusy";
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (msg == kBlock) {
        WaitForSingleObject(sRelease, INFINITE);
        return 5;
      }
      if (msg == kPing) PostQuitMessage(0);
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    };
    RegisterClassW(&wc);
    busy = CreateWindowW(u"QueueBusy", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(busy);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  ULONG_PTR result = 99;
  EXPECT_EQ(SendMessageTimeoutW(busy, kBlock, 0, 0, SMTO_NORMAL, 50, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 99u);
  SetEvent(release);
  // The busy thread finishes the first send, then answers this one.
  EXPECT_EQ(SendMessageTimeoutW(busy, kBlock, 0, 0, SMTO_NORMAL, 10000, &result), 1);
  EXPECT_EQ(result, 5u);
  SendNotifyMessageW(busy, kPing, 0, 0);
  other.join();
  CloseHandle(release);
  CloseHandle(ready);
  UnregisterClassW(u"QueueBusy", nullptr);
}

TEST_F(QueueTest, ThreadTimerCallsItsProcedureAndKillTimerStopsIt) {
  static std::atomic<int> calls{0};
  calls = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
  ASSERT_NE(id, 0u);
  MSG msg;
  while (calls < 2) {
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    ASSERT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
  // Nothing is due any more: a wait for timers alone times out.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 60, QS_TIMER, 0), WAIT_TIMEOUT);
}

TEST_F(QueueTest, WindowTimerBringsWmTimerForTheWindow) {
  HWND hwnd = makeWindow();
  ASSERT_EQ(SetTimer(hwnd, 42, 10, nullptr), 42u);
  MSG msg;
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.wParam, 42u);
  DestroyWindow(hwnd);
  // The window's timers went with it.
  EXPECT_FALSE(KillTimer(hwnd, 42));
}

// A program may post WM_TIMER with data of its own in lParam (a pop-up
// handing over new texts): that is the window's message, never a timer
// procedure to call.
TEST_F(QueueTest, PostedWmTimerWithDataGoesToTheWindowProcedure) {
  static thread_local LPARAM seenData = 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (msg == WM_TIMER) seenData = lParam;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  };
  wc.lpszClassName = u"QueueTimerData";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND hwnd =
      CreateWindowW(u"QueueTimerData", u"t", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  int data = 0;
  struct Case {
    const char* name;
    UINT_PTR id;
  };
  // With no timer at all, and with a window timer of the same id running.
  constexpr Case kCases[] = {{"no timer", 7}, {"timer of the same id", 23}};
  ASSERT_EQ(SetTimer(hwnd, 23, 100000, nullptr), 23u);
  for (const Case& c : kCases) {
    seenData = 0;
    ASSERT_TRUE(PostMessageW(hwnd, WM_TIMER, c.id, reinterpret_cast<LPARAM>(&data))) << c.name;
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0)) << c.name;
    DispatchMessageW(&msg);
    EXPECT_EQ(seenData, reinterpret_cast<LPARAM>(&data)) << c.name;
  }
  DestroyWindow(hwnd);
  UnregisterClassW(u"QueueTimerData", nullptr);
}

TEST_F(QueueTest, MsgWaitSeesMessagesAlreadyQueuedAndHonoursTheWakeMask) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0);
  // A message that was there before the wait still counts.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, 0), WAIT_OBJECT_0 + 1);
  // A mask without posted messages does not wake for it.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 20, QS_TIMER | QS_PAINT, 0), WAIT_TIMEOUT);
  // A signalled handle comes before the queue.
  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  std::vector<HANDLE> tooMany(64, event);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(64, tooMany.data(), 0, QS_ALLINPUT, 0), WAIT_FAILED);
  CloseHandle(event);
}

// 62 events and the queue, with other threads signalling events and posting
// messages at once: every message is taken and every signal is seen. The
// wait ends as soon as both are complete, whichever comes last.
TEST_F(QueueTest, MsgWaitOverSixtyTwoEventsAndTheQueueLosesNothing) {
  constexpr int kEvents = 62;
  constexpr int kPerThread = 300;
  struct Events {
    std::vector<HANDLE> handles;
    ~Events() {
      for (HANDLE e : handles) CloseHandle(e);
    }
  } events;
  for (int i = 0; i < kEvents; ++i) {
    events.handles.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(events.handles.back(), nullptr);
  }
  DWORD self = GetCurrentThreadId();
  // This thread's queue exists before the poster's first post.
  MSG first;
  PeekMessageW(&first, nullptr, 0, 0, PM_NOREMOVE);
  std::atomic<int> posted{0};
  std::atomic<int> signals{0};
  // Declared after the events: on every way out of the test the threads are
  // joined before the events close.
  std::jthread poster([&] {
    for (int i = 0; i < kPerThread; ++i)
      if (PostThreadMessageW(self, WM_USER + 7, static_cast<WPARAM>(i), 0)) ++posted;
  });
  std::jthread signaller([&] {
    for (int i = 0; i < kPerThread; ++i)
      if (SetEvent(events.handles[static_cast<size_t>(i % kEvents)])) ++signals;
  });
  int messages = 0;
  int nextExpected = 0;
  int seenSignals = 0;
  // Signals of one auto-reset event may merge; each event signalled at least once is seen.
  std::vector<bool> signalled(kEvents, false);
  auto complete = [&] {
    return messages == kPerThread &&
           std::all_of(signalled.begin(), signalled.end(), [](bool b) { return b; });
  };
  while (!complete()) {
    DWORD r = MsgWaitForMultipleObjectsEx(kEvents, events.handles.data(), 10000, QS_ALLINPUT, 0);
    ASSERT_NE(r, WAIT_TIMEOUT) << messages << " messages taken, "
                               << std::count(signalled.begin(), signalled.end(), true)
                               << " events seen";
    ASSERT_LE(r, static_cast<DWORD>(WAIT_OBJECT_0 + kEvents));
    if (r < WAIT_OBJECT_0 + kEvents) {
      signalled[r] = true;
      ++seenSignals;
      continue;
    }
    MSG msg;
    // Take only one message per wake-up: the rest must not be stranded.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(nextExpected));
    ++nextExpected;
    ++messages;
  }
  poster.join();
  signaller.join();
  EXPECT_EQ(posted.load(), kPerThread);
  EXPECT_EQ(signals.load(), kPerThread);
  EXPECT_EQ(messages, kPerThread);
  EXPECT_GE(seenSignals, kEvents);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, RegisteredMessagesAreSharedAndCompareWithoutCase) {
  UINT a = RegisterWindowMessageW(u"GVLaunch IPC Message");
  UINT b = RegisterWindowMessageW(u"gvlaunch ipc message");
  UINT c = RegisterWindowMessageW(u"Another Message");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
}

}  // namespace
}  // namespace ce
