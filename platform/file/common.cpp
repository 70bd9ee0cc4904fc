// Shared pieces of the file area: resolving caller paths, host errors,
// describing host entries, stored attribute bits and the open-file table.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ce::file {
namespace fs = std::filesystem;

namespace {

struct ErrnoRow {
  int error;
  DWORD code;
};

// Searched from the top by errorFromErrno; an errno value without a row becomes ERROR_GEN_FAILURE.
constexpr ErrnoRow kErrnoCodes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ELOOP, ERROR_ACCESS_DENIED},  // a host link where the device has none
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EIO, ERROR_GEN_FAILURE},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
};

constexpr const char* kAttributeName = "user.korvel.attributes";

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

// Leaves info.attributes alone, so finishAttributes must run afterwards; it depends on the link
// and directory flags set here.
void fillFromStatx(const struct statx& sx, EntryInfo& info) {
  mode_t mode = sx.stx_mode;
  info.directory = S_ISDIR(mode);
  info.regular = S_ISREG(mode);
  info.link = S_ISLNK(mode);
  info.size = info.regular ? sx.stx_size : 0;
  info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.ino = sx.stx_ino;
  info.access = fileTimeOf(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  info.write = fileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not every host file system keeps a birth time; the last write stands in.
  info.creation = (sx.stx_mask & STATX_BTIME)
                      ? fileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                      : info.write;
}

// A failed attribute read arrives as -1 and counts as no bits. So does text that does not start
// with a number or overflows a DWORD, since from_chars then leaves value at 0. The text has no
// closing zero, so length alone bounds it.
DWORD parseBits(const char* text, ssize_t length) {
  DWORD value = 0;
  if (length <= 0) return 0;
  std::from_chars(text, text + length, value);
  return value;
}

// Read-only, hidden, system and archive as the entry holds them.
DWORD readStoredBits(int fd, const fs::path& host) {
  // The largest DWORD, 4294967295, needs ten digits. A value too long for the buffer makes the
  // call fail and so reads as 0.
  char text[16];
  ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttributeName, text, sizeof text)
                      : ::lgetxattr(host.c_str(), kAttributeName, text, sizeof text);
  return parseBits(text, n);
}

// FILE_ATTRIBUTE_NORMAL stands only where no other bit does: a regular file with nothing stored
// gets READONLY at mode 0444 and NORMAL at 0644. For folders the write permission is not looked
// at.
void finishAttributes(int fd, const fs::path& host, mode_t mode, EntryInfo& info) {
  if (info.link) {
    info.attributes = FILE_ATTRIBUTE_NORMAL;
    return;
  }
  DWORD stored = readStoredBits(fd, host);
  if (info.directory) {
    info.attributes = FILE_ATTRIBUTE_DIRECTORY | (stored & kStoredFolderBits);
    return;
  }
  DWORD bits = stored & kStoredFileBits;
  if ((mode & S_IWUSR) == 0) bits |= FILE_ATTRIBUTE_READONLY;
  info.attributes = bits ? bits : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

// Counts 100 ns steps since 1601 and splits the count into two halves. One second after the start
// of 1970 gives 116444736000000000 + 10000000 = 116444736010000000. Times before 1601 are held at
// 0, because the unsigned halves cannot carry a sign.
FILETIME fileTimeOf(int64_t seconds, int64_t nanoseconds) {
  int64_t ticks = seconds * 10000000LL + nanoseconds / 100 + kEpochDifference;
  if (ticks < 0) ticks = 0;
  uint64_t value = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

DWORD resolve(LPCWSTR path, Resolved& out) {
  if (!path) return ERROR_INVALID_PARAMETER;
  std::u16string_view text(path, wideLength(path, MAX_PATH * 4));
  if (text.empty()) return ERROR_PATH_NOT_FOUND;
  // Longer than any device path can be, whatever it normalises to.
  if (text.size() >= MAX_PATH * 4) return ERROR_FILENAME_EXCED_RANGE;
  DWORD status = device::normalizePath(text, out.absolute);
  if (status != ERROR_SUCCESS) return status;
  status = device::resolvePath(out.absolute, out.host);
  if (status != ERROR_SUCCESS) return status;
  // Keeps the last part as the caller spelled it, while out.host has the case found on the host.
  // The path \Windows\x.exe gives x.exe, and the root gives an empty string.
  size_t cut = out.absolute.find_last_of(u'\\');
  out.given = out.absolute.substr(cut + 1);
  return ERROR_SUCCESS;
}

DWORD errorFromErrno(int error) {
  for (const auto& row : kErrnoCodes)
    if (row.error == error) return row.code;
  return ERROR_GEN_FAILURE;
}

// Returns 0 or an errno value, which errorFromErrno can translate. A link is described as itself,
// and the -1 makes the stored bits be read through the path.
int describePath(const fs::path& host, EntryInfo& info) {
  struct statx sx {};
  if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0)
    return errno;
  fillFromStatx(sx, info);
  finishAttributes(-1, host, sx.stx_mode, info);
  return 0;
}

// The empty path with AT_EMPTY_PATH makes statx describe the open file itself, so a rename since
// the open does not matter.
int describeFd(int fd, EntryInfo& info) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  fillFromStatx(sx, info);
  finishAttributes(fd, {}, sx.stx_mode, info);
  return 0;
}

