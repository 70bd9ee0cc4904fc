// The shell's pieces in one process on a test device: the command line
// against a test controller window, the named events' order and pauses on
// the device clock, the watcher lists, the copy-data records and message 1044
// as a hostile sender would make them, the refresh timers and the status
// popup read through the device's screen.
#include "agent/shell/shell.h"

#include "agent/portal/download.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/outstanding_blocks.h"
#include "agent/runtime/tests/http_fixture.h"
#include "common/timebase/timebase.h"
#include "support.h"

#include <ce/connmgr.h>
#include <ce/heap.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/screen.h>
#include <ce/sysinfo.h>
#include <ce/time.h>
#include <ce/testing/screen.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvl;
using kvl::testing::GetDword;
using kvl::testing::GetString;
using kvl::testing::kAgentKeyPath;
using kvl::testing::SetDword;
using kvl::testing::SetString;

// What the test controller window received, in order: "m<number>" for a
// message, "k<kind>:<text or stamp>" for a copy-data record.
std::vector<std::string> received;

ce::LRESULT recordingController(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                                ce::LPARAM lParam) {
  if (message == ce::WM_COPYDATA) {
    auto* record = reinterpret_cast<const ce::COPYDATASTRUCT*>(lParam);
    std::string entry = "k" + std::to_string(record->dwData) + ":";
    if (record->dwData == AGENT_COPYDATA_TIME_STAMP) {
      uint64_t stamp = 0;
      std::memcpy(&stamp, record->lpData, sizeof stamp);
      entry += std::to_string(stamp) + "/" + std::to_string(record->cbData);
    } else {
      const char* text = static_cast<const char*>(record->lpData);
      entry += std::string(text, record->cbData - 1) + "/" + std::to_string(record->cbData);
    }
    received.push_back(entry);
    return 1;
  }
  if (message >= ce::WM_USER || message == ce::WM_TIMER)
    received.push_back("m" + std::to_string(message) + ":" + std::to_string(wParam));
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

// A window of the controller's class in this thread, standing in for a
// running agent.
ce::HWND makeRecordingController() {
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = recordingController;
  windowClass.lpszClassName = kAgentWindowClass;
  ce::RegisterClassW(&windowClass);
  return ce::CreateWindowW(kAgentWindowClass, kAgentWindowTitle, 0, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
}

// Looks again every 10 ms until the condition holds; false after the bound.
template <typename F>
bool eventually(F condition, int boundMs = 30000) {
  for (int waited = 0; !condition(); waited += 10) {
    if (waited > boundMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The controller's state is the process's: every test starts from it as a
// new agent process has it (all zero), whatever the test before left in it.
void freshAgentState() {
  AgentState* state = GetAgentState();
  for (AgentConfig* config : {&state->context.configuration, &state->context.editCopy,
                              &state->context.previousConfiguration})
    FreeAgentConfig(config);
  std::destroy_at(state);
  std::construct_at(state);
}

class AgentShellTest : public ::testing::Test {
 protected:
  explicit AgentShellTest(double timeScale = 0.05)
      : device_([timeScale](ce::device::Profile& p) { p.timeScale = timeScale; }) {
    kvl::testing::ForgetPlatformProbes();
    received.clear();
    ClearSkipNextLogonFlag();
    SetNoStartDelay(0);
    kvl::detail::reopenPortalExchanges();
    kvl::detail::forgetAgentEnd();
    freshAgentState();
  }
  ~AgentShellTest() override {
    if (controller_) ce::DestroyWindow(controller_);
    ce::UnregisterClassW(kAgentWindowClass, nullptr);
    kvl::detail::reopenPortalExchanges();
    kvl::detail::forgetAgentEnd();
    freshAgentState();
  }
  ce::HWND makeController() { return controller_ = makeRecordingController(); }
  int parse(const std::string& line, ce::HWND running) {
    char buffer[kCommandLineBytes] = {};
    std::strncpy(buffer, line.c_str(), kCommandLineBytes - 1);
    return ParseAgentCommandLine(nullptr, nullptr, running, buffer);
  }
  ce::testing::TempDevice device_;
  ce::HWND controller_ = nullptr;
};

// Every option and its form against a running controller: what the
// controller receives, in order, and what is left to do.
TEST_F(AgentShellTest, OptionsReachTheRunningControllerAsTheTableSays) {
  struct Case {
    const char* line;
    std::vector<std::string> messages;
    int result;
  };
  const Case kCases[] = {
      {"-readconfig", {"m1028:0"}, 0},
      {"/READCONFIG", {"m1028:0"}, 0},
      {"-reconnect", {"m1038:0"}, 0},
      {"-disconnect", {"m1036:0"}, 0},
      {"/logoff", {"m1040:0"}, 0},
      {"-ENUMERATE", {"m1026:0"}, 0},
      {"/enumerate", {"m1026:0"}, 0},
      {"-config", {"m1032:0"}, 0},
      {"-terminate", {"m1030:0"}, 0},
      // The first carried-out word ends the reading.
      {"-install -logoff", {}, 0},
      // A word that is no option does not.
      {"hello -logoff", {"m1040:0"}, 0},
      {"-nologon -nodelay", {}, 3},
      {"", {}, 3},
      {"words only", {}, 3},
      {"-logon", {}, 3},
      {"-launch <Word> notes.txt /T=1288000000123",
       {"k3:1288000000123/8", "k2:-launch <Word> notes.txt /T=1288000000123/42"},
       0},
      {"\"/LAUNCH <Word>\"", {"k3:0/8", "k2:/LAUNCH <Word>/15"}, 0},
      {"/T=77 \\Temp\\Word.qdagent", {"k3:77/8", "k1:\\Temp\\Word.qdagent/19"}, 0},
      {"\"\\My Documents\\Word Pad.QDA\"", {"k3:0/8", "k1:\\My Documents\\Word Pad.QDA/27"}, 0},
      // Only a line longer than the extension is a launch file.
      {".qda", {}, 3},
  };
  ce::HWND running = makeController();
  ASSERT_NE(running, nullptr);
  for (const Case& c : kCases) {
    received.clear();
    // A line without "/T=" hands on the stamp of the process's start, which
    // the test cannot know: it sets one.
    char stampLine[] = "/T=0";
    TakeRequestTimeStamp(stampLine);
    EXPECT_EQ(parse(c.line, running), c.result) << c.line;
    EXPECT_EQ(received, c.messages) << c.line;
  }
  EXPECT_EQ(SkipNextLogonFlag(), 1);
  EXPECT_EQ(NoStartDelay(), 1);
}

// Without a running agent the options that need one are ignored and the
// agent starts normally; "-launch" goes nowhere and nothing is left to do.
TEST_F(AgentShellTest, OptionsWithoutARunningAgent) {
  struct Case {
    const char* line;
    int result;
  };
  constexpr Case kCases[] = {
      {"-readconfig", 3},
      {"-reconnect", 3},
      {"-disconnect", 3},
      {"-logoff", 3},
      {"-terminate", 0},
      {"-launch <W>", 0},
      {"-readconfig x -nodelay", 3},
  };
  for (const Case& c : kCases) EXPECT_EQ(parse(c.line, nullptr), c.result) << c.line;
  EXPECT_EQ(NoStartDelay(), 1);
}

TEST_F(AgentShellTest, ConfigWithoutAnAgentSetsTheAddressAsideOnlyWhenThereIsOne) {
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", "http://portal/config.xml");
  EXPECT_EQ(parse("-config", nullptr), 3);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL"), std::nullopt);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL Backup"),
            "http://portal/config.xml");
  // A second "-config" finds no address: the backup stays as it was.
  EXPECT_EQ(parse("/CONFIG", nullptr), 3);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL Backup"),
            "http://portal/config.xml");
}

TEST_F(AgentShellTest, CleanSwitchesTheAgentOffAndGoesOnReading) {
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1);
  EXPECT_EQ(parse("-clean -nodelay", nullptr), 3);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled"), 0u);
  EXPECT_EQ(NoStartDelay(), 1);
}

// The base event and its copies are set in their order, 100 ms of the
// device clock apart, and the call takes 100 ms per event set.
TEST_F(AgentShellTest, AgentEventsAreSetWithTheirCopiesInOrderAndPaused) {
  struct Case {
    const char16_t* base;
    std::vector<std::u16string> copies;
    ce::DWORD atLeastMs;
  };
  const Case kCases[] = {
      {u"QDAgentEnabled",
       {u"QDAgentEnabled1", u"QDAgentEnabled2", u"QDAgentEnabled3", u"QDAgentEnabled5",
        u"QDAgentEnabled4"},
       600},
      {u"QDAgentDisabled",
       {u"QDAgentDisabled1", u"QDAgentDisabled2", u"QDAgentDisabled3", u"QDAgentDisabled4"},
       500},
      {u"QDAgentNoConfig",
       {u"QDAgentNoConfig1", u"QDAgentNoConfig2", u"QDAgentNoConfig3", u"QDAgentNoConfig4"},
       500},
      {u"QDAgentCloseDown", {}, 100},
      // Names compare exactly.
      {u"qdagentenabled", {}, 100},
  };
  for (const Case& c : kCases) {
    std::vector<std::u16string> names{c.base};
    names.insert(names.end(), c.copies.begin(), c.copies.end());
    std::vector<ce::HANDLE> events;
    for (const auto& name : names)
      events.push_back(ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, name.c_str()));
    // One waiter per event notes the device moment it saw its event.
    std::vector<ce::DWORD> seenAt(names.size(), 0);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < events.size(); ++i)
      waiters.emplace_back([&, i] {
        if (ce::WaitForSingleObject(events[i], 60000) == ce::WAIT_OBJECT_0)
          seenAt[i] = ce::GetTickCount();
      });
    ce::DWORD start = ce::GetTickCount();
    SignalAgentEvent(c.base);
    ce::DWORD took = ce::GetTickCount() - start;
    for (auto& waiter : waiters) waiter.join();
    EXPECT_GE(took, c.atLeastMs) << ce::wideToUtf8(c.base);
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_NE(seenAt[i], 0u) << ce::wideToUtf8(names[i]);
      // Each copy is set at least one pause after the one before it.
      if (i >= 2) {
        EXPECT_GE(seenAt[i] - start, 100 * (i - 1)) << ce::wideToUtf8(names[i]);
      }
    }
    for (ce::HANDLE event : events) ce::CloseHandle(event);
  }
}

