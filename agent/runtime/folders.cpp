// Special folders with their fall-back chain, the agent's folders, path
// helpers and launch-file paths.
#include "agent/runtime/folders.h"

#include "agent/runtime/ansi_text.h"
#include "agent/runtime/probes.h"
#include "common/strings/compare.h"

#include <ce/file.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/text.h>
#include <ce/user.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace kvl {
namespace {

constexpr size_t kPathMax = 260;
constexpr const char* kLaunchExtension = ".qdagent";
constexpr const char* kApplicationErrors = "\\Application Errors";

// Columns of SpecialFolderRecord::defaults.
constexpr int kColumnWbt = 0, kColumnWbtDesktop = 1, kColumnPocketPc = 2, kColumnOther = 3;

// The four numbers are string ids picked by the kColumn constants, so their order must follow
// those: programs in WBT desktop mode falls back to string 411.
SpecialFolderRecord startMenu = {false, 11, "Programs", {401, 410, 401, 403}, {}};
SpecialFolderRecord programs = {false, 2, "Programs", {403, 411, 402, 403}, {}};
SpecialFolderRecord desktop = {false, 0, "Desktop", {404, 412, 404, 404}, {}};

std::atomic<int> pocketPcShell{0};

// The shell's folder procedures, resolved by name once.
using GetFolderPathProc = ce::BOOL (*)(ce::HWND, ce::LPWSTR, int, ce::BOOL);
using GetFolderLocationProc = int32_t (*)(ce::HWND, int, void**);
using GetPathFromListProc = ce::BOOL (*)(const void*, ce::LPWSTR);

struct ShellProcedures {
  std::mutex lock;  // also guards the records while they are filled
  bool resolved = false;
  ce::HMODULE core = nullptr, shell = nullptr;
  GetFolderPathProc getFolderPath = nullptr;
  GetFolderLocationProc getFolderLocation = nullptr;
  GetPathFromListProc getPathFromList = nullptr;
};

ShellProcedures& shellProcedures() {
  static ShellProcedures* procedures = new ShellProcedures;  // kept for the process
  return *procedures;
}

// Call with p.lock held. resolved is set before the attempt, so a missing library or procedure is
// not looked for again until resetFolders. Its pointer stays null, which tells fill to go on to
// the next source.
void resolveShell(ShellProcedures& p) {
  if (p.resolved) return;
  p.resolved = true;
  p.core = ce::LoadLibraryW(u"\\windows\\coredll.dll");
  if (p.core)
    p.getFolderPath =
        reinterpret_cast<GetFolderPathProc>(ce::GetProcAddressA(p.core, "SHGetSpecialFolderPath"));
  p.shell = ce::LoadLibraryW(u"\\windows\\ceshell.dll");
  if (p.shell) {
    p.getFolderLocation = reinterpret_cast<GetFolderLocationProc>(
        ce::GetProcAddressA(p.shell, "SHGetSpecialFolderLocation"));
    p.getPathFromList =
        reinterpret_cast<GetPathFromListProc>(ce::GetProcAddressA(p.shell, "SHGetPathFromIDList"));
  }
}

// Cuts the text to fit, where copyOut refuses it.
void copyBounded(char* out, size_t size, const char* text) {
  if (size == 0) return;
  const size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

// More than 2 characters fill the record.
bool fillFrom(SpecialFolderRecord& record, const char16_t* wide) {
  const std::string ansi = detail::wideToAnsi(wide);
  // A lone backslash, for example, does not count as an answer, and fill asks the next source.
  if (ansi.size() <= 2) return false;
  copyBounded(record.path, sizeof record.path, ansi.c_str());
  return true;
}

void fillFromRegistryOrDefault(SpecialFolderRecord& record) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"Explorer\\Shell Folders", 0, ce::KEY_ALL_ACCESS,
                        &key) == ce::ERROR_SUCCESS) {
    char16_t value[kPathMax / 2 + 1] = {};  // at most 260 bytes of value
    ce::DWORD size = kPathMax, type = 0;
    const std::u16string name = detail::ansiToWide(record.valueName);
    if (ce::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<ce::BYTE*>(value),
                             &size) == ce::ERROR_SUCCESS &&
        type == ce::REG_SZ) {
      // A registry string need not end in a NUL, so one is put behind the data: 18 bytes returned
      // set value[9]. The array has 131 units, so even the full 260 bytes leave room for it.
      value[std::min<size_t>(size / 2, kPathMax / 2)] = 0;
      copyBounded(record.path, sizeof record.path, detail::wideToAnsi(value).c_str());
    }
    ce::RegCloseKey(key);
    // The string table below serves the case where the key cannot be opened. Once it is open, the
    // registry has the last word, even if path stays empty.
    return;
  }
  const int column = IsWbtMode() ? (IsDesktopMode() ? kColumnWbtDesktop : kColumnWbt)
                                 : (IsPocketPcShell() ? kColumnPocketPc : kColumnOther);
  // The default comes from the agent's own string table.
  char16_t text[kPathMax] = {};
  if (ce::LoadStringW(ce::GetModuleHandleW(nullptr), record.defaults[column], text,
                      static_cast<int>(kPathMax)) > 0)
    copyBounded(record.path, sizeof record.path, detail::wideToAnsi(text).c_str());
}

