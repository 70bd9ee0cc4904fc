// Throughput of one TLS connection through the layer's SOCKS5 server (slot 9
// negotiating, then a plain relay) next to the same TLS connection made
// directly, over loopback sockets, with 16 KB writes. The server side of the
// TLS connection is the layer's own (slot 8), which counts what arrives and
// answers one byte per batch.
#include "internal.h"
#include "seclink.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace seclink;

// Also the largest plaintext one TLS record may carry, so a full write fits in a single record.
constexpr size_t kWrite = 16384;
// Shared by both ends: pump() sends this much and then waits, and SinkServer answers only once it
// has counted this much. It must stay a multiple of kWrite, or the two totals would differ.
constexpr size_t kBatch = 1024 * kWrite;  // 16 MB per iteration

// Server-side name check that answers 0 whatever name it is given, so no client is turned away
// over its name.
TlsStatus acceptAnyName(const char16_t*, void*, TlsPolicy*) { return 0; }

// The set-up that the benchmark thread and the server threads share. The constructor does all the
// writing; later users go through const references. The device comes first among the members, so
// it exists before any store file is written and outlives the rest.
struct Layer {
  ce::testing::TempDevice device;
  testca::Identity root, server;
  void* slots[TLS_SLOT_COUNT] = {};
  TlsPolicy* serverPolicy = nullptr;
  TlsPolicy* clientPolicy = nullptr;
  TlsConnection* listening = nullptr;

  // An unchecked cast: F has to be the function type that belongs to this slot index.
  template <typename F>
  F slot(int index) const {
    return reinterpret_cast<F>(slots[index]);
  }
  // Puts the root in the user's "ROOT" store and the server's certificate and key in the machine's
  // "MY" store before the layer is initialised, then builds one policy for each side.
  Layer() {
    root = testca::makeSelfSigned(testca::rootTemplate("Bench Root"));
    root.writeCertificate(ce::crypt::systemStoreFolder(false, "ROOT") / "root.pem");
    server = testca::issue(root, testca::serverTemplate("server.test"));
    server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "server.pem");
    initialiseBufferedSECLINKFunctionTable(slots, sizeof slots);
    slot<TlsInitialiseFn>(TLS_SLOT_INITIALISE)();
    // This context exists only to work out the identifier by which the server policy selects its
    // certificate. The identifier is a string of its own, so the context can be freed before it is
    // used.
    ce::PCCERT_CONTEXT probe =
        ce::CertCreateCertificateContext(ce::X509_ASN_ENCODING, server.certificateDer().data(),
                                         static_cast<ce::DWORD>(server.certificateDer().size()));
    std::u16string id = localCertificateId(probe);
    ce::CertFreeCertificateContext(probe);
    serverPolicy = slot<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
    slot<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(serverPolicy, TLS_PROTOCOL_TLS1, 0);
    slot<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(serverPolicy, id.c_str());
    slot<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(serverPolicy, acceptAnyName,
                                                                  nullptr);
    // Never connected itself: it carries the server policy and is handed to the accepting slots
    // beside the connection that really talks to the client.
    slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&listening);
    slot<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(listening, serverPolicy);
    clientPolicy = slot<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
    slot<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(clientPolicy, TLS_PROTOCOL_TLS1, 0);
    // With no callback, the reference is the expected host name itself. It must match the name the
    // server certificate was issued for; the cast is there only because the parameter is not
    // const.
    slot<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(clientPolicy, nullptr,
                                                                  const_cast<char*>("server.test"));
  }
};

// The first call does the whole set-up. run() makes that call before it starts a server, so the
// threads find the instance ready.
Layer& layer() {
  static Layer instance;
  return instance;
}

// One end of a connection: the socket, a count of received plaintext, and the callbacks the slots
// take. Those that use their reference expect it to point to a Transport.
struct Transport {
  testca::Socket socket;
  size_t counted = 0;
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
    // Starts at zero, so a read that stores no count reports no bytes.
    size_t n = 0;
    TlsStatus status = static_cast<Transport*>(reference)->socket.readSome(buffer, capacity, n);
    *got = static_cast<uint32_t>(n);
    return status;
  }
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    return static_cast<Transport*>(reference)->socket.writeAll(buffer, length);
  }
  // Hands over at most kWrite bytes a call. pump() counts a full kWrite for each send, which holds
  // as long as the layer offers at least 16384 bytes of room.
  static TlsStatus produce(void* buffer, uint32_t capacity, uint32_t* produced, void*) {
    size_t n = std::min<size_t>(capacity, kWrite);
    std::memset(buffer, 'x', n);
    *produced = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus one(void* buffer, uint32_t, uint32_t* produced, void*) {
    *static_cast<char*>(buffer) = '!';
    *produced = 1;
    return TLS_OK;
  }
  // Adds up the length and drops the bytes, so checking or copying content does not weigh on the
  // measurement.
  static TlsStatus count(const void*, uint32_t length, void* reference) {
    static_cast<Transport*>(reference)->counted += length;
    return TLS_OK;
  }
};

