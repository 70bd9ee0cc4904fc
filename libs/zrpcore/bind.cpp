// The BIND handshake: ZrpOpenSession (client), ZrpAcceptSession (server), and
// the routing and processing of a received BIND.
#include "libs/zrpcore/capability.h"

#include <cstdlib>
#include <cstring>

namespace zrp {

namespace {

constexpr EntryPoint kOpenSession = {"ZrpOpenSession",
                                     "ZrpOpenSession called with invalid session handle.\n",
                                     "ZrpOpenSession illegally re-entered.\n", kAnyEngineWord, 0};
// The mask leaves out kUPSessionOpenRequest, the word normalBind passes when it calls
// UPSessionOpenRequest, because the engine may accept a session from inside that very callback.
constexpr EntryPoint kAcceptSession = {
    "ZrpAcceptSession", "ZrpAcceptSession called with invalid session handle.\n",
    "ZrpAcceptSession illegally re-entered.\n", kAnyEngineWord & ~kUPSessionOpenRequest, 0};

// The binding states and ids of a session's services, restored when a BIND
// cannot be written, so that a refused call leaves the session as it was.
class BindingSnapshot {
 public:
  // Values are saved by position in the service list, not by service, so restore() is right only
  // while the list keeps its order. kMax bounds both loops, which keeps the fixed arrays from
  // being overrun.
  explicit BindingSnapshot(ZrpSession* session) : session_(session) {
    uint16_t i = 0;
    for (ListNode* node = session->services->head; node != nullptr && i < kMax;
         node = node->next, ++i) {
      auto* entry = static_cast<SessionService*>(node->item);
      states_[i] = entry->bindingState;
      ids_[i] = entry->serviceId;
    }
  }
  void restore() {
    uint16_t i = 0;
    for (ListNode* node = session_->services->head; node != nullptr && i < kMax;
         node = node->next, ++i) {
      auto* entry = static_cast<SessionService*>(node->item);
      entry->bindingState = states_[i];
      entry->serviceId = ids_[i];
    }
  }

