// hubagent as it runs on a device: the built program installed by the device
// tool, each instance a process of its own, the test standing in for the
// outside programs (a running controller, watcher windows, the waiters on
// the agent's events).
#include "device_support.h"

#include "agent/dialogs/dialogs.h"

#include <ce/testing/screen.h>
#include <ce/time.h>

namespace {

using namespace agent_device_testing;
using kvl::testing::GetDword;
using kvl::testing::GetString;

// Taps handed to an agent that could not launch them before it was ended
// (they wait until it is idle): the user is told once, at the end.
void answerHeldTapsToldAtTheEnd() {
  ce::HWND box = ce::testing::waitForDialog(u"Korvel Talvane Error", kBoundMs);
  ASSERT_NE(box, nullptr) << "the taps were dropped in silence";
  EXPECT_NE(ce::testing::viewOf(box).find("Unable to launch application."), std::string::npos);
  EXPECT_EQ(ce::screen::act(box, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
}

TEST(HubAgentDeviceTest, ASecondAgentEndsAndTwentyStartedTogetherLeaveOneController) {
  Device device;
  device.seedAgent();
  std::vector<Started> all;
  for (int i = 0; i < 20; ++i) all.push_back(device.start(u"-nodelay"));
  ce::screen::WindowSummary controller = waitForController();
  ASSERT_NE(controller.hwnd, nullptr);
  int ended = 0;
  for (const Started& s : all) {
    if (s.pid == controller.processId) continue;
    ASSERT_TRUE(processGone(s.pid)) << s.pid;
    ce::DWORD code = 99;
    ce::GetExitCodeProcess(s.process, &code);
    EXPECT_EQ(code, 0u);
    ++ended;
  }
  EXPECT_EQ(ended, 19);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_FALSE(controllers()[0].visible);

  // One more, with nothing to hand over, ends at once too.
  EXPECT_EQ(device.run(u""), 0);
  EXPECT_EQ(controllers().size(), 1u);

  EXPECT_EQ(device.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(controller.processId));
  EXPECT_TRUE(controllers().empty());
}

// A later agent hands its launch file or "-launch" line to the running
// controller (here the test's window): the time stamp first, then the file
// or the whole line with its "/T=" token.
TEST(HubAgentDeviceTest, ALaterAgentHandsItsRequestToTheRunningController) {
  Device device;
  TestWindows windows(kvl::kAgentWindowClass);
  ce::HWND controller = windows.make();
  ASSERT_NE(controller, nullptr);
  struct Case {
    std::u16string line;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {u"/T=1288000000555 \\temp\\Word.qdagent",
       {"k3:1288000000555", std::string("k1:\\temp\\Word.qdagent\0", 22)}},
      {u"/T=17 \\temp\\Big Word.QDA", {"k3:17", std::string("k1:\\temp\\Big Word.QDA\0", 22)}},
      {u"-launch <Word> notes.txt /T=1288000000777",
       {"k3:1288000000777", std::string("k2:-launch <Word> notes.txt /T=1288000000777\0", 45)}},
  };
  for (const Case& c : kCases) {
    windows.clear();
    EXPECT_EQ(device.run(c.line), 0) << ce::wideToUtf8(c.line);
    EXPECT_EQ(windows.seen(), c.records) << ce::wideToUtf8(c.line);
  }
  windows.destroy(controller);
}

// Options against a running agent and without one: what ends, what starts,
// what the registry holds afterwards.
TEST(HubAgentDeviceTest, TerminateLogoffAndConfigWithAndWithoutARunningAgent) {
  Device device;
  device.seedAgent();
  // Without an agent "-terminate" does nothing and ends.
  EXPECT_EQ(device.run(u"-terminate"), 0);
  EXPECT_TRUE(controllers().empty());

  // "-logoff" needs a running agent: without one the agent starts normally.
  Started first = device.start(u"-logoff -nodelay");
  ce::screen::WindowSummary controller = waitForController();
  EXPECT_EQ(controller.processId, first.pid);
  // "-config" with an agent goes to it: the dormant agent asks for its
  // address (dialog 120), and stays when the user cancels.
  Started config = device.start(u"/CONFIG");
  ce::HWND addressDialog =
      ce::testing::waitForDialogTemplate(kvl::kServerAddressTemplate, kBoundMs);
  ASSERT_NE(addressDialog, nullptr);
  EXPECT_EQ(ce::screen::act(addressDialog, ce::screen::Action::Press, ce::IDCANCEL),
            ce::ERROR_SUCCESS);
  ASSERT_TRUE(processGone(config.pid));
  ce::DWORD configCode = 99;
  ce::GetExitCodeProcess(config.process, &configCode);
  EXPECT_EQ(configCode, 0u);
  EXPECT_EQ(controllers().size(), 1u);
  // "-logoff" with one ends it.
  EXPECT_EQ(device.run(u"-logoff"), 0);
  EXPECT_TRUE(processGone(first.pid));
  EXPECT_TRUE(controllers().empty());

  // "-config" without an agent sets the address aside and starts one.
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", "http://127.0.0.1:9/config.xml");
  Started second = device.start(u"-config");
  EXPECT_EQ(waitForController().processId, second.pid);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL"), std::nullopt);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL Backup"),
            "http://127.0.0.1:9/config.xml");
  EXPECT_EQ(device.run(u"/TERMINATE"), 0);
  EXPECT_TRUE(processGone(second.pid));

  // Switched off, the agent ends at once; "-nologon" keeps it up.
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 0);
  EXPECT_EQ(device.run(u"-nodelay"), 0);
  EXPECT_TRUE(controllers().empty());
  Started kept = device.start(u"-nologon");
  EXPECT_EQ(waitForController().processId, kept.pid);
  EXPECT_EQ(device.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(kept.pid));
}

