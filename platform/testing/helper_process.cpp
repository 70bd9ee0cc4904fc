// Starts a test helper program and talks to it through pipes.
#include <ce/testing/helper_process.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with pipes as its standard input and output and exchanges lines with it. The
// parent keeps one end of each pipe, plus a pidfd that turns readable when the process ends, so
// output and exit can both be awaited with poll and a time limit. Once the process is reaped its
// status is kept, and later waits and kills no longer touch the pid.
extern char** environ;

namespace ce::kernel::testing {

namespace {

int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// False stands for a time-out as well as a poll error; a signal merely restarts the call.
bool pollOne(int fd, int boundMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, boundMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& program,
                             const std::vector<std::string>& operations) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the parent's ends out of the helper. Otherwise it would hold the write end
  // of its own input and never see it close. The copies made by dup2 do not carry the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<std::string> args{program};
  args.insert(args.end(), operations.begin(), operations.end());
  std::vector<char*> argv;
  // These pointers reach into args, which must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  if (rc != 0) throw std::runtime_error("cannot start the helper");
  pidFd_ = openPidFd(pid_);
}

HelperProcess::~HelperProcess() {
  // Comes first so that a helper reading until end of input can finish by itself before it is
  // killed.
  closeInput();
  if (!reaped_) {
    if (wait(30000) == -1) {
      ::kill(pid_, SIGKILL);
      wait(30000);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (pidFd_ >= 0) ::close(pidFd_);
}

std::string HelperProcess::readLine(int boundMs) {
  for (;;) {
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      // Whatever follows the newline stays for the next call: after reading "a\nb", "a" is
      // returned and "b" kept.
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (!pollOne(out_, boundMs)) return "<timeout>";
    char chunk[256];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return "<eof>";
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

bool HelperProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  // A pipe may take only part of the text, so writing resumes at the first unsent byte.
  while (in_ >= 0 && done < text.size()) {
    ssize_t wrote = ::write(in_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return in_ >= 0;
}

void HelperProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HelperProcess::kill(int signal) {
  // A reaped pid may already belong to another process.
  if (!reaped_) ::kill(pid_, signal);
}

int HelperProcess::wait(int boundMs) {
  if (reaped_) return status_;
  if (pidFd_ >= 0 && !pollOne(pidFd_, boundMs)) return -1;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
  reaped_ = true;
  return status_;
}

bool waitForExit(pid_t pid, int boundMs) {
  int fd = openPidFd(pid);
  // ESRCH means that no such process exists any more, which counts as ended.
  if (fd < 0) return errno == ESRCH;
  bool ended = pollOne(fd, boundMs);
  ::close(fd);
  return ended;
}

}  // namespace ce::kernel::testing
