// The stand-in launcher ("\Windows\gvLaunch.exe"). It owns a window, writes
// the window's handle as "GVLaunchHwnd" of the application's terminal
// connection key (its command line is "/T=<stamp> "<application>""), and
// records the notices ("GVLaunch IPC Message") posted to it in
// <device>/standins/gvlaunch-<pid>.log, one line each:
//   command <command line>
//   window <handle>
//   notice <wParam> <lParam> from <sender process>
// It ends when its window is closed.
#include <ce/host/device.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char16_t kConnections[] =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections\\";
constexpr char16_t kWindowClass[] = u"GVLaunchStandIn";

ce::UINT noticeMessage = 0;

void record(const std::string& line) {
  fs::path folder = ce::device::root() / "standins";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream log(folder / ("gvlaunch-" + std::to_string(ce::GetCurrentProcessId()) + ".log"),
                    std::ios::app);
  log << line << "\n";
}

// The application named in double quotes on the command line, or "".
std::u16string applicationName(const std::u16string& line) {
  size_t open = line.find(u'"');
  if (open == line.npos) return {};
  size_t close = line.find(u'"', open + 1);
  return line.substr(open + 1, close == line.npos ? line.npos : close - open - 1);
}

void publishWindow(const std::u16string& application, ce::HWND window) {
  ce::HKEY key = nullptr;
  std::u16string name = kConnections + application;
  if (ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, 0, nullptr, &key,
                          nullptr) != 0)
    return;
  ce::DWORD value = ce::hwndValue(window);
  ce::RegSetValueExW(key, u"GVLaunchHwnd", 0, ce::REG_DWORD,
                     reinterpret_cast<const ce::BYTE*>(&value), sizeof value);
  ce::RegCloseKey(key);
}

ce::LRESULT launcherWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                               ce::LPARAM lParam) {
  if (message == noticeMessage && noticeMessage != 0) {
    record("notice " + std::to_string(wParam) + " " + std::to_string(lParam) + " from " +
           std::to_string(ce::GetMessageSenderProcessId()));
    return 0;
  }
  if (message == ce::WM_DESTROY) {
    ce::PostQuitMessage(0);
    return 0;
  }
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main() {
  std::u16string line = ce::GetCommandLineW();
  record("command " + ce::wideToUtf8(line));
  noticeMessage = ce::RegisterWindowMessageW(u"GVLaunch IPC Message");
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = launcherWindowProc;
  windowClass.lpszClassName = kWindowClass;
  ce::RegisterClassW(&windowClass);
  ce::HWND window = ce::CreateWindowW(kWindowClass, u"gvLaunch", 0, 0, 0, 0, 0, nullptr, nullptr,
                                      nullptr, nullptr);
  if (!window) return 1;
  std::u16string application = applicationName(line);
  if (!application.empty()) publishWindow(application, window);
  record("window " + std::to_string(ce::hwndValue(window)));
  ce::MSG message{};
  while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) ce::DispatchMessageW(&message);
  return 0;
}
