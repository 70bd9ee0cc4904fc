// TcpRelaySvc through real sessions: the open-parameter checks answered on
// the wire, the results a peer's refusal gives the engine, and 10 MB of
// random data both ways through a client and a server session to a local
// echo server over loopback TCP, closed in both orders.
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "libs/zrpcore/tests/support.h"
#include "standins/engine/relay.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace {

using standin::EngineSession;
using standin::Relay;
using zrptest::Builder;
using zrptest::Bytes;
using zrptest::hex;
using zrptest::message;
using zrptest::stateOf;

// A service loaded after the relay whose session-destroyed call fails on
// demand, as any later service may.
struct AfterService {
  static inline ZrpStatus destroyedStatus = ZRP_STATUS_SUCCESS;
  static ZrpStatus channelClosed(ZrpSession*, ZrpChannel*, uint32_t, uint16_t, uint8_t*,
                                 uint16_t*) {
    return ZRP_STATUS_SUCCESS;
  }
  static ZrpStatus dataArrived(ZrpSession*, ZrpChannel*, ZrpBuffer*) { return ZRP_STATUS_SUCCESS; }
  static ZrpStatus openRequest(ZrpSession*, ZrpChannel*, uint16_t, uint16_t, const uint8_t*,
                               uint32_t* status, uint16_t*, uint16_t*, uint8_t**) {
    *status = 1;
    return ZRP_STATUS_SUCCESS;
  }
  static ZrpStatus openResponse(ZrpSession*, ZrpChannel*, uint32_t, uint16_t, uint16_t,
                                const uint8_t*) {
    return ZRP_STATUS_SUCCESS;
  }
  static ZrpStatus capabilities(ZrpSession*, uint16_t* size, uint8_t*) {
    *size = 0;
    return ZRP_STATUS_SUCCESS;
  }
  static ZrpStatus session(ZrpSession*) { return ZRP_STATUS_SUCCESS; }
  static ZrpStatus destroyed(ZrpSession*) { return destroyedStatus; }
  static ZrpStatus setCapabilities(ZrpSession*, uint16_t, const uint8_t*) {
    return ZRP_STATUS_SUCCESS;
  }
  static inline ZrpServiceCallbackTable table = {ZRP_SERVICE_CALLBACK_TABLE_SIZE,
                                                 channelClosed,
                                                 dataArrived,
                                                 openRequest,
                                                 openResponse,
                                                 capabilities,
                                                 session,
                                                 session,
                                                 session,
                                                 destroyed,
                                                 session,
                                                 session,
                                                 session,
                                                 setCapabilities};
  static inline int entry = 0;
  static inline ZrpServiceDescriptor descriptor = {"Test.After", &table, &entry};
  static ZrpStatus load(ZrpLoadedService*, ZrpServiceLoadBlock*, ZrpServiceDescriptor** out) {
    *out = &descriptor;
    return ZRP_STATUS_SUCCESS;
  }
};

// The services are loaded with the engine's first use, before any session:
// the relay, then a service after it.
const bool kServiceRegistered = (standin::Engine::addServiceLoad(TcpProxyServiceLoad),
                                 standin::Engine::addServiceLoad(AfterService::load), true);

