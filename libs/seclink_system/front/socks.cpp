// The SOCKS slots: the client and server negotiations of SOCKS version 5
// (CONNECT only), over the caller's transport or through a tunnel inside an
// established TLS connection, and the client's failure messages. They run
// here in the front over the back end's handshake, send and receive, so that
// every build shares them.
#include "socks.h"

#include <ce/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace seclink {

// --- transports -----------------------------------------------------------------

TlsStatus readExact(const Transport& transport, void* buffer, uint32_t length) {
  // Loops until `length` bytes are in `buffer`, since one read may deliver any part of them.
  // Asking for 4 bytes and getting 1, then 3, takes two passes, the second writing at offset 1. A
  // failing read ends the loop at once and what arrived before it stays in the buffer; a length of
  // 0 returns TLS_OK without touching the transport.
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t held = 0;
  TransportWait wait;
  while (held < length) {
    uint32_t got = 0;
    TlsStatus status = transport.read(bytes + held, length - held, &got, transport.reference);
    if (status != TLS_OK) return status;
    // The count comes from a callback, so it is clamped to what was asked for. `held` therefore
    // never passes `length`, and `length - held` cannot wrap around to a huge size on the next
    // pass.
    held += std::min(got, length - held);
    if (held < length) wait.after(got > 0);
  }
  return TLS_OK;
}

// Makes a single call: the write callback has no way to report a partial count, so TLS_OK has to
// mean that everything was taken. The narrowing to 32 bits loses nothing for this file's messages,
// the longest being a 262-byte request or reply.
TlsStatus writeAll(const Transport& transport, const void* buffer, size_t length) {
  return transport.write(buffer, static_cast<uint32_t>(length), transport.reference);
}

bool privateMethodsInClearAllowed() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\SecLink", 0, ce::KEY_READ,
                        &key) != ce::ERROR_SUCCESS) {
    // A key that cannot be opened, for whatever reason, counts as permission not given.
    return false;
  }
  // `size` goes in as the room available and comes back as the size of the stored value, which is
  // why it is checked again below.
  ce::DWORD type = 0, value = 0, size = sizeof value;
  ce::LONG result = ce::RegQueryValueExW(key, u"ProxyMethodsInClear", nullptr, &type,
                                         reinterpret_cast<ce::BYTE*>(&value), &size);
  ce::RegCloseKey(key);
  // All four conditions are needed: a value of another type or size could leave bits in `value`
  // that happen to read as 1. A DWORD of 2 does not allow the methods either.
  return result == ce::ERROR_SUCCESS && type == ce::REG_DWORD && size == sizeof value && value == 1;
}

// --- reply codes ------------------------------------------------------------------

namespace {

struct ReplyRow {
  uint8_t code;
  TlsStatus status;
};
// The proxy's reply codes and the statuses they stand for, both ways; every
// other code and status is a general failure (1, 29).
constexpr ReplyRow kReplyCodes[] = {
    {0, TLS_OK},
    {2, TLS_PROXY_NOT_ALLOWED},
    {3, TLS_PROXY_NETWORK_UNREACHABLE},
    {4, TLS_PROXY_HOST_UNREACHABLE},
    {5, TLS_PROXY_REFUSED},
    {6, TLS_PROXY_TTL_EXPIRED},
    {7, TLS_PROXY_NO_METHOD},
    {8, TLS_PROXY_ADDRESS_TYPE},
};

}  // namespace

// The server side of the table: turns the connect callback's result into the code sent to the
// client. TLS_OK gives 0 and TLS_PROXY_REFUSED gives 5, while a status without a row, such as
// TLS_OUT_OF_MEMORY, gives 1.
uint8_t socksReplyCode(TlsStatus status) {
  for (const ReplyRow& row : kReplyCodes) {
    if (row.status == status) return row.code;
  }
  return 1;
}

// The client side of the same table. Code 3 gives TLS_PROXY_NETWORK_UNREACHABLE; code 1 and
// unassigned ones such as 9 have no row and fall through to the general failure.
TlsStatus socksReplyStatus(uint8_t replyCode) {
  for (const ReplyRow& row : kReplyCodes) {
    if (row.code == replyCode) return row.status;
  }
  return TLS_PROXY_GENERAL_FAILURE;
}

