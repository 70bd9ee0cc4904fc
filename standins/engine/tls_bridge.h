// A TLS leg of a session's transport. The engine reads and writes plain bytes
// on one end of a socket pair; a thread carries them over a TCP connection
// through the TLS layer's callbacks. The layer is handed one TLS record at a
// time, so none lies hidden in its buffers while the thread waits on the
// socket.
#pragma once

#include "libs/seclink_system/seclink.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace standin {

class TlsBridge {
 public:
  // `slots`: the TLS layer's table, filled and initialised, outliving the bridge.
  explicit TlsBridge(void* const* slots);
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  // The handshake over `tcp` (owned by the bridge from here on), as the client
  // under `policy` or as the server of `listening`.
  TlsStatus connect(int tcp, TlsPolicy* policy);
  TlsStatus accept(TlsConnection* listening, int tcp);
  // The connection's last message for the user, after a failure.
  std::string lastMessage() const;

  // After a handshake that succeeded: starts carrying bytes and returns the
  // plain end, which the caller owns (-1 when no pair can be made).
  int start();

 private:
  template <typename F>
  F slot(int index) const {
    return reinterpret_cast<F>(slots_[index]);
  }
  static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference);
  static TlsStatus write(const void* buffer, uint32_t length, void* reference);
  static TlsStatus source(void* buffer, uint32_t capacity, uint32_t* produced, void* reference);
  static TlsStatus sink(const void* buffer, uint32_t length, void* reference);
  void run();

  void* const* slots_;
  TlsConnection* connection_ = nullptr;
  int tcp_ = -1;
  int inner_ = -1;  // the bridge's end of the pair
  std::vector<uint8_t> record_;
  size_t recordRead_ = 0;
  std::vector<uint8_t> outgoing_;
  size_t outgoingSent_ = 0;
  std::thread thread_;
};

}  // namespace standin
