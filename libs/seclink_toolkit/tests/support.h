// Test support for the toolkit build: the table as a caller sees it, a
// transport over a loopback socket, and trusted certificates handed over in
// memory.
#pragma once

#include "internal.h"
#include "seclink_toolkit.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <cstring>
#include <string>
#include <vector>

namespace seclinktktest {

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
  void setServerNameCheck(TlsPolicy* p, TlsTkServerNameCheckCallback cb, const char* name) const {
    get<TlsTkSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(p, cb, name);
  }
  TlsStatus loadTrusted(TlsPolicy* p, const std::vector<const void*>& list) const {
    return get<TlsTkLoadTrustedCertificatesFn>(TLS_SLOT_LOAD_TRUSTED_CERTIFICATES)(
        p, static_cast<uint32_t>(list.size()), list.data());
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
  const char* argument(TlsConnection* c, uint32_t n) const {
    return get<TlsGetLastMessageArgumentFn>(TLS_SLOT_GET_LAST_MESSAGE_ARGUMENT)(c, n);
  }
};

// An inline trusted-certificate source: ":*", two ignored bytes, the length
// (least significant byte first), the bytes.
inline std::vector<uint8_t> inlineSource(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> entry = {':', '*', 0, 0};
  for (int i = 0; i < 4; ++i) entry.push_back(static_cast<uint8_t>(der.size() >> (8 * i)));
  entry.insert(entry.end(), der.begin(), der.end());
  return entry;
}

// A transport over a socket; `reference` is the transport.
struct SocketTransport {
  testca::Socket socket;
  std::string received;
  std::string toSend;
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
    auto* transport = static_cast<SocketTransport*>(reference);
    size_t n = 0;
    TlsStatus status = transport->socket.readSome(buffer, capacity, n);
    *got = static_cast<uint32_t>(n);
    return status;
  }
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    return static_cast<SocketTransport*>(reference)->socket.writeAll(buffer, length);
  }
  static TlsStatus source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference) {
    auto* transport = static_cast<SocketTransport*>(reference);
    size_t n = std::min<size_t>(capacity, transport->toSend.size());
    std::memcpy(buffer, transport->toSend.data(), n);
    transport->toSend.erase(0, n);
    *produced = static_cast<uint32_t>(n);
    return TLS_OK;
  }
  static TlsStatus sink(const void* buffer, uint32_t length, void* reference) {
    static_cast<SocketTransport*>(reference)->received.append(static_cast<const char*>(buffer),
                                                              length);
    return TLS_OK;
  }
};

}  // namespace seclinktktest
