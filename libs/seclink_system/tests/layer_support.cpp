// Test support shared by both builds of the TLS layer.
#include "layer_support.h"

#include <ce/registry.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace seclinktest {
namespace {

// Hands out the transport's pending plaintext.
template <typename Transport>
TlsStatus produce(void* buffer, uint32_t capacity, uint32_t* produced, void* reference) {
  // The reference is the opaque pointer the layer hands back to its callbacks; it has to be the
  // Transport this template was instantiated for, since the cast checks nothing.
  auto* transport = static_cast<Transport*>(reference);
  size_t n = std::min<size_t>(capacity, transport->toSend.size());
  std::memcpy(buffer, transport->toSend.data(), n);
  // What was handed out leaves the queue, so a long text drains over several calls: 10 pending
  // bytes with a capacity of 4 go out as 4, 4 and 2. After that the call reports 0 bytes and still
  // TLS_OK.
  transport->toSend.erase(0, n);
  *produced = static_cast<uint32_t>(n);
  return TLS_OK;
}

// Keeps the plaintext the layer delivers.
template <typename Transport>
TlsStatus keep(const void* buffer, uint32_t length, void* reference) {
  // An empty delivery is skipped before the buffer is looked at, so the pointer does not matter
  // when the length is 0.
  if (length > 0)
    static_cast<Transport*>(reference)->received.append(static_cast<const char*>(buffer), length);
  return TLS_OK;
}

}  // namespace

// Fills a table in patterned memory for each size and then checks three regions: the bytes past
// the size, the whole slots inside it, and a trailing part of a slot. The size of a fill must not
// exceed kRoom slots, which is 640 bytes with 8-byte pointers, because the checks index the same
// memory.
void expectTableFills(const std::vector<int>& filledSlots, const std::vector<TableFill>& fills) {
  constexpr size_t kSlot = sizeof(void*);
  constexpr size_t kRoom = 80;  // slots of room, more than any build has
  for (const TableFill& c : fills) {
    // The pattern is neither zero nor a cleared byte, so a byte left alone, a slot set to null and
    // a slot set to a function can be told apart.
    std::vector<unsigned char> memory(kRoom * kSlot, 0xAB);
    EXPECT_EQ(initialiseBufferedSECLINKFunctionTable(memory.data(), c.size), 0u) << c.name;
    for (size_t byte = c.size; byte < memory.size(); ++byte) {
      // A fatal assertion returns from the whole function, so the first byte touched beyond the
      // size also ends the check of the fills that follow.
      ASSERT_EQ(memory[byte], 0xAB)
          << c.name << ": byte " << byte << " beyond the size was touched";
    }
    // Visits the slots that fit completely. With 8-byte slots and a size of 20, slots 0 and 1 are
    // checked, because slot 2 would end at byte 24; bytes 16 to 19 are left to the last loop.
    for (int slot = 0; static_cast<size_t>(slot + 1) * kSlot <= c.size; ++slot) {
      void* value = nullptr;
      // The memory is a plain byte array, so the pointer is copied out rather than read through a
      // cast.
      std::memcpy(&value, memory.data() + static_cast<size_t>(slot) * kSlot, sizeof value);
      bool filled = std::find(filledSlots.begin(), filledSlots.end(), slot) != filledSlots.end();
      // Works in both directions: a listed slot below slotsWritten must hold a pointer, and any
      // other slot must read as null. A slot still holding the 0xAB pattern is not null and fails
      // where null is expected.
      EXPECT_EQ(value != nullptr, slot < c.slotsWritten && filled) << c.name << ": slot " << slot;
    }
    for (size_t byte = (c.size / kSlot) * kSlot; byte < c.size; ++byte) {
      EXPECT_EQ(memory[byte], 0) << c.name << ": partial slot bytes are cleared";
    }
  }
}

// The layer's callbacks are static functions, so the transport arrives through the reference. The
// count is stored whatever the status is, and n starts at 0 so that it has a value even when the
// read fails.
TlsStatus SocketTransport::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* transport = static_cast<SocketTransport*>(reference);
  size_t n = 0;
  TlsStatus status = transport->socket.readSome(buffer, capacity, n);
  *got = static_cast<uint32_t>(n);
  return status;
}

// Writes block until the whole length is out or the socket fails; the layer is not told of a
// partial write.
TlsStatus SocketTransport::write(const void* buffer, uint32_t length, void* reference) {
  return static_cast<SocketTransport*>(reference)->socket.writeAll(buffer, length);
}

TlsStatus SocketTransport::source(void* buffer, uint32_t capacity, uint32_t* produced,
                                  void* reference) {
  return produce<SocketTransport>(buffer, capacity, produced, reference);
}

TlsStatus SocketTransport::sink(const void* buffer, uint32_t length, void* reference) {
  return keep<SocketTransport>(buffer, length, reference);
}

TlsStatus MemoryTransport::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* transport = static_cast<MemoryTransport*>(reference);
  // Counted before the pipe is examined, so a read that finds it empty is part of the number too.
  ++transport->reads;
  Pipe& pipe = *transport->in;
  // A memory pipe cannot wait for more, so running dry is reported as the peer having closed the
  // transport. Whatever the layer is to read must be in the pipe before it asks.
  if (pipe.bytes.empty()) return TLS_PEER_CLOSED_TRANSPORT;
  // The readLimit lets a test feed records in fragments: with 50 bytes in the pipe, a capacity of
  // 100 and a limit of 1, the layer gets a single byte per call.
  size_t n = std::min({static_cast<size_t>(capacity), pipe.bytes.size(), transport->readLimit});
  std::copy(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n),
            static_cast<uint8_t*>(buffer));
  pipe.bytes.erase(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  *got = static_cast<uint32_t>(n);
  return TLS_OK;
}

TlsStatus MemoryTransport::write(const void* buffer, uint32_t length, void* reference) {
  auto* transport = static_cast<MemoryTransport*>(reference);
  // The closed flag of the outgoing pipe is what makes a write fail; otherwise the bytes are
  // appended in full behind those not yet read.
  if (transport->out->closed) return TLS_PEER_CLOSED_TRANSPORT;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  transport->out->bytes.insert(transport->out->bytes.end(), bytes, bytes + length);
  return TLS_OK;
}

TlsStatus MemoryTransport::source(void* buffer, uint32_t capacity, uint32_t* produced,
                                  void* reference) {
  return produce<MemoryTransport>(buffer, capacity, produced, reference);
}

TlsStatus MemoryTransport::sink(const void* buffer, uint32_t length, void* reference) {
  return keep<MemoryTransport>(buffer, length, reference);
}

// Writes the PEM files that startServer passes on the command line. The file names derive from the
// name alone, so a second call with the same folder and name overwrites the first one's files.
ServerFiles writeServerFiles(const std::filesystem::path& folder, const std::string& name,
                             const testca::Identity& leaf,
                             const std::vector<const testca::Identity*>& chain) {
  ServerFiles files;
  files.certificate = (folder / (name + ".pem")).string();
  files.key = (folder / (name + ".key")).string();
  leaf.writeCertificate(files.certificate);
  leaf.writeKey(files.key);
  // Without a chain no file is written and files.chain stays empty, which startServer takes as the
  // sign to leave out its chain option.
  if (!chain.empty()) {
    std::string text;
    // The certificates are joined in the caller's order. The tests that send a dead end ahead of
    // the usable path depend on that order being kept.
    for (const testca::Identity* identity : chain) text += identity->certificatePem();
    files.chain = (folder / (name + "-chain.pem")).string();
    testca::writeText(files.chain, text);
  }
  return files;
}

std::unique_ptr<testca::PeerProcess> startServer(const ServerFiles& files,
                                                 const std::vector<std::string>& extra) {
  // Port 0 lets the system choose a free port, which callers then ask of the returned process.
  // With -rev the server answers each line reversed, the behaviour echoReversed relies on.
  std::vector<std::string> arguments = {"s_server",        "-accept", "127.0.0.1:0", "-cert",
                                        files.certificate, "-key",    files.key,     "-rev"};
  if (!files.chain.empty()) {
    arguments.push_back("-cert_chain");
    arguments.push_back(files.chain);
  }
  // The caller's options come last, after the fixed ones, so a test can add a protocol version or
  // a cipher list.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<testca::PeerProcess>(arguments, true);
}