// Lays out five leading bytes, the name, then the port with its high byte first. For an
// 11-character host and port 443 that is 18 bytes, with 11 at index 4 and 0x01, 0xBB at 16 and 17.
// Byte 2, the reserved one, is never assigned because the vector starts zeroed. The caller must
// keep `hostLength` within 255, or the length byte would no longer match the name. The server
// builds its replies with this too, since both messages share the layout.
std::vector<uint8_t> connectRequest(const char* host, size_t hostLength, uint16_t port) {
  std::vector<uint8_t> request(7 + hostLength);
  request[0] = 0x05;
  request[1] = 0x01;
  request[3] = 0x03;
  request[4] = static_cast<uint8_t>(hostLength);
  if (hostLength > 0) std::memcpy(request.data() + 5, host, hostLength);
  request[5 + hostLength] = static_cast<uint8_t>(port >> 8);
  request[6 + hostLength] = static_cast<uint8_t>(port);
  return request;
}

// --- client -----------------------------------------------------------------------

namespace {

// The bound address of a reply, which the client reads and does not use.
TlsStatus skipBoundAddress(const Transport& transport, uint8_t addressType) {
  // Sized for the worst case, a 255-byte name followed by the two port bytes, so no length the
  // proxy can send overruns it.
  uint8_t bytes[255 + 2];
  uint32_t length = 0;
  switch (addressType) {
    case 1:
      length = 4;
      break;
    case 4:
      length = 16;
      break;
    case 3: {
      uint8_t nameLength = 0;
      if (TlsStatus status = readExact(transport, &nameLength, 1); status != TLS_OK) return status;
      length = nameLength;
      break;
    }
    default:
      return TLS_PROXY_MALFORMED_REPLY;
  }
  // These bytes must be consumed although nobody looks at them: left in the stream, they would be
  // taken for the first data of the connection. An IPv4 address takes 6 bytes here, and a 5-byte
  // name takes 7 after its length byte.
  return readExact(transport, bytes, length + 2);  // the address and the port
}

}  // namespace

// Runs greeting, method selection, optional private exchange, CONNECT request and reply strictly
// in that order, each step waiting for the answer to the one before. Any failure returns
// immediately and leaves the stream partway through the dialogue. TLS_OK means the reply was read
// to its last byte, so the next byte belongs to the connection itself.
TlsStatus socksClientNegotiate(ConnectionFront* connection, const Transport& transport,
                               const char* host, uint16_t port, bool privateMethods) {
  // `host` must be a terminated string and not null. Its length is taken once and used for both
  // the limit check and the request.
  size_t hostLength = std::strlen(host);
  // The request carries the length in one byte: a longer name is refused
  // before anything is sent, never cut.
  if (hostLength > kMaxSocksHost) return TLS_BAD_VALUE;

  uint8_t greeting[5] = {0x05, 1, kMethodNone};
  bool offerPrompt = privateMethods && frontState().proxyPrompt != nullptr;
  // The ticket method depends on the prompt method being offered, so the two can be placed at
  // fixed positions in the greeting without leaving a gap. Without a prompt callback the ticket
  // cache is not consulted.
  bool offerTicket = offerPrompt && haveTicket(ticketKeyForPeer(connection));
  if (offerPrompt) greeting[3] = kProxyPromptMethod, greeting[1] = 2;
  // Byte 1 counts the methods and also sets how much is sent. With both private methods the
  // greeting is 05 03 00 80 81, five bytes; with none it is 05 01 00, three bytes.
  if (offerTicket) greeting[4] = kProxyTicketMethod, greeting[1] = 3;
  if (TlsStatus status = writeAll(transport, greeting, 2u + greeting[1]); status != TLS_OK)
    return status;

  uint8_t selection[2];
  if (TlsStatus status = readExact(transport, selection, 2); status != TLS_OK) return status;
  if (selection[0] != 0x05) return TLS_PROXY_VERSION;
  uint8_t method = selection[1];
  // A method that was not offered is refused: a proxy must not obtain the
  // user's answers or a ticket on a transport where they were withheld.
  if ((method == kProxyPromptMethod && offerPrompt) ||
      (method == kProxyTicketMethod && offerTicket)) {
    // The private exchange has to end with TLS_OK before the CONNECT request goes out on the same
    // transport.
    if (TlsStatus status = proxyPromptExchange(method, connection, transport, host, port);
        status != TLS_OK) {
      return status;
    }
  } else if (method != kMethodNone) {
    return TLS_PROXY_NO_METHOD;
  }

  std::vector<uint8_t> request = connectRequest(host, hostLength, port);
  if (TlsStatus status = writeAll(transport, request.data(), request.size()); status != TLS_OK)
    return status;

  uint8_t reply[4];
  if (TlsStatus status = readExact(transport, reply, 4); status != TLS_OK) return status;
  // The reply code is looked at before the version, so a proxy that reports a failure has that
  // failure passed on even if its version byte is unexpected. The address after a failure reply is
  // not read.
  if (reply[1] != 0) return socksReplyStatus(reply[1]);
  if (reply[0] != 0x05) return TLS_PROXY_MALFORMED_REPLY;
  return skipBoundAddress(transport, reply[3]);
}

