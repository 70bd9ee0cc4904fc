// Values: reading, writing, deleting and enumerating the named, typed values
// of a key. Data is kept as the bytes the writer gave, whatever the type.
#include "keys.h"

#include <ce/utf16.h>

#include <cstring>

namespace ce::registry {
namespace {

constexpr const char* kFindValue = "SELECT type, data, id FROM vals WHERE key = ?1 AND folded = ?2";
constexpr const char* kSetValue =
    "INSERT INTO vals(key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND folded = ?2";
constexpr const char* kValueFrom =
    "SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT ?4 "
    "OFFSET ?3";
constexpr const char* kValueBefore =
    "SELECT id, name, type, data FROM vals WHERE key = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3";

// A null name is the key's default value (the empty name). Names longer than
// the device allows are refused.
DWORD valueName(LPCWSTR name, std::u16string_view& out) {
  if (!name) {
    out = {};
    return ERROR_SUCCESS;
  }
  size_t length = wideLength(name, size_t{REG_MAX_VALUE_NAME} + 1);
  if (length > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  out = std::u16string_view(name, length);
  return ERROR_SUCCESS;
}

// Hands out a value's data as the device does: the size alone for a null
// buffer, ERROR_MORE_DATA and the size needed for a short one.
DWORD copyData(const void* stored, size_t bytes, LPBYTE data, LPDWORD size) {
  if (bytes > UINT32_MAX) return ERROR_OUTOFMEMORY;
  if (data) {
    if (*size < bytes) {
      *size = static_cast<DWORD>(bytes);
      return ERROR_MORE_DATA;
    }
    if (bytes) std::memcpy(data, stored, bytes);
  }
  if (size) *size = static_cast<DWORD>(bytes);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace ce::registry

namespace ce {
using namespace registry;

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  if (lpData && !lpcbData) return result(ERROR_INVALID_PARAMETER);
  std::u16string_view name;
  if (DWORD status = valueName(lpValueName, name)) return result(status);
  const std::u16string folded = foldedCopy(name);
  auto read = [&](Store& store, int64_t id) -> DWORD {
    Query find(store, kFindValue);
    int rc = find.bind(1, id).bindName(2, folded).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return statusOf(rc, false);
    if (lpType) *lpType = static_cast<DWORD>(find.integer(0));
    return copyData(find.bytes(1), find.size(1), lpData, lpcbData);
  };
  // HKEY_CLASSES_ROOT is found by a walk, read in one transaction with the
  // value.
  if (hKey == HKEY_CLASSES_ROOT) {
    return result(transact(Access::Read, [&](Store& store) -> DWORD {
      int64_t id = 0;
      if (DWORD status = resolveKey(store, hKey, false, id)) return status;
      return read(store, id);
    }));
  }
  // Any other key: the value's look-up alone. A value found proves its key
  // was there (deleting a key deletes its values in the same transaction);
  // only a miss asks whether the key still is. Ids are never reused and a
  // handle's key existed when it was opened, so a key there now was there at
  // the look-up, and one gone now is reported gone.
  return result(transact(Access::ReadStatements, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = keyRow(store, hKey, id)) return status;
    DWORD status = read(store, id);
    if (status != ERROR_FILE_NOT_FOUND) return status;
    if (DWORD keyStatus = resolveKey(store, hKey, false, id)) return keyStatus;
    return ERROR_FILE_NOT_FOUND;
  }));
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  if (!lpData && cbData != 0) return result(ERROR_INVALID_PARAMETER);
  std::u16string_view name;
  if (DWORD status = valueName(lpValueName, name)) return result(status);
  const std::u16string folded = foldedCopy(name);
  return result(transact(true, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, true, id)) return status;
    Query set(store, kSetValue);
    int rc = set.bind(1, id)
                 .bindName(2, name)
                 .bindName(3, folded)
                 .bind(4, dwType)
                 .bindBytes(5, lpData, cbData)
                 .step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : statusOf(rc, true);
  }));
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  std::u16string_view name;
  if (DWORD status = valueName(lpValueName, name)) return result(status);
  const std::u16string folded = foldedCopy(name);
  return result(transact(true, [&](Store& store) -> DWORD {
    int64_t id = 0;
    if (DWORD status = resolveKey(store, hKey, false, id)) return status;
    {
      // Walks of the key's values stay where they stood unless this one lay
      // below them.
      Query find(store, kFindValue);
      int rc = find.bind(1, id).bindName(2, folded).step();
      if (rc == SQLITE_ROW)
        store.noteRemoval(id, true, find.integer(2));
      else if (rc != SQLITE_DONE)
        return statusOf(rc, true);
    }
    Query remove(store, kDeleteValue);
    int rc = remove.bind(1, id).bindName(2, folded).step();
    if (rc != SQLITE_DONE) return statusOf(rc, true);
    return sqlite3_changes(store.db()) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }));
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  KeepLastError keep;
  if (!hKey) return result(ERROR_INVALID_HANDLE);
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
    return result(ERROR_INVALID_PARAMETER);
  return result(childAt(hKey, Children::Values, dwIndex, kValueFrom, kValueBefore,
                        [&](const Child& child) -> DWORD {
                          const std::u16string& name = child.name;
                          if (*lpcchValueName < name.size() + 1) return ERROR_MORE_DATA;
                          if (!name.empty())
                            std::memcpy(lpValueName, name.data(), name.size() * sizeof(char16_t));
                          lpValueName[name.size()] = u'\0';
                          *lpcchValueName = static_cast<DWORD>(name.size());
                          if (lpType) *lpType = child.type;
                          return copyData(child.data.data(), child.data.size(), lpData, lpcbData);
                        }));
}

}  // namespace ce
