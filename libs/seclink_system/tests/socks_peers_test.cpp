// The SOCKS5 slots against real peers on loopback: the layer's client through
// microsocks and dante-server to a local echo server, over plain TCP and over
// TLS (the layer's own server side terminating TLS in front of the proxy);
// curl --socks5-hostname against the layer's server; and the layer's client
// and server inside TLS with bytes sent right behind the reply.
#include "socks.h"
#include "socks_peers.h"
#include "support.h"

#include <portal_testing.h>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace seclinktest {
namespace {

using namespace seclink;
using seclinkpeers::EchoServer;
using seclinkpeers::freePort;
using seclinkpeers::Microsocks;
using seclinkpeers::waitForListening;

// dante-server with a configuration the test writes: no authentication,
// loopback only, port 9 blocked.
struct Dante {
  // The tests print this child's output when port stays 0, so a failed start shows the daemon's
  // own log.
  portal::Child child;
  // Stays 0 until a daemon is known to accept connections. The constructor reports failure in no
  // other way, so a test must check it before using the proxy.
  uint16_t port = 0;
  explicit Dante(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const passwd* user = ::getpwuid(::getuid());
    // A user id without a passwd entry gives a null pointer, as can happen in a container; the
    // configuration then names root.
    std::string name = user != nullptr ? user->pw_name : "root";
    // The port is picked before danted binds it, so another process can take it in between. A
    // failed start is therefore tried again with a new candidate, up to five times, and the first
    // success ends the loop.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      uint16_t candidate = freePort();
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before danted reads it. Dante takes the first rule that matches: the block for port 9 has
      // to stand before the pass rule that covers all ports.
      std::ofstream(folder / "danted.conf")
          << "logoutput: stderr\n"
          << "internal: 127.0.0.1 port = " << candidate << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\nsocksmethod: none\n"
          << "user.privileged: " << name << "\nuser.unprivileged: " << name << "\n"
          << "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
          << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = 9 }\n"
          << "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n";
      child = portal::Child({"danted", "-f", (folder / "danted.conf").string(), "-p",
                             (folder / "danted.pid").string()});
      // The log line comes first and the port is tried after it, since a daemon can report itself
      // running a moment before it accepts. One attempt waits at most 10 + 5 = 15 seconds here.
      if (child.waitForOutput("running", std::chrono::seconds(10)) &&
          waitForListening(candidate, std::chrono::seconds(5))) {
        port = candidate;
      } else {
        // Ends the daemon that did not come up before the next round assigns a new one to child.
        child.stop();
      }
    }
  }
};

// Name check for the server policy: status 0 accepts whatever server name a client asks for, so
// the name has no part in how these tests end.
TlsStatus acceptAnyName(const char16_t*, void*, TlsPolicy*) { return 0; }

// Holds one client policy for "server.test" and one listening connection that carries the server
// policy and certificate. Server threads pass listening_ to the accepting slots together with a
// connection of their own for the client at hand.
class SeclinkSocksPeerTest : public LayerTest {
 protected:
  // The base class goes first because table_ and root_ are used from here on. The certificate has
  // to be installed before the policy can select it, and the policy is complete before it is
  // applied to listening_.
  void SetUp() override {
    LayerTest::SetUp();
    policy_ = clientPolicy("server.test");
    auto server = testca::issue(root_, testca::serverTemplate("server.test"));
    serverId_ = installServerCertificate(server);
    serverPolicy_ = table_.createPolicy();
    table_.setProtocols(serverPolicy_, TLS_PROTOCOL_TLS1, 0);
    table_.get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(serverPolicy_,
                                                                               serverId_.c_str());
    table_.setServerNameCheck(serverPolicy_, acceptAnyName, nullptr);
    listening_ = table_.createConnection();
    table_.applyPolicy(listening_, serverPolicy_);
  }
  // The connection goes before the policy applied to it, and the base class last, since table_ is
  // still needed for the three calls before it.
  void TearDown() override {
    table_.destroyConnection(listening_);
    table_.destroyPolicy(serverPolicy_);
    table_.destroyPolicy(policy_);
    LayerTest::TearDown();
  }
  // The caller owns the result and must pass it to destroyConnection; TearDown knows nothing of
  // it.
  TlsConnection* newClient() {
    TlsConnection* c = table_.createConnection();
    table_.applyPolicy(c, policy_);
    return c;
  }
  // Slot 6 or 7 from a new connection to the proxy at `port`.
  TlsStatus socks(int slot, TlsConnection* connection, SocketTransport& transport, uint16_t port,
                  const char* host, uint16_t targetPort) {
    return socksOverLoopback(table_, slot, connection, transport, port, host, targetPort);
  }
  // The layer's client through the proxy at `proxyPort` to the echo server:
  // over plain TCP (slot 6), then over TLS with the layer's own server side
  // terminating it in front of the proxy (slot 7). `greeting` is what the
  // echo server sends first.
  void echoThroughProxy(uint16_t proxyPort, uint16_t echoPort, const std::string& greeting);

