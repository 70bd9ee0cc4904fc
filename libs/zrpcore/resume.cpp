// Suspend and resume of reliable sessions: ZrpSuspendSession, the client's
// ZrpResumeSession, the server's ZrpAcceptResumedSession and the processing
// of a reconnect BIND. A reconnect BIND repeats the capability blocks kept
// from the first BIND and is sized before it is written.
#include "libs/zrpcore/capability.h"

#include <cstring>

namespace zrp {

namespace {

// Carries a reliable session across the loss of its transport. Suspension moves an open session to
// the suspended state; the client then sends a BIND request with its stored ticket and received
// counter, and the server answers through its accept call. Both sides use one builder for the
// message and one parser for the peer's. On a server, the parser runs on a newly created session
// and hands the request to the engine, while the accept call works on the suspended session, which
// holds the counters and unacknowledged messages. Each side ends by freeing the retained messages
// the peer already has and sending the rest again.
constexpr EntryPoint kAcceptResumed = {
    "ZrpAcceptResumedSession", "ZrpAcceptResumedSession called with invalid session handle.\n",
    "ZrpAcceptResumedSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kResume = {"ZrpResumeSession",
                                "ZrpResumeSession called with invalid session handle.\n",
                                "ZrpResumeSession illegally re-entered.\n", kAnyEngineWord, 0};
// Suspension resets the parser: refused while a service slot runs too.
constexpr EntryPoint kSuspend = {
    "ZrpSuspendSession", "ZrpSuspendSession called with invalid session handle.\n",
    "ZrpSuspendSession illegally re-entered.\n", kAnyEngineWord, kAnyServiceSlot};

// Writes and sends a reconnect BIND: the Security Ticket block when given, the
// Reliability block with the reconnect flag, then the kept blocks of the
// first BIND. Its size is counted first, so that a long ticket or many kept
// open requests get a buffer that holds them.
ZrpStatus sendReconnectBind(ZrpSession* session, uint8_t command, const ZrpSecurityTicket* ticket,
                            const ReliabilityBlock& reliability, const char* refusedLine) {
  uint32_t size = kBindHeaderSize;
  if (ticket != nullptr) size += typedBlockSize(ticket->length);
  // The fixed parts add up to 32 bytes, so a reliability block with an 8-byte reconnect ticket
  // counts as 40. This sum has to follow any change to what writeReliability emits, because the
  // buffer is requested with this size.
  size += 2 + 6 + 2 + 8 + 4 + 4 + 1 + 1 + 2 + reliability.ticketLength + 2;
  // Channels without a kept open request, or past the open state, add nothing to the size.
  for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
    auto* channel = static_cast<ZrpChannel*>(node->item);
    if (channel->keptOpenRequest == nullptr || channel->state > kChannelOpen) continue;
    // The varint length prefix takes at most two bytes, so two are enough to read it. A kept
    // request whose length reads 100 adds 104 bytes: two for the prefix, two more, and the body.
    Reader message(channel->keptOpenRequest, channel->keptOpenRequest + 2);
    uint16_t length = 0;
    (void)message.varint(length);
    size += 2 + 2 + length;
  }
  const uint32_t kept = static_cast<uint32_t>(session->keptBlocksEnd - session->keptBlocks);
  size += kept;

