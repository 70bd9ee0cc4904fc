// Outside TLS peers for tests: the openssl command-line tool started as a
// server (s_server) or client (s_client) on loopback, and a plain TCP socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testca {

class PeerProcess {
 public:
  // Starts `openssl` with the arguments; output (stdout and stderr) is
  // collected. With `waitForAccept`, waits for s_server's "ACCEPT" line and
  // takes the port from it.
  PeerProcess(const std::vector<std::string>& arguments, bool waitForAccept);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0 && (!waitForAccept_ || port_ != 0); }
  uint16_t port() const { return port_; }
  // Writes to the peer's standard input (closing it with `close`).
  void writeInput(const std::string& text, bool close = false);
  // Waits until the output holds `text` (or the peer ends); true when seen.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Waits for the peer to end; its exit code, or -1.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(20));
  const std::string& output() const { return output_; }

 private:
  bool pump(std::chrono::milliseconds bound);
  int pid_ = -1;
  int input_ = -1;
  int out_ = -1;
  bool waitForAccept_;
  uint16_t port_ = 0;
  std::string output_;
  int exitCode_ = -1;
};

// A blocking TCP connection to 127.0.0.1:port.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  static Socket connectLoopback(uint16_t port);
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // 0 ok, 4 closed, 5 failed (the TLS layer's transport statuses).
  uint32_t readSome(void* buffer, size_t capacity, size_t& got);
  uint32_t writeAll(const void* buffer, size_t length);
  void shutdownWrite();

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener();
  ~Listener();
  uint16_t port() const { return port_; }
  Socket accept(std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testca
