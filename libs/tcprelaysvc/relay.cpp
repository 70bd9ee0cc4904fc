// TcpRelaySvc: the TCP proxy service's load entry, its ZrpCore callbacks,
// its engine-facing connection operations and its trace output.
//
// A connection record lives exactly as long as its channel: it is deleted
// when ZrpCore deletes the channel (refused open, both sides closed) and
// otherwise kept, in a closed state, until the session is destroyed, so that
// no callback ever reaches a freed record. Connection handles from the engine
// are checked against the session's list of records before they are read.
#include "libs/tcprelaysvc/tcprelaysvc.h"

#include "common/gateway/codec.h"
#include "common/gateway/list.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using korvel::gateway::List;
using korvel::gateway::ListNode;

// Serves both as the key under which each session's context is stored and as the prefix of every
// trace line, so set and get must keep using this same constant.
constexpr char kServiceName[] = TCP_PROXY_SERVICE_NAME;
// Nonzero on purpose: a record fresh from calloc does not pass the mark checks until
// createConnection writes this value.
constexpr uint32_t kValidMark = 0x54435031;  // "TCP1"
constexpr uint32_t kFreedMark = 0xDEADC011;

// Connection states.
constexpr uint32_t kCreating = 0;
// The open request has gone out and the peer has not answered. Sending and abandoning are allowed
// in this state, closing is not.
constexpr uint32_t kOpening = 1;
constexpr uint32_t kOpen = 2;
// This side closed first; the record waits for TcpProxyChannelClosed, which deletes it.
constexpr uint32_t kClosedHere = 3;
// The peer closed first and the engine did not ask for an immediate close. Sending still works,
// and TcpProxyCloseConnection then deletes the record.
constexpr uint32_t kPeerClosed = 4;
// Refused by the engine or the peer while its channel lives on: no data goes
// to the engine, and the record goes with the channel or the session.
constexpr uint32_t kDead = 5;

// In-progress bits of the engine's words.
constexpr uint32_t kInConnectionRequest = 1;
// Together with kInConnectionRequest this bit blocks TcpProxyCloseConnection, so the record cannot
// vanish while an open is still being decided.
constexpr uint32_t kInConnectionResponse = 2;
constexpr uint32_t kInConnectionClosed = 4;
// Blocks open, send and abandon but not close: 8 & 15 is nonzero, while 8 & (1 | 2) is 0. An
// engine may therefore close a connection from inside its data callback.
constexpr uint32_t kInDataArrived = 8;
// The four bits above combined, 1 + 2 + 4 + 8. A new engine word needs its own bit and has to be
// added here too.
constexpr uint32_t kInAnyEngineWord = 15;

// One per session, allocated in TcpProxySessionCreated and freed in TcpProxySessionDestroyed.
// ZrpCore holds the pointer under the service name, and fetchContext gets it back from there.
struct SessionContext {
  ZrpSession* session;
  // Counts for the whole session, not for one connection: a callback running for one connection
  // also holds back operations on the session's other connections.
  uint32_t inProgress;
  // Owns the records. It is also the register of valid handles that liveConnection searches.
  List* connections;
};

}  // namespace

// One proxied connection, handed to the engine as an opaque handle and stored in the channel's
// service context. The session's list, the channel slot and the engine can all hold its address,
// which is why deletion has to follow the channel's life.
struct TcpProxyConnection {
  uint32_t reserved;
  uint32_t validMark;
  // Passed to ZrpCore for write, close and abandon; the record does not own it.
  ZrpChannel* channel;
  uint32_t state;
  // Lets a callback that starts from a channel reach the session's list and in-progress bits
  // without another lookup by name.
  SessionContext* context;
  // Stays 0 from calloc until the caller of createConnection fills it in. It only labels trace
  // lines here; lookups go by pointer.
  uint16_t channelId;
};

