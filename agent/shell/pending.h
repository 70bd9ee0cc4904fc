// Functions of the agent's other areas that the shell calls. Until an area's
// library is linked into hubagent its functions answer "not available" here:
// they do nothing and report failure, never success. Each block goes when its
// area's library arrives.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl {

// --- Enumeration and reconnect flows ---------------------------------------------------

void EnumerateApps(AgentState* state);
void ReconnectApps(AgentState* state);
void HandleForwardedCommandLine(ce::HWND window, const char* line, int fromCopyData,
                                AgentState* state);
// The walk callbacks that make the cached application set's entries again.
int OnCachedApp(void* state, void* descriptor, PortalError* error);
int CollectAppNamesCallback(uintptr_t context, CookieSpans* spans, int reserved);

// --- Launch (agent/launch) -------------------------------------------------------------

// Non-zero when the launch is under way.
int Applnch_OpenLaunchFile(const char* path, AgentContext* context);

}  // namespace kvl
