// SOCKS5 bytes for both builds' tests: building the proxy's answers, the
// request the client sends for "target.test" port 443, and a scripted proxy
// over in-memory pipes that the client reads one byte a time.
#pragma once

#include "layer_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace seclinktest {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// UTF-16 big-endian with a one-byte length, as the proxy sends texts.
inline Bytes wireText(const std::u16string& s) {
  Bytes out = {static_cast<uint8_t>(s.size())};
  for (char16_t c : s) out.push_back(static_cast<uint8_t>(c >> 8)), out.push_back(uint8_t(c));
  return out;
}

inline Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The request the client sends for host "target.test" port 443.
inline const Bytes kRequest = Bytes{5, 1, 0, 3, 11} + text("target.test") + Bytes{0x01, 0xBB};
inline const Bytes kSuccess = {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90};

// One side of a negotiation over in-memory pipes, reading one byte a time;
// once the script is read the proxy reads as closed.
struct Scripted {
  Pipe toLayer, fromLayer;
  MemoryTransport transport;
  explicit Scripted(const Bytes& peerBytes) {
    toLayer.bytes.assign(peerBytes.begin(), peerBytes.end());
    transport.in = &toLayer;
    transport.out = &fromLayer;
    transport.readLimit = 1;
  }
  Bytes sent() const { return Bytes(fromLayer.bytes.begin(), fromLayer.bytes.end()); }
  Bytes unread() const { return Bytes(toLayer.bytes.begin(), toLayer.bytes.end()); }
  // Slot 6 for `connection` through this proxy.
  TlsStatus socksConnect(const TableBase& table, TlsConnection* connection, const char* host,
                         uint16_t port) {
    return table.get<TlsSocksConnectFn>(TLS_SLOT_SOCKS_CONNECT)(
        connection, MemoryTransport::read, MemoryTransport::write, &transport, host, port);
  }
};

}  // namespace seclinktest
