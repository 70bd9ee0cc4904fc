// Dispatcher threads: the loop, the wait-object list and handle array, and
// cross-thread calls.
#include "agent/runtime/threads.h"

#include "agent/runtime/internal.h"

#include <ce/heap.h>
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/time.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvl {

struct DispatchThread {
  WaitObject* objects;  // newest first
  WaitObject* cursor;   // the object the running pass visits next
  ce::HANDLE* handles;  // capacity handles, then capacity object pointers
  uint32_t capacity;
  uint32_t count;  // handles in use, the wake event included
  uint32_t timeout;
  std::atomic<uint32_t> running;
  std::atomic<uint32_t> stopAcknowledged;
  SyncLock* listLock;
  SyncLock* waitLock;
  LockService* locks;  // the lock service the locks came from
  ce::DWORD threadId;
  ce::HANDLE threadHandle;
  void* dialogWindow;
  ce::HANDLE started;  // set once a new thread's loop runs
  // The wake event, also entry 0 of the handle array. Other threads set it
  // through this copy: the array itself moves when it grows.
  ce::HANDLE wake;
};

namespace {

// 63 handles at most (the platform's limit of 64 less the message queue).
constexpr uint32_t kMaxHandles = 64;
constexpr uint32_t kGrowth = 5;
constexpr uint32_t kRunawayMs = 15000;
constexpr ce::UINT kRunawayExitCode = 31;
// ThreadsTerm's wait for the other dispatcher threads to end.
constexpr ce::DWORD kEndBoundMs = 10000;
constexpr int kEndPollMs = 10;

std::atomic<DispatchThread*> mainThread{nullptr};
ce::DWORD runawaySetting = 0;

// --- The message-queue seam: handles only, no queue --------------------------

ce::DWORD waitHandlesOnly(ce::DWORD count, const ce::HANDLE* handles, ce::DWORD timeout) {
  return ce::WaitForMultipleObjects(count, handles, ce::FALSE, timeout);
}
int noMessage(PumpMessage*) { return 0; }
int notDialog(void*, PumpMessage*) { return 0; }
void noQuit(int) {}
void noDispatch(const PumpMessage*) {}

constexpr MessagePump kHandlesOnly = {waitHandlesOnly, noMessage, notDialog, noQuit, noDispatch};
std::atomic<const MessagePump*> pump{&kHandlesOnly};

// --- Records -------------------------------------------------------------------

// A thread keeps the lock service it was made with: it may end its record
// after the runtime has unregistered "KVLSNC".
void lock(DispatchThread* t, SyncLock* l) { t->locks->Snc_enter(l, 1); }
void unlock(DispatchThread* t, SyncLock* l) { t->locks->Snc_leave(l); }

DispatchThread* resolve(DispatchThread* thread) {
  return thread == kMainThread ? mainThread.load() : thread;
}

WaitObject** objectHalf(DispatchThread* t) {
  return reinterpret_cast<WaitObject**>(t->handles + t->capacity);
}

ce::HANDLE* allocateHandleArray(uint32_t capacity) {
  return static_cast<ce::HANDLE*>(
      ce::HeapAlloc(ce::GetProcessHeap(), ce::HEAP_ZERO_MEMORY,
                    capacity * (sizeof(ce::HANDLE) + sizeof(WaitObject*))));
}

// Frees everything a record holds, and the record.
void endRecord(DispatchThread* t) {
  if (t->listLock) t->locks->Snc_delete(t->listLock);
  if (t->waitLock) t->locks->Snc_delete(t->waitLock);
  if (t->wake) ce::CloseHandle(t->wake);
  if (t->started) ce::CloseHandle(t->started);
  if (t->handles) ce::HeapFree(ce::GetProcessHeap(), 0, t->handles);
  t->~DispatchThread();
  ce::HeapFree(ce::GetProcessHeap(), 0, t);
}

// Threads other than the main one that have not yet ended their record
// (ThreadsTerm and tests wait on the count), and the records that can still
// be told to end (a thread leaves the list before it ends its record).
std::mutex endedMutex;
std::condition_variable endedChanged;
int liveThreads = 0;
std::vector<DispatchThread*>* liveRecords = new std::vector<DispatchThread*>;

void noteThreadStarted(DispatchThread* t) {
  std::lock_guard<std::mutex> guard(endedMutex);
  ++liveThreads;
  liveRecords->push_back(t);
}
void noteRecordEnding(DispatchThread* t) {
  std::lock_guard<std::mutex> guard(endedMutex);
  std::erase(*liveRecords, t);
}
void noteThreadEnded() {
  std::lock_guard<std::mutex> guard(endedMutex);
  --liveThreads;
  endedChanged.notify_all();
}

// A record with its locks, wake event and a one-slot handle array; null on
// failure with the result in *result.
DispatchThread* makeRecord(int* result) {
  void* block = ce::HeapAlloc(ce::GetProcessHeap(), ce::HEAP_ZERO_MEMORY, sizeof(DispatchThread));
  if (!block) {
    *result = RT_INVALID;
    return nullptr;
  }
  auto* t = new (block) DispatchThread{};
  t->stopAcknowledged = 1;
  t->timeout = ce::INFINITE;
  t->capacity = 1;
  t->handles = allocateHandleArray(1);
  t->locks = RuntimeLocks();
  if (!t->handles || !t->locks || t->locks->Snc_create(kPool1, &t->listLock) != RT_OK ||
      t->locks->Snc_create(kPool1, &t->waitLock) != RT_OK) {
    endRecord(t);
    *result = RT_INVALID;
    return nullptr;
  }
  t->wake = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, nullptr);
  t->handles[0] = t->wake;
  if (!t->wake) {
    endRecord(t);
    *result = RT_CREATE_FAILED;
    return nullptr;
  }
  t->count = 1;
  *result = RT_OK;
  return t;
}

// --- The loop ----------------------------------------------------------------------

std::atomic<void (*)(WaitObject*)> beforeCallbackHook{nullptr};

void runPass(DispatchThread* t, uint32_t elapsed) {
  lock(t, t->listLock);
  uint32_t minimum = kNever;
  for (WaitObject* object = t->objects; object != nullptr;) {
    uint32_t remaining = object->remaining.load();
    bool due = remaining <= elapsed;
    if (!due && remaining != kNever) {
      // Another thread may set a fresh time meanwhile; that one wins.
      if (!object->remaining.compare_exchange_strong(remaining, remaining - elapsed)) {
        due = remaining <= elapsed;
      } else {
        remaining -= elapsed;
      }
    }
    if (remaining < minimum) minimum = remaining;
    if (object->idle.load() == 0 || due) {
      t->cursor = object->next;
      unlock(t, t->listLock);
      if (auto hook = beforeCallbackHook.load()) hook(object);
      object->idle = 1;
      object->callback(object->arg, object);
      lock(t, t->listLock);
      object = t->cursor;
      t->cursor = nullptr;
    } else {
      object = object->next;
    }
  }
  t->timeout = minimum;
  unlock(t, t->listLock);
}

void pumpMessages(DispatchThread* t) {
  const MessagePump* p = pump.load();
  PumpMessage message{};
  for (int taken = 0; taken < 10 && t->running.load() != 0; ++taken) {
    if (!p->peek(&message)) break;
    if (t->dialogWindow && p->isDialogMessage(t->dialogWindow, &message)) continue;
    if (message.message == WM_QUIT) {
      p->postQuit(0);
      t->running = 0;
    }
    p->translateAndDispatch(&message);
  }
}

int dispatchLoop(DispatchThread* t) {
  t->running = 1;
  if (t->started) ce::SetEvent(t->started);
  bool isMain = t == mainThread.load();
  ce::DWORD lastTick = ce::GetTickCount();
  lock(t, t->waitLock);
  t->timeout = ce::INFINITE;
  ce::DWORD runawayMark = 0;
  bool marked = false;
  while (t->running.load() != 0) {
    uint32_t countAtWait = t->count;
    uint32_t timeoutAtWait = t->timeout;
    ce::DWORD result = pump.load()->wait(countAtWait, t->handles, timeoutAtWait);
    if (isMain && runawaySetting != 0) {
      // A main thread whose waits never block for 15 s is stuck in a busy loop.
      if (timeoutAtWait != 0) {
        marked = false;
      } else if (!marked) {
        runawayMark = ce::GetTickCount();
        marked = true;
      } else if (ce::GetTickCount() - runawayMark > kRunawayMs) {
        unlock(t, t->waitLock);
        if (runawaySetting == 2) ce::ExitProcess(kRunawayExitCode);
        return RT_CREATE_FAILED;
      }
    }
    ce::DWORD now = ce::GetTickCount();
    uint32_t elapsed = now - lastTick;
    lastTick = now;
    if (result > ce::WAIT_OBJECT_0 && result < countAtWait && result < t->count) {
      objectHalf(t)[result]->idle = 0;
    }
    unlock(t, t->waitLock);
    runPass(t, elapsed);
    pumpMessages(t);
    lock(t, t->waitLock);
  }
  unlock(t, t->waitLock);
  return RT_OK;
}

// On the ending thread, while its record is still whole.
void releaseWhatTheThreadOwes(DispatchThread* t) {
  detail::releaseDestroyedEventsOf(t);
  detail::releaseTimerHostOf(t);
}

ce::DWORD threadMain(void* parameter) {
  auto* t = static_cast<DispatchThread*>(parameter);
  dispatchLoop(t);
  releaseWhatTheThreadOwes(t);
  // Thrd_stop may still be between its steps; it sets this last.
  while (t->stopAcknowledged.load() == 0) ce::Sleep(1);
  noteRecordEnding(t);
  ce::HANDLE self = t->threadHandle;
  endRecord(t);
  ce::CloseHandle(self);
  noteThreadEnded();
  return 0;
}

// --- The table ---------------------------------------------------------------------

int Thrd_create(int kind, DispatchThread** out) {
  *out = nullptr;
  if (kind == kThreadAdopt && mainThread.load() != nullptr) return RT_UNSUPPORTED;
  int result = RT_OK;
  DispatchThread* t = makeRecord(&result);
  if (!t) return result;
  if (kind == kThreadAdopt) {
    t->threadId = ce::GetCurrentThreadId();
    *out = t;
    return RT_OK;
  }
  t->started = ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr);
  if (!t->started) {
    endRecord(t);
    return RT_CREATE_FAILED;
  }
  noteThreadStarted(t);
  ce::DWORD id = 0;
  t->threadHandle = ce::CreateThread(nullptr, 0, threadMain, t, 0, &id);
  if (!t->threadHandle) {
    noteRecordEnding(t);
    noteThreadEnded();
    endRecord(t);
    return RT_CREATE_FAILED;
  }
  t->threadId = id;
  ce::WaitForSingleObject(t->started, ce::INFINITE);
  *out = t;
  return RT_OK;
}

