// Gateway forwarding: a server session that receives a BIND_REQUEST with a
// Destination Endpoint hands it to the engine, which opens a forwarding
// session towards the destination (ZrpForwardSession) and relays the
// destination's answer back (ZrpConnectForwardedSession). The blocks passed
// on are copied byte for byte; the BINDs carrying them are sized first.
#include "libs/zrpcore/capability.h"

#include <cstdlib>
#include <cstring>

namespace zrp {

namespace {

// Links an incoming and an outgoing session so that a BIND taken by one can be passed on through
// the other. forwardingBind runs first on each side: it keeps the blocks it does not interpret in
// its own session's forwardBlocks, then tells the engine. The engine's follow-up call reads them
// from the opposite session: ZrpForwardSession copies what incoming collected,
// ZrpConnectForwardedSession what the partner collected. The states mark the progress:
// AWAITING_FORWARD on the incoming side, FORWARDED_BIND_SENT and FORWARD_ANSWERED on the outgoing
// side, and finally FORWARD_CONNECTED on the incoming side.
constexpr EntryPoint kConnectForwarded = {
    "ZrpConnectForwardedSession",
    "ZrpConnectForwardedSession called with invalid session handle.\n",
    "ZrpConnectForwardedSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kForward = {"ZrpForwardSession",
                                 "ZrpForwardSession called with invalid session handle.\n",
                                 "ZrpForwardSession illegally re-entered.\n", kAnyEngineWord, 0};

// A fatal status in one of the pair ends both.
ZrpStatus bothDeadIfFatal(ZrpSession* partner, ZrpStatus status) {
  // Only the partner is marked here; the status goes back unchanged for the caller's own session.
  // A failure that is not fatal leaves the partner as it is.
  if (ZrpFatal(status) && partner != nullptr && isLiveSession(partner))
    partner->state = ZRP_STATE_DEAD;
  return status;
}

// Builds the outgoing BIND_REQUEST from two sources: the ticket and endpoint the engine passes
// now, where a null one adds no block, and the raw blocks that incoming kept from its client.
ZrpStatus forwardSession(ZrpSession* outgoing, ZrpSession* incoming, ZrpSecurityTicket* ticket,
                         ZrpDestinationEndpoint* endpoint) {
  // runEntry is given only outgoing, so the second handle has to be tested here, before its state
  // is read.
  if (incoming == nullptr || !isLiveSession(incoming)) {
    return refuse(outgoing, "ZrpForwardSession called with an invalid session handle.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  if (outgoing->state != ZRP_STATE_FORWARDER_CREATED ||
      incoming->state != ZRP_STATE_AWAITING_FORWARD) {
    return refuse(outgoing,
                  "ZrpForwardSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!validEndpoint(endpoint)) {
    return refuse(outgoing, "ZrpForwardSession called with an invalid destination endpoint.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  if (!validTicket(ticket)) {
    return refuse(outgoing, "ZrpForwardSession called with an invalid security ticket.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // The whole message is sized before anything is written. With 40 bytes of kept blocks and
  // neither ticket nor endpoint, size is kBindHeaderSize + 40.
  uint32_t size = kBindHeaderSize + incoming->forwardBlocksLength;
  if (ticket != nullptr) size += typedBlockSize(ticket->length);
  if (endpoint != nullptr) size += typedBlockSize(endpoint->length);
  BindBuilder bind;
  ZrpStatus status = bindStart(outgoing, ZRP_BIND_REQUEST, bind, size);
  if (ZrpFailed(status)) return bothDeadIfFatal(incoming, status);
  if (ticket != nullptr) writeSecurityTicket(outgoing, bind, *ticket);
  if (endpoint != nullptr) writeDestinationEndpoint(outgoing, bind, *endpoint);
  trace(outgoing, kTraceEvent, "Forwarding %d additional capabilities to the destination client.\n",
        incoming->forwardBlockCount);
  if (incoming->forwardBlocksLength != 0)
    bind.writer.bytes(incoming->forwardBlocks, incoming->forwardBlocksLength);
  // The raw copy goes through the writer alone, so the number of blocks in it is added here;
  // otherwise the count would disagree with the content. Three kept blocks raise it by 3.
  bind.count = static_cast<uint16_t>(bind.count + incoming->forwardBlockCount);
  // Neither session's state nor partner has been changed by this function yet, so only the message
  // has to be dropped on failure.
  if (!bindFinish(bind)) {
    dropBind(outgoing, bind);
    return refuse(outgoing, "ZrpForwardSession called with an invalid destination endpoint.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // State and links are in place before the send: forwardingBind takes the destination's answer
  // only in this state, and connectForwardedSession finds this session through incoming->partner.
  outgoing->state = ZRP_STATE_FORWARDED_BIND_SENT;
  outgoing->partner = incoming;
  incoming->partner = outgoing;
  trace(outgoing, kTraceEvent, "Forwarding ZRP_BIND_REQUEST message to the destination server.\n");
  status = sendBind(outgoing, bind);
  // The timer covers the wait for the destination's answer. It is armed only after a send that
  // worked, and forwardingBind stops it once the answer's blocks are read.
  if (!ZrpFailed(status)) status = armTimer(outgoing, Timer::Open);
  return bothDeadIfFatal(incoming, status);
}

// Runs on the incoming session, which has stayed in AWAITING_FORWARD since its BIND_REQUEST. The
// content comes from the outgoing partner, whose forwardBlocks and additionalProtocol are filled
// from the destination's BIND_RESPONSE. The ticket is the one the engine passes now, not one
// copied from that response.
ZrpStatus connectForwardedSession(ZrpSession* incoming, ZrpSecurityTicket* ticket) {
  ZrpSession* partner = incoming->partner;
  if (incoming->state != ZRP_STATE_AWAITING_FORWARD || partner == nullptr ||
      !isLiveSession(partner)) {
    return refuse(
        incoming,
        "ZrpConnectForwardedSession called while the connection was in an invalid state.\n",
        ZRP_STATUS_INVALID_STATE);
  }
  if (!validTicket(ticket)) {
    return refuse(incoming, "ZrpConnectForwardedSession called an invalid security ticket.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  // The trailing protocol bytes count towards the size because they leave in the same buffer as
  // the message. With 30 bytes of blocks, 12 trailing bytes and no ticket, size is kBindHeaderSize
  // + 42.
  uint32_t size =
      kBindHeaderSize + partner->forwardBlocksLength + partner->additionalProtocolLength;
  if (ticket != nullptr) size += typedBlockSize(ticket->length);
  BindBuilder bind;
  ZrpStatus status = bindStart(incoming, ZRP_BIND_RESPONSE, bind, size);
  if (ZrpFailed(status)) return bothDeadIfFatal(partner, status);
  if (ticket != nullptr) writeSecurityTicket(incoming, bind, *ticket);
  trace(incoming, kTraceEvent, "Forwarding %d additional capabilities to the destination client.\n",
        partner->forwardBlockCount);
  if (partner->forwardBlocksLength != 0)
    bind.writer.bytes(partner->forwardBlocks, partner->forwardBlocksLength);
  bind.count = static_cast<uint16_t>(bind.count + partner->forwardBlockCount);
  // The message is finished before the trailing protocol bytes are written, which is what keeps
  // them out of its length.
  if (!bindFinish(bind)) {
    dropBind(incoming, bind);
    return refuse(incoming, "ZrpConnectForwardedSession called an invalid security ticket.\n",
                  ZRP_STATUS_INVALID_PARAMETER);
  }
  incoming->state = ZRP_STATE_FORWARD_CONNECTED;
  trace(incoming, kTraceEvent, "Forwarding ZRP_BIND_RESPONSE message to the destination client.\n");
  if (partner->additionalProtocolLength != 0) {
    trace(incoming, kTraceEvent,
          "Forwarding %d bytes of additional protocol from the destination server.\n",
          partner->additionalProtocolLength);
    // Behind the message, outside its length.
    bind.writer.bytes(partner->additionalProtocol, partner->additionalProtocolLength);
    // Widens the data range over the appended bytes; without this they would sit in the buffer
    // beyond its marked end.
    bind.buffer->dataEnd = bind.writer.position();
  }
  status = sendBind(incoming, bind);
  return bothDeadIfFatal(partner, status);
}

}  // namespace

ZrpStatus ZrpForwardSession(ZrpSession* outgoing, ZrpSession* incoming, ZrpSecurityTicket* ticket,
                            ZrpDestinationEndpoint* endpoint) {
  return runEntry(kForward, outgoing, [&](ZrpSession* session) {
    return forwardSession(session, incoming, ticket, endpoint);
  });
}

ZrpStatus ZrpConnectForwardedSession(ZrpSession* incoming, ZrpSecurityTicket* ticket) {
  return runEntry(kConnectForwarded, incoming,
                  [&](ZrpSession* session) { return connectForwardedSession(session, ticket); });
}

// Serves both legs of a forwarding pair: with serverFlag set this is the client's request on the
// incoming session, otherwise the destination's response on the outgoing one. Tickets and
// endpoints are decoded and kept out of forwardBlocks, because the engine supplies those blocks
// itself for the next BIND; leaving them in would send them twice.
ZrpStatus forwardingBind(ZrpSession* session, Reader blocks, uint16_t count) {
  const bool server = session->serverFlag != 0;
  if (server && session->state != ZRP_STATE_SERVER_CREATED) {
    return violation(session,
                     "ZRP_BIND_REQUEST message for session reconnect was received while session "
                     "was in invalid state.\n");
  }
  if (!server && session->state != ZRP_STATE_FORWARDED_BIND_SENT) {
    return violation(session,
                     "ZRP_BIND_RESPONSE message for session reconnect was received while session "
                     "was in invalid state.\n");
  }
  bool hasTicket = false;
  ZrpSecurityTicket ticket = {};
  bool hasEndpoint = false;
  ZrpDestinationEndpoint endpoint = {};
  for (uint16_t i = 0; i < count; ++i) {
    // Remembered before nextBlock moves on, so that a block kept below is copied from its very
    // first byte and not from its data.
    const uint8_t* raw = blocks.position();
    Block block = {};
    nextBlock(blocks, block);  // checked by the router
    ZrpStatus status = ZRP_STATUS_SUCCESS;
    // A capability number counts only together with service 0. The same number under another
    // service falls through to the last branch and is kept raw.
    if (block.serviceId == 0 && block.capabilityId == kCapabilityDestinationEndpoint) {
      status = readDestinationEndpoint(session, block.data, block.end, endpoint);
      hasEndpoint = !ZrpFailed(status);
    } else if (block.serviceId == 0 && block.capabilityId == kCapabilitySecurityTicket) {
      if (hasTicket)
        return violation(session,
                         "ZRP_BIND contained more than one security ticket capability blocks.\n");
      status = readSecurityTicket(session, block.data, block.end, ticket);
      hasTicket = !ZrpFailed(status);
    } else {
      status = bytesAppend(&session->forwardBlocks, &session->forwardBlocksLength, raw,
                           static_cast<uint16_t>(block.end - raw));
      if (!ZrpFailed(status)) ++session->forwardBlockCount;
    }
    if (ZrpFailed(status)) return status;
  }
  trace(session, kTraceEvent, "ZRP_BIND processed.\n");
  // Ticket and endpoint are locals, so the pointers handed to the engine are good only during the
  // call. Null says that the BIND had no such block.
  ZrpSecurityTicket* ticketRecord = hasTicket ? &ticket : nullptr;
  if (server) {
    // Changed before the engine is told, so that the session already meets the state check of
    // ZrpForwardSession when the engine learns of it.
    session->state = ZRP_STATE_AWAITING_FORWARD;
    ZrpStatus status = callEngine(
        session, &ZrpUserProgramTable::UPForwardedOpenRequest, kUPForwardedOpenRequest,
        ticketRecord, hasEndpoint ? &endpoint : static_cast<ZrpDestinationEndpoint*>(nullptr));
    if (ZrpFailed(status)) return status;
    trace(session, kTraceEvent,
          "User Program successfully informed of session open request to forward.\n");
    return ZRP_STATUS_SUCCESS;
  }
  ZrpStatus status = stopTimer(session, Timer::Open);
  if (ZrpFailed(status)) return status;
  session->state = ZRP_STATE_FORWARD_ANSWERED;
  // What the destination sent behind its BIND_RESPONSE is its own protocol:
  // it travels on to the client after the relayed response.
  const size_t trailing = static_cast<size_t>(session->unparsedEnd - session->unparsedStart);
  if (session->unparsedStart != nullptr && trailing != 0) {
    trace(session, kTraceEvent,
          "ZRP sends %d bytes additional protocol data with ZRP_BIND_RESPONSE.\n",
          static_cast<int>(trailing));
    // The cast loses nothing: trailing is the rest of one arrival, and ZrpDataArrived refuses more
    // than 65535 bytes. The bytes are stored before the engine is called, so a
    // ZrpConnectForwardedSession that follows finds them.
    status = bytesAppend(&session->additionalProtocol, &session->additionalProtocolLength,
                         session->unparsedStart, static_cast<uint16_t>(trailing));
    if (ZrpFailed(status)) return status;
    // Marks the rest of the arrival as used up. The receive machine takes unparsedEnd as its new
    // end, which now equals its position, so these bytes are not parsed as ZRP messages.
    session->unparsedEnd = session->unparsedStart;
  }
  status = callEngine(session, &ZrpUserProgramTable::UPForwardedOpenResponse,
                      kUPForwardedOpenResponse, ticketRecord);
  if (ZrpFailed(status)) return status;
  trace(session, kTraceEvent,
        "User Program successfully informed of session open response to forward.\n");
  return ZRP_STATUS_SUCCESS;
}

}  // namespace zrp
