// Runtime events (KVLEVT) and timers (KVLTMR): the runtime's ways of running
// work on a chosen dispatcher thread. An event runs its callback once per
// burst of signals; a timer runs its callback periodically, one period after
// the previous callback returned.
#pragma once

#include "agent/runtime/threads.h"

#include <cstdint>

namespace kvl {

// An event is a wait object without a handle, allocated from pool 1.
using RuntimeEvent = WaitObject;
using EventCallback = WaitCallback;  // callback(arg, event)

struct EventService {
  // The event is created idle on `thread` (kMainThread for the main one).
  int (*Evt_create)(DispatchThread* thread, EventCallback callback, void* arg,
                    RuntimeEvent** event);
  // Unlinks and frees the event; RT_NO_MEMORY when the free fails. *event is
  // left as it was. From another thread than the event's, the event's own
  // thread frees it at its next pass (or as it ends), and its callback is not
  // started any more.
  int (*Evt_destroy)(RuntimeEvent** event);
  // Marks the event pending and wakes its thread.
  int (*Evt_signal)(RuntimeEvent* event);
};

struct RuntimeTimer;
using TimerCallback = void (*)(void* arg, RuntimeTimer* timer);

constexpr uint32_t kTimerArmed = 0;
constexpr uint32_t kTimerIdle = 1;
constexpr uint32_t kTimerExpired = 2;
constexpr uint32_t kTimerFiring = 3;

struct TimerService {
  // A new idle timer; RT_INVALID when &timer is null or anything cannot be made.
  int (*Tmr_create)(DispatchThread* thread, uint32_t periodMs, void* arg, TimerCallback callback,
                    RuntimeTimer** timer);
  // Clears *timer. A timer whose callback runs is freed once it returns; a
  // host that loses its last timer is freed on its own thread.
  int (*Tmr_destroy)(RuntimeTimer** timer);
  int (*Tmr_enable)(RuntimeTimer* timer, int on);
  int (*Tmr_setPeriod)(RuntimeTimer* timer, uint32_t periodMs);
};

// Register "KVLEVT" and "KVLTMR" when the registry exists.
int EventsInit();
int TimersInit();

EventService* EventsTable();
TimerService* TimersTable();

// The state of a timer (kTimerArmed ...), for tests and diagnostics.
uint32_t TimerState(RuntimeTimer* timer);

}  // namespace kvl