// The Enabled copies come 1, 2, 3, 5, 4: one waiter on all five sees them
// in that order (each is set a pause after the one before, on a slow clock).
class AgentShellSlowClockTest : public AgentShellTest {
 protected:
  AgentShellSlowClockTest() : AgentShellTest(4.0) {}
};

TEST_F(AgentShellSlowClockTest, EnabledCopiesComeInTheirOwnOrder) {
  const char16_t* names[] = {u"QDAgentEnabled1", u"QDAgentEnabled2", u"QDAgentEnabled3",
                             u"QDAgentEnabled4", u"QDAgentEnabled5"};
  std::vector<ce::HANDLE> events;
  for (const char16_t* name : names)
    events.push_back(ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, name));
  std::vector<int> order;
  std::thread waiter([&] {
    for (int i = 0; i < 5; ++i) {
      ce::DWORD r = ce::WaitForMultipleObjects(5, events.data(), ce::FALSE, 60000);
      if (r >= ce::WAIT_OBJECT_0 + 5) return;
      order.push_back(static_cast<int>(r - ce::WAIT_OBJECT_0) + 1);
    }
  });
  SignalAgentEvent(u"QDAgentEnabled");
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 4}));
  for (ce::HANDLE event : events) ce::CloseHandle(event);
}

ce::HWND plainWindow() {
  static bool registered = false;
  if (!registered) {
    ce::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ce::DefWindowProcW;
    windowClass.lpszClassName = u"WatcherTest";
    ce::RegisterClassW(&windowClass);
    registered = true;
  }
  return ce::CreateWindowW(u"WatcherTest", u"w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::pair<ce::HWND, uint32_t>> nodes(const WatcherNode* head) {
  std::vector<std::pair<ce::HWND, uint32_t>> out;
  for (; head; head = head->next)
    out.emplace_back(static_cast<ce::HWND>(head->window), head->message);
  return out;
}

TEST_F(AgentShellTest, WatchersKeepTheFirstMessageDropDeadWindowsAndAreBounded) {
  AgentState state{};
  ce::HWND first = plainWindow();
  ce::HWND second = plainWindow();
  ce::HWND gone = plainWindow();
  EXPECT_EQ(AddLogoffWatcher(&state, first, 2000), RT_OK);
  EXPECT_EQ(AddLogoffWatcher(&state, gone, 2001), RT_OK);
  EXPECT_EQ(AddLogoffWatcher(&state, first, 2002), RT_OK);  // the first message stays
  ce::DestroyWindow(gone);
  EXPECT_EQ(AddLogoffWatcher(&state, second, 2003), RT_OK);  // and the dead one goes
  using Nodes = std::vector<std::pair<ce::HWND, uint32_t>>;
  EXPECT_EQ(nodes(state.logoffWatchers), (Nodes{{first, 2000}, {second, 2003}}));

  // A program registering window after window cannot grow the list without end.
  std::vector<ce::HWND> many;
  int refused = 0;
  for (int i = 0; i < 3 * kMaxWatchers; ++i) {
    many.push_back(plainWindow());
    if (AddDisconnectWatcher(&state, many.back(), 3000) != RT_OK) ++refused;
  }
  EXPECT_EQ(nodes(state.disconnectWatchers).size(), static_cast<size_t>(kMaxWatchers));
  EXPECT_EQ(refused, 2 * kMaxWatchers);

  // A disconnect posts each live window its message and empties the list.
  ce::DestroyWindow(many[0]);
  NotifyDisconnectWatchers(&state, 1);
  EXPECT_EQ(state.disconnectWatchers, nullptr);
  int posted = 0;
  ce::MSG msg{};
  while (ce::PeekMessageW(&msg, nullptr, 3000, 3000, ce::PM_REMOVE)) ++posted;
  EXPECT_EQ(posted, kMaxWatchers - 1);

  // A logoff without notification frees the list and sends nothing.
  NotifyWatchersAndWait(&state, 0);
  EXPECT_EQ(state.logoffWatchers, nullptr);
  for (ce::HWND window : many) ce::DestroyWindow(window);
  ce::DestroyWindow(first);
  ce::DestroyWindow(second);
}

// The controller and the other windows of its thread (the agent's dialogs)
// are refused on both lists.
TEST_F(AgentShellTest, TheAgentsOwnWindowsAreNoWatchers) {
  AgentState state{};
  ce::HWND controller = plainWindow();
  ce::HWND dialog = plainWindow();
  state.controllerWindow = controller;
  for (ce::HWND window : {controller, dialog}) {
    EXPECT_EQ(AddLogoffWatcher(&state, window, 2000), RT_INVALID);
    EXPECT_EQ(AddDisconnectWatcher(&state, window, WM_AGENT_TERMINATE), RT_INVALID);
  }
  EXPECT_EQ(state.logoffWatchers, nullptr);
  EXPECT_EQ(state.disconnectWatchers, nullptr);
  ce::DestroyWindow(dialog);
  ce::DestroyWindow(controller);
}

// Copy-data records as a hostile or careless sender makes them: only a
// text with its byte count ending on its one NUL, and a stamp of exactly
// eight bytes, are taken.
TEST_F(AgentShellTest, CopyDataRecordsAreCheckedBeforeUse) {
  AgentState state{};
  state.context.idle = 1;
  auto stampRecord = [&](const void* data, ce::DWORD size) {
    ce::COPYDATASTRUCT record{AGENT_COPYDATA_TIME_STAMP, size, const_cast<void*>(data)};
    OnAgentCopyData(&state, &record, nullptr);
  };
  uint64_t stamp = 0x0102030405060708ull;
  struct StampCase {
    const char* name;
    ce::DWORD size;
    bool taken;
  };
  constexpr StampCase kStamps[] = {
      {"seven bytes", 7, false}, {"nine bytes", 9, false}, {"none", 0, false}, {"eight", 8, true}};
  unsigned char bytes[9] = {8, 7, 6, 5, 4, 3, 2, 1, 0};
  for (const StampCase& c : kStamps) {
    state.context.timing.pendingTimeStamp = 5;
    stampRecord(bytes, c.size);
    EXPECT_EQ(state.context.timing.pendingTimeStamp, c.taken ? stamp : 5u) << c.name;
  }
  ce::COPYDATASTRUCT nullData{AGENT_COPYDATA_TIME_STAMP, 8, nullptr};
  OnAgentCopyData(&state, &nullData, nullptr);

  struct TextCase {
    const char* name;
    std::string bytes;
    bool taken;
  };
  TextCase kTexts[] = {
      {"well formed", std::string("\\a.qdagent\0", 11), true},
      {"no terminator", "\\a.qdagent", false},
      {"NUL inside", std::string("\\a\0b.qdagent\0", 13), false},
      {"empty", "", false},
      {"only the NUL", std::string("\0", 1), true},
      {"longer than a path may be", std::string(5000, 'x') + '\0', false},
  };
  for (TextCase& c : kTexts) {
    state.context.timing.pendingTimeStamp = 42;
    state.context.timing.startOfRequest = 0;
    // A launch file taken starts its timing, then skips the logon and so
    // opens nothing.
    SetSkipNextLogon(1);
    ce::COPYDATASTRUCT record{AGENT_COPYDATA_LAUNCH_FILE, static_cast<ce::DWORD>(c.bytes.size()),
                              c.bytes.empty() ? nullptr : c.bytes.data()};
    OnAgentCopyData(&state, &record, nullptr);
    // A taken launch file starts its timing at the handed-over stamp.
    EXPECT_EQ(state.context.timing.startOfRequest, c.taken ? 42u : 0u) << c.name;
    EXPECT_EQ(state.context.timing.pendingTimeStamp, c.taken ? 0u : 42u) << c.name;
  }
  // Kinds the controller does not know are ignored.
  ce::COPYDATASTRUCT unknown{7, 8, bytes};
  OnAgentCopyData(&state, &unknown, nullptr);
  OnAgentCopyData(&state, nullptr, nullptr);
}

// Message 1044 releases only a block this process registered, once.
TEST_F(AgentShellTest, LaunchAfterEnumFreesOnlyARegisteredBlockOnce) {
  ce::HWND window = makeController();
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(AgentWindowProc));
  char onStack[] = "\\QDAgent\\Word.qdagent";
  // Never registered: a stack address, which a free would break.
  ce::SendMessageW(window, WM_AGENT_LAUNCH_AFTER_ENUM, 0, reinterpret_cast<ce::LPARAM>(onStack));
  EXPECT_EQ(GetAgentState()->loggedOn, 0u);
  void* block = ce::HeapAlloc(ce::GetProcessHeap(), 0, sizeof onStack);
  std::memcpy(block, onStack, sizeof onStack);
  ASSERT_TRUE(RegisterOutstandingBlock(block));
  // Registered: released. The agent is busy, so the enumeration sends
  // nothing; its failure result, already set, ends the wait at once.
  ce::PostMessageW(window, WM_AGENT_LAUNCH_AFTER_ENUM, 1, reinterpret_cast<ce::LPARAM>(block));
  ce::HANDLE failure = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgent_AppEnumFailure");
  ce::SetEvent(failure);
  ce::MSG msg{};
  ASSERT_TRUE(ce::GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_AGENT_LAUNCH_AFTER_ENUM);
  ce::DispatchMessageW(&msg);
  EXPECT_EQ(GetAgentState()->loggedOn, 1u);
  EXPECT_EQ(ce::WaitForSingleObject(failure, 0), static_cast<ce::DWORD>(ce::WAIT_TIMEOUT))
      << "the result was taken";
  EXPECT_FALSE(TakeOutstandingBlock(block));  // already taken and freed
  ce::CloseHandle(failure);
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(recordingController));
}

