// Objects a thread can wait for (events, mutexes, threads, processes, and the
// message queue for the message-aware wait). A wait tries each object in
// index order without blocking and, when none is signalled, sleeps on the
// objects' readiness descriptors until one may have changed, then tries again.
#pragma once

#include <ce/object.h>

namespace ce {

class Waitable : public Object {
 public:
  // Tries to satisfy a wait at once: consumes an auto-reset signal, takes a
  // mutex for the calling thread. Returns WAIT_OBJECT_0, WAIT_ABANDONED (a
  // mutex whose owner died) or WAIT_TIMEOUT when the object is not signalled.
  virtual DWORD tryAcquire() = 0;

  // A descriptor that polls readable whenever the object may be signalled
  // (spurious wake-ups are allowed: the waiter tries again), or -1 when the
  // object has no descriptor and must be polled by its own means (the named
  // objects of the device kernel, which wake their waiters through the
  // thread's kernel connection).
  virtual int readinessFd() = 0;
};

}  // namespace ce
