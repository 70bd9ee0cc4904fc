// hubagent as it runs on a device: the built program installed by the device
// tool, each instance a process of its own, the test standing in for the
// outside programs (a running controller, watcher windows, the waiters on
// the agent's events).
#include "agent/shell/shell.h"
#include "standins/device/tests/tool_run.h"
#include "support.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/time.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using device_tool_testing::runTool;
using device_tool_testing::ToolRun;
using kvl::testing::GetDword;
using kvl::testing::GetString;
using kvl::testing::kAgentKeyPath;
using kvl::testing::SetDword;
using kvl::testing::SetString;

constexpr char16_t kHubAgent[] = u"\\Program Files\\Korvel\\hubagent.exe";
constexpr int kBoundMs = 60000;

bool eventually(const std::function<bool()>& condition, int boundMs = kBoundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Started {
  ce::HANDLE process = nullptr;
  ce::DWORD pid = 0;
};

// A device made and filled by the device tool. Every program of its file
// system still running when the test ends is ended.
class Device {
 public:
  explicit Device(double timeScale = 1.0)
      : device_([timeScale](ce::device::Profile& p) { p.timeScale = timeScale; }) {
    ToolRun created = runTool({"create"});
    EXPECT_EQ(created.exitCode, 0) << created.output;
    ToolRun installed = runTool({"install", BUILD_TREE});
    EXPECT_EQ(installed.exitCode, 0) << installed.output;
    fs::create_directories(device_.fs() / "temp");
  }
  ~Device() {
    for (ce::HANDLE process : started_) ce::CloseHandle(process);
    for (int pass = 0; pass < 50; ++pass) {
      std::vector<pid_t> found = running();
      if (found.empty()) return;
      for (pid_t pid : found) ::kill(pid, SIGKILL);
      for (pid_t pid : found) ce::kernel::testing::waitForExit(pid, kBoundMs);
    }
  }

  // The processes running a program of this device's file system.
  std::vector<pid_t> running() const {
    std::string folder = fs::weakly_canonical(device_.fs()).string() + "/";
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
      if (!ec && exe.rfind(folder, 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
  }

  Started start(const std::u16string& line) {
    std::u16string copy = line;
    ce::STARTUPINFOW startup{};
    ce::PROCESS_INFORMATION info{};
    Started s;
    if (!ce::CreateProcessW(kHubAgent, copy.data(), nullptr, nullptr, ce::FALSE, 0, nullptr,
                            nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start hubagent";
      return s;
    }
    ce::CloseHandle(info.hThread);
    s.process = info.hProcess;
    s.pid = info.dwProcessId;
    started_.push_back(info.hProcess);
    return s;
  }

  // Runs hubagent with the line to its end; its exit code, or -1 when it
  // did not end within the bound.
  int run(const std::u16string& line) {
    Started s = start(line);
    if (!s.process) return -1;
    if (!ce::kernel::testing::waitForExit(static_cast<pid_t>(s.pid), kBoundMs)) return -1;
    ce::DWORD code = 99;
    ce::GetExitCodeProcess(s.process, &code);
    return static_cast<int>(code);
  }

  // The agent switched on and given an address, so its controller stays up.
  void seedAgent() {
    SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1);
    SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", "http://127.0.0.1:9/config.xml");
  }

 private:
  ce::testing::TempDevice device_;
  std::vector<ce::HANDLE> started_;
};

std::vector<ce::screen::WindowSummary> controllers() {
  std::vector<ce::screen::WindowSummary> found;
  for (const auto& window : ce::screen::listWindows())
    if (window.className == kvl::kAgentWindowClass) found.push_back(window);
  return found;
}

// The controller once exactly one is up.
ce::screen::WindowSummary waitForController() {
  ce::screen::WindowSummary found;
  EXPECT_TRUE(eventually([&] {
    auto all = controllers();
    if (all.size() != 1) return false;
    found = all[0];
    return true;
  }));
  return found;
}

bool processGone(ce::DWORD pid) {
  return ce::kernel::testing::waitForExit(static_cast<pid_t>(pid), kBoundMs);
}

// Windows of the test process on a thread of their own: each records what
// it receives; a window marked to close destroys itself when it receives a
// message it was registered for.
class TestWindows {
 public:
  explicit TestWindows(const char16_t* className) : className_(className) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return threadId_ != 0; });
  }
  ~TestWindows() {
    ce::PostThreadMessageW(threadId_, ce::WM_QUIT, 0, 0);
    thread_.join();
  }

  // A new window; closeOn: a message on which it destroys itself (0: none).
  ce::HWND make(ce::UINT closeOn = 0) {
    ce::HWND made = nullptr;
    call([&] {
      made = ce::CreateWindowW(className_, u"watcher", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                               nullptr);
      closeOn_[made] = closeOn;
    });
    return made;
  }
  void destroy(ce::HWND window) {
    call([&] { ce::DestroyWindow(window); });
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    seen_.clear();
  }

 private:
  static constexpr ce::UINT kRun = ce::WM_APP + 7;

  static ce::LRESULT procedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                               ce::LPARAM lParam) {
    TestWindows* self = current;
    if (message == ce::WM_COPYDATA) {
      auto* record = reinterpret_cast<const ce::COPYDATASTRUCT*>(lParam);
      std::string entry = "k" + std::to_string(record->dwData) + ":";
      if (record->dwData == kvl::AGENT_COPYDATA_TIME_STAMP && record->cbData == 8) {
        uint64_t stamp = 0;
        std::memcpy(&stamp, record->lpData, 8);
        entry += std::to_string(stamp);
      } else {
        entry += std::string(static_cast<const char*>(record->lpData), record->cbData);
      }
      self->note(entry);
      return 1;
    }
    if (message >= 2000 && message < 3000) {
      self->note("w" + std::to_string(ce::hwndValue(window)) + ":" + std::to_string(message));
      if (self->closeOn_[window] == message) ce::DestroyWindow(window);
      return 0;
    }
    return ce::DefWindowProcW(window, message, wParam, lParam);
  }

  void note(const std::string& entry) {
    std::lock_guard guard(mutex_);
    seen_.push_back(entry);
  }

  void call(const std::function<void()>& work) {
    std::function<void()> copy = work;
    ce::SendMessageW(home_, kRun, 0, reinterpret_cast<ce::LPARAM>(&copy));
  }

  static ce::LRESULT homeProcedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                                   ce::LPARAM lParam) {
    if (message == kRun) {
      (*reinterpret_cast<std::function<void()>*>(lParam))();
      return 0;
    }
    return ce::DefWindowProcW(window, message, wParam, lParam);
  }

  void run() {
    current = this;
    ce::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = className_;
    ce::RegisterClassW(&windowClass);
    ce::WNDCLASSW homeClass{};
    homeClass.lpfnWndProc = homeProcedure;
    homeClass.lpszClassName = u"TestWindowsHome";
    ce::RegisterClassW(&homeClass);
    home_ = ce::CreateWindowW(u"TestWindowsHome", u"home", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr);
    {
      std::lock_guard guard(mutex_);
      threadId_ = ce::GetCurrentThreadId();
    }
    ready_.notify_all();
    ce::MSG msg{};
    while (ce::GetMessageW(&msg, nullptr, 0, 0) > 0) ce::DispatchMessageW(&msg);
    ce::DestroyWindow(home_);
  }

  static thread_local TestWindows* current;
  const char16_t* className_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  ce::DWORD threadId_ = 0;
  ce::HWND home_ = nullptr;
  std::map<ce::HWND, ce::UINT> closeOn_;
  std::vector<std::string> seen_;
};
thread_local TestWindows* TestWindows::current = nullptr;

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
  // "-config" with an agent goes to it; the agent stays.
  EXPECT_EQ(device.run(u"/CONFIG"), 0);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL"),
            "http://127.0.0.1:9/config.xml");
  // "-logoff" with one ends it.
  EXPECT_EQ(device.run(u"-logoff"), 0);
  EXPECT_TRUE(processGone(first.pid));
  EXPECT_TRUE(controllers().empty());

  // "-config" without an agent sets the address aside and starts one.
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

