// The far side of the engine's gateway session, for tests and for the local
// device's run: an echo service, the gateway's TLS server over the TLS
// layer's server side (its certificate in the device's machine "MY" store),
// and a gateway that takes TLS connections, runs a ZrpCore server session on
// each and forwards it, without an endpoint, to a destination server session
// of its own whose TCP relay may reach the echo service.
#pragma once

#include "libs/seclink_system/seclink.h"
#include "standins/engine/engine.h"
#include "standins/engine/relay.h"
#include "standins/engine/tls_bridge.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

// Sends back what it reads, on every connection, and keeps a copy of all it
// received (also appended to `log` when one is named).
class EchoService {
 public:
  explicit EchoService(std::filesystem::path log = {});
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;
  uint16_t port() const { return port_; }
  // Everything received so far, in arrival order.
  std::string received() const;

 private:
  void serve(int fd);
  uint16_t port_ = 0;
  int listener_ = -1;
  std::filesystem::path log_;
  mutable std::mutex lock_;
  std::string received_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The TLS layer as a server with one certificate of the device's machine
// "MY" store (given by its DER bytes), accepting any client.
class GatewayTls {
 public:
  explicit GatewayTls(const std::vector<uint8_t>& certificateDer);
  ~GatewayTls();
  GatewayTls(const GatewayTls&) = delete;
  GatewayTls& operator=(const GatewayTls&) = delete;
  // False when the layer, the policy or the listening connection could not
  // be made (the certificate is not in the store, for one).
  bool ready() const { return ready_; }

  void* slots[TLS_SLOT_COUNT] = {};
  TlsConnection* listening = nullptr;

 private:
  template <typename F>
  F get(int slot) const {
    return reinterpret_cast<F>(slots[slot]);
  }
  TlsPolicy* policy_ = nullptr;
  bool ready_ = false;
};

// The gateway in the engine's loop: a listening loopback port whose
// connections are accepted over TLS, each carrying a client session that
// is forwarded to a fresh destination server session. The destination's
// relay connects only to `echoPort`. TcpRelaySvc must have been added with
// Engine::addServiceLoad before the engine was first used.
class Gateway : public Poller {
 public:
  Gateway(Engine& engine, GatewayTls& tls, uint16_t echoPort);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  uint16_t port() const { return port_; }

  // One forwarded session: what its client asked for and how the forward went.
  struct Forward {
    ForwardRequest request;
    ZrpStatus status = ZRP_STATUS_FATAL;
    EngineSession* destination = nullptr;
  };
  const std::vector<Forward>& forwards() const { return forwards_; }
  // Handshakes refused, with the layer's message.
  const std::vector<std::string>& refusals() const { return refusals_; }

  void collect(std::vector<pollfd>& fds) override;
  void handle(const pollfd& fd) override;

 private:
  void forward(EngineSession& incoming, const ForwardRequest& request);
  Engine& engine_;
  GatewayTls& tls_;
  Relay* relay_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TlsBridge>> bridges_;
  std::vector<Forward> forwards_;
  std::vector<std::string> refusals_;
};

}  // namespace standin
