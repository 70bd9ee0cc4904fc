// The session record: creation, the FINISH exchange that closes a session,
// and destruction.
#include "libs/zrpcore/core.h"

#include <cstdlib>

namespace zrp {

namespace {

// The engine mask is zero, so a close is accepted from inside an engine callback such as
// UPSessionClosing, while a call from inside any service callback is refused as re-entry.
constexpr EntryPoint kCloseSession = {
    "ZrpCloseSession", "ZrpCloseSession called with invalid session handle.\n",
    "ZrpCloseSession illegally re-entered.\n", 0, kAnyServiceSlot};

// Destruction is refused while any callback of the session runs, into the
// engine as well as into a service: the caller would return into a freed
// record.
constexpr EntryPoint kDestroySession = {
    "ZrpDestroySession", "ZrpDestroySession called with invalid session handle.\n",
    "ZrpDestroySession illegally re-entered.\n", kAnyEngineWord, kAnyServiceSlot};

// Releases one service's entry, including an entry whose capability list was not created. The
// items are freed before the list because the walk needs its nodes. The service pointer belongs to
// the binding's list, which outlives the session, so it is left alone.
void freeSessionService(SessionService* entry) {
  if (entry->capabilities != nullptr) {
    for (ListNode* node = entry->capabilities->head; node != nullptr; node = node->next)
      std::free(node->item);
    listDestroy(entry->capabilities);
  }
  std::free(entry);
}

}  // namespace

// Accepts a half-built record: calloc left every pointer not yet set at null, so ZrpCreateSession
// can use this after any failed step. It frees memory only. Unregistering the handle, stopping
// timers and handing back the retransmit chain must be done by the caller beforehand.
void freeSession(ZrpSession* session) {
  if (session->services != nullptr) {
    for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
      freeSessionService(static_cast<SessionService*>(node->item));
    }
    listDestroy(session->services);
  }
  if (session->channels != nullptr) {
    for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
      freeChannel(static_cast<ZrpChannel*>(node->item));
    }
    listDestroy(session->channels);
  }
  // These four may still be null, for which free does nothing, so they need no tests like those
  // for the lists above.
  std::free(session->forwardBlocks);
  std::free(session->additionalProtocol);
  std::free(session->keptBlocks);
  std::free(session->body);
  session->validMark = kFreedMark;
  std::free(session);
}

