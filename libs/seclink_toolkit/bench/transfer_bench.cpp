// Bulk transfer through the toolkit build next to the system-provider build
// and to a bare OpenSSL client, in one run: each client sends to the same
// OpenSSL server over memory, with the same version and suite. Both builds
// are loaded as the device loads them, from their shared libraries.
#include "inline_source.h"
#include "seclink_toolkit.h"
#include "send_loop.h"

#include <ce/crypt.h>
#include <ce/testing/device.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "test_ca.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Build {
  void* library = nullptr;
  void* slots[TLS_SLOT_COUNT] = {};
  void load(const char* path) {
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto fill = reinterpret_cast<uint32_t (*)(void*, uint32_t)>(
        dlsym(library, "initialiseBufferedSECLINKFunctionTable"));
    fill(slots, sizeof slots);
    reinterpret_cast<TlsInitialiseFn>(slots[TLS_SLOT_INITIALISE])();
  }
  template <typename F>
  F get(int index) const {
    return reinterpret_cast<F>(slots[index]);
  }
};

struct Setup {
  ce::testing::TempDevice device;
  testca::Identity root, server;
  Build toolkit, system;
  Setup() {
    // The system-provider build opens the user's stores when it starts.
    root = testca::makeSelfSigned(testca::rootTemplate("Bench Root"));
    root.writeCertificate(ce::crypt::systemStoreFolder(false, "ROOT") / "root.pem");
    server = testca::issue(root, testca::serverTemplate("server.test"));
    toolkit.load(SECLINK_B_TOOLKIT_PATH);
    system.load(SECLINK_B_SYSTEM_PATH);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

struct Variant {
  int version;
  const char* suite;
  const char* cipherClass;
};
constexpr Variant kTls12Aes128{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "cheap"};
constexpr Variant kTls13Aes256{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "great"};

SSL_CTX* context(const SSL_METHOD* method, const Variant& variant) {
  return seclinkbench::pinnedContext(method, variant.version, variant.suite);
}

// An OpenSSL server over a BIO pair; the layer's transport callbacks write
// into it and read what it answers, stepping it as they go.
struct Server {
  SSL_CTX* ctx;
  SSL* ssl;
  BIO* network = nullptr;
  std::vector<char> sink = std::vector<char>(32768);
  explicit Server(const Variant& variant, const testca::Identity* leaf = nullptr,
                  const std::vector<testca::Identity>& chain = {})
      : ctx(context(TLS_server_method(), variant)) {
    if (leaf == nullptr) leaf = &setup().server;
    SSL_CTX_use_certificate(ctx, leaf->certificate());
    SSL_CTX_use_PrivateKey(ctx, leaf->key());
    for (const testca::Identity& authority : chain)
      SSL_CTX_add1_chain_cert(ctx, authority.certificate());
    ssl = SSL_new(ctx);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 1 << 22, &network, 1 << 22);
    SSL_set_bio(ssl, inner, inner);
    SSL_set_accept_state(ssl);
  }
  ~Server() {
    SSL_free(ssl);
    BIO_free(network);
    SSL_CTX_free(ctx);
  }
  // Reads every whole record the client sent: the bytes of plaintext.
  size_t drain() {
    size_t got = 0;
    int n;
    while ((n = SSL_read(ssl, sink.data(), static_cast<int>(sink.size()))) > 0)
      got += static_cast<size_t>(n);
    ERR_clear_error();
    return got;
  }
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
    auto* self = static_cast<Server*>(reference);
    if (BIO_ctrl_pending(self->network) == 0) {
      if (!SSL_is_init_finished(self->ssl)) SSL_do_handshake(self->ssl);
      ERR_clear_error();
    }
    int n = BIO_read(self->network, buffer, static_cast<int>(capacity));
    if (n <= 0) return TLS_PEER_CLOSED_TRANSPORT;
    *got = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    auto* self = static_cast<Server*>(reference);
    return BIO_write(self->network, buffer, static_cast<int>(length)) == static_cast<int>(length)
               ? TlsStatus{TLS_OK}
               : TlsStatus{TLS_FAILED};
  }
};

