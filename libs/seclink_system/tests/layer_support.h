// Test support shared by both builds of the TLS layer: the slots every build
// fills, as a caller sees them; transports over sockets and in-memory pipes;
// openssl s_server peers; a cross-signed certificate mesh; and the client's
// handshake and echo over loopback. What differs by build (statuses, the
// name check's shape, trusted roots) stays with each build's own support.
#pragma once

#include "seclink.h"

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace seclinktest {

// The table as a caller sees it: the slots whose arguments are the same in
// both builds. Each build's Table adds its own.
struct TableBase {
  void* slots[TLS_SLOT_COUNT] = {};
  TableBase() { initialiseBufferedSECLINKFunctionTable(slots, sizeof slots); }
  template <typename F>
  F get(int slot) const {
    return reinterpret_cast<F>(slots[slot]);
  }
  TlsStatus initialise() const { return get<TlsInitialiseFn>(TLS_SLOT_INITIALISE)(); }
  TlsStatus uninitialise() const { return get<TlsUninitialiseFn>(TLS_SLOT_UNINITIALISE)(); }
  TlsPolicy* createPolicy() const { return get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)(); }
  void destroyPolicy(TlsPolicy* p) const { get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(p); }
  TlsConnection* createConnection() const {
    TlsConnection* c = nullptr;
    EXPECT_EQ(get<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&c), 0u);
    return c;
  }
  void destroyConnection(TlsConnection*& c) const {
    get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&c);
  }
  TlsStatus applyPolicy(TlsConnection* c, TlsPolicy* p) const {
    return get<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(c, p);
  }
  TlsStatus setPeerId(TlsConnection* c, uint32_t address, uint16_t port) const {
    return get<TlsSetPeerIdFn>(TLS_SLOT_SET_PEER_ID)(c, address, port);
  }
  std::string lastMessage(TlsConnection* c) const {
    return get<TlsGetLastMessageFn>(TLS_SLOT_GET_LAST_MESSAGE)(c);
  }
};

// Filling a caller's table of `size` bytes: slots below `slotsWritten` that
// the build fills are set and the others null.
struct TableFill {
  const char* name;
  uint32_t size;
  int slotsWritten;
};
// Each fill of `fills` with `filledSlots` the build's slots: bytes past the
// size stay untouched, the bytes of a partial slot are cleared.
void expectTableFills(const std::vector<int>& filledSlots, const std::vector<TableFill>& fills);

// Transport over a socket; `reference` is the Transport.
struct SocketTransport {
  testca::Socket socket;
  std::string received;  // plaintext the sink was given
  std::string toSend;    // plaintext the source hands out
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference);
  static TlsStatus write(const void* buffer, uint32_t length, void* reference);
  static TlsStatus source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference);
  static TlsStatus sink(const void* buffer, uint32_t length, void* reference);
};

// One direction of an in-memory pipe pair, and a transport over it. Reads
// take what is queued (at most `readLimit` bytes a time); an empty queue
// reads as "closed" unless `blockingPeer` runs the other side.
struct Pipe {
  std::deque<uint8_t> bytes;
  bool closed = false;
};
struct MemoryTransport {
  Pipe* in = nullptr;
  Pipe* out = nullptr;
  size_t readLimit = SIZE_MAX;
  std::string received;
  std::string toSend;
  size_t reads = 0;
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference);
  static TlsStatus write(const void* buffer, uint32_t length, void* reference);
  static TlsStatus source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference);
  static TlsStatus sink(const void* buffer, uint32_t length, void* reference);
};

// A server's certificate chain and key written for openssl s_server.
struct ServerFiles {
  std::string certificate, key, chain;
};
ServerFiles writeServerFiles(const std::filesystem::path& folder, const std::string& name,
                             const testca::Identity& leaf,
                             const std::vector<const testca::Identity*>& chain = {});
// openssl s_server on a free loopback port with `files`, reversing each line.
std::unique_ptr<testca::PeerProcess> startServer(const ServerFiles& files,
                                                 const std::vector<std::string>& extra = {});