// Takes the template by value and returns the changed copy. Days become seconds, so -3 and -1 give
// -259200 and -86400; faultyPaths uses that pair for an expired certificate, and 1 and 2 for one
// not yet valid.
testca::CertTemplate validBetween(testca::CertTemplate shape, int firstDay, int lastDay) {
  constexpr int64_t kDay = 86400;
  shape.notBefore = firstDay * kDay;
  shape.notAfter = lastDay * kDay;
  return shape;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The last two numbers of a row are the key bits and the record overhead. The overheads
// add up from the record formats: 5 header, 1 content type and 16 tag bytes make 22 in TLS 1.3; 5
// header, 8 explicit nonce and 16 tag bytes make 29 for AES-GCM in TLS 1.2; ChaCha20 sends no
// nonce, leaving 21.
const std::vector<ValidServer>& validServers() {
  static const std::vector<ValidServer> servers = {
      {"ECDSA, TLS 1.3", testca::KeyType::Ec256, {}, 128, 22},
      {"RSA, TLS 1.2, AES-256-GCM",
       testca::KeyType::Rsa2048,
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       256,
       29},
      {"ECDSA, TLS 1.2, ChaCha20",
       testca::KeyType::Ec256,
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       256,
       21},
  };
  return servers;
}

// The name is fixed to server.test, so clients must expect that host; the row decides the key
// type, which has to suit the cipher its options select.
testca::Identity issueValidServer(const testca::Identity& root, const ValidServer& server) {
  testca::CertTemplate shape = testca::serverTemplate("server.test");
  shape.key = server.key;
  return testca::issue(root, shape);
}

// Expects a finished handshake with a server started by startServer. The echo comes first because
// it proves that both directions decrypt: "hello seclink" has to return as "knilces olleh". The
// server's own output is attached to a failure to show its side.
void expectEstablished(const TableBase& table, TlsConnection* connection,
                       SocketTransport& transport, const ValidServer& server,
                       const testca::PeerProcess& peer) {
  EXPECT_TRUE(echoReversed(table, connection, transport, "hello seclink"))
      << server.name << ": " << peer.output();
  EXPECT_EQ(table.get<TlsGetKeyBitsFn>(TLS_SLOT_GET_KEY_BITS)(connection), server.keyBits)
      << server.name;
  EXPECT_EQ(table.get<TlsGetRecordOverheadFn>(TLS_SLOT_GET_RECORD_OVERHEAD)(connection),
            server.overhead)
      << server.name;
}

// The pointers lead into the mesh's own vector, so they hold while the mesh exists and its
// certificates are not changed. The leaf and the two roots are not among them.
std::vector<const testca::Identity*> Mesh::sent() const {
  std::vector<const testca::Identity*> out;
  for (const testca::Identity& identity : certificates) out.push_back(&identity);
  return out;
}

// Builds two authorities that certify each other n times, with a leaf issued by A. For n = 3 there
// are 6 certificates: the leaf's issuer A has 3 certificates signed by B, and B has 3 signed by A,
// so a path search meets 9 combinations after two steps and can go round in circles. With n = 0
// there are no intermediates.
Mesh makeMesh(int n, const testca::CertTemplate& leafShape) {
  auto a = testca::makeSelfSigned(testca::rootTemplate("Mesh A"));
  auto b = testca::makeSelfSigned(testca::rootTemplate("Mesh B"));
  Mesh mesh;
  for (int i = 0; i < n; ++i) {
    mesh.certificates.push_back(testca::crossSign(b, a, testca::intermediateTemplate("Mesh A")));
    mesh.certificates.push_back(testca::crossSign(a, b, testca::intermediateTemplate("Mesh B")));
  }
  mesh.leaf = testca::issue(a, leafShape);
  mesh.rootA = a;
  mesh.rootB = b;
  return mesh;
}

// Makes two intermediates with one name and one key, so the leaf's signature verifies under both,
// though just one of them leads to the given root. The dead end is made first because the
// cross-signed twin takes its key from it.
SharedKeyIntermediates makeSharedKeyIntermediates(const testca::Identity& root) {
  SharedKeyIntermediates made;
  made.untrustedRoot = testca::makeSelfSigned(testca::rootTemplate("Untrusted Root"));
  made.deadEnd = testca::issue(made.untrustedRoot, testca::intermediateTemplate("Shared CA"));
  made.trustedPath =
      testca::crossSign(root, made.deadEnd, testca::intermediateTemplate("Shared CA"));
  made.leaf = testca::issue(made.deadEnd, testca::serverTemplate("server.test"));
  return made;
}

// Replaces both the connection and the transport of the caller, who owns the new ones afterwards
// and can go on sending over them. Passing the previous connection back in is how a test
// reconnects; a null connection means there is none to destroy.
HandshakeResult handshakeOverLoopback(const TableBase& table, TlsConnection*& connection,
                                      std::unique_ptr<SocketTransport>& transport, uint16_t port,
                                      TlsPolicy* policy, bool peerId) {
  constexpr uint32_t kLoopback = 0x7F000001;
  // The old connection is destroyed while the transport it ran over still exists; the next line
  // would otherwise take that transport away first.
  if (connection != nullptr) table.destroyConnection(connection);
  transport = std::make_unique<SocketTransport>();
  transport->socket = testca::Socket::connectLoopback(port);
  connection = table.createConnection();
  // A non-fatal check, since the fatal assertions of GoogleTest can be used only in functions that
  // return void.
  EXPECT_EQ(table.applyPolicy(connection, policy), 0u);
  if (peerId) table.setPeerId(connection, kLoopback, port);
  TlsStatus status = table.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
      connection, SocketTransport::read, SocketTransport::write, transport.get());
  return {status, status != 0 ? table.lastMessage(connection) : std::string()};
}

// Sends the text, then receives until the expected text has turned up. The received buffer is
// searched as a whole and is not cleared here, so text from an earlier call counts as well;
// successive calls on one transport need different expected texts.
bool sendAndAwait(const TableBase& table, TlsConnection* connection, SocketTransport& transport,
                  const std::string& text, const std::string& expected) {
  // Replaces anything still pending. The source callback then drains this string during the send.
  transport.toSend = text;
  if (table.get<TlsSendFn>(TLS_SLOT_SEND)(connection, SocketTransport::source,
                                          SocketTransport::write, &transport) != 0) {
    return false;
  }
  // Each receive waits on the socket for a record; the bound only stops a
  // peer that keeps sending something else.
  for (int i = 0; i < 100 && transport.received.find(expected) == std::string::npos; ++i) {
    TlsStatus status = table.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, SocketTransport::read,
                                                                 SocketTransport::sink, &transport);
    // TLS_MORE_DATA is an ordinary result here and leads to another receive; any other non-zero
    // status gives up at once.
    if (status != 0 && status != TLS_MORE_DATA) return false;
  }
  return transport.received.find(expected) != std::string::npos;
}

bool echoReversed(const TableBase& table, TlsConnection* connection, SocketTransport& transport,
                  const std::string& line) {
  // The server reverses line by line, so the newline is needed to get an answer at all. The
  // expected text leaves it out, which lets the match succeed wherever the line end falls in the
  // reply.
  return sendAndAwait(table, connection, transport, line + "\n",
                      std::string(line.rbegin(), line.rend()));
}

// The slot is a parameter because the plain SOCKS entry and the one that performs a TLS handshake
// first share one signature. The transport's socket is replaced, so a transport can be reused for
// a new attempt.
TlsStatus socksOverLoopback(const TableBase& table, int slot, TlsConnection* connection,
                            SocketTransport& transport, uint16_t port, const char* host,
                            uint16_t targetPort) {
  transport.socket = testca::Socket::connectLoopback(port);
  return table.get<TlsSocksConnectFn>(slot)(connection, SocketTransport::read,
                                            SocketTransport::write, &transport, host, targetPort);
}