  BindBuilder bind;
  ZrpStatus status = bindStart(session, command, bind, size, false);
  if (ZrpFailed(status)) return status;
  if (ticket != nullptr) writeSecurityTicket(session, bind, *ticket);
  writeReliability(session, bind, reliability);
  // The kept blocks go in as raw bytes exactly as stored, so the builder does not count them.
  // Their number is added by hand on the next line, since the receiver walks the blocks by that
  // count.
  if (kept != 0) bind.writer.bytes(session->keptBlocks, kept);
  bind.count = static_cast<uint16_t>(bind.count + session->keptBlockCount);
  // Nothing has been sent yet at this point, so the started buffer is dropped and the call
  // refused. The callers change the session state after this function succeeds, which leaves it
  // suspended here.
  if (!bindFinish(bind)) {
    dropBind(session, bind);
    return refuse(session, refusedLine, ZRP_STATUS_INVALID_PARAMETER);
  }
  trace(session, kTraceEvent,
        command == ZRP_BIND_REQUEST ? "Sending ZRP_BIND_REQUEST message.\n"
                                    : "Sending ZRP_BIND_RESPONSE message.\n");
  return sendBind(session, bind);
}

// The services are told first, while the state is still open, and a failure there leaves the
// session unsuspended. The retransmit queue is not touched by the steps shown here, because a
// later resume needs it to send unacknowledged messages again. The keep-alive timer is stopped
// last, so a failure to stop it is reported with the session already suspended.
ZrpStatus suspendSession(ZrpSession* session) {
  if (session->state != ZRP_STATE_OPEN) {
    return refuse(session,
                  "ZrpSuspendSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!session->reliable) {
    return refuse(session, "ZrpSuspendSession called on an unreliable session.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  ZrpStatus status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionSuspended,
                                    kServiceSessionSuspended, false);
  if (ZrpFailed(status)) return status;
  session->state = ZRP_STATE_SUSPENDED;
  resetReceiveForResume(session);
  return stopTimer(session, Timer::KeepAlive);
}

ZrpStatus resumeSession(ZrpSession* session, ZrpSecurityTicket* ticket, uint16_t* ackParameters) {
  if (session->state != ZRP_STATE_SUSPENDED) {
    return refuse(session,
                  "ZrpResumeSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (session->serverFlag) {
    return refuse(session, "ZrpResumeSession called for a server session.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!validTicket(ticket)) {
    return refuse(session, "ZrpResumeSession called an invalid security ticket.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // A null array or a zero entry selects the default. With {0, 20}, the first value becomes
  // kDefaultAckParameter and the second stays 20.
  uint16_t first =
      ackParameters != nullptr && ackParameters[0] != 0 ? ackParameters[0] : kDefaultAckParameter;
  uint16_t second =
      ackParameters != nullptr && ackParameters[1] != 0 ? ackParameters[1] : kDefaultAckParameter;
  // Both values travel as varints, so anything above kVarintMax could not be encoded.
  if (first > kVarintMax || second > kVarintMax) {
    return refuse(session, "ZrpResumeSession called with an invalid parameter.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // The client offers the ticket stored from the earlier exchange, and its received counter tells
  // the server where retransmission has to start.
  const ReliabilityBlock block = {1,
                                  true,
                                  session->ticketVersion,
                                  session->ticketLength,
                                  session->ticket,
                                  session->receivedCounter,
                                  first,
                                  second};
  ZrpStatus status = sendReconnectBind(session, ZRP_BIND_REQUEST, ticket, block,
                                       "ZrpResumeSession called with an invalid parameter.\n");
  if (ZrpFailed(status)) return status;
  // The state has to be set before the open timer can fire: fireOpen accepts ZRP_STATE_RESUME_SENT
  // but answers the suspended state with a fatal status.
  session->state = ZRP_STATE_RESUME_SENT;
  return armTimer(session, Timer::Open);
}

// Must be called on the suspended session, not on the one that received the reconnect BIND, which
// is in ZRP_STATE_AWAITING_RESUME_ACCEPT. The record needs the peer's nextExpectedSequence as
// reported by UPReconnectRequest, because retransmission starts from it.
ZrpStatus acceptResumedSession(ZrpSession* session, ZrpSecurityTicket* ticket,
                               ZrpReliabilityParameters* reliability) {
  if (session->state != ZRP_STATE_SUSPENDED) {
    return refuse(session,
                  "ZrpAcceptResumedSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!session->serverFlag) {
    return refuse(session, "ZrpAcceptResumedSession called on a client session.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (reliability == nullptr) {
    return refuse(session, "ZrpAcceptResumedSession called with invalid reliability parameters.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!validTicket(ticket)) {
    return refuse(session, "ZrpAcceptResumedSession called an invalid security ticket.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  if (reliability->ticketVersion != 1 && reliability->ticketVersion != 2) {
    return refuse(session,
                  "ZrpAcceptResumedSession called with an invalid reconnect cookie version.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // Version 1 tickets are exactly 8 bytes, so 7 or 9 is refused; version 2 tickets may have any
  // length up to ZRP_RECONNECT_TICKET_MAX. This check also bounds the copy into the session's
  // ticket further down.
  if ((reliability->ticketVersion == 1 && reliability->ticketLength != 8) ||
      (reliability->ticketVersion == 2 && reliability->ticketLength > ZRP_RECONNECT_TICKET_MAX)) {
    return refuse(session,
                  "ZrpAcceptResumedSession called with an invalid reconnect cookie size.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  if (reliability->firstAckParameter > kVarintMax || reliability->secondAckParameter > kVarintMax) {
    return refuse(session, "ZrpAcceptResumedSession called with invalid reliability parameters.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // The defaults are written into the caller's record, so the caller sees the values that were
  // really sent.
  if (reliability->firstAckParameter == 0) reliability->firstAckParameter = kDefaultAckParameter;
  if (reliability->secondAckParameter == 0) reliability->secondAckParameter = kDefaultAckParameter;
  const ReliabilityBlock block = {1,
                                  true,
                                  reliability->ticketVersion,
                                  reliability->ticketLength,
                                  reliability->ticket,
                                  session->receivedCounter,
                                  reliability->firstAckParameter,
                                  reliability->secondAckParameter};
  ZrpStatus status =
      sendReconnectBind(session, ZRP_BIND_RESPONSE, ticket, block,
                        "ZrpAcceptResumedSession called with invalid reliability parameters.\n");
  if (ZrpFailed(status)) return status;
  // The new ticket replaces the old one after the response was sent. If sending fails, the session
  // keeps the ticket the client still holds.
  session->ticketVersion = reliability->ticketVersion;
  session->ticketLength = reliability->ticketLength;
  std::memcpy(session->ticket, reliability->ticket, reliability->ticketLength);
  // The first parameter is the server's own threshold and the second the client's. The client
  // reads the same pair the other way round in reconnectBind.
  session->ackThreshold = reliability->firstAckParameter;
  takePeerAckThreshold(session, reliability->secondAckParameter);
  session->state = ZRP_STATE_OPEN;
  // Runs after the BIND response, so the client sees the response before any repeated message.
  // With messages 5, 6 and 7 retained and 7 expected next, 5 and 6 are freed and 7 is sent again;
  // 8 frees all three and sends nothing. A value of 4 or 9 is a protocol violation.
  status = retransmitFrom(session, reliability->nextExpectedSequence);
  if (ZrpFailed(status)) return status;
  status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionResumed,
                          kServiceSessionResumed, false);
  if (ZrpFailed(status)) return status;
  // Suspension stopped this timer, so it has to be started anew. An interval of 0 means no
  // keep-alive.
  if (session->keepAliveInterval != 0) return armTimer(session, Timer::KeepAlive);
  return ZRP_STATUS_SUCCESS;
}

}  // namespace

ZrpStatus ZrpSuspendSession(ZrpSession* handle) {
  return runEntry(kSuspend, handle, suspendSession);
}

ZrpStatus ZrpResumeSession(ZrpSession* handle, ZrpSecurityTicket* ticket, uint16_t* ackParameters) {
  return runEntry(kResume, handle, [&](ZrpSession* session) {
    return resumeSession(session, ticket, ackParameters);
  });
}

ZrpStatus ZrpAcceptResumedSession(ZrpSession* handle, ZrpSecurityTicket* ticket,
                                  ZrpReliabilityParameters* reliability) {
  return runEntry(kAcceptResumed, handle, [&](ZrpSession* session) {
    return acceptResumedSession(session, ticket, reliability);
  });
}

// Handles both directions. A server collects the peer's values into a record, passes them to the
// engine and waits for its decision; a client adopts the server's values and completes the resume
// here.
ZrpStatus reconnectBind(ZrpSession* session, Reader blocks, uint16_t count) {
  const bool server = session->serverFlag != 0;
  if (server && session->state != ZRP_STATE_SERVER_CREATED) {
    return violation(session,
                     "ZRP_BIND_REQUEST message for session reconnect was received while session "
                     "was in invalid state.\n");
  }
  if (!server && session->state != ZRP_STATE_RESUME_SENT) {
    return violation(session,
                     "ZRP_BIND_RESPONSE message for session reconnect was received while session "
                     "was in invalid state.\n");
  }
  bool hasTicket = false;
  ZrpSecurityTicket ticket = {};
  ZrpReliabilityParameters record = {};
  uint32_t peerNextExpected = 0;
  for (uint16_t i = 0; i < count; ++i) {
    Block block = {};
    nextBlock(blocks, block);  // checked by the router
    // Blocks of other services are passed over, which includes those repeated from the first BIND.
    if (block.serviceId != 0) continue;
    if (block.capabilityId == kCapabilityReliability) {
      ReliabilityFields fields;
      ZrpStatus status = readReliability(session, block.data, block.end, fields);
      if (ZrpFailed(status)) return status;
      if (!server) {
        if (fields.versionA != 1 || fields.versionB != 1) {
          return violation(session,
                           "ZRP_BIND_RESPONSE containedand unsupported Reliability version.\n");
        }
        if (!fields.hasTicket)
          return violation(session, "ZRP_BIND_RESPONSE did not contain a reconnect ticket.\n");
        // The client stores the ticket from the response, since its next resume will present it.
        session->ticketVersion = fields.ticketVersion;
        session->ticketLength = fields.ticketLength;
        std::memcpy(session->ticket, fields.ticket, fields.ticketLength);
        // Mirrors the server's order. If the server sent 10 and 20, this client acknowledges at 20
        // and expects the server to do so at 10, so its retransmit limit becomes 20 or the
        // default, whichever is larger.
        session->ackThreshold = fields.secondAck;
        takePeerAckThreshold(session, fields.firstAck);
      }
      record.firstAckParameter = fields.firstAck;
      record.secondAckParameter = fields.secondAck;
      // The server's engine needs this value for the later accept call. A client gets 0, because
      // the retransmission is done below from peerNextExpected.
      record.nextExpectedSequence = server ? fields.nextExpected : 0;
      record.ticketVersion = fields.ticketVersion;
      record.ticketLength = fields.ticketLength;
      // A request may come without a ticket, and memcpy must not be given a null pointer even for
      // zero bytes.
      if (fields.ticketLength != 0) std::memcpy(record.ticket, fields.ticket, fields.ticketLength);
      peerNextExpected = fields.nextExpected;
    } else if (block.capabilityId == kCapabilitySecurityTicket) {
      if (hasTicket)
        return violation(session,
                         "ZRP_BIND contained more than one security ticket capability blocks.\n");
      ZrpStatus status = readSecurityTicket(session, block.data, block.end, ticket);
      if (ZrpFailed(status)) return status;
      hasTicket = true;
    }
  }
  trace(session, kTraceEvent, "ZRP_BIND processed.\n");
  ZrpSecurityTicket* ticketRecord = hasTicket ? &ticket : nullptr;
  if (server) {
    // Set before the callback, so the engine already finds the session waiting for its decision.
    // The ticket and record live on this stack frame: the engine has to copy what it wants to keep
    // past the callback.
    session->state = ZRP_STATE_AWAITING_RESUME_ACCEPT;
    ZrpStatus status = callEngine(session, &ZrpUserProgramTable::UPReconnectRequest,
                                  kUPReconnectRequest, ticketRecord, &record);
    if (ZrpFailed(status)) return status;
    trace(session, kTraceEvent, "User Program successfully informed of reconnect attempt.\n");
    return ZRP_STATUS_SUCCESS;
  }
  // The open timer must be gone before the state leaves ZRP_STATE_RESUME_SENT, because fireOpen
  // treats an open session as a fatal state.
  ZrpStatus status = stopTimer(session, Timer::Open);
  if (ZrpFailed(status)) return status;
  session->state = ZRP_STATE_OPEN;
  // Old messages go out before the engine hears of the resume, so data it sends from the callback
  // follows them in sequence.
  status = retransmitFrom(session, peerNextExpected);
  if (ZrpFailed(status)) return status;
  status = callEngine(session, &ZrpUserProgramTable::UPSessionResumeResponse,
                      kUPSessionResumeResponse, ticketRecord, &record);
  if (ZrpFailed(status)) return status;
  trace(session, kTraceEvent, "User Program successfully informed of session open response.\n");
  status = afterEngineClosedInside(session);
  // The engine may have closed the session inside its callback, and then the services must not be
  // told that it resumed.
  if (status != ZRP_STATUS_SUCCESS || session->state != ZRP_STATE_OPEN) return status;
  return forEachService(session, &ZrpServiceCallbackTable::ServiceSessionResumed,
                        kServiceSessionResumed, true);
}

}  // namespace zrp
