// Starting programs of the device, their command lines, exit codes, waits and
// the program search, with a real child program.
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>
#include <ce/host/waitable.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts copies of a real child program inside a temporary device folder and checks what they
// report and how they end. The fixture installs the copies, starts them and waits on their
// handles; the child writes its command line, path and icon bytes to files named after its process
// id, which the tests read once the child has ended or has signalled that it runs. Children
// started through the fixture are collected and ended after each test. Tests that start a process
// by other means, such as posix_spawn or fork, reap it themselves.
extern char** environ;

namespace ce {
namespace {
namespace fs = std::filesystem;

// An upper limit for waits that are expected to succeed, not a delay. It is shorter than the 60
// seconds after which a child on /hold ends by itself, so such a child cannot satisfy a wait
// merely by giving up.
constexpr int kBoundMs = 30000;

std::string readFile(const fs::path& path) {
  // A missing file reads as an empty string, so a report that was never written shows up as a
  // failed comparison in the caller.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits, with a bound, until a process's entry in /proc is gone: reaping has
// no event to wait on.
bool reapedWithin(pid_t pid, int boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  fs::path entry = "/proc/" + std::to_string(pid);
  while (fs::exists(entry) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Asked afresh rather than inferred from the loop, so an entry that vanished just as the
  // deadline passed still counts as reaped.
  return !fs::exists(entry);
}

class ProcessTest : public ::testing::Test {
 protected:
  // Copies the test program to a device path ("Windows/child.exe").
  fs::path install(const std::string& relative, mode_t mode = 0755) {
    // The path must not begin with a slash: appending an absolute path with this operator would
    // replace the device folder instead of extending it.
    fs::path target = device_.fs() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(CE_TEST_CHILD_PROGRAM, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    return target;
  }

  // The line is taken by value because CreateProcessW wants a writable buffer. A failed start is
  // only a non-fatal expectation, and the handles are then not collected. After a successful start
  // TearDown owns both handles, so a test that closes them itself must first take them out of the
  // list.
  PROCESS_INFORMATION start(const char16_t* program, std::u16string line) {
    PROCESS_INFORMATION info;
    bool started = CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, nullptr, &info);
    EXPECT_TRUE(started) << "error " << GetLastError();
    if (started) opened_.push_back(info);
    return info;
  }

  // Waits on the process handle as every wait of the layer does: try, then
  // sleep on the readiness descriptor.
  static bool waitFor(HANDLE process, int boundMs = kBoundMs) {
    // Only process handles fit here. A primary thread's handle is registered as ObjectKind::Other,
    // so tests look it up separately.
    auto waitable = lookupHandleAs<Waitable>(process, ObjectKind::Process);
    if (!waitable) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // The first attempt comes before the deadline is looked at, so a bound of 0 asks exactly once
    // and never sleeps.
    while (waitable->tryAcquire() != WAIT_OBJECT_0) {
      // The remaining time is worked out again on each round, since poll can return early, for
      // example when a signal interrupts it. Its result is ignored; tryAcquire alone decides
      // whether the process has ended.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{waitable->readinessFd(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  static DWORD exitCodeAfterEnd(HANDLE process) {
    // The wait must come first, because the exit code reads as STILL_ACTIVE while the process
    // runs.
    EXPECT_TRUE(waitFor(process));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }

  std::string report(DWORD pid, const std::string& suffix) {
    // The child writes each report under a temporary name and renames it, so a report is either
    // absent or complete.
    return readFile(device_.fs() / "reports" / (std::to_string(pid) + suffix));
  }

  std::u16string reportedCommandLine(DWORD pid) {
    std::string bytes = report(pid, ".cmdline");
    // Two bytes make one unit, copied without any text conversion, so that a lone surrogate or an
    // unusual character is compared exactly as the child received it.
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  }

  void TearDown() override {
    // This runs before the device folder member is destroyed, so no collected child is still
    // writing reports there. TerminateProcess fails for a child that has already ended, which is
    // expected and ignored. The wait needs the process handle, so the handles are closed last.
    for (const PROCESS_INFORMATION& info : opened_) {
      TerminateProcess(info.hProcess, 1);
      waitFor(info.hProcess);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }

  testing::TempDevice device_;
  std::vector<PROCESS_INFORMATION> opened_;
};

TEST_F(ProcessTest, CommandLineArrivesByteForByte) {
  install("Windows/child.exe");
  struct Case {
    const char* name;
    std::u16string line;
  };
  // The longest line has 31995 + 5 = 32000 units, exactly the limit of CreateProcessW. Encoded at
  // four characters each it takes 128000, which with the variable's name still fits in one
  // environment string of 128 KiB. The program is named separately, so even an empty line or one
  // with an unbalanced quote is not parsed to find it.
  const Case kCases[] = {
      {"launch file with time stamp", u"/T=123 \"\\Application Data\\Korvel\\My App.qdagent\""},
      {"empty", u""},
      {"unbalanced quote and blanks", u"  \"a b  /x \t"},
      {"backslashes before quotes", u"\\\"x\\\\\" \"\\\\\""},
      {"non-ASCII text", u"Gr\u00fc\u00dfe \u20ac \u65e5\u672c"},
      {"lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b"},
      {"longest", std::u16string(31995, u'x') + u" /T=1"},
  };
  for (const Case& c : kCases) {
    PROCESS_INFORMATION info = start(u"\\Windows\\child.exe", c.line);
    ASSERT_TRUE(waitFor(info.hProcess)) << c.name;
    EXPECT_EQ(reportedCommandLine(info.dwProcessId), c.line) << c.name;
  }
}

TEST_F(ProcessTest, NullApplicationNameTakesTheFirstWordAndKeepsTheWholeLine) {
  install("Program Files/Korvel/child.exe");
  // The quotes matter: with no application name the program is the text between them. Unquoted,
  // the first word would stop at the blank, giving "\Program".
  std::u16string line = u"\"\\Program Files\\Korvel\\child.exe\" /T=123";
  PROCESS_INFORMATION info = start(nullptr, line);
  ASSERT_TRUE(waitFor(info.hProcess));
  EXPECT_EQ(reportedCommandLine(info.dwProcessId), line);
  EXPECT_EQ(report(info.dwProcessId, ".path"), "\\Program Files\\Korvel\\child.exe");
}

TEST_F(ProcessTest, ProgramStartedFromAHostShellSeesItsArgumentsJoined) {
  fs::path program = install("Windows/child.exe");
  std::string path = program.string();
  std::string a1 = "/T=123", a2 = "\\Application Data\\My App.qdagent", a3 = "";
  // This start bypasses CreateProcessW, so the child has to build its line from argv without the
  // program's path. The argument with a blank gains quotes and the empty one becomes a pair of
  // quotes.
  char* argv[] = {path.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(reportedCommandLine(static_cast<DWORD>(pid)),
            u"/T=123 \"\\Application Data\\My App.qdagent\" \"\"");
}

TEST_F(ProcessTest, ExitCodes) {
  install("Windows/child.exe");
  struct Case {
    const char* name;
    std::u16string line;
    DWORD expected;
  };
  // The host's wait status keeps only the low 8 bits: 0x12345678 would come back as 0x78, 0x10100
  // as 0 and 258 as 2. The full values can therefore only come from the exit record the child
  // writes.
  const Case kCases[] = {
      {"plain end", u"", 0},
      {"ExitProcess", u"/exit=3", 3},
      {"ExitProcess beyond 8 bits", u"/exit=0x12345678", 0x12345678},
      {"return from main beyond 8 bits", u"/return=0x10100", 0x10100},
      {"return of STILL_ACTIVE's neighbour", u"/return=258", 258},
  };
  for (const Case& c : kCases) {
    // A bare name without a dot gains ".exe" and is looked for in the caller's folder, then in
    // \Windows. The test program lies outside the device, so its own device path is also placed in
    // \Windows and both searches look there.
    PROCESS_INFORMATION info = start(u"child", c.line);
    EXPECT_EQ(exitCodeAfterEnd(info.hProcess), c.expected) << c.name;
    // The primary thread's handle ends with the process.
    auto thread = lookupHandleAs<Waitable>(info.hThread, ObjectKind::Other);
    ASSERT_TRUE(thread) << c.name;
    // No wait is needed: both handles share one process record, which has already seen the end.
    EXPECT_EQ(thread->tryAcquire(), WAIT_OBJECT_0) << c.name;
  }
}

TEST_F(ProcessTest, StillActiveUntilTerminatedWithTheGivenCode) {
  install("Windows/child.exe");
  PROCESS_INFORMATION info = start(u"\\Windows\\child.exe", u"/hold");
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(waitFor(info.hProcess, 0));

  ASSERT_TRUE(TerminateProcess(info.hProcess, 77));
  // The host only knows that the process died of SIGKILL. The 77 comes from the record
  // TerminateProcess writes before it sends the signal.
  EXPECT_EQ(exitCodeAfterEnd(info.hProcess), 77u);
  // A process that has ended is refused before a new code is recorded, so the 5 must not replace
  // the 77 checked below.
  EXPECT_FALSE(TerminateProcess(info.hProcess, 5));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(exitCodeAfterEnd(info.hProcess), 77u);
}

TEST_F(ProcessTest, KernelWaitsOnProcessAndThreadHandles) {
  install("Windows/child.exe");
  PROCESS_INFORMATION holding = start(u"child", u"/hold");
  PROCESS_INFORMATION ending = start(u"child", u"/exit=4");
  EXPECT_EQ(WaitForSingleObject(holding.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(holding.hThread, 20), WAIT_TIMEOUT);
  const HANDLE both[] = {holding.hProcess, ending.hProcess};
  // With FALSE any one handle is enough, and the result tells its index. The first child is still
  // holding, so only index 1 can be signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBoundMs), WAIT_OBJECT_0 + 1);
  // An ended process stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(ending.hProcess, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ending.hThread, 0), WAIT_OBJECT_0);

  ASSERT_TRUE(TerminateProcess(holding.hProcess, 9));
  EXPECT_EQ(WaitForSingleObject(holding.hThread, kBoundMs), WAIT_OBJECT_0);
  // Both processes have ended by now, and the lowest signalled index is the one returned.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(holding.hProcess, &code));
  EXPECT_EQ(code, 9u);
}

TEST_F(ProcessTest, KilledProcessReportsItsSignal) {
  install("Windows/child.exe");
  PROCESS_INFORMATION info = start(u"child.exe", u"/hold");
  ASSERT_EQ(::kill(static_cast<pid_t>(info.dwProcessId), SIGKILL), 0);
  // A plain kill leaves no exit record, neither from the child nor from TerminateProcess, so the
  // code is put together from the signal number in the wait status.
  EXPECT_EQ(exitCodeAfterEnd(info.hProcess), EXIT_CODE_KILLED_BASE + SIGKILL);
}

TEST_F(ProcessTest, OpenProcessSharesTheChildAndReadsOthersRecords) {
  install("Windows/child.exe");
  // A child of ours, opened by id.
  PROCESS_INFORMATION info = start(u"child", u"/exit=0x0BADF00D");
  // This cannot race with the child's end: the handles from the start keep its record alive, so it
  // is found by id even if the child has already been reaped and its /proc entry is gone.
  HANDLE opened = OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetProcessId(opened), info.dwProcessId);
  EXPECT_EQ(exitCodeAfterEnd(opened), 0x0BADF00Du);
  CloseHandle(opened);

  // A process of the device that is not our child: its code comes from the
  // record it left.
  std::string path = (device_.fs() / "Windows" / "child.exe").string();
  // The words are acted on in order, so the child first announces itself on the pipe and then
  // stays until it is ended.
  std::string ready = "/ready", hold = "/hold";
  char* argv[] = {path.data(), ready.data(), hold.data(), nullptr};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // Started from a host shell that spells the device folder its own way.
  std::vector<std::string> environment;
  // The inherited entry is left out so that the one added below is the only one. The device check
  // in OpenProcess judges a process by the first such entry it finds.
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("KORVEL_DEVICE_ROOT="))
      environment.emplace_back(*entry);
  }
  environment.push_back("KORVEL_DEVICE_ROOT=" + device_.folder().string() + "/./");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t other = 0;
  ASSERT_EQ(::posix_spawn(&other, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // Opened once it runs as a program of the device.
  char word[5];
  // Our copy of the write end is closed before this, so if the child dies early the read returns 0
  // and the test fails instead of blocking.
  ASSERT_EQ(::read(pipeFds[0], word, sizeof word), 5);
  ::close(pipeFds[0]);
  HANDLE foreign = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(other));
  ASSERT_NE(foreign, nullptr) << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(foreign, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(foreign, 0xC0FFEE));
  // The record was opened as a non-child, so the end is seen by polling the pidfd, and the code
  // can only come from what TerminateProcess recorded.
  EXPECT_EQ(exitCodeAfterEnd(foreign), 0xC0FFEEu);
  CloseHandle(foreign);
  int status = 0;
  // The process is a child of this test in the host's eyes, but the layer does not know it as one
  // and does not reap it.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
}

TEST_F(ProcessTest, OpenProcessRefusesProcessesOutsideTheDevice) {
  struct Case {
    const char* name;
    DWORD pid;
  };
  // The first and third fail the range check on the id. The other two pass it and are refused
  // because no environment naming this device can be read for them; 0x3FFFFFFF lies above the
  // highest id Linux gives out.
  const Case kCases[] = {
      {"zero", 0},
      {"init", 1},
      {"negative", 0xFFFFFFFFu},
      {"not in use", 0x3FFFFFFFu},
  };
  for (const Case& c : kCases) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, c.pid), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  // Our own id skips the device check and yields a real handle, not the pseudo handle, so it has
  // to be closed.
  HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(self);
}

TEST_F(ProcessTest, ProgramSearchTakesTheCallersFolderFirst) {
  install("Windows/tool.exe");
  install("Windows/only.exe");
  install("Apps/tool.exe");
  install("Apps/launcher.exe");
  struct Case {
    const char* name;
    const char* started;
    std::string expectedPath;  // empty: an error is expected
    DWORD error;
  };
  // The same tool lies in both folders, so the path the started copy reports shows which one was
  // chosen. "TOOL" gains ".exe" and is matched without regard to case, yet the reported path keeps
  // the spelling of the file.
  const Case kCases[] = {
      {"own folder first", "tool", "\\Apps\\tool.exe", 0},
      {"extension given", "tool.exe", "\\Apps\\tool.exe", 0},
      {"case differs", "TOOL", "\\Apps\\tool.exe", 0},
      {"then \\Windows", "only", "\\Windows\\only.exe", 0},
      {"device path", "\\Windows\\tool.exe", "\\Windows\\tool.exe", 0},
      {"missing", "absent", "", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    // The search begins in the folder of the program that calls CreateProcessW, so the start has
    // to be made by a launcher inside \Apps rather than by the test itself.
    PROCESS_INFORMATION info = start(u"\\Apps\\launcher.exe", u"/start=" + utf8ToWide(c.started));
    ASSERT_TRUE(waitFor(info.hProcess)) << c.name;
    std::string started = report(info.dwProcessId, ".started");
    if (c.expectedPath.empty()) {
      EXPECT_EQ(started, "error " + std::to_string(c.error)) << c.name;
      continue;
    }
    // The conversion stops at the blank after the id, and the comparison below then checks the
    // whole text, including the exit code 7.
    DWORD pid = static_cast<DWORD>(std::stoul(started));
    EXPECT_EQ(started, std::to_string(pid) + " 7") << c.name;
    EXPECT_EQ(report(pid, ".path"), c.expectedPath) << c.name;
  }
}

TEST_F(ProcessTest, ProgramLookupErrors) {
  install("Windows/child.exe");
  fs::create_directories(device_.fs() / "Windows" / "folder.exe");
  // Written as ordinary data, without execute permission. Its first four bytes are not the ELF
  // mark, and that is checked before any permission is added.
  std::ofstream(device_.fs() / "Windows" / "notes.exe") << "not a program";
  struct Case {
    const char* name;
    std::u16string program;
    DWORD error;
  };
  // The two long names differ in their error because a path is tried once and keeps the error of
  // its resolution, while a bare name is tried in two folders and reports any failure to resolve
  // as not found.
  const Case kCases[] = {
      {"missing file", u"\\Windows\\absent.exe", ERROR_FILE_NOT_FOUND},
      {"missing folder", u"\\Nowhere\\child.exe", ERROR_PATH_NOT_FOUND},
      {"bare name nowhere", u"absent", ERROR_FILE_NOT_FOUND},
      {"a folder", u"\\Windows\\folder.exe", ERROR_ACCESS_DENIED},
      {"not a program", u"\\Windows\\notes.exe", ERROR_BAD_EXE_FORMAT},
      {"bad name", u"\\Windows\\a<b.exe", ERROR_INVALID_NAME},
      {"path too long", u"\\" + std::u16string(300, u'x'), ERROR_FILENAME_EXCED_RANGE},
      {"bare name too long", std::u16string(300, u'x'), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    PROCESS_INFORMATION info;
    std::u16string line;
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(c.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, nullptr, &info))
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // A file that is not a program is never made executable.
  struct stat st {};
  ASSERT_EQ(::stat((device_.fs() / "Windows" / "notes.exe").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

TEST_F(ProcessTest, CreationFlags) {
  install("Windows/child.exe");
  struct Case {
    const char* name;
    DWORD flags;
    DWORD error;  // 0: starts
  };
  // Known flags are cleared one by one as they are accepted; whatever bit remains, such as
  // 0x40000000, makes the call invalid.
  const Case kCases[] = {
      {"inherit caller priority", INHERIT_CALLER_PRIORITY, 0},
      {"new console", CREATE_NEW_CONSOLE, 0},
      {"suspended", CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
      {"debug", DEBUG_PROCESS, ERROR_NOT_SUPPORTED},
      {"unknown bit", 0x40000000, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    PROCESS_INFORMATION info;
    std::u16string line = u"/exit=1";
    BOOL started = CreateProcessW(u"child", line.data(), nullptr, nullptr, FALSE, c.flags, nullptr,
                                  nullptr, nullptr, &info);
    if (c.error == 0) {
      ASSERT_TRUE(started) << c.name << " " << GetLastError();
      // Started without the fixture's helper, so it is added by hand for TearDown to close.
      opened_.push_back(info);
      EXPECT_EQ(exitCodeAfterEnd(info.hProcess), 1u) << c.name;
    } else {
      EXPECT_FALSE(started) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
}

TEST_F(ProcessTest, PatchedCopyWrittenByTheSystemStarts) {
  // The system copies a starter program and patches its icon bytes; the copy
  // is a plain data file, not marked executable.
  std::string image = readFile(CE_TEST_CHILD_PROGRAM);
  const std::string marker = "KORVEL-TEST-ICON:";
  size_t at = image.find(marker + "original");
  ASSERT_NE(at, std::string::npos);
  // Both words are 8 bytes long, so the image keeps its size and nothing after the mark moves.
  image.replace(at + marker.size(), 8, "patched!");
  fs::path copy = device_.fs() / "Application Data" / "Korvel" / "My App.exe";
  fs::create_directories(copy.parent_path());
  // The temporary stream is closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(copy, std::ios::binary) << image;
  ::chmod(copy.c_str(), 0600);

  // The file has mode 0600 here; the start itself adds the owner's execute bit. The lower-case
  // path also shows that the program reports the stored spelling, not the one it was started with.
  PROCESS_INFORMATION info = start(u"\\application data\\korvel\\my app.exe", u"");
  ASSERT_TRUE(waitFor(info.hProcess));
  EXPECT_EQ(report(info.dwProcessId, ".icon"), marker + "patched!");
  EXPECT_EQ(report(info.dwProcessId, ".path"), "\\Application Data\\Korvel\\My App.exe");
}

TEST_F(ProcessTest, EndedChildIsReapedWithoutAnyHandle) {
  install("Windows/child.exe");
  PROCESS_INFORMATION info = start(u"child", u"/hold");
  // The handles are closed below, so TearDown must not use them again. The reaper's own list still
  // holds the record, which keeps the pidfd open and watched.
  opened_.clear();
  pid_t pid = static_cast<pid_t>(info.dwProcessId);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Nothing of ours waits on it, yet it must not stay a zombie.
  EXPECT_TRUE(reapedWithin(pid, kBoundMs));
}

TEST_F(ProcessTest, ForkedCopyReapsItsOwnChildren) {
  install("Windows/child.exe");
  // Our reaper runs before the fork.
  PROCESS_INFORMATION before = start(u"child", u"/exit=0");
  ASSERT_TRUE(waitFor(before.hProcess));
  // Threads do not survive a fork, so the copy has no reaper. The fork handlers empty its lists
  // and drop the wake descriptor, and its first start then launches a new reaper thread.
  pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  // The copy leaves through _exit on each path, so it never runs the fixture's cleanup or deletes
  // the device folder the parent still uses. Its outcome travels as the exit status: 0 reaped, 1
  // not reaped in time, 2 not started.
  if (forked == 0) {
    PROCESS_INFORMATION info;
    std::u16string line = u"/exit=5";
    if (!CreateProcessW(u"child", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        nullptr, &info))
      ::_exit(2);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    ::_exit(reapedWithin(static_cast<pid_t>(info.dwProcessId), kBoundMs) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, CurrentProcess) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // a pseudo handle: nothing to close
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  // A program run from outside the device's files gets a device-style path.
  EXPECT_EQ(process::programDevicePath(),
            u"\\Windows\\" + utf8ToWide(process::programHostPath().filename().string()));
}

TEST_F(ProcessTest, BadHandles) {
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(TerminateProcess(reinterpret_cast<HANDLE>(0x12345), 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcessId(nullptr), 0u);
  PROCESS_INFORMATION info;
  // With neither a name nor a line there is no first word, so the program name is empty and the
  // call is refused.
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One unit over the limit of 32000. The length is checked before the program is looked for, so
  // no child needs to be installed.
  std::u16string tooLong(32001, u'x');
  EXPECT_FALSE(CreateProcessW(u"child", tooLong.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ce
