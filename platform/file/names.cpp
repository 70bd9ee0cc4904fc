// Calls on names: delete, move, copy, folders and attributes.
#include "internal.h"

#include <ce/utf16.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ce {
namespace {

namespace fs = std::filesystem;
using file::fail;

// The same key CreateFileW records under, so the calls on names find opens made through any
// spelling of the path.
file::OpenFileKey keyOf(const file::EntryInfo& info) { return {info.dev, info.ino}; }

// Makes a rename or a new entry durable: the folder's own entry list.
void syncFolder(const fs::path& folder) {
  // Nothing is reported from here: the move has already taken place when this runs.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// rename(2) that never replaces; false with errno set.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two say that the flag or the call is not supported. Other errors, EEXIST among them, are
  // real answers and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A host file system without the flag: check, then rename.
  struct stat st {};
  // lstat also finds a link whose target is missing, which stat would report as absent. EEXIST is
  // set by hand so callers see the same error on both routes.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Serves MoveFileW, with no flags, and MoveFileExW. All refusals come before the rename, so a
// refused move changes nothing.
BOOL moveEntry(LPCWSTR from, LPCWSTR to, DWORD flags) {
  constexpr DWORD kKnownFlags =
      MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  if (flags & ~kKnownFlags) return fail(ERROR_INVALID_PARAMETER);
  file::Resolved source, target;
  if (DWORD status = file::resolve(from, source); status != ERROR_SUCCESS) return fail(status);
  if (DWORD status = file::resolve(to, target); status != ERROR_SUCCESS) return fail(status);
  if (source.isRoot() || target.isRoot()) return fail(ERROR_ACCESS_DENIED);
  file::EntryInfo sourceInfo;
  if (int rc = file::describePath(source.host, sourceInfo); rc != 0)
    return fail(file::errorFromErrno(rc));
  // Only regular files are ever recorded as open, so folders have nothing to look up.
  if (sourceInfo.regular && file::openBlocksDelete(keyOf(sourceInfo)))
    return fail(ERROR_SHARING_VIOLATION);

  file::EntryInfo targetInfo;
  bool targetExists = file::describePath(target.host, targetInfo) == 0;
  // Must come before the test for replacing: renaming \Menu\alpha.txt to \Menu\ALPHA.txt finds the
  // source itself as the target and would otherwise fail with ERROR_ALREADY_EXISTS. The new name
  // is built from the caller's spelling, since the resolved host path may carry the old one.
  if (targetExists && targetInfo.dev == sourceInfo.dev && targetInfo.ino == sourceInfo.ino) {
    // The same entry under another spelling: a change of case of its name.
    fs::path renamed = target.host.parent_path() / wideToUtf8(target.given);
    if (::rename(source.host.c_str(), renamed.c_str()) != 0)
      return fail(file::errorFromErrno(errno));
  } else if (targetExists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
    // Only a file may replace a file. The read-only test is needed because rename(2) looks at the
    // permissions of the folder, not at those of the file it replaces.
    if (!targetInfo.regular || !sourceInfo.regular || file::isReadOnly(targetInfo))
      return fail(ERROR_ACCESS_DENIED);
    // Replacing does away with the old file, so its opens must share deletion just as for
    // DeleteFileW.
    if (file::openBlocksDelete(keyOf(targetInfo))) return fail(ERROR_SHARING_VIOLATION);
    // rename(2) replaces atomically: the old file stays until the new one is in place.
    if (::rename(source.host.c_str(), target.host.c_str()) != 0)
      return fail(file::errorFromErrno(errno));
  } else if (!renameNoReplace(source.host, target.host)) {
    return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : file::errorFromErrno(errno));
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // Target folder first, so the new name is on disk before the removal of the old one is.
    syncFolder(target.host.parent_path());
    syncFolder(source.host.parent_path());
  }
  return TRUE;
}

// Copies the bytes, mode, stored attributes and times of `sourceFd` into
// the new file `targetFd`. 0 or the platform code.
DWORD copyContents(int sourceFd, int targetFd, const file::EntryInfo& sourceInfo, DWORD readFault) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // A set fault ends the copy before the first read, so nothing has been written by then.
    if (readFault) return readFault;
    // Goes by blocks of 65536 bytes: a file of 150000 bytes usually takes reads of 65536, 65536
    // and 18928, then one of 0 that ends the loop.
    ssize_t n = ::read(sourceFd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EIO ? ERROR_READ_FAULT : file::errorFromErrno(errno);
    }
    if (n == 0) break;
    // A short write leaves part of the block over; the inner loop finishes it before the next read
    // reuses the buffer.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(targetFd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno == EIO ? ERROR_WRITE_FAULT : file::errorFromErrno(errno);
      }
      done += w;
    }
  }
  struct stat st {};
  if (::fstat(sourceFd, &st) != 0) return file::errorFromErrno(errno);
  file::storeAttributeBits(targetFd, {}, sourceInfo.attributes & file::kStoredFileBits);
  // Set after the last write, because writing would move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(targetFd, times);
  // Mode last: a read-only source makes a read-only copy.
  if (::fchmod(targetFd, st.st_mode & 07777) != 0) return file::errorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR lpFileName) {
  file::Resolved path;
  if (DWORD status = file::resolve(lpFileName, path); status != ERROR_SUCCESS) return fail(status);
  file::EntryInfo info;
  if (int rc = file::describePath(path.host, info); rc != 0) return fail(file::errorFromErrno(rc));
  // A link may be deleted: unlink removes the link itself and leaves what it points to.
  if (!info.regular && !info.link) return fail(ERROR_ACCESS_DENIED);
  // Tested here because unlink(2) asks only whether the folder is writable and would remove a
  // read-only file.
  if (file::isReadOnly(info)) return fail(ERROR_ACCESS_DENIED);
  if (file::deleteInUseFault(path.absolute)) return fail(ERROR_SHARING_VIOLATION);
  if (info.regular && file::openBlocksDelete(keyOf(info))) return fail(ERROR_SHARING_VIOLATION);
  if (::unlink(path.host.c_str()) != 0) return fail(file::errorFromErrno(errno));
  // Runs once the file is gone, to imitate a process that dies right after a delete. SIGKILL
  // cannot be caught, so no cleanup runs; the fault is cleared first, so the next process is not
  // killed by it too.
  if (file::takeKillAfterDeleteFault(path.absolute)) ::kill(::getpid(), SIGKILL);
  return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return moveEntry(lpExistingFileName, lpNewFileName, 0);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  return moveEntry(lpExistingFileName, lpNewFileName, dwFlags);
}

