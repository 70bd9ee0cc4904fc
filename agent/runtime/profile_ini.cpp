// INI emulation over files and the registry image of the settings files.
#include "agent/runtime/profile_ini.h"

#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "common/strings/compare.h"

#include <ce/file.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace kvl {
namespace {

constexpr const char* kRegistryFiles[] = {"GVCLIENT.INI", "APPSRV.INI", "MODULE.INI"};
constexpr const char* kWbtRoot = "Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr const char* kRoot = "Software\\Korvel";
constexpr size_t kRegistryPathLimit = 271;
constexpr size_t kReadChunk = 270;       // one read of the line reader
constexpr size_t kValueNameChars = 269;  // registry value names enumerated
constexpr size_t kValueDataBytes = 270;  // registry value data enumerated
constexpr size_t kImageStep = 1024;

struct CacheEntry {
  std::string file;
  std::string section;
  std::string image;  // lines with their NULs; the final NUL is added on use
};

struct ProfileState {
  std::mutex lock;
  std::vector<CacheEntry> cache;
  struct OpenFile {
    std::string name;
    ce::HANDLE handle;
  };
  std::vector<OpenFile> files;  // ProfileFileList
};

ProfileState& state() {
  static ProfileState* s = new ProfileState;  // lives as long as the process
  return *s;
}

void copyBounded(char* out, size_t size, const char* text, size_t length) {
  if (size == 0) return;
  const size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const char* begin, const char* end) {
  while (begin < end && isBlankOrTab(*begin)) ++begin;
  while (end > begin && isBlankOrTab(end[-1])) --end;
  return std::string(begin, end);
}

// Finds key in the image; sets found and returns the trimmed value.
std::string findKey(const std::string& image, const char* key, bool& found) {
  found = false;
  for (size_t pos = 0; pos < image.size();) {
    const size_t end = image.find('\0', pos);
    const size_t lineEnd = end == std::string::npos ? image.size() : end;
    const char* line = image.data() + pos;
    const char* equals = static_cast<const char*>(std::memchr(line, '=', lineEnd - pos));
    if (equals != nullptr && StrICmpMb(trimmed(line, equals).c_str(), key) == 0) {
      found = true;
      return trimmed(equals + 1, image.data() + lineEnd);
    }
    pos = lineEnd + 1;
  }
  return {};
}

std::u16string widePath(const char* file) { return detail::ansiToWide(file); }

// The marks that stand in for the last character of a file's name to make
// the name of its replacement, tried in this order.
constexpr char16_t kTemporaryMarks[] = {u'~', u'$', u'#', u'_'};

// The path with the last character of its name replaced by the mark (a
// surrogate pair by two marks); empty when that gives the path itself.
std::u16string temporarySibling(const std::u16string& path, char16_t mark) {
  std::u16string sibling = path;
  size_t last = sibling.size();
  if (last == 0 || sibling[last - 1] == u'\\') return {};
  size_t count = 1;
  if (last >= 2 && sibling[last - 1] >= 0xDC00 && sibling[last - 1] <= 0xDFFF &&
      sibling[last - 2] >= 0xD800 && sibling[last - 2] <= 0xDBFF)
    count = 2;
  sibling.replace(last - count, count, count, mark);
  return sibling == path ? std::u16string() : sibling;
}

bool readWholeFile(ce::HANDLE handle, std::string& text) {
  const ce::DWORD size = ce::GetFileSize(handle, nullptr);
  if (size == 0xFFFFFFFFu) return false;
  text.resize(size);
  ce::DWORD got = 0;
  if (size > 0 && (!ce::ReadFile(handle, text.data(), size, &got, nullptr))) return false;
  text.resize(got);
  return true;
}

// The file's section as an image, read line by line as the device's reader
// does: a line ends at the first CR or LF within one read of 270 bytes, a
// longer line is taken 269 characters at a time.
bool fileSectionImage(ce::HANDLE handle, const char* section, bool keyed, std::string& image) {
  std::string text;
  if (!readWholeFile(handle, text)) return false;
  bool inSection = false, found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t available = std::min(kReadChunk, text.size() - pos);
    size_t length = 0;
    while (length < available && text[pos + length] != '\r' && text[pos + length] != '\n') ++length;
    size_t next;
    if (length < available) {  // a terminator within this read
      if (length > kReadChunk - 1) length = kReadChunk - 1;
      next = pos + length + 1;
    } else if (available == kReadChunk) {  // no terminator: 269 characters
      length = kReadChunk - 1;
      next = pos + length;
    } else {  // the file's last line
      next = pos + length;
    }
    std::string line = text.substr(pos, length);
    pos = next;
    const size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);

    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (inSection) break;
      const size_t close = line.find(']');
      if (StrICmpMb(
              line.substr(1, close == std::string::npos ? std::string::npos : close - 1).c_str(),
              section) == 0) {
        inSection = found = true;
      }
      continue;
    }
    if (!inSection || line.find('=') == std::string::npos) continue;
    if (!keyed && line.back() == '=') line.pop_back();
    image += line;
    image += '\0';
  }
  return found;
}