// Writes the bits as decimal text, the form parseBits reads back, and uses host only when fd is
// negative. Zero removes the attribute instead of storing it. A host without extended attributes
// therefore accepts zero but returns ENOTSUP for other values.
int storeAttributeBits(int fd, const fs::path& host, DWORD bits) {
  if (bits == 0) {
    int rc =
        fd >= 0 ? ::fremovexattr(fd, kAttributeName) : ::lremovexattr(host.c_str(), kAttributeName);
    // Nothing stored, or a host that stores nothing: no bits either way.
    return rc == 0 || errno == ENODATA || errno == ENOTSUP ? 0 : errno;
  }
  std::string text = std::to_string(bits);
  int rc = fd >= 0 ? ::fsetxattr(fd, kAttributeName, text.data(), text.size(), 0)
                   : ::lsetxattr(host.c_str(), kAttributeName, text.data(), text.size(), 0);
  return rc == 0 ? 0 : errno;
}

bool isReadOnly(const EntryInfo& info) { return (info.attributes & FILE_ATTRIBUTE_READONLY) != 0; }

// --- Open files -------------------------------------------------------------------

namespace {

struct OpenRecord {
  uint64_t ticket;
  DWORD access;  // GENERIC_READ / GENERIC_WRITE as granted
  DWORD share;
};

struct OpenTable {
  std::mutex lock;
  std::map<OpenFileKey, std::list<OpenRecord>> files;
  // Starts at 1 because recordOpen returns 0 for a refused open.
  uint64_t nextTicket = 1;
};

OpenTable& openTable() {
  static OpenTable* instance = new OpenTable;  // lives until exit, on purpose
  return *instance;
}

// An open that asks for no data access (attributes, size) neither takes nor
// meets share modes.
bool conflicts(const OpenRecord& held, DWORD access, DWORD share) {
  if (held.access == 0 || access == 0) return false;
  // Each side must share what the other does, so the test runs both ways. A file held for reading
  // with only FILE_SHARE_READ refuses a GENERIC_WRITE open even if the newcomer shares everything,
  // because the held share lacks FILE_SHARE_WRITE.
  if ((held.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
  if ((held.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  if ((access & GENERIC_READ) && !(held.share & FILE_SHARE_READ)) return true;
  if ((access & GENERIC_WRITE) && !(held.share & FILE_SHARE_WRITE)) return true;
  return false;
}

}  // namespace

// Tests the held records and adds the new one under a single lock, so two conflicting opens cannot
// both pass. The ticket goes back to releaseOpen with the same key. An open with no data access is
// recorded too, but blocks nothing.
uint64_t recordOpen(OpenFileKey key, DWORD access, DWORD share) {
  OpenTable& t = openTable();
  std::lock_guard guard(t.lock);
  auto& records = t.files[key];
  for (const auto& held : records)
    if (conflicts(held, access, share)) {
      if (records.empty()) t.files.erase(key);
      return 0;
    }
  uint64_t ticket = t.nextTicket++;
  records.push_back({ticket, access, share});
  return ticket;
}

// Removes only the record with this ticket, so other opens of the same file stay. An unknown key
// or ticket changes nothing, so a second release has no effect.
void releaseOpen(OpenFileKey key, uint64_t ticket) {
  OpenTable& t = openTable();
  std::lock_guard guard(t.lock);
  auto it = t.files.find(key);
  if (it == t.files.end()) return;
  it->second.remove_if([ticket](const OpenRecord& r) { return r.ticket == ticket; });
  if (it->second.empty()) t.files.erase(it);
}

// One data open without FILE_SHARE_DELETE is enough to block; opens with access 0 are passed over,
// as in conflicts.
bool openBlocksDelete(OpenFileKey key) {
  OpenTable& t = openTable();
  std::lock_guard guard(t.lock);
  auto it = t.files.find(key);
  if (it == t.files.end()) return false;
  for (const auto& held : it->second)
    if (held.access != 0 && !(held.share & FILE_SHARE_DELETE)) return true;
  return false;
}

// Looks at what the holders share, not at which access they have: a reader that withheld
// FILE_SHARE_READ blocks just as a writer would.
bool openBlocksRead(OpenFileKey key) {
  OpenTable& t = openTable();
  std::lock_guard guard(t.lock);
  auto it = t.files.find(key);
  if (it == t.files.end()) return false;
  for (const auto& held : it->second)
    if (held.access != 0 && !(held.share & FILE_SHARE_READ)) return true;
  return false;
}

}  // namespace ce::file
