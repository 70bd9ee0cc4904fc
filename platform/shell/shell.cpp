// The device shell: special folders and their item lists, text shortcut
// files, ShellExecuteEx through the registry's file classes, and the
// recorded no-ops of the input panel, the menu bar and common controls.
#include <ce/shell.h>

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ce {
namespace {

// Hands out fixed device folders, reads and writes one-line shortcut files, and turns a program,
// document, web address or shortcut into a started process. Shortcut text comes in through
// readText, commandOf and splitCommand, and goes out through writeText after its count and '#' are
// put in front. ShellExecuteEx leaves the choice of program and arguments to execute, which ends
// in start; an error code travels back the same way and becomes both the last error and the
// hInstApp value. The state shared between threads is the text of recorded calls and the cached
// item lists, each behind its own mutex.
struct SpecialFolder {
  int id;
  const char16_t* path;
};

// The device's special folders.
constexpr SpecialFolder kSpecialFolders[] = {
    {CSIDL_DESKTOP, u"\\Windows\\Desktop"},
    {CSIDL_DESKTOPDIRECTORY, u"\\Windows\\Desktop"},
    {CSIDL_PROGRAMS, u"\\Windows\\Start Menu\\Programs"},
    {CSIDL_STARTMENU, u"\\Windows\\Start Menu"},
    {CSIDL_STARTUP, u"\\Windows\\StartUp"},
    {CSIDL_FAVORITES, u"\\Windows\\Favorites"},
    {CSIDL_RECENT, u"\\Windows\\Recent"},
    {CSIDL_FONTS, u"\\Windows\\Fonts"},
    {CSIDL_WINDOWS, u"\\Windows"},
    {CSIDL_PERSONAL, u"\\My Documents"},
    {CSIDL_APPDATA, u"\\Application Data"},
    {CSIDL_PROGRAM_FILES, u"\\Program Files"},
};

// Returns a pointer into kSpecialFolders itself, or null for an unknown id.
// SHGetSpecialFolderLocation subtracts the table's start from it to get an index, so it must never
// point to a copy.
const SpecialFolder* specialFolder(int id) {
  for (const auto& f : kSpecialFolders)
    if (f.id == id) return &f;
  return nullptr;
}

// Creates the folder and its missing parents, outermost first, because a directory can't be made
// before its parent. For "\Windows\Start Menu\Programs" the parts are "\Windows", "\Windows\Start
// Menu" and then the whole path. The path must start with a backslash: the search begins at index
// 1 to pass over it.
bool makeFolders(const std::u16string& folder) {
  for (size_t cut = folder.find(u'\\', 1);; cut = folder.find(u'\\', cut + 1)) {
    std::u16string part = folder.substr(0, cut);
    // A part that already exists counts as made, so repeated calls succeed. Any other failure
    // stops the walk and leaves the parents created so far in place.
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    // No further backslash means the part just made was the whole path. Returning here also keeps
    // the loop from computing npos + 1, which would wrap to 0 and start over.
    if (cut == std::u16string::npos) return true;
  }
}

// Guards the text behind recorded(). Both objects are allocated once and never deleted, so a call
// made while the process exits still finds them.
std::mutex& recordLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
// Hands out the shared string itself, so the caller must hold recordLock() for as long as it uses
// the reference.
std::string& recorded() {
  static std::string* calls = new std::string;
  return *calls;
}
void record(const std::string& call) {
  std::lock_guard guard(recordLock());
  recorded() += call + "\n";
}

// --- Shortcut text ------------------------------------------------------------

DWORD readText(std::u16string_view path, std::u16string& text) {
  std::u16string name(path);
  HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  std::string bytes;
  char buffer[1024];
  DWORD got = 0;
  // A shortcut is one short line; anything longer than a command line is not one.
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0 && bytes.size() < 70000)
    bytes.append(buffer, got);
  CloseHandle(file);
  // An empty file is handled apart because MultiByteToWideChar fails on a length of zero. It reads
  // as empty text with success, and the callers then report ERROR_BAD_FORMAT since commandOf finds
  // no count in it.
  if (bytes.empty()) {
    text.clear();
    return ERROR_SUCCESS;
  }
  // The first call measures and the second one below fills. The byte length is passed explicitly,
  // so the unit count includes no terminator and fits the string exactly.
  int units =
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (units <= 0) return ERROR_INVALID_DATA;
  text.assign(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), units);
  return ERROR_SUCCESS;
}

