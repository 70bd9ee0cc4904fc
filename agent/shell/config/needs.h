// What the configuration cycle calls in the agent's other areas: the
// enumeration, the launch and the properties sheet through their own
// headers, and the agent program's calls declared here (the program sits
// above the cycle). The cycle's tests give doubles for all of them.
#pragma once

#include "agent/dialogs/dialogs.h"
#include "agent/launch/launch.h"
#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"
#include "agent/shell/enumeration/enumeration.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl {

// --- The agent program (start-up, command line, controller) ---------------------
// Sets the named event and its copies.
void SignalAgentEvent(const char16_t* name);
// Creates, re-periods or kills the two refresh timers.
void SetRefreshTimers(AgentState* state, int enable);
// The status popup for 5000 ms; nothing when the body string is empty.
void ShowStatusPopup(AgentState* state, uint32_t titleId, uint32_t bodyId);
void TerminateNoConfig(AgentState* state);
// The logoff work of WM_AGENT_LOGOFF, without destroying the window.
void AgentLogoff(AgentState* state);
// Posts the stop request (StopMainDispatcher) to the main thread.
void PostStopMainDispatcher();
// The "-nologon" start flag: read, and cleared by the logon step.
int SkipNextLogonFlag();
void ClearSkipNextLogonFlag();

}  // namespace kvl
