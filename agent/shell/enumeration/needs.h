// What the enumeration and reconnect flows call in the agent's other areas:
// the logon step, the application entries and the launch through their own
// headers, and the agent program's calls declared here (the program sits
// above the flows). The flows' tests give doubles for all of them.
#pragma once

#include "agent/entries/entries.h"
#include "agent/launch/launch.h"
#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"
#include "agent/shell/config/config.h"

#include <cstdint>

namespace kvl {

// --- The agent program (start-up, controller, status popup) ------------------------
// Sets the named event and its copies.
void SignalAgentEvent(const char16_t* name);
// The status popup for 5000 ms; nothing when the body string is empty.
void ShowStatusPopup(AgentState* state, uint32_t titleId, uint32_t bodyId);
// The "-nologon" start flag.
int SkipNextLogonFlag();
// Waits for the handle, at most boundMs, while the controller answers what
// other processes send it; the work they ask for waits until this returns.
// The platform's wait result (WAIT_OBJECT_0 once the handle is signalled).
uint32_t WaitWhileAnswering(void* handle, uint32_t boundMs);

}  // namespace kvl