DWORD writeText(std::u16string_view path, const std::u16string& text) {
  std::string bytes;
  // Empty text skips the conversion, which would fail on a zero length, and leaves an empty file.
  // The conversion comes before the file is opened, so text that can't be converted doesn't
  // truncate an existing file.
  if (!text.empty()) {
    int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    if (size <= 0) return ERROR_NO_UNICODE_TRANSLATION;
    bytes.assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  }
  std::u16string name(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // The error is taken before CloseHandle, which could replace it.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  return error;
}

// The command of a shortcut's text: what follows the count and '#'.
bool commandOf(const std::u16string& text, std::u16string& command) {
  size_t i = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') ++i;
  // At least one digit and then '#' are required. The digits are not compared with the command's
  // real length, so "99#\a.exe" yields "\a.exe" just as "06#\a.exe" does.
  if (i == 0 || i >= text.size() || text[i] != u'#') return false;
  command = text.substr(i + 1);
  // Drops the line end a text editor leaves, whether "\n" or "\r\n". Trailing spaces stay.
  while (!command.empty() && (command.back() == u'\r' || command.back() == u'\n'))
    command.pop_back();
  return true;
}

// Splits a command into its program (unquoted) and the rest.
void splitCommand(const std::u16string& command, std::u16string& program, std::u16string& rest) {
  size_t start = 0;
  while (start < command.size() && command[start] == u' ') ++start;
  size_t end;
  // Quotes let a program path hold spaces: "\My Apps\a.exe" -x in this form gives the program \My
  // Apps\a.exe and the rest -x. Without them the program ends at the first space.
  if (start < command.size() && command[start] == u'"') {
    // When the closing quote is missing, the program takes everything that remains and the rest is
    // empty.
    end = command.find(u'"', start + 1);
    program = command.substr(start + 1,
                             end == std::u16string::npos ? std::u16string::npos : end - start - 1);
    end = end == std::u16string::npos ? command.size() : end + 1;
  } else {
    end = command.find(u' ', start);
    if (end == std::u16string::npos) end = command.size();
    program = command.substr(start, end - start);
  }
  while (end < command.size() && command[end] == u' ') ++end;
  // end is at most the command's size here, and substr at exactly that position gives an empty
  // string, so a command without arguments, or an empty one, needs no special case.
  rest = command.substr(end);
}

// --- ShellExecuteEx ------------------------------------------------------------

bool readDefault(HKEY root, const std::u16string& key, std::u16string& value) {
  // Reads a key's unnamed value as text. A missing key, a type other than the two string types and
  // an empty string all give false, so callers can treat them alike as "nothing registered".
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  LONG status = RegQueryValueExW(opened, nullptr, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) {
    RegCloseKey(opened);
    return false;
  }
  // Registry sizes are in bytes, two for each UTF-16 unit. If the value grows between the two
  // queries, the second one fails and the function returns false.
  std::u16string text(size / 2, u'\0');
  status = RegQueryValueExW(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                            &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return false;
  // The stored bytes may or may not include a terminator, so trailing nulls are cut; left in, they
  // would end up in the middle of a key name or command line built from the value.
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  value = std::move(text);
  return !value.empty();
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The extension with its dot, or empty. A dot counts when it lies in the last component:
// "\My.Dir\notes" has none, while "\My.Dir\notes.txt" gives ".txt". The dot is kept because class
// keys are looked up under that spelling.
std::u16string extensionOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// Replaces every "%1" of a command with the text; appends it quoted when the
// command has none.
std::u16string fillCommand(const std::u16string& command, const std::u16string& text) {
  std::u16string out;
  bool replaced = false;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == u'%' && i + 1 < command.size() && command[i + 1] == u'1') {
      // The text goes to the output, which is not scanned again, so a "%1" inside a file name or
      // address stays as it is. No quotes are added here; the command brings its own around "%1"
      // if it wants them.
      out += text;
      replaced = true;
      // Steps over the '1'; the loop's own increment has passed the '%'.
      ++i;
    } else {
      out += command[i];
    }
  }
  if (!replaced) out += u" \"" + text + u"\"";
  return out;
}

// Narrows an error to the few codes hInstApp can carry. Whatever has no code of its own, such as
// ERROR_BAD_FORMAT from a broken shortcut, becomes SE_ERR_NOASSOC; the exact error remains
// available through GetLastError.
UINT_PTR shellErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
      return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
      return SE_ERR_ACCESSDENIED;
    case ERROR_NO_ASSOCIATION:
      return SE_ERR_NOASSOC;
    default:
      return SE_ERR_NOASSOC;
  }
}