// A connection of `build` to `server`; null when the handshake failed.
TlsConnection* connect(const Build& build, bool toolkit, Server& server, const Variant& variant) {
  TlsPolicy* policy = build.get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
  build.get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(policy, TLS_PROTOCOL_TLS1, 0);
  build.get<TlsSetCipherClassFn>(TLS_SLOT_SET_CIPHER_CLASS)(policy, variant.cipherClass);
  if (toolkit) {
    build.get<TlsTkSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(policy, nullptr,
                                                                         "server.test");
    std::vector<uint8_t> entry = inlineSource(setup().root.certificateDer());
    const void* list[] = {entry.data()};
    build.get<TlsTkLoadTrustedCertificatesFn>(TLS_SLOT_LOAD_TRUSTED_CERTIFICATES)(policy, 1, list);
  } else {
    build.get<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(
        policy, nullptr, const_cast<char*>("server.test"));
  }
  TlsConnection* connection = nullptr;
  build.get<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
  TlsStatus status = build.get<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(connection, policy);
  build.get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(policy);
  if (status == TLS_OK) {
    status = build.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection, Server::read, Server::write,
                                                           &server);
  }
  if (status != TLS_OK) build.get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
  return connection;
}

void layerTransfer(benchmark::State& state, bool toolkit, const Variant& variant) {
  const Build& build = toolkit ? setup().toolkit : setup().system;
  if (build.library == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  Server server(variant);
  TlsConnection* connection = connect(build, toolkit, server, variant);
  if (connection == nullptr) {
    state.SkipWithError("handshake failed");
    return;
  }
  seclinkbench::measureSends(state, build.get<TlsSendFn>(TLS_SLOT_SEND), connection, server);
  build.get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
}

void opensslTransfer(benchmark::State& state, const Variant& variant) {
  Server server(variant);
  SSL_CTX* ctx = context(TLS_client_method(), variant);
  SSL* client = SSL_new(ctx);
  BIO *inner = nullptr, *network = nullptr;
  BIO_new_bio_pair(&inner, 1 << 22, &network, 1 << 22);
  SSL_set_bio(client, inner, inner);
  SSL_set_connect_state(client);
  // Moves what each side wrote to the other.
  auto shuttle = [&] {
    char buffer[16384];
    int n;
    while ((n = BIO_read(network, buffer, sizeof buffer)) > 0) BIO_write(server.network, buffer, n);
    while ((n = BIO_read(server.network, buffer, sizeof buffer)) > 0) BIO_write(network, buffer, n);
  };
  for (int i = 0; i < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server.ssl));
       ++i) {
    SSL_do_handshake(client);
    shuttle();
    SSL_do_handshake(server.ssl);
    shuttle();
  }
  ERR_clear_error();
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
  size_t bytes = 0;
  for (auto _ : state) {
    SSL_write(client, data.data(), static_cast<int>(data.size()));
    shuttle();
    bytes += server.drain();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  SSL_free(client);
  BIO_free(network);
  SSL_CTX_free(ctx);
}

// One TLS 1.3 handshake of the toolkit build on a fresh connection whose
// policy trusts `trusted` and expects `host`; the connection is destroyed.
TlsStatus toolkitHandshake(const Build& build, Server& server,
                           const std::vector<const void*>& trusted, const char* host) {
  TlsPolicy* policy = build.get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
  build.get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(policy, TLS_PROTOCOL_TLS1, 0);
  build.get<TlsSetCipherClassFn>(TLS_SLOT_SET_CIPHER_CLASS)(policy, kTls13Aes256.cipherClass);
  build.get<TlsTkSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(policy, nullptr, host);
  build.get<TlsTkLoadTrustedCertificatesFn>(TLS_SLOT_LOAD_TRUSTED_CERTIFICATES)(
      policy, static_cast<uint32_t>(trusted.size()), trusted.data());
  TlsConnection* connection = nullptr;
  build.get<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection);
  TlsStatus status = build.get<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(connection, policy);
  if (status == TLS_OK) {
    status = build.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection, Server::read, Server::write,
                                                           &server);
  }
  build.get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection);
  build.get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(policy);
  return status;
}

