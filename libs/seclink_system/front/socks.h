// The SOCKS5 negotiations of the TLS layer, shared by its builds: the client
// (with the private form and ticket methods), the server, the tunnel that
// carries them inside TLS, and the process-wide ticket cache.
#pragma once

#include "front.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace seclink {

// Limits of what a proxy may send, with their reasons.
// A host name travels with a one-byte length.
constexpr size_t kMaxSocksHost = 255;
// A ticket is a short bearer token; a proxy that announces more is refused
// rather than trusted with the device's memory.
constexpr uint32_t kMaxTicketBytes = 16384;
// Tickets are kept for the whole process; a proxy handing out tickets for
// ever more addresses pushes the oldest out instead of growing the list.
constexpr size_t kMaxTickets = 256;
// A callback that keeps answering only part of a form is asked this many
// times before the exchange fails.
constexpr int kMaxPromptRounds = 8;
// The forms one negotiation answers; a proxy that keeps sending more is
// refused rather than followed (each form may ask the user).
constexpr size_t kMaxProxyForms = 16;
// The staging buffer of the tunnel inside TLS.
constexpr size_t kTunnelStaging = 16384;

// Method numbers of the greeting.
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kProxyPromptMethod = 0x80;
constexpr uint8_t kProxyTicketMethod = 0x81;
constexpr uint8_t kMethodNotAcceptable = 0xFF;

// A byte stream a negotiation runs over: the caller's transport, or the
// tunnel inside TLS.
struct Transport {
  TlsReadCallback read;
  TlsWriteCallback write;
  void* reference;
};
// Reads exactly `length` bytes, however the transport splits them.
TlsStatus readExact(const Transport& transport, void* buffer, uint32_t length);
TlsStatus writeAll(const Transport& transport, const void* buffer, size_t length);

// Whether the private methods may be offered over a plain transport: the
// device setting HKLM "Software\Korvel\SecLink" "ProxyMethodsInClear"
// (DWORD, 1 allows; absent or anything else does not).
bool privateMethodsInClearAllowed();

// The client's negotiation. `privateMethods` says whether 0x80 and 0x81 may
// be offered at all (inside TLS, or over a plain transport the device
// setting allows). Returns the status without reporting it.
TlsStatus socksClientNegotiate(ConnectionFront* connection, const Transport& transport,
                               const char* host, uint16_t port, bool privateMethods);
// The message of a client-side failure (31, 32 or 33 by status); returns it.
TlsStatus reportProxyError(TlsStatus status, ConnectionFront* connection, const char* host,
                           uint16_t port);
// Reply code and status tables.
uint8_t socksReplyCode(TlsStatus status);
TlsStatus socksReplyStatus(uint8_t replyCode);

// The server's negotiation. `greetingAccepted` (optional) tells whether it
// got past the greeting, after which the caller marks the connection as
// server side whatever the outcome.
TlsStatus socksServerNegotiate(const Transport& transport, TlsSocksConnectCallback callback,
                               void* reference, bool* greetingAccepted = nullptr);

// The private sub-negotiation, right after the proxy selected 0x80 or 0x81.
TlsStatus proxyPromptExchange(uint8_t method, ConnectionFront* connection,
                              const Transport& transport, const char* host, uint16_t port);

// The CONNECT request for a host of at most 255 bytes.
std::vector<uint8_t> connectRequest(const char* host, size_t hostLength, uint16_t port);

// Overwrites secrets (answers, tickets) before their memory is given back.
inline void wipe(void* bytes, size_t length) {
  if (length > 0) explicit_bzero(bytes, length);
}

// Counted buffers (32-bit count of UTF-16 units, then the units); wiped
// before they are freed.
char16_t* allocCountedBuffer(uint32_t units);
void freeCountedBuffer(char16_t* buffer);
uint32_t countedUnits(const char16_t* buffer);
// A blob: its byte length (32 bits, host order) and the bytes, in a counted
// buffer. Null when memory runs out.
char16_t* allocBlob(const uint8_t* bytes, uint32_t length);
// The bytes of a blob, or false when the buffer cannot hold the length it
// claims.
bool blobBytes(const char16_t* blob, const uint8_t*& bytes, uint32_t& length);

// --- TlsTicketCache ---
struct TicketKey {
  uint8_t bytes[16];
  uint8_t length;  // 0 never matches
};
static_assert(sizeof(TicketKey) == 17);
TicketKey ticketKeyForAddress(const uint8_t address[4], uint16_t port);
TicketKey ticketKeyForPeer(const ConnectionFront* connection);
bool haveTicket(const TicketKey& key);
TlsStatus storeTicket(const TicketKey& key, const uint8_t* ticket, uint32_t length);
TlsStatus storeTicketForAddress(const uint8_t address[4], uint16_t port, const uint8_t* ticket,
                                uint32_t length);
TlsStatus storeTicketForPeer(const ConnectionFront* connection, const uint8_t* ticket,
                             uint32_t length);
// A new blob holding the peer's ticket, empty when there is none; null
// without memory.
char16_t* copyTicketForPeer(const ConnectionFront* connection);
// For tests: the number of entries, and forgetting them all.
size_t ticketCount();
void clearTickets();

}  // namespace seclink
