// The server side: against openssl s_client and against the layer's own
// client, with and without client certificates, step by step, and records
// as the receiving side sees them.
#include "support.h"

#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace seclinktest {
namespace {

using namespace seclink;

// Drives the server half of the TLS layer through its slot table and checks statuses, messages and
// delivered bytes. Each test calls listen() for a listening connection that carries policy and
// certificate, then passes it with a fresh connection to a handshake slot; the fresh one then
// holds the session for receive, send and close. Slots reach the peer through read and write
// callbacks plus a context pointer, so the same session can run over a socket first and an
// in-memory pipe later. The pipes let a test cut, count or alter records between the two ends.
TlsStatus acceptAll(const char16_t*, void*, TlsPolicy*) { return 0; }
// Fills the target callback that the handshake-then-SOCKS slot takes. It turns down whatever it is
// asked and leaves the address and port buffers untouched.
TlsStatus refuseTarget(const char*, uint16_t, char*, uint16_t*, void*) { return TLS_PROXY_REFUSED; }

class SeclinkServerTest : public LayerTest {
 protected:
  // The base set-up has to run first, because the steps after it use the inherited root_, device_
  // and table_. The root certificate also goes to a file, since openssl s_client can only be given
  // it by path, as -CAfile.
  void SetUp() override {
    LayerTest::SetUp();
    auto server = testca::issue(root_, testca::serverTemplate("server.test"));
    serverId_ = installServerCertificate(server);
    rootFile_ = (device_.folder() / "peers" / "root.pem").string();
    root_.writeCertificate(rootFile_);
  }
  void TearDown() override {
    if (listening_ != nullptr) table_.destroyConnection(listening_);
    // Policies go after the listening connection they were applied to, and before the base tears
    // down, because both are destroyed through the inherited table_.
    for (TlsPolicy* policy : policies_) table_.destroyPolicy(policy);
    LayerTest::TearDown();
  }
  // The listening connection with the server's certificate.
  TlsConnection* listen(uint32_t requireClientCertificate) {
    TlsPolicy* policy = table_.createPolicy();
    policies_.push_back(policy);
    EXPECT_EQ(table_.setProtocols(policy, TLS_PROTOCOL_TLS1, requireClientCertificate), 0u);
    EXPECT_EQ(table_.get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(
                  policy, serverId_.c_str()),
              0u);
    // Any client name passes, so a refusal in these tests comes from the certificate's issuer or
    // usage and not from its name.
    table_.setServerNameCheck(policy, acceptAll, nullptr);  // the server's check of a client's name
    listening_ = table_.createConnection();
    table_.applyPolicy(listening_, policy);
    return listening_;
  }
  // Makes a client policy that expects the given server name. The fixture keeps ownership: callers
  // apply the pointer and must not destroy it, since TearDown does.
  TlsPolicy* policy(const char* expected) {
    policies_.push_back(clientPolicy(expected));
    return policies_.back();
  }

