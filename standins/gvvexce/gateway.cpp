/*
 * Takes one client session through its stages in order: library functions, TLS policy, TCP
 * connection, handshake, session open, echo. A stage is entered only when the one before it
 * succeeded, and the record shows how far the run came. The bridge turns the TLS connection into
 * the transport the engine session is attached to. After the handshake, waiting is done through
 * engine.runUntil with a condition and a bound.
 */
#include "standins/gvvexce/gateway.h"

#include "libs/seclink_system/seclink.h"
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/engine/engine.h"
#include "standins/engine/relay.h"
#include "standins/engine/tls_bridge.h"
#include "standins/gvvexce/record.h"

#include <ce/module.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gvvexce {
namespace {

// Applies to each runUntil call by itself: opening the session, the echo and the relay's close may
// each use it up, 60000 in all.
constexpr int kBoundMs = 20000;

template <typename Function>
Function* entry(const char16_t* library, const char* name) {
  // Loaded for the rest of the process, as the engine keeps its libraries.
  ce::HMODULE module = ce::LoadLibraryW(library);
  return module ? reinterpret_cast<Function*>(ce::GetProcAddressA(module, name)) : nullptr;
}

// The TLS layer's table, filled and initialised once.
void* const* tlsTable() {
  // Both statics are set on the first call. A failure is kept as well, so later calls return null
  // without trying again.
  static void* slots[TLS_SLOT_COUNT] = {};
  static bool ready = [] {
    auto fill = entry<uint32_t(void*, uint32_t)>(u"seclink_b.dll",
                                                 "initialiseBufferedSECLINKFunctionTable");
    // The size is given in bytes, not in slots. The order matters: the initialise slot can be read
    // only after fill has succeeded.
    if (!fill || fill(slots, sizeof slots) != 0 || !slots[TLS_SLOT_INITIALISE]) return false;
    return reinterpret_cast<TlsInitialiseFn>(slots[TLS_SLOT_INITIALISE])() == TLS_OK;
  }();
  return ready ? slots : nullptr;
}

// Sends the text through a relayed connection and reads until as many bytes
// came back; then ends the connection and waits until the relay let it go.
void echoThroughRelay(standin::Engine& engine, standin::Relay& relay,
                      standin::EngineSession& session, const GatewayPlan& plan) {
  // app[0] is the end used here and app[1] goes to the relay, so bytes sent on app[0] have to
  // travel through the session to be echoed.
  int app[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app) != 0) return;
  ZrpStatus status = relay.open(session, "127.0.0.1:" + std::to_string(plan.echoPort), app[1]);
  if (ZrpFailed(status)) {
    record("relay failed " + std::to_string(status));
    ::close(app[0]);
    return;
  }
  ::send(app[0], plan.text.data(), plan.text.size(), MSG_NOSIGNAL);
  ::fcntl(app[0], F_SETFL, ::fcntl(app[0], F_GETFL) | O_NONBLOCK);
  std::string back;
  // The condition does the reading: each evaluation drains the socket. It has to be non-blocking,
  // because a recv that waited would stop the engine from moving the very bytes it waits for. A
  // text of 25 bytes that returns as 10 and 15 ends the wait on the second piece; got == 0, the
  // other end's close, ends it early.
  engine.runUntil(
      [&] {
        char chunk[4096];
        ssize_t got;
        while ((got = ::recv(app[0], chunk, sizeof chunk, 0)) > 0)
          back.append(chunk, static_cast<size_t>(got));
        return back.size() >= plan.text.size() || got == 0;
      },
      kBoundMs);
  // Written after a timeout too, so a short text here shows how much came back.
  record("echoed " + back);
  ::close(app[0]);
  if (engine.runUntil([&] { return relay.endpoints() == 0; }, kBoundMs)) record("relay closed");
}

}  // namespace

void runGatewaySession(const GatewayPlan& plan) {
  void* const* tls = tlsTable();
  auto coreLoad = entry<decltype(ZrpCoreLoad)>(u"ZrpCore.dll", "ZrpCoreLoad");
  auto relayLoad = entry<decltype(TcpProxyServiceLoad)>(u"TcpRelaySvc.dll", "TcpProxyServiceLoad");
  if (!tls || !coreLoad || !relayLoad) {
    record("engine libraries unavailable");
    return;
  }
  auto slot = [tls](int index) { return tls[index]; };
  // From here on the policy has to be destroyed on both ways out, the early return below and the
  // end of the function.
  TlsPolicy* policy = reinterpret_cast<TlsCreatePolicyFn>(slot(TLS_SLOT_CREATE_POLICY))();
  reinterpret_cast<TlsSetProtocolsFn>(slot(TLS_SLOT_SET_PROTOCOLS))(policy, TLS_PROTOCOL_TLS1, 0);
  // Has to be set before the handshake, since that is where a certificate with another name is
  // refused.
  reinterpret_cast<TlsSetServerNameCheckFn>(slot(TLS_SLOT_SET_SERVER_NAME_CHECK))(
      policy, nullptr, const_cast<char*>(plan.certificateName.c_str()));

  int tcp = standin::connectLoopback(plan.gatewayPort);
  if (tcp < 0) {
    record("gateway unreachable");
    reinterpret_cast<TlsDestroyPolicyFn>(slot(TLS_SLOT_DESTROY_POLICY))(policy);
    return;
  }
  standin::TlsBridge bridge(tls);
  TlsStatus handshake = bridge.connect(tcp, policy);
  // The bridge's message is added only to a non-zero status, so success reads just "tls 0".
  record("tls " + std::to_string(handshake) + (handshake ? " " + bridge.lastMessage() : ""));
  if (handshake == TLS_OK) {
    standin::Engine::setCoreLoad(coreLoad);
    standin::Engine::addServiceLoad(relayLoad);
    standin::Engine& engine = standin::Engine::get();
    // back() is the relay because its loader was added last; a service added after it would be
    // picked here instead.
    auto [relayService, relayEntry] = standin::Engine::extraServices().back();
    standin::Relay& relay = standin::Relay::get(relayEntry);
    engine.addPoller(&relay);

    standin::EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.attach(client, bridge.start());
    // The endpoint points into plan.destination instead of owning a copy, and its length leaves
    // out the terminator.
    ZrpDestinationEndpoint endpoint = {1, static_cast<uint32_t>(plan.destination.size()),
                                       reinterpret_cast<const uint8_t*>(plan.destination.data())};
    ZrpLoadedService* services[] = {relayService};
    ZrpStatus status = engine.core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr,
                                                    &endpoint, 1, services);
    bool open =
        !ZrpFailed(status) &&
        engine.runUntil(
            [&] { return client.hasEvent("UPSessionOpenResponse") || client.transportClosed; },
            kBoundMs);
    // The wait also ends when the transport closes, so a dropped session does not use up the
    // bound. The event is therefore asked for again.
    open = open && client.hasEvent("UPSessionOpenResponse");
    // The number after "gateway failed" is what ZrpOpenSession returned; a later close or timeout
    // does not change it.
    record(open ? "gateway open" : "gateway failed " + std::to_string(status));
    if (open) echoThroughRelay(engine, relay, client, plan);
    engine.removePoller(&relay);
  }
  reinterpret_cast<TlsDestroyPolicyFn>(slot(TLS_SLOT_DESTROY_POLICY))(policy);
}

}  // namespace gvvexce
