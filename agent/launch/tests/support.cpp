/*
 * Stands in for the agent shell and desktop around a launch under test. A stop posted by the
 * launch is counted and ends the main dispatcher loop, which a watchdog thread also ends when a
 * time bound passes. The stop's events collect in a shared list until they are released, which has
 * to happen before the runtime is torn down. Other helpers record window messages and message
 * boxes in lock-guarded stores, since boxes are answered from a second thread.
 */
#include "agent/launch/tests/support.h"

#include "agent/launch/needs.h"
#include "agent/runtime/events.h"
#include "agent/runtime/threads.h"
#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"

#include <ce/file.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/screen.h>
#include <ce/testing/screen.h>
#include <ce/utf16.h>

#include "portal_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace kvl {

namespace {
std::atomic<int> gStops{0};
std::mutex gStopEventsLock;
std::vector<WaitObject*> gStopEvents;
}  // namespace

namespace {
// Runs as the event's callback, so a stop is counted when it is delivered, not when it is posted.
// The event is only listed here, as it is still in use during its own callback. The stop is
// requested before the wake, so the woken thread finds it already set.
void stopMainDispatcher(void* /*argument*/, WaitObject* event) {
  ++gStops;
  {
    std::lock_guard guard(gStopEventsLock);
    gStopEvents.push_back(event);
  }
  StopMainDispatchLoop();
  ThreadsTable()->Thrd_wake(kMainThread);
}
}  // namespace

// The agent shell's post of the stop, as the launch calls it: a runtime event
// on the main thread stops its dispatcher (directly when no event can be
// made). The agent leaves the event to the process's end; tests release it
// after the run.
void PostStopMainDispatcher() {
  RuntimeEvent* event = nullptr;
  if (EventsTable()->Evt_create(kMainThread, stopMainDispatcher, nullptr, &event) == RT_OK) {
    EventsTable()->Evt_signal(event);
    return;
  }
  // Without an event no callback will run, so the stop is counted here instead.
  ++gStops;
  StopMainDispatchLoop();
  ThreadsTable()->Thrd_wake(kMainThread);
}

namespace testing {
namespace {

constexpr ce::StringEntry kEnumerationCaption[] = {
    {145, ce::LANG_NEUTRAL, u"Korvel Talvane Error"}};
// Carries the same text as BoxAnswerer's default caption, so a box titled with string 145 is
// answered without naming a caption.
const AgentResourcePart kEnumerationPart{nullptr, 0, kEnumerationCaption, 1};

constexpr char16_t kSinkClass[] = u"LaunchTestSink";

// What each sink window received, also while a message box's loop ran.
std::mutex gSinkLock;
std::map<ce::HWND, std::vector<MessageSink::Posted>> gReceived;

// Keeps messages from WM_USER upwards; lower ones, such as those of window creation, get default
// handling and are never recorded.
ce::LRESULT sinkProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  if (message >= ce::WM_USER) {
    std::lock_guard guard(gSinkLock);
    gReceived[window].push_back({message, wParam, lParam});
    return 0;
  }
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

bool stillShown(ce::HWND box) {
  for (const auto& w : ce::screen::listWindows())
    if (w.hwnd == box && w.visible) return true;
  return false;
}

}  // namespace

void RegisterLaunchStrings() {
  const AgentResourcePart* parts[] = {&kLaunchResources, &kEnumerationPart};
  ASSERT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, std::size(parts)));
}

int AnsiLoadStringForTest(uint32_t id, char* buffer, int size) {
  return AnsiLoadString(ce::GetModuleHandleW(nullptr), id, buffer, size);
}

std::vector<std::string> StringList(const char* list) {
  std::vector<std::string> names;
  // Each step skips a name and its NUL: "ab\0c\0\0" moves by 3, then by 2, and stops at the empty
  // string with {"ab", "c"}. An empty list gives no names.
  for (const char* p = list; *p; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

void SetClassDefault(const std::u16string& key, const std::u16string& value) {
  ce::HKEY handle = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, 0, nullptr,
                                &handle, nullptr),
            ce::ERROR_SUCCESS);
  // The null name selects the key's default value. The size is in bytes and includes the
  // terminator: u"abc" gives (3 + 1) * 2 = 8.
  ce::RegSetValueExW(handle, nullptr, 0, ce::REG_SZ,
                     reinterpret_cast<const ce::BYTE*>(value.c_str()),
                     static_cast<ce::DWORD>((value.size() + 1) * sizeof(char16_t)));
  ce::RegCloseKey(handle);
}

bool IsWellFormedXml(const std::string& document) {
  const std::filesystem::path folder = ::portal::makeTempFolder("launch-xml");
  const std::filesystem::path file = folder / "document.xml";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // xmllint opens it.
  std::ofstream(file, std::ios::binary) << document;
  std::string output;
  const int status = ::portal::run({"xmllint", "--noout", file.string()}, &output);
  std::filesystem::remove_all(folder);
  // Output counts as failure too, so a warning with exit status 0 still gives false.
  return status == 0 && output.empty();
}