  std::u16string serverId_;
  std::string rootFile_;
  // Stays null until listen() runs, which is how TearDown knows there is nothing to destroy.
  TlsConnection* listening_ = nullptr;
  std::vector<TlsPolicy*> policies_;
};

// A client on loopback that drips its first record (a fatal alert) a byte
// every 200 ms, over a transport that answers "nothing yet" at once: the
// server handshake (slots 8 and 10) pauses between its steps, growing the
// pause, instead of stepping again at once.
TEST_F(SeclinkServerTest, HandshakeWaitsOutAClientThatDrips) {
  TlsConnection* listening = listen(0);
  for (int slot : {TLS_SLOT_SERVER_HANDSHAKE, TLS_SLOT_SERVER_HANDSHAKE_THEN_SOCKS}) {
    SCOPED_TRACE(slot);
    // Seven bytes at one per 200 ms take more than a second to arrive, which leaves plenty of time
    // for a server that retries without pausing to run up far more reads than the bound allows.
    DrippingPeer client({21, 3, 3, 0, 2, 2, 40}, kAlertDripped, false);
    PollingTransport transport;
    transport.socket = testca::Socket::connectLoopback(client.port());
    TlsConnection* connection = table_.createConnection();
    // The two slots have different signatures, so each needs its own function type; the SOCKS one
    // takes the target callback before the context pointer. Calling a slot through the wrong type
    // would be undefined behaviour.
    TlsStatus status =
        slot == TLS_SLOT_SERVER_HANDSHAKE
            ? table_.get<TlsServerHandshakeFn>(slot)(listening, connection, PollingTransport::read,
                                                     PollingTransport::write, &transport)
            : table_.get<TlsSocksAcceptFn>(slot)(listening, connection, PollingTransport::read,
                                                 PollingTransport::write, refuseTarget, &transport);
    EXPECT_NE(status, 0u);
    // The status alone cannot show a busy loop, because the handshake fails either way. Counting
    // the reads does: pauses that grow keep the number low, while immediate retries would exceed
    // the bound.
    EXPECT_LE(transport.reads, dripReadBound(kAlertDripped));
    transport.socket = testca::Socket();  // the client sees the close and ends
    table_.destroyConnection(connection);
  }
}

TEST_F(SeclinkServerTest, AgainstOpensslClientWithAndWithoutClientCertificate) {
  auto client = testca::issue(root_, testca::clientTemplate("device client"));
  auto files = writeServer("client", client);
  // This root is neither written to rootFile_ nor installed anywhere in the test, so a certificate
  // issued under it has a valid signature but no trusted issuer.
  auto strangerRoot = testca::makeSelfSigned(testca::rootTemplate("Stranger Root"));
  auto stranger = testca::issue(strangerRoot, testca::clientTemplate("stranger"));
  auto strangerFiles = writeServer("stranger", stranger);
  struct Case {
    const char* name;
    uint32_t requireClientCertificate;
    // Null means s_client is started without -cert and -key, so it has no certificate to present
    // even when the server asks.
    const ServerFiles* certificate;
    TlsStatus status;
  };
  const Case kCases[] = {
      {"no client certificate asked", 0, nullptr, 0},
      {"client certificate asked and given", 1, &files, 0},
      {"client certificate asked, none given", 1, nullptr, TLS_FAILED},
      {"client certificate from an untrusted issuer", 1, &strangerFiles, TLS_UNTRUSTED},
  };
  for (const Case& c : kCases) {
    listen(c.requireClientCertificate);
    testca::Listener listener;
    // -verify_return_error makes s_client give up when the server's certificate fails verification
    // instead of carrying on, and -ign_eof keeps it running when its input ends.
    std::vector<std::string> arguments = {
        "s_client",    "-connect",    "127.0.0.1:" + std::to_string(listener.port()),
        "-CAfile",     rootFile_,     "-verify_return_error",
        "-servername", "server.test", "-ign_eof"};
    if (c.certificate != nullptr) {
      arguments.insert(arguments.end(),
                       {"-cert", c.certificate->certificate, "-key", c.certificate->key});
    }
    // The listener is already bound to its port, so s_client can connect before accept() below is
    // reached.
    testca::PeerProcess peer(arguments, false);
    SocketTransport transport;
    transport.socket = listener.accept();
    ASSERT_TRUE(transport.socket.valid()) << c.name;
    TlsConnection* connection = table_.createConnection();
    TlsStatus status = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
        listening_, connection, SocketTransport::read, SocketTransport::write, &transport);
    EXPECT_EQ(status, c.status) << c.name << ": " << table_.lastMessage(connection) << "\n"
                                << peer.output();
    if (status == 0) {
      // A completed handshake is not enough to set the flag: in the first case the status is 0 but
      // no certificate was asked for, so it must stay 0.
      EXPECT_EQ(connection->certificateVerified, c.certificate != nullptr ? 1u : 0u) << c.name;
      peer.writeInput("ping\n");
      // A receive may succeed without having delivered the text yet, so it is repeated until the
      // sink has collected "ping". Any status other than 0 ends the test, which keeps a failed
      // connection from looping.
      while (transport.received.find("ping") == std::string::npos) {
        ASSERT_EQ(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, SocketTransport::read,
                                                             SocketTransport::sink, &transport),
                  0u)
            << c.name;
      }
      transport.toSend = "pong\n";
      EXPECT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection, SocketTransport::source,
                                                     SocketTransport::write, &transport),
                0u);
      EXPECT_TRUE(peer.waitForOutput("pong")) << c.name << ": " << peer.output();
      // This is the client's own verdict on the server's certificate, checked against rootFile_,
      // so both directions of the authentication are covered.
      EXPECT_NE(peer.output().find("Verify return code: 0 (ok)"), std::string::npos)
          << peer.output();
      EXPECT_EQ(
          table_.get<TlsCloseFn>(TLS_SLOT_CLOSE)(connection, SocketTransport::write, &transport),
          0u);
    }
    if (c.status == TLS_UNTRUSTED) {
      EXPECT_EQ(table_.lastMessage(connection),
                "You have not chosen to trust \"Stranger Root\", the issuer of the server's "
                "security certificate.");
    }
    table_.destroyConnection(connection);
    table_.destroyConnection(listening_);
  }
}

