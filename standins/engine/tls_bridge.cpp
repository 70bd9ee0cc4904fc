/*
 * Joins a TCP connection that speaks TLS to a local socket pair that carries plain bytes. A
 * handshake, as client or server, runs first on the caller's thread; start() then makes the pair
 * and hands the connection to a thread running run(). The TLS layer does no socket work of its own
 * here: it calls back into read and write for the TCP side, and into source and sink for the plain
 * side, with the bridge as the reference. The record and outgoing buffers have no lock, since the
 * handshake is over before the thread begins.
 */
#include "standins/engine/tls_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace standin {
namespace {

// False on an error, a timeout or a peer that closed part way. A count of 0 succeeds without
// touching the socket, which a record with an empty body relies on.
bool receiveAll(int fd, uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t got = ::recv(fd, bytes, count, MSG_WAITALL);
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool sendAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a short send
    // goes round again for the rest.
    ssize_t done = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (done <= 0) return false;
    bytes += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

// A TLS record header: one byte of type, two of version, two of length.
constexpr size_t kRecordHeader = 5;

}  // namespace

TlsBridge::TlsBridge(void* const* slots) : slots_(slots) {}

// The shutdowns wake a thread blocked on either socket. Only after the join are the descriptors
// closed and the connection destroyed, because the thread uses them until it ends.
TlsBridge::~TlsBridge() {
  if (tcp_ != -1) ::shutdown(tcp_, SHUT_RDWR);
  if (inner_ != -1) ::shutdown(inner_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (inner_ != -1) ::close(inner_);
  if (tcp_ != -1) ::close(tcp_);
  if (connection_ != nullptr)
    slot<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&connection_);
}

TlsStatus TlsBridge::connect(int tcp, TlsPolicy* policy) {
  // Taken before anything can fail, so the destructor closes the socket on every path. A failed
  // handshake also leaves connection_ in place for lastMessage().
  tcp_ = tcp;
  TlsStatus status = slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection_);
  if (status != TLS_OK) return status;
  status = slot<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(connection_, policy);
  if (status != TLS_OK) return status;
  return slot<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection_, read, write, this);
}

TlsStatus TlsBridge::accept(TlsConnection* listening, int tcp) {
  tcp_ = tcp;
  TlsStatus status = slot<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&connection_);
  if (status != TLS_OK) return status;
  return slot<TlsServerHandshakeFn>(TLS_SLOT_SERVER_HANDSHAKE)(listening, connection_, read, write,
                                                               this);
}

std::string TlsBridge::lastMessage() const {
  if (connection_ == nullptr) return "";
  const char* text = slot<TlsGetLastMessageFn>(TLS_SLOT_GET_LAST_MESSAGE)(connection_);
  return text != nullptr ? text : "";
}

int TlsBridge::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // Set before the thread is made, because run() polls it straight away.
  inner_ = pair[0];
  thread_ = std::thread([this] { run(); });
  return pair[1];
}

// Hands out the current record, reading the next one whole only when the
// last is used up.
TlsStatus TlsBridge::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* bridge = static_cast<TlsBridge*>(reference);
  *got = 0;
  if (bridge->recordRead_ == bridge->record_.size()) {
    uint8_t header[kRecordHeader];
    if (!receiveAll(bridge->tcp_, header, sizeof header)) return TLS_PEER_CLOSED_TRANSPORT;
    // The length is big-endian: bytes 0x01 0x2C give 300, so the record held is 305 bytes with its
    // header.
    size_t length = (size_t{header[3]} << 8) | header[4];
    bridge->record_.assign(header, header + sizeof header);
    bridge->record_.resize(sizeof header + length);
    if (!receiveAll(bridge->tcp_, bridge->record_.data() + sizeof header, length))
      return TLS_PEER_CLOSED_TRANSPORT;
    bridge->recordRead_ = 0;
  }
  // A caller with a small buffer gets the record in pieces: of 305 bytes, a capacity of 5 yields
  // the header and the next call can have the other 300.
  size_t count = std::min<size_t>(capacity, bridge->record_.size() - bridge->recordRead_);
  std::memcpy(buffer, bridge->record_.data() + bridge->recordRead_, count);
  bridge->recordRead_ += count;
  *got = static_cast<uint32_t>(count);
  return TLS_OK;
}

TlsStatus TlsBridge::write(const void* buffer, uint32_t length, void* reference) {
  auto* bridge = static_cast<TlsBridge*>(reference);
  return sendAll(bridge->tcp_, static_cast<const uint8_t*>(buffer), length)
             ? TlsStatus{TLS_OK}
             : TlsStatus{TLS_PEER_CLOSED_TRANSPORT};
}

// Feeds the layer's send from the chunk last read on the plain side; outgoingSent_ is how run()
// knows when it is used up.
TlsStatus TlsBridge::source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference) {
  auto* bridge = static_cast<TlsBridge*>(reference);
  size_t count = std::min<size_t>(capacity, bridge->outgoing_.size() - bridge->outgoingSent_);
  std::memcpy(buffer, bridge->outgoing_.data() + bridge->outgoingSent_, count);
  bridge->outgoingSent_ += count;
  *produced = static_cast<uint32_t>(count);
  return TLS_OK;
}

TlsStatus TlsBridge::sink(const void* buffer, uint32_t length, void* reference) {
  auto* bridge = static_cast<TlsBridge*>(reference);
  if (length == 0) return TLS_OK;
  return sendAll(bridge->inner_, static_cast<const uint8_t*>(buffer), length)
             ? TlsStatus{TLS_OK}
             : TlsStatus{TLS_FAILED};
}

// Carries bytes both ways until either side ends: the end of the plain side
// closes the TLS session, the end of the TLS side ends the plain side.
void TlsBridge::run() {
  auto receive = slot<TlsReceiveFn>(TLS_SLOT_RECEIVE);
  auto send = slot<TlsSendFn>(TLS_SLOT_SEND);
  pollfd fds[2] = {{tcp_, POLLIN, 0}, {inner_, POLLIN, 0}};
  std::vector<uint8_t> chunk(16384);
  for (;;) {
    // With part of a record still held, poll is skipped: those bytes have already left the socket,
    // so it might never report them.
    if (recordRead_ == record_.size() && ::poll(fds, 2, -1) < 0) break;
    if (recordRead_ != record_.size() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      TlsStatus status = receive(connection_, read, sink, this);
      // TLS_MORE_DATA is no end; the loop goes round for the next record.
      if (status != TLS_OK && status != TLS_MORE_DATA) break;
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t count = ::recv(inner_, chunk.data(), chunk.size(), 0);
      if (count <= 0) {
        slot<TlsCloseFn>(TLS_SLOT_CLOSE)(connection_, write, this);
        ::shutdown(tcp_, SHUT_WR);
        // poll ignores a negative descriptor, so the ended plain side no longer wakes the loop
        // while the peer's remaining records are still received.
        fds[1].fd = -1;
        continue;
      }
      outgoing_.assign(chunk.begin(), chunk.begin() + count);
      outgoingSent_ = 0;
      // One send need not take the whole chunk, so it is repeated until source has handed out the
      // last byte.
      while (outgoingSent_ < outgoing_.size())
        if (send(connection_, source, write, this) != TLS_OK) return;
    }
  }
  ::shutdown(inner_, SHUT_RDWR);
}

}  // namespace standin
