// Keys: opening, creating, deleting with their subtree, enumerating subkeys,
// key information and closing.
#include "keys.h"

#include <ce/utf16.h>

#include <cstring>
#include <iterator>
#include <memory>

namespace ce::registry {
namespace {

constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kKeyExists = "SELECT 1 FROM keys WHERE id = ?1";
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES (?1, ?2, ?3)";
constexpr const char* kSubkeyFrom =
    "SELECT id, name FROM keys WHERE parent = ?1 AND id > ?2 ORDER BY id LIMIT 1 OFFSET ?3";
constexpr const char* kSubkeyBefore =
    "SELECT id, name FROM keys WHERE parent = ?1 AND id < ?2 ORDER BY id DESC LIMIT 1";
constexpr const char* kSubkeyInfo =
    "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1";
constexpr const char* kValueInfo =
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
    "FROM vals WHERE key = ?1";
constexpr const char* kDeleteTreeValues =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
constexpr const char* kDeleteTreeKeys =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM tree)";

constexpr char16_t kClassesPath[] = u"Software\\Classes";

bool isStoredRoot(int64_t id) { return id == kMachineRootId || id == kUserRootId; }

DWORD insertChild(Store& store, int64_t parent, std::u16string_view name, int64_t& id) {
  const std::u16string folded = foldedCopy(name);
  Query insert(store, kInsertKey);
  int rc = insert.bind(1, parent).bindName(2, name).bindName(3, folded).step();
  if (rc != SQLITE_DONE) return statusOf(rc, true);
  id = store.lastInsertId();
  return ERROR_SUCCESS;
}

// Walks `names` down from `parent`, creating what is missing when `create`
// is set. `created` tells whether the last key was made by this walk.
DWORD walk(Store& store, int64_t parent, const std::vector<std::u16string_view>& names, bool create,
           int64_t& id, bool* created = nullptr) {
  if (created) *created = false;
  id = parent;
  for (auto name : names) {
    int64_t child = 0;
    DWORD status = id == kAbsentKeyId ? ERROR_FILE_NOT_FOUND : findChild(store, id, name, child);
    if (status == ERROR_FILE_NOT_FOUND && create) {
      status = insertChild(store, id, name, child);
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    if (status != ERROR_SUCCESS) return status;
    id = child;
  }
  return ERROR_SUCCESS;
}

// What an open or create call found: a root constant to hand back as it is,
// or a row to make a new handle for once the transaction has ended.
struct Opened {
  HKEY root = nullptr;
  int64_t id = 0;
  uint64_t generation = 0;
};

DWORD handOut(const Opened& opened, PHKEY result) {
  if (opened.root) {
    *result = opened.root;
    return ERROR_SUCCESS;
  }
  HANDLE handle = registerHandle(std::make_shared<KeyObject>(opened.id, opened.generation));
  if (!handle) return ERROR_OUTOFMEMORY;
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// The walks of the roots, which have no handle object: one per root and kind
// of children, for the process (used under the store's lock only).
EnumCursor rootCursors[3][2];

std::shared_ptr<EnumCursor> cursorOf(const Store& store, HKEY key, Children children) {
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};
  for (size_t i = 0; i < std::size(roots); ++i) {
    if (key == roots[i])
      return std::shared_ptr<EnumCursor>(std::shared_ptr<void>(),
                                         &rootCursors[i][static_cast<int>(children)]);
  }
  auto object = std::static_pointer_cast<KeyObject>(
      lookupHandle(reinterpret_cast<HANDLE>(key), ObjectKind::RegistryKey));
  if (!object || object->generation() != store.generation()) return nullptr;
  return std::shared_ptr<EnumCursor>(object, &object->cursor(children));
}

DWORD deleteTree(Store& store, int64_t id) {
  store.noteRemoval();
  {
    Query values(store, kDeleteTreeValues);
    int rc = values.bind(1, id).step();
    if (rc != SQLITE_DONE) return statusOf(rc, true);
  }
  Query keys(store, kDeleteTreeKeys);
  int rc = keys.bind(1, id).step();
  if (rc != SQLITE_DONE) return statusOf(rc, true);
  return ERROR_SUCCESS;
}

}  // namespace

bool isRootConstant(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

DWORD findChild(Store& store, int64_t parent, std::u16string_view name, int64_t& id) {
  const std::u16string folded = foldedCopy(name);
  Query find(store, kFindChild);
  int rc = find.bind(1, parent).bindName(2, folded).step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return statusOf(rc, false);
  id = find.integer(0);
  return ERROR_SUCCESS;
}

DWORD splitPath(const char16_t* path, std::vector<std::u16string_view>& names) {
  names.clear();
  if (!path || !*path) return ERROR_SUCCESS;
  std::u16string_view rest(path);
  if (rest.front() == u'\\') return ERROR_INVALID_PARAMETER;
  if (rest.back() == u'\\') rest.remove_suffix(1);
  while (true) {
    size_t end = rest.find(u'\\');
    std::u16string_view name = rest.substr(0, end);
    if (name.empty() || name.size() > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    names.push_back(name);
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ERROR_SUCCESS;
}

DWORD keyRow(const Store& store, HKEY key, int64_t& id) {
  if (key == HKEY_LOCAL_MACHINE) {
    id = kMachineRootId;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CURRENT_USER) {
    id = kUserRootId;
    return ERROR_SUCCESS;
  }
  auto object = std::static_pointer_cast<KeyObject>(
      lookupHandle(reinterpret_cast<HANDLE>(key), ObjectKind::RegistryKey));
  if (!object || object->generation() != store.generation()) return ERROR_INVALID_HANDLE;
  id = object->id();
  return ERROR_SUCCESS;
}

DWORD resolveKey(Store& store, HKEY key, bool createClasses, int64_t& id) {
  if (key == HKEY_CLASSES_ROOT) {
    std::vector<std::u16string_view> names;
    splitPath(kClassesPath, names);
    DWORD status = walk(store, kMachineRootId, names, createClasses, id);
    if (status == ERROR_FILE_NOT_FOUND) {
      id = kAbsentKeyId;
      return ERROR_SUCCESS;
    }
    return status;
  }
  if (DWORD status = keyRow(store, key, id)) return status;
  if (isRootConstant(key)) return ERROR_SUCCESS;  // the roots always exist
  Query exists(store, kKeyExists);
  int rc = exists.bind(1, id).step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return statusOf(rc, false);
  return ERROR_SUCCESS;
}

ChildAt::ChildAt(Store& store, HKEY key, Children children, const char* fromSql,
                 const char* beforeSql)
    : store_(store),
      cursor_(cursorOf(store, key, children)),
      fromSql_(fromSql),
      beforeSql_(beforeSql) {}

int ChildAt::find(int64_t parent, DWORD index) {
  EnumCursor now{store_.connection(), 0, store_.removals(), parent, index, 0};
  if (int rc = store_.dataVersion(now.dataVersion)) return rc;
  const EnumCursor* last = cursor_.get();
  const bool holds = last && last->connection == now.connection &&
                     last->dataVersion == now.dataVersion && last->removals == now.removals &&
                     last->parent == parent;
  if (holds && last->index > 0 && index == last->index - 1) {
    query_.emplace(store_, beforeSql_);
    query_->bind(1, parent).bind(2, last->row);
  } else if (holds && index >= last->index) {
    // From the last row itself (ids are integers), skipping the distance.
    query_.emplace(store_, fromSql_);
    query_->bind(1, parent).bind(2, last->row - 1).bind(3, index - last->index);
  } else {
    query_.emplace(store_, fromSql_);
    query_->bind(1, parent).bind(2, 0).bind(3, index);
  }
  int rc = query_->step();
  if (rc == SQLITE_ROW && cursor_) {
    now.row = query_->integer(0);
    *cursor_ = now;
  }
  return rc;
}

// RegOpenKeyExW and RegCreateKeyExW: a handle to the key at `path` under
// `key`, made with the keys above it when `create` is set (`created` tells
// whether the last one was made).
DWORD openKey(HKEY key, LPCWSTR path, bool create, PHKEY out, bool* created) {
  if (!out) return ERROR_INVALID_PARAMETER;
  if (!key) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string_view> names;
  if (DWORD status = splitPath(path, names)) return status;
  Opened opened;
  auto open = [&](bool writing) {
    return transact(writing, [&](Store& store) -> DWORD {
      int64_t id = 0;
      if (DWORD status = resolveKey(store, key, writing, id)) return status;
      // The roots themselves are always there: opening one gives it back.
      if (names.empty() && isRootConstant(key)) {
        opened.root = key;
        return ERROR_SUCCESS;
      }
      opened.generation = store.generation();
      return walk(store, id, names, writing, opened.id, created);
    });
  };
  // Creating a key that is there already changes nothing: a read finds it
  // without taking the store's write lock.
  DWORD status = open(false);
  if (create && status == ERROR_FILE_NOT_FOUND) status = open(true);
  if (status != ERROR_SUCCESS) return status;
  return handOut(opened, out);
}

}  // namespace ce::registry

namespace ce {
using namespace registry;

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/,
                   PHKEY phkResult) {
  KeepLastError keep;
  return result(openKey(hKey, lpSubKey, false, phkResult, nullptr));
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/,
                     DWORD /*dwOptions*/, REGSAM /*samDesired*/,
                     LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  KeepLastError keep;
  bool created = false;
  if (DWORD status = openKey(hKey, lpSubKey, true, phkResult, &created)) return result(status);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return result(ERROR_SUCCESS);
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  if (!lpSubKey) return result(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string_view> names;
  if (DWORD status = splitPath(lpSubKey, names)) return result(status);
  if (names.empty() && isRootConstant(hKey)) return result(ERROR_ACCESS_DENIED);
  return result(transact(true, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, false, id)) return status;
    if (DWORD status = walk(store, id, names, false, id)) return status;
    if (isStoredRoot(id)) return ERROR_ACCESS_DENIED;
    return deleteTree(store, id);
  }));
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                   LPDWORD /*lpReserved*/, LPWSTR lpClass, LPDWORD lpcchClass,
                   FILETIME* /*lpftLastWriteTime*/) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  if (!lpName || !lpcchName) return result(ERROR_INVALID_PARAMETER);
  return result(transact(false, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, false, id)) return status;
    ChildAt at(store, hKey, Children::Subkeys, kSubkeyFrom, kSubkeyBefore);
    int rc = at.find(id, dwIndex);
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return statusOf(rc, false);
    std::u16string_view name = at.row().name(1);
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.data(), name.size() * sizeof(char16_t));
    lpName[name.size()] = u'\0';
    *lpcchName = static_cast<DWORD>(name.size());
    // Keys have no class on the device.
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = u'\0';
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
  }));
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD /*lpReserved*/,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, FILETIME* /*lpftLastWriteTime*/) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  return result(transact(false, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, false, id)) return status;
    Query subkeys(store, kSubkeyInfo);
    int rc = subkeys.bind(1, id).step();
    if (rc != SQLITE_ROW) return statusOf(rc, false);
    Query values(store, kValueInfo);
    rc = values.bind(1, id).step();
    if (rc != SQLITE_ROW) return statusOf(rc, false);
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = u'\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.integer(0));
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(subkeys.integer(1) / 2);
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(values.integer(0));
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(values.integer(1) / 2);
    if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(values.integer(2));
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    return ERROR_SUCCESS;
  }));
}

LONG RegFlushKey(HKEY hKey) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  // Commits survive a crash of the process as they are made; flushing makes
  // them, and every other key's, survive a crash of the host too.
  return result(transact(false, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, false, id)) return status;
    return statusOf(store.syncLog(), true);
  }));
}

LONG RegCloseKey(HKEY hKey) {
  KeepLastError keep;
  if (isRootConstant(hKey)) return result(ERROR_SUCCESS);
  HANDLE handle = reinterpret_cast<HANDLE>(hKey);
  if (!lookupHandle(handle, ObjectKind::RegistryKey)) return result(ERROR_INVALID_HANDLE);
  return result(CloseHandle(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

}  // namespace ce
