// Test support for the TLS layer: the table filled and initialised on a
// fresh device, transports over sockets and in-memory pipes, and a test CA
// whose root the device's user trusts.
#pragma once

#include "internal.h"
#include "seclink.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace seclinktest {

// The table as a caller sees it.
struct Table {
  void* slots[TLS_SLOT_COUNT] = {};
  Table() { initialiseBufferedSECLINKFunctionTable(slots, sizeof slots); }
  template <typename F>
  F get(int slot) const {
    return reinterpret_cast<F>(slots[slot]);
  }
  TlsStatus initialise() const { return get<TlsInitialiseFn>(TLS_SLOT_INITIALISE)(); }
  TlsStatus uninitialise() const { return get<TlsUninitialiseFn>(TLS_SLOT_UNINITIALISE)(); }
  TlsPolicy* createPolicy() const { return get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)(); }
  void destroyPolicy(TlsPolicy* p) const { get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(p); }
  TlsStatus setProtocols(TlsPolicy* p, uint32_t mask, uint32_t client) const {
    return get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(p, mask, client);
  }
  TlsStatus setCipherClass(TlsPolicy* p, const char* name) const {
    return get<TlsSetCipherClassFn>(TLS_SLOT_SET_CIPHER_CLASS)(p, name);
  }
  void setServerNameCheck(TlsPolicy* p, TlsServerNameCheckCallback cb, void* context) const {
    get<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(p, cb, context);
  }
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

// A device with a trusted test root, the layer initialised, and helpers to
// make servers' certificates.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a server's certificate chain and key for openssl s_server.
  struct ServerFiles {
    std::string certificate, key, chain;
  };
  ServerFiles writeServer(const std::string& name, const testca::Identity& leaf,
                          const std::vector<const testca::Identity*>& chain = {});
  // Puts a server's certificate and key in the machine's "MY" store; the
  // identifier slot 25 selects it by.
  std::u16string installServerCertificate(const testca::Identity& server);
  // A client policy for `expectedName`, TLS, all suites.
  TlsPolicy* clientPolicy(const char* expectedName);
  std::unique_ptr<testca::PeerProcess> startServer(const ServerFiles& files,
                                                   const std::vector<std::string>& extra = {});

  ce::testing::TempDevice device_;
  Table table_;
  testca::Identity root_;
  std::filesystem::path userStore(const char* name) const;
};

// A cross-signed mesh that reaches no trusted root: keys A and B, `n`
// certificates "Mesh A" signed by B and `n` "Mesh B" signed by A, and a leaf
// under "Mesh A". Each path through it is a dead end.
struct Mesh {
  testca::Identity leaf;
  std::vector<testca::Identity> certificates;
  std::vector<const testca::Identity*> sent() const;
};
Mesh makeMesh(int n, const testca::CertTemplate& leafShape);

// Counts the signature checks the layer makes while it lives (the layer must
// be initialised).
class SignatureCheckCounter {
 public:
  SignatureCheckCounter();
  ~SignatureCheckCounter();
  static int count();

 private:
  decltype(seclink::CryptEntryPoints::CertVerifySubjectCertificateContext) saved_;
};

}  // namespace seclinktest