  std::u16string serverId_;
  TlsPolicy* policy_ = nullptr;
  TlsPolicy* serverPolicy_ = nullptr;
  // Stands for the listening side and carries no client's session. The server threads share it,
  // while what belongs to one client lives in the connection created next to it.
  TlsConnection* listening_ = nullptr;
};

// Terminates TLS from one client with the layer's server side and relays the
// plaintext to a plain peer (the proxy) and back.
class TlsTerminator {
 public:
  // The thread starts in the body, when the listener and the status are constructed, so port() can
  // be used as soon as the constructor returns.
  TlsTerminator(const Table& table, TlsConnection* listening, uint16_t plainPort)
      : table_(table), listening_(listening), plainPort_(plainPort) {
    thread_ = std::thread([this] { run(); });
  }
  // Blocks until run() has returned, so the relay has to end by itself: on a close, on an error or
  // after 20 seconds without traffic.
  ~TlsTerminator() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }
  TlsStatus handshake() const { return handshake_; }

 private:
  void run() {
    SocketTransport client;
    client.socket = listener_.accept();
    TlsConnection* connection = table_.createConnection();
    // The address of `client` is the reference handed back to the read and write callbacks, which
    // is how they find the socket. `client` must therefore outlive the calls on this connection.
    handshake_ = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
        listening_, connection, SocketTransport::read, SocketTransport::write, &client);
    // The proxy is contacted after a successful handshake, so a client that fails TLS causes no
    // connection there.
    if (handshake_ == 0) relay(connection, client);
    table_.destroyConnection(connection);
  }
  void relay(TlsConnection* connection, SocketTransport& client) {
    testca::Socket plain = testca::Socket::connectLoopback(plainPort_);
    for (;;) {
      pollfd fds[2] = {{client.socket.fd(), POLLIN, 0}, {plain.fd(), POLLIN, 0}};
      // Bytes already taken from the socket no longer wake poll. If one read fetched two records,
      // the second would lie here until the 20 second timeout, so poll is skipped while input
      // holds something.
      bool buffered = connection->input.used > 0;
      // A timeout (0) and an error (-1) both end the relay.
      if (!buffered && ::poll(fds, 2, 20000) <= 0) return;
      // Tests for a nonzero value and not for POLLIN, so a hang-up or socket error also leads to a
      // receive, whose status then ends the relay.
      if (buffered || fds[0].revents != 0) {
        TlsStatus status = table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(
            connection, SocketTransport::read, SocketTransport::sink, &client);
        // TLS_MORE_DATA is no failure: the loop goes round again, possibly with nothing received
        // yet, which is why the next test looks for an empty string.
        if (status != 0 && status != TLS_MORE_DATA) return;
        if (!client.received.empty() &&
            plain.writeAll(client.received.data(), client.received.size()) != 0) {
          return;
        }
        // The sink adds to this string, so bytes left in it would be sent to the proxy a second
        // time.
        client.received.clear();
      }
      // When poll was skipped this is still the 0 from the initialiser, so the plain side waits
      // for a later round.
      if (fds[1].revents != 0) {
        // 16384 bytes is also the most plaintext one TLS record may carry.
        char buffer[16384];
        size_t got = 0;
        // Zero bytes means the proxy closed its side, which ends the relay in both directions.
        if (plain.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;
        client.toSend.assign(buffer, got);
        if (table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection, SocketTransport::source,
                                                 SocketTransport::write, &client) != 0) {
          return;
        }
      }
    }
  }
  const Table& table_;
  TlsConnection* listening_;
  uint16_t plainPort_;
  testca::Listener listener_;
  // 99 stands for a handshake that has not returned yet, apart from 0 for success. It is atomic
  // because the relay thread writes it while another thread may read it.
  std::atomic<TlsStatus> handshake_{99};
  std::thread thread_;
};

