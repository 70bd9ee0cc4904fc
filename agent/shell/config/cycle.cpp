// The configuration cycle: the download on start, on request and on the
// refresh timer, what a completed download applies, failover to the backup
// servers with the user told, the properties sheet's result, and the
// free-standing launch of a launch file.
#include "agent/shell/config/config.h"
#include "agent/shell/config/internal.h"
#include "agent/shell/config/needs.h"

#include "agent/dialogs/dialogs.h"
#include "agent/entries/entries.h"
#include "agent/portal/cache.h"
#include "agent/portal/download.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/session_options.h"
#include "agent/runtime/events.h"
#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"
#include "common/timebase/timebase.h"

#include <cstring>

namespace kvl {
namespace {

using namespace config;

// A cycle starts in RunConfigCycle, which reads the stored configuration and then leaves the agent
// dormant, ends it, or starts a download that reports to ConfigDownloadDone. Success rebuilds the
// application entries and may enumerate; failure retries after a backup server, asks the user or
// ends the agent. The idle flag ties these steps together: a cycle starts only when it is set,
// clears it, and relies on the completion to set it again. Refresh and the properties sheet
// rebuild entries through the same helpers. A launch file opened without a running agent uses a
// separate context instead.
constexpr const char* kAgentKeyPath = "SOFTWARE\\KORVEL\\Program Quadrel Agent";

// Set by a configuration re-read request; read and cleared by the completion.
uint32_t gRereadRequested = 0;
// The agent has no configuration address and waits for the user to give one.
uint32_t gDormant = 0;

bool onTerminal() { return IsWbtMode() != 0; }
// Agents in this mode enumerate after a successful download whatever refreshOnApplicationStart
// says.
bool terminalOutsideDesktop() { return IsWbtMode() && !IsDesktopMode(); }

void box(AgentState* state, ce::UINT caption, ce::UINT text, ce::UINT style) {
  MessageBoxIds(static_cast<ce::HINSTANCE>(state->moduleInstance), nullptr, caption, text, style);
}

// Wipes keepFlag as well, so RunConfigCycle skips this call while a failover wants the first
// attempt's start time kept.
void resetTiming(RequestTimingBlock& timing) {
  std::memset(&timing, 0, sizeof timing);
  timing.startOfRequest = GetRequestTimeStamp();
  timing.timingFlag = 1;
}

// The desktop folder's icon: downloaded when the configuration names one.
void applyDesktopIcon(AgentState* state, bool anyDevice) {
  const AgentConfig& c = state->context.configuration;
  // Only a terminal outside desktop mode is held back, and only when anyDevice is false. The
  // refresh completion passes true, so there the icon is downloaded on such a terminal too.
  const bool mayDownload = anyDevice || IsDesktopMode() || !onTerminal();
  if (mayDownload && c.desktopIconLocation)
    Cfgenum_DownloadDesktopIcon(state->uiThread, kPool1, c.desktopIconLocation);
  else
    Cfgenum_SetDesktopIcon("", nullptr);
}

// The entries made again from the cached application set, and what is no
// longer published removed.
void rebuildEntries(AgentState* state, bool walkCache) {
  RemoveAllAppEntries(state, SkipNextLogonFlag());
  if (walkCache)
    WalkCachedAppData(state, OnCachedApp, reinterpret_cast<uintptr_t>(&state->context),
                      CollectAppNamesCallback);
  // Runs after the cache walk and before the lists change places, because it needs both the
  // current and the new entries.
  Appcln_RemoveUnpublishedApps(&state->context, state->currentEntries, state->newEntries, 1);
  state->currentEntries = state->newEntries;
  state->newEntries = nullptr;
}

// The saved copy is what ShowAgentProperties later compares with to notice a changed logon method.
void keepAsPrevious(AgentState* state) {
  AgentContext& context = state->context;
  CopyAgentConfig(&context.previousConfiguration, &context.configuration);
  RecordUninstallInfo(&context.configuration);
}

// The flag is cleared on both paths, so one re-read request holds back the reconnect of one
// completed cycle.
void armReconnectUnlessReread(AgentState* state) {
  if (gRereadRequested == 0) {
    state->reconnectAfterEnumeration = 1;
    state->reconnectAtLogon = 1;
  }
  gRereadRequested = 0;
}

void downloadSucceeded(AgentState* state) {
  AgentContext& context = state->context;
  AgentConfig& c = context.configuration;
  if (!onTerminal()) SetAgentDword("QDAgentConfigDownloaded", 1);
  Cfgenum_RegReadSessionOverrides(&c);
  applyDesktopIcon(state, false);
  SetRefreshTimers(state, 1);
  PublishLockdownSettings(state);
  rebuildEntries(state, !onTerminal());
  keepAsPrevious(state);
  // The entries are finished by now, so a new cycle may start from here on, even before the
  // enumeration below.
  context.idle = 1;
  if (state->configurationReread == 0) {
    // Enumeration is skipped only when the setting is present and 0. A missing setting enumerates,
    // and so does a pending configurationReread, which is used up in the other branch.
    if (!terminalOutsideDesktop() && c.refreshOnApplicationStart.value &&
        *c.refreshOnApplicationStart.value == 0) {
      SignalAgentEvent(u"QDAgentEnabled");
      armReconnectUnlessReread(state);
      return;
    }
  } else {
    state->configurationReread = 0;
  }
  EnumerateApps(state);
  armReconnectUnlessReread(state);
}

void downloadFailed(AgentState* state) {
  AgentContext& context = state->context;
  AgentConfig& c = context.configuration;
  Cfgenum_RegReadConfiguration(&c);
  // Set after the stored configuration is read back, so that the read cannot replace these two
  // values.
  c.showServerSettings = 1;
  c.configUrlModifiable = 1;
  if (c.onBackupServer) {
    ShowStatusPopup(state, kConnectingTitle, kConnectingBody);
    // Keeps the original request time across the retry, so the timing covers the failed attempt as
    // well. The posted re-read does nothing unless idle is set by the time it is handled.
    context.timing.keepFlag = 1;
    postToController(state, kWmAgentReadConfig, 0);
    context.idle = 1;
    return;
  }
  context.timing.keepFlag = 0;
  if (!onTerminal()) {
    box(state, kErrorCaption, kCannotConnect, ce::MB_ICONEXCLAMATION);
    SignalAgentEvent(u"QDAgentNoConfig");
    postToController(state, kWmAgentTerminate);
    context.idle = 1;
    return;
  }
  // On a terminal the user may try again. Yes posts a re-read with 1 where the failover posts 0;
  // any other answer ends the agent.
  const int answer =
      MessageBoxIds(static_cast<ce::HINSTANCE>(state->moduleInstance), nullptr, kErrorCaption,
                    kReenterServer, ce::MB_YESNO | ce::MB_ICONEXCLAMATION);
  if (answer == ce::IDYES) {
    postToController(state, kWmAgentReadConfig, 1);
    context.idle = 1;
    return;
  }
  SignalAgentEvent(u"QDAgentCloseDown");
  SignalAgentEvent(u"QDAgentDisabled");
  SignalAgentEvent(u"QDAgent_AppEnumFailure");
  TerminateNoConfig(state);
  // The state is still written after this call, so destroying the window must not free it.
  ce::DestroyWindow(static_cast<ce::HWND>(context.controllerWindow));
  context.idle = 1;
}

// --- Free-standing contexts ----------------------------------------------------------

void freeContext(AgentContext* context) {
  ResetAgentConfig(&context->configuration);
  FreeAgentConfig(&context->editCopy);
  FreeAgentConfig(&context->previousConfiguration);
  // The password is overwritten through a volatile pointer because the compiler could otherwise
  // drop writes to memory that is about to be freed.
  volatile char* secret = context->configuration.password;
  for (size_t i = 0; i < sizeof context->configuration.password; ++i) secret[i] = 0;
  RuntimeFree(context);
}

void freeRetiredContext(void* arg, WaitObject* event) {
  freeContext(static_cast<AgentContext*>(arg));
  RuntimeEvent* self = event;
  EventsTable()->Evt_destroy(&self);
}

// Ends a free-standing launch: the stop request goes to the main thread, and
// the context is freed once the download that called back has let go of it
// (it still writes the configuration after its completion returns).
void endFreeStanding(AgentContext* context) {
  EventService* events = EventsTable();
  RuntimeEvent* event = nullptr;
  if (events &&
      events->Evt_create(context->callbackThread, freeRetiredContext, context, &event) == RT_OK) {
    // Signalled before the stop is posted, so the release of the context is already requested when
    // the main thread is told to stop.
    events->Evt_signal(event);
  }
  // Without an event the block is left to the ending process: freeing it
  // here would free it under the download.
  PostStopMainDispatcher();
}

void launchBox(void* instance, ce::UINT caption, ce::UINT text) {
  MessageBoxIds(static_cast<ce::HINSTANCE>(instance), nullptr, caption, text,
                ce::MB_ICONEXCLAMATION);
}

}  // namespace

// The download hands back an untyped pointer, so this may only be paired with a download started
// with an AgentState as its completion context, as RunConfigCycle does.
void ConfigDownloadCompletion(void* state, int success) {
  ConfigDownloadDone(static_cast<AgentState*>(state), success);
}

void RefreshConfigCompletion(void* state, int success) {
  RefreshConfigDone(static_cast<AgentState*>(state), success);
}

int IsAgentDormant() { return gDormant ? 1 : 0; }

// A failed download leaves the flag set, so the request still counts when a later retry succeeds.
void SetConfigRereadRequested() { gRereadRequested = 1; }

void RunConfigCycle(AgentState* state, int force) {
  AgentContext& context = state->context;
  // A call made while a cycle is under way is dropped, not queued.
  if (!context.idle) return;
  context.idle = 0;
  AgentConfig& c = context.configuration;
  Cfgenum_RegReadConfiguration(&c);
  if (!context.timing.keepFlag) resetTiming(context.timing);
  if (!onTerminal()) {
    // This return leaves idle at 0, so a later call does nothing until idle is set again;
    // ShowAgentProperties does that before it calls with force.
    if (c.configUrl == nullptr && !force) {
      // Dormant until the user gives an address (properties or a re-read).
      gDormant = 1;
      SignalAgentEvent(u"QDAgentEnabled");
      return;
    }
    // An address that is present but empty differs from a missing one: even with force, the agent
    // key is deleted and the agent ends.
    if (c.configUrl != nullptr && c.configUrl[0] == 0) {
      SignalAgentEvent(u"QDAgentDisabled");
      AnsiRegDeleteKey(ce::HKEY_CURRENT_USER, kAgentKeyPath);
      postToController(state, kWmAgentTerminate);
      return;
    }
  }
  // ReadLogonMode stands first so that it runs whether or not the user is logged on. A changed
  // method while logged on is stored and the agent ends without a download.
  if (ReadLogonMode(&c) && state->loggedOn) {
    Cfgenum_RegWriteConfiguration(&c);
    SetAgentEnabled(0);
    SignalAgentEvent(u"QDAgentDisabled");
    postToController(state, kWmAgentTerminate);
    return;
  }
  // A non-zero result only means that the download has started. Its outcome arrives in
  // ConfigDownloadDone, and idle stays 0 until then.
  const int started = Cfgenum_DownloadConfiguration(
      context.moduleInstance, context.controllerWindow, context.callbackThread, kPool1, nullptr,
      &context, state, ConfigDownloadCompletion, force, c.onBackupServer ? 0 : 1);
  if (started) {
    gDormant = 0;
    if (SkipNextLogonFlag()) SignalAgentEvent(u"QDAgentDisabled");
    return;
  }
  if (onTerminal()) {
    SetAgentEnabled(0);
    SignalAgentEvent(u"QDAgentCloseDown");
    SignalAgentEvent(u"QDAgentNoConfig");
    postToController(state, kWmAgentTerminate);
    return;
  }
  // Nothing more: idle stays clear. Still without an address, the agent waits
  // for one.
  if (c.configUrl == nullptr) gDormant = 1;
}

// Both branches set idle on every path, which lets the next cycle start.
void ConfigDownloadDone(AgentState* state, int success) {
  if (success)
    downloadSucceeded(state);
  else
    downloadFailed(state);
}

void RefreshConfigDone(AgentState* state, int success) {
  AgentContext& context = state->context;
  // A failed refresh has no failover: the user is told and the existing entries stay.
  if (!success) {
    box(state, kErrorCaptionRefresh, kAbsentString, ce::MB_ICONEXCLAMATION);
    context.idle = 1;
    return;
  }
  applyDesktopIcon(state, true);
  DropStaleSessionSelections(&context.configuration);
  // With cleanup at logoff, rebuilding now would bring entries back for a user who is logged off.
  if (!state->loggedOn && context.configuration.cleanupAtLogoff) {
    context.idle = 1;
    return;
  }
  // Cleared during the rebuild so that RunConfigCycle cannot start a download in the middle of it.
  context.idle = 0;
  rebuildEntries(state, !onTerminal());
  ResetAgentConfig(&context.previousConfiguration);
  keepAsPrevious(state);
  context.idle = 1;
}

void ShowAgentProperties(AgentState* state) {
  AgentContext& context = state->context;
  AgentConfig& c = context.configuration;
  if (gDormant && !onTerminal()) {
    // No address yet: the sheet has nothing to show, so the user is asked
    // for the address, and the configuration it names is downloaded.
    context.idle = 1;
    RunConfigCycle(state, 1);
    return;
  }
  const int changed = ShowProperties(context.moduleInstance,
                                     static_cast<ce::HWND>(context.controllerWindow), &context);
  if (changed) {
    // The state from before the logoff is remembered because the enumeration can log on again. The
    // agent is enabled only on a change from logged off to logged on: 0 before and 1 after enables
    // it, 1 before does not.
    if (changed & 16) {
      const uint32_t wasLoggedOn = state->loggedOn;
      if (wasLoggedOn) AgentLogoff(state);
      context.idle = 1;
      EnumerateApps(state);
      if (state->loggedOn && !wasLoggedOn) SetAgentEnabled(1);
    }
    if ((state->loggedOn || !c.cleanupAtLogoff) && !onTerminal() && context.idle) {
      context.idle = 0;
      rebuildEntries(state, true);
      keepAsPrevious(state);
      context.idle = 1;
    }
  }
  uint32_t* previous = context.previousConfiguration.logon.logonMethod;
  const uint32_t* current = c.logon.logonMethod;
  // Methods are compared only when both configurations have one. With previous 1 and current 2,
  // the saved value becomes 2 and the user counts as logged off.
  if (state->loggedOn && previous && current && *previous != *current) {
    *previous = *current;
    state->loggedOn = 0;
    // On a backup server the password and the entered credentials are kept and no enumeration is
    // posted.
    if (!c.onBackupServer) {
      ClearUnsavedPassword();
      context.idle = 1;
      c.credentialsEntered = 0;
      postToController(state, kWmAgentEnumerate);
    }
    FreeAppNameList(state);
  }
  // Reached even when the sheet changed nothing, so the timers follow the present logon state.
  SetRefreshTimers(state, state->loggedOn);
}

int StartFreeStandingLaunch(void* instance, DispatchThread* uiThread, const char* line) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(AgentContext), &block) != RT_OK || block == nullptr) {
    launchBox(instance, kErrorCaption, kCannotConfigure);
    return 0;
  }
  auto* context = static_cast<AgentContext*>(block);
  context->moduleInstance = instance;
  context->moduleInstanceCopy = instance;
  context->callbackThread = uiThread;
  // Only the pointer is kept, and it is used after the download, so line must stay valid after
  // this function has returned.
  context->launchFilePath = line;
  context->idle = 1;
  context->timing.startOfRequest = GetRequestTimeStamp();
  Cfgenum_RegReadConfiguration(&context->configuration);
  if (!Cfgenum_DownloadConfiguration(instance, nullptr, uiThread, kPool1, nullptr, context, context,
                                     LaunchFileConfigDone, 0, 1)) {
    launchBox(instance, kErrorCaption, kCannotConfigure);
    SignalAgentEvent(u"QDAgentCloseDown");
    SignalAgentEvent(u"QDAgentNoConfig");
    // No download was started, so nothing else holds the context and it can be freed directly
    // instead of through endFreeStanding.
    freeContext(context);
    return 0;
  }
  return 4;
}

