// The toolkit's TLS client against openssl s_server on loopback: handshakes
// cut at every byte, would-block in both directions, close notify both
// ways, a key update asked for by the server, the chain judged on the device
// clock, the certificate-message callback, alerts and resumed sessions.
#include <ce/host/device.h>
#include <ce/security.h>
#include <ce/testing/device.h>
#include <ce/toolkit.h>

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ce;

// The caller's side of the transport: a non-blocking socket, with the
// shapes an unlucky caller gives it.
struct Transport {
  // Borrowed from the `testca::Socket` that `connect()` returns, so that socket has to stay in
  // scope as long as the transport is used.
  int fd = -1;
  bool oneByte = false;          // every read and write moves at most one byte
  bool blockEveryOther = false;  // every other call answers "nothing now"
  bool blockWrites = false;      // writes answer "nothing now" while set
  // Advances only while `blockEveryOther` is set, and reads and writes share it.
  int calls = 0;
  // `readBlocks` counts both staged blocks and real EAGAIN answers from the socket. `writeBlocks`
  // counts staged ones only, since a full send buffer returns without counting.
  int readBlocks = 0, writeBlocks = 0;
  std::vector<std::pair<int, int>> alerts;

  // The first call passes and the second is blocked: `calls` goes to 1 (odd, let through), then 2
  // (even, skipped). Since the count is shared, a read can use up the turn that would have blocked
  // a write.
  bool skip() { return blockEveryOther && (++calls % 2) == 0; }

  static int read(void* argument, uint32_t length, uint8_t* buffer, uint32_t* count) {
    auto& self = *static_cast<Transport*>(argument);
    *count = 0;
    if (self.skip()) {
      ++self.readBlocks;
      return TK_WOULD_BLOCK;
    }
    // The socket is non-blocking, so this answers at once with whatever is there, which may be
    // less than `length`.
    ssize_t n = ::recv(self.fd, buffer, self.oneByte ? 1 : length, 0);
    if (n > 0) {
      *count = static_cast<uint32_t>(n);
      return TK_OK;
    }
    // Zero from `recv` is the end of the TCP stream. A TLS close notify is something else: it
    // arrives as ordinary bytes and is recognised by the toolkit, not here.
    if (n == 0) return TK_ERR_PEER_CLOSED;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++self.readBlocks;
      return TK_WOULD_BLOCK;
    }
    // A peer that closes its socket with unread bytes in it makes the kernel send a reset instead
    // of an orderly end, so both count as the peer being gone.
    return errno == ECONNRESET ? TK_ERR_PEER_CLOSED : TK_ERR_TRANSPORT;
  }

  static int write(void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
    auto& self = *static_cast<Transport*>(argument);
    *count = 0;
    // `blockWrites` is tested first, so a write it stops does not advance the every-other-call
    // count.
    if (self.blockWrites || self.skip()) {
      ++self.writeBlocks;
      return TK_WOULD_BLOCK;
    }
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE and end
    // the whole test process instead of returning an error.
    ssize_t n = ::send(self.fd, buffer, self.oneByte ? 1 : length, MSG_NOSIGNAL);
    if (n > 0) {
      *count = static_cast<uint32_t>(n);
      return TK_OK;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TK_WOULD_BLOCK;
    return TK_ERR_PEER_CLOSED;
  }

  // Keeps the alerts in the order they were reported, as (level, description) pairs, for the tests
  // to compare.
  static int alert(void* argument, int level, int description) {
    static_cast<Transport*>(argument)->alerts.push_back({level, description});
    return 0;
  }
};

// A context in the memory its caller gives it.
class Client {
 public:
  explicit Client(Transport& transport, const TkCallbacks* callbacks = nullptr)
      : memory_(TkContextSize(TK_MIN_RECORD_BUFFER)) {
    // The context lives inside `memory_`, which therefore must not be resized or moved while
    // `context_` is in use. EXPECT is used because gtest's ASSERT macros return from the function,
    // which a constructor does not allow.
    EXPECT_EQ(TkContextInit(memory_.data(), TK_MIN_RECORD_BUFFER, &context_), TK_OK);
    // The slots filled in this test file are, in order: read, write, one left empty throughout,
    // alert, the certificate decision and the certificate message.
    TkCallbacks defaults{Transport::read,  Transport::write, nullptr,
                         Transport::alert, nullptr,          nullptr};
    // `&transport` becomes the argument of every callback, even when the caller brings its own
    // table. Callbacks that expect another type need a second `TkSetCallbacks` with their own
    // argument before the first handshake step.
    EXPECT_EQ(TkSetCallbacks(context_, callbacks != nullptr ? callbacks : &defaults, &transport),
              TK_OK);
    EXPECT_EQ(TkSetNonBlocking(context_, 1), TK_OK);
    transport_ = &transport;
  }
  // The destructor body runs before the members are destroyed, so the context is released while
  // `memory_` still exists.
  ~Client() { TkContextRelease(context_); }
  TkContext* get() { return context_; }

