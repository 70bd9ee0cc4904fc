// The stand-in engine's scripted test services: three services whose every
// slot is logged and whose answers tests choose per session.
#include "standins/engine/engine.h"

#include <cstring>

namespace standin {

namespace {

constexpr const char* kServiceNames[kTestServiceCount] = {"Test.Alpha", "Test.Beta", "Test.Gamma"};

constexpr const char* kSlotNames[] = {
    "",
    "ServiceChannelClosed",
    "ServiceChannelDataArrived",
    "ServiceChannelOpenRequest",
    "ServiceChannelOpenResponse",
    "ServiceGetCapabilities",
    "ServiceSessionClosed",
    "ServiceSessionClosing",
    "ServiceSessionCreated",
    "ServiceSessionDestroyed",
    "ServiceSessionOpened",
    "ServiceSessionResumed",
    "ServiceSessionSuspended",
    "ServiceSetCapabilities",
};

int gEngineEntry = 0;  // the engine-facing entry point the services hand out

}  // namespace

const char* slotName(int slot) { return slot >= 1 && slot <= 13 ? kSlotNames[slot] : "?"; }

ServiceScript& TestService::script(ZrpSession* session) {
    auto found = scripts.find(session);
    return found != scripts.end() ? found->second : defaults;
}

template <int N>
struct ScriptedService {
    static TestService& me() { return Engine::get().service(N); }

    static ZrpStatus begin(ZrpSession* session, int slot) {
        Engine& engine = Engine::get();
        engine.serviceLog.emplace_back(session, std::string(kServiceNames[N]) + " " + slotName(slot));
        ServiceScript& script = me().script(session);
        if (script.hook) script.hook(session, slot);
        ServiceScript& after = me().script(session);  // the hook may have set a script
        return after.slotStatus[slot] != 0 ? after.slotStatus[slot] : ZRP_STATUS_SUCCESS;
    }

    static ZrpStatus channelClosed(ZrpSession* s, ZrpChannel*, uint32_t, uint16_t, uint8_t*, uint16_t*) {
        return begin(s, kChannelClosed);
    }
    static ZrpStatus channelDataArrived(ZrpSession* s, ZrpChannel*, ZrpBuffer*) { return begin(s, kChannelDataArrived); }
    static ZrpStatus channelOpenRequest(ZrpSession* s, ZrpChannel*, uint16_t, uint16_t, const uint8_t*, uint32_t*,
                                        uint16_t*, uint16_t*, uint8_t**) {
        return begin(s, kChannelOpenRequest);
    }
    static ZrpStatus channelOpenResponse(ZrpSession* s, ZrpChannel*, uint32_t, uint16_t, uint16_t, const uint8_t*) {
        return begin(s, kChannelOpenResponse);
    }
    static ZrpStatus getCapabilities(ZrpSession* s, uint16_t* size, uint8_t* buffer) {
        ZrpStatus status = begin(s, kGetCapabilities);
        if (ZrpFailed(status)) return status;
        const std::vector<uint8_t>& records = me().script(s).capabilities;
        if (records.empty()) {
            *size = 0;
            return ZRP_STATUS_SUCCESS;
        }
        if (buffer == nullptr) {
            *size = static_cast<uint16_t>(records.size());
            return ZRP_STATUS_MORE_DATA;
        }
        std::memcpy(buffer, records.data(), records.size() < *size ? records.size() : *size);
        *size = static_cast<uint16_t>(records.size());
        return ZRP_STATUS_SUCCESS;
    }
    static ZrpStatus sessionClosed(ZrpSession* s) { return begin(s, kSessionClosed); }
    static ZrpStatus sessionClosing(ZrpSession* s) { return begin(s, kSessionClosing); }
    static ZrpStatus sessionCreated(ZrpSession* s) { return begin(s, kSessionCreated); }
    static ZrpStatus sessionDestroyed(ZrpSession* s) { return begin(s, kSessionDestroyed); }
    static ZrpStatus sessionOpened(ZrpSession* s) { return begin(s, kSessionOpened); }
    static ZrpStatus sessionResumed(ZrpSession* s) { return begin(s, kSessionResumed); }
    static ZrpStatus sessionSuspended(ZrpSession* s) { return begin(s, kSessionSuspended); }
    static ZrpStatus setCapabilities(ZrpSession* s, uint16_t size, const uint8_t* records) {
        me().receivedCapabilities[s].assign(records, records + size);
        return begin(s, kSetCapabilities);
    }

    static inline ZrpServiceCallbackTable table = {
        ZRP_SERVICE_CALLBACK_TABLE_SIZE, channelClosed,   channelDataArrived, channelOpenRequest, channelOpenResponse,
        getCapabilities,                 sessionClosed,   sessionClosing,     sessionCreated,     sessionDestroyed,
        sessionOpened,                   sessionResumed,  sessionSuspended,   setCapabilities,
    };
    static inline ZrpServiceDescriptor descriptor = {kServiceNames[N], &table, &gEngineEntry};

    static ZrpStatus load(ZrpLoadedService* handle, ZrpServiceLoadBlock* block, ZrpServiceDescriptor** out) {
        me().name = kServiceNames[N];
        me().handle = handle;
        me().channels = block->channelTable;
        me().support = block->supportTable;
        *out = &descriptor;
        return ZRP_STATUS_SUCCESS;
    }
};

ZrpStatus loadTestServices(Engine& engine) {
    constexpr ZrpServiceLoadEntry kLoads[kTestServiceCount] = {
        ScriptedService<0>::load, ScriptedService<1>::load, ScriptedService<2>::load};
    for (ZrpServiceLoadEntry load : kLoads) {
        ZrpLoadedService* handle = nullptr;
        void* engineEntry = nullptr;
        ZrpStatus status = engine.core().ZrpLoadService(load, &handle, &engineEntry);
        if (ZrpFailed(status)) return status;
    }
    return ZRP_STATUS_SUCCESS;
}

}  // namespace standin
