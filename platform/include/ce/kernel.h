// Kernel objects of the device: critical sections, threads, events, mutexes,
// the waits on them, and Sleep.
//
// Critical sections, threads and unnamed events live in the process. Named
// events and every mutex live in the device kernel, a small program of the
// device that the first process needing it starts; so they are shared by all
// processes of the device, a dead process's handles are closed, and a mutex
// whose owning thread or process dies is acquired as abandoned.
//
// Where the device kernel program is found, in this order:
//   1. the environment variable KORVEL_KERNEL_PROGRAM (a host path);
//   2. the program built with this layer (its absolute path is compiled in),
//      when that file exists;
//   3. "device-kernel" in the folder of the running program.
// It listens on <device>/run/kernel.socket; <device>/run/kernel.lock keeps
// two from starting at once. It ends a short while after its last client.
//
// All time-outs are in device milliseconds and are shortened by the device
// profile's time scale, like the device clock.
#pragma once

#include <ce/base.h>

#include <functional>
#include <pthread.h>

namespace ce {

// Accepted and ignored: the device has no security descriptors.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// --- Critical sections -------------------------------------------------------
//
// Recursive locks within a process. A critical section must be initialised
// before use and deleted after; it must not be copied or moved while in use.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when the lock was taken (or is already held by this thread).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// --- Threads -----------------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD (*)(void* lpParameter);

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// The only creation flag accepted: the stack size is a reservation.
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// The pseudo handle of the calling thread, as GetCurrentThread returns it.
inline HANDLE const CURRENT_THREAD_PSEUDO_HANDLE =
    reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Starts a thread running lpStartAddress(lpParameter). The handle is
// signalled when the thread ends; its exit code is the routine's result or
// ExitThread's argument. dwStackSize 0 takes the default size. Thread ids are
// unique on the device (while the thread lives) and never 0. Errors:
// ERROR_INVALID_PARAMETER (no routine, unknown flags), ERROR_NOT_ENOUGH_MEMORY.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter, DWORD dwCreationFlags,
                    DWORD* lpThreadId);
DWORD GetCurrentThreadId();
// A pseudo handle that means "the calling thread" wherever a thread handle
// is taken; it need not be closed.
HANDLE GetCurrentThread();
// Ends the calling thread with an exit code (destructors of its frames run).
[[noreturn]] void ExitThread(DWORD dwExitCode);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);

// --- Events and mutexes --------------------------------------------------------

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// With a null name the event is private to the process. With a name it is
// the device's: opened when it exists (GetLastError() == ERROR_ALREADY_EXISTS,
// the other arguments ignored), else created (GetLastError() == 0). A named
// event lives while any process holds a handle to it, so setting it with no
// other handle open is lost. Event and mutex names share one name space and
// compare exactly; a name taken by a mutex gives ERROR_INVALID_HANDLE, a name
// of MAX_PATH characters or more ERROR_FILENAME_EXCED_RANGE.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
// Opens an existing named event; ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// A set stays until a wait consumes it: an auto-reset event releases exactly
// one waiter and resets, a manual-reset event stays set until ResetEvent.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Mutexes are owned by a thread and taken recursively by it. Create-or-open
// as CreateEventW; with bInitialOwner the creating thread owns a new mutex.
// When the owning thread ends or its process dies, the next wait acquires the
// mutex with WAIT_ABANDONED.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE hMutex);

// --- Waits ---------------------------------------------------------------------

// Waits until the object is signalled: WAIT_OBJECT_0, WAIT_ABANDONED (a mutex
// whose owner died), WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE
// for a handle that is not a waitable object. dwMilliseconds may be INFINITE.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Waits for any of 1..64 objects; the lowest signalled index wins and only it
// is acquired: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or
// WAIT_FAILED. bWaitAll must be FALSE, as on the device
// (ERROR_INVALID_PARAMETER otherwise, and for a count of 0 or above 64).
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Suspends the calling thread for a device duration (0 yields; INFINITE never
// returns).
void Sleep(DWORD dwMilliseconds);

namespace kernel {

// The wait behind WaitForMultipleObjects with one extra source of readiness,
// for the message-aware wait: `extraFd` (or -1) is a descriptor that polls
// readable when `extraReady` may have become true. The handles are tried
// first, in order; then, when `extraReady` returns true, the result is
// WAIT_OBJECT_0 + nCount. nCount may be 0 when an extra source is given.
DWORD waitForAny(DWORD nCount, const HANDLE* lpHandles, DWORD dwMilliseconds, int extraFd,
                 const std::function<bool()>& extraReady);

}  // namespace kernel
}  // namespace ce