// Builds the record in steps and hands it out only at the end: *out is null from the first check
// until everything has succeeded, including each service's ServiceSessionCreated. A failure at any
// step releases what was built so far.
ZrpStatus ZrpCreateSession(uint32_t kind, ZrpCreateSessionParameters* parameters,
                           ZrpSession** out) {
  trace(nullptr, kTraceDetail, "ZrpCreateSession entered.\n");
  ZrpStatus status = ZRP_STATUS_SUCCESS;
  ZrpSession* session = nullptr;
  // Every return goes through this lambda, so the exit line is traced with the status the caller
  // really gets.
  auto finish = [&](ZrpStatus result) {
    trace(nullptr, kTraceDetail, "ZrpCreateSession exiting with status: 0x%x.\n", result);
    return result;
  };
  if (out == nullptr) return finish(ZRP_STATUS_INVALID_PARAMETER);
  *out = nullptr;
  // Relies on the client kind being the largest accepted value. The switch below depends on this
  // check, because its default branch treats whatever is neither server nor forwarding as a
  // client.
  if (kind > ZRP_SESSION_KIND_CLIENT) return finish(ZRP_STATUS_INVALID_PARAMETER);

  session = static_cast<ZrpSession*>(std::calloc(1, sizeof(ZrpSession)));
  if (session == nullptr) return finish(ZRP_STATUS_OUT_OF_MEMORY);
  switch (kind) {
    case ZRP_SESSION_KIND_SERVER:
      session->serverFlag = 1;
      // Only a server starts at 1; the other kinds keep the zero from calloc.
      session->nextChannelId = 1;
      session->state = ZRP_STATE_SERVER_CREATED;
      break;
    case ZRP_SESSION_KIND_FORWARDING:
      session->state = ZRP_STATE_FORWARDER_CREATED;
      break;
    default:
      session->state = ZRP_STATE_CLIENT_CREATED;
      break;
  }
  session->validMark = kValidMark;
  session->openTimeout = kDefaultTimeout;
  session->closeTimeout = kDefaultTimeout;
  if (parameters != nullptr) {
    // A zero timeout means "not given" and keeps the default. With openTimeout 0 and closeTimeout
    // 500, only the close timeout changes.
    if (parameters->openTimeout != 0) session->openTimeout = parameters->openTimeout;
    if (parameters->closeTimeout != 0) session->closeTimeout = parameters->closeTimeout;
  }
  // A new session first waits for the peer's signature, so the first read is exactly that long.
  session->bytesExpected = sizeof kSignature;
  session->receivedCounter = 1;
  session->oldestRetained = 1;
  session->retransmitLimit = kDefaultRetransmitLimit;
  session->bodyCapacity = kBodyBufferSize;
  session->body = static_cast<uint8_t*>(std::malloc(kBodyBufferSize));
  // From here each step runs only if the earlier ones succeeded, which leaves one cleanup for all
  // three allocations.
  if (session->body == nullptr) status = ZRP_STATUS_OUT_OF_MEMORY;
  if (!ZrpFailed(status)) status = listCreate(&session->services);
  if (!ZrpFailed(status)) status = listCreate(&session->channels);
  if (ZrpFailed(status)) {
    freeSession(session);
    return finish(status);
  }
  // Service callbacks receive the handle, so it is live from here on.
  if (!registerSession(session)) {
    freeSession(session);
    return finish(ZRP_STATUS_OUT_OF_MEMORY);
  }
  if (binding().services != nullptr) {
    // Each loaded service gets its own entry, in binding order. A failing callback ends the loop
    // through the condition, so later services never hear of this session.
    for (ListNode* node = binding().services->head; node != nullptr && !ZrpFailed(status);
         node = node->next) {
      auto* entry = static_cast<SessionService*>(std::calloc(1, sizeof(SessionService)));
      if (entry == nullptr) {
        status = ZRP_STATUS_OUT_OF_MEMORY;
        break;
      }
      entry->service = static_cast<ZrpLoadedService*>(node->item);
      status = listCreate(&entry->capabilities);
      // Ownership moves with the append. Until it succeeds the entry must be freed here;
      // afterwards freeSession frees it through the list, so a failure of the callback below must
      // not free it again.
      if (!ZrpFailed(status)) status = listAppend(session->services, entry);
      if (ZrpFailed(status)) {
        freeSessionService(entry);
        break;
      }
      status = callService(session, entry->service, &ZrpServiceCallbackTable::ServiceSessionCreated,
                           kServiceSessionCreated);
    }
  }
  // The handle is taken out of the live set before its memory goes, so that a later liveness test
  // cannot accept a freed record.
  if (ZrpFailed(status)) {
    unregisterSession(session);
    freeSession(session);
    return finish(status);
  }
  *out = session;
  trace(session, kTraceEvent, "Creating a session of type %d.\n", static_cast<int>(kind));
  return finish(ZRP_STATUS_SUCCESS);
}

// Sends a FINISH message with a two-byte body, close type then service status. It changes no
// session state, so the callers decide when the state moves: ZrpCloseSession before the request
// goes out, receiveFinishRequest after its sends.
ZrpStatus sendFinish(ZrpSession* session, uint8_t command, uint8_t closeType,
                     uint8_t serviceStatus) {
  trace(session, kTraceEvent,
        command == ZRP_FINISH_REQUEST ? "Sending ZRP_FINISH_REQUEST message with close type %d.\n"
                                      : "Sending ZRP_FINISH_RESPONSE message with close type %d.\n",
        closeType);
  ZrpBuffer* buffer = nullptr;
  ZrpStatus status = startMessage(session, 2, command, false, false, &buffer);
  if (ZrpFailed(status)) return status;
  *buffer->dataEnd++ = closeType;
  *buffer->dataEnd++ = serviceStatus;
  status = sendMessage(session, buffer);
  // The buffer goes back to the engine whether or not the send worked. If both calls fail, the
  // send's status is the one reported.
  ZrpStatus freed = engineFreeChain(session, buffer);
  return ZrpFailed(status) ? status : freed;
}

