// What the configuration cycle calls in the agent's other areas. Each is
// provided by the area named beside it; the cycle's tests give doubles.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"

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

// --- The enumeration -----------------------------------------------------------
void EnumerateApps(AgentState* state);
// The walk callbacks that make the cached application set's entries again.
int OnCachedApp(void* state, void* descriptor, PortalError* error);
int CollectAppNamesCallback(uintptr_t context, CookieSpans* spans, int reserved);

// --- The launch ---------------------------------------------------------------------
// Non-zero when the launch is under way (the context then belongs to it).
int Applnch_OpenLaunchFile(const char* path, AgentContext* context);

// --- The dialogs -------------------------------------------------------------------
// The properties sheet: 0 nothing changed, bit 0 display settings, bit 4 server.
int ShowProperties(void* moduleInstance, ce::HWND window, AgentContext* context);

}  // namespace kvl
