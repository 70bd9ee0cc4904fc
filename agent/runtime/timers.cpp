// Runtime timers: one host per dispatcher thread carries all of that thread's
// timers as a single wait object whose remaining time is the time until the
// earliest armed timer is due.
#include "agent/runtime/events.h"

#include "agent/runtime/internal.h"

#include <ce/time.h>

#include <atomic>
#include <mutex>
#include <new>

namespace kvl {

struct TimerHost;

struct RuntimeTimer {
  RuntimeTimer* next;
  uint32_t period;
  uint32_t due;  // tick count
  void* arg;
  TimerCallback callback;
  uint32_t state;
  DispatchThread* thread;
  TimerHost* host;
};

struct TimerHost {
  WaitObject wait;
  RuntimeTimer* armed;  // ascending due; equal dues in arming order
  RuntimeTimer* idle;
  RuntimeTimer* expired;
  SyncLock* lock;
  LockService* locks;  // the service the lock came from
  RuntimeTimer* firing;
  TimerHost* next;
  DispatchThread* thread;
  bool inPass;           // its firing pass runs
  bool orphaned;         // lost its last timer off its thread or in a pass; the pass removes it
  bool firingDestroyed;  // the firing timer was destroyed; the pass frees it
};

namespace {

// The tick counts wrap after 49.7 days, so "a is before b" is decided by the
// signed distance between them.
bool isBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool notAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

std::mutex hostListLock;
TimerHost* hosts = nullptr;

// The tick count the timers use; tests substitute a clock they move by hand.
std::atomic<uint32_t (*)()> clockSource{nullptr};

uint32_t tickNow() {
  uint32_t (*source)() = clockSource.load();
  return source ? source() : ce::GetTickCount();
}

void lock(TimerHost* host) { host->locks->Snc_enter(host->lock, 1); }
void unlock(TimerHost* host) { host->locks->Snc_leave(host->lock); }

RuntimeTimer** listOf(TimerHost* host, uint32_t state) {
  switch (state) {
    case kTimerArmed:
      return &host->armed;
    case kTimerIdle:
      return &host->idle;
    case kTimerExpired:
      return &host->expired;
    default:
      return nullptr;  // a firing timer is on no list
  }
}

// After the timers with an earlier or equal due tick.
void insertByDue(RuntimeTimer** list, RuntimeTimer* timer) {
  while (*list && !isBefore(timer->due, (*list)->due)) list = &(*list)->next;
  timer->next = *list;
  *list = timer;
}

void unlinkFrom(RuntimeTimer** list, RuntimeTimer* timer) {
  for (; *list; list = &(*list)->next) {
    if (*list == timer) {
      *list = timer->next;
      timer->next = nullptr;
      return;
    }
  }
}

void unlinkFromState(RuntimeTimer* timer) {
  if (RuntimeTimer** list = listOf(timer->host, timer->state)) unlinkFrom(list, timer);
}

void recomputeTimeout(TimerHost* host, uint32_t now) {
  uint32_t remaining = kNever;
  if (host->armed) {
    uint32_t due = host->armed->due;
    remaining = notAfter(due, now) ? 0 : due - now;
  }
  WaitObjectSetRemaining(&host->wait, remaining);
}

void recomputeAndWake(TimerHost* host) {
  recomputeTimeout(host, tickNow());
  ThreadsTable()->Thrd_wake(host->thread);
}

bool isEmpty(const TimerHost* host) { return !host->armed && !host->idle && !host->expired; }

// Unlinks the host from the host list and its thread, and frees it, when it
// still has no timer (a timer may have been created for it meanwhile).
void removeHostIfEmpty(TimerHost* host) {
  {
    std::lock_guard<std::mutex> guard(hostListLock);
    lock(host);
    bool empty = isEmpty(host) && !host->inPass;
    unlock(host);
    if (!empty) return;
    for (TimerHost** link = &hosts; *link; link = &(*link)->next) {
      if (*link == host) {
        *link = host->next;
        break;
      }
    }
  }
  ThreadsTable()->Thrd_removeWaitObject(host->thread, &host->wait);
  host->locks->Snc_delete(host->lock);
  host->~TimerHost();
  RuntimeFree(host);
}

void firingPass(void* arg, WaitObject*) {
  auto* host = static_cast<TimerHost*>(arg);
  lock(host);
  host->inPass = true;
  uint32_t now = tickNow();
  // The leading run of due timers, in order, goes to the front of expired.
  RuntimeTimer** tail = &host->expired;
  RuntimeTimer* rest = host->expired;
  while (host->armed && notAfter(host->armed->due, now)) {
    RuntimeTimer* timer = host->armed;
    host->armed = timer->next;
    timer->state = kTimerExpired;
    *tail = timer;
    tail = &timer->next;
  }
  *tail = rest;

  while (RuntimeTimer* timer = host->expired) {
    host->expired = timer->next;
    timer->next = nullptr;
    timer->state = kTimerFiring;
    host->firing = timer;
    // Read under the lock: another thread may destroy the timer meanwhile
    // (its memory then stays until the callback has returned).
    const TimerCallback callback = timer->callback;
    void* const callbackArg = timer->arg;
    unlock(host);
    callback(callbackArg, timer);
    lock(host);
    RuntimeTimer* still = host->firing;
    host->firing = nullptr;
    // Not destroyed, and neither disabled nor re-armed by its callback.
    if (still == timer && timer->state == kTimerFiring) {
      now = tickNow();
      timer->state = kTimerArmed;
      timer->due = now + timer->period;
      insertByDue(&host->armed, timer);
    } else if (still == nullptr && host->firingDestroyed) {
      host->firingDestroyed = false;
      RuntimeFree(timer);
    }
  }
  recomputeTimeout(host, tickNow());
  host->inPass = false;
  bool orphaned = host->orphaned && isEmpty(host);
  host->orphaned = false;
  unlock(host);
  if (orphaned) removeHostIfEmpty(host);
}

int Tmr_create(DispatchThread* thread, uint32_t period, void* arg, TimerCallback callback,
               RuntimeTimer** out) {
  if (!out) return RT_INVALID;
  *out = nullptr;
  DispatchThread* owner = detail::resolveThread(thread);
  if (!owner) return RT_INVALID;
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(RuntimeTimer), &block) != RT_OK) return RT_INVALID;
  auto* timer = static_cast<RuntimeTimer*>(block);
  timer->thread = owner;
  timer->callback = callback;
  timer->arg = arg;
  timer->period = period;
  timer->state = kTimerIdle;
  timer->due = tickNow() + period;

