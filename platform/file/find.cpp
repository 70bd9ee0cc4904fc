// Searches: FindFirstFileW, FindNextFileW, FindClose and the device's
// wildcard match.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/host/object.h>
#include <ce/utf16.h>

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ce {
namespace {

namespace fs = std::filesystem;
using file::fail;

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Units of the character that starts at `i` (2 for a surrogate pair).
size_t charLength(std::u16string_view text, size_t i) {
  // U+1F600 is stored as D83D DE00 and counts as 2; half a pair on its own counts as 1, so a scan
  // still moves on.
  return i + 1 < text.size() && isHighSurrogate(text[i]) && isLowSurrogate(text[i + 1]) ? 2 : 1;
}

// Characters a name pattern may not hold; "*" and "?" are its wildcards.
bool isInvalidPatternUnit(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|';
}

// A search is a snapshot: the list is complete before the handle exists, so later changes to the
// folder do not show in it. The lock lets two threads share one handle without getting the same
// entry twice.
class FindSearch : public Object {
 public:
  explicit FindSearch(std::vector<WIN32_FIND_DATAW> entries) : entries_(std::move(entries)) {}
  ObjectKind kind() const override { return ObjectKind::FindSearch; }

  // The next entry, or false at the end.
  bool next(WIN32_FIND_DATAW& out) {
    std::lock_guard guard(lock_);
    if (index_ >= entries_.size()) return false;
    out = entries_[index_++];
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<WIN32_FIND_DATAW> entries_;
  size_t index_ = 0;
};

bool fillEntry(std::u16string_view name, const file::EntryInfo& info, WIN32_FIND_DATAW& out) {
  // cFileName holds MAX_PATH units including the closing zero, so 259 is the longest name that
  // fits; listFolder leaves out longer ones.
  if (name.size() >= MAX_PATH) return false;
  out = WIN32_FIND_DATAW{};
  out.dwFileAttributes = info.attributes;
  out.ftCreationTime = info.creation;
  out.ftLastAccessTime = info.access;
  out.ftLastWriteTime = info.write;
  // A size of 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
  out.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(info.size);
  std::copy(name.begin(), name.end(), out.cFileName);
  out.cFileName[name.size()] = 0;
  return true;
}

// The view points into data, so it must not outlive it, and it ends at the first zero of
// cFileName.
std::u16string_view nameOf(const WIN32_FIND_DATAW& data) { return data.cFileName; }

// The matching entries of one host folder, "." and ".." first, the rest in
// name order.
std::vector<WIN32_FIND_DATAW> listFolder(const fs::path& folder, bool isRoot,
                                         std::u16string_view pattern) {
  // Kept apart so that the sort cannot put a name ahead of the dot entries.
  std::vector<WIN32_FIND_DATAW> dots, names;
  WIN32_FIND_DATAW data;
  file::EntryInfo info;
  // The root gets no dot entries; its host parent lies outside the device's files.
  if (!isRoot) {
    if (matchesWildcard(pattern, u".") && file::describePath(folder, info) == 0 &&
        fillEntry(u".", info, data))
      dots.push_back(data);
    if (matchesWildcard(pattern, u"..") && file::describePath(folder.parent_path(), info) == 0 &&
        fillEntry(u"..", info, data))
      dots.push_back(data);
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return dots;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view host = entry->d_name;
    if (host == "." || host == "..") continue;
    std::u16string name = utf8ToWide(host);
    if (!matchesWildcard(pattern, name)) continue;
    // Links are nothing the device holds: never listed, never followed.
    if (file::describePath(folder / host, info) != 0 || info.link ||
        (!info.regular && !info.directory))
      continue;
    if (fillEntry(name, info, data)) names.push_back(data);
  }
  ::closedir(dir);
  // Host names may differ in case alone. Comparing their units then puts README before readme,
  // whatever order readdir returned them in.
  std::sort(names.begin(), names.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
    int order = compareNoCase(nameOf(a), nameOf(b));
    return order != 0 ? order < 0 : nameOf(a) < nameOf(b);
  });
  dots.insert(dots.end(), names.begin(), names.end());
  return dots;
}

}  // namespace

// Walks both texts once and goes back only to the last "*". For "a*b" and "aXbYb", the star first
// takes nothing, then X, and "b" matches the first b. The name goes on, so the star is widened to
// "Xb" and then "XbY", after which "b" matches the final b and both texts end together.
bool matchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" is every name, with or without a dot, as the device has it.
  if (pattern == u"*.*") return true;
  size_t p = 0, n = 0;
  size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == u'?') {
      ++p;
      // Takes a surrogate pair whole, so one "?" stands for one character and not for half of one.
      n += charLength(name, n);
      continue;
    }
    if (p < pattern.size() && foldCase(pattern[p]) == foldCase(name[n])) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::u16string_view::npos) return false;
    // Let the last "*" take one more character and try again from there.
    p = starP + 1;
    starN += charLength(name, starN);
    n = starN;
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Pattern left over means the name was too short: "a?" does not match "a", while "a*" does.
  return p == pattern.size();
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view text(lpFileName, wideLength(lpFileName, MAX_PATH * 4));
  if (text.size() >= MAX_PATH * 4) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  size_t cut = text.find_last_of(u"\\/");
  std::u16string_view pattern = cut == std::u16string_view::npos ? text : text.substr(cut + 1);
  std::u16string_view folderPart =
      cut == std::u16string_view::npos ? std::u16string_view() : text.substr(0, cut + 1);
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  for (char16_t c : pattern)
    if (isInvalidPatternUnit(c)) {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
  std::u16string folder;
  if (DWORD status = device::normalizePath(folderPart, folder); status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  bool isRoot = folder == u"\\";
  // The root already ends in a backslash, while another folder needs one more unit before the
  // pattern: \Data and *.txt count as 5 + 1 + 5 = 11.
  if (folder.size() + (isRoot ? 0 : 1) + pattern.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  fs::path host;
  file::EntryInfo info;
  if (DWORD status = device::resolvePath(folder, host); status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  if (file::describePath(host, info) != 0 || !info.directory) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto entries = listFolder(host, isRoot, pattern);
  // With "*" an empty folder still yields its dot entries, but an empty root ends here.
  if (entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<FindSearch>(std::move(entries));
  HANDLE handle = registerHandle(search);
  if (!handle) return INVALID_HANDLE_VALUE;
  // The list is not empty, so this fills the caller's buffer and moves the search on to the second
  // entry for FindNextFileW.
  search->next(*lpFindFileData);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto search = lookupHandleAs<FindSearch>(hFindFile, ObjectKind::FindSearch);
  if (!search) return FALSE;
  if (!lpFindFileData) return fail(ERROR_INVALID_PARAMETER);
  // Past the end the caller's buffer is left as it was, and further calls fail the same way.
  if (!search->next(*lpFindFileData)) return fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // The kind is checked first so that a handle to some other object is not closed through this
  // call.
  if (!lookupHandle(hFindFile, ObjectKind::FindSearch)) return FALSE;
  return CloseHandle(hFindFile);
}

}  // namespace ce
