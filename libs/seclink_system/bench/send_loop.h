// The send measurement both builds' benchmarks share: a fixed amount of
// plaintext handed to the layer's send slot each iteration, the records
// written to a server that opens them, and the plaintext it got counted; and
// an OpenSSL context pinned to one version and suite for the servers and the
// bare clients beside the layer.
#pragma once

#include "seclink.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace seclinkbench {

// `reference` for the send slot: the plaintext to produce and the server the
// records go to. `Server` has a static transport write and `drain()`, which
// opens every whole record and answers the bytes of plaintext.
template <typename Server>
struct SendTarget {
  Server* server;
  size_t size;
  static TlsStatus source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference) {
    size_t n = std::min<size_t>(capacity, static_cast<SendTarget*>(reference)->size);
    std::memset(buffer, 'x', n);
    *produced = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    return Server::write(buffer, length, static_cast<SendTarget*>(reference)->server);
  }
};

// Sends state.range(0) bytes an iteration through `connection`.
template <typename Server>
void measureSends(benchmark::State& state, TlsSendFn send, TlsConnection* connection,
                  Server& server) {
  SendTarget<Server> target{&server, static_cast<size_t>(state.range(0))};
  size_t bytes = 0;
  for (auto _ : state) {
    send(connection, SendTarget<Server>::source, SendTarget<Server>::write, &target);
    bytes += server.drain();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A context that speaks only `version` with only `suite`.
inline SSL_CTX* pinnedContext(const SSL_METHOD* method, int version, const char* suite) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  if (version == TLS1_3_VERSION)
    SSL_CTX_set_ciphersuites(ctx, suite);
  else
    SSL_CTX_set_cipher_list(ctx, suite);
  return ctx;
}

}  // namespace seclinkbench
