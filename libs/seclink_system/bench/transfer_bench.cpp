// Throughput of the layer's send path (client to server over an in-memory
// pipe) next to two bare OpenSSL connections over a BIO pair with the same
// version and suite, and full and resumed handshakes per second.
#include "internal.h"
#include "seclink.h"
#include "send_loop.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "test_ca.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace seclink;

// What all the benchmarks share: the device, the identities, the initialised slots and the server
// certificate. The device comes first among the members, so it is there before the constructor
// writes the store files and goes away last.
struct Setup {
  ce::testing::TempDevice device;
  testca::Identity root, server;
  void* slots[TLS_SLOT_COUNT] = {};
  ce::PCCERT_CONTEXT serverCertificate = nullptr;
  // Stores the root for the user and the server identity for the machine, initialises the layer,
  // then reads the server certificate back through the store, which gives a context the provider
  // can use as a credential.
  Setup() {
    root = testca::makeSelfSigned(testca::rootTemplate("Bench Root"));
    root.writeCertificate(ce::crypt::systemStoreFolder(false, "ROOT") / "root.pem");
    server = testca::issue(root, testca::serverTemplate("server.test"));
    server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "server.pem");
    initialiseBufferedSECLINKFunctionTable(slots, sizeof slots);
    reinterpret_cast<TlsInitialiseFn>(slots[TLS_SLOT_INITIALISE])();
    std::u16string my = u"MY";
    ce::HCERTSTORE store = ce::CertOpenStore(
        ce::CERT_STORE_PROV_SYSTEM_W, ce::X509_ASN_ENCODING, 0,
        ce::CERT_SYSTEM_STORE_LOCAL_MACHINE | ce::CERT_STORE_READONLY_FLAG, my.c_str());
    // The machine's "MY" store was given only the server identity, so the first certificate found
    // is the right one. Closing the store with no flags leaves this context valid, and it is kept
    // for the whole run.
    serverCertificate = ce::CertEnumCertificatesInStore(store, nullptr);
    ce::CertCloseStore(store, 0);
  }
};

// Built on the first call and then kept, so whichever benchmark runs first pays for the set-up,
// outside its timed loop.
Setup& setup() {
  static Setup instance;
  return instance;
}

// An unchecked cast: F must be the function type of that slot. The call to setup() also makes sure
// the layer is initialised first.
template <typename F>
F slot(int index) {
  return reinterpret_cast<F>(setup().slots[index]);
}

// A server context of the provider, driven by the client's reads.
struct ProviderServer {
  ce::CredHandle credential{};
  ce::CtxtHandle context{};
  bool haveContext = false;
  bool done = false;
  // The two directions of the in-memory pipe. Bytes are removed from toServer once consumed, while
  // toClient only grows until reset() and toClientRead marks how far the client has got.
  std::vector<uint8_t> toServer, toClient;
  size_t toClientRead = 0;

