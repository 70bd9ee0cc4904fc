// Events and mutexes shared by the device's processes.
//
// An object lives while any process holds a handle to it. Each process's
// handles are numbers of its connection. A thread that waits registers a
// descriptor of its own (an eventfd) once; when it finds nothing signalled it
// leaves a watch on the objects, and the kernel raises its descriptor when
// one of them may have become signalled, so the thread tries again.
#include "objects.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ce::kernel::server::objects {
namespace {

// Handles one client may hold at once; guards the kernel against a runaway.
constexpr size_t kMaxHandlesPerClient = 1 << 16;
// Also the size of the fixed arrays in acquire, which checks the count against it before filling
// them.
constexpr uint32_t kMaxWaitObjects = 64;

struct Waiter;

// One event or mutex; `type` decides which fields count. For a mutex, `recursion` above 0 means
// owned, and the owner fields mean something only then.
struct KernelObject {
  enum class Type { Event, Mutex } type;
  std::u16string name;  // empty: unnamed
  // Counts handles over all clients, not references: `named` also holds a shared_ptr, so the
  // pointer's own count could not tell when the last handle closes.
  uint32_t openHandles = 0;
  // Events.
  bool manualReset = false;
  bool signalled = false;
  // Mutexes: owned by one thread of one client, taken recursively.
  uint64_t ownerClient = 0;
  uint32_t ownerThread = 0;
  uint32_t recursion = 0;
  bool abandoned = false;  // the last owner died holding it
  // Weak, as is the waiter's list back to its objects, so a watch keeps neither side alive and the
  // two lists form no ownership cycle.
  std::vector<std::weak_ptr<Waiter>> watchers;
};

// A waiting thread of a client.
struct Waiter {
  // Owned: the destructor closes it, so dropping the last shared_ptr to a waiter also ends its
  // descriptor.
  int fd = -1;
  uint32_t waitNumber = 0;
  std::vector<std::weak_ptr<KernelObject>> watching;
  ~Waiter() {
    if (fd >= 0) ::close(fd);
  }
};

// What one connection holds. Handle numbers mean something only within it: the same number in two
// clients may name different objects.
struct ClientObjects {
  std::unordered_map<uint32_t, std::shared_ptr<KernelObject>> handles;
  uint32_t nextHandle = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiters;  // by thread id
};

// Shared by all handlers and without a lock, so requests must be handled one at a time. `all`
// holds raw pointers, valid because dropHandle takes an object out before its last reference goes.
struct State {
  std::map<std::u16string, std::shared_ptr<KernelObject>> named;
  std::unordered_set<KernelObject*> all;
  std::unordered_map<uint64_t, ClientObjects> clients;
};

State& state() {
  static State* instance = new State;  // lives until exit, on purpose
  return *instance;
}

// Raises each watcher's descriptor without giving it the object: woken threads must send Acquire
// again, and for an auto-reset event only the first to do so gets the signal. The list is emptied,
// so a thread that loses must watch again.
void wake(KernelObject& object) {
  for (auto& weak : object.watchers) {
    if (auto waiter = weak.lock()) {
      uint64_t one = 1;
      // An eventfd takes exactly an 8-byte number, added to its count. Only an interrupted write
      // is repeated; other failures end the loop.
      while (::write(waiter->fd, &one, sizeof one) < 0 && errno == EINTR) {}
    }
  }
  object.watchers.clear();
}

// Removes the waiter from each object it watches, so a later signal does not raise it for a wait
// that is over. Entries of waiters already destroyed are swept out on the way.
void unwatch(Waiter& waiter) {
  for (auto& weak : waiter.watching) {
    auto object = weak.lock();
    if (!object) continue;
    std::erase_if(object->watchers, [&](const std::weak_ptr<Waiter>& w) {
      auto locked = w.lock();
      return !locked || locked.get() == &waiter;
    });
  }
  waiter.watching.clear();
}

// Frees the mutex whatever its recursion depth and marks it, so the next owner gets
// WAIT_ABANDONED. The owner is cleared before waking, as the woken threads must find it free.
void abandon(KernelObject& object) {
  object.ownerClient = 0;
  object.ownerThread = 0;
  object.recursion = 0;
  object.abandoned = true;
  wake(object);
}

// Abandons the mutexes owned by a client (and thread, when not 0).
void abandonOwnedBy(uint64_t client, uint32_t thread) {
  for (KernelObject* object : state().all) {
    if (object->type == KernelObject::Type::Mutex && object->recursion > 0 &&
        object->ownerClient == client && (thread == 0 || object->ownerThread == thread))
      abandon(*object);
  }
}

// Gives the client a new number for the object and counts it. Numbers rise from 1 and wrap past
// 0xFFFFFFFF back to 1, skipping 0 and those still in use. The limit checked by roomForHandle
// ensures that a free one exists.
uint32_t addHandle(Client& client, std::shared_ptr<KernelObject> object) {
  ClientObjects& mine = state().clients[client.id];
  uint32_t number;
  do {
    number = mine.nextHandle++;
    if (mine.nextHandle == 0) mine.nextHandle = 1;
  } while (number == 0 || mine.handles.count(number) != 0);
  ++object->openHandles;
  state().all.insert(object.get());
  mine.handles.emplace(number, std::move(object));
  return number;
}

// The caller must keep its own shared_ptr during the call, since the name is still read after the
// object leaves `all`. While other handles remain nothing else changes: an owned mutex stays
// owned.
void dropHandle(const std::shared_ptr<KernelObject>& object) {
  if (--object->openHandles > 0) return;
  // The last handle: the object goes, and with it any signal it held.
  State& s = state();
  s.all.erase(object.get());
  if (!object->name.empty()) s.named.erase(object->name);
}

std::shared_ptr<KernelObject> find(Client& client, uint32_t handle) {
  auto& handles = state().clients[client.id].handles;
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : it->second;
}

bool roomForHandle(Client& client) {
  return state().clients[client.id].handles.size() < kMaxHandlesPerClient;
}

// Create-or-open by name. The answer is the new handle and whether the
// object existed.
DWORD createOrOpen(RequestContext& context, KernelObject::Type type, const KernelObject& fresh,
                   std::shared_ptr<KernelObject>& made) {
  // The callers have read their own fields by now, and a failed read stays failed in the reader,
  // so this one check covers the whole payload.
  std::u16string name = context.in.str(MAX_PATH - 1);
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  // Checked before anything is made; otherwise a new named object could stay in `named` with no
  // handle whose closing would remove it.
  if (!roomForHandle(context.client)) return ERROR_TOO_MANY_OPEN_FILES;
  State& s = state();
  bool existed = false;
  std::shared_ptr<KernelObject> object;
  if (!name.empty()) {
    if (auto it = s.named.find(name); it != s.named.end()) {
      // Events and mutexes share one name space, so a name taken by the other type is refused.
      if (it->second->type != type) return ERROR_INVALID_HANDLE;
      object = it->second;
      existed = true;
    }
  }
  if (!object) {
    object = std::make_shared<KernelObject>(fresh);
    object->type = type;
    object->name = name;
    if (!name.empty()) s.named.emplace(name, object);
  }
  context.out.u32(addHandle(context.client, object));
  context.out.u32(existed ? 1 : 0);
  // Null for an opened object, which tells createMutex not to take ownership. An existing event
  // likewise keeps its own mode and state; `fresh` is ignored.
  made = existed ? nullptr : object;
  return ERROR_SUCCESS;
}

// Takes the object if it can and returns WAIT_TIMEOUT, with nothing changed, if not. An auto-reset
// event loses its signal to the taker, while a manual-reset one stays signalled until ResetEvent.
DWORD tryAcquire(KernelObject& object, uint64_t client, uint32_t thread) {
  if (object.type == KernelObject::Type::Event) {
    if (!object.signalled) return WAIT_TIMEOUT;
    if (!object.manualReset) object.signalled = false;
    return WAIT_OBJECT_0;
  }
  if (object.recursion > 0) {
    if (object.ownerClient != client || object.ownerThread != thread) return WAIT_TIMEOUT;
    // One more would wrap the count to 0 and make an owned mutex look free.
    if (object.recursion == UINT32_MAX) return WAIT_TIMEOUT;
    ++object.recursion;
    return WAIT_OBJECT_0;
  }
  object.ownerClient = client;
  object.ownerThread = thread;
  object.recursion = 1;
  DWORD result = object.abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  // Reported once: after an owner dies, the next one gets WAIT_ABANDONED and the one after that
  // WAIT_OBJECT_0.
  object.abandoned = false;
  return result;
}

}  // namespace

