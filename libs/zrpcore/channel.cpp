// Channels: the channel operations of ZrpChannelTable (open, close, abandon,
// the service-handle accessors live in binding.cpp), writing channel data
// without copying the payload, and the three channel messages as received.
#include "libs/zrpcore/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zrp {

namespace {

// Also allowed inside ServiceChannelOpenResponse: a service that cannot use a
// channel the peer accepted closes it there, the one place it learns of it.
constexpr EntryPoint kCloseChannel = {
    "ZrpCloseChannel", "ZrpCloseChannel called with invalid Session handle.\n",
    "ZrpCloseChannel illegally re-entered.\n", 0,
    kAnyServiceSlot &
        ~(kServiceChannelClosed | kServiceChannelDataArrived | kServiceChannelOpenResponse)};
// A full kAnyServiceSlot mask refuses this call from inside service callbacks. receiveOpenResponse
// and receiveClose go on using the channel after their callback returns, and this mask keeps the
// abandon path from freeing it under them.
constexpr EntryPoint kAbandonChannel = {
    "ZrpAbandonChannel", "ZrpAbandonChannel called with invalid Session handle.\n",
    "ZrpAbandonChannel illegally re-entered.\n", 0, kAnyServiceSlot};
// Opening is refused inside service callbacks as well, since the mask leaves out no slot.
constexpr EntryPoint kOpenChannel = {"ZrpOpenChannel",
                                     "ZrpOpenChannel called with invalid session handle.\n",
                                     "ZrpOpenChannel called re-entered.\n", 0, kAnyServiceSlot};
// Two slots are taken out of the refused mask, so a write made from ServiceChannelClosed or
// ServiceSessionClosed gets past the re-entry check and is judged by the state checks in
// writeToChannel instead. ZrpWriteToChannel tests this same mask itself, so a change here alters
// both places.
constexpr EntryPoint kWriteToChannel = {
    "ZrpWriteToChannel", "ZrpWriteToChannel called with invalid Session handle.\n",
    "ZrpWriteToChannel illegally re-entered.\n", 0,
    kAnyServiceSlot & ~(kServiceChannelClosed | kServiceSessionClosed)};

// Exclusive upper bound for ids chosen on this side: the highest are 32767 for the odd (server)
// half and 32766 for the even half.
constexpr uint16_t kChannelIdLimit = 32768;

// Formats into a 256-byte line, cutting off longer text, traces it as a fault and hands back the
// given status, so a check can trace and return in one statement. The format attribute lets the
// compiler check the arguments against the format string.
ZrpStatus fail(ZrpSession* session, ZrpStatus status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZrpStatus fail(ZrpSession* session, ZrpStatus status, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  // The finished line goes through "%s" so that a percent sign in formatted text, such as a
  // service name, is not read as a second format.
  trace(session, kTraceFault, "%s", line);
  return status;
}

// True for a channel its service has given up but whose id is still taken: either the peer's
// answer to the open request is awaited, or the peer's close after this side closed an unwanted
// acceptance. Such a channel stays in the session's list, where findChannel still finds it.
bool abandoned(const ZrpChannel* channel) {
  return channel->state == kChannelAbandonedOpening || channel->state == kChannelAbandonedClosing;
}

// A channel handle is trusted only while the session's channel list holds it
// for its service (an abandoned channel is no longer the service's).
bool isSessionChannel(ZrpSession* session, const ZrpChannel* channel) {
  if (channel == nullptr) return false;
  for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
    // The pointer is compared with the list before anything is read through it, so a stale or
    // made-up handle is turned down without being dereferenced. validMark and the state are read
    // only once the list has vouched for the pointer.
    if (node->item == channel) return channel->validMark == kValidMark && !abandoned(channel);
  }
  return false;
}

// Abandoned channels count as in use, because findChannel does not look at the state. That keeps
// their id from being given out again while a message from the peer may still name it.
bool idInUse(ZrpSession* session, uint16_t id) { return findChannel(session, id) != nullptr; }

// The next free id of this side's parity, wrapping once to this side's first id.
bool freeChannelId(ZrpSession* session, uint16_t* id) {
  // The server side uses odd ids and the other side even ones, so both can open channels at the
  // same moment without picking the same id. receiveOpenRequest enforces the opposite parity on
  // the peer.
  const uint16_t first = session->serverFlag ? 1 : 0;
  const uint16_t start = session->nextChannelId;
  // Searches from the last position up to the limit. Stepping by 2 keeps the parity that
  // nextChannelId already has.
  for (uint32_t candidate = start; candidate < kChannelIdLimit; candidate += 2) {
    if (!idInUse(session, static_cast<uint16_t>(candidate))) {
      *id = static_cast<uint16_t>(candidate);
      // Moves the start past the id just taken, so a freed id is not reused at once. On the server
      // side, taking 32765 leaves 32767 as next; taking 32767 would give 32769, which is over the
      // limit, so the next search starts at 1.
      session->nextChannelId =
          static_cast<uint16_t>(candidate + 2 < kChannelIdLimit ? candidate + 2 : first);
      return true;
    }
  }
  // Second half of the search: the ids below the starting point. Together the two loops try each
  // id of this parity once, so reaching the end means that all of them are taken.
  for (uint32_t candidate = first; candidate < start; candidate += 2) {
    if (!idInUse(session, static_cast<uint16_t>(candidate))) {
      *id = static_cast<uint16_t>(candidate);
      // No limit check is needed here: the candidate lies below start and has the same parity, so
      // adding 2 gives start at most.
      session->nextChannelId = static_cast<uint16_t>(candidate + 2);
      return true;
    }
  }
  return false;
}

// Builds a channel that is not yet in the session's list. The caller must either append it or
// release it with freeChannel; until it is appended, isSessionChannel refuses it as a handle.
// Returns null when memory runs out.
ZrpChannel* newChannel(ZrpLoadedService* service, uint16_t id, uint32_t state, bool openedHere,
                       uint32_t framing, uint32_t priority) {
  // Zeroed memory leaves keptOpenRequest null, which freeChannel relies on when it passes that
  // pointer to free for a channel that has no kept copy.
  auto* channel = static_cast<ZrpChannel*>(std::calloc(1, sizeof(ZrpChannel)));
  if (channel == nullptr) return nullptr;
  channel->validMark = kValidMark;
  channel->channelId = id;
  channel->openedHere = openedHere ? 1 : 0;
  channel->service = service;
  channel->state = state;
  channel->framing = framing;
  channel->priority = priority;
  return channel;
}

// Sends a finished counted message and hands it to the retransmit queue (or
// gives it back).
ZrpStatus sendCounted(ZrpSession* session, ZrpBuffer* buffer) {
  ZrpStatus status = sendMessage(session, buffer);
  // The chain is released here on failure, so callers must not touch or free the buffer after this
  // call, whatever it returns.
  if (ZrpFailed(status)) {
    (void)engineFreeChain(session, buffer);
    return status;
  }
  return retainOrFree(session, buffer);
}

// Answers a peer's open request. Status 0 accepts the channel and the other values refuse it; the
// body holds the channel id, both statuses, two zero bytes and the service's data behind a varint
// length.
ZrpStatus sendOpenResponse(ZrpSession* session, uint16_t channelId, uint32_t responseStatus,
                           uint16_t serviceStatus, uint16_t dataLength, const uint8_t* data) {
  // The wire knows the values 0 to 3 only, and receiveOpenResponse treats a larger one as a
  // violation. A service that returns 7 is therefore reported as 3.
  if (responseStatus > 3) responseStatus = 3;
  if (dataLength != 0 && data == nullptr) {
    responseStatus = 3;
    serviceStatus = 0;
    dataLength = 0;
  }
  // Only statuses 0 and 1 carry the service's own status and data; for 2 and 3 both are blanked
  // whatever the service supplied.
  if (responseStatus >= 2) {
    serviceStatus = 0;
    dataLength = 0;
  }
  if (dataLength > kVarintMax)
    return fail(session, ZRP_STATUS_FATAL, "Channel %d: response data too long.\n", channelId);
  trace(session, kTraceEvent,
        "Channel %d: Sending ZRP_CHANNEL_OPEN_RESPONSE message with response status %d and service "
        "response status "
        "%d.\n",
        channelId, static_cast<int>(responseStatus), serviceStatus);
  // Must match the bytes written below exactly, because startMessage is told this length before
  // the body exists. With a one-byte id, 10 data bytes and a one-byte data length it is 1 + 6 + 1
  // + 10 = 18.
  const uint32_t bodyLength = static_cast<uint32_t>(varintSize(channelId) + 2 + 2 + 2 +
                                                    varintSize(dataLength) + dataLength);
  // The data alone may fit while the data plus the fields around it does not, so the sum is tested
  // again before it is narrowed to 16 bits.
  if (bodyLength > kVarintMax)
    return fail(session, ZRP_STATUS_FATAL, "Channel %d: response data too long.\n", channelId);
  ZrpBuffer* buffer = nullptr;
  ZrpStatus status = startMessage(session, static_cast<uint16_t>(bodyLength),
                                  ZRP_CHANNEL_OPEN_RESPONSE, session->reliable != 0, true, &buffer);
  if (ZrpFailed(status)) return status;
  // startMessage leaves dataEnd where the body begins. The body is written from there, and dataEnd
  // is moved behind it before sending.
  uint8_t* at = buffer->dataEnd;
  at = putVarint(at, channelId);
  at = putU16(at, static_cast<uint16_t>(responseStatus));
  at = putU16(at, serviceStatus);
  *at++ = 0;
  *at++ = 0;
  at = putVarint(at, dataLength);
  if (dataLength != 0) std::memcpy(at, data, dataLength);
  buffer->dataEnd = at + dataLength;
  return sendCounted(session, buffer);
}

// Sends this side's close and leaves the channel's state and the open count alone; each caller
// updates those once the send has succeeded or deletes the channel.
ZrpStatus sendClose(ZrpSession* session, uint16_t channelId, uint16_t closeType,
                    uint16_t serviceStatus) {
  trace(session, kTraceEvent,
        "Channel %d: Sending ZRP_CHANNEL_CLOSE message with close type %d and service status %d.\n",
        channelId, closeType, serviceStatus);
  ZrpBuffer* buffer = nullptr;
  // The 6 bytes after the id are two zero bytes, the close type and the service status, so a
  // one-byte id gives a body of 7 bytes.
  ZrpStatus status = startMessage(session, static_cast<uint16_t>(varintSize(channelId) + 6),
                                  ZRP_CHANNEL_CLOSE, session->reliable != 0, true, &buffer);
  if (ZrpFailed(status)) return status;
  uint8_t* at = buffer->dataEnd;
  at = putVarint(at, channelId);
  *at++ = 0;
  *at++ = 0;
  at = putU16(at, closeType);
  at = putU16(at, serviceStatus);
  buffer->dataEnd = at;
  return sendCounted(session, buffer);
}

// Does the work of ZrpOpenChannel: all arguments are checked first, then an id is picked, the
// request is built, the channel is put in the list and the message sent. *out is written only on
// success; until the peer answers, the channel stays in kChannelOpenSent.
ZrpStatus openChannel(ZrpSession* session, ZrpLoadedService* service, uint32_t priority,
                      uint32_t framing, uint16_t parameterLength, const uint8_t* parameters,
                      ZrpChannel** out, uint16_t* outId) {
  if (session->state != ZRP_STATE_OPEN) {
    return fail(session, ZRP_STATUS_INVALID_STATE,
                "ZrpOpenChannel called when session is not in a valid state.\n");
  }
  if (service == nullptr)
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid service handle.\n");
  if (parameterLength != 0 && parameters == nullptr) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid parameter block.\n");
  }
  if (priority > 2)
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid priority level.\n");
  if (framing > 1)
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid framing type.\n");
  // The service handle is looked up in the session before its name is used. A service that the
  // session knows but has not finished binding is refused too, since the request needs a bound
  // service id.
  SessionService* entry = findSessionService(session, service);
  if (entry == nullptr || entry->bindingState != kBound) {
    return fail(session, ZRP_STATUS_INVALID_SERVICE_ID,
                "ZrpOpenChannel called with invalid Service ID.\n");
  }
  // The parameters travel behind a varint length inside one message.
  if (parameterLength > kVarintMax) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid parameter block.\n");
  }
  uint16_t id = 0;
  // The search also advances nextChannelId, so an id picked here is skipped if a later step fails.
  // It becomes available again when the search wraps.
  if (!freeChannelId(session, &id)) {
    return fail(session, ZRP_STATUS_NO_FREE_CHANNEL_ID,
                "There are no more free channel IDs available.\n");
  }
  // Service id (2), channel id, then framing, priority and two zero bytes (4), then the parameters
  // behind their varint length. With a one-byte id, 20 parameter bytes and a one-byte length that
  // is 2 + 1 + 4 + 1 + 20 = 28.
  const uint32_t bodyLength =
      static_cast<uint32_t>(2 + varintSize(id) + 4 + varintSize(parameterLength) + parameterLength);
  // Tested on the 32-bit sum, before the cast to 16 bits for startMessage. The bound is 16 bytes
  // tighter than the one for the parameters alone.
  if (bodyLength > kVarintMax - 16) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpOpenChannel called with invalid parameter block.\n");
  }
  trace(session, kTraceEvent,
        "Channel %d: Writing out ZRP_CHANNEL_OPEN_REQUEST message for service %s.\n", id,
        service->name);
  ZrpChannel* channel = newChannel(service, id, kChannelOpenSent, true, framing, priority);
  if (channel == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  ZrpBuffer* buffer = nullptr;
  ZrpStatus status = startMessage(session, static_cast<uint16_t>(bodyLength),
                                  ZRP_CHANNEL_OPEN_REQUEST, session->reliable != 0, true, &buffer);
  // The channel is not in the list yet, so freeChannel is enough; deleteChannel is for listed
  // channels.
  if (ZrpFailed(status)) {
    freeChannel(channel);
    return status;
  }
  uint8_t* at = buffer->dataEnd;
  at = putU16(at, entry->serviceId);
  at = putVarint(at, id);
  *at++ = static_cast<uint8_t>(framing);
  *at++ = static_cast<uint8_t>(priority);
  *at++ = 0;
  *at++ = 0;
  at = putVarint(at, parameterLength);
  if (parameterLength != 0) std::memcpy(at, parameters, parameterLength);
  buffer->dataEnd = at + parameterLength;
  // The copy must be taken before sendCounted, which gives the buffer away. It runs from
  // storageStart, not from the body, so what startMessage wrote is included; freeChannel releases
  // it.
  if (session->reliable) {
    // The whole message as sent, for the Reliability block of a reconnect.
    const size_t whole = static_cast<size_t>(buffer->dataEnd - buffer->storageStart);
    channel->keptOpenRequest = static_cast<uint8_t*>(std::malloc(whole));
    if (channel->keptOpenRequest == nullptr) {
      freeChannel(channel);
      (void)engineFreeChain(session, buffer);
      return ZRP_STATUS_OUT_OF_MEMORY;
    }
    std::memcpy(channel->keptOpenRequest, buffer->storageStart, whole);
  }
  // Appending before sending means that a failed append leaves nothing on the wire: the peer never
  // hears of a channel this side could not record.
  status = listAppend(session->channels, channel);
  if (ZrpFailed(status)) {
    freeChannel(channel);
    (void)engineFreeChain(session, buffer);
    return status;
  }
  status = sendCounted(session, buffer);
  if (ZrpFailed(status)) return status;  // fatal: the channel stays with the dead session
  *out = channel;
  // The id output is optional and is left untouched on every failure path.
  if (outId != nullptr) *outId = id;
  return ZRP_STATUS_SUCCESS;
}

