// The doubles of the other areas' functions, the box answerer and the test
// window.
#include "doubles.h"

#include "agent/portal/responses.h"
#include "agent/runtime/services.h"
#include "agent/shell/enumeration/needs.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/screen.h>
#include <ce/testing/screen.h>
#include <ce/utf16.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace kvl {

using testing::doubles;

// Tests filter on the leading word, so matching("event") depends on this prefix staying as it is.
void SignalAgentEvent(const char16_t* name) { doubles().record("event " + ce::wideToUtf8(name)); }
void ShowStatusPopup(AgentState*, uint32_t titleId, uint32_t bodyId) {
  doubles().record("popup " + std::to_string(titleId) + "/" + std::to_string(bodyId));
}
int SkipNextLogonFlag() { return 0; }
// A plain blocking wait that dispatches no messages, so whatever signals the handle has to run on
// another thread.
uint32_t WaitWhileAnswering(void* handle, uint32_t boundMs) {
  return ce::WaitForSingleObject(static_cast<ce::HANDLE>(handle), boundMs);
}

// The call is recorded before the result is read, so a refused logon still shows up as "logon".
// The state is marked logged on for a nonzero result and left untouched for 0.
int EnsureLoggedOn(AgentState* state) {
  doubles().record("logon");
  const int result = doubles().ensureLoggedOnResult;
  if (result) state->loggedOn = 1;
  return result;
}
int IsCredentialError(AgentState*, uint32_t messageId) {
  std::lock_guard lock(doubles().mutex);
  // With the default set, message 300 gives 1 and 301 gives 0.
  return doubles().credentialMessages.count(messageId) ? 1 : 0;
}
void ClearUnsavedPassword() {
  std::lock_guard lock(doubles().mutex);
  ++doubles().clearUnsavedPassword;
}

void CreateMenuEntries(AgentState* state, AppDataRecord* record, const AppDataDescriptor*) {
  doubles().record(std::string("menu ") + record->inName);
  // record() has released the mutex by now. The hook must run unlocked, because it may call a flow
  // that records again, and std::mutex cannot be locked twice by one thread.
  if (doubles().onMenuEntry) doubles().onMenuEntry(state);
}
void CreateDesktopEntries(AgentState*, AppDataRecord* record, const AppDataDescriptor*) {
  doubles().record(std::string("desktop ") + record->inName);
}
void CreateWbtAppEntry(AgentState*, AppDataRecord* record, const AppDataDescriptor*) {
  doubles().record(std::string("terminal ") + record->inName);
}

// As the launch makes them: a node per cookie, at the head of the list.
int CollectAppNames(uintptr_t agent, CookieSpans* spans, int) {
  auto* context = reinterpret_cast<AgentContext*>(agent);
  const char* publisher = spans->publisherStart;
  const size_t publisherLength = spans->publisherLength;
  // publisherStart is both input and output: it brings the publisher's text and takes the new node
  // back. Clearing it first, after the text pointer was saved, means a failed allocation leaves
  // null there. The return value is 0 either way.
  spans->publisherStart = nullptr;
  void* nodeBlock = nullptr;
  void* cookieBlock = nullptr;
  if (RuntimeCalloc(sizeof(AppNameNode), &nodeBlock) != RT_OK) return 0;
  // The extra byte holds the terminator. Neither copy below writes one, so both rely on the blocks
  // arriving zeroed.
  if (RuntimeCalloc(spans->cookieLength + 1, &cookieBlock) != RT_OK) {
    RuntimeFree(nodeBlock);
    return 0;
  }
  auto* node = static_cast<AppNameNode*>(nodeBlock);
  node->cookieText = static_cast<char*>(cookieBlock);
  std::memcpy(node->cookieText, spans->cookieStart, spans->cookieLength);
  // A name too long for the field is cut to leave its last byte as terminator; without a publisher
  // the name stays as allocated.
  if (publisher != nullptr)
    std::memcpy(node->publisherName, publisher,
                std::min(publisherLength, sizeof node->publisherName - 1));
  node->next = context->applicationNames;
  context->applicationNames = node;
  spans->publisherStart = reinterpret_cast<const char*>(node);
  doubles().record(std::string("cookie ") + node->publisherName);
  return 0;
}

namespace {
// A null node becomes "-", so a launch without a server preference can be told from one whose node
// has an empty name.
std::string nodeText(const AppNameNode* node) { return node ? node->publisherName : "-"; }
}  // namespace

// Gives one line of the form name:host:session:parameters:node. Name Desk, host 3, session 33, no
// parameters and no node make "session Desk:3:33::-".
void Applnch_GetVEXFileUsingInName2(AgentContext*, const char* name, const char* parameters,
                                    uint32_t hostId, uint32_t sessionId,
                                    const AppNameNode* serverPreference, const uint32_t*,
                                    uint32_t) {
  doubles().record("session " + std::string(name) + ":" + std::to_string(hostId) + ":" +
                   std::to_string(sessionId) + ":" + (parameters ? parameters : "") + ":" +
                   nodeText(serverPreference));
}
// Here parameters is appended directly and must not be null, while the session double above turns
// null into an empty text.
void Applnch_LaunchByName(AgentContext*, const char* name, const char* parameters,
                          const AppNameNode* serverPreference, const uint32_t*, uint32_t) {
  doubles().record("launch " + std::string(name) + "|" + parameters + "|" +
                   nodeText(serverPreference));
}