// The plain round comes first and uses the same proxy and target, so a failure in the second round
// alone points at TLS or the terminator.
void SeclinkSocksPeerTest::echoThroughProxy(uint16_t proxyPort, uint16_t echoPort,
                                            const std::string& greeting) {
  TlsConnection* plain = newClient();
  expectPlainThroughProxy(table_, plain, proxyPort, echoPort, greeting);
  table_.destroyConnection(plain);

  // Leaves scope after `secure` is destroyed, and its destructor then waits for the relay thread.
  TlsTerminator terminator(table_, listening_, proxyPort);
  TlsConnection* secure = newClient();
  expectTlsThroughProxy(table_, secure, terminator.port(), echoPort, greeting);
  table_.destroyConnection(secure);
}

TEST_F(SeclinkSocksPeerTest, ThroughMicrosocksOverPlainTcpAndOverTls) {
  Microsocks proxy(false);
  ASSERT_NE(proxy.port, 0) << proxy.child.output();
  EchoServer echo("HELLO\n");

  // The greeting the target sends at once is left in the socket.
  echoThroughProxy(proxy.port, echo.port(), "HELLO\n");
}

TEST_F(SeclinkSocksPeerTest, MicrosocksRequiringAUserRefusesWithStatus34) {
  // With true the proxy insists on a user, which the client's greeting does not offer, so no
  // common method is left.
  Microsocks proxy(true);
  ASSERT_NE(proxy.port, 0) << proxy.child.output();
  TlsConnection* client = newClient();
  expectProxyWantingAUserRefused(table_, client, proxy.port,
                                 "Socks5 handshake failed.  (error code: 34)");
  table_.destroyConnection(client);
}

