// The kernel's serving loop: the listening socket, peer checks, one record
// per request, and the end a short while after the last client has left.
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ce::kernel::server {
namespace fs = std::filesystem;

namespace {

// How long the kernel stays after its last client has left, so programs
// started one after another keep their objects' kernel.
constexpr int kLingerMs = 1000;

struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string pathVia(int dirFd, const char* name) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class Server {
 public:
  Server(int dirFd, int listenFd, int epollFd)
      : dirFd_(dirFd), listenFd_(listenFd), epollFd_(epollFd) {}

  int loop() {
    std::vector<epoll_event> events(64);
    for (;;) {
      int timeout = clients_.empty() ? kLingerMs : -1;
      int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (n == 0) {
        if (clients_.empty() && tryToEnd()) return 0;
        continue;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listenFd_) {
          acceptAll();
        } else if (events[i].events & EPOLLIN) {
          serve(fd);
        } else {
          drop(fd);
        }
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      // The device belongs to one user: anyone else is refused.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      auto client = std::make_unique<Client>();
      client->id = ++lastClientId_;
      client->fd = fd;
      client->pid = peer.pid;
      clients_.emplace(fd, std::move(client));
    }
  }

  void serve(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec part{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A failed read (a client gone with an answer unread) fills in no control
    // data: what the buffer holds is an earlier request's, whose descriptors
    // belong to others now.
    if (got < 0) {
      drop(fd);
      return;
    }

    // Descriptors passed along: the first is the request's, any others are
    // closed at once.
    int passedFd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
        if (passedFd < 0) {
          passedFd = passed;
        } else {
          ::close(passed);
        }
      }
    }
    Fd passed(passedFd);

    // A closed connection, a record too large or too short: the client goes.
    if (got < static_cast<ssize_t>(sizeof(RequestHeader)) ||
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      drop(fd);
      return;
    }
    RequestHeader header;
    std::memcpy(&header, buffer_.data(), sizeof header);
    MessageReader in(buffer_.data() + sizeof header, static_cast<size_t>(got) - sizeof header);
    MessageWriter out;
    RequestContext context{client, in, out, passed.fd};
    DWORD status = dispatch(header.type, context);
    passed.fd = context.passedFd;

    ReplyHeader reply{status, header.sequence};
    size_t payloadSize = status == ERROR_SUCCESS ? out.bytes().size() : 0;
    iovec parts[2] = {{&reply, sizeof reply}, {out.bytes().data(), payloadSize}};
    msghdr answer{};
    answer.msg_iov = parts;
    answer.msg_iovlen = payloadSize > 0 ? 2 : 1;
    // A client that does not read its answers is not waited for.
    if (::sendmsg(fd, &answer, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof reply + payloadSize))
      drop(fd);
  }

  void drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    clientGone(*it->second);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients_.erase(it);
  }

  // Ends under the run folder's lock, which clients hold to connect or to
  // start a kernel, unless a client connected meanwhile.
  bool tryToEnd() {
    Fd lock(::openat(dirFd_, "kernel.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd >= 0) {
      while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    acceptAll();
    if (!clients_.empty()) return false;
    ::unlinkat(dirFd_, "kernel.socket", 0);
    ::close(listenFd_);
    listenFd_ = -1;
    return true;  // the lock goes with the descriptor
  }

  int dirFd_;
  int listenFd_;
  int epollFd_;
  uint64_t lastClientId_ = 0;
  std::unordered_map<int, std::unique_ptr<Client>> clients_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(sizeof(RequestHeader) + kMaxMessageBytes);
};

}  // namespace

DWORD dispatch(uint32_t type, RequestContext& context) {
  for (const RequestHandler& handler : requestHandlers()) {
    if (static_cast<uint32_t>(handler.type) != type) continue;
    DWORD status = handler.handle(context);
    if (status == ERROR_SUCCESS && !context.in.done()) return ERROR_INVALID_PARAMETER;
    return status;
  }
  return ERROR_INVALID_FUNCTION;
}

void clientGone(Client& client) {
  for (ClientGoneHook hook : clientGoneHooks()) hook(client);
}

int run(const fs::path& runDir, int readyFd) {
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  Fd dirFd(::open(runDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return 2;
  sockaddr_un address;
  if (!fillAddress(pathVia(dirFd.fd, "kernel.socket"), address)) return 2;
  int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return 2;
  // A socket left by a kernel that died is replaced; the caller holds the
  // run folder's lock, so no live kernel listens there.
  ::unlinkat(dirFd.fd, "kernel.socket", 0);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 64) != 0) {
    ::close(listenFd);
    return 2;
  }
  Fd epollFd(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listenFd;
  if (epollFd.fd < 0 || ::epoll_ctl(epollFd.fd, EPOLL_CTL_ADD, listenFd, &event) != 0) {
    ::close(listenFd);
    return 2;
  }
  if (readyFd >= 0) {
    char ready = 'R';
    (void)!::write(readyFd, &ready, 1);
    ::close(readyFd);
  }
  Server server(dirFd.fd, listenFd, epollFd.fd);
  return server.loop();
}

bool isEventFd(int fd) {
  if (fd < 0) return false;
  char target[64];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

}  // namespace ce::kernel::server