namespace {

// Slot 6 through the proxy at `proxyPort` to `port` on this machine.
TlsStatus socksToThisMachine(const TableBase& table, TlsConnection* client,
                             SocketTransport& transport, uint16_t proxyPort, uint16_t port) {
  // The target is given as an address literal here, while expectTlsThroughProxy passes the name
  // localhost.
  return socksOverLoopback(table, TLS_SLOT_SOCKS_CONNECT, client, transport, proxyPort, "127.0.0.1",
                           port);
}

}  // namespace

// After the SOCKS exchange the test leaves the layer out and talks over the raw socket. That works
// only if the layer has read exactly the proxy's reply and swallowed none of the bytes that follow
// it.
void expectPlainThroughProxy(const TableBase& table, TlsConnection* client, uint16_t proxyPort,
                             uint16_t echoPort, const std::string& greeting) {
  SocketTransport transport;
  EXPECT_EQ(socksToThisMachine(table, client, transport, proxyPort, echoPort), 0u)
      << table.lastMessage(client);
  if (!greeting.empty()) {
    // The comparison is exact, so nothing may come before or after the greeting. It has to be read
    // before the ping is sent, or the echo could arrive in the same read.
    EXPECT_EQ(readUntil(transport.socket, greeting), greeting);
  }
  transport.socket.writeAll("ping\n", 5);
  EXPECT_EQ(readUntil(transport.socket, "ping\n"), "ping\n");
}

// The layer first handshakes with the TLS terminator and then runs SOCKS inside that session, so
// the traffic afterwards must go through sendAndAwait and not over the socket directly. The
// transport is local, which means the client cannot be used for traffic once this returns.
void expectTlsThroughProxy(const TableBase& table, TlsConnection* client, uint16_t terminatorPort,
                           uint16_t echoPort, const std::string& greeting) {
  SocketTransport tls;
  EXPECT_EQ(socksOverLoopback(table, TLS_SLOT_HANDSHAKE_THEN_SOCKS, client, tls, terminatorPort,
                              "localhost", echoPort),
            0u)
      << table.lastMessage(client);
  if (!greeting.empty()) {
    EXPECT_TRUE(sendAndAwait(table, client, tls, greeting, greeting));
  }
  EXPECT_TRUE(
      sendAndAwait(table, client, tls, "through TLS and SOCKS\n", "through TLS and SOCKS\n"));
  // Ends the sending direction while the socket is still open, so the far side reads an end of
  // stream.
  tls.socket.shutdownWrite();
}

// In SOCKS 5 the method is agreed before the request is sent, so a refusal at that point means the
// target is never contacted and nothing needs to listen on port 80.
void expectProxyWantingAUserRefused(const TableBase& table, TlsConnection* client,
                                    uint16_t proxyPort, const std::string& message) {
  SocketTransport transport;
  EXPECT_EQ(socksToThisMachine(table, client, transport, proxyPort, 80), TLS_PROXY_NO_METHOD);
  EXPECT_EQ(table.lastMessage(client), message);
}

// Unlike SocketTransport::read this does not block when no data is there: it answers TLS_OK with 0
// bytes, and the layer must ask again. The reads counter therefore shows how often the layer
// polled, which the drip tests return as part of their outcome.
TlsStatus PollingTransport::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* transport = static_cast<PollingTransport*>(reference);
  ++transport->reads;
  *got = 0;
  // The timeout of 0 makes poll return at once. A closed connection also counts as an event, so it
  // falls through to readSome, and a poll error does too; the status then comes from the socket.
  pollfd readable{transport->socket.fd(), POLLIN, 0};
  if (::poll(&readable, 1, 0) == 0) return TLS_OK;  // nothing yet
  size_t n = 0;
  TlsStatus status = transport->socket.readSome(buffer, capacity, n);
  *got = static_cast<uint32_t>(n);
  return status;
}

// Writing is blocking, as in SocketTransport; reading is the direction that can come up empty.
TlsStatus PollingTransport::write(const void* buffer, uint32_t length, void* reference) {
  return static_cast<PollingTransport*>(reference)->socket.writeAll(buffer, length);
}

// A fixed script is wrapped as an answer that ignores what the client sent, so both constructors
// share start.
DrippingPeer::DrippingPeer(std::vector<uint8_t> script, size_t dripped, bool awaitClient,
                           std::chrono::milliseconds interval) {
  start([script = std::move(script)](const std::vector<uint8_t>&) { return script; }, dripped,
        awaitClient, interval);
}

// Sends the computed answer in one piece, with nothing dripped. It waits for the client's first
// record because the answer is derived from it, as with serverFlight.
DrippingPeer::DrippingPeer(Answer answer) {
  start(std::move(answer), 0, true, std::chrono::milliseconds(0));
}

