// What the enumeration and reconnect flows call in the agent's other areas,
// declared by the names those areas give them. Each is provided by the area
// named beside it; the flows' tests give doubles.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"

#include <cstdint>

namespace kvl {

// --- The agent program (start-up, controller, status popup) ------------------------
// Sets the named event and its copies.
void SignalAgentEvent(const char16_t* name);
// The status popup for 5000 ms; nothing when the body string is empty.
void ShowStatusPopup(AgentState* state, uint32_t titleId, uint32_t bodyId);
// The "-nologon" start flag.
int SkipNextLogonFlag();

// --- The configuration cycle (logon) ------------------------------------------------
// 1 when logged on (before or now), 0 otherwise.
int EnsureLoggedOn(AgentState* state);
// 1 for a credential failure's message id, or when the configuration has no
// user name.
int IsCredentialError(AgentState* state, uint32_t messageId);
// Empties the stored password unless the user chose to save it.
void ClearUnsavedPassword();

// --- The application entries ----------------------------------------------------------
void CreateMenuEntries(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);
void CreateDesktopEntries(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor);
void CreateWbtAppEntry(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);

// --- The launch ---------------------------------------------------------------------
// The cookie callback: a server-preference cookie becomes a node of the
// agent's application-name list, handed back in the spans.
int CollectAppNames(uintptr_t agent, CookieSpans* spans, int reserved);
void Applnch_GetVEXFileUsingInName2(AgentContext* agent, const char* name, const char* parameters,
                                    uint32_t hostId, uint32_t sessionId,
                                    const AppNameNode* serverPreference,
                                    const uint32_t* clientTypes, uint32_t clientTypeCount);
void Applnch_LaunchByName(AgentContext* agent, const char* name, const char* parameters,
                          const AppNameNode* serverPreference, const uint32_t* clientTypes,
                          uint32_t clientTypeCount);

}  // namespace kvl
