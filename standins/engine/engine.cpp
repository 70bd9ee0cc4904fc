// The stand-in engine: buffers, transports, timers, traces and the engine
// callbacks that ZrpCore calls.
#include "standins/engine/engine.h"

#include "libs/zrpcore/core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

// The trace level and the load function are read once, when Engine::get builds the engine, so they
// must be set before that first call.
uint16_t gTraceLevel = 3;
decltype(&ZrpCoreLoad) gCoreLoad = ZrpCoreLoad;

// A function-local static is built on first use, so addServiceLoad works even from a static
// initializer of another source file.
std::vector<ZrpServiceLoadEntry>& extraLoads() {
  static std::vector<ZrpServiceLoadEntry> loads;
  return loads;
}
// The callbacks get a session but no engine pointer, so they reach the engine through this one.
Engine* gEngine = nullptr;
constexpr uintptr_t kBufferMark = 0x454E47;  // "ENG": set in every buffer the engine made

// Events carry this text, so success (0) reads "0x0". A 32-bit value needs at most 11 of the 16
// bytes: "0x", eight digits and the null.
std::string describeStatus(ZrpStatus status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", status);
  return text;
}

}  // namespace

// Matches any part of a trace line, unlike hasEvent, which wants the whole text.
bool EngineSession::hasTrace(const std::string& text) const {
  return std::any_of(traces.begin(), traces.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The text must equal the whole event, as in "timer 100 -> 0x0"; a part of it does not match.
bool EngineSession::hasEvent(const std::string& text) const {
  return std::find(events.begin(), events.end(), text) != events.end();
}

// Searches the engine's own list, which also holds lines traced for a session that find does not
// know.
bool Engine::hasTrace(const std::string& text) const {
  return std::any_of(traces.begin(), traces.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The functions ZrpCore calls through the table from makeTable. They look the session up by its
// handle, record what happened and give the answer the test has set. Work that must call back into
// ZrpCore goes through defer, because these functions run while a core call is still in progress.
struct Engine::Callbacks {
  // Set before ZrpCore is bound, so callbacks during binding find it.
  static Engine& engine() { return *gEngine; }

  // The handle is the timer's id cast to a pointer. A timer that has fired is no longer in the
  // list, so stopping it gives an invalid parameter.
  static ZrpStatus stopTimer(ZrpSession* session, void* timer) {
    Engine& e = engine();
    EngineSession* s = e.find(session);
    if (s != nullptr) s->events.push_back("UPStopTimer");
    // A refusal set by the test leaves the timer armed, but the attempt is already in the events.
    if (s != nullptr && s->stopTimerStatus != ZRP_STATUS_SUCCESS) return s->stopTimerStatus;
    auto id = reinterpret_cast<uintptr_t>(timer);
    auto found = std::find_if(e.timers_.begin(), e.timers_.end(),
                              [&](const Timer& t) { return t.id == id; });
    if (found == e.timers_.end()) return ZRP_STATUS_INVALID_PARAMETER;
    e.timers_.erase(found);
    return ZRP_STATUS_SUCCESS;
  }

  // Runs for the outgoing session of a gateway. It puts off connecting the incoming partner until
  // the current core call is over, then links the two sessions as raw relays. The result is left
  // in lastConnectForwarded, since this callback has long returned success.
  static ZrpStatus forwardedOpenResponse(ZrpSession* session, ZrpSecurityTicket* ticket) {
    Engine& e = engine();
    EngineSession* s = e.find(session);
    if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    s->events.push_back("UPForwardedOpenResponse");
    if (!e.autoConnectForwarded) return ZRP_STATUS_SUCCESS;
    // Kept apart from the bytes so that an empty ticket still differs from no ticket: the first is
    // passed on as a ticket of length 0, the second as null.
    bool hasTicket = ticket != nullptr;
    std::vector<uint8_t> bytes;
    if (ticket != nullptr && ticket->length != 0)
      bytes.assign(ticket->bytes, ticket->bytes + ticket->length);
    e.defer([&e, session, hasTicket, bytes]() {
      // Both sessions are looked up again, because either may have been destroyed before the
      // deferred work runs.
      EngineSession* outgoing = e.find(session);
      if (outgoing == nullptr) return;
      EngineSession* incoming = nullptr;
      for (auto& other : e.sessions_) {
        if (other->handle == session->partner) incoming = other.get();
      }
      if (incoming == nullptr) return;
      ZrpSecurityTicket relayed = {0, static_cast<uint32_t>(bytes.size()),
                                   bytes.empty() ? nullptr : bytes.data()};
      // A depth above 0 marks a core call in progress: feed, destroy, suspend and advance then
      // refuse to run, and runDeferred waits.
      ++e.depth_;
      e.lastConnectForwarded =
          e.core_->ZrpConnectForwardedSession(incoming->handle, hasTicket ? &relayed : nullptr);
      --e.depth_;
      if (ZrpFailed(e.lastConnectForwarded)) return;
      // From here on the gateway only passes bytes on.
      incoming->rawRelay = outgoing;
      outgoing->rawRelay = incoming;
    });
    return ZRP_STATUS_SUCCESS;
  }

  // Copies the request out of the caller's memory, because the handler sees it later, outside the
  // core call. Without a handler the request is recorded as an event and still answered with
  // success.
  static ZrpStatus forwardedOpenRequest(ZrpSession* session, ZrpSecurityTicket* ticket,
                                        ZrpDestinationEndpoint* endpoint) {
    Engine& e = engine();
    EngineSession* s = e.find(session);
    if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    s->events.push_back("UPForwardedOpenRequest");
    ForwardRequest request;
    if (ticket != nullptr) {
      request.hasTicket = true;
      if (ticket->length != 0) request.ticket.assign(ticket->bytes, ticket->bytes + ticket->length);
    }
    if (endpoint != nullptr) {
      request.hasEndpoint = true;
      request.addressType = endpoint->addressType;
      if (endpoint->length != 0)
        request.address.assign(endpoint->bytes, endpoint->bytes + endpoint->length);
    }
    if (e.forwardHandler) {
      e.defer([&e, session, request]() {
        if (EngineSession* incoming = e.find(session)) e.forwardHandler(*incoming, request);
      });
    }
    return ZRP_STATUS_SUCCESS;
  }

  // allocationsLeft lets a test run out of memory at a chosen point. With 2, two requests succeed
  // and the third fails, as do later ones, since the count stays at 0. SIZE_MAX means no limit.
  static ZrpStatus allocateBuffer(ZrpSession*, uint32_t kind, uint32_t size, ZrpBuffer** buffer) {
    Engine& e = engine();
    if (buffer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (e.allocationsLeft == 0) return ZRP_STATUS_OUT_OF_MEMORY;
    if (e.allocationsLeft != SIZE_MAX) --e.allocationsLeft;
    size_t granted = size;
    // Shortening applies to storage buffers and stops at 0: cut by 30, a request for 100 gets 70
    // and one for 20 gets 0 instead of wrapping round to a huge size.
    if (kind == ZRP_BUFFER_KIND_STORAGE && e.shortenBuffersBy != 0) {
      granted = size > e.shortenBuffersBy ? size - e.shortenBuffersBy : 0;
    }
    *buffer = e.allocate(kind, granted);
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus serviceSupport(ZrpSession*, void*) { return ZRP_STATUS_SUCCESS; }

  // With freesBeforeRefusal at 2, two frees go through and the third is refused. The refusal sets
  // the count to SIZE_MAX, so it happens once. The refused buffer stays live and is noted in
  // refusedFrees.
  static ZrpStatus freeBuffer(ZrpSession*, ZrpBuffer* buffer) {
    Engine& e = engine();
    if (e.freesBeforeRefusal == 0) {
      e.freesBeforeRefusal = SIZE_MAX;
      e.refusedFrees.push_back(buffer);
      return ZRP_STATUS_INVALID_STATE;
    }
    if (e.freesBeforeRefusal != SIZE_MAX) --e.freesBeforeRefusal;
    return e.release(buffer);
  }

  static ZrpStatus sessionClosed(ZrpSession* session, uint32_t closeType) {
    if (EngineSession* s = engine().find(session)) {
      s->events.push_back("UPSessionClosed " + std::to_string(closeType));
      s->closedTypes.push_back(closeType);
    }
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus sessionClosing(ZrpSession* session, uint32_t closeType, uint32_t* answer,
                                  uint32_t status) {
    EngineSession* s = engine().find(session);
    if (s == nullptr || answer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    s->events.push_back("UPSessionClosing " + std::to_string(closeType) + " " +
                        std::to_string(status));
    s->closingAsked.push_back(closeType);
    *answer = s->closingAnswer;
    // The hook runs after the answer is written, so a closingAnswer it changes counts from the
    // next question on.
    if (s->onClosing) s->onClosing(*s);
    return ZRP_STATUS_SUCCESS;
  }

  // Copies the parameters of an open into the session for the test to read later. The flags keep a
  // parameter that was absent apart from one that was empty.
  static void copyOpen(EngineSession& s, ZrpSecurityTicket* ticket,
                       ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                       uint16_t count, ZrpServiceList* services) {
    OpenInfo info;
    info.received = true;
    if (ticket != nullptr) {
      info.hasTicket = true;
      if (ticket->length != 0) info.ticket.assign(ticket->bytes, ticket->bytes + ticket->length);
    }
    if (reliability != nullptr) {
      info.hasReliability = true;
      info.reliability = *reliability;
    }
    if (keepAlive != nullptr) {
      info.hasKeepAlive = true;
      info.keepAlive = *keepAlive;
    }
    for (uint16_t i = 0; i < count; ++i) info.services.push_back(services[i]);
    // Replaces the whole record, so nothing of an earlier open shows through.
    s.openInfo = info;
  }

  static ZrpStatus sessionOpenResponse(ZrpSession* session, ZrpSecurityTicket* ticket,
                                       ZrpReliabilityParameters* reliability,
                                       ZrpKeepAliveParameters* keepAlive, uint16_t count,
                                       ZrpServiceList* services) {
    EngineSession* s = engine().find(session);
    if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    s->events.push_back("UPSessionOpenResponse");
    copyOpen(*s, ticket, reliability, keepAlive, count, services);
    // The hook runs after copyOpen and can already read openInfo.
    if (s->onOpenResponse) s->onOpenResponse(*s);
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus sessionOpenRequest(ZrpSession* session, ZrpSecurityTicket* ticket,
                                      ZrpReliabilityParameters* reliability,
                                      ZrpKeepAliveParameters* keepAlive, uint16_t count,
                                      ZrpServiceList* services) {
    EngineSession* s = engine().find(session);
    if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    s->events.push_back("UPSessionOpenRequest");
    copyOpen(*s, ticket, reliability, keepAlive, count, services);
    if (s->onOpenRequest) s->onOpenRequest(*s);
    // Read after the hook, which can therefore still decide whether this open is accepted.
    return s->openRequestStatus;
  }

  static ZrpStatus sessionResumeResponse(ZrpSession* session, ZrpSecurityTicket*,
                                         ZrpReliabilityParameters*) {
    if (EngineSession* s = engine().find(session)) s->events.push_back("UPSessionResumeResponse");
    return ZRP_STATUS_SUCCESS;
  }

  // Finds the session that owns the presented ticket and defers the takeover: the old session gets
  // the fresh one's transport, resumes on it, and the fresh one is destroyed. Success here means
  // that the ticket was found; how the resumption went is told in the old session's events.
  static ZrpStatus reconnectRequest(ZrpSession* session, ZrpSecurityTicket*,
                                    ZrpReliabilityParameters* reliability) {
    Engine& e = engine();
    EngineSession* fresh = e.find(session);
    if (fresh == nullptr || reliability == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    fresh->events.push_back("UPReconnectRequest");
    // Every issued ticket is compared in full, whatever matches, so that
    // the time taken tells nothing about the tickets.
    EngineSession* suspended = nullptr;
    for (auto& [ticket, owner] : e.tickets_) {
      // A different length sets the difference from the start, and bytes past the presented ticket
      // compare with 0. A 16-byte ticket thus cannot match an 8-byte one, even if its remaining
      // bytes are zero.
      uint8_t difference = ticket.size() == reliability->ticketLength ? 0 : 1;
      for (size_t i = 0; i < ticket.size(); ++i) {
        const uint8_t other = i < reliability->ticketLength ? reliability->ticket[i] : 0;
        difference |= static_cast<uint8_t>(ticket[i] ^ other);
      }
      if (difference == 0) suspended = owner;
    }
    if (suspended == nullptr) {
      ++e.ticketMisses;
      fresh->events.push_back("no session for ticket");
      return ZRP_STATUS_INVALID_PARAMETER;
    }
    // The deferred step runs after this callback returns, so it works on its own copy of the
    // record.
    ZrpReliabilityParameters record = *reliability;
    e.defer([&e, session, suspended, record]() mutable {
      EngineSession* newer = e.find(session);
      if (newer == nullptr) return;
      // The captured pointer may be stale by now. It is compared with the live sessions before
      // anything is read through it.
      bool alive = false;
      for (auto& other : e.sessions_) alive = alive || other.get() == suspended;
      if (!alive) return;
      // The client may come back before this side noticed that the old
      // transport broke: the old session is suspended (and its transport
      // dropped) first, or it would go on writing on the new transport
      // before its BIND_RESPONSE.
      if (suspended->handle->state == ZRP_STATE_OPEN) (void)e.suspend(*suspended);
      // The status of suspend was ignored, so the state decides whether the takeover can go on.
      if (suspended->handle->state != ZRP_STATE_SUSPENDED) {
        suspended->events.push_back("reconnect refused: not suspended");
        newer->peer = nullptr;
        (void)e.destroy(*newer);
        return;
      }
      // The old session takes over the new transport, then answers on it.
      suspended->peer = newer->peer;
      // Without this the other end would go on sending into the inbox of the fresh session, which
      // is about to be destroyed.
      if (suspended->peer != nullptr) suspended->peer->peer = suspended;
      // Bytes that arrived after the reconnect request would be lost if they stayed with the fresh
      // session.
      suspended->inbox = std::move(newer->inbox);
      // Cut, counters and arrival results describe the old transport and must not limit the new
      // one.
      suspended->cutAfter = SIZE_MAX;
      suspended->carried = 0;
      suspended->arrivalStatuses.clear();
      suspended->transportClosed = false;
      if (newer->fd >= 0) {
        if (suspended->fd >= 0) ::close(suspended->fd);
        suspended->fd = newer->fd;
        suspended->writeLimit = SIZE_MAX;
        suspended->written = 0;
        suspended->outQueue = std::move(newer->outQueue);
        // The descriptor now belongs to the old session; left here, it would be closed by destroy
        // below.
        newer->fd = -1;
      }
      ++e.depth_;
      ZrpStatus status = e.core_->ZrpAcceptResumedSession(suspended->handle, nullptr, &record);
      --e.depth_;
      suspended->events.push_back("ZrpAcceptResumedSession " + describeStatus(status));
      if (ZrpFailed(status)) {
        // Not resumed: nothing of the old session may reach the new transport.
        if (suspended->peer != nullptr && suspended->peer->peer == suspended)
          suspended->peer->peer = nullptr;
        suspended->peer = nullptr;
        e.closeTransport(*suspended);
      }
      newer->peer = nullptr;
      (void)e.destroy(*newer);
    });
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus startTimer(ZrpSession* session, uint32_t milliseconds, ZrpTimerCallback callback,
                              void* context, void** timer) {
    Engine& e = engine();
    if (callback == nullptr || timer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    // A refusal set by the test comes before arming, so it leaves no timer behind and does not
    // write the handle.
    if (EngineSession* s = e.find(session);
        s != nullptr && s->startTimerStatus != ZRP_STATUS_SUCCESS) {
      return s->startTimerStatus;
    }
    // Time here is the engine's own clock, which advance moves: at 1000, a timer of 500 is due at
    // 1500. The id doubles as the handle that stopTimer gets back.
    Timer armed = {e.nextTimerId_++, session,  e.now_ + milliseconds,
                   milliseconds,     callback, context};
    e.timers_.push_back(armed);
    *timer = reinterpret_cast<void*>(static_cast<uintptr_t>(armed.id));
    if (EngineSession* s = e.find(session))
      s->events.push_back("UPStartTimer " + std::to_string(milliseconds));
    return ZRP_STATUS_SUCCESS;
  }

  // The line goes into the engine's list even when the session is unknown. A null text is kept as
  // an empty line.
  static ZrpStatus trace(ZrpSession* session, const char* text) {
    Engine& e = engine();
    std::string line = text != nullptr ? text : "";
    e.traces.push_back(line);
    if (EngineSession* s = e.find(session)) s->traces.push_back(line);
    return ZRP_STATUS_SUCCESS;
  }

  // Carries the buffer chain to the socket queue or, without a socket, into the peer's inbox. The
  // bytes are copied and the buffer is not released here.
  static ZrpStatus sendCommon(ZrpSession* session, ZrpBuffer* buffer, bool keepAlive) {
    Engine& e = engine();
    EngineSession* s = e.find(session);
    if (s == nullptr || buffer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    // The hook comes before the status check, so it can make this very send fail. A failed send is
    // not counted.
    if (s->onSend) s->onSend(*s);
    if (ZrpFailed(s->sendStatus)) return s->sendStatus;
    ++s->sends;
    if (keepAlive) ++s->keepAliveSends;
    for (ZrpBuffer* part = buffer; part != nullptr; part = part->next) {
      if (e.buffers_.count(part) == 0) ++e.badFrees_;  // sending a buffer that is not live
      // Recorded before the transport is looked at, so "sent" also holds bytes that are then lost.
      if (e.recordSent) s->sent.insert(s->sent.end(), part->dataStart, part->dataEnd);
      if (s->fd >= 0) {
        // Nothing is written to the socket yet; flushOut does that from runUntil.
        s->outQueue.append(part->dataStart, static_cast<size_t>(part->dataEnd - part->dataStart));
        continue;
      }
      // With the transport closed or no peer the bytes vanish, yet the send reports success, as on
      // a line that broke unnoticed.
      if (s->transportClosed) continue;
      if (s->peer == nullptr) continue;
      EngineSession& to = *s->peer;
      // The pipe carries bytes up to its cut; later ones are lost.
      const size_t length = static_cast<size_t>(part->dataEnd - part->dataStart);
      // With a cut at 100 and 90 bytes carried there is room for 10: a part of 30 delivers 10 and
      // loses 20, and later parts deliver nothing.
      const size_t room = to.cutAfter > to.carried ? to.cutAfter - to.carried : 0;
      const size_t carried = std::min(length, room);
      to.inbox.insert(to.inbox.end(), part->dataStart, part->dataStart + carried);
      to.carried += carried;
    }
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus send(ZrpSession* session, ZrpBuffer* buffer) {
    return sendCommon(session, buffer, false);
  }
  static ZrpStatus sendKeepAlive(ZrpSession* session, ZrpBuffer* buffer) {
    return sendCommon(session, buffer, true);
  }
};

// The empty initializer zeroes the table, so an entry without an assignment below stays null.
ZrpUserProgramTable Engine::makeTable() {
  ZrpUserProgramTable table = {};
  table.size = ZRP_USER_PROGRAM_TABLE_SIZE;
  table.UPStopTimer = Callbacks::stopTimer;
  table.UPForwardedOpenResponse = Callbacks::forwardedOpenResponse;
  table.UPForwardedOpenRequest = Callbacks::forwardedOpenRequest;
  table.UPAllocateBuffer = Callbacks::allocateBuffer;
  table.UPServiceSupport = Callbacks::serviceSupport;
  table.UPFreeBuffer = Callbacks::freeBuffer;
  table.UPSessionClosed = Callbacks::sessionClosed;
  table.UPSessionClosing = Callbacks::sessionClosing;
  table.UPSessionOpenResponse = Callbacks::sessionOpenResponse;
  table.UPSessionOpenRequest = Callbacks::sessionOpenRequest;
  table.UPSessionResumeResponse = Callbacks::sessionResumeResponse;
  table.UPReconnectRequest = Callbacks::reconnectRequest;
  table.UPStartTimer = Callbacks::startTimer;
  table.UPTrace = Callbacks::trace;
  table.UPSend = Callbacks::send;
  table.UPSendKeepAlive = Callbacks::sendKeepAlive;
  return table;
}

void Engine::setTraceLevel(uint16_t level) { gTraceLevel = level; }
void Engine::setCoreLoad(decltype(&ZrpCoreLoad) load) { gCoreLoad = load; }

ZrpStatus loadTestServices(Engine& engine);

// The first call builds the engine in a fixed order: gEngine is set before ZrpCore is loaded,
// because callbacks may already need it, and services are loaded after that, because loading them
// goes through core_. A failure ends the process.
Engine& Engine::get() {
  // One engine per process, as ZrpCore is bound once per process. Tests
  // run single-threaded, so no lock guards this first use.
  if (gEngine == nullptr) {
    gEngine = new Engine();
    gEngine->table_ = makeTable();
    // The core gets a pointer to the table inside the engine object, not to a local copy.
    ZrpCoreLoadBlock block = {gTraceLevel, &gEngine->table_};
    if (ZrpFailed(gCoreLoad(&block, &gEngine->core_))) {
      std::fprintf(stderr, "stand-in engine: ZrpCoreLoad failed\n");
      std::abort();
    }
    if (ZrpFailed(loadTestServices(*gEngine))) {
      std::fprintf(stderr, "stand-in engine: loading the test services failed\n");
      std::abort();
    }
    // The loaded handles are kept in extraServices in the order in which the services were added.
    for (ZrpServiceLoadEntry load : extraLoads()) {
      ZrpLoadedService* handle = nullptr;
      void* engineEntry = nullptr;
      if (ZrpFailed(gEngine->core_->ZrpLoadService(load, &handle, &engineEntry))) {
        std::fprintf(stderr, "stand-in engine: loading a service failed\n");
        std::abort();
      }
      extraServices().emplace_back(handle, engineEntry);
    }
  }
  return *gEngine;
}

Engine::Engine() = default;

// Makes a buffer and enters it in buffers_, which owns its storage. Other kinds than storage get
// no memory, and their pointers stay null. The data range starts out empty.
ZrpBuffer* Engine::allocate(uint32_t kind, size_t size) {
  auto* buffer = new ZrpBuffer{};
  buffer->engineWord1 = reinterpret_cast<void*>(kBufferMark);
  buffer->kind = kind;
  std::unique_ptr<uint8_t[]> storage;
  if (kind == ZRP_BUFFER_KIND_STORAGE) {
    // Size 0 still allocates one byte, but storageEnd then equals storageStart, so the buffer
    // counts as empty.
    storage.reset(new uint8_t[size == 0 ? 1 : size]);
    // The fill makes bytes nobody wrote stand out; zeros could pass for real data.
    std::memset(storage.get(), 0xEE, size == 0 ? 1 : size);
    buffer->storageStart = storage.get();
    buffer->storageEnd = storage.get() + size;
    buffer->dataStart = buffer->dataEnd = buffer->storageStart;
  }
  buffers_[buffer] = std::move(storage);
  ++allocations_;
  return buffer;
}

// The pointer is looked up before it is used, so a buffer freed twice or made elsewhere is counted
// in badFrees_ and not touched.
ZrpStatus Engine::release(ZrpBuffer* buffer) {
  auto found = buffers_.find(buffer);
  if (found == buffers_.end()) {
    ++badFrees_;
    return ZRP_STATUS_INVALID_PARAMETER;
  }
  // A descriptor that still points at data when it is freed is counted for the tests, then freed
  // as usual.
  if (buffer->kind == ZRP_BUFFER_KIND_DESCRIPTOR &&
      (buffer->storageStart != nullptr || buffer->dataStart != nullptr)) {
    ++descriptorStorageFrees_;
  }
  // Erasing the entry frees the storage; the buffer structure itself is deleted separately.
  buffers_.erase(found);
  delete buffer;
  return ZRP_STATUS_SUCCESS;
}

// The session joins sessions_ after the core has created it, so callbacks made during creation do
// not find it. On failure nothing is kept and out stays null.
ZrpStatus Engine::create(uint32_t kind, ZrpCreateSessionParameters* parameters,
                         EngineSession** out) {
  *out = nullptr;
  auto session = std::make_unique<EngineSession>();
  session->kind = kind;
  // Marks where the log stood before creation: entries before it belong to an earlier session,
  // later ones to this one.
  const size_t logged = serviceLog.size();
  ++depth_;
  ZrpStatus status = core_->ZrpCreateSession(kind, parameters, &session->handle);
  --depth_;
  if (ZrpFailed(status)) return status;
  // Calls logged for an earlier session at the same address are not this one's.
  for (size_t i = logged; i-- > 0;) {
    // Going backwards, an erase does not shift the entries still to be looked at.
    if (serviceLog[i].first == session->handle)
      serviceLog.erase(serviceLog.begin() + static_cast<ptrdiff_t>(i));
  }
  sessions_.push_back(std::move(session));
  *out = sessions_.back().get();
  return status;
}

// For tests that cannot go on without the session: failure ends the process instead of returning a
// status.
EngineSession& Engine::create(uint32_t kind, ZrpCreateSessionParameters* parameters) {
  EngineSession* session = nullptr;
  ZrpStatus status = create(kind, parameters, &session);
  if (ZrpFailed(status) || session == nullptr) {
    std::fprintf(stderr, "stand-in engine: ZrpCreateSession failed with 0x%x\n", status);
    std::abort();
  }
  return *session;
}

// Joins two sessions by an in-memory pipe. What one sends lands in the other's inbox and waits
// there for pump.
void Engine::connect(EngineSession& a, EngineSession& b) {
  a.peer = &b;
  b.peer = &a;
}

// A null handle is turned away first, so it cannot match a session that has no handle yet.
EngineSession* Engine::find(ZrpSession* handle) {
  if (handle == nullptr) return nullptr;
  for (auto& session : sessions_) {
    if (session->handle == handle) return session.get();
  }
  return nullptr;
}

// Refused while a core call is in progress. The core goes first, and if it refuses, the session
// and its records stay as they were. After success the reference passed in is dead.
ZrpStatus Engine::destroy(EngineSession& session) {
  if (depth_ != 0) {
    ++nestedCalls_;
    return ZRP_STATUS_INVALID_STATE;
  }
  ++depth_;
  ZrpStatus status = core_->ZrpDestroySession(session.handle);
  --depth_;
  if (ZrpFailed(status)) return status;
  if (session.fd >= 0) ::close(session.fd);
  session.fd = -1;
  // Other sessions hold plain pointers to this one; left in place, the next send or pump would
  // follow them into freed memory.
  for (auto& other : sessions_) {
    if (other->peer == &session) other->peer = nullptr;
    if (other->rawRelay == &session) other->rawRelay = nullptr;
  }
  tickets_.erase(std::remove_if(tickets_.begin(), tickets_.end(),
                                [&](const auto& entry) { return entry.second == &session; }),
                 tickets_.end());
  // The service records are keyed by handle. A later session may get the same address and would
  // inherit what is left here.
  for (TestService& service : services_) {
    service.scripts.erase(session.handle);
    service.receivedCapabilities.erase(session.handle);
    service.received.erase(session.handle);
    service.deliveries.erase(session.handle);
    service.accepted.erase(session.handle);
    service.openRequests.erase(session.handle);
    service.openResponses.erase(session.handle);
    service.closes.erase(session.handle);
  }
  sessions_.erase(
      std::remove_if(sessions_.begin(), sessions_.end(),
                     [&](const std::unique_ptr<EngineSession>& s) { return s.get() == &session; }),
      sessions_.end());
  return status;
}

// Brings the engine back to its starting settings between tests while ZrpCore stays loaded. It
// must run outside a core call, since destroy refuses otherwise. The clock is not set back.
void Engine::destroyAll() {
  while (!sessions_.empty()) {
    if (ZrpFailed(destroy(*sessions_.back()))) {
      // A session that refuses destruction is dropped from the engine
      // (and counted: its records are lost).
      ++refusedDestroys_;
      sessions_.pop_back();
    }
  }
  // What is left in these lists could otherwise fire, match or run during the next test.
  timers_.clear();
  tickets_.clear();
  deferred_.clear();
  pollers_.clear();
  forwardHandler = nullptr;
  autoConnectForwarded = true;
  recordSent = true;
  for (TestService& service : services_) {
    service.defaults = ServiceScript{};
    service.scripts.clear();
    service.receivedCapabilities.clear();
    service.received.clear();
    service.deliveries.clear();
    service.accepted.clear();
    service.openRequests.clear();
    service.openResponses.clear();
    service.closes.clear();
  }
  serviceLog.clear();
  traces.clear();
}

std::vector<std::string> Engine::serviceCalls(ZrpSession* session) const {
  std::vector<std::string> calls;
  for (const auto& [who, call] : serviceLog) {
    if (who == session) calls.push_back(call);
  }
  return calls;
}

// Hands a copy of the bytes to the core as one arrival, so the caller keeps its own memory. On
// success the core owns the buffer. The status is also kept in arrivalStatuses.
ZrpStatus Engine::feed(EngineSession& session, const uint8_t* bytes, size_t length) {
  if (depth_ != 0) {
    ++nestedCalls_;
    return ZRP_STATUS_INVALID_STATE;
  }
  // Allocated at exactly the given length, so storageEnd marks the end of the arrived bytes.
  ZrpBuffer* buffer = allocate(ZRP_BUFFER_KIND_STORAGE, length);
  if (length != 0) std::memcpy(buffer->storageStart, bytes, length);
  ++depth_;
  ZrpStatus status = core_->ZrpDataArrived(session.handle, buffer);
  --depth_;
  session.arrivalStatuses.push_back(status);
  // A buffer the session did not take (failure, or no bytes) stays ours.
  if (ZrpFailed(status) || length == 0) release(buffer);
  return status;
}

// Delivers what waits in the inboxes until a full pass moves nothing. One pass is not enough,
// because a session that gets data may answer into an inbox already visited.
void Engine::pump() {
  bool moved = true;
  while (moved) {
    moved = false;
    runDeferred();
    // Goes by index, since deferred work inside the loop can add or remove sessions and would
    // invalidate an iterator.
    for (size_t i = 0; i < sessions_.size(); ++i) {
      EngineSession& session = *sessions_[i];
      if (session.inbox.empty()) continue;
      if (session.rawRelay != nullptr) {
        // A gateway passes the bytes on to the other transport.
        EngineSession* to = session.rawRelay->peer;
        if (to != nullptr)
          to->inbox.insert(to->inbox.end(), session.inbox.begin(), session.inbox.end());
        session.inbox.clear();
        moved = true;
        continue;
      }
      // A session whose last arrival failed keeps its bytes unread. It does not count as movement,
      // so the loop can still end.
      if (ZrpFailed(session.lastArrival())) continue;
      // A chunk of 0 takes the whole inbox. With a chunk of 4, an inbox of 10 bytes arrives as 4,
      // 4 and 2 in three passes.
      size_t count =
          session.chunk == 0 ? session.inbox.size() : std::min(session.chunk, session.inbox.size());
      std::vector<uint8_t> part(session.inbox.begin(),
                                session.inbox.begin() + static_cast<ptrdiff_t>(count));
      session.inbox.erase(session.inbox.begin(),
                          session.inbox.begin() + static_cast<ptrdiff_t>(count));
      feed(session, part.data(), part.size());
      // This may destroy the session, for instance a fresh one that handed over its transport, so
      // the reference is not used afterwards.
      runDeferred();
      moved = true;
    }
  }
}

// Moves the clock and fires due timers by deadline, equal ones by id. A timer of 100 that arms
// itself again, advanced by 250 from 0, fires at 100 and 200 and is left due at 300. Work the
// callbacks defer waits for the next pump or runUntil.
void Engine::advance(uint64_t milliseconds) {
  if (depth_ != 0) {
    ++nestedCalls_;
    return;
  }
  const uint64_t target = now_ + milliseconds;
  for (;;) {
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
    });
    if (due == timers_.end() || due->deadline > target) break;
    // Copied and removed before the call, because the callback may start or stop timers and so
    // change the list.
    Timer fired = *due;
    timers_.erase(due);
    // The clock stands at the timer's own deadline during its callback, so new timers count from
    // there and not from the target.
    now_ = fired.deadline;
    ++depth_;
    ZrpStatus status = fired.callback(fired.context);
    --depth_;
    // The session may be gone by now; its result is then dropped.
    if (EngineSession* s = find(fired.session)) {
      s->timerStatuses.push_back(status);
      s->events.push_back("timer " + std::to_string(fired.milliseconds) + " -> " +
                          describeStatus(status));
    }
  }
  now_ = target;
}

size_t Engine::armedTimers(const EngineSession& session) const {
  return static_cast<size_t>(std::count_if(
      timers_.begin(), timers_.end(), [&](const Timer& t) { return t.session == session.handle; }));
}

// Gives the durations as they were asked for, not the time left, sorted so that the order of
// arming does not matter.
std::vector<uint32_t> Engine::timerDurations(const EngineSession& session) const {
  std::vector<uint32_t> durations;
  for (const Timer& t : timers_) {
    if (t.session == session.handle) durations.push_back(t.milliseconds);
  }
  std::sort(durations.begin(), durations.end());
  return durations;
}

// Has to be called before the first Engine::get, which is where the list is read.
void Engine::addServiceLoad(ZrpServiceLoadEntry load) { extraLoads().push_back(load); }

std::vector<std::pair<ZrpLoadedService*, void*>>& Engine::extraServices() {
  static std::vector<std::pair<ZrpLoadedService*, void*>> services;
  return services;
}

// Runs the waiting actions in the order they were deferred, including those added meanwhile, and
// stops inside a core call.
void Engine::runDeferred() {
  while (!deferred_.empty() && depth_ == 0) {
    // Taken off the list before it runs, since the action may defer more work and move the list's
    // elements.
    std::function<void()> action = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    action();
  }
}

// Copies the ticket and remembers its owner for reconnectRequest. destroy removes the entry, so
// the pointer does not outlive the session.
void Engine::issueTicket(EngineSession& server, const uint8_t* ticket, size_t length) {
  tickets_.emplace_back(std::vector<uint8_t>(ticket, ticket + length), &server);
}

// Suspends the session and drops its transport, even when the core reports a failure; the caller
// learns that from the status.
ZrpStatus Engine::suspend(EngineSession& session) {
  if (depth_ != 0) {
    ++nestedCalls_;
    return ZRP_STATUS_INVALID_STATE;
  }
  ++depth_;
  ZrpStatus status = core_->ZrpSuspendSession(session.handle);
  --depth_;
  // The broken transport is gone: nothing more goes out or comes in on it.
  session.inbox.clear();
  // The other end may already be joined to another session, so its link is cleared when it still
  // points here.
  if (session.peer != nullptr && session.peer->peer == &session) session.peer->peer = nullptr;
  session.peer = nullptr;
  if (session.fd >= 0) ::close(session.fd);
  session.fd = -1;
  session.outQueue.clear();
  session.transportClosed = true;
  session.arrivalStatuses.clear();
  return status;
}

// Gives the client a new transport to a fresh server session and resumes on it. The old server
// session takes over later, when pump or runUntil delivers the request, and the fresh session is
// then destroyed: the returned reference must not be used after that. With clientFd given,
// serverFd must be valid too.
EngineSession& Engine::reconnect(EngineSession& client, ZrpStatus* result, int clientFd,
                                 int serverFd) {
  EngineSession& fresh = create(ZRP_SESSION_KIND_SERVER);
  // Leftovers of the broken transport would be read as the start of the new one.
  client.inbox.clear();
  client.cutAfter = SIZE_MAX;
  client.carried = 0;
  client.transportClosed = false;
  client.arrivalStatuses.clear();
  client.writeLimit = SIZE_MAX;
  if (clientFd >= 0) {
    attach(client, clientFd);
    attach(fresh, serverFd);
  } else {
    connect(client, fresh);
  }
  ++depth_;
  // The transport is joined before this call, because what the core sends without one is lost.
  ZrpStatus status = core_->ZrpResumeSession(client.handle, nullptr, client.resumeAcks);
  --depth_;
  if (result != nullptr) *result = status;
  return fresh;
}

int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one; getsockname reads it back for the caller.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes go out at once instead of being held back to be joined with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Gives -1 when nobody connects in time as well as when poll or accept fails.
int acceptWithin(int listenFd, int timeoutMs) {
  pollfd watch = {listenFd, POLLIN, 0};
  if (::poll(&watch, 1, timeoutMs) != 1) return -1;
  // The flag is asked for again because an accepted socket does not inherit it from the listener.
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// From here on the session owns the descriptor: destroy, suspend and closeTransport close it. The
// written count restarts because writeLimit is counted per transport.
void Engine::attach(EngineSession& session, int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  session.fd = fd;
  session.transportClosed = false;
  session.written = 0;
}

// Can be called again without harm to a reused descriptor number, since fd is -1 after the first
// call. Queued bytes are dropped; the inbox stays.
void Engine::closeTransport(EngineSession& session) {
  if (session.fd >= 0) ::close(session.fd);
  session.fd = -1;
  session.transportClosed = true;
  session.outQueue.clear();
}

void Engine::removePoller(Poller* poller) {
  pollers_.erase(std::remove(pollers_.begin(), pollers_.end(), poller), pollers_.end());
}

// Writes until the queue is empty, the socket takes no more, or the write limit is reached.
void Engine::flushOut(EngineSession& session) {
  while (session.fd >= 0 && !session.outQueue.empty()) {
    size_t count = session.outQueue.size();
    // With a limit of 1000, 900 written and 300 queued, 100 bytes go out and the next round finds
    // 0 left and breaks the transport. Reaching the limit with an empty queue leaves it open until
    // more is queued.
    if (session.writeLimit != SIZE_MAX)
      count = std::min(count, session.writeLimit - session.written);
    if (count == 0) {
      // The transport breaks here: the rest is never written.
      closeTransport(session);
      return;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    ssize_t done = ::send(session.fd, session.outQueue.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done < 0) {
      // These errors pass: the queue is kept and the next round of runUntil tries again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      closeTransport(session);
      return;
    }
    session.outQueue.consume(static_cast<size_t>(done));
    session.written += static_cast<size_t>(done);
  }
}

void Engine::readTransport(EngineSession& session) {
  // ZrpDataArrived takes at most 65535 bytes a call; a few calls per wake
  // keep the loop from waking for every buffer.
  static uint8_t chunk[65535];
  // At most 8 reads, 524280 bytes, per wake, so that one busy session does not hold up the others.
  for (int round = 0; round < 8 && session.fd >= 0; ++round) {
    ssize_t count = ::recv(session.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 means the other side closed in order, a negative count a real error; both end the
    // transport.
    if (count <= 0) {
      session.events.push_back("transport closed");
      closeTransport(session);
      return;
    }
    // Relayed bytes go straight to the other session's queue and do not reach the core.
    if (session.rawRelay != nullptr) {
      session.rawRelay->outQueue.append(chunk, static_cast<size_t>(count));
      continue;
    }
    feed(session, chunk, static_cast<size_t>(count));
    runDeferred();
    // Deferred work may have ended this session (a fresh session that
    // handed its transport to the one it resumed).
    const bool alive =
        std::any_of(sessions_.begin(), sessions_.end(),
                    [&](const std::unique_ptr<EngineSession>& s) { return s.get() == &session; });
    // The liveness test must come first, as reading lastArrival from a destroyed session would
    // touch freed memory.
    if (!alive || ZrpFailed(session.lastArrival())) return;
  }
}

// The loop for sessions on real sockets: run deferred work, pump, flush, test the condition, then
// poll and handle what is ready. It does not move the engine's clock, so timers wait for advance.
// False means that the time ran out or that nothing is left to wait for.
bool Engine::runUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  constexpr size_t kBacklog = 4u << 20;  // stop reading while this much waits to go out
  for (;;) {
    runDeferred();
    pump();
    for (auto& session : sessions_) flushOut(*session);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::vector<pollfd> fds;
    std::vector<EngineSession*> owners;
    for (auto& session : sessions_) {
      if (session->fd < 0) continue;
      short events = 0;
      // For a relay the backlog builds up on the other session, so that one's queue is measured.
      // Reading stops at 4 MiB, which slows the sender down through the socket.
      const EngineSession* outlet =
          session->rawRelay != nullptr ? session->rawRelay : session.get();
      if (!ZrpFailed(session->lastArrival()) && outlet->pendingOut() < kBacklog &&
          !session->readPaused) {
        events |= POLLIN;
      }
      if (!session->outQueue.empty()) events |= POLLOUT;
      fds.push_back({session->fd, events, 0});
      owners.push_back(session.get());
    }
    // The list holds the sessions first, then one block per poller. With 2 sessions and pollers
    // that add 1 and 3 entries, pollerEnds is 3 and 6.
    const size_t sessionFds = fds.size();
    std::vector<size_t> pollerEnds;
    for (Poller* poller : pollers_) {
      poller->collect(fds);
      pollerEnds.push_back(fds.size());
    }
    if (fds.empty()) {
      if (done()) return true;
      return false;
    }
    // Waiting at most 20 ms lets the condition and the deadline be looked at again even when no
    // descriptor stirs.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = 0; i < sessionFds; ++i) {
      EngineSession* session = owners[i];
      // Handling an earlier entry may have destroyed this session, so its address is checked
      // before it is used.
      const bool alive =
          std::any_of(sessions_.begin(), sessions_.end(),
                      [&](const std::unique_ptr<EngineSession>& s) { return s.get() == session; });
      // A changed descriptor means that the transport was closed or handed over after the poll,
      // and the reported events no longer belong to this session.
      if (!alive || session->fd != fds[i].fd) continue;
      if (fds[i].revents & POLLOUT) flushOut(*session);
      // poll reports a hangup or an error even when it was not asked for; the read then finds the
      // end and closes the transport.
      if (session->fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        readTransport(*session);
    }
    size_t begin = sessionFds;
    // A handler may add or remove pollers; the copy keeps the positions in step with pollerEnds
    // for this round.
    const std::vector<Poller*> pollers = pollers_;
    for (size_t p = 0; p < pollers.size(); ++p) {
      for (size_t i = begin; i < pollerEnds[p]; ++i) {
        if (fds[i].revents != 0) pollers[p]->handle(fds[i]);
      }
      begin = pollerEnds[p];
    }
  }
}

}  // namespace standin
