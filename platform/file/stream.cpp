// C-runtime streams on device paths: _wfopen opens the host file behind a
// device path as a standard FILE*.
#include "internal.h"

#include <ce/text.h>
#include <ce/utf16.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ce {
namespace {

struct ModeRow {
  char16_t letter;
  bool mustExist;        // "r": the file must be there
  bool writes;           // the stream may change the file
  const char* host;      // host mode without "+"
  const char* hostPlus;  // host mode with "+"
  int flags;             // open(2) flags besides the access mode
};

constexpr ModeRow kModes[] = {
    {u'r', true, false, "r", "r+", 0},
    {u'w', false, true, "w", "w+", O_CREAT | O_TRUNC},
    {u'a', false, true, "a", "a+", O_CREAT | O_APPEND},
};

// The host mode for a device mode, or null for a mode the runtime refuses.
// After the letter come at most one "+" and one of "b" or "t", in any order.
const char* hostModeOf(std::u16string_view mode, const ModeRow*& row) {
  if (mode.empty()) return nullptr;
  row = nullptr;
  for (const auto& r : kModes)
    if (r.letter == mode[0]) row = &r;
  if (!row) return nullptr;
  bool plus = false, kind = false;
  for (char16_t c : mode.substr(1)) {
    if (c == u'+' && !plus)
      plus = true;
    else if ((c == u'b' || c == u't') && !kind)
      kind = true;
    else
      return nullptr;
  }
  return plus ? row->hostPlus : row->host;
}

// A stream whose reads fail, for the read-failure fault: reads give EIO,
// everything else goes to the real stream.
ssize_t failingRead(void*, char*, size_t) {
  errno = EIO;
  return -1;
}
ssize_t passWrite(void* cookie, const char* data, size_t size) {
  size_t n = std::fwrite(data, 1, size, static_cast<std::FILE*>(cookie));
  return n == 0 && size != 0 ? -1 : static_cast<ssize_t>(n);
}
int passSeek(void* cookie, off64_t* offset, int whence) {
  auto* f = static_cast<std::FILE*>(cookie);
  if (::fseeko(f, *offset, whence) != 0) return -1;
  *offset = ::ftello(f);
  return 0;
}
int passClose(void* cookie) { return std::fclose(static_cast<std::FILE*>(cookie)); }

std::FILE* failWith(int error, DWORD code) {
  errno = error;
  SetLastError(code);
  return nullptr;
}

struct CodeErrno {
  DWORD code;
  int error;
};

constexpr CodeErrno kCodeErrnos[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_ACCESS_DENIED, EACCES},
};

int errnoOf(DWORD code) {
  for (const auto& row : kCodeErrnos)
    if (row.code == code) return row.error;
  return EIO;
}

}  // namespace

std::FILE* _wfopen(LPCWSTR filename, LPCWSTR mode) {
  if (!filename || !mode) return failWith(EINVAL, ERROR_INVALID_PARAMETER);
  const ModeRow* row = nullptr;
  const char* hostMode = hostModeOf(std::u16string_view(mode, wideLength(mode, 8)), row);
  if (!hostMode) return failWith(EINVAL, ERROR_INVALID_PARAMETER);
  file::Resolved path;
  if (DWORD status = file::resolve(filename, path); status != ERROR_SUCCESS)
    return failWith(errnoOf(status), status);
  file::EntryInfo info;
  if (file::describePath(path.host, info) == 0) {
    if (!info.regular) return failWith(EACCES, ERROR_ACCESS_DENIED);
    bool writes = row->writes || hostMode == row->hostPlus;
    if (writes && file::isReadOnly(info)) return failWith(EACCES, ERROR_ACCESS_DENIED);
  } else if (row->mustExist) {
    return failWith(ENOENT, ERROR_FILE_NOT_FOUND);
  }
  // A file the stream creates is private to the device's user (mode 0600),
  // as the device folder itself is: streams carry logs and settings.
  bool plus = hostMode == row->hostPlus;
  int access = plus ? O_RDWR : (row->writes ? O_WRONLY : O_RDONLY);
  int fd = ::open(path.host.c_str(), access | row->flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    return failWith(error, file::errorFromErrno(error));
  }
  std::FILE* stream = ::fdopen(fd, hostMode);
  if (!stream) {
    int error = errno;
    ::close(fd);
    return failWith(error, file::errorFromErrno(error));
  }
  if (file::readFailureFault(path.absolute) == 0) return stream;
  cookie_io_functions_t failing{failingRead, passWrite, passSeek, passClose};
  std::FILE* wrapped = ::fopencookie(stream, hostMode, failing);
  if (!wrapped) {
    std::fclose(stream);
    return failWith(ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
  }
  return wrapped;
}

std::FILE* fopen(const char* filename, const char* mode) {
  if (!filename || !mode) return failWith(EINVAL, ERROR_INVALID_PARAMETER);
  // Both texts as UTF-16; a mode is plain ASCII, so bytes widen one to one.
  int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, filename, -1, nullptr, 0);
  if (units <= 0) return failWith(EINVAL, ERROR_NO_UNICODE_TRANSLATION);
  std::u16string path(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, filename, -1, path.data(), units) != units)
    return failWith(EINVAL, ERROR_NO_UNICODE_TRANSLATION);
  std::u16string wideMode;
  for (const char* c = mode; *c && wideMode.size() < 8; ++c)
    wideMode.push_back(static_cast<unsigned char>(*c));
  return _wfopen(path.c_str(), wideMode.c_str());
}

}  // namespace ce
