// The agent's 8-bit face of the wide-only platform: one Ansi* wrapper per
// platform call the agent uses. Text arguments are converted from the
// device's ANSI code page to UTF-16 on the way in and back on the way out;
// everything else passes unchanged. Also a few small platform routines (DOS
// date and time, lower-casing, zero fill, the trace sink).
#pragma once

#include <ce/base.h>
#include <ce/file.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/sysinfo.h>

#include <cstddef>
#include <cstdint>

// --- Conversion -------------------------------------------------------------------

// A UTF-16 copy of a narrow text (null for null, or when it cannot be made).
// Short texts use one shared buffer when it is free, others a local-heap
// block. Every copy goes back through ReleaseWideTemp after the wide call.
char16_t* ToWideTemp(const char* text);
void ReleaseWideTemp(char16_t* wide);

// --- Records ---------------------------------------------------------------------

// The narrow find record.
struct AnsiFindData {
  ce::DWORD dwFileAttributes;
  ce::FILETIME ftCreationTime;
  ce::FILETIME ftLastAccessTime;
  ce::FILETIME ftLastWriteTime;
  ce::DWORD nFileSizeHigh;
  ce::DWORD nFileSizeLow;
  ce::DWORD dwReserved0;  // not written
  ce::DWORD dwReserved1;  // not written
  char cFileName[260];
  char cAlternateFileName[14];
};

// The caller's version block: its first word is its size in bytes.
struct AnsiVersionInfo {
  ce::DWORD dwOSVersionInfoSize;
  ce::DWORD dwMajorVersion;
  ce::DWORD dwMinorVersion;
  ce::DWORD dwBuildNumber;
  ce::DWORD dwPlatformId;
  char szCSDVersion[128];
};

// AnsiOpenFile's mode bits (the system's older file-open call).
constexpr ce::UINT OF_READ = 0x0000;
constexpr ce::UINT OF_WRITE = 0x0001;
constexpr ce::UINT OF_READWRITE = 0x0002;
constexpr ce::UINT OF_SHARE_COMPAT = 0x0000;
constexpr ce::UINT OF_SHARE_EXCLUSIVE = 0x0010;
constexpr ce::UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr ce::UINT OF_SHARE_DENY_READ = 0x0030;
constexpr ce::UINT OF_SHARE_DENY_NONE = 0x0040;

// --- Registry ------------------------------------------------------------------------
// Results are the platform's; ERROR_OUTOFMEMORY (14) when a text cannot be
// converted (no platform call is made then).

// REG_SZ data comes back as 8-bit text with *size = its length + 1. The
// platform fills the caller's buffer with UTF-16 first, so a buffer of n
// bytes takes at most n/2 - 1 characters (ERROR_MORE_DATA beyond).
ce::LONG AnsiRegQueryValueEx(ce::HKEY key, const char* name, ce::DWORD* reserved, ce::DWORD* type,
                             ce::BYTE* data, ce::DWORD* size);
// REG_SZ data is stored as UTF-16 with its size recomputed; the caller's size
// is ignored for it.
ce::LONG AnsiRegSetValueEx(ce::HKEY key, const char* name, ce::DWORD reserved, ce::DWORD type,
                           const ce::BYTE* data, ce::DWORD size);
ce::LONG AnsiRegCreateKeyEx(ce::HKEY key, const char* subKey, ce::DWORD reserved,
                            const char* className, ce::DWORD options, ce::REGSAM access,
                            ce::SECURITY_ATTRIBUTES* security, ce::HKEY* result,
                            ce::DWORD* disposition);
ce::LONG AnsiRegOpenKeyEx(ce::HKEY key, const char* subKey, ce::DWORD options, ce::REGSAM access,
                          ce::HKEY* result);
ce::LONG AnsiRegDeleteKey(ce::HKEY key, const char* subKey);
ce::LONG AnsiRegDeleteValue(ce::HKEY key, const char* name);
ce::LONG AnsiRegQueryInfoKey(ce::HKEY key, char* className, ce::DWORD* classLength,
                             ce::DWORD* reserved, ce::DWORD* subKeys, ce::DWORD* maxSubKeyLength,
                             ce::DWORD* maxClassLength, ce::DWORD* values,
                             ce::DWORD* maxValueNameLength, ce::DWORD* maxValueLength,
                             ce::DWORD* securityDescriptor, ce::FILETIME* lastWrite);