namespace {

// Process-wide state, shared by all sessions. TcpProxyServiceLoad fills everything except the
// engine table, which arrives later through TcpProxyEntryPointForUP. The tables are kept as
// pointers, so they must outlive their use here.
struct ServiceState {
  // Doubles as the "already loaded" flag and is what TcpProxyOpenConnection names as the service
  // when it opens a channel.
  ZrpLoadedService* handle;
  uint16_t traceLevel;
  ZrpChannelTable* channels;
  ZrpServiceSupportTable* support;
  // Null until the engine registers; until then callEngine answers ZRP_STATUS_FATAL.
  TcpProxyUPTable* engine;
};
ServiceState gState = {};

// Level 0 is never above the unsigned trace level, so faults are reported at every setting once a
// support table is present.
constexpr unsigned kTraceFault = 0;
constexpr unsigned kTraceEvent = 1;
constexpr unsigned kTraceDetail = 2;

// Declared separately to carry the format attribute, which makes the compiler check the arguments
// against the format string: parameter 3 is the format and the values start at 4.
void trace(ZrpSession* session, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void trace(ZrpSession* session, unsigned level, const char* format, ...) {
  // Calls made before the service is loaded are silently dropped, which lets Traced run in any
  // entry without checking first.
  if (gState.support == nullptr || gState.support->UPTrace == nullptr || level > gState.traceLevel)
    return;
  char line[512];
  // The returned length is where the message starts in the same buffer. Prefix and message share
  // 512 bytes, and vsnprintf cuts a longer message while keeping it terminated.
  int prefix = std::snprintf(line, sizeof line, "%s: ", kServiceName);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, arguments);
  va_end(arguments);
  (void)gState.support->UPTrace(session, line);
}

// Marks a failure as coming from the engine or ZrpCore rather than from this service. Success
// passes through unchanged, so the result can be returned without a separate test.
ZrpStatus fromCallee(ZrpStatus status) {
  return ZrpFailed(status) ? (status | ZRP_STATUS_CALLEE_FAILED) : status;
}

// Entry and exit lines of every entry and callback.
class Traced {
 public:
  // Keeps only the pointers, so the strings must outlive the object; literals and the named arrays
  // below do. The two optional lines replace the standard wording for entries whose trace text
  // differs.
  Traced(ZrpSession* session, const char* name, const char* enteredLine = nullptr,
         const char* exitFormat = nullptr)
      : session_(session), name_(name), exitFormat_(exitFormat) {
    if (enteredLine != nullptr) {
      trace(session, kTraceDetail, "%s", enteredLine);
    } else {
      trace(session, kTraceDetail, "%s entered.\n", name);
    }
  }
  // Traces the exit and hands the status back, which is why every return is written as
  // done(status). It touches only the session and the strings, so it may run after a connection
  // record has been freed.
  ZrpStatus operator()(ZrpStatus status) const {
    if (exitFormat_ != nullptr) {
      // The caller's string is used as the format itself, so it has to contain exactly one
      // conversion, and that one must suit a status.
      trace(session_, kTraceDetail, exitFormat_, status);
    } else {
      trace(session_, kTraceDetail, "%s exiting with status 0x%x.\n", name_, status);
    }
    return status;
  }

