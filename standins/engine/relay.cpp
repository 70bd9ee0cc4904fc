// The stand-in engine's TCP relay: the TcpProxyUPTable callbacks and the
// sockets of relayed connections.
#include "standins/engine/relay.h"

#include "libs/zrpcore/core.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

Relay* gRelay = nullptr;

// One message carries at most 32767 bytes after its length, of which the
// longest data header (reliable, two-byte ACK count and channel id) takes
// 9: a larger read goes as several messages, one buffer each.
constexpr size_t kMaxPayload = zrp::kVarintMax - 9;

// "host:port" with a loopback host only; the port must be on the list.
bool loopbackPort(const std::string& address, uint16_t* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = address.substr(0, colon);
  in_addr parsed = {};
  if (host != "localhost" &&
      (::inet_pton(AF_INET, host.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)) {
    return false;
  }
  char* end = nullptr;
  const long value = std::strtol(address.c_str() + colon + 1, &end, 10);
  if (end == address.c_str() + colon + 1 || *end != '\0' || value <= 0 || value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

struct Relay::Callbacks {
  static ZrpStatus connectionClosed(ZrpSession*, TcpProxyConnection* connection, uint32_t,
                                    uint16_t status, uint8_t* closeNow, uint16_t* answerStatus) {
    Endpoint* endpoint = gRelay->find(connection);
    gRelay->events.push_back("closed " + std::to_string(status) +
                             (closeNow == nullptr ? " answer" : " first"));
    if (endpoint == nullptr) return ZRP_STATUS_SUCCESS;
    if (closeNow == nullptr) {
      // This side had closed: the connection is gone now.
      endpoint->gone = true;
      return ZRP_STATUS_SUCCESS;
    }
    // Keep it open: what is still queued goes out, then the socket's
    // sending side is shut, and this side closes when the socket ends.
    *closeNow = 0;
    if (answerStatus != nullptr) *answerStatus = 0;
    endpoint->peerClosed = true;
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus connectionRequest(ZrpSession* session, TcpProxyConnection* connection, uint16_t,
                                     const char* address, uint16_t, uint32_t* responseStatus) {
    Relay& relay = *gRelay;
    uint16_t port = 0;
    const std::string text = address != nullptr ? address : "";
    *responseStatus = relay.refusal;
    if (loopbackPort(text, &port) && relay.allowedPorts.count(port) != 0) {
      const int fd = connectLoopback(port);
      if (fd >= 0) {
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->session = Engine::get().find(session);
        endpoint->connection = connection;
        endpoint->fd = fd;
        endpoint->open = true;
        relay.endpoints_.push_back(std::move(endpoint));
        *responseStatus = 0;
      }
    }
    relay.events.push_back("request " + text + " -> " + std::to_string(*responseStatus));
    if (relay.onRequest) relay.onRequest(session, connection);
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus connectionResponse(ZrpSession*, TcpProxyConnection* connection,
                                      uint32_t result) {
    gRelay->events.push_back("response " + std::to_string(result));
    Endpoint* endpoint = gRelay->find(connection);
    if (endpoint == nullptr) return ZRP_STATUS_SUCCESS;
    endpoint->open = result == 0;
    if (result != 0) endpoint->gone = true;
    return ZRP_STATUS_SUCCESS;
  }

  static ZrpStatus dataArrived(ZrpSession* session, TcpProxyConnection* connection,
                               ZrpBuffer* data) {
    if (gRelay->onData) gRelay->onData(session, connection);
    Endpoint* endpoint = gRelay->find(connection);
    if (endpoint == nullptr) return ZRP_STATUS_INVALID_PARAMETER;
    for (ZrpBuffer* part = data; part != nullptr; part = part->next) {
      endpoint->out.append(part->dataStart, static_cast<size_t>(part->dataEnd - part->dataStart));
    }
    return ZRP_STATUS_SUCCESS;
  }
};

Relay& Relay::get(void* engineEntry) {
  if (gRelay == nullptr) {
    gRelay = new Relay();
    gRelay->table_ = {TCP_PROXY_UP_TABLE_SIZE, Callbacks::connectionClosed,
                      Callbacks::connectionRequest, Callbacks::connectionResponse,
                      Callbacks::dataArrived};
    auto entry = reinterpret_cast<TcpProxyEntryPoint>(engineEntry);
    if (entry == nullptr || ZrpFailed(entry(&gRelay->table_, &gRelay->connections_))) {
      std::fprintf(stderr, "stand-in engine: binding the TCP proxy service failed\n");
      std::abort();
    }
  }
  return *gRelay;
}

void Relay::reset() {
  for (auto& endpoint : endpoints_) {
    if (endpoint->fd >= 0) ::close(endpoint->fd);
    if (endpoint->held != nullptr) Engine::get().table().UPFreeBuffer(nullptr, endpoint->held);
  }
  endpoints_.clear();
  events.clear();
  allowedPorts.clear();
  refusal = 5;
  readSize = 16384;
  onRequest = nullptr;
  onData = nullptr;
}

ZrpStatus Relay::open(EngineSession& session, const std::string& address, int fd,
                      TcpProxyConnection** out) {
  TcpProxyConnection* connection = nullptr;
  ZrpStatus status = connections_->TcpProxyOpenConnection(session.handle, address.c_str(), 6,
                                                          &connection, nullptr);
  if (ZrpFailed(status)) {
    ::close(fd);
    return status;
  }
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->session = &session;
  endpoint->connection = connection;
  endpoint->fd = fd;
  endpoints_.push_back(std::move(endpoint));
  if (out != nullptr) *out = connection;
  return status;
}

Relay::Endpoint* Relay::find(TcpProxyConnection* connection) {
  for (auto& endpoint : endpoints_) {
    if (endpoint->connection == connection && !endpoint->gone) return endpoint.get();
  }
  return nullptr;
}

void Relay::collect(std::vector<pollfd>& fds) {
  for (auto& endpoint : endpoints_) {
    // Held bytes go first, once the session has a transport again.
    if (endpoint->held != nullptr && !endpoint->gone && endpoint->session != nullptr &&
        endpoint->session->handle->state == ZRP_STATE_OPEN) {
      ZrpBuffer* held = endpoint->held;
      endpoint->held = nullptr;
      if (sendRead(*endpoint, held)) events.push_back("held sent");
    }
    // A close refused while the connection was opening is made now.
    if (endpoint->closePending && endpoint->open && !endpoint->gone && endpoint->held == nullptr) {
      endpoint->closePending = false;
      closeRead(*endpoint);
    }
  }
  // Endpoints whose connection is gone and whose bytes are out are done.
  for (auto& endpoint : endpoints_) {
    if (endpoint->gone && endpoint->out.empty() && endpoint->fd >= 0) {
      ::close(endpoint->fd);
      endpoint->fd = -1;
    }
    if (endpoint->fd < 0 && endpoint->held != nullptr) {
      Engine::get().table().UPFreeBuffer(nullptr, endpoint->held);
      endpoint->held = nullptr;
    }
  }
  endpoints_.erase(std::remove_if(endpoints_.begin(), endpoints_.end(),
                                  [](const std::unique_ptr<Endpoint>& e) { return e->fd < 0; }),
                   endpoints_.end());
  constexpr size_t kBacklog = 4u << 20;
  for (auto& endpoint : endpoints_) {
    short events = 0;
    if (!endpoint->readEnded && !endpoint->gone && endpoint->held == nullptr &&
        endpoint->session != nullptr && endpoint->session->pendingOut() < kBacklog) {
      events |= POLLIN;
    }
    if (!endpoint->out.empty()) events |= POLLOUT;
    if (endpoint->out.empty() && endpoint->peerClosed && !endpoint->writeShut) {
      ::shutdown(endpoint->fd, SHUT_WR);
      endpoint->writeShut = true;
    }
    fds.push_back({endpoint->fd, events, 0});
  }
}

void Relay::handle(const pollfd& fd) {
  for (auto& endpoint : endpoints_) {
    if (endpoint->fd != fd.fd) continue;
    if (fd.revents & POLLOUT) writeSocket(*endpoint);
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) readSocket(*endpoint);
    return;
  }
}

void Relay::writeSocket(Endpoint& endpoint) {
  while (!endpoint.out.empty()) {
    const ssize_t done =
        ::send(endpoint.fd, endpoint.out.data(), endpoint.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done <= 0) {
      if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      endpoint.out.clear();
      return;
    }
    endpoint.out.consume(static_cast<size_t>(done));
  }
}

void Relay::readSocket(Endpoint& endpoint) {
  // A few reads of readSize per wake, each sent on in messages.
  const size_t pieces = (readSize + kMaxPayload - 1) / kMaxPayload;
  for (size_t round = 0; round < 8 * pieces; ++round) {
    if (!readOnce(endpoint)) return;
  }
}

void Relay::abandon(TcpProxyConnection* connection) {
  Endpoint* endpoint = find(connection);
  if (endpoint != nullptr) fail(*endpoint);
}

bool Relay::readOnce(Endpoint& endpoint) {
  if (endpoint.readEnded || endpoint.gone || endpoint.session == nullptr ||
      endpoint.held != nullptr) {
    return false;
  }
  Engine& engine = Engine::get();
  constexpr uint32_t kHeadroom = 16;  // the message header goes in front of the bytes
  const size_t size = std::min(readSize, kMaxPayload);
  ZrpBuffer* buffer = nullptr;
  engine.table().UPAllocateBuffer(endpoint.session->handle, ZRP_BUFFER_KIND_STORAGE,
                                  static_cast<uint32_t>(kHeadroom + size), &buffer);
  if (buffer == nullptr) return false;
  const ssize_t count = ::recv(endpoint.fd, buffer->storageStart + kHeadroom, size, MSG_DONTWAIT);
  if (count > 0) {
    buffer->dataStart = buffer->storageStart + kHeadroom;
    buffer->dataEnd = buffer->dataStart + count;
    return sendRead(endpoint, buffer);
  }
  engine.table().UPFreeBuffer(endpoint.session->handle, buffer);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // The socket ended: close this side of the connection.
  endpoint.readEnded = true;
  closeRead(endpoint);
  return false;
}

bool Relay::sendRead(Endpoint& endpoint, ZrpBuffer* buffer) {
  ZrpStatus status = connections_->TcpProxyChannelSendData(endpoint.session->handle,
                                                           endpoint.connection, buffer, 0);
  if (!ZrpFailed(status)) return true;
  // Bytes already read are never dropped: while the session is between
  // transports, or waits for its peer's acknowledgements, they wait (and
  // the socket is not read); otherwise they can never go and the
  // connection ends with an error.
  const uint32_t state = endpoint.session->handle->state;
  if (status == ZRP_STATUS_QUEUE_FULL || state == ZRP_STATE_SUSPENDED ||
      state == ZRP_STATE_RESUME_SENT) {
    endpoint.held = buffer;
    events.push_back("send held");
    return false;
  }
  Engine::get().table().UPFreeBuffer(endpoint.session->handle, buffer);
  events.push_back("send failed");
  fail(endpoint);
  return false;
}

void Relay::closeRead(Endpoint& endpoint) {
  ZrpStatus status =
      connections_->TcpProxyCloseConnection(endpoint.session->handle, endpoint.connection, 0);
  if (ZrpFailed(status) && !endpoint.open) {
    // Still opening: the close is refused until the peer has accepted.
    endpoint.closePending = true;
    events.push_back("close pending");
    return;
  }
  events.push_back("close " + std::string(ZrpFailed(status) ? "failed" : "sent"));
  if (endpoint.peerClosed) endpoint.gone = true;  // both sides have closed: the record is gone
}

void Relay::fail(Endpoint& endpoint) {
  (void)connections_->TcpProxyAbandonConnection(endpoint.session->handle, endpoint.connection);
  endpoint.gone = true;
  endpoint.out.clear();
  if (endpoint.fd >= 0) {
    const linger reset = {1, 0};
    ::setsockopt(endpoint.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(endpoint.fd);
    endpoint.fd = -1;
  }
}

}  // namespace standin
