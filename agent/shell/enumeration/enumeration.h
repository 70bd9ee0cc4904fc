// The controller's side of the two portal exchanges that list things for the
// user: the enumeration of the published applications (logon, request, the
// per-application callback that makes the entries, the completion that
// commits them) and the query for sessions to reconnect (queued, launched
// last in first out). Both share one error handler: the portal's message,
// failover to backup servers, a fresh logon after credential errors. Also the
// "-launch" lines other instances forward, the application-name list that
// launches look up, and the client name sent in requests.
//
// EnumerateApps, ReconnectApps and HandleForwardedCommandLine run on the UI
// thread; the callbacks and completions on the main thread.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/responses.h"
#include "agent/runtime/resource_parts.h"

#include <cstddef>
#include <cstdint>

namespace kvl {

// Kinds of HandlePortalError.
constexpr int kPortalErrorKindReconnect = 0;
constexpr int kPortalErrorKindEnumeration = 1;

// The reconnect error that is only told, never retried.
inline constexpr const char* kReconnectIncompleteId = "workspace-reconnect-incomplete";

// A forwarded launch that comes within this time of the last request for the
// same content keeps that request's timing.
constexpr uint64_t kForwardedLaunchWindowMs = 5000;

// How long the UI thread waits for an enumeration's completion before it goes
// on without it (the completion then runs unobserved). The exchange itself
// ends sooner, at the HTTP service's deadline; meanwhile the controller
// keeps answering other programs.
constexpr uint32_t kEnumerationWaitMs = 600000;
// Enumerations that could not be sent, in a row, after which the user is told
// instead of being asked to log on once more.
constexpr uint32_t kEnumerationSendAttempts = 3;

void EnumerateApps(AgentState* state);
// AppDataCallbacks: the context is the AgentState; 0 always.
int OnEnumeratedApp(void* state, void* descriptor, PortalError* error);
int OnCachedApp(void* state, void* descriptor, PortalError* error);
void OnEnumerationComplete(void* state);
int CollectAppNamesCallback(uintptr_t context, CookieSpans* spans, int flag);
void HandlePortalError(AgentState* state, const PortalError* error, int kind);

void ReconnectApps(AgentState* state);
int OnReconnectResult(void* state, void* descriptor, PortalError* error);
void OnReconnectComplete(void* state);
void RunQueuedReconnects(AgentState* state);
void QueueReconnect(AgentState* state, const ReconnectSession* session);

int HandleForwardedCommandLine(void* window, const char* line, int flag, AgentState* state);

// 1 when the name is in the node (added or already there); 0 for a null
// argument or when no memory is left.
int AddNameToAppNode(AppNameNode* node, const char* name);
// "ClientName" of HKLM "Software\Korvel\VEX Client", else the host name, else
// empty; at most 20 characters (capacity of at least 21 bytes).
void GetClientName(char* buffer, size_t capacity);

// The strings of the enumeration and reconnect flows.
extern const AgentResourcePart kEnumerationResources;

namespace detail {
// Test support: the UI thread's wait bound, and the count of unsent
// enumerations forgotten between tests.
void setEnumerationWaitMs(uint32_t milliseconds);
void resetEnumerationFlows();
}  // namespace detail

}  // namespace kvl
