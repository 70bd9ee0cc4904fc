// What the kernel area's files share inside the process: the objects behind
// thread, event and mutex handles, and each thread's link to the device kernel.
#pragma once

#include <ce/kernel.h>
#include "protocol/client.h"
#include <ce/host/waitable.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace ce::kernel::detail {

// A descriptor that polls readable while its count is not zero.
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise();  // makes it readable
  void drain();  // makes it not readable

 private:
  int fd_;
};

// A thread of the process: started by CreateThread, or a thread that was
// already running (the main thread) when it first asks for its own object.
class Thread : public Waitable {
 public:
  ObjectKind kind() const override { return ObjectKind::Thread; }
  DWORD tryAcquire() override { return finished_.load() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  int readinessFd() override { return done_.fd(); }

  bool valid() const { return done_.valid(); }
  bool finished() const { return finished_.load(); }
  DWORD exitCode() const { return finished_.load() ? exitCode_.load() : STILL_ACTIVE; }
  DWORD id() const { return id_.load(); }

  void setId(DWORD id);
  DWORD waitForId() const;
  void setPendingExitCode(DWORD code) { pendingExitCode_.store(code); }
  void finish();

 private:
  std::atomic<DWORD> id_{0};
  std::atomic<DWORD> pendingExitCode_{0};
  std::atomic<DWORD> exitCode_{0};
  std::atomic<bool> finished_{false};
  EventFd done_;
};

// The calling thread's object.
std::shared_ptr<Thread> currentThread();

// An event private to the process.
class LocalEvent : public Waitable {
 public:
  LocalEvent(bool manualReset, bool initialState);
  ObjectKind kind() const override { return ObjectKind::Event; }
  DWORD tryAcquire() override;
  int readinessFd() override { return ready_.fd(); }
  bool valid() const { return ready_.valid(); }
  void set();
  void reset();

 private:
  std::mutex lock_;
  const bool manualReset_;
  bool signalled_ = false;
  EventFd ready_;  // readable exactly while signalled
};

// A handle of this process to an event or mutex kept by the device kernel.
class KernelObject : public Waitable {
 public:
  KernelObject(ObjectKind kind, uint32_t handle, uint64_t generation)
      : kind_(kind), handle_(handle), generation_(generation) {}
  ObjectKind kind() const override { return kind_; }
  DWORD tryAcquire() override;
  // Kernel objects wake their waiters through the waiting thread's own
  // descriptor, which the kernel raises when a watched object changes.
  int readinessFd() override;
  void onHandleClosed() override;

  uint32_t handle() const { return handle_; }
  uint64_t generation() const { return generation_; }

 private:
  const ObjectKind kind_;
  const uint32_t handle_;
  const uint64_t generation_;
};

// A thread's link to the device kernel: the descriptor the kernel raises to
// wake it, registered once per connection, and the number of its current
// wait. When the thread ends, the kernel is told, so mutexes it still owns
// become abandoned.
struct ThreadLink {
  EventFd wake;
  uint64_t registeredGeneration = 0;
  uint64_t usedGeneration = 0;  // the connection the thread last used
  uint32_t waitNumber = 0;
  // Tells the kernel the thread ends (once).
  void end();
  ~ThreadLink() { end(); }
};

ThreadLink& threadLink();
// Called as a thread started by CreateThread ends, before its handle is
// signalled.
void threadEnding();
// Registers the thread's wake descriptor with the connection `generation`.
DWORD ensureRegistered(ThreadLink& link, uint64_t generation);

// Tries kernel objects of one connection in order and, when none is
// signalled and `watch` is set, asks to be woken when any may be. Returns
// ERROR_SUCCESS with `index` (kNoIndex when none) and `result`.
DWORD acquireKernelObjects(const uint32_t* handles, uint32_t count, uint64_t generation, bool watch,
                           uint32_t& index, DWORD& result);

// Current host monotonic time in nanoseconds.
int64_t monotonicNow();

}  // namespace ce::kernel::detail