void LaunchFileConfigDone(void* completionContext, int success) {
  auto* context = static_cast<AgentContext*>(completionContext);
  void* instance = context->moduleInstance;
  context->exitAfterLaunch = 1;
  if (!success) {
    launchBox(instance, kErrorCaption, kCannotConfigure);
    endFreeStanding(context);
    return;
  }
  AgentConfig& c = context->configuration;
  Cfgenum_RegReadSessionOverrides(&c);
  // The end time is taken before the result is tested, so a cancelled prompt is timed too.
  // Cancelling ends the launch without a message.
  context->timing.credentialsStart = GetNowMs();
  const int ready = PrepareCredentials(instance, nullptr, &c);
  context->timing.credentialsEnd = GetNowMs();
  if (!ready) {
    endFreeStanding(context);
    return;
  }
  // After a successful open the context is not released here, because the launch was handed it;
  // exitAfterLaunch was set beforehand for that case.
  if (Applnch_OpenLaunchFile(context->launchFilePath, context)) return;
  launchBox(instance, kLaunchErrorCaption, kLaunchErrorText);
  endFreeStanding(context);
}

namespace detail {
void resetLogonGuard();
// Resets only process-wide flags; idle and the other fields of an AgentState are left to the test.
void resetConfigCycle() {
  gRereadRequested = 0;
  gDormant = 0;
  resetLogonGuard();
}
}  // namespace detail

}  // namespace kvl
