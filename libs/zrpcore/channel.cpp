// Channel operations of ZrpChannelTable and the channel messages. Sessions
// of this build carry no channels yet: the operations check their handles
// and refuse, and a channel message ends the session.
#include "libs/zrpcore/core.h"

namespace zrp {

namespace {

constexpr EntryPoint kCloseChannel = {"ZrpCloseChannel", "ZrpCloseChannel called with invalid Session handle.\n",
                                      "ZrpCloseChannel illegally re-entered.\n", 0,
                                      kAnyServiceSlot & ~(kServiceChannelClosed | kServiceChannelDataArrived)};
constexpr EntryPoint kAbandonChannel = {"ZrpAbandonChannel", "ZrpAbandonChannel called with invalid Session handle.\n",
                                        "ZrpAbandonChannel illegally re-entered.\n", 0, kAnyServiceSlot};
constexpr EntryPoint kOpenChannel = {"ZrpOpenChannel", "ZrpOpenChannel called with invalid session handle.\n",
                                     "ZrpOpenChannel called re-entered.\n", 0, kAnyServiceSlot};
constexpr EntryPoint kWriteToChannel = {"ZrpWriteToChannel", "ZrpWriteToChannel called with invalid Session handle.\n",
                                        "ZrpWriteToChannel illegally re-entered.\n", 0,
                                        kAnyServiceSlot & ~(kServiceChannelClosed | kServiceSessionClosed)};

ZrpStatus notAvailable(ZrpSession* session, const char* name) {
    trace(session, kTraceFault, "%s: channels are not available in this build.\n", name);
    return ZRP_STATUS_INVALID_STATE;
}

}  // namespace

ZrpStatus ZrpCloseChannel(ZrpSession* handle, ZrpChannel*, uint32_t) {
    return runEntry(kCloseChannel, handle, [](ZrpSession* session) { return notAvailable(session, "ZrpCloseChannel"); });
}

ZrpStatus ZrpAbandonChannel(ZrpSession* handle, ZrpChannel*) {
    return runEntry(kAbandonChannel, handle,
                    [](ZrpSession* session) { return notAvailable(session, "ZrpAbandonChannel"); });
}

ZrpStatus ZrpOpenChannel(ZrpSession* handle, ZrpLoadedService*, uint32_t, uint32_t, uint16_t, const uint8_t*,
                         ZrpChannel** channel, uint16_t*) {
    if (channel == nullptr) {
        trace(nullptr, kTraceFault, "ZrpOpenChannel called with invalid channel handle output parameter.\n");
        return ZRP_STATUS_INVALID_PARAMETER;
    }
    *channel = nullptr;
    return runEntry(kOpenChannel, handle, [](ZrpSession* session) { return notAvailable(session, "ZrpOpenChannel"); });
}

ZrpStatus ZrpWriteToChannel(ZrpSession* handle, ZrpChannel*, uint8_t, ZrpBuffer*) {
    return runEntry(kWriteToChannel, handle,
                    [](ZrpSession* session) { return notAvailable(session, "ZrpWriteToChannel"); });
}

ZrpStatus receiveChannelMessage(ZrpSession* session, const uint8_t*, uint16_t, ZrpBuffer*) {
    trace(session, kTraceFault, "ZRP channel message received by a session without channels.\n");
    return ZRP_STATUS_PROTOCOL_VIOLATION;
}

}  // namespace zrp