  // Acquires an inbound credential limited to the given protocols and one algorithm, so the
  // negotiated suite is fixed by the benchmark. The settings point at the local certificate and
  // the algorithm parameter, which only have to last for the call.
  ProviderServer(ce::DWORD protocols, ce::ALG_ID algorithm) {
    ce::PCCERT_CONTEXT certificate = setup().serverCertificate;
    ce::SCHANNEL_CRED settings{};
    settings.dwVersion = ce::SCHANNEL_CRED_VERSION;
    settings.cCreds = 1;
    settings.paCred = &certificate;
    settings.grbitEnabledProtocols = protocols;
    settings.cSupportedAlgs = 1;
    settings.palgSupportedAlgs = &algorithm;
    std::u16string package = ce::UNISP_NAME_W;
    ce::AcquireCredentialsHandleW(nullptr, package.data(), ce::SECPKG_CRED_INBOUND, nullptr,
                                  &settings, nullptr, nullptr, &credential, nullptr);
  }
  // The context goes before the credential it was made from.
  ~ProviderServer() {
    reset();
    ce::FreeCredentialsHandle(&credential);
  }
  // Returns to the state before a handshake but keeps the credential, so one server can take many
  // connections in turn.
  void reset() {
    if (haveContext) ce::DeleteSecurityContext(&context);
    haveContext = done = false;
    toServer.clear();
    toClient.clear();
    toClientRead = 0;
  }
  // Advances the handshake by one call on whatever the client has written. With no input, or once
  // the handshake is done, it does nothing, so callers may call it freely; after that the bytes in
  // toServer are for drain().
  void step() {
    if (toServer.empty() || done) return;
    // The second, empty buffer is where the provider reports input it did not use.
    ce::SecBuffer in[2] = {
        {static_cast<ce::ULONG>(toServer.size()), ce::SECBUFFER_TOKEN, toServer.data()},
        {0, ce::SECBUFFER_EMPTY, nullptr}};
    ce::SecBufferDesc inDesc{ce::SECBUFFER_VERSION, 2, in};
    uint8_t token[18432];
    ce::SecBuffer out{sizeof token, ce::SECBUFFER_TOKEN, token};
    ce::SecBufferDesc outDesc{ce::SECBUFFER_VERSION, 1, &out};
    ce::ULONG attributes = 0;
    ce::SECURITY_STATUS status =
        ce::AcceptSecurityContext(&credential, haveContext ? &context : nullptr, &inDesc,
                                  ce::ASC_REQ_STREAM, 0, &context, &outDesc, &attributes, nullptr);
    // Any other status, such as an incomplete message, leaves toServer untouched, so the next step
    // tries again with the same bytes and whatever has been added.
    if (status != ce::SEC_E_OK && status != ce::SEC_I_CONTINUE_NEEDED) return;
    haveContext = true;
    // Unused input sits at the end: with 300 bytes given and 40 reported as extra, the first 260
    // are erased and the 40 stay for the next call.
    size_t extra = in[1].BufferType == ce::SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    toServer.erase(toServer.begin(), toServer.end() - static_cast<std::ptrdiff_t>(extra));
    toClient.insert(toClient.end(), token, token + out.cbBuffer);
    done = status == ce::SEC_E_OK;
  }
  // Opens every whole record the client sent; the bytes of plaintext.
  size_t drain() {
    size_t plain = 0, offset = 0;
    // A TLS record header is five bytes, so anything shorter cannot be a whole record yet.
    while (toServer.size() - offset >= 5) {
      // Offers everything that is left. The provider decrypts one record in place and rewrites the
      // four descriptors: the plaintext is then read from the second and any following bytes from
      // the fourth.
      ce::SecBuffer buffers[4] = {{static_cast<ce::ULONG>(toServer.size() - offset),
                                   ce::SECBUFFER_DATA, toServer.data() + offset},
                                  {0, ce::SECBUFFER_EMPTY, nullptr},
                                  {0, ce::SECBUFFER_EMPTY, nullptr},
                                  {0, ce::SECBUFFER_EMPTY, nullptr}};
      ce::SecBufferDesc desc{ce::SECBUFFER_VERSION, 4, buffers};
      // A record that is not complete ends the loop and stays in toServer for the next drain().
      if (ce::DecryptMessage(&context, &desc, 0, nullptr) != ce::SEC_E_OK) break;
      plain += buffers[1].cbBuffer;
      size_t extra = buffers[3].BufferType == ce::SECBUFFER_EXTRA ? buffers[3].cbBuffer : 0;
      // Moves to the start of the unused tail: with 1000 bytes held and 400 extra, the offset
      // becomes 600. With nothing extra it becomes the full size and the loop ends.
      offset = toServer.size() - extra;
    }
    // Erased once after the loop, not record by record, so the remaining bytes are moved only
    // once.
    toServer.erase(toServer.begin(), toServer.begin() + static_cast<std::ptrdiff_t>(offset));
    return plain;
  }

  // The client's transport read also drives the server: when every answer has been read, it takes
  // one step to produce more. Both ends run on one thread, so if there is still nothing, waiting
  // could not help and the transport is reported as closed.
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
    auto* self = static_cast<ProviderServer*>(reference);
    if (self->toClientRead == self->toClient.size()) self->step();
    size_t left = self->toClient.size() - self->toClientRead;
    if (left == 0) return TLS_PEER_CLOSED_TRANSPORT;
    // Hands out at most what the caller has room for; the rest waits for the next read.
    size_t n = std::min<size_t>(capacity, left);
    std::memcpy(buffer, self->toClient.data() + self->toClientRead, n);
    self->toClientRead += n;
    *got = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    auto* self = static_cast<ProviderServer*>(reference);
    auto* bytes = static_cast<const uint8_t*>(buffer);
    self->toServer.insert(self->toServer.end(), bytes, bytes + length);
    return TLS_OK;
  }
};

