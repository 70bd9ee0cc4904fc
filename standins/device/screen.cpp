// device screen: the windows on the device's screen, a text view of one,
// and a person's actions on a dialog or message box (type into a field,
// check a box, pick a list entry, press a button, close it). A password
// field is never printed; a text typed into one is not echoed.
#include "tool.h"

#include <ce/host/device.h>
#include <ce/screen.h>
#include <ce/utf16.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace device_tool {
namespace {

// How long "screen wait" waits by default, in milliseconds.
constexpr int kDefaultWaitMs = 10000;

std::string hexHandle(ce::HWND hwnd) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", ce::hwndValue(hwnd));
  return text;
}

// A window named by its handle ("0x00010002") or by its title.
ce::HWND findWindow(const std::string& name) {
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    char* end = nullptr;
    unsigned long value = std::strtoul(name.c_str() + 2, &end, 16);
    if (end && *end == '\0') return ce::hwndFromValue(static_cast<uint32_t>(value));
  }
  std::u16string title = ce::utf8ToWide(name);
  for (const auto& w : ce::screen::listWindows())
    if (w.visible && w.title == title) return w.hwnd;
  return nullptr;
}

int list() {
  for (const auto& w : ce::screen::listWindows()) {
    std::printf("%s process %u thread %u class \"%s\" \"%s\"%s\n", hexHandle(w.hwnd).c_str(),
                w.processId, w.threadId, ce::wideToUtf8(w.className).c_str(),
                ce::wideToUtf8(w.title).c_str(), w.visible ? "" : " hidden");
  }
  return kDone;
}

int show(ce::HWND hwnd) {
  std::string text;
  ce::DWORD status = ce::screen::view(hwnd, text);
  if (status != ce::ERROR_SUCCESS)
    return complain(kFailed, "cannot read the window: " + describeError(status));
  std::fputs(text.c_str(), stdout);
  return kDone;
}

// Waits, on the screen transcript, for a visible window with the title.
int wait(const std::string& title, int boundMs) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch >= 0)
    ::inotify_add_watch(watch, ce::device::root().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (ce::HWND hwnd = findWindow(title)) {
      if (watch >= 0) ::close(watch);
      std::printf("%s\n", hexHandle(hwnd).c_str());
      return kDone;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || watch < 0) break;
    pollfd fd{watch, POLLIN, 0};
    // Plain windows are not written to the transcript: look again now and then.
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    char events[4096];
    if (fd.revents & POLLIN) (void)!::read(watch, events, sizeof events);
  }
  if (watch >= 0) ::close(watch);
  return complain(kFailed, "no window \"" + title + "\" appeared");
}

struct ActionWord {
  const char* word;
  ce::screen::Action action;
  size_t words;  // after the window: control id and argument
};

constexpr ActionWord kActions[] = {
    {"set", ce::screen::Action::SetText, 2}, {"check", ce::screen::Action::Check, 2},
    {"pick", ce::screen::Action::Pick, 2},   {"press", ce::screen::Action::Press, 1},
    {"close", ce::screen::Action::Close, 0},
};

}  // namespace

int runScreen(const Args& args) {
  if (args.empty() || args[0] == "list") return list();
  if (args.size() < 2) return complain(kWrongUse, "screen " + args[0] + " needs a window");
  if (args[0] == "wait")
    return wait(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : kDefaultWaitMs);
  ce::HWND hwnd = findWindow(args[1]);
  if (!hwnd) return complain(kFailed, "no window " + args[1]);
  if (args[0] == "show") return show(hwnd);
  for (const auto& a : kActions) {
    if (args[0] != a.word) continue;
    // "check" may leave out "on".
    bool shortCheck = a.action == ce::screen::Action::Check && args.size() == 3;
    if (args.size() != 2 + a.words && !shortCheck)
      return complain(kWrongUse, "wrong number of words for " + args[0]);
    int id = a.words > 0 ? std::atoi(args[2].c_str()) : 0;
    std::u16string argument =
        a.words > 1 && !shortCheck ? ce::utf8ToWide(args[3]) : std::u16string();
    ce::DWORD status = ce::screen::act(hwnd, a.action, id, argument);
    if (status != ce::ERROR_SUCCESS)
      return complain(kFailed, args[0] + " failed: " + describeError(status));
    return kDone;
  }
  return complain(kWrongUse, "unknown screen action \"" + args[0] + "\"");
}

}  // namespace device_tool
