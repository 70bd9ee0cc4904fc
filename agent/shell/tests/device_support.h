// Test support for the agent's programs on a device made by the device
// tool: the device with the built programs installed, programs started and
// awaited as processes of their own, the controller windows on its screen,
// and windows of the test process standing in for outside programs.
#pragma once

#include "agent/shell/shell.h"
#include "standins/device/tests/installed_device.h"
#include "standins/device/tests/tool_run.h"
#include "support.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_device_testing {

namespace fs = std::filesystem;
using device_tool_testing::runTool;
using device_tool_testing::Started;
using device_tool_testing::ToolRun;
using kvl::testing::kAgentKeyPath;
using kvl::testing::SetDword;
using kvl::testing::SetString;

inline constexpr char16_t kHubAgent[] = u"\\Program Files\\Korvel\\hubagent.exe";
inline constexpr int kBoundMs = 60000;

// Waits with this suite's bound.
inline bool eventually(const std::function<bool()>& condition, int boundMs = kBoundMs) {
  return device_tool_testing::eventually(condition, boundMs);
}

// A device made and filled by the device tool, with a "\temp" folder. Every
// program of its file system still running when the test ends is ended.
class Device : public device_tool_testing::InstalledDevice {
 public:
  explicit Device(double timeScale = 1.0, ce::DWORD bitsPerPixel = 16)
      : InstalledDevice([timeScale, bitsPerPixel](ce::device::Profile& p) {
          p.timeScale = timeScale;
          p.bitsPerPixel = bitsPerPixel;
        }) {
    fs::create_directories(this->fs() / "temp");
  }

  using InstalledDevice::start;
  Started start(const std::u16string& line) { return start(kHubAgent, line); }

  // Runs hubagent with the line to its end; its exit code, or -1 when it
  // did not end within the bound.
  int run(const std::u16string& line) { return run(kHubAgent, line); }
  int run(const char16_t* program, const std::u16string& line) {
    Started s = start(program, line);
    if (!s.process) return -1;
    if (!ce::kernel::testing::waitForExit(static_cast<pid_t>(s.pid), kBoundMs)) return -1;
    ce::DWORD code = 99;
    ce::GetExitCodeProcess(s.process, &code);
    return static_cast<int>(code);
  }

  // The agent switched on and without a configuration address: its
  // controller stays up, dormant (no portal is asked), until told to end.
  void seedAgent() { SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1); }
};

inline std::vector<ce::screen::WindowSummary> controllers() {
  std::vector<ce::screen::WindowSummary> found;
  for (const auto& window : ce::screen::listWindows())
    if (window.className == kvl::kAgentWindowClass) found.push_back(window);
  return found;
}

// The controller once exactly one is up.
inline ce::screen::WindowSummary waitForController() {
  ce::screen::WindowSummary found;
  size_t count = 0;
  EXPECT_TRUE(eventually([&] {
    auto all = controllers();
    count = all.size();
    if (all.size() != 1) return false;
    found = all[0];
    return true;
  })) << count
      << " controllers";
  return found;
}

// Whether the window's thread answers a message from this process.
inline bool answers(ce::HWND window) {
  ce::ULONG_PTR result = 0;
  return ce::SendMessageTimeoutW(window, ce::WM_NULL, 0, 0, ce::SMTO_NORMAL, kBoundMs, &result) !=
         0;
}

inline bool processGone(ce::DWORD pid) {
  return ce::kernel::testing::waitForExit(static_cast<pid_t>(pid), kBoundMs);
}

// A message box shown on the device (null when none is up), with its text view.
inline ce::HWND shownBox(std::string& text) {
  for (const auto& window : ce::screen::listWindows())
    if (window.visible && window.className == u"#32770" &&
        ce::screen::view(window.hwnd, text) == ce::ERROR_SUCCESS)
      return window.hwnd;
  return nullptr;
}

// eventually() for a step no box belongs to: a message box shown meanwhile
// fails the test at once with its words and is closed, so the program that
// waits for a person behind it (and whatever waits for that program) goes
// on and the test ends instead of waiting for its bound.
inline bool eventuallyWithoutBox(const std::function<bool()>& condition) {
  std::string text;
  ce::HWND box = nullptr;
  const bool met = eventually([&] {
    box = shownBox(text);
    return box != nullptr || condition();
  });
  if (box != nullptr) {
    ADD_FAILURE() << "unexpected message box on the device:\n" << text;
    ce::screen::act(box, ce::screen::Action::Close, 0);
    return false;
  }
  return met;
}

// Taps the device file with the tool. The tool's output ends when the
// programs it started end, and a tap's instance waits for the agent: it is
// awaited without a box on the screen. The tool's exit code, or -1 after a box.
inline int tapWithoutBox(const std::string& file) {
  auto tapped = std::async(std::launch::async, [file] { return runTool({"tap", file}); });
  const bool ended = eventuallyWithoutBox(
      [&] { return tapped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const int code = tapped.get().exitCode;
  return ended ? code : -1;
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
inline thread_local TestWindows* TestWindows::current = nullptr;

// A configuration with anonymous logon, the Start Menu and the desktop folder
// (by default "Korvel Apps") on, served from `self` with its applications at `enumUrl`.
inline std::string configDocument(const std::string& self, const std::string& enumUrl,
                                  const std::string& desktopName = "Korvel Apps") {
  return "<QDAgent_Configuration><ConfigurationFile><Location>" + self +
         "</Location></ConfigurationFile><Request><Enumeration><Location>" + enumUrl +
         "</Location></Enumeration><Resource><Location>" + enumUrl +
         "</Location></Resource></Request><Logon forcedefault=\"true\"><LogonMethod>anonymous"
         "</LogonMethod></Logon><FolderDisplay><StartMenuDisplay><Enabled>true</Enabled>"
         "</StartMenuDisplay><DesktopDisplay><Enabled>true</Enabled><Icon><Name>" +
         desktopName + "</Name></Icon></DesktopDisplay></FolderDisplay></QDAgent_Configuration>";
}

}  // namespace agent_device_testing