TEST_F(SeclinkSocksPeerTest, ThroughDanteOverPlainTcpAndOverTlsAndItsRefusals) {
  Dante proxy(device_.folder() / "dante");
  ASSERT_NE(proxy.port, 0) << proxy.child.output();
  EchoServer echo;

  echoThroughProxy(proxy.port, echo.port(), "");

  // A blocked port, and a port nobody listens on.
  struct Case {
    const char* name;
    uint16_t port;
    TlsStatus status;
    const char* message;
  };
  // Nothing in this test listens on the number afterwards, so the proxy's own connection attempt
  // to it is refused.
  uint16_t closed = freePort();
  // Needs a name of its own: the case below keeps a bare pointer to the text, and a temporary
  // string would be gone by the time the loop reads it.
  std::string closedMessage =
      "The proxy denied access to 127.0.0.1 port " + std::to_string(closed) + ".\n";
  // The two refusals differ in wording as well as in status: the blocked port gives "could not
  // connect", the refused one "denied access" with a line break at the end.
  const Case kCases[] = {
      {"blocked by a rule", 9, TLS_PROXY_NOT_ALLOWED,
       "The proxy could not connect to 127.0.0.1 port 9."},
      {"refused by the target", closed, TLS_PROXY_REFUSED, closedMessage.c_str()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsConnection* client = newClient();
    SocketTransport refused;
    EXPECT_EQ(socks(TLS_SLOT_SOCKS_CONNECT, client, refused, proxy.port, "127.0.0.1", c.port),
              c.status);
    EXPECT_EQ(table_.lastMessage(client), c.message);
    table_.destroyConnection(client);
  }
}

// --- the layer's server -------------------------------------------------------------

struct Forward {
  std::string host;
  uint16_t port = 0;
  // Keeps the test off name resolution: host and port above record what the client asked for,
  // while the connection goes to this loopback port.
  uint16_t target = 0;  // where every request goes
  testca::Socket socket;
};

// The server's transport and what its connect callback needs.
struct ServerSession;
// The slot hands its callback the transport as reference, not the session, so the callback finds
// the session here. This allows one ServerSession at a time.
ServerSession* gSession = nullptr;
struct ServerSession {
  SocketTransport client;
  Forward forward;
  ServerSession() { gSession = this; }
  ~ServerSession() { gSession = nullptr; }
  // Runs on the server thread inside the accepting slot. The status it returns becomes the reply
  // code, and the bound host and port go into a successful reply.
  static TlsStatus connect(const char* host, uint16_t port, char* boundHost, uint16_t* boundPort,
                           void* reference) {
    ServerSession* session = gSession;
    if (reference != &session->client) return TLS_FAILED;  // the slot's reference, unchanged
    session->forward.host = host;
    session->forward.port = port;
    session->forward.socket = testca::Socket::connectLoopback(session->forward.target);
    // This status is sent to the client as reply code 5, connection refused.
    if (!session->forward.socket.valid()) return TLS_PROXY_REFUSED;
    std::strcpy(boundHost, "127.0.0.1");
    *boundPort = session->forward.target;
    return 0;
  }
};

// Relays both ways between two plain sockets until one side closes.
void relayPlain(testca::Socket& a, testca::Socket& b) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    if (::poll(fds, 2, 20000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; the read below then gives 0 bytes and ends the relay.
      if (fds[i].revents == 0) continue;
      testca::Socket& from = i == 0 ? a : b;
      testca::Socket& to = i == 0 ? b : a;
      size_t got = 0;
      // The end of one direction ends both, so a half-closed connection is not kept open.
      if (from.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;
      if (to.writeAll(buffer, got) != 0) return;
    }
  }
}

TEST_F(SeclinkSocksPeerTest, CurlThroughTheLayersServer) {
  // The echo server's greeting is a whole HTTP response, sent without waiting for a request.
  // "hello layer" has the 11 bytes that Content-Length announces.
  EchoServer http("HTTP/1.0 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello layer");
  testca::Listener listener;
  ServerSession session;
  session.forward.target = http.port();
  std::atomic<TlsStatus> accepted{99};
  std::thread server([&] {
    session.client.socket = listener.accept();
    TlsConnection* connection = table_.createConnection();
    accepted = table_.get<TlsSocksAcceptFn>(TLS_SLOT_SOCKS_ACCEPT)(
        listening_, connection, SocketTransport::read, SocketTransport::write,
        ServerSession::connect, &session.client);
    // forward.socket is connected by the callback, so it can be used just when the slot succeeded.
    // No TLS is involved here, so the raw sockets are relayed.
    if (accepted == 0) relayPlain(session.client.socket, session.forward.socket);
    table_.destroyConnection(connection);
  });
  std::string url = "http://target.test:" + std::to_string(http.port()) + "/";
  portal::Child curl({"curl", "-s", "-m", "20", "--socks5-hostname",
                      "127.0.0.1:" + std::to_string(listener.port()), url});
  // An EXPECT, so that the join below is reached: returning with the thread still joinable would
  // terminate the whole process.
  EXPECT_TRUE(curl.waitForOutput("hello layer")) << curl.output();
  server.join();
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(session.forward.host, "target.test");  // the name, unresolved
  EXPECT_EQ(session.forward.port, http.port());
}

// Receives records until `received` holds `length` bytes.
bool receiveBytes(const Table& table, TlsConnection* connection, SocketTransport& transport,
                  size_t length) {
  // `length` counts what is already in `received`, so a second call passes the running total. The
  // limit of 100 rounds stops a peer that keeps sending records without data.
  for (int i = 0; i < 100 && transport.received.size() < length; ++i) {
    TlsStatus status = table.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, SocketTransport::read,
                                                                 SocketTransport::sink, &transport);
    if (status != 0 && status != TLS_MORE_DATA) return false;
  }
  return transport.received.size() >= length;
}

bool sendBytes(const Table& table, TlsConnection* connection, SocketTransport& transport,
               const std::string& bytes) {
  // The whole string goes out in one send call; the tests about bytes sharing a record rest on
  // this.
  transport.toSend = bytes;
  return table.get<TlsSendFn>(TLS_SLOT_SEND)(connection, SocketTransport::source,
                                             SocketTransport::write, &transport) == 0;
}

