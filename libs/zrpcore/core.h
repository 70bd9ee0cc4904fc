// ZrpCore's internal records and routines, shared by its sources: the
// process-wide binding, the session record, the callback wrappers with their
// in-progress masks, tracing, message writing and sending, and the receive
// machine's dispatch targets.
#pragma once

#include "libs/zrpcore/zrpcore.h"

#include "common/gateway/codec.h"
#include "common/gateway/list.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zrp {

// The gateway list and codings, shared with the TCP relay service.
using korvel::gateway::bytesAppend;
using korvel::gateway::kVarintMax;
using korvel::gateway::List;
using korvel::gateway::listAppend;
using korvel::gateway::listCreate;
using korvel::gateway::listDestroy;
using korvel::gateway::ListNode;
using korvel::gateway::listRemove;
using korvel::gateway::putU16;
using korvel::gateway::putU32;
using korvel::gateway::putVarint;
using korvel::gateway::putVarintLong;
using korvel::gateway::Reader;
using korvel::gateway::varintSize;
using korvel::gateway::Writer;

}  // namespace zrp

// The session record. Handles given to the engine point at it; a handle is
// checked against the table of live sessions before the record is read.
struct ZrpSession {
  uint32_t reserved;
  uint32_t validMark;
  uint32_t state;
  uint8_t serverFlag;
  uint32_t parserState;
  zrp::List* services;  // of zrp::SessionService*
  zrp::List* channels;  // of ZrpChannel*
  uint16_t openChannelCount;
  uint16_t nextChannelId;
  uint32_t engineMask;
  uint32_t serviceMask;
  uint32_t closeType;

  // Forwarding (gateway) state.
  ZrpSession* partner;
  uint16_t forwardBlockCount;
  uint8_t* forwardBlocks;
  uint16_t forwardBlocksLength;
  uint8_t* additionalProtocol;
  uint16_t additionalProtocolLength;

  // Receive machine.
  uint16_t bytesExpected;  // of the current message, or signature bytes still expected
  uint8_t command;
  uint16_t bodyCapacity;
  uint8_t* body;
  uint16_t bodyCollected;
  uint16_t bodyLength;
  uint8_t dataFlags;
  uint16_t dataChannelId;
  uint16_t varintPartial;     // low 7 bits of a two-byte varint being read
  uint16_t payloadRemaining;  // data payload bytes still to pass
  uint8_t signatureExamined;  // the signature was tested in this ZrpDataArrived call
  // While a message is dispatched: the unparsed rest of the engine buffer.
  // A handler may take bytes off its end (the forwarded protocol data).
  uint8_t* unparsedStart;
  uint8_t* unparsedEnd;

  // Channel data delivery.
  ZrpChannel* deliveryChannel;
  ZrpBuffer* deliveryFirst;
  ZrpBuffer* deliveryLast;
  uint8_t* windowStart;
  uint8_t* windowEnd;
  uint32_t deliveryState;
  ZrpChannel* payloadChannel;  // channel of the payload being read; null while skipping one

  // Reliability.
  uint8_t reliable;
  uint8_t ticketVersion;
  uint16_t ticketLength;
  uint8_t ticket[ZRP_RECONNECT_TICKET_MAX];
  uint16_t extensionLength;
  uint16_t extensionLeft;
  uint8_t reliabilityPresent;
  uint8_t lengthPresent;
  uint16_t partialAckCount;
  uint16_t ackThreshold;
  uint32_t receivedCounter;
  uint32_t unacknowledged;  // may pass what one ACK count carries
  ZrpBuffer* retransmitHead;
  ZrpBuffer* retransmitTail;
  uint8_t counted;
  uint32_t oldestRetained;
  uint16_t resumeExpected;
  uint16_t resumeSkip;
  uint32_t retainedCount;    // messages in the retransmit queue
  uint32_t retransmitLimit;  // most messages kept for a peer that does not acknowledge

  // Timers.
  uint32_t keepAliveInterval;
  void* keepAliveTimer;
  uint8_t keepAliveArmed;
  uint32_t openTimeout;
  void* openTimer;
  uint8_t openArmed;
  uint32_t closeTimeout;
  void* closeTimer;
  uint8_t closeArmed;

  // Capability blocks of the first BIND, kept for a reconnect BIND.
  uint16_t keptBlockCount;
  uint8_t* keptBlocks;
  uint8_t* keptBlocksEnd;
};

