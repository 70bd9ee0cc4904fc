// Relay throughput over loopback, as deployed: the client-side engine and the
// server-side engine each run in a process of their own (a deployment puts
// them on different machines), joined by a loopback TCP transport. An
// application writes 16 KB at a time into a loopback TCP connection that the
// client-side engine relays through its session; the server-side engine
// relays it on to a local sink over loopback TCP. Next to it, in the same
// run and over the same kinds of sockets: the same bytes through a plain
// relay of two socat processes (application -> socat -> socat -> sink), and
// written straight to the sink for reference.
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/engine/engine.h"
#include "standins/engine/relay.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kWrite = 16384;
constexpr size_t kPerIteration = 32u << 20;

// Accepts connections on a listening socket inside an engine's loop.
class Acceptor : public standin::Poller {
 public:
  Acceptor(int fd, std::function<void(int)> onAccept) : fd_(fd), onAccept_(std::move(onAccept)) {}
  void collect(std::vector<pollfd>& fds) override { fds.push_back({fd_, POLLIN, 0}); }
  void handle(const pollfd&) override {
    const int accepted = standin::acceptWithin(fd_, 0);
    if (accepted >= 0) onAccept_(accepted);
  }

 private:
  int fd_;
  std::function<void(int)> onAccept_;
};

// Ends an engine process when the benchmark process closes its end of the
// pipe (or dies).
class Lifeline : public standin::Poller {
 public:
  explicit Lifeline(int fd) : fd_(fd) {}
  void collect(std::vector<pollfd>& fds) override { fds.push_back({fd_, POLLIN, 0}); }
  void handle(const pollfd&) override { ended = true; }
  bool ended = false;

 private:
  int fd_;
};

// An engine process: the stand-in engine with the relay service, run until
// the lifeline ends. `start` makes its sessions.
[[noreturn]] void runEngine(int lifeline, uint16_t sinkPort,
                            const std::function<void(standin::Engine&, standin::Relay&)>& start) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  {
    ce::testing::TempDevice device;
    standin::Engine::addServiceLoad(TcpProxyServiceLoad);
    standin::Engine::setTraceLevel(0);
    standin::Engine& engine = standin::Engine::get();
    standin::Relay& relay = standin::Relay::get(standin::Engine::extraServices()[0].second);
    engine.recordSent = false;
    relay.allowedPorts = {sinkPort};
    engine.addPoller(&relay);
    Lifeline watch(lifeline);
    engine.addPoller(&watch);
    start(engine, relay);
    while (!watch.ended) engine.runUntil([&] { return watch.ended; }, 1000);
  }
  std::_Exit(0);
}

// The processes and sockets every benchmark shares, made once before any
// thread starts: the sink (a thread of this process that counts what it
// reads on every connection it accepts), the server-side engine and the
// client-side engine.
class Deployment {
 public:
  // Made once and kept to the end of the run (the sink's threads use it
  // until the process ends).
  static Deployment& get() {
    static Deployment* deployment = new Deployment();
    return *deployment;
  }
  // Closes the lifeline and waits for both engine processes, which then
  // leave their loops and remove their devices.
  void end() {
    if (lifeline_ >= 0) ::close(lifeline_);
    lifeline_ = -1;
    for (pid_t& engine : engines_) {
      if (engine > 0) ::waitpid(engine, nullptr, 0);
      engine = -1;
    }
  }
  uint16_t sinkPort() const { return sinkPort_; }
  uint16_t entryPort() const { return entryPort_; }
  size_t received() const { return received_; }
  bool ready() const { return ready_; }