// A loopback echo server on its own thread: it sends back what it reads and
// closes after `closeAfter` bytes, or when its peer ends.
class EchoServer {
 public:
  explicit EchoServer(size_t closeAfter) : closeAfter_(closeAfter) {
    listener_ = standin::listenLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t echoed() const { return echoed_; }

 private:
  void run() {
    const int fd = standin::acceptWithin(listener_, 30000);
    if (fd < 0) return;
    std::vector<uint8_t> chunk(65536);
    while (echoed_ < closeAfter_) {
      const ssize_t count =
          ::recv(fd, chunk.data(), std::min(chunk.size(), closeAfter_ - echoed_), 0);
      if (count <= 0) break;
      for (ssize_t sent = 0; sent < count;) {
        const ssize_t done =
            ::send(fd, chunk.data() + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
        if (done <= 0) break;
        sent += done;
      }
      echoed_ += static_cast<size_t>(count);
    }
    ::close(fd);
  }
  size_t closeAfter_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<size_t> echoed_{0};
  std::thread thread_;
};

class TcpRelayTest : public zrptest::ZrpTest {
 protected:
  void SetUp() override {
    ZrpTest::SetUp();
    ASSERT_TRUE(kServiceRegistered);
    ASSERT_EQ(standin::Engine::extraServices().size(), 2u);
    relay = &Relay::get(standin::Engine::extraServices()[0].second);
    relay->reset();
  }
  void TearDown() override {
    engine.destroyAll();
    relay->reset();
    ZrpTest::TearDown();
  }
  ZrpLoadedService* relayService() { return standin::Engine::extraServices()[0].first; }

  // Client and server with the relay service bound, over the in-memory pipe.
  std::pair<EngineSession*, EngineSession*> relayPair() {
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    acceptInside(server, {});
    ZrpLoadedService* services[] = {relayService()};
    EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
    return {&client, &server};
  }

  // Client and server over loopback TCP with the relay bound. With ACK
  // parameters the session is reliable: the server acknowledges after
  // `first` counted messages, the client after `second`.
  std::pair<EngineSession*, EngineSession*> tcpPair(uint16_t first = 0, uint16_t second = 0) {
    uint16_t port = 0;
    const int listener = standin::listenLoopback(&port);
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.attach(client, standin::connectLoopback(port));
    engine.attach(server, standin::acceptWithin(listener, 5000));
    ::close(listener);
    AcceptPlan plan;
    ZrpReliabilityParameters request = {first, second, 0, 0, 0, {}};
    if (first != 0) {
      plan.reliability = true;
      plan.record.firstAckParameter = first;
      plan.record.secondAckParameter = second;
      plan.record.ticketVersion = 1;
      plan.record.ticketLength = sizeof kPairTicket;
      std::memcpy(plan.record.ticket, kPairTicket, sizeof kPairTicket);
    }
    acceptInside(server, plan);
    ZrpLoadedService* services[] = {relayService()};
    EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, first != 0 ? &request : nullptr,
                                    nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    EXPECT_TRUE(engine.runUntil([&] { return stateOf(client) == ZRP_STATE_OPEN; }));
    return {&client, &server};
  }

  // A relayed connection from a socket pair's far end (returned; the relay
  // owns the other) to a loopback listener, open on both sides; *far is
  // the listener's accepted socket.
  int openRelayed(EngineSession& client, int listener, uint16_t port, int* far,
                  TcpProxyConnection** connection = nullptr) {
    int app[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
    const size_t before = client.handle->openChannelCount;
    EXPECT_EQ(relay->open(client, "127.0.0.1:" + std::to_string(port), app[1], connection),
              ZRP_STATUS_SUCCESS);
    EXPECT_TRUE(
        engine.runUntil([&] { return client.handle->openChannelCount == before + 1; }, 10000));
    *far = standin::acceptWithin(listener, 10000);
    EXPECT_GE(*far, 0);
    return app[0];
  }

  Relay* relay = nullptr;
};

// Sends all of data on fd (blocking), then ends the sending side.
void sendAllThenEnd(int fd, const Bytes& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t done =
        ::send(fd, data.data() + at, std::min<size_t>(65536, data.size() - at), MSG_NOSIGNAL);
    if (done <= 0) return;
    at += static_cast<size_t>(done);
  }
  ::shutdown(fd, SHUT_WR);
}

// The parameters of an open request for this service.
Bytes parameters(uint8_t version, const std::string& address, uint16_t protocol,
                 const Bytes& trailing = {}) {
  return Builder()
      .u8(version)
      .varint(static_cast<uint16_t>(address.size()))
      .text(address)
      .u16(protocol)
      .bytes(trailing)
      .out;
}

TEST_F(TcpRelayTest, OpenParametersAreCheckedAndRefusalsAnsweredOnTheWire) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  ASSERT_GE(listener, 0);
  relay->allowedPorts = {port};
  const std::string allowed = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    Bytes block;
    uint16_t status;
    uint16_t serviceStatus;
    bool engineAsked;
  };
  const Case kCases[] = {
      {"version 0", parameters(0, allowed, 6), 1, 1, false},
      {"negative version", parameters(0x80, allowed, 6), 1, 1, false},
      {"a byte after the protocol type", parameters(1, allowed, 6, {0x00}), 1, 1, false},
      {"address running past the block", Builder().u8(1).varint(40).text("127.0.0.1").out, 1, 1,
       false},
      {"one byte only", Bytes{1}, 1, 1, false},
      {"an address the engine refuses", parameters(1, "10.0.0.1:80", 6), 1, 5, true},
      {"a port not on the allow-list", parameters(1, "127.0.0.1:1", 6), 1, 5, true},
      {"accepted", parameters(1, allowed, 6), 0, 0, true},
  };
  for (const Case& c : kCases) {
    auto [client, server] = relayPair();
    server->peer = nullptr;  // the client never sent this request
    relay->events.clear();
    const Bytes body = Builder()
                           .u8(0)
                           .u16(1)
                           .varint(0)
                           .u8(0)
                           .u8(2)
                           .u8(0)
                           .u8(0)
                           .varint(static_cast<uint16_t>(c.block.size()))
                           .bytes(c.block)
                           .out;
    const Bytes request = message(6, body);
    const size_t before = server->sent.size();
    ASSERT_EQ(engine.feed(*server, request.data(), request.size()), ZRP_STATUS_SUCCESS) << c.name;
    const Bytes expected = message(
        7, Builder().u8(0).varint(0).u16(c.status).u16(c.serviceStatus).u8(0).u8(0).varint(0).out);
    EXPECT_EQ(hex(Bytes(server->sent.begin() + static_cast<ptrdiff_t>(before), server->sent.end())),
              hex(expected))
        << c.name;
    EXPECT_EQ(!relay->events.empty(), c.engineAsked) << c.name;
    EXPECT_EQ(server->handle->channels->count, c.status == 0 ? 1 : 0) << c.name;
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN) << c.name;
    engine.destroyAll();
    relay->reset();
    relay->allowedPorts = {port};
    const int accepted = standin::acceptWithin(listener, 0);
    if (accepted >= 0) ::close(accepted);
  }
  ::close(listener);
}

