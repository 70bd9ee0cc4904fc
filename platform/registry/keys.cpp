// Keys: opening, creating, deleting with their subtree, enumerating subkeys,
// key information and closing.
#include "keys.h"

#include <ce/utf16.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

namespace ce::registry {
namespace {

constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kKeyExists = "SELECT 1 FROM keys WHERE id = ?1";
constexpr const char* kParentOf = "SELECT parent FROM keys WHERE id = ?1";
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES (?1, ?2, ?3)";
// Keys have no type or data: a walk of subkeys reads them as none.
constexpr const char* kSubkeyFrom =
    "SELECT id, name, 0, x'' FROM keys WHERE parent = ?1 AND id > ?2 ORDER BY id LIMIT ?4 "
    "OFFSET ?3";
constexpr const char* kSubkeyBefore =
    "SELECT id, name, 0, x'' FROM keys WHERE parent = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3";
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
// of children, for the process (used under the store's lock only; kept to
// the process's end, as the store is).
EnumCursor& rootCursor(size_t root, Children children) {
  static auto* cursors = new EnumCursor[3][2];
  return cursors[root][static_cast<int>(children)];
}

std::shared_ptr<EnumCursor> cursorOf(const Store& store, HKEY key, Children children) {
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};
  for (size_t i = 0; i < std::size(roots); ++i) {
    if (key == roots[i])
      return std::shared_ptr<EnumCursor>(std::shared_ptr<void>(), &rootCursor(i, children));
  }
  auto object = std::static_pointer_cast<KeyObject>(
      lookupHandle(reinterpret_cast<HANDLE>(key), ObjectKind::RegistryKey));
  if (!object || object->generation() != store.generation()) return nullptr;
  return std::shared_ptr<EnumCursor>(object, &object->cursor(children));
}

DWORD deleteTree(Store& store, int64_t id) {
  {
    // Walks of the parent's subkeys stay where they stood unless this one
    // lay below them; the keys under it go with it, and their handles with
    // them.
    Query parent(store, kParentOf);
    int rc = parent.bind(1, id).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return statusOf(rc, true);
    store.noteRemoval(parent.integer(0), false, id);
  }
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

namespace {

// Read ahead at most this many children, and stop once their names and data
// pass this many bytes.
constexpr unsigned kMostReadAhead = 256;
constexpr size_t kReadAheadBytes = 64 * 1024;

// The handle's children read ahead, when `index` is among them and they
// still hold: no SQL but the store's data version.
DWORD readAheadChild(Store& store, EnumCursor& cursor, DWORD index, const Child*& found) {
  found = nullptr;
  if (index < cursor.first || index - cursor.first >= cursor.ahead.size()) return ERROR_SUCCESS;
  if (cursor.connection != store.connection() || cursor.writes != store.writes())
    return ERROR_SUCCESS;
  int64_t version = 0;
  if (int rc = store.dataVersion(version)) return statusOf(rc, false);
  if (version != cursor.dataVersion) return ERROR_SUCCESS;
  found = &cursor.ahead[index - cursor.first];
  cursor.index = index;
  cursor.row = found->id;
  return ERROR_SUCCESS;
}

// Finds child `index` of row `parent` in the current transaction, stepping
// from the cursor where it holds, and keeps the position and the children
// read ahead in the cursor. `found` points into the cursor.
DWORD seekChild(Store& store, EnumCursor& cursor, int64_t parent, Children children, DWORD index,
                const char* fromSql, const char* beforeSql, const Child*& found) {
  found = nullptr;
  EnumCursor now;
  now.connection = store.connection();
  now.removals = store.removals();
  now.writes = store.writes();
  now.parent = parent;
  now.index = index;
  if (int rc = store.dataVersion(now.dataVersion)) return statusOf(rc, false);
  const bool holds =
      cursor.connection == now.connection && cursor.dataVersion == now.dataVersion &&
      cursor.parent == parent &&
      store.keptBelow(cursor.removals, parent, children == Children::Values, cursor.row);
  const bool backwards = holds && cursor.index > 0 && index == cursor.index - 1;
  // A walk one step on reads ahead: more while it used up what was read
  // ahead for it, fewer while this process's writes made that go unused.
  now.readAhead = 0;
  if (backwards || (holds && index == cursor.index + 1)) {
    now.readAhead = cursor.writes == now.writes
                        ? std::clamp(cursor.readAhead * 2, 4u, kMostReadAhead)
                        : cursor.readAhead / 2;
  }
  const int64_t most = int64_t{now.readAhead} + 1;
  std::optional<Query> query;
  if (backwards) {
    query.emplace(store, beforeSql);
    query->bind(1, parent).bind(2, cursor.row).bind(3, most);
  } else if (holds && index >= cursor.index) {
    // From the cursor's row itself (ids are integers), skipping the distance.
    query.emplace(store, fromSql);
    query->bind(1, parent).bind(2, cursor.row - 1).bind(3, index - cursor.index).bind(4, most);
  } else {
    query.emplace(store, fromSql);
    query->bind(1, parent).bind(2, 0).bind(3, index).bind(4, most);
  }
  size_t bytes = 0;
  int rc = SQLITE_ROW;
  while (bytes <= kReadAheadBytes && (rc = query->step()) == SQLITE_ROW) {
    Child child;
    child.id = query->integer(0);
    child.name = query->name(1);
    child.type = static_cast<DWORD>(query->integer(2));
    const auto* data = static_cast<const BYTE*>(query->bytes(3));
    child.data.assign(data, data + query->size(3));
    bytes += child.name.size() * sizeof(char16_t) + child.data.size();
    now.ahead.push_back(std::move(child));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return statusOf(rc, false);
  if (now.ahead.empty()) return ERROR_NO_MORE_ITEMS;
  // Kept in index order: a backward walk read them from `index` down.
  if (backwards) std::reverse(now.ahead.begin(), now.ahead.end());
  now.first = backwards ? index + 1 - static_cast<DWORD>(now.ahead.size()) : index;
  now.row = now.ahead[index - now.first].id;
  cursor = std::move(now);
  found = &cursor.ahead[index - cursor.first];
  return ERROR_SUCCESS;
}

}  // namespace

DWORD childAt(HKEY key, Children children, DWORD index, const char* fromSql, const char* beforeSql,
              DWORD (*visit)(const Child&, void*), void* context) {
  // Children read ahead need no snapshot: the data version read by its own
  // statement tells that nothing changed since they were read.
  bool answered = false;
  DWORD status = transact(Access::ReadStatements, [&](Store& store) -> DWORD {
    std::shared_ptr<EnumCursor> cursor = cursorOf(store, key, children);
    if (!cursor) return ERROR_SUCCESS;
    const Child* found = nullptr;
    if (DWORD status = readAheadChild(store, *cursor, index, found)) return status;
    if (!found) return ERROR_SUCCESS;
    answered = true;
    return visit(*found, context);
  });
  if (answered || status != ERROR_SUCCESS) return status;
  return transact(Access::Read, [&](Store& store) -> DWORD {
    int64_t parent = 0;
    if (DWORD status = resolveKey(store, key, false, parent)) return status;
    std::shared_ptr<EnumCursor> cursor = cursorOf(store, key, children);
    EnumCursor unkept;  // a handle that was closed meanwhile
    const Child* found = nullptr;
    if (DWORD status = seekChild(store, cursor ? *cursor : unkept, parent, children, index, fromSql,
                                 beforeSql, found))
      return status;
    return visit(*found, context);
  });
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
  return result(childAt(hKey, Children::Subkeys, dwIndex, kSubkeyFrom, kSubkeyBefore,
                        [&](const Child& child) -> DWORD {
                          const std::u16string& name = child.name;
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
