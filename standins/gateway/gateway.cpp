/*
 * Plays the remote end of a gateway session on loopback ports. The engine's loop polls the
 * gateway's listener; each connection taken there goes through a TLS handshake, and its plain end
 * is attached to a new server session. When that session's client asks to be forwarded, the engine
 * calls forwardHandler, which builds a destination session and joins the two. The echo service
 * runs apart from the loop, on its own threads, and shares its state under a lock. The gateway
 * keeps references to the engine and the TLS object, so both must outlive it.
 */
#include "standins/gateway/gateway.h"

#include "internal.h"  // seclink::localCertificateId
#include "libs/tcprelaysvc/tcprelaysvc.h"

#include <ce/crypt.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

namespace standin {
namespace {

// A client that connects and then says nothing holds the gateway no longer than this.
constexpr int kHandshakeBoundSeconds = 30;

// Replaces the layer's check of the peer's name with one that agrees to every client.
TlsStatus acceptAnyClient(const char16_t*, void*, TlsPolicy*) { return TLS_OK; }

// Zero seconds means no bound: the receive then waits as long as it takes.
void setReceiveBound(int fd, int seconds) {
  timeval bound{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

}  // namespace

// --- EchoService -------------------------------------------------------------

EchoService::EchoService(std::filesystem::path log) : log_(std::move(log)) {
  listener_ = listenLoopback(&port_);
  if (listener_ < 0) return;
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      // Held over both lines, so the descriptor and its thread are recorded together; the new
      // thread waits for the lock before it can store anything.
      std::lock_guard<std::mutex> hold(lock_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The acceptor is joined first, after which no connection or thread can be added. The lock is
// dropped before the serving threads are joined, because serve() takes it, and the descriptors are
// closed only when no thread uses them.
EchoService::~EchoService() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string EchoService::received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

// What arrives is kept before it is sent back, so whoever sees the echo can
// read it here.
void EchoService::serve(int fd) {
  char chunk[4096];
  ssize_t count;
  while ((count = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_.append(chunk, static_cast<size_t>(count));
      // The log is opened, written and closed within the lock, so chunks from different
      // connections stay whole and are in the file before the echo leaves.
      if (!log_.empty()) {
        std::ofstream out(log_, std::ios::binary | std::ios::app);
        out.write(chunk, count);
      }
    }
    if (::send(fd, chunk, static_cast<size_t>(count), MSG_NOSIGNAL) != count) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

// --- GatewayTls --------------------------------------------------------------

GatewayTls::GatewayTls(const std::vector<uint8_t>& certificateDer) {
  // Fills the slot table, which must come before the first get<>() call. Any early return below
  // leaves ready_ false, and the destructor copes with whatever was made so far.
  initialiseBufferedSECLINKFunctionTable(slots, sizeof slots);
  if (get<TlsInitialiseFn>(TLS_SLOT_INITIALISE)() != TLS_OK) return;
  ce::PCCERT_CONTEXT probe = ce::CertCreateCertificateContext(
      ce::X509_ASN_ENCODING, certificateDer.data(), static_cast<ce::DWORD>(certificateDer.size()));
  if (probe == nullptr) return;
  // The certificate context serves only to work out the id by which the policy selects the
  // certificate; it is freed as soon as the id is known.
  std::u16string id = seclink::localCertificateId(probe);
  ce::CertFreeCertificateContext(probe);
  policy_ = get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
  if (policy_ == nullptr ||
      get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(policy_, TLS_PROTOCOL_TLS1, 0) != TLS_OK ||
      get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(policy_, id.c_str()) !=
          TLS_OK)
    return;
  get<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(policy_, acceptAnyClient, nullptr);
  if (get<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&listening) != TLS_OK) return;
  ready_ = get<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(listening, policy_) == TLS_OK;
}

GatewayTls::~GatewayTls() {
  // Undone in reverse: the connection before the policy applied to it, and the layer itself last.
  if (listening != nullptr) get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&listening);
  if (policy_ != nullptr) get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(policy_);
  get<TlsUninitialiseFn>(TLS_SLOT_UNINITIALISE)();
}

// --- Gateway -----------------------------------------------------------------

Gateway::Gateway(Engine& engine, GatewayTls& tls, uint16_t echoPort) : engine_(engine), tls_(tls) {
  // The relay service is the last one the engine loaded besides its test services.
  if (!Engine::extraServices().empty()) relay_ = &Relay::get(Engine::extraServices().back().second);
  if (relay_ != nullptr) {
    // The relay object comes from the loaded service and not from this gateway, so earlier state
    // is cleared before its one allowed port is set.
    relay_->reset();
    relay_->allowedPorts = {echoPort};
    engine_.addPoller(relay_);
  }
  listener_ = listenLoopback(&port_);
  engine_.forwardHandler = [this](EngineSession& incoming, const ForwardRequest& request) {
    forward(incoming, request);
  };
  engine_.addPoller(this);
}

Gateway::~Gateway() {
  // The engine holds a pointer to this object, both as a poller and inside forwardHandler, so both
  // are withdrawn before it goes.
  engine_.removePoller(this);
  engine_.forwardHandler = nullptr;
  if (relay_ != nullptr) {
    engine_.removePoller(relay_);
    relay_->reset();
  }
  if (listener_ >= 0) ::close(listener_);
}

void Gateway::collect(std::vector<pollfd>& fds) {
  if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
}

void Gateway::handle(const pollfd& fd) {
  if (fd.fd != listener_ || (fd.revents & POLLIN) == 0) return;
  const int tcp = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (tcp < 0) return;
  // The handshake runs inside the engine's loop and holds up everything else there, hence the
  // bound.
  setReceiveBound(tcp, kHandshakeBoundSeconds);
  auto bridge = std::make_unique<TlsBridge>(tls_.slots);
  if (bridge->accept(tls_.listening, tcp) != TLS_OK) {
    // The message is read while the bridge still exists; returning destroys it and closes the
    // connection.
    refusals_.push_back(bridge->lastMessage());
    return;
  }
  // An established session may be silent for any length of time, so the bound is lifted before the
  // bridge's thread starts.
  setReceiveBound(tcp, 0);
  const int plain = bridge->start();
  if (plain < 0) return;
  EngineSession& incoming = engine_.create(ZRP_SESSION_KIND_SERVER);
  engine_.attach(incoming, plain);
  // Kept until the gateway is destroyed, because destroying a bridge ends its thread and cuts the
  // session's transport.
  bridges_.push_back(std::move(bridge));
}

// Runs outside any call into a session: the destination pair is made here,
// over a loopback connection of its own, and the incoming session forwarded
// to it without an endpoint.
void Gateway::forward(EngineSession& incoming, const ForwardRequest& request) {
  // The status starts as ZRP_STATUS_FATAL, so a forward that gets no listener is still recorded,
  // as a failure.
  Forward made;
  made.request = request;
  uint16_t destinationPort = 0;
  const int destinationListener = listenLoopback(&destinationPort);
  if (destinationListener >= 0) {
    EngineSession& destination = engine_.create(ZRP_SESSION_KIND_SERVER);
    EngineSession& outgoing = engine_.create(ZRP_SESSION_KIND_FORWARDING);
    // Connecting before accepting works on one thread because the listening socket queues the
    // connection.
    engine_.attach(outgoing, connectLoopback(destinationPort));
    engine_.attach(destination, acceptWithin(destinationListener, kHandshakeBoundSeconds * 1000));
    ::close(destinationListener);
    // Set before the forward, so it is in place when the open request arrives; it accepts with the
    // full list of services that the request named.
    destination.onOpenRequest = [this](EngineSession& s) {
      std::vector<ZrpLoadedService*> services = s.openInfo.services;
      engine_.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr,
                                      static_cast<uint16_t>(services.size()), services.data());
    };
    made.destination = &destination;
    made.status =
        engine_.core().ZrpForwardSession(outgoing.handle, incoming.handle, nullptr, nullptr);
  }
  forwards_.push_back(std::move(made));
}

}  // namespace standin
