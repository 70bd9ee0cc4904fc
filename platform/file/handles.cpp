// File handles: CreateFileW and the calls on an open file.
#include "internal.h"

#include <ce/host/object.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace ce {
namespace {

using file::fail;

// Execute counts as reading, and GENERIC_ALL is in both masks, so it gives both rights.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD kAllShares = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns the descriptor and the share-mode record of one open. Both end with the last shared
// pointer, which may be later than the closing of the handle if another thread is still inside a
// call.
class FileObject : public Object {
 public:
  FileObject(int fd, DWORD access, file::OpenFileKey key, uint64_t ticket, std::u16string absolute)
      : fd_(fd), access_(access), key_(key), ticket_(ticket), absolute_(std::move(absolute)) {}
  ~FileObject() override {
    // The record goes first, while the descriptor still holds the inode. After the close, the
    // inode number of a deleted file could be given to a new file, which would then meet the old
    // record.
    file::releaseOpen(key_, ticket_);
    ::close(fd_);
  }
  ObjectKind kind() const override { return ObjectKind::File; }

  int fd() const { return fd_; }
  bool canRead() const { return access_ & GENERIC_READ; }
  bool canWrite() const { return access_ & GENERIC_WRITE; }
  const std::u16string& absolute() const { return absolute_; }
  // Keeps a position change (read-modify-seek) whole against other threads.
  std::mutex& positionLock() { return positionLock_; }

 private:
  int fd_;
  // Holds just GENERIC_READ and GENERIC_WRITE, as reduced by CreateFileW. The descriptor itself
  // may allow more, so the calls must ask canRead and canWrite.
  DWORD access_;
  file::OpenFileKey key_;
  uint64_t ticket_;
  std::u16string absolute_;
  std::mutex positionLock_;
};

// Gives null when the handle has no file behind it, which each caller tests. The shared pointer
// returned keeps the descriptor open for the length of the call.
std::shared_ptr<FileObject> lookupFile(HANDLE handle) {
  return lookupHandleAs<FileObject>(handle, ObjectKind::File);
}

bool validDisposition(DWORD disposition) {
  // Relies on the dispositions being consecutive numbers from CREATE_NEW to TRUNCATE_EXISTING.
  return disposition >= CREATE_NEW && disposition <= TRUNCATE_EXISTING;
}

bool truncates(DWORD disposition) {
  return disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
}

// Opens the host file for the disposition; sets `existed`. -1 with the
// platform code in `error` on failure.
int openHost(const file::Resolved& path, DWORD disposition, int flags, bool& existed,
             DWORD& error) {
  // The open and the exclusive create are two steps, and another process may add or remove the
  // file between them. Each round tries both again; the limit keeps a name that comes and goes
  // from holding the caller forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (disposition != CREATE_NEW) {
      // No O_TRUNC here: CreateFileW empties the file only after the read-only and share checks,
      // so a refused call leaves the contents alone. O_NOFOLLOW makes a link as the last name
      // fail.
      int fd = ::open(path.host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        existed = true;
        return fd;
      }
      if (errno != ENOENT) {
        error = file::errorFromErrno(errno);
        return -1;
      }
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        error = ERROR_FILE_NOT_FOUND;
        return -1;
      }
    }
    // O_EXCL is what makes `existed` reliable: success here proves that this call made the file,
    // and so may remove it again.
    int fd = ::open(path.host.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      existed = false;
      return fd;
    }
    if (errno != EEXIST) {
      // With O_CREAT a missing file is no error, so ENOENT means that a folder on the way is
      // missing.
      error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : file::errorFromErrno(errno);
      return -1;
    }
    if (disposition == CREATE_NEW) {
      error = ERROR_FILE_EXISTS;
      return -1;
    }
    // Created by someone else between the two opens: open it as existing.
  }
  error = ERROR_SHARING_VIOLATION;
  return -1;
}