// Shared opening checks of ZrpCloseChannel and ZrpAbandonChannel. The handle is checked before the
// session state, so an unknown handle on a session that is not open is reported as an invalid
// parameter, not an invalid state.
ZrpStatus channelHandleChecks(ZrpSession* session, ZrpChannel* channel, const char* invalidChannel,
                              const char* invalidState) {
  if (!isSessionChannel(session, channel))
    return fail(session, ZRP_STATUS_INVALID_PARAMETER, "%s", invalidChannel);
  if (session->state != ZRP_STATE_OPEN)
    return fail(session, ZRP_STATUS_INVALID_STATE, "%s", invalidState);
  return ZRP_STATUS_SUCCESS;
}

// Header bytes of a data message after its length field.
struct DataForm {
  // ZRP_DATA, ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK.
  uint8_t command;
  // True when the header also carries an acknowledgement count.
  bool ack;
  // Leaves out the varint length in front of the message, whose own size is known only once the
  // payload has been added.
  uint32_t header;
};

// Picks the shortest header that still tells the peer which channel is meant. The result must
// agree byte for byte with what writeToChannel writes, because the message length and the room in
// front of the payload are computed from it.
DataForm chooseForm(ZrpSession* session, ZrpChannel* channel) {
  const bool ack = session->reliable && session->unacknowledged != 0;
  const uint32_t ackBytes = ack ? static_cast<uint32_t>(varintSize(ackToCarry(session))) : 0;
  // The realtime forms carry no channel id, so they are used only when the list holds a single
  // channel, and only for framing 0 with priority 2. The list count includes abandoned channels
  // and ones still opening, so such a channel forces the longer ZRP_DATA form.
  if (session->channels->count == 1 && channel->framing == 0 && channel->priority == 2) {
    if (ack) return {ZRP_DATA_REALTIME_WITH_ACK, true, 1 + ackBytes};
    return {ZRP_DATA_REALTIME, false, 1};
  }
  // Command, extension byte (with its length, flags and ACK count on a
  // reliable session), data flags, then the channel id.
  uint32_t header = session->reliable ? 5 + ackBytes : 3;
  header += static_cast<uint32_t>(varintSize(channel->channelId));
  return {ZRP_DATA, ack, header};
}