// While a task waits (an enumeration), what other threads and programs send
// the controller is answered at once, and the work it asks for comes after
// the task as messages of the controller's own: nothing runs nested in the
// wait. A tap made then is held and launched once the task is over and the
// agent idle, with its own time stamp.
TEST_F(AgentShellTest, MessagesSentDuringATasksWaitAreAnsweredAndPutOff) {
  ce::HWND window = makeController();
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(AgentWindowProc));
  AgentState* state = GetAgentState();
  state->context.idle = 0;  // the task runs
  ce::HANDLE taskDone = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  const std::string path("\\a.qdagent\0", 11);
  std::thread sender([&] {
    ce::SendMessageW(window, WM_AGENT_READCONFIG, 0, 1);
    ce::SendMessageW(window, WM_AGENT_CONFIG, 0, 0);
    ce::SendMessageW(window, WM_AGENT_ENUMERATE, 0, 0);
    ce::SendMessageW(window, WM_AGENT_RECONNECT_REQUEST, 0, 0);
    const uint64_t stamp = 77;
    ce::COPYDATASTRUCT stampRecord{AGENT_COPYDATA_TIME_STAMP, 8, const_cast<uint64_t*>(&stamp)};
    ce::SendMessageW(window, ce::WM_COPYDATA, 0, reinterpret_cast<ce::LPARAM>(&stampRecord));
    ce::COPYDATASTRUCT launch{AGENT_COPYDATA_LAUNCH_FILE, static_cast<ce::DWORD>(path.size()),
                              const_cast<char*>(path.data())};
    ce::SendMessageW(window, ce::WM_COPYDATA, 0, reinterpret_cast<ce::LPARAM>(&launch));
    // Every send above came back while the task still waited.
    ce::SetEvent(taskDone);
  });
  EXPECT_EQ(WaitWhileAnswering(taskDone, 60000), ce::WAIT_OBJECT_0);
  sender.join();
  EXPECT_EQ(state->context.timing.startOfRequest, 0u) << "the tap waits for the task";

  // Afterwards the agent is idle again: the put-off work is in the queue as
  // the controller's own, and the held tap is launched at the controller's
  // next look (its logon skipped, so it opens nothing).
  state->context.idle = 1;
  SetSkipNextLogon(1);
  std::vector<std::string> queued;
  ce::MSG msg{};
  for (int pass = 0; pass < 1000 && state->context.timing.startOfRequest == 0; ++pass) {
    ce::MsgWaitForMultipleObjects(0, nullptr, ce::FALSE, 50, ce::QS_ALLINPUT);
    while (ce::PeekMessageW(&msg, window, 0, 0, ce::PM_REMOVE)) {
      if (msg.message == WM_AGENT_READCONFIG || msg.message == WM_AGENT_CONFIG ||
          msg.message == WM_AGENT_ENUMERATE || msg.message == WM_AGENT_RECONNECT_REQUEST) {
        queued.push_back(std::to_string(msg.message) + ":" + std::to_string(msg.lParam));
        continue;  // not carried out here
      }
      ce::DispatchMessageW(&msg);
    }
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"1028:1", "1032:0", "1026:0", "1038:0"}));
  EXPECT_EQ(state->context.timing.startOfRequest, 77u) << "the tap came after the task";
  EXPECT_TRUE(ce::IsWindow(window));
  state->context.timing = {};
  ce::CloseHandle(taskDone);
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(recordingController));
}

