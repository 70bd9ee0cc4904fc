// Bulk transfer through the toolkit's client (16 KB writes, records opened
// by a bare OpenSSL server over memory BIOs) next to two bare OpenSSL
// connections over a BIO pair with the same version and suite.
#include <ce/testing/device.h>
#include <ce/toolkit.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "test_ca.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ce;

// Times 16 KB writes from a client to a server, both run by one thread over an in-memory BIO pair.
// toolkitTransfer and bareTransfer follow the same path: take turns at the handshake, then write
// and drain in the timed loop, so decryption by the server counts equally in both. Certificates
// come from the shared setup() and are made only once. Handshake and teardown lie outside the
// timed loop.
constexpr size_t kWrite = 16384;

struct Setup {
  ce::testing::TempDevice device;
  testca::Identity root, server;
  Setup() {
    root = testca::makeSelfSigned(testca::rootTemplate("Bench Root"));
    // The root must exist first, since it issues the server's certificate.
    server = testca::issue(root, testca::serverTemplate("server.test"));
  }
};

// Built on first use and kept until exit, so later runs do not pay for making keys again.
Setup& setup() {
  static Setup instance;
  return instance;
}

// The caller frees the context. It holds its own references to certificate and key, so freeing it
// leaves those in setup() usable.
SSL_CTX* serverContext(const char* suite) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, setup().server.certificate());
  SSL_CTX_use_PrivateKey(ctx, setup().server.key());
  SSL_CTX_set_ciphersuites(ctx, suite);
  // Without tickets the server sends nothing after the handshake, so a client that only writes
  // leaves no unread records behind.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

// Reads and drops whatever the server can open.
void drain(SSL* ssl, std::vector<char>& sink) {
  size_t got = 0;
  // Ends when no complete record is left. That failed read may leave an entry in the thread's
  // error queue, which would mislead later OpenSSL calls.
  while (SSL_read_ex(ssl, sink.data(), sink.size(), &got) == 1) {}
  ERR_clear_error();
}

// The toolkit client's transport: its end of a BIO pair.
struct Pipe {
  BIO* toServer;
  BIO* fromServer;
};

int pipeRead(void* argument, uint32_t length, uint8_t* buffer, uint32_t* count) {
  int n = BIO_read(static_cast<Pipe*>(argument)->fromServer, buffer, static_cast<int>(length));
  *count = n > 0 ? static_cast<uint32_t>(n) : 0;
  // An empty pipe is reported as would-block, so TkHandshake returns and the loop can let the
  // server run.
  return n > 0 ? TK_OK : TK_WOULD_BLOCK;
}

int pipeWrite(void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
  int n = BIO_write(static_cast<Pipe*>(argument)->toServer, buffer, static_cast<int>(length));
  *count = n > 0 ? static_cast<uint32_t>(n) : 0;
  return n > 0 ? TK_OK : TK_ERR_TRANSPORT;
}

void toolkitTransfer(benchmark::State& state, const char* suite, uint16_t suiteNumber) {
  SSL_CTX* ctx = serverContext(suite);
  SSL* server = SSL_new(ctx);
  BIO *clientBio = nullptr, *serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 64 * 1024, &serverBio, 64 * 1024);
  // A BIO pair carries both directions, so one end serves for reading and writing.
  Pipe pipe{clientBio, clientBio};
  // The server now owns serverBio; clientBio stays with this function, which frees it at the end.
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_accept_state(server);
  std::vector<uint8_t> memory(TkContextSize(TK_MIN_RECORD_BUFFER));
  TkContext* client = nullptr;
  TkContextInit(memory.data(), TK_MIN_RECORD_BUFFER, &client);
  TkSetNonBlocking(client, 1);
  TkCallbacks callbacks{pipeRead, pipeWrite, nullptr, nullptr, nullptr, nullptr};
  TkSetCallbacks(client, &callbacks, &pipe);
  TkSetCipherSuites(client, &suiteNumber, 1);
  std::vector<uint8_t> root = setup().root.certificateDer();
  TkAddTrustedCertificate(client, root.data(), root.size());
  int code = TK_WOULD_BLOCK;
  // The server runs after the client in every round, so it still takes in the client's last
  // message when TkHandshake has just succeeded. Twenty rounds bound a handshake that never
  // completes.
  for (int i = 0; i < 20 && code == TK_WOULD_BLOCK; ++i) {
    code = TkHandshake(client);
    SSL_do_handshake(server);
  }
  std::vector<char> sink(kWrite + 256);
  drain(server, sink);
  // After this the timed loop runs no iterations, but the cleanup below still happens.
  if (code != TK_OK) state.SkipWithError("handshake failed");
  std::vector<uint8_t> data(kWrite, 'x');
  for (auto _ : state) {
    uint32_t sent = 0;
    // A short send counts as failure, because the byte total assumes kWrite for each iteration.
    if (TkSend(client, data.data(), kWrite, &sent) != TK_OK || sent != kWrite) {
      state.SkipWithError("send failed");
      break;
    }
    drain(server, sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWrite));
  TkContextRelease(client);
  BIO_free(clientBio);
  SSL_free(server);
  SSL_CTX_free(ctx);
}

void bareTransfer(benchmark::State& state, const char* suite) {
  SSL_CTX* serverCtx = serverContext(suite);
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_ciphersuites(clientCtx, suite);
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO *clientBio = nullptr, *serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 64 * 1024, &serverBio, 64 * 1024);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // The client moves in the condition and the server in the body; the loop goes on until both have
  // finished.
  for (int i = 0; i < 20 && (SSL_do_handshake(client) != 1 || !SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(server);
  }
  std::vector<char> sink(kWrite + 256);
  drain(server, sink);
  std::vector<uint8_t> data(kWrite, 'x');
  for (auto _ : state) {
    size_t written = 0;
    if (SSL_write_ex(client, data.data(), kWrite, &written) != 1) {
      state.SkipWithError("write failed");
      break;
    }
    // Keeps the pair from filling: a TLS 1.3 record of 16384 bytes takes 16406 with its overhead,
    // so three fit in 65536 and a fourth does not.
    drain(server, sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWrite));
  // Each SSL frees its own end of the pair, so no BIO_free is needed here.
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
}

void BM_Toolkit_Tls13_Aes128Gcm_16K(benchmark::State& state) {
  // The server is set by the TLS 1.3 suite's name, the client by a toolkit number. A TLS 1.3
  // handshake needs the client to offer that suite when given this number.
  toolkitTransfer(state, "TLS_AES_128_GCM_SHA256", TK_SUITE_RSA_RC4_128_SHA);
}
void BM_BareOpenssl_Tls13_Aes128Gcm_16K(benchmark::State& state) {
  bareTransfer(state, "TLS_AES_128_GCM_SHA256");
}
void BM_Toolkit_Tls13_Aes256Gcm_16K(benchmark::State& state) {
  toolkitTransfer(state, "TLS_AES_256_GCM_SHA384", TK_SUITE_RSA_3DES_EDE_SHA);
}
void BM_BareOpenssl_Tls13_Aes256Gcm_16K(benchmark::State& state) {
  bareTransfer(state, "TLS_AES_256_GCM_SHA384");
}
// Run in the order registered, which puts each toolkit result next to its bare counterpart.
BENCHMARK(BM_Toolkit_Tls13_Aes128Gcm_16K);
BENCHMARK(BM_BareOpenssl_Tls13_Aes128Gcm_16K);
BENCHMARK(BM_Toolkit_Tls13_Aes256Gcm_16K);
BENCHMARK(BM_BareOpenssl_Tls13_Aes256Gcm_16K);

}  // namespace

BENCHMARK_MAIN();
