// Key references inside the area: handle objects, the roots, subkey paths and
// the look-ups every call shares. Internal to the area.
#pragma once

#include "store.h"

#include <ce/host/object.h>
#include <ce/registry.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ce::registry {

// The children of a key that a walk by index goes through.
enum class Children { Subkeys, Values };

// A key's child as a walk by index finds it: its row, its name, and for a
// value its type and data.
struct Child {
  int64_t id = 0;
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Where the last walk by index through a handle stood among its key's
// children: the index, the row it named, and the store as it was then; with
// the children next to it in the walk's direction, read ahead.
//
// Ids are never reused and a new row takes an id above every earlier one, so
// adding children moves no child already counted; only a removal can, and
// only of a child below the position's row. The position therefore holds
// while this process has removed no child of the key below that row and no
// other process has committed anything since (the snapshot's data version),
// and the next or previous index is one step from its row instead of a count
// from the first child. The children read ahead hold while this process has
// written nothing at all either (a rewrite keeps a value's row).
struct EnumCursor {
  uint64_t connection = 0;
  int64_t dataVersion = 0;
  uint64_t removals = 0;
  uint64_t writes = 0;
  int64_t parent = kAbsentKeyId;
  DWORD index = 0;
  int64_t row = 0;
  // Children `first`, `first` + 1 ... as of the same state, and how many
  // the next read ahead takes: more while walks use them up, fewer while
  // writes of this process make them go unused.
  DWORD first = 0;
  std::vector<Child> ahead;
  unsigned readAhead = 0;
};

// An open key: the row it names, on the device it was opened on, and where
// the last walks of its subkeys and values through this handle stood (used
// under the store's lock only).
class KeyObject : public Object {
 public:
  KeyObject(int64_t id, uint64_t generation) : id_(id), generation_(generation) {}
  ObjectKind kind() const override { return ObjectKind::RegistryKey; }
  int64_t id() const { return id_; }
  uint64_t generation() const { return generation_; }
  EnumCursor& cursor(Children children) { return cursors_[static_cast<int>(children)]; }

 private:
  int64_t id_;
  uint64_t generation_;
  EnumCursor cursors_[2];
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

// Hands `visit` child `index` (in id order) of `key` and returns what it
// returns; or ERROR_NO_MORE_ITEMS past the last child, or a failure. Steps
// from where the handle's last walk stood when that still holds (see
// EnumCursor), else counts from the first child. `fromSql` lists the children
// of key ?1 with ids above ?2 in id order, skipping ?3 and giving at most ?4;
// `beforeSql` those with ids below ?2 from the last, at most ?3. Both give
// the id, name, type and data of each.
DWORD childAt(HKEY key, Children children, DWORD index, const char* fromSql, const char* beforeSql,
              DWORD (*visit)(const Child&, void*), void* context);

template <typename Visit>
DWORD childAt(HKEY key, Children children, DWORD index, const char* fromSql, const char* beforeSql,
              Visit&& visit) {
  using Function = std::remove_reference_t<Visit>;
  return childAt(
      key, children, index, fromSql, beforeSql,
      [](const Child& child, void* context) { return (*static_cast<Function*>(context))(child); },
      &visit);
}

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