// `shape` valid from `firstDay` to `lastDay`, in days from now (negative:
// past).
testca::CertTemplate validBetween(testca::CertTemplate shape, int firstDay, int lastDay);

// Servers each build accepts under a trusted root: the key, s_server's
// options, and the key bits and record overhead the layer then reports.
struct ValidServer {
  const char* name;
  testca::KeyType key;
  std::vector<std::string> options;
  uint32_t keyBits;
  uint32_t overhead;
};
const std::vector<ValidServer>& validServers();
// The server's certificate for "server.test" under `root`.
testca::Identity issueValidServer(const testca::Identity& root, const ValidServer& server);
// An established connection to `peer` (a "-rev" s_server of `server`): a line
// comes back reversed, the key bits and record overhead are the server's.
void expectEstablished(const TableBase& table, TlsConnection* connection,
                       SocketTransport& transport, const ValidServer& server,
                       const testca::PeerProcess& peer);

// A cross-signed mesh that reaches no trusted root: keys A and B, `n`
// certificates "Mesh A" signed by B and `n` "Mesh B" signed by A, and a leaf
// under "Mesh A". Each path through it is a dead end.
struct Mesh {
  testca::Identity rootA, rootB;  // the self-signed certificates of the two keys
  testca::Identity leaf;
  std::vector<testca::Identity> certificates;
  std::vector<const testca::Identity*> sent() const;
};
Mesh makeMesh(int n, const testca::CertTemplate& leafShape);

// Two intermediates "Shared CA" with one key: `deadEnd` under a root nobody
// trusts (`untrustedRoot`), `trustedPath` under `root`; the server's
// certificate "server.test" verifies under either.
struct SharedKeyIntermediates {
  testca::Identity untrustedRoot, deadEnd, trustedPath, leaf;
};
SharedKeyIntermediates makeSharedKeyIntermediates(const testca::Identity& root);

// A client handshake over a new loopback connection to `port`: the previous
// connection in `connection` is destroyed, the new one and its transport stay
// for the test. The message is the connection's last one on a failure.
struct HandshakeResult {
  TlsStatus status;
  std::string message;
};
HandshakeResult handshakeOverLoopback(const TableBase& table, TlsConnection*& connection,
                                      std::unique_ptr<SocketTransport>& transport, uint16_t port,
                                      TlsPolicy* policy, bool peerId = true);

// Sends `text` through the TLS connection and receives until `expected` is
// among what came back; false on a failed send or receive.
bool sendAndAwait(const TableBase& table, TlsConnection* connection, SocketTransport& transport,
                  const std::string& text, const std::string& expected);
// Sends a line to an s_server started with "-rev" and awaits it reversed.
bool echoReversed(const TableBase& table, TlsConnection* connection, SocketTransport& transport,
                  const std::string& line);

// Slot 6 or 7 over a new loopback connection to the proxy at `port`.
TlsStatus socksOverLoopback(const TableBase& table, int slot, TlsConnection* connection,
                            SocketTransport& transport, uint16_t port, const char* host,
                            uint16_t targetPort);

// `client` through the SOCKS5 proxy at `proxyPort` to the echo server at
// `echoPort` over plain TCP (slot 6): its `greeting` (if any) and a line
// echoed come through.
void expectPlainThroughProxy(const TableBase& table, TlsConnection* client, uint16_t proxyPort,
                             uint16_t echoPort, const std::string& greeting);
// `client` inside TLS (slot 7) to a terminator at `terminatorPort` that relays
// the plaintext to the proxy, and through it to the echo server: its
// `greeting` (which may arrive behind the proxy's reply, in the same record)
// and a line echoed come through.
void expectTlsThroughProxy(const TableBase& table, TlsConnection* client, uint16_t terminatorPort,
                           uint16_t echoPort, const std::string& greeting);
// A proxy at `proxyPort` that asks for a user and password, which the client
// does not offer: slot 6 answers 34 and leaves `message`.
void expectProxyWantingAUserRefused(const TableBase& table, TlsConnection* client,
                                    uint16_t proxyPort, const std::string& message);