// Own client and own server over a socket pair, the server on a thread.
struct Pair {
  testca::Socket clientSide, serverSide;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      clientSide = testca::Socket(fds[0]);
      serverSide = testca::Socket(fds[1]);
    }
  }
};

// The handshake runs over sockets; afterwards the same two connections go on over memory pipes,
// since each slot call names its transport anew. TLS ties every record to its place in the
// sequence, so the stages below depend on their order: a record that is skipped or read late would
// break the ones after it.
TEST_F(SeclinkServerTest, OwnClientAndServerThenRecordsAsTheyArrive) {
  auto clientIdentity = testca::issue(root_, testca::clientTemplate("device client"));
  clientIdentity.writeCertificateAndKey(userStore("MY") / "client.pem");
  // The context is needed only to work out the identifier under which the layer knows the
  // certificate, and is freed as soon as that is done.
  ce::PCCERT_CONTEXT probe = ce::CertCreateCertificateContext(
      ce::X509_ASN_ENCODING, clientIdentity.certificateDer().data(),
      static_cast<ce::DWORD>(clientIdentity.certificateDer().size()));
  std::u16string clientId = localCertificateId(probe);
  ce::CertFreeCertificateContext(probe);

  for (bool withClientCertificate : {false, true}) {
    SCOPED_TRACE(withClientCertificate ? "with client certificate" : "without client certificate");
    listen(withClientCertificate ? 1 : 0);
    Pair pair;
    SocketTransport clientTransport, serverTransport;
    clientTransport.socket = std::move(pair.clientSide);
    serverTransport.socket = std::move(pair.serverSide);
    TlsConnection* accepted = table_.createConnection();
    TlsStatus serverStatus = 99;
    int steps = 0;
    // The server needs its own thread because the client's handshake call below does not return
    // until the server has answered it.
    std::thread server([&] {
      // Step by step: 0 means "call again when data is there".
      while ((serverStatus = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE_STEP)(
                  listening_, accepted, SocketTransport::read, SocketTransport::write,
                  &serverTransport)) == 0) {
        ++steps;
      }
    });
    TlsPolicy* clientPolicy = policy("server.test");
    // The certificate is chosen on the policy, so this has to come before the policy is applied to
    // the connection.
    if (withClientCertificate) {
      EXPECT_EQ(table_.get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(
                    clientPolicy, clientId.c_str()),
                0u);
    }
    TlsConnection* client = table_.createConnection();
    table_.applyPolicy(client, clientPolicy);
    EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
                  client, SocketTransport::read, SocketTransport::write, &clientTransport),
              0u)
        << table_.lastMessage(client);
    // serverStatus and steps are plain variables written by the thread, so they may be read only
    // after the join. It also means the server has finished writing when the client's socket is
    // drained further down.
    server.join();
    EXPECT_EQ(serverStatus, TLS_SERVER_HANDSHAKE_COMPLETE) << table_.lastMessage(accepted);
    // At least one call must have returned 0 before the final one, which shows that the handshake
    // really was split into steps.
    EXPECT_GE(steps, 1);
    EXPECT_EQ(accepted->certificateVerified, withClientCertificate ? 1u : 0u);

    // Records from the client, caught on their way in a memory pipe.
    Pipe wire;
    // clientOut writes to the pipe that serverIn reads, so whatever send() puts on the wire waits
    // there until receive() fetches it, and the test can look at it in between.
    MemoryTransport clientOut, serverIn;
    clientOut.out = &wire;
    serverIn.in = &wire;
    auto send = [&](const std::string& text) {
      clientOut.toSend = text;
      return table_.get<TlsSendFn>(TLS_SLOT_SEND)(client, MemoryTransport::source,
                                                  MemoryTransport::write, &clientOut);
    };
    auto receive = [&] {
      return table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(accepted, MemoryTransport::read,
                                                        MemoryTransport::sink, &serverIn);
    };
    ASSERT_EQ(send("split record"), 0u);
    // Rounding up makes two reads enough for any size: 41 bytes give a limit of 21, so the reads
    // take 21 and 20. Rounded down to 20, a third read would be needed for the last byte.
    serverIn.readLimit = (wire.bytes.size() + 1) / 2;
    // Half a record cannot be authenticated, so nothing may reach the sink yet. The layer has to
    // keep the half it read, because the next call reads only the remainder.
    EXPECT_EQ(receive(), TLS_MORE_DATA);
    EXPECT_EQ(serverIn.received, "");
    EXPECT_EQ(receive(), 0u);
    EXPECT_EQ(serverIn.received, "split record");

    // With the limit lifted, a single read can take both of the records sent below. The layer must
    // then hold the second one back and deliver it on the next call without touching the
    // transport.
    serverIn.readLimit = SIZE_MAX;
    serverIn.received.clear();
    ASSERT_EQ(send("one"), 0u);
    ASSERT_EQ(send("two"), 0u);
    size_t readsBefore = serverIn.reads;
    EXPECT_EQ(receive(), 0u);
    EXPECT_EQ(serverIn.received, "one");
    EXPECT_EQ(receive(), 0u);
    EXPECT_EQ(serverIn.received, "onetwo");
    EXPECT_EQ(serverIn.reads, readsBefore + 1) << "the second record came from the first read";

    // What the server wrote after its last step (TLS 1.3 session tickets) is
    // all in the client's socket by now: the client reads it first, so the
    // records below arrive in order.
    Pipe tickets;
    for (;;) {
      uint8_t chunk[4096];
      // MSG_DONTWAIT makes recv fail once the socket is empty, which ends the loop; a blocking
      // call would wait forever, as the server sends nothing more here.
      ssize_t n = recv(clientTransport.socket.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      tickets.bytes.insert(tickets.bytes.end(), chunk, chunk + n);
    }
    MemoryTransport ticketReader;
    ticketReader.in = &tickets;
    while (!tickets.bytes.empty()) {
      ASSERT_EQ(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(client, MemoryTransport::read,
                                                           MemoryTransport::sink, &ticketReader),
                0u);
    }
    // Session tickets are handshake messages and not application data, so the client consumes them
    // without passing anything to the sink.
    EXPECT_EQ(ticketReader.received, "");

    // The server asks for new keys: the client takes the request in stride.
    Pipe renegotiation;
    MemoryTransport serverAsks, clientHears;
    serverAsks.out = &renegotiation;
    clientHears.in = &renegotiation;
    // serverAsks is given no incoming pipe: the slot only has to write its request and return,
    // without waiting for the client's answer.
    EXPECT_EQ(table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_RENEGOTIATE)(
                  listening_, accepted, MemoryTransport::read, MemoryTransport::write, &serverAsks),
              0u);
    EXPECT_FALSE(renegotiation.bytes.empty());
    while (!renegotiation.bytes.empty()) {
      ASSERT_EQ(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(client, MemoryTransport::read,
                                                           MemoryTransport::sink, &clientHears),
                0u);
    }
    EXPECT_EQ(clientHears.received, "");

    // The client's close reaches the server as the end of the session.
    EXPECT_EQ(table_.get<TlsCloseFn>(TLS_SLOT_CLOSE)(client, MemoryTransport::write, &clientOut),
              0u);
    // This status stands for a proper close message. A transport that simply runs dry gives
    // TLS_PEER_CLOSED_TRANSPORT instead, as the client in the half-hello test sees.
    EXPECT_EQ(receive(), TLS_PEER_CLOSED_SESSION);

    // A record from the server with one ciphertext byte flipped.
    Pipe back;
    MemoryTransport serverOut, clientIn;
    serverOut.out = &back;
    clientIn.in = &back;
    // The client's close ended only its own sending direction, so it can still receive. The intact
    // record goes first to show that keys and pipe work, which leaves the flipped bit as the only
    // reason for the next one to fail.
    serverOut.toSend = "intact";
    ASSERT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(accepted, MemoryTransport::source,
                                                   MemoryTransport::write, &serverOut),
              0u);
    ASSERT_EQ(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(client, MemoryTransport::read,
                                                         MemoryTransport::sink, &clientIn),
              0u);
    EXPECT_EQ(clientIn.received, "intact");
    serverOut.toSend = "tampered";
    ASSERT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(accepted, MemoryTransport::source,
                                                   MemoryTransport::write, &serverOut),
              0u);
    // The third byte from the end lies far behind the record header, so the length still matches
    // and the record arrives whole. Only its authentication can fail.
    back.bytes[back.bytes.size() - 3] ^= 0x10;
    TlsStatus status = table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(client, MemoryTransport::read,
                                                                  MemoryTransport::sink, &clientIn);
    EXPECT_EQ(status, TLS_TAMPERED);
    EXPECT_EQ(table_.lastMessage(client),
              "The cryptographic security of the SSL connection has been compromised.");

    // A close token that cannot be written is reported, not hidden.
    TlsStatus (*failingWrite)(const void*, uint32_t, void*) = [](const void*, uint32_t, void*) {
      return TlsStatus{7};
    };
    // The write callback's own status comes back as the result of the close, and the same 7
    // appears in the message.
    EXPECT_EQ(table_.get<TlsCloseFn>(TLS_SLOT_CLOSE)(accepted, failingWrite, nullptr), 7u);
    EXPECT_EQ(table_.lastMessage(accepted),
              "An unclassified SSL network error occurred. (error code: 7)");

    table_.destroyConnection(client);
    table_.destroyConnection(accepted);
    table_.destroyConnection(listening_);
  }
}