std::string registryImage(const char* section) {
  std::vector<char> buffer(kImageStep);
  for (;;) {
    const size_t used =
        RegistrySectionImage(section, buffer.data(), buffer.size(), GlobalSettingsPath());
    if (used + 1 < buffer.size()) return std::string(buffer.data(), used);
    buffer.resize(buffer.size() + kImageStep);
  }
}

void closeAllFiles(ProfileState& s) {
  for (const ProfileState::OpenFile& f : s.files) ce::CloseHandle(f.handle);
  s.files.clear();
}

}  // namespace

const char* GlobalSettingsPath() { return IsWbtMode() ? "Global" : "VEXShell\\UISettings\\Global"; }

int IsRegistryIniFile(const char* fileName) {
  if (fileName == nullptr) return 0;
  const char* base = fileName + LastBackslash(fileName) + 1;
  for (const char* name : kRegistryFiles)
    if (StrICmpMb(base, name) == 0) return 1;
  return 0;
}

ce::HKEY OpenIniRegistryKey(const char* path) {
  const std::string full = std::string(IsWbtMode() ? kWbtRoot : kRoot) + "\\" + (path ? path : "");
  if (full.size() >= kRegistryPathLimit) return nullptr;
  ce::HKEY key = nullptr;
  const ce::HKEY hive = IsWbtMode() ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER;
  if (ce::RegOpenKeyExW(hive, widePath(full.c_str()).c_str(), 0, ce::KEY_ALL_ACCESS, &key) !=
      ce::ERROR_SUCCESS)
    return nullptr;
  return key;
}

size_t RegistrySectionImage(const char* section, char* buffer, size_t size, const char* path) {
  if (size == 0) return 0;
  buffer[0] = 0;
  if (size < 2 || section == nullptr) return 0;
  ce::HKEY base = OpenIniRegistryKey(path);
  if (base == nullptr) return 0;
  ce::HKEY key = nullptr;
  const ce::LONG opened =
      ce::RegOpenKeyExW(base, widePath(section).c_str(), 0, ce::KEY_ALL_ACCESS, &key);
  ce::RegCloseKey(base);
  if (opened != ce::ERROR_SUCCESS) return 0;

  size_t used = 0;
  const size_t capacity = size - 1;  // room for the final NUL
  ce::DWORD values = 0;
  ce::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr);
  for (ce::DWORD index = 0; index < values && used < capacity; ++index) {
    char16_t name[kValueNameChars + 1];
    char16_t data[kValueDataBytes / 2 + 1];
    ce::DWORD nameLength = kValueNameChars + 1, dataSize = kValueDataBytes, type = 0;
    const ce::LONG status = ce::RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                              reinterpret_cast<ce::BYTE*>(data), &dataSize);
    if (status == ce::ERROR_MORE_DATA) continue;  // too long for the image's limits: left out
    if (status != ce::ERROR_SUCCESS) break;
    if (type != ce::REG_SZ) continue;
    data[std::min<size_t>(dataSize / 2, kValueDataBytes / 2)] = 0;
    std::string line =
        detail::wideToAnsi(name, static_cast<int>(nameLength)) + "=" + detail::wideToAnsi(data);
    line += '\0';
    const size_t n = std::min(line.size(), capacity - used);
    std::memcpy(buffer + used, line.data(), n);
    used += n;
    if (n < line.size()) buffer[used - 1] = 0;  // cut, ending in its NUL
  }
  ce::RegCloseKey(key);
  buffer[used] = 0;
  return used;
}

