// Dynamic modules: the device's libraries as a process sees them.
//
// Two kinds of module answer LoadLibraryW:
// - the platform's own libraries ("coredll.dll", "aygshell.dll",
//   "wininet.dll" ...), which live inside this layer. They are found in an
//   in-process table by base name, without regard to case and with or without
//   a folder, and export the procedures listed in the layer's export table
//   (platform/module/exports.cpp). The device profile (its "missing" list) or
//   a test can mark a whole module or one procedure as missing, so that the
//   callers' fall-backs for older platforms are reached.
// - the system's own shared libraries, real shared objects stored in the
//   device's file system (or, for tests, in the host folders named by
//   KORVEL_LIBRARY_PATH, separated by ':', where "Logging.dll" may also be
//   "libLogging.so" or "Logging.so" as the build names it; or registered with
//   registerLibraryFile). Loading one
//   calls its exported `DllMain(HANDLE module, DWORD reason, void* reserved)`
//   with DLL_PROCESS_ATTACH; the last FreeLibrary calls it with
//   DLL_PROCESS_DETACH and unloads it. Repeated loads are counted.
#pragma once

#include <ce/base.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ce {

// A module handle. The program itself, each platform library and each loaded
// shared library have one; the value stays the same for repeated loads.
using HMODULE = HANDLE;
using HINSTANCE = HANDLE;

// An exported procedure; callers cast it to the procedure's real type.
using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// The type of a shared library's attach and detach notification.
using DllMainProc = BOOL (*)(HANDLE module, DWORD reason, void* reserved);

// Loads a module by name or device path (".dll" is added to a name without
// an extension). Platform libraries are matched by base name; a shared library
// is looked for at its device path, or for a bare name in the calling
// program's folder, then in "\Windows", then in the test folders. Null with
// ERROR_MOD_NOT_FOUND when there is no such module (or it is marked missing),
// ERROR_BAD_EXE_FORMAT when the file is not a loadable library,
// ERROR_DLL_INIT_FAILED when its DllMain refuses the attach.
HMODULE LoadLibraryW(LPCWSTR fileName);

// Drops one load of a module; the last one of a shared library detaches and
// unloads it. FALSE with ERROR_INVALID_HANDLE for a handle that names no
// loaded module.
BOOL FreeLibrary(HMODULE module);

// The handle of a module that is loaded (a platform library counts as always
// loaded unless marked missing), without loading it or counting a load. A
// null name gives the program's own handle. Null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// An exported procedure by name or, when the value of `procName` is below
// 0x10000, by ordinal. Null with ERROR_PROC_NOT_FOUND when the module does not
// export it (or it is marked missing), ERROR_INVALID_HANDLE for a bad module.
FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName);
FARPROC GetProcAddressA(HMODULE module, LPCSTR procName);

// The device path of a module's file into `fileName` (at most `size`
// characters with the terminating NUL). A null module is the running program.
// Returns the number of characters copied without the NUL; a longer path is
// cut to size - 1 characters and `size` is returned with
// ERROR_INSUFFICIENT_BUFFER set. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace module {

// Marks a platform library, or with `procedure` one of its procedures, as
// missing in this process, as the device profile's "missing" list does for
// every process of the device. "\Windows\cellcore.dll" and "CELLCORE.DLL"
// name the same module.
void markMissingForTest(std::string_view module, std::string_view procedure = {});
void clearMissingForTest();

// Makes `host` (a shared object on the host) the file behind the library
// name `name` ("Logging.dll") for this process; tests use it to load the
// libraries they build. Takes precedence over the device's file system.
void registerLibraryFile(std::u16string_view name, const std::filesystem::path& host);

// Looks up a symbol of a module's native image: a loaded shared library, or
// the program itself for the program's handle. Other parts of the layer use it
// to find data a module carries (its resource tables). Null when there is
// none, or for a platform library.
void* findSymbol(HMODULE module, const char* name);

}  // namespace module

}  // namespace ce
