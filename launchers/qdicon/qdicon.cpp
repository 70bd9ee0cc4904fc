// QDIcon's work: the marker file's name to a launch-file path or an
// application name, the program started with it, and the icon resources.
#include "launchers/qdicon/qdicon.h"

#include "common/starter_icon/starter_icon.h"
#include "common/timebase/timebase.h"

#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <iterator>
#include <string>

namespace qdicon {
namespace {

namespace icon = korvel::starter_icon;

constexpr char16_t kTerminalKey[] = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr char16_t kKorvelKey[] = u"Software\\Korvel";
constexpr size_t kInstallDirChars = 255;

// The entries point at the header's own image objects rather than at copies, so each icon template
// stands in the program once, as the agent's replacement of it needs.
constexpr ce::ResourceEntry kIconResources[] = {
    {14 /* RT_GROUP_ICON */, icon::kIconGroupId, ce::LANG_NEUTRAL, icon::kIconGroup.data(),
     static_cast<ce::DWORD>(icon::kIconGroup.size())},
    {3 /* RT_ICON */, icon::kLargeIconId, ce::LANG_NEUTRAL, &icon::kLargeIcon,
     sizeof icon::kLargeIcon},
    {3 /* RT_ICON */, icon::kSmallIconId, ce::LANG_NEUTRAL, &icon::kSmallIcon,
     sizeof icon::kSmallIcon},
};
constexpr ce::ResourceTable kResources{kIconResources, std::size(kIconResources), nullptr, 0};

// The key's presence alone is the answer: no value in it is read, and a key that cannot be opened
// counts as no terminal.
bool isTerminalDevice() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, kTerminalKey, 0, 0, &key) != ce::ERROR_SUCCESS)
    return false;
  ce::RegCloseKey(key);
  return true;
}

// "ClientInstallDir" with its trailing '\'; empty when absent or too long.
std::u16string installDir() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kKorvelKey, 0, 0, &key) != ce::ERROR_SUCCESS)
    return {};
  char16_t buffer[kInstallDirChars + 1] = {};
  // One character less than the zeroed buffer is offered, so the text ends in a NUL even when the
  // stored value has none.
  ce::DWORD size = sizeof buffer - sizeof(char16_t);
  ce::DWORD type = 0;
  ce::LONG status = ce::RegQueryValueExW(key, u"ClientInstallDir", nullptr, &type,
                                         reinterpret_cast<ce::BYTE*>(buffer), &size);
  ce::RegCloseKey(key);
  // A value of another type counts as absent. The trailing '\' must be stored in the value, since
  // BuildStarterCommand joins the folder and "hubagent.exe" as they are.
  if (status != ce::ERROR_SUCCESS || type != ce::REG_SZ) return {};
  return buffer;
}

}  // namespace

// The name travels in the launcher's command line inside double quotes, so a
// name holding one could end the quotes and add words of its own: such a
// name starts nothing (the device's file names never hold one).
bool BuildStarterCommand(std::u16string_view line, bool terminal, std::u16string_view dir,
                         uint64_t timeStamp, StarterCommand& command) {
  // Cutting at the last dot first also drops a closing quote that follows the extension, and an
  // opening quote falls before the last '\'. A quoted "\A\Word.qdaapp" thus gives Word, and the
  // quote check further down sees only quotes inside the name.
  size_t dot = line.rfind(u'.');
  if (dot != std::u16string_view::npos) line = line.substr(0, dot);
  size_t slash = line.rfind(u'\\');
  if (slash == std::u16string_view::npos) return false;
  std::u16string_view name = line.substr(slash + 1);
  if (name.find(u'"') != std::u16string_view::npos) return false;
  std::u16string stamp = ce::utf8ToWide("/T=" + std::to_string(timeStamp) + " ");
  if (terminal) {
    command.program = u"gvLaunch.exe";
    command.commandLine = stamp + u"\"" + std::u16string(name) + u"\"";
  } else {
    command.program = std::u16string(dir) + u"hubagent.exe";
    command.commandLine =
        stamp + std::u16string(dir) + u"QDAgent\\" + std::u16string(name) + u".qdagent";
  }
  return true;
}

std::u16string StarterPath(std::u16string_view line, std::u16string_view ownPath) {
  if (line.find(u'\\') != std::u16string_view::npos) return std::u16string(line);
  size_t slash = ownPath.rfind(u'\\');
  if (slash == std::u16string_view::npos) return std::u16string(line);
  std::u16string_view own = ownPath.substr(slash + 1);
  std::u16string name(own.substr(0, own.rfind(u'.')));
  for (char16_t& c : name)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  // Lowering A to Z lets QDIcon.exe and qdicon.EXE both match here. Without this case the starter
  // itself would ask the agent for QDIcon.qdagent.
  if (name == u"qdicon") return std::u16string(line);
  return std::u16string(ownPath);
}

int QdIconMain(const char16_t* commandLine) {
  ce::RegisterModuleResources(ce::GetModuleHandleW(nullptr), &kResources);
  // The time base is set up before GetRequestTimeStamp is called for the command's stamp.
  InitTimeBase();
  bool terminal = isTerminalDevice();
  std::u16string dir = terminal ? std::u16string() : installDir();
  // Zeroed, so that a path never filled in reads as empty; StarterPath then falls back to the
  // line.
  char16_t own[ce::MAX_PATH] = {};
  ce::GetModuleFileNameW(nullptr, own, ce::MAX_PATH);
  StarterCommand command;
  if (!BuildStarterCommand(StarterPath(commandLine ? commandLine : u"", own), terminal, dir,
                           GetRequestTimeStamp(), command))
    return 0;
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION info{};
  // The command line is passed through data() because CreateProcessW takes a writable buffer. On
  // failure there are no handles to wait for or close.
  if (!ce::CreateProcessW(command.program.c_str(), command.commandLine.data(), nullptr, nullptr,
                          ce::FALSE, 0, nullptr, nullptr, &startup, &info))
    return 0;
  ce::WaitForSingleObject(info.hProcess, ce::INFINITE);
  ce::CloseHandle(info.hThread);
  ce::CloseHandle(info.hProcess);
  return 0;
}

}  // namespace qdicon