  // The host list is held while the timer joins its host, so that a host
  // losing its last timer on another thread is never freed under it.
  std::lock_guard<std::mutex> guard(hostListLock);
  TimerHost* host = hosts;
  while (host && host->thread != owner) host = host->next;
  if (!host) {
    void* hostBlock = nullptr;
    if (RuntimeCalloc(sizeof(TimerHost), &hostBlock) != RT_OK) {
      RuntimeFree(timer);
      return RT_INVALID;
    }
    host = new (hostBlock) TimerHost{};
    host->thread = owner;
    WaitObjectInit(&host->wait, owner);
    WaitObjectSetCallback(&host->wait, firingPass, host);
    host->locks = RuntimeLocks();
    if (!host->locks || host->locks->Snc_create(kPool1, &host->lock) != RT_OK) {
      host->~TimerHost();
      RuntimeFree(host);
      RuntimeFree(timer);
      return RT_INVALID;
    }
    host->next = hosts;
    hosts = host;
    ThreadsTable()->Thrd_addWaitObject(owner, &host->wait);
  }
  lock(host);
  timer->host = host;
  insertByDue(&host->idle, timer);
  unlock(host);
  *out = timer;
  return RT_OK;
}

int Tmr_destroy(RuntimeTimer** slot) {
  RuntimeTimer* timer = slot ? *slot : nullptr;
  if (!timer) return RT_OK;
  TimerHost* host = timer->host;
  const bool onOwner = detail::isCurrentDispatchThread(host->thread);
  lock(host);
  bool wasArmed = timer->state == kTimerArmed;
  unlinkFromState(timer);
  if (wasArmed) recomputeAndWake(host);
  // A firing timer is freed by the pass once its callback has returned.
  const bool firing = host->firing == timer;
  if (firing) {
    host->firing = nullptr;
    host->firingDestroyed = true;
  }
  // The host is freed on its own thread only, outside its pass: another
  // thread's loop may be about to run the pass. Off the owning thread the
  // pass is asked to run and removes the host (or the thread's end does).
  bool empty = isEmpty(host);
  bool removeNow = empty && !host->inPass && onOwner;
  if (empty && !removeNow) {
    host->orphaned = true;
    if (!host->inPass) {
      WaitObjectSignal(&host->wait);
      ThreadsTable()->Thrd_wake(host->thread);
    }
  }
  unlock(host);
  if (!firing) RuntimeFree(timer);
  *slot = nullptr;
  if (removeNow) removeHostIfEmpty(host);
  return RT_OK;
}