// Slot 14 asks the layer's own client for new keys: the client answers with
// its next record, and data keeps flowing both ways, again and again.
TEST_F(SeclinkServerTest, KeyUpdateAskedBySlot14KeepsBothDirections) {
  listen(0);
  Pair pair;
  SocketTransport clientTransport, serverTransport;
  clientTransport.socket = std::move(pair.clientSide);
  serverTransport.socket = std::move(pair.serverSide);
  TlsConnection* accepted = table_.createConnection();
  // Starts as a nonzero value, so the assertion after the join cannot pass unless the thread has
  // stored a real result.
  TlsStatus serverStatus = 99;
  std::thread server([&] {
    serverStatus = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
        listening_, accepted, SocketTransport::read, SocketTransport::write, &serverTransport);
  });
  TlsConnection* client = table_.createConnection();
  table_.applyPolicy(client, policy("server.test"));
  ASSERT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
                client, SocketTransport::read, SocketTransport::write, &clientTransport),
            0u)
      << table_.lastMessage(client);
  server.join();
  // This slot runs the whole handshake in one call and reports success as 0, unlike the step slot,
  // where 0 means unfinished and completion has a status of its own.
  ASSERT_EQ(serverStatus, 0u) << table_.lastMessage(accepted);

  auto send = [&](TlsConnection* from, SocketTransport& transport, const std::string& text) {
    transport.toSend = text;
    return table_.get<TlsSendFn>(TLS_SLOT_SEND)(from, SocketTransport::source,
                                                SocketTransport::write, &transport);
  };
  // Tries at most 20 receives, because key requests and tickets can come ahead of the text and
  // yield no data themselves. TLS_MORE_DATA counts as progress; any other nonzero status fails at
  // once.
  auto receiveUntil = [&](TlsConnection* at, SocketTransport& transport, const std::string& text) {
    for (int i = 0; i < 20 && transport.received.find(text) == std::string::npos; ++i) {
      TlsStatus status = table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(
          at, SocketTransport::read, SocketTransport::sink, &transport);
      if (status != 0 && status != TLS_MORE_DATA) return false;
    }
    return transport.received.find(text) != std::string::npos;
  };
  ASSERT_EQ(send(accepted, serverTransport, "hello\n"), 0u);
  ASSERT_TRUE(receiveUntil(client, clientTransport, "hello\n"));  // the tickets go first
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(
        table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_RENEGOTIATE)(
            listening_, accepted, SocketTransport::read, SocketTransport::write, &serverTransport),
        0u);
    // The round number matters because received is never cleared. With the same text each time,
    // round 1 would find the line left from round 0 and return without receiving anything.
    std::string down = "down " + std::to_string(round) + "\n";
    ASSERT_EQ(send(accepted, serverTransport, down), 0u) << table_.lastMessage(accepted);
    ASSERT_TRUE(receiveUntil(client, clientTransport, down)) << table_.lastMessage(client);
    std::string up = "up " + std::to_string(round) + "\n";
    // The client's answer to the key request travels with this send, so the server has to process
    // it before it can read the text. Waiting for that text ensures the exchange is finished
    // before the next round asks again.
    ASSERT_EQ(send(client, clientTransport, up), 0u) << table_.lastMessage(client);
    EXPECT_TRUE(receiveUntil(accepted, serverTransport, up)) << table_.lastMessage(accepted);
  }
  table_.destroyConnection(client);
  table_.destroyConnection(accepted);
}