// "QDAgentEnabled" from the running agent: the copies follow in their order,
// each a pause of the device clock after the one before.
TEST(HubAgentDeviceTest, TheAgentSetsItsEventsInOrderWithPauses) {
  Device device(2.0);
  device.seedAgent();
  device.start(u"-nodelay");
  ce::HWND controller = waitForController().hwnd;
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
// most the agent's launch time-out.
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
    Started enumerate = device.start(u"-enumerate");
    ce::screen::WindowSummary resident = waitForController();
    ASSERT_NE(resident.processId, enumerate.pid) << c.name;
    if (c.signalCloseDown) {
      ce::HANDLE closeDown = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentCloseDown");
      ce::SetEvent(closeDown);
      ce::CloseHandle(closeDown);
    }
    EXPECT_TRUE(processGone(enumerate.pid)) << c.name;
    // The resident agent stays until told to end; it ends within the test's
    // bound however slow the device is (the option's own 2000 ms wait may
    // pass first).
    EXPECT_EQ(controllers().size(), 1u) << c.name;
    EXPECT_EQ(device.run(u"-terminate"), 0) << c.name;
    EXPECT_TRUE(processGone(resident.processId)) << c.name;
  }
}

// A ".qdagent" file given to a first instance starts the resident agent,
// waits for its state event and hands the file over; the instance ends and
// the resident agent stays, switched on.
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
  EXPECT_TRUE(processGone(resident.processId));
}

}  // namespace