// The TLS server: counts plaintext and answers one byte per batch, until the
// client closes.
class SinkServer {
 public:
  // Started in the body, once the listener exists, because run() accepts on it at once.
  SinkServer() {
    thread_ = std::thread([this] { run(); });
  }
  // Waits for run() to end, which takes a client that connects and then closes. The client's
  // socket must therefore be closed before this object goes out of scope, or the join would not
  // return.
  ~SinkServer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    const Layer& l = layer();
    Transport side;
    side.socket = listener_.accept();
    TlsConnection* connection = nullptr;
    l.slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
    if (l.slot<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(
            l.listening, connection, Transport::read, Transport::write, &side) == 0) {
      for (;;) {
        TlsStatus status = l.slot<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, Transport::read,
                                                                  Transport::count, &side);
        // TLS_MORE_DATA only means another receive is due. Any other nonzero status, the client's
        // close among them, ends the session.
        if (status != 0 && status != TLS_MORE_DATA) break;
        if (side.counted >= kBatch) {
          // Subtracting keeps bytes that belong to the next batch: a count of kBatch + 100 leaves
          // 100, where a reset to zero would lose them and delay the next answer.
          side.counted -= kBatch;
          if (l.slot<TlsSendFn>(TLS_SLOT_SEND)(connection, Transport::one, Transport::write,
                                               &side) != 0) {
            break;
          }
        }
      }
    }
    l.slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
  }
  // Declared before the thread, so it is built before the thread starts and destroyed after it.
  testca::Listener listener_;
  std::thread thread_;
};

