// Cache folders, cache file names and the application-set cache file.
#include "agent/portal/cache.h"

#include "agent/portal/registry_store.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>
#include <ce/time.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kvl {
namespace {

// Finds the two cache folders, names files in them after the tick count, and saves and reads back
// the application-set document. Each public folder or name function passes one of two CacheFolder
// records to shared helpers, which take the folder from the agent's stored value or from a default
// that they then store. Saving goes through a temporary file made in the application cache folder
// itself. Reading loads the whole document into a runtime block, which the walk functions hand to
// WalkAppDataResponse and then free.
struct CacheFolder {
  const char* valueName;
  const char* wbtDefault;  // null: the AppData folder itself
  const char* subfolder;   // below the AppData folder outside terminal mode
  const char* tickFormat;
};

// The formats differ once the tick passes 0x7FFFFFFF: 0x80000000 becomes "-2147483648" here and
// "2147483648" in the resource cache.
constexpr CacheFolder kApplicationCache{"Application Cache", nullptr, "\\QDAgent\\AppCache", "%i"};
constexpr CacheFolder kResourceCache{"Resource Cache", "\\temp", "\\QDAgent\\ResourceCache", "%u"};

// How many later tick values a new cache file may take when its own is in use.
constexpr int kFreshNameTries = 1000;

// Cuts what does not fit and still terminates: "abcde" into 4 bytes gives "abc". A size of 0
// writes nothing.
void copyText(char* buffer, size_t size, const std::string& text) {
  if (size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// In terminal mode a record without its own default gets the bare AppData folder; the subfolder is
// added only outside that mode.
std::string defaultFolder(const CacheFolder& folder) {
  if (IsWbtMode() && folder.wbtDefault != nullptr) return folder.wbtDefault;
  char appData[kCacheFolderChars] = "";
  GetFolderByName("AppData", appData, sizeof appData);
  std::string path = appData;
  if (!IsWbtMode()) path += folder.subfolder;
  return path;
}

std::string cacheFolder(const CacheFolder& folder) {
  char stored[kCacheFolderChars] = "";
  std::string path;
  if (ReadAgentValue(folder.valueName, stored, sizeof stored) && stored[0] != 0) {
    stored[sizeof stored - 1] = 0;
    path = stored;
  } else {
    path = defaultFolder(folder);
    // The default is stored, so the next call finds it as the configured value and no longer works
    // it out.
    WriteAgentString(folder.valueName, path.c_str(), static_cast<uint32_t>(path.size() + 1));
  }
  CreateDirectoryPath(path.c_str());
  return path;
}

std::string tickName(const CacheFolder& folder, const std::string& directory, uint32_t tick,
                     const char* extension) {
  // The longest number, "-2147483648", needs 12 bytes with its NUL.
  char number[16];
  if (std::strcmp(folder.tickFormat, "%i") == 0)
    std::snprintf(number, sizeof number, "%i", static_cast<int32_t>(tick));
  else
    std::snprintf(number, sizeof number, "%u", tick);
  std::string path = directory + "\\" + number;
  if (extension != nullptr) path += std::string(".") + extension;
  return path;
}

ce::HANDLE createFresh(const CacheFolder& folder, char* buffer, const char* extension,
                       size_t size) {
  const std::string directory = cacheFolder(folder);
  const uint32_t tick = ce::GetTickCount();
  // CREATE_NEW fails on an existing name, so the check and the creation are one step. If 5000 is
  // taken, 5001 is tried next.
  for (int i = 0; i < kFreshNameTries; ++i) {
    const std::string path =
        tickName(folder, directory, tick + static_cast<uint32_t>(i), extension);
    // Checked before creation, so no file is made whose name the caller's buffer could not hold.
    if (path.size() >= size) break;
    ce::HANDLE file = AnsiCreateFile(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_NEW,
                                     ce::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file != ce::INVALID_HANDLE_VALUE && file != nullptr) {
      copyText(buffer, size, path);
      return file;
    }
    // Only a name in use is worth another number; any other error ends the search.
    const ce::DWORD error = ce::GetLastError();
    if (error != ce::ERROR_FILE_EXISTS && error != ce::ERROR_ALREADY_EXISTS) break;
  }
  if (size > 0) buffer[0] = 0;
  return ce::INVALID_HANDLE_VALUE;
}

std::string cacheFilePath(const char* folder) {
  return std::string(folder) + "\\" + kAppDataCacheName;
}

bool writeWhole(ce::HANDLE file, const char* data, size_t length) {
  while (length > 0) {
    ce::DWORD written = 0;
    // The platform counts bytes in 32 bits, so a call is given at most 1 GiB. A call that writes
    // nothing counts as failure, or the loop would not end.
    const ce::DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<ce::DWORD>(length);
    if (!ce::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

void walkText(char* text, void* userContext, AppDataCallback callback, uintptr_t serverPreference,
              CookieCallback cookieCallback) {
  AppDataWalkContext walk{
      {text, kAppDataSetPath, userContext, callback}, serverPreference, cookieCallback};
  WalkAppDataResponse(&walk.walk);
}

}  // namespace

void GetApplicationCacheFolder(char* buffer, size_t size) {
  copyText(buffer, size, cacheFolder(kApplicationCache));
}
void GetResourceCacheFolder(char* buffer, size_t size) {
  copyText(buffer, size, cacheFolder(kResourceCache));
}

// Only builds a name; no file is created, so the name is not reserved as it is by CreateCacheFile.
void MakeCacheFileName(char* buffer, const char* extension, size_t size) {
  copyText(
      buffer, size,
      tickName(kApplicationCache, cacheFolder(kApplicationCache), ce::GetTickCount(), extension));
}

void MakeResourceCacheFileName(char* buffer, const char* extension, size_t size) {
  copyText(buffer, size,
           tickName(kResourceCache, cacheFolder(kResourceCache), ce::GetTickCount(), extension));
}

// On success the caller owns the open handle and has to close it. On failure the handle is
// INVALID_HANDLE_VALUE and the buffer is empty.
ce::HANDLE CreateCacheFile(char* buffer, const char* extension, size_t size) {
  return createFresh(kApplicationCache, buffer, extension, size);
}

ce::HANDLE CreateResourceCacheFile(char* buffer, const char* extension, size_t size) {
  return createFresh(kResourceCache, buffer, extension, size);
}

void CreateDirectoryPath(const char* path) {
  if (path == nullptr) return;
  // Most calls name a folder made before: one look-up instead of a creation
  // attempt per level.
  const std::u16string whole = detail::ansiToWide(path);
  const ce::DWORD attributes = ce::GetFileAttributesW(whole.c_str());
  if (attributes != ce::INVALID_FILE_ATTRIBUTES && (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0)
    return;
  // Split on the characters the platform reads: under a double-byte code
  // page the byte of a backslash may be the second half of a character.
  for (size_t at = whole.find(u'\\'); at != std::u16string::npos; at = whole.find(u'\\', at + 1)) {
    if (at == 0) continue;  // the root
    // The result is ignored because a level that already exists fails here, and the deeper ones
    // still have to be tried.
    ce::CreateDirectoryW(whole.substr(0, at).c_str(), nullptr);
  }
  // The loop stops at each backslash, so for "\a\b" it makes "\a" and this call makes "\a\b".
  ce::CreateDirectoryW(whole.c_str(), nullptr);
}

void DeleteMatchingFiles(const char* folder, const char* pattern) {
  // The pattern is joined on as it is and has to bring its own leading backslash.
  const std::string search = std::string(folder) + pattern;
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile(search.c_str(), &data);
  if (find == ce::INVALID_HANDLE_VALUE || find == nullptr) return;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0)
      AnsiDeleteFile((std::string(folder) + "\\" + data.cFileName).c_str());
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
}

void SaveAppDataCache(const char* text) {
  char folder[kCacheFolderChars];
  GetApplicationCacheFolder(folder, sizeof folder);
  const std::string target = cacheFilePath(folder);
  // Written beside the cache under a fresh name, then moved over it: a
  // reader never sees half a document.
  char temporary[kCacheFolderChars];
  ce::HANDLE file = CreateCacheFile(temporary, "tmp", sizeof temporary);
  // The earlier cache file is still untouched at this point and stays in use.
  if (file == ce::INVALID_HANDLE_VALUE) return;
  const bool written = writeWhole(file, text, std::strlen(text));
  // Closed before the move, since the file was opened without sharing.
  ce::CloseHandle(file);
  const std::u16string from = detail::ansiToWide(temporary);
  // The move is tried only after a complete write. If either fails, the temporary file is removed
  // and the old cache stays.
  if (!written || !ce::MoveFileExW(from.c_str(), detail::ansiToWide(target.c_str()).c_str(),
                                   ce::MOVEFILE_REPLACE_EXISTING))
    ce::DeleteFileW(from.c_str());
}

// Returns a runtime block that the caller releases with FreeBuffer, or null if the file cannot be
// opened, sized or given memory.
char* ReadAppDataFile(const char* folder) {
  ce::HANDLE file = AnsiCreateFile(cacheFilePath(folder).c_str(), ce::GENERIC_READ,
                                   ce::FILE_SHARE_READ, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return nullptr;
  const ce::DWORD size = ce::GetFileSize(file, nullptr);
  void* block = nullptr;
  // One byte more than the file, for the NUL set after reading.
  if (size == ce::INVALID_FILE_SIZE ||
      RuntimeCalloc(static_cast<size_t>(size) + 1, &block) != RT_OK) {
    ce::CloseHandle(file);
    return nullptr;
  }
  char* text = static_cast<char*>(block);
  ce::DWORD total = 0;
  // A read may deliver less than asked, so it is repeated. If it fails or the file ends early, the
  // text ends at what has arrived.
  while (total < size) {
    ce::DWORD read = 0;
    if (!ce::ReadFile(file, text + total, size - total, &read, nullptr) || read == 0) break;
    total += read;
  }
  ce::CloseHandle(file);
  text[total] = 0;
  return text;
}

char* ReadAppDataCache() {
  char folder[kCacheFolderChars];
  GetApplicationCacheFolder(folder, sizeof folder);
  return ReadAppDataFile(folder);
}

void WalkCachedAppData(void* userContext, AppDataCallback callback, uintptr_t serverPreference,
                       CookieCallback cookieCallback) {
  char* text = ReadAppDataCache();
  if (text == nullptr) return;
  walkText(text, userContext, callback, serverPreference, cookieCallback);
  FreeBuffer(text);
}

// Reads the cache document from a given folder instead of the configured one, and walks it without
// a server preference or cookie callback.
void WalkAppDataFile(const char* folder, void* userContext, AppDataCallback callback) {
  char* text = ReadAppDataFile(folder);
  if (text == nullptr) return;
  walkText(text, userContext, callback, 0, nullptr);
  FreeBuffer(text);
}

}  // namespace kvl
