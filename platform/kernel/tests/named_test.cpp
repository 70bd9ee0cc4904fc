// Named events and mutexes shared through the device kernel, between this
// test and helper processes of the same device.
#include "owned.h"

#include <ce/kernel.h>
#include "../protocol/client.h"
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <vector>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ce {
namespace {

using ::ce::testing::TempDevice;
using kernel::testing::HelperProcess;

using kernel::testing::Owned;

// Drives named events and mutexes from this process and from scripted helper processes, then
// compares wait results and last-error codes on both sides. A helper takes its operations as a
// list of strings and reports by printing lines. Reading a line such as "created" or "ready" tells
// a test how far the helper has come, so those reads order the two processes and cannot be dropped
// or moved freely. waitLine builds the line expected after a helper's wait: a result of 258 gives
// "wait 258". Tests that kill a helper or the kernel use long bounded waits to see the effect,
// because it arrives at no fixed moment.
std::string waitLine(DWORD result) { return "wait " + std::to_string(result); }

// gtest builds a new fixture for each test, so names such as "Gate" can be used again without
// meeting an object from an earlier test. Handles held in Owned locals close when the test body
// ends, before the device is destroyed.
class NamedTest : public ::testing::Test {
 protected:
  // Named only by the peer uid test, which needs its folder; for the other tests it is enough that
  // it exists.
  TempDevice device_;
};

TEST_F(NamedTest, CreateOrOpenReportsAlreadyExists) {
  Owned first(CreateEventW(nullptr, FALSE, FALSE, u"Probe"));
  ASSERT_NE(first.h, nullptr);
  // Creating and opening both return a valid handle, so the last error alone tells them apart. It
  // has to be read before another call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks for manual reset and an initial set, the opposite of the first call, so the waits below
  // show whose arguments count.
  Owned second(CreateEventW(nullptr, TRUE, TRUE, u"Probe"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The existing object keeps its kind and state: auto-reset, not set.
  EXPECT_EQ(WaitForSingleObject(second.h, 0), WAIT_TIMEOUT);
  // Set through one handle and consumed through the other: both must reach a single object, and
  // the first wait must take the set away from the second.
  SetEvent(second.h);
  EXPECT_EQ(WaitForSingleObject(first.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second.h, 0), WAIT_TIMEOUT);

  Owned other(CreateEventW(nullptr, FALSE, FALSE, u"probe"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "names compare exactly";
}

TEST_F(NamedTest, NamesAreCheckedAndShared) {
  // Has to stay open for the whole table, since the first two cases need "Shared" to name a live
  // mutex.
  Owned mutex(CreateMutexW(nullptr, FALSE, u"Shared"));
  ASSERT_NE(mutex.h, nullptr);
  // MAX_PATH characters without the terminator, a length that is already refused. The table keeps
  // pointers into this string, so it must outlive the table and stay unchanged.
  std::u16string longName(MAX_PATH, u'n');
  struct Case {
    const char* name;
    HANDLE (*call)(const char16_t*);
    const char16_t* objectName;
    DWORD error;
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  const Case kCases[] = {
      {"event named like a mutex",
       [](const char16_t* n) { return CreateEventW(nullptr, FALSE, FALSE, n); }, u"Shared",
       ERROR_INVALID_HANDLE},
      {"open of a mutex as event",
       [](const char16_t* n) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, n); }, u"Shared",
       ERROR_INVALID_HANDLE},
      {"open of a missing event",
       [](const char16_t* n) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, n); }, u"Missing",
       ERROR_FILE_NOT_FOUND},
      {"open without a name",
       [](const char16_t* n) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, n); }, nullptr,
       ERROR_INVALID_PARAMETER},
      {"event name too long",
       [](const char16_t* n) { return CreateEventW(nullptr, FALSE, FALSE, n); }, longName.c_str(),
       ERROR_FILENAME_EXCED_RANGE},
      {"mutex name too long", [](const char16_t* n) { return CreateMutexW(nullptr, FALSE, n); },
       longName.c_str(), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : kCases) {
    // Clears the code left by the case before. The first two cases expect the same error, so a
    // call that failed without setting one would otherwise pass.
    SetLastError(0);
    HANDLE h = c.call(c.objectName);
    EXPECT_EQ(h, nullptr) << c.name;
    if (h) CloseHandle(h);
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// Which of two helpers has output first (0 or 1), or -1 after the bound.
int firstToSpeak(HelperProcess& a, HelperProcess& b, int boundMs = 30000) {
  // If both have output by the time poll returns, the answer is 0, so the result names a helper
  // that has spoken, not strictly the earlier one. A poll error gives -1 just as a timeout does.
  pollfd fds[] = {{a.outputFd(), POLLIN, 0}, {b.outputFd(), POLLIN, 0}};
  if (::poll(fds, 2, boundMs) <= 0) return -1;
  return (fds[0].revents & POLLIN) ? 0 : 1;
}

TEST_F(NamedTest, AutoResetSetInOneProcessWakesExactlyOneWaiter) {
  Owned event(CreateEventW(nullptr, FALSE, FALSE, u"Wake"));
  // 4294967295 is INFINITE in decimal. "ready" is printed before the wait begins, so a set may
  // come first; that is harmless, because an auto-reset event stays set until a wait consumes it.
  HelperProcess a({"open", "Wake", "say", "ready", "wait", "Wake", "4294967295"});
  HelperProcess b({"open", "Wake", "say", "ready", "wait", "Wake", "4294967295"});
  ASSERT_EQ(a.readLine(), "ready");
  ASSERT_EQ(b.readLine(), "ready");
  HelperProcess* helpers[] = {&a, &b};

  // Each set releases one waiter. Had the first set released both, the
  // second would stay unconsumed, which the last wait shows.
  ASSERT_TRUE(SetEvent(event.h));
  // Either helper may win, so the test finds out which one did and expects the next line from the
  // other: woken 0 makes 1 - woken pick b.
  int woken = firstToSpeak(a, b);
  ASSERT_GE(woken, 0) << "no waiter woke";
  EXPECT_EQ(helpers[woken]->readLine(), waitLine(WAIT_OBJECT_0));
  ASSERT_TRUE(SetEvent(event.h));
  EXPECT_EQ(helpers[1 - woken]->readLine(), waitLine(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

TEST_F(NamedTest, SetWithNoOtherHandleOpenIsLost) {
  // The script closes its handle before it says "done", so reading that line puts the close ahead
  // of the create below.
  HelperProcess setter(
      {"event", "Lonely", "auto", "set", "Lonely", "close", "Lonely", "say", "done"});
  ASSERT_EQ(setter.readLine(), "created");
  ASSERT_EQ(setter.readLine(), "done");
  // Had the event survived, this would report ERROR_ALREADY_EXISTS and the wait would succeed at
  // once.
  Owned event(CreateEventW(nullptr, FALSE, FALSE, u"Lonely"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the event went with its last handle";
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

TEST_F(NamedTest, SetStaysUntilAWaitConsumesIt) {
  // Must be open before the helper runs. Otherwise the event would go with the helper's handle, as
  // in the test above, and its set would be lost.
  Owned event(CreateEventW(nullptr, FALSE, FALSE, u"Kept"));
  HelperProcess setter({"event", "Kept", "auto", "set", "Kept"});
  ASSERT_EQ(setter.readLine(), "existed");
  // Waits for the helper to end and requires a normal exit, so the set found below has outlived
  // the process that made it.
  ASSERT_EQ(WIFEXITED(setter.wait()) ? 0 : 1, 0);
  // The setter is gone, this handle kept the event and its set.
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

// Many quick round trips: a wake-up lost between a failed try and the
// watch would leave one side waiting until the bound.
TEST_F(NamedTest, PingPongBetweenProcessesLosesNoWakeUp) {
  constexpr int kRounds = 300;
  Owned ping(CreateEventW(nullptr, FALSE, FALSE, u"Ping"));
  Owned pong(CreateEventW(nullptr, FALSE, FALSE, u"Pong"));
  HelperProcess peer({"open", "Ping", "open", "Pong", "pong", "Ping", "Pong",
                      std::to_string(kRounds), "say", "done"});
  // Strict alternation keeps at most one set pending on each event. Two sets before a wait would
  // merge into one on an auto-reset event, and the counts of the two sides would drift apart.
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(SetEvent(ping.h));
    ASSERT_EQ(WaitForSingleObject(pong.h, 30000), WAIT_OBJECT_0) << "round " << round;
  }
  EXPECT_EQ(peer.readLine(), "done");
}

TEST_F(NamedTest, ManualResetReleasesEveryWaiterUntilReset) {
  Owned event(CreateEventW(nullptr, TRUE, FALSE, u"Gate"));
  // As "ready" comes before the wait, a helper may reach the gate after it is set; a manual-reset
  // event still lets it through.
  HelperProcess a({"open", "Gate", "say", "ready", "wait", "Gate", "4294967295"});
  HelperProcess b({"open", "Gate", "say", "ready", "wait", "Gate", "4294967295"});
  ASSERT_EQ(a.readLine(), "ready");
  ASSERT_EQ(b.readLine(), "ready");
  ASSERT_TRUE(SetEvent(event.h));
  EXPECT_EQ(a.readLine(), waitLine(WAIT_OBJECT_0));
  EXPECT_EQ(b.readLine(), waitLine(WAIT_OBJECT_0));
  // A third successful wait shows that the helpers' waits consumed nothing.
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);
  // The reset may come only after both helpers have reported. A helper that had not yet waited
  // would otherwise block without end.
  ASSERT_TRUE(ResetEvent(event.h));
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

TEST_F(NamedTest, WaitForAnyOfThreeReturnsSignalledIndexOrTimeout) {
  struct Case {
    const char* name;
    std::vector<const char*> setByHelper;
    DWORD expected;
  };
  // In the last case E2 is set before E1, so an answer by order of setting would be index 2, while
  // the expected answer is index 1.
  const Case kCases[] = {
      {"none set", {}, WAIT_TIMEOUT},
      {"first", {"E0"}, WAIT_OBJECT_0},
      {"third", {"E2"}, WAIT_OBJECT_0 + 2},
      {"second and third: the lower wins", {"E2", "E1"}, WAIT_OBJECT_0 + 1},
  };
  for (const Case& c : kCases) {
    // Made anew for each case, because a wait consumes only the event it returns. In the last case
    // E1 is taken and E2 stays set.
    Owned e0(CreateEventW(nullptr, FALSE, FALSE, u"E0"));
    Owned e1(CreateEventW(nullptr, FALSE, FALSE, u"E1"));
    Owned e2(CreateEventW(nullptr, FALSE, FALSE, u"E2"));
    HANDLE handles[] = {e0.h, e1.h, e2.h};
    std::vector<std::string> ops;
    // The opens go first, since a set refers to a name the helper has already opened. The last
    // case becomes: open E0, open E1, open E2, set E2, set E1, say done.
    for (const char* name : {"E0", "E1", "E2"}) ops.insert(ops.end(), {"open", name});
    for (const char* name : c.setByHelper) ops.insert(ops.end(), {"set", name});
    ops.insert(ops.end(), {"say", "done"});
    HelperProcess setter(ops);
    // Waiting for "done" puts all the sets in place first. Without it the last case could wake on
    // E2 alone and return index 2.
    ASSERT_EQ(setter.readLine(), "done") << c.name;
    // With nothing set the wait runs its full time, so it is kept short; the long value is only a
    // bound for the cases that succeed.
    DWORD timeout = c.setByHelper.empty() ? 50 : 30000;
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, timeout), c.expected) << c.name;
  }
}

TEST_F(NamedTest, WaitMixesLocalAndNamedObjects) {
  // No name, so this event lives in this process while the other two go through the kernel. One
  // wait has to cover both kinds.
  Owned local(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned e0(CreateEventW(nullptr, FALSE, FALSE, u"L0"));
  Owned e1(CreateEventW(nullptr, FALSE, FALSE, u"L1"));
  HANDLE handles[] = {local.h, e0.h, e1.h};
  HelperProcess setter({"open", "L1", "set", "L1", "say", "done"});
  // The helper may set L1 before or after this wait begins, and either order must give index 2.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 30000), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(setter.readLine(), "done");
  // Two events are now set, one of each kind. Each zero-time wait consumes the lowest set index,
  // so the results run 0, 1, then timeout.
  SetEvent(local.h);
  SetEvent(e0.h);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(NamedTest, MutexHeldByKilledProcessIsAcquiredAbandoned) {
  // "own" creates the mutex already owned, and "hold" keeps the process alive with it until it is
  // killed.
  HelperProcess holder({"mutex", "Held", "own", "say", "owned", "hold"});
  ASSERT_EQ(holder.readLine(), "created");
  ASSERT_EQ(holder.readLine(), "owned");
  Owned mutex(CreateMutexW(nullptr, FALSE, u"Held"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(mutex.h, 0), WAIT_TIMEOUT) << "owned by the helper";

  // SIGKILL gives the helper no chance to release or close anything, so the kernel has to notice
  // the death by itself.
  holder.kill(SIGKILL);
  holder.wait();
  // Reaping the helper does not prove that the kernel has handled its death yet, hence a long
  // bound instead of a zero timeout.
  EXPECT_EQ(WaitForSingleObject(mutex.h, 30000), WAIT_ABANDONED);
  // Now this thread owns it, recursively, and abandonment is reported once.
  EXPECT_EQ(WaitForSingleObject(mutex.h, 0), WAIT_OBJECT_0);
  // One release for the abandoned wait and one for the recursive wait. The third must fail, which
  // shows that the count came back to zero.
  EXPECT_TRUE(ReleaseMutex(mutex.h));
  EXPECT_TRUE(ReleaseMutex(mutex.h));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex.h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(NamedTest, KilledProcessesHandlesAreClosed) {
  // The helper alone holds a set event; a mutex it owns tells this test when
  // the kernel has dealt with its death.
  HelperProcess holder({"event", "Orphan", "manual", "set", "Orphan", "mutex", "Gate", "own", "say",
                        "ready", "hold"});
  ASSERT_EQ(holder.readLine(), "created");
  ASSERT_EQ(holder.readLine(), "created");
  ASSERT_EQ(holder.readLine(), "ready");
  // Opened before the kill on purpose. Without this handle the mutex would go with the helper, and
  // a mutex created later would be new and unowned, giving WAIT_OBJECT_0 instead of
  // WAIT_ABANDONED.
  Owned gate(CreateMutexW(nullptr, FALSE, u"Gate"));
  holder.kill(SIGKILL);
  holder.wait();
  ASSERT_EQ(WaitForSingleObject(gate.h, 30000), WAIT_ABANDONED);
  // Its last handle went with it, and the set with the event.
  Owned event(CreateEventW(nullptr, TRUE, FALSE, u"Orphan"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the event outlived the process that held it";
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(gate.h));
}

TEST_F(NamedTest, WaitForAnyReportsAbandonedIndex) {
  Owned e0(CreateEventW(nullptr, FALSE, FALSE, u"Quiet"));
  HelperProcess holder({"mutex", "M", "own", "say", "owned", "hold"});
  ASSERT_EQ(holder.readLine(), "created");
  ASSERT_EQ(holder.readLine(), "owned");
  Owned mutex(CreateMutexW(nullptr, FALSE, u"M"));
  // The event at index 0 is never set, so the mutex at index 1 is what must end the wait, and the
  // abandoned result has to carry that index.
  HANDLE handles[] = {e0.h, mutex.h};
  holder.kill(SIGKILL);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 30000), WAIT_ABANDONED_0 + 1);
  // An abandoned wait still grants ownership, so this release succeeds.
  EXPECT_TRUE(ReleaseMutex(mutex.h));
}

// Thread procedure that ends while it owns the mutex. Closing the handle does not release
// ownership, and the test's own handle keeps the object alive. The wait result travels back as the
// thread's exit code.
DWORD takeMutexAndEnd(void* parameter) {
  // The mutex exists already: creating it again opens it without taking it.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, static_cast<const char16_t*>(parameter));
  DWORD taken = WaitForSingleObject(mutex, 0);
  CloseHandle(mutex);
  return taken;
}

TEST_F(NamedTest, MutexOfEndedThreadIsAbandoned) {
  Owned mutex(CreateMutexW(nullptr, FALSE, u"ThreadMutex"));
  Owned thread(
      CreateThread(nullptr, 0, takeMutexAndEnd, const_cast<char16_t*>(u"ThreadMutex"), 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  // Starts as a value other than WAIT_OBJECT_0, so a failed GetExitCodeThread cannot pass for a
  // successful wait.
  DWORD taken = 1;
  GetExitCodeThread(thread.h, &taken);
  ASSERT_EQ(taken, WAIT_OBJECT_0);
  // Zero timeout: once the thread's end can be seen, its mutex must already count as abandoned.
  EXPECT_EQ(WaitForSingleObject(mutex.h, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex.h));
}

TEST_F(NamedTest, MutexExcludesOtherProcessesUntilReleased) {
  Owned mutex(CreateMutexW(nullptr, TRUE, u"Sync"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // "free" opens the mutex without asking to own it. The zero-time wait must fail while this
  // thread owns it, and the endless one succeeds after the release.
  HelperProcess other({"mutex", "Sync", "free", "wait", "Sync", "0", "wait", "Sync", "4294967295",
                       "release", "Sync", "say", "released"});
  EXPECT_EQ(other.readLine(), "existed");
  // Has to be read before ReleaseMutex, or the helper's zero-time wait might run after the release
  // and succeed.
  EXPECT_EQ(other.readLine(), waitLine(WAIT_TIMEOUT));
  SetLastError(0);
  ASSERT_TRUE(ReleaseMutex(mutex.h));
  EXPECT_EQ(other.readLine(), waitLine(WAIT_OBJECT_0));
  EXPECT_EQ(other.readLine(), "released");
  // WAIT_OBJECT_0 and not WAIT_ABANDONED, because the helper released the mutex before it ended.
  EXPECT_EQ(WaitForSingleObject(mutex.h, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.h));
}

TEST_F(NamedTest, UnnamedMutexIsOwnedByOneThread) {
  Owned mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(mutex.h, nullptr);
  Owned thread(CreateThread(
      nullptr, 0, [](void* m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); },
      mutex.h, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  // Zero equals WAIT_OBJECT_0, so if the exit code could not be read, the check for WAIT_TIMEOUT
  // would fail.
  DWORD code = 0;
  GetExitCodeThread(thread.h, &code);
  EXPECT_EQ(code, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex.h));
}

TEST_F(NamedTest, KernelEndsAfterItsLastClient) {
  int pid = 0;
  {
    // The helper must be the kernel's only client. A kernel call from this process before the exit
    // check would make it a client too and could keep the kernel running.
    HelperProcess client({"event", "Brief", "auto", "kernel-pid"});
    ASSERT_EQ(client.readLine(), "created");
    std::string line = client.readLine();
    // rfind with position 0 tests for a prefix. After it, "pid 123" leaves "123" from offset 4 for
    // stoi.
    ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
    pid = std::stoi(line.substr(4));
    ASSERT_GT(pid, 0);
    client.wait();
  }
  EXPECT_TRUE(kernel::testing::waitForExit(pid, 30000));
  // The next program starts a new kernel.
  Owned event(CreateEventW(nullptr, FALSE, FALSE, u"Brief"));
  ASSERT_NE(event.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_NE(kernel::kernelPid(), pid);
}

TEST_F(NamedTest, LostKernelIsReplacedAndItsHandlesRefused) {
  // A plain handle, since it is closed by hand after the kernel's death and before the name is
  // used again.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"BeforeCrash");
  ASSERT_NE(event, nullptr);
  int pid = kernel::kernelPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(kernel::testing::waitForExit(pid, 30000));

  SetLastError(0);
  // A handle from the lost kernel must fail outright; WAIT_TIMEOUT would wrongly suggest a live
  // event that is not set.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  // Its socket is left behind; the next use starts a new kernel.
  Owned again(CreateEventW(nullptr, TRUE, FALSE, u"BeforeCrash"));
  ASSERT_NE(again.h, nullptr);
  // The old event was created set under this name. Success here, not ERROR_ALREADY_EXISTS, shows
  // that nothing of it carried over.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_NE(kernel::kernelPid(), pid);
}

TEST(KernelProgramTest, MissingProgramGivesAnErrorNotACrash) {
  TempDevice device;
  ::setenv("KORVEL_KERNEL_PROGRAM", "/nonexistent/device-kernel", 1);
  SetLastError(0);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Nowhere");
  // Saved at once, because the mutex call below may overwrite it.
  DWORD error = GetLastError();
  // Even an unnamed mutex is expected to fail without the kernel, unlike the unnamed event at the
  // end.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ::unsetenv("KORVEL_KERNEL_PROGRAM");
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(mutex, nullptr);
  // Unnamed events do not need the kernel.
  Owned local(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(local.h, 0), WAIT_OBJECT_0);
}

TEST_F(NamedTest, HandlesOfAnotherDeviceAreRefused) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, u"Old");
  ASSERT_NE(event, nullptr);
  {
    // While this second device exists, the outer device's handle must be refused, although the
    // event behind it was created set.
    TempDevice other;
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
  }
  CloseHandle(event);
}

// Another user's program connects to the device's kernel and says hello. The
// socket and its run folder are opened to that user for the test, and the
// program starts inside the run folder and names the socket from there, so
// no folder above it (the device's, the temporary folder, however private)
// stands in the way: the kernel's own check of its peer's uid is all that
// does, and it must hang up. The same program run as the kernel's own user
// is answered, so the hello itself is sound.
TEST_F(NamedTest, PeerWithAnotherUidIsRefused) {
  // Changing to another uid takes privilege, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Gets a kernel running, so that its socket exists before the permissions below are changed.
  ASSERT_GT(kernel::kernelPid(), 0);
  namespace fs = std::filesystem;
  const fs::path run = device_.folder() / "run";
  // Execute permission on a folder lets others reach a known name in it without listing it.
  // Connecting to the socket also needs write permission on the socket itself.
  fs::permissions(run, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(run / "kernel.socket", fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::add);
  // Exit codes: 0 hung up on, 1 answered, 11 could not connect, 12 not
  // another user after all.
  constexpr char kPeer[] = R"(
import os, socket, struct, sys
if sys.argv[4] == "other" and (os.getuid() == 0 or os.geteuid() == 0): sys.exit(12)
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(11)
try:
    s.send(struct.pack("<III", int(sys.argv[2]), 1, int(sys.argv[3])))
    got = s.recv(64)
except OSError:
    got = b""
sys.exit(1 if got else 0)
)";
  const std::string hello = std::to_string(static_cast<uint32_t>(kernel::Request::Hello));
  const std::string version = std::to_string(kernel::kProtocolVersion);
  // Runs the peer program and returns its exit code. A failed fork or wait, or death by a signal,
  // gives -1, which no exit code can equal.
  auto peer = [&](bool anotherUser) {
    pid_t child = ::fork();
    if (child == 0) {
      // Done before setpriv changes the uid, while the child can still pass through the private
      // folders above.
      if (::chdir(run.c_str()) != 0) ::_exit(126);
      if (anotherUser) {
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "/usr/bin/env", "PATH=/usr/bin:/bin", "python3", "-c", kPeer, "kernel.socket",
                 hello.c_str(), version.c_str(), "other", static_cast<char*>(nullptr));
      } else {
        ::execlp("python3", "python3", "-c", kPeer, "kernel.socket", hello.c_str(), version.c_str(),
                 "same", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  const char* codes = "1: answered; 11: could not connect; 12: not another user; 127: no setpriv";
  // The control run: it must be answered, or the hang-up expected next could come from a bad hello
  // and prove nothing about the uid.
  EXPECT_EQ(peer(false), 1) << "the kernel's own user: " << codes;
  EXPECT_EQ(peer(true), 0) << "another user: " << codes;
}

}  // namespace
}  // namespace ce
