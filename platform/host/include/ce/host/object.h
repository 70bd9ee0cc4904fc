// The handle table behind HANDLE: every object of the layer that a handle can
// name derives from Object. Areas of the layer register their objects here and
// look them up by handle with their expected kind, so a handle of the wrong
// kind, a closed handle or a made-up value is refused cleanly.
#pragma once

#include <ce/base.h>

#include <memory>

namespace ce {

enum class ObjectKind {
  File,
  FindSearch,
  Event,
  Mutex,
  Semaphore,
  Thread,
  Process,
  Module,
  RegistryKey,
  Other,
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  virtual ObjectKind kind() const = 0;
  // Called when a handle to the object is closed (before the table lets go of
  // it); objects that track their open handles (named kernel objects) use it.
  virtual void onHandleClosed() {}
};

// Registers an object and returns a fresh handle for it. The value is never
// null and never INVALID_HANDLE_VALUE. Returns null when the table is full.
HANDLE registerHandle(std::shared_ptr<Object> object);

// The object behind a handle, or null (with ERROR_INVALID_HANDLE set) when the
// handle is unknown or names an object of another kind.
std::shared_ptr<Object> lookupHandle(HANDLE handle);
std::shared_ptr<Object> lookupHandle(HANDLE handle, ObjectKind kind);

template <typename T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(lookupHandle(handle, kind));
}

}  // namespace ce