// Serves one connection on a thread: optionally read the client's first record, send the first
// bytes singly, send the rest at once, then read until the client closes. Because of that last
// step the client's socket must be closed before this object is destroyed, or the join in the
// destructor would wait for it.
void DrippingPeer::start(Answer answer, size_t dripped, bool awaitClient,
                         std::chrono::milliseconds interval) {
  thread_ = std::thread([this, answer = std::move(answer), dripped, awaitClient, interval] {
    testca::Socket client = listener_.accept();
    if (!client.valid()) return;
    char buffer[16384];
    size_t got = 0;
    std::vector<uint8_t> first;
    // The client's first record: its header, then as many bytes as it says.
    while (awaitClient &&
           (first.size() < 5 || first.size() < 5 + size_t(first[3] << 8 | first[4]))) {
      // A client that closes early ends the thread here. Reads can bring more than the record
      // asked for, so the vector handed to the answer may run past its end. The length is
      // big-endian: header bytes 2 and 0 mean 512, so reading goes on until 517 bytes are there.
      if (client.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;
      first.insert(first.end(), buffer, buffer + got);
    }
    std::vector<uint8_t> script = answer(first);
    size_t sent = 0;
    // A drip count larger than the script is cut to its length.
    for (; sent < std::min(dripped, script.size()); ++sent) {
      // The pause lies between bytes and not before the first one: with 3 dripped bytes and 50 ms
      // they leave at about 0, 50 and 100 ms, and the remainder follows the third without a pause.
      if (sent > 0) std::this_thread::sleep_for(interval);
      if (client.writeAll(&script[sent], 1) != 0) return;
    }
    if (sent < script.size() && client.writeAll(&script[sent], script.size() - sent) != 0) return;
    // Closing a socket that still has unread input can make TCP reset the connection and discard
    // data already sent. Reading to the client's close keeps the script deliverable.
    while (client.readSome(buffer, sizeof buffer, got) == 0 && got > 0) {}
  });
}

namespace {

// Whether a handshake record holds a ServerHelloDone message.
bool holdsServerHelloDone(const std::vector<uint8_t>& record) {
  // Content type 22 is handshake. The record must contain its full 5-byte header, which the caller
  // ensures by passing whole records.
  if (record[0] != 22) return false;
  // Walks the messages that share the record: one type byte, three length bytes, then the body. An
  // empty ServerHelloDone is 14 0 0 0, so at offset 5 it just fits a 9-byte record. A message
  // reaching past the end moves the offset beyond the record and stops the loop.
  for (size_t at = 5; at + 4 <= record.size();
       at += 4 + (size_t{record[at + 1]} << 16 | size_t{record[at + 2]} << 8 | record[at + 3])) {
    if (record[at] == 14) return true;
  }
  return false;
}

}  // namespace

// Relays between one client and the server until the server's ServerHelloDone passes, then sends
// the client a fatal alert, either after that record or instead of it. The thread uses the
// listener of this object, so the destructor has to join it before the members go.
AlertingMiddle::AlertingMiddle(uint16_t serverPort, uint8_t alert, bool inPlaceOfServerHelloDone,
                               std::chrono::milliseconds hold) {
  thread_ = std::thread([this, serverPort, alert, inPlaceOfServerHelloDone, hold] {
    testca::Socket client = listener_.accept();
    if (!client.valid()) return;
    testca::Socket server = testca::Socket::connectLoopback(serverPort);
    std::vector<uint8_t> fromServer;
    char buffer[16384];
    size_t got = 0;
    bool alerted = false;
    // The hold is counted from the accepted connection and limits the whole relay, not just the
    // time after the alert.
    auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
      // After the alert the server's data is no longer asked for. Poll can still report a hang-up
      // or an error for a descriptor with no requested events, which is why the alerted flag is
      // tested again before the server is read.
      pollfd fds[2] = {{client.fd(), POLLIN, 0},
                       {server.fd(), static_cast<short>(alerted ? 0 : POLLIN), 0}};
      // The 100 ms limit brings the loop back to its deadline when neither side has anything to
      // say.
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) {
        if (client.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;  // closed
        // After the alert the client's bytes are read and dropped. Reading has to go on because it
        // is how the client's close is noticed.
        if (!alerted) server.writeAll(buffer, got);
      }
      if (alerted || fds[1].revents == 0) continue;
      if (server.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;
      // A read may end in the middle of a record or contain several, so the bytes are collected
      // and cut into records below.
      fromServer.insert(fromServer.end(), buffer, buffer + got);
      // Whole records, one by one.
      while (!alerted && fromServer.size() >= 5) {
        // The big-endian length does not include the header: length bytes 0 and 4 give a record of
        // 9 bytes.
        size_t size = 5 + (size_t{fromServer[3]} << 8 | fromServer[4]);
        if (fromServer.size() < size) break;
        std::vector<uint8_t> record(fromServer.begin(), fromServer.begin() + size);
        // The record was copied out first, so it can be removed from the front and the next header
        // then starts at index 0.
        fromServer.erase(fromServer.begin(), fromServer.begin() + size);
        alerted = holdsServerHelloDone(record);
        // When the alert replaces ServerHelloDone, the whole record is withheld, together with any
        // other message packed into it. Records before it have already been passed on.
        if (!alerted || !inPlaceOfServerHelloDone) client.writeAll(record.data(), record.size());
        if (alerted) {
          // An alert record: type 21, version 3.3, length 2, then level 2 for fatal and the chosen
          // description.
          const uint8_t fatal[] = {21, 3, 3, 0, 2, 2, alert};
          client.writeAll(fatal, sizeof fatal);
        }
      }
    }
  });
}

AlertingMiddle::~AlertingMiddle() {
  // Wakes an accept still waiting when the test ended before connecting.
  { testca::Socket wake = testca::Socket::connectLoopback(port()); }
  // The block above closes its socket before this point, so a relay that accepted it reads the end
  // of the stream and returns. With a real client still connected, the join lasts until that
  // client closes or the hold runs out.
  thread_.join();
}

// Answers a ClientHello with one TLS 1.2 record that contains a ServerHello and a Certificate
// message, and nothing after them. Its signature fits the Answer of DrippingPeer once the
// certificates are bound. The body must stay small enough for the record's 16-bit length.
std::vector<uint8_t> serverFlight(const std::vector<uint8_t>& clientHello,
                                  const std::vector<std::vector<uint8_t>>& certificates) {
  // Big-endian, keeping the low 16 bits: 0x0123 becomes 01 23.
  auto put16 = [](std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  // Writes the top byte and leaves the lower two to put16, which drops the higher bits itself:
  // 0x012345 becomes 01 23 45.
  auto put24 = [&](std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    put16(out, v);
  };
  // The suites the ClientHello offers: after the record and handshake
  // headers, the version, the random and the session id.
  static constexpr uint16_t kWanted[] = {0xC02F, 0xC02B, 0xC030, 0xC02C,
                                         0xCCA8, 0xCCA9, 0x009C, 0x009D};
  // Stays 0 when none of the wanted suites is offered or the hello is too short, and the
  // ServerHello then names suite 0.
  uint16_t suite = 0;
  // The sum is 43, the index of the session id's length byte: 5 for the record header, 4 for the
  // handshake header, 2 for the version and 32 for the random.
  size_t at = 5 + 4 + 2 + 32;
  if (clientHello.size() > at) {
    // Steps over the length byte and the session id. With a 32-byte id the position moves from 43
    // to 76, where the suite list's length stands, and the suites begin at 78.
    at += 1 + clientHello[at];
    size_t listLength = at + 2 <= clientHello.size()
                            ? static_cast<size_t>(clientHello[at] << 8 | clientHello[at + 1])
                            : 0;
    at += 2;
    // Each suite takes two bytes, and the first match ends the search, so the client's order of
    // preference decides and not the order of kWanted. The second bound keeps the reads inside the
    // hello even if the list claims to be longer.
    for (size_t i = 0; suite == 0 && i + 1 < listLength && at + i + 1 < clientHello.size();
         i += 2) {
      uint16_t offered = static_cast<uint16_t>(clientHello[at + i] << 8 | clientHello[at + i + 1]);
      if (std::find(std::begin(kWanted), std::end(kWanted), offered) != std::end(kWanted))
        suite = offered;
    }
  }
  std::vector<uint8_t> hello = {3, 3};
  hello.insert(hello.end(), 32, 0x11);  // the random
  hello.push_back(0);                   // no session id
  put16(hello, suite);
  hello.push_back(0);                                        // no compression
  // The leading 5 is the length of the extension block: two bytes of type, two of length and one
  // byte of content.
  const uint8_t extensions[] = {0, 5, 0xFF, 0x01, 0, 1, 0};  // renegotiation_info, empty
  hello.insert(hello.end(), std::begin(extensions), std::end(extensions));
  std::vector<uint8_t> list;
  for (const std::vector<uint8_t>& certificate : certificates) {
    // Each certificate is preceded by its own 3-byte length, as the TLS 1.2 Certificate message
    // requires.
    put24(list, certificate.size());
    list.insert(list.end(), certificate.begin(), certificate.end());
  }
  std::vector<uint8_t> body = {2};  // ServerHello
  put24(body, hello.size());
  body.insert(body.end(), hello.begin(), hello.end());
  body.push_back(11);  // Certificate
  put24(body, list.size() + 3);
  put24(body, list.size());
  body.insert(body.end(), list.begin(), list.end());
  std::vector<uint8_t> record = {22, 3, 3};
  put16(record, body.size());
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

DrippingPeer::~DrippingPeer() {
  // Wakes an accept still waiting when the test ended before connecting.
  { testca::Socket wake = testca::Socket::connectLoopback(port()); }
  // The waking socket is already closed here, so a thread that accepted it sees the end of the
  // stream and finishes. If the thread took a real client earlier, this waits until that client's
  // socket is closed.
  thread_.join();
}

namespace {
// The first 2 bytes are the method selection and the other 10 the reply to the request. Two users
// below split the vector at that point, so the selection must stay exactly 2 bytes long.
const std::vector<uint8_t> kDripRequestReply = {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90};
}  // namespace

// The proxy sends its script without waiting for the greeting or the request, and the client's
// bytes are read at the end. The proxy is declared before the transport on purpose of order:
// locals are destroyed in reverse, so the socket closes first and the proxy's join can finish.
DripOutcome socksThroughDrippingProxy(const TableBase& table, TlsConnection* connection) {
  DrippingPeer proxy(kDripRequestReply, kSocksDripped, false);
  PollingTransport transport;
  transport.socket = testca::Socket::connectLoopback(proxy.port());
  TlsStatus status = table.get<TlsSocksConnectFn>(TLS_SLOT_SOCKS_CONNECT)(
      connection, PollingTransport::read, PollingTransport::write, &transport, "target.test", 443);
  return {status, transport.reads};
}

DripOutcome handshakeAgainstDrippingServer(const TableBase& table, TlsConnection* connection) {
  // Alert record, TLS 1.2, length 2: fatal handshake_failure.
  DrippingPeer server({21, 3, 3, 0, 2, 2, 40}, kAlertDripped, true);
  // Declared after the server for the same reason as in the SOCKS case: its socket must close
  // before the server's destructor joins the thread.
  PollingTransport transport;
  transport.socket = testca::Socket::connectLoopback(server.port());
  TlsStatus status = table.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
      connection, PollingTransport::read, PollingTransport::write, &transport);
  return {status, transport.reads};
}

// Runs a TLS server on OpenSSL that speaks the proxy's side of SOCKS and holds back the reply for
// the given pause. The count returned shows how often the layer came back to the polling
// transport, the handshake's reads included.
DripOutcome socksInsideTlsWithAPause(const TableBase& table, TlsConnection* connection,
                                     const testca::Identity& server,
                                     std::chrono::milliseconds pause) {
  testca::Listener listener;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, server.certificate());
  SSL_CTX_use_PrivateKey(ctx, server.key());
  // The thread uses the listener, the context and the pause by reference, so it must be joined
  // before any of them goes out of scope.
  std::thread proxy([&] {
    testca::Socket client = listener.accept();
    if (!client.valid()) return;
    SSL* ssl = SSL_new(ctx);
    // The descriptor still belongs to the client socket; OpenSSL does not close one that was set
    // this way.
    SSL_set_fd(ssl, client.fd());
    char buffer[512];
    // The greeting, then the selection; the request, then the reply later.
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buffer, sizeof buffer) > 0 &&
        SSL_write(ssl, kDripRequestReply.data(), 2) == 2 &&
        SSL_read(ssl, buffer, sizeof buffer) > 0) {
      // The selection has been sent and the request has been read, so the silence falls where the
      // layer waits for the reply.
      std::this_thread::sleep_for(pause);
      SSL_write(ssl, kDripRequestReply.data() + 2, static_cast<int>(kDripRequestReply.size() - 2));
      // Keeps the session open until the client closes, so the layer does not meet an early end of
      // the stream.
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {}
    }
    SSL_free(ssl);
    // OpenSSL keeps its error queue per thread; what a failed accept or the last read left there
    // is dropped before the thread ends.
    ERR_clear_error();
  });
  PollingTransport transport;
  transport.socket = testca::Socket::connectLoopback(listener.port());
  TlsStatus status = table.get<TlsSocksConnectFn>(TLS_SLOT_HANDSHAKE_THEN_SOCKS)(
      connection, PollingTransport::read, PollingTransport::write, &transport, "target.test", 443);
  size_t reads = transport.reads;
  transport.socket = testca::Socket();  // the proxy sees the close and ends
  // The order matters: closing the socket ends the thread's last read, the join then returns, and
  // the context is freed once nobody uses it.
  proxy.join();
  SSL_CTX_free(ctx);
  return {status, reads};
}