// The layer's SOCKS5 server for one client: slot 9 negotiates and its connect
// callback reaches the target; then plain bytes are relayed both ways.
class SocksServer {
 public:
  SocksServer() {
    thread_ = std::thread([this] { run(); });
  }
  ~SocksServer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  // Connect callback for slot 9. It ignores the requested host, connects to the port on the
  // loopback interface, and reports that address and port as the bound end. The socket goes into
  // target_, where relay() picks it up once negotiation is over.
  static TlsStatus connectTarget(const char*, uint16_t port, char* boundHost, uint16_t* boundPort,
                                 void*) {
    // The callback does not use its reference argument, so the server is found through the static
    // pointer that run() set. That works for one SocksServer at a time.
    SocksServer* self = gCurrent;
    self->target_ = testca::Socket::connectLoopback(port);
    if (!self->target_.valid()) return TLS_PROXY_REFUSED;
    std::strcpy(boundHost, "127.0.0.1");
    *boundPort = port;
    return 0;
  }
  void run() {
    const Layer& l = layer();
    Transport client;
    client.socket = listener_.accept();
    // Has to be set before the accept slot below, which calls connectTarget() on this thread.
    gCurrent = this;
    TlsConnection* connection = nullptr;
    l.slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
    TlsStatus status = l.slot<TlsSocksAcceptFn>(TLS_SLOT_SOCKS_ACCEPT)(
        l.listening, connection, Transport::read, Transport::write, connectTarget, &client);
    // The layer's connection is needed only for the negotiation. The sockets belong to this
    // server, so they stay open for the relay.
    l.slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
    if (status == 0) relay(client.socket, target_);
  }
  // Moves bytes between the sockets through a pipe each way (splice), as a
  // relay that does not copy them through user space.
  static void relay(testca::Socket& a, testca::Socket& b) {
    // One pipe per direction, since splice needs a pipe at one end of each call; [1] is the end
    // written to and [0] the end read from.
    int pipes[2][2];
    if (::pipe(pipes[0]) != 0 || ::pipe(pipes[1]) != 0) return;
    for (bool open = true; open;) {
      pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
      // An error, or a minute without traffic either way, ends the relay.
      if (::poll(fds, 2, 60000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        // Tests for any event, not just readable data: a hang-up also goes on to splice, whose
        // result of zero or less then reports the end.
        if (fds[i].revents == 0) continue;
        testca::Socket& from = i == 0 ? a : b;
        testca::Socket& to = i == 0 ? b : a;
        ssize_t got = ::splice(from.fd(), nullptr, pipes[i][1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (got <= 0) {
          // Passes the end of the stream on to the other side. The relay then stops in both
          // directions, not just this one.
          to.shutdownWrite();
          open = false;
          break;
        }
        // Empties the pipe before the next poll, as one splice may move only part: with 65536
        // bytes in and 40000 out, 25536 are still to go. Left behind, they would wait until this
        // direction had new input.
        while (got > 0) {
          ssize_t put = ::splice(pipes[i][0], nullptr, to.fd(), nullptr, static_cast<size_t>(got),
                                 SPLICE_F_MOVE);
          if (put <= 0) {
            open = false;
            break;
          }
          got -= put;
        }
      }
    }
    for (auto& p : pipes) ::close(p[0]), ::close(p[1]);
  }
  static inline SocksServer* gCurrent = nullptr;
  testca::Listener listener_;
  testca::Socket target_;
  std::thread thread_;
};

// Sends batches over an established client connection and waits for each
// batch's answer.
void pump(benchmark::State& state, TlsConnection* connection, Transport& transport) {
  const Layer& l = layer();
  size_t bytes = 0;
  for (auto _ : state) {
    // 1024 sends of kWrite each, after which the server has its full count and owes one byte.
    for (size_t sent = 0; sent < kBatch; sent += kWrite) {
      if (l.slot<TlsSendFn>(TLS_SLOT_SEND)(connection, Transport::produce, Transport::write,
                                           &transport) != 0) {
        state.SkipWithError("send failed");
        return;
      }
    }
    // Cleared after the sends and before the wait, so that the loop below ends on this batch's
    // answer and not on an earlier one.
    transport.counted = 0;
    // A receive may succeed without delivering plaintext, so the loop goes by the count and not by
    // the status alone.
    while (transport.counted == 0) {
      TlsStatus status = l.slot<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection, Transport::read,
                                                                Transport::count, &transport);
      if (status != 0 && status != TLS_MORE_DATA) {
        state.SkipWithError("no answer");
        return;
      }
    }
    bytes += kBatch;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Connects a client to the sink, directly or through the SOCKS server, and times pump() over it.
// After the set-up, failures are recorded with SkipWithError and not returned on, because the
// lines at the end must still close the socket for the server threads to finish and be joined.
void run(benchmark::State& state, bool throughSocks) {
  const Layer& l = layer();
  SinkServer sink;
  std::unique_ptr<SocksServer> socks;
  Transport transport;
  TlsConnection* connection = nullptr;
  l.slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
  l.slot<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(connection, l.clientPolicy);
  if (throughSocks) {
    socks = std::make_unique<SocksServer>();
    transport.socket = testca::Socket::connectLoopback(socks->port());
    // Negotiated on the same connection and socket that the handshake then uses. Once this
    // succeeds the socket leads to the sink, so the TLS session is with the sink and the relay
    // sees only records.
    if (l.slot<TlsSocksConnectFn>(TLS_SLOT_SOCKS_CONNECT)(connection, Transport::read,
                                                          Transport::write, &transport, "127.0.0.1",
                                                          sink.port()) != 0) {
      state.SkipWithError("SOCKS negotiation failed");
    }
  } else {
    transport.socket = testca::Socket::connectLoopback(sink.port());
  }
  if (!state.error_occurred() &&
      l.slot<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection, Transport::read, Transport::write,
                                                 &transport) != 0) {
    state.SkipWithError("handshake failed");
  }
  if (!state.error_occurred()) pump(state, connection, transport);
  transport.socket.shutdownWrite();
  l.slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
  // The servers end when the client's side closes.
  transport.socket = testca::Socket();
}

void BM_TlsDirect(benchmark::State& state) { run(state, false); }
void BM_TlsThroughSocksServer(benchmark::State& state) { run(state, true); }

// Wall-clock time, because much of the work is done on the server threads and the benchmark
// thread's own CPU time would leave it out.
BENCHMARK(BM_TlsDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsThroughSocksServer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
