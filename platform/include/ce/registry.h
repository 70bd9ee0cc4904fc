// The device registry: keys holding named, typed values under the roots
// HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT (a view of
// HKEY_LOCAL_MACHINE "Software\Classes"). One store per device, shared by every
// process of the device; every write is one transaction, so a process that
// dies mid-write loses no committed value and leaves no half-written one.
//
// Key and value names keep their case and compare without it (the layer's
// fixed case table). Calls return the platform's status codes; they do not
// change the thread's last error.
#pragma once

#include <ce/base.h>

namespace ce {

// Opaque key reference: a root constant or a handle from the handle table
// (ObjectKind::RegistryKey), closed with RegCloseKey (CloseHandle works too).
struct OpaqueKey;
using HKEY = OpaqueKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

// The roots, with the values the device gives them (sign-extended, so they
// never collide with a handle of the table).
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// RegCreateKeyExW's disposition.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Options and access rights. The device ignores both: every open key may be
// read and written, and an access of 0 still opens.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// The device's name limits, in characters without the terminator: one key
// name (a component of a subkey path) and one value name.
constexpr DWORD REG_MAX_KEY_NAME = 255;
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// Result codes (LONG) are the status codes of ce/base.h: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND (no such key or value), ERROR_ACCESS_DENIED (deleting a
// root), ERROR_INVALID_HANDLE, ERROR_OUTOFMEMORY, ERROR_INVALID_PARAMETER
// (null where a pointer is needed, a name over the limits, an empty path
// component), ERROR_MORE_DATA (buffer too short), ERROR_NO_MORE_ITEMS (index
// past the end), ERROR_KEY_DELETED (the handle's key was deleted). A store
// that cannot be used gives ERROR_CANTOPEN (no device, or the file cannot be
// opened), ERROR_CANTREAD, ERROR_CANTWRITE or ERROR_BADDB.

// Opens an existing key; never creates. A null or empty subkey opens the key
// itself again (a root gives its constant back). ulOptions and samDesired are
// ignored.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);

// Opens a key, creating it and any missing keys on its path in one
// transaction. lpdwDisposition (optional) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. Class, options, access and security are ignored.
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);

// Reads a value (a null or empty name is the key's default value). lpType,
// lpData and lpcbData are each optional, but lpData needs lpcbData. With a null
// lpData, *lpcbData receives the size; with a buffer too short, the call gives
// ERROR_MORE_DATA and *lpcbData the size needed. The bytes come back exactly
// as they were written (a REG_SZ keeps or lacks its terminator as written).
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);

// Writes a value, replacing one of the same name (whose place in the
// enumeration order is kept; the stored name keeps its first spelling).
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key with its whole subtree. Handles still open on a deleted key
// give ERROR_KEY_DELETED from then on. A root cannot be deleted.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// Enumerate subkeys and values by index, in an order that stays the same while
// the key is unchanged (creation order). On entry *lpcchName counts the
// buffer's characters with room for the terminator; on success it receives the
// name's length without it. A name that does not fit gives ERROR_MORE_DATA
// and leaves *lpcchName as it was. RegEnumValueW reads the data as
// RegQueryValueExW does: a short data buffer gives ERROR_MORE_DATA with the
// size needed in *lpcbData (the name and type are still returned). An index
// past the end gives ERROR_NO_MORE_ITEMS. Classes are empty; last-write
// times are not kept (lpftLastWriteTime is ignored).
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts and maxima of a key: subkeys, the longest subkey name (characters,
// without terminator), values, the longest value name (characters, without
// terminator) and the largest value data (bytes). Every output is optional.
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Makes every committed write durable on the device's storage.
LONG RegFlushKey(HKEY hKey);

// Closes a key handle; a root constant is accepted and stays usable.
LONG RegCloseKey(HKEY hKey);

// --- Fault hooks for tests -------------------------------------------------------

namespace faults {

enum class RegistryFault {
  Fail,  // the call fails there with ERROR_CANTWRITE, as on a full store
  Kill,  // the process ends there at once (SIGKILL), as in a crash
};

// Stops a write part-way: right after the `count`-th statement that changes
// the store, counted over this process's registry calls from now on, the
// fault strikes, between that statement and the call's next one. 0 clears.
void setRegistryWriteFault(unsigned count, RegistryFault fault);

}  // namespace faults

}  // namespace ce