DWORD registerWaiter(RequestContext& context) {
  uint32_t thread = context.in.u32();
  if (!context.in.done() || !isEventFd(context.passedFd)) return ERROR_INVALID_PARAMETER;
  auto waiter = std::make_shared<Waiter>();
  waiter->fd = context.passedFd;
  // The waiter owns the descriptor now. Clearing the field keeps the caller from closing it after
  // the request.
  context.passedFd = -1;
  auto& waiters = state().clients[context.client.id].waiters;
  // A thread that registers again gets a new waiter with no watches; the old one is taken off its
  // objects first.
  if (auto it = waiters.find(thread); it != waiters.end()) unwatch(*it->second);
  waiters[thread] = std::move(waiter);
  return ERROR_SUCCESS;
}

DWORD threadExit(RequestContext& context) {
  uint32_t thread = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  // Mutexes the thread still holds go to other waiters as abandoned, before its own waiter is
  // removed.
  abandonOwnedBy(context.client.id, thread);
  auto& waiters = state().clients[context.client.id].waiters;
  if (auto it = waiters.find(thread); it != waiters.end()) {
    unwatch(*it->second);
    waiters.erase(it);
  }
  return ERROR_SUCCESS;
}

DWORD createEvent(RequestContext& context) {
  KernelObject fresh{};
  fresh.manualReset = context.in.u32() != 0;
  fresh.signalled = context.in.u32() != 0;
  std::shared_ptr<KernelObject> made;
  return createOrOpen(context, KernelObject::Type::Event, fresh, made);
}