// The script goes out at once and whatever the client says, so its bytes must already be the right
// answers in the right order. The blocking transport suits this because no timing is measured. It
// is declared after the proxy so that it closes first.
TlsStatus socksThroughScriptedProxy(const TableBase& table, TlsConnection* connection,
                                    const std::vector<uint8_t>& script) {
  DrippingPeer proxy(script, 0, false);
  SocketTransport transport;
  transport.socket = testca::Socket::connectLoopback(proxy.port());
  return table.get<TlsSocksConnectFn>(TLS_SLOT_SOCKS_CONNECT)(
      connection, SocketTransport::read, SocketTransport::write, &transport, "target.test", 443);
}

// Builds a proxy script that selects method 0x80, sends the same form the given number of times,
// and ends with a success result and the normal reply. For 2 forms that is 2 + 2 * 9 + 3 + 10 = 33
// bytes.
std::vector<uint8_t> endlessForms(size_t forms) {
  // Form: title "T", one item of type 1 with the text "Q" (UTF-16 big-endian).
  const uint8_t form[] = {1, 1, 0, 'T', 1, 1, 1, 0, 'Q'};
  std::vector<uint8_t> script = {5, 0x80};
  for (size_t i = 0; i < forms; ++i) script.insert(script.end(), std::begin(form), std::end(form));
  const uint8_t result[] = {0, 0, 0};  // no message, success
  script.insert(script.end(), std::begin(result), std::end(result));
  // Skips the 2-byte method selection, because the script opened with its own.
  script.insert(script.end(), kDripRequestReply.begin() + 2, kDripRequestReply.end());
  return script;
}

// Pairs server certificates with cipher options to test how the layer applies extensions. An ECDHE
// or TLS 1.3 server signs with its key and so needs digitalSignature (0x80), while RSA key
// transport encrypts to it and needs keyEncipherment (0x20); 0xA0 sets both bits. A missing key
// usage restricts nothing.
std::vector<ExtensionRule> extensionRules() {
  auto rsaServer = [](std::optional<unsigned> keyUsage) {
    testca::CertTemplate shape = testca::serverTemplate("server.test");
    shape.key = testca::KeyType::Rsa2048;
    shape.keyUsage = keyUsage;
    return shape;
  };
  const std::vector<std::string> ecdhe = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"};
  // The suite name has no ECDHE part, which in OpenSSL means RSA key transport.
  const std::vector<std::string> keyTransport = {"-tls1_2", "-cipher", "AES128-GCM-SHA256"};
  testca::CertTemplate anyUsage = testca::serverTemplate("server.test");
  anyUsage.extendedKeyUsage = {"2.5.29.37.0"};  // anyExtendedKeyUsage
  testca::CertTemplate criticalAltName = testca::serverTemplate("server.test");
  // The template's own names are removed so that the certificate carries one subjectAltName, the
  // critical one given next in DER. Its lengths fit the 11 letters of server.test: 0x0B for the
  // name and 0x0D for the sequence around it.
  criticalAltName.dnsNames.clear();
  criticalAltName.criticalRawExtensions = {
      {"2.5.29.17",
       {0x30, 0x0D, 0x82, 0x0B, 's', 'e', 'r', 'v', 'e', 'r', '.', 't', 'e', 's', 't'}}};
  // One distribution point, its full name the URI "http://crl.test/c.crl".
  std::vector<uint8_t> distributionPoints = {0x30, 0x1D, 0x30, 0x1B, 0xA0,
                                             0x19, 0xA0, 0x17, 0x86, 0x15};
  // The URI has 21 bytes, which is the 0x15 ending the header above. The enclosing lengths grow by
  // 2 per level, 0x17, 0x19, 0x1B and 0x1D, so a URI of another length means changing all five.
  for (char c : std::string("http://crl.test/c.crl")) distributionPoints.push_back(uint8_t(c));
  testca::CertTemplate criticalCrlPoint = testca::serverTemplate("server.test");
  criticalCrlPoint.criticalRawExtensions = {{"2.5.29.31", distributionPoints}};
  return {
      {"keyEncipherment only, ECDHE", rsaServer(0x20), ecdhe, 35},
      {"keyEncipherment only, TLS 1.3", rsaServer(0x20), {"-tls1_3"}, 35},
      {"keyEncipherment only, RSA key transport", rsaServer(0x20), keyTransport, 0},
      {"digitalSignature only, RSA key transport", rsaServer(0x80), keyTransport, 35},
      {"both key usages, RSA key transport", rsaServer(0xA0), keyTransport, 0},
      {"no key usage, RSA key transport", rsaServer(std::nullopt), keyTransport, 0},
      {"anyExtendedKeyUsage only", anyUsage, {}, 34},
      {"critical subjectAltName", criticalAltName, {}, 42},
      {"critical CRL distribution point", criticalCrlPoint, {}, 0},
  };
}

