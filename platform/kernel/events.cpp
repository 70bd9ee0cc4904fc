// Events and mutexes: unnamed events live in the process; named events and
// every mutex are kept by the device kernel and reached through handles of
// this process that name them.
#include "internal.h"

#include <string_view>

namespace ce {
namespace kernel::detail {

// Implements events and mutexes in two forms behind one kind of handle. An unnamed event is a flag
// in this process, kept in step with a waitable object; named events and mutexes are handles of
// the device kernel, and each operation on them is a request sent through call. Such a handle is
// stored with the generation of the connection that issued it, so it is not used on a later one.
// Each thread has a ThreadLink that holds its wake descriptor and remembers which connection must
// hear of the thread's end.
LocalEvent::LocalEvent(bool manualReset, bool initialState) : manualReset_(manualReset) {
  if (initialState) set();
}

// signalled_ and ready_ change together under the lock. Setting an event that is already set does
// nothing, so ready_ is raised once for each drain.
void LocalEvent::set() {
  std::lock_guard guard(lock_);
  if (signalled_) return;
  signalled_ = true;
  ready_.raise();
}

void LocalEvent::reset() {
  std::lock_guard guard(lock_);
  if (!signalled_) return;
  signalled_ = false;
  ready_.drain();
}

// The test and the automatic reset happen under one lock, so of several threads that wake for an
// auto-reset event only one gets it.
DWORD LocalEvent::tryAcquire() {
  std::lock_guard guard(lock_);
  if (!signalled_) return WAIT_TIMEOUT;
  if (!manualReset_) {
    signalled_ = false;
    ready_.drain();
  }
  return WAIT_OBJECT_0;
}

namespace {

thread_local std::unique_ptr<ThreadLink> tLink;

// Registers a handle for an object of the kernel; closes the kernel's handle
// again when this process's handle table is full.
HANDLE adopt(ObjectKind kind, uint32_t handle, uint64_t generation) {
  HANDLE local = registerHandle(std::make_shared<KernelObject>(kind, handle, generation));
  if (!local) {
    // The call that closes the kernel's handle may change the last error, so the reason for the
    // failed registration is kept and put back.
    DWORD error = GetLastError();
    MessageWriter out;
    out.u32(handle);
    call(Request::CloseObject, out, generation);
    SetLastError(error);
  }
  return local;
}

// Names of kernel objects: at most MAX_PATH - 1 characters.
bool checkName(LPCWSTR name, std::u16string_view& text) {
  text = name;
  if (text.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Create-or-open of a kernel object; `request` writes the request's fields
// before the name.
HANDLE createKernelObject(Request request, ObjectKind kind, MessageWriter& out,
                          std::u16string_view name) {
  out.str(name);
  // No generation is given, as the request refers to no earlier handle; call may therefore
  // reconnect and send it again if the kernel was lost.
  CallResult r = call(request, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return nullptr;
  }
  MessageReader in(r.payload);
  uint32_t handle = in.u32();
  uint32_t existed = in.u32();
  if (!in.done()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  HANDLE local = adopt(kind, handle, r.generation);
  // Success sets the last error too: it is the caller's only way to tell an object that already
  // existed from a new one.
  if (local) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return local;
}

// A one-handle request that answers nothing but its status.
BOOL simpleRequest(Request request, const KernelObject& object, bool withThread) {
  MessageWriter out;
  if (withThread) out.u32(GetCurrentThreadId());
  out.u32(object.handle());
  CallResult r = call(request, out, object.generation());
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

ThreadLink& threadLink() {
  if (!tLink) tLink = std::make_unique<ThreadLink>();
  return *tLink;
}

// Looks at tLink directly, since threadLink() would create a link for a thread that never used
// one.
void threadEnding() {
  if (tLink) tLink->end();
}

// A usedGeneration of zero means that the kernel has nothing to hear about this thread. Clearing
// both fields makes a second call do nothing and makes a later watching wait register again.
void ThreadLink::end() {
  if (usedGeneration == 0) return;
  MessageWriter out;
  out.u32(GetCurrentThreadId());
  call(Request::ThreadExit, out, usedGeneration);
  usedGeneration = 0;
  registeredGeneration = 0;
}

// Hands the thread's wake descriptor to the kernel once per connection. If the link was registered
// with generation 1 and the object belongs to generation 2, the request is sent again, because the
// new connection has not been given the descriptor.
DWORD ensureRegistered(ThreadLink& link, uint64_t generation) {
  if (link.registeredGeneration == generation) return ERROR_SUCCESS;
  if (!link.wake.valid()) return ERROR_TOO_MANY_OPEN_FILES;
  MessageWriter out;
  out.u32(GetCurrentThreadId());
  CallResult r = call(Request::RegisterWaiter, out, generation, link.wake.fd());
  if (r.status != ERROR_SUCCESS) return r.status;
  link.registeredGeneration = generation;
  link.usedGeneration = generation;
  return ERROR_SUCCESS;
}

// The return value says whether the request worked; index says whether an object was acquired,
// with kNoIndex for none. With watch set, the thread must be registered before the request goes
// out. For a count of 2, a reply index of 0, 1 or kNoIndex is accepted and anything else is
// ERROR_INVALID_DATA.
DWORD acquireKernelObjects(const uint32_t* handles, uint32_t count, uint64_t generation, bool watch,
                           uint32_t& index, DWORD& result) {
  ThreadLink& link = threadLink();
  if (watch) {
    DWORD status = ensureRegistered(link, generation);
    if (status != ERROR_SUCCESS) return status;
  }
  MessageWriter out;
  out.u32(GetCurrentThreadId());
  out.u32(link.waitNumber);
  out.u32(watch ? 1 : 0);
  out.u32(count);
  for (uint32_t i = 0; i < count; ++i) out.u32(handles[i]);
  CallResult r = call(Request::Acquire, out, generation);
  if (r.status != ERROR_SUCCESS) return r.status;
  // A mutex may now be owned by this thread: its end must be reported.
  link.usedGeneration = generation;
  MessageReader in(r.payload);
  index = in.u32();
  result = in.u32();
  if (!in.done() || (index != kNoIndex && index >= count)) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Asks once without watching. A failed request looks the same to the caller as an object that is
// not signalled.
DWORD KernelObject::tryAcquire() {
  uint32_t index = kNoIndex;
  DWORD result = WAIT_TIMEOUT;
  if (acquireKernelObjects(&handle_, 1, generation_, false, index, result) != ERROR_SUCCESS)
    return WAIT_TIMEOUT;
  return index == kNoIndex ? WAIT_TIMEOUT : result;
}

// The descriptor belongs to the calling thread, not to the object: all kernel objects a thread
// waits on share it, so its becoming readable does not tell which one is ready.
int KernelObject::readinessFd() { return threadLink().wake.fd(); }

// The status is ignored. If the connection has been replaced since, call refuses the old
// generation without sending anything.
void KernelObject::onHandleClosed() {
  MessageWriter out;
  out.u32(handle_);
  call(Request::CloseObject, out, generation_);
}

}  // namespace kernel::detail

using kernel::CallResult;
using kernel::MessageReader;
using kernel::MessageWriter;
using kernel::Request;
using kernel::detail::KernelObject;
using kernel::detail::LocalEvent;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (!lpName) {
    auto event = std::make_shared<LocalEvent>(bManualReset != FALSE, bInitialState != FALSE);
    if (!event->valid()) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    HANDLE handle = registerHandle(event);
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  std::u16string_view name;
  if (!kernel::detail::checkName(lpName, name)) return nullptr;
  MessageWriter out;
  out.u32(bManualReset ? 1 : 0);
  out.u32(bInitialState ? 1 : 0);
  return kernel::detail::createKernelObject(Request::CreateEvent, ObjectKind::Event, out, name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string_view name;
  if (!kernel::detail::checkName(lpName, name)) return nullptr;
  MessageWriter out;
  out.str(name);
  CallResult r = kernel::call(Request::OpenEvent, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return nullptr;
  }
  MessageReader in(r.payload);
  uint32_t handle = in.u32();
  if (!in.done()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return kernel::detail::adopt(ObjectKind::Event, handle, r.generation);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  std::u16string_view name;
  if (lpName && !kernel::detail::checkName(lpName, name)) return nullptr;
  MessageWriter out;
  out.u32(GetCurrentThreadId());
  out.u32(bInitialOwner ? 1 : 0);
  HANDLE handle =
      kernel::detail::createKernelObject(Request::CreateMutex, ObjectKind::Mutex, out, name);
  // A thread that owns a mutex from its creation may never wait on it, so the generation is noted
  // here as well; without it, threadEnding would send no report for that thread.
  if (handle && bInitialOwner) {
    auto object = lookupHandleAs<KernelObject>(handle, ObjectKind::Mutex);
    if (object) kernel::detail::threadLink().usedGeneration = object->generation();
  }
  return handle;
}

namespace {

BOOL changeEvent(HANDLE hEvent, bool set) {
  auto object = lookupHandle(hEvent, ObjectKind::Event);
  if (!object) return FALSE;
  // Both forms are registered as ObjectKind::Event, so the cast tells them apart; whatever is not
  // a LocalEvent is taken to be a KernelObject.
  if (auto local = std::dynamic_pointer_cast<LocalEvent>(object)) {
    set ? local->set() : local->reset();
    return TRUE;
  }
  auto named = std::static_pointer_cast<KernelObject>(object);
  return kernel::detail::simpleRequest(set ? Request::SetEvent : Request::ResetEvent, *named,
                                       false);
}

}  // namespace

BOOL SetEvent(HANDLE hEvent) { return changeEvent(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return changeEvent(hEvent, false); }

BOOL ReleaseMutex(HANDLE hMutex) {
  auto object = lookupHandleAs<KernelObject>(hMutex, ObjectKind::Mutex);
  if (!object) return FALSE;
  // Ownership belongs to a thread, so the thread id goes along with the handle, which event
  // requests do not need.
  return kernel::detail::simpleRequest(Request::ReleaseMutex, *object, true);
}

}  // namespace ce
