// The program the device associates with connection files, the session
// engine's first run, the engine's command line, and the launcher window with
// its notice.
#include "agent/launch/launch.h"

#include "agent/runtime/folders.h"
#include "common/narrow/narrow.h"

#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/user.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvl {
namespace {

constexpr const char* kEngineProgram = "gvvexce.exe";
constexpr const char* kOpenCommandSuffix = "\\shell\\open\\command";
constexpr size_t kClassKeyChars = 259;

// Written on the UI thread when a launch file is opened, read and cleared on
// the main thread by the completion.
std::atomic<uint32_t> gLauncherWindow{0};

// The default value of an HKCR key as 8-bit text (at most size - 1 bytes).
bool readClassDefault(const char* subKey, char* buffer, size_t size) {
  ce::HKEY key = nullptr;
  if (AnsiRegOpenKeyEx(ce::HKEY_CLASSES_ROOT, subKey, 0, ce::KEY_QUERY_VALUE, &key) !=
      ce::ERROR_SUCCESS)
    return false;
  ce::DWORD type = 0;
  ce::DWORD bytes = static_cast<ce::DWORD>(size);
  const ce::LONG status = AnsiRegQueryValueEx(key, nullptr, nullptr, &type,
                                              reinterpret_cast<ce::BYTE*>(buffer), &bytes);
  ce::RegCloseKey(key);
  if (status != ce::ERROR_SUCCESS || (type != ce::REG_SZ && type != ce::REG_EXPAND_SZ))
    return false;
  buffer[size - 1] = 0;
  return true;
}

void setFallback(char* buffer) { std::snprintf(buffer, kEngineCommandBytes, "%s", kEngineProgram); }

}  // namespace

ce::HWND GetLauncherWindow() { return ce::hwndFromValue(gLauncherWindow.load()); }

void SetLauncherWindow(ce::HWND window) { gLauncherWindow.store(ce::hwndValue(window)); }

void PostLauncherMessage() {
  const uint32_t window = gLauncherWindow.exchange(0);
  if (window == 0) return;
  const ce::UINT message = ce::RegisterWindowMessageW(u"GVLaunch IPC Message");
  ce::PostMessageW(ce::hwndFromValue(window), message, 2, 0);
}

int ParseAssociationProgram(const char* command, char* program, size_t size) {
  if (command == nullptr || program == nullptr || size == 0) return 0;
  program[0] = 0;
  const char* start = command;
  while (*start == ' ' || *start == '\t') ++start;
  const char* end = nullptr;
  if (*start == '"') {
    ++start;
    end = std::strchr(start, '"');
    if (end == nullptr) return 0;  // an unclosed quote names no program
  } else {
    // Unquoted, the program path may hold blanks ("\Program Files\..."): it
    // ends at the last blank (before the argument), trailing blanks aside.
    end = start + std::strlen(start);
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    for (const char* at = end; at > start; --at)
      if (at[-1] == ' ' || at[-1] == '\t') {
        end = at - 1;
        break;
      }
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // A quote inside an unquoted program name leaves it unclear where the
    // name ends: no program is taken from such a command.
    if (std::memchr(start, '"', static_cast<size_t>(end - start)) != nullptr) return 0;
  }
  const size_t length = static_cast<size_t>(end - start);
  if (length == 0 || length >= size) return 0;
  std::memcpy(program, start, length);
  program[length] = 0;
  return 1;
}

int GetEngineCommand(char* buffer) {
  char fileClass[kEngineCommandBytes] = {};
  char command[kEngineCommandBytes] = {};
  if (readClassDefault(".vex", fileClass, sizeof fileClass) && fileClass[0] != 0) {
    std::string key = std::string(fileClass) + kOpenCommandSuffix;
    if (key.size() <= kClassKeyChars && readClassDefault(key.c_str(), command, sizeof command) &&
        ParseAssociationProgram(command, buffer, kEngineCommandBytes))
      return 1;
  }
  setFallback(buffer);
  return 0;
}

int RunEngineSilentSetup() {
  // The engine's installer lies beside the agent; the folder is cut at the
  // last separator character, not at a 0x5C trail byte of the program's name.
  char own[262] = {};
  if (GetModuleDirectory(own) == 0 || own[0] == 0) return 0;
  const std::string program = std::string(own) + kEngineProgram;
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION started{};
  if (!AnsiCreateProcess(program.c_str(), "/silentsetup", nullptr, nullptr, ce::FALSE, 0, nullptr,
                         &startup, &started))
    return 0;
  ce::WaitForSingleObject(started.hProcess, kSilentSetupWaitMs);
  ce::CloseHandle(started.hThread);
  ce::CloseHandle(started.hProcess);
  return 1;
}

size_t BuildEngineCommandLine(char* buffer, size_t size, ce::HWND launcherWindow,
                              const char* engineArguments, uint64_t requestTimeStamp,
                              const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  std::string line;
  if (launcherWindow != nullptr) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "/gvLaunchHwnd:%" PRIx32 " ",
                  ce::hwndValue(launcherWindow));
    line = prefix;
    if (engineArguments != nullptr)
      line += std::string(engineArguments) + " " + path;
    else
      line += "/startSCD:" + std::to_string(requestTimeStamp) + " " + path;
  } else {
    // Without arguments the file is opened through the shell instead.
    line = std::string(engineArguments ? engineArguments : "") + " \"" + path + "\"";
  }
  if (line.size() >= size) return 0;
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  return line.size();
}

}  // namespace kvl