// For each fault, builds a leaf whose issuer exists twice with the same name and key: once under
// an untrusted root, the dead end, and once under the given root, the trusted twin. The result
// offers the certificates in both orders, so a test can check that a path search which meets the
// dead end first comes to the same verdict.
std::vector<FaultyPath> faultyPaths(const testca::Identity& root) {
  auto untrusted = testca::makeSelfSigned(testca::rootTemplate("Untrusted Root"));
  // A key identifier (subject or authority) as its extension's DER value.
  auto keyId = [](uint8_t fill, bool authority) {
    // The 20 identifier bytes are wrapped differently: a subject identifier is an octet string, 04
    // 14, and an authority identifier is a sequence of 22 bytes, 30 16, holding the field 80 14.
    std::vector<uint8_t> der =
        authority ? std::vector<uint8_t>{0x30, 0x16, 0x80, 0x14} : std::vector<uint8_t>{0x04, 0x14};
    der.insert(der.end(), 20, fill);
    return der;
  };
  // The rows are initialised by position and stop at the last field that differs from its default,
  // so a new field belongs at the end. A row that sets serverOptions has to spell out the leaf,
  // the name and the flag before it.
  struct Shape {
    PathFault fault;
    const char* name;
    testca::CertTemplate intermediate;  // the trusted twin's
    testca::CertTemplate leaf = testca::serverTemplate("server.test");
    const char* expectedName = "server.test";
    bool belowLimitedAuthority = false;  // a path length 0 authority between root and twin
    std::vector<std::string> serverOptions = {};
  };
  // Applies a change to a fresh template. The name Shared CA has to equal the dead end's name
  // below, or the leaf would not chain to both.
  auto twin = [](auto change) {
    testca::CertTemplate shape = testca::intermediateTemplate("Shared CA");
    change(shape);
    return shape;
  };
  auto plain = [](testca::CertTemplate&) {};
  auto withKeyId = [&](testca::CertTemplate& shape) {
    shape.rawExtensions.push_back({"2.5.29.14", keyId(0x11, false)});
  };
  testca::CertTemplate foreignLeaf = testca::serverTemplate("server.test");
  // The leaf names an issuer identifier made of 0x22 bytes, while withKeyId gives both
  // intermediates 0x11, so it matches neither of them.
  foreignLeaf.rawExtensions.push_back({"2.5.29.35", keyId(0x22, true)});
  // The row with the 1024-bit key lowers the server's OpenSSL security level, because higher
  // levels refuse so short a key and the server would not send the chain.
  const Shape shapes[] = {
      {PathFault::ExpiredIntermediate, "expired intermediate",
       twin([](testca::CertTemplate& t) { t = validBetween(t, -3, -1); })},
      {PathFault::IntermediateNotYetValid, "intermediate not yet valid",
       twin([](testca::CertTemplate& t) { t = validBetween(t, 1, 2); })},
      {PathFault::WrongName, "wrong name", twin(plain), testca::serverTemplate("server.test"),
       "other.test"},
      {PathFault::RevokedLeaf, "revoked leaf", twin(plain)},
      {PathFault::ShortKeyIntermediate,
       "1024-bit intermediate",
       twin([](testca::CertTemplate& t) { t.key = testca::KeyType::Rsa1024; }),
       testca::serverTemplate("server.test"),
       "server.test",
       false,
       {"-cipher", "DEFAULT@SECLEVEL=0"}},
      {PathFault::NoBasicConstraints, "intermediate without basic constraints",
       twin([](testca::CertTemplate& t) { t.ca.reset(); })},
      {PathFault::PathLengthExceeded, "path length exceeded", twin(plain),
       testca::serverTemplate("server.test"), "server.test", true},
      {PathFault::OutsidePermittedNames, "name outside the permitted subtree",
       twin([](testca::CertTemplate& t) { t.nameConstraints = "permitted;DNS:.allowed.test"; })},
      {PathFault::InsideExcludedNames, "name inside an excluded subtree",
       twin([](testca::CertTemplate& t) { t.nameConstraints = "excluded;DNS:server.test"; })},
      {PathFault::ForeignAuthorityKeyId, "leaf naming another authority key id", twin(withKeyId),
       foreignLeaf},
      {PathFault::ForeignAuthorityKeyIdUnderNameConstraints,
       "leaf naming another authority key id, under name constraints",
       twin([&](testca::CertTemplate& t) {
         withKeyId(t);
         t.nameConstraints = "permitted;DNS:.allowed.test";
       }),
       foreignLeaf},
  };
  std::vector<FaultyPath> paths;
  for (const Shape& shape : shapes) {
    // The dead end: the same name, key and key id, under the untrusted root.
    testca::CertTemplate deadEndShape = testca::intermediateTemplate("Shared CA");
    // The twin is cross-signed over the dead end's key, so a special key type must already be
    // chosen here.
    deadEndShape.key = shape.intermediate.key;
    // Raw extensions are copied too, but not validity, basic constraints or name constraints.
    // Those faults therefore sit on the trusted twin alone.
    deadEndShape.rawExtensions = shape.intermediate.rawExtensions;
    testca::Identity deadEnd = testca::issue(untrusted, deadEndShape);
    std::vector<testca::Identity> above;
    const testca::Identity* issuer = &root;
    if (shape.belowLimitedAuthority) {
      // An authority with path length 0 may issue end-entity certificates but have no further
      // authority below it, and the trusted twin is one. The pointer taken next stays valid
      // because nothing else is added to the vector.
      above.push_back(testca::issue(root, testca::intermediateTemplate("Limited CA", 0)));
      issuer = &above.back();
    }
    testca::Identity trusted = testca::crossSign(*issuer, deadEnd, shape.intermediate);
    // The dead end signs the leaf; since the twin has the same name and key, the signature
    // verifies under it as well.
    FaultyPath path{shape.fault,
                    shape.name,
                    testca::issue(deadEnd, shape.leaf),
                    {},
                    {},
                    shape.expectedName,
                    "",
                    shape.serverOptions};
    path.inOrder.push_back(trusted);
    path.inOrder.insert(path.inOrder.end(), above.begin(), above.end());
    // The untrusted branch comes first and the complete in-order list behind it. Normally that is
    // 1 certificate in order and 3 with the dead end first; with the limited authority it is 2 and
    // 4.
    path.deadEndFirst = {deadEnd, untrusted};
    path.deadEndFirst.insert(path.deadEndFirst.end(), path.inOrder.begin(), path.inOrder.end());
    // The list is signed with the dead end's key, which is also the trusted twin's, so it fits
    // either issuer. It refers to the leaf inside path and is made before path is moved away.
    if (shape.fault == PathFault::RevokedLeaf)
      path.crl = testca::crlPem(deadEnd, {{&path.leaf, 1}});
    paths.push_back(std::move(path));
  }
  return paths;
}

// The pointers refer to the caller's vector, which must stay alive and unchanged while they are
// used.
std::vector<const testca::Identity*> pointersTo(const std::vector<testca::Identity>& identities) {
  std::vector<const testca::Identity*> pointers;
  for (const testca::Identity& identity : identities) pointers.push_back(&identity);
  return pointers;
}

// Tries each path under TLS 1.2 and TLS 1.3 and with both certificate orders, and expects one
// verdict for the four handshakes. The connect callback does the handshake, so each build brings
// its own way of connecting.
void expectEitherOrderJudgedAlike(
    const std::vector<FaultyPath>& paths, const std::filesystem::path& folder,
    const std::map<PathFault, PathVerdict>& verdicts,
    const std::function<HandshakeResult(const FaultyPath& path, uint16_t port)>& connect) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const FaultyPath& path : paths) {
      auto verdict = verdicts.find(path.fault);
      // A fault without an entry in the map is skipped, so a caller lists just the faults it wants
      // to judge.
      if (verdict == verdicts.end()) continue;
      for (bool deadEndFirst : {false, true}) {
        SCOPED_TRACE(std::string(version) + ", " + path.name +
                     (deadEndFirst ? ", dead end first" : ", in order"));
        std::vector<std::string> options = path.serverOptions;
        options.push_back(version);
        // The file names are the same in each round and are overwritten; the previous server
        // object is gone by then, as it lives for one round.
        auto server = startServer(
            writeServerFiles(folder, "order", path.leaf,
                             pointersTo(deadEndFirst ? path.deadEndFirst : path.inOrder)),
            options);
        ASSERT_TRUE(server->started()) << server->output();
        HandshakeResult result = connect(path, server->port());
        EXPECT_EQ(result.status, verdict->second.status) << result.message;
        // Compares only as many characters as the expected text has, so a message may continue
        // with details. An empty expected text matches any message.
        EXPECT_EQ(result.message.substr(0, verdict->second.message.size()),
                  verdict->second.message);
      }
    }
  }
}