TEST_F(TcpRelayTest, APeersRefusalReachesTheEngineAsAFailure) {
  auto [client, server] = relayPair();
  client->peer = nullptr;  // the requests are answered by hand below
  struct Case {
    const char* name;
    uint16_t status;
    uint16_t serviceStatus;
    const char* seen;
    size_t channelsLeft;
  };
  constexpr Case kCases[] = {
      {"status 2", 2, 0, "response 6", 0},
      {"status 1 without a service status", 1, 0, "response 6", 0},
      {"status 1 with service status 4", 1, 4, "response 4", 0},
      {"accepted", 0, 0, "response 0", 1},
  };
  uint16_t id = 0;
  for (const Case& c : kCases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    relay->events.clear();
    ASSERT_EQ(relay->open(*client, "127.0.0.1:7", pair[1]), ZRP_STATUS_SUCCESS) << c.name;
    const Bytes response = message(
        7, Builder().u8(0).varint(id).u16(c.status).u16(c.serviceStatus).u8(0).u8(0).varint(0).out);
    ASSERT_EQ(engine.feed(*client, response.data(), response.size()), ZRP_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(relay->events, std::vector<std::string>{c.seen}) << c.name;
    EXPECT_EQ(client->handle->channels->count, c.channelsLeft) << c.name;
    ::close(pair[0]);
    id = static_cast<uint16_t>(id + 2);
  }
  // A service status above 6 in an acceptance breaks the protocol.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(relay->open(*client, "127.0.0.1:7", pair[1]), ZRP_STATUS_SUCCESS);
  const Bytes bad = message(7, Builder().u8(0).varint(id).u16(0).u16(7).u8(0).u8(0).varint(0).out);
  EXPECT_EQ(engine.feed(*client, bad.data(), bad.size()), ZRP_STATUS_PROTOCOL_VIOLATION);
  EXPECT_TRUE(engine.hasTrace(
      "Korvel.TcpProxyService: Invalid Service status code in channel open response."));
  ::close(pair[0]);
  // The session is dead with a connection still held: destroying it
  // succeeds and takes the relay's records with it.
  ASSERT_EQ(stateOf(*client), ZRP_STATE_DEAD);
  ASSERT_EQ(client->handle->channels->count, 2u);
  EXPECT_EQ(engine.destroy(*client), ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(
      engine.hasTrace("Korvel.TcpProxyService: TcpProxySessionDestroyed exiting with status 0x2."));
}

// A peer that accepts the channel but reports a failure in its service
// status: the engine hears of the failure and the channel is closed at
// once, so that neither side keeps it open.
TEST_F(TcpRelayTest, AnAcceptanceWithAFailureStatusClosesTheChannel) {
  auto [client, server] = relayPair();
  client->peer = nullptr;  // the request is answered by hand below
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(relay->open(*client, "127.0.0.1:7", pair[1]), ZRP_STATUS_SUCCESS);
  const Bytes response =
      message(7, Builder().u8(0).varint(0).u16(0).u16(4).u8(0).u8(0).varint(0).out);
  const size_t before = client->sent.size();
  ASSERT_EQ(engine.feed(*client, response.data(), response.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(relay->events, std::vector<std::string>{"response 4"});
  // The close carries the failure the peer reported.
  const Bytes close = message(8, Builder().u8(0).varint(0).u8(0).u8(0).u16(0).u16(4).out);
  EXPECT_EQ(hex(Bytes(client->sent.begin() + static_cast<ptrdiff_t>(before), client->sent.end())),
            hex(close));
  // The peer's answering close ends the channel and its record.
  const Bytes answer = message(8, Builder().u8(0).varint(0).u8(0).u8(0).u16(0).u16(0).out);
  ASSERT_EQ(engine.feed(*client, answer.data(), answer.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(client->handle->channels->count, 0u);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  ::close(pair[0]);
}

TEST_F(TcpRelayTest, NestedCallsAndStatesOfAConnection) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  relay->allowedPorts = {port};
  auto [client, server] = relayPair();
  engine.addPoller(relay);
  TcpProxyConnectionTable& connections = relay->connections();

  // Inside UPConnectionRequest a close is refused.
  ZrpStatus insideRequest = 0;
  relay->onRequest = [&](ZrpSession* s, TcpProxyConnection* c) {
    insideRequest = connections.TcpProxyCloseConnection(s, c, 0);
  };
  int app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  TcpProxyConnection* connection = nullptr;
  ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(port), app[1], &connection),
            ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(insideRequest, ZRP_STATUS_REENTERED);
  EXPECT_TRUE(
      engine.hasTrace("Korvel.TcpProxyService: TcpProxyCloseConnection illegally re-entered."));
  const int echoSide = standin::acceptWithin(listener, 5000);
  ASSERT_GE(echoSide, 0);

  // Sending from inside UPDataArrived is refused; closing proceeds.
  ZrpStatus sendInside = 0, closeInside = 0;
  relay->onData = [&](ZrpSession* s, TcpProxyConnection* c) {
    ZrpBuffer* buffer = zrptest::payloadBuffer(engine, Bytes{'n', 'o'}, 16);
    sendInside = connections.TcpProxyChannelSendData(s, c, buffer, 0);
    if (ZrpFailed(sendInside)) engine.table().UPFreeBuffer(nullptr, buffer);
    closeInside = connections.TcpProxyCloseConnection(s, c, 3);
    relay->onData = nullptr;
  };
  ASSERT_EQ(::send(echoSide, "hi", 2, 0), 2);
  ASSERT_TRUE(engine.runUntil([&] { return closeInside != 0; }, 10000));
  EXPECT_EQ(sendInside, ZRP_STATUS_REENTERED);
  EXPECT_EQ(closeInside, ZRP_STATUS_SUCCESS);

  // The server's side keeps the connection until its socket ends; then it
  // answers the close and both records go with their channels.
  ::close(echoSide);
  EXPECT_TRUE(engine.runUntil(
      [&] {
        return client->handle->channels->count == 0 && server->handle->channels->count == 0 &&
               relay->endpoints() == 0;
      },
      10000));
  ::close(app[0]);
  ::close(listener);
}

// Reads what a socket has without waiting; true once it has ended.
bool drainNoWait(int fd, Bytes& into) {
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count == 0) return true;
    if (count < 0) return false;
    into.insert(into.end(), chunk, chunk + count);
  }
}

// The application ends its socket before the peer answered the open: the
// close refused then is made once the connection is open, and the far end
// sees the end.
TEST_F(TcpRelayTest, ACloseRefusedWhileOpeningIsMadeOnceTheConnectionOpens) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  ASSERT_GE(listener, 0);
  relay->allowedPorts = {port};
  auto [client, server] = relayPair();
  engine.addPoller(relay);
  int app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(port), app[1]), ZRP_STATUS_SUCCESS);
  ::close(app[0]);
  // The relay reads the end now, before the open request was even carried.
  relay->handle({app[1], POLLIN, POLLIN});
  ASSERT_TRUE(engine.runUntil(
      [&] { return client->handle->channels->count == 1 && server->handle->channels->count == 1; },
      10000));
  const int far = standin::acceptWithin(listener, 10000);
  ASSERT_GE(far, 0);
  Bytes ignored;
  EXPECT_TRUE(engine.runUntil([&] { return drainNoWait(far, ignored); }, 10000))
      << "the far end never saw the application's end";
  ::close(far);
  EXPECT_TRUE(engine.runUntil(
      [&] {
        return client->handle->channels->count == 0 && server->handle->channels->count == 0 &&
               relay->endpoints() == 0;
      },
      10000));
  ::close(listener);
}