// Asks SHGetSpecialFolderPath, then the pair of location and path-from-list procedures, then the
// registry or the string table. filled is tested again under the lock because another thread may
// have filled the record while this one waited.
void fill(SpecialFolderRecord& record) {
  ShellProcedures& p = shellProcedures();
  std::lock_guard guard(p.lock);
  if (record.filled) return;
  resolveShell(p);
  record.path[0] = 0;
  char16_t wide[kPathMax + 1] = {};
  bool done = false;
  if (p.getFolderPath && p.getFolderPath(ce::GetDesktopWindow(), wide, record.folderId, 0))
    done = fillFrom(record, wide);
  if (!done && p.getFolderLocation && p.getPathFromList) {
    void* list = nullptr;
    wide[0] = 0;
    if (p.getFolderLocation(nullptr, record.folderId, &list) == 0 && list &&
        p.getPathFromList(list, wide))
      done = fillFrom(record, wide);
  }
  if (!done) fillFromRegistryOrDefault(record);
  // Set even when no source gave a path, so an empty result is kept as well until resetFolders
  // clears it.
  record.filled = true;
}

bool isLead(unsigned char byte) { return ce::IsDBCSLeadByte(byte) != 0; }

// The number of whole characters of text within at most maxBytes bytes.
size_t bytesOfCharacters(const char* text, size_t maxCharacters) {
  size_t bytes = 0;
  for (size_t chars = 0; chars < maxCharacters && text[bytes] != 0; ++chars)
    bytes += isLead(static_cast<unsigned char>(text[bytes])) && text[bytes + 1] != 0 ? 2 : 1;
  return bytes;
}

bool fileExists(const std::string& path) {
  const std::u16string wide = detail::ansiToWide(path.c_str());
  ce::HANDLE h = ce::CreateFileW(wide.c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                                 ce::OPEN_EXISTING, 0, nullptr);
  if (h == ce::INVALID_HANDLE_VALUE) return false;
  ce::CloseHandle(h);
  return true;
}

bool copyOut(char* out, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

int buildLaunchFilePath(const char* root, const char* subfolder, const char* name, char* folder,
                        size_t folderSize, char* file, size_t fileSize);

}  // namespace

SpecialFolderRecord& StartMenuFolder() { return startMenu; }
SpecialFolderRecord& ProgramsFolder() { return programs; }
SpecialFolderRecord& DesktopFolder() { return desktop; }

void SetPocketPcShell(int pocketPc) { pocketPcShell.store(pocketPc ? 1 : 0); }
int IsPocketPcShell() { return pocketPcShell.load(); }

// The buffer must hold 261 bytes. The result is the length of the whole module path, not of the
// directory: "\Apps\kv.exe" leaves "\Apps\" in the buffer and returns 12.
int GetModuleDirectory(char* buffer) {
  char16_t wide[kPathMax + 1] = {};
  ce::GetModuleFileNameW(nullptr, wide, kPathMax + 1);
  const std::string path = detail::wideToAnsi(wide);
  copyBounded(buffer, kPathMax + 1, path.c_str());
  // Cut after the last backslash, looking at characters, not bytes.
  buffer[LastBackslash(buffer) + 1] = 0;
  return static_cast<int>(path.size());
}

// The folder comes without its trailing backslash; for a module in the root that leaves an empty
// string.
void GetProgramFolder(char* buffer, size_t size) {
  char directory[kPathMax + 1];
  GetModuleDirectory(directory);
  StripTrailingBackslash(directory);
  copyBounded(buffer, size, directory);
}

// strcat checks no size, so the caller's buffer needs 269 bytes: up to 260 for the directory, 8
// for the subfolder with its backslash, and the NUL.
void GetAgentDataFolder(char* buffer, int flag) {
  if (!IsWbtMode() || (flag && IsDesktopMode())) {
    GetModuleDirectory(buffer);
    std::strcat(buffer, "QDAgent\\");
  } else {
    std::strcpy(buffer, "\\");
  }
}

