// Key references inside the area: handle objects, the roots, subkey paths and
// the look-ups every call shares. Internal to the area.
#pragma once

#include "store.h"

#include <ce/host/object.h>
#include <ce/registry.h>

#include <string_view>
#include <vector>

namespace ce::registry {

// An open key: the row it names, on the device it was opened on.
class KeyObject : public Object {
 public:
  KeyObject(int64_t id, uint64_t generation) : id_(id), generation_(generation) {}
  ObjectKind kind() const override { return ObjectKind::RegistryKey; }
  int64_t id() const { return id_; }
  uint64_t generation() const { return generation_; }

 private:
  int64_t id_;
  uint64_t generation_;
};

bool isRootConstant(HKEY key);

// The row a key reference names. A handle whose key was deleted gives
// ERROR_KEY_DELETED; one from another device or not a key ERROR_INVALID_HANDLE.
// HKEY_CLASSES_ROOT resolves to "Software\Classes" under the machine root;
// while that key is absent it resolves to kAbsentKeyId, or is created again
// when `createClasses` is set (for writes).
DWORD resolveKey(Store& store, HKEY key, bool createClasses, int64_t& id);

// As resolveKey for HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and handles, but
// without asking the store whether a handle's key still exists: for a caller
// that can tell from its own look-up. Not for HKEY_CLASSES_ROOT.
DWORD keyRow(const Store& store, HKEY key, int64_t& id);

// Splits a subkey path at '\'. A null or empty path has no names; one
// trailing '\' is allowed. Gives ERROR_INVALID_PARAMETER for a leading '\',
// an empty name between two separators or a name longer than REG_MAX_KEY_NAME.
DWORD splitPath(const char16_t* path, std::vector<std::u16string_view>& names);

// The child of `parent` with the name (without regard to case):
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or a store failure.
DWORD findChild(Store& store, int64_t parent, std::u16string_view name, int64_t& id);

// Keeps the thread's last error across a call that may set it: registry
// calls report through their result only.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD saved_;
};

inline LONG result(DWORD status) { return static_cast<LONG>(status); }

}  // namespace ce::registry