TlsStatus reportProxyError(TlsStatus status, ConnectionFront* connection, const char* host,
                           uint16_t port) {
  // A back end that sets a message of its own gets it for every failure, with host and port as
  // inserts; the choice by status below applies only when it is 0.
  if (uint32_t message = backEnd().proxyFailureMessage; message != 0) {
    return reportConnectionMessage(connection, message, status, insertText(host),
                                   insertInteger(port));
  }
  switch (status) {
    case TLS_SOCKS_MALFORMED_GREETING:
    case TLS_SOCKS_MALFORMED_REQUEST:
    case TLS_PROXY_NO_METHOD:
    case TLS_PROXY_TTL_EXPIRED:
      // This message carries the numeric status as its insert, whereas the others carry the host
      // and port.
      return reportConnectionMessage(connection, kMsgSocksFailed, status, insertInteger(status));
    case TLS_PROXY_NOT_ALLOWED:
    case TLS_PROXY_NETWORK_UNREACHABLE:
    case TLS_PROXY_HOST_UNREACHABLE:
      return reportConnectionMessage(connection, kMsgProxyCouldNotConnect, status, insertText(host),
                                     insertInteger(port));
    default:
      return reportConnectionMessage(connection, kMsgProxyDenied, status, insertText(host),
                                     insertInteger(port));
  }
}

// --- server -----------------------------------------------------------------------

TlsStatus socksServerNegotiate(const Transport& transport, TlsSocksConnectCallback callback,
                               void* reference, bool* greetingAccepted) {
  uint8_t head[2];
  if (TlsStatus status = readExact(transport, head, 2); status != TLS_OK) return status;
  TlsStatus status = TLS_OK;
  // A greeting that offers no methods is as malformed as one with the wrong version. In both cases
  // the method list is not read, but the client is still sent a refusal below.
  if (head[0] != 0x05 || head[1] == 0) {
    status = TLS_SOCKS_MALFORMED_GREETING;
  } else {
    // The count is a single byte, so 255 entries hold the longest list a client can announce.
    uint8_t methods[255];
    if (TlsStatus read = readExact(transport, methods, head[1]); read != TLS_OK) return read;
    if (std::find(methods, methods + head[1], kMethodNone) == methods + head[1])
      status = TLS_PROXY_NO_METHOD;
  }
  // One answer serves both outcomes, so a refused client learns of it before the negotiation ends.
  // The server accepts only the method without authentication; a client offering just 0x80 and
  // 0x81 gets 05 FF.
  uint8_t selection[2] = {0x05, status == TLS_OK ? kMethodNone : kMethodNotAcceptable};
  if (TlsStatus written = writeAll(transport, selection, 2); written != TLS_OK) return written;
  if (status != TLS_OK) return status;
  // Set only once the selection has been written. On earlier returns the flag keeps the caller's
  // initial value, so callers must start it as false.
  if (greetingAccepted != nullptr) *greetingAccepted = true;

  uint8_t request[4];
  if (TlsStatus read = readExact(transport, request, 4); read != TLS_OK) return read;
  if (request[0] != 0x05)
    return request[1] == 0x01 ? TLS_SOCKS_MALFORMED_REQUEST : TLS_PROXY_NO_METHOD;
  if (request[1] != 0x01) return TLS_PROXY_NO_METHOD;
  // One byte longer than the longest name and zero-filled, so a 255-byte name read straight into
  // it is still terminated.
  char host[kMaxSocksHost + 1] = {};
  size_t hostLength = 0;
  if (request[3] == 1) {
    uint8_t address[4];
    if (TlsStatus read = readExact(transport, address, 4); read != TLS_OK) return read;
    std::snprintf(host, sizeof host, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    hostLength = std::strlen(host);
  } else if (request[3] == 3) {
    uint8_t length = 0;
    if (TlsStatus read = readExact(transport, &length, 1); read != TLS_OK) return read;
    if (TlsStatus read = readExact(transport, host, length); read != TLS_OK) return read;
    hostLength = length;
    // A name holding a NUL would reach the callback as another, shorter name.
    if (std::memchr(host, 0, hostLength) != nullptr) return TLS_SOCKS_MALFORMED_REQUEST;
  } else {
    return TLS_PROXY_ADDRESS_TYPE;
  }
  uint8_t portBytes[2];
  if (TlsStatus read = readExact(transport, portBytes, 2); read != TLS_OK) return read;
  // The port arrives high byte first: 0x01, 0xBB gives 443.
  uint16_t port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);

  // One byte more than the callback's 255, so the text is always ended.
  char bound[kMaxSocksHost + 1] = {};
  uint16_t boundPort = 0;
  TlsStatus connected = callback(host, port, bound, &boundPort, reference);
  // Success reports the address the callback filled in, failure echoes the requested one. A
  // callback that leaves `bound` untouched yields an empty name and port 0, a 7-byte reply.
  std::vector<uint8_t> reply = connected == TLS_OK
                                   ? connectRequest(bound, strnlen(bound, kMaxSocksHost), boundPort)
                                   : connectRequest(host, hostLength, port);
  // Replaces the CONNECT command byte that connectRequest put there; the rest of the layout is
  // already that of a reply.
  reply[1] = socksReplyCode(connected);
  if (TlsStatus written = writeAll(transport, reply.data(), reply.size()); written != TLS_OK)
    return written;
  // A failed connect is still returned as a failure, although the reply describing it was
  // delivered.
  return connected;
}