DWORD openEvent(RequestContext& context) {
  std::u16string name = context.in.str(MAX_PATH - 1);
  if (!context.in.done() || name.empty()) return ERROR_INVALID_PARAMETER;
  if (!roomForHandle(context.client)) return ERROR_TOO_MANY_OPEN_FILES;
  auto it = state().named.find(name);
  if (it == state().named.end()) return ERROR_FILE_NOT_FOUND;
  if (it->second->type != KernelObject::Type::Event) return ERROR_INVALID_HANDLE;
  context.out.u32(addHandle(context.client, it->second));
  return ERROR_SUCCESS;
}

DWORD createMutex(RequestContext& context) {
  uint32_t thread = context.in.u32();
  bool initialOwner = context.in.u32() != 0;
  KernelObject fresh{};
  std::shared_ptr<KernelObject> made;
  DWORD status = createOrOpen(context, KernelObject::Type::Mutex, fresh, made);
  // Only a mutex this request made is taken: an existing one is opened as
  // it is, as on the device.
  if (status == ERROR_SUCCESS && made && initialOwner) tryAcquire(*made, context.client.id, thread);
  return status;
}

DWORD closeObject(RequestContext& context) {
  uint32_t handle = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto& handles = state().clients[context.client.id].handles;
  auto it = handles.find(handle);
  if (it == handles.end()) return ERROR_INVALID_HANDLE;
  // Moved out before the erase, so the object outlives its map entry and dropHandle can still use
  // it.
  auto object = std::move(it->second);
  handles.erase(it);
  dropHandle(object);
  return ERROR_SUCCESS;
}

DWORD setEvent(RequestContext& context) {
  uint32_t handle = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto object = find(context.client, handle);
  if (!object || object->type != KernelObject::Type::Event) return ERROR_INVALID_HANDLE;
  // Set before waking, so that a woken thread's retry finds the signal. With no watchers it stays
  // for a later Acquire.
  object->signalled = true;
  wake(*object);
  return ERROR_SUCCESS;
}

