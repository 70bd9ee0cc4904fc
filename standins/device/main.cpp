// The device tool: one program that people and tests use to make a device,
// install the system on it and look inside it. The device is the folder
// named by KORVEL_DEVICE_ROOT, or by --root before the command.
#include "tool.h"

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/shell.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace device_tool {
namespace {

// One row of the command table: main matches the name against the first word and hands the rest to
// run, whose result becomes the exit code.
struct Command {
  const char* name;
  bool needsDevice;  // refused until the device has been created
  // Printed by usage() after two spaces; a text that runs over several lines has to carry the
  // indent of its later lines itself.
  const char* usage;
  int (*run)(const Args&);
};

// Help lists the commands in this order. Only create goes without a device, since it is the
// command that makes one.
constexpr Command kCommands[] = {
    {"create", false, "create                       make the device (folders, base registry keys)",
     runCreate},
    {"install", true,
     "install <build dir> [--tls-build system|toolkit]  copy the built programs to their device\n"
     "                               paths, with the TLS layer of that build (system by default)",
     runInstall},
    {"list", true, "list [folder]                list device files with their sizes", runList},
    {"reg", true,
     "reg dump [root [key]]        print registry keys and values\n"
     "  reg get <root> <key> <name>  print one value\n"
     "  reg set <root> <key> <name> <type> <value...>  write one value",
     runRegistry},
    {"profile", true, "profile [key=value ...]      show or change the device profile", runProfile},
    {"sensor", true, "sensor [x y z]               show or set the orientation sensor's tilt",
     runSensor},
    {"tap", true, "tap <device file>            open a file as the device shell does", runTap},
    {"run", true,
     "run [--wait <ms>] <program> [words...]  start a device program with these words as its\n"
     "                               command line; with --wait, wait for its end (its exit code)",
     runRun},
    {"screen", true,
     "screen [list]                the windows on the screen\n"
     "  screen show <window>         a window's text view (window: 0x handle or title)\n"
     "  screen wait <title> [ms]     wait for a window with this title\n"
     "  screen set <window> <id> <text> | check <window> <id> [on|off]\n"
     "  screen pick <window> <id> <entry> | press <window> <id> | close <window>",
     runScreen},
};

struct ErrorText {
  ce::DWORD code;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {ce::ERROR_FILE_NOT_FOUND, "not found"},
    {ce::ERROR_PATH_NOT_FOUND, "path not found"},
    {ce::ERROR_ACCESS_DENIED, "access denied"},
    {ce::ERROR_INVALID_NAME, "invalid name"},
    {ce::ERROR_FILENAME_EXCED_RANGE, "path too long"},
    {ce::ERROR_ALREADY_EXISTS, "already exists"},
    {ce::ERROR_INVALID_PARAMETER, "invalid parameter"},
    {ce::ERROR_SHARING_VIOLATION, "in use"},
    {ce::ERROR_DISK_FULL, "disk full"},
    {ce::ERROR_CANTOPEN, "registry cannot be opened"},
    {ce::ERROR_INVALID_WINDOW_HANDLE, "no such window or control"},
    {ce::ERROR_TIMEOUT, "no answer in time"},
    {ce::ERROR_NO_ASSOCIATION, "no program is registered for it"},
};

// Help that was asked for goes to stdout; after a wrong call the same text goes to stderr, so it
// doesn't mix with a command's output.
int usage(int code) {
  std::FILE* out = code == kDone ? stdout : stderr;
  std::fprintf(out, "usage: device [--root <device folder>] <command>\n");
  for (const auto& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
  return code;
}

}  // namespace

// Hands the code back so that a caller can report and leave in one statement, as in "return
// complain(kFailed, ...)".
int complain(int code, const std::string& message) {
  std::fprintf(stderr, "device: %s\n", message.c_str());
  return code;
}

// The number stays in the text even for a known code: ERROR_FILE_NOT_FOUND gives "not found (2)",
// a code without a row just "error" and its number.
std::string describeError(ce::DWORD code) {
  for (const auto& row : kErrorTexts)
    if (row.code == code) return std::string(row.text) + " (" + std::to_string(code) + ")";
  return "error " + std::to_string(code);
}

// Creates each missing folder along an absolute device path, parents first. The error is set only
// when the result is false.
bool makeDeviceFolders(const std::u16string& folder, ce::DWORD& error) {
  if (folder.empty() || folder == u"\\") return true;
  // The search starts at 1 to pass over the leading backslash. "\\Program Files\\Korvel" is cut at
  // 14, giving "\\Program Files", and then at npos, giving the whole path.
  for (size_t cut = folder.find(u'\\', 1);; cut = folder.find(u'\\', cut + 1)) {
    std::u16string part = folder.substr(0, cut);
    // A folder that is already there counts as made, so repeated installs pass through here.
    if (!ce::CreateDirectoryW(part.c_str(), nullptr) &&
        ce::GetLastError() != ce::ERROR_ALREADY_EXISTS) {
      error = ce::GetLastError();
      return false;
    }
    // Has to come before the loop's step, which would otherwise add 1 to npos and start again from
    // the front.
    if (cut == std::u16string::npos) return true;
  }
}

}  // namespace device_tool

int main(int argc, char** argv) {
  using namespace device_tool;
  Args words(argv + 1, argv + argc);
  // Must be handled before the first use of the device's root below. Only the first word is looked
  // at, so --root after the command is left to that command as an argument.
  if (words.size() >= 2 && words[0] == "--root") {
    ::setenv("KORVEL_DEVICE_ROOT", words[1].c_str(), 1);
    ce::device::resetCache();
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.empty()) return usage(kWrongUse);
  // Answered before the root is checked, so help works with no device set.
  if (words[0] == "help" || words[0] == "--help") return usage(kDone);
  if (ce::device::root().empty())
    return complain(kWrongUse, "no device: set KORVEL_DEVICE_ROOT or give --root");
  for (const auto& c : kCommands) {
    if (words[0] != c.name) continue;
    std::error_code ec;
    // With the error code passed in, a path that can't be examined counts as no device instead of
    // throwing.
    if (c.needsDevice && !std::filesystem::is_directory(ce::device::fsRoot(), ec))
      return complain(
          kFailed, "no device at " + ce::device::root().string() + ": run \"device create\" first");
    // The command's own name is dropped, so args[0] is its first argument.
    return c.run(Args(words.begin() + 1, words.end()));
  }
  complain(kWrongUse, "unknown command \"" + words[0] + "\"");
  return usage(kWrongUse);
}