// --- the tunnel inside TLS ----------------------------------------------------------

namespace {

// The caller's transport with one reference, telling whether reads delivered.
struct WatchedTransport {
  TlsReadCallback read;
  TlsWriteCallback write;
  void* reference;
  // Only ever raised by watchedRead, so whoever loops must lower it before each step to learn
  // whether that step received anything.
  bool delivered = false;
};

TlsStatus watchedRead(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* watched = static_cast<WatchedTransport*>(reference);
  TlsStatus status = watched->read(buffer, capacity, got, watched->reference);
  if (status == TLS_OK && *got > 0) watched->delivered = true;
  return status;
}

TlsStatus watchedWrite(const void* buffer, uint32_t length, void* reference) {
  auto* watched = static_cast<WatchedTransport*>(reference);
  return watched->write(buffer, length, watched->reference);
}

// Carries a negotiation through an established TLS connection: decrypted
// bytes wait in the staging buffer until the negotiation reads them; bytes
// to send are sealed straight from the negotiation's buffer, so that bytes
// received ahead are never sent back.
struct Tunnel {
  // Unread bytes are those from `start` to the end of `staging`. Reading advances `start` instead
  // of erasing from the front, and the buffer is emptied only when all of it has been read.
  TlsConnection* connection;
  WatchedTransport outer;
  std::vector<uint8_t> staging;
  size_t start = 0;
  // The bytes tunnelWrite is sealing.
  const uint8_t* sending = nullptr;
  size_t sendingLeft = 0;

