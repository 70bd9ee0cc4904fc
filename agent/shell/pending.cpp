// "Not available" bodies of the functions other areas provide (see pending.h).
#include "agent/shell/pending.h"

#include "common/narrow/narrow.h"

namespace kvl {

// --- Enumeration and reconnect flows ---------------------------------------------------

void EnumerateApps(AgentState*) { DebugTrace("EnumerateApps: not available"); }
void ReconnectApps(AgentState*) { DebugTrace("ReconnectApps: not available"); }
void HandleForwardedCommandLine(ce::HWND, const char*, int, AgentState*) {
  DebugTrace("HandleForwardedCommandLine: not available");
}
// No entry is made again: the walk is told to stop.
int OnCachedApp(void*, void*, PortalError*) {
  DebugTrace("OnCachedApp: not available");
  return 1;
}
int CollectAppNamesCallback(uintptr_t, CookieSpans*, int) {
  DebugTrace("CollectAppNamesCallback: not available");
  return 1;
}

// --- Launch ---------------------------------------------------------------------------------

int Applnch_OpenLaunchFile(const char*, AgentContext*) {
  DebugTrace("Applnch_OpenLaunchFile: not available");
  return 0;
}

}  // namespace kvl
