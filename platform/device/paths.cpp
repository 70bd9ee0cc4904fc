// Device paths: normalising, the current folder, and mapping to host paths
// under fs/ without regard to case.
#include "state.h"

#include <ce/utf16.h>

#include <sys/stat.h>

namespace ce::device {
namespace fs = std::filesystem;

std::u16string currentDirectory() {
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  return s.currentDirectory;
}

// Stores the normalised form of the folder, so a relative one is taken from the folder current
// until now. An invalid or overlong path leaves the current folder as it was. Whether the folder
// exists is not checked.
void setCurrentDirectory(std::u16string_view folder) {
  std::u16string absolute;
  if (normalizePath(folder, absolute) != ERROR_SUCCESS) return;
  // Locked only now, because normalizePath takes the same lock through currentDirectory when the
  // path is relative.
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  s.currentDirectory = absolute;
}

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isInvalidNameUnit(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
         c == u'*';
}

// Splits a normalised absolute device path into its names.
std::vector<std::u16string_view> names(std::u16string_view absolute) {
  // The names are views into `absolute`, whose text must outlive them. The root `\` gives an empty
  // list.
  std::vector<std::u16string_view> out;
  size_t i = 0;
  while (i < absolute.size()) {
    while (i < absolute.size() && absolute[i] == u'\\') ++i;
    size_t start = i;
    while (i < absolute.size() && absolute[i] != u'\\') ++i;
    if (i > start) out.push_back(absolute.substr(start, i - start));
  }
  return out;
}

// The entry of `folder` whose name equals `name` without regard to case, and
// what lstat says of it; the exact spelling wins when both exist.
std::optional<std::string> findEntry(const fs::path& folder, std::u16string_view name,
                                     struct stat& st) {
  // The direct look-up spares reading the folder when the spelling is right. lstat does not follow
  // a link, so the caller sees the link itself.
  std::string exact = wideToUtf8(name);
  if (::lstat((folder / exact).c_str(), &st) == 0) return exact;
  std::optional<std::string> found = detail::findNoCase(folder, name);
  // The entry may vanish after the look-up. A zeroed `st` is no folder, so resolvePath then
  // refuses it in the middle of a path but accepts it as the last name.
  if (found && ::lstat((folder / *found).c_str(), &st) != 0) st = {};
  return found;
}

}  // namespace

// With `\Temp` current, `a\..\.\b` is joined to `\Temp\a\..\.\b` and comes out as `\Temp\b`. An
// invalid name leaves `absolute` untouched, while an overlong result has already been written to
// it.
DWORD normalizePath(std::u16string_view path, std::u16string& absolute) {
  std::u16string joined;
  if (path.empty() || !isSeparator(path[0])) {
    joined = currentDirectory();
    joined.push_back(u'\\');
  }
  joined.append(path);
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && isSeparator(joined[i])) ++i;
    size_t start = i;
    while (i < joined.size() && !isSeparator(joined[i])) {
      if (isInvalidNameUnit(joined[i])) return ERROR_INVALID_NAME;
      ++i;
    }
    std::u16string_view part(joined.data() + start, i - start);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // At the root there is nothing to pop, so `..` stays there and cannot climb above the
      // device's root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  absolute.clear();
  absolute.push_back(u'\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) absolute.push_back(u'\\');
    absolute.append(parts[k]);
  }
  // The limit counts a terminating zero, so the longest path accepted is one unit shorter than
  // MAX_PATH.
  if (absolute.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

// Walks down from fs/ one name at a time, taking the spelling found on the host. Only the last
// name may be absent, so that a file about to be created still resolves. On failure `host` is not
// changed.
DWORD resolvePath(std::u16string_view path, fs::path& host) {
  fs::path base = fsRoot();
  if (base.empty()) return ERROR_PATH_NOT_FOUND;
  std::u16string absolute;
  DWORD status = normalizePath(path, absolute);
  if (status != ERROR_SUCCESS) return status;
  auto parts = names(absolute);
  fs::path current = base;
  for (size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    struct stat st {};
    auto entry = findEntry(current, parts[k], st);
    if (!entry) {
      if (!last) return ERROR_PATH_NOT_FOUND;
      current /= wideToUtf8(parts[k]);
      break;
    }
    current /= *entry;
    // Folders on the way must be real folders, never links out of the device.
    if (!last && !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  }
  host = current;
  return ERROR_SUCCESS;
}

std::optional<std::u16string> devicePathOf(const fs::path& host) {
  fs::path base = fsRoot();
  if (base.empty()) return std::nullopt;
  std::error_code ec;
  // Both sides are made canonical so that links in the path to the device folder do not spoil the
  // comparison; the weak form also accepts a host path whose end does not exist yet.
  fs::path canonicalBase = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path canonicalHost = fs::weakly_canonical(host, ec);
  if (ec) return std::nullopt;
  fs::path relative = canonicalHost.lexically_relative(canonicalBase);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::u16string out;
  for (const auto& part : relative) {
    // The base folder itself compares as `.`, which adds nothing and ends as `\`.
    if (part == ".") continue;
    out.push_back(u'\\');
    out.append(utf8ToWide(part.string()));
  }
  return out.empty() ? std::u16string(u"\\") : out;
}

}  // namespace ce::device
