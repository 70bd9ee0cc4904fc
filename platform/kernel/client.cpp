// This process's connection to the device kernel: finding and starting the
// kernel program, connecting, and one request at a time with its reply.
#include "internal.h"

#include <ce/host/device.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ce::kernel {
namespace fs = std::filesystem;

namespace {

// How long a starting kernel may take to say it listens.
constexpr int kStartTimeoutMs = 10000;

struct Connection {
  std::mutex lock;
  int fd = -1;
  pid_t owner = 0;  // the process that made fd (a forked child must not use it)
  fs::path runDir;
  uint64_t generation = 0;
  uint64_t lastGeneration = 0;
  uint32_t sequence = 0;
  int kernelPid = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(sizeof(ReplyHeader) + kMaxMessageBytes);
};

Connection& connection() {
  static Connection* instance = new Connection;  // lives until exit, on purpose
  return *instance;
}

struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int value = fd;
    fd = -1;
    return value;
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

fs::path kernelProgram() {
  if (const char* env = std::getenv("KORVEL_KERNEL_PROGRAM"); env && *env) return env;
#ifdef KORVEL_KERNEL_PROGRAM_PATH
  if (::access(KORVEL_KERNEL_PROGRAM_PATH, X_OK) == 0) return KORVEL_KERNEL_PROGRAM_PATH;
#endif
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "device-kernel";
}

// A name for a file of the run folder that stays short whatever the device
// folder's length (a socket address holds about a hundred bytes).
std::string pathVia(int dirFd, const char* name) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

bool sendRecord(int fd, uint32_t type, uint32_t sequence, const std::vector<uint8_t>& payload,
                int passFd) {
  RequestHeader header{type, sequence};
  iovec parts[2] = {{&header, sizeof header},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof header + payload.size());
}

bool receiveReply(int fd, uint32_t sequence, std::vector<uint8_t>& buffer, DWORD& status,
                  std::vector<uint8_t>& payload) {
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(ReplyHeader)) || static_cast<size_t>(got) > buffer.size())
      return false;
    ReplyHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.sequence != sequence) continue;  // a late answer to a request given up on
    status = header.status;
    payload.assign(buffer.begin() + sizeof header, buffer.begin() + got);
    return true;
  }
}

bool exchange(Connection& c, Request type, const std::vector<uint8_t>& payload, int passFd,
              DWORD& status, std::vector<uint8_t>& reply) {
  uint32_t sequence = ++c.sequence;
  return sendRecord(c.fd, static_cast<uint32_t>(type), sequence, payload, passFd) &&
         receiveReply(c.fd, sequence, c.buffer, status, reply);
}

int connectTo(const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? fd.release() : -1;
}

// Starts the kernel program detached from this process (its own session,
// not our child) and waits until it says it listens.
bool startKernel(const fs::path& deviceRoot) {
  fs::path program = kernelProgram();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return false;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  Fd readEnd(pipeFds[0]);
  Fd rawWrite(pipeFds[1]);
  // Above the standard descriptors, so the child's dup2 calls cannot clash.
  Fd writeEnd(::fcntl(rawWrite.fd, F_DUPFD_CLOEXEC, 10));
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (writeEnd.fd < 0 || devNull.fd < 0) return false;
  Fd nullHigh(::fcntl(devNull.fd, F_DUPFD_CLOEXEC, 10));
  if (nullHigh.fd < 0) return false;
  rawWrite.reset();

  std::string programText = program.string();
  std::string rootText = deviceRoot.string();
  const char* argv[] = {programText.c_str(), "--device", rootText.c_str(),
                        "--ready-fd",        "3",        nullptr};

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::dup2(writeEnd.fd, 3);
    ::dup2(nullHigh.fd, 0);
    ::dup2(nullHigh.fd, 1);
    ::dup2(nullHigh.fd, 2);
    ::close_range(4, ~0u, 0);
    ::execve(argv[0], const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  writeEnd.reset();  // the kernel holds the only write end now

  pollfd p{readEnd.fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kStartTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char byte = 0;
  return ::read(readEnd.fd, &byte, 1) == 1 && byte == 'R';
}

bool hello(Connection& c) {
  MessageWriter out;
  out.u32(kProtocolVersion);
  DWORD status = 0;
  std::vector<uint8_t> reply;
  if (!exchange(c, Request::Hello, out.bytes(), -1, status, reply) || status != ERROR_SUCCESS)
    return false;
  MessageReader in(reply);
  c.kernelPid = static_cast<int>(in.u32());
  return in.ok();
}

void disconnect(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.generation = 0;
  c.kernelPid = 0;
}

// Connects to the device's kernel, starting it when none answers. Every
// start and every connect happens under the run folder's lock, which the
// kernel also takes to end, so a client never reaches a kernel on its way out.
bool connect(Connection& c, const fs::path& runDir) {
  if (runDir.empty()) return false;
  Fd dirFd(::open(runDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return false;
  Fd lockFd(::openat(dirFd.fd, "kernel.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFd.fd < 0) return false;
  int rc;
  do {
    rc = ::flock(lockFd.fd, LOCK_EX);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return false;

  std::string address = pathVia(dirFd.fd, "kernel.socket");
  for (int attempt = 0; attempt < 2; ++attempt) {
    c.fd = connectTo(address);
    if (c.fd >= 0) {
      c.owner = ::getpid();
      if (hello(c)) break;
      disconnect(c);
    }
    if (attempt == 0 && !startKernel(runDir.parent_path())) break;
  }
  if (c.fd < 0) return false;
  c.runDir = runDir;
  c.generation = ++c.lastGeneration;
  return true;
}

}  // namespace

CallResult call(Request type, const MessageWriter& payload, uint64_t generation, int passFd) {
  CallResult result;
  if (payload.bytes().size() > kMaxMessageBytes) {
    result.status = ERROR_INVALID_PARAMETER;
    return result;
  }
  Connection& c = connection();
  fs::path runDir = device::runDir();
  std::lock_guard guard(c.lock);
  if (c.fd >= 0 && (c.owner != ::getpid() || c.runDir != runDir)) disconnect(c);
  if (generation != 0 && generation != c.generation) {
    result.status = ERROR_INVALID_HANDLE;
    return result;
  }
  // A request that names no earlier object may go to a fresh connection
  // when the kernel was lost; one that does cannot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c.fd < 0 && !connect(c, runDir)) {
      result.status = ERROR_NOT_SUPPORTED;
      return result;
    }
    if (exchange(c, type, payload.bytes(), passFd, result.status, result.payload)) {
      result.generation = c.generation;
      return result;
    }
    disconnect(c);
    if (generation != 0) break;
  }
  result.status = generation != 0 ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED;
  return result;
}

int kernelPid() {
  MessageWriter out;
  out.u32(kProtocolVersion);
  CallResult r = call(Request::Hello, out);
  if (r.status != ERROR_SUCCESS) return 0;
  MessageReader in(r.payload);
  return static_cast<int>(in.u32());
}

}  // namespace ce::kernel
