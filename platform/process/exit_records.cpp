// Exit codes that outlive their process: each process of the device records
// its 32-bit exit code in run/processes/ as it ends (the host keeps only 8
// bits of it, and only for the parent), so every process that opened it reads
// the same code. ExitProcess and a return from main both record.
#include "process_internal.h"

#include <ce/host/device.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ce {
namespace process::detail {
namespace {

std::string recordPath(pid_t pid, uint64_t startTime, const char* suffix) {
  std::filesystem::path run = device::runDir();
  if (run.empty()) return {};
  return (run / "processes" / (std::to_string(pid) + "-" + std::to_string(startTime) + suffix))
      .string();
}

// Writes the whole file under a temporary name and renames it, so a reader
// never sees half a record.
void writeRecord(const std::string& path, DWORD code) {
  if (path.empty()) return;
  std::string folder = path.substr(0, path.rfind('/'));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(code) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<DWORD> readRecord(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  unsigned long long code = 0;
  if (!(in >> code) || code > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(code);
}

std::atomic<bool> gExitRecorded{false};

void recordOwnExit(DWORD code) {
  if (gExitRecorded.exchange(true)) return;
  writeRecord(recordPath(::getpid(), startTimeOf(::getpid()), ".exit"), code);
}

// exit() hands its full status to this handler, so a program that returns a
// code from main records all 32 bits of it.
void onExit(int status, void*) { recordOwnExit(static_cast<DWORD>(status)); }

[[maybe_unused]] const bool kExitHandlerInstalled = (::on_exit(onExit, nullptr) == 0);

}  // namespace

uint64_t startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name (field 2) may hold blanks and parentheses: count the
  // fields after its closing parenthesis. The start time is field 22.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  size_t position = close + 1;
  for (int field = 3; field < 22; ++field) {
    position = stat.find(' ', position + 1);
    if (position == std::string::npos) return 0;
  }
  return std::strtoull(stat.c_str() + position + 1, nullptr, 10);
}

void writeExitRecord(pid_t pid, uint64_t startTime, DWORD code) {
  writeRecord(recordPath(pid, startTime, ".exit"), code);
}

void writeTerminateRecord(pid_t pid, uint64_t startTime, DWORD code) {
  writeRecord(recordPath(pid, startTime, ".terminated"), code);
}

void removeTerminateRecord(pid_t pid, uint64_t startTime) {
  std::string path = recordPath(pid, startTime, ".terminated");
  if (!path.empty()) ::unlink(path.c_str());
}

std::optional<DWORD> readExitRecord(pid_t pid, uint64_t startTime) {
  if (auto own = readRecord(recordPath(pid, startTime, ".exit"))) return own;
  return readRecord(recordPath(pid, startTime, ".terminated"));
}

}  // namespace process::detail

// Ends at once, as the device does: the other threads stop where they are
// and no destructor runs after them; only the C streams are flushed.
void ExitProcess(UINT exitCode) {
  process::detail::recordOwnExit(exitCode);
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exitCode));
}

}  // namespace ce
