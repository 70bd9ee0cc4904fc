// Starting programs of the device: finding the program file, and
// CreateProcessW. Also the running program's own identity.
#include "process_internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ce {
namespace process {
namespace {

namespace fs = std::filesystem;

// The command line travels in one environment string of at most 128 KiB, at
// four characters per unit.
constexpr size_t kMaxCommandLine = 32000;

// What each creation flag means here. Flags a program of the device passes
// for scheduling or consoles change nothing; flags whose promise cannot be
// kept (a suspended start, a debugger) are refused rather than ignored.
struct CreationFlag {
  DWORD flag;
  bool accepted;
};
constexpr CreationFlag kCreationFlags[] = {
    {DEBUG_PROCESS, false},     {DEBUG_ONLY_THIS_PROCESS, false}, {CREATE_SUSPENDED, false},
    {CREATE_NEW_CONSOLE, true}, {INHERIT_CALLER_PRIORITY, true},
};

DWORD checkCreationFlags(DWORD flags) {
  for (const CreationFlag& known : kCreationFlags) {
    if (!(flags & known.flag)) continue;
    if (!known.accepted) return ERROR_NOT_SUPPORTED;
    flags &= ~known.flag;
  }
  return flags == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::u16string_view lastName(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The program named first on a command line: quoted, or up to the first blank.
std::u16string firstWord(std::u16string_view commandLine) {
  size_t i = 0;
  while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
  if (i < commandLine.size() && commandLine[i] == u'"') {
    size_t end = commandLine.find(u'"', i + 1);
    return std::u16string(
        commandLine.substr(i + 1, end == std::u16string_view::npos ? end : end - i - 1));
  }
  size_t end = commandLine.find_first_of(u" \t", i);
  return std::u16string(commandLine.substr(i, end == std::u16string_view::npos ? end : end - i));
}

// A program file must be an executable image of this host; the device's
// other files are never run.
DWORD checkProgramFile(const fs::path& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_BAD_EXE_FORMAT;
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  std::array<char, 4> magic{};
  ssize_t got = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  if (got != 4 || std::memcmp(magic.data(),
                              "\x7f"
                              "ELF",
                              4) != 0)
    return ERROR_BAD_EXE_FORMAT;
  // A program the system wrote or copied itself (a starter copy) starts like
  // an installed one.
  if (!(st.st_mode & S_IXUSR) && ::chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD errorOfSpawn(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// The environment of a started program: ours, with the device named and the
// command line it is given.
std::vector<std::string> childEnvironment(std::u16string_view commandLine) {
  std::vector<std::string> out;
  const std::string commandPrefix = std::string(detail::kCommandLineVariable) + "=";
  const std::string rootPrefix = "KORVEL_DEVICE_ROOT=";
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (text.starts_with(commandPrefix) || text.starts_with(rootPrefix)) continue;
    out.emplace_back(text);
  }
  std::error_code ec;
  fs::path root = fs::absolute(device::root(), ec);
  if (!device::root().empty() && !ec) out.push_back(rootPrefix + root.string());
  out.push_back(commandPrefix + detail::encodeCommandLine(commandLine));
  return out;
}

}  // namespace

fs::path programHostPath() {
  // The file the program was started from, as the module's name is fixed
  // when it is loaded; read once.
  static const fs::path started = [] {
    std::error_code ec;
    fs::path host = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path();
    // A program file replaced while it runs still names its old path.
    std::string text = host.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
  }();
  return started;
}

std::u16string programDevicePath() {
  // Asked on every GetModuleFileNameW of the program; the answer is kept for
  // the program file and the device it was worked out for, since finding it
  // resolves both paths link by link.
  struct Known {
    std::mutex lock;
    std::string root;
    std::string host;
    std::u16string path;
  };
  static Known known;
  fs::path host = programHostPath();
  const std::string root = device::root().native();
  {
    std::lock_guard guard(known.lock);
    if (!known.path.empty() && known.root == root && known.host == host.native()) return known.path;
  }
  std::u16string path;
  if (std::optional<std::u16string> onDevice = device::devicePathOf(host))
    path = *onDevice;
  else
    path = u"\\Windows\\" + utf8ToWide(host.filename().string());
  std::lock_guard guard(known.lock);
  known.root = root;
  known.host = host.native();
  known.path = path;
  return path;
}

DWORD findProgram(std::u16string_view applicationName, fs::path& host) {
  if (applicationName.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string name(applicationName);
  if (lastName(name).find(u'.') == std::u16string_view::npos) name += u".exe";

  std::vector<std::u16string> candidates;
  if (name.find_first_of(u"\\/") == std::u16string::npos) {
    // The device's program search: the caller's own folder, then \Windows.
    std::u16string own = programDevicePath();
    own.resize(own.find_last_of(u'\\') + 1);
    candidates.push_back(own + name);
    candidates.push_back(u"\\Windows\\" + name);
  } else {
    candidates.push_back(name);
  }

  DWORD status = ERROR_FILE_NOT_FOUND;
  for (const std::u16string& candidate : candidates) {
    fs::path resolved;
    status = device::resolvePath(candidate, resolved);
    if (status != ERROR_SUCCESS) continue;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) {
      status = ERROR_FILE_NOT_FOUND;
      continue;
    }
    host = resolved;
    return checkProgramFile(resolved);
  }
  // A bare name that is found in neither folder is simply not there.
  return candidates.size() > 1 ? ERROR_FILE_NOT_FOUND : status;
}

}  // namespace process

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL, DWORD creationFlags, void*, LPCWSTR, STARTUPINFOW*,
                    PROCESS_INFORMATION* processInformation) {
  std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string();
  std::u16string program =
      applicationName ? std::u16string(applicationName) : process::firstWord(line);
  if (!processInformation || program.empty() || line.size() > process::kMaxCommandLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD status = process::checkCreationFlags(creationFlags); status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  std::filesystem::path host;
  if (DWORD status = process::findProgram(program, host); status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }

  std::vector<std::string> environment = process::childEnvironment(line);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = host.string();
  char* argv[] = {path.data(), nullptr};

  // The child starts clean: no descriptor of ours, default signal handling,
  // nothing blocked.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    SetLastError(process::errorOfSpawn(error));
    return FALSE;
  }

  // The child is ours and unreaped, so its id cannot be reused before the
  // pidfd is open.
  int pidfd = process::detail::pidfdOpen(pid);
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto record = std::make_shared<process::detail::ProcessRecord>(
      pid, process::detail::startTimeOf(pid), pidfd, true);
  process::detail::watchChild(record);
  HANDLE processHandle = process::detail::registerProcessHandle(record);
  HANDLE threadHandle = processHandle ? process::detail::registerThreadHandle(record) : nullptr;
  if (!threadHandle) {
    // The caller is told the program did not start, so it must not run on.
    process::detail::pidfdSendSignal(pidfd, SIGKILL);
    if (processHandle) CloseHandle(processHandle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  processInformation->hProcess = processHandle;
  processInformation->hThread = threadHandle;
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  // The primary thread of a Linux process has the process's id.
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // namespace ce