// A transport over a socket that never blocks: a read with nothing to take
// answers 0 bytes at once. It counts the reads the layer makes.
struct PollingTransport {
  testca::Socket socket;
  size_t reads = 0;
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference);
  static TlsStatus write(const void* buffer, uint32_t length, void* reference);
};

// A raw peer on loopback for one client: after the client's first record
// (when `awaitClient`), it sends `script`, its first `dripped` bytes one at a
// time `interval` apart and the rest at once, then holds the connection
// until the client closes it. With an `answer`, the script is made from the
// client's first record.
class DrippingPeer {
 public:
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& firstRecord)>;
  DrippingPeer(std::vector<uint8_t> script, size_t dripped, bool awaitClient,
               std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  explicit DrippingPeer(Answer answer);
  ~DrippingPeer();
  uint16_t port() const { return listener_.port(); }

 private:
  void start(Answer answer, size_t dripped, bool awaitClient, std::chrono::milliseconds interval);
  testca::Listener listener_;
  std::thread thread_;
};

// A man in the middle between a client and a TLS 1.2 server at
// `serverPort`: it relays both ways, the server's bytes record by record,
// up to the server's record holding ServerHelloDone; then it sends the
// client the fatal alert `alert`, after that record or in its place,
// relays nothing more, and holds the client's connection until the client
// closes it or `hold` passes.
class AlertingMiddle {
 public:
  AlertingMiddle(uint16_t serverPort, uint8_t alert, bool inPlaceOfServerHelloDone,
                 std::chrono::milliseconds hold = std::chrono::seconds(20));
  ~AlertingMiddle();
  uint16_t port() const { return listener_.port(); }

 private:
  testca::Listener listener_;
  std::thread thread_;
};

// A TLS 1.2 server's first flight in answer to `clientHello` (a whole
// record): a ServerHello choosing the first ECDHE or RSA AEAD suite offered,
// then a Certificate message carrying `certificates` as they are, however
// they parse.
std::vector<uint8_t> serverFlight(const std::vector<uint8_t>& clientHello,
                                  const std::vector<std::vector<uint8_t>>& certificates);

// What a client made of a peer that drips, and the reads it made meanwhile.
struct DripOutcome {
  TlsStatus status;
  size_t reads;
};
// The reads a client may make while it waits out a dripping peer: pauses
// that grow to 50 ms give about a dozen reads in each 200 ms gap; a client
// that asks again at once makes thousands.
constexpr size_t dripReadBound(size_t drippedBytes) { return 25 * drippedBytes + 25; }

// Slot 6 for "target.test" port 443 through a proxy that drips its method
// selection and the start of its reply (`dripped` bytes).
constexpr size_t kSocksDripped = 6;
DripOutcome socksThroughDrippingProxy(const TableBase& table, TlsConnection* connection);
// Slot 5 against a server that reads the ClientHello and drips a fatal
// handshake_failure alert (`kAlertDripped` bytes, the whole record).
constexpr size_t kAlertDripped = 7;
DripOutcome handshakeAgainstDrippingServer(const TableBase& table, TlsConnection* connection);
// Slot 7 to a proxy on loopback that speaks TLS as `server` (OpenSSL): its
// method selection comes at once, its reply `pause` after the request.
DripOutcome socksInsideTlsWithAPause(const TableBase& table, TlsConnection* connection,
                                     const testca::Identity& server,
                                     std::chrono::milliseconds pause);

// Slot 6 for "target.test" port 443 through a proxy on loopback that sends
// `script` at once.
TlsStatus socksThroughScriptedProxy(const TableBase& table, TlsConnection* connection,
                                    const std::vector<uint8_t>& script);
// A proxy's script of `forms` forms of one text item each after selecting
// the form method, then a successful result and reply.
std::vector<uint8_t> endlessForms(size_t forms);

// Server certificates whose extensions both builds judge alike, with the
// suites s_server is limited to: accepted, or refused with message
// `message` (34, 35 or 42) naming the server's certificate.
struct ExtensionRule {
  const char* name;
  testca::CertTemplate leaf;
  std::vector<std::string> serverOptions;
  uint32_t message;  // 0: accepted
};
std::vector<ExtensionRule> extensionRules();