int Thrd_stop(DispatchThread* thread) {
  DispatchThread* t = resolve(thread);
  if (!t) return RT_OK;
  t->stopAcknowledged = 0;
  t->running = 0;
  ce::SetEvent(t->wake);
  t->stopAcknowledged = 1;
  return RT_OK;
}

int Thrd_runMain() {
  DispatchThread* t = mainThread.load();
  if (!t) return RT_OK;
  return dispatchLoop(t);
}

int Thrd_stopMain() {
  if (DispatchThread* t = mainThread.load()) t->running = 0;
  return RT_OK;
}

int Thrd_wake(DispatchThread* thread) {
  DispatchThread* t = resolve(thread);
  if (t) ce::SetEvent(t->wake);
  return RT_OK;
}

int Thrd_addWaitObject(DispatchThread* thread, WaitObject* object) {
  DispatchThread* t = resolve(thread);
  object->previous = nullptr;
  object->next = nullptr;
  lock(t, t->listLock);
  if (object->handle) {
    ce::SetEvent(t->wake);  // the loop lets go of the wait lock
    lock(t, t->waitLock);
    if (t->count + 1 >= kMaxHandles) {
      unlock(t, t->waitLock);
      unlock(t, t->listLock);
      return RT_INVALID;
    }
    if (t->count + 1 > t->capacity) {
      uint32_t capacity = t->capacity + kGrowth;
      ce::HANDLE* grown = allocateHandleArray(capacity);
      if (!grown) {
        unlock(t, t->waitLock);
        unlock(t, t->listLock);
        return RT_INVALID;
      }
      std::memcpy(grown, t->handles, t->count * sizeof(ce::HANDLE));
      std::memcpy(reinterpret_cast<WaitObject**>(grown + capacity), objectHalf(t),
                  t->count * sizeof(WaitObject*));
      ce::HeapFree(ce::GetProcessHeap(), 0, t->handles);
      t->handles = grown;
      t->capacity = capacity;
    }
    t->handles[t->count] = object->handle;
    objectHalf(t)[t->count] = object;
    ++t->count;
    unlock(t, t->waitLock);
  }
  object->next = t->objects;
  if (t->objects) t->objects->previous = object;
  t->objects = object;
  unlock(t, t->listLock);
  ce::SetEvent(t->wake);
  return RT_OK;
}

