// device run: starts a device program with a command line, as another
// program of the device would (CreateProcess), and optionally waits for its
// end. The program keeps the tool's standard output and error, so a caller
// that reads them through a pipe sees their end only when the program ends.
#include "tool.h"

#include <ce/process.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>

namespace device_tool {

int runRun(const Args& args) {
  size_t at = 0;
  long waitMs = -1;
  if (args.size() >= 2 && args[0] == "--wait") {
    char* end = nullptr;
    waitMs = std::strtol(args[1].c_str(), &end, 10);
    if (end == args[1].c_str() || *end != '\0' || waitMs < 0)
      return complain(kWrongUse, "--wait takes milliseconds, not \"" + args[1] + "\"");
    at = 2;
  }
  if (at >= args.size()) return complain(kWrongUse, "run needs a device program");
  // The words after the program, each quoted when it holds a blank.
  std::string line;
  for (size_t i = at + 1; i < args.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += args[i].find(' ') == std::string::npos ? args[i] : "\"" + args[i] + "\"";
  }
  std::u16string program = ce::utf8ToWide(args[at]);
  std::u16string wideLine = ce::utf8ToWide(line);
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION started{};
  if (!ce::CreateProcessW(program.c_str(), wideLine.data(), nullptr, nullptr, ce::FALSE, 0, nullptr,
                          nullptr, &startup, &started))
    return complain(kFailed, "cannot start " + args[at] + ": " + describeError(ce::GetLastError()));
  ce::CloseHandle(started.hThread);
  std::printf("started process %u\n", started.dwProcessId);
  std::fflush(stdout);
  int code = kDone;
  if (waitMs >= 0) {
    if (ce::WaitForSingleObject(started.hProcess, static_cast<ce::DWORD>(waitMs)) !=
        ce::WAIT_OBJECT_0) {
      code = complain(kFailed, args[at] + " still runs after " + std::to_string(waitMs) + " ms");
    } else {
      ce::DWORD exitCode = 0;
      ce::GetExitCodeProcess(started.hProcess, &exitCode);
      std::printf("ended with %u\n", exitCode);
    }
  }
  ce::CloseHandle(started.hProcess);
  return code;
}

}  // namespace device_tool