// Gives a new file (or one replaced by CREATE_ALWAYS) the attributes asked for.
DWORD applyCreationAttributes(int fd, DWORD attributes) {
  // Called even when no bits are asked for, so that CREATE_ALWAYS clears those of the file it
  // replaces. A failure matters only if the caller asked for some.
  if (int rc = file::storeAttributeBits(fd, {}, attributes & file::kStoredFileBits); rc != 0) {
    // A host without extended attributes still holds plain files.
    if (attributes & file::kStoredFileBits) return file::errorFromErrno(rc);
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Takes write permission from everyone, for example 0644 becomes 0444. The descriptor already
    // open keeps its write access, so the creator can still fill a file made read-only.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & ~0222) != 0)
      return file::errorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The order is: check the arguments, open without changing contents, check what was opened, record
// the share mode, and only then truncate and set attributes. Until the FileObject exists each
// failure must close the descriptor itself; from then on the object does it.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE) {
  if (!validDisposition(dwCreationDisposition) || (dwShareMode & ~kAllShares) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Reduces the rights asked for to two bits, which the share table and FileObject work with. An
  // access of 0 stays 0: the file opens, but ReadFile and WriteFile refuse the handle.
  DWORD access = ((dwDesiredAccess & kReadRights) ? GENERIC_READ : 0) |
                 ((dwDesiredAccess & kWriteRights) ? GENERIC_WRITE : 0);
  if (dwCreationDisposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  file::Resolved path;
  if (DWORD status = file::resolve(lpFileName, path); status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  file::EntryInfo before;
  // Looks before opening, since opening something like a pipe could block. A failed look is no
  // error yet: the file may be about to be created, and openHost gives the final answer.
  if (file::describePath(path.host, before) == 0 && !before.regular) {
    // A folder, a host link or anything else the device cannot open.
    SetLastError(dwCreationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  // Truncation needs a writable descriptor even if the caller did not ask to write. CREATE_ALWAYS
  // with GENERIC_READ therefore opens O_RDWR, while canWrite stays false; GENERIC_WRITE alone
  // gives O_WRONLY.
  bool needsWrite = (access & GENERIC_WRITE) || truncates(dwCreationDisposition);
  int flags = needsWrite
                  ? ((access & GENERIC_READ) || !(access & GENERIC_WRITE) ? O_RDWR : O_WRONLY)
                  : O_RDONLY;
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  int fd = openHost(path, dwCreationDisposition, flags, existed, error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // A file this call made is taken away again when the open cannot finish.
  auto giveUp = [&](DWORD code) {
    if (!existed) ::unlink(path.host.c_str());
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  };
  file::EntryInfo info;
  // Asks the descriptor and not the path, because the name may have come to mean something else
  // since the look above.
  if (int rc = file::describeFd(fd, info); rc != 0 || !info.regular) {
    ::close(fd);
    return giveUp(rc ? file::errorFromErrno(rc) : ERROR_ACCESS_DENIED);
  }
  // The host's superuser writes anything; the device refuses a read-only file.
  if (existed && needsWrite && file::isReadOnly(info)) {
    ::close(fd);
    return giveUp(ERROR_ACCESS_DENIED);
  }
  // Device and inode identify the file, so opens through different spellings of the path meet in
  // the same record.
  file::OpenFileKey key{info.dev, info.ino};
  uint64_t ticket = file::recordOpen(key, access, dwShareMode);
  if (ticket == 0) {
    ::close(fd);
    return giveUp(ERROR_SHARING_VIOLATION);
  }
  // From here the object owns descriptor and ticket. The failure paths below must not close the
  // descriptor, as it would then be closed twice.
  auto object = std::make_shared<FileObject>(fd, access, key, ticket, path.absolute);
  if (existed && truncates(dwCreationDisposition) && ::ftruncate(fd, 0) != 0)
    return giveUp(file::errorFromErrno(errno));
  if (!existed || dwCreationDisposition == CREATE_ALWAYS) {
    if (DWORD status = applyCreationAttributes(fd, dwFlagsAndAttributes); status != ERROR_SUCCESS)
      return giveUp(status);
  }
  HANDLE handle = registerHandle(object);
  if (!handle) return giveUp(GetLastError());
  // A successful open also sets the last error: for these two dispositions it is how the caller
  // learns that the file was already there.
  bool reportsExisting =
      existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  // Cleared before the first check, so that a caller who ignores the result does not use an old
  // count.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto f = lookupFile(hFile);
  if (!f) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) return fail(ERROR_INVALID_PARAMETER);
  if (!f->canRead()) return fail(ERROR_ACCESS_DENIED);
  if (DWORD fault = file::readFailureFault(f->absolute()); fault != 0) return fail(fault);
  // Held over the whole loop, so a read made in several pieces stays contiguous when threads share
  // the handle.
  std::lock_guard guard(f->positionLock());
  auto* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  // Repeats until the request is filled or the file ends. Asking for 16 bytes with 10 left gives
  // 10, then 0, and the call succeeds with a count of 10; at the end of the file it succeeds with
  // 0.
  while (done < nNumberOfBytesToRead) {
    ssize_t n = ::read(f->fd(), out + done, nNumberOfBytesToRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pieces already read have moved the position, so their count is reported even though
      // the call fails.
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      return fail(errno == EIO ? ERROR_READ_FAULT : file::errorFromErrno(errno));
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto f = lookupFile(hFile);
  if (!f) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return fail(ERROR_INVALID_PARAMETER);
  if (!f->canWrite()) return fail(ERROR_ACCESS_DENIED);
  std::lock_guard guard(f->positionLock());
  const auto* in = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  // write may take fewer bytes than offered; the rest is offered again from where it stopped.
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = ::write(f->fd(), in + done, nNumberOfBytesToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      return fail(errno == EIO ? ERROR_WRITE_FAULT : file::errorFromErrno(errno));
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  auto f = lookupFile(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high half, the low half must be taken as unsigned, or its sign would overwrite the
  // upper bits: high -1 and low -10 join to -10, high 0 and low -1 to 4294967295. Without one, the
  // low half is itself the signed distance.
  int64_t distance =
      lpDistanceToMoveHigh
          ? static_cast<int64_t>(
                (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                static_cast<uint32_t>(lDistanceToMove))
          : static_cast<int64_t>(lDistanceToMove);
  // Covers reading the current position as well as setting the new one; otherwise two relative
  // moves could start from the same base and one would be lost.
  std::lock_guard guard(f->positionLock());
  int64_t base = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      base = ::lseek(f->fd(), 0, SEEK_CUR);
      break;
    case FILE_END: {
      struct stat st {};
      // For a file of 100 bytes, a distance of -10 from FILE_END leads to position 90.
      base = ::fstat(f->fd(), &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    SetLastError(file::errorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  // Overflow past the largest position is refused like a negative one.
  int64_t target = 0;
  if (__builtin_add_overflow(base, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (::lseek(f->fd(), target, SEEK_SET) < 0) {
    SetLastError(file::errorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  uint64_t position = static_cast<uint64_t>(target);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
  // The low half of a valid position can equal INVALID_SET_FILE_POINTER, so the cleared last error
  // is what tells success from failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  auto f = lookupFile(hFile);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) {
    SetLastError(file::errorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A size of 5368709120 bytes gives 1 here and returns 1073741824. As with positions, a low half
  // equal to INVALID_FILE_SIZE is told from a failure by the last error.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = lookupFile(hFile);
  if (!f) return FALSE;
  if (!f->canWrite()) return fail(ERROR_ACCESS_DENIED);
  // Keeps the position from moving between reading it and cutting there. A position past the end
  // extends the file with zeros instead.
  std::lock_guard guard(f->positionLock());
  off_t position = ::lseek(f->fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(f->fd(), position) != 0) return fail(file::errorFromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = lookupFile(hFile);
  if (!f) return FALSE;
  if (!f->canWrite()) return fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd()) != 0) return fail(file::errorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime,
                 FILETIME* lpLastWriteTime) {
  auto f = lookupFile(hFile);
  if (!f) return FALSE;
  file::EntryInfo info;
  if (int rc = file::describeFd(f->fd(), info); rc != 0) return fail(file::errorFromErrno(rc));
  // Each time is optional; a null pointer skips it.
  if (lpCreationTime) *lpCreationTime = info.creation;
  if (lpLastAccessTime) *lpLastAccessTime = info.access;
  if (lpLastWriteTime) *lpLastWriteTime = info.write;
  return TRUE;
}

}  // namespace ce
