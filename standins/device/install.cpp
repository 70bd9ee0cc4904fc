// device install: copies the system's programs, its libraries and the
// stand-ins from a build tree to their device paths. Entries not built yet
// are skipped, so the table can name everything the device will hold.
#include "tool.h"

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/utf16.h>

#include <cstdio>
#include <string_view>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace device_tool {
namespace {

namespace fs = std::filesystem;

struct InstallEntry {
  const char* built;               // relative to the build tree, as CMake places the target
  const char16_t* devicePath;      // where the device holds it
  const char* tlsBuild = nullptr;  // the TLS layer's build it belongs to, or null for every install
};

// The builds of the TLS layer "seclink_b.dll" can be; the first is the default.
constexpr const char* kTlsBuilds[] = {"system", "toolkit"};

constexpr InstallEntry kInstallTable[] = {
    // The system's programs, in the program folder ("ClientInstallDir").
    {"agent/shell/hubagent", u"\\Program Files\\Korvel\\hubagent.exe"},
    {"launchers/seslaunch/seslaunch", u"\\Program Files\\Korvel\\seslaunch.exe"},
    {"launchers/qdicon/QDIcon", u"\\Program Files\\Korvel\\QDIcon.exe"},
    {"launchers/appshelf/appshelf", u"\\Program Files\\Korvel\\appshelf.exe"},
    // The system's libraries, beside the programs that the engine runs from,
    // under the file names the build gives them (the device tool's test checks
    // every one the build produces is here).
    {"libs/logging/libLogging.so", u"\\Program Files\\Korvel\\Logging.dll"},
    {"libs/vexfile/libVEXFile.so", u"\\Program Files\\Korvel\\VEXFile.dll"},
    {"libs/confstore/libconfstore.so", u"\\Program Files\\Korvel\\confstore.dll"},
    {"libs/zrpcore/libZrpCore.so", u"\\Program Files\\Korvel\\ZrpCore.dll"},
    {"libs/tcprelaysvc/libTcpRelaySvc.so", u"\\Program Files\\Korvel\\TcpRelaySvc.dll"},
    {"libs/zrpcfg/libZRPCFG.so", u"\\Program Files\\Korvel\\ZRPCFG.dll"},
    // One build of the TLS layer, as "--tls-build" chooses.
    {"libs/seclink_system/seclink_b.so", u"\\Program Files\\Korvel\\seclink_b.dll", "system"},
    {"libs/seclink_toolkit/seclink_b.so", u"\\Program Files\\Korvel\\seclink_b.dll", "toolkit"},
    {"libs/tiltaid/libtiltaid.so", u"\\Program Files\\Korvel\\tiltaid.dll"},
    // Stand-ins for the programs outside the system.
    {"standins/gvvexce/gvvexce", u"\\Program Files\\Korvel\\gvvexce.exe"},
    {"standins/gvlaunch/gvLaunch", u"\\Windows\\gvLaunch.exe"},
    {"standins/fexplore/fexplore", u"\\Windows\\fexplore.exe"},
    {"standins/urlopen/urlopen", u"\\Windows\\urlopen.exe"},
    // The orientation sensor's service, which the device runs on its own.
    {"standins/gsensorsvc/gsensorsvc", u"\\Windows\\gsensorsvc.exe"},
};

// Copies beside the target and renames into place, so a program that runs
// from the old copy keeps running and never sees a half-written file.
bool copyInto(const fs::path& from, const fs::path& to, std::string& error) {
  fs::path temp = to.parent_path() / (".install-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    fs::remove(temp);
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

int runInstall(const Args& args) {
  const char* tlsBuild = kTlsBuilds[0];
  bool known = true;
  if (args.size() == 3 && args[1] == "--tls-build") {
    known = false;
    for (const char* name : kTlsBuilds) {
      if (args[2] == name) tlsBuild = name, known = true;
    }
  } else if (args.size() != 1) {
    return complain(kWrongUse, "install takes the build folder and optionally --tls-build");
  }
  if (!known) return complain(kWrongUse, "--tls-build takes system or toolkit");
  fs::path build = args[0];
  std::error_code ec;
  if (!fs::is_directory(build, ec)) return complain(kFailed, "no build folder " + build.string());
  int installed = 0;
  for (const auto& entry : kInstallTable) {
    if (entry.tlsBuild != nullptr && std::string_view(entry.tlsBuild) != tlsBuild) continue;
    std::string device = ce::wideToUtf8(entry.devicePath);
    fs::path from = build / entry.built;
    if (!fs::is_regular_file(from, ec)) {
      std::printf("skipped   %s (%s not built)\n", device.c_str(), entry.built);
      continue;
    }
    std::u16string path = entry.devicePath;
    ce::DWORD error = 0;
    if (!makeDeviceFolders(path.substr(0, path.rfind(u'\\')), error))
      return complain(kFailed, "cannot make the folder of " + device + ": " + describeError(error));
    fs::path to;
    if (ce::DWORD status = ce::device::resolvePath(path, to); status != ce::ERROR_SUCCESS)
      return complain(kFailed, "cannot place " + device + ": " + describeError(status));
    std::string reason;
    if (!copyInto(from, to, reason))
      return complain(kFailed, "cannot install " + device + ": " + reason);
    std::printf("installed %s\n", device.c_str());
    ++installed;
  }
  std::printf("%d installed\n", installed);
  return kDone;
}

}  // namespace device_tool
