// Functions of the agent's other areas that the shell's libraries call.
// Until an area's library is linked into hubagent its functions answer "not
// available" here: they do nothing, never report success. Each block goes
// when its area's library arrives.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"

namespace kvl {

// --- Application entries (agent/entries), called by the enumeration ---------------

void CreateMenuEntries(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);
void CreateDesktopEntries(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor);
void CreateWbtAppEntry(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);

}  // namespace kvl