int Thrd_removeWaitObject(DispatchThread* thread, WaitObject* object) {
  DispatchThread* t = resolve(thread);
  lock(t, t->listLock);
  if (t->cursor == object) t->cursor = object->next;
  if (object->previous) {
    object->previous->next = object->next;
  } else if (t->objects == object) {
    t->objects = object->next;
  }
  if (object->next) object->next->previous = object->previous;
  object->previous = nullptr;
  object->next = nullptr;
  if (object->handle) {
    ce::SetEvent(t->wake);
    lock(t, t->waitLock);
    WaitObject** objects = objectHalf(t);
    for (uint32_t i = 1; i < t->count; ++i) {
      if (t->handles[i] != object->handle) continue;
      for (uint32_t k = i; k + 1 < t->count; ++k) {
        t->handles[k] = t->handles[k + 1];
        objects[k] = objects[k + 1];
      }
      --t->count;
      break;
    }
    unlock(t, t->waitLock);
  }
  unlock(t, t->listLock);
  ce::SetEvent(t->wake);
  return RT_OK;
}

struct CallRecord {
  ThreadCall fn;
  void* arg1;
  void* arg2;
  ce::HANDLE done;
};

// Runs on the target thread. The record and its wait object live on the
// caller's stack and are gone once `done` is set, so the object leaves the
// thread's list first and nothing is read after it. The caller touches
// nothing of the thread after `done`: the thread may end and free its
// record at once.
void runCall(void* arg, WaitObject* object) {
  auto* call = static_cast<CallRecord*>(arg);
  ce::HANDLE done = call->done;
  call->fn(call->arg1, call->arg2);
  Thrd_removeWaitObject(object->owner, object);
  ce::SetEvent(done);
}