// A client that presents a cross-signed mesh: the layer's own search of it
// ends within a fixed number of signature checks.
TEST_F(SeclinkServerTest, CrossSignedMeshFromTheClientIsJudgedWithinABound) {
  // The mesh has its own issuers, none of which the test installs as trusted, so the search can
  // find no accepted path and has to give up by itself.
  Mesh mesh = makeMesh(5, testca::clientTemplate("mesh client"));
  auto files = writeServer("mesh", mesh.leaf, mesh.sent());
  listen(1);
  testca::Listener listener;
  testca::PeerProcess peer({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                            "-CAfile", rootFile_, "-servername", "server.test", "-ign_eof", "-cert",
                            files.certificate, "-key", files.key, "-cert_chain", files.chain},
                           false);
  SocketTransport transport;
  transport.socket = listener.accept();
  ASSERT_TRUE(transport.socket.valid());
  TlsConnection* connection = table_.createConnection();
  // Created only now, after the mesh has been built, to count the checks of the handshake. The
  // s_client peer is a separate process, so its own checks do not enter the count.
  SignatureCheckCounter counter;
  TlsStatus status = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
      listening_, connection, SocketTransport::read, SocketTransport::write, &transport);
  EXPECT_EQ(status, TLS_UNTRUSTED) << table_.lastMessage(connection) << "\n" << peer.output();
  // Without this lower limit the bound below would also hold if no signature had been checked at
  // all.
  EXPECT_GT(SignatureCheckCounter::count(), 0);
  EXPECT_LE(SignatureCheckCounter::count(), kMaxSignatureChecks);
  EXPECT_EQ(table_.lastMessage(connection),
            "You have not chosen to trust \"Mesh A\", the issuer of the server's security "
            "certificate.");
  table_.destroyConnection(connection);
}

