// Processes of the device: starting a program installed in the device's file
// system, its command line, exit codes, waits on a process and the identity of
// the running process.
//
// A program on the device is a host executable stored at its device path
// under fs/. CreateProcessW starts it with the command line exactly as given:
// the child's GetCommandLineW returns those characters unchanged. A program
// started from a Linux shell sees its arguments joined as the device would
// join them. Process handles are Waitable, so WaitForSingleObject works on
// them.
//
// Exit codes: a process of the device records its full 32-bit exit code in
// the device's run/ folder as it exits (ExitProcess, or a return from main),
// so any process that opened it reads the same code. A process that ended
// without recording one (killed by a signal, crashed) reports
// EXIT_CODE_KILLED_BASE + the signal's number, and a process whose exit code
// cannot be known at all (not our child, nothing recorded) reports
// EXIT_CODE_UNKNOWN. TerminateProcess records the code it was given.
#pragma once

#include <ce/base.h>
#include <ce/kernel.h>  // STILL_ACTIVE, SYNCHRONIZE, the waits
#include <ce/module.h>  // ERROR_BAD_EXE_FORMAT

#include <filesystem>
#include <string>

namespace ce {

// Creation flags. Only the ones a program of the device may pass are
// accepted; flags asking for what cannot be honoured here (a suspended start,
// debugging) are refused with ERROR_NOT_SUPPORTED.
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD INHERIT_CALLER_PRIORITY = 0x00020000;

// Exit code of a process that was killed by signal n without recording one.
constexpr DWORD EXIT_CODE_KILLED_BASE = 128;
// Exit code of a process whose end was seen but whose code is unknown.
constexpr DWORD EXIT_CODE_UNKNOWN = 0xFFFFFFFFu;

// Access rights of OpenProcess; accepted and not enforced between the
// device's processes, which all belong to its one user.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001F0FFF;

struct STARTUPINFOW {
  DWORD cb = sizeof(STARTUPINFOW);
  LPWSTR lpReserved = nullptr;
  LPWSTR lpDesktop = nullptr;
  LPWSTR lpTitle = nullptr;
  DWORD dwX = 0;
  DWORD dwY = 0;
  DWORD dwXSize = 0;
  DWORD dwYSize = 0;
  DWORD dwXCountChars = 0;
  DWORD dwYCountChars = 0;
  DWORD dwFillAttribute = 0;
  DWORD dwFlags = 0;
  WORD wShowWindow = 0;
  WORD cbReserved2 = 0;
  BYTE* lpReserved2 = nullptr;
  HANDLE hStdInput = nullptr;
  HANDLE hStdOutput = nullptr;
  HANDLE hStdError = nullptr;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;  // waitable; signalled when the process ends
  HANDLE hThread = nullptr;   // the primary thread; signalled when the process ends
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts a program of the device. `applicationName` is a device path
// ("\Windows\fexplore.exe", or relative to the current folder) or a bare
// program name ("fexplore"), which is looked for in the calling program's
// own folder and then in "\Windows"; ".exe" is added to a name without an
// extension. With a null `applicationName` the program is the first word of
// `commandLine` (quoted or up to the first blank). The child's
// GetCommandLineW returns `commandLine` exactly as given (empty when null);
// a command line of more than 32000 characters is refused.
// The environment and current-folder arguments are accepted and not used, as
// on the device. Errors: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a
// program that is not there, ERROR_BAD_EXE_FORMAT for a file that is not a
// program, ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED (see the flags).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void* environment,
                    LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// The command line this process was started with, without the program's
// name; the text lives as long as the process.
LPCWSTR GetCommandLineW();

// Records `exitCode` for the device's other processes and ends the process at
// once: its other threads stop where they are and no static destructor runs
// (C streams are flushed).
[[noreturn]] void ExitProcess(UINT exitCode);

// STILL_ACTIVE (ce/kernel.h) while the process runs; afterwards its exit code.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Ends a process of the device with `exitCode`. Fails with
// ERROR_ACCESS_DENIED when the process has already ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// Opens a running process of this device by id. Processes outside the device
// are not visible (ERROR_INVALID_PARAMETER, as for an id that is not in use).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// A pseudo handle that means "the calling process" wherever a process handle
// is taken; it need not be closed.
inline HANDLE const CURRENT_PROCESS_PSEUDO_HANDLE =
    reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3));

DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
// The id of the process behind a process handle (0 with ERROR_INVALID_HANDLE).
DWORD GetProcessId(HANDLE process);

namespace process {

// The device path of the running program: its path under fs/ when it runs
// from the device's file system, otherwise "\Windows\" followed by the host
// program's file name (a program run from a build folder).
std::u16string programDevicePath();

// The host file of the running program.
std::filesystem::path programHostPath();

// Finds the host file CreateProcessW would start for `applicationName`, by
// the same rules. ERROR_SUCCESS or the error CreateProcessW would report.
DWORD findProgram(std::u16string_view applicationName, std::filesystem::path& host);

}  // namespace process

}  // namespace ce
