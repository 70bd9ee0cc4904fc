// Outside TLS peers for tests, on POSIX processes and sockets.
#include "openssl_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testca {

PeerProcess::PeerProcess(const std::vector<std::string>& arguments, bool waitForAccept)
    : waitForAccept_(waitForAccept) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other child processes, where a stray copy would
  // hold a pipe open. The copies that dup2 makes for the peer do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  // argv points into these strings, and posix_spawnp wants writable pointers, so the copies must
  // stay unchanged until it has returned.
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the peer's ends; while it held the write end of out, reading would not
  // come to an end after the peer exits.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  out_ = out[0];
  // Applies to the whole process: writing to a peer that has gone then fails with an error instead
  // of killing the test.
  signal(SIGPIPE, SIG_IGN);
  if (pid_ > 0 && waitForAccept) {
    if (waitForOutput("ACCEPT")) {
      size_t at = output_.find("ACCEPT");
      size_t colon = output_.find(':', at);
      size_t end = output_.find('\n', at);
      if (colon != std::string::npos && colon < end)
        port_ = static_cast<uint16_t>(std::stoi(output_.substr(colon + 1, end - colon - 1)));
    }
  }
}

PeerProcess::~PeerProcess() {
  if (input_ >= 0) close(input_);
  // A peer whose exit code is known has been reaped already, and its pid may belong to another
  // process by now. Otherwise waitpid follows the signal so that no zombie stays behind.
  if (pid_ > 0 && exitCode_ < 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

void PeerProcess::writeInput(const std::string& text, bool closeInput) {
  if (input_ < 0) return;
  if (!text.empty()) (void)!::write(input_, text.data(), text.size());
  // Closing gives the peer end of file on its input; later calls then do nothing, because input_
  // is -1.
  if (closeInput) {
    close(input_);
    input_ = -1;
  }
}

// Does one read of at most 4096 bytes. False can mean a timeout, the end of output or an error, so
// callers that care must find out which.
bool PeerProcess::pump(std::chrono::milliseconds bound) {
  pollfd entry{out_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Searches everything collected since the start, so text that came earlier matches at once. The
// time left is worked out anew for each pump, which keeps the bound for the whole wait and not for
// each piece.
bool PeerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return output_.find(text) != std::string::npos;
  }
  return true;
}

// A peer ended by a signal counts as 128. Once an exit code is stored, later calls return it
// without waiting; -1 means the time ran out or the peer was not started.
int PeerProcess::wait(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (exitCode_ < 0 && pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      // What it wrote before exiting may still be in the pipe.
      while (pump(std::chrono::milliseconds(1000))) {}
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // Drain output while waiting, so the peer never blocks on a full pipe;
    // at end of output only the exit remains to be reaped.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
      pollfd entry{out_, POLLIN, 0};
      // pump returns false for silence as well as for the end of output; POLLHUP tells them apart.
      if (poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP)) {
        waitpid(pid_, &status, 0);
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
    }
  }
  return exitCode_;
}

Socket Socket::connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return Socket();
  }
  return Socket(fd);
}

// The old descriptor is closed first and the source is left with -1, so each descriptor has one
// owner to close it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

uint32_t Socket::readSome(void* buffer, size_t capacity, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    // Zero bytes mean the other side closed its end in order, which is reported like a reset. The
    // capacity must not be 0, as that would look the same.
    if (n == 0) return 4;
    if (errno == EINTR) continue;
    return errno == ECONNRESET ? 4 : 5;
  }
}

// send may take only part: of 10 bytes it may accept 4, and the loop then sends the remaining 6.
// MSG_NOSIGNAL turns a broken connection into EPIPE, reported as 4.
uint32_t Socket::writeAll(const void* buffer, size_t length) {
  auto* bytes = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno == EPIPE || errno == ECONNRESET ? 4 : 5;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

void Socket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
  // back. If a step fails, port_ stays 0.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

// Both a timeout and a failed accept4 give a Socket that is not valid().
Socket Listener::accept(std::chrono::milliseconds bound) {
  pollfd entry{fd_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return Socket();
  return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace testca