// Sends the buffer's data window as one message, writing the header in front of it instead of
// copying the payload. On success the buffer is no longer the caller's; when a check, a full queue
// or the send itself fails, the caller keeps it with its data window as it was.
ZrpStatus writeToChannel(ZrpSession* session, ZrpChannel* channel, uint8_t flag,
                         ZrpBuffer* buffer) {
  if (!isSessionChannel(session, channel)) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpWriteToChannel called with invalid Channel handle.\n");
  }
  // The payload is this buffer's data window; a chain behind it would be
  // sent without being counted in the message length.
  if (buffer == nullptr || buffer->dataStart == nullptr || buffer->dataEnd < buffer->dataStart ||
      buffer->next != nullptr) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "ZrpWriteToChannel called with invalid buffer.\n");
  }
  if (session->state != ZRP_STATE_OPEN) {
    return fail(session, ZRP_STATUS_INVALID_STATE,
                "ZrpWriteToChannel called when the session was not in a valid state.\n");
  }
  // Once this side's close has gone out, no data may follow it on that channel.
  if (channel->state == kChannelCloseSent) {
    return fail(session, ZRP_STATUS_INVALID_STATE,
                "Channel %d: ZrpWriteToChannel called on a channel in an invalid state.\n",
                channel->channelId);
  }
  // A buffer may be written more than once, for instance after a full queue, so an acknowledgement
  // position from earlier use must not survive into a message that carries none.
  buffer->ackFieldWidth = 0;
  buffer->ackField = nullptr;
  const size_t payload = static_cast<size_t>(buffer->dataEnd - buffer->dataStart);
  // An empty payload puts nothing on the wire; the buffer is simply given back, and the result is
  // that of giving it back.
  if (payload == 0) return engineFree(session, buffer);

  // Refused before anything is written, so the buffer is untouched and
  // the caller's; it may try again once the peer has acknowledged.
  if (retransmitQueueFull(session)) {
    trace(session, kTraceEvent,
          "Channel %d: The retransmit queue is full: data waits for acknowledgements.\n",
          channel->channelId);
    return ZRP_STATUS_QUEUE_FULL;
  }

  // The form is chosen before the length, because the length field counts the header as well as
  // the payload. On a reliable session with a one-byte count and a one-byte channel id, ZRP_DATA
  // takes 5 + 1 + 1 = 7 header bytes, so 100 payload bytes make a message length of 107.
  const DataForm form = chooseForm(session, channel);
  const size_t messageLength = payload + form.header;
  // A payload that does not fit one message is refused: its length could
  // not be written and the stream would lose its framing.
  if (messageLength > kVarintMax) {
    return fail(session, ZRP_STATUS_INVALID_PARAMETER,
                "Channel %d: ZrpWriteToChannel called with a payload too long for one message.\n",
                channel->channelId);
  }
  // Adds the length field itself. In the case above, with a one-byte length, 8 bytes are needed in
  // front of the payload.
  const size_t headerTotal = form.header + varintSize(static_cast<uint32_t>(messageLength));
  ZrpBuffer* first = buffer;
  // Kept so that a failed send can move the window back to the payload alone.
  uint8_t* const savedStart = buffer->dataStart;
  uint8_t* at = nullptr;
  // With enough free room between storageStart and dataStart, the header goes straight in front of
  // the payload: 20 free bytes and an 8-byte header leave dataStart 12 bytes into the storage.
  // Otherwise a separate header buffer is chained ahead of the caller's.
  if (buffer->storageStart != nullptr && buffer->dataStart >= buffer->storageStart &&
      static_cast<size_t>(buffer->dataStart - buffer->storageStart) >= headerTotal) {
    buffer->dataStart -= headerTotal;
    at = buffer->dataStart;
  } else {
    ZrpStatus status = plainBuffer(session, static_cast<uint32_t>(headerTotal), &first);
    if (ZrpFailed(status)) return status;
    first->next = buffer;
    at = first->dataStart;
  }
  // Only the buffer that starts with the length field is marked; in a chain that is the header
  // buffer, and the payload buffer must not look like a message start.
  first->firstOfMessage = 1;
  if (first != buffer) buffer->firstOfMessage = 0;

  // The full count is saved for the undo below, while only what ackToCarry returns goes into the
  // message. chooseForm sized the header from the same function, so the session's count must not
  // change between that call and this one.
  const uint32_t owed = session->unacknowledged;
  const uint16_t unacknowledged = ackToCarry(session);
  at = putVarint(at, static_cast<uint16_t>(messageLength));
  *at++ = form.command;
  if (form.command == ZRP_DATA_REALTIME_WITH_ACK) {
    // Records where the count sits inside the message and how many bytes it takes. The field
    // belongs to the buffer holding the header, which is not always the caller's.
    first->ackField = at;
    first->ackFieldWidth = static_cast<uint8_t>(varintSize(unacknowledged));
    at = putVarint(at, unacknowledged);
  } else if (form.command == ZRP_DATA) {
    // The three variants take 1, 3 plus the count, or 3 bytes here, matching the 3 and 5 +
    // ackBytes in chooseForm once the command and data flags bytes are added. The data flags that
    // follow hold the priority shifted left by one and 0x08 when flag is exactly 1: priority 2
    // with flag 1 gives 0x0C.
    if (!session->reliable) {
      *at++ = 0x00;
    } else if (form.ack) {
      *at++ = 0x09;
      *at++ = static_cast<uint8_t>(1 + varintSize(unacknowledged));
      *at++ = 0x03;
      first->ackField = at;
      first->ackFieldWidth = static_cast<uint8_t>(varintSize(unacknowledged));
      at = putVarint(at, unacknowledged);
    } else {
      *at++ = 0x09;
      *at++ = 0x01;
      *at++ = 0x01;
    }
    *at++ = static_cast<uint8_t>((channel->priority << 1) | (flag == 1 ? 0x08 : 0x00));
    at = putVarint(at, channel->channelId);
  }
  // A header buffer ends where the header ends. When the header was written in place, dataEnd
  // already marks the end of the payload and must stay there.
  if (first != buffer) first->dataEnd = at;
  // Only the part carried by this message is settled; anything above it stays owed for a later
  // one.
  if (form.ack) session->unacknowledged -= unacknowledged;

  trace(session, kTraceEvent,
        "Channel %d: Writing out a ZRP_DATA or ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK "
        "message.\n",
        channel->channelId);
  ZrpStatus status = sendMessage(session, first);
  if (ZrpFailed(status)) {
    // Not sent: the caller's buffer is the caller's again.
    session->unacknowledged = owed;
    // The header buffer is unlinked before it is given back, so that the caller's buffer does not
    // go with it.
    if (first != buffer) {
      first->next = nullptr;
      (void)engineFree(session, first);
    }
    buffer->dataStart = savedStart;
    buffer->ackField = nullptr;
    buffer->ackFieldWidth = 0;
    buffer->firstOfMessage = 0;
    return status;
  }
  // On a reliable session the whole chain goes to retainOrFree instead of straight back to the
  // engine, since it may have to be sent again.
  if (session->reliable) return retainOrFree(session, first);
  // Sent: the buffer is ZrpCore's and goes back to the engine, the header
  // buffer first. A failed give-back leaves that buffer where it was, so a
  // failure status never follows a give-back of the caller's buffer that
  // succeeded.
  if (first != buffer) {
    first->next = nullptr;
    ZrpStatus freed = engineFree(session, first);
    if (ZrpFailed(freed)) return freed;
  }
  return engineFree(session, buffer);
}

}  // namespace