// Full handshakes of the toolkit build, each on a fresh connection whose
// policy trusts the root and `state.range(0)` other roots: every trusted
// certificate and every certificate the server sends is parsed per
// connection, so this is where the cost of reading certificates shows.
void BM_ToolkitBuildHandshake(benchmark::State& state) {
  const Build& build = setup().toolkit;
  if (build.library == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  static std::vector<testca::Identity> others;
  while (others.size() < static_cast<size_t>(state.range(0)))
    others.push_back(testca::makeSelfSigned(
        testca::rootTemplate("Other Root " + std::to_string(others.size()))));
  std::vector<std::vector<uint8_t>> entries = {inlineSource(setup().root.certificateDer())};
  for (int64_t i = 0; i < state.range(0); ++i)
    entries.push_back(inlineSource(others[static_cast<size_t>(i)].certificateDer()));
  std::vector<const void*> list;
  for (const auto& entry : entries) list.push_back(entry.data());
  for (auto _ : state) {
    Server server(kTls13Aes256);
    TlsStatus status = toolkitHandshake(build, server, list, "server.test");
    if (status != TLS_OK) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
}

// A hostile server's chain: three levels of authorities, each level three
// certificates with one name and key, each with `subtrees` excluded DNS
// subtrees (the top level's exclude the server's name), over a server
// certificate with `names` DNS names. Every one of the 27 paths is refused by
// the top level's constraints, after the levels below weighed the names.
struct ConstrainedMesh {
  testca::Identity leaf;
  std::vector<testca::Identity> chain;
  ConstrainedMesh(int names, int subtrees) {
    auto constraints = [&](const std::string& tag, bool top) {
      std::string text = top ? "excluded;DNS:h0.mesh.test" : "excluded;DNS:other.mesh.test";
      for (int i = 0; i < subtrees; ++i)
        text += ",excluded;DNS:e" + tag + "-" + std::to_string(i) + ".mesh.test";
      return text;
    };
    testca::Identity issuer = setup().root;
    for (const char* level : {"Mesh A", "Mesh B", "Mesh C"}) {
      testca::CertTemplate shape = testca::intermediateTemplate(level);
      bool top = std::string(level) == "Mesh A";
      shape.nameConstraints = constraints("0", top);
      testca::Identity first = testca::issue(issuer, shape);
      chain.insert(chain.begin(), first);
      for (const char* tag : {"1", "2"}) {
        testca::CertTemplate twin = shape;
        twin.nameConstraints = constraints(tag, top);
        chain.insert(chain.begin(), testca::crossSign(issuer, first, twin));
      }
      issuer = first;
    }
    testca::CertTemplate shape = testca::serverTemplate("h0.mesh.test");
    shape.dnsNames.clear();
    for (int i = 0; i < names; ++i)
      shape.dnsNames.push_back("h" + std::to_string(i) + ".mesh.test");
    leaf = testca::issue(issuer, shape);
  }
};

// Refused handshakes of the toolkit build with the server above: the cost a
// hostile server can make a client pay per handshake.
void BM_ToolkitBuildConstrainedMesh(benchmark::State& state) {
  const Build& build = setup().toolkit;
  if (build.library == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  static const ConstrainedMesh mesh(2300, 230);
  std::vector<uint8_t> entry = inlineSource(setup().root.certificateDer());
  const std::vector<const void*> list = {entry.data()};
  for (auto _ : state) {
    Server server(kTls13Aes256, &mesh.leaf, mesh.chain);
    TlsStatus status = toolkitHandshake(build, server, list, "h0.mesh.test");
    if (status == TLS_OK) {
      state.SkipWithError("the mesh was accepted");
      return;
    }
  }
}

void BM_ToolkitBuildTls12Aes128Gcm(benchmark::State& s) { layerTransfer(s, true, kTls12Aes128); }
void BM_SystemBuildTls12Aes128Gcm(benchmark::State& s) { layerTransfer(s, false, kTls12Aes128); }
void BM_OpensslTls12Aes128Gcm(benchmark::State& s) { opensslTransfer(s, kTls12Aes128); }
void BM_ToolkitBuildTls13Aes256Gcm(benchmark::State& s) { layerTransfer(s, true, kTls13Aes256); }
void BM_SystemBuildTls13Aes256Gcm(benchmark::State& s) { layerTransfer(s, false, kTls13Aes256); }
void BM_OpensslTls13Aes256Gcm(benchmark::State& s) { opensslTransfer(s, kTls13Aes256); }
BENCHMARK(BM_ToolkitBuildTls12Aes128Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_SystemBuildTls12Aes128Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpensslTls12Aes128Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_ToolkitBuildTls13Aes256Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_SystemBuildTls13Aes256Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_OpensslTls13Aes256Gcm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_ToolkitBuildHandshake)->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolkitBuildConstrainedMesh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