// Turns each row into a chain of a constrained authority and a leaf with the row's names, along
// with the host to connect to and the verdict expected. The verdicts are checked against openssl
// by expectNamesJudgedAsOpensslDoes, so a wrong row shows up there.
std::vector<NameConstraintChain> nameConstraintChains(const testca::Identity& root) {
  struct Row {
    const char* name;
    const char* constraints;
    const char* commonName;  // empty: none
    // A std::string, since one row holds a NUL byte at which a C string would end. That value is
    // built with its length given: 4 for the prefix, 11 for server.test, 1 for the NUL and 13 for
    // the rest, 29 in total.
    std::string altNames;    // in OpenSSL's configuration form, comma-separated
    const char* host;
    NameVerdict verdict;
    bool belowPlainAuthority = false;  // an authority without constraints between
  };
  const char* permitted = "permitted;DNS:.allowed.test";
  const char* excluded = "excluded;DNS:server.test";
  const char* critical = "critical,permitted;DNS:.allowed.test";
  const char* unsupported = "critical,permitted;RID:1.2.3.4";
  const char* display = "Server Display";
  // Ends inside the permitted subtree, reads as "server.test" to a C string.
  const std::string nul("DNS:server.test\0.allowed.test", 29);
  using V = NameVerdict;
  const Row rows[] = {
      {"DNS name outside the permitted subtree", permitted, display, "DNS:server.test",
       "server.test", V::Constrained},
      {"DNS name inside the permitted subtree", permitted, display, "DNS:x.allowed.test",
       "x.allowed.test", V::Accepted},
      {"DNS name inside an excluded subtree", excluded, display, "DNS:server.test", "server.test",
       V::Constrained},
      {"DNS name beside an excluded subtree", excluded, display, "DNS:other.test", "other.test",
       V::Accepted},
      {"no common name, DNS name outside", permitted, "", "DNS:server.test", "server.test",
       V::Constrained},
      {"no common name, DNS name inside", permitted, "", "DNS:x.allowed.test", "x.allowed.test",
       V::Accepted},
      // Beside DNS names the common name is no host name to judge.
      {"common name outside beside a DNS name inside", permitted, "server.test",
       "DNS:x.allowed.test", "x.allowed.test", V::Accepted},
      {"excluded common name beside a DNS name", excluded, "server.test", "DNS:other.test",
       "other.test", V::Accepted},
      {"common name alone outside", permitted, "server.test", "", "server.test", V::Constrained},
      {"common name alone inside", permitted, "x.allowed.test", "", "x.allowed.test", V::Accepted},
      {"IP address inside an excluded range", "excluded;IP:127.0.0.0/255.0.0.0", display,
       "IP:127.0.0.1", "127.0.0.1", V::Constrained},
      {"IP address outside the permitted range", "permitted;IP:10.0.0.0/255.0.0.0", display,
       "IP:127.0.0.1", "127.0.0.1", V::Constrained},
      {"IP address inside the permitted range", "permitted;IP:127.0.0.0/255.0.0.0", display,
       "IP:127.0.0.1", "127.0.0.1", V::Accepted},
      {"IPv6 address inside an excluded range",
       "excluded;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", display, "IP:::1", "::1",
       V::Constrained},
      {"IPv6 address beside a permitted IPv4 range", "permitted;IP:127.0.0.0/255.0.0.0", display,
       "IP:::1", "::1", V::Constrained},
      {"IPv4-mapped IPv6 address beside a permitted IPv4 range", "permitted;IP:127.0.0.0/255.0.0.0",
       display, "IP:::ffff:127.0.0.1", "::ffff:127.0.0.1", V::Constrained},
      {"IP address inside a range of a non-contiguous mask", "permitted;IP:127.0.0.0/255.0.255.0",
       display, "IP:127.5.0.1", "127.5.0.1", V::Accepted},
      {"IP address outside a range of a non-contiguous mask", "permitted;IP:127.0.0.0/255.0.255.0",
       display, "IP:127.5.1.1", "127.5.1.1", V::Constrained},
      {"mailbox of another form outside the permitted e-mail subtree",
       "permitted;email:.allowed.test", display,
       "DNS:server.test,otherName:1.3.6.1.5.5.7.8.9;UTF8:admin@server.test", "server.test",
       V::Constrained},
      {"e-mail address outside the permitted subtree", "permitted;email:.allowed.test", display,
       "DNS:server.test,email:admin@server.test", "server.test", V::Constrained},
      {"e-mail address inside the permitted subtree", "permitted;email:.allowed.test", display,
       "DNS:server.test,email:admin@mail.allowed.test", "server.test", V::Accepted},
      {"URI outside the permitted subtree", "permitted;URI:.allowed.test", display,
       "DNS:server.test,URI:https://server.test/", "server.test", V::Constrained},
      {"URI inside the permitted subtree", "permitted;URI:.allowed.test", display,
       "DNS:server.test,URI:https://x.allowed.test/", "server.test", V::Accepted},
      {"upper-case DNS name inside an excluded subtree", excluded, display, "DNS:SERVER.TEST",
       "server.test", V::Constrained},
      {"upper-case DNS name inside the permitted subtree", permitted, display, "DNS:X.ALLOWED.TEST",
       "x.allowed.test", V::Accepted},
      {"wildcard DNS name outside the permitted subtree", permitted, display, "DNS:*.other.test",
       "x.other.test", V::Constrained},
      {"wildcard DNS name inside the permitted subtree", permitted, display, "DNS:*.allowed.test",
       "x.allowed.test", V::Accepted},
      {"DNS name with a NUL inside", permitted, display, nul, "server.test", V::UnsoundNames},
      {"constraints two authorities above, name outside", permitted, display, "DNS:server.test",
       "server.test", V::Constrained, true},
      {"constraints two authorities above, name inside", permitted, display, "DNS:x.allowed.test",
       "x.allowed.test", V::Accepted, true},
      {"critical constraints, name outside", critical, display, "DNS:server.test", "server.test",
       V::Constrained},
      {"critical constraints, name inside", critical, display, "DNS:x.allowed.test",
       "x.allowed.test", V::Accepted},
      // A form the check does not support binds a name of that form: refused.
      {"critical constraints of an unsupported form, a name of that form", unsupported, display,
       "DNS:server.test,RID:1.2.3.4", "server.test", V::Constrained},
      {"critical constraints of an unsupported form, no name of that form", unsupported, display,
       "DNS:server.test", "server.test", V::Accepted},
  };
  std::vector<NameConstraintChain> chains;
  for (const Row& row : rows) {
    testca::CertTemplate authorityShape = testca::intermediateTemplate("Constrained CA");
    authorityShape.nameConstraints = row.constraints;
    NameConstraintChain chain{
        row.name, {}, {testca::issue(root, authorityShape)}, row.host, row.verdict};
    // The plain authority goes to the front, so chain[0] is the leaf's direct issuer in either
    // case and the constrained authority stands one step higher.
    if (row.belowPlainAuthority)
      chain.chain.insert(chain.chain.begin(),
                         testca::issue(chain.chain[0], testca::intermediateTemplate("Plain CA")));
    testca::CertTemplate leafShape = testca::serverTemplate("server.test");
    leafShape.commonName = row.commonName;
    // The template brings names of its own; they are cleared so that the leaf holds those of the
    // row and nothing else. A row with empty altNames leaves it with the common name alone.
    leafShape.dnsNames.clear();
    for (size_t from = 0; from < row.altNames.size();) {
      size_t comma = std::min(row.altNames.find(',', from), row.altNames.size());
      std::string entry = row.altNames.substr(from, comma - from);
      // Tests for a prefix. DNS and IP entries lose theirs, so "IP:::1" becomes "::1"; other forms
      // keep it, because altNames takes OpenSSL's configuration form.
      if (entry.rfind("DNS:", 0) == 0)
        leafShape.dnsNames.push_back(entry.substr(4));
      else if (entry.rfind("IP:", 0) == 0)
        leafShape.ipAddresses.push_back(entry.substr(3));
      else
        leafShape.altNames.push_back(entry);
      from = comma + 1;
    }
    chain.leaf = testca::issue(chain.chain[0], leafShape);
    chains.push_back(std::move(chain));
  }
  return chains;
}