// A channel record; its first word belongs to the owning service.
struct ZrpChannel {
  void* serviceContext;
  uint32_t validMark;
  uint16_t channelId;
  uint8_t openedHere;
  ZrpLoadedService* service;
  uint32_t state;
  uint32_t framing;
  uint32_t priority;
  uint8_t* keptOpenRequest;
};

struct ZrpLoadedService {
  void* link;
  const char* name;
  ZrpServiceCallbackTable* callbacks;
};

namespace zrp {

constexpr uint32_t kValidMark = 0x5A525031;  // "ZRP1"
constexpr uint32_t kFreedMark = 0xDEADF1EE;

constexpr uint16_t kBodyBufferSize = 512;
constexpr uint32_t kBindBufferSize = 1408;
constexpr uint32_t kDefaultTimeout = 30000;
// Messages a reliable session keeps unacknowledged before it holds back
// data, at the least; a peer with a higher ACK threshold raises it, and a
// session's own limit may be set lower (tests do).
constexpr uint32_t kDefaultRetransmitLimit = 4096;
constexpr uint8_t kSignature[7] = {0x1A, 'Z', 'R', 'P', '/', '0', '1'};

// Commands.
constexpr uint8_t ZRP_BIND_REQUEST = 1;
constexpr uint8_t ZRP_BIND_RESPONSE = 2;
constexpr uint8_t ZRP_FINISH_REQUEST = 3;
constexpr uint8_t ZRP_FINISH_RESPONSE = 4;
constexpr uint8_t ZRP_NOP = 5;
constexpr uint8_t ZRP_CHANNEL_OPEN_REQUEST = 6;
constexpr uint8_t ZRP_CHANNEL_OPEN_RESPONSE = 7;
constexpr uint8_t ZRP_CHANNEL_CLOSE = 8;
constexpr uint8_t ZRP_DATA = 9;
constexpr uint8_t ZRP_DATA_REALTIME = 10;
constexpr uint8_t ZRP_DATA_REALTIME_WITH_ACK = 11;

// Core capability ids.
constexpr uint16_t kCapabilityServiceBinding = 1;
constexpr uint16_t kCapabilityDestinationEndpoint = 2;
constexpr uint16_t kCapabilityReliability = 5;
constexpr uint16_t kCapabilitySecurityTicket = 6;
constexpr uint16_t kCapabilityKeepAlive = 7;

// Binding states of a session service.
constexpr uint32_t kNotInvolved = 0;
constexpr uint32_t kOffered = 1;
constexpr uint32_t kBound = 2;

// One per loaded service in each session.
struct SessionService {
  ZrpLoadedService* service;
  uint16_t serviceId;
  uint32_t bindingState;
  List* capabilities;  // of CapabilityRecord*
  void* context;
};

// A service capability block received for a service.
struct CapabilityRecord {
  uint16_t capabilityId;
  uint16_t length;
  uint8_t data[1];  // length bytes
};

// Process-wide binding.
struct Binding {
  ZrpUserProgramTable* table;
  uint16_t traceLevel;
  bool loaded;
  bool supportFilled;
  List* services;  // of ZrpLoadedService*
};
Binding& binding();
ZrpSessionTable* sessionTable();
ZrpChannelTable* channelTable();
ZrpServiceSupportTable* supportTable();

// Live sessions: a handle is looked up here before its record is read.
bool registerSession(ZrpSession* session);
void unregisterSession(ZrpSession* session);
bool isLiveSession(const ZrpSession* session);

// Tracing. Levels: 0 faults, 1 events, 2 entry and exit lines.
constexpr unsigned kTraceFault = 0;
constexpr unsigned kTraceEvent = 1;
constexpr unsigned kTraceDetail = 2;
void trace(ZrpSession* session, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Traces a fault line and returns the given status.
ZrpStatus refuse(ZrpSession* session, const char* line,
                 ZrpStatus status = ZRP_STATUS_INVALID_PARAMETER);
// Traces a fault line and returns a protocol violation.
ZrpStatus violation(ZrpSession* session, const char* line);
// Checks of caller-given parameter records (null means "none").
bool validTicket(const ZrpSecurityTicket* ticket);
bool validEndpoint(const ZrpDestinationEndpoint* endpoint);

// The ACK parameter of a session whose caller gave none.
constexpr uint16_t kDefaultAckParameter = 5;

// Engine mask bits (bit n-1 while engine word n runs).
constexpr uint32_t kUPStopTimer = 0x1;
constexpr uint32_t kUPForwardedOpenResponse = 0x2;
constexpr uint32_t kUPForwardedOpenRequest = 0x4;
constexpr uint32_t kUPAllocateBuffer = 0x8;
constexpr uint32_t kUPFreeBuffer = 0x20;
constexpr uint32_t kUPSessionClosed = 0x40;
constexpr uint32_t kUPSessionClosing = 0x80;
constexpr uint32_t kUPSessionOpenResponse = 0x100;
constexpr uint32_t kUPSessionOpenRequest = 0x200;
constexpr uint32_t kUPSessionResumeResponse = 0x400;
constexpr uint32_t kUPReconnectRequest = 0x800;
constexpr uint32_t kUPStartTimer = 0x1000;
constexpr uint32_t kUPTrace = 0x2000;
constexpr uint32_t kUPSend = 0x4000;
constexpr uint32_t kUPSendKeepAlive = 0x8000;

// Service mask bits (bit n-1 while service slot n runs).
constexpr uint32_t kServiceChannelClosed = 0x1;
constexpr uint32_t kServiceChannelDataArrived = 0x2;
constexpr uint32_t kServiceChannelOpenRequest = 0x4;
constexpr uint32_t kServiceChannelOpenResponse = 0x8;
constexpr uint32_t kServiceGetCapabilities = 0x10;
constexpr uint32_t kServiceSessionClosed = 0x20;
constexpr uint32_t kServiceSessionClosing = 0x40;
constexpr uint32_t kServiceSessionCreated = 0x80;
constexpr uint32_t kServiceSessionDestroyed = 0x100;
constexpr uint32_t kServiceSessionOpened = 0x200;
constexpr uint32_t kServiceSessionResumed = 0x400;
constexpr uint32_t kServiceSessionSuspended = 0x800;
constexpr uint32_t kServiceSetCapabilities = 0x1000;

// Adds ZRP_STATUS_CALLEE_FAILED to a failure passed on from a callee.
inline ZrpStatus fromCallee(ZrpStatus status) {
  return ZrpFailed(status) ? (status | ZRP_STATUS_CALLEE_FAILED) : status;
}

// Calls engine word `word` for the session with its mask bit set. A word that
// is absent fails as a protocol failure instead of being called.
template <typename Word, typename... Args>
ZrpStatus callEngine(ZrpSession* session, Word ZrpUserProgramTable::*word, uint32_t bit,
                     Args... args) {
  auto function = binding().table->*word;
  if (function == nullptr) return ZRP_STATUS_PROTOCOL_VIOLATION;
  if (session != nullptr) session->engineMask |= bit;
  ZrpStatus status = function(session, args...);
  if (session != nullptr) session->engineMask &= ~bit;
  return fromCallee(status);
}

// Calls service slot `slot` with the session's service mask bit set. An
// optional slot that is absent succeeds without a call.
template <typename Slot, typename... Args>
ZrpStatus callService(ZrpSession* session, ZrpLoadedService* service,
                      Slot ZrpServiceCallbackTable::*slot, uint32_t bit, Args... args) {
  auto function = service->callbacks->*slot;
  if (function == nullptr) return ZRP_STATUS_SUCCESS;
  session->serviceMask |= bit;
  ZrpStatus status = function(session, args...);
  session->serviceMask &= ~bit;
  return fromCallee(status);
}

// Wrappers with special handling.
ZrpStatus engineAllocate(ZrpSession* session, uint32_t kind, uint32_t size, ZrpBuffer** buffer);
ZrpStatus engineFree(ZrpSession* session, ZrpBuffer* buffer);
ZrpStatus engineFreeChain(ZrpSession* session, ZrpBuffer* buffer);

// Calls a session slot of every service in list order whose binding state
// matches (or every service when onlyBound is false); stops at a failure.
using SessionSlot = ZrpStatus (*ZrpServiceCallbackTable::*)(ZrpSession*);
ZrpStatus forEachService(ZrpSession* session, SessionSlot slot, uint32_t bit, bool onlyBound);

SessionService* findSessionService(ZrpSession* session, const ZrpLoadedService* service);
SessionService* findSessionServiceById(ZrpSession* session, uint16_t serviceId);
SessionService* findSessionServiceByName(ZrpSession* session, const char* name);

// The fixed path of an entry point: entry trace, handle check, nested-call
// check, the work, the fatal-state rule and the exit trace.
struct EntryPoint {
  const char* name;
  const char* invalidHandleLine;
  const char* reenteredLine;
  uint32_t refusedEngineMask;   // refused while any of these engine words runs
  uint32_t refusedServiceMask;  // refused while any of these service slots runs
};
constexpr uint32_t kAnyEngineWord = 0xFFFFFFFFu;
constexpr uint32_t kAnyServiceSlot = 0xFFFFFFFFu;

// quietExit, when given and set by the work, leaves out the exit line.
template <typename Work>
ZrpStatus runEntry(const EntryPoint& entry, ZrpSession* session, Work&& work,
                   const bool* quietExit = nullptr) {
  trace(nullptr, kTraceDetail, "%s entered.\n", entry.name);
  if (session == nullptr || !isLiveSession(session)) {
    trace(nullptr, kTraceFault, "%s", entry.invalidHandleLine);
    trace(nullptr, kTraceDetail, "%s exiting with status: 0x%x.\n", entry.name,
          ZRP_STATUS_INVALID_PARAMETER);
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  ZrpStatus status;
  if ((session->engineMask & entry.refusedEngineMask) != 0 ||
      (session->serviceMask & entry.refusedServiceMask) != 0) {
    trace(session, kTraceFault, "%s", entry.reenteredLine);
    status = ZRP_STATUS_REENTERED;
  } else {
    status = work(session);
    if (ZrpFatal(status)) session->state = ZRP_STATE_DEAD;
    if (quietExit != nullptr && *quietExit) return status;
  }
  trace(session, kTraceDetail, "%s exiting with status: 0x%x.\n", entry.name, status);
  return status;
}

// Message writing (the header of every message but BIND and data).
ZrpStatus startMessage(ZrpSession* session, uint16_t bodyLength, uint8_t command, bool counted,
                       bool mayCarryAck, ZrpBuffer** buffer);
ZrpStatus plainBuffer(ZrpSession* session, uint32_t size, ZrpBuffer** buffer);

// Sends a message: postpones the keep-alive, then UPSend.
ZrpStatus sendMessage(ZrpSession* session, ZrpBuffer* buffer);
// After sending: the retransmit queue on a reliable session, else given back.
ZrpStatus retainOrFree(ZrpSession* session, ZrpBuffer* buffer);
// Bounds the retransmit queue by the ACK threshold the peer works with.
void takePeerAckThreshold(ZrpSession* session, uint16_t peerThreshold);
// A reliable session whose peer has left as many messages unacknowledged as
// it keeps: data waits until acknowledgements come.
bool retransmitQueueFull(const ZrpSession* session);
// Releases count acknowledged messages from the retransmit queue.
ZrpStatus releaseAcknowledged(ZrpSession* session, uint16_t count);
// The part of the unacknowledged count one message carries: a varint holds
// at most kVarintMax, the rest goes with later messages.
inline uint16_t ackToCarry(const ZrpSession* session) {
  return static_cast<uint16_t>(session->unacknowledged < kVarintMax ? session->unacknowledged
                                                                    : kVarintMax);
}
// Sends a ZRP_NOP carrying the unacknowledged count (keep-alive or ACK).
ZrpStatus sendNop(ZrpSession* session, bool keepAlive);

// Timers.
enum class Timer { KeepAlive, Open, Close };
// A ZRP_NOP may be sent and received in the open and closing states only.
bool nopAllowed(const ZrpSession* session);
// The session is closed: no keep-alive goes out any more.
ZrpStatus enterClosed(ZrpSession* session);
ZrpStatus armTimer(ZrpSession* session, Timer timer);
ZrpStatus stopTimer(ZrpSession* session, Timer timer);

// After an engine callback made while the session was open: success when it
// is still open or the engine closed it from inside (ZrpCloseSession), a
// fatal status for any other state.
ZrpStatus afterEngineClosedInside(ZrpSession* session);

// FINISH.
ZrpStatus sendFinish(ZrpSession* session, uint8_t command, uint8_t closeType,
                     uint8_t serviceStatus);
ZrpStatus receiveFinishRequest(ZrpSession* session, const uint8_t* body, uint16_t length,
                               ZrpBuffer* received);
ZrpStatus receiveFinishResponse(ZrpSession* session, const uint8_t* body, uint16_t length,
                                ZrpBuffer* received);
ZrpStatus receiveNop(ZrpSession* session, const uint8_t* body, uint16_t length,
                     ZrpBuffer* received);
ZrpStatus receiveBind(ZrpSession* session, const uint8_t* body, uint16_t length,
                      ZrpBuffer* received);
ZrpStatus receiveChannelMessage(ZrpSession* session, const uint8_t* body, uint16_t length,
                                ZrpBuffer* received);

// Channels.
constexpr uint32_t kChannelOpenSent = 0;
constexpr uint32_t kChannelOpen = 1;
constexpr uint32_t kChannelCloseSent = 2;
constexpr uint32_t kChannelPeerClosed = 3;
// Abandoned by its service before the peer answered its open: the record
// keeps the id until that answer, which is closed unheard by the service.
constexpr uint32_t kChannelAbandonedOpening = 4;
// The peer accepted an abandoned channel and was sent a close: the id is
// free once the peer's close comes.
constexpr uint32_t kChannelAbandonedClosing = 5;
ZrpChannel* findChannel(ZrpSession* session, uint16_t id);
// Unlinks and frees a channel; a payload being delivered to it is skipped.
void deleteChannel(ZrpSession* session, ZrpChannel* channel);
// Frees a channel record that no list holds.
void freeChannel(ZrpChannel* channel);

// Suspension: the receive side starts afresh on the next transport,
// remembering how much of a payload under way was still expected.
void resetReceiveForResume(ZrpSession* session);
// Reliability: resends the retained messages from sequence number `from`.
ZrpStatus retransmitFrom(ZrpSession* session, uint32_t from);
// Routes of a received BIND (resume.cpp, forward.cpp); `blocks` reads the
// blocks after the count.
ZrpStatus reconnectBind(ZrpSession* session, Reader blocks, uint16_t count);
ZrpStatus forwardingBind(ZrpSession* session, Reader blocks, uint16_t count);

// Frees a session record and everything it holds; engine calls only when
// the record came that far (timers, retransmit queue).
void freeSession(ZrpSession* session);

// Session-table entry points implemented across the sources.
ZrpStatus ZrpAcceptResumedSession(ZrpSession*, ZrpSecurityTicket*, ZrpReliabilityParameters*);
ZrpStatus ZrpAcceptSession(ZrpSession*, ZrpSecurityTicket*, ZrpReliabilityParameters*,
                           ZrpKeepAliveParameters*, uint16_t, ZrpLoadedService**);
ZrpStatus ZrpConnectForwardedSession(ZrpSession*, ZrpSecurityTicket*);
ZrpStatus ZrpCreateSession(uint32_t, ZrpCreateSessionParameters*, ZrpSession**);
ZrpStatus ZrpCloseSession(ZrpSession*, uint32_t, uint32_t);
ZrpStatus ZrpDataArrived(ZrpSession*, ZrpBuffer*);
ZrpStatus ZrpDestroySession(ZrpSession*);
ZrpStatus ZrpForwardSession(ZrpSession*, ZrpSession*, ZrpSecurityTicket*, ZrpDestinationEndpoint*);
ZrpStatus ZrpLoadService(ZrpServiceLoadEntry, ZrpLoadedService**, void**);
ZrpStatus ZrpOpenSession(ZrpSession*, ZrpSecurityTicket*, ZrpReliabilityParameters*,
                         ZrpKeepAliveParameters*, ZrpDestinationEndpoint*, uint16_t,
                         ZrpLoadedService**);
ZrpStatus ZrpResumeSession(ZrpSession*, ZrpSecurityTicket*, uint16_t*);
ZrpStatus ZrpSuspendSession(ZrpSession*);

ZrpStatus ZrpCloseChannel(ZrpSession*, ZrpChannel*, uint32_t);
ZrpStatus ZrpAbandonChannel(ZrpSession*, ZrpChannel*);
ZrpStatus ZrpGetServiceSessionHandle(ZrpSession*, const char*, void**);
ZrpStatus ZrpOpenChannel(ZrpSession*, ZrpLoadedService*, uint32_t, uint32_t, uint16_t,
                         const uint8_t*, ZrpChannel**, uint16_t*);
ZrpStatus ZrpSetServiceSessionHandle(ZrpSession*, const char*, void*);
ZrpStatus ZrpWriteToChannel(ZrpSession*, ZrpChannel*, uint8_t, ZrpBuffer*);

}  // namespace zrp
