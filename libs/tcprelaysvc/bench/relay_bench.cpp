// Relay throughput over loopback: an application writes 16 KB at a time into
// a connection relayed through a client and a server session (over loopback
// TCP) to a local sink, next to the same bytes written straight into a
// loopback TCP connection to the sink, in the same run.
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/engine/engine.h"
#include "standins/engine/relay.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const bool kServiceRegistered = (standin::Engine::addServiceLoad(TcpProxyServiceLoad), true);
constexpr size_t kWrite = 16384;
constexpr size_t kPerIteration = 32u << 20;

// Reads and drops everything from one accepted connection, counting it.
class Sink {
 public:
  Sink() {
    listener_ = standin::listenLoopback(&port_);
    thread_ = std::thread([this] {
      const int fd = standin::acceptWithin(listener_, 30000);
      std::vector<uint8_t> chunk(1 << 20);
      for (;;) {
        const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (count <= 0) break;
        received_ += static_cast<size_t>(count);
      }
      ::close(fd);
    });
  }
  ~Sink() {
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t received() const { return received_; }

 private:
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

void writeAll(int fd, const std::vector<uint8_t>& block, size_t total) {
  for (size_t sent = 0; sent < total;) {
    const ssize_t done =
        ::send(fd, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
    if (done <= 0) return;
    sent += static_cast<size_t>(done);
  }
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  const std::vector<uint8_t> block(kWrite, 0x5A);
  Sink sink;
  const int fd = standin::connectLoopback(sink.port());
  size_t total = 0;
  for (auto _ : state) {
    writeAll(fd, block, kPerIteration);
    total += kPerIteration;
    while (sink.received() < total) std::this_thread::yield();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_DirectLoopbackCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayThroughSessions(benchmark::State& state) {
  ce::testing::TempDevice device;
  (void)kServiceRegistered;
  standin::Engine::setTraceLevel(0);
  standin::Engine& engine = standin::Engine::get();
  standin::Relay& relay = standin::Relay::get(standin::Engine::extraServices()[0].second);
  engine.recordSent = false;
  Sink sink;
  relay.allowedPorts = {sink.port()};
  engine.addPoller(&relay);

  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  standin::EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
  standin::EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.attach(client, standin::connectLoopback(port));
  engine.attach(server, standin::acceptWithin(listener, 5000));
  ::close(listener);
  server.onOpenRequest = [&engine](standin::EngineSession& s) {
    std::vector<ZrpLoadedService*> services = s.openInfo.services;
    (void)engine.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr,
                                         static_cast<uint16_t>(services.size()), services.data());
  };
  ZrpLoadedService* services[] = {standin::Engine::extraServices()[0].first};
  (void)engine.core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1,
                                     services);
  engine.runUntil([&] { return client.hasEvent("UPSessionOpenResponse"); }, 5000);

  int app[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app);
  relay.open(client, "127.0.0.1:" + std::to_string(sink.port()), app[1]);
  const std::vector<uint8_t> block(kWrite, 0x5A);
  size_t total = 0;
  for (auto _ : state) {
    total += kPerIteration;
    std::thread writer([&] { writeAll(app[0], block, kPerIteration); });
    if (!engine.runUntil([&] { return sink.received() >= total; }, 60000))
      state.SkipWithError("relay stalled");
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  ::shutdown(app[0], SHUT_WR);
  engine.runUntil([&] { return relay.endpoints() == 0; }, 5000);
  ::close(app[0]);
  engine.destroyAll();
  relay.reset();
}
BENCHMARK(BM_RelayThroughSessions)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