RuntimeScope::RuntimeScope() {
  EXPECT_EQ(RuntimeInit(&instance_), RT_OK);
  EXPECT_EQ(ThreadsInit(), RT_OK);
  EventsInit();
}

RuntimeScope::~RuntimeScope() {
  // The stop events go first, while the runtime that made them is still up.
  ReleaseStopEvents();
  ThreadsTerm();
  RuntimeTerm(&instance_);
}

void RuntimeScope::runMain() { EXPECT_TRUE(RunMainWithin(instance_, 20000)); }

// Blocks the calling thread in the loop while the watchdog waits. A stop by the watchdog does not
// add to StopCount().
bool RunMainWithin(RuntimeInstance* instance, uint32_t boundMs) {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool bound = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a loop that ends before this wait begins: finished is already true, so
    // the missed notification does no harm.
    if (!changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return finished; })) {
      bound = true;
      StopMainDispatchLoop();
      ThreadsTable()->Thrd_wake(kMainThread);
    }
  });
  RunMainDispatchLoop(instance);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
  watchdog.join();
  // Read without the lock because the join has ended the only other thread using it.
  return !bound;
}

// The block comes from RuntimeCalloc and is not freed here. "abc" takes 4 bytes with its
// terminator.
char* PoolText(const char* text) {
  void* block = nullptr;
  EXPECT_EQ(RuntimeCalloc(std::strlen(text) + 1, &block), RT_OK);
  std::memcpy(block, text, std::strlen(text) + 1);
  return static_cast<char*>(block);
}

int StopCount() { return gStops.load(); }

void ReleaseStopEvents() {
  std::lock_guard guard(gStopEventsLock);
  for (WaitObject* event : gStopEvents) EventsTable()->Evt_destroy(&event);
  gStopEvents.clear();
}
void ResetStopCount() { gStops = 0; }

MessageSink::MessageSink() {
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sinkProc;
  windowClass.lpszClassName = kSinkClass;
  ce::RegisterClassW(&windowClass);
  window_ =
      ce::CreateWindowW(kSinkClass, u"sink", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(window_, nullptr);
}

MessageSink::~MessageSink() {
  take();
  ce::DestroyWindow(window_);
}

// Call it on the thread that made the window, since PeekMessageW sees only the caller's own queue.
// Dispatching runs sinkProc, which takes gSinkLock, so the lock is taken only after the loop. The
// list is left empty, so a second call returns only newer messages.
std::vector<MessageSink::Posted> MessageSink::take() {
  ce::MSG message{};
  while (ce::PeekMessageW(&message, window_, 0, 0, ce::PM_REMOVE)) ce::DispatchMessageW(&message);
  std::lock_guard guard(gSinkLock);
  return std::exchange(gReceived[window_], {});
}

BoxAnswerer::BoxAnswerer(std::u16string caption) : caption_(std::move(caption)) {
  // Started in the body, once the members the thread uses are initialised. The 100 ms wait lets
  // the loop notice stop_ even when no box appears.
  thread_ = std::thread([this] {
    while (!stop_) {
      ce::HWND box = ce::testing::waitForDialog(caption_, 100);
      if (box == nullptr) continue;
      std::string view = ce::testing::viewOf(box);
      {
        std::lock_guard guard(lock_);
        // Recorded before the press, so the box is already in boxes() when the code that showed it
        // resumes.
        boxes_.push_back(view);
      }
      ce::screen::act(box, ce::screen::Action::Press, ce::IDOK);
      // The next box is another window: wait until this one is gone (looked
      // up in the window list, which sends the box's thread nothing).
      while (!stop_ && stillShown(box)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

BoxAnswerer::~BoxAnswerer() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> BoxAnswerer::boxes() {
  std::lock_guard guard(lock_);
  return boxes_;
}

// A 5000-byte file arrives as 4096, then 904 bytes, and a read of 0 ends the loop. A missing file
// and an empty one both give "".
std::string ReadDeviceText(const char* path) {
  std::string text;
  ce::HANDLE file = AnsiCreateFile(path, ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                                   ce::OPEN_EXISTING, 0, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return text;
  char chunk[4096];
  ce::DWORD got = 0;
  while (ce::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  ce::CloseHandle(file);
  return text;
}

// Replaces existing content and writes no terminator. If the file can't be opened, the assertion
// returns from here but the calling test runs on.
void WriteDeviceText(const char* path, const std::string& text) {
  ce::HANDLE file =
      AnsiCreateFile(path, ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, ce::INVALID_HANDLE_VALUE) << path;
  ce::DWORD written = 0;
  ce::WriteFile(file, text.data(), static_cast<ce::DWORD>(text.size()), &written, nullptr);
  ce::CloseHandle(file);
}

}  // namespace testing
}  // namespace kvl
