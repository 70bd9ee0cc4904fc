// The process's module table: the program, the platform's libraries (always
// present unless marked missing) and the system's shared libraries, loaded
// with dlopen and notified through their DllMain.
#include "exports.h"
#include "shared_object_name.h"

#include <ce/host/device.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ce {
namespace module {
namespace {

namespace fs = std::filesystem;
using detail::Export;
using detail::PlatformModule;

// A loaded shared library. Its address is its module handle.
struct SharedLibrary {
  std::u16string name;  // base name as first loaded ("Logging.dll")
  fs::path host;
  void* image = nullptr;  // from dlopen
  int loads = 0;
};

struct MissingMark {
  std::string module;     // base name
  std::string procedure;  // empty: the whole module
};

struct Table {
  // Held while DllMain runs: a library's attach may load other libraries.
  std::recursive_mutex lock;
  std::list<std::unique_ptr<SharedLibrary>> libraries;
  std::map<std::u16string, fs::path> registered;  // folded base name -> host file
  std::vector<MissingMark> missing;
  std::vector<int> platformLoads;
};

Table& table() {
  static Table* instance = new Table;  // lives until exit, on purpose
  return *instance;
}

// The program's own module handle.
const char kProgramModule = 0;
HMODULE programHandle() { return reinterpret_cast<HMODULE>(const_cast<char*>(&kProgramModule)); }

// The handle of a platform library is the address of its row.
HMODULE platformHandle(size_t index) {
  return reinterpret_cast<HMODULE>(const_cast<PlatformModule*>(&detail::platformModules()[index]));
}

std::optional<size_t> platformIndexOf(HMODULE module) {
  auto modules = detail::platformModules();
  for (size_t i = 0; i < modules.size(); ++i) {
    if (platformHandle(i) == module) return i;
  }
  return std::nullopt;
}

SharedLibrary* sharedLibraryOf(Table& t, HMODULE module) {
  for (auto& library : t.libraries) {
    if (reinterpret_cast<HMODULE>(library.get()) == module) return library.get();
  }
  return nullptr;
}

// "\Windows\CellCore" -> "CellCore.dll": the last name, with ".dll" added when
// it has no extension.
std::u16string baseNameOf(std::u16string_view name) {
  size_t slash = name.find_last_of(u"\\/");
  std::u16string base(slash == std::u16string_view::npos ? name : name.substr(slash + 1));
  if (base.find(u'.') == std::u16string::npos) base += u".dll";
  return base;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool markedMissing(Table& t, std::string_view module, std::string_view procedure = {}) {
  if (device::isMarkedMissing(module, procedure)) return true;
  for (const MissingMark& mark : t.missing) {
    if (!equalsAsciiNoCase(mark.module, module)) continue;
    if (mark.procedure.empty() || mark.procedure == procedure) return true;
  }
  return false;
}

std::optional<size_t> findPlatformModule(std::u16string_view base) {
  auto modules = detail::platformModules();
  for (size_t i = 0; i < modules.size(); ++i) {
    if (equalsNoCase(widen(modules[i].name), base)) return i;
  }
  return std::nullopt;
}

bool isRegularFile(const fs::path& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder entry named `base` without regard to case, or "lib<stem>.so" or
// "<stem>.so" as the build names shared objects.
std::optional<fs::path> findInHostFolder(const fs::path& folder, std::u16string_view base) {
  std::u16string stem(base.substr(0, base.rfind(u'.')));
  std::u16string buildName = u"lib" + stem + u".so";
  std::u16string plainBuildName = stem + u".so";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<fs::path> found;
  while (dirent* entry = ::readdir(dir)) {
    std::u16string name = utf8ToWide(entry->d_name);
    if (equalsNoCase(name, base) || equalsNoCase(name, buildName) ||
        equalsNoCase(name, plainBuildName)) {
      if (isRegularFile(folder / entry->d_name)) {
        found = folder / entry->d_name;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

// Where a shared library's file is: a registered file, the device path given,
// or for a bare name the program's own folder, "\Windows", then the host
// folders of KORVEL_LIBRARY_PATH.
std::optional<fs::path> findLibraryFile(Table& t, std::u16string_view name,
                                        std::u16string_view base) {
  if (auto it = t.registered.find(foldedCopy(base)); it != t.registered.end()) return it->second;
  std::u16string withExtension(name);
  size_t slash = withExtension.find_last_of(u"\\/");
  if (withExtension.find(u'.', slash == std::u16string::npos ? 0 : slash) == std::u16string::npos)
    withExtension += u".dll";

  std::vector<std::u16string> candidates;
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) {
    candidates.push_back(withExtension);
  } else {
    std::u16string own = process::programDevicePath();
    own.resize(own.find_last_of(u'\\') + 1);
    candidates.push_back(own + std::u16string(base));
    candidates.push_back(u"\\Windows\\" + std::u16string(base));
  }
  for (const std::u16string& candidate : candidates) {
    fs::path host;
    if (device::resolvePath(candidate, host) == ERROR_SUCCESS && isRegularFile(host)) return host;
  }
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) return std::nullopt;

  const char* searchPath = std::getenv("KORVEL_LIBRARY_PATH");
  std::string_view folders = searchPath ? searchPath : "";
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    if (auto found = findInHostFolder(fs::path(folder), base)) return found;
  }
  return std::nullopt;
}

bool isElf(const fs::path& host) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  ssize_t got = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return got == 4 && std::memcmp(magic,
                                 "\x7f"
                                 "ELF",
                                 4) == 0;
}

// The program's own image, for its symbols.
void* programImage() {
  static void* image = ::dlopen(nullptr, RTLD_NOW);
  return image;
}

DllMainProc dllMainOf(void* image) {
  return reinterpret_cast<DllMainProc>(::dlsym(image, "DllMain"));
}

HMODULE loadSharedLibrary(Table& t, std::u16string_view name, std::u16string_view base) {
  for (auto& library : t.libraries) {
    if (equalsNoCase(library->name, base)) {
      ++library->loads;
      return reinterpret_cast<HMODULE>(library.get());
    }
  }
  std::optional<fs::path> host = findLibraryFile(t, name, base);
  if (!host) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!isElf(*host)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // The dynamic linker knows a shared object by its own name and binds every
  // dependency on that name to the one copy in the process. A file whose name
  // is already loaded (linked by the program, or pulled in by another
  // library) is that copy; loading the file again would give a second one
  // with its own state. Loaded here first, the copy carries the name, so a
  // library loaded later that depends on it binds to it.
  void* image = nullptr;
  if (std::optional<std::string> soname = detail::sharedObjectNameOf(*host))
    image = ::dlopen(soname->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!image) image = ::dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!image) {
    // An image of this host that does not load lacks what it links against.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The same file under another name is the same module.
  for (auto& library : t.libraries) {
    if (library->image == image) {
      ::dlclose(image);
      ++library->loads;
      return reinterpret_cast<HMODULE>(library.get());
    }
  }
  auto library = std::make_unique<SharedLibrary>();
  library->name = std::u16string(base);
  library->host = *host;
  library->image = image;
  library->loads = 1;
  HMODULE handle = reinterpret_cast<HMODULE>(library.get());
  t.libraries.push_back(std::move(library));
  if (DllMainProc dllMain = dllMainOf(image);
      dllMain && !dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) {
    // A refused attach is followed by the detach, as on the device.
    dllMain(handle, DLL_PROCESS_DETACH, nullptr);
    t.libraries.pop_back();
    ::dlclose(image);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return handle;
}

std::optional<std::u16string> moduleText(LPCWSTR text) {
  if (!text) return std::nullopt;
  return std::u16string(text, wideLength(text, 32768));
}

}  // namespace

void markMissingForTest(std::string_view module, std::string_view procedure) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.missing.push_back({wideToUtf8(baseNameOf(utf8ToWide(module))), std::string(procedure)});
}

void clearMissingForTest() {
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.missing.clear();
}

void registerLibraryFile(std::u16string_view name, const fs::path& host) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.registered[foldedCopy(baseNameOf(name))] = host;
}

void* findSymbol(HMODULE module, const char* name) {
  if (!name) return nullptr;
  Table& t = table();
  std::lock_guard guard(t.lock);
  if (module == nullptr || module == programHandle()) {
    void* program = programImage();
    return program ? ::dlsym(program, name) : nullptr;
  }
  SharedLibrary* library = sharedLibraryOf(t, module);
  return library ? ::dlsym(library->image, name) : nullptr;
}

}  // namespace module

using module::detail::Export;

HMODULE LoadLibraryW(LPCWSTR fileName) {
  std::optional<std::u16string> name = module::moduleText(fileName);
  if (!name || name->empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string base = module::baseNameOf(*name);
  module::Table& t = module::table();
  std::lock_guard guard(t.lock);
  if (module::markedMissing(t, wideToUtf8(base))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (std::optional<size_t> index = module::findPlatformModule(base)) {
    t.platformLoads.resize(module::detail::platformModules().size());
    ++t.platformLoads[*index];
    return module::platformHandle(*index);
  }
  return module::loadSharedLibrary(t, *name, base);
}

BOOL FreeLibrary(HMODULE module) {
  module::Table& t = module::table();
  std::lock_guard guard(t.lock);
  if (std::optional<size_t> index = module::platformIndexOf(module)) {
    t.platformLoads.resize(module::detail::platformModules().size());
    if (t.platformLoads[*index] == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    --t.platformLoads[*index];
    return TRUE;
  }
  module::SharedLibrary* library = module::sharedLibraryOf(t, module);
  if (!library) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--library->loads > 0) return TRUE;
  if (DllMainProc dllMain = module::dllMainOf(library->image))
    dllMain(module, DLL_PROCESS_DETACH, nullptr);
  ::dlclose(library->image);
  t.libraries.remove_if([&](const auto& entry) { return entry.get() == library; });
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) return module::programHandle();
  std::u16string base = module::baseNameOf(*module::moduleText(moduleName));
  module::Table& t = module::table();
  std::lock_guard guard(t.lock);
  if (module::markedMissing(t, wideToUtf8(base))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (std::optional<size_t> index = module::findPlatformModule(base))
    return module::platformHandle(*index);
  for (auto& library : t.libraries) {
    if (equalsNoCase(library->name, base)) return reinterpret_cast<HMODULE>(library.get());
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddressA(HMODULE module, LPCSTR procName) {
  module::Table& t = module::table();
  std::lock_guard guard(t.lock);
  // A value below 0x10000 is an ordinal, not a text.
  uintptr_t ordinal = reinterpret_cast<uintptr_t>(procName);
  bool byOrdinal = ordinal < 0x10000;
  if (byOrdinal && ordinal == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }

  if (std::optional<size_t> index = module::platformIndexOf(module)) {
    const char* moduleName = module::detail::platformModules()[*index].name;
    for (const Export& row : module::detail::exports()) {
      if (!module::equalsAsciiNoCase(row.module, moduleName)) continue;
      // A row without a name is reached by its ordinal only.
      bool match = byOrdinal ? row.ordinal == ordinal
                             : row.procedure[0] != 0 && std::strcmp(row.procedure, procName) == 0;
      if (!match) continue;
      if (module::markedMissing(t, moduleName, row.procedure)) break;
      return row.address();
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }

  void* image = nullptr;
  std::string moduleName;
  if (module::SharedLibrary* library = module::sharedLibraryOf(t, module)) {
    image = library->image;
    moduleName = wideToUtf8(library->name);
  } else if (module == module::programHandle()) {
    image = module::programImage();
    moduleName = wideToUtf8(process::programDevicePath());
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Shared objects export by name only.
  void* address = byOrdinal || module::markedMissing(t, moduleName, procName)
                      ? nullptr
                      : ::dlsym(image, procName);
  if (!address) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName) {
  uintptr_t value = reinterpret_cast<uintptr_t>(procName);
  if (value < 0x10000) return GetProcAddressA(module, reinterpret_cast<LPCSTR>(value));
  std::u16string name(procName, wideLength(procName, 1024));
  // Exported names are ASCII; any other text names nothing.
  if (std::any_of(name.begin(), name.end(), [](char16_t c) { return c == 0 || c > 0x7F; })) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::string narrow(name.begin(), name.end());
  return GetProcAddressA(module, narrow.c_str());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::u16string path;
  {
    module::Table& t = module::table();
    std::lock_guard guard(t.lock);
    if (module == nullptr || module == module::programHandle()) {
      path = process::programDevicePath();
    } else if (std::optional<size_t> index = module::platformIndexOf(module)) {
      path = u"\\Windows\\" + widen(module::detail::platformModules()[*index].name);
    } else if (module::SharedLibrary* library = module::sharedLibraryOf(t, module)) {
      std::optional<std::u16string> onDevice = device::devicePathOf(library->host);
      path = onDevice ? *onDevice : u"\\Windows\\" + library->name;
    } else {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
  }
  std::copy(path.begin(), path.begin() + (size - 1), fileName);
  fileName[size - 1] = u'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace ce