ce::LONG AnsiRegEnumKeyEx(ce::HKEY key, ce::DWORD index, char* name, ce::DWORD* nameLength,
                          ce::DWORD* reserved, char* className, ce::DWORD* classLength,
                          ce::FILETIME* lastWrite);
// REG_SZ data comes back with *size = its 8-bit length without the NUL; the
// name length becomes the 8-bit length. `type` is required.
ce::LONG AnsiRegEnumValue(ce::HKEY key, ce::DWORD index, char* name, ce::DWORD* nameLength,
                          ce::DWORD* reserved, ce::DWORD* type, ce::BYTE* data, ce::DWORD* size);

// --- Files, modules, processes, events -------------------------------------------------

// 0 when the path cannot be converted; INVALID_HANDLE_VALUE when the open fails.
ce::HANDLE AnsiCreateFile(const char* path, ce::DWORD access, ce::DWORD share,
                          ce::SECURITY_ATTRIBUTES* security, ce::DWORD creation, ce::DWORD flags,
                          ce::HANDLE templateFile);
// Opens an existing file with access and sharing from OF_* mode bits.
ce::HANDLE AnsiOpenFile(const char* path, ce::UINT mode);
int AnsiCloseHandle(ce::HANDLE handle);  // 0, or -1 on failure
ce::DWORD AnsiSetFilePointer(ce::HANDLE file, ce::LONG distance, ce::DWORD method);
// INVALID_HANDLE_VALUE when the pattern cannot be converted.
ce::HANDLE AnsiFindFirstFile(const char* pattern, AnsiFindData* data);
ce::BOOL AnsiFindNextFile(ce::HANDLE search, AnsiFindData* data);
ce::BOOL AnsiDeleteFile(const char* path);
ce::BOOL AnsiRemoveDirectory(const char* path);
ce::BOOL AnsiMoveFile(const char* from, const char* to);
ce::HMODULE AnsiLoadLibrary(const char* name);
ce::FARPROC AnsiGetProcAddress(ce::HMODULE module, const char* name);
ce::DWORD AnsiGetModuleFileName(ce::HMODULE module, char* path, ce::DWORD capacity);
// A name that cannot be converted makes an unnamed event.
ce::HANDLE AnsiCreateEvent(ce::SECURITY_ATTRIBUTES* security, ce::BOOL manualReset,
                           ce::BOOL initialState, const char* name);
// The current folder is always null. FALSE without a call when either text
// is missing or cannot be converted.
ce::BOOL AnsiCreateProcess(const char* program, const char* commandLine,
                           ce::SECURITY_ATTRIBUTES* processSecurity,
                           ce::SECURITY_ATTRIBUTES* threadSecurity, ce::BOOL inheritHandles,
                           ce::DWORD flags, void* environment, ce::STARTUPINFOW* startup,
                           ce::PROCESS_INFORMATION* information);
// Copies the first min(block's size field, 276) bytes of the wide version
// record into the caller's block (the service-pack text stays UTF-16).
ce::BOOL AnsiGetVersionEx(AnsiVersionInfo* info);

// --- Small routines ----------------------------------------------------------------------

void DebugTrace(const char* text);  // the agent's trace sink: no output
void ZeroFill(void* block, size_t length);
// DOS date and time of a file time, each stored as two bytes, low byte first.
// 1, or 0 when the file time cannot be converted.
int FileTimeToDosTime(const ce::FILETIME* time, void* dosDate, void* dosTime);
// A value below 0x10000 is a character: its low byte lower-cased (ASCII
// letters only). Otherwise it is a string, lower-cased in place; the result
// points at its terminating NUL.
uintptr_t AnsiCharLower(uintptr_t value);

namespace korvel::narrow {

// Test support: the next `count` conversions fail; whether the shared
// conversion buffer is taken.
void failConversionsForTest(int count);
bool sharedBufferBusyForTest();

}  // namespace korvel::narrow
