// Process objects: the handles of started and opened processes, their exit
// codes, waits on them, ending them, and the reaping of started children.
#include "process_internal.h"

#include <ce/host/device.h>
#include <ce/host/waitable.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ce {
namespace process::detail {

ProcessRecord::ProcessRecord(pid_t pid, uint64_t startTime, int pidfd, bool child)
    : pid_(pid), startTime_(startTime), pidfd_(pidfd), child_(child) {}

ProcessRecord::~ProcessRecord() { ::close(pidfd_); }

bool ProcessRecord::refresh() {
  std::lock_guard guard(lock_);
  if (ended_) return true;
  std::optional<DWORD> hostCode;
  if (child_) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return false;  // still running
      if (info.si_code == CLD_EXITED) {
        hostCode = static_cast<DWORD>(info.si_status);
      } else {
        hostCode = EXIT_CODE_KILLED_BASE + static_cast<DWORD>(info.si_status);
      }
    } else if (errno != ECHILD) {
      return false;
    }
    // ECHILD: reaped by someone else; only the record can tell the code.
  } else {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
  }
  ended_ = true;
  // The process's own record holds all 32 bits of its code; the host's
  // status only the low 8 and no code at all for a kill.
  if (std::optional<DWORD> recorded = readExitRecord(pid_, startTime_)) {
    exitCode_ = *recorded;
  } else {
    exitCode_ = hostCode.value_or(EXIT_CODE_UNKNOWN);
  }
  return true;
}

DWORD ProcessRecord::exitCode() {
  if (!refresh()) return STILL_ACTIVE;
  std::lock_guard guard(lock_);
  return exitCode_;
}

namespace {

class Children;
Children& children();

// Started children, by id, while any handle names them or they still run; a
// thread reaps each one the moment it ends.
class Children {
 public:
  Children() {
    // A forked copy of the process has no reaper thread and none of these
    // children: it starts over with its own.
    ::pthread_atfork([] { children().lock_.lock(); }, [] { children().lock_.unlock(); },
                     [] {
                       Children& c = children();
                       c.lock_.unlock();
                       if (c.wakeFd_ >= 0) ::close(c.wakeFd_);
                       c.wakeFd_ = -1;
                       c.running_.clear();
                       c.known_.clear();
                     });
  }