// Linear search by id through the session's list, whatever the channel's state; null when the id
// is not in use. Callers that act on a peer's message must check the state themselves.
ZrpChannel* findChannel(ZrpSession* session, uint16_t id) {
  for (ListNode* node = session->channels->head; node != nullptr; node = node->next) {
    auto* channel = static_cast<ZrpChannel*>(node->item);
    if (channel->channelId == id) return channel;
  }
  return nullptr;
}

// Releases the memory only. The channel must not be in the session's list, either because it was
// never appended or because deleteChannel has just removed it; otherwise the list would keep a
// dangling pointer.
void freeChannel(ZrpChannel* channel) {
  channel->validMark = kFreedMark;
  std::free(channel->keptOpenRequest);
  std::free(channel);
}

// Takes a listed channel out of the session and frees it. openChannelCount is not touched: it
// counts the channels in kChannelOpen, so a caller that deletes one in that state must lower it
// first.
void deleteChannel(ZrpSession* session, ZrpChannel* channel) {
  trace(session, kTraceEvent, "Channel %d: Deleting channel.\n", channel->channelId);
  (void)listRemove(session->channels, channel, nullptr);
  // The rest of a payload under way for it is read and dropped.
  if (session->payloadChannel == channel) session->payloadChannel = nullptr;
  freeChannel(channel);
}