// One protocol version and cipher as each side needs it spelt: provider constants for the server,
// a cipher class for the layer's policy, and a version and suite for OpenSSL. The fields have to
// agree, or the paired benchmarks would compare different ciphers.
struct Variant {
  ce::DWORD serverProtocols;
  ce::ALG_ID algorithm;
  const char* cipherClass;
  int version;
  const char* opensslSuite;
};
constexpr Variant kTls12Aes128{ce::SP_PROT_TLS1_2_SERVER, ce::CALG_AES_128, "cheap", TLS1_2_VERSION,
                               "ECDHE-ECDSA-AES128-GCM-SHA256"};
constexpr Variant kTls13Aes256{ce::SP_PROT_TLS1_3_SERVER, ce::CALG_AES_256, "great", TLS1_3_VERSION,
                               "TLS_AES_256_GCM_SHA384"};

// Makes a client connection and runs its handshake against the given server. The caller owns the
// result and destroys it through the slot; on failure it is destroyed here and null is returned.
TlsConnection* connectLayer(ProviderServer& server, const Variant& variant, bool withPeerId) {
  TlsPolicy* policy = slot<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
  slot<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(policy, TLS_PROTOCOL_TLS1, 0);
  slot<TlsSetCipherClassFn>(TLS_SLOT_SET_CIPHER_CLASS)(policy, variant.cipherClass);
  slot<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(policy, nullptr,
                                                                const_cast<char*>("server.test"));
  TlsConnection* connection = nullptr;
  slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
  slot<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(connection, policy);
  // The policy is only needed until it has been applied; the handshake runs without this handle.
  slot<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(policy);
  // Always the same peer, so that a later connection can find the session an earlier one left in
  // the cache. Full handshakes pass false and have no peer to look up.
  if (withPeerId) slot<TlsSetPeerIdFn>(TLS_SLOT_SET_PEER_ID)(connection, 0x7F000001, 443);
  TlsStatus status = slot<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection, ProviderServer::read,
                                                              ProviderServer::write, &server);
  server.step();  // the client's last flight
  // Both ends are checked, because the client can finish while the server has yet to accept its
  // last flight.
  if (status != TLS_OK || !server.done) {
    slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
    return nullptr;
  }
  return connection;
}

// Times only the sends: the handshake is over before measureSends() starts. Its drain() after each
// send also keeps toServer from growing over the run.
void layerTransfer(benchmark::State& state, const Variant& variant) {
  ProviderServer server(variant.serverProtocols, variant.algorithm);
  TlsConnection* connection = connectLayer(server, variant, false);
  if (connection == nullptr) {
    state.SkipWithError("handshake failed");
    return;
  }
  seclinkbench::measureSends(state, slot<TlsSendFn>(TLS_SLOT_SEND), connection, server);
  slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
}