  void watch(const std::shared_ptr<ProcessRecord>& record) {
    std::lock_guard guard(lock_);
    known_[record->pid()] = record;
    running_.push_back(record);
    if (wakeFd_ < 0) startReaper();
    if (wakeFd_ < 0) return;  // no reaper: children are reaped when asked about
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  std::shared_ptr<ProcessRecord> find(pid_t pid) {
    std::lock_guard guard(lock_);
    auto it = known_.find(pid);
    if (it == known_.end()) return nullptr;
    std::shared_ptr<ProcessRecord> record = it->second.lock();
    if (!record) known_.erase(it);
    return record;
  }

 private:
  void startReaper() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    wakeFd_ = fd;
    try {
      std::thread([this] { reapLoop(); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      wakeFd_ = -1;
    }
  }

  void reapLoop() {
    std::vector<pollfd> polled;
    std::vector<std::shared_ptr<ProcessRecord>> watched;
    for (;;) {
      {
        std::lock_guard guard(lock_);
        watched = running_;
        polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (const auto& record : watched) polled.push_back(pollfd{record->pidfd(), POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) continue;
      if (polled[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
      }
      std::lock_guard guard(lock_);
      for (size_t i = 0; i < watched.size(); ++i) {
        if (polled[i + 1].revents == 0 || !watched[i]->refresh()) continue;
        std::erase(running_, watched[i]);
      }
      // Forget children that have ended and that no handle names any more.
      std::erase_if(known_, [](const auto& entry) { return entry.second.expired(); });
    }
  }

  std::mutex lock_;
  std::map<pid_t, std::weak_ptr<ProcessRecord>> known_;
  std::vector<std::shared_ptr<ProcessRecord>> running_;
  int wakeFd_ = -1;
};

Children& children() {
  static Children* instance = new Children;  // lives until exit, with its thread
  return *instance;
}

class ProcessObject : public Waitable {
 public:
  ProcessObject(std::shared_ptr<ProcessRecord> record, ObjectKind kind)
      : record_(std::move(record)), kind_(kind) {}
  ObjectKind kind() const override { return kind_; }
  DWORD tryAcquire() override { return record_->refresh() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  int readinessFd() override { return record_->pidfd(); }
  const std::shared_ptr<ProcessRecord>& record() const { return record_; }

 private:
  std::shared_ptr<ProcessRecord> record_;
  ObjectKind kind_;
};

std::shared_ptr<ProcessRecord> recordOf(HANDLE process) {
  auto object = lookupHandleAs<ProcessObject>(process, ObjectKind::Process);
  return object ? object->record() : nullptr;
}

// A process of this device: one whose environment names the same device
// folder (however the path is spelt).
bool belongsToDevice(pid_t pid) {
  const std::filesystem::path& root = device::root();
  if (root.empty()) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kPrefix = "KORVEL_DEVICE_ROOT=";
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string_view entry = std::string_view(all).substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with(kPrefix)) continue;
    std::error_code ec;
    std::filesystem::path named(entry.substr(kPrefix.size()));
    // A relative folder is the process's own, from its working folder.
    if (named.is_relative())
      named = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) / named;
    return !ec && std::filesystem::equivalent(named, root, ec);
  }
  return false;
}

}  // namespace

void watchChild(const std::shared_ptr<ProcessRecord>& record) { children().watch(record); }

std::shared_ptr<ProcessRecord> findChild(pid_t pid) { return children().find(pid); }

HANDLE registerProcessHandle(const std::shared_ptr<ProcessRecord>& record) {
  return registerHandle(std::make_shared<ProcessObject>(record, ObjectKind::Process));
}

// The primary thread's handle is a separate object kind, so that the thread
// calls of the kernel area never take it for one of their threads; it is
// signalled when the process ends.
HANDLE registerThreadHandle(const std::shared_ptr<ProcessRecord>& record) {
  return registerHandle(std::make_shared<ProcessObject>(record, ObjectKind::Other));
}

}  // namespace process::detail

using process::detail::ProcessRecord;

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process == CURRENT_PROCESS_PSEUDO_HANDLE) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  std::shared_ptr<ProcessRecord> record = process::detail::recordOf(process);
  if (!record) return FALSE;
  *exitCode = record->exitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (process == CURRENT_PROCESS_PSEUDO_HANDLE) ExitProcess(exitCode);
  std::shared_ptr<ProcessRecord> record = process::detail::recordOf(process);
  if (!record) return FALSE;
  if (record->refresh()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Recorded before the kill, so that whoever sees the end reads the code.
  process::detail::writeTerminateRecord(record->pid(), record->startTime(), exitCode);
  if (process::detail::pidfdSendSignal(record->pidfd(), SIGKILL) != 0) {
    process::detail::removeTerminateRecord(record->pid(), record->startTime());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  pid_t pid = static_cast<pid_t>(processId);
  if (pid <= 0 || processId > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto child = process::detail::findChild(pid))
    return process::detail::registerProcessHandle(child);
  if (pid != ::getpid() && !process::detail::belongsToDevice(pid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t startTime = process::detail::startTimeOf(pid);
  int pidfd = process::detail::pidfdOpen(pid);
  if (pidfd < 0 || startTime == 0) {
    if (pidfd >= 0) ::close(pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The start time read before the pidfd was opened must still be the
  // process's: otherwise the id was taken by a new process in between.
  if (process::detail::startTimeOf(pid) != startTime) {
    ::close(pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return process::detail::registerProcessHandle(
      std::make_shared<ProcessRecord>(pid, startTime, pidfd, false));
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE GetCurrentProcess() { return CURRENT_PROCESS_PSEUDO_HANDLE; }

DWORD GetProcessId(HANDLE process) {
  if (process == CURRENT_PROCESS_PSEUDO_HANDLE) return GetCurrentProcessId();
  std::shared_ptr<ProcessRecord> record = process::detail::recordOf(process);
  return record ? static_cast<DWORD>(record->pid()) : 0;
}

}  // namespace ce