 private:
  static constexpr uint16_t kMax = 64;
  ZrpSession* session_;
  uint32_t states_[kMax] = {};
  uint16_t ids_[kMax] = {};
};

struct BindingTexts {
  const char* invalidService;
  const char* doesNotFit;
  const char* tooLong;
  const char* bindingLine;
};

constexpr BindingTexts kOpenTexts = {
    "ZrpOpenSession called with an invalid bound service.\n",
    "ZrpOpenSession: Service name does not fit in the remaining buffer.\n",
    "ZrpOpenSession: Service name is too long.\n",
    "Binding Service %s as Service ID %d.\n",
};
constexpr BindingTexts kAcceptTexts = {
    "ZrpAcceptSession called with an invalid service binding.\n",
    "ZrpAcceptSession: Service name does not fit in the remaining buffer.\n",
    "ZrpAcceptSession: Service name is too long.\n",
    "Binding Service %s with Service ID %d.\n",
};

// Writes the Service Binding block. The client offers its services with ids
// 1, 2, ...; the server binds a subset of the offered ones with their ids.
ZrpStatus writeServiceBinding(ZrpSession* session, BindBuilder& bind, uint16_t count,
                              ZrpLoadedService** handles, bool client) {
  // A block is a length, a service id, a capability id, two more bytes and the data. Each entry is
  // checked before its state changes or its bytes are written, but entries before a refused one
  // have already changed; the caller undoes them with BindingSnapshot and drops the buffer.
  const BindingTexts& texts = client ? kOpenTexts : kAcceptTexts;
  Writer& writer = bind.writer;
  // The length is known only after the last entry, so two bytes are held back here and filled in
  // at the end. It counts from `start`, so it includes the six header bytes that nextBlock
  // requires but not the length field.
  uint8_t* lengthField = writer.reserve(2);
  uint8_t* start = writer.position();
  // Service id 0 marks a block of the session itself; normalBind passes a block with any other id
  // to storeServiceBlock.
  writer.u16(0);
  writer.u16(kCapabilityServiceBinding);
  writer.u8(0);
  writer.u8(0);
  writer.varint(count);
  if (writer.overflow()) return ZRP_STATUS_INVALID_PARAMETER;
  for (uint16_t i = 0; i < count; ++i) {
    SessionService* entry =
        handles[i] != nullptr ? findSessionService(session, handles[i]) : nullptr;
    // The state also catches duplicates, since writing an entry changes it. A client handle given
    // twice is kOffered the second time and no longer kNotInvolved; a server handle given twice is
    // already kBound and no longer kOffered.
    if (client) {
      if (entry == nullptr) return refuse(session, texts.invalidService);
      if (entry->bindingState != kNotInvolved) {
        return refuse(session, "ZrpOpenSession called with the same service bound twice.\n");
      }
    } else if (entry == nullptr || entry->bindingState != kOffered) {
      return refuse(session, texts.invalidService);
    }
    const size_t nameLength = std::strlen(entry->service->name);
    // Two bytes of service id, three single bytes, the name's length and the name without its NUL.
    // A three-letter name gives 2 + 3 + 1 + 3 = 9, and with its own length byte the entry needs 10
    // bytes of room.
    const size_t entryLength = 2 + 3 + varintSize(static_cast<uint32_t>(nameLength)) + nameLength;
    if (writer.room() < varintSize(static_cast<uint32_t>(entryLength)) + entryLength) {
      return refuse(session, texts.doesNotFit);
    }
    if (nameLength > 255) return refuse(session, texts.tooLong);
    if (client) {
      // Ids follow the order of the handles and start at 1, because 0 is taken by session blocks.
      // The server does not number anything: it writes back the id already held in the entry.
      entry->serviceId = static_cast<uint16_t>(i + 1);
      entry->bindingState = kOffered;
    } else {
      entry->bindingState = kBound;
    }
    writer.varint(static_cast<uint16_t>(entryLength));
    writer.u16(entry->serviceId);
    writer.u8(1);
    writer.u8(0);
    writer.u8(0);
    writer.varint(static_cast<uint16_t>(nameLength));
    writer.bytes(reinterpret_cast<const uint8_t*>(entry->service->name), nameLength);
    trace(session, kTraceEvent, texts.bindingLine, entry->service->name, entry->serviceId);
  }
  if (writer.overflow()) return ZRP_STATUS_INVALID_PARAMETER;
  putVarintLong(lengthField, static_cast<uint16_t>(writer.position() - start));
  ++bind.count;
  keepBlock(session, lengthField, writer.position());
  return ZRP_STATUS_SUCCESS;
}

// Writes the blocks of every service in the given binding state, in the
// session's service order.
ZrpStatus writeAllServiceBlocks(ZrpSession* session, BindBuilder& bind, uint32_t state) {
  // This has to follow writeServiceBinding, which sets the states it selects by. The receiver
  // needs the same order, as normalBind treats a service block ahead of the binding block as a
  // violation.
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    if (entry->bindingState != state) continue;
    ZrpStatus status = writeServiceBlocks(session, bind, entry);
    if (ZrpFailed(status)) return status;
  }
  return ZRP_STATUS_SUCCESS;
}

// All argument checks come before the first change to the session, so those refusals need no
// undoing. After that the blocks are written to one buffer, and only a complete BIND moves the
// state on and is sent. Success means the request is out; the session opens later, when normalBind
// handles the response.
ZrpStatus openSession(ZrpSession* session, ZrpSecurityTicket* ticket,
                      ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                      ZrpDestinationEndpoint* endpoint, uint16_t count,
                      ZrpLoadedService** handles) {
  if (session->state != ZRP_STATE_CLIENT_CREATED) {
    return refuse(session, "ZrpOpenSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (count != 0 && handles == nullptr)
    return refuse(session, "ZrpOpenSession called with an invalid parameter.\n");
  if (!validEndpoint(endpoint))
    return refuse(session, "ZrpOpenSession called an invalid destination endpoint.\n");
  if (!validTicket(ticket))
    return refuse(session, "ZrpOpenSession called an invalid security ticket.\n");
  if (reliability != nullptr && (reliability->firstAckParameter > kVarintMax ||
                                 reliability->secondAckParameter > kVarintMax)) {
    // An ACK count is a varint: a threshold above its range could not be acknowledged.
    return refuse(session, "ZrpOpenSession called with an invalid parameter.\n");
  }

  BindingSnapshot snapshot(session);
  BindBuilder bind;
  ZrpStatus status = bindStart(session, ZRP_BIND_REQUEST, bind);
  if (ZrpFailed(status)) return status;
  if (ticket != nullptr) writeSecurityTicket(session, bind, *ticket);
  if (endpoint != nullptr) writeDestinationEndpoint(session, bind, *endpoint);
  // The snapshot covers only the services, so the session's reliable flag is kept separately for
  // the failure path below.
  const uint8_t wasReliable = session->reliable;
  if (reliability != nullptr) {
    // A threshold of 0 asks for the default. It is replaced in the caller's own record, which
    // therefore shows the value used and keeps it even if the call fails further on.
    if (reliability->firstAckParameter == 0) reliability->firstAckParameter = kDefaultAckParameter;
    if (reliability->secondAckParameter == 0)
      reliability->secondAckParameter = kDefaultAckParameter;
    // The request carries no reconnect ticket. The server supplies one in its response, and
    // normalBind rejects a reliable response without it.
    writeReliability(session, bind,
                     {0, false, 0, 0, nullptr, 0, reliability->firstAckParameter,
                      reliability->secondAckParameter});
    // This is provisional: normalBind clears the flag when the response arrives and sets it again
    // only if the response has a reliability block.
    session->reliable = 1;
  }
  if (keepAlive != nullptr) writeKeepAlive(session, bind, *keepAlive);
  if (count != 0) status = writeServiceBinding(session, bind, count, handles, true);
  if (!ZrpFailed(status)) status = writeAllServiceBlocks(session, bind, kOffered);
  if (!ZrpFailed(status) && !bindFinish(bind)) {
    status = refuse(session, "ZrpOpenSession called with an invalid parameter.\n");
  }
  if (ZrpFailed(status)) {
    // After a failure that is not fatal the session is still in ZRP_STATE_CLIENT_CREATED, so with
    // the old binding states back the engine can call again. Without the restore, a retry would
    // find its services kOffered and be refused as bound twice.
    if (!ZrpFatal(status)) {
      snapshot.restore();
      session->reliable = wasReliable;
    }
    dropBind(session, bind);
    return status;
  }
  // The state changes before the message goes out because normalBind takes a response only in
  // ZRP_STATE_BIND_SENT. The open timer is armed last, once the send has succeeded, and normalBind
  // stops it when the response is processed.
  session->state = ZRP_STATE_BIND_SENT;
  trace(session, kTraceEvent, "Sending ZRP_BIND_REQUEST message.\n");
  status = sendBind(session, bind);
  if (ZrpFailed(status)) return status;
  return armTimer(session, Timer::Open);
}

// Answers the request that normalBind passed to the engine. The session's reliability and
// keep-alive fields are set only after the whole response has been written, so a refused call has
// just the binding states to put back. On success the session is open, the response is sent and
// the services have been told.
ZrpStatus acceptSession(ZrpSession* session, ZrpSecurityTicket* ticket,
                        ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                        uint16_t count, ZrpLoadedService** handles) {
  if (session->state != ZRP_STATE_AWAITING_ACCEPT) {
    return refuse(session,
                  "ZrpAcceptSession called while the connection was in an invalid state.\n",
                  ZRP_STATUS_INVALID_STATE);
  }
  if (!validTicket(ticket))
    return refuse(session, "ZrpAcceptSession called an invalid security ticket.\n");
  if (reliability != nullptr) {
    // A version 1 ticket is exactly 8 bytes and a version 2 ticket at most
    // ZRP_RECONNECT_TICKET_MAX; other versions are refused. A version 1 ticket of 16 bytes is
    // refused, for example. The length must be checked here because it sets the size of the copy
    // into session->ticket below.
    if (reliability->ticketVersion == 1 || reliability->ticketVersion == 2) {
      if ((reliability->ticketVersion == 1 && reliability->ticketLength != 8) ||
          (reliability->ticketVersion == 2 &&
           reliability->ticketLength > ZRP_RECONNECT_TICKET_MAX)) {
        return refuse(session, "ZrpAcceptSession called with an invalid reconnect cookie size.\n");
      }
    } else {
      return refuse(session, "ZrpAcceptSession called with an invalid reconnect cookie version.\n");
    }
    if (reliability->firstAckParameter > kVarintMax ||
        reliability->secondAckParameter > kVarintMax) {
      return refuse(session, "ZrpAcceptSession called with an invalid parameter.\n");
    }
  }
  if (count != 0 && handles == nullptr)
    return refuse(session, "ZrpAcceptSession called with an invalid parameter.\n");

  BindingSnapshot snapshot(session);
  BindBuilder bind;
  ZrpStatus status = bindStart(session, ZRP_BIND_RESPONSE, bind);
  if (ZrpFailed(status)) return status;
  if (ticket != nullptr) writeSecurityTicket(session, bind, *ticket);
  if (reliability != nullptr) {
    if (reliability->firstAckParameter == 0) reliability->firstAckParameter = kDefaultAckParameter;
    if (reliability->secondAckParameter == 0)
      reliability->secondAckParameter = kDefaultAckParameter;
    writeReliability(
        session, bind,
        {0, true, reliability->ticketVersion, reliability->ticketLength, reliability->ticket, 0,
         reliability->firstAckParameter, reliability->secondAckParameter});
  }
  if (keepAlive != nullptr) writeKeepAlive(session, bind, *keepAlive);
  if (count != 0) status = writeServiceBinding(session, bind, count, handles, false);
  if (!ZrpFailed(status)) status = writeAllServiceBlocks(session, bind, kBound);
  if (!ZrpFailed(status) && !bindFinish(bind)) {
    status = refuse(session, "ZrpAcceptSession called with an invalid parameter.\n");
  }
  if (ZrpFailed(status)) {
    // Puts services marked kBound back to kOffered. The state is still ZRP_STATE_AWAITING_ACCEPT,
    // so the engine can try the accept again.
    if (!ZrpFatal(status)) snapshot.restore();
    dropBind(session, bind);
    return status;
  }
  // The accept decides, not the request: normalBind may have set the flag because the client asked
  // for reliability, and a null record turns it off again.
  session->reliable = reliability != nullptr ? 1 : 0;
  if (reliability != nullptr) {
    session->ticketVersion = reliability->ticketVersion;
    session->ticketLength = reliability->ticketLength;
    std::memcpy(session->ticket, reliability->ticket, reliability->ticketLength);
    // The first parameter is the server's own threshold and the second the client's; normalBind on
    // the client takes them the other way round. With 10 and 20, the server keeps 10 for itself
    // and 20 for its peer, and the client keeps 20 for itself and 10 for its peer.
    session->ackThreshold = reliability->firstAckParameter;
    takePeerAckThreshold(session, reliability->secondAckParameter);
  }
  if (keepAlive != nullptr) session->keepAliveInterval = keepAlive->serverInterval;
  session->state = ZRP_STATE_OPEN;
  trace(session, kTraceEvent, "Sending ZRP_BIND_RESPONSE message.\n");
  // The response is sent before the services hear that the session is open, so whatever they send
  // from that callback comes after it.
  status = sendBind(session, bind);
  if (ZrpFailed(status)) return status;
  return forEachService(session, &ZrpServiceCallbackTable::ServiceSessionOpened,
                        kServiceSessionOpened, false);
}

// What a received BIND hands the engine; the records point into the body,
// which outlives the callback.
struct BindRecords {
  // The has flags decide whether the engine gets a pointer to a record or null. The services array
  // is owned here and freed on every way out of normalBind, so it is valid only during the
  // callback, and this struct must not be copied.
  bool hasTicket = false;
  ZrpSecurityTicket ticket = {};
  bool hasReliability = false;
  ZrpReliabilityParameters reliability = {};
  bool hasKeepAlive = false;
  ZrpKeepAliveParameters keepAlive = {};
  ZrpLoadedService** services = nullptr;
  uint16_t serviceCount = 0;
  ~BindRecords() { std::free(services); }
};

}  // namespace

// Takes one block off the reader and leaves `data` to `end` as what follows the six header bytes:
// a length of 14 leaves 8 bytes of data. The reader moves past the whole block whatever its
// content, so a caller can ignore a block it does not know. On false the block is not filled in.
// The pointers refer to the message body and are good only as long as it is.
bool nextBlock(Reader& reader, Block& block) {
  uint16_t length = 0;
  if (!reader.varint(length) || length < 6 || reader.remaining() < length) return false;
  Reader inner(reader.position(), reader.position() + length);
  reader.skip(length);
  inner.u16(block.serviceId);
  inner.u16(block.capabilityId);
  inner.skip(2);
  block.data = inner.position();
  block.end = inner.end();
  return true;
}

namespace {

// Handles a BIND that is neither forwarded nor a reconnect, for both sides. receiveBind has
// already checked each block's frame and ruled out a second reliability block, so neither is
// checked again. Blocks are read in order, then the services get theirs, and only then is the
// engine called.
ZrpStatus normalBind(ZrpSession* session, Reader blocks, uint16_t count) {
  const bool server = session->serverFlag != 0;
  if (server && session->state != ZRP_STATE_SERVER_CREATED) {
    return violation(session,
                     "ZRP_BIND_REQUEST message received while session was in invalid state.\n");
  }
  if (!server && session->state != ZRP_STATE_BIND_SENT) {
    return violation(session,
                     "ZRP_BIND_RESPONSE message received while session was in invalid state.\n");
  }
  // Reliability has to be earned by a block in this message. On a client this also clears the flag
  // that openSession set when it made the request.
  session->reliable = 0;
  clearServiceBlocks(session);
  BindRecords records;
  bool bindingSeen = false;
  for (uint16_t i = 0; i < count; ++i) {
    Block block = {};
    nextBlock(blocks, block);  // checked before
    const uint16_t length = static_cast<uint16_t>(block.end - block.data);
    ZrpStatus status = ZRP_STATUS_SUCCESS;
    if (block.serviceId != 0) {
      // Service blocks are stored under the ids that the binding block introduces, so that block
      // has to come first.
      if (!bindingSeen) {
        return violation(session,
                         "ZRP_BIND contained a service capability block before the service binding "
                         "capability block.\n");
      }
      status = storeServiceBlock(session, block.serviceId, block.capabilityId, block.data, length);
    } else if (block.capabilityId == kCapabilityServiceBinding) {
      if (bindingSeen)
        return violation(session,
                         "ZRP_BIND contained more than one service binding capability block.\n");
      bindingSeen = true;
      status = readServiceBinding(session, block.data, block.end, &records.services,
                                  &records.serviceCount);
    } else if (block.capabilityId == kCapabilityReliability) {
      ReliabilityFields fields;
      status = readReliability(session, block.data, block.end, fields);
      if (ZrpFailed(status)) return status;
      session->reliable = 1;
      // Only the client takes over the ticket and thresholds here. The server passes the client's
      // wishes to the engine and sets its own values in acceptSession.
      if (!server) {
        if (fields.versionA != 1 || fields.versionB != 1) {
          return violation(session,
                           "ZRP_BIND_RESPONSE containedand unsupported Reliability version.\n");
        }
        if (!fields.hasTicket)
          return violation(session, "ZRP_BIND_RESPONSE did not contain a reconnect ticket.\n");
        session->ticketVersion = fields.ticketVersion;
        session->ticketLength = fields.ticketLength;
        std::memcpy(session->ticket, fields.ticket, fields.ticketLength);
        session->ackThreshold = fields.secondAck;
        takePeerAckThreshold(session, fields.firstAck);
      }
      records.hasReliability = true;
      records.reliability.firstAckParameter = fields.firstAck;
      records.reliability.secondAckParameter = fields.secondAck;
      records.reliability.nextExpectedSequence = 0;
      records.reliability.ticketVersion = fields.ticketVersion;
      // On a server the ticket length and bytes in the record stay zero, as a ticket is issued by
      // the server and not by the client.
      if (!server) {
        records.reliability.ticketLength = fields.ticketLength;
        std::memcpy(records.reliability.ticket, fields.ticket, fields.ticketLength);
      }
    } else if (block.capabilityId == kCapabilitySecurityTicket) {
      if (records.hasTicket) {
        return violation(session,
                         "ZRP_BIND contained more than one security ticket capability blocks.\n");
      }
      status = readSecurityTicket(session, block.data, block.end, records.ticket);
      records.hasTicket = !ZrpFailed(status);
    } else if (block.capabilityId == kCapabilityKeepAlive) {
      Reader values(block.data, block.end);
      // The two intervals take 8 bytes, the client's first. A longer block is accepted and the
      // rest of it ignored.
      if (length < 8)
        return violation(session, "Keep Alive capability block was an incorrect length.\n");
      values.u32(records.keepAlive.clientInterval);
      values.u32(records.keepAlive.serverInterval);
      records.hasKeepAlive = true;
      // Each side keeps its own interval: the client this one, the server the one from the record
      // given to acceptSession.
      if (!server) session->keepAliveInterval = records.keepAlive.clientInterval;
    } else {
      // An unknown session block is traced and passed over; it does not fail the handshake.
      trace(session, kTraceFault, "ZRP_BIND contained an unrecognized capability block.\n");
    }
    if (ZrpFailed(status)) return status;
  }
  trace(session, kTraceEvent, "ZRP_BIND processed.\n");
  // The services receive their blocks before the engine hears of the BIND, so on a server they
  // have them before ZrpAcceptSession can be called.
  ZrpStatus status = deliverServiceBlocks(session);
  if (ZrpFailed(status)) return status;

  ZrpSecurityTicket* ticket = records.hasTicket ? &records.ticket : nullptr;
  ZrpReliabilityParameters* reliability = records.hasReliability ? &records.reliability : nullptr;
  ZrpKeepAliveParameters* keepAlive = records.hasKeepAlive ? &records.keepAlive : nullptr;
  if (server) {
    // Set before the callback because acceptSession requires this state and may run inside it. By
    // the time the callback returns the session may already be open, so the state must not be
    // written again afterwards.
    session->state = ZRP_STATE_AWAITING_ACCEPT;
    status = callEngine(session, &ZrpUserProgramTable::UPSessionOpenRequest, kUPSessionOpenRequest,
                        ticket, reliability, keepAlive, records.serviceCount, records.services);
    if (ZrpFailed(status)) return status;
    trace(session, kTraceEvent, "User Program successfully informed of session open request.\n");
    return ZRP_STATUS_SUCCESS;
  }
  // The response has come, so the open timer is stopped before the session counts as open and the
  // engine is called.
  status = stopTimer(session, Timer::Open);
  if (ZrpFailed(status)) return status;
  session->state = ZRP_STATE_OPEN;
  status = callEngine(session, &ZrpUserProgramTable::UPSessionOpenResponse, kUPSessionOpenResponse,
                      ticket, reliability, keepAlive, records.serviceCount, records.services);
  if (ZrpFailed(status)) return status;
  trace(session, kTraceEvent, "User Program successfully informed of session open response.\n");
  // The engine may have closed the session from inside the callback: its
  // services have then heard of the close and the session is no longer open.
  status = afterEngineClosedInside(session);
  if (status != ZRP_STATUS_SUCCESS || session->state != ZRP_STATE_OPEN) return status;
  status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionOpened,
                          kServiceSessionOpened, true);
  if (ZrpFailed(status)) return status;
  // An interval of 0, which also holds when no keep-alive was agreed, means no timer.
  if (session->keepAliveInterval != 0) return armTimer(session, Timer::KeepAlive);
  return ZRP_STATUS_SUCCESS;
}

}  // namespace

// The buffer is freed whether or not the send worked, and the pointer is cleared so that a later
// dropBind does nothing. If both steps fail the send's status is returned, as it is the first
// cause.
ZrpStatus sendBind(ZrpSession* session, BindBuilder& bind) {
  ZrpStatus status = sendMessage(session, bind.buffer);
  ZrpStatus freed = engineFreeChain(session, bind.buffer);
  bind.buffer = nullptr;
  return ZrpFailed(status) ? status : freed;
}

// For a BIND that will not be sent. The status of the free is dropped because the caller is
// already returning the failure that led here.
void dropBind(ZrpSession* session, BindBuilder& bind) {
  if (bind.buffer != nullptr) (void)engineFreeChain(session, bind.buffer);
  bind.buffer = nullptr;
}

ZrpStatus ZrpOpenSession(ZrpSession* handle, ZrpSecurityTicket* ticket,
                         ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                         ZrpDestinationEndpoint* endpoint, uint16_t count,
                         ZrpLoadedService** handles) {
  return runEntry(kOpenSession, handle, [&](ZrpSession* session) {
    return openSession(session, ticket, reliability, keepAlive, endpoint, count, handles);
  });
}

ZrpStatus ZrpAcceptSession(ZrpSession* handle, ZrpSecurityTicket* ticket,
                           ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                           uint16_t count, ZrpLoadedService** handles) {
  return runEntry(kAcceptSession, handle, [&](ZrpSession* session) {
    return acceptSession(session, ticket, reliability, keepAlive, count, handles);
  });
}

ZrpStatus receiveBind(ZrpSession* session, const uint8_t* body, uint16_t length, ZrpBuffer*) {
  trace(session, kTraceEvent, "Received ZRP_BIND message.\n");
  // The command and the session's side must agree: requests go to servers and responses to
  // clients. Later code relies on this and looks only at serverFlag.
  const bool request = session->command == ZRP_BIND_REQUEST;
  if (request && !session->serverFlag) {
    return violation(session, "ZRP_BIND_REQUEST message received for a client session.\n");
  }
  if (!request && session->serverFlag) {
    return violation(session, "ZRP_BIND_RESPONSE message received for a server session.\n");
  }
  static constexpr char kTooShort[] = "ZRP_BIND message too short.\n";
  // Two bytes come before the block count, and the count takes at least one more, so 3 is the
  // shortest body. A BIND with no blocks is valid.
  if (length < 3) return violation(session, kTooShort);
  Reader reader(body + 2, body + length);
  uint16_t count = 0;
  if (!reader.varint(count)) return violation(session, kTooShort);

  // Check every block's frame before reading any of them.
  const Reader blocks = reader;
  bool endpointSeen = false;
  bool reliabilitySeen = false;
  bool reconnect = false;
  for (uint16_t i = 0; i < count; ++i) {
    Block block = {};
    if (!nextBlock(reader, block)) return violation(session, kTooShort);
    // Blocks of a service have no say in the routing, so only their frame is checked here.
    if (block.serviceId != 0) continue;
    if (block.capabilityId == kCapabilityDestinationEndpoint) {
      if (!request)
        return violation(session,
                         "ZRP_BIND_RESPONSE contained a destination endpoint capability block.\n");
      if (endpointSeen) {
        return violation(
            session,
            "ZRP_BIND_REQUEST contained more than one destination endpoint capability blocks.\n");
      }
      endpointSeen = true;
    } else if (block.capabilityId == kCapabilityReliability) {
      if (reliabilitySeen)
        return violation(session,
                         "ZRP_BIND contained more than one reliability capability block.\n");
      reliabilitySeen = true;
      // The block is read in full already because its reconnect field decides the route.
      // normalBind reads it a second time for the values.
      ReliabilityFields fields;
      ZrpStatus status = readReliability(session, block.data, block.end, fields);
      if (ZrpFailed(status)) return status;
      reconnect = fields.reconnect != 0;
    }
  }
  // The order of these tests matters: a destination endpoint, or a session that has forwarded a
  // BIND, goes to forwardingBind even if the reliability block asks for a reconnect. Each handler
  // gets the reader copied before the check, so it starts again at the first block.
  if (endpointSeen || session->state == ZRP_STATE_FORWARDED_BIND_SENT)
    return forwardingBind(session, blocks, count);
  if (reconnect) return reconnectBind(session, blocks, count);
  return normalBind(session, blocks, count);
}

}  // namespace zrp
