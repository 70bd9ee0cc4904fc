// The enumeration: logon, the application-set request, the per-application
// callback that records and makes each application's entries, and the
// completion that commits the new entry list and tells the device.
//
// Each request has its own completion record: the UI thread waits (bounded)
// on that record's event, which is set once, after the last callback of its
// request, so a late or repeated signal of an earlier request can never
// release a later wait.
#include "agent/shell/enumeration/enumeration.h"

#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/exchanges.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/host.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"
#include "agent/runtime/threads.h"
#include "agent/shell/enumeration/internal.h"
#include "agent/shell/enumeration/needs.h"

#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"

#include <ce/kernel.h>

#include <atomic>
#include <new>

namespace kvl {
namespace {

using namespace enumeration;

// The platform's creation flag for a process that runs at its starter's
// priority.
constexpr ce::DWORD kInheritCallerPriority = 0x20000;

std::atomic<uint32_t> waitBoundMs{kEnumerationWaitMs};

// The end of the entry list being built, so that appending stays linear in
// the size of the set (main thread only). A list that starts anew, or whose
// head changed, forgets it.
struct ListEnd {
  const AgentState* state;
  const AppShortcutRecord* head;
  AppShortcutRecord* tail;
};
ListEnd listEnd{};

AppShortcutRecord* knownTail(const AgentState* state) {
  const bool same = state->newEntries != nullptr && listEnd.state == state &&
                    listEnd.head == state->newEntries && listEnd.tail != nullptr &&
                    listEnd.tail->next == nullptr;
  return same ? listEnd.tail : nullptr;
}
std::atomic<uint32_t> unsentEnumerations{0};

// Shared by the waiting UI thread and the exchange; the last to let go
// frees it.
struct EnumerationRequest {
  AgentState* state;
  ce::HANDLE done;
  std::atomic<int> holders{2};
  std::atomic<bool> finished{false};
  bool answeredWithError = false;  // main thread only
};

void release(EnumerationRequest* request) {
  if (request->holders.fetch_sub(1) != 1) return;
  if (request->done) ce::CloseHandle(request->done);
  delete request;
}

void finish(EnumerationRequest* request) {
  if (request->finished.exchange(true)) return;
  ce::SetEvent(request->done);
  release(request);
}

void completeEnumeration(AgentState* state, bool failed);

int onRequestApp(void* context, void* descriptor, PortalError* error) {
  auto* request = static_cast<EnumerationRequest*>(context);
  // The ending agent cancelled the exchange: nothing came and nothing is
  // told; the waiting thread goes on to the end.
  if (descriptor == nullptr && error != nullptr && error->code == kPortalErrorCancelled) {
    finish(request);
    return 0;
  }
  OnEnumeratedApp(request->state, descriptor, error);
  if (descriptor == nullptr && error != nullptr && error->code != 0)
    request->answeredWithError = true;
  // A failed exchange reports its error and has no completion after it.
  if (descriptor == nullptr && error != nullptr && error->code == kPortalErrorHttp) {
    SignalAgentEvent(kEventEnumComplete);
    finish(request);
  }
  return 0;
}

void onRequestComplete(void* context) {
  auto* request = static_cast<EnumerationRequest*>(context);
  completeEnumeration(request->state, request->answeredWithError);
  finish(request);
}

// The walker hands the enumeration's context as the server preference of
// applications without a cookie: only a node of the list is one.
AppNameNode* listedNode(const AgentContext& context, uintptr_t preference) {
  for (AppNameNode* node = context.applicationNames; node != nullptr; node = node->next)
    if (reinterpret_cast<uintptr_t>(node) == preference) return node;
  return nullptr;
}

bool makesLocalEntries() { return IsDesktopMode() || !IsWbtMode(); }

void clearLastPassword() {
  portal::RegKey key;
  if (portal::OpenAgentKey(true, key) == ce::ERROR_SUCCESS)
    portal::WriteStringValue(key.get(), "lastPassword", "");
}

void startFileExplorer() {
  ce::PROCESS_INFORMATION process{};
  if (AnsiCreateProcess("\\Windows\\fexplore.exe", "\\Application Data\\Korvel", nullptr, nullptr,
                        0, kInheritCallerPriority, nullptr, nullptr, &process)) {
    ce::CloseHandle(process.hThread);
    ce::CloseHandle(process.hProcess);
  }
}

bool boxIsOne(const uint32_t* box) { return box != nullptr && *box == 1; }

// An answer that carried an error still commits the (empty) entry list, but
// is never reported as a success and starts no reconnect.
void completeEnumeration(AgentState* state, bool failed) {
  if (state == nullptr) return;
  AgentContext& context = state->context;
  AgentConfig& config = context.configuration;
  Appcln_RemoveUnpublishedApps(&context, state->currentEntries, state->newEntries, 1);
  state->currentEntries = state->newEntries;
  state->newEntries = nullptr;
  listEnd = {};
  context.idle = 1;
  config.onBackupServer = 0;

  if (IsWbtMode()) {
    FlushRegKey(ce::HKEY_LOCAL_MACHINE);
    SignalAgentEvent(kEventCloseDown);
    if (ce::HWND taskManager = AnsiFindWindow(kTaskManagerClass, nullptr))
      ce::SendNotifyMessageW(taskManager, kTaskManagerRefresh, 0, 0);
    if (IsDesktopMode()) ce::PostMessageW(ce::GetDesktopWindow(), ce::WM_PAINT, 0, 0);
  } else {
    FlushRegKey(ce::HKEY_CLASSES_ROOT);
  }
  CreateAppShelfShortcut();
  startFileExplorer();

  if (failed) {
    SignalAgentEvent(kEventEnabled);
    SignalAgentEvent(kEventEnumComplete);
    return;
  }
  const ReconnectSettings& atLogon = config.reconnectFromLogon;
  if (state->reconnectAfterEnumeration == 0 && !boxIsOne(atLogon.disconnected) &&
      !boxIsOne(atLogon.active)) {
    SignalAgentEvent(kEventEnabled);
    SignalAgentEvent(kEventEnumSuccess);
    SignalAgentEvent(kEventEnumComplete);
    return;
  }
  state->reconnectAfterEnumeration = 0;
  postToController(state, kWmAgentReconnect);
  SignalAgentEvent(kEventEnumSuccess);
  SignalAgentEvent(kEventEnumComplete);
}

// An enumeration that could not be sent asks for a fresh logon and tries
// again, a bounded number of times in a row; then the user is told.
void onUnsent(AgentState* state) {
  ShowStatusPopup(state, kEnumerationCaption, kAbsentString);
  if (unsentEnumerations.fetch_add(1) + 1 < kEnumerationSendAttempts) {
    forceFreshLogon(state, true);
    return;
  }
  unsentEnumerations = 0;
  forceFreshLogon(state, false);
  showMessage(state, kEnumerationCaption, kEnumerationFailed, ce::MB_ICONEXCLAMATION);
}

}  // namespace

void EnumerateApps(AgentState* state) {
  if (state == nullptr) return;
  AgentContext& context = state->context;
  // An ending agent sends nothing more.
  if (context.idle == 0 || PortalExchangesCancelled()) return;
  context.idle = 0;
  if (EnsureLoggedOn(state) == 0) {
    context.idle = 1;
    return;
  }
  if (makesLocalEntries()) RestoreFileTypes();
  RemoveAllAppEntries(state, SkipNextLogonFlag());

  AgentConfig& config = context.configuration;
  char clientName[21];
  GetClientName(clientName, sizeof clientName);
  char clientAddress[16];
  size_t addressSize = sizeof clientAddress;
  const bool hasAddress = GetLocalIpv4(clientAddress, &addressSize) == kHostOk;
  const AppDataRequestParams params{"all\0",
                                    "x\0win32\0",
                                    "vex30\0content\0",
                                    requestCredentials(config, false),
                                    clientName,
                                    hasAddress ? clientAddress : nullptr};
  char* backup = nullptr;
  const char* address = requestAddress(config, config.enumUrl, config.enumSmartcardUrl, &backup);
  if (backup != nullptr) SetConfigString(&config.enumUrl, backup);

  auto* request = new (std::nothrow) EnumerationRequest{state, nullptr};
  if (request != nullptr) request->done = ce::CreateEventW(nullptr, 1, 0, nullptr);
  const bool sent =
      request != nullptr && request->done != nullptr && address != nullptr &&
      Appenum_RequestAppData(kMainThread, kPool1, address, &params, &context, request, onRequestApp,
                             onRequestComplete, reinterpret_cast<uintptr_t>(&context),
                             CollectAppNamesCallback) != 0;
  if (sent) {
    unsentEnumerations = 0;
    WaitWhileAnswering(request->done, waitBoundMs.load());
    release(request);
  } else {
    if (request != nullptr) {
      if (request->done) ce::CloseHandle(request->done);
      delete request;
    }
    // Not sent because the agent is ending: no failure to tell or repeat.
    if (!PortalExchangesCancelled()) onUnsent(state);
  }
  context.idle = 1;
  if (backup != nullptr) RuntimeFree(backup);
  CopyAgentConfig(&context.previousConfiguration, &config);
  RecordUninstallInfo(&config);
}

int OnEnumeratedApp(void* s, void* d, PortalError* error) {
  auto* state = static_cast<AgentState*>(s);
  if (state == nullptr) return 0;
  AgentConfig& config = state->context.configuration;
  if (d == nullptr) {
    if (error == nullptr) return 0;
    if (error->errorId[0] != 0 && IsCredentialError(state, ErrorIdToMessage(error->errorId)))
      clearLastPassword();
    if (error->code != 0) {
      config.credentialsEntered = 0;
      HandlePortalError(state, error, kPortalErrorKindEnumeration);
      state->reconnectAfterEnumeration = 0;
    }
    return 0;
  }
  auto* descriptor = static_cast<AppDataDescriptor*>(d);
  if (descriptor->recordSize != kAppDataRecordSize || descriptor->record == nullptr) return 0;
  auto* record = static_cast<AppDataRecord*>(descriptor->record);

  ShortcutListBuilder builder{config.desktopIconName.value,
                              config.startMenuRootFolder.value,
                              config.startMenuRootIsPrograms,
                              state->newEntries,
                              knownTail(state),
                              nullptr};
  if (builder.head == nullptr) {
    // Recorded before the first entry is made, so that "-clean" finds the
    // entries of an enumeration that a crash cut short.
    RecordUninstallInfo(&config);
    Appcln_AppendDesktopIconRecord(&builder);
  }
  Appcln_RecordAppPaths(&builder, descriptor, nullptr);
  state->newEntries = builder.head;
  listEnd = {state, builder.head, builder.tail};

  AddNameToAppNode(listedNode(state->context, record->serverPreference), record->inName);
  if (makesLocalEntries()) {
    CreateMenuEntries(state, record, descriptor);
    if (!IsPocketPcShell()) CreateDesktopEntries(state, record, descriptor);
    RegisterAppFileTypes(record);
  }
  if (IsWbtMode()) CreateWbtAppEntry(state, record, descriptor);
  return 0;
}

int OnCachedApp(void* state, void* descriptor, PortalError* error) {
  if (descriptor != nullptr && error == nullptr) OnEnumeratedApp(state, descriptor, nullptr);
  return 0;
}

void OnEnumerationComplete(void* state) {
  completeEnumeration(static_cast<AgentState*>(state), false);
}

int CollectAppNamesCallback(uintptr_t context, CookieSpans* spans, int flag) {
  return CollectAppNames(context, spans, flag);
}

namespace detail {
void setEnumerationWaitMs(uint32_t milliseconds) { waitBoundMs = milliseconds; }
void resetEnumerationFlows() {
  waitBoundMs = kEnumerationWaitMs;
  unsentEnumerations = 0;
}
}  // namespace detail

}  // namespace kvl
