// Information id 3: the agent executable's path, size and last write time.
#include "agent/runtime/internal.h"

#include <ce/file.h>
#include <ce/module.h>
#include <ce/text.h>
#include <ce/time.h>

#include <cstring>
#include <mutex>

namespace kvl {
namespace {

// Answers with the executable's details from a cache filled by the first successful request. Under
// the lock, the module path is fetched, converted to the ANSI code page and used to look up the
// directory entry for size and write time. A failed step leaves the cache unset, so the next call
// tries again.
std::mutex cacheLock;
bool cached = false;
ModuleInformation cache;

// MS-DOS date and time of a file time (UTC, as the directory entry has it).
bool toDosTime(const ce::FILETIME& time, uint16_t& date, uint16_t& clock) {
  ce::SYSTEMTIME s;
  if (!ce::FileTimeToSystemTime(&time, &s)) return false;
  // Year since 1980, month and day share 16 bits: 15 March 2009 gives 29 << 9 | 3 << 5 | 15, or
  // 0x3A6F.
  date = static_cast<uint16_t>(((s.wYear - 1980) << 9) | (s.wMonth << 5) | s.wDay);
  clock = static_cast<uint16_t>((s.wHour << 11) | (s.wMinute << 5) | (s.wSecond / 2));
  return true;
}

}  // namespace

int detail::moduleInformation(ModuleInformation& out) {
  std::lock_guard<std::mutex> guard(cacheLock);
  if (!cached) {
    char16_t wide[ce::MAX_PATH];
    ce::DWORD length = ce::GetModuleFileNameW(nullptr, wide, ce::MAX_PATH);
    // A length of MAX_PATH means the path was cut off.
    if (length == 0 || length >= ce::MAX_PATH) return RT_UNSUPPORTED;
    ModuleInformation info{};
    if (ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, -1, info.path, sizeof info.path, nullptr,
                                nullptr) <= 0) {
      return RT_UNSUPPORTED;
    }
    ce::WIN32_FIND_DATAW entry;
    ce::HANDLE search = ce::FindFirstFileW(wide, &entry);
    if (search == ce::INVALID_HANDLE_VALUE) return RT_UNSUPPORTED;
    ce::FindClose(search);
    info.fileSize = entry.nFileSizeLow;
    if (!toDosTime(entry.ftLastWriteTime, info.dosDate, info.dosTime)) return RT_UNSUPPORTED;
    cache = info;
    cached = true;
  }
  out = cache;
  return RT_OK;
}

}  // namespace kvl
