// Shared between the runtime's own files; not for the runtime's users.
#pragma once

#include "agent/runtime/services.h"

namespace kvl::detail {

// The memory service's table and the built-in pools.
MemoryService* memoryTable();
void buildPools();

// The registry's table; its entries come from pool 1.
ServiceRegistry* registryTable();

InstanceService* instanceTable();
RuntimeInstance* theInstance();

// The lock variant chosen by whether "TryEnterCriticalSection" resolves.
LockService* selectLockService();
void setRuntimeLocks(LockService* locks);

}  // namespace kvl::detail

namespace kvl::detail {

// Information id 3, computed on first use and kept.
int moduleInformation(ModuleInformation& out);

}  // namespace kvl::detail

namespace kvl::detail {

// Test support: the allocation of pool 1 after `skip` successful ones fails
// once (-1 turns it off). Lets a test reach the runtime's out-of-memory paths.
void failPoolAllocationAfter(int skip);

}  // namespace kvl::detail

namespace kvl::detail {

// Test support: waits (host time) until every thread that Thrd_create
// started has ended its own record. False on time-out.
bool waitForDispatchThreadsToEnd(uint32_t hostMilliseconds);

}  // namespace kvl::detail

namespace kvl {
struct DispatchThread;
struct WaitObject;
}  // namespace kvl

namespace kvl::detail {

// The thread a value stands for (kMainThread is the main dispatcher thread).
DispatchThread* resolveThread(DispatchThread* thread);

// True on the dispatcher thread the value stands for.
bool isCurrentDispatchThread(DispatchThread* thread);

// Run on a dispatcher thread as it ends its record (for the main thread, by
// ThreadsTerm): what events and timers of the thread left to it to free.
void releaseDestroyedEventsOf(DispatchThread* thread);
void releaseTimerHostOf(DispatchThread* thread);

// Test support: runs hook(target) once a cross-thread call to another
// thread has been queued and its caller is about to wait (null: none).
void setCallQueuedHookForTest(void (*hook)(DispatchThread* target));

// Test support: runs hook(object) on a dispatcher thread just before the
// pass calls the object's callback, after the list lock is let go (null:
// none).
void setBeforeCallbackHookForTest(void (*hook)(WaitObject* object));

}  // namespace kvl::detail

namespace kvl {
struct RuntimeTimer;
}

namespace kvl::detail {

// Test support for timers: a hand-moved tick count (null: the device's), a
// timer's due tick, and the number of timer hosts alive.
void setTimerClockForTest(uint32_t (*clock)());
// After the hand-moved clock jumped: every host recomputes its time-out.
void timerClockMovedForTest();
uint32_t timerDueForTest(RuntimeTimer* timer);
int timerHostCountForTest();

}  // namespace kvl::detail
