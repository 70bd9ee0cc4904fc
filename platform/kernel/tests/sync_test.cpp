// Objects of the process: critical sections, threads, unnamed events, the
// waits on them, and Sleep under the device's time scale.
#include "owned.h"

#include <ce/kernel.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace ce {
namespace {

using ::ce::testing::TempDevice;

using kernel::testing::Owned;

// Drives the thread, event, critical section and wait calls from the caller's side and judges them
// by wait results, exit codes and last errors. A test usually hands a worker thread one pointer to
// a struct on its own stack, so it waits for the thread before it reads plain fields or lets the
// struct go. A timeout of 0 polls a state without blocking, while 30000 bounds a wait that should
// succeed, so a hang becomes a failure. The sleep tests stand outside the fixture because they
// build a device with a changed time scale.
class SyncTest : public ::testing::Test {
 protected:
  TempDevice device_;
};

struct SectionProbe {
  CRITICAL_SECTION* section;
  // Starts TRUE, the opposite of what the first probe expects, so a thread that stored nothing
  // fails the test.
  BOOL result = TRUE;
};

// The owner may enter again, so only a different thread can tell whether the section is held.
DWORD tryFromOtherThread(void* parameter) {
  auto* probe = static_cast<SectionProbe*>(parameter);
  probe->result = TryEnterCriticalSection(probe->section);
  // The thread that entered must also leave; otherwise the section would still be owned when the
  // test deletes it.
  if (probe->result) LeaveCriticalSection(probe->section);
  return 0;
}

TEST_F(SyncTest, TryEnterFromAnotherThreadFailsWhileHeld) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  // Raises the hold to two, which the two leaves below take back one at a time.
  EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the owner enters again";