// Faults on a server's one trusted path, each sent in two orders: the path
// in order, or a dead end first (an intermediate of the same name and key,
// "Shared CA", under a root nobody trusts, then that root, then the path).
// The server's certificate "server.test" verifies under either twin. A
// client gives the same verdict in both orders: the order a server sends
// may only change which path is found, never how a path is judged.
enum class PathFault {
  ExpiredIntermediate,
  IntermediateNotYetValid,
  WrongName,
  RevokedLeaf,
  ShortKeyIntermediate,
  NoBasicConstraints,
  PathLengthExceeded,
  OutsidePermittedNames,
  InsideExcludedNames,
  ForeignAuthorityKeyId,
  ForeignAuthorityKeyIdUnderNameConstraints,
};
struct FaultyPath {
  PathFault fault;
  const char* name;
  testca::Identity leaf;
  std::vector<testca::Identity> inOrder, deadEndFirst;
  const char* expectedName;
  // A CRL of "Shared CA" revoking the leaf, for a build that checks
  // revocation; empty when the case needs none.
  std::string crl;
  std::vector<std::string> serverOptions;
};
std::vector<FaultyPath> faultyPaths(const testca::Identity& root);
// `identities` as the list writeServerFiles takes.
std::vector<const testca::Identity*> pointersTo(const std::vector<testca::Identity>& identities);
// A build's verdict on a faulty path: its status and its message's beginning.
struct PathVerdict {
  TlsStatus status;
  std::string message;
};
// Starts s_server with each of `paths` (files under `folder`) in order and
// with its dead end first, over TLS 1.2 and 1.3, and expects of the
// handshake `connect` makes to it the path's verdict; a path without one is
// no fault for the build and is skipped.
void expectEitherOrderJudgedAlike(
    const std::vector<FaultyPath>& paths, const std::filesystem::path& folder,
    const std::map<PathFault, PathVerdict>& verdicts,
    const std::function<HandshakeResult(const FaultyPath& path, uint16_t port)>& connect);

// Chains under `root` through an authority with name constraints, each with
// the host a client asks for: names of every form (DNS, IP, e-mail, URI, the
// common name alone or beside DNS names) inside and outside permitted and
// excluded subtrees, and the forms an attacker tries.
enum class NameVerdict {
  Accepted,
  Constrained,   // outside the constraints
  UnsoundNames,  // a name that reads as another (a NUL inside), or names that do not decode
  Undecodable,   // another extension that does not decode
};
struct NameConstraintChain {
  std::string name;
  testca::Identity leaf;
  std::vector<testca::Identity> chain;  // sent after the leaf, the root not among them
  std::string host;
  NameVerdict verdict;  // what openssl verify is expected to make of it
};
std::vector<NameConstraintChain> nameConstraintChains(const testca::Identity& root);
// Chains under `root` whose alternative names or name constraints are cut
// short at every byte, on the server's certificate (the constraints plain
// and critical) and on the authority above it; openssl verify refuses each.
std::vector<NameConstraintChain> cutExtensionChains(const testca::Identity& root);
// What `openssl verify` says of `chain` under `root` for its host (its exit
// code 0: accepted), and its output.
struct OpensslVerdict {
  bool accepted;
  std::string output;
};
OpensslVerdict opensslVerify(const std::filesystem::path& folder, const testca::Identity& root,
                             const NameConstraintChain& chain);
// Starts s_server with each chain and expects of the handshake `connect`
// makes to it, for the chain's host, the verdict openssl verify gives:
// status 0 when openssl accepts, else the build's status `refused` gives for
// the row's verdict.
void expectNamesJudgedAsOpensslDoes(
    const std::vector<NameConstraintChain>& chains, const testca::Identity& root,
    const std::filesystem::path& folder, const std::function<TlsStatus(NameVerdict)>& refused,
    const std::function<HandshakeResult(const std::string& host, uint16_t port)>& connect);

// Reads from a socket until `text` arrived (or it closes).
std::string readUntil(testca::Socket& socket, const std::string& text);

// The device's "ProxyMethodsInClear" setting.
void allowProxyMethodsInClear(bool allow);

}  // namespace seclinktest