std::atomic<void (*)(DispatchThread*)> callQueuedHook{nullptr};

int Thrd_call(DispatchThread* thread, ThreadCall fn, void* arg1, void* arg2) {
  DispatchThread* t = resolve(thread);
  if (t->threadId == ce::GetCurrentThreadId()) {
    fn(arg1, arg2);
    return RT_OK;
  }
  CallRecord call{fn, arg1, arg2, ce::CreateEventW(nullptr, ce::TRUE, ce::FALSE, nullptr)};
  if (!call.done) return RT_CREATE_FAILED;
  WaitObject object;
  WaitObjectInit(&object, t);
  WaitObjectSetCallback(&object, runCall, &call);
  int result = Thrd_addWaitObject(t, &object);
  if (result != RT_OK) {
    ce::CloseHandle(call.done);
    return result;
  }
  WaitObjectSignal(&object);
  ce::SetEvent(t->wake);
  if (auto hook = callQueuedHook.load()) hook(t);
  ce::WaitForSingleObject(call.done, ce::INFINITE);
  ce::CloseHandle(call.done);
  return RT_OK;
}

ThreadService table = {Thrd_create, Thrd_stop,          Thrd_runMain,          Thrd_stopMain,
                       Thrd_wake,   Thrd_addWaitObject, Thrd_removeWaitObject, Thrd_call};

ce::DWORD readRunawaySetting() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvel\\VEX Client", 0, ce::KEY_READ,
                        &key) != ce::ERROR_SUCCESS) {
    return 0;
  }
  ce::DWORD value = 0;
  ce::DWORD size = sizeof value;
  if (ce::RegQueryValueExW(key, u"DetectRunawayThread", nullptr, nullptr,
                           reinterpret_cast<ce::BYTE*>(&value), &size) != ce::ERROR_SUCCESS) {
    value = 0;
  }
  ce::RegCloseKey(key);
  return value;
}

}  // namespace

