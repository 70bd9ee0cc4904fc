// The two refresh timers (applications and configuration): thread timers of
// the UI thread whose procedures post WM_TIMER to the controller window, and
// the refresh work that WM_TIMER starts.
#include "agent/shell/shell.h"

#include "agent/dialogs/dialogs.h"
#include "agent/portal/download.h"
#include "agent/runtime/http.h"
#include "agent/shell/config/config.h"
#include "agent/shell/enumeration/enumeration.h"

#include <ce/kernel.h>

#include <algorithm>
#include <cstring>

namespace kvl {
namespace {

// Carried as the wParam of the posted WM_TIMER and read again in OnAgentTimer. These are not the
// ids of the timers, which the system assigns because they belong to no window.
constexpr ce::WPARAM kAppRefresh = 0;
constexpr ce::WPARAM kConfigRefresh = 1;
constexpr uint32_t kHourMs = 3600000;
// 6000 polls of 500 ms let a refresh wait about 50 minutes for the agent to become idle.
constexpr int kIdlePolls = 6000;
constexpr ce::DWORD kIdlePollMs = 500;

// An id of 0 means that the timer is not running, and the period is then 0 too.
struct RefreshTimer {
  uint32_t periodHours;
  ce::UINT_PTR id;
};

RefreshTimer appTimer{};
RefreshTimer configTimer{};

// The credentials kept across a refresh, which rereads the configuration.
char savedPassword[kPasswordChars];
char savedUserName[kUserNameChars];
char savedDomain[kDomainChars];

// A timer already running with the period stays; another is killed before
// the new one starts, so no old period keeps firing.
void startTimer(RefreshTimer& timer, uint32_t hours, ce::TIMERPROC procedure) {
  if (timer.id && timer.periodHours == hours) return;
  if (timer.id) ce::KillTimer(nullptr, timer.id);
  timer = {};
  // The hours are capped before the multiplication, as 1194 hours in milliseconds would already
  // exceed 32 bits.
  uint32_t interval = std::min(hours, kMaxRefreshHours) * kHourMs;
  timer.id = ce::SetTimer(nullptr, 0, interval, procedure);
  // The requested period is kept, not the capped one, so a repeated call with the same large value
  // matches the check at the top and does not restart the timer. If SetTimer fails, the record
  // stays zeroed.
  if (timer.id) timer.periodHours = hours;
}

void stopTimer(RefreshTimer& timer) {
  if (timer.id) ce::KillTimer(nullptr, timer.id);
  timer = {};
}

// The timer procedures receive no agent state, so the window is looked up by its class. While it
// does not exist, the tick is dropped.
void postToController(ce::WPARAM id) {
  ce::HWND window = ce::FindWindowW(kAgentWindowClass, nullptr);
  if (window) ce::PostMessageW(window, ce::WM_TIMER, id, 0);
}

void saveCredentials(const AgentConfig& config) {
  std::memcpy(savedPassword, config.password, sizeof savedPassword);
  std::memcpy(savedUserName, config.userName, sizeof savedUserName);
  std::memcpy(savedDomain, config.domain, sizeof savedDomain);
}

void restoreCredentials(AgentConfig& config) {
  std::memcpy(config.password, savedPassword, sizeof savedPassword);
  std::memcpy(config.userName, savedUserName, sizeof savedUserName);
  std::memcpy(config.domain, savedDomain, sizeof savedDomain);
}

// Starts the configuration download of the refresh; false when it cannot.
bool startConfigRefresh(AgentState* state) {
  AgentContext& context = state->context;
  AgentConfig& config = context.configuration;
  if (!config.configUrl || HttpTable()->Http_head(config.configUrl) != HTTP_OK) return false;
  // An empty user name must not overwrite credentials saved by an earlier refresh.
  if (config.userName[0]) saveCredentials(config);
  context.idle = 0;
  if (Cfgenum_DownloadConfiguration(state->moduleInstance, state->controllerWindow, kMainThread,
                                    kPool1, config.configUrl, &context, state,
                                    RefreshConfigCompletion, 0, 1))
    return true;
  // Undoes the busy mark. If it stayed 0, OnAgentTimer would wait in vain and later configuration
  // refreshes would return at once.
  context.idle = 1;
  MessageBoxIds(static_cast<ce::HINSTANCE>(state->moduleInstance), nullptr, 141, 223,
                ce::MB_ICONEXCLAMATION);
  return false;
}

}  // namespace

uint32_t AppRefreshPeriodHours() { return appTimer.periodHours; }
uint32_t ConfigRefreshPeriodHours() { return configTimer.periodHours; }

// Without both application settings the application timer is left as it is, whereas the
// configuration timer is started or stopped on each call.
void SetRefreshTimers(AgentState* state, int enable) {
  const AgentConfig& config = state->context.configuration;
  if (config.refreshPoll.value && config.refreshPollPeriod) {
    if (*config.refreshPoll.value == 1 && *config.refreshPollPeriod != 0 && enable)
      startTimer(appTimer, *config.refreshPollPeriod, AppRefreshTimerProc);
    else
      stopTimer(appTimer);
  }
  if (config.configPollEnabled == 1 && config.configPollPeriod != 0 && enable)
    startTimer(configTimer, config.configPollPeriod, ConfigRefreshTimerProc);
  else
    stopTimer(configTimer);
}

void KillRefreshTimers(AgentState* state) {
  const AgentConfig& config = state->context.configuration;
  if (config.refreshPoll.value && config.refreshPollPeriod) stopTimer(appTimer);
  stopTimer(configTimer);
}

void ConfigRefreshTimerProc(ce::HWND, ce::UINT, ce::UINT_PTR, ce::DWORD) {
  postToController(kConfigRefresh);
}

void AppRefreshTimerProc(ce::HWND, ce::UINT, ce::UINT_PTR, ce::DWORD) {
  postToController(kAppRefresh);
}

void OnAgentTimer(AgentState* state, ce::WPARAM id) {
  AgentContext& context = state->context;
  AgentConfig& config = context.configuration;
  // The failover cursor goes back to the primary, so a refresh does not continue on a backup
  // chosen earlier.
  config.backupIndex = 0;
  config.onBackupServer = 0;
  if (id == kConfigRefresh) {
    // A configuration refresh is skipped while the agent is busy; an application refresh waits in
    // the loop below instead.
    if (!context.idle) return;
    if (!startConfigRefresh(state)) return;
  }
  // After a started download this waits until the agent is idle again. Messages are pumped between
  // the sleeps because this runs on the UI thread, which would otherwise stop responding. On the
  // time limit or an end request it leaves without enumerating.
  for (int pass = 0; !context.idle; ++pass) {
    if (pass == kIdlePolls || AgentEndRequested()) return;
    PumpPendingMessages();
    ce::Sleep(kIdlePollMs);
  }
  // The reread configuration may have lost its user name, in which case the saved credentials are
  // put back before the enumeration needs them. Otherwise the present ones become the saved copy.
  if (config.userName[0])
    saveCredentials(config);
  else
    restoreCredentials(config);
  EnumerateApps(state);
}

}  // namespace kvl