// "-terminate" and "-logoff" while a task waits: answered at once, the
// task's exchanges cancelled so that its wait ends, and carried out once
// the task has returned; the window stays until then.
TEST_F(AgentShellTest, TerminateAndLogoffDuringATasksWaitCancelItsExchangesAndArePutOff) {
  ce::HWND window = makeController();
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(AgentWindowProc));
  ce::HANDLE taskDone = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  std::thread sender([&] {
    ce::SendMessageW(window, WM_AGENT_TERMINATE, 0, 0);
    ce::SendMessageW(window, WM_AGENT_LOGOFF, 0, 0);
    ce::SetEvent(taskDone);
  });
  EXPECT_EQ(WaitWhileAnswering(taskDone, 60000), ce::WAIT_OBJECT_0);
  sender.join();
  EXPECT_TRUE(ce::IsWindow(window)) << "the end waits for the task to return";
  EXPECT_TRUE(PortalExchangesCancelled());
  std::vector<ce::UINT> queued;
  ce::MSG msg{};
  while (ce::PeekMessageW(&msg, window, 0, 0, ce::PM_REMOVE)) queued.push_back(msg.message);
  EXPECT_EQ(queued, (std::vector<ce::UINT>{WM_AGENT_TERMINATE, WM_AGENT_LOGOFF}));
  ce::CloseHandle(taskDone);
  ce::SetWindowLongW(window, ce::GWL_WNDPROC, reinterpret_cast<ce::LONG_PTR>(recordingController));
}