  SectionProbe probe{&section};
  Owned thread(CreateThread(nullptr, 0, tryFromOtherThread, &probe, 0, nullptr));
  ASSERT_NE(thread.h, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(probe.result);

  // Held twice: one leave still holds it.
  LeaveCriticalSection(&section);
  Owned second(CreateThread(nullptr, 0, tryFromOtherThread, &probe, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(second.h, 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(probe.result);

  // Matches the first entry, so the hold drops from one to none and the third probe gets in.
  LeaveCriticalSection(&section);
  Owned third(CreateThread(nullptr, 0, tryFromOtherThread, &probe, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(third.h, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(probe.result);
  DeleteCriticalSection(&section);
}

struct Counter {
  CRITICAL_SECTION section;
  // Deliberately not atomic: only the section protects it, so a failure to exclude shows up as
  // lost increments.
  long value = 0;
};

DWORD addMany(void* parameter) {
  auto* counter = static_cast<Counter*>(parameter);
  for (int i = 0; i < 10000; ++i) {
    EnterCriticalSection(&counter->section);
    // The nested entry checks that exclusion also holds at depth two. The first leave below must
    // not let another thread in; only the second does.
    EnterCriticalSection(&counter->section);
    ++counter->value;
    LeaveCriticalSection(&counter->section);
    LeaveCriticalSection(&counter->section);
  }
  return 0;
}

TEST_F(SyncTest, CriticalSectionExcludesOtherThreads) {
  Counter counter;
  InitializeCriticalSection(&counter.section);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(nullptr, 0, addMany, &counter, 0, nullptr));
  // All four threads must have ended before the value is read without the section and before the
  // section is deleted.
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  // 4 threads times 10000 rounds; two threads overlapping in the increment would leave less.
  EXPECT_EQ(counter.value, 40000);
  DeleteCriticalSection(&counter.section);
}

struct ThreadReport {
  DWORD id = 0;
  DWORD exitCodeSeenInside = 0;
};

DWORD reportAndReturn(void* parameter) {
  auto* report = static_cast<ThreadReport*>(parameter);
  report->id = GetCurrentThreadId();
  // The routine is still running here. Its exit code is published only by finish(), after the
  // routine has ended, so this reads STILL_ACTIVE.
  GetExitCodeThread(GetCurrentThread(), &report->exitCodeSeenInside);
  return 42;
}

DWORD exitEarly(void*) { ExitThread(7); }

// Turns the outcome of the wait into the exit code: 5 when the event woke it, 6 for any other
// result.
DWORD waitForEvent(void* parameter) {
  return WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE) == WAIT_OBJECT_0 ? 5 : 6;
}

TEST_F(SyncTest, ThreadReportsIdAndExitCode) {
  ThreadReport report;
  DWORD id = 0;
  // CreateThread waits until the new thread has stored its id, so `id` is filled on return even if
  // the routine has not run yet.
  Owned thread(CreateThread(nullptr, 0, reportAndReturn, &report, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(id, report.id);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(report.exitCodeSeenInside, STILL_ACTIVE);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 42u);
  // A finished thread stays signalled; the running one is not.
  EXPECT_EQ(WaitForSingleObject(thread.h, 0), WAIT_OBJECT_0);
  // The timeout must be 0: a thread that waited for its own end without a limit would never wake.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
}

// ExitThread only stores 7 as the pending code; the unwinding it starts then publishes the code
// and signals the handle, in that order. After the wait the code is therefore final.
TEST_F(SyncTest, ExitThreadSetsTheExitCode) {
  Owned thread(CreateThread(nullptr, 0, exitEarly, nullptr, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 7u);
}

TEST_F(SyncTest, RunningThreadIsStillActive) {
  // Holds the thread inside its routine, so the checks for a running thread do not race with its
  // end.
  Owned gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Owned thread(CreateThread(nullptr, 0, waitForEvent, gate.h, 0, nullptr));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread.h, 0), WAIT_TIMEOUT);
  // The event stays set, so the thread gets through even if it has not reached its wait yet.
  ASSERT_TRUE(SetEvent(gate.h));
  ASSERT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 5u);
}

TEST_F(SyncTest, CreateThreadRefusesBadArguments) {
  struct Case {
    const char* name;
    LPTHREAD_START_ROUTINE routine;
    DWORD flags;
  };
  constexpr Case kCases[] = {
      {"no routine", nullptr, 0},
      {"suspended (not offered)", reportAndReturn, 0x4},
  };
  for (const Case& c : kCases) {
    // Cleared for each case, so the error read afterwards comes from this call and not from the
    // case before.
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, nullptr), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
}

TEST_F(SyncTest, EventStatesFollowTheirResetKind) {
  struct Case {
    const char* name;
    BOOL manual;
    BOOL initial;
    // Sets the event twice before the first wait. Sets do not add up: for "auto, set" the first
    // wait takes the signal and the second times out.
    bool setFirst;
    DWORD firstWait;
    DWORD secondWait;
  };
  constexpr Case kCases[] = {
      {"auto, initially set", FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, initially clear", FALSE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto, set", FALSE, FALSE, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"manual, initially set", TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, initially clear", TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"manual, set", TRUE, FALSE, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
  };
  for (const Case& c : kCases) {
    Owned event(CreateEventW(nullptr, c.manual, c.initial, nullptr));
    ASSERT_NE(event.h, nullptr) << c.name;
    if (c.setFirst) {
      ASSERT_TRUE(SetEvent(event.h)) << c.name;
      ASSERT_TRUE(SetEvent(event.h)) << c.name << ": a second set changes nothing";
    }
    EXPECT_EQ(WaitForSingleObject(event.h, 0), c.firstWait) << c.name;
    EXPECT_EQ(WaitForSingleObject(event.h, 0), c.secondWait) << c.name;
    // Resetting succeeds on an event that is already clear, as the auto-reset cases are by now.
    ASSERT_TRUE(ResetEvent(event.h)) << c.name;
    EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT) << c.name << " after reset";
  }
}

DWORD setAfterStart(void* parameter) {
  SetEvent(static_cast<HANDLE>(parameter));
  return 0;
}

TEST_F(SyncTest, WaitWakesWhenAnotherThreadSets) {
  // Either order works: a set that comes before the wait is kept until the wait takes it.
  Owned event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned thread(CreateThread(nullptr, 0, setAfterStart, event.h, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(event.h, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT) << "the wait consumed the set";
}

TEST_F(SyncTest, WaitForAnyReturnsLowestSignalledIndex) {
  Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned c(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE handles[] = {a.h, b.h, c.h};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
  // Set in the reverse of index order, so the result shows that position decides and not which
  // event was set first: b at index 1 wins over c at index 2.
  SetEvent(c.h);
  SetEvent(b.h);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Only the winner was consumed: c (manual) is still set, b is not.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitForAnyAcceptsSixtyFourObjects) {
  std::vector<HANDLE> events;
  // One more than a wait accepts. All 65 handles are valid, so the count alone can explain the
  // refusal below.
  for (int i = 0; i < 65; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  SetEvent(events[63]);
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(65, events.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : events) CloseHandle(h);
}

TEST_F(SyncTest, WaitRefusesBadArguments) {
  // Auto-reset and set from the start, so a failed wait that took the signal would be noticed by
  // the last check. Handles are all resolved before the first object is tried, which is why
  // {event, made} fails without consuming it.
  Owned event(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  CloseHandle(closed);
  HANDLE made = reinterpret_cast<HANDLE>(0x12345678);
  struct Case {
    const char* name;
    std::vector<HANDLE> handles;
    BOOL waitAll;
    DWORD error;
  };
  const Case kCases[] = {
      {"null handle", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
      {"closed handle", {closed}, FALSE, ERROR_INVALID_HANDLE},
      {"made-up handle", {made}, FALSE, ERROR_INVALID_HANDLE},
      {"a bad handle after a signalled one", {event.h, made}, FALSE, ERROR_INVALID_HANDLE},
      {"wait for all", {event.h}, TRUE, ERROR_INVALID_PARAMETER},
      {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(),
                                     c.waitAll, 0),
              WAIT_FAILED)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0) << "a failed wait consumed nothing";
}

TEST_F(SyncTest, EventCallsRefuseOtherHandles) {
  ThreadReport report;
  Owned thread(CreateThread(nullptr, 0, reportAndReturn, &report, 0, nullptr));
  // The thread writes to `report` on this stack, so it has to be done before the test goes on. Its
  // handle stays valid but is of the wrong kind for the event and mutex calls.
  WaitForSingleObject(thread.h, 30000);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(thread.h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_FALSE(ReleaseMutex(thread.h));
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
}

struct ExtraSource {
  // Atomic because the waiting thread's probe reads it while the other thread may be storing it.
  std::atomic<bool> ready{false};
  int pipeFds[2] = {-1, -1};
};

DWORD raiseExtra(void* parameter) {
  auto* extra = static_cast<ExtraSource*>(parameter);
  // Stored before the byte is written, so a wait woken by the pipe finds the probe true on its
  // next pass.
  extra->ready = true;
  char byte = 1;
  return ::write(extra->pipeFds[1], &byte, 1) == 1 ? 0 : 1;
}

TEST_F(SyncTest, WaitWithExtraSourceReportsIt) {
  Owned event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ExtraSource extra;
  ASSERT_EQ(::pipe(extra.pipeFds), 0);
  auto probe = [&] { return extra.ready.load(); };
  // The descriptor only wakes the wait; the probe decides whether the extra source counts as
  // ready.
  EXPECT_EQ(kernel::waitForAny(1, &event.h, 0, extra.pipeFds[0], probe), WAIT_TIMEOUT);

  // A blocked wait wakes through the extra descriptor.
  Owned thread(CreateThread(nullptr, 0, raiseExtra, &extra, 0, nullptr));
  // The extra source is reported as the index after the last handle, here 1 for one handle.
  EXPECT_EQ(kernel::waitForAny(1, &event.h, 30000, extra.pipeFds[0], probe), WAIT_OBJECT_0 + 1);

  SetEvent(event.h);
  EXPECT_EQ(kernel::waitForAny(1, &event.h, 0, extra.pipeFds[0], probe), WAIT_OBJECT_0)
      << "handles come first";
  // Without handles the probe alone makes the call valid, and its index is then 0.
  EXPECT_EQ(kernel::waitForAny(0, nullptr, 0, -1, probe), WAIT_OBJECT_0);
  // The wait may wake on `ready` before the thread has written: the pipe
  // goes only after the thread.
  EXPECT_EQ(WaitForSingleObject(thread.h, 30000), WAIT_OBJECT_0);
  ::close(extra.pipeFds[0]);
  ::close(extra.pipeFds[1]);
}

TEST(SleepTest, ScaledSleepReturnsEarly) {
  TempDevice device([](device::Profile& p) { p.timeScale = 0.01; });
  auto start = std::chrono::steady_clock::now();
  Sleep(10000);
  auto took = std::chrono::steady_clock::now() - start;
  // Half of the unscaled 10 s, which leaves a slow host ample room; the lower bound is 10000 *
  // 0.01 = 100 ms.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "10000 device ms at scale 0.01";
}

TEST(SleepTest, ScaledWaitTimesOutEarly) {
  TempDevice device([](device::Profile& p) { p.timeScale = 0.01; });
  Owned event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  auto start = std::chrono::steady_clock::now();
  // Nothing sets the event, so only the timeout can end the wait: 20000 * 0.01 = 200 ms of host
  // time, far below the 10 s allowed.
  EXPECT_EQ(WaitForSingleObject(event.h, 20000), WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ce