// Starts the close from this side. The services are told first, then the state moves, the request
// is sent and the close timer is armed. The rest of the exchange happens in receiveFinishResponse
// and receiveFinishRequest, in whichever order the peer's messages arrive.
ZrpStatus ZrpCloseSession(ZrpSession* handle, uint32_t closeType, uint32_t serviceStatus) {
  return runEntry(kCloseSession, handle, [&](ZrpSession* session) -> ZrpStatus {
    if (session->state != ZRP_STATE_OPEN) {
      trace(session, kTraceFault, "ZrpCloseSession called when session is not in a valid state.\n");
      return ZRP_STATUS_INVALID_STATE;
    }
    if (closeType > 1) {
      trace(session, kTraceFault, "ZrpCloseSession called with invalid Close Type.\n");
      return ZRP_STATUS_INVALID_PARAMETER;
    }
    // Runs while the session is still open, so a service that fails here stops the close before
    // the state changes or anything is sent.
    ZrpStatus status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionClosing,
                                      kServiceSessionClosing, true);
    if (ZrpFailed(status)) return status;
    session->state = ZRP_STATE_FINISH_SENT;
    // Only the low byte of the service status travels: 0x1FF is sent as 0xFF.
    status = sendFinish(session, ZRP_FINISH_REQUEST, static_cast<uint8_t>(closeType),
                        static_cast<uint8_t>(serviceStatus & 0xFF));
    if (ZrpFailed(status)) return status;
    // Kept for the peer's own request: receiveFinishRequest grants close type 1 only if this value
    // is nonzero.
    session->closeType = closeType;
    // Without its close timer a stalled exchange would never end: the
    // timer's failure is the call's.
    return armTimer(session, Timer::Close);
  });
}

// Ends the session in a fixed order: refuse bad or re-entrant calls, tell the services, cut the
// partner link, return what the engine holds, unregister, free. Any state is accepted, so a
// session can be destroyed without being closed first.
ZrpStatus ZrpDestroySession(ZrpSession* handle) {
  trace(nullptr, kTraceDetail, "ZrpDestroySession entered.\n");
  if (handle == nullptr || !isLiveSession(handle)) {
    trace(nullptr, kTraceFault, "ZrpDestroySession called with invalid session handle.\n");
    trace(nullptr, kTraceDetail, "ZrpDestroySession exiting with status: 0x%x.\n",
          ZRP_STATUS_INVALID_PARAMETER);
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  ZrpSession* session = handle;
  if ((session->engineMask & kDestroySession.refusedEngineMask) != 0 ||
      (session->serviceMask & kDestroySession.refusedServiceMask) != 0) {
    trace(session, kTraceFault, "%s", kDestroySession.reenteredLine);
    trace(session, kTraceDetail, "ZrpDestroySession exiting with status: 0x%x.\n",
          ZRP_STATUS_REENTERED);
    return ZRP_STATUS_REENTERED;
  }
  ZrpStatus status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionDestroyed,
                                    kServiceSessionDestroyed, false);
  // The record survives a failing service, and the handle stays valid for another attempt. A fatal
  // failure also marks the session dead.
  if (ZrpFailed(status)) {
    if (ZrpFatal(status)) session->state = ZRP_STATE_DEAD;
    trace(session, kTraceDetail, "ZrpDestroySession exiting with status: 0x%x.\n", status);
    return status;
  }
  trace(session, kTraceEvent, "Destoying ZRP session.\n");
  // A forwarding partner must not reach this record any more.
  if (session->partner != nullptr && isLiveSession(session->partner) &&
      session->partner->partner == session) {
    // The liveness test precedes the first read through the partner pointer, since that record may
    // have been freed earlier. Comparing the back pointer leaves a partner alone if it is now
    // paired with another session.
    session->partner->partner = nullptr;
  }
  // Engine-held resources go back first, while the handle is still live.
  (void)engineFreeChain(session, session->retransmitHead);
  // Both ends are cleared because the record stays reachable through its handle until it is
  // unregistered below, and the chain is already gone.
  session->retransmitHead = session->retransmitTail = nullptr;
  (void)stopTimer(session, Timer::KeepAlive);
  (void)stopTimer(session, Timer::Open);
  (void)stopTimer(session, Timer::Close);
  unregisterSession(session);
  freeSession(session);
  // Traced without a session, because the record no longer exists.
  trace(nullptr, kTraceDetail, "ZrpDestroySession exiting with status: 0x%x.\n",
        ZRP_STATUS_SUCCESS);
  return ZRP_STATUS_SUCCESS;
}