// The agent's runtime and HTTP service up as the program has them, the test
// portal, and the controller's procedure on a window of this thread.
class AgentShellExchangeTest : public kvl::testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    freshAgentState();
    kvl::detail::reopenPortalExchanges();
    kvl::detail::forgetAgentEnd();
    controller_ = makeRecordingController();
    ASSERT_NE(controller_, nullptr);
    ce::SetWindowLongW(controller_, ce::GWL_WNDPROC,
                       reinterpret_cast<ce::LONG_PTR>(AgentWindowProc));
  }
  void TearDown() override {
    ce::connmgr::resetForTest();
    // Gone without the agent's shutdown.
    ce::SetWindowLongW(controller_, ce::GWL_WNDPROC,
                       reinterpret_cast<ce::LONG_PTR>(recordingController));
    ce::DestroyWindow(controller_);
    ce::UnregisterClassW(kAgentWindowClass, nullptr);
    kvl::detail::reopenPortalExchanges();
    kvl::detail::forgetAgentEnd();
    freshAgentState();
    HttpTest::TearDown();
  }
  ce::HWND controller_ = nullptr;
};

// A send that waits for a connection manager taking its time (the desktop
// folder icon's download, which a refresh starts on the main thread) holds
// up none of the controller's messages: another program's "-disconnect" is
// answered meanwhile, and the end's cancel, taken then, returns at once and
// still stops that exchange once the connect has returned.
TEST_F(AgentShellExchangeTest, TheControllerAnswersWhileASendWaitsForTheConnectionManager) {
  kvl::testing::EnableConnectionManager();
  ce::connmgr::setConnectDelayForTest(600000);
  portal.setRules(R"([{"path": "/icon.ico", "drip_ms": 5000, "body": "never whole"}])");
  int sent = -1;
  std::thread sender([&] {
    sent = Cfgenum_DownloadDesktopIcon(kMainThread, kPool1, portal.url("/icon.ico").c_str());
  });
  EXPECT_TRUE(eventually([] { return ce::connmgr::connectsUnderWayForTest() == 1; }, kBound));

  ce::HANDLE tried = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  std::atomic<bool> answered{false};
  std::thread otherProgram([&] {
    ce::ULONG_PTR result = 0;
    answered = ce::SendMessageTimeoutW(controller_, WM_AGENT_DISCONNECT, 0, 0, ce::SMTO_NORMAL,
                                       kBound, &result) != 0;
    // A controller held up by the send is let go, so that the test ends.
    if (!answered) ce::connmgr::resetForTest();
    ce::SetEvent(tried);
  });
  ce::MSG msg{};
  while (ce::MsgWaitForMultipleObjectsEx(1, &tried, 2 * kBound, ce::QS_ALLINPUT, 0) ==
         ce::WAIT_OBJECT_0 + 1)
    while (ce::PeekMessageW(&msg, nullptr, 0, 0, ce::PM_REMOVE)) ce::DispatchMessageW(&msg);
  otherProgram.join();
  EXPECT_TRUE(answered) << "the controller waited for the connection manager";

  std::atomic<bool> cancelled{false};
  std::thread ending([&] {
    CancelPortalExchanges();
    cancelled = true;
  });
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }, kBound))
      << "the end's cancel waited for the connection manager";
  ce::connmgr::resetForTest();  // the connect returns
  ending.join();
  sender.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(kvl::detail::listedPortalExchanges(), 0u);
  EXPECT_TRUE(kvl::detail::waitForDispatchThreadsToEnd(kBound)) << "the transfer went on";
  ce::CloseHandle(tried);
}