 private:
  Deployment() {
    const int sink = standin::listenLoopback(&sinkPort_);
    uint16_t sessionPort = 0;
    const int sessions = standin::listenLoopback(&sessionPort);
    const int entry = standin::listenLoopback(&entryPort_);
    int pipeFds[2];
    if (sink < 0 || sessions < 0 || entry < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    lifeline_ = pipeFds[1];
    const uint16_t sinkPort = sinkPort_;

    // Server side: every transport that connects gets a server session that
    // accepts whatever the client offers.
    pid_t server = ::fork();
    if (server == 0) {
      ::close(pipeFds[1]);
      runEngine(pipeFds[0], sinkPort, [sessions](standin::Engine& engine, standin::Relay&) {
        static Acceptor acceptor(sessions, [&engine](int fd) {
          standin::EngineSession& session = engine.create(ZRP_SESSION_KIND_SERVER);
          engine.attach(session, fd);
          session.onOpenRequest = [&engine](standin::EngineSession& s) {
            std::vector<ZrpLoadedService*> services = s.openInfo.services;
            (void)engine.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr,
                                                 static_cast<uint16_t>(services.size()),
                                                 services.data());
          };
        });
        engine.addPoller(&acceptor);
      });
    }

    // Client side: one session to the server side; every application
    // connection is relayed through it to the sink.
    pid_t client = ::fork();
    if (client == 0) {
      ::close(pipeFds[1]);
      runEngine(pipeFds[0], sinkPort,
                [sessionPort, entry, sinkPort](standin::Engine& engine, standin::Relay& relay) {
                  standin::EngineSession& session = engine.create(ZRP_SESSION_KIND_CLIENT);
                  engine.attach(session, standin::connectLoopback(sessionPort));
                  ZrpLoadedService* services[] = {standin::Engine::extraServices()[0].first};
                  (void)engine.core().ZrpOpenSession(session.handle, nullptr, nullptr, nullptr,
                                                     nullptr, 1, services);
                  // Application connections wait in the backlog until the
                  // session is open.
                  engine.runUntil([&] { return session.hasEvent("UPSessionOpenResponse"); }, 10000);
                  const std::string sinkAddress = "127.0.0.1:" + std::to_string(sinkPort);
                  static Acceptor acceptor(entry, [&engine, &relay, &session, sinkAddress](int fd) {
                    (void)relay.open(session, sinkAddress, fd);
                  });
                  engine.addPoller(&acceptor);
                });
    }
    ::close(pipeFds[0]);
    ::close(sessions);
    ::close(entry);
    engines_[0] = server;
    engines_[1] = client;
    if (server < 0 || client < 0) return;

    std::thread([this, sink] {
      for (;;) {
        const int fd = standin::acceptWithin(sink, -1);
        if (fd < 0) return;
        std::thread([this, fd] {
          std::vector<uint8_t> chunk(1 << 20);
          for (;;) {
            const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (count <= 0) break;
            received_ += static_cast<size_t>(count);
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
    ready_ = true;
  }

  uint16_t sinkPort_ = 0;
  uint16_t entryPort_ = 0;
  int lifeline_ = -1;
  pid_t engines_[2] = {-1, -1};
  std::atomic<size_t> received_{0};
  bool ready_ = false;
};

void writeAll(int fd, const std::vector<uint8_t>& block, size_t total) {
  for (size_t sent = 0; sent < total;) {
    const ssize_t done =
        ::send(fd, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
    if (done <= 0) return;
    sent += static_cast<size_t>(done);
  }
}

// Writes 32 MB per iteration into `fd` and waits until the sink has it all.
void measure(benchmark::State& state, int fd) {
  Deployment& deployment = Deployment::get();
  const std::vector<uint8_t> block(kWrite, 0x5A);
  size_t expected = deployment.received();
  size_t total = 0;
  for (auto _ : state) {
    writeAll(fd, block, kPerIteration);
    expected += kPerIteration;
    total += kPerIteration;
    while (deployment.received() < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

int connectTo(uint16_t port) { return standin::connectLoopback(port); }

// A connected loopback TCP pair.
bool tcpPair(int* a, int* b) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  if (listener < 0) return false;
  *a = standin::connectLoopback(port);
  *b = standin::acceptWithin(listener, 5000);
  ::close(listener);
  return *a >= 0 && *b >= 0;
}

// One socat process copying between two connected sockets, 16 KB at a time.
pid_t spawnSocat(int left, int right) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Out of the way of descriptors 3 and 4 first, then onto them.
  const int l = ::fcntl(left, F_DUPFD, 10);
  const int r = ::fcntl(right, F_DUPFD, 10);
  ::dup2(l, 3);
  ::dup2(r, 4);
  ::execlp("socat", "socat", "-b16384", "FD:3", "FD:4", static_cast<char*>(nullptr));
  std::_Exit(127);
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  Deployment& deployment = Deployment::get();
  if (!deployment.ready()) return state.SkipWithError("no deployment");
  const int fd = connectTo(deployment.sinkPort());
  measure(state, fd);
  ::close(fd);
}
BENCHMARK(BM_DirectLoopbackCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

// application -> socat -> socat -> sink, every hop a loopback TCP connection.
// Whether a program of that name is on the search path: a relay whose socat
// never starts would keep the measurement waiting for its bytes.
bool onSearchPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(at, end - at);
    if (::access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

void BM_PlainRelayThroughSocat(benchmark::State& state) {
  Deployment& deployment = Deployment::get();
  if (!deployment.ready()) return state.SkipWithError("no deployment");
  if (!onSearchPath("socat")) return state.SkipWithError("socat is not installed");
  int app = -1, firstIn = -1, firstOut = -1, secondIn = -1;
  if (!tcpPair(&app, &firstIn) || !tcpPair(&firstOut, &secondIn))
    return state.SkipWithError("no sockets");
  const int secondOut = connectTo(deployment.sinkPort());
  const pid_t first = spawnSocat(firstIn, firstOut);
  const pid_t second = spawnSocat(secondIn, secondOut);
  for (int fd : {firstIn, firstOut, secondIn, secondOut}) ::close(fd);
  measure(state, app);
  ::close(app);
  for (pid_t child : {first, second}) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_PlainRelayThroughSocat)->UseRealTime()->Unit(benchmark::kMillisecond);

// application -> client-side engine -> server-side engine -> sink.
void BM_RelayThroughSessions(benchmark::State& state) {
  Deployment& deployment = Deployment::get();
  if (!deployment.ready()) return state.SkipWithError("no deployment");
  const int app = connectTo(deployment.entryPort());
  if (app < 0) return state.SkipWithError("no connection to the client-side engine");
  measure(state, app);
  ::close(app);
}
BENCHMARK(BM_RelayThroughSessions)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The engine processes are started before the benchmark library starts
  // any thread.
  Deployment& deployment = Deployment::get();
  benchmark::Initialize(&argc, argv);
  int code = 1;
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    code = 0;
  }
  deployment.end();
  return code;
}