// The length is given because the bytes contain zeros: built from the bare literal, the string
// would stop before the third byte.
const std::string kGreeting("\x05\x01\x00", 3);
const std::string kReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
// The host must fit the one-byte length. "target.test" with port 443 gives 4 + 1 + 11 + 2 = 18
// bytes, ending in 0x01 0xBB.
std::string request(const std::string& host, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) +
         char(port & 0xFF);
}

TEST_F(SeclinkSocksPeerTest, InsideTlsBytesInTheReplysRecordReachTheClientsCaller) {
  // A scripted proxy behind the layer's TLS server side answers the request
  // and sends the target's first bytes in the same record.
  testca::Listener listener;
  std::atomic<bool> scripted{false};
  std::thread proxy([&] {
    SocketTransport side;
    side.socket = listener.accept();
    TlsConnection* connection = table_.createConnection();
    // The method selection 5, 0 is split over two records, so the client has to gather it from
    // more than one. The zero is built with a count because a "\0" literal would make an empty
    // string. The last receive waits for 3 + 18 = 21 bytes in total.
    if (table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
            listening_, connection, SocketTransport::read, SocketTransport::write, &side) == 0 &&
        receiveBytes(table_, connection, side, 3) && sendBytes(table_, connection, side, "\x05") &&
        sendBytes(table_, connection, side, std::string(1, '\0')) &&
        receiveBytes(table_, connection, side, 3 + request("target.test", 443).size())) {
      // Reply and "HELLO" go out in a single send, 10 + 5 bytes. The flag becomes true just when
      // the client's bytes matched and this send succeeded.
      scripted = side.received == kGreeting + request("target.test", 443) &&
                 sendBytes(table_, connection, side, kReply + "HELLO");
    }
    table_.destroyConnection(connection);
  });
  TlsConnection* client = newClient();
  SocketTransport transport;
  transport.socket = testca::Socket::connectLoopback(listener.port());
  EXPECT_EQ(
      table_.get<TlsSocksConnectFn>(TLS_SLOT_HANDSHAKE_THEN_SOCKS)(
          client, SocketTransport::read, SocketTransport::write, &transport, "target.test", 443),
      0u)
      << table_.lastMessage(client);
  proxy.join();
  EXPECT_TRUE(scripted);
  // These five bytes were decrypted along with the reply, so they have to come out of the
  // connection and not from the socket.
  EXPECT_TRUE(receiveBytes(table_, client, transport, 5));
  EXPECT_EQ(transport.received, "HELLO");
  table_.destroyConnection(client);
}

TEST_F(SeclinkSocksPeerTest, InsideTlsBytesInTheRequestsRecordReachTheServersCaller) {
  // A client that sends greeting, request and its first bytes in one record
  // to the layer's server (slot 10).
  EchoServer target;
  testca::Listener listener;
  ServerSession session;
  session.forward.target = target.port();
  std::atomic<TlsStatus> accepted{99};
  std::thread server([&] {
    session.client.socket = listener.accept();
    TlsConnection* connection = table_.createConnection();
    accepted = table_.get<TlsSocksAcceptFn>(TLS_SLOT_SERVER_HANDSHAKE_THEN_SOCKS)(
        listening_, connection, SocketTransport::read, SocketTransport::write,
        ServerSession::connect, &session.client);
    // "EARLY" arrived in the record that held the request, so the accepting slot has to keep it
    // for this receive.
    if (accepted == 0) receiveBytes(table_, connection, session.client, 5);
    table_.destroyConnection(connection);
  });
  TlsConnection* client = newClient();
  SocketTransport transport;
  transport.socket = testca::Socket::connectLoopback(listener.port());
  // A bare TLS handshake: the SOCKS bytes are written by hand below, as the client slot would not
  // send data ahead of the reply.
  ASSERT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(client, SocketTransport::read,
                                                           SocketTransport::write, &transport),
            0u)
      << table_.lastMessage(client);
  EXPECT_TRUE(sendBytes(table_, client, transport,
                        kGreeting + request("target.test", target.port()) + "EARLY"));
  EXPECT_TRUE(receiveBytes(table_, client, transport, 2 + 7 + 9));
  transport.socket.shutdownWrite();  // a server still waiting for bytes learns there are none
  server.join();
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(session.forward.host, "target.test");
  EXPECT_EQ(session.client.received, "EARLY");
  table_.destroyConnection(client);
}

}  // namespace
}  // namespace seclinktest