size_t ProfileFindKey(const char* image, const char* key, char* value, size_t size) {
  if (image == nullptr || key == nullptr) return 0;
  size_t length = 0;
  while (image[length] != 0 || image[length + 1] != 0) ++length;  // up to the double NUL
  bool found = false;
  const std::string text = findKey(std::string(image, length + 1), key, found);
  if (!found) return 0;
  copyBounded(value, size, text.c_str(), text.size());
  return std::min(text.size(), size ? size - 1 : 0);
}

ce::HANDLE ProfileOpenFile(const char* fileName) {
  ProfileState& s = state();
  for (const ProfileState::OpenFile& f : s.files)
    if (StrICmpMb(f.name.c_str(), fileName) == 0) return f.handle;
  ce::HANDLE handle = ce::CreateFileW(widePath(fileName).c_str(), ce::GENERIC_READ,
                                      ce::FILE_SHARE_READ, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  if (handle == ce::INVALID_HANDLE_VALUE) return handle;
  s.files.push_back({fileName, handle});
  return handle;
}

int ReadProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                      size_t size, const char* file) {
  const char* fallback = defaultValue ? defaultValue : "";
  copyBounded(buffer, size, fallback, std::strlen(fallback));
  const int defaultLength = static_cast<int>(std::min(std::strlen(fallback), size ? size - 1 : 0));
  if (section == nullptr || *section == 0 || file == nullptr || size == 0) return defaultLength;

  ProfileState& s = state();
  std::lock_guard guard(s.lock);
  const CacheEntry* entry = nullptr;
  for (const CacheEntry& e : s.cache)
    if (StrICmpMb(e.file.c_str(), file) == 0 && StrICmpMb(e.section.c_str(), section) == 0)
      entry = &e;

  if (entry == nullptr) {
    try {
      std::string image;
      bool found = false;
      const ce::HANDLE handle = ProfileOpenFile(file);
      if (handle != ce::INVALID_HANDLE_VALUE)
        found = fileSectionImage(handle, section, key != nullptr, image);
      closeAllFiles(s);
      if (IsRegistryIniFile(file)) {
        const std::string fromRegistry = registryImage(section);
        if (!fromRegistry.empty()) {
          image = fromRegistry + image;  // first match wins: the registry's
          found = true;
        }
      }
      if (found) {
        s.cache.push_back({file, section, image});
        entry = &s.cache.back();
      }
    } catch (const std::bad_alloc&) {
      closeAllFiles(s);
      return defaultLength;
    }
  }
  if (entry == nullptr) return defaultLength;

  if (key != nullptr) {
    bool found = false;
    const std::string value = findKey(entry->image, key, found);
    if (!found) return defaultLength;
    copyBounded(buffer, size, value.c_str(), value.size());
    return static_cast<int>(std::min(value.size(), size - 1));
  }
  const size_t imageSize = entry->image.size() + 1;  // with the final NUL
  if (imageSize < size) {
    std::memcpy(buffer, entry->image.data(), entry->image.size());
    buffer[entry->image.size()] = 0;
    return static_cast<int>(imageSize);
  }
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, entry->image.data(), size);
  buffer[size - 2] = buffer[size - 1] = 0;
  return static_cast<int>(size - 2);
}