// Works in three stages: check source and target, fill a temporary file, rename it to the target
// name. The target is not touched before the last stage.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  file::Resolved source, target;
  if (DWORD status = file::resolve(lpExistingFileName, source); status != ERROR_SUCCESS)
    return fail(status);
  if (DWORD status = file::resolve(lpNewFileName, target); status != ERROR_SUCCESS)
    return fail(status);
  int sourceFd = ::open(source.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (sourceFd < 0) return fail(file::errorFromErrno(errno));
  // Closes the source on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } sourceCloser{sourceFd};
  file::EntryInfo sourceInfo;
  // Describes the opened descriptor, so the checks hold for the very file that is read, even if
  // its name changes meanwhile.
  if (int rc = file::describeFd(sourceFd, sourceInfo); rc != 0)
    return fail(file::errorFromErrno(rc));
  if (!sourceInfo.regular) return fail(ERROR_ACCESS_DENIED);
  if (file::openBlocksRead(keyOf(sourceInfo))) return fail(ERROR_SHARING_VIOLATION);

  file::EntryInfo targetInfo;
  if (file::describePath(target.host, targetInfo) == 0) {
    // Copying a file onto itself is refused in both modes; only the code differs.
    if (targetInfo.dev == sourceInfo.dev && targetInfo.ino == sourceInfo.ino)
      return fail(bFailIfExists ? ERROR_FILE_EXISTS : ERROR_SHARING_VIOLATION);
    if (bFailIfExists) return fail(ERROR_FILE_EXISTS);
    if (!targetInfo.regular || file::isReadOnly(targetInfo)) return fail(ERROR_ACCESS_DENIED);
    if (file::openBlocksDelete(keyOf(targetInfo))) return fail(ERROR_SHARING_VIOLATION);
  }

  // The copy is made beside the target and renamed into place once whole, so
  // a failed copy never leaves a half-written target nor loses the old one.
  std::string temp = (target.host.parent_path() / ".copy-XXXXXX").string();
  // mkostemp writes the real name into `temp`, which the rename and the unlink below rely on.
  // Being in the target's folder keeps the rename within one file system.
  int targetFd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (targetFd < 0)
    return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : file::errorFromErrno(errno));
  DWORD status =
      copyContents(sourceFd, targetFd, sourceInfo, file::readFailureFault(source.absolute));
  ::close(targetFd);
  if (status == ERROR_SUCCESS) {
    // The target may have appeared since the check above, so with bFailIfExists the rename must
    // again refuse to replace.
    bool placed = bFailIfExists ? renameNoReplace(temp, target.host)
                                : ::rename(temp.c_str(), target.host.c_str()) == 0;
    if (!placed) status = errno == EEXIST ? ERROR_FILE_EXISTS : file::errorFromErrno(errno);
  }
  // Reached by a failed copy and a failed rename alike; in both cases the temporary file is still
  // there. The status was taken before unlink can change errno.
  if (status != ERROR_SUCCESS) {
    ::unlink(temp.c_str());
    return fail(status);
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  file::Resolved path;
  if (DWORD status = file::resolve(lpPathName, path); status != ERROR_SUCCESS) return fail(status);
  // Makes only the last folder of the path; ENOENT means that its parent is missing.
  if (::mkdir(path.host.c_str(), 0777) != 0)
    return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : file::errorFromErrno(errno));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  file::Resolved path;
  if (DWORD status = file::resolve(lpPathName, path); status != ERROR_SUCCESS) return fail(status);
  if (path.isRoot()) return fail(ERROR_ACCESS_DENIED);
  file::EntryInfo info;
  if (int rc = file::describePath(path.host, info); rc != 0) return fail(file::errorFromErrno(rc));
  if (!info.directory) return fail(ERROR_DIRECTORY);
  if (file::isReadOnly(info)) return fail(ERROR_ACCESS_DENIED);
  // POSIX lets rmdir report a folder with entries as EEXIST or ENOTEMPTY. The first is translated
  // here, because for other calls it means that a name is taken.
  if (::rmdir(path.host.c_str()) != 0)
    return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : file::errorFromErrno(errno));
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  file::Resolved path;
  if (DWORD status = file::resolve(lpFileName, path); status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_FILE_ATTRIBUTES;
  }
  file::EntryInfo info;
  if (int rc = file::describePath(path.host, info); rc != 0) {
    SetLastError(file::errorFromErrno(rc));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (info.link) {
    // Nothing the device could hold; links are never followed.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return info.attributes;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  file::Resolved path;
  if (DWORD status = file::resolve(lpFileName, path); status != ERROR_SUCCESS) return fail(status);
  file::EntryInfo info;
  if (int rc = file::describePath(path.host, info); rc != 0) return fail(file::errorFromErrno(rc));
  if (info.link) return fail(ERROR_FILE_NOT_FOUND);
  // A folder keeps read-only as a stored bit, so its mode stays as it is and files can still be
  // created inside.
  if (info.directory) {
    if (int rc =
            file::storeAttributeBits(-1, path.host, dwFileAttributes & file::kStoredFolderBits);
        rc != 0)
      return fail(file::errorFromErrno(rc));
    return TRUE;
  }
  struct stat st {};
  if (::lstat(path.host.c_str(), &st) != 0) return fail(file::errorFromErrno(errno));
  // A host user may change the stored bits of a file only while it can write
  // it: writable first, the bits, then the mode asked for.
  mode_t writable = st.st_mode | S_IWUSR;
  if (writable != st.st_mode && ::chmod(path.host.c_str(), writable & 07777) != 0)
    return fail(file::errorFromErrno(errno));
  int rc = file::storeAttributeBits(-1, path.host, dwFileAttributes & file::kStoredFileBits);
  // Setting read-only turns 0644 into 0444. Clearing it gives back only the owner's write bit, so
  // 0444 becomes 0644.
  mode_t mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~0222) : writable;
  if (rc == 0 && ::chmod(path.host.c_str(), mode & 07777) != 0) rc = errno;
  // Puts the first mode back, so a failed call does not leave a read-only file writable. `rc`
  // already holds the error, as this chmod may change errno.
  if (rc != 0) {
    ::chmod(path.host.c_str(), st.st_mode & 07777);
    return fail(file::errorFromErrno(rc));
  }
  return TRUE;
}

}  // namespace ce