// Client certificates the layer refuses after the provider let the handshake
// end: the refusal names the reason, and what the client then sends is not
// delivered.
TEST_F(SeclinkServerTest, RefusedClientCertificateDeliversNothing) {
  auto strangerRoot = testca::makeSelfSigned(testca::rootTemplate("Stranger Root"));
  testca::CertTemplate unreadable = testca::clientTemplate("unreadable usage");
  // The template's regular key usage is removed first, so that the malformed extension is the only
  // one with that identifier in the certificate.
  unreadable.keyUsage.reset();
  unreadable.rawExtensions = {{"2.5.29.15", {0x05, 0x00}}};  // a NULL, not a BIT STRING
  struct Case {
    const char* name;
    testca::Identity certificate;
    // Both cases end with the same status, so the message is what tells an untrusted issuer from
    // an unsuitable key usage.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", testca::issue(strangerRoot, testca::clientTemplate("stranger")),
       "You have not chosen to trust \"Stranger Root\", the issuer of the server's security "
       "certificate."},
      {"unreadable key usage", testca::issue(root_, unreadable),
       "The security certificate \"unreadable usage\" is not suitable for use in SSL "
       "connections.  Reason: Unsuitable Key Usage field."},
  };
  for (const Case& c : cases) {
    auto files = writeServer("refused-client", c.certificate);
    listen(1);
    testca::Listener listener;
    testca::PeerProcess peer(
        {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile",
         rootFile_, "-servername", "server.test", "-ign_eof", "-cert", files.certificate, "-key",
         files.key},
        false);
    SocketTransport transport;
    transport.socket = listener.accept();
    ASSERT_TRUE(transport.socket.valid()) << c.name;
    TlsConnection* connection = table_.createConnection();
    EXPECT_EQ(
        table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
            listening_, connection, SocketTransport::read, SocketTransport::write, &transport),
        TLS_UNTRUSTED)
        << c.name << "\n"
        << peer.output();
    peer.writeInput("from a refused client\n");
    // Waits up to 20 seconds until the socket has something to read. Otherwise an empty result
    // could merely mean that the client's bytes had not arrived yet.
    pollfd readable{transport.socket.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 20000), 1) << c.name;
    EXPECT_NE(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, SocketTransport::read,
                                                         SocketTransport::sink, &transport),
              0u)
        << c.name;
    EXPECT_EQ(transport.received, "") << c.name;
    // Read after the failed receive on purpose: that call must not replace the original reason for
    // the refusal.
    EXPECT_EQ(table_.lastMessage(connection), c.message) << c.name;
    table_.destroyConnection(connection);
    table_.destroyConnection(listening_);
  }
}

