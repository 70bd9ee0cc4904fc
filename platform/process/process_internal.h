// What the process area shares between its files. Internal to the area.
#pragma once

#include <ce/process.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace ce::process::detail {

// pidfd calls made directly: the C library's header for them lacks C linkage
// on some of the systems this builds on.
inline int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The environment variable that carries a started program's command line to
// it: the UTF-16 units as four hexadecimal digits each, so every unit (a lone
// surrogate too) arrives unchanged.
inline constexpr char kCommandLineVariable[] = "KORVEL_COMMAND_LINE";

std::string encodeCommandLine(std::u16string_view commandLine);
// Nothing when the text is not a valid encoding.
std::optional<std::u16string> decodeCommandLine(std::string_view encoded);
// Arguments of a program started from a host shell, joined as the device
// joins a command line: separated by one blank, quoted when they contain a
// blank or a tab or are empty.
std::u16string joinArguments(const std::vector<std::string>& arguments);

// One process as this process knows it: its id, its start time (which tells
// it apart from a later process with the same id) and a pidfd. A child of
// this process is reaped as soon as it ends, so that none is left a zombie.
class ProcessRecord {
 public:
  ProcessRecord(pid_t pid, uint64_t startTime, int pidfd, bool child);
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;

  pid_t pid() const { return pid_; }
  uint64_t startTime() const { return startTime_; }
  int pidfd() const { return pidfd_; }
  bool isChild() const { return child_; }

  // True once the process has ended; reaps a child and settles its exit code.
  bool refresh();
  // STILL_ACTIVE while it runs.
  DWORD exitCode();

 private:
  const pid_t pid_;
  const uint64_t startTime_;
  const int pidfd_;
  const bool child_;
  std::mutex lock_;
  bool ended_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

// Keeps a started child in view until it ends, and reaps it then.
void watchChild(const std::shared_ptr<ProcessRecord>& record);
// The record of a child started by this process, while it is known.
std::shared_ptr<ProcessRecord> findChild(pid_t pid);

// Registers handles for a process: its process handle and, for a started
// child, its primary thread's handle.
HANDLE registerProcessHandle(const std::shared_ptr<ProcessRecord>& record);
HANDLE registerThreadHandle(const std::shared_ptr<ProcessRecord>& record);

// The start time of a process in clock ticks since boot, from /proc; 0 when
// the process cannot be read.
uint64_t startTimeOf(pid_t pid);

// Exit records in the device's run/ folder. A process records its own code
// as it exits; TerminateProcess records the code it imposes, and the
// process's own record wins over it.
void writeExitRecord(pid_t pid, uint64_t startTime, DWORD code);
void writeTerminateRecord(pid_t pid, uint64_t startTime, DWORD code);
void removeTerminateRecord(pid_t pid, uint64_t startTime);
std::optional<DWORD> readExitRecord(pid_t pid, uint64_t startTime);

}  // namespace ce::process::detail