void GetSpecialFolder(SpecialFolderRecord& record, char* buffer, size_t length) {
  if (!record.filled) fill(record);
  copyBounded(buffer, length, record.path);
}

namespace {

// Folders by the first letter of a name ("AppData", "Desktop", "Start Menu",
// "Programs"); a "p" name longer than 8 characters is the program folder.
struct FolderByLetter {
  char letter;
  SpecialFolderRecord& (*record)();  // null: the program folder
  bool programFolderWhenLong;
};

constexpr FolderByLetter kFoldersByLetter[] = {
    {'a', nullptr, false},
    {'d', DesktopFolder, false},
    {'s', StartMenuFolder, false},
    {'p', ProgramsFolder, true},
};

}  // namespace

// "Programs" has exactly 8 characters and selects the Programs folder; "Program Files" has 13 and
// selects the program folder. A null name, or one whose first letter is not in the table, leaves
// the buffer untouched.
void GetFolderByName(const char* name, char* buffer, size_t length) {
  if (name == nullptr) return;
  const char letter = static_cast<char>(name[0] >= 'A' && name[0] <= 'Z' ? name[0] + 32 : name[0]);
  for (const FolderByLetter& row : kFoldersByLetter) {
    if (row.letter != letter) continue;
    if (row.record == nullptr || (row.programFolderWhenLong && std::strlen(name) > 8))
      GetProgramFolder(buffer, length);
    else
      GetSpecialFolder(row.record(), buffer, length);
    return;
  }
}

// Compares characters, not bytes: in a double-byte code page 0x5C can also be the second half of a
// character, as in 0x83 0x5C of Shift-JIS.
int EndsWithBackslash(const char* path) {
  if (path == nullptr || *path == 0) return 0;
  const std::u16string wide = detail::ansiToWide(path);
  return !wide.empty() && wide.back() == u'\\' ? 1 : 0;
}

int LastBackslash(const char* path) {
  if (path == nullptr) return -1;
  // A 0x5C byte is a separator when the text up to and with it ends in one:
  // the converter reads left to right, so the prefix reads as the whole does.
  std::string prefix = path;
  // Tries the 0x5C bytes from the right, cutting the prefix after each. The test for 0 keeps at -
  // 1 from wrapping round, which would start the search at the end again.
  for (size_t at = prefix.rfind('\\'); at != std::string::npos;
       at = at == 0 ? std::string::npos : prefix.rfind('\\', at - 1)) {
    prefix.resize(at + 1);
    if (EndsWithBackslash(prefix.c_str())) return static_cast<int>(at);
  }
  return -1;
}

// Removes one backslash, not a run of them. Cutting a single byte is enough because
// EndsWithBackslash has shown that it is a character of its own; it also turns away null and empty
// paths.
void StripTrailingBackslash(char* path) {
  if (EndsWithBackslash(path)) path[std::strlen(path) - 1] = 0;
}

void StripLeadingBackslashes(char* path) {
  if (path == nullptr) return;
  size_t n = 0;
  while (path[n] == '\\') ++n;
  if (n) std::memmove(path, path + n, std::strlen(path + n) + 1);
}

// The end is trimmed first, so a text of blanks is already empty when the leading ones are
// counted. For "  ab " length becomes 4 and lead 2, and 3 bytes move, the NUL included.
void TrimSpaces(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = 0;
  size_t lead = 0;
  while (text[lead] == ' ') ++lead;
  if (lead) std::memmove(text, text + lead, length - lead + 1);
}