int WriteProfileString(const char* section, const char* key, const char* value, const char* file) {
  if (section == nullptr || key == nullptr || file == nullptr) return kProfileBadArgument;
  const std::u16string path = widePath(file);
  ce::HANDLE in = ce::CreateFileW(path.c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                                  ce::OPEN_EXISTING, 0, nullptr);
  if (in == ce::INVALID_HANDLE_VALUE) return kProfileFileError;
  std::string text, out;
  try {
    const bool read = readWholeFile(in, text);
    ce::CloseHandle(in);
    if (!read) return kProfileFileError;

    const std::string sectionName = section;
    const std::string newLine = std::string(key) + "=" + (value ? value : "") + "\r\n";
    const size_t keyLength = std::strlen(key);
    out.reserve(text.size() + newLine.size() + sectionName.size() + 4);
    bool inSection = false, sectionSeen = false, done = false;
    size_t pos = 0;
    while (pos < text.size() && !done) {
      while (pos < text.size() && isBlankOrTab(text[pos]))
        ++pos;  // leading blanks and tabs are dropped
      size_t end = pos;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      size_t next = end;
      while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
      const std::string line = text.substr(pos, end - pos);
      if (!line.empty() && line[0] == '[') {
        // As the reader does: the name runs to "]" or to the end of the line.
        const size_t close = line.find(']');
        const std::string name =
            line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        const bool target = StrICmpMb(name.c_str(), sectionName.c_str()) == 0;
        if (inSection) {  // any header ends the section, as for the reader: insert the key here
          out += newLine;
          out.append(text, pos, std::string::npos);
          done = true;
          break;
        }
        inSection = target;
        sectionSeen = sectionSeen || target;
      } else if (inSection && line.size() > keyLength && line[keyLength] == '=' &&
                 StrNICmpMb(line.c_str(), key, keyLength) == 0) {
        out += newLine;
        out.append(text, next, std::string::npos);
        done = true;
        break;
      }
      out.append(text, pos, next - pos);
      pos = next;
    }
    if (!done) {
      if (!out.empty() && out.back() != '\n' && out.back() != '\r')
        out += "\r\n";  // the last line had no break
      if (!sectionSeen) out += "[" + sectionName + "]\r\n";
      out += newLine;
    }
  } catch (const std::bad_alloc&) {
    return kProfileNoMemory;
  }

  // A read-only file cannot be opened for writing.
  const ce::DWORD attributes = ce::GetFileAttributesW(path.c_str());
  if (attributes == ce::INVALID_FILE_ATTRIBUTES ||
      (attributes & ce::FILE_ATTRIBUTE_READONLY) != 0) {
    return kProfileFileError;
  }
  // Write a new file beside the old one, then replace the old one with it.
  // The new file's name is as long as the old one's, so any path that can
  // be read can be written; a name already taken is never touched.
  for (char16_t mark : kTemporaryMarks) {
    const std::u16string temporary = temporarySibling(path, mark);
    if (temporary.empty()) continue;
    ce::HANDLE handle = ce::CreateFileW(temporary.c_str(), ce::GENERIC_WRITE, 0, nullptr,
                                        ce::CREATE_NEW, ce::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == ce::INVALID_HANDLE_VALUE) {
      const ce::DWORD error = ce::GetLastError();
      if (error == ce::ERROR_FILE_EXISTS || error == ce::ERROR_ALREADY_EXISTS ||
          error == ce::ERROR_ACCESS_DENIED)
        continue;  // taken (a file or a folder): the next name
      return kProfileFileError;
    }
    ce::DWORD written = 0;
    const bool ok =
        ce::WriteFile(handle, out.data(), static_cast<ce::DWORD>(out.size()), &written, nullptr) &&
        written == out.size() && ce::FlushFileBuffers(handle);
    ce::CloseHandle(handle);
    // The file keeps its attributes (hidden, system, archive).
    if (!ok || !ce::SetFileAttributesW(temporary.c_str(), attributes) ||
        !ce::MoveFileExW(temporary.c_str(), path.c_str(), ce::MOVEFILE_REPLACE_EXISTING)) {
      ce::DeleteFileW(temporary.c_str());
      return kProfileFileError;
    }
    return kProfileOk;
  }
  return kProfileFileError;
}

void ReleaseProfileFile(const char* file) {
  if (file == nullptr) return;
  ProfileState& s = state();
  std::lock_guard guard(s.lock);
  std::erase_if(s.cache,
                [file](const CacheEntry& e) { return StrICmpMb(e.file.c_str(), file) == 0; });
}

namespace detail {

void resetProfileCache() {
  ProfileState& s = state();
  std::lock_guard guard(s.lock);
  s.cache.clear();
  closeAllFiles(s);
}

size_t profileCacheSize() {
  ProfileState& s = state();
  std::lock_guard guard(s.lock);
  return s.cache.size();
}

}  // namespace detail
}  // namespace kvl