void WaitObjectInit(WaitObject* object, DispatchThread* owner) {
  object->owner = owner;
  object->previous = nullptr;
  object->next = nullptr;
  object->callback = nullptr;
  object->arg = nullptr;
  object->handle = nullptr;
  object->remaining = kNever;
  object->idle = 1;
}
void WaitObjectSetCallback(WaitObject* object, WaitCallback callback, void* arg) {
  object->callback = callback;
  object->arg = arg;
}
void WaitObjectSetHandle(WaitObject* object, ce::HANDLE handle) { object->handle = handle; }
void WaitObjectSetRemaining(WaitObject* object, uint32_t milliseconds) {
  object->remaining = milliseconds;
}
void WaitObjectSignal(WaitObject* object) { object->idle = 0; }
void WaitObjectReset(WaitObject* object) { object->idle = 1; }

ThreadService* ThreadsTable() { return &table; }

DispatchThread* detail::resolveThread(DispatchThread* thread) { return resolve(thread); }

bool detail::isCurrentDispatchThread(DispatchThread* thread) {
  DispatchThread* t = resolve(thread);
  return t != nullptr && t->threadId == ce::GetCurrentThreadId();
}

void detail::setBeforeCallbackHookForTest(void (*hook)(WaitObject* object)) {
  beforeCallbackHook = hook;
}

void detail::setCallQueuedHookForTest(void (*hook)(DispatchThread* target)) {
  callQueuedHook = hook;
}

int ThreadsInit() {
  DispatchThread* t = nullptr;
  int result = Thrd_create(kThreadAdopt, &t);
  if (result != RT_OK) return result;
  mainThread = t;
  if (ServiceRegistry* registry = GetServiceRegistry()) {
    registry->Svc_register(kServiceThreads, 0, &table, nullptr);
  }
  runawaySetting = readRunawaySetting();
  return RT_OK;
}

namespace {

// Tells every other dispatcher thread to end and waits until each has ended
// its record, running the main thread's pending objects meanwhile so that a
// worker's call to the main thread still completes. False when one is
// still running after the bound.
bool endOtherThreads(DispatchThread* main) {
  {
    std::lock_guard<std::mutex> guard(endedMutex);
    for (DispatchThread* t : *liveRecords) {
      t->running = 0;
      ce::SetEvent(t->wake);
    }
  }
  const ce::DWORD started = ce::GetTickCount();
  ce::DWORD lastTick = started;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(endedMutex);
      if (endedChanged.wait_for(guard, std::chrono::milliseconds(kEndPollMs),
                                [] { return liveThreads == 0; }))
        return true;
    }
    const ce::DWORD now = ce::GetTickCount();
    if (now - started >= kEndBoundMs) return false;
    runPass(main, now - lastTick);
    lastTick = now;
  }
}

}  // namespace

int ThreadsTerm() {
  DispatchThread* main = mainThread.load();
  // A worker may still be leaving a call to the main thread or freeing its
  // queue: the main record and the services stay until every thread is gone.
  if (main && !endOtherThreads(main)) return RT_NOT_FOUND;
  // What the main thread's events and timers left to it goes first, while
  // the record is whole.
  if (main) releaseWhatTheThreadOwes(main);
  DispatchThread* t = mainThread.exchange(nullptr);
  if (t) {
    t->running = 0;
    ce::SetEvent(t->wake);
    endRecord(t);
  }
  if (ServiceRegistry* registry = GetServiceRegistry()) registry->Svc_unregister(kServiceThreads);
  return RT_OK;
}

int RunMainDispatchLoop(RuntimeInstance*) { return Thrd_runMain(); }
int StopMainDispatchLoop() { return Thrd_stopMain(); }

void SetDispatchDialogWindow(DispatchThread* thread, void* window) {
  if (DispatchThread* t = resolve(thread)) t->dialogWindow = window;
}

void SetMessagePump(const MessagePump* p) { pump = p ? p : &kHandlesOnly; }

bool detail::waitForDispatchThreadsToEnd(uint32_t hostMilliseconds) {
  std::unique_lock<std::mutex> guard(endedMutex);
  return endedChanged.wait_for(guard, std::chrono::milliseconds(hostMilliseconds),
                               [] { return liveThreads == 0; });
}

}  // namespace kvl
