// Functions of the agent's other areas that the shell calls. Until an area's
// library is linked into hubagent its functions answer "not available" here:
// they do nothing and report failure, never success. Each block goes when its
// area's library arrives.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/runtime/threads.h"

#include <ce/user.h>

namespace kvl {

// --- Configuration cycle, published settings and logon (agent/shell/config) ---------

// Starts a configuration download with its completion; does nothing unless idle.
void RunConfigCycle(AgentState* state, int forceServerDialog);
// 1 when logged on (before or now), 0 otherwise.
int EnsureLoggedOn(AgentState* state);
// Runs the properties sheet and applies its result.
void ShowAgentProperties(AgentState* state);
// Completion of the refresh timer's configuration download (a ConfigCompletion).
void RefreshConfigDone(void* state, int success);
void ClearUnsavedPassword();
// Sets the process-wide re-read-requested flag that the download's completion
// reads and clears.
void RequestConfigReread();
void WriteSettingsDefaults();
// The free-standing launch of a launch file given to a first instance: 4
// while it runs, 0 when it cannot start.
int StartFreeStandingLaunch(ce::HINSTANCE instance, DispatchThread* uiThread, char* path);

// --- Enumeration and reconnect flows ---------------------------------------------------

void EnumerateApps(AgentState* state);
void ReconnectApps(AgentState* state);
void HandleForwardedCommandLine(ce::HWND window, const char* line, int fromCopyData,
                                AgentState* state);

// --- Launch (agent/launch) -------------------------------------------------------------

// Non-zero when the launch is under way.
int Applnch_OpenLaunchFile(const char* path, AgentContext* context);

}  // namespace kvl