// Sends this side's close. If the peer had closed already, the channel is deleted and the handle
// is dead on return; otherwise the channel waits in kChannelCloseSent until receiveClose sees the
// peer's close. Only the low 16 bits of serviceStatus travel, so 0x12345 is sent as 0x2345.
ZrpStatus ZrpCloseChannel(ZrpSession* handle, ZrpChannel* channel, uint32_t serviceStatus) {
  return runEntry(kCloseChannel, handle, [&](ZrpSession* session) -> ZrpStatus {
    ZrpStatus status = channelHandleChecks(
        session, channel, "ZrpCloseChannel called with invalid Channel handle.\n",
        "ZrpCloseChannel called when the session was not in a valid state.\n");
    if (ZrpFailed(status)) return status;
    if (channel->state != kChannelOpen && channel->state != kChannelPeerClosed) {
      return fail(session, ZRP_STATUS_INVALID_STATE,
                  "ZrpCloseChannel called on a channel in an invalid state.\n");
    }
    status = sendClose(session, channel->channelId, 0, static_cast<uint16_t>(serviceStatus));
    // State and count change only after the send has succeeded, so a failed close leaves the
    // channel as it was.
    if (ZrpFailed(status)) return status;
    if (channel->state == kChannelPeerClosed) {
      deleteChannel(session, channel);
    } else {
      channel->state = kChannelCloseSent;
      // The count drops here, when the channel leaves kChannelOpen. For kChannelPeerClosed
      // receiveClose has lowered it already, which is why the branch above does not.
      --session->openChannelCount;
    }
    return ZRP_STATUS_SUCCESS;
  });
}

