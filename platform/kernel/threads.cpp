// Threads: CreateThread, thread ids, exit codes and thread handles.
#include "internal.h"

#include <cerrno>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ce {
namespace kernel::detail {

EventFd::EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::raise() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void EventFd::drain() {
  uint64_t count;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
}

void Thread::setId(DWORD id) {
  id_.store(id);
  id_.notify_all();
}

DWORD Thread::waitForId() const {
  id_.wait(0);
  return id_.load();
}

void Thread::finish() {
  exitCode_.store(pendingExitCode_.load());
  finished_.store(true);
  done_.raise();
}

namespace {

thread_local std::shared_ptr<Thread> tCurrent;
thread_local DWORD tThreadId = 0;

struct StartBlock {
  std::shared_ptr<Thread> thread;
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
};

// Marks the thread finished however it leaves: by returning, or by
// ExitThread, whose unwinding runs this destructor.
// Mutexes the thread still owns are abandoned before its handle is
// signalled, so whoever waited for the thread sees them abandoned.
struct FinishOnExit {
  Thread& thread;
  ~FinishOnExit() {
    threadEnding();
    thread.finish();
  }
};

void* threadMain(void* argument) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(argument));
  tCurrent = start->thread;
  start->thread->setId(GetCurrentThreadId());
  FinishOnExit finisher{*start->thread};
  DWORD result = start->routine(start->parameter);
  start->thread->setPendingExitCode(result);
  return nullptr;
}

}  // namespace

std::shared_ptr<Thread> currentThread() {
  if (!tCurrent) {
    auto thread = std::make_shared<Thread>();
    thread->setId(GetCurrentThreadId());
    tCurrent = std::move(thread);
  }
  return tCurrent;
}

}  // namespace kernel::detail

using kernel::detail::Thread;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId) {
  if (!lpStartAddress || (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>();
  if (!thread->valid()) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  HANDLE handle = registerHandle(thread);
  if (!handle) return nullptr;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The device's stack sizes are small hints; the host default is kept as
  // the least, since host code (and sanitizers) need more.
  size_t defaultSize = 0;
  pthread_attr_getstacksize(&attributes, &defaultSize);
  if (dwStackSize > defaultSize) pthread_attr_setstacksize(&attributes, dwStackSize);

  auto* start = new kernel::detail::StartBlock{thread, lpStartAddress, lpParameter};
  pthread_t id;
  int rc = pthread_create(&id, &attributes, kernel::detail::threadMain, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD threadId = thread->waitForId();
  if (lpThreadId) *lpThreadId = threadId;
  return handle;
}

DWORD GetCurrentThreadId() {
  // The host's thread id: unique on the device while the thread lives.
  if (kernel::detail::tThreadId == 0) kernel::detail::tThreadId = static_cast<DWORD>(::gettid());
  return kernel::detail::tThreadId;
}

HANDLE GetCurrentThread() { return CURRENT_THREAD_PSEUDO_HANDLE; }

void ExitThread(DWORD dwExitCode) {
  kernel::detail::currentThread()->setPendingExitCode(dwExitCode);
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Thread> thread = hThread == CURRENT_THREAD_PSEUDO_HANDLE
                                       ? kernel::detail::currentThread()
                                       : lookupHandleAs<Thread>(hThread, ObjectKind::Thread);
  if (!thread) return FALSE;
  *lpExitCode = thread->exitCode();
  return TRUE;
}

}  // namespace ce
