// Doubles for the configuration cycle's needs: each records its call.
#include "doubles.h"

#include "agent/dialogs/logon_needs.h"
#include "agent/shell/config/needs.h"

#include <mutex>

namespace kvl::testing {
namespace {
std::mutex gLock;
NeedsLog gLog;

void record(const std::string& call) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(gLock);
    gLog.calls.push_back(call);
    hook = gLog.onCall;
  }
  if (hook) hook(call);
}

std::string narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}
}  // namespace

NeedsLog& needs() { return gLog; }
void resetNeeds() {
  std::lock_guard lock(gLock);
  gLog = NeedsLog{};
}

bool NeedsLog::called(const std::string& call) const {
  std::lock_guard lock(gLock);
  for (const std::string& c : calls)
    if (c == call) return true;
  return false;
}

std::vector<std::string> NeedsLog::matching(const std::string& prefix) const {
  std::lock_guard lock(gLock);
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

}  // namespace kvl::testing

namespace kvl {
using testing::gLog;
using testing::record;

void SignalAgentEvent(const char16_t* name) { record("SignalAgentEvent " + testing::narrow(name)); }
void SetRefreshTimers(AgentState*, int enable) {
  record("SetRefreshTimers " + std::to_string(enable));
}
void ShowStatusPopup(AgentState*, uint32_t titleId, uint32_t bodyId) {
  record("ShowStatusPopup " + std::to_string(titleId) + " " + std::to_string(bodyId));
}
void TerminateNoConfig(AgentState*) { record("TerminateNoConfig"); }
void AgentLogoff(AgentState* state) {
  record("AgentLogoff");
  state->loggedOn = 0;
}
void PostStopMainDispatcher() { record("PostStopMainDispatcher"); }
int SkipNextLogonFlag() { return gLog.skipNextLogon; }
void ClearSkipNextLogonFlag() {
  record("ClearSkipNextLogonFlag");
  gLog.skipNextLogon = 0;
}
void EnumerateApps(AgentState* state) {
  record("EnumerateApps");
  if (gLog.onEnumerate) gLog.onEnumerate(state);
}
int OnCachedApp(void*, void*, PortalError*) {
  record("OnCachedApp");
  return 0;
}
int CollectAppNamesCallback(uintptr_t, CookieSpans*, int) { return 0; }
int Applnch_OpenLaunchFile(const char* path, AgentContext* context) {
  record(std::string("Applnch_OpenLaunchFile ") + (path ? path : ""));
  if (gLog.onOpenLaunch) return gLog.onOpenLaunch(context);
  return gLog.openLaunchResult;
}
int ShowProperties(void*, ce::HWND, AgentContext* context) {
  record("ShowProperties");
  if (gLog.onProperties) return gLog.onProperties(context);
  return gLog.propertiesResult;
}
}  // namespace kvl

int LogonIsPocketPc() { return kvl::testing::gLog.pocketPc ? 1 : 0; }
void LogonSipPreference(ce::HWND, ce::DWORD state) {
  std::lock_guard lock(kvl::testing::gLock);
  kvl::testing::gLog.sipStates.push_back(state);
}