namespace testing {

// Calls arrive from the UI thread as well as the main thread; the lock keeps their lines whole and
// in one order, which tests compare.
void Doubles::record(std::string line) {
  std::lock_guard lock(mutex);
  calls.push_back(std::move(line));
}

std::vector<std::string> Doubles::take() {
  std::lock_guard lock(mutex);
  // Reading and emptying happen under one lock, so a line recorded meanwhile is either returned
  // now or kept for the next call.
  return std::exchange(calls, {});
}

// Returns copies in recorded order and leaves the list as it was. The prefix must stand at the
// start of the line: "menu" finds "menu Mail".
std::vector<std::string> Doubles::matching(const std::string& prefix) {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

Doubles& doubles() {
  static Doubles instance;
  return instance;
}

// These values repeat the member defaults in the header, so change both together. A test that
// loops over cases calls this to keep one case's lines out of the next.
void resetDoubles() {
  Doubles& d = doubles();
  std::lock_guard lock(d.mutex);
  d.calls.clear();
  d.ensureLoggedOnResult = 1;
  d.credentialMessages = {300, 302, 303};
  d.clearUnsavedPassword = 0;
  d.onMenuEntry = nullptr;
}

BoxAnswerer::BoxAnswerer() {
  thread_ = std::thread([this] {
    // A pressed box can still be listed for a moment; remembering its handle keeps it from being
    // pressed and counted twice.
    std::set<ce::HWND> answered;
    const ce::DWORD process = ce::GetCurrentProcessId();
    while (!stop_) {
      for (const auto& w : ce::screen::listWindows()) {
        if (!w.visible || w.className != u"#32770" || w.processId != process) continue;
        if (answered.count(w.hwnd)) continue;
        const std::string view = ce::testing::viewOf(w.hwnd);
        if (view.rfind("message box", 0) != 0) continue;
        answered.insert(w.hwnd);
        {
          // The view is stored before the button is pressed. The flow goes on once its box closes,
          // so by then a test can already read the view.
          std::lock_guard lock(mutex_);
          views_.push_back(view);
        }
        ce::screen::act(w.hwnd, ce::screen::Action::Press, ce::IDOK);
      }
      // Wakes on the next dialog shown (or after a short bound, to see stop_).
      ce::testing::waitForDialog(u"\x1 none", 50);
    }
  });
}

BoxAnswerer::~BoxAnswerer() {
  // The flag has to be set before the join, or the loop would never end. The thread uses this
  // object's members, so it must finish before they are destroyed.
  stop_ = true;
  thread_.join();
}

std::vector<std::string> BoxAnswerer::views() {
  std::lock_guard lock(mutex_);
  return views_;
}

// The count covers the boxes answered since construction, not since the last call.
bool BoxAnswerer::waitForBoxes(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (views().size() >= count) return true;
    ce::testing::waitForDialog(u"\x1 none", 50);
  }
  return false;
}

namespace {

// The window procedure has no TestWindow to store into, so the messages are kept per process. Two
// test windows alive at once would share this list.
std::mutex postedMutex;
std::vector<ce::UINT> postedMessages;

ce::LRESULT testWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                           ce::LPARAM lParam) {
  if (message >= ce::WM_USER) {
    std::lock_guard lock(postedMutex);
    postedMessages.push_back(message);
    return 0;
  }
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

TestWindow::TestWindow() {
  // A window class can be registered once per process under its name, so later windows reuse the
  // first registration.
  static const ce::ATOM registered = [] {
    ce::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = testWindowProc;
    windowClass.lpszClassName = u"EnumerationTestWindow";
    return ce::RegisterClassW(&windowClass);
  }();
  (void)registered;
  // Messages an earlier test left in this thread's queue are not this
  // window's (a handle value may come back).
  ce::MSG stale;
  while (ce::PeekMessageW(&stale, nullptr, 0, 0, ce::PM_REMOVE)) {}
  window_ = ce::CreateWindowExW(0, u"EnumerationTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  std::lock_guard lock(postedMutex);
  postedMessages.clear();
}

TestWindow::~TestWindow() {
  if (window_) ce::DestroyWindow(window_);
}

std::vector<ce::UINT> TestWindow::posted() {
  ce::MSG message;
  while (ce::PeekMessageW(&message, window_, 0, 0, ce::PM_REMOVE)) ce::DispatchMessageW(&message);
  // The lock is taken after the loop, because dispatching runs testWindowProc, which locks the
  // same mutex.
  std::lock_guard lock(postedMutex);
  return std::exchange(postedMessages, {});
}

}  // namespace testing
}  // namespace kvl