// Logoff tells each watcher once with its first message, drops a window
// that is gone, and goes on as soon as each watcher closes; disconnect
// posts to its watchers and the agent keeps running.
TEST(HubAgentDeviceTest, WatchersLearnOfLogoffAndDisconnect) {
  Device device;
  device.seedAgent();
  Started agent = device.start(u"-nodelay");
  ce::HWND controller = waitForController().hwnd;
  ASSERT_NE(controller, nullptr);
  TestWindows windows(u"AgentWatcher");
  ce::HWND first = windows.make(2000);
  ce::HWND gone = windows.make();
  ce::HWND second = windows.make(2003);
  ce::HWND onDisconnect = windows.make();
  auto watch = [&](ce::UINT kind, ce::HWND window, ce::UINT message) {
    ce::SendMessageW(controller, kind, ce::hwndValue(window), message);
  };
  watch(kvl::WM_AGENT_WATCH_LOGOFF, first, 2000);
  watch(kvl::WM_AGENT_WATCH_LOGOFF, gone, 2001);
  watch(kvl::WM_AGENT_WATCH_LOGOFF, first, 2002);  // a duplicate keeps the first message
  windows.destroy(gone);
  watch(kvl::WM_AGENT_WATCH_LOGOFF, second, 2003);
  watch(kvl::WM_AGENT_WATCH_DISCONNECT, onDisconnect, 2010);

  EXPECT_EQ(device.run(u"-disconnect"), 0);
  std::string disconnected = "w" + std::to_string(ce::hwndValue(onDisconnect)) + ":2010";
  EXPECT_TRUE(eventually([&] { return windows.seen() == std::vector<std::string>{disconnected}; }));
  EXPECT_EQ(controllers().size(), 1u);

  windows.clear();
  EXPECT_EQ(device.run(u"-logoff"), 0);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_EQ(windows.seen(),
            (std::vector<std::string>{"w" + std::to_string(ce::hwndValue(first)) + ":2000",
                                      "w" + std::to_string(ce::hwndValue(second)) + ":2003"}));
}

// Two taps on launch files with no agent running: both first instances
// wait for the resident agent (a dormant one, which reports itself ready
// after its start delay) and both are released by its one report, hand
// their files over and end, long before the 300 s bound of their wait. The
// dormant agent cannot launch them; ended, it says so.
TEST(HubAgentDeviceTest, EveryWaitingFirstInstanceIsReleasedWhenTheAgentIsReady) {
  Device device;
  device.seedAgent();
  const ce::DWORD started = ce::GetTickCount();
  Started first = device.start(u"\\temp\\Word.qdagent");
  Started second = device.start(u"\\temp\\Excel.qdagent");
  ce::screen::WindowSummary resident = waitForController();
  ASSERT_NE(resident.hwnd, nullptr);
  for (const Started& tap : {first, second}) {
    EXPECT_NE(resident.processId, tap.pid);
    EXPECT_TRUE(processGone(tap.pid)) << "a tap still waits";
    ce::DWORD code = 99;
    ce::GetExitCodeProcess(tap.process, &code);
    EXPECT_EQ(code, 0u);
  }
  // The start delay (10 s) and the report's pauses, not the wait's bound.
  EXPECT_LT(ce::GetTickCount() - started, 40000u);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(device.run(u"-terminate"), 0);
  answerHeldTapsToldAtTheEnd();
  EXPECT_TRUE(processGone(resident.processId));
}

