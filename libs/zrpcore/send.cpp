// Writing the start of a message into an engine buffer, sending, the
// retransmit queue and its release by acknowledgements, the ZRP_NOP, and the
// keep-alive, open and close timers.
#include "libs/zrpcore/core.h"

namespace zrp {

namespace {

// A buffer the engine returned must have storage for what was asked.
ZrpStatus checkEngineBuffer(ZrpSession* session, ZrpBuffer* buffer, uint32_t size) {
  if (buffer != nullptr && buffer->storageStart != nullptr && buffer->storageEnd != nullptr &&
      buffer->storageEnd >= buffer->storageStart &&
      static_cast<size_t>(buffer->storageEnd - buffer->storageStart) >= size) {
    return ZRP_STATUS_SUCCESS;
  }
  trace(session, kTraceFault, "User Program returned an invalid buffer.\n");
  // Too small or without storage: give it back so that nothing is lost.
  if (buffer != nullptr) (void)engineFree(session, buffer);
  return ZRP_STATUS_FATAL;
}

}  // namespace

ZrpStatus plainBuffer(ZrpSession* session, uint32_t size, ZrpBuffer** buffer) {
  ZrpStatus status = engineAllocate(session, ZRP_BUFFER_KIND_STORAGE, size, buffer);
  if (ZrpFailed(status)) {
    trace(session, kTraceFault, "User Program failed to allocate a buffer.\n");
    *buffer = nullptr;
    return status;
  }
  status = checkEngineBuffer(session, *buffer, size);
  if (ZrpFailed(status)) {
    *buffer = nullptr;
    return status;
  }
  ZrpBuffer* made = *buffer;
  made->kind = ZRP_BUFFER_KIND_STORAGE;
  made->next = nullptr;
  made->dataStart = made->dataEnd = made->storageStart;
  made->firstOfMessage = 1;
  made->ackFieldWidth = 0;
  made->ackField = nullptr;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus startMessage(ZrpSession* session, uint16_t bodyLength, uint8_t command, bool counted,
                       bool mayCarryAck, ZrpBuffer** buffer) {
  *buffer = nullptr;
  uint32_t content = 0;
  const uint16_t carried = ackToCarry(session);
  if (session->reliable) {
    if (mayCarryAck && carried != 0) {
      content = carried < 128 ? 2 : 3;
    } else if (counted) {
      content = 1;
    }
  }
  uint32_t messageLength = bodyLength + 2u + (content != 0 ? 1u + content : 0u);
  if (messageLength > kVarintMax) return ZRP_STATUS_INVALID_PARAMETER;
  uint32_t size = messageLength + static_cast<uint32_t>(varintSize(messageLength));
  ZrpStatus status = plainBuffer(session, size, buffer);
  if (ZrpFailed(status)) return status;

  ZrpBuffer* made = *buffer;
  uint8_t* at = made->storageStart;
  at = putVarint(at, static_cast<uint16_t>(messageLength));
  *at++ = command;
  if (content == 0) {
    *at++ = 0x00;
  } else if (content == 1) {
    *at++ = 0x09;
    *at++ = 0x01;
    *at++ = 0x01;
  } else {
    *at++ = 0x09;
    *at++ = static_cast<uint8_t>(content);
    *at++ = counted ? 0x03 : 0x02;
    made->ackField = at;
    made->ackFieldWidth = static_cast<uint8_t>(content - 1);
    at = putVarint(at, carried);
    session->unacknowledged -= carried;
  }
  made->dataEnd = at;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus sendMessage(ZrpSession* session, ZrpBuffer* buffer) {
  if (session->state == ZRP_STATE_OPEN && session->keepAliveInterval != 0 &&
      session->keepAliveArmed) {
    // Every send postpones the keep-alive by a full interval.
    ZrpStatus status = stopTimer(session, Timer::KeepAlive);
    if (ZrpFailed(status)) return status;
    status = armTimer(session, Timer::KeepAlive);
    if (ZrpFailed(status)) return status;
  }
  return callEngine(session, &ZrpUserProgramTable::UPSend, kUPSend, buffer);
}

void takePeerAckThreshold(ZrpSession* session, uint16_t peerThreshold) {
  // The peer acknowledges once it holds its threshold of unacknowledged
  // messages (at most what one ACK count carries): keep that many, and as
  // many again to send on while its acknowledgement travels.
  const uint32_t peer = peerThreshold < kVarintMax ? peerThreshold : kVarintMax;
  session->retransmitLimit =
      peer * 2 > kDefaultRetransmitLimit ? peer * 2 : kDefaultRetransmitLimit;
}

bool retransmitQueueFull(const ZrpSession* session) {
  return session->reliable && session->retainedCount >= session->retransmitLimit;
}

ZrpStatus retainOrFree(ZrpSession* session, ZrpBuffer* buffer) {
  if (!session->reliable) return engineFreeChain(session, buffer);
  // Never refused: the message is out, so it must stay until acknowledged.
  // Data is held back before it is sent while the queue is full; the few
  // channel messages (two or three per channel) may go past the bound.
  ++session->retainedCount;
  if (session->retransmitTail != nullptr) {
    session->retransmitTail->next = buffer;
  } else {
    session->retransmitHead = buffer;
  }
  ZrpBuffer* last = buffer;
  while (last->next != nullptr) last = last->next;
  session->retransmitTail = last;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus releaseAcknowledged(ZrpSession* session, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    if (session->retransmitHead == nullptr) {
      trace(session, kTraceFault, "Received more ACKS than there were messages sent.\n");
      return ZRP_STATUS_PROTOCOL_VIOLATION;
    }
    ++session->oldestRetained;
    --session->retainedCount;
    ZrpBuffer* buffer = session->retransmitHead;
    do {
      ZrpBuffer* next = buffer->next;
      buffer->next = nullptr;
      ZrpStatus status = engineFree(session, buffer);
      buffer = next;
      session->retransmitHead = buffer;
      if (ZrpFailed(status)) {
        if (buffer == nullptr) session->retransmitTail = nullptr;
        return status;
      }
    } while (buffer != nullptr && !buffer->firstOfMessage);
    if (buffer == nullptr) session->retransmitTail = nullptr;
  }
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus retransmitFrom(ZrpSession* session, uint32_t from) {
  auto missing = [&] {
    trace(session, kTraceFault,
          "The other side of the connection asked for a message (0x%x) that this side of the "
          "connection no longer "
          "has (the oldest message retained by this side of the connection is 0x%x).\n",
          from, session->oldestRetained);
    return ZRP_STATUS_PROTOCOL_VIOLATION;
  };
  if (from < session->oldestRetained) return missing();
  while (session->oldestRetained < from) {
    if (session->retransmitHead == nullptr) return missing();
    ZrpStatus status = releaseAcknowledged(session, 1);
    if (ZrpFailed(status)) return status;
  }
  if (session->retransmitHead == nullptr) return ZRP_STATUS_SUCCESS;
  // The ACK counts they carried were meant for the old transport.
  for (ZrpBuffer* buffer = session->retransmitHead; buffer != nullptr; buffer = buffer->next) {
    if (buffer->ackFieldWidth == 1) {
      buffer->ackField[0] = 0x00;
    } else if (buffer->ackFieldWidth == 2) {
      buffer->ackField[0] = 0x80;
      buffer->ackField[1] = 0x00;
    }
  }
  return sendMessage(session, session->retransmitHead);
}

ZrpStatus sendNop(ZrpSession* session, bool keepAlive) {
  ZrpBuffer* buffer = nullptr;
  ZrpStatus status = startMessage(session, 0, ZRP_NOP, false, true, &buffer);
  if (ZrpFailed(status)) return status;
  const ZrpUserProgramTable* engine = binding().table;
  if (keepAlive && engine->size == ZRP_USER_PROGRAM_TABLE_SIZE &&
      engine->UPSendKeepAlive != nullptr) {
    status = callEngine(session, &ZrpUserProgramTable::UPSendKeepAlive, kUPSendKeepAlive, buffer);
  } else {
    status = sendMessage(session, buffer);
  }
  ZrpStatus freed = engineFreeChain(session, buffer);
  return ZrpFailed(status) ? status : freed;
}

namespace {

// Ends the session after a stalled open or close: the engine and the bound
// services hear of the close with close type 0.
ZrpStatus closeAfterTimeout(ZrpSession* session, const char* line) {
  session->closeType = 0;
  ZrpStatus status =
      callEngine(session, &ZrpUserProgramTable::UPSessionClosed, kUPSessionClosed, 0u);
  if (ZrpFailed(status)) return status;
  status = forEachService(session, &ZrpServiceCallbackTable::ServiceSessionClosed,
                          kServiceSessionClosed, true);
  if (ZrpFailed(status)) return status;
  trace(session, kTraceEvent, "%s", line);
  return enterClosed(session);
}

struct TimerRow {
  uint32_t ZrpSession::*milliseconds;
  void* ZrpSession::*handle;
  uint8_t ZrpSession::*armed;
  ZrpStatus (*fire)(ZrpSession*);
};

ZrpStatus fireKeepAlive(ZrpSession* session) {
  // A NOP is legal only while the session is open or closing; outside
  // those states the keep-alive ends here.
  if (!nopAllowed(session)) return ZRP_STATUS_SUCCESS;
  ZrpStatus status = sendNop(session, true);
  if (ZrpFailed(status)) return status;
  return armTimer(session, Timer::KeepAlive);
}

ZrpStatus fireOpen(ZrpSession* session) {
  switch (session->state) {
    case ZRP_STATE_BIND_SENT:
    case ZRP_STATE_FORWARDED_BIND_SENT:
    case ZRP_STATE_RESUME_SENT:
      return closeAfterTimeout(session, "Session open timed out. Session closed.\n");
    default:
      trace(session, kTraceFault,
            "SessionCloseTimerCallback called when session was in an invalid state.\n");
      return ZRP_STATUS_FATAL_STATE;
  }
}

ZrpStatus fireClose(ZrpSession* session) {
  switch (session->state) {
    case ZRP_STATE_FINISH_SENT:
    case ZRP_STATE_AWAITING_PEER_FINISH:
    case ZRP_STATE_AWAITING_FINISH_RESPONSE:
      return closeAfterTimeout(session, "Session closed.\n");
    default:
      trace(session, kTraceFault,
            "SessionCloseTimerCallback called when session was in an invalid state.\n");
      return ZRP_STATUS_FATAL_STATE;
  }
}

constexpr TimerRow kTimers[] = {
    {&ZrpSession::keepAliveInterval, &ZrpSession::keepAliveTimer, &ZrpSession::keepAliveArmed,
     fireKeepAlive},
    {&ZrpSession::openTimeout, &ZrpSession::openTimer, &ZrpSession::openArmed, fireOpen},
    {&ZrpSession::closeTimeout, &ZrpSession::closeTimer, &ZrpSession::closeArmed, fireClose},
};

template <Timer kWhich>
ZrpStatus timerCallback(void* context) {
  auto* session = static_cast<ZrpSession*>(context);
  // A timer of a destroyed session is never honoured.
  if (session == nullptr || !isLiveSession(session)) return ZRP_STATUS_INVALID_PARAMETER;
  const TimerRow& row = kTimers[static_cast<int>(kWhich)];
  session->*row.armed = 0;
  session->*row.handle = nullptr;
  ZrpStatus status = row.fire(session);
  if (ZrpFatal(status)) session->state = ZRP_STATE_DEAD;
  return status;
}

constexpr ZrpTimerCallback kCallbacks[] = {
    timerCallback<Timer::KeepAlive>,
    timerCallback<Timer::Open>,
    timerCallback<Timer::Close>,
};

}  // namespace

bool nopAllowed(const ZrpSession* session) {
  return session->state >= ZRP_STATE_OPEN && session->state <= ZRP_STATE_AWAITING_FINISH_RESPONSE;
}

ZrpStatus enterClosed(ZrpSession* session) {
  session->state = ZRP_STATE_CLOSED;
  return stopTimer(session, Timer::KeepAlive);
}

ZrpStatus armTimer(ZrpSession* session, Timer timer) {
  const TimerRow& row = kTimers[static_cast<int>(timer)];
  // One handle per timer: an armed one is stopped first, or it would
  // outlive its handle and could fire into a later session at this address.
  ZrpStatus stopped = stopTimer(session, timer);
  if (ZrpFailed(stopped)) return stopped;
  void* handle = nullptr;
  ZrpStatus status = callEngine(session, &ZrpUserProgramTable::UPStartTimer, kUPStartTimer,
                                session->*row.milliseconds, kCallbacks[static_cast<int>(timer)],
                                static_cast<void*>(session), &handle);
  if (ZrpFailed(status)) return status;
  session->*row.handle = handle;
  session->*row.armed = 1;
  return status;
}

ZrpStatus stopTimer(ZrpSession* session, Timer timer) {
  const TimerRow& row = kTimers[static_cast<int>(timer)];
  if (!(session->*row.armed)) return ZRP_STATUS_SUCCESS;
  ZrpStatus status =
      callEngine(session, &ZrpUserProgramTable::UPStopTimer, kUPStopTimer, session->*row.handle);
  if (ZrpFailed(status)) return status;
  session->*row.armed = 0;
  session->*row.handle = nullptr;
  return status;
}

}  // namespace zrp