// Bytes the relay read while its session was between transports are sent
// after the resume, not dropped.
TEST_F(TcpRelayTest, BytesReadWhileTheSessionIsSuspendedAreSentAfterTheResume) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  ASSERT_GE(listener, 0);
  relay->allowedPorts = {port};
  PairOptions options;
  options.reliable = true;
  options.service = relayService();
  auto [clientSide, serverSide] = openPair(options);
  EngineSession& client = *clientSide;
  EngineSession& server = *serverSide;
  engine.issueTicket(server, kPairTicket, sizeof kPairTicket);
  ASSERT_EQ(stateOf(client), ZRP_STATE_OPEN);
  engine.addPoller(relay);
  int app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  ASSERT_EQ(relay->open(client, "127.0.0.1:" + std::to_string(port), app[1]), ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil(
      [&] { return client.handle->channels->count == 1 && client.handle->openChannelCount == 1; },
      10000));
  const int far = standin::acceptWithin(listener, 10000);
  ASSERT_GE(far, 0);

  ASSERT_EQ(engine.suspend(client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(server), ZRP_STATUS_SUCCESS);
  const std::string text = "read while suspended";
  ASSERT_EQ(::send(app[0], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // Wait until the relay has taken the bytes off its socket.
  ASSERT_TRUE(engine.runUntil(
      [&] {
        int waiting = -1;
        return ::ioctl(app[1], FIONREAD, &waiting) == 0 && waiting == 0;
      },
      10000));
  ZrpStatus resumed = 0;
  engine.reconnect(client, &resumed);
  ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
  Bytes arrived;
  EXPECT_TRUE(engine.runUntil(
      [&] {
        drainNoWait(far, arrived);
        return arrived.size() >= text.size();
      },
      10000));
  EXPECT_EQ(std::string(arrived.begin(), arrived.end()), text);
  EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
  ::close(far);
  ::close(app[0]);
  ::close(listener);
}

// Bytes read after the session closed can never be sent: the application
// learns of it by a reset connection, not by silence.
TEST_F(TcpRelayTest, BytesThatCanNeverBeSentEndTheConnectionWithAnError) {
  uint16_t port = 0, appPort = 0;
  const int listener = standin::listenLoopback(&port);
  const int appListener = standin::listenLoopback(&appPort);
  ASSERT_GE(listener, 0);
  ASSERT_GE(appListener, 0);
  relay->allowedPorts = {port};
  auto [client, server] = relayPair();
  engine.addPoller(relay);
  const int app = standin::connectLoopback(appPort);
  const int relaySide = standin::acceptWithin(appListener, 10000);
  ASSERT_GE(relaySide, 0);
  ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(port), relaySide),
            ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] { return client->handle->openChannelCount == 1; }, 10000));
  const int far = standin::acceptWithin(listener, 10000);
  ASSERT_GE(far, 0);
  ASSERT_EQ(core().ZrpCloseSession(client->handle, 0, 0), ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] { return stateOf(*client) == ZRP_STATE_CLOSED; }, 10000));
  ASSERT_EQ(::send(app, "late", 4, MSG_NOSIGNAL), 4);
  int error = 0;
  EXPECT_TRUE(engine.runUntil(
      [&] {
        uint8_t byte = 0;
        const ssize_t count = ::recv(app, &byte, 1, MSG_DONTWAIT);
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return error != 0 || count == 0;
      },
      10000));
  EXPECT_EQ(error, ECONNRESET);
  ::close(app);
  ::close(far);
  ::close(listener);
  ::close(appListener);
}