// Checks what UPSessionClosing left behind. Still open means the engine did not close its side;
// FINISH_SENT means it called ZrpCloseSession inside the callback. Any other state cannot be
// continued from and is fatal.
ZrpStatus afterEngineClosedInside(ZrpSession* session) {
  if (session->state == ZRP_STATE_OPEN || session->state == ZRP_STATE_FINISH_SENT)
    return ZRP_STATUS_SUCCESS;
  trace(session, kTraceFault, "The session left the open state during an engine callback.\n");
  return ZRP_STATUS_FATAL_STATE;
}

// Answers the peer's request from one of three states. From OPEN it sends the response and its own
// request, then waits for the peer's response. From FINISH_SENT both requests crossed, so it only
// answers and waits. From AWAITING_PEER_FINISH the peer's response is already in, so the answer
// completes the close.
ZrpStatus receiveFinishRequest(ZrpSession* session, const uint8_t* body, uint16_t length,
                               ZrpBuffer*) {
  trace(session, kTraceEvent, "Received ZRP_FINISH_REQUEST message.\n");
  // Held from entry because UPSessionClosing may change session->state. The last branch must judge
  // by the state in which the message arrived.
  const uint32_t state = session->state;
  if (state != ZRP_STATE_OPEN && state != ZRP_STATE_FINISH_SENT &&
      state != ZRP_STATE_AWAITING_PEER_FINISH) {
    trace(session, kTraceFault,
          "ZRP_FINISH_REQUEST message received when session was in an invalid state..\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  // Only a minimum is required; bytes after the first two are ignored.
  if (length < 2) {
    trace(session, kTraceFault, "ZRP_FINISH_REQUEST message too short.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  const uint8_t asked = body[0];
  const uint8_t peerServiceStatus = body[1];
  if (asked > 1) {
    trace(session, kTraceFault, "ZRP_FINISH_REQUEST message contained an invalid close type.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  uint32_t result = 0;
  ZrpStatus status = ZRP_STATUS_SUCCESS;
  // The peer starts the close only while this side has not: the engine may
  // close its side from inside UPSessionClosing, and the exchange then goes
  // on from the state that close left.
  bool peerStarts = state == ZRP_STATE_OPEN;
  if (peerStarts) {
    // Preset so that a callback that writes nothing counts as declining close type 1.
    uint32_t answer = 0;
    status =
        callEngine(session, &ZrpUserProgramTable::UPSessionClosing, kUPSessionClosing,
                   static_cast<uint32_t>(asked), &answer, static_cast<uint32_t>(peerServiceStatus));
    if (ZrpFailed(status)) return status;
    status = afterEngineClosedInside(session);
    if (ZrpFailed(status)) return status;
    if (session->state == ZRP_STATE_OPEN) {
      // Close type 1 needs both sides: asked 1 with answer 1 gives 1, while asked 1 with answer 0,
      // or asked 0 with answer 1, gives 0.
      result = (asked == 1 && answer == 1) ? 1 : 0;
      status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionClosing,
                              kServiceSessionClosing, true);
      if (ZrpFailed(status)) return status;
      // This side has not called ZrpCloseSession, which would have armed the timer, so it is armed
      // here to bound the wait for the peer's response.
      status = armTimer(session, Timer::Close);
      if (ZrpFailed(status)) return status;
    } else {
      // ZrpCloseSession, called inside the callback, tells the services, sends this side's request
      // and arms the timer itself, so none of that is repeated.
      peerStarts = false;
    }
  }
  // The stored type is what this side asked for, already lowered to 0 if the peer's response
  // declined it. Stored 1 and asked 1 give 1; stored 0 and asked 1 give 0.
  if (!peerStarts) result = session->closeType != 0 ? asked : 0;
  status = sendFinish(session, ZRP_FINISH_RESPONSE, static_cast<uint8_t>(result), 0);
  if (ZrpFailed(status)) return status;
  // The peer is then in FINISH_SENT: the response takes it to AWAITING_PEER_FINISH, and this
  // request completes its side.
  if (peerStarts) {
    status = sendFinish(session, ZRP_FINISH_REQUEST, static_cast<uint8_t>(result), 0);
    if (ZrpFailed(status)) return status;
  }
  session->closeType = result;
  if (state == ZRP_STATE_AWAITING_PEER_FINISH) {
    // The exchange is complete: the close timer that bounded it is done.
    status = stopTimer(session, Timer::Close);
    if (ZrpFailed(status)) return status;
    status = callEngine(session, &ZrpUserProgramTable::UPSessionClosed, kUPSessionClosed, result);
    if (ZrpFailed(status)) return status;
    status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionClosed,
                            kServiceSessionClosed, true);
    if (ZrpFailed(status)) return status;
    status = enterClosed(session);
    if (ZrpFailed(status)) return status;
  } else {
    session->state = ZRP_STATE_AWAITING_FINISH_RESPONSE;
  }
  return ZRP_STATUS_SUCCESS;
}

// Takes the peer's answer to this side's request. If the peer's own request is still to come, the
// session only moves on to wait for it; if that request was already answered, this message ends
// the session.
ZrpStatus receiveFinishResponse(ZrpSession* session, const uint8_t* body, uint16_t length,
                                ZrpBuffer*) {
  trace(session, kTraceEvent, "Received ZRP_FINISH_RESPONSE message.\n");
  const uint32_t state = session->state;
  if (state != ZRP_STATE_FINISH_SENT && state != ZRP_STATE_AWAITING_FINISH_RESPONSE) {
    trace(session, kTraceFault,
          "ZRP_FINISH_RESPONSE message when session was in an invalid state.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  if (length < 2) {
    trace(session, kTraceFault, "ZRP_FINISH_RESPONSE message too short.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  const uint8_t closeType = body[0];
  if (closeType > 1) {
    trace(session, kTraceFault, "ZRP_FINISH_RESPONSE message an contained invalid close type.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  if (state == ZRP_STATE_FINISH_SENT) {
    session->state = ZRP_STATE_AWAITING_PEER_FINISH;
    // A response can lower the type but not raise it: asked 1 and answered 0 leaves 0, asked 0 and
    // answered 1 stays 0. The close timer keeps running, since the peer's request is still due.
    if (closeType != 1) session->closeType = 0;
    return ZRP_STATUS_SUCCESS;
  }
  ZrpStatus status = stopTimer(session, Timer::Close);
  if (ZrpFailed(status)) return status;
  status = callEngine(session, &ZrpUserProgramTable::UPSessionClosed, kUPSessionClosed,
                      static_cast<uint32_t>(closeType));
  if (ZrpFailed(status)) return status;
  status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionClosed,
                          kServiceSessionClosed, true);
  if (ZrpFailed(status)) return status;
  trace(session, kTraceEvent, "Session closed.\n");
  return enterClosed(session);
}

ZrpStatus receiveNop(ZrpSession* session, const uint8_t*, uint16_t, ZrpBuffer*) {
  // Its ACK count was applied with the header.
  if (nopAllowed(session)) return ZRP_STATUS_SUCCESS;
  trace(session, kTraceFault, "ZRP_NOP message received when session was in an invalid state..\n");
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

ZrpStatus refuse(ZrpSession* session, const char* line, ZrpStatus status) {
  // The line is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  trace(session, kTraceFault, "%s", line);
  return status;
}

ZrpStatus violation(ZrpSession* session, const char* line) {
  trace(session, kTraceFault, "%s", line);
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

// A null ticket means none was given and is valid. Type 0 with length 0 passes even without bytes;
// type 1, or length 3 with null bytes, is refused.
bool validTicket(const ZrpSecurityTicket* ticket) {
  return ticket == nullptr ||
         (ticket->type == 0 && (ticket->length == 0 || ticket->bytes != nullptr));
}

// Null means no endpoint and is valid. Types 1 and 2 need a nonempty address, while 0 and 3 may be
// empty: {0, 0, null} passes, {1, 0, null} does not, and {0, 3, null} fails for its missing bytes.
bool validEndpoint(const ZrpDestinationEndpoint* endpoint) {
  if (endpoint == nullptr) return true;
  if (endpoint->addressType > 3) return false;
  if (endpoint->length != 0 && endpoint->bytes == nullptr) return false;
  if ((endpoint->addressType == 1 || endpoint->addressType == 2) && endpoint->length == 0)
    return false;
  return true;
}

}  // namespace zrp
