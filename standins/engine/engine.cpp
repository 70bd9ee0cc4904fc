// The stand-in engine: buffers, transports, timers, traces and the engine
// callbacks that ZrpCore calls.
#include "standins/engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

uint16_t gTraceLevel = 3;
Engine* gEngine = nullptr;
constexpr uintptr_t kBufferMark = 0x454E47;  // "ENG": set in every buffer the engine made

std::string describeStatus(ZrpStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", status);
    return text;
}

}  // namespace

bool EngineSession::hasTrace(const std::string& text) const {
    return std::any_of(traces.begin(), traces.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

bool EngineSession::hasEvent(const std::string& text) const {
    return std::find(events.begin(), events.end(), text) != events.end();
}

bool Engine::hasTrace(const std::string& text) const {
    return std::any_of(traces.begin(), traces.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

struct Engine::Callbacks {
    // Set before ZrpCore is bound, so callbacks during binding find it.
    static Engine& engine() { return *gEngine; }

    static ZrpStatus stopTimer(ZrpSession* session, void* timer) {
        Engine& e = engine();
        EngineSession* s = e.find(session);
        if (s != nullptr) s->events.push_back("UPStopTimer");
        if (s != nullptr && s->stopTimerStatus != ZRP_STATUS_SUCCESS) return s->stopTimerStatus;
        auto id = reinterpret_cast<uintptr_t>(timer);
        auto found = std::find_if(e.timers_.begin(), e.timers_.end(), [&](const Timer& t) { return t.id == id; });
        if (found == e.timers_.end()) return ZRP_STATUS_INVALID_PARAMETER;
        e.timers_.erase(found);
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus forwardedOpenResponse(ZrpSession* session, ZrpSecurityTicket*) {
        if (EngineSession* s = engine().find(session)) s->events.push_back("UPForwardedOpenResponse");
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus forwardedOpenRequest(ZrpSession* session, ZrpSecurityTicket*, ZrpDestinationEndpoint*) {
        if (EngineSession* s = engine().find(session)) s->events.push_back("UPForwardedOpenRequest");
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus allocateBuffer(ZrpSession*, uint32_t kind, uint32_t size, ZrpBuffer** buffer) {
        Engine& e = engine();
        if (buffer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        *buffer = nullptr;
        if (e.allocationsLeft == 0) return ZRP_STATUS_OUT_OF_MEMORY;
        if (e.allocationsLeft != SIZE_MAX) --e.allocationsLeft;
        size_t granted = size;
        if (kind == ZRP_BUFFER_KIND_STORAGE && e.shortenBuffersBy != 0) {
            granted = size > e.shortenBuffersBy ? size - e.shortenBuffersBy : 0;
        }
        *buffer = e.allocate(kind, granted);
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus serviceSupport(ZrpSession*, void*) { return ZRP_STATUS_SUCCESS; }

    static ZrpStatus freeBuffer(ZrpSession*, ZrpBuffer* buffer) { return engine().release(buffer); }

    static ZrpStatus sessionClosed(ZrpSession* session, uint32_t closeType) {
        if (EngineSession* s = engine().find(session)) {
            s->events.push_back("UPSessionClosed " + std::to_string(closeType));
            s->closedTypes.push_back(closeType);
        }
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus sessionClosing(ZrpSession* session, uint32_t closeType, uint32_t* answer, uint32_t status) {
        EngineSession* s = engine().find(session);
        if (s == nullptr || answer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        s->events.push_back("UPSessionClosing " + std::to_string(closeType) + " " + std::to_string(status));
        s->closingAsked.push_back(closeType);
        *answer = s->closingAnswer;
        return ZRP_STATUS_SUCCESS;
    }

    static void copyOpen(EngineSession& s, ZrpSecurityTicket* ticket, ZrpReliabilityParameters* reliability,
                         ZrpKeepAliveParameters* keepAlive, uint16_t count, ZrpServiceList* services) {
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
        s.openInfo = info;
    }

    static ZrpStatus sessionOpenResponse(ZrpSession* session, ZrpSecurityTicket* ticket,
                                         ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                                         uint16_t count, ZrpServiceList* services) {
        EngineSession* s = engine().find(session);
        if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        s->events.push_back("UPSessionOpenResponse");
        copyOpen(*s, ticket, reliability, keepAlive, count, services);
        if (s->onOpenResponse) s->onOpenResponse(*s);
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus sessionOpenRequest(ZrpSession* session, ZrpSecurityTicket* ticket,
                                        ZrpReliabilityParameters* reliability, ZrpKeepAliveParameters* keepAlive,
                                        uint16_t count, ZrpServiceList* services) {
        EngineSession* s = engine().find(session);
        if (s == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        s->events.push_back("UPSessionOpenRequest");
        copyOpen(*s, ticket, reliability, keepAlive, count, services);
        if (s->onOpenRequest) s->onOpenRequest(*s);
        return s->openRequestStatus;
    }

    static ZrpStatus sessionResumeResponse(ZrpSession* session, ZrpSecurityTicket*, ZrpReliabilityParameters*) {
        if (EngineSession* s = engine().find(session)) s->events.push_back("UPSessionResumeResponse");
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus reconnectRequest(ZrpSession* session, ZrpSecurityTicket*, ZrpReliabilityParameters*) {
        if (EngineSession* s = engine().find(session)) s->events.push_back("UPReconnectRequest");
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus startTimer(ZrpSession* session, uint32_t milliseconds, ZrpTimerCallback callback, void* context,
                                void** timer) {
        Engine& e = engine();
        if (callback == nullptr || timer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        Timer armed = {e.nextTimerId_++, session, e.now_ + milliseconds, milliseconds, callback, context};
        e.timers_.push_back(armed);
        *timer = reinterpret_cast<void*>(static_cast<uintptr_t>(armed.id));
        if (EngineSession* s = e.find(session)) s->events.push_back("UPStartTimer " + std::to_string(milliseconds));
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus trace(ZrpSession* session, const char* text) {
        Engine& e = engine();
        std::string line = text != nullptr ? text : "";
        e.traces.push_back(line);
        if (EngineSession* s = e.find(session)) s->traces.push_back(line);
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus sendCommon(ZrpSession* session, ZrpBuffer* buffer, bool keepAlive) {
        Engine& e = engine();
        EngineSession* s = e.find(session);
        if (s == nullptr || buffer == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
        if (s->onSend) s->onSend(*s);
        if (ZrpFailed(s->sendStatus)) return s->sendStatus;
        ++s->sends;
        if (keepAlive) ++s->keepAliveSends;
        for (ZrpBuffer* part = buffer; part != nullptr; part = part->next) {
            if (e.buffers_.count(part) == 0) ++e.badFrees_;  // sending a buffer that is not live
            s->sent.insert(s->sent.end(), part->dataStart, part->dataEnd);
            if (s->peer == nullptr) continue;
            EngineSession& to = *s->peer;
            for (const uint8_t* at = part->dataStart; at != part->dataEnd; ++at) {
                if (to.carried >= to.cutAfter) break;
                to.inbox.push_back(*at);
                ++to.carried;
            }
        }
        return ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus send(ZrpSession* session, ZrpBuffer* buffer) { return sendCommon(session, buffer, false); }
    static ZrpStatus sendKeepAlive(ZrpSession* session, ZrpBuffer* buffer) { return sendCommon(session, buffer, true); }
};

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

ZrpStatus loadTestServices(Engine& engine);

Engine& Engine::get() {
    // One engine per process, as ZrpCore is bound once per process. Tests
    // run single-threaded, so no lock guards this first use.
    if (gEngine == nullptr) {
        gEngine = new Engine();
        gEngine->table_ = makeTable();
        ZrpCoreLoadBlock block = {gTraceLevel, &gEngine->table_};
        if (ZrpFailed(ZrpCoreLoad(&block, &gEngine->core_))) {
            std::fprintf(stderr, "stand-in engine: ZrpCoreLoad failed\n");
            std::abort();
        }
        if (ZrpFailed(loadTestServices(*gEngine))) {
            std::fprintf(stderr, "stand-in engine: loading the test services failed\n");
            std::abort();
        }
    }
    return *gEngine;
}

Engine::Engine() = default;

ZrpBuffer* Engine::allocate(uint32_t kind, size_t size) {
    auto* buffer = new ZrpBuffer{};
    buffer->engineWord1 = reinterpret_cast<void*>(kBufferMark);
    buffer->kind = kind;
    std::unique_ptr<uint8_t[]> storage;
    if (kind == ZRP_BUFFER_KIND_STORAGE) {
        storage.reset(new uint8_t[size == 0 ? 1 : size]);
        std::memset(storage.get(), 0xEE, size == 0 ? 1 : size);
        buffer->storageStart = storage.get();
        buffer->storageEnd = storage.get() + size;
        buffer->dataStart = buffer->dataEnd = buffer->storageStart;
    }
    buffers_[buffer] = std::move(storage);
    ++allocations_;
    return buffer;
}

ZrpStatus Engine::release(ZrpBuffer* buffer) {
    auto found = buffers_.find(buffer);
    if (found == buffers_.end()) {
        ++badFrees_;
        return ZRP_STATUS_INVALID_PARAMETER;
    }
    if (buffer->kind == ZRP_BUFFER_KIND_DESCRIPTOR && (buffer->storageStart != nullptr || buffer->dataStart != nullptr)) {
        ++descriptorStorageFrees_;
    }
    buffers_.erase(found);
    delete buffer;
    return ZRP_STATUS_SUCCESS;
}

ZrpStatus Engine::create(uint32_t kind, ZrpCreateSessionParameters* parameters, EngineSession** out) {
    *out = nullptr;
    auto session = std::make_unique<EngineSession>();
    session->kind = kind;
    const size_t logged = serviceLog.size();
    ++depth_;
    ZrpStatus status = core_->ZrpCreateSession(kind, parameters, &session->handle);
    --depth_;
    if (ZrpFailed(status)) return status;
    // Calls logged for an earlier session at the same address are not this one's.
    for (size_t i = logged; i-- > 0;) {
        if (serviceLog[i].first == session->handle) serviceLog.erase(serviceLog.begin() + static_cast<ptrdiff_t>(i));
    }
    sessions_.push_back(std::move(session));
    *out = sessions_.back().get();
    return status;
}

EngineSession& Engine::create(uint32_t kind, ZrpCreateSessionParameters* parameters) {
    EngineSession* session = nullptr;
    ZrpStatus status = create(kind, parameters, &session);
    if (ZrpFailed(status) || session == nullptr) {
        std::fprintf(stderr, "stand-in engine: ZrpCreateSession failed with 0x%x\n", status);
        std::abort();
    }
    return *session;
}

void Engine::connect(EngineSession& a, EngineSession& b) {
    a.peer = &b;
    b.peer = &a;
}

EngineSession* Engine::find(ZrpSession* handle) {
    if (handle == nullptr) return nullptr;
    for (auto& session : sessions_) {
        if (session->handle == handle) return session.get();
    }
    return nullptr;
}

ZrpStatus Engine::destroy(EngineSession& session) {
    if (depth_ != 0) {
        ++nestedCalls_;
        return ZRP_STATUS_INVALID_STATE;
    }
    ++depth_;
    ZrpStatus status = core_->ZrpDestroySession(session.handle);
    --depth_;
    if (ZrpFailed(status)) return status;
    for (auto& other : sessions_) {
        if (other->peer == &session) other->peer = nullptr;
    }
    for (TestService& service : services_) {
        service.scripts.erase(session.handle);
        service.receivedCapabilities.erase(session.handle);
    }
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const std::unique_ptr<EngineSession>& s) { return s.get() == &session; }),
                    sessions_.end());
    return status;
}

void Engine::destroyAll() {
    while (!sessions_.empty()) {
        if (ZrpFailed(destroy(*sessions_.back()))) {
            // A session that refuses destruction is dropped from the engine.
            sessions_.pop_back();
        }
    }
    timers_.clear();
    for (TestService& service : services_) {
        service.defaults = ServiceScript{};
        service.scripts.clear();
        service.receivedCapabilities.clear();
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

ZrpStatus Engine::feed(EngineSession& session, const uint8_t* bytes, size_t length) {
    if (depth_ != 0) {
        ++nestedCalls_;
        return ZRP_STATUS_INVALID_STATE;
    }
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

void Engine::pump() {
    bool moved = true;
    while (moved) {
        moved = false;
        for (size_t i = 0; i < sessions_.size(); ++i) {
            EngineSession& session = *sessions_[i];
            if (session.inbox.empty() || ZrpFailed(session.lastArrival())) continue;
            size_t count = session.chunk == 0 ? session.inbox.size() : std::min(session.chunk, session.inbox.size());
            std::vector<uint8_t> part(session.inbox.begin(), session.inbox.begin() + static_cast<ptrdiff_t>(count));
            session.inbox.erase(session.inbox.begin(), session.inbox.begin() + static_cast<ptrdiff_t>(count));
            feed(session, part.data(), part.size());
            moved = true;
        }
    }
}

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
        Timer fired = *due;
        timers_.erase(due);
        now_ = fired.deadline;
        ++depth_;
        ZrpStatus status = fired.callback(fired.context);
        --depth_;
        if (EngineSession* s = find(fired.session)) {
            s->timerStatuses.push_back(status);
            s->events.push_back("timer " + std::to_string(fired.milliseconds) + " -> " + describeStatus(status));
        }
    }
    now_ = target;
}

size_t Engine::armedTimers(const EngineSession& session) const {
    return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(),
                                             [&](const Timer& t) { return t.session == session.handle; }));
}

std::vector<uint32_t> Engine::timerDurations(const EngineSession& session) const {
    std::vector<uint32_t> durations;
    for (const Timer& t : timers_) {
        if (t.session == session.handle) durations.push_back(t.milliseconds);
    }
    std::sort(durations.begin(), durations.end());
    return durations;
}

}  // namespace standin
