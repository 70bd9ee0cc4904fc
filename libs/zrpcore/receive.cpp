// ZrpDataArrived and the receive machine: bytes are taken from the engine's
// buffer one field at a time, so a message may be split anywhere across any
// number of buffers and calls. Non-data bodies are collected into the
// session's body buffer and dispatched; data payloads are passed on as
// windows on the engine's buffer.
#include "libs/zrpcore/core.h"

#include <cstdlib>
#include <cstring>

namespace zrp {

namespace {

// Turns arriving bytes into handler calls and channel deliveries with a state machine whose
// progress is kept in the session, so the next call goes on where the last one stopped. A message
// runs from its length through command and optional header extension to a collected body, which
// goes to a kDispatch handler, or to a payload for a channel's service. bytesExpected counts down
// the rest of the message, extensionLeft the rest of a sized extension. Payload windows hang on
// the engine's buffer, so their chain must be delivered or dropped before ZrpDataArrived returns.
enum ParserState : uint32_t {
  kReadSignature = 0,
  kLength,
  kLength2,
  kCommand,
  kExtension,
  kExtensionLength,
  kExtensionLength2,
  kFlags,
  kAckCount,
  kAckCount2,
  kSkipExtension,
  kBody,
  kCollect,
  kRealtimeAck,
  kRealtimeAck2,
  kDataFlags,
  kChannelId,
  kChannelId2,
  kData,
};

// Values of deliveryState: no payload in progress, one without a channel to go to, one being
// delivered, and a complete one whose windows wait for more data of the same channel. Only the
// last outlives its message.
constexpr uint8_t kDeliveryIdle = 0;
constexpr uint8_t kDeliverySkipping = 1;
constexpr uint8_t kDeliveryContinuing = 2;
constexpr uint8_t kDeliveryPending = 3;

using Handler = ZrpStatus (*)(ZrpSession*, const uint8_t*, uint16_t, ZrpBuffer*);

// Where a complete non-data message goes, by command (1 to 8).
constexpr Handler kDispatch[] = {
    receiveBind,            // ZRP_BIND_REQUEST
    receiveBind,            // ZRP_BIND_RESPONSE
    receiveFinishRequest,   // ZRP_FINISH_REQUEST
    receiveFinishResponse,  // ZRP_FINISH_RESPONSE
    receiveNop,             // ZRP_NOP
    receiveChannelMessage,  // ZRP_CHANNEL_OPEN_REQUEST
    receiveChannelMessage,  // ZRP_CHANNEL_OPEN_RESPONSE
    receiveChannelMessage,  // ZRP_CHANNEL_CLOSE
};

ZrpStatus tooShort(ZrpSession* session) {
  trace(session, kTraceFault, "ZRP message length too short.\n");
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

ZrpStatus extensionTooShort(ZrpSession* session) {
  trace(session, kTraceFault, "ZRP message header extension length too short.\n");
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

// Lives for one arrival and holds just the unread range, position_ to end_. What must survive
// until the next arrival belongs in s_.
class Machine {
 public:
  Machine(ZrpSession* session, ZrpBuffer* buffer)
      : s_(session), buffer_(buffer), position_(buffer->storageStart), end_(buffer->storageEnd) {}

  ZrpStatus run();

 private:
  // Takes one byte of the current message.
  bool take(uint8_t& byte) {
    // The caller must know that position_ is not end_. run() tests this once per round, and a
    // round takes at most one byte through here.
    if (s_->bytesExpected == 0) return false;
    --s_->bytesExpected;
    byte = *position_++;
    return true;
  }
  // Takes one byte of the current message that also belongs to its
  // header extension.
  ZrpStatus takeExtension(uint8_t& byte) {
    // With an extension length the byte is charged to both counters. Without one the fields
    // themselves define the extension, and only the message length limits them.
    if (s_->lengthPresent) {
      if (s_->extensionLeft == 0) return extensionTooShort(s_);
      --s_->extensionLeft;
    }
    return take(byte) ? ZRP_STATUS_SUCCESS : tooShort(s_);
  }
  size_t available() const { return static_cast<size_t>(end_ - position_); }

  ZrpStatus signature();
  ZrpStatus command(uint8_t byte);
  ZrpStatus extension(uint8_t byte);
  ZrpStatus extensionLength(uint16_t length);
  ZrpStatus flags(uint8_t byte);
  ZrpStatus afterExtension();
  ZrpStatus acknowledged(uint16_t count);
  ZrpStatus body();
  ZrpStatus dispatch();
  ZrpStatus startPayload();
  // A realtime message without payload bytes is complete after its header;
  // it is still a data message and follows their state rule.
  ZrpStatus afterRealtimeHeader() {
    if (s_->bytesExpected != 0) return startPayload();
    ZrpStatus status = dataStateAllowed();
    if (ZrpFailed(status)) return status;
    finishMessage();
    return ZRP_STATUS_SUCCESS;
  }
  ZrpStatus dataStateAllowed();
  ZrpStatus payload();
  void finishMessage();

 public:
  // Delivers the pending chain of payload windows to its channel's service.
  ZrpStatus flushDelivery();
  // Gives back the descriptors of a chain without delivering it.
  ZrpStatus dropDelivery();

 private:
  ZrpStatus addWindow(ZrpChannel* channel, uint8_t* start, size_t count);

  ZrpSession* s_;
  ZrpBuffer* buffer_;
  uint8_t* position_;
  uint8_t* end_;
};

ZrpStatus Machine::run() {
  // Each round has two switches: the first does what needs no input, the second consumes bytes. If
  // the test for the end of the buffer came first, a message ending exactly there would not be
  // dispatched until more bytes arrived.
  for (;;) {
    // States that move on without input.
    switch (s_->parserState) {
      case kBody: {
        ZrpStatus status = body();
        if (ZrpFailed(status)) return status;
        continue;
      }
      case kCollect:
        // An empty body passes at once, with 0 collected of 0.
        if (s_->bodyCollected == s_->bodyLength) {
          ZrpStatus status = dispatch();
          if (ZrpFailed(status)) return status;
          continue;
        }
        break;
      case kData:
        if (s_->payloadRemaining == 0) {
          finishMessage();
          continue;
        }
        break;
      case kFlags:
      case kAckCount:
      case kAckCount2:
        // The extension can run out while the message still has bytes; without this test, flags or
        // count would be taken from the body.
        if (s_->lengthPresent && s_->extensionLeft == 0) return extensionTooShort(s_);
        [[fallthrough]];
      case kCommand:
      case kExtension:
      case kExtensionLength:
      case kExtensionLength2:
      case kRealtimeAck:
      case kRealtimeAck2:
      case kDataFlags:
      case kChannelId:
      case kChannelId2:
        // A field the message length does not cover is known to be
        // missing without waiting for more bytes.
        if (s_->bytesExpected == 0) return tooShort(s_);
        break;
      default:
        break;
    }
    if (position_ == end_) return ZRP_STATUS_SUCCESS;

    uint8_t byte = 0;
    ZrpStatus status = ZRP_STATUS_SUCCESS;
    switch (s_->parserState) {
      case kReadSignature:
        status = signature();
        break;
      case kLength:
        // The length does not cover its own bytes, so they are read directly and not through
        // take(). A length of 0 fails in the next round, since even the command byte is then
        // missing.
        byte = *position_++;
        if (byte & 0x80) {
          s_->varintPartial = byte & 0x7F;
          s_->parserState = kLength2;
        } else {
          s_->bytesExpected = byte;
          s_->parserState = kCommand;
        }
        break;
      case kLength2:
        byte = *position_++;
        // The first byte gives the low seven bits and the second is used whole, so there is no
        // third. 0x85 0x02 gives 5 + 256 = 261; the largest value, 127 + 255 * 128 = 32767, fits
        // 16 bits.
        s_->bytesExpected = static_cast<uint16_t>(s_->varintPartial + (byte << 7));
        s_->parserState = kCommand;
        break;
      case kCommand:
        status = take(byte) ? command(byte) : tooShort(s_);
        break;
      case kExtension:
        status = take(byte) ? extension(byte) : tooShort(s_);
        break;
      case kExtensionLength:
        if (!take(byte)) return tooShort(s_);
        if (byte & 0x80) {
          s_->varintPartial = byte & 0x7F;
          s_->parserState = kExtensionLength2;
        } else {
          status = extensionLength(byte);
        }
        break;
      case kExtensionLength2:
        if (!take(byte)) return tooShort(s_);
        status = extensionLength(static_cast<uint16_t>(s_->varintPartial + (byte << 7)));
        break;
      case kFlags:
        status = takeExtension(byte);
        if (!ZrpFailed(status)) status = flags(byte);
        break;
      case kAckCount:
        status = takeExtension(byte);
        if (ZrpFailed(status)) return status;
        if (byte & 0x80) {
          s_->partialAckCount = byte & 0x7F;
          s_->parserState = kAckCount2;
        } else {
          status = acknowledged(byte);
        }
        break;
      case kAckCount2:
        status = takeExtension(byte);
        if (!ZrpFailed(status))
          status = acknowledged(static_cast<uint16_t>(s_->partialAckCount + (byte << 7)));
        break;
      case kSkipExtension: {
        size_t count = available() < s_->extensionLeft ? available() : s_->extensionLeft;
        if (count > s_->bytesExpected) return tooShort(s_);
        position_ += count;
        // Both counters fall together, so bytesExpected is exactly the body length once the
        // extension has been passed over.
        s_->bytesExpected = static_cast<uint16_t>(s_->bytesExpected - count);
        s_->extensionLeft = static_cast<uint16_t>(s_->extensionLeft - count);
        if (s_->extensionLeft == 0) s_->parserState = kBody;
        break;
      }
      case kCollect: {
        size_t want = static_cast<size_t>(s_->bodyLength - s_->bodyCollected);
        size_t count = available() < want ? available() : want;
        // The count is limited by what has arrived and by what the body lacks, so bytes of the
        // next message stay unread. body() has made sure that the buffer holds bodyLength bytes.
        std::memcpy(s_->body + s_->bodyCollected, position_, count);
        position_ += count;
        s_->bodyCollected = static_cast<uint16_t>(s_->bodyCollected + count);
        s_->bytesExpected = static_cast<uint16_t>(s_->bytesExpected - count);
        break;
      }
      case kRealtimeAck:
        // This count stands directly behind the command and not in an extension, so only the
        // message length is charged.
        if (!take(byte)) return tooShort(s_);
        if (byte & 0x80) {
          s_->partialAckCount = byte & 0x7F;
          s_->parserState = kRealtimeAck2;
          break;
        }
        status = releaseAcknowledged(s_, byte);
        if (!ZrpFailed(status)) status = afterRealtimeHeader();
        break;
      case kRealtimeAck2:
        if (!take(byte)) return tooShort(s_);
        status = releaseAcknowledged(s_, static_cast<uint16_t>(s_->partialAckCount + (byte << 7)));
        if (!ZrpFailed(status)) status = afterRealtimeHeader();
        break;
      case kDataFlags:
        if (!take(byte)) return tooShort(s_);
        s_->dataFlags = byte;
        s_->parserState = kChannelId;
        break;
      case kChannelId:
        if (!take(byte)) return tooShort(s_);
        if (byte & 0x80) {
          s_->varintPartial = byte & 0x7F;
          s_->parserState = kChannelId2;
          break;
        }
        s_->dataChannelId = byte;
        // With the channel id taken, what is left in bytesExpected is the payload size.
        status = startPayload();
        break;
      case kChannelId2:
        if (!take(byte)) return tooShort(s_);
        s_->dataChannelId = static_cast<uint16_t>(s_->varintPartial + (byte << 7));
        status = startPayload();
        break;
      case kData:
        status = payload();
        break;
      default:
        trace(s_, kTraceFault, "ZRP receive machine in an unknown state.\n");
        return ZRP_STATUS_FATAL;
    }
    if (ZrpFailed(status)) return status;
  }
}

// Collects the signature at the front of the body buffer, which is free because no message has
// begun. bytesExpected must be sizeof kSignature on entry to this state, as the number of bytes
// already held is derived from it.
ZrpStatus Machine::signature() {
  const size_t have = sizeof kSignature - s_->bytesExpected;
  const size_t count = available() < s_->bytesExpected ? available() : s_->bytesExpected;
  std::memcpy(s_->body + have, position_, count);
  position_ += count;
  s_->bytesExpected = static_cast<uint16_t>(s_->bytesExpected - count);
  s_->signatureExamined = 1;
  // The part collected so far is checked with each piece, so a wrong start fails without waiting
  // for the full signature. If one byte came earlier and two come now, three are checked.
  uint8_t isZrp = 0;
  (void)ZrpIsProtocolZrp(static_cast<uint32_t>(have + count), s_->body, &isZrp);
  if (!isZrp) {
    trace(s_, kTraceFault, "Incorrect ZRP signature.\n");
    return ZRP_STATUS_BAD_SIGNATURE;
  }
  if (s_->bytesExpected == 0) s_->parserState = kLength;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus Machine::command(uint8_t byte) {
  if (byte < ZRP_BIND_REQUEST || byte > ZRP_DATA_REALTIME_WITH_ACK) {
    trace(s_, kTraceFault, "Invalid ZRP message command byte: 0x%x.\n", byte);
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  s_->command = byte;
  // Cleared for every message: realtime commands and BINDs skip the steps that set these fields
  // and would otherwise inherit them from the message before.
  s_->counted = 0;
  s_->lengthPresent = 0;
  s_->reliabilityPresent = 0;
  s_->extensionLeft = 0;
  if (byte == ZRP_DATA_REALTIME) {
    // Realtime messages have no flags byte to say whether they count, so they are counted
    // unconditionally.
    s_->counted = 1;
    return afterRealtimeHeader();
  }
  if (byte == ZRP_DATA_REALTIME_WITH_ACK) {
    s_->counted = 1;
    s_->parserState = kRealtimeAck;
    return ZRP_STATUS_SUCCESS;
  }
  s_->parserState = kExtension;
  return ZRP_STATUS_SUCCESS;
}

// Bit 0x01 announces an extension length and 0x08 the reliability fields. 0x09 reads the length
// and then the flags, 0x08 goes straight to the flags, and 0x01 alone is accepted only if the
// length turns out to be 0.
ZrpStatus Machine::extension(uint8_t byte) {
  if (s_->command == ZRP_BIND_REQUEST || s_->command == ZRP_BIND_RESPONSE) {
    if (byte != 0) {
      trace(s_, kTraceFault,
            "ZRP_BIND_REQUEST or ZRP_BIND_RESPONSE message contained header extensions.\n");
      return ZRP_STATUS_PROTOCOL_VIOLATION;
    }
    s_->parserState = kBody;
    return ZRP_STATUS_SUCCESS;
  }
  s_->lengthPresent = (byte & 0x01) != 0;
  s_->reliabilityPresent = (byte & 0x08) != 0;
  if (s_->lengthPresent) {
    s_->parserState = kExtensionLength;
  } else if (s_->reliabilityPresent) {
    s_->parserState = kFlags;
  } else {
    s_->parserState = kBody;
  }
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus Machine::extensionLength(uint16_t length) {
  s_->extensionLength = length;
  if (length == 0) {
    if (s_->reliabilityPresent) return extensionTooShort(s_);
    s_->parserState = kBody;
    return ZRP_STATUS_SUCCESS;
  }
  if (!s_->reliabilityPresent) {
    // An extension of unknown kind: refused whichever form its length takes.
    trace(s_, kTraceFault, "ZRP message header extension length too long.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  // Keeps extensionLeft within bytesExpected; later steps lower both by the same amount, so this
  // stays true to the end of the extension.
  if (length > s_->bytesExpected) return tooShort(s_);
  s_->extensionLeft = length;
  s_->parserState = kFlags;
  return ZRP_STATUS_SUCCESS;
}

// On a reliable session bit 0x01 marks the message as counted and 0x02 says that an acknowledge
// count follows; 3 means both. On other sessions only 0 is accepted, and the message stays
// uncounted.
ZrpStatus Machine::flags(uint8_t byte) {
  if (!s_->reliable) {
    if (byte != 0) {
      trace(
          s_, kTraceFault,
          "ZRP message header extension contained a non-trivial Reliability header extension for a "
          "non-reliable session.\n");
      return ZRP_STATUS_PROTOCOL_VIOLATION;
    }
    return afterExtension();
  }
  if (byte > 3) {
    trace(s_, kTraceFault,
          "ZRP message session reliability header flags field contained an unrecognized flag.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  s_->counted = byte & 0x01;
  if (byte & 0x02) {
    if (s_->lengthPresent && s_->extensionLeft == 0) return extensionTooShort(s_);
    s_->parserState = kAckCount;
    return ZRP_STATUS_SUCCESS;
  }
  return afterExtension();
}

ZrpStatus Machine::afterExtension() {
  // A sized extension may be longer than the fields read from it. With length 4 and flags 0x01,
  // one byte is used and three are skipped before the body.
  s_->parserState = (s_->lengthPresent && s_->extensionLeft != 0) ? kSkipExtension : kBody;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus Machine::acknowledged(uint16_t count) {
  ZrpStatus status = releaseAcknowledged(s_, count);
  if (ZrpFailed(status)) return status;
  return afterExtension();
}

// Takes no input: ZRP_DATA goes on to its own header fields, and for other commands the rest of
// the message becomes the body to collect.
ZrpStatus Machine::body() {
  if (s_->command == ZRP_DATA) {
    s_->parserState = kDataFlags;
    return ZRP_STATUS_SUCCESS;
  }
  const uint16_t length = s_->bytesExpected;
  if (length > kBodyBufferSize) {
    // A long body gets a buffer of exactly its length.
    auto* replacement = static_cast<uint8_t*>(std::malloc(length));
    if (replacement == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
    // The old buffer is freed only once the new one exists, so a failed allocation leaves the
    // session with a valid body. Its replacement is longer than kBodyBufferSize, so shorter bodies
    // can go on using it.
    std::free(s_->body);
    s_->body = replacement;
    s_->bodyCapacity = length;
  }
  s_->bodyLength = length;
  s_->bodyCollected = 0;
  s_->parserState = kCollect;
  return ZRP_STATUS_SUCCESS;
}

// Hands a complete body to its handler. The table index stays within 0 to 7, because command()
// refuses values out of range and the three data commands never reach this state.
ZrpStatus Machine::dispatch() {
  // Data that arrived ahead of this message must reach its service first, for instance before a
  // ZRP_CHANNEL_CLOSE is handled.
  ZrpStatus flushed = flushDelivery();
  if (ZrpFailed(flushed)) return flushed;
  if (s_->counted) {
    ++s_->receivedCounter;
    ++s_->unacknowledged;
  }
  const uint8_t command = s_->command;
  // The machine is set for the next message before the handler runs, and the handler sees the
  // counters with this message already included.
  s_->parserState = kLength;
  // Shows the handler the bytes behind its message. It can claim them by lowering unparsedEnd, as
  // forwardingBind does.
  s_->unparsedStart = position_;
  s_->unparsedEnd = end_;
  ZrpStatus status = kDispatch[command - 1](s_, s_->body, s_->bodyLength, buffer_);
  // A forwarding session keeps bytes behind the destination's BIND_RESPONSE
  // for its partner; they are not parsed here.
  end_ = s_->unparsedEnd;
  s_->unparsedStart = s_->unparsedEnd = nullptr;
  return status;
}

ZrpStatus Machine::dataStateAllowed() {
  const uint32_t state = s_->state;
  if (state == ZRP_STATE_OPEN || state == ZRP_STATE_FINISH_SENT ||
      state == ZRP_STATE_AWAITING_PEER_FINISH) {
    return ZRP_STATUS_SUCCESS;
  }
  trace(s_, kTraceFault,
        "ZRP_DATA, ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK message received when session "
        "was in an "
        "invalid state..\n");
  return ZRP_STATUS_PROTOCOL_VIOLATION;
}

// Picks the channel and prepares the session's payload fields once the message header is complete.
// It takes no input itself, and an empty payload is finished by run() in the next round.
ZrpStatus Machine::startPayload() {
  ZrpStatus allowed = dataStateAllowed();
  if (ZrpFailed(allowed)) return allowed;
  ZrpChannel* channel = nullptr;
  if (s_->command == ZRP_DATA) {
    const uint8_t flagsByte = s_->dataFlags;
    // Refuses bit 0x01, the bits 0x02 and 0x04 together, and the upper four bits. So 0x02 and 0x0C
    // pass, while 0x06 and 0x10 fail.
    if ((flagsByte & 0x01) || (flagsByte & 0x06) == 0x06 || (flagsByte & 0xF0))
      return ZRP_STATUS_BAD_DATA_FLAGS;
    channel = findChannel(s_, s_->dataChannelId);
    // Data the peer sent on an abandoned channel before this side's close
    // reached it has nobody to go to.
    if (channel != nullptr && channel->state == kChannelAbandonedClosing) channel = nullptr;
    // An unknown channel is no error for ZRP_DATA: the payload still has to be consumed to find
    // the next message, so it is read with a null channel and discarded.
    if (channel == nullptr) {
      trace(s_, kTraceEvent, "Channel %d: ZRP_CHANNEL_DATA message received for unknown channel.\n",
            s_->dataChannelId);
    }
  } else {
    // A realtime message names no channel, so its target is clear only while at most one is open.
    if (s_->openChannelCount >= 2) {
      trace(s_, kTraceFault,
            "ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK message received when there is more "
            "than one "
            "channel open in the session.\n");
      return ZRP_STATUS_PROTOCOL_VIOLATION;
    }
    for (ListNode* node = s_->channels->head; node != nullptr && channel == nullptr;
         node = node->next) {
      auto* candidate = static_cast<ZrpChannel*>(node->item);
      if (candidate->state == kChannelOpen || candidate->state == kChannelCloseSent)
        channel = candidate;
    }
    if (channel == nullptr) {
      trace(s_, kTraceEvent,
            "ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK message received without any open (or "
            "half-closed) channels.\n");
      return ZRP_STATUS_PROTOCOL_VIOLATION;
    }
  }
  // Matters for ZRP_DATA only, as the realtime search accepts no other states than these two.
  if (channel != nullptr && channel->state != kChannelOpen && channel->state != kChannelCloseSent) {
    trace(s_, kTraceFault,
          "Channel %d: ZRP_CHANNEL_DATA message received for channel in an invalid state.\n",
          channel->channelId);
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  }
  // A pending chain belongs to one channel: another channel's payload (or a
  // skipped one) sends it on first.
  if (s_->deliveryFirst != nullptr && s_->deliveryChannel != channel) {
    ZrpStatus status = flushDelivery();
    if (ZrpFailed(status)) return status;
  }
  s_->payloadChannel = channel;
  s_->deliveryState = channel == nullptr ? kDeliverySkipping : kDeliveryContinuing;
  s_->payloadRemaining = s_->bytesExpected;
  // After a resume, the payload bytes delivered before the transport broke
  // are passed over when the payload comes again.
  if (s_->resumeExpected != 0) {
    // If 60 bytes were still undelivered and the payload comes again with 100, the first 40 are
    // skipped. A payload no longer than what was missing is delivered whole.
    s_->resumeSkip = s_->payloadRemaining > s_->resumeExpected
                         ? static_cast<uint16_t>(s_->payloadRemaining - s_->resumeExpected)
                         : 0;
    s_->resumeExpected = 0;
  }
  s_->parserState = kData;
  return ZRP_STATUS_SUCCESS;
}

// Consumes what this buffer holds of the payload. Both counters drop by the full count before
// skipped bytes are cut off, so the position in the message stays right even when nothing is
// delivered.
ZrpStatus Machine::payload() {
  size_t count = available() < s_->payloadRemaining ? available() : s_->payloadRemaining;
  uint8_t* start = position_;
  position_ += count;
  s_->payloadRemaining = static_cast<uint16_t>(s_->payloadRemaining - count);
  s_->bytesExpected = static_cast<uint16_t>(s_->bytesExpected - count);
  // The skip may span several buffers. With 40 to skip and 25 bytes here, nothing is delivered and
  // 15 remain to be skipped in the next one.
  if (s_->resumeSkip != 0) {
    const size_t skipped = count < s_->resumeSkip ? count : s_->resumeSkip;
    s_->resumeSkip = static_cast<uint16_t>(s_->resumeSkip - skipped);
    start += skipped;
    count -= skipped;
  }
  ZrpChannel* channel = s_->payloadChannel;
  if (channel == nullptr || count == 0) return ZRP_STATUS_SUCCESS;
  ZrpStatus status = addWindow(channel, start, count);
  if (ZrpFailed(status)) return status;
  // A payload that ends before the buffer does may be followed by more for
  // the same channel: wait for it. Otherwise deliver now.
  if (s_->payloadRemaining == 0 && position_ != end_) {
    s_->deliveryState = kDeliveryPending;
    return ZRP_STATUS_SUCCESS;
  }
  return flushDelivery();
}

// Adds a stretch of payload to the chain without copying it. The first window is carried by the
// engine's buffer itself; its bounds wait in the session because the buffer's own data pointers
// are changed only during the delivery.
ZrpStatus Machine::addWindow(ZrpChannel* channel, uint8_t* start, size_t count) {
  if (s_->deliveryFirst == nullptr) {
    s_->deliveryChannel = channel;
    s_->deliveryFirst = s_->deliveryLast = buffer_;
    s_->windowStart = start;
    s_->windowEnd = start + count;
    return ZRP_STATUS_SUCCESS;
  }
  ZrpBuffer* descriptor = nullptr;
  ZrpStatus status = engineAllocate(s_, ZRP_BUFFER_KIND_DESCRIPTOR, 0, &descriptor);
  if (ZrpFailed(status) || descriptor == nullptr) {
    trace(s_, kTraceFault, "User Program failed to allocate a buffer.\n");
    return ZrpFailed(status) ? status : ZRP_STATUS_FATAL;
  }
  descriptor->kind = ZRP_BUFFER_KIND_DESCRIPTOR;
  descriptor->next = nullptr;
  // The descriptor owns no storage: its window points into the engine's buffer, which must
  // therefore outlive it.
  descriptor->storageStart = descriptor->storageEnd = nullptr;
  descriptor->dataStart = start;
  descriptor->dataEnd = start + count;
  descriptor->firstOfMessage = 0;
  descriptor->ackFieldWidth = 0;
  descriptor->ackField = nullptr;
  s_->deliveryLast->next = descriptor;
  s_->deliveryLast = descriptor;
  return ZRP_STATUS_SUCCESS;
}

// Passes the chain to the service in one call and may be called with nothing pending. The buffer
// lends its data pointers to the first window for that call and gets them back afterwards,
// whatever the service returns.
ZrpStatus Machine::flushDelivery() {
  if (s_->deliveryFirst == nullptr) return ZRP_STATUS_SUCCESS;
  ZrpChannel* channel = s_->deliveryChannel;
  uint8_t* savedStart = buffer_->dataStart;
  uint8_t* savedEnd = buffer_->dataEnd;
  buffer_->dataStart = s_->windowStart;
  buffer_->dataEnd = s_->windowEnd;
  ZrpStatus status =
      callService(s_, channel->service, &ZrpServiceCallbackTable::ServiceChannelDataArrived,
                  kServiceChannelDataArrived, channel, buffer_);
  buffer_->dataStart = savedStart;
  buffer_->dataEnd = savedEnd;
  // The descriptors go back even if the service failed, and its failure is reported ahead of one
  // from freeing them.
  ZrpStatus freed = dropDelivery();
  // Only a waiting payload becomes idle here. One that continues in the next buffer keeps its
  // state.
  if (s_->deliveryState == kDeliveryPending) s_->deliveryState = kDeliveryIdle;
  return ZrpFailed(status) ? status : freed;
}

ZrpStatus Machine::dropDelivery() {
  // The chain's head is the engine's buffer, which ZrpDataArrived deals with itself. It is cut off
  // first, so only the descriptors are freed.
  ZrpBuffer* descriptors = buffer_->next;
  buffer_->next = nullptr;
  s_->deliveryFirst = s_->deliveryLast = nullptr;
  s_->deliveryChannel = nullptr;
  return engineFreeChain(s_, descriptors);
}

// Counts a data message only after its last payload byte was taken, so one cut off by a broken
// transport is not yet in receivedCounter.
void Machine::finishMessage() {
  if (s_->counted) {
    ++s_->receivedCounter;
    ++s_->unacknowledged;
  }
  // A pending state must survive the end of its message, since the chain is still waiting to be
  // sent on.
  if (s_->deliveryState != kDeliveryPending) s_->deliveryState = kDeliveryIdle;
  s_->payloadChannel = nullptr;
  s_->parserState = kLength;
}

}  // namespace

// Prepares the session to read from a new transport. The undelivered rest of a broken payload is
// worked out first, because it depends on fields that are reset further down. With 80 bytes
// remaining, 20 of them still to be skipped, 60 were undelivered, so a second break while skipping
// gives the same figure as the first.
void resetReceiveForResume(ZrpSession* session) {
  session->resumeExpected = 0;
  if (session->parserState == kData && session->payloadRemaining > session->resumeSkip) {
    // Bytes of the payload not yet delivered when the transport broke.
    session->resumeExpected =
        static_cast<uint16_t>(session->payloadRemaining - session->resumeSkip);
  }
  // A client's new transport begins with the server's signature; the server
  // reads on from the reconnect BIND its fresh session took.
  session->parserState = session->serverFlag ? kLength : kReadSignature;
  // Needed by the signature state, which derives its progress from this value. On a server the
  // length of the next message overwrites it.
  session->bytesExpected = sizeof kSignature;
  session->deliveryState = kDeliveryIdle;
  session->payloadChannel = nullptr;
  session->payloadRemaining = 0;
  session->unacknowledged = 0;
  session->resumeSkip = 0;
}

namespace {

// Refused inside any callback of the session, a service slot included: the
// parser is in the middle of a message then.
constexpr EntryPoint kDataArrived = {
    "ZrpDataArrived", "ZrpDataArrived called with an invalid session handle.\n",
    "ZrpDataArrived illegally re-entered.\n", kAnyEngineWord, kAnyServiceSlot};

// The most bytes one call takes: buffer lengths are 16-bit quantities.
constexpr size_t kMaxArrival = 65535;

}  // namespace

// Parses one whole buffer, then settles what is left over: pending data, owed acknowledgements and
// the buffer itself. The buffer must stand alone, with no successor, because its next pointer is
// used for the chain of descriptors.
ZrpStatus ZrpDataArrived(ZrpSession* handle, ZrpBuffer* buffer) {
  // An empty buffer returns before the exit line is traced.
  bool quiet = false;
  ZrpStatus result = runEntry(
      kDataArrived, handle,
      [&](ZrpSession* session) -> ZrpStatus {
        if (session->state == ZRP_STATE_DEAD) {
          trace(session, kTraceFault,
                "ZrpDataArrived called while the session was in an invalid state.\n");
          return ZRP_STATUS_INVALID_STATE;
        }
        if (buffer == nullptr || buffer->storageStart == nullptr || buffer->storageEnd == nullptr ||
            buffer->storageEnd < buffer->storageStart || buffer->next != nullptr ||
            static_cast<size_t>(buffer->storageEnd - buffer->storageStart) > kMaxArrival) {
          trace(session, kTraceFault, "ZrpDataArrived called with an invalid buffer.\n");
          return ZRP_STATUS_INVALID_PARAMETER;
        }
        if (buffer->storageEnd == buffer->storageStart) {
          quiet = true;
          return ZRP_STATUS_SUCCESS;
        }
        session->signatureExamined = 0;
        Machine machine(session, buffer);
        ZrpStatus status = machine.run();
        // The last payload may still be waiting for a follower. It has to go out now, as its
        // windows point into a buffer that is about to be given back.
        if (!ZrpFailed(status)) status = machine.flushDelivery();
        if (ZrpFailed(status)) {
          // Nothing more reaches a service of a session that failed.
          (void)machine.dropDelivery();
          return fromCallee(status);
        }
        // One NOP carries at most kVarintMax: more owed goes in several.
        while (!session->signatureExamined && session->reliable && session->ackThreshold != 0 &&
               session->unacknowledged >= session->ackThreshold) {
          // Acknowledgements are sent after the whole buffer and not per message, and not in a
          // call that read signature bytes. The loop relies on sendNop to lower unacknowledged.
          status = sendNop(session, false);
          if (ZrpFailed(status)) return fromCallee(status);
        }
        // Reached only after everything in the buffer was consumed and delivered; the failure
        // paths above return without freeing it here.
        return engineFree(session, buffer);
      },
      &quiet);
  return result;
}

}  // namespace zrp
