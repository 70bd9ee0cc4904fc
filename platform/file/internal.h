// What the file area's sources share: path resolution with the area's error
// rules, host error mapping, attributes and times of host entries, the
// in-process table of open files that keeps share modes, and the fault list.
#pragma once

#include <ce/file.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ce::file {

// A device path resolved to its host path. `absolute` is the normalised
// device path; `given` its last name as the caller spelled it.
struct Resolved {
  std::filesystem::path host;
  std::u16string absolute;
  std::u16string given;
  bool isRoot() const { return absolute == u"\\"; }
};

// Resolves a caller's path: ERROR_INVALID_PARAMETER for null,
// ERROR_PATH_NOT_FOUND for an empty text, else resolvePath's result.
DWORD resolve(LPCWSTR path, Resolved& out);

// The platform code of a host errno.
DWORD errorFromErrno(int error);

// Sets the last error and returns FALSE; for the one-line failure paths.
inline BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// One host entry as the device describes it.
struct EntryInfo {
  bool directory = false;
  bool regular = false;
  bool link = false;
  uint64_t size = 0;
  DWORD attributes = 0;
  FILETIME creation{};
  FILETIME access{};
  FILETIME write{};
  dev_t dev = 0;
  ino_t ino = 0;
};

// lstat-style: a symbolic link is described as a link, never followed.
// Returns 0 or the errno.
int describePath(const std::filesystem::path& host, EntryInfo& info);
int describeFd(int fd, EntryInfo& info);

// The attribute bits kept beside the host's own (hidden, system, archive, and
// read-only for folders). Files keep read-only in their mode bits.
constexpr DWORD kStoredFileBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kStoredFolderBits = kStoredFileBits | FILE_ATTRIBUTE_READONLY;
// Stores `bits` on the entry (fd >= 0 or the path); 0 or the errno.
int storeAttributeBits(int fd, const std::filesystem::path& host, DWORD bits);

bool isReadOnly(const EntryInfo& info);

// --- Open files of this process ---------------------------------------------------

struct OpenFileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const OpenFileKey& other) const {
    return dev != other.dev ? dev < other.dev : ino < other.ino;
  }
};

// Records an open with its access and share mode, unless it conflicts with
// the opens already recorded for the file; returns a ticket for release(), or
// 0 on conflict.
uint64_t recordOpen(OpenFileKey key, DWORD access, DWORD share);
void releaseOpen(OpenFileKey key, uint64_t ticket);
// True when some open of the file does not share deletion (delete, rename,
// replace).
bool openBlocksDelete(OpenFileKey key);
// True when some open of the file does not share reading.
bool openBlocksRead(OpenFileKey key);

// --- Faults ------------------------------------------------------------------------

// The folded device path's faults, read from the device folder.
bool deleteInUseFault(const std::u16string& absolute);
DWORD readFailureFault(const std::u16string& absolute);
// True, clearing it, when the file has a kill-after-delete fault.
bool takeKillAfterDeleteFault(const std::u16string& absolute);

// --- Times ---------------------------------------------------------------------------

FILETIME fileTimeOf(int64_t seconds, int64_t nanoseconds);

}  // namespace ce::file
