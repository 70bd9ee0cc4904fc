// Peers of the SOCKS5 tests on loopback, for both builds of the TLS layer:
// a free port, the wait for a peer to listen, an echo server and microsocks.
#pragma once

#include <portal_testing.h>

#include "openssl_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace seclinkpeers {

// A port that is free now; the peer that gets it may lose it to another
// process, so starts are retried.
inline uint16_t freePort() {
  testca::Listener probe;
  return probe.port();
}

// Waits until something accepts on the port (the proof that the peer listens).
inline bool waitForListening(uint16_t port, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    ::poll(nullptr, 0, 10);  // the peer is still starting
  }
  return false;
}

// A local target: sends `greeting` as soon as it accepts, then echoes each
// connection until it closes.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = {}) : greeting_(std::move(greeting)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    testca::Socket::connectLoopback(listener_.port());  // wakes the accept
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    std::vector<std::thread> sessions;
    while (!stop_) {
      testca::Socket socket = listener_.accept();
      if (stop_ || !socket.valid()) break;
      sessions.emplace_back([this, s = std::move(socket)]() mutable {
        if (!greeting_.empty()) s.writeAll(greeting_.data(), greeting_.size());
        char buffer[16384];
        size_t got = 0;
        while (s.readSome(buffer, sizeof buffer, got) == 0 && got > 0) {
          if (s.writeAll(buffer, got) != 0) break;
        }
      });
    }
    for (std::thread& t : sessions) t.join();
  }
  testca::Listener listener_;
  std::string greeting_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when the peer on the port answers a SOCKS5 greeting offering `method`
// by choosing it: the proof that the proxy just started holds the port, not
// another process that took it between the probe and the proxy's start.
inline bool choosesSocksMethod(uint16_t port, uint8_t method) {
  testca::Socket probe = testca::Socket::connectLoopback(port);
  const uint8_t greeting[] = {5, 1, method};
  if (!probe.valid() || probe.writeAll(greeting, sizeof greeting) != 0) return false;
  uint8_t reply[2] = {};
  size_t have = 0;
  while (have < sizeof reply) {
    pollfd readable{probe.fd(), POLLIN, 0};
    size_t got = 0;
    if (::poll(&readable, 1, 20000) != 1 ||
        probe.readSome(reply + have, sizeof reply - have, got) != 0 || got == 0) {
      return false;
    }
    have += got;
  }
  return reply[0] == 5 && reply[1] == method;
}

// microsocks on a free port, optionally with a user and password required.
struct Microsocks {
  portal::Child child;
  uint16_t port = 0;
  explicit Microsocks(bool requireUser) {
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      uint16_t candidate = freePort();
      std::vector<std::string> arguments = {"microsocks", "-i", "127.0.0.1", "-p",
                                            std::to_string(candidate)};
      if (requireUser) arguments.insert(arguments.end(), {"-u", "user", "-P", "secret"});
      child = portal::Child(arguments);
      if (waitForListening(candidate, std::chrono::seconds(5)) &&
          choosesSocksMethod(candidate, requireUser ? 2 : 0))
        port = candidate;
      else
        child.stop();
    }
  }
};

}  // namespace seclinkpeers
