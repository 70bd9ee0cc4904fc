// Runtime events: wait objects without a handle that any thread signals.
#include "agent/runtime/events.h"

#include "agent/runtime/internal.h"

#include <atomic>
#include <mutex>
#include <new>

namespace kvl {
namespace {

// The caller's RuntimeEvent is the first member. The wait object's callback is
// runEvent, which calls the caller's callback unless the event has been
// destroyed by another thread meanwhile; such an event is freed by its own
// thread, never under a pass that is about to run its callback.
struct EventRecord {
  RuntimeEvent event;
  EventCallback callback;
  void* arg;
  DispatchThread* thread;  // the owning thread (kMainThread resolved)
  std::atomic<bool> destroyed;
  EventRecord* nextDestroyed;  // in the list of events awaiting their thread
};

EventRecord* recordOf(RuntimeEvent* event) { return reinterpret_cast<EventRecord*>(event); }

// Events destroyed by another thread whose own thread has not freed them yet.
std::mutex destroyedLock;
EventRecord* destroyedEvents = nullptr;

// Takes the record off the list; false when it was not on it.
bool takeDestroyed(EventRecord* record) {
  std::lock_guard<std::mutex> guard(destroyedLock);
  for (EventRecord** link = &destroyedEvents; *link != nullptr; link = &(*link)->nextDestroyed) {
    if (*link == record) {
      *link = record->nextDestroyed;
      return true;
    }
  }
  return false;
}

// On the owning thread: unlinks and frees the event.
int release(EventRecord* record) {
  ThreadsTable()->Thrd_removeWaitObject(record->thread, &record->event);
  record->~EventRecord();
  return RuntimeFree(record);
}

void runEvent(void* arg, WaitObject*) {
  auto* record = static_cast<EventRecord*>(arg);
  if (record->destroyed.load()) {
    if (takeDestroyed(record)) release(record);
    return;
  }
  record->callback(record->arg, &record->event);  // may destroy the event
}

int Evt_create(DispatchThread* thread, EventCallback callback, void* arg, RuntimeEvent** event) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(EventRecord), &block) != RT_OK) return RT_INVALID;
  auto* record = new (block) EventRecord{};
  record->callback = callback;
  record->arg = arg;
  record->thread = detail::resolveThread(thread);
  WaitObjectInit(&record->event, thread);
  WaitObjectSetCallback(&record->event, runEvent, record);
  ThreadsTable()->Thrd_addWaitObject(thread, &record->event);
  *event = &record->event;
  return RT_OK;
}

int Evt_destroy(RuntimeEvent** event) {
  EventRecord* record = recordOf(*event);
  if (detail::isCurrentDispatchThread(record->thread)) return release(record);
  // Another thread: the owning thread frees it at its next pass, or when it
  // ends.
  {
    std::lock_guard<std::mutex> guard(destroyedLock);
    record->destroyed = true;
    record->nextDestroyed = destroyedEvents;
    destroyedEvents = record;
  }
  WaitObjectSignal(&record->event);
  ThreadsTable()->Thrd_wake(record->thread);
  return RT_OK;
}

int Evt_signal(RuntimeEvent* event) {
  WaitObjectSignal(event);
  ThreadsTable()->Thrd_wake(event->owner);
  return RT_OK;
}

EventService table = {Evt_create, Evt_destroy, Evt_signal};

}  // namespace

EventService* EventsTable() { return &table; }

void detail::releaseDestroyedEventsOf(DispatchThread* thread) {
  EventRecord* mine = nullptr;
  {
    std::lock_guard<std::mutex> guard(destroyedLock);
    for (EventRecord** link = &destroyedEvents; *link != nullptr;) {
      EventRecord* record = *link;
      if (record->thread != thread) {
        link = &record->nextDestroyed;
        continue;
      }
      *link = record->nextDestroyed;
      record->nextDestroyed = mine;
      mine = record;
    }
  }
  while (mine != nullptr) {
    EventRecord* next = mine->nextDestroyed;
    release(mine);
    mine = next;
  }
}

int EventsInit() {
  if (ServiceRegistry* registry = GetServiceRegistry()) {
    registry->Svc_register(kServiceEvents, 0, &table, nullptr);
  }
  return RT_OK;
}

}  // namespace kvl
