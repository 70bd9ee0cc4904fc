// Waiting for dialogs on the device's screen: the screen transcript grows
// each time a dialog shows, so the wait sleeps on the transcript's folder
// (inotify) and looks at the windows again after each change.
#include <ce/testing/screen.h>

#include <ce/host/device.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace ce::testing {
namespace {

// The titles this process's waits are waiting for, with how many wait for each.
std::mutex gAwaitedLock;
std::map<std::u16string, int> gAwaited;

// Keeps the title awaited while it lives.
class Awaiting {
 public:
  explicit Awaiting(std::u16string_view title) : title_(title) {
    std::lock_guard guard(gAwaitedLock);
    ++gAwaited[title_];
  }
  ~Awaiting() {
    std::lock_guard guard(gAwaitedLock);
    if (--gAwaited[title_] == 0) gAwaited.erase(title_);
  }
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;

 private:
  std::u16string title_;
};

bool awaited(const std::u16string& title) {
  std::lock_guard guard(gAwaitedLock);
  return gAwaited.count(title) != 0;
}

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
  Awaiting awaiting(title);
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

namespace {

// How long a box may show with nobody waiting for it (host time): long
// enough for a waiter started with the action that shows the box.
constexpr auto kUnexpectedAfter = std::chrono::seconds(3);

struct BoxWatch {
  std::mutex lock;
  std::condition_variable ended;
  bool stopping = false;
  std::vector<std::thread> checkers;
};
BoxWatch* gBoxWatch = nullptr;  // under gAwaitedLock

// The box is shown only after the watch hears of it, and hidden when it ends.
enum class BoxState { Gone, Hidden, Shown };

BoxState stateOf(HWND box) {
  for (const auto& w : screen::listWindows())
    if (w.hwnd == box) return w.visible ? BoxState::Shown : BoxState::Hidden;
  return BoxState::Gone;
}

void checkBox(BoxWatch* watch, HWND box, std::u16string caption, std::u16string text) {
  auto deadline = std::chrono::steady_clock::now() + kUnexpectedAfter;
  bool shown = false;
  std::unique_lock guard(watch->lock);
  while (!watch->stopping) {
    guard.unlock();
    BoxState state = stateOf(box);
    shown = shown || state == BoxState::Shown;
    bool answered =
        state == BoxState::Gone || (shown && state == BoxState::Hidden) || awaited(caption);
    guard.lock();
    if (answered) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    watch->ended.wait_for(guard, std::chrono::milliseconds(20));
  }
  if (watch->stopping) return;
  guard.unlock();
  ADD_FAILURE() << "unexpected message box \"" << wideToUtf8(caption) << "\": " << wideToUtf8(text);
  screen::act(box, screen::Action::Close, 0);
}

void onBox(HWND box, LPCWSTR caption, LPCWSTR text) {
  std::lock_guard awaitedGuard(gAwaitedLock);
  BoxWatch* watch = gBoxWatch;
  if (watch == nullptr) return;
  std::lock_guard guard(watch->lock);
  watch->checkers.emplace_back(checkBox, watch, box, std::u16string(caption ? caption : u""),
                               std::u16string(text ? text : u""));
}

}  // namespace

FailUnexpectedBoxes::FailUnexpectedBoxes() {
  {
    std::lock_guard guard(gAwaitedLock);
    gBoxWatch = new BoxWatch;
  }
  hooks::setMessageBoxWatch(onBox);
}

FailUnexpectedBoxes::~FailUnexpectedBoxes() {
  hooks::setMessageBoxWatch(nullptr);
  BoxWatch* watch = nullptr;
  {
    std::lock_guard guard(gAwaitedLock);
    watch = gBoxWatch;
    gBoxWatch = nullptr;
  }
  {
    std::lock_guard guard(watch->lock);
    watch->stopping = true;
  }
  watch->ended.notify_all();
  for (std::thread& checker : watch->checkers) checker.join();
  delete watch;
}

}  // namespace ce::testing
