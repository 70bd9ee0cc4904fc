// Runs one test program so that it leaves nothing behind: in a temporary
// folder of its own (its working folder, and TMPDIR points there, so its
// device folders are made in it), as the head of a process group, with this launcher as the reaper
// of every process it starts (a device kernel that leaves its parent included). When the program
// ends, or does not end within the bound, every process it left is ended and the folder removed.
// The exit code is the program's (128 + the signal when a signal ended it, 124 when it outlasted
// the bound). A program that passed but left anything in its folder fails with 125, naming what it
// left: run on its own, it would have left that in the user's temporary folder.
//
// Usage: korvel-test-launcher [--bound=SECONDS] PROGRAM [ARGUMENTS...]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The processes whose parent is this launcher (the program and the orphans
// it adopted).
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[512] = {};
    size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[got] = 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(line, ')');
    int parent = 0;
    char state = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == self) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

constexpr int kLeftSomething = 125;

// What the folder holds: its entries, and one level below each, by name.
std::vector<std::string> leftIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code inner;
    std::string below;
    if (entry.is_directory(inner) && !entry.is_symlink(inner)) {
      for (const auto& sub : fs::directory_iterator(entry.path(), inner))
        below += (below.empty() ? " (holds " : ", ") + sub.path().filename().string();
      if (!below.empty()) below += ")";
    }
    found.push_back(name + below);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
}

// Ends the program's group and every process left to this launcher, passes
// until none is left: a process whose parent is ended comes to the launcher.
void endEverything(pid_t group) {
  for (int pass = 0; pass < 500; ++pass) {
    ::kill(-group, SIGKILL);
    std::vector<pid_t> left = children();
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reapAll();
  }
  std::fprintf(stderr, "korvel-test-launcher: processes of the test are still running\n");
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long boundSeconds = 0;
  if (first < argc && std::strncmp(argv[first], "--bound=", 8) == 0)
    boundSeconds = std::strtol(argv[first++] + 8, nullptr, 10);
  if (first >= argc) {
    std::fprintf(stderr, "usage: korvel-test-launcher [--bound=SECONDS] PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("korvel-test-launcher: temporary folder");
    return 2;
  }
  const fs::path folder = pattern;
  ::setenv("TMPDIR", folder.c_str(), 1);

  // Interruptions and the program's end are taken by sigtimedwait.
  sigset_t taken;
  sigemptyset(&taken);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&taken, s);
  sigprocmask(SIG_BLOCK, &taken, nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("korvel-test-launcher: fork");
    fs::remove_all(folder);
    return 2;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "korvel-test-launcher: cannot run %s: %s\n", argv[first],
                 std::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(child, child);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
  int status = 0;
  int code = -1;
  while (code < 0) {
    timespec tick{1, 0};
    siginfo_t info{};
    int got = sigtimedwait(&taken, &info, &tick);
    if (got == SIGTERM || got == SIGINT || got == SIGHUP) {
      std::fprintf(stderr, "korvel-test-launcher: interrupted; ending the test's processes\n");
      ::kill(-child, SIGKILL);
    }
    for (;;) {
      pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      if (ended != child) continue;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "korvel-test-launcher: the test ended by signal %d\n",
                     WTERMSIG(status));
        code = 128 + WTERMSIG(status);
      }
    }
    if (code < 0 && boundSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr,
                   "korvel-test-launcher: the test did not end within %ld s; ending its "
                   "processes\n",
                   boundSeconds);
      ::kill(-child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      code = 124;
    }
  }
  endEverything(child);
  if (code == 0) {
    std::vector<std::string> left = leftIn(folder);
    if (!left.empty()) {
      std::fprintf(stderr,
                   "korvel-test-launcher: the program passed but left this in its temporary "
                   "folder (a test or benchmark removes what it made):\n");
      for (const std::string& name : left) std::fprintf(stderr, "  %s\n", name.c_str());
      code = kLeftSomething;
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    std::fprintf(stderr, "korvel-test-launcher: cannot remove %s: %s\n", folder.c_str(),
                 ec.message().c_str());
  return code;
}