// The baseline: two OpenSSL ends on one thread, with the same certificate and key as the layer's
// server. No verification is asked for, and the handshake lies outside the timed loop.
void opensslTransfer(benchmark::State& state, const Variant& variant) {
  setup();
  SSL_CTX* serverCtx =
      seclinkbench::pinnedContext(TLS_server_method(), variant.version, variant.opensslSuite);
  SSL_CTX* clientCtx =
      seclinkbench::pinnedContext(TLS_client_method(), variant.version, variant.opensslSuite);
  SSL_CTX_use_certificate(serverCtx, setup().server.certificate());
  SSL_CTX_use_PrivateKey(serverCtx, setup().server.key());
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO *clientBio = nullptr, *serverBio = nullptr;
  // Each direction holds 64 KB, more than the largest benchmark argument of 16384 bytes plus its
  // record overhead, so SSL_write can finish before the server end reads anything.
  BIO_new_bio_pair(&clientBio, 64 * 1024, &serverBio, 64 * 1024);
  // One BIO serves both reading and writing, and the SSL object takes ownership of it, which is
  // why SSL_free below is all the clean-up the pair needs.
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // Neither end blocks: each call goes as far as the other's bytes allow, so they take turns. The
  // limit of ten rounds keeps a failed handshake from looping for ever.
  for (int i = 0; i < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
  std::vector<char> sink(32768);
  size_t bytes = 0;
  for (auto _ : state) {
    SSL_write(client, data.data(), static_cast<int>(data.size()));
    int n;
    size_t got = 0;
    // SSL_read returns at most one record's plaintext, so it is repeated until the whole write has
    // arrived. A result of zero or less ends the loop, and only the bytes received are counted.
    while (got < data.size() &&
           (n = SSL_read(server, sink.data(), static_cast<int>(sink.size()))) > 0)
      got += static_cast<size_t>(n);
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
}

void BM_LayerSendTls12Aes128Gcm(benchmark::State& state) { layerTransfer(state, kTls12Aes128); }
void BM_OpensslTls12Aes128Gcm(benchmark::State& state) { opensslTransfer(state, kTls12Aes128); }
void BM_LayerSendTls13Aes256Gcm(benchmark::State& state) { layerTransfer(state, kTls13Aes256); }
void BM_OpensslTls13Aes256Gcm(benchmark::State& state) { opensslTransfer(state, kTls13Aes256); }
// The same two sizes for every variant: at 1024 bytes the cost per record weighs most, while 16384
// fills a whole record.
BENCHMARK(BM_LayerSendTls12Aes128Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpensslTls12Aes128Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_LayerSendTls13Aes256Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpensslTls13Aes256Gcm)->Arg(1024)->Arg(16384);

// Puts exactly `count` extra roots in the user's "ROOT" store, besides the
// bench's own: a store as full as a device's may be.
void holdExtraRoots(size_t count) {
  // Kept between calls, so the costly generation of keys is done once for each root; the list
  // grows but never shrinks.
  static std::vector<testca::Identity> extra;
  while (extra.size() < count)
    extra.push_back(
        testca::makeSelfSigned(testca::rootTemplate("Extra Root " + std::to_string(extra.size()))));
  std::filesystem::path folder = ce::crypt::systemStoreFolder(false, "ROOT");
  // Brings the folder to the wanted count from either side: going from 300 to 0 removes all 300
  // files, and going back writes the same identities again.
  for (size_t i = 0; i < extra.size(); ++i) {
    std::filesystem::path file = folder / ("extra-" + std::to_string(i) + ".pem");
    if (i < count && !std::filesystem::exists(file)) extra[i].writeCertificate(file);
    if (i >= count) std::filesystem::remove(file);
  }
}

// Full and resumed handshakes (TLS 1.3), with `extraRoots` other roots in
// the user's "ROOT" store: a judgement of the server's chain should cost the
// same however many roots the user trusts. Without a watch on the store
// folders (as when the user's watch instances are used up), every open
// proves the folders unchanged file by file.
void BM_LayerHandshake(benchmark::State& state) {
  bool resumed = state.range(0) != 0;
  setup();
  ce::crypt::allowStoreFolderWatches(state.range(2) != 0);
  holdExtraRoots(static_cast<size_t>(state.range(1)));
  // One server for all iterations: reset() drops its context but keeps the credential, whose
  // acquisition is therefore not timed.
  ProviderServer server(kTls13Aes256.serverProtocols, kTls13Aes256.algorithm);
  if (resumed) {
    // A first connection fills the cache, its session ticket read by one receive.
    TlsConnection* first = connectLayer(server, kTls13Aes256, true);
    if (first == nullptr) {
      state.SkipWithError("handshake failed");
      return;
    }
    slot<TlsReceiveFn>(TLS_SLOT_RECEIVE)(
        first, ProviderServer::read, [](const void*, uint32_t, void*) { return TlsStatus{0}; },
        &server);
    slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&first);
  }
  for (auto _ : state) {
    // Inside the timed loop, so each iteration also includes deleting the previous server context,
    // as well as creating and destroying the client connection.
    server.reset();
    // In a resumed run this passes the peer id under which the first connection was made;
    // otherwise none is set and the handshake is a full one.
    TlsConnection* connection = connectLayer(server, kTls13Aes256, resumed);
    if (connection == nullptr) {
      state.SkipWithError("handshake failed");
      return;
    }
    slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
  }
  state.SetItemsProcessed(state.iterations());
}
// The names follow state.range(0), (1) and (2). The product gives 2 x 2 x 2 = 8 runs, and since
// each run sets the watches and the extra roots itself, their order does not matter.
BENCHMARK(BM_LayerHandshake)
    ->ArgNames({"resumed", "extraRoots", "watched"})
    ->ArgsProduct({{0, 1}, {0, 300}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