// Gives up a channel without sending the peer a message. An unanswered one stays listed as
// abandoned and receiveOpenResponse finishes it; in other states it is deleted at once. Either way
// the handle is no longer accepted afterwards.
ZrpStatus ZrpAbandonChannel(ZrpSession* handle, ZrpChannel* channel) {
  return runEntry(kAbandonChannel, handle, [&](ZrpSession* session) -> ZrpStatus {
    ZrpStatus status = channelHandleChecks(
        session, channel, "ZrpAbandonChannel called with invalid Channel handle.\n",
        "ZrpAbandonChannel called when the session was in an invalid state.\n");
    if (ZrpFailed(status)) return status;
    trace(session, kTraceDetail, "Channel %d: Abandoning channel.\n", channel->channelId);
    if (channel->state == kChannelOpenSent) {
      // The peer's answer is still to come: until then the id stays taken,
      // or the answer would name an unknown (or a reused) id.
      channel->state = kChannelAbandonedOpening;
      // The service's context is dropped, since the service gets no callback for this channel any
      // more.
      channel->serviceContext = nullptr;
      return ZRP_STATUS_SUCCESS;
    }
    // An abandoned open channel no longer counts as open; otherwise a
    // later realtime message would find "more than one" channel.
    if (channel->state == kChannelOpen) --session->openChannelCount;
    deleteChannel(session, channel);
    return ZRP_STATUS_SUCCESS;
  });
}