TEST_F(SeclinkServerTest, StepWithHalfAClientHelloWaitsForTheRest) {
  // The layer's client writes its hello and then finds the transport closed.
  Pipe toServer, toClient;
  MemoryTransport clientSide;
  // toClient is still empty, so the client's first read finds no answer and the handshake ends.
  // Its complete hello stays behind in toServer for the server to read.
  clientSide.in = &toClient;
  clientSide.out = &toServer;
  TlsConnection* client = table_.createConnection();
  table_.applyPolicy(client, policy("server.test"));
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(client, MemoryTransport::read,
                                                           MemoryTransport::write, &clientSide),
            TLS_PEER_CLOSED_TRANSPORT);
  EXPECT_EQ(table_.lastMessage(client),
            "Attempted to connect using the (TLS V1.0) protocol(s).  The server rejected the "
            "connection.");
  table_.destroyConnection(client);
  // Makes sure there is a hello long enough to cut in two; the rest of the test would mean nothing
  // without it.
  ASSERT_GT(toServer.bytes.size(), 100u);

  listen(0);
  TlsConnection* accepted = table_.createConnection();
  MemoryTransport serverSide;
  serverSide.in = &toServer;
  serverSide.out = &toClient;
  // The first read gets half, rounded down: of 301 bytes it takes 150, and the 151 left over come
  // with the second step once the limit is lifted.
  serverSide.readLimit = toServer.bytes.size() / 2;
  auto step = table_.get<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE_STEP);
  EXPECT_EQ(step(listening_, accepted, MemoryTransport::read, MemoryTransport::write, &serverSide),
            0u);
  EXPECT_TRUE(toClient.bytes.empty());
  // One read per step shows that the call returns to its caller when data runs short instead of
  // reading on by itself.
  EXPECT_EQ(serverSide.reads, 1u);
  serverSide.readLimit = SIZE_MAX;
  // The result is 0 again because the server has now answered but still needs the client's next
  // messages. The output in toClient is what sets this step apart from the first.
  EXPECT_EQ(step(listening_, accepted, MemoryTransport::read, MemoryTransport::write, &serverSide),
            0u);
  EXPECT_EQ(serverSide.reads, 2u);
  EXPECT_FALSE(toClient.bytes.empty()) << "the server's first flight";
  table_.destroyConnection(accepted);
}

}  // namespace
}  // namespace seclinktest