namespace {

// Calls `step` with each component of the path (split at "\\" and "/" after
// one leading separator) until it returns false; false when the path cannot
// be judged or a step refused. Judged in the UTF-16 form the platform opens:
// its converter decides which bytes make one character (a lead byte before a
// byte that is no trail byte stands alone, and the separator after it is a
// separator).
template <typename Step>
bool everyComponent(const char* path, Step step) {
  std::u16string wide;
  try {
    wide = detail::ansiToWide(path);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (wide.empty()) return false;
  std::u16string_view rest = wide;
  if (rest.front() == u'\\' || rest.front() == u'/') rest.remove_prefix(1);
  // Empty components reach step too, from doubled separators or one at the end, so a step must
  // accept them if such paths are to pass.
  while (true) {
    const size_t end = rest.find_first_of(u"\\/");
    if (!step(rest.substr(0, end))) return false;
    if (end == std::u16string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

// depth is the level below the starting folder and may not drop under 0. "a\..\b" goes 1, 0, 1 and
// passes; "a\..\..\b" goes 1, 0, -1 and is refused. "." and empty components do not count, or
// ".\..\b" would pass.
int IsSafeRelativePath(const char* path) {
  if (path == nullptr || *path == 0) return 1;
  int depth = 0;
  return everyComponent(path,
                        [&depth](std::u16string_view component) {
                          if (component == u"..") return --depth >= 0;
                          if (!component.empty() && component != u".") ++depth;
                          return true;
                        })
             ? 1
             : 0;
}

// Stricter than IsSafeRelativePath: "a\..\b" stays below its start and passes there, but is
// refused here.
int IsPlainRelativePath(const char* path) {
  if (path == nullptr || *path == 0) return 1;
  return everyComponent(
             path,
             [](std::u16string_view component) { return component != u"." && component != u".."; })
             ? 1
             : 0;
}

int BuildLaunchFilePath(const char* root, const char* subfolder, const char* name, char* folder,
                        size_t folderSize, char* file, size_t fileSize) {
  try {
    return buildLaunchFilePath(root, subfolder, name, folder, folderSize, file, fileSize);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

namespace {
// Tries the wanted folder with the full name, then the errors folder with the full name, then the
// errors folder with a shortened one. file receives the name without the extension, which counts
// in the length all the same. On a result of 0, folder may already have been written.
int buildLaunchFilePath(const char* root, const char* subfolder, const char* name, char* folder,
                        size_t folderSize, char* file, size_t fileSize) {
  for (const char* input : {root, subfolder, name})
    if (input != nullptr && !IsSafeRelativePath(input)) return 0;
  const std::string rootText = root ? root : "";
  const std::string nameText = name ? name : "";
  const size_t extension = std::strlen(kLaunchExtension);
  // Adds up the full path with its separators: a root of 20, a subfolder of 10 and a name of 30
  // characters need 20 + 11 + 39 = 70, the extension taking 8.
  size_t needed = rootText.size();
  if (subfolder != nullptr) needed += std::strlen(subfolder) + 1;
  if (name != nullptr) needed += nameText.size() + extension + 1;

  if (needed <= kPathMax) {
    std::string folderText = rootText;
    if (subfolder != nullptr && *subfolder != 0) folderText += std::string("\\") + subfolder;
    return copyOut(folder, folderSize, folderText) && copyOut(file, fileSize, nameText) ? 1 : 0;
  }

  const std::string errorsFolder = rootText + kApplicationErrors;
  if (!copyOut(folder, folderSize, errorsFolder)) return 0;
  if (errorsFolder.size() + nameText.size() + extension + 1 < kPathMax)
    return copyOut(file, fileSize, nameText);
  // The name gives way as the suffix grows, so a candidate has at most 8 characters: "Spreadsheet"
  // becomes "Spread~1", and at 10 "Sprea~10". The bound keeps i to six digits, where k is 7 and
  // one character of the name remains; a seventh digit would leave none.
  for (unsigned i = 1; i < 1000000; ++i) {
    char suffix[16];
    const int k = std::snprintf(suffix, sizeof suffix, "~%u", i);
    const size_t keep = bytesOfCharacters(nameText.c_str(), static_cast<size_t>(8 - k));
    const std::string candidate = nameText.substr(0, keep) + suffix;
    if (!fileExists(errorsFolder + "\\" + candidate + kLaunchExtension))
      return copyOut(file, fileSize, candidate);
  }
  return 0;
}
}  // namespace

// The list must end in a null pointer. 0 means not found, so base has to be 1 or more to tell the
// first entry from that: with base 100, "b" in {"a", "B"} gives 101.
int FindStringInList(const char* text, const char* const* list, int base) {
  if (text == nullptr || *text == 0 || list == nullptr) return 0;
  for (int i = 0; list[i] != nullptr; ++i)
    if (StrICmpMb(text, list[i]) == 0) return base + i;
  return 0;
}

namespace detail {

// fill calls the shell procedures under the same lock, so no library is unloaded during such a
// call. The pointers are cleared with it, and the next GetSpecialFolder loads the libraries and
// fills its record anew.
void resetFolders() {
  ShellProcedures& p = shellProcedures();
  std::lock_guard guard(p.lock);
  for (SpecialFolderRecord* record : {&startMenu, &programs, &desktop}) {
    record->filled = false;
    record->path[0] = 0;
  }
  if (p.core) ce::FreeLibrary(p.core);
  if (p.shell) ce::FreeLibrary(p.shell);
  p.resolved = false;
  p.core = p.shell = nullptr;
  p.getFolderPath = nullptr;
  p.getFolderLocation = nullptr;
  p.getPathFromList = nullptr;
}

}  // namespace detail
}  // namespace kvl