// The enumeration and the refresh send from the controller's own handlers:
// a connection manager taking its time must not hold that thread either, so
// that another program's "-disconnect" (or "-terminate", or a tap) is
// answered while the connect is still under way.
TEST_F(AgentShellExchangeTest, ASendFromTheControllersThreadLeavesItAnswering) {
  kvl::testing::EnableConnectionManager();
  ce::connmgr::setConnectDelayForTest(600000);
  portal.setRules(R"([{"path": "/icon.ico", "drip_ms": 5000, "body": "never whole"}])");
  std::atomic<bool> answered{false};
  std::thread otherProgram([&] {
    if (!eventually([] { return ce::connmgr::connectsUnderWayForTest() == 1; }, kBound)) return;
    ce::ULONG_PTR result = 0;
    answered = ce::SendMessageTimeoutW(controller_, WM_AGENT_DISCONNECT, 0, 0, ce::SMTO_NORMAL,
                                       kBound, &result) != 0;
    // A controller held up by the connect is let go, so that the test ends.
    ce::connmgr::resetForTest();
  });
  const int sent =
      Cfgenum_DownloadDesktopIcon(kMainThread, kPool1, portal.url("/icon.ico").c_str());
  ce::MSG msg{};
  ce::HANDLE nothing = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  // Answers the message if it is still to come.
  for (ce::DWORD i = 0; i < 2 * kBound / 50 && !answered; ++i) {
    ce::MsgWaitForMultipleObjectsEx(1, &nothing, 50, ce::QS_ALLINPUT, 0);
    while (ce::PeekMessageW(&msg, nullptr, 0, 0, ce::PM_REMOVE)) ce::DispatchMessageW(&msg);
  }
  otherProgram.join();
  ce::CloseHandle(nothing);
  EXPECT_TRUE(answered) << "the controller's thread waited for the connection manager";
  EXPECT_EQ(sent, 1);
  CancelPortalExchanges();
  EXPECT_EQ(kvl::detail::listedPortalExchanges(), 0u);
  EXPECT_TRUE(kvl::detail::waitForDispatchThreadsToEnd(kBound)) << "the transfer went on";
}