// The start delay's window timer (2) sent by another program starts no
// cycle; the agent's own timer starts it once the delay is over (a dormant
// agent then reports itself ready). The device clock runs ten times fast.
TEST(HubAgentDeviceTest, OnlyTheAgentsOwnStartTimerStartsItsCycle) {
  Device device(0.1);
  device.seedAgent();
  ce::HANDLE ready = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentEnabled1");
  const ce::DWORD started = ce::GetTickCount();
  Started agent = device.start(u"");
  ce::HWND controller = waitForController().hwnd;
  ASSERT_NE(controller, nullptr);
  ce::ULONG_PTR result = 0;
  EXPECT_NE(
      ce::SendMessageTimeoutW(controller, ce::WM_TIMER, 2, 0, ce::SMTO_NORMAL, kBoundMs, &result),
      0);
  EXPECT_EQ(ce::WaitForSingleObject(ready, 0), ce::WAIT_TIMEOUT) << "no cycle on a forged timer";
  EXPECT_EQ(ce::WaitForSingleObject(ready, kBoundMs), ce::WAIT_OBJECT_0);
  EXPECT_GE(ce::GetTickCount() - started, 10000u) << "after the start delay";
  ce::CloseHandle(ready);
  EXPECT_EQ(device.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(agent.pid));
}

// Another program registers the agent's own controller as a watcher (with
// the message that would end the agent on disconnect): it is refused, so
// "-disconnect" leaves the agent running and "-logoff" ends it at once
// rather than waiting for the controller to go away.
TEST(HubAgentDeviceTest, TheAgentsOwnWindowIsNoWatcher) {
  Device device;
  device.seedAgent();
  Started agent = device.start(u"-nodelay");
  ce::HWND controller = waitForController().hwnd;
  ASSERT_NE(controller, nullptr);
  const ce::WPARAM own = ce::hwndValue(controller);
  ce::SendMessageW(controller, kvl::WM_AGENT_WATCH_DISCONNECT, own, kvl::WM_AGENT_TERMINATE);
  ce::SendMessageW(controller, kvl::WM_AGENT_WATCH_LOGOFF, own, 2000);

  EXPECT_EQ(device.run(u"-disconnect"), 0);
  EXPECT_TRUE(answers(controller));
  EXPECT_EQ(controllers().size(), 1u) << "the disconnect did not end the agent";

  const ce::DWORD started = ce::GetTickCount();
  EXPECT_EQ(device.run(u"-logoff"), 0);
  ASSERT_TRUE(processGone(agent.pid));
  // The logoff's own pause is 500 ms; a watcher's wait would be 900 s.
  EXPECT_LT(ce::GetTickCount() - started, 10000u);
}

// "QDAgentEnabled" from the running agent: the copies follow in their order,
// each a pause of the device clock after the one before.
TEST(HubAgentDeviceTest, TheAgentSetsItsEventsInOrderWithPauses) {
  Device device(2.0);
  device.seedAgent();
  device.start(u"-nodelay");
  ce::HWND controller = waitForController().hwnd;
  // Its start is over (a dormant agent sets "QDAgentEnabled" as it starts).
  EXPECT_TRUE(answers(controller));
  const char16_t* names[] = {u"QDAgentEnabled1", u"QDAgentEnabled2", u"QDAgentEnabled3",
                             u"QDAgentEnabled4", u"QDAgentEnabled5"};
  std::vector<ce::HANDLE> events;
  for (const char16_t* name : names)
    events.push_back(ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, name));
  std::vector<int> order;
  std::vector<ce::DWORD> seenAt;
  std::thread waiter([&] {
    for (int i = 0; i < 5; ++i) {
      ce::DWORD r = ce::WaitForMultipleObjects(5, events.data(), ce::FALSE, kBoundMs);
      if (r >= ce::WAIT_OBJECT_0 + 5) return;
      order.push_back(static_cast<int>(r - ce::WAIT_OBJECT_0) + 1);
      seenAt.push_back(ce::GetTickCount());
    }
  });
  ce::DWORD posted = ce::GetTickCount();
  ce::PostMessageW(controller, kvl::WM_AGENT_RECONNECT, 0, 0);
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 4}));
  for (size_t i = 0; i < seenAt.size(); ++i) EXPECT_GE(seenAt[i] - posted, 100 * i) << i;
  for (ce::HANDLE event : events) ce::CloseHandle(event);
  EXPECT_EQ(device.run(u"-terminate"), 0);
}