 private:
  ZrpSession* session_;
  const char* name_;
  const char* exitFormat_;
};

// Turns every failure into ZRP_STATUS_FATAL, including a lookup that succeeds but finds null, as
// happens after TcpProxySessionDestroyed has cleared the slot. On success the context is never
// null.
ZrpStatus fetchContext(ZrpSession* session, SessionContext** context) {
  *context = nullptr;
  if (gState.channels == nullptr) return ZRP_STATUS_FATAL;
  void* found = nullptr;
  ZrpStatus status = gState.channels->ZrpGetServiceSessionHandle(session, kServiceName, &found);
  if (ZrpFailed(status) || found == nullptr) return ZRP_STATUS_FATAL;
  *context = static_cast<SessionContext*>(found);
  return ZRP_STATUS_SUCCESS;
}

// A connection handle is read only when the session's list holds it.
TcpProxyConnection* liveConnection(SessionContext* context, TcpProxyConnection* connection) {
  // Only addresses are compared until a match is found, so a stale or foreign handle is rejected
  // without being dereferenced. The cost is a walk over the session's connections on every send,
  // close and abandon.
  if (context == nullptr || connection == nullptr) return nullptr;
  for (ListNode* node = context->connections->head; node != nullptr; node = node->next) {
    if (node->item == connection) return connection->validMark == kValidMark ? connection : nullptr;
  }
  return nullptr;
}

// Used for channels handed in by ZrpCore, so it reads the slot directly instead of searching the
// list. The result is null when no record was attached, and callers check both that and the valid
// mark.
TcpProxyConnection* connectionOf(ZrpChannel* channel) {
  return channel == nullptr ? nullptr
                            : static_cast<TcpProxyConnection*>(*ZrpChannelServiceContext(channel));
}

// Makes a record and ties it to its session and channel; the caller then sets the channel id and
// the real state. On failure *out is null and nothing stays allocated, but the channel is left for
// the caller to deal with.
ZrpStatus createConnection(ZrpSession* session, ZrpChannel* channel, TcpProxyConnection** out) {
  *out = nullptr;
  SessionContext* context = nullptr;
  if (ZrpFailed(fetchContext(session, &context))) return ZRP_STATUS_FATAL;
  auto* connection = static_cast<TcpProxyConnection*>(std::calloc(1, sizeof(TcpProxyConnection)));
  if (connection == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  connection->validMark = kValidMark;
  connection->channel = channel;
  connection->state = kCreating;
  connection->context = context;
  // Comes before the channel slot is written, so a failed append can free the record while no
  // channel points to it.
  ZrpStatus status = korvel::gateway::listAppend(context->connections, connection);
  if (ZrpFailed(status)) {
    std::free(connection);
    return status;
  }
  if (channel != nullptr) *ZrpChannelServiceContext(channel) = connection;
  *out = connection;
  return ZRP_STATUS_SUCCESS;
}

// Unlinks the record before freeing it, so liveConnection stops accepting the handle. The
// channel's slot is not cleared here: call this only where the channel goes away too, and do not
// touch the record afterwards.
void deleteConnection(ZrpSession* session, TcpProxyConnection* connection) {
  trace(session, kTraceEvent, "Channel %d: Conection deleted.\n", connection->channelId);
  (void)korvel::gateway::listRemove(connection->context->connections, connection, nullptr);
  connection->validMark = kFreedMark;
  std::free(connection);
}

// Calls an engine word with its in-progress bit set.
template <typename Word, typename... Args>
ZrpStatus callEngine(SessionContext* context, Word TcpProxyUPTable::*word, uint32_t bit,
                     Args... args) {
  // Checks the single slot as well as the table, so an engine that leaves a callback null gets a
  // failure status instead of a jump through null.
  if (gState.engine == nullptr || gState.engine->*word == nullptr) return ZRP_STATUS_FATAL;
  // The bit has to be set before the call and stay set until it returns, because the connection
  // operations read it to detect that the engine is calling back in.
  context->inProgress |= bit;
  ZrpStatus status = (gState.engine->*word)(args...);
  context->inProgress &= ~bit;
  return status;
}

// ---- ZrpCore's callbacks ----

ZrpStatus TcpProxyChannelClosed(ZrpSession* session, ZrpChannel* channel, uint32_t reserved,
                                uint16_t serviceStatus, uint8_t* closeNow, uint16_t* answerStatus) {
  // Runs when the peer's close arrives. Whichever side closes second causes the deletion: this
  // callback if the engine closed first, TcpProxyCloseConnection if the peer did.
  Traced done(session, "TcpProxyChannelClosed");
  TcpProxyConnection* connection = connectionOf(channel);
  if (connection == nullptr || connection->validMark != kValidMark) return done(ZRP_STATUS_FATAL);
  trace(session, kTraceEvent, "Channel %d: TcpProxyChannelClosed called with Service Status %d.\n",
        connection->channelId, serviceStatus);
  if (connection->state == kDead) {
    // The engine was told this connection is gone: close it at once.
    if (closeNow != nullptr) *closeNow = 1;
    if (answerStatus != nullptr) *answerStatus = 0;
    deleteConnection(session, connection);
    return done(ZRP_STATUS_SUCCESS);
  }
  // The engine may call TcpProxyCloseConnection from inside this word. An open connection then
  // moves to kClosedHere without being deleted, so the record is still there for the state test
  // below.
  ZrpStatus status =
      callEngine(connection->context, &TcpProxyUPTable::UPConnectionClosed, kInConnectionClosed,
                 session, connection, reserved, serviceStatus, closeNow, answerStatus);
  // The record and its state stay as they were; nothing is deleted on this path.
  if (ZrpFailed(status)) {
    trace(session, kTraceEvent, "Channel %d: UPConnectionClosed returned an error status 0x%x.\n",
          connection->channelId, status);
    return done(fromCallee(status));
  }
  // Two ways to be finished: this side had already closed (state 3), or the engine answered
  // through closeNow that it wants to close now. Otherwise the connection stays half closed in
  // state 4 until the engine closes it.
  if (connection->state == kClosedHere || (closeNow != nullptr && *closeNow == 1)) {
    trace(session, kTraceEvent, "Channel %d: Closing connection.\n", connection->channelId);
    deleteConnection(session, connection);
  } else {
    connection->state = kPeerClosed;
  }
  return done(ZRP_STATUS_SUCCESS);
}

ZrpStatus TcpProxyChannelDataArrived(ZrpSession* session, ZrpChannel* channel, ZrpBuffer* data) {
  Traced done(session, "TcpProxyChannelDataArrived");
  TcpProxyConnection* connection = connectionOf(channel);
  if (connection == nullptr || connection->validMark != kValidMark) return done(ZRP_STATUS_FATAL);
  // Data for a dead connection is dropped with success, because a failure would be reported to
  // ZrpCore for a connection the engine no longer uses.
  if (connection->state == kDead) return done(ZRP_STATUS_SUCCESS);
  ZrpStatus status = callEngine(connection->context, &TcpProxyUPTable::UPDataArrived,
                                kInDataArrived, session, connection, data);
  return done(fromCallee(status));
}

// Result of readParameters. The address points into the request block and has no terminator, so it
// is valid only as long as that block and must be read together with its length.
struct OpenParameters {
  uint8_t version;
  const uint8_t* address;
  uint16_t addressLength;
  uint16_t protocolType;
};

// The parameters of an open request: version, address, protocol type, and
// nothing after it.
bool readParameters(const uint8_t* block, uint16_t length, OpenParameters& out) {
  // Two bytes cover the version and the first byte of the length, so the version read below cannot
  // run off the end.
  if (block == nullptr || length < 2) return false;
  korvel::gateway::Reader reader(block, block + length);
  reader.u8(out.version);
  // The length is compared with what is really left before the address is skipped. A block
  // claiming 200 address bytes with 50 remaining is refused here.
  if (!reader.varint(out.addressLength) || reader.remaining() < out.addressLength) return false;
  out.address = reader.position();
  reader.skip(out.addressLength);
  // Demanding zero bytes left makes the format exact: trailing data is treated as malformed rather
  // than ignored.
  return reader.u16(out.protocolType) && reader.remaining() == 0;
}

// Handles an open from the peer. The answer is set to a refusal first, so each early return
// refuses unless the engine has said yes. Bad parameters still return success, since the refusal
// travels in the output values and the session goes on.
ZrpStatus TcpProxyChannelOpenRequest(ZrpSession* session, ZrpChannel* channel, uint16_t channelId,
                                     uint16_t parameterLength, const uint8_t* parameters,
                                     uint32_t* responseStatus, uint16_t* serviceStatus,
                                     uint16_t* responseLength, uint8_t** responseData) {
  Traced done(session, "TcpProxyChannelOpenRequest");
  *responseLength = 0;
  *responseData = nullptr;
  *responseStatus = 1;
  *serviceStatus = 1;
  OpenParameters open = {};
  if (!readParameters(parameters, parameterLength, open)) {
    trace(session, kTraceFault, "Invalid parameter block in channel open request.\n");
    return done(ZRP_STATUS_SUCCESS);
  }
  // Read as a signed byte, so 0 and 128 to 255 are refused while 1 to 127 pass: 0x80 becomes -128,
  // which is below 1.
  if (static_cast<int8_t>(open.version) < 1) {
    trace(session, kTraceFault, "Invalid version number in channel open request.\n");
    return done(ZRP_STATUS_SUCCESS);
  }
  // The engine takes a C string, so the address is copied with room for a terminator. The sum is
  // unsigned and cannot wrap: 65535 gives 65536, and an empty address still gets one byte.
  auto* address = static_cast<char*>(std::malloc(open.addressLength + 1u));
  if (address == nullptr) return done(ZRP_STATUS_OUT_OF_MEMORY);
  if (open.addressLength != 0) std::memcpy(address, open.address, open.addressLength);
  address[open.addressLength] = '\0';

  TcpProxyConnection* connection = nullptr;
  ZrpStatus status = createConnection(session, channel, &connection);
  if (ZrpFailed(status)) {
    *serviceStatus = 6;
    std::free(address);
    return done(status);
  }
  connection->channelId = channelId;
  // Set before the engine is asked. The engine still cannot send, close or abandon from inside
  // that call, because the in-progress bit refuses all three.
  connection->state = kOpen;
  trace(session, kTraceEvent,
        "Channel %d: Attempting to open a TcpProxy connection of protocol type %d.\n", channelId,
        open.protocolType);
  // Starts as a refusal, so an engine that returns success without writing an answer does not
  // accept the connection.
  uint32_t engineAnswer = 1;
  status = callEngine(connection->context, &TcpProxyUPTable::UPConnectionRequest,
                      kInConnectionRequest, session, connection, channelId,
                      static_cast<const char*>(address), open.protocolType, &engineAnswer);
  // The copy lives only for the call; an engine that wants the address later has to copy it during
  // UPConnectionRequest.
  std::free(address);
  if (ZrpFailed(status)) {
    trace(session, kTraceEvent,
          "Channel %d: User program returned an error status from UPConnectionRequest (0x%x).\n",
          channelId, status);
    // ZrpCore frees the channel of a failed open request.
    deleteConnection(session, connection);
    return done(fromCallee(status));
  }
  *serviceStatus = static_cast<uint16_t>(engineAnswer);
  if (engineAnswer == 0) {
    *responseStatus = 0;
    trace(session, kTraceEvent, "Channel %d: User program accepted the connection open request.\n",
          channelId);
  } else {
    trace(session, kTraceEvent,
          "Channel %d: User program refused the connection open request (response status %d).\n",
          channelId, static_cast<int>(engineAnswer));
    // A refused open leaves no channel to serve, so the record goes now and the handle the engine
    // saw in the request becomes invalid.
    deleteConnection(session, connection);
  }
  return done(ZRP_STATUS_SUCCESS);
}

// Completes an open started by TcpProxyOpenConnection. Malformed answers end in a protocol
// violation; the others reach the engine as one result code, where 0 means connected, and the
// record then becomes open, is deleted or is marked dead.
ZrpStatus TcpProxyChannelOpenResponse(ZrpSession* session, ZrpChannel* channel,
                                      uint32_t responseStatus, uint16_t serviceStatus,
                                      uint16_t dataLength, const uint8_t*) {
  Traced done(session, "TcpProxyChannelOpenResponse");
  TcpProxyConnection* connection = connectionOf(channel);
  if (connection == nullptr || connection->validMark != kValidMark) return done(ZRP_STATUS_FATAL);
  // Copied so that the trace lines after the engine's callback do not depend on the record.
  const uint16_t id = connection->channelId;
  auto refuse = [&](const char* line) {
    trace(session, kTraceFault, "%s", line);
    trace(session, kTraceEvent,
          "Channel %d: UPConnectionResponse callback failed or rejected connection.\n", id);
    // The session ends: its destruction frees the record.
    connection->state = kDead;
    return done(ZRP_STATUS_PROTOCOL_VIOLATION);
  };
  if (dataLength != 0) return refuse("Invalid parameter block in channel open response.\n");
  // Service statuses run from 0 to 6. The range is not enforced when the response status is 2,
  // because the service status is then ignored and replaced by 6.
  if (serviceStatus > 6 && responseStatus != 2)
    return refuse("Invalid Service status code in channel open response.\n");
  // A refusal reaches the engine as a failure even when the peer gave no
  // service status.
  uint32_t result = serviceStatus;
  // Response 1 with service status 0 becomes 6, response 1 with status 3 stays 3, and response 2
  // gives 6 whatever the status. Response 0 with status 0 stays 0, the only combination that can
  // open the connection.
  if (responseStatus == 2 || (responseStatus != 0 && serviceStatus == 0)) result = 6;
  if (responseStatus == 0) {
    trace(session, kTraceEvent, "Channel %d: Connection accepted.\n", id);
  } else {
    trace(session, kTraceEvent, "Channel %d: Conection rejected or failed (response status %d).\n",
          id, static_cast<int>(result));
  }
  ZrpStatus status = callEngine(connection->context, &TcpProxyUPTable::UPConnectionResponse,
                                kInConnectionResponse, session, connection, result);
  // All three must hold: the engine took the answer, the peer accepted the channel, and the
  // service status reports no failure.
  if (!ZrpFailed(status) && responseStatus == 0 && result == 0) {
    connection->state = kOpen;
    return done(ZRP_STATUS_SUCCESS);
  }
  trace(session, kTraceEvent,
        "Channel %d: UPConnectionResponse callback failed or rejected connection.\n", id);
  if (responseStatus != 0 || ZrpFailed(status)) {
    // The channel goes with the refusal (or with the session).
    if (responseStatus != 0) {
      // The peer refused, so no later callback is needed to clean up; the handle given out by
      // TcpProxyOpenConnection is invalid from here on.
      deleteConnection(session, connection);
    } else {
      connection->state = kDead;
    }
  } else {
    // Accepted by the peer but failed (a service status) or refused by the
    // engine: nobody would ever use or close the channel, so it is closed
    // here with that status; the record goes with the peer's answer.
    connection->state = kDead;
    // Reached, for example, with response 0 and service status 3. The state is already kDead, so
    // when the peer's close arrives TcpProxyChannelClosed deletes the record without calling the
    // engine again.
    const ZrpStatus closed = gState.channels->ZrpCloseChannel(session, channel, result);
    if (ZrpFailed(closed)) {
      trace(session, kTraceEvent, "Channel %d: ZrpCloseChannel status 0x%x.\n", id, closed);
      return done(fromCallee(closed));
    }
  }
  return done(fromCallee(status));
}

ZrpStatus TcpProxyGetCapabilities(ZrpSession* session, uint16_t* size, uint8_t*) {
  Traced done(session, "TcpProxyGetCapabilities");
  // Size 0 tells the caller that this service has no capability data; the data pointer is left
  // alone.
  if (size != nullptr) *size = 0;
  return done(ZRP_STATUS_SUCCESS);
}

// Must succeed before any connection can exist in the session, because fetchContext depends on the
// context stored here. Each failure path frees the context again.
ZrpStatus TcpProxySessionCreated(ZrpSession* session) {
  Traced done(session, "TcpProxySessionCreated", "TcpProxySessionCreated enterd.\n",
              "TcpProxySessionCreated exitinging with status 0x%x.\n");
  auto* context = static_cast<SessionContext*>(std::calloc(1, sizeof(SessionContext)));
  if (context == nullptr) return done(ZRP_STATUS_OUT_OF_MEMORY);
  context->session = session;
  ZrpStatus status = gState.channels->ZrpSetServiceSessionHandle(session, kServiceName, context);
  if (ZrpFailed(status)) {
    trace(session, kTraceFault, "ZRPSetServiceSessionHandle failed with status 0x%x.\n", status);
    std::free(context);
    return done(fromCallee(status));
  }
  // The context is already registered at this point, so a failure has to clear the slot before
  // freeing it, or later lookups would find freed memory.
  status = korvel::gateway::listCreate(&context->connections);
  if (ZrpFailed(status)) {
    (void)gState.channels->ZrpSetServiceSessionHandle(session, kServiceName, nullptr);
    std::free(context);
    return done(status);
  }
  return done(ZRP_STATUS_SUCCESS);
}

// Frees whatever the session still holds. The engine is not called for the remaining connections,
// so their handles simply stop being valid.
ZrpStatus TcpProxySessionDestroyed(ZrpSession* session) {
  Traced done(session, "TcpProxySessionDestroyed");
  void* found = nullptr;
  ZrpStatus status = gState.channels->ZrpGetServiceSessionHandle(session, kServiceName, &found);
  if (ZrpFailed(status)) {
    trace(session, kTraceFault, "ZRPGetServiceSession failed with status 0x%x.\n", status);
    return done(fromCallee(status));
  }
  // The slot is cleared at the end of the first successful run, which is how a repeated call is
  // recognised.
  if (found == nullptr) {
    // Released by an earlier call that a later service's failure made
    // ZrpCore repeat: nothing is left to free, and failing here would keep
    // the session from ever being destroyed.
    trace(session, kTraceEvent, "Session data already released.\n");
    return done(ZRP_STATUS_SUCCESS);
  }
  auto* context = static_cast<SessionContext*>(found);
  // Every record still held goes with the session.
  for (ListNode* node = context->connections->head; node != nullptr; node = node->next) {
    auto* connection = static_cast<TcpProxyConnection*>(node->item);
    connection->validMark = kFreedMark;
    // Frees the record, not the list node that refers to it, so the loop can still read
    // node->next. The nodes are left to listDestroy.
    std::free(connection);
  }
  korvel::gateway::listDestroy(context->connections);
  std::free(context);
  (void)gState.channels->ZrpSetServiceSessionHandle(session, kServiceName, nullptr);
  return done(ZRP_STATUS_SUCCESS);
}

// Body for the session events that need only a trace. The name is a template parameter because the
// callback signature has no room for it, so each name produces a function of its own.
template <const char* kName>
ZrpStatus quietSlot(ZrpSession* session) {
  Traced done(session, kName);
  return done(ZRP_STATUS_SUCCESS);
}

ZrpStatus TcpProxySetCapabilities(ZrpSession* session, uint16_t, const uint8_t*) {
  Traced done(session, "TcpProxySetCapabilities");
  return done(ZRP_STATUS_SUCCESS);
}

// Named arrays because a string literal cannot be a template argument.
constexpr char kSessionClosed[] = "TcpProxySessionClosed";
constexpr char kSessionClosing[] = "TcpProxySessionClosing";
constexpr char kSessionOpened[] = "TcpProxySessionOpened";
constexpr char kSessionResumed[] = "TcpProxySessionResumed";
constexpr char kSessionSuspended[] = "TcpProxySessionSuspended";

// Filled by position, so the order must follow the fields of ZrpServiceCallbackTable. Many slots
// share the signature ZrpStatus(ZrpSession*), and the compiler would not notice two of them being
// swapped.
ZrpServiceCallbackTable gCallbacks = {
    ZRP_SERVICE_CALLBACK_TABLE_SIZE, TcpProxyChannelClosed,       TcpProxyChannelDataArrived,
    TcpProxyChannelOpenRequest,      TcpProxyChannelOpenResponse, TcpProxyGetCapabilities,
    quietSlot<kSessionClosed>,       quietSlot<kSessionClosing>,  TcpProxySessionCreated,
    TcpProxySessionDestroyed,        quietSlot<kSessionOpened>,   quietSlot<kSessionResumed>,
    quietSlot<kSessionSuspended>,    TcpProxySetCapabilities,
};

// ---- The engine's connection operations ----

ZrpStatus TcpProxyOpenConnection(ZrpSession* session, const char* address, uint16_t protocolType,
                                 TcpProxyConnection** out, uint16_t* channelId) {
  Traced done(session, "TcpProxyOpenConnection");
  // Cleared before any check, so the caller sees null after every failure.
  if (out != nullptr) *out = nullptr;
  if (session == nullptr || out == nullptr) {
    trace(session, kTraceFault, "Invalid parameter in TcpProxyOpenConnection.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  SessionContext* context = nullptr;
  if (ZrpFailed(fetchContext(session, &context))) return done(ZRP_STATUS_FATAL);
  // Opening from inside any engine callback of this session is refused, including one that runs
  // for a different connection.
  if (context->inProgress & kInAnyEngineWord) return done(ZRP_STATUS_SERVICE_REENTERED);
  // A null address is sent as an empty one, not rejected.
  const size_t addressLength = address != nullptr ? std::strlen(address) : 0;
  // Version, address length, address and protocol type in one parameter block.
  if (addressLength > korvel::gateway::kVarintMax - 8) {
    trace(session, kTraceFault, "Invalid parameter in TcpProxyOpenConnection.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  const size_t blockLength =
      1 + korvel::gateway::varintSize(static_cast<uint32_t>(addressLength)) + addressLength + 2;
  auto* block = static_cast<uint8_t*>(std::malloc(blockLength));
  if (block == nullptr) return done(ZRP_STATUS_OUT_OF_MEMORY);
  uint8_t* at = block;
  *at++ = 1;
  at = korvel::gateway::putVarint(at, static_cast<uint16_t>(addressLength));
  if (addressLength != 0) std::memcpy(at, address, addressLength);
  at = korvel::gateway::putU16(at + addressLength, protocolType);

  ZrpChannel* channel = nullptr;
  uint16_t id = 0;
  ZrpStatus status = gState.channels->ZrpOpenChannel(
      session, gState.handle, 2, 0, static_cast<uint16_t>(blockLength), block, &channel, &id);
  // The block is needed only for the open call, so it is released before the status is looked at
  // and no return path leaks it.
  std::free(block);
  if (ZrpFailed(status)) {
    trace(session, kTraceEvent, "ZRPOpenChannel returned an error status (0x%x).\n", status);
    return done(status);
  }
  TcpProxyConnection* connection = nullptr;
  status = createConnection(session, channel, &connection);
  if (ZrpFailed(status)) {
    // Without a record the channel cannot be served.
    (void)gState.channels->ZrpAbandonChannel(session, channel);
    return done(status);
  }
  connection->channelId = id;
  // The handle is usable for sending at once; TcpProxyChannelOpenResponse later moves it to kOpen
  // or ends it.
  connection->state = kOpening;
  trace(session, kTraceEvent, "Channel %d: Opening connection.\n", id);
  *out = connection;
  if (channelId != nullptr) *channelId = id;
  return done(ZRP_STATUS_SUCCESS);
}

// Checks run from session to context to handle to re-entry to state, and each step relies on the
// one before: the state may be read only after liveConnection has confirmed the record.
ZrpStatus TcpProxyChannelSendData(ZrpSession* session, TcpProxyConnection* handle,
                                  ZrpBuffer* buffer, uint8_t flag) {
  Traced done(session, "TcpProxyChannelSendData");
  if (session == nullptr) {
    trace(nullptr, kTraceFault, "TcpProxyChannelSendData called with invalid Session handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  SessionContext* context = nullptr;
  if (ZrpFailed(fetchContext(session, &context))) return done(ZRP_STATUS_FATAL);
  TcpProxyConnection* connection = liveConnection(context, handle);
  if (connection == nullptr) {
    trace(session, kTraceFault, "TcpProxyChannelSendData called with invalid Connection handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  if (context->inProgress & kInAnyEngineWord) {
    trace(session, kTraceFault, "TcpProxyChannelSendData illegally re-entered.\n");
    return done(ZRP_STATUS_REENTERED);
  }
  // Sending is possible before the peer has answered and after it has closed its side, but not
  // once this side has closed or the connection is dead.
  if (connection->state != kOpening && connection->state != kOpen &&
      connection->state != kPeerClosed) {
    trace(session, kTraceFault, "TcpProxyChannelSendData called on connection in invalid state.\n");
    return done(ZRP_STATUS_INVALID_STATE);
  }
  ZrpStatus status = gState.channels->ZrpWriteToChannel(session, connection->channel, flag, buffer);
  if (ZrpFailed(status)) trace(session, kTraceEvent, "ZRPWriteToChannel call failed.\n");
  return done(status);
}

ZrpStatus TcpProxyCloseConnection(ZrpSession* session, TcpProxyConnection* handle,
                                  uint32_t serviceStatus) {
  Traced done(session, "TcpProxyCloseConnection");
  if (session == nullptr) {
    trace(nullptr, kTraceFault, "TcpProxyCloseConnection called with invalid Session handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  SessionContext* context = nullptr;
  if (ZrpFailed(fetchContext(session, &context))) return done(ZRP_STATUS_FATAL);
  TcpProxyConnection* connection = liveConnection(context, handle);
  if (connection == nullptr) {
    trace(session, kTraceFault, "TcpProxyCloseConnection called with invalid Connection handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  // Narrower than the test in the send path: closing is allowed from UPDataArrived and
  // UPConnectionClosed, and refused only while an open request or response is being handled.
  if (context->inProgress & (kInConnectionRequest | kInConnectionResponse)) {
    trace(session, kTraceFault, "TcpProxyCloseConnection illegally re-entered.\n");
    return done(ZRP_STATUS_REENTERED);
  }
  // A connection still in kOpening cannot be closed; TcpProxyAbandonConnection is the way to drop
  // it.
  if (connection->state != kOpen && connection->state != kPeerClosed) {
    trace(session, kTraceFault, "TcpProxyCloseConnection called on connection in invalid state.\n");
    return done(ZRP_STATUS_INVALID_STATE);
  }
  const uint16_t id = connection->channelId;
  trace(session, kTraceEvent, "Channel %d: Closing TcpProxy connection with service status 0x%x.\n",
        id, serviceStatus);
  ZrpStatus status = gState.channels->ZrpCloseChannel(session, connection->channel, serviceStatus);
  if (ZrpFailed(status)) {
    // The channel is still there (or goes with the session): so is the record.
    trace(session, kTraceEvent, "Channel %d: ZrpCloseChannel status 0x%x.\n", id, status);
    return done(fromCallee(status));
  }
  // The peer had already closed, so this was the second close and the record can go. Otherwise it
  // must survive until the peer's close comes back through TcpProxyChannelClosed.
  if (connection->state == kPeerClosed) {
    trace(session, kTraceEvent, "Channel %d: Channel has been closed\n", id);
    deleteConnection(session, connection);
  } else {
    trace(session, kTraceEvent, "Channel %d: Channel close has been sent.\n", id);
    connection->state = kClosedHere;
  }
  return done(ZRP_STATUS_SUCCESS);
}

// Drops a connection without waiting for the peer. There is no state test, so it also works while
// opening, after a local close or on a dead record; success makes the handle invalid immediately.
ZrpStatus TcpProxyAbandonConnection(ZrpSession* session, TcpProxyConnection* handle) {
  Traced done(session, "TcpProxyAbandonConnection", nullptr,
              "TcpAbandonConnection exiting with status 0x%x.\n");
  if (session == nullptr) {
    trace(nullptr, kTraceFault, "TcpProxyAbandonConnection called with invalid Session handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  SessionContext* context = nullptr;
  if (ZrpFailed(fetchContext(session, &context))) return done(ZRP_STATUS_FATAL);
  TcpProxyConnection* connection = liveConnection(context, handle);
  if (connection == nullptr) {
    trace(session, kTraceFault,
          "TcpProxyAbandonConnection called with invalid Connection handle.\n");
    return done(ZRP_STATUS_INVALID_PARAMETER);
  }
  // Refused inside every engine word, because success frees the record at once and the callback
  // that called the engine still uses it afterwards.
  if (context->inProgress & kInAnyEngineWord) {
    trace(session, kTraceFault, "TcpProxyCloseConnection illegally re-entered.\n");
    return done(ZRP_STATUS_REENTERED);
  }
  trace(session, kTraceEvent, "Channel %d: Abandoning TcpProxy connection.\n",
        connection->channelId);
  ZrpStatus status = gState.channels->ZrpAbandonChannel(session, connection->channel);
  if (ZrpFailed(status)) {
    // The channel stays with its session; the record goes with them.
    connection->state = kDead;
    return done(status);
  }
  deleteConnection(session, connection);
  return done(ZRP_STATUS_SUCCESS);
}

// The operations handed to the engine, filled by position: close, abandon, open, send. This
// differs from the order in which they are defined above.
TcpProxyConnectionTable gConnectionTable = {
    TCP_PROXY_CONNECTION_TABLE_SIZE, TcpProxyCloseConnection, TcpProxyAbandonConnection,
    TcpProxyOpenConnection,          TcpProxyChannelSendData,
};

// Exchanges tables with the engine: its callbacks are stored and the connection operations are
// returned. The table is kept by pointer, so it must stay alive, and a later call replaces it for
// all sessions.
ZrpStatus TcpProxyEntryPointForUP(TcpProxyUPTable* table, TcpProxyConnectionTable** connections) {
  Traced done(nullptr, "TcpProxyEntryPointForUP", "TcpProxyEntryPointForUP ented.\n");
  if (table == nullptr || connections == nullptr) return done(ZRP_STATUS_INVALID_PARAMETER);
  // Only the low 16 bits of the size are compared. A larger table is accepted, while a smaller one
  // would lack slots that callEngine reads.
  if (static_cast<uint16_t>(table->size) < TCP_PROXY_UP_TABLE_SIZE)
    return done(ZRP_STATUS_SIZE_MISMATCH);
  gState.engine = table;
  *connections = &gConnectionTable;
  return done(ZRP_STATUS_SUCCESS);
}

// The entry point travels as an untyped pointer, so whoever calls it must cast it back to exactly
// the signature of TcpProxyEntryPointForUP.
ZrpServiceDescriptor gDescriptor = {kServiceName, &gCallbacks,
                                    reinterpret_cast<void*>(&TcpProxyEntryPointForUP)};

}  // namespace

// Validates everything before writing any state, so a failed load leaves the service unloaded and
// can be tried again. After a success, every further load in the process gets
// ZRP_STATUS_ALREADY_LOADED.
extern "C" TCPRELAYSVC_EXPORT ZrpStatus TcpProxyServiceLoad(ZrpLoadedService* service,
                                                            ZrpServiceLoadBlock* block,
                                                            ZrpServiceDescriptor** descriptor) {
  if (gState.handle != nullptr) return ZRP_STATUS_ALREADY_LOADED;
  if (service == nullptr || block == nullptr || descriptor == nullptr ||
      block->channelTable == nullptr || block->supportTable == nullptr) {
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  // Both tables must be at least as large as this code was built for, since their slots are later
  // called without a size check.
  if (static_cast<uint16_t>(block->channelTable->size) < ZRP_CHANNEL_TABLE_SIZE ||
      static_cast<uint16_t>(block->supportTable->size) < ZRP_SERVICE_SUPPORT_TABLE_SIZE) {
    return ZRP_STATUS_SIZE_MISMATCH;
  }
  gState.traceLevel = block->traceLevel;
  gState.channels = block->channelTable;
  gState.support = block->supportTable;
  gState.handle = service;
  *descriptor = &gDescriptor;
  trace(nullptr, kTraceDetail, "TcpProxyServiceLoad successful.\n");
  return ZRP_STATUS_SUCCESS;
}