// The refresh timers follow the configuration's periods; a new period
// replaces the old timer, and a period whose milliseconds would wrap a
// 32-bit interval to a second does not make the timer fire at once.
TEST_F(AgentShellTest, RefreshTimersFollowTheirPeriodsAndNeverWrap) {
  ce::HWND window = makeController();
  ASSERT_NE(window, nullptr);
  AgentState state{};
  AgentConfig& config = state.context.configuration;
  uint32_t enabled = 1;
  uint32_t period = 2;
  config.refreshPoll.value = &enabled;
  config.refreshPollPeriod = &period;
  config.configPollEnabled = 1;
  config.configPollPeriod = 3;
  SetRefreshTimers(&state, 1);
  EXPECT_EQ(AppRefreshPeriodHours(), 2u);
  EXPECT_EQ(ConfigRefreshPeriodHours(), 3u);
  period = 4;
  SetRefreshTimers(&state, 1);
  EXPECT_EQ(AppRefreshPeriodHours(), 4u);
  enabled = 2;  // anything but 1 stops it
  SetRefreshTimers(&state, 1);
  EXPECT_EQ(AppRefreshPeriodHours(), 0u);
  EXPECT_EQ(ConfigRefreshPeriodHours(), 3u);
  SetRefreshTimers(&state, 0);
  EXPECT_EQ(ConfigRefreshPeriodHours(), 0u);

  // 693160 hours are 1024 ms once the product wraps at 32 bits.
  config.configPollPeriod = 693160;
  SetRefreshTimers(&state, 1);
  EXPECT_EQ(ConfigRefreshPeriodHours(), 693160u);
  ce::DWORD until = ce::GetTickCount() + 3000;
  received.clear();
  while (static_cast<int32_t>(until - ce::GetTickCount()) > 0) {
    ce::MsgWaitForMultipleObjectsEx(0, nullptr, 100, ce::QS_ALLINPUT, 0);
    PumpPendingMessages();
  }
  EXPECT_EQ(received, std::vector<std::string>{});
  KillRefreshTimers(&state);
  EXPECT_EQ(ConfigRefreshPeriodHours(), 0u);
  config.refreshPoll.value = nullptr;
  config.refreshPollPeriod = nullptr;
}