TEST_F(TcpRelayTest, SendingAfterThisSideClosedIsRefused) {
  auto [client, server] = relayPair();
  server->peer = nullptr;
  int app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  TcpProxyConnection* connection = nullptr;
  ASSERT_EQ(relay->open(*client, "127.0.0.1:7", app[1], &connection), ZRP_STATUS_SUCCESS);
  TcpProxyConnectionTable& connections = relay->connections();
  // Still opening: closing is refused, sending is not.
  EXPECT_EQ(connections.TcpProxyCloseConnection(client->handle, connection, 0),
            ZRP_STATUS_INVALID_STATE);
  ZrpBuffer* early = zrptest::payloadBuffer(engine, Bytes{'e'}, 16);
  EXPECT_EQ(connections.TcpProxyChannelSendData(client->handle, connection, early, 0),
            ZRP_STATUS_SUCCESS);
  const Bytes accept =
      message(7, Builder().u8(0).varint(0).u16(0).u16(0).u8(0).u8(0).varint(0).out);
  ASSERT_EQ(engine.feed(*client, accept.data(), accept.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(connections.TcpProxyCloseConnection(client->handle, connection, 0), ZRP_STATUS_SUCCESS);
  ZrpBuffer* late = zrptest::payloadBuffer(engine, Bytes{'l'}, 16);
  EXPECT_EQ(connections.TcpProxyChannelSendData(client->handle, connection, late, 0),
            ZRP_STATUS_INVALID_STATE);
  engine.table().UPFreeBuffer(nullptr, late);
  // A handle that is not a connection of the session is refused unread.
  TcpProxyConnection* bogus = reinterpret_cast<TcpProxyConnection*>(&late);
  EXPECT_EQ(connections.TcpProxyCloseConnection(client->handle, bogus, 0),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(connections.TcpProxyAbandonConnection(client->handle, bogus),
            ZRP_STATUS_INVALID_PARAMETER);
  ::close(app[0]);
  // The session goes with its connection record still held (ASan checks
  // that the record is freed with it).
}

// A later service that fails its destroyed call leaves the session in
// place; the relay, which released its data on the first call, answers the
// retry with success so that the session can still be destroyed.
TEST_F(TcpRelayTest, ASessionIsDestroyedOnRetryAfterALaterServiceFailed) {
  auto [client, server] = relayPair();
  AfterService::destroyedStatus = ZRP_STATUS_INVALID_STATE;
  EXPECT_EQ(engine.destroy(*server), ZRP_STATUS_INVALID_STATE | ZRP_STATUS_CALLEE_FAILED);
  AfterService::destroyedStatus = ZRP_STATUS_SUCCESS;
  EXPECT_EQ(engine.destroy(*server), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.destroy(*client), ZRP_STATUS_SUCCESS);
}

TEST_F(TcpRelayTest, ASecondLoadIsRefused) {
  ZrpServiceLoadBlock block = {0, engine.service(0).channels, engine.service(0).support};
  ZrpServiceDescriptor* descriptor = nullptr;
  EXPECT_EQ(TcpProxyServiceLoad(relayService(), &block, &descriptor), ZRP_STATUS_ALREADY_LOADED);
  EXPECT_EQ(descriptor, nullptr);
}

TEST_F(TcpRelayTest, TenMegabytesBothWaysThroughAnEchoServerInBothCloseOrders) {
  struct Case {
    const char* name;
    bool clientClosesFirst;
  };
  constexpr Case kCases[] = {{"the client side ends first", true},
                             {"the echo server ends first", false}};
  constexpr size_t kTotal = 10u << 20;
  const Bytes data = zrptest::randomBytes(kTotal, 77);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoServer echo(c.clientClosesFirst ? SIZE_MAX : kTotal);
    relay->allowedPorts = {echo.port()};
    engine.recordSent = false;
    engine.addPoller(relay);

    auto [clientSide, serverSide] = tcpPair();
    EngineSession& client = *clientSide;
    EngineSession& server = *serverSide;
    ASSERT_EQ(stateOf(client), ZRP_STATE_OPEN);

    int app[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
    ASSERT_EQ(relay->open(client, "127.0.0.1:" + std::to_string(echo.port()), app[1]),
              ZRP_STATUS_SUCCESS);

    Bytes back;
    std::atomic<bool> readerDone{false};
    std::thread writer([&] {
      for (size_t at = 0; at < data.size();) {
        const ssize_t done = ::send(app[0], data.data() + at,
                                    std::min<size_t>(65536, data.size() - at), MSG_NOSIGNAL);
        if (done <= 0) return;
        at += static_cast<size_t>(done);
      }
      if (c.clientClosesFirst) ::shutdown(app[0], SHUT_WR);
    });
    std::thread reader([&] {
      std::vector<uint8_t> chunk(65536);
      for (;;) {
        const ssize_t count = ::recv(app[0], chunk.data(), chunk.size(), 0);
        if (count <= 0) break;
        back.insert(back.end(), chunk.begin(), chunk.begin() + count);
      }
      readerDone = true;
    });
    // The application ends its side once the relay ended it (echo first).
    bool closedApp = false;
    const bool finished = engine.runUntil(
        [&] {
          if (readerDone && !closedApp) {
            writer.join();
            ::close(app[0]);
            closedApp = true;
          }
          return closedApp && relay->endpoints() == 0 && client.handle->channels->count == 0 &&
                 server.handle->channels->count == 0;
        },
        120000);
    if (!closedApp) {
      ::shutdown(app[0], SHUT_RDWR);
      writer.join();
      reader.join();
      ::close(app[0]);
    } else {
      reader.join();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the echoed bytes differ";
    EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
    EXPECT_EQ(stateOf(server), ZRP_STATE_OPEN);
    // Whichever end stops first, its side closes, the other side keeps
    // the connection until its socket ends too, then closes it.
    const std::vector<std::string> expected = {"close sent", "closed 0 first", "close sent",
                                               "closed 0 answer"};
    std::vector<std::string> closes;
    for (const std::string& event : relay->events) {
      if (event.rfind("close", 0) == 0) closes.push_back(event);
    }
    EXPECT_EQ(closes, expected);
    engine.destroyAll();
    relay->reset();
  }
}

// One-way traffic far larger than an acknowledgement threshold, in small
// messages (64-byte reads, some 6,400 messages): the sending side keeps
// what its peer may leave unacknowledged and, when its retransmit queue is
// full, holds the bytes it read and stops reading until acknowledgements
// come, instead of ending the session (or giving a buffer back twice).
TEST_F(TcpRelayTest, OneWayTrafficInSmallMessagesPassesWhateverTheThresholds) {
  struct Case {
    const char* name;
    uint16_t first, second;
    bool serverSlowToRead;  // the server reads nothing until its queue is full
  };
  constexpr Case kCases[] = {
      {"thresholds 8000/8000", 8000, 8000, false},
      {"thresholds 200/300, acknowledgements read late", 200, 300, true},
  };
  constexpr size_t kTotal = 400u * 1024;
  const Bytes data = zrptest::randomBytes(kTotal, 39);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    const int listener = standin::listenLoopback(&port);
    ASSERT_GE(listener, 0);
    relay->allowedPorts = {port};
    engine.recordSent = false;
    engine.addPoller(relay);
    auto [client, server] = tcpPair(c.first, c.second);
    int far = -1;
    const int app = openRelayed(*client, listener, port, &far);
    ASSERT_GE(far, 0);
    relay->readSize = 64;
    server->readPaused = c.serverSlowToRead;
    std::thread writer([&] { sendAllThenEnd(far, data); });
    Bytes back;
    uint32_t mostRetained = 0;
    const bool finished = engine.runUntil(
        [&] {
          ZrpSession* sender = server->handle;
          mostRetained = std::max(mostRetained, sender->retainedCount);
          if (server->readPaused && sender->retainedCount >= sender->retransmitLimit)
            server->readPaused = false;
          drainNoWait(app, back);
          return back.size() >= kTotal || stateOf(*server) == ZRP_STATE_DEAD ||
                 stateOf(*client) == ZRP_STATE_DEAD;
        },
        30000);
    ::shutdown(far, SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(back.size(), kTotal);
    EXPECT_TRUE(back == data) << "the bytes differ";
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
    EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    EXPECT_LE(mostRetained, server->handle->retransmitLimit);
    EXPECT_EQ(std::count(relay->events.begin(), relay->events.end(), "send failed"), 0);
    if (c.serverSlowToRead) {
      EXPECT_GT(std::count(relay->events.begin(), relay->events.end(), "send held"), 0)
          << "the queue never filled: the case shows nothing";
    }
    ::close(far);
    ::close(app);
    ::close(listener);
    engine.destroyAll();
    engine.removePoller(relay);
    relay->reset();
    engine.recordSent = true;
  }
}

// Sends text on fd and reads it back from the same socket (an echo).
bool echoes(standin::Engine& engine, int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return false;
  Bytes back;
  engine.runUntil(
      [&] {
        drainNoWait(fd, back);
        return back.size() >= text.size();
      },
      10000);
  return std::string(back.begin(), back.end()) == text;
}

// The engine gives up on a connection whose open the peer has not answered
// yet: the peer's answer must not end the session, whose other connection
// keeps working; an acceptance is closed, and the id is free again once
// both sides have closed.
TEST_F(TcpRelayTest, AConnectionAbandonedWhileOpeningLeavesTheSessionWorking) {
  struct Case {
    const char* name;
    bool peerAccepts;
  };
  constexpr Case kCases[] = {{"the peer accepts it", true}, {"the peer refuses it", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoServer echo(SIZE_MAX);
    uint16_t farPort = 0;
    const int farListener = standin::listenLoopback(&farPort);
    ASSERT_GE(farListener, 0);
    relay->allowedPorts = {echo.port()};
    if (c.peerAccepts) relay->allowedPorts.insert(farPort);
    engine.addPoller(relay);
    auto [client, server] = tcpPair(5, 5);
    int app[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
    ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(echo.port()), app[1]),
              ZRP_STATUS_SUCCESS);
    ASSERT_TRUE(engine.runUntil([&] { return client->handle->openChannelCount == 1; }, 10000));
    EXPECT_TRUE(echoes(engine, app[0], "before"));

    int doomed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, doomed), 0);
    TcpProxyConnection* connection = nullptr;
    ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(farPort), doomed[1], &connection),
              ZRP_STATUS_SUCCESS);
    relay->abandon(connection);  // before the request has even left
    ::close(doomed[0]);
    int far = -1;
    if (c.peerAccepts) {
      ASSERT_TRUE(engine.runUntil(
          [&] {
            far = standin::acceptWithin(farListener, 0);
            return far >= 0;
          },
          10000));
      ::close(far);  // the server's side ends too: it answers the close
    }
    EXPECT_TRUE(engine.runUntil(
        [&] {
          return (client->handle->channels->count == 1 && server->handle->channels->count == 1) ||
                 stateOf(*client) == ZRP_STATE_DEAD;
        },
        10000));
    EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
    EXPECT_EQ(client->handle->openChannelCount, 1);
    EXPECT_TRUE(echoes(engine, app[0], "after"));
    EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    ::close(app[0]);
    ::close(farListener);
    engine.destroyAll();
    engine.removePoller(relay);
    relay->reset();
  }
}

