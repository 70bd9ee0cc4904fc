// "Not available" bodies of the functions other areas provide (see pending.h).
#include "agent/shell/pending.h"

#include "common/narrow/narrow.h"

namespace kvl {

// --- Configuration cycle, published settings and logon ----------------------------------

void RunConfigCycle(AgentState*, int) { DebugTrace("RunConfigCycle: not available"); }
int EnsureLoggedOn(AgentState*) {
  DebugTrace("EnsureLoggedOn: not available");
  return 0;
}
void ShowAgentProperties(AgentState*) { DebugTrace("ShowAgentProperties: not available"); }
void RefreshConfigDone(void*, int) { DebugTrace("RefreshConfigDone: not available"); }
void ClearUnsavedPassword() { DebugTrace("ClearUnsavedPassword: not available"); }
void RequestConfigReread() { DebugTrace("RequestConfigReread: not available"); }
void WriteSettingsDefaults() { DebugTrace("WriteSettingsDefaults: not available"); }
int StartFreeStandingLaunch(ce::HINSTANCE, DispatchThread*, char*) {
  DebugTrace("StartFreeStandingLaunch: not available");
  return 0;
}

// --- Enumeration and reconnect flows ---------------------------------------------------

void EnumerateApps(AgentState*) { DebugTrace("EnumerateApps: not available"); }
void ReconnectApps(AgentState*) { DebugTrace("ReconnectApps: not available"); }
void HandleForwardedCommandLine(ce::HWND, const char*, int, AgentState*) {
  DebugTrace("HandleForwardedCommandLine: not available");
}

// --- Launch ---------------------------------------------------------------------------------

int Applnch_OpenLaunchFile(const char*, AgentContext*) {
  DebugTrace("Applnch_OpenLaunchFile: not available");
  return 0;
}

}  // namespace kvl