// The popup on a clock the screen's polling can follow: shown with its
// texts in the bottom right corner, replaced by a second request, gone 5000
// ms after the last one.
class StatusPopupTest : public AgentShellTest {
 protected:
  StatusPopupTest() : AgentShellTest(0.2) {
    ce::RegisterModuleResources(ce::GetModuleHandleW(nullptr), &kTable);
  }
  static constexpr ce::StringEntry kStrings[] = {
      {228, ce::LANG_NEUTRAL, u"Connecting..."},
      {229, ce::LANG_NEUTRAL,
       u"Program Quadrel Agent is trying to find an available remote server."},
      {230, ce::LANG_NEUTRAL, u"Second body"},
  };
  static constexpr ce::ResourceTable kTable{nullptr, 0, kStrings, 3};
};

ce::HWND findPopup(bool visible) {
  for (const auto& window : ce::screen::listWindows())
    if (window.className == kStatusPopupClass && window.visible == visible) return window.hwnd;
  return nullptr;
}

TEST_F(StatusPopupTest, ShownReplacedAndTimedOut) {
  AgentState state{};
  state.moduleInstanceForStrings = ce::GetModuleHandleW(nullptr);
  // No body, or a body the table lacks: no popup.
  ShowStatusPopup(&state, 228, 223);
  ShowStatusPopup(&state, 228, 0);
  ce::DWORD start = ce::GetTickCount();
  ShowStatusPopup(&state, 228, 229);
  ce::HWND popup = nullptr;
  ASSERT_TRUE(eventually([&] { return (popup = findPopup(true)) != nullptr; }));
  std::string view;
  ASSERT_TRUE(eventually([&] {
    view = ce::testing::viewOf(popup);
    return view.find("trying to find an available remote server") != std::string::npos;
  })) << view;
  EXPECT_NE(view.find("Connecting..."), std::string::npos) << view;
  ce::RECT rect{};
  ce::GetWindowRect(popup, &rect);
  EXPECT_EQ(rect.right, ce::GetSystemMetrics(ce::SM_CXSCREEN));
  EXPECT_EQ(rect.bottom,
            ce::GetSystemMetrics(ce::SM_CYSCREEN) - 2 * ce::GetSystemMetrics(ce::SM_CYCAPTION));

  // The popup restarts its time on its own thread, maybe before the call
  // returns: the moment is taken before the call.
  ce::DWORD replaced = ce::GetTickCount();
  ShowStatusPopup(&state, 0, 230);
  ASSERT_TRUE(eventually([&] {
    view = ce::testing::viewOf(popup);
    return view.find("Second body") != std::string::npos;
  })) << view;
  // One popup only, and its time starts again with the second request.
  ASSERT_TRUE(eventually([&] { return findPopup(true) == nullptr; }));
  ce::DWORD gone = ce::GetTickCount();
  EXPECT_GE(gone - replaced, kStatusPopupMs);
  EXPECT_GE(gone - start, kStatusPopupMs);
  int popups = 0;
  for (const auto& window : ce::screen::listWindows())
    if (window.className == kStatusPopupClass) ++popups;
  EXPECT_LE(popups, 1);
}

}  // namespace