// Takes valid extension values and cuts each to all its proper prefixes, from 0 bytes to one byte
// short of the whole, with one chain per length. A value of 20 bytes gives 20 chains. The whole
// value is not among them.
std::vector<NameConstraintChain> cutExtensionChains(const testca::Identity& root) {
  // The extension values whole, taken from certificates that carry them.
  auto valueOf = [](const testca::Identity& holder, int nid) {
    // The returned pointer belongs to the certificate, so the bytes are copied. That lets callers
    // pass a temporary identity. The extension must be present, as the lookup result is used
    // directly.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(
        X509_get_ext(holder.certificate(), X509_get_ext_by_NID(holder.certificate(), nid, -1)));
    return std::vector<uint8_t>(data->data, data->data + data->length);
  };
  testca::CertTemplate named = testca::serverTemplate("x.allowed.test");
  const std::vector<uint8_t> altNames = valueOf(testca::issue(root, named), NID_subject_alt_name);
  testca::CertTemplate constrained = testca::intermediateTemplate("Constrained CA");
  constrained.nameConstraints = "permitted;DNS:.allowed.test";
  const std::vector<uint8_t> constraints =
      valueOf(testca::issue(root, constrained), NID_name_constraints);
  struct Place {
    const char* name;
    const char* oid;
    // A reference to one of the two vectors above, which outlive the table; the rows share the
    // values instead of copying them.
    const std::vector<uint8_t>& value;
    bool onLeaf;
    bool critical;
    NameVerdict verdict;
  };
  const Place places[] = {
      {"alternative names of the server", "2.5.29.17", altNames, true, false,
       NameVerdict::UnsoundNames},
      {"alternative names of the authority", "2.5.29.17", altNames, false, false,
       NameVerdict::Undecodable},
      {"name constraints of the server", "2.5.29.30", constraints, true, false,
       NameVerdict::Undecodable},
      {"critical name constraints of the server", "2.5.29.30", constraints, true, true,
       NameVerdict::Undecodable},
      {"name constraints of the authority", "2.5.29.30", constraints, false, false,
       NameVerdict::Undecodable},
  };
  std::vector<NameConstraintChain> chains;
  for (const Place& place : places) {
    for (size_t length = 0; length < place.value.size(); ++length) {
      std::vector<std::pair<std::string, std::vector<uint8_t>>> cut = {
          {place.oid, {place.value.begin(), place.value.begin() + static_cast<long>(length)}}};
      // Both templates are made anew for each length, so one cut does not carry over to the next
      // chain.
      testca::CertTemplate authorityShape = testca::intermediateTemplate("Authority");
      testca::CertTemplate leafShape = testca::serverTemplate("x.allowed.test");
      // Picks which certificate gets the cut extension; the other one is issued unchanged.
      testca::CertTemplate& shape = place.onLeaf ? leafShape : authorityShape;
      (place.critical ? shape.criticalRawExtensions : shape.rawExtensions) = cut;
      // Without its alternative names the server is named by its common name.
      if (place.onLeaf && std::string(place.oid) == "2.5.29.17") leafShape.dnsNames.clear();
      NameConstraintChain chain{
          std::string(place.name) + " cut to " + std::to_string(length) + " bytes",
          {},
          {testca::issue(root, authorityShape)},
          "x.allowed.test",
          place.verdict};
      chain.leaf = testca::issue(chain.chain[0], leafShape);
      chains.push_back(std::move(chain));
    }
  }
  return chains;
}

// Asks the openssl command line for its verdict, with the root as the trust anchor and the chain
// as untrusted helpers. The three files have fixed names, so calls sharing a folder must not
// overlap.
OpensslVerdict opensslVerify(const std::filesystem::path& folder, const testca::Identity& root,
                             const NameConstraintChain& chain) {
  const std::filesystem::path rootFile = folder / "verify-root.pem";
  const std::filesystem::path chainFile = folder / "verify-chain.pem";
  const std::filesystem::path leafFile = folder / "verify-leaf.pem";
  root.writeCertificate(rootFile);
  std::string sent;
  for (const testca::Identity& authority : chain.chain) sent += authority.certificatePem();
  testca::writeText(chainFile, sent);
  chain.leaf.writeCertificate(leafFile);
  unsigned char address[16];
  // An address has to be checked with -verify_ip and a name with -verify_hostname, so the host is
  // tried as IPv4 and then IPv6. Just the success of the parse matters; the 16 bytes are room for
  // the longer form.
  bool literal = inet_pton(AF_INET, chain.host.c_str(), address) == 1 ||
                 inet_pton(AF_INET6, chain.host.c_str(), address) == 1;
  testca::PeerProcess verify(
      {"verify", "-CAfile", rootFile.string(), "-untrusted", chainFile.string(),
       literal ? "-verify_ip" : "-verify_hostname", chain.host, leafFile.string()},
      false);
  // The exit code is the verdict, 0 meaning accepted. The output is fetched after the process has
  // ended and is used to explain failures.
  int code = verify.wait();
  return {code == 0, verify.output()};
}

// Holds each chain against two judges: openssl verify first, then the build under test through
// connect. The refused callback translates the kind of refusal into the status that build reports.
void expectNamesJudgedAsOpensslDoes(
    const std::vector<NameConstraintChain>& chains, const testca::Identity& root,
    const std::filesystem::path& folder, const std::function<TlsStatus(NameVerdict)>& refused,
    const std::function<HandshakeResult(const std::string& host, uint16_t port)>& connect) {
  for (const NameConstraintChain& chain : chains) {
    SCOPED_TRACE(chain.name);
    OpensslVerdict oracle = opensslVerify(folder, root, chain);
    // The row means what it says: openssl agrees with its verdict.
    ASSERT_EQ(oracle.accepted, chain.verdict == NameVerdict::Accepted) << oracle.output;
    // The server process lives for one round, and its files are rewritten under the same names in
    // the next.
    auto server =
        startServer(writeServerFiles(folder, "names", chain.leaf, pointersTo(chain.chain)));
    ASSERT_TRUE(server->started()) << server->output();
    HandshakeResult result = connect(chain.host, server->port());
    EXPECT_EQ(result.status, oracle.accepted ? TlsStatus{TLS_OK} : refused(chain.verdict))
        << "openssl verify: " << oracle.output << "build: " << result.message;
  }
}

// Returns everything read so far, which can run past the text when more arrived in the same read.
// If the peer closes or the read fails first, the result lacks the text and the caller's
// comparison fails. The search covers the collected bytes, so "pi" followed by "ng\n" is still
// found.
std::string readUntil(testca::Socket& socket, const std::string& text) {
  std::string got;
  char buffer[4096];
  size_t n = 0;
  while (got.find(text) == std::string::npos && socket.readSome(buffer, sizeof buffer, n) == 0 &&
         n > 0) {
    got.append(buffer, n);
  }
  return got;
}

// Writes the setting as a DWORD of 1 or 0; false stores 0 and does not remove the value. It stays
// in the registry after the call, so a test that allows the methods has to switch them off again
// for those that follow.
void allowProxyMethodsInClear(bool allow) {
  ce::HKEY key = nullptr;
  // Opens the key or creates it if it does not exist. On failure the assertion leaves the function
  // before the handle is used or closed.
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\SecLink", 0, nullptr, 0,
                                0, nullptr, &key, nullptr),
            0);
  ce::DWORD value = allow ? 1 : 0;
  ce::RegSetValueExW(key, u"ProxyMethodsInClear", 0, ce::REG_DWORD,
                     reinterpret_cast<const ce::BYTE*>(&value), sizeof value);
  ce::RegCloseKey(key);
}

}  // namespace seclinktest