  // Runs `step` until it answers something other than would-block,
  // waiting on the socket in between.
  int drive(const std::function<int()>& step) {
    // When the time is up `drive` returns the last would-block code, so a stuck connection fails
    // the caller's assertion instead of hanging the test run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int code = step();
      if (code != TK_WOULD_BLOCK || std::chrono::steady_clock::now() > deadline) return code;
      pollfd entry{transport_->fd, POLLIN, 0};
      // Only readability is waited for, so the timeout is what brings a blocked write back for
      // another try. A staged block says nothing about the socket, and a handshake in that mode
      // meets many of them, so the wait drops from 50 ms to 1 ms.
      poll(&entry, 1, transport_->blockEveryOther ? 1 : 50);
    }
  }
  int handshake() {
    return drive([&] { return TkHandshake(context_); });
  }
  // Sends all of `text`, pushing out what is owed.
  int send(const std::string& text) {
    // Lives outside the lambda, so progress carries over from one step to the next.
    size_t done = 0;
    return drive([&]() -> int {
      uint32_t sent = 0;
      int code =
          TkSend(context_, text.data() + done, static_cast<uint32_t>(text.size() - done), &sent);
      // Counted whatever the code is, because `TkSend` can take bytes and still answer
      // would-block. Ignoring them would send the same text twice. Once all bytes are taken, the
      // next step passes a length of 0 and only pushes out what is still owed.
      done += sent;
      // A partial success is reported to `drive` as would-block, which makes it call the step
      // again for the rest.
      if (code == TK_OK && done < text.size()) return TK_WOULD_BLOCK;
      return code;
    });
  }
  // Receives until `expected` has arrived; the last code.
  int receiveUntil(const std::string& expected, std::string& all) {
    return drive([&]() -> int {
      // `TkReceiveRecord` is given no buffer size, so the buffer has the size of the record buffer
      // that the context was set up with.
      uint8_t buffer[TK_MIN_RECORD_BUFFER];
      uint32_t got = 0;
      int code = TkReceiveRecord(context_, buffer, &got);
      all.append(reinterpret_cast<char*>(buffer), got);
      // Appending comes before this test, so bytes that arrive are kept whatever the code. A text
      // that does not turn up keeps the loop going until the connection ends with some other code,
      // which is how tests passing "never" collect everything up to the close or alert.
      if (code == TK_OK && all.find(expected) == std::string::npos) return TK_WOULD_BLOCK;
      return code;
    });
  }

 private:
  std::vector<uint8_t> memory_;
  TkContext* context_ = nullptr;
  // Not owned; `drive` needs it for the descriptor to poll and for the choice of timeout.
  Transport* transport_ = nullptr;
};

class ToolkitTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root and a server certificate signed directly by it, so the plain
    // case needs no intermediate certificates on the wire.
    root_ = testca::makeSelfSigned(testca::rootTemplate("Toolkit Root"));
    server_ = testca::issue(root_, testca::serverTemplate("server.test"));
  }

  // s_server with `identity`'s certificate and key, extra arguments after.
  std::unique_ptr<testca::PeerProcess> startServer(const testca::Identity& identity,
                                                   std::vector<std::string> extra = {},
                                                   const std::string& chainPem = "") {
    // The file names are the same for every server, so a test that starts several overwrites the
    // previous certificate and key each time.
    auto folder = device_.folder();
    identity.writeCertificate(folder / "server.pem");
    identity.writeKey(folder / "server.key");
    // Port 0 lets the system choose a free port, which `connect()` then asks the peer for. Tests
    // running side by side cannot collide on a fixed number.
    std::vector<std::string> arguments = {"s_server",
                                          "-accept",
                                          "127.0.0.1:0",
                                          "-cert",
                                          (folder / "server.pem").string(),
                                          "-key",
                                          (folder / "server.key").string()};
    // Without `-cert_chain` the server presents its own certificate alone, which is enough when
    // the root signed it directly.
    if (!chainPem.empty()) {
      testca::writeText(folder / "chain.pem", chainPem);
      arguments.push_back("-cert_chain");
      arguments.push_back((folder / "chain.pem").string());
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<testca::PeerProcess>(arguments, true);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's ASSERT
    // macros. The peer's output is printed to show why it did not start.
    EXPECT_TRUE(peer->started()) << peer->output();
    return peer;
  }

  testca::Socket connect(const testca::PeerProcess& peer, Transport& transport) {
    testca::Socket socket = testca::Socket::connectLoopback(peer.port());
    EXPECT_TRUE(socket.valid());
    // Added to the flags already set, once the connection is up. On a blocking socket `recv` would
    // wait inside the callback and would-block would never be seen.
    fcntl(socket.fd(), F_SETFL, fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
    transport.fd = socket.fd();
    return socket;
  }

  void trustRoot(Client& client) {
    // A failed ASSERT in here leaves only this helper; the calling test carries on and then fails
    // at its handshake.
    std::vector<uint8_t> der = root_.certificateDer();
    ASSERT_EQ(TkAddTrustedCertificate(client.get(), der.data(), der.size()), TK_OK);
  }

  ce::testing::TempDevice device_;
  testca::Identity root_, server_;
};

TEST_F(ToolkitTlsTest, HandshakeAndDataBothWaysOverEveryTransportShape) {
  struct Case {
    const char* name;
    bool oneByte;
    bool blockEveryOther;
  };
  const Case cases[] = {
      {"whole", false, false},
      {"one byte at a time", true, false},
      {"would-block on every other call", false, true},
      {"one byte at a time with would-block", true, true},
  };
  for (const Case& c : cases) {
    // `-naccept 1` makes the server finish after one connection, so each case has a fresh process
    // and fresh output to search.
    auto peer = startServer(server_, {"-naccept", "1"});
    Transport transport;
    transport.oneByte = c.oneByte;
    transport.blockEveryOther = c.blockEveryOther;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    trustRoot(client);
    ASSERT_EQ(client.handshake(), TK_OK) << c.name << peer->output();
    // 5 bytes of record header, 1 byte of inner content type and 16 bytes of AEAD tag make 22.
    EXPECT_EQ(TkRecordOverhead(client.get()), 22u) << c.name;  // TLS 1.3: header, type, tag
    // Proves that the case really met would-block in both directions, so a pass cannot come from a
    // handshake that was never interrupted.
    if (c.blockEveryOther) {
      EXPECT_GT(transport.readBlocks, 0) << c.name;
      EXPECT_GT(transport.writeBlocks, 0) << c.name;
    }
    ASSERT_EQ(client.send(std::string("from client: ") + c.name + "\n"), TK_OK) << c.name;
    EXPECT_TRUE(peer->waitForOutput(std::string("from client: ") + c.name)) << peer->output();
    // What is written to the server's standard input goes to the client as application data, and
    // what the client sends appears in the server's output.
    peer->writeInput("from server\n");
    std::string all;
    ASSERT_EQ(client.receiveUntil("from server\n", all), TK_OK) << c.name;
    // Full equality, not a search: a byte lost, repeated or leaked from a non-data record by the
    // split reads would show here.
    EXPECT_EQ(all, "from server\n") << c.name;
  }
}

TEST_F(ToolkitTlsTest, HandshakeCutAtEachOfTheFirstBytesResumesWhereItStopped) {
  // A transport that has nothing more to give after N bytes read, until the
  // test lets the rest through: every split point of the server's flight.
  auto peer = startServer(server_, {"-naccept", "1"});
  Transport transport;
  testca::Socket socket = connect(*peer, transport);
  Client client(transport);
  trustRoot(client);
  // `allowed` is the number of bytes the client may have read so far and `taken` the number it has
  // read. It starts with nothing allowed, so the first step can only send the hello.
  struct Gate {
    Transport* transport;
    size_t allowed = 0;
    size_t taken = 0;
  } gate{&transport};
  TkCallbacks callbacks{
      [](void* argument, uint32_t, uint8_t* buffer, uint32_t* count) {
        auto& g = *static_cast<Gate*>(argument);
        *count = 0;
        if (g.taken >= g.allowed) return TK_WOULD_BLOCK;
        // One byte at a time whatever the toolkit asks for, so `taken` can reach `allowed` but not
        // pass it.
        int code = Transport::read(g.transport, 1, buffer, count);
        g.taken += *count;
        return code;
      },
      [](void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
        return Transport::write(static_cast<Gate*>(argument)->transport, length, buffer, count);
      },
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  // Replaces the callbacks that `Client` installed, and with them the argument, which is now the
  // gate. It has to happen before the first handshake step.
  ASSERT_EQ(TkSetCallbacks(client.get(), &callbacks, &gate), TK_OK);
  int code = TK_WOULD_BLOCK;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (code == TK_WOULD_BLOCK && std::chrono::steady_clock::now() < deadline) {
    code = TkHandshake(client.get());
    if (code != TK_WOULD_BLOCK) break;
    // The budget grows only when it is used up: at 0 of 0 it becomes 1, the next step reads one
    // byte and stops at 1 of 1, and it becomes 2. If `taken` is still below `allowed`, the
    // server's bytes have not arrived yet, so the loop waits on the socket instead and no split
    // point is passed over.
    if (gate.taken == gate.allowed) {
      ++gate.allowed;  // one more byte at the next step
    } else {
      pollfd entry{transport.fd, POLLIN, 0};
      poll(&entry, 1, 50);
    }
  }
  ASSERT_EQ(code, TK_OK) << peer->output();
  EXPECT_GT(gate.allowed, 500u);  // the whole server flight came a byte per step
  // The gate is taken out again, because nothing raises its budget any more and reads would stop
  // at it for good. The one-element array gives the temporary table an address that lasts until
  // the call is over.
  ASSERT_EQ(
      TkSetCallbacks(client.get(),
                     std::array<TkCallbacks, 1>{TkCallbacks{Transport::read, Transport::write,
                                                            nullptr, nullptr, nullptr, nullptr}}
                         .data(),
                     &transport),
      TK_OK);
  ASSERT_EQ(client.send("after the cut\n"), TK_OK);
  EXPECT_TRUE(peer->waitForOutput("after the cut")) << peer->output();
}

TEST_F(ToolkitTlsTest, BlockedWritesAreOwedAndGoOutInOrderOnTheNextCall) {
  auto peer = startServer(server_, {"-naccept", "1"});
  Transport transport;
  testca::Socket socket = connect(*peer, transport);
  Client client(transport);
  trustRoot(client);
  ASSERT_EQ(client.handshake(), TK_OK) << peer->output();
  // Set only after the handshake, so the first record held back is the application data below.
  transport.blockWrites = true;
  uint32_t sent = 0;
  ASSERT_EQ(TkSend(client.get(), "first\n", 6, &sent), TK_WOULD_BLOCK);
  EXPECT_EQ(sent, 6u);  // taken, owed to the transport
  // Nothing new is taken while records are owed.
  EXPECT_EQ(TkSend(client.get(), "second\n", 7, &sent), TK_WOULD_BLOCK);
  EXPECT_EQ(sent, 0u);
  transport.blockWrites = false;
  // A null pointer with length 0 offers no new data, so the call does nothing but flush.
  EXPECT_EQ(TkSend(client.get(), nullptr, 0, &sent), TK_OK);  // the owed record goes out
  // The earlier attempt took 0 bytes of this text, so it has to be offered again in full.
  ASSERT_EQ(client.send("second\n"), TK_OK);
  ASSERT_TRUE(peer->waitForOutput("second")) << peer->output();
  EXPECT_LT(peer->output().find("first"), peer->output().find("second"));

  // A blocking-mode context takes "nothing now" as a failure.
  ASSERT_EQ(TkSetNonBlocking(client.get(), 0), TK_OK);
  uint8_t buffer[64];
  uint32_t got = 0;
  EXPECT_EQ(TkReceive(client.get(), buffer, sizeof buffer, &got), TK_ERR_TRANSPORT);
}

TEST_F(ToolkitTlsTest, KeyUpdateAskedByTheServerKeepsBothDirections) {
  auto peer = startServer(server_, {"-naccept", "1"});
  Transport transport;
  testca::Socket socket = connect(*peer, transport);
  Client client(transport);
  trustRoot(client);
  ASSERT_EQ(client.handshake(), TK_OK) << peer->output();
  // Both sides are past the handshake (and the tickets are read) once a line
  // went each way.
  ASSERT_EQ(client.send("ready\n"), TK_OK);
  ASSERT_TRUE(peer->waitForOutput("ready")) << peer->output();
  peer->writeInput("before\n");
  std::string first;
  ASSERT_EQ(client.receiveUntil("before\n", first), TK_OK) << peer->output();
  // The second round starts from keys that were already updated once, so a client that only copes
  // with the first change fails here.
  for (int round = 0; round < 2; ++round) {
    std::string tag = std::to_string(round);
    // "K": the server updates its keys and asks the client to update its own.
    // A command is a line of its own on the server's input: the key update
    // record arrives before the next line is written, and delivers nothing.
    peer->writeInput("K\n");
    pollfd entry{transport.fd, POLLIN, 0};
    // Waits until the key update is really on the socket. Otherwise the receive below could answer
    // would-block merely because nothing had come yet, and prove nothing.
    ASSERT_EQ(poll(&entry, 1, 20000), 1) << peer->output();
    uint8_t buffer[256];
    uint32_t got = 0;
    // The record is consumed inside the toolkit and carries no application data, hence would-block
    // with 0 bytes rather than success.
    ASSERT_EQ(TkReceive(client.get(), buffer, sizeof buffer, &got), TK_WOULD_BLOCK) << round;
    EXPECT_EQ(got, 0u);
    // This line is protected with the server's new keys and the reply further down with the
    // client's, so the two checks cover one direction each.
    peer->writeInput("server " + tag + "\n");
    std::string all;
    ASSERT_EQ(client.receiveUntil("server " + tag + "\n", all), TK_OK)
        << round << " got [" << all << "] " << peer->output();
    ASSERT_EQ(client.send("client " + tag + "\n"), TK_OK) << round;
    ASSERT_TRUE(peer->waitForOutput("client " + tag)) << round << peer->output();
  }
  EXPECT_EQ(peer->output().find("ERROR"), std::string::npos) << peer->output();
}

TEST_F(ToolkitTlsTest, CloseNotifyBothWays) {
  {
    auto peer = startServer(server_, {"-naccept", "1"});
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    trustRoot(client);
    ASSERT_EQ(client.handshake(), TK_OK) << peer->output();
    // Driven like the other calls, since sending the alert can also meet a transport that takes
    // nothing for now.
    ASSERT_EQ(client.drive([&] { return TkSendCloseNotify(client.get()); }), TK_OK);
    EXPECT_TRUE(peer->waitForOutput("DONE")) << peer->output();
  }
  {
    // The web mode answers one request and closes with close notify.
    auto peer = startServer(server_, {"-naccept", "1", "-www"});
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    trustRoot(client);
    ASSERT_EQ(client.handshake(), TK_OK) << peer->output();
    ASSERT_EQ(client.send("GET / HTTP/1.0\r\n\r\n"), TK_OK);
    std::string all;
    // The server's answer does not contain "never", so receiving stops only at the close notify,
    // with the whole page collected in `all`.
    EXPECT_EQ(client.receiveUntil("never", all), TK_ERR_CLOSE_NOTIFY) << peer->output();
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(all.rfind("HTTP/1.0 200 ok", 0), 0u) << all;
    EXPECT_NE(all.find("</HTML>"), std::string::npos) << all;
    // Level 1 is warning and description 0 is close notify. The comparison also requires that no
    // other alert was reported.
    EXPECT_EQ(transport.alerts, (std::vector<std::pair<int, int>>{{1, 0}}));
  }
}

TEST_F(ToolkitTlsTest, PeersChainJudgedOnTheDeviceClockWithTheKeyMinimum) {
  testca::CertTemplate expiredShape = testca::serverTemplate("server.test");
  // Valid from ten days ago until one day ago, in seconds, so the certificate has expired on an
  // unshifted clock.
  expiredShape.notBefore = -10 * 86400;
  expiredShape.notAfter = -86400;
  testca::CertTemplate weakShape = testca::serverTemplate("server.test");
  weakShape.key = testca::KeyType::Rsa1024;
  // Its certificate is not given to the client, so a server certificate it signs leads to no
  // trusted root.
  testca::Identity other = testca::makeSelfSigned(testca::rootTemplate("Other Root"));
  // Eleven certificates: the server's and ten authorities above it.
  std::vector<testca::Identity> authorities{root_};
  std::string longChain;
  for (int i = 0; i < 10; ++i) {
    authorities.push_back(
        testca::issue(authorities.back(), testca::intermediateTemplate("CA " + std::to_string(i))));
  }
  // `authorities` holds the root at index 0 and CA 0 to CA 9 at 1 to 10. Walking from 10 down to 1
  // puts each certificate before its issuer and leaves the root out: ten here plus the server's
  // own make eleven.
  for (size_t i = authorities.size() - 1; i > 0; --i) longChain += authorities[i].certificatePem();
  testca::Identity deepServer =
      testca::issue(authorities.back(), testca::serverTemplate("deep.test"));
  struct Case {
    const char* name;
    testca::Identity server;
    bool trust;
    int64_t clockShiftMs;
    std::string chain;
    int expected;
  };
  // The product, 31,536,000,000 ms, does not fit in 32 bits, so the multiplication starts from an
  // `int64_t`.
  const int64_t kYear = int64_t{365} * 86400000;
  const Case cases[] = {
      {"trusted", server_, true, 0, "", TK_OK},
      {"nothing trusted", server_, false, 0, "", TK_ERR_UNTRUSTED},
      {"another root", testca::issue(other, testca::serverTemplate("server.test")), true, 0, "",
       TK_ERR_UNTRUSTED},
      {"expired", testca::issue(root_, expiredShape), true, 0, "", TK_ERR_EXPIRED},
      {"device clock two years on", server_, true, 2 * kYear, "", TK_ERR_EXPIRED},
      {"device clock a year back", server_, true, -kYear, "", TK_ERR_NOT_YET_VALID},
      {"RSA 1024 server key", testca::issue(root_, weakShape), true, 0, "", TK_ERR_WEAK_KEY},
      {"eleven certificates", deepServer, true, 0, longChain, TK_ERR_BAD_CERTIFICATE_LIST},
  };
  // Read once, before a hook is installed, so that the hook has a real base value and does not
  // have to ask the clock it replaces.
  const uint64_t elapsed = ce::device::elapsedMs();
  for (const Case& c : cases) {
    // Security level 0 lets OpenSSL serve the RSA 1024 key, which stricter levels refuse to load.
    // The refusal under test must come from the client.
    auto peer = startServer(c.server, {"-naccept", "1", "-cipher", "DEFAULT@SECLEVEL=0"}, c.chain);
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    if (c.trust) trustRoot(client);
    if (c.clockShiftMs != 0) {
      // Ignores which clock is asked for and returns a fixed time for the whole handshake. The sum
      // is signed because the shift can be negative.
      ce::device::setClockHook([&](ce::device::ClockReading) {
        return static_cast<uint64_t>(static_cast<int64_t>(elapsed) + c.clockShiftMs);
      });
    }
    EXPECT_EQ(client.handshake(), c.expected) << c.name << peer->output();
    // The hook refers to this loop's case and must be gone before the next one. The handshake
    // check above is an EXPECT so that a failure still reaches this line.
    ce::device::setClockHook({});
    if (c.expected != TK_OK) {
      // The server was told (the toolkit's alert went out) and the context stays failed.
      EXPECT_TRUE(peer->waitForOutput("alert")) << c.name << peer->output();
      // The alert it sent is not one it received.
      EXPECT_TRUE(transport.alerts.empty()) << c.name;
      // Calling the handshake again repeats the original reason, while a send on the failed
      // context is a plain state error.
      EXPECT_EQ(TkHandshake(client.get()), c.expected) << c.name;
      uint32_t sent = 0;
      EXPECT_EQ(TkSend(client.get(), "x", 1, &sent), TK_ERR_BAD_STATE) << c.name;
    }
  }
}

TEST_F(ToolkitTlsTest, CertificateMessageCallbackJudgesAndReadsTheCommonName) {
  testca::Identity intermediate =
      testca::issue(root_, testca::intermediateTemplate("Toolkit Intermediate"));
  testca::Identity leaf = testca::issue(intermediate, testca::serverTemplate("chained.test"));
  // The explicit length of 17 (11 characters, the zero byte, then 5 more) keeps what follows the
  // zero. Built from the literal alone, the string would stop at "server.test".
  testca::Identity nul =
      testca::issue(root_, testca::serverTemplate(std::string("server.test\0.evil", 17)));
  // The record of one connection. `answer` is set by the test and steers the certificate-message
  // callback; the other fields are filled by the callbacks and checked afterwards.
  struct Seen {
    std::vector<std::vector<uint8_t>> list;
    std::string commonName;
    int nameCode = -1;
    int answer = TK_OK;
    int decisions = 0;
  };
  TkCallbacks callbacks{
      Transport::read,
      Transport::write,
      nullptr,
      nullptr,
      [](void* argument, int verdict, int trusted) {
        // This callback and the next receive the (transport, seen) pair as their argument and use
        // its second half.
        auto& seen =
            *static_cast<Seen*>(static_cast<std::pair<Transport*, Seen*>*>(argument)->second);
        ++seen.decisions;
        // A failing verdict is passed on as it is; a good chain without trust becomes untrusted.
        // Only a good verdict together with trust accepts.
        return verdict != TK_OK ? verdict : trusted ? TK_OK : TK_ERR_UNTRUSTED;
      },
      [](void* argument, TkContext* context, const TkDerCertificate* list, uint32_t count) {
        auto& seen = *static_cast<std::pair<Transport*, Seen*>*>(argument)->second;
        // The bytes are copied out so that the test can compare them once the handshake is over.
        for (uint32_t i = 0; i < count; ++i)
          seen.list.emplace_back(list[i].der, list[i].der + list[i].length);
        // The name buffer grows as the toolkit asks.
        std::vector<char> name(1);
        // Too small on purpose. `length` carries the capacity in and, when that is not enough, the
        // needed size out, so the second call gets a buffer that fits.
        uint32_t length = 1;
        seen.nameCode = TkPeerCommonName(context, name.data(), &length);
        if (seen.nameCode == TK_ERR_BUFFER_TOO_SMALL) {
          name.resize(length);
          seen.nameCode = TkPeerCommonName(context, name.data(), &length);
          seen.commonName = name.data();
        }
        // The name holding a zero byte ends here: its error code goes back as the callback's
        // answer and becomes the result of the handshake, with `commonName` still empty.
        if (seen.nameCode != TK_OK) return seen.nameCode;
        if (seen.answer != TK_OK) return seen.answer;
        // Passes a good, trusted verdict to the decision callback above, which is the only way
        // `decisions` grows in the accepted case.
        return TkCertificateDecision(context, TK_OK, 1);
      }};
  struct Case {
    const char* name;
    testca::Identity server;
    std::string chain;
    int answer;
    int expected;
    std::string commonName;
    size_t listed;
  };
  const Case cases[] = {
      {"accepted", leaf, intermediate.certificatePem(), TK_OK, TK_OK, "chained.test", 2},
      {"refused by the caller", leaf, intermediate.certificatePem(), TK_ERR_UNTRUSTED,
       TK_ERR_UNTRUSTED, "chained.test", 2},
      {"common name with a zero byte", nul, "", TK_OK, TK_ERR_BAD_CERTIFICATE, "", 1},
  };
  for (const Case& c : cases) {
    auto peer = startServer(c.server, {"-naccept", "1"}, c.chain);
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Seen seen;
    seen.answer = c.answer;
    // One argument has to serve all the callbacks, so the transport and the record travel
    // together. It is declared before the context is used and outlives it.
    std::pair<Transport*, Seen*> both{&transport, &seen};
    std::vector<uint8_t> memory(TkContextSize(TK_MIN_RECORD_BUFFER));
    TkContext* context = nullptr;
    // No trusted certificate is added to this context, so acceptance rests on the callbacks alone.
    ASSERT_EQ(TkContextInit(memory.data(), TK_MIN_RECORD_BUFFER, &context), TK_OK);
    TkSetNonBlocking(context, 1);
    // The transport callbacks get the pair: wrap them.
    TkCallbacks wrapped = callbacks;
    // The table's plain `Transport::read` would take the pair for a `Transport`. These wrappers
    // pick out the first half before calling it.
    wrapped.read = [](void* argument, uint32_t length, uint8_t* buffer, uint32_t* count) {
      return Transport::read(static_cast<std::pair<Transport*, Seen*>*>(argument)->first, length,
                             buffer, count);
    };
    wrapped.write = [](void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
      return Transport::write(static_cast<std::pair<Transport*, Seen*>*>(argument)->first, length,
                              buffer, count);
    };
    ASSERT_EQ(TkSetCallbacks(context, &wrapped, &both), TK_OK);
    int code = TK_WOULD_BLOCK;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The handshake is tried before the deadline is looked at, so `code` is always the result of
    // the latest step.
    while ((code = TkHandshake(context)) == TK_WOULD_BLOCK &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{transport.fd, POLLIN, 0};
      poll(&entry, 1, 50);
    }
    EXPECT_EQ(code, c.expected) << c.name << peer->output();
    // ASSERT, because the next line reads element 0. The list is what the server sent: leaf and
    // intermediate make 2, the directly signed certificate makes 1.
    ASSERT_EQ(seen.list.size(), c.listed) << c.name;
    EXPECT_EQ(seen.list[0], c.server.certificateDer()) << c.name;
    EXPECT_EQ(seen.commonName, c.commonName) << c.name;
    // One decision for the accepted case. The caller's refusal and the bad name both return before
    // `TkCertificateDecision` is reached, so they leave 0.
    EXPECT_EQ(seen.decisions, c.answer == TK_OK && c.expected == TK_OK ? 1 : 0) << c.name;
    if (code == TK_OK) {
      char name[64];
      // The name can still be read after the handshake. Only the accepted case gets this far, so
      // the expected text is fixed.
      uint32_t length = sizeof name;
      EXPECT_EQ(TkPeerCommonName(context, name, &length), TK_OK);
      EXPECT_STREQ(name, "chained.test");
    }
    TkContextRelease(context);
  }
}

TEST_F(ToolkitTlsTest, FatalAlertFromTheServerReachesTheAlertCallbackFirst) {
  // The server insists on a client certificate the client does not have.
  auto peer = startServer(server_, {"-naccept", "1", "-Verify", "1"});
  Transport transport;
  testca::Socket socket = connect(*peer, transport);
  Client client(transport);
  trustRoot(client);
  int code = client.handshake();
  // TLS 1.3 finishes the client's handshake before the server judges it.
  if (code == TK_OK) {
    std::string all;
    // The handshake may already have succeeded on this side, so the client reads on until the
    // server's verdict arrives as an alert.
    code = client.receiveUntil("never", all);
  }
  EXPECT_EQ(code, TK_ERR_FATAL_ALERT) << peer->output();
  // `back()` on an empty vector is undefined, so the test stops here if no alert was reported.
  ASSERT_FALSE(transport.alerts.empty());
  EXPECT_EQ(transport.alerts.back().first, 2);
  EXPECT_EQ(transport.alerts.back().second, 116);  // certificate required
}

TEST_F(ToolkitTlsTest, CallbacksCallingBackInAreRefusedAndTheConnectionGoesOn) {
  auto peer = startServer(server_, {"-naccept", "1"});
  // Gives the callbacks both the transport to serve and the context to call back into. `answers`
  // collects what each nested call returned.
  struct Inner {
    Transport transport;
    TkContext* context = nullptr;
    std::vector<int> answers;
  } inner;
  testca::Socket socket = connect(*peer, inner.transport);
  TkCallbacks callbacks{
      [](void* argument, uint32_t length, uint8_t* buffer, uint32_t* count) {
        auto& self = *static_cast<Inner*>(argument);
        uint8_t scratch[8];
        uint32_t got = 0, sent = 0;
        self.answers.push_back(TkHandshake(self.context));
        self.answers.push_back(TkReceive(self.context, scratch, sizeof scratch, &got));
        self.answers.push_back(TkSend(self.context, "x", 1, &sent));
        // After the refused calls the real read is still served, so the handshake can go on and
        // show that the nested calls did no damage.
        return Transport::read(&self.transport, length, buffer, count);
      },
      [](void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
        auto& self = *static_cast<Inner*>(argument);
        self.answers.push_back(TkSendCloseNotify(self.context));
        return Transport::write(&self.transport, length, buffer, count);
      },
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  // The constructor registers `&inner.transport` as the argument, but these callbacks expect an
  // `Inner`. The context pointer is also unknown until now, so both are put right in the next two
  // lines, before any callback can run.
  Client client(inner.transport, &callbacks);
  inner.context = client.get();
  ASSERT_EQ(TkSetCallbacks(client.get(), &callbacks, &inner), TK_OK);
  trustRoot(client);
  ASSERT_EQ(client.handshake(), TK_OK) << peer->output();
  ASSERT_EQ(client.send("still fine\n"), TK_OK);
  EXPECT_TRUE(peer->waitForOutput("still fine")) << peer->output();
  // With no answers collected the loop below would pass without checking anything.
  ASSERT_FALSE(inner.answers.empty());
  for (int answer : inner.answers) {
    // Before the handshake is done a send or receive is refused by state anyway.
    EXPECT_EQ(answer, TK_ERR_BAD_STATE);
  }
}

TEST_F(ToolkitTlsTest, TransportEndedMidHandshakeIsPeerClosed) {
  // A bare TCP listener that never speaks TLS, so the client stays in mid-handshake for as long as
  // the connection is open.
  testca::Listener listener;
  Transport transport;
  testca::Socket socket = testca::Socket::connectLoopback(listener.port());
  fcntl(socket.fd(), F_SETFL, fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
  transport.fd = socket.fd();
  testca::Socket accepted = listener.accept();
  Client client(transport);
  trustRoot(client);
  // Called once directly, because `drive` would keep retrying until its 20 seconds were over.
  EXPECT_EQ(TkHandshake(client.get()), TK_WOULD_BLOCK);  // the hello is out
  // The client's hello is still unread here, so the close may reach the client as a reset instead
  // of an end of stream. `Transport::read` gives both the same code.
  accepted = testca::Socket();                           // the server hangs up
  EXPECT_EQ(client.handshake(), TK_ERR_PEER_CLOSED);
}

TEST_F(ToolkitTlsTest, SessionsAreKeptByPeerIdAndResumed) {
  // One process serves both connections, because the server has to recognise in the second round
  // the ticket it issued in the first.
  auto peer = startServer(server_, {"-naccept", "2"});
  // Declared outside the loop so that it outlives the first client; the second connection finds
  // its session only here.
  struct Cache {
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> entries;
    int stores = 0, fetches = 0;
  } cache;
  auto store = [](void* argument, uint32_t keyLength, const uint8_t* key, uint32_t length,
                  const uint8_t* session) {
    auto& c = *static_cast<Cache*>(argument);
    ++c.stores;
    // Key and session are copied. A later ticket for the same peer replaces the earlier one, so
    // several stores still leave one entry.
    c.entries[std::vector<uint8_t>(key, key + keyLength)] =
        std::vector<uint8_t>(session, session + length);
    return TK_OK;
  };
  auto fetch = [](void* argument, uint32_t keyLength, const uint8_t* key, uint8_t* session,
                  uint32_t* length) {
    auto& c = *static_cast<Cache*>(argument);
    ++c.fetches;
    auto found = c.entries.find(std::vector<uint8_t>(key, key + keyLength));
    // `*length` comes in as the room available. A session that does not fit is treated as missing,
    // since a truncated one would be useless.
    if (found == c.entries.end() || found->second.size() > *length) return TK_ERR_NOT_FOUND;
    std::memcpy(session, found->second.data(), found->second.size());
    *length = static_cast<uint32_t>(found->second.size());
    return TK_OK;
  };
  auto remove = [](void* argument, uint32_t keyLength, const uint8_t* key) {
    return static_cast<Cache*>(argument)->entries.erase(
               std::vector<uint8_t>(key, key + keyLength)) > 0
               ? TK_OK
               : TK_ERR_NOT_FOUND;
  };
  // The same bytes are used in both rounds, which is what ties the second connection to the first
  // one's session. The cache compares them as plain bytes.
  const uint8_t peerId[6] = {1, 0, 0, 127, 0x1b, 0x58};
  for (int round = 0; round < 2; ++round) {
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    trustRoot(client);
    // Cache and peer id are both set before the handshake, since the lookup happens during it.
    ASSERT_EQ(TkSetSessionCache(client.get(), store, fetch, remove, &cache), TK_OK);
    ASSERT_EQ(TkSetPeerId(client.get(), peerId, sizeof peerId), TK_OK);
    ASSERT_EQ(client.handshake(), TK_OK) << round << peer->output();
    // TLS 1.3 tickets come after the handshake, with the server's first data.
    peer->writeInput("hello " + std::to_string(round) + "\n");
    std::string all;
    // Reading the line also makes the client process the tickets that came before it, which is
    // what fills the cache.
    ASSERT_EQ(client.receiveUntil("hello " + std::to_string(round), all), TK_OK) << round;
    EXPECT_GT(cache.stores, 0) << round;
    ASSERT_EQ(cache.entries.size(), 1u) << round;
    EXPECT_EQ(cache.entries.begin()->first, std::vector<uint8_t>(peerId, peerId + 6));
    ASSERT_EQ(client.drive([&] { return TkSendCloseNotify(client.get()); }), TK_OK);
    // The second connection waits until the server has finished with the first. After the last
    // round the resumption check below does the waiting.
    if (round == 0) {
      ASSERT_TRUE(peer->waitForOutput("DONE")) << peer->output();
    }
  }
  // One lookup per handshake, including the first, which finds nothing.
  EXPECT_EQ(cache.fetches, 2);
  EXPECT_TRUE(peer->waitForOutput("Reused session-id")) << peer->output();
}

TEST_F(ToolkitTlsTest, SettingsAndArgumentsRefused) {
  Transport transport;
  Client client(transport);
  TkContext* context = client.get();
  // 33 bytes, so that even the over-long case passes a length that the array really has.
  uint8_t id[33] = {};
  struct Case {
    const char* name;
    int code;
    int expected;
  };
  const uint16_t unknownSuites[] = {0x0001, 0xc02f};
  const uint16_t mixedSuites[] = {0x0001, TK_SUITE_RSA_3DES_EDE_SHA};
  uint8_t notCertificate[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  std::vector<uint8_t> memory(TkContextSize(TK_MIN_RECORD_BUFFER));
  TkContext* small = nullptr;
  // The calls run while the array is being built, from top to bottom and mostly on one context, so
  // a row sees the settings made by the rows above it. The loop afterwards only compares the
  // stored codes.
  const Case cases[] = {
      {"peer id of 0 bytes", TkSetPeerId(context, id, 0), TK_ERR_BAD_ARGUMENT},
      {"peer id of 33 bytes", TkSetPeerId(context, id, 33), TK_ERR_BAD_ARGUMENT},
      {"peer id of 32 bytes", TkSetPeerId(context, id, 32), TK_OK},
      {"peer id of 1 byte", TkSetPeerId(context, id, 1), TK_OK},
      {"SSL 3.0", TkSetProtocolVersion(context, TK_VERSION_SSL3), TK_ERR_UNSUPPORTED},
      {"TLS 1.0 only without the legacy setting",
       TkSetProtocolVersion(context, TK_VERSION_TLS10_ONLY), TK_ERR_UNSUPPORTED},
      {"TLS", TkSetProtocolVersion(context, TK_VERSION_TLS), TK_OK},
      {"only unknown suites", TkSetCipherSuites(context, unknownSuites, 2), TK_ERR_UNSUPPORTED},
      {"one known suite", TkSetCipherSuites(context, mixedSuites, 2), TK_OK},
      {"trusted bytes that are no certificate",
       TkAddTrustedCertificate(context, notCertificate, sizeof notCertificate),
       TK_ERR_BAD_CERTIFICATE},
      {"record buffer too small", TkContextInit(memory.data(), TK_MIN_RECORD_BUFFER - 1, &small),
       TK_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
  // A refused initialisation must leave the caller's pointer untouched.
  EXPECT_EQ(small, nullptr);
  uint32_t sent = 0;
  uint8_t buffer[16];
  EXPECT_EQ(TkSend(context, "x", 1, &sent), TK_ERR_BAD_STATE);  // before the handshake
  // 9 does not fit in 8. The size is refused even though this context has no handshake, where the
  // plain send above gets the state error.
  EXPECT_EQ(TkSendInPlace(context, buffer, 8, 9, &sent), TK_ERR_BUFFER_TOO_SMALL);
}

TEST_F(ToolkitTlsTest, ProtocolFloorFollowsTheLegacySetting) {
  struct Case {
    const char* name;
    bool legacy;
    const char* serverVersion;
    int version;
    int expected;
  };
  const Case cases[] = {
      {"TLS 1.2 server", false, "-tls1_2", TK_VERSION_TLS, TK_OK},
      {"TLS 1.1 server refused", false, "-tls1_1", TK_VERSION_TLS, TK_ERR_FATAL_ALERT},
      {"TLS 1.1 server under the legacy setting", true, "-tls1_1", TK_VERSION_TLS, TK_OK},
      {"TLS 1.0 only under the legacy setting", true, "-tls1", TK_VERSION_TLS10_ONLY, TK_OK},
  };
  for (const Case& c : cases) {
    // The setting is not tied to a context, so it is in place before this case's client exists.
    // `TK_VERSION_TLS10_ONLY` is accepted below only because of it.
    ce::security::setLegacyProtocols(c.legacy);
    // OpenSSL 3 offers protocols before TLS 1.2 only at security level 0, so without this the old
    // servers could not complete a handshake.
    auto peer =
        startServer(server_, {"-naccept", "1", c.serverVersion, "-cipher", "DEFAULT@SECLEVEL=0"});
    Transport transport;
    testca::Socket socket = connect(*peer, transport);
    Client client(transport);
    trustRoot(client);
    ASSERT_EQ(TkSetProtocolVersion(client.get(), c.version), TK_OK) << c.name;
    int code = client.handshake();
    // Switched off as soon as the handshake is over and before its result is checked, so that the
    // setting does not reach the next case.
    ce::security::setLegacyProtocols(false);
    EXPECT_EQ(code, c.expected) << c.name << peer->output();
    // The refused server has no connection left to send over.
    if (code != TK_OK) continue;
    ASSERT_EQ(client.send("over " + std::string(c.serverVersion) + "\n"), TK_OK) << c.name;
    EXPECT_TRUE(peer->waitForOutput("over " + std::string(c.serverVersion))) << c.name;
  }
}

}  // namespace
