// Capability blocks of the BIND messages: writers, readers and the exchange
// of service blocks between services and the wire.
#include "libs/zrpcore/capability.h"

#include <cstdlib>
#include <cstring>

namespace zrp {

namespace {

// Counted in a block's length, whereas the length varint in front of it is not.
constexpr size_t kBlockHeader = 6;  // service id, capability id, two reserved bytes

// Writes a block's length (shortest form) and header; false when the length
// cannot be coded.
bool blockHeader(Writer& writer, uint32_t length, uint16_t serviceId, uint16_t capabilityId) {
  // The check comes before the narrowing cast, which would otherwise turn 65540 into 4 and write a
  // plausible but false length.
  if (length > kVarintMax) {
    // No buffer can hold this reservation, so the writer's overflow flag goes up and bindFinish
    // later rejects the whole message. Writers can therefore return void.
    writer.reserve(SIZE_MAX);  // marks the overflow
    return false;
  }
  writer.varint(static_cast<uint16_t>(length));
  writer.u16(serviceId);
  writer.u16(capabilityId);
  writer.u8(0);
  writer.u8(0);
  return !writer.overflow();
}

// Security Ticket and Destination Endpoint share one shape.
void writeTypedBytes(BindBuilder& bind, uint16_t capabilityId, uint32_t type, uint32_t length,
                     const uint8_t* bytes) {
  if (length > kVarintMax) {
    bind.writer.reserve(SIZE_MAX);
    return;
  }
  // The length covers header, type byte, inner length and payload. With 20 payload bytes and a
  // one-byte inner length it is 6 + 1 + 1 + 20 = 28. A payload of exactly kVarintMax passes the
  // check above but is refused by blockHeader, since the header pushes the total past the limit.
  const uint32_t blockLength =
      static_cast<uint32_t>(kBlockHeader + 1 + varintSize(length) + length);
  if (!blockHeader(bind.writer, blockLength, 0, capabilityId)) return;
  bind.writer.u8(static_cast<uint8_t>(type));
  bind.writer.varint(static_cast<uint16_t>(length));
  bind.writer.bytes(bytes, length);
  ++bind.count;
}

}  // namespace

// Allocates the message buffer and writes everything that precedes the capability blocks. The
// block writers then append to it, and bindFinish fills in the two fields reserved here. On
// failure the caller has no buffer to free.
ZrpStatus bindStart(ZrpSession* session, uint8_t command, BindBuilder& bind, uint32_t size,
                    bool startKept) {
  ZrpStatus status = plainBuffer(session, size, &bind.buffer);
  if (ZrpFailed(status)) return status;
  // The kept-block storage is allocated on first use and then reused by later messages of the
  // session.
  if (session->keptBlocks == nullptr) {
    session->keptBlocks = static_cast<uint8_t*>(std::malloc(kBindBufferSize));
    if (session->keptBlocks == nullptr) {
      (void)engineFree(session, bind.buffer);
      bind.buffer = nullptr;
      return ZRP_STATUS_OUT_OF_MEMORY;
    }
  }
  // Rewinds the kept copy, so the blocks written from here on replace those of an earlier message.
  // Without startKept they are added behind what is already there.
  if (startKept) {
    session->keptBlocksEnd = session->keptBlocks;
    session->keptBlockCount = 0;
  }
  bind.writer = Writer(bind.buffer->storageStart, bind.buffer->storageStart + size);
  bind.writer.bytes(kSignature, sizeof kSignature);
  // Length and count are unknown until the last block is written, so two bytes are set aside for
  // each, enough for the long varint form whatever the value.
  bind.lengthField = bind.writer.reserve(2);
  // The message length is measured from here, so it leaves out the signature and the length field
  // itself.
  bind.commandStart = bind.writer.position();
  bind.writer.u8(command);
  bind.writer.u8(0);  // extension byte
  bind.writer.u8(0);
  bind.writer.u8(0);
  bind.countField = bind.writer.reserve(2);
  bind.count = 0;
  return ZRP_STATUS_SUCCESS;
}

// Completes the message by filling in the reserved length and count and setting the end of the
// data. It returns false if any writer overflowed or a value does not fit a varint, and it leaves
// the buffer for the caller to free.
bool bindFinish(BindBuilder& bind) {
  if (bind.writer.overflow()) return false;
  const size_t length = static_cast<size_t>(bind.writer.position() - bind.commandStart);
  if (length > kVarintMax || bind.count > kVarintMax) return false;
  // The long form always takes the two reserved bytes. A shortest-form value could leave a stray
  // byte between the field and the data after it.
  putVarintLong(bind.lengthField, static_cast<uint16_t>(length));
  putVarintLong(bind.countField, bind.count);
  bind.buffer->dataEnd = bind.writer.position();
  return true;
}

// Appends a finished block, length prefix included, to the session's kept copy and counts it. A
// block that does not fit is left out without an error.
void keepBlock(ZrpSession* session, const uint8_t* start, const uint8_t* end) {
  const size_t length = static_cast<size_t>(end - start);
  const size_t used = static_cast<size_t>(session->keptBlocksEnd - session->keptBlocks);
  // What fits one BIND buffer always fits the kept block of the same size.
  if (session->keptBlocks == nullptr || used + length > kBindBufferSize) return;
  std::memcpy(session->keptBlocksEnd, start, length);
  session->keptBlocksEnd += length;
  ++session->keptBlockCount;
}

// Unlike the endpoint, keep-alive and service blocks, the ticket is not passed to keepBlock, so
// the session's kept copy never contains it.
void writeSecurityTicket(ZrpSession* session, BindBuilder& bind, const ZrpSecurityTicket& ticket) {
  trace(session, kTraceEvent, "Adding Security Ticket capability block with ticket type %d.\n",
        static_cast<int>(ticket.type));
  writeTypedBytes(bind, kCapabilitySecurityTicket, ticket.type, ticket.length, ticket.bytes);
}

void writeDestinationEndpoint(ZrpSession* session, BindBuilder& bind,
                              const ZrpDestinationEndpoint& endpoint) {
  trace(session, kTraceEvent,
        "Adding Destination Endpoint capability block with address type %d.\n",
        static_cast<int>(endpoint.addressType));
  // Taken before the length varint is written, so the kept copy is a complete block that can be
  // read on its own.
  uint8_t* start = bind.writer.position();
  writeTypedBytes(bind, kCapabilityDestinationEndpoint, endpoint.addressType, endpoint.length,
                  endpoint.bytes);
  // After an overflow the bytes from start onwards are incomplete, so nothing is kept.
  if (!bind.writer.overflow()) keepBlock(session, start, bind.writer.position());
}

void writeKeepAlive(ZrpSession* session, BindBuilder& bind,
                    const ZrpKeepAliveParameters& keepAlive) {
  uint8_t* start = bind.writer.position();
  // 14 is the six-byte header plus two 32-bit intervals.
  if (!blockHeader(bind.writer, 14, 0, kCapabilityKeepAlive)) return;
  bind.writer.u32(keepAlive.clientInterval);
  bind.writer.u32(keepAlive.serverInterval);
  ++bind.count;
  if (!bind.writer.overflow()) keepBlock(session, start, bind.writer.position());
}

// Writes the fields in the order readReliability expects them. The block is not added to the kept
// copy.
void writeReliability(ZrpSession* session, BindBuilder& bind, const ReliabilityBlock& block) {
  Writer& writer = bind.writer;
  // The size depends on the ticket and the kept requests, so the length is reserved in its
  // two-byte form and filled in at the end.
  uint8_t* lengthField = writer.reserve(2);
  uint8_t* start = writer.position();
  writer.u16(0);
  writer.u16(kCapabilityReliability);
  writer.u8(0);
  writer.u8(0);
  writer.u8(1);  // version
  writer.u8(1);
  writer.u8(1);  // ACK algorithm
  // Length of the ACK parameter that follows; readReliability refuses any value other than 2.
  writer.varint(2);
  writer.u16(block.firstAck);
  writer.u8(1);
  writer.varint(2);
  writer.u16(block.secondAck);
  writer.u32(block.nextExpected);
  writer.u8(block.reconnect);
  if (block.withTicket && block.ticketLength != 0) {
    writer.u8(block.ticketVersion);
    writer.varint(block.ticketLength);
    writer.bytes(block.ticket, block.ticketLength);
  } else {
    // Without a ticket the version byte is still sent, followed by length zero; the reader does
    // not check the version in that case.
    writer.u8(2);
    writer.varint(0);
  }
  // The open requests kept for channels still waiting or open.
  uint16_t kept = 0;
  // The count goes on the wire before the requests, so the channels are walked twice. Both loops
  // must apply the same test, or the count would not match the entries behind it.
  for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
    auto* channel = static_cast<ZrpChannel*>(node->item);
    if (channel->keptOpenRequest != nullptr && channel->state <= 1) ++kept;
  }
  writer.varint(kept);
  for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
    auto* channel = static_cast<ZrpChannel*>(node->item);
    if (channel->keptOpenRequest == nullptr || channel->state > 1) continue;
    // A kept request starts with its own varint length, and two bytes are enough to read it in
    // either form.
    Reader message(channel->keptOpenRequest, channel->keptOpenRequest + 2);
    uint16_t messageLength = 0;
    (void)message.varint(messageLength);
    // The copy includes that prefix, so each entry carries an outer length covering the prefix and
    // body together. A 100-byte body with a one-byte prefix is announced as 101.
    const size_t whole = varintSize(messageLength) + messageLength;
    if (whole > kVarintMax) {
      writer.reserve(SIZE_MAX);
      break;
    }
    writer.varint(static_cast<uint16_t>(whole));
    writer.bytes(channel->keptOpenRequest, whole);
  }
  // After an overflow the block is incomplete, so it is neither given a length nor counted;
  // bindFinish will reject the message.
  if (writer.overflow()) return;
  putVarintLong(lengthField, static_cast<uint16_t>(writer.position() - start));
  ++bind.count;
}

