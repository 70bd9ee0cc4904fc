// The device file system: files, folders and searches on device paths
// ("\Application Data\Korvel\x.txt"), plus C-runtime streams on device paths
// for the libraries that use the C runtime.
//
// Paths go through ce::device::resolvePath: "\" separators, names compared
// without case and created with the case given, MAX_PATH limits on the device
// path, relative paths against the process's current folder. Every call sets
// the thread's last error on failure. File and search objects live in the
// handle table (ObjectKind::File, ObjectKind::FindSearch).
//
// Share modes are kept between the handles of one process; across processes
// they are advisory (the host lets another process open the file).
#pragma once

#include <ce/base.h>

#include <cstdio>
#include <string_view>

namespace ce {

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Flags of CreateFileW (the high bits of dwFlagsAndAttributes).
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;

// SetFilePointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

// Overlapped I/O is not offered: the pointer must be null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;  // object store id on the device; always 0 here
  WCHAR cFileName[MAX_PATH];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// --- Files -------------------------------------------------------------------

// Opens or creates a file. CREATE_ALWAYS and OPEN_ALWAYS set the last error to
// ERROR_ALREADY_EXISTS when the file was there (and to 0 otherwise);
// CREATE_NEW fails with ERROR_FILE_EXISTS. A folder cannot be opened
// (ERROR_ACCESS_DENIED). INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads at the handle's position; at the end of the file it succeeds with 0
// bytes read. lpOverlapped must be null.
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// Moves the handle's position. With lpDistanceToMoveHigh the distance is the
// 64-bit value of both halves and the new position's high half is stored
// back. Returns the low half of the new position, or INVALID_SET_FILE_POINTER
// with the last error set (a valid position whose low half is 0xFFFFFFFF
// leaves the last error 0). A position before the start gives
// ERROR_NEGATIVE_SEEK.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);

// The low half of the size (INVALID_FILE_SIZE with the last error on failure;
// the last error is 0 on success); the high half goes to lpFileSizeHigh.
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);

// Ends the file at the handle's position (grows or shrinks it).
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime,
                 FILETIME* lpLastWriteTime);

// --- Names and folders ---------------------------------------------------------

// ERROR_FILE_NOT_FOUND for a missing file, ERROR_PATH_NOT_FOUND for a missing
// folder on the way, ERROR_SHARING_VIOLATION for a file in use (open in this
// process without FILE_SHARE_DELETE, or marked by faults::setDeleteInUse),
// ERROR_ACCESS_DENIED for a read-only file or a folder.
BOOL DeleteFileW(LPCWSTR lpFileName);

// Renames a file or folder; never replaces (ERROR_ALREADY_EXISTS). A change of
// case of the same name is allowed.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);

// As MoveFileW; with MOVEFILE_REPLACE_EXISTING an existing file is replaced
// atomically (a reader sees the old file or the new one, never neither), so a
// file is rewritten safely by writing a new file and replacing the old with it.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// Copies a file with its attributes and last-write time. With
// bFailIfExists an existing target gives ERROR_FILE_EXISTS; otherwise it is
// replaced atomically once the copy is complete.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND when the
// parent is missing.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Removes an empty folder only (ERROR_DIR_NOT_EMPTY); a file gives
// ERROR_DIRECTORY.
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// Attributes: directory, read-only, hidden, system, archive;
// FILE_ATTRIBUTE_NORMAL for a file with none of them.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
// Sets read-only, hidden, system and archive (the directory bit and other bits
// are ignored).
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// --- Searches ----------------------------------------------------------------

// Lists the entries of one folder whose names match the last component of
// the pattern: "*" any run of characters, "?" exactly one, without regard to
// case; "*.*" matches every name. "." and ".." are listed for folders other
// than the root when the pattern matches them. Entries come in name order;
// symbolic links are not listed and never followed. ERROR_FILE_NOT_FOUND when
// nothing matches, ERROR_PATH_NOT_FOUND when the folder is missing.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// True when `name` matches the wildcard `pattern` as FindFirstFileW matches.
bool matchesWildcard(std::u16string_view pattern, std::u16string_view name);

// --- C-runtime streams -----------------------------------------------------------

// Opens a device file as a C stream, closed with std::fclose and used with the
// standard stream calls. Modes as the device's C runtime takes them: "r", "w",
// "a", each with an optional "+", and "b" or "t" ("rb", "wb", "a+", "r+b",
// "w+t"). Text and binary mode behave alike (lines end as written). Null with
// errno and the last error set on failure (EINVAL for a bad mode).
std::FILE* _wfopen(LPCWSTR filename, LPCWSTR mode);

// As _wfopen, with the path in the device's ANSI code page (as the C runtime's
// fopen takes it on the device). A path that does not convert gives EINVAL.
std::FILE* fopen(const char* filename, const char* mode);

// --- Fault hooks for tests -------------------------------------------------------

// Faults that the host cannot produce on demand. They are kept in the device
// folder, so they hold for every process of the device until cleared.
namespace faults {

// Makes DeleteFileW of the file fail with ERROR_SHARING_VIOLATION, as a file
// in use on the device does (the host can unlink a running program).
bool setDeleteInUse(LPCWSTR path, bool inUse);

// Makes every read of the file fail with `error` after a successful open
// (ReadFile returns FALSE with it; a C stream read fails with EIO). 0 clears.
bool setReadFailure(LPCWSTR path, DWORD error);

// Ends the process that deletes the file at once (SIGKILL), right after
// DeleteFileW removed it, as a crash there would; the fault clears as it
// strikes. False clears it.
bool setKillAfterDelete(LPCWSTR path, bool kill);

// Clears every file fault of the device.
void clearAll();

}  // namespace faults

}  // namespace ce