int Tmr_enable(RuntimeTimer* timer, int on) {
  TimerHost* host = timer->host;
  lock(host);
  bool idle = timer->state == kTimerIdle;
  if ((on == 1 && !idle) || (on == 0 && idle)) {
    unlock(host);
    return RT_OK;
  }
  if (on == 0) {
    bool wasArmed = timer->state == kTimerArmed;
    unlinkFromState(timer);
    if (wasArmed) recomputeAndWake(host);
    timer->state = kTimerIdle;
    insertByDue(&host->idle, timer);
  } else {
    unlinkFrom(&host->idle, timer);
    timer->state = kTimerArmed;
    timer->due = tickNow() + timer->period;
    insertByDue(&host->armed, timer);
    recomputeAndWake(host);
  }
  unlock(host);
  return RT_OK;
}

int Tmr_setPeriod(RuntimeTimer* timer, uint32_t period) {
  TimerHost* host = timer->host;
  lock(host);
  timer->period = period;
  if (timer->state == kTimerArmed) {
    unlinkFrom(&host->armed, timer);
    timer->due = tickNow() + period;
    insertByDue(&host->armed, timer);
    recomputeAndWake(host);
  }
  unlock(host);
  return RT_OK;
}

TimerService table = {Tmr_create, Tmr_destroy, Tmr_enable, Tmr_setPeriod};

}  // namespace

TimerService* TimersTable() { return &table; }

uint32_t TimerState(RuntimeTimer* timer) {
  lock(timer->host);
  uint32_t state = timer->state;
  unlock(timer->host);
  return state;
}

void detail::setTimerClockForTest(uint32_t (*clock)()) { clockSource = clock; }

uint32_t detail::timerDueForTest(RuntimeTimer* timer) {
  lock(timer->host);
  uint32_t due = timer->due;
  unlock(timer->host);
  return due;
}

void detail::timerClockMovedForTest() {
  std::lock_guard<std::mutex> guard(hostListLock);
  for (TimerHost* host = hosts; host; host = host->next) {
    lock(host);
    recomputeAndWake(host);
    unlock(host);
  }
}

int detail::timerHostCountForTest() {
  std::lock_guard<std::mutex> guard(hostListLock);
  int count = 0;
  for (TimerHost* host = hosts; host; host = host->next) ++count;
  return count;
}

void detail::releaseTimerHostOf(DispatchThread* thread) {
  TimerHost* host = nullptr;
  {
    std::lock_guard<std::mutex> guard(hostListLock);
    for (host = hosts; host && host->thread != thread;) host = host->next;
  }
  if (host) removeHostIfEmpty(host);
}

int TimersInit() {
  if (ServiceRegistry* registry = GetServiceRegistry()) {
    registry->Svc_register(kServiceTimers, 0, &table, nullptr);
  }
  return RT_OK;
}

}  // namespace kvl