// Starts a program with a whole command line (its first word names it).
DWORD start(const std::u16string& program, const std::u16string& commandLine, int show,
            PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.dwFlags = 1;  // the show state is given
  startup.wShowWindow = static_cast<WORD>(show);
  // CreateProcessW takes the command line as a writable buffer, so it gets a copy. The callers
  // here pass the arguments alone, with the program given separately.
  std::u16string line = commandLine;
  std::u16string name = program;
  if (!CreateProcessW(name.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return GetLastError();
  return ERROR_SUCCESS;
}

DWORD execute(SHELLEXECUTEINFO& info, PROCESS_INFORMATION& started) {
  std::u16string file(info.lpFile);
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  // A null verb means open. Other verbs are refused before the registry or the file system is
  // touched.
  if (info.lpVerb && !equalsNoCase(info.lpVerb, u"open")) return ERROR_NO_ASSOCIATION;
  std::u16string parameters =
      info.lpParameters ? std::u16string(info.lpParameters) : std::u16string();

  // A web address goes to the program registered for its scheme.
  for (const char16_t* scheme : {u"http", u"https"}) {
    if (!startsWithNoCase(file, std::u16string(scheme) + u"://")) continue;
    std::u16string command;
    if (!readDefault(HKEY_CLASSES_ROOT, std::u16string(scheme) + u"\\Shell\\Open\\Command",
                     command))
      command = u"\"\\Windows\\urlopen.exe\" \"%1\"";
    std::u16string line = fillCommand(command, file);
    std::u16string program, rest;
    splitCommand(line, program, rest);
    return start(program, rest, info.nShow, started);
  }

  // Everything else is a file of the device.
  std::u16string path = file;
  // path[0] is valid because an empty file name was refused above. A name that starts with a
  // backslash is already absolute and ignores lpDirectory.
  if (path[0] != u'\\' && info.lpDirectory && info.lpDirectory[0])
    path = std::u16string(info.lpDirectory) + u"\\" + path;
  std::u16string absolute;
  DWORD status = device::normalizePath(path, absolute);
  if (status != ERROR_SUCCESS) return status;
  // Checks existence before looking at the extension, so a missing file is reported as not found
  // even when its type has no association.
  DWORD attributes = GetFileAttributesW(absolute.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // The path as the file system spells it, as the shell passes a tapped file.
  std::filesystem::path host;
  if (device::resolvePath(absolute, host) == ERROR_SUCCESS) {
    if (auto spelled = device::devicePathOf(host)) absolute = *spelled;
  }
  std::u16string extension = extensionOf(absolute);

  if (equalsNoCase(extension, u".exe")) return start(absolute, parameters, info.nShow, started);
  if (equalsNoCase(extension, u".lnk")) {
    shell::Shortcut shortcut;
    status = shell::readShortcut(absolute, shortcut);
    if (status != ERROR_SUCCESS) return status;
    std::u16string arguments = shortcut.arguments;
    // The caller's parameters follow the shortcut's own: "-a" in the shortcut and "-b" from the
    // caller give "-a -b". The space goes in only when there is something before it.
    if (!parameters.empty()) arguments += (arguments.empty() ? u"" : u" ") + parameters;
    return start(shortcut.target, arguments, info.nShow, started);
  }
  std::u16string fileClass;
  std::u16string command;
  // Two lookups in a row: the extension's default value names a class, and the class's
  // Shell\Open\Command holds the command. The short-circuit order matters, since the second key is
  // built from the first result.
  if (extension.empty() || !readDefault(HKEY_CLASSES_ROOT, extension, fileClass) ||
      !readDefault(HKEY_CLASSES_ROOT, fileClass + u"\\Shell\\Open\\Command", command))
    return ERROR_NO_ASSOCIATION;
  std::u16string program, rest;
  splitCommand(fillCommand(command, absolute), program, rest);
  return start(program, rest, info.nShow, started);
}

}  // namespace

// Copies a table path to the caller's buffer, which has no length parameter and must hold the path
// and its terminator; the longest entry, "\Windows\Start Menu\Programs", takes 28 characters plus
// one. If fCreate is set and creation fails, the buffer is left untouched and the last error is
// the one from CreateDirectoryW.
BOOL SHGetSpecialFolderPath(HWND, LPWSTR lpszPath, int nFolder, BOOL fCreate) {
  const SpecialFolder* folder = specialFolder(nFolder);
  if (!folder || !lpszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fCreate && !makeFolders(folder->path)) return FALSE;
  std::u16string path = folder->path;
  std::copy(path.begin(), path.end(), lpszPath);
  lpszPath[path.size()] = u'\0';
  return TRUE;
}

// Builds the item list for a folder on first request and returns the same pointer afterwards. The
// cache keeps ownership, so the caller must not delete the list. On failure *ppidl is null.
HRESULT SHGetSpecialFolderLocation(HWND, int nFolder, LPITEMIDLIST* ppidl) {
  if (!ppidl) return SHELL_E_INVALIDARG;
  *ppidl = nullptr;
  const SpecialFolder* folder = specialFolder(nFolder);
  if (!folder) return SHELL_E_INVALIDARG;
  static std::mutex lock;
  // One slot for each table entry, found by the entry's index. The vector is never resized or
  // deleted, and each list sits in its own allocation, so pointers handed out stay valid until the
  // process ends.
  static std::vector<std::unique_ptr<ITEMIDLIST>>* lists =
      new std::vector<std::unique_ptr<ITEMIDLIST>>(sizeof kSpecialFolders /
                                                   sizeof kSpecialFolders[0]);
  std::lock_guard guard(lock);
  auto& list = (*lists)[static_cast<size_t>(folder - kSpecialFolders)];
  if (!list) {
    list = std::make_unique<ITEMIDLIST>();
    std::u16string path = folder->path;
    std::fill(std::begin(list->path), std::end(list->path), u'\0');
    std::copy(path.begin(), path.end(), list->path);
    // SHGetPathFromIDList accepts a list by this exact size, so the two must change together.
    list->cb = static_cast<WORD>(sizeof(ITEMIDLIST));
  }
  *ppidl = list.get();
  return S_OK;
}

BOOL SHGetPathFromIDList(LPCITEMIDLIST pidl, LPWSTR pszPath) {
  if (!pidl || !pszPath || pidl->cb != sizeof(ITEMIDLIST)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The bound leaves room for the terminator in a buffer of MAX_PATH characters, which the caller
  // must provide.
  size_t n = wideLength(pidl->path, MAX_PATH - 1);
  std::copy_n(pidl->path, n, pszPath);
  pszPath[n] = u'\0';
  return TRUE;
}

namespace shell {

// Returns false with the shortcut unchanged when the text lacks its count and '#'. Otherwise both
// fields are overwritten with pieces of the text, so together they are never longer than it, which
// the fuzz target checks.
bool parseShortcut(std::u16string_view text, Shortcut& shortcut) {
  std::u16string command;
  if (!commandOf(std::u16string(text), command)) return false;
  splitCommand(command, shortcut.target, shortcut.arguments);
  return true;
}

DWORD readShortcut(std::u16string_view path, Shortcut& shortcut) {
  std::u16string text;
  DWORD status = readText(path, text);
  if (status != ERROR_SUCCESS) return status;
  return parseShortcut(text, shortcut) ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
}

DWORD writeShortcut(std::u16string_view path, const Shortcut& shortcut) {
  // A quote inside the target would end it early when splitCommand reads the file back, so it is
  // refused rather than written.
  if (shortcut.target.empty() || shortcut.target.find(u'"') != std::u16string::npos)
    return ERROR_INVALID_PARAMETER;
  std::u16string command = u"\"" + shortcut.target + u"\"";
  if (!shortcut.arguments.empty()) command += u" " + shortcut.arguments;
  // The count covers the command after '#', quotes included, in UTF-16 units and at least two
  // digits. The target \a.exe has 6 characters, becomes 8 with its quotes and is written as
  // 08#"\a.exe".
  std::string count = std::to_string(command.size());
  if (count.size() < 2) count = "0" + count;
  return writeText(path, widen(count) + u"#" + command);
}

// Returns a copy made under the lock, one call per line in the order recorded, so the caller can
// read it while other threads go on recording.
std::string recordedCalls() {
  std::lock_guard guard(recordLock());
  return recorded();
}

}  // namespace shell

BOOL SHCreateShortcut(LPWSTR szShortcut, LPWSTR szTarget) {
  if (!szShortcut || !szTarget || !*szTarget) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The target is stored as given, without added quotes, because it may be a whole command with
  // arguments. A program path with spaces must therefore arrive already quoted, unlike in
  // writeShortcut, which adds the quotes itself.
  std::u16string command(szTarget);
  std::string count = std::to_string(command.size());
  if (count.size() < 2) count = "0" + count;
  DWORD status = writeText(szShortcut, widen(count) + u"#" + command);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

// Returns the whole command, with quotes and arguments, not just the program. On a read or format
// error the buffer becomes an empty string.
BOOL SHGetShortcutTarget(LPCWSTR szShortcut, LPWSTR szTarget, int cbMax) {
  if (!szShortcut || !szTarget || cbMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string text, command;
  DWORD status = readText(szShortcut, text);
  if (status == ERROR_SUCCESS && !commandOf(text, command)) status = ERROR_BAD_FORMAT;
  if (status != ERROR_SUCCESS) {
    szTarget[0] = u'\0';
    SetLastError(status);
    return FALSE;
  }
  // cbMax is used as a count of characters including the terminator. A longer command is cut and
  // still returns TRUE: with cbMax 5, "\a.exe" comes back as "\a.e".
  size_t n = std::min(command.size(), static_cast<size_t>(cbMax - 1));
  std::copy_n(command.data(), n, szTarget);
  szTarget[n] = u'\0';
  return TRUE;
}

BOOL ShellExecuteEx(LPSHELLEXECUTEINFO lpExecInfo) {
  if (!lpExecInfo || (lpExecInfo->cbSize != sizeof(SHELLEXECUTEINFO) && lpExecInfo->cbSize != 60) ||
      !lpExecInfo->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared before anything can fail, so the caller never finds a stale handle here after an error
  // from execute.
  lpExecInfo->hProcess = nullptr;
  PROCESS_INFORMATION started{};
  DWORD status = execute(*lpExecInfo, started);
  if (status != ERROR_SUCCESS) {
    lpExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(shellErrorOf(status));
    SetLastError(status);
    return FALSE;
  }
  lpExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(SE_SUCCESS);
  // The structure has no place for the thread handle, so it is closed at once; closing it doesn't
  // stop the thread.
  if (started.hThread) CloseHandle(started.hThread);
  // With this flag the process handle passes to the caller, who must close it. Without it the
  // handle is closed here and hProcess stays null.
  if (lpExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
    lpExecInfo->hProcess = started.hProcess;
  } else if (started.hProcess) {
    CloseHandle(started.hProcess);
  }
  return TRUE;
}

BOOL SHSipPreference(HWND, DWORD st) {
  record("SHSipPreference " + std::to_string(st));
  return TRUE;
}

BOOL SHCreateMenuBar(SHMENUBARINFO* pmbi) {
  record("SHCreateMenuBar");
  // The call reports success but creates no window, so the null handle tells the caller that there
  // is no menu bar to send messages to.
  if (pmbi) pmbi->hwndMB = nullptr;
  return TRUE;
}

BOOL SHDoneButton(HWND, DWORD dwState) {
  record("SHDoneButton " + std::to_string(dwState));
  return TRUE;
}

BOOL SHSipInfo(UINT uiAction, UINT, void*, UINT) {
  record("SHSipInfo " + std::to_string(uiAction));
  return TRUE;
}

void InitCommonControls() {}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

}  // namespace ce
