// Waiting for dialogs on the device's screen: the screen transcript grows
// each time a dialog shows, so the wait sleeps on the transcript's folder
// (inotify) and looks at the windows again after each change.
#include <ce/testing/screen.h>

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace ce::testing {
namespace {

HWND waitFor(const std::function<bool(const screen::WindowSummary&)>& wanted, DWORD boundMs) {
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0)
    ::inotify_add_watch(watch, device::root().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(device::hostNanoseconds(boundMs));
  HWND found = nullptr;
  for (;;) {
    for (const auto& w : screen::listWindows()) {
      if (w.visible && w.className == u"#32770" && wanted(w)) {
        found = w.hwnd;
        break;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (found || now >= deadline || watch < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{watch, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left) + 1);
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {}
  }
  if (watch >= 0) ::close(watch);
  return found;
}

}  // namespace

HWND waitForDialog(std::u16string_view title, DWORD boundMs) {
  return waitFor([&](const screen::WindowSummary& w) { return w.title == title; }, boundMs);
}

HWND waitForDialogTemplate(WORD templateId, DWORD boundMs) {
  std::string mark = " template " + std::to_string(templateId) + " ";
  return waitFor(
      [&](const screen::WindowSummary& w) {
        std::string text;
        return screen::view(w.hwnd, text) == ERROR_SUCCESS &&
               text.substr(0, text.find('\n')).find(mark) != std::string::npos;
      },
      boundMs);
}

std::string viewOf(HWND hwnd) {
  std::string text;
  return screen::view(hwnd, text) == ERROR_SUCCESS ? text : std::string();
}

std::string readTranscript() {
  std::ifstream in(screen::transcriptPath());
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace ce::testing
