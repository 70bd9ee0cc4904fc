// The stand-in engine's side of the TCP proxy service: it binds the service's
// connection table, ties each relayed connection to a local socket, connects
// the peer's requests to loopback addresses on its allow-list only, and moves
// bytes between sockets and channels in the engine's loop (copying them into
// buffers with room for the message header in front).
#pragma once

#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/engine/engine.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace standin {

class Relay : public Poller {
 public:
  // Binds the service's engine-facing entry point (once per process).
  static Relay& get(void* engineEntry);

  TcpProxyConnectionTable& connections() { return *connections_; }

  // Loopback ports the peer may ask this engine to connect to.
  std::set<uint16_t> allowedPorts;
  // What UPConnectionRequest answers for an address it will not connect.
  uint32_t refusal = 5;

  // Opens a relayed connection for a local socket (which the relay owns).
  ZrpStatus open(EngineSession& session, const std::string& address, int fd,
                 TcpProxyConnection** connection = nullptr);

  struct Endpoint {
    EngineSession* session = nullptr;
    TcpProxyConnection* connection = nullptr;
    int fd = -1;
    ByteQueue out;
    bool open = false;        // the peer accepted
    bool readEnded = false;   // the socket gave end of file
    bool peerClosed = false;  // the channel's peer closed first
    bool writeShut = false;
    bool gone = false;  // the service deleted the connection
    // Bytes read from the socket that the session could not take yet (it
    // is between transports, or its retransmit queue is full): sent before
    // anything else is read.
    ZrpBuffer* held = nullptr;
    // The socket ended while the connection was still opening, when a
    // close is refused: it is closed once the peer has accepted.
    bool closePending = false;
  };
  size_t endpoints() const { return endpoints_.size(); }
  // Events seen ("request 127.0.0.1:1234 -> 0", "response 6", ...).
  std::vector<std::string> events;
  // Run inside UPConnectionRequest and UPDataArrived (tests of nested calls).
  std::function<void(ZrpSession*, TcpProxyConnection*)> onRequest;
  std::function<void(ZrpSession*, TcpProxyConnection*)> onData;
  // Bytes read from sockets per wake-up (16 KB unless set); a read larger
  // than one message's payload is split over several messages.
  size_t readSize = 16384;
  // Gives up on a connection as the engine does when its bytes can never
  // go (tests: abandoning one whose open is still unanswered).
  void abandon(TcpProxyConnection* connection);
  void reset();

  void collect(std::vector<pollfd>& fds) override;
  void handle(const pollfd& fd) override;

  struct Callbacks;

 private:
  Relay() = default;
  Endpoint* find(TcpProxyConnection* connection);
  void readSocket(Endpoint& endpoint);
  bool readOnce(Endpoint& endpoint);
  // Sends bytes read from the socket; false when they are held or the
  // connection had to end.
  bool sendRead(Endpoint& endpoint, ZrpBuffer* buffer);
  void closeRead(Endpoint& endpoint);
  // Ends a connection whose bytes can never be sent: abandoned, and the
  // socket reset so that the application sees an error, not an end.
  void fail(Endpoint& endpoint);
  void writeSocket(Endpoint& endpoint);

  TcpProxyUPTable table_ = {};
  TcpProxyConnectionTable* connections_ = nullptr;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace standin