DWORD resetEvent(RequestContext& context) {
  uint32_t handle = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto object = find(context.client, handle);
  if (!object || object->type != KernelObject::Type::Event) return ERROR_INVALID_HANDLE;
  object->signalled = false;
  return ERROR_SUCCESS;
}

DWORD releaseMutex(RequestContext& context) {
  uint32_t thread = context.in.u32();
  uint32_t handle = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto object = find(context.client, handle);
  if (!object || object->type != KernelObject::Type::Mutex) return ERROR_INVALID_HANDLE;
  if (object->recursion == 0 || object->ownerClient != context.client.id ||
      object->ownerThread != thread)
    return ERROR_NOT_OWNER;
  // Only the outermost release frees the mutex: taken twice, the first release brings 2 to 1 and
  // wakes nobody, the second brings 1 to 0 and wakes the watchers.
  if (--object->recursion == 0) {
    object->ownerClient = 0;
    object->ownerThread = 0;
    wake(*object);
  }
  return ERROR_SUCCESS;
}

DWORD acquire(RequestContext& context) {
  uint32_t thread = context.in.u32();
  uint32_t waitNumber = context.in.u32();
  bool watch = context.in.u32() != 0;
  uint32_t count = context.in.u32();
  if (count == 0 || count > kMaxWaitObjects) return ERROR_INVALID_PARAMETER;
  uint32_t handles[kMaxWaitObjects];
  for (uint32_t i = 0; i < count; ++i) handles[i] = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KernelObject> objects[kMaxWaitObjects];
  // All handles are looked up before any object is tried, so one bad handle fails the request
  // without having taken a signal or a mutex.
  for (uint32_t i = 0; i < count; ++i) {
    objects[i] = find(context.client, handles[i]);
    if (!objects[i]) return ERROR_INVALID_HANDLE;
  }

  for (uint32_t i = 0; i < count; ++i) {
    DWORD result = tryAcquire(*objects[i], context.client.id, thread);
    if (result == WAIT_TIMEOUT) continue;
    // The answer is the position in the request, not the handle: for handles 5 and 9 with only 9
    // signalled, it is 1. Later objects are left untouched.
    context.out.u32(i);
    context.out.u32(result);
    return ERROR_SUCCESS;
  }
  if (watch) {
    auto& waiters = state().clients[context.client.id].waiters;
    auto it = waiters.find(thread);
    // Watching needs a descriptor from RegisterWaiter; a plain try without `watch` does not.
    if (it == waiters.end()) return ERROR_INVALID_PARAMETER;
    Waiter& waiter = *it->second;
    // A new wait (or a new pass of one) replaces the earlier watches.
    if (waiter.waitNumber != waitNumber) {
      unwatch(waiter);
      waiter.waitNumber = waitNumber;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // Both sides are recorded: the object's list serves wake, the waiter's list serves unwatch.
      // Under an unchanged wait number these add to the earlier watches, so one wait can cover
      // several requests.
      objects[i]->watchers.push_back(it->second);
      waiter.watching.push_back(objects[i]);
    }
  }
  context.out.u32(kNoIndex);
  context.out.u32(WAIT_TIMEOUT);
  return ERROR_SUCCESS;
}

// Mutexes are abandoned first, while the client's handles still keep them in `all`, so other
// processes' waiters are woken. Erasing the entry last destroys the waiters and closes their
// descriptors.
void clientGone(Client& client) {
  State& s = state();
  auto it = s.clients.find(client.id);
  abandonOwnedBy(client.id, 0);
  if (it == s.clients.end()) return;
  for (auto& [thread, waiter] : it->second.waiters) unwatch(*waiter);
  for (auto& [number, object] : it->second.handles) dropHandle(object);
  s.clients.erase(it);
}

// Forgets everything without waking anyone or marking mutexes abandoned; clearing the clients also
// closes their waiters' descriptors.
void reset() {
  State& s = state();
  s.named.clear();
  s.all.clear();
  s.clients.clear();
}

}  // namespace ce::kernel::server::objects
