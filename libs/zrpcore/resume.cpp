// Suspend and resume of reliable sessions, and gateway forwarding. Sessions
// of this build neither suspend nor forward: the entry points check their
// handles and refuse.
#include "libs/zrpcore/core.h"

namespace zrp {

namespace {

constexpr EntryPoint kAcceptResumed = {
    "ZrpAcceptResumedSession", "ZrpAcceptResumedSession called with invalid session handle.\n",
    "ZrpAcceptResumedSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kConnectForwarded = {
    "ZrpConnectForwardedSession", "ZrpConnectForwardedSession called with invalid session handle.\n",
    "ZrpConnectForwardedSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kForward = {"ZrpForwardSession", "ZrpForwardSession called with invalid session handle.\n",
                                 "ZrpForwardSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kResume = {"ZrpResumeSession", "ZrpResumeSession called with invalid session handle.\n",
                                "ZrpResumeSession illegally re-entered.\n", kAnyEngineWord, 0};
constexpr EntryPoint kSuspend = {"ZrpSuspendSession", "ZrpSuspendSession called with invalid session handle.\n",
                                 "ZrpSuspendSession illegally re-entered.\n", kAnyEngineWord, 0};

ZrpStatus notAvailable(ZrpSession* session, const char* name) {
    trace(session, kTraceFault, "%s called while the connection was in an invalid state.\n", name);
    return ZRP_STATUS_INVALID_STATE;
}

}  // namespace

ZrpStatus ZrpAcceptResumedSession(ZrpSession* handle, ZrpSecurityTicket*, ZrpReliabilityParameters*) {
    return runEntry(kAcceptResumed, handle,
                    [](ZrpSession* session) { return notAvailable(session, "ZrpAcceptResumedSession"); });
}

ZrpStatus ZrpConnectForwardedSession(ZrpSession* handle, ZrpSecurityTicket*) {
    return runEntry(kConnectForwarded, handle,
                    [](ZrpSession* session) { return notAvailable(session, "ZrpConnectForwardedSession"); });
}

ZrpStatus ZrpForwardSession(ZrpSession* outgoing, ZrpSession*, ZrpSecurityTicket*, ZrpDestinationEndpoint*) {
    return runEntry(kForward, outgoing, [](ZrpSession* session) { return notAvailable(session, "ZrpForwardSession"); });
}

ZrpStatus ZrpResumeSession(ZrpSession* handle, ZrpSecurityTicket*, uint16_t*) {
    return runEntry(kResume, handle, [](ZrpSession* session) { return notAvailable(session, "ZrpResumeSession"); });
}

ZrpStatus ZrpSuspendSession(ZrpSession* handle) {
    return runEntry(kSuspend, handle, [](ZrpSession* session) { return notAvailable(session, "ZrpSuspendSession"); });
}

}  // namespace zrp