// Message 1044 names a block for the agent to free: from another process it
// frees nothing, and the agent goes on serving.
TEST(HubAgentDeviceTest, AForgedLaunchAfterEnumFromAnotherProcessFreesNothing) {
  Device device;
  device.seedAgent();
  Started agent = device.start(u"-nodelay");
  ce::HWND controller = waitForController().hwnd;
  const ce::LPARAM forged[] = {0x1000, 0x7FFFFFFF, static_cast<ce::LPARAM>(0x602000000010)};
  for (ce::LPARAM address : forged)
    ce::PostMessageW(controller, kvl::WM_AGENT_LAUNCH_AFTER_ENUM, 1, address);
  ce::ULONG_PTR result = 0;
  EXPECT_NE(ce::SendMessageTimeoutW(controller, ce::WM_NULL, 0, 0, ce::SMTO_NORMAL, 30000, &result),
            0);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(device.run(u"-terminate"), 0);
  ASSERT_TRUE(processGone(agent.pid));
  ce::DWORD code = 99;
  ce::GetExitCodeProcess(agent.process, &code);
  EXPECT_EQ(code, 0u);
}

// "-enumerate" without an agent starts one and waits for its close-down, at
// most the agent's launch time-out. The test reaches the resident agent only
// once the waiting instance has ended.
TEST(HubAgentDeviceTest, EnumerateWithoutAnAgentStartsOneAndWaitsForItsCloseDown) {
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    bool signalCloseDown;
  };
  constexpr Case kCases[] = {{"time-out", 2000, false}, {"close-down", 3600000, true}};
  for (const Case& c : kCases) {
    Device device;
    device.seedAgent();
    SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgentLaunchTimeout", c.timeoutMs);
    ce::DWORD started = ce::GetTickCount();
    Started enumerate = device.start(u"-enumerate");
    ce::screen::WindowSummary resident = waitForController();
    ASSERT_NE(resident.processId, enumerate.pid) << c.name;
    if (c.signalCloseDown) {
      ce::HANDLE closeDown = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentCloseDown");
      ce::SetEvent(closeDown);
      ce::CloseHandle(closeDown);
    }
    EXPECT_TRUE(processGone(enumerate.pid)) << c.name;
    // Without the close-down the wait lasts the whole time-out.
    if (!c.signalCloseDown) {
      EXPECT_GE(ce::GetTickCount() - started, c.timeoutMs) << c.name;
    }
    EXPECT_EQ(controllers().size(), 1u) << c.name;
    EXPECT_EQ(device.run(u"-terminate"), 0) << c.name;
    EXPECT_TRUE(processGone(resident.processId)) << c.name;
  }
}

// A ".qdagent" file given to a first instance starts the resident agent,
// waits for its state event and hands the file over; the instance ends and
// the resident agent stays, switched on. Ended in its start delay, the
// agent tells the user the file was not launched.
TEST(HubAgentDeviceTest, ALaunchFileOnAFirstInstanceStartsTheResidentAgent) {
  Device device;
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", "http://127.0.0.1:9/config.xml");
  Started first = device.start(u"\\TEMP\\WORD.QDAGENT");
  ce::screen::WindowSummary resident = waitForController();
  ASSERT_NE(resident.processId, first.pid);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled"), 1u);
  // The resident agent reports its state (its configuration cycle would).
  ce::HANDLE ready = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentEnabled1");
  ce::SetEvent(ready);
  EXPECT_TRUE(processGone(first.pid));
  ce::CloseHandle(ready);
  ce::DWORD code = 99;
  ce::GetExitCodeProcess(first.process, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(device.run(u"-terminate"), 0);
  answerHeldTapsToldAtTheEnd();
  EXPECT_TRUE(processGone(resident.processId));
}

}  // namespace
