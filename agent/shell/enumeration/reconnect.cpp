// The reconnect: the request for the user's active or disconnected sessions,
// the queue its answer fills (pushed at the head, so the sessions run last in
// first out), and the launch of the queued sessions at the end.
#include "agent/shell/enumeration/enumeration.h"

#include "agent/entries/entries.h"
#include "agent/portal/exchanges.h"
#include "agent/runtime/services.h"
#include "agent/runtime/threads.h"
#include "agent/shell/enumeration/internal.h"
#include "agent/shell/enumeration/needs.h"

#include "common/strings/compare.h"

#include <algorithm>
#include <cstring>

namespace kvl {
namespace {

using namespace enumeration;

// A sentinel in place of a list head, not an entry. It must never be dereferenced or freed, so
// code that walks or extends the queue tests for it first.
ReconnectQueueEntry* const kErrorMarker =
    reinterpret_cast<ReconnectQueueEntry*>(kReconnectQueueErrorMarker);

bool queueMarkedFailed(const AgentState* state) { return state->reconnectQueue == kErrorMarker; }

// Drops the queued entries (none behind the error marker).
void emptyQueue(AgentState* state) {
  ReconnectQueueEntry* entry = queueMarkedFailed(state) ? nullptr : state->reconnectQueue;
  while (entry != nullptr) {
    // The link is read before the entry is freed, since the entry holds it.
    ReconnectQueueEntry* next = entry->next;
    RuntimeFree(entry);
    entry = next;
  }
  state->reconnectQueue = nullptr;
}

// The choice hangs on reconnectAtLogon, so that flag has to keep its value until the request is
// built. It is cleared only in the completion, or in ReconnectApps when nothing was sent.
const ReconnectSettings& chosenSettings(const AgentState* state) {
  const AgentConfig& config = state->context.configuration;
  return state->reconnectAtLogon ? config.reconnectFromLogon : config.reconnectFromButton;
}

// Sends the request; false when it could not be sent (the user was told).
bool sendReconnect(AgentState* state) {
  AgentContext& context = state->context;
  const AgentConfig& config = context.configuration;
  const ReconnectSettings& settings = chosenSettings(state);
  char clientName[256];
  GetClientName(clientName, sizeof clientName);
  // The disconnected setting is dereferenced unchecked because ReconnectApps has already ruled out
  // null. The active setting may be null and then goes out as 0.
  const ReconnectRequestParams params{*settings.disconnected,
                                      settings.active ? *settings.active : 0,
                                      clientName,
                                      "win32",
                                      "vex30",
                                      requestCredentials(config, true)};
  char* backup = nullptr;
  const char* address =
      requestAddress(config, config.reconnectUrl, config.reconnectSmartcardUrl, &backup);
  // A marker left by a failed exchange that had no completion goes first.
  if (queueMarkedFailed(state)) state->reconnectQueue = nullptr;
  // A null address counts as not sent. Once sent, the outcome comes back through the two
  // callbacks, with the state as their context.
  const bool sent =
      address != nullptr && ReconnectSessions(kMainThread, kPool1, address, &params, &context,
                                              state, OnReconnectResult, OnReconnectComplete) != 0;
  // Freed only after the call, because address may point into this string.
  if (backup != nullptr) RuntimeFree(backup);
  if (sent) return true;
  showMessage(state, kReconnectCaption, kAbsentString, ce::MB_ICONEXCLAMATION);
  forceFreshLogon(state, true);
  // forceFreshLogon returns early on a backup server and leaves idle at 0, so it is set here for
  // both cases.
  context.idle = 1;
  return false;
}

}  // namespace

void ReconnectApps(AgentState* state) {
  if (state == nullptr) return;
  AgentContext& context = state->context;
  const ReconnectSettings& settings = chosenSettings(state);
  const uint32_t* method = context.configuration.logon.logonMethod;
  // A missing logon method counts as not anonymous. With idle at 0 no request starts, and control
  // drops to the signal at the end.
  if (settings.disconnected != nullptr && *settings.disconnected != 0 &&
      (method == nullptr || *method != kLogonAnonymous) && context.idle != 0) {
    // Claimed before the logon step and held until OnReconnectComplete. Each path that sends
    // nothing has to set it back to 1, or later reconnects would be skipped.
    context.idle = 0;
    if (EnsureLoggedOn(state) == 0)
      context.idle = 1;
    else if (sendReconnect(state))
      return;  // the completion finishes the work
  }
  // Reached only when no request went out, so no completion will signal the event or clear the
  // flag.
  SignalAgentEvent(kEventEnabled);
  state->reconnectAtLogon = 0;
}

int OnReconnectResult(void* s, void* d, PortalError* error) {
  auto* state = static_cast<AgentState*>(s);
  if (state == nullptr) return 0;
  if (error != nullptr) {
    if (error->code != 0) {
      // This error leaves the queue unmarked, so sessions queued before it are still launched by
      // the completion.
      if (StrICmpMb(error->errorId, kReconnectIncompleteId) == 0) {
        showMessage(state, kReconnectCaption, ReconnectErrorIdToMessage(error->errorId),
                    ce::MB_ICONINFORMATION);
        SignalAgentEvent(kEventEnabled);
        return 0;
      }
      HandlePortalError(state, error, kPortalErrorKindReconnect);
      emptyQueue(state);
      // Set after emptyQueue, which resets the head to null. From here QueueReconnect refuses
      // further sessions, and the completion sees that the exchange failed.
      state->reconnectQueue = kErrorMarker;
    }
    SignalAgentEvent(kEventEnabled);
    return 0;
  }
  const auto* descriptor = static_cast<const AppDataDescriptor*>(d);
  // The size is checked before the cast, so a record of another size is ignored.
  if (descriptor != nullptr && descriptor->record != nullptr &&
      descriptor->recordSize == kReconnectSessionSize)
    QueueReconnect(state, static_cast<const ReconnectSession*>(descriptor->record));
  return 0;
}

void QueueReconnect(AgentState* state, const ReconnectSession* session) {
  // After a reported error the queue takes nothing more.
  if (state == nullptr || session == nullptr || queueMarkedFailed(state)) return;
  void* block = nullptr;
  // Without memory this session is left out and the others still run.
  if (RuntimeCalloc(sizeof(ReconnectQueueEntry), &block) != RT_OK) return;
  auto* entry = static_cast<ReconnectQueueEntry*>(block);
  // At most size minus one bytes are copied and no terminator is written, so the name relies on a
  // zero-filled block.
  const size_t length = strnlen(session->inName, sizeof entry->inName - 1);
  std::memcpy(entry->inName, session->inName, length);
  entry->clientType = session->clientType;
  entry->hostId = session->hostId;
  entry->sessionId = session->sessionId;
  // Sessions arriving as A, B, C leave the list as C, B, A.
  entry->next = state->reconnectQueue;
  state->reconnectQueue = entry;
}

void OnReconnectComplete(void* s) {
  auto* state = static_cast<AgentState*>(s);
  if (state == nullptr) return;
  state->context.idle = 1;
  state->reconnectAtLogon = 0;
  // The user has already been told of the error, so neither a launch nor the "no sessions" message
  // follows. Clearing the marker lets the next query fill the queue.
  if (queueMarkedFailed(state)) {
    state->reconnectQueue = nullptr;
    state->reconnectRequested = 0;
    SignalAgentEvent(kEventEnabled);
    return;
  }
  if (state->reconnectQueue != nullptr)
    RunQueuedReconnects(state);
  else if (state->reconnectRequested)
    showMessage(state, kNoSessionsCaption, kNoSessionsText, ce::MB_ICONINFORMATION);
  // Cleared only after the test above, which limits the "no sessions" message to a reconnect that
  // was requested.
  state->reconnectRequested = 0;
  SignalAgentEvent(kEventEnabled);
}

void RunQueuedReconnects(AgentState* state) {
  if (state == nullptr) return;
  ReconnectQueueEntry* entry = queueMarkedFailed(state) ? nullptr : state->reconnectQueue;
  // The list is detached before the launches, so an entry queued meanwhile starts a new list
  // instead of linking to ones being freed.
  state->reconnectQueue = nullptr;
  while (entry != nullptr) {
    ReconnectQueueEntry* next = entry->next;
    // Entries of other client types are freed without a launch.
    if (entry->clientType == kClientTypeVex30)
      Applnch_GetVEXFileUsingInName2(&state->context, entry->inName, nullptr, entry->hostId,
                                     entry->sessionId,
                                     FindAppNameNode(&state->context, entry->inName), nullptr, 0);
    RuntimeFree(entry);
    entry = next;
  }
  SignalAgentEvent(kEventEnabled);
}

}  // namespace kvl
