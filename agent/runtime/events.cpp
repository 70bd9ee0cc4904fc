// Runtime events: wait objects without a handle that any thread signals.
#include "agent/runtime/events.h"

#include "agent/runtime/internal.h"

#include <new>

namespace kvl {
namespace {

int Evt_create(DispatchThread* thread, EventCallback callback, void* arg, RuntimeEvent** event) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(RuntimeEvent), &block) != RT_OK) return RT_INVALID;
  auto* object = new (block) RuntimeEvent;
  WaitObjectInit(object, thread);
  WaitObjectSetCallback(object, callback, arg);
  ThreadsTable()->Thrd_addWaitObject(thread, object);
  *event = object;
  return RT_OK;
}

int Evt_destroy(RuntimeEvent** event) {
  RuntimeEvent* object = *event;
  ThreadsTable()->Thrd_removeWaitObject(object->owner, object);
  object->~RuntimeEvent();
  return RuntimeFree(object);
}

int Evt_signal(RuntimeEvent* event) {
  WaitObjectSignal(event);
  ThreadsTable()->Thrd_wake(event->owner);
  return RT_OK;
}

EventService table = {Evt_create, Evt_destroy, Evt_signal};

}  // namespace

EventService* EventsTable() { return &table; }

int EventsInit() {
  if (ServiceRegistry* registry = GetServiceRegistry()) {
    registry->Svc_register(kServiceEvents, 0, &table, nullptr);
  }
  return RT_OK;
}

}  // namespace kvl