ZrpStatus ZrpOpenChannel(ZrpSession* handle, ZrpLoadedService* service, uint32_t priority,
                         uint32_t framing, uint16_t parameterLength, const uint8_t* parameters,
                         ZrpChannel** channel, uint16_t* channelId) {
  // Checked ahead of runEntry because the output is cleared before the session handle has been
  // looked at; the caller thus finds null there after any later failure. The trace names no
  // session for the same reason.
  if (channel == nullptr) {
    trace(nullptr, kTraceFault,
          "ZrpOpenChannel called with invalid channel handle output parameter.\n");
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  *channel = nullptr;
  return runEntry(kOpenChannel, handle, [&](ZrpSession* session) {
    return openChannel(session, service, priority, framing, parameterLength, parameters, channel,
                       channelId);
  });
}

ZrpStatus ZrpWriteToChannel(ZrpSession* handle, ZrpChannel* channel, uint8_t flag,
                            ZrpBuffer* buffer) {
  // The re-entry line names the channel, so the check is made here.
  if (handle != nullptr && isLiveSession(handle) &&
      (handle->serviceMask & kWriteToChannel.refusedServiceMask) != 0) {
    trace(nullptr, kTraceDetail, "ZrpWriteToChannel entered.\n");
    // The channel id is read only if the session's list holds the handle; otherwise -1 is printed
    // and the pointer is left alone.
    trace(handle, kTraceFault, "Channel %d: ZrpWriteToChannel illegally re-entered.\n",
          isSessionChannel(handle, channel) ? channel->channelId : -1);
    trace(handle, kTraceDetail, "ZrpWriteToChannel exiting with status: 0x%x.\n",
          ZRP_STATUS_REENTERED);
    return ZRP_STATUS_REENTERED;
  }
  return runEntry(kWriteToChannel, handle, [&](ZrpSession* session) {
    return writeToChannel(session, channel, flag, buffer);
  });
}

namespace {

// Counterpart of fail for what the peer did wrong: same formatting and the same 256-byte cut, but
// the status is always ZRP_STATUS_PROTOCOL_VIOLATION.
ZrpStatus violation(ZrpSession* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
ZrpStatus violation(ZrpSession* session, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  trace(session, kTraceFault, "%s", line);
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

// Handles a peer's request to open a channel: checks the message, asks the service, sends its
// answer and lists the channel only if it was accepted. No channel is allocated until the whole
// message has been checked, so the early returns have nothing to release.
ZrpStatus receiveOpenRequest(ZrpSession* session, const uint8_t* body, uint16_t length) {
  // The peer may have sent its request before it saw this side's finish, so the message is dropped
  // without an answer and is not held against it.
  if (session->state == ZRP_STATE_FINISH_SENT) {
    trace(session, kTraceEvent,
          "ZRP_CHANNEL_OPEN_REQUEST message received after this side sent ZRP_FINISH_REQUEST.\n");
    return ZRP_STATUS_SUCCESS;
  }
  if (session->state != ZRP_STATE_OPEN) {
    return violation(
        session,
        "ZRP_CHANNEL_OPEN_REQUEST message received when session was in an invalid state.\n");
  }
  Reader reader(body, body + length);
  uint16_t serviceId = 0;
  if (!reader.u16(serviceId))
    return violation(session, "ZRP_CHANNEL_OPEN_REQUEST message too short.\n");
  SessionService* entry = findSessionServiceById(session, serviceId);
  if (entry == nullptr || entry->bindingState != kBound) {
    return violation(session,
                     "ZRP_CHANNEL_OPEN_REQUEST message contained invalid Service ID (%d).\n",
                     serviceId);
  }
  uint16_t id = 0;
  if (!reader.varint(id))
    return violation(session, "ZRP_CHANNEL_OPEN_REQUEST message too short.\n");
  // The peer must use the parity this side does not use: a server takes id 4 and refuses 5. An id
  // still held by a listed channel is refused as well, abandoned ones included.
  const uint16_t peerParity = session->serverFlag ? 0 : 1;
  if ((id & 1) != peerParity || idInUse(session, id)) {
    return violation(session, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel ID.\n");
  }
  uint8_t framing = 0, priority = 0;
  // One check covers framing, priority and the two skipped bytes, so the results of the reads
  // below need no test.
  if (reader.remaining() < 4)
    return violation(session, "Channel %d: ZRP_CHANNEL_OPEN_REQUEST message too short.\n", id);
  reader.u8(framing);
  reader.u8(priority);
  reader.skip(2);
  // Read as signed, bytes from 0x80 up are negative and fail the second test, while 0x02 to 0x7F
  // fail the first: 0xFF becomes -1 and is refused. Only 0 and 1 pass.
  if (static_cast<int8_t>(framing) > 1 || static_cast<int8_t>(framing) < 0) {
    return violation(session, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel Framing.\n");
  }
  if (static_cast<int8_t>(priority) > 2 || static_cast<int8_t>(priority) < 0) {
    return violation(session, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel Priority.\n");
  }
  uint16_t parameterLength = 0;
  if (!reader.varint(parameterLength)) {
    return violation(session, "Channel %d: ZRP_CHANNEL_OPEN_REQUEST message too short.\n", id);
  }
  // The length came from the peer, so it is held against what is really left before the service
  // gets a pointer to that many bytes.
  if (reader.remaining() < parameterLength) {
    return violation(session,
                     "Channel %d: ZRP_CHANNEL_OPEN_REQUEST message contained mismatched lengths.\n",
                     id);
  }
  trace(session, kTraceEvent,
        "Channel %d: ZRP_CHANNEL_OPEN_REQUEST message received for Service: %s.\n", id,
        entry->service->name);
  // The channel is created as open but stays out of the list until the answer has been sent, so
  // every exit before that must release it with freeChannel.
  ZrpChannel* channel = newChannel(entry->service, id, kChannelOpen, false, framing, priority);
  if (channel == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  // Starts as a refusal, so a callback that succeeds without setting the status does not accept
  // the channel by accident.
  uint32_t responseStatus = 1;
  uint16_t serviceStatus = 0;
  uint16_t responseLength = 0;
  uint8_t* responseData = nullptr;
  ZrpStatus status =
      callService(session, entry->service, &ZrpServiceCallbackTable::ServiceChannelOpenRequest,
                  kServiceChannelOpenRequest, channel, id, parameterLength,
                  parameterLength != 0 ? reader.position() : static_cast<const uint8_t*>(nullptr),
                  &responseStatus, &serviceStatus, &responseLength, &responseData);
  if (ZrpFailed(status)) {
    trace(session, kTraceEvent, "Channel %d: ServiceChannelOpenRequest callback failed.\n", id);
    freeChannel(channel);
    return status;
  }
  status =
      sendOpenResponse(session, id, responseStatus, serviceStatus, responseLength, responseData);
  if (ZrpFailed(status) || responseStatus != 0) {
    if (!ZrpFailed(status))
      trace(session, kTraceEvent, "Channel %d: Service did not accept channel.\n", id);
    freeChannel(channel);
    return status;
  }
  trace(session, kTraceEvent, "Channel %d: Service accepted channel.\n", id);
  status = listAppend(session->channels, channel);
  if (ZrpFailed(status)) {
    freeChannel(channel);
    return status;
  }
  // Counted only once the channel is in the list, so the failure paths above have nothing to take
  // back.
  ++session->openChannelCount;
  return ZRP_STATUS_SUCCESS;
}

// Handles the peer's answer to a request sent by openChannel. An accepted channel becomes open and
// a refused one is deleted after its service has been told; for an abandoned channel no service is
// called.
ZrpStatus receiveOpenResponse(ZrpSession* session, const uint8_t* body, uint16_t length) {
  if (session->state != ZRP_STATE_OPEN) {
    return violation(
        session,
        "ZRP_CHANNEL_OPEN_RESPONSE message received when session was in an invalid state.\n");
  }
  Reader reader(body, body + length);
  uint16_t id = 0;
  if (!reader.varint(id))
    return violation(session, "ZRP_CHANNEL_OPEN_RESPONSE message was too short.\n");
  ZrpChannel* channel = findChannel(session, id);
  if (channel == nullptr)
    return violation(session, "Invalid Channel ID (%d) in ZRP_CHANNEL_OPEN_RESPONSE message.\n",
                     id);
  // An answer is valid only while one is awaited. A second answer to the same request finds the
  // channel in another state, or gone, and is a violation.
  if (channel->state != kChannelOpenSent && channel->state != kChannelAbandonedOpening) {
    return violation(
        session,
        "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message received for channel in invalid state.\n",
        id);
  }
  uint16_t responseStatus = 0, serviceStatus = 0, dataLength = 0;
  // Covers both statuses and the two skipped bytes, 6 in all; the varint after them has its own
  // check.
  if (reader.remaining() < 6)
    return violation(session, "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message was too short.\n", id);
  reader.u16(responseStatus);
  reader.u16(serviceStatus);
  reader.skip(2);
  if (!reader.varint(dataLength)) {
    return violation(session, "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message was too short.\n", id);
  }
  if (responseStatus > 3) {
    return violation(session,
                     "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message contained an unknown response "
                     "status (%d).\n",
                     id, responseStatus);
  }
  if (reader.remaining() < dataLength) {
    return violation(session,
                     "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE contained mismatched lengths.\n", id);
  }
  if (channel->state == kChannelAbandonedOpening) {
    // Nobody wants the channel: an acceptance is closed at once and the id
    // kept until the peer's close; a refusal ends it here.
    trace(session, kTraceEvent,
          "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message received for an abandoned channel.\n", id);
    if (responseStatus != 0) {
      deleteChannel(session, channel);
      return ZRP_STATUS_SUCCESS;
    }
    // The close goes out first and the state changes after it. kChannelAbandonedClosing makes
    // receiveClose delete the channel quietly when the peer's close arrives.
    ZrpStatus status = sendClose(session, id, 0, 0);
    if (ZrpFailed(status)) return status;
    channel->state = kChannelAbandonedClosing;
    return ZRP_STATUS_SUCCESS;
  }
  trace(session, kTraceEvent,
        "Channel %d: ZRP_CHANNEL_OPEN_RESPONSE message received for Service: %s.\n", id,
        channel->service->name);
  // An accepted channel is open while its service hears of it, so that the
  // service may close it from inside.
  if (responseStatus == 0) {
    channel->state = kChannelOpen;
    // Raised before the callback, because a ZrpCloseChannel from inside it lowers the count again.
    ++session->openChannelCount;
  }
  ZrpStatus status = callService(
      session, channel->service, &ZrpServiceCallbackTable::ServiceChannelOpenResponse,
      kServiceChannelOpenResponse, channel, static_cast<uint32_t>(responseStatus), serviceStatus,
      dataLength, dataLength != 0 ? reader.position() : static_cast<const uint8_t*>(nullptr));
  if (ZrpFailed(status)) return status;
  // Deleted only after the callback, so that the handle the service receives is still valid while
  // it hears of the refusal. The count needs no change: this channel was never open.
  if (responseStatus != 0) deleteChannel(session, channel);
  return ZRP_STATUS_SUCCESS;
}

// Handles the peer's close. If this side has closed already, the service is told and the channel
// deleted; otherwise the service can close from inside the callback, ask for an immediate close
// through closeNow, or leave its half open until it calls ZrpCloseChannel.
ZrpStatus receiveClose(ZrpSession* session, const uint8_t* body, uint16_t length) {
  // Unlike the open messages, a close is still processed after this side has sent its finish
  // request.
  if (session->state != ZRP_STATE_OPEN && session->state != ZRP_STATE_FINISH_SENT) {
    return violation(session,
                     "ZRP_CHANNEL_CLOSE message received when session was in an invalid state.\n");
  }
  Reader reader(body, body + length);
  uint16_t id = 0;
  if (!reader.varint(id)) return violation(session, "ZRP_CHANNEL_CLOSE message too short.\n");
  if (reader.remaining() < 6) {
    trace(session, kTraceFault, "Channel %d: ZRP_CHANNEL_CLOSE message was too short.\n", id);
    return ZRP_STATUS_BAD_CAPABILITY_LIST;
  }
  ZrpChannel* channel = findChannel(session, id);
  // The id may be gone already, for example because ZrpAbandonChannel deleted an open channel, so
  // a close for an unknown id is not an error.
  if (channel == nullptr) return ZRP_STATUS_SUCCESS;
  if (channel->state == kChannelAbandonedClosing) {
    // Both sides have closed the abandoned channel: its id is free now.
    deleteChannel(session, channel);
    return ZRP_STATUS_SUCCESS;
  }
  // Leaves out kChannelPeerClosed, so a second close from the peer fails, and the states in which
  // the open request has not been answered yet.
  if (channel->state != kChannelOpen && channel->state != kChannelCloseSent) {
    trace(session, kTraceFault,
          "Channel %d: ZRP_CHANNEL_CLOSE message received for channel in an invalid state.\n", id);
    return ZRP_STATUS_BAD_CAPABILITY_LIST;
  }
  uint16_t closeType = 0, peerStatus = 0;
  reader.skip(2);
  reader.u16(closeType);
  reader.u16(peerStatus);
  trace(session, kTraceEvent,
        "Channel %d: ZRP_CHANNEL_CLOSE message received with response status %d and service "
        "response status %d.\n",
        id, closeType, peerStatus);
  // Taken before the callback, because a ZrpCloseChannel made inside it also sets
  // kChannelCloseSent; read afterwards, the two cases could not be told apart. When both sides
  // have closed there is nothing left to answer, so the service gets null for both outputs.
  const bool bothClosed = channel->state == kChannelCloseSent;
  uint8_t closeNow = 0;
  uint16_t answerStatus = 0;
  ZrpStatus status =
      callService(session, channel->service, &ZrpServiceCallbackTable::ServiceChannelClosed,
                  kServiceChannelClosed, channel, 0u, peerStatus,
                  bothClosed ? static_cast<uint8_t*>(nullptr) : &closeNow,
                  bothClosed ? static_cast<uint16_t*>(nullptr) : &answerStatus);
  if (ZrpFailed(status)) return status;
  if (bothClosed) {
    deleteChannel(session, channel);
    return ZRP_STATUS_SUCCESS;
  }
  // The callback ran service code, so the handle is looked up again before its state is read; the
  // lookup compares pointers first and is harmless for a channel that is gone.
  if (!isSessionChannel(session, channel)) return ZRP_STATUS_SUCCESS;
  if (channel->state == kChannelCloseSent) {
    // The service answered with ZrpCloseChannel from inside the callback:
    // both sides have closed.
    deleteChannel(session, channel);
    return ZRP_STATUS_SUCCESS;
  }
  // Reached only while the channel is still counted: the branch above returned for a close made in
  // the callback, where ZrpCloseChannel had lowered the count itself. Both ways out below rely on
  // this one decrement.
  --session->openChannelCount;
  // The service wants to close later. The channel stays listed, and its ZrpCloseChannel then sends
  // the answer and deletes it.
  if (closeNow == 0) {
    channel->state = kChannelPeerClosed;
    return ZRP_STATUS_SUCCESS;
  }
  // The channel is deleted even if sending the answer failed; the send's status is still what the
  // caller gets.
  status = sendClose(session, id, 0, answerStatus);
  deleteChannel(session, channel);
  return status;
}

}  // namespace

// Entry point for the three channel messages, chosen by the command in the session. Everything
// that is not an open request or response is read as a close, so the caller must pass on no other
// commands. The buffer argument is not used, as the handlers read the body directly.
ZrpStatus receiveChannelMessage(ZrpSession* session, const uint8_t* body, uint16_t length,
                                ZrpBuffer*) {
  switch (session->command) {
    case ZRP_CHANNEL_OPEN_REQUEST:
      return receiveOpenRequest(session, body, length);
    case ZRP_CHANNEL_OPEN_RESPONSE:
      return receiveOpenResponse(session, body, length);
    default:
      return receiveClose(session, body, length);
  }
}

}  // namespace zrp
