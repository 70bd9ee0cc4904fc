// Objects a thread can wait for (events, mutexes, threads, processes, and the
// message queue for the message-aware wait). A wait tries each object in
// index order without blocking and, when none is signalled, sleeps on the
// objects' readiness descriptors until one may have changed, then tries again.
#pragma once

#include <ce/host/object.h>

namespace ce {

class Waitable : public Object {
 public:
  // Tries to satisfy a wait at once: consumes an auto-reset signal, takes a
  // mutex for the calling thread. Returns WAIT_OBJECT_0, WAIT_ABANDONED (a
  // mutex whose owner died) or WAIT_TIMEOUT when the object is not signalled.
  virtual DWORD tryAcquire() = 0;

  // A descriptor that polls readable whenever the object may be signalled
  // (spurious wake-ups are allowed: the waiter tries again). The named
  // objects of the device kernel give the waiting thread's own wake-up
  // descriptor, which the kernel raises for the objects that thread watches.
  // -1 means no descriptor: the wait then tries the object again at short
  // intervals.
  virtual int readinessFd() = 0;
};

}  // namespace ce