// A read larger than one message is split over several messages; the
// connection is not given up.
TEST_F(TcpRelayTest, AReadLargerThanOneMessageIsSplitNotAbandoned) {
  EchoServer echo(SIZE_MAX);
  relay->allowedPorts = {echo.port()};
  relay->readSize = 100000;
  engine.recordSent = false;
  engine.addPoller(relay);
  auto [client, server] = tcpPair(200, 300);
  int app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  const int size = 1 << 20;
  ::setsockopt(app[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(app[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ASSERT_EQ(relay->open(*client, "127.0.0.1:" + std::to_string(echo.port()), app[1]),
            ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] { return client->handle->openChannelCount == 1; }, 10000));
  const Bytes data = zrptest::randomBytes(1u << 20, 40);
  std::thread writer([&] { sendAllThenEnd(app[0], data); });
  Bytes back;
  engine.runUntil(
      [&] {
        drainNoWait(app[0], back);
        return back.size() >= data.size() || relay->endpoints() == 0;
      },
      30000);
  ::shutdown(app[0], SHUT_RDWR);
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echoed bytes differ";
  EXPECT_EQ(std::count(relay->events.begin(), relay->events.end(), "send failed"), 0);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  ::close(app[0]);
  engine.destroyAll();
  engine.removePoller(relay);
  engine.recordSent = true;
}

}  // namespace