  size_t held() const { return staging.size() - start; }
};

// The record layer hands one reference to both of its callbacks; the tunnel
// passes itself and these give the caller's transport the caller's reference.
TlsStatus readThroughCaller(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  return watchedRead(buffer, capacity, got, &static_cast<Tunnel*>(reference)->outer);
}

TlsStatus writeThroughCaller(const void* buffer, uint32_t length, void* reference) {
  return watchedWrite(buffer, length, &static_cast<Tunnel*>(reference)->outer);
}

TlsStatus stagingSink(const void* buffer, uint32_t length, void* reference) {
  auto* tunnel = static_cast<Tunnel*>(reference);
  if (length == 0) return TLS_OK;
  // Running out of memory becomes a status here, so that no exception travels through the back
  // end's receive, which calls this sink.
  try {
    auto* bytes = static_cast<const uint8_t*>(buffer);
    tunnel->staging.insert(tunnel->staging.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return TLS_OUT_OF_MEMORY;
  }
  return TLS_OK;
}

// Serves reads from the staging buffer and receives more only when it is empty. If a record brings
// 10 bytes and the negotiation asks for 2, it gets 2, `start` becomes 2, and the next reads take
// from the remaining 8 without touching the connection.
TlsStatus tunnelRead(void* buffer, uint32_t capacity, uint32_t* bytesRead, void* reference) {
  auto* tunnel = static_cast<Tunnel*>(reference);
  if (tunnel->held() == 0) {
    tunnel->staging.clear();
    tunnel->start = 0;
    TlsStatus status;
    TransportWait wait;
    // One record at a time; a record without application data (an empty
    // one) gives nothing and the read answers 0 bytes.
    for (;;) {
      tunnel->outer.delivered = false;
      // Decrypted bytes do not come back through a parameter: receive pushes them into
      // stagingSink, which appends them to the buffer read below. TLS_MORE_DATA means calling
      // again.
      status = backEnd().receive(tunnel->connection, readThroughCaller, stagingSink, tunnel);
      if (status != TLS_MORE_DATA) break;
      wait.after(tunnel->outer.delivered);
    }
    if (status != TLS_OK) return status;
  }
  size_t n = std::min<size_t>(capacity, tunnel->held());
  if (n > 0) std::memcpy(buffer, tunnel->staging.data() + tunnel->start, n);
  tunnel->start += n;
  *bytesRead = static_cast<uint32_t>(n);
  return TLS_OK;
}

// Hands the back end the next piece of the buffer tunnelWrite was given, and moves past it. With
// 20000 bytes to send and a capacity of 16384, the first call gives 16384 and the next 3616.
TlsStatus tunnelSource(void* buffer, uint32_t capacity, uint32_t* produced, void* reference) {
  auto* tunnel = static_cast<Tunnel*>(reference);
  size_t n = std::min<size_t>(capacity, tunnel->sendingLeft);
  std::memcpy(buffer, tunnel->sending, n);
  tunnel->sending += n;
  tunnel->sendingLeft -= n;
  *produced = static_cast<uint32_t>(n);
  return TLS_OK;
}

TlsStatus tunnelWrite(const void* buffer, uint32_t length, void* reference) {
  auto* tunnel = static_cast<Tunnel*>(reference);
  tunnel->sending = static_cast<const uint8_t*>(buffer);
  tunnel->sendingLeft = length;
  // Progress shows only in `sendingLeft`, which tunnelSource lowers as send pulls bytes, so the
  // loop goes on until the whole buffer has been taken.
  while (tunnel->sendingLeft > 0) {
    TlsStatus status = backEnd().send(tunnel->connection, tunnelSource, writeThroughCaller, tunnel);
    if (status != TLS_OK) return status;
  }
  return TLS_OK;
}

// The transport's reference points at the tunnel beside it, so once openTunnel has run this must
// stay where it is: a copy would still refer to the first tunnel.
struct TunnelRun {
  Tunnel tunnel;
  Transport transport;
};

// Sets up a tunnel over an established connection; false without memory.
bool openTunnel(TunnelRun& run, TlsConnection* connection, TlsReadCallback read,
                TlsWriteCallback write, void* reference) {
  run.tunnel.connection = connection;
  run.tunnel.outer = {read, write, reference};
  try {
    // Reserving up front reports a lack of memory before the negotiation sends anything.
    run.tunnel.staging.reserve(kTunnelStaging);
  } catch (const std::bad_alloc&) {
    return false;
  }
  run.transport = {tunnelRead, tunnelWrite, &run.tunnel};
  return true;
}

// What the negotiation left unread belongs to the connection's caller.
void closeTunnel(TunnelRun& run) {
  Tunnel& tunnel = run.tunnel;
  if (tunnel.held() == 0) return;
  ConnectionFront* connection = backEnd().front(tunnel.connection);
  try {
    // Only the part after `start` is handed over, behind anything already pending. With 50 bytes
    // staged and 12 read, the last 38 are appended for deliverPendingPlaintext to give out.
    connection->pendingPlaintext.insert(
        connection->pendingPlaintext.end(),
        tunnel.staging.begin() + static_cast<std::ptrdiff_t>(tunnel.start), tunnel.staging.end());
  } catch (const std::bad_alloc&) {}
}

}  // namespace

bool deliverPendingPlaintext(ConnectionFront* connection, TlsReceiveSinkCallback sink,
                             void* reference, TlsStatus& status) {
  if (connection->pendingPlaintext.empty()) return false;
  std::vector<uint8_t> pending;
  // The bytes are moved out before the sink runs, so they are delivered once and the connection's
  // buffer is already empty if the sink comes back to this connection. A false return leaves
  // `status` untouched.
  pending.swap(connection->pendingPlaintext);
  status = sink(pending.data(), static_cast<uint32_t>(pending.size()), reference);
  return true;
}

TlsStatus runServerHandshake(TlsConnection* listening, TlsConnection* connection,
                             TlsReadCallback read, TlsWriteCallback write, void* reference) {
  WatchedTransport watched{read, write, reference};
  TransportWait wait;
  // TLS_OK from a step means only that the handshake goes on. This function therefore never
  // returns TLS_OK; success is TLS_SERVER_HANDSHAKE_COMPLETE, which callers have to test for.
  for (;;) {
    watched.delivered = false;
    TlsStatus status =
        backEnd().serverHandshakeStep(listening, connection, watchedRead, watchedWrite, &watched);
    if (status != TLS_OK) return status;
    wait.after(watched.delivered);
  }
}

// --- slots --------------------------------------------------------------------------

TlsStatus socksConnect(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                       void* reference, const char* host, uint16_t port) {
  // Negotiates directly on the caller's transport, before any encryption, so the private methods
  // are offered only if the device setting allows them.
  ConnectionFront* front = backEnd().front(connection);
  Transport transport{read, write, reference};
  TlsStatus status =
      socksClientNegotiate(front, transport, host, port, privateMethodsInClearAllowed());
  if (status != TLS_OK) return reportProxyError(status, front, host, port);
  clearConnectionMessage(front);
  return TLS_OK;
}

TlsStatus handshakeThenSocks(TlsConnection* connection, TlsReadCallback read,
                             TlsWriteCallback write, void* reference, const char* host,
                             uint16_t port) {
  TlsStatus status = backEnd().clientHandshake(connection, read, write, reference);
  // A handshake failure is returned as it is; only failures from the tunnel onward are given a
  // proxy message.
  if (status != TLS_OK) return status;
  ConnectionFront* front = backEnd().front(connection);
  TunnelRun run;
  if (!openTunnel(run, connection, read, write, reference))
    return reportProxyError(TLS_OUT_OF_MEMORY, front, host, port);
  // The private methods are allowed here without consulting the device setting, because the
  // negotiation travels inside the established TLS connection.
  status = socksClientNegotiate(front, run.transport, host, port, true);
  if (status != TLS_OK) return reportProxyError(status, front, host, port);
  // Must follow the negotiation: the proxy's reply may share a record with the first application
  // data, and those extra bytes would be lost with the tunnel.
  closeTunnel(run);
  clearConnectionMessage(front);
  return TLS_OK;
}

TlsStatus socksAccept(TlsConnection*, TlsConnection* connection, TlsReadCallback read,
                      TlsWriteCallback write, TlsSocksConnectCallback callback, void* reference) {
  Transport transport{read, write, reference};
  bool greetingAccepted = false;
  TlsStatus status = socksServerNegotiate(transport, callback, reference, &greetingAccepted);
  // Depends on the greeting alone, so the connection is marked even when the request or the
  // connect callback fails afterwards.
  if (greetingAccepted) backEnd().markServerSide(connection);
  return status;
}

TlsStatus serverHandshakeThenSocks(TlsConnection* listening, TlsConnection* connection,
                                   TlsReadCallback read, TlsWriteCallback write,
                                   TlsSocksConnectCallback callback, void* reference) {
  TlsStatus status = runServerHandshake(listening, connection, read, write, reference);
  // Any other status ends the call here, before a tunnel is opened or the connection is marked.
  if (status != TLS_SERVER_HANDSHAKE_COMPLETE) return status;
  TunnelRun run;
  if (!openTunnel(run, connection, read, write, reference)) return TLS_OUT_OF_MEMORY;
  status = socksServerNegotiate(run.transport, callback, reference);
  // Bytes left over are passed on only after a successful connect; after a failure they are
  // dropped with the tunnel.
  if (status == TLS_OK) closeTunnel(run);
  // The server handshake made it the server side already; the mark stays.
  backEnd().markServerSide(connection);
  return status;
}

}  // namespace seclink