// Asks the service for its capabilities in two calls, first for the size with a null buffer and
// then for the data, and turns each record into a block carrying the service's id.
ZrpStatus writeServiceBlocks(ZrpSession* session, BindBuilder& bind, SessionService* entry) {
  uint16_t size = 0;
  ZrpStatus status =
      callService(session, entry->service, &ZrpServiceCallbackTable::ServiceGetCapabilities,
                  kServiceGetCapabilities, &size, static_cast<uint8_t*>(nullptr));
  if (ZrpFailed(status)) return status;
  // Any success other than ZRP_STATUS_MORE_DATA, or a size of zero, means that the service has
  // nothing to send.
  if (status != ZRP_STATUS_MORE_DATA || size == 0) return ZRP_STATUS_SUCCESS;
  const uint16_t asked = size;
  auto* records = static_cast<uint8_t*>(std::malloc(asked));
  if (records == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  status = callService(session, entry->service, &ZrpServiceCallbackTable::ServiceGetCapabilities,
                       kServiceGetCapabilities, &size, records);
  if (ZrpFailed(status)) {
    std::free(records);
    return status;
  }
  // The service may not report more than the buffer it was given.
  const uint16_t filled = size < asked ? size : asked;
  // Each record is a 16-bit capability id, a 16-bit length and that many bytes. A record of 10
  // bytes becomes a block of length 16, because the wire length also counts the header.
  Reader reader(records, records + filled);
  while (reader.remaining() != 0) {
    uint16_t capabilityId = 0;
    uint16_t length = 0;
    // A truncated record comes from the local service, not the peer, so it ends in
    // ZRP_STATUS_FATAL rather than a protocol violation.
    if (!reader.u16(capabilityId) || !reader.u16(length) || reader.remaining() < length) {
      trace(session, kTraceFault, "Service %s returned malformed capability records.\n",
            entry->service->name);
      std::free(records);
      return ZRP_STATUS_FATAL;
    }
    uint8_t* start = bind.writer.position();
    if (blockHeader(bind.writer, static_cast<uint32_t>(length) + kBlockHeader, entry->serviceId,
                    capabilityId)) {
      bind.writer.bytes(reader.position(), length);
    }
    reader.skip(length);
    // The function still returns success here; the writer's overflow flag carries the failure to
    // bindFinish.
    if (bind.writer.overflow()) break;
    ++bind.count;
    keepBlock(session, start, bind.writer.position());
    trace(session, kTraceEvent, "Adding a capability block for service %s with Capability ID %d.\n",
          entry->service->name, capabilityId);
  }
  std::free(records);
  return ZRP_STATUS_SUCCESS;
}

// Parses the block body after its six-byte header. The fields in out may be partly filled on
// failure and are meaningful only on success. The ticket is a pointer into the received data, so
// it must be copied before that data is released.
ZrpStatus readReliability(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                          ReliabilityFields& out) {
  static constexpr char kTooShort[] = "Reliability capability block too short.\n";
  out = {};
  Reader reader(data, end);
  if (reader.remaining() < 2) return violation(session, kTooShort);
  // The two bytes are known to be present from the check above, so the results are not tested. The
  // values are passed to the caller without being judged here.
  reader.u8(out.versionA);
  reader.u8(out.versionB);
  // Both ACK entries have the same shape, so one loop reads the first and then the second.
  uint16_t* acks[] = {&out.firstAck, &out.secondAck};
  for (uint16_t* ack : acks) {
    uint8_t algorithm = 0;
    if (!reader.u8(algorithm)) return violation(session, kTooShort);
    if (algorithm != 1)
      return violation(session,
                       "Reliability capability contained an unsupported ACKing algorithm.\n");
    uint16_t dataLength = 0;
    if (!reader.varint(dataLength)) return violation(session, kTooShort);
    if (dataLength != 2) {
      return violation(
          session, "Reliability capability contained an incorrect ACKing algorithm data length.\n");
    }
    if (!reader.u16(*ack)) return violation(session, kTooShort);
    // An ACK count is a varint: a threshold it cannot carry is refused.
    if (*ack > kVarintMax)
      return violation(session, "Reliability capability contained an ACK parameter above 32767.\n");
  }
  uint8_t reconnect = 0;
  if (!reader.u32(out.nextExpected) || !reader.u8(reconnect) || !reader.u8(out.ticketVersion)) {
    return violation(session, kTooShort);
  }
  // Any nonzero byte counts as set, so the caller sees only 0 or 1.
  out.reconnect = reconnect != 0 ? 1 : 0;
  if (!reader.varint(out.ticketLength)) return violation(session, kTooShort);
  if (out.ticketLength != 0) {
    // Version 1 tickets must be exactly 8 bytes, so 7 or 9 is refused. Version 2 may have any
    // nonzero length up to ZRP_RECONNECT_TICKET_MAX.
    if (out.ticketVersion == 1 || out.ticketVersion == 2) {
      if ((out.ticketVersion == 1 && out.ticketLength != 8) ||
          (out.ticketVersion == 2 && out.ticketLength > ZRP_RECONNECT_TICKET_MAX)) {
        return violation(
            session,
            "Reliability capability block contained an an invalid Reconnect Ticket version.\n");
      }
    } else {
      return violation(
          session,
          "Reliability capability block contained an unrecognized Reconnect Ticket version.\n");
    }
    out.hasTicket = true;
    out.ticket = reader.position();
    if (!reader.skip(out.ticketLength)) return violation(session, kTooShort);
  }
  uint16_t keptCount = 0;
  if (!reader.varint(keptCount)) {
    trace(session, kTraceFault, "Reliability capability block too short or too long.\n");
    return ZRP_STATUS_BAD_CAPABILITY_LIST;
  }
  // The kept open requests are not interpreted, only stepped over, to prove that their lengths
  // stay within the block.
  for (uint16_t i = 0; i < keptCount; ++i) {
    uint16_t length = 0;
    if (!reader.varint(length) || !reader.skip(length)) {
      trace(session, kTraceFault, "Reliability capability block too short or too long.\n");
      return ZRP_STATUS_BAD_CAPABILITY_LIST;
    }
  }
  // Bytes left after the last request mean that the count or a length was wrong, so the block is
  // refused.
  if (reader.remaining() != 0) {
    trace(session, kTraceFault, "Reliability capability block contained mismatched lengths.\n");
    return ZRP_STATUS_BAD_CAPABILITY_LIST;
  }
  return ZRP_STATUS_SUCCESS;
}

// Accepts ticket type 0 only. The bytes in out point into the received data and are null when the
// ticket is empty.
ZrpStatus readSecurityTicket(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                             ZrpSecurityTicket& out) {
  static constexpr char kTooShort[] = "Security Ticket capability block too short.\n";
  Reader reader(data, end);
  uint8_t type = 0;
  if (!reader.u8(type)) return violation(session, kTooShort);
  if (type != 0)
    return violation(session,
                     "Security Ticket capability block contained an invalid ticket type.\n");
  uint16_t length = 0;
  if (!reader.varint(length)) return violation(session, kTooShort);
  // The ticket must fill the rest of the block exactly, so both a short payload and trailing bytes
  // are refused.
  if (reader.remaining() != length) {
    return violation(session, "Security Ticket capability block contained mismatched lengths.\n");
  }
  out.type = type;
  out.length = length;
  out.bytes = length != 0 ? reader.position() : nullptr;
  trace(session, kTraceEvent, "Received Security Ticket capability block with ticket type %d.\n",
        type);
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus readDestinationEndpoint(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                                  ZrpDestinationEndpoint& out) {
  static constexpr char kTooShort[] = "Destination Endpoint capability block too short.\n";
  static constexpr char kInvalid[] =
      "Destination Endpoint capability block contained an invalid parameter.\n";
  Reader reader(data, end);
  uint8_t type = 0;
  if (!reader.u8(type)) return violation(session, kTooShort);
  // Types 0 to 3 are accepted. Bytes from 128 up are negative as int8_t, so 200 becomes -56 and is
  // caught by the second test.
  if (static_cast<int8_t>(type) > 3 || static_cast<int8_t>(type) < 0)
    return violation(session, kInvalid);
  uint16_t length = 0;
  if (!reader.varint(length)) return violation(session, kTooShort);
  if (reader.remaining() != length) return violation(session, kInvalid);
  out.addressType = type;
  out.length = length;
  out.bytes = length != 0 ? reader.position() : nullptr;
  trace(session, kTraceEvent,
        "Received Destination Endpoint capability block with address type %d.\n", type);
  return ZRP_STATUS_SUCCESS;
}

// Reads the list of offered or bound services and moves the matching session entries to their next
// binding state. On success the caller owns the returned array and releases it with free; on
// failure the array is already freed and the outputs are null and zero.
ZrpStatus readServiceBinding(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                             ZrpLoadedService*** services, uint16_t* count) {
  static constexpr char kTooShort[] = "Service Binding capability block too short.\n";
  *services = nullptr;
  *count = 0;
  Reader reader(data, end);
  uint16_t entries = 0;
  if (!reader.varint(entries)) return violation(session, kTooShort);
  trace(session, kTraceEvent, "Received Service Binding capability block with %d services.\n",
        entries);
  // At least one slot is requested, because calloc of zero may return null and would look like a
  // failed allocation.
  auto* list = static_cast<ZrpLoadedService**>(
      std::calloc(entries == 0 ? 1 : entries, sizeof(ZrpLoadedService*)));
  if (list == nullptr)
    return violation(session, "Service Binding capability block could not be stored.\n");
  uint16_t found = 0;
  auto fail = [&](const char* line) {
    std::free(list);
    return violation(session, line);
  };
  for (uint16_t i = 0; i < entries; ++i) {
    if (reader.remaining() == 0)
      return fail("Service Binding capability contained mismatched lengths.\n");
    uint16_t entryLength = 0;
    // Six is the smallest entry: two bytes of service id, three skipped bytes and one byte of name
    // length. That is why the first two reads below need no check.
    if (!reader.varint(entryLength) || entryLength < 6 || reader.remaining() < entryLength)
      return fail(kTooShort);
    // A reader of its own confines each entry to its stated length, and the outer reader moves on
    // by that length whatever the entry contains.
    Reader entry(reader.position(), reader.position() + entryLength);
    reader.skip(entryLength);
    uint16_t serviceId = 0;
    uint16_t nameLength = 0;
    entry.u16(serviceId);
    entry.skip(3);
    if (!entry.varint(nameLength)) return fail(kTooShort);
    // The name buffer holds 256 bytes, so 255 characters still leave room for the terminator.
    if (nameLength > 255)
      return fail("Service Binding capability block contained and invalid field.\n");
    if (entry.remaining() < nameLength) return fail(kTooShort);
    char name[256];
    std::memcpy(name, entry.position(), nameLength);
    name[nameLength] = '\0';
    SessionService* known = findSessionServiceByName(session, name);
    if (session->serverFlag) {
      // Skipped entries make the returned count smaller than the number on the wire. With three
      // offers and one unknown name, count is 2.
      if (known == nullptr) continue;  // a service this side does not have
      // An entry may be offered once only; a repeated name finds the state already changed and
      // fails.
      if (known->bindingState != kNotInvolved) {
        return fail("Service Binding capability block contained an invalid field.\n");
      }
      known->bindingState = kOffered;
      known->serviceId = serviceId;
      trace(session, kTraceEvent, "Service %s offered as Service ID %d.\n", known->service->name,
            serviceId);
    } else {
      if (known == nullptr) {
        return fail("The Server attempted to bind a service that was not offered by the client.\n");
      }
      // The server must echo the id the client offered. A service bound twice also fails here,
      // since its state has moved on to kBound.
      if (known->bindingState != kOffered || known->serviceId != serviceId) {
        return fail("Service Binding capability block contained an invalid field.\n");
      }
      known->bindingState = kBound;
      trace(session, kTraceEvent, "Service %s bound as Service ID %d.\n", known->service->name,
            serviceId);
    }
    // Each entry adds at most one pointer, so found cannot pass the allocated size.
    list[found++] = known->service;
  }
  *services = list;
  *count = found;
  return ZRP_STATUS_SUCCESS;
}

// Keeps a copy of one received block on its service's list until deliverServiceBlocks hands it
// over. The caller's data may be released after this returns.
ZrpStatus storeServiceBlock(ZrpSession* session, uint16_t serviceId, uint16_t capabilityId,
                            const uint8_t* data, uint16_t length) {
  SessionService* entry = findSessionServiceById(session, serviceId);
  // A server takes blocks for services that the client has just offered, a client only for
  // services the server has bound. readServiceBinding sets these states, so it must run before the
  // service blocks are stored.
  const uint32_t wanted = session->serverFlag ? kOffered : kBound;
  if (entry == nullptr || entry->bindingState != wanted) {
    return violation(session, "ZRP_BIND contained an invalid capability block.\n");
  }
  auto* record =
      static_cast<CapabilityRecord*>(std::malloc(offsetof(CapabilityRecord, data) + length + 1));
  if (record == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  record->capabilityId = capabilityId;
  record->length = length;
  if (length != 0) std::memcpy(record->data, data, length);
  ZrpStatus status = listAppend(entry->capabilities, record);
  // A record that did not get onto the list has no other owner, so it is freed here.
  if (ZrpFailed(status)) {
    std::free(record);
    return status;
  }
  trace(session, kTraceEvent, "Received a capability block for service %s with Capability ID %d.\n",
        entry->service->name, capabilityId);
  return ZRP_STATUS_SUCCESS;
}

// Frees the stored blocks of every service and leaves the lists empty but usable.
void clearServiceBlocks(ZrpSession* session) {
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    // The head is read afresh on each round because removing it makes any saved node pointer
    // stale. The record is freed only once the list no longer refers to it.
    while (entry->capabilities->head != nullptr) {
      void* record = entry->capabilities->head->item;
      listRemove(entry->capabilities, record, nullptr);
      std::free(record);
    }
  }
}

// Packs each service's stored blocks into one buffer and passes it to ServiceSetCapabilities.
// Services without blocks are not called, and the first failure ends the walk. The stored records
// are left in place for clearServiceBlocks.
ZrpStatus deliverServiceBlocks(ZrpSession* session) {
  const uint32_t wanted = session->serverFlag ? kOffered : kBound;
  for (ListNode* node = session->services->head; node != nullptr; node = node->next) {
    auto* entry = static_cast<SessionService*>(node->item);
    if (entry->bindingState != wanted || entry->capabilities->count == 0) continue;
    size_t total = 0;
    for (ListNode* item = entry->capabilities->head; item != nullptr; item = item->next) {
      // Four bytes hold the id and length of each record. Two records of 8 and 12 bytes need 12 +
      // 16 = 28.
      total += 4 + static_cast<CapabilityRecord*>(item->item)->length;
    }
    // The callback takes the size as 16 bits, so a larger total would be cut by the cast below.
    if (total > UINT16_MAX) return ZRP_STATUS_PROTOCOL_VIOLATION;
    auto* packed = static_cast<uint8_t*>(std::malloc(total));
    if (packed == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
    uint8_t* at = packed;
    for (ListNode* item = entry->capabilities->head; item != nullptr; item = item->next) {
      auto* record = static_cast<CapabilityRecord*>(item->item);
      at = putU16(at, record->capabilityId);
      at = putU16(at, record->length);
      if (record->length != 0) std::memcpy(at, record->data, record->length);
      at += record->length;
    }
    ZrpStatus status = callService(
        session, entry->service, &ZrpServiceCallbackTable::ServiceSetCapabilities,
        kServiceSetCapabilities, static_cast<uint16_t>(total), static_cast<const uint8_t*>(packed));
    // The buffer is gone once the callback returns, so a service must copy whatever it wants to
    // keep.
    std::free(packed);
    if (ZrpFailed(status)) return status;
  }
  return ZRP_STATUS_SUCCESS;
}

}  // namespace zrp
