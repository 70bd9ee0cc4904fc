// The hidden controller window: its creation starts the agent, its private
// messages drive it, WM_COPYDATA hands it launch files, forwarded command
// lines and request time stamps, and its destruction shuts the agent down.
#include "agent/shell/shell.h"

#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/cache.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/outstanding_blocks.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/probes.h"
#include "agent/shell/internal.h"
#include "agent/shell/config/config.h"
#include "agent/shell/config/needs.h"
#include "agent/shell/enumeration/enumeration.h"
#include "agent/dialogs/dialogs.h"
#include "common/narrow/narrow.h"
#include "common/strings/format.h"

#include <ce/heap.h>
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/shell.h>
#include <ce/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kvl {
namespace {

AgentState theState{};

// The start delay runs as a window timer, so the controller answers its
// messages ("-terminate" among them) while it waits.
constexpr ce::UINT_PTR kStartDelayTimer = 2;
// While taps are held and the agent is busy, this timer looks again whether
// they can be carried out.
constexpr ce::UINT_PTR kHeldWorkTimer = 3;
constexpr ce::UINT kHeldWorkRetryMs = 500;
// Carries out the held taps and forwarded lines.
constexpr ce::UINT WM_AGENT_HELD_WORK = ce::WM_APP + 1;
// The wait of WM_AGENT_LAUNCH_AFTER_ENUM for the enumeration's result.
constexpr ce::DWORD kEnumResultPollMs = 100;
constexpr ce::DWORD kEnumResultBoundMs = 300000;
constexpr size_t kMaxHeldRecords = 16;
constexpr size_t kMaxPathBytes = 1041;

// How deep the controller's procedure is nested: above 1, a handler is still
// running and pumps messages while it waits.
int dispatchDepth = 0;
// Waits of WaitWhileAnswering under way: a task (an enumeration) runs, and
// only sent messages are handled meanwhile. They are answered at once; the
// work they ask for is put off until the task is over.
int answeringWaits = 0;
bool deferredLogoff = false;
bool deferredTerminate = false;
// A terminate, logoff or close was taken while a handler ran: the agent
// ends once that handler has returned, and starts no new work meanwhile.
bool endAccepted = false;
// Options sent while a task waits, each kept once: the message and its
// lParam (the forced server dialog of a re-read).
struct DeferredOption {
  ce::UINT message;
  ce::LPARAM lParam;
};
std::vector<DeferredOption> deferredOptions;
// Taps (launch files, with their request time stamps) and forwarded
// command lines that came while the agent could not carry them out: a task
// waited or ran, or a dialog was up. They are carried out in the order they
// came, once the controller is back at its message loop and idle.
struct HeldRecord {
  ce::ULONG_PTR kind;
  std::string text;
  uint64_t stamp;
};
std::deque<HeldRecord> heldRecords;
bool heldWorkPosted = false;  // a WM_AGENT_HELD_WORK waits in the queue
bool heldWorkTimer = false;

// The message about taps that cannot be carried out shows on a thread of its
// own: neither the taps that were kept nor the agent's end wait for it, and
// while it is up a further lost tap raises no second one. The process's end
// waits for it once the controller window is gone.
std::mutex noticeLock;
ce::HANDLE noticeThread = nullptr;
std::atomic<bool> noticeUp{false};
// Set once the agent's end has cleaned up: a completion that waited for the
// user meanwhile goes no further than this.
ce::HANDLE endCleanedUp = nullptr;

// While the end waits for running completions, it answers sent messages
// this often.
constexpr uint32_t kEndAnswerSliceMs = 50;
// While posted messages wait in the queue, a task's wait looks this often
// whether one of them is a close.
constexpr ce::DWORD kPostedCloseCheckMs = 250;

bool nested() { return dispatchDepth > 1 || answeringWaits > 0; }
bool endRequested() { return endAccepted || PortalExchangesCancelled(); }

bool fromOwnProcess() { return MessageFromOwnProcess(); }

ce::HINSTANCE instanceOf(AgentState* state) {
  return static_cast<ce::HINSTANCE>(state->moduleInstance);
}

bool terminalOutsideDesktop() { return IsWbtMode() && !IsDesktopMode(); }

uint32_t agentEnabled() {
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return 0;
  return portal::ReadDwordValue(key.get(), "QDAgent Enabled").value_or(0);
}

void scheduleHeldWork(ce::HWND window);

// Hands the deferred work back to the queue once the handler that was
// running has returned.
void replayDeferred(ce::HWND window) {
  if (deferredTerminate) ce::PostMessageW(window, WM_AGENT_TERMINATE, 0, 0);
  if (deferredLogoff) ce::PostMessageW(window, WM_AGENT_LOGOFF, 0, 0);
  for (const DeferredOption& option : deferredOptions)
    ce::PostMessageW(window, option.message, 0, option.lParam);
  deferredOptions.clear();
  scheduleHeldWork(window);
  deferredTerminate = deferredLogoff = false;
}

// "-terminate", "-logoff" or a close while a handler runs: the agent's open
// dialogs (logon, server address, properties sheet) end as cancelled, and an
// enumeration the handler waits for is cancelled (its exchange stopped,
// nothing told), so the handler returns and the end follows at the message
// loop without waiting for the user.
void requestEndFromNested() {
  endAccepted = true;
  CancelOpenDialogs();
  if (answeringWaits > 0) CancelPortalExchanges();
}

// Handles the messages other threads and processes sent to this thread;
// posted ones stay queued.
void answerSentMessages() {
  ce::MSG message{};
  ce::PeekMessageW(&message, nullptr, 0, 0, ce::PM_NOREMOVE);
}

// Before the agent's cleanup: no exchange is under way any more, and no
// completion runs, so nothing makes entries after the cleanup. A completion
// that waits for the user is not waited for (it goes no further once
// answered), and sent messages are answered meanwhile.
void endExchanges() {
  CancelPortalExchanges();
  while (!WaitForRunningExchangesFor(kEndAnswerSliceMs)) answerSentMessages();
}

// Options that start work (an enumeration, a reconnect, a configuration
// cycle, the properties sheet) wait while a task waits; true when put off.
bool deferOption(ce::UINT message, ce::LPARAM lParam) {
  if (answeringWaits == 0) return false;
  for (DeferredOption& option : deferredOptions) {
    if (option.message != message) continue;
    option.lParam = option.lParam != 0 ? option.lParam : lParam;
    return true;
  }
  deferredOptions.push_back({message, lParam != 0 ? 1 : 0});
  return true;
}

ce::DWORD showTapNotice(void* instance) {
  shell_detail::TellLaunchFailed(static_cast<ce::HINSTANCE>(instance));
  noticeUp = false;
  return 0;
}

// Tells the user that a tap was not carried out, unless that message is up.
void tellTapsLost(AgentState* state) {
  std::lock_guard guard(noticeLock);
  if (noticeUp) return;
  if (noticeThread) {
    ce::WaitForSingleObject(noticeThread, ce::INFINITE);
    ce::CloseHandle(noticeThread);
  }
  noticeUp = true;
  noticeThread = ce::CreateThread(nullptr, 0, showTapNotice, instanceOf(state), 0, nullptr);
  if (!noticeThread) noticeUp = false;
}

// The end went on while a completion waited for the user: once the end has
// cleaned up and the message about lost taps is answered, the process ends.
// A completion on the controller's own thread, whose end is still to come
// further up its stack, goes on instead (the end waits for nothing of it).
void endWhileAwaitingUser() {
  const bool cleanedUp =
      endCleanedUp && ce::WaitForSingleObject(endCleanedUp, 0) == ce::WAIT_OBJECT_0;
  const auto window = static_cast<ce::HWND>(theState.controllerWindow);
  if (!cleanedUp && window &&
      ce::GetWindowThreadProcessId(window, nullptr) == ce::GetCurrentThreadId())
    return;
  if (endCleanedUp) ce::WaitForSingleObject(endCleanedUp, ce::INFINITE);
  WaitForTapNotice();
  ce::ExitProcess(0);
}

void setHeldWorkTimer(ce::HWND window, bool on) {
  if (on == heldWorkTimer || window == nullptr) return;
  if (on) {
    heldWorkTimer = ce::SetTimer(window, kHeldWorkTimer, kHeldWorkRetryMs, nullptr) != 0;
  } else {
    ce::KillTimer(window, kHeldWorkTimer);
    heldWorkTimer = false;
  }
}

// Holds a record; the retry timer looks again until it can be carried out. A
// tap beyond what is held is told at once.
void holdRecord(AgentState* state, ce::ULONG_PTR kind, const char* text, uint64_t stamp) {
  if (heldRecords.size() < kMaxHeldRecords)
    heldRecords.push_back({kind, text, stamp});
  else if (kind == AGENT_COPYDATA_LAUNCH_FILE)
    tellTapsLost(state);
  setHeldWorkTimer(static_cast<ce::HWND>(state->controllerWindow), !heldRecords.empty());
}

// A text record: a NUL-terminated text whose byte count includes the NUL.
const char* textOf(const ce::COPYDATASTRUCT* record) {
  if (!record->lpData || record->cbData == 0 || record->cbData > kMaxPathBytes) return nullptr;
  const char* text = static_cast<const char*>(record->lpData);
  if (std::memchr(text, '\0', record->cbData) != text + record->cbData - 1) return nullptr;
  return text;
}

// Only called while idle: a tap that finds the agent busy is held instead.
void openLaunchFile(AgentState* state, const char* path) {
  AgentContext& context = state->context;
  RequestTimingBlock& timing = context.timing;
  uint64_t pending = timing.pendingTimeStamp;
  std::memset(&timing, 0, sizeof timing);
  timing.startOfRequest = pending;
  if (!context.idle) return;
  context.idle = 0;
  if (EnsureLoggedOn(state) && !Applnch_OpenLaunchFile(path, &context))
    MessageBoxIds(instanceOf(state), nullptr, 171, 170, ce::MB_ICONEXCLAMATION);
  context.idle = 1;
  const BoxedSetting& refresh = context.configuration.refreshOnResourceRequest;
  if (refresh.value && *refresh.value != 0) EnumerateApps(state);
}

void forwardedLine(AgentState* state, const char* line) {
  if (EnsureLoggedOn(state))
    HandleForwardedCommandLine(static_cast<ce::HWND>(state->controllerWindow), line, 1, state);
}

// Whether the record can be carried out now: at the message loop, with no
// earlier record waiting, not ending, and (for a tap) idle.
bool canCarryOut(const AgentState* state, ce::ULONG_PTR kind) {
  if (nested() || endRequested()) return false;
  return kind != AGENT_COPYDATA_LAUNCH_FILE || state->context.idle != 0;
}

// Asks for the held records to be carried out when the first of them can be
// now (the retry timer covers the rest).
void scheduleHeldWork(ce::HWND window) {
  if (heldWorkPosted) return;
  const bool due = !heldRecords.empty() && canCarryOut(&theState, heldRecords.front().kind);
  if (due) heldWorkPosted = ce::PostMessageW(window, WM_AGENT_HELD_WORK, 0, 0) != ce::FALSE;
}

// Carries out the held records while the agent can; the timer looks again
// while some are left.
void carryOutHeldWork(AgentState* state, ce::HWND window) {
  heldWorkPosted = false;
  while (!heldRecords.empty() && canCarryOut(state, heldRecords.front().kind)) {
    HeldRecord record = std::move(heldRecords.front());
    heldRecords.pop_front();
    if (record.kind == AGENT_COPYDATA_LAUNCH_FILE) {
      state->context.timing.pendingTimeStamp = record.stamp;
      openLaunchFile(state, record.text.c_str());
    } else {
      forwardedLine(state, record.text.c_str());
    }
  }
  setHeldWorkTimer(window, !heldRecords.empty());
}

// At the agent's end: taps that were never carried out are told, once; the
// window goes without waiting for the message.
void tellHeldTapsLost(AgentState* state, ce::HWND window) {
  setHeldWorkTimer(window, false);
  const bool lost = !heldRecords.empty();
  heldRecords.clear();
  if (lost) tellTapsLost(state);
}

void onCreate(AgentState* state, ce::HWND window, const ce::CREATESTRUCTW* create) {
  shell_detail::ReleaseStartMutex();
  auto* block = static_cast<UiStartBlock*>(create->lpCreateParams);
  AgentContext& context = state->context;
  state->moduleInstance = state->moduleInstanceForStrings = create->hInstance;
  context.moduleInstance = context.moduleInstanceCopy = create->hInstance;
  context.controllerWindow = window;
  if (block) {
    state->runtimeInstance = block->instance;
    state->uiThread = block->uiThread;
    context.callbackThread = block->uiThread;
  }
  SetAgentModuleInstance(create->hInstance);
  RuntimeFree(block);
  if (!endCleanedUp) endCleanedUp = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  SetEndedWhileAwaitingUser(endWhileAwaitingUser);
  StartAgentWindow(state);
  ce::SetForegroundWindow(window);
}

void firstConfigCycle(AgentState* state) {
  state->context.idle = 1;
  RunConfigCycle(state, 0);
}

void onDestroy(AgentState* state, ce::HWND window) {
  endExchanges();
  if (IsWbtMode()) SetAgentEnabled(0);
  char folder[kMaxPathBytes] = {};
  GetApplicationCacheFolder(folder, sizeof folder);
  char path[kMaxPathBytes] = {};
  SPrintf(path, sizeof path, "%s\\appdata.xml", folder);
  AnsiDeleteFile(path);
  state->context.idle = 0;
  RemoveAllAppEntries(state, SkipNextLogonFlag());
  tellHeldTapsLost(state, window);
  AgentShutdown(state);
  if (endCleanedUp) ce::SetEvent(endCleanedUp);
  ce::PostQuitMessage(0);
}

void onLaunchAfterEnum(AgentState* state, ce::WPARAM loggedOn, ce::LPARAM lParam) {
  // Only a block this process handed over and registered is released here:
  // another process's message, or an address never registered, frees nothing.
  auto* path = reinterpret_cast<char*>(lParam);
  if (!fromOwnProcess() || !TakeOutstandingBlock(path)) return;
  if (PortalExchangesCancelled()) {
    ce::HeapFree(ce::GetProcessHeap(), 0, path);
    return;
  }
  state->loggedOn = static_cast<uint32_t>(loggedOn);
  ce::HANDLE results[2] = {
      ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgent_AppEnumSuccess"),
      ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgent_AppEnumFailure")};
  EnumerateApps(state);
  if (results[0] && results[1]) {
    ce::DWORD waited = 0;
    ce::DWORD result = ce::WAIT_TIMEOUT;
    // The agent's end, asked for meanwhile, ends the wait.
    while (waited < kEnumResultBoundMs && !endRequested()) {
      result = ce::WaitForMultipleObjects(2, results, ce::FALSE, kEnumResultPollMs);
      PumpPendingMessages();
      if (result != ce::WAIT_TIMEOUT) break;
      waited += kEnumResultPollMs;
    }
    if (result == ce::WAIT_OBJECT_0) openLaunchFile(state, path);
  }
  ce::HeapFree(ce::GetProcessHeap(), 0, path);
  for (ce::HANDLE event : results)
    if (event) ce::CloseHandle(event);
}

void onReadConfig(AgentState* state, ce::LPARAM force) {
  SetConfigRereadRequested();
  state->configurationReread = 1;
  state->context.idle = 1;
  RunConfigCycle(state, force != 0 ? 1 : 0);
}

void onReconnectRequest(AgentState* state) {
  if (!state->context.idle) return;
  state->reconnectAtLogon = 0;
  state->reconnectRequested = 1;
  if (!state->loggedOn) {
    state->reconnectAfterEnumeration = 1;
    EnumerateApps(state);
  } else {
    ReconnectApps(state);
  }
}

// Messages that start work: an ending agent takes none of them.
constexpr ce::UINT kWorkMessages[] = {ce::WM_TIMER,        WM_AGENT_ENUMERATE,
                                      WM_AGENT_READCONFIG, WM_AGENT_CONFIG,
                                      WM_AGENT_RECONNECT,  WM_AGENT_RECONNECT_REQUEST};

bool startsWork(ce::UINT message) {
  for (ce::UINT work : kWorkMessages)
    if (work == message) return true;
  return false;
}

ce::LRESULT dispatch(AgentState* state, ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                     ce::LPARAM lParam) {
  if (endRequested() && startsWork(message)) return 0;
  switch (message) {
    case ce::WM_CREATE:
      onCreate(state, window, reinterpret_cast<const ce::CREATESTRUCTW*>(lParam));
      return 0;
    case ce::WM_DESTROY:
      // Sent by another program, it is not this window's end.
      if (!fromOwnProcess()) return 0;
      onDestroy(state, window);
      return 0;
    case ce::WM_COPYDATA:
      OnAgentCopyData(state, reinterpret_cast<const ce::COPYDATASTRUCT*>(lParam), window);
      return 0;
    case ce::WM_TIMER:
      // A timer procedure's message, or a timer another program posts (it
      // would start a whole cycle), is not ours.
      if (lParam != 0 || !fromOwnProcess()) return 0;
      // Timers are posted, and posted messages wait while a task does: one
      // handled during that wait was sent by another program.
      if (answeringWaits > 0) return 0;
      if (wParam == kHeldWorkTimer) {
        carryOutHeldWork(state, window);
        return 0;
      }
      if (wParam == kStartDelayTimer) {
        ce::KillTimer(window, kStartDelayTimer);
        firstConfigCycle(state);
        return 0;
      }
      OnAgentTimer(state, wParam);
      return 0;
    case WM_AGENT_WATCH_LOGOFF:
      AddLogoffWatcher(state, ce::hwndFromValue(static_cast<uint32_t>(wParam)),
                       static_cast<ce::UINT>(lParam));
      return 0;
    case WM_AGENT_WATCH_DISCONNECT:
      AddDisconnectWatcher(state, ce::hwndFromValue(static_cast<uint32_t>(wParam)),
                           static_cast<ce::UINT>(lParam));
      return 0;
    case WM_AGENT_ENUMERATE:
      if (deferOption(message, 0)) return 0;
      EnumerateApps(state);
      return 0;
    case WM_AGENT_READCONFIG: {
      // "-readconfig" may come from another program; the address dialog is
      // forced only by the agent's own failure handling.
      const ce::LPARAM force = fromOwnProcess() ? lParam : 0;
      if (deferOption(message, force)) return 0;
      onReadConfig(state, force);
    }
      return 0;
    case ce::WM_CLOSE:  // the window closed by the user or another program: "-terminate"
    case WM_AGENT_TERMINATE:
      if (nested()) {
        deferredTerminate = true;
        requestEndFromNested();
        return 0;
      }
      ce::DestroyWindow(window);
      return 0;
    case WM_AGENT_CONFIG:
      if (deferOption(message, 0)) return 0;
      ShowAgentProperties(state);
      return 0;
    case WM_AGENT_RECONNECT:
      if (state->reconnectAtLogon)
        ReconnectApps(state);
      else
        SignalAgentEvent(u"QDAgentEnabled");
      return 0;
    case WM_AGENT_DISCONNECT:
      AgentDisconnect(state);
      return 0;
    case WM_AGENT_RECONNECT_REQUEST:
      if (deferOption(message, 0)) return 0;
      onReconnectRequest(state);
      return 0;
    case WM_AGENT_LOGOFF:
      if (nested()) {
        deferredLogoff = true;
        requestEndFromNested();
        return 0;
      }
      endExchanges();
      AgentLogoff(state);
      ce::DestroyWindow(window);
      return 0;
    case WM_AGENT_LAUNCH_AFTER_ENUM:
      onLaunchAfterEnum(state, wParam, lParam);
      return 0;
    case WM_AGENT_HELD_WORK:
      if (!fromOwnProcess()) return 0;
      carryOutHeldWork(state, window);
      return 0;
    default:
      return ce::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

AgentState* GetAgentState() { return &theState; }

namespace shell_detail {
void TellLaunchFailed(ce::HINSTANCE instance) {
  // The launch error: a tap that cannot be carried out.
  constexpr ce::UINT kLaunchErrorCaption = 156;
  constexpr ce::UINT kLaunchErrorText = 157;
  MessageBoxIds(instance, nullptr, kLaunchErrorCaption, kLaunchErrorText, ce::MB_ICONEXCLAMATION);
}
}  // namespace shell_detail

bool AgentEndRequested() { return endRequested(); }

void WaitForTapNotice() {
  ce::HANDLE thread = nullptr;
  {
    std::lock_guard guard(noticeLock);
    std::swap(thread, noticeThread);
  }
  if (!thread) return;
  ce::WaitForSingleObject(thread, ce::INFINITE);
  ce::CloseHandle(thread);
}

namespace detail {
void forgetAgentEnd() { endAccepted = false; }
}  // namespace detail

ce::LRESULT AgentWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                            ce::LPARAM lParam) {
  AgentState* state = &theState;
  state->controllerWindow = window;
  ++dispatchDepth;
  ce::LRESULT result = dispatch(state, window, message, wParam, lParam);
  if (--dispatchDepth == 0 && message != ce::WM_DESTROY && ce::IsWindow(window))
    replayDeferred(window);
  return result;
}

// A close posted to the window (the device's close action) is taken out of
// the queue and handled as a sent one is; other posted messages stay queued.
void takePostedClose() {
  const auto window = static_cast<ce::HWND>(theState.controllerWindow);
  ce::MSG message{};
  while (window && ce::PeekMessageW(&message, window, ce::WM_CLOSE, ce::WM_CLOSE, ce::PM_REMOVE))
    ce::DispatchMessageW(&message);
}

uint32_t WaitWhileAnswering(void* handle, uint32_t boundMs) {
  const auto awaited = static_cast<ce::HANDLE>(handle);
  ++answeringWaits;
  const ce::DWORD start = ce::GetTickCount();
  ce::DWORD result = ce::WAIT_TIMEOUT;
  for (ce::DWORD spent = 0; spent < boundMs; spent = ce::GetTickCount() - start) {
    takePostedClose();
    // A posted message that waits would wake every wait that asks for
    // posted ones: while one waits, the queue is looked at now and then.
    const bool postedWaiting = (ce::GetQueueStatus(ce::QS_POSTMESSAGE) & ce::QS_POSTMESSAGE) != 0;
    const ce::DWORD left = boundMs - spent;
    const ce::DWORD slice = postedWaiting ? std::min(left, kPostedCloseCheckMs) : left;
    const ce::UINT wake = ce::QS_SENDMESSAGE | (postedWaiting ? 0 : ce::QS_POSTMESSAGE);
    result = ce::MsgWaitForMultipleObjectsEx(1, &awaited, slice, wake, 0);
    if (result == ce::WAIT_OBJECT_0 + 1) {
      answerSentMessages();
    } else if (result != ce::WAIT_TIMEOUT || slice == left) {
      break;
    }
    result = ce::WAIT_TIMEOUT;
  }
  --answeringWaits;
  return result;
}

void StartAgentWindow(AgentState* state) {
  ce::InitCommonControls();
  auto window = static_cast<ce::HWND>(state->context.controllerWindow);
  if (agentEnabled() == 0 && !SkipNextLogonFlag()) {
    if (IsWbtMode()) SignalAgentEvent(u"QDAgentCloseDown");
    ce::PostMessageW(window, WM_AGENT_TERMINATE, 0, 0);
    return;
  }
  Cfgenum_RegReadConfiguration(&state->context.previousConfiguration);
  if (!IsWbtMode() && !NoStartDelay()) {
    ce::SetTimer(window, kStartDelayTimer, kStartDelayMs, nullptr);
    return;
  }
  firstConfigCycle(state);
}

void OnAgentCopyData(AgentState* state, const ce::COPYDATASTRUCT* record, ce::HWND) {
  if (!record) return;
  switch (record->dwData) {
    case AGENT_COPYDATA_LAUNCH_FILE: {
      const char* path = textOf(record);
      if (!path) return;
      // A tap while the agent is busy is launched once it is idle.
      if (heldRecords.empty() && canCarryOut(state, record->dwData))
        openLaunchFile(state, path);
      else
        holdRecord(state, record->dwData, path, state->context.timing.pendingTimeStamp);
      return;
    }
    case AGENT_COPYDATA_COMMAND_LINE: {
      const char* line = textOf(record);
      if (!line) return;
      if (heldRecords.empty() && canCarryOut(state, record->dwData))
        forwardedLine(state, line);
      else
        holdRecord(state, record->dwData, line, 0);
      return;
    }
    case AGENT_COPYDATA_TIME_STAMP: {
      if (record->cbData != 8 || !record->lpData) return;
      const auto* bytes = static_cast<const unsigned char*>(record->lpData);
      uint64_t stamp = 0;
      for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | bytes[i];
      state->context.timing.pendingTimeStamp = stamp;
      return;
    }
    default:
      return;
  }
}

void AgentShutdown(AgentState* state) {
  AgentContext& context = state->context;
  KillRefreshTimers(state);
  if (!terminalOutsideDesktop()) RestoreFileTypes();
  if (context.configuration.cleanupAtExit) {
    RemoveAllAppEntries(state, SkipNextLogonFlag());
    Appcln_RemoveUnpublishedApps(&context, state->currentEntries, state->newEntries, 1);
    state->currentEntries = state->newEntries;
  } else {
    Appcln_RemoveAllApps(state->currentEntries, 0);
    state->currentEntries = nullptr;
  }
  state->newEntries = nullptr;
  if (state->loggedOn) {
    ResetAgentConfig(&context.configuration);
    ResetAgentConfig(&context.previousConfiguration);
    if (agentEnabled() != 0) {
      NotifyDisconnectWatchers(state, 1);
      KillRefreshTimers(state);
    }
  }
  PostStopMainDispatcher();
}

void AgentLogoff(AgentState* state) {
  AgentContext& context = state->context;
  NotifyWatchersAndWait(state, 1);
  state->loggedOn = 0;
  ClearUnsavedPassword();
  context.idle = 1;
  context.configuration.credentialsEntered = 0;
  KillRefreshTimers(state);
  if (context.configuration.cleanupAtLogoff) {
    RemoveAllAppEntries(state, SkipNextLogonFlag());
    Appcln_RemoveAllApps(state->currentEntries, 1);
    state->currentEntries = state->newEntries;
    state->newEntries = nullptr;
  }
  if (!terminalOutsideDesktop()) RestoreFileTypes();
}

void AgentDisconnect(AgentState* state) {
  NotifyDisconnectWatchers(state, 1);
  KillRefreshTimers(state);
}

void TerminateNoConfig(AgentState* state) {
  if (!state) return;
  if (IsWbtMode()) SetAgentEnabled(0);
  SignalAgentEvent(u"QDAgentNoConfig");
  ce::PostMessageW(static_cast<ce::HWND>(state->controllerWindow), WM_AGENT_TERMINATE, 0, 0);
}

}  // namespace kvl
