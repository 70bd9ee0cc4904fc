// The device tool end to end: the built program run on a device of the
// test's own, as people and scripts run it.
#include "tool_run.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using device_tool_testing::readHost;
using device_tool_testing::runTool;
using device_tool_testing::ToolRun;

// Runs tool commands against a temporary device and checks them by exit code, printed text and the
// state they leave. Much of that state is read by a second route, as host files under the device
// folder or through ce calls in the test process, so a command need not be believed on its own
// output. writeHost plants build outputs and device files, and regText reads a registry string
// back. Tests that need a filled device run create first. Exit code 0 means done, 1 a failed
// operation and 2 wrong use.
void writeHost(const fs::path& path, const std::string& content,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  // Set after the write, since the stream creates the file with default permissions. The stream is
  // a temporary, already closed here. Without an explicit perms argument the file is not
  // executable.
  fs::permissions(path, perms);
}

// Gives a marker text in place of an error, so a failed EXPECT_EQ shows which step went wrong.
// "<no value>" also stands for a value of a type other than REG_SZ or one too long for the buffer.
std::u16string regText(ce::HKEY root, const char16_t* key, const char16_t* name) {
  ce::HKEY k = nullptr;
  if (ce::RegOpenKeyExW(root, key, 0, 0, &k) != ce::ERROR_SUCCESS) return u"<no key>";
  char16_t data[300] = {};
  // Of the 600 bytes two are held back, so the zeroed array still ends in a terminator when the
  // stored text has none.
  ce::DWORD size = sizeof data - 2, type = 0;
  ce::LONG status =
      ce::RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<ce::BYTE*>(data), &size);
  ce::RegCloseKey(k);
  return status == ce::ERROR_SUCCESS && type == ce::REG_SZ ? std::u16string(data) : u"<no value>";
}

// GoogleTest builds a new fixture object for each test, so every test has a TempDevice of its own
// and does not depend on what another test left.
class DeviceToolTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
};

TEST_F(DeviceToolTest, CreateMakesTheFoldersAndBaseRegistry) {
  ToolRun run = runTool({"create"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char16_t* folder :
       {u"\\Windows", u"\\Windows\\Start Menu\\Programs", u"\\Windows\\Desktop",
        u"\\Windows\\Programs", u"\\Application Data", u"\\temp", u"\\Program Files\\Korvel"}) {
    // The attributes must equal the directory flag exactly; a folder with any further flag set
    // would fail, as would a missing one.
    EXPECT_EQ(ce::GetFileAttributesW(folder), ce::FILE_ATTRIBUTE_DIRECTORY)
        << ce::wideToUtf8(folder);
  }
  EXPECT_EQ(regText(ce::HKEY_CURRENT_USER, u"Software\\Korvel", u"ClientInstallDir"),
            u"\\Program Files\\Korvel\\");
  ce::HKEY key = nullptr;
  // Only the key's presence is checked here, whatever values it holds.
  EXPECT_EQ(ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel", 0, 0, &key),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
  // The mask leaves just the read, write and execute bits, which must be 0700: nothing for group
  // or others.
  EXPECT_EQ(fs::status(device_.folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Creating again keeps what was changed since.
  ASSERT_EQ(
      runTool({"reg", "set", "HKCU", "Software\\Korvel", "ClientInstallDir", "REG_SZ", "\\Other\\"})
          .exitCode,
      0);
  // A create that wrote its base values again would bring back the first folder and fail the next
  // check.
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  EXPECT_EQ(regText(ce::HKEY_CURRENT_USER, u"Software\\Korvel", u"ClientInstallDir"), u"\\Other\\");
}

TEST_F(DeviceToolTest, CreateWithRootMakesANewDevice) {
  // This folder does not exist yet, so create has to make the root itself as well as what goes
  // inside.
  fs::path other = device_.folder() / "second";
  ToolRun run = runTool({"--root", other.string(), "create"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(fs::is_directory(other / "fs" / "Program Files" / "Korvel"));
  EXPECT_TRUE(fs::exists(other / "profile"));
}

TEST_F(DeviceToolTest, InstallCopiesWhatIsBuiltAndSkipsTheRest) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  fs::path build = device_.folder() / "build";
  // Only three build outputs are planted, so the other entries of the install table have to be
  // skipped without failing the command. Names change on the way: fexplore becomes fexplore.exe,
  // and libZRPCFG.so becomes ZRPCFG.dll.
  writeHost(build / "standins/fexplore/fexplore", "explorer program", fs::perms::owner_all);
  writeHost(build / "launchers/seslaunch/seslaunch", "seslaunch program", fs::perms::owner_all);
  writeHost(build / "libs/zrpcfg/libZRPCFG.so", "library");
  ToolRun run = runTool({"install", build.string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("installed \\Windows\\fexplore.exe"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("skipped   \\Program Files\\Korvel\\hubagent.exe"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("3 installed"), std::string::npos) << run.output;

  fs::path explorer = device_.fs() / "Windows" / "fexplore.exe";
  EXPECT_EQ(readHost(explorer), "explorer program");
  // The copy must keep the execute permission, or the device could not start the program.
  EXPECT_EQ(::access(explorer.c_str(), X_OK), 0);
  EXPECT_EQ(readHost(device_.fs() / "Program Files" / "Korvel" / "seslaunch.exe"),
            "seslaunch program");
  EXPECT_EQ(readHost(device_.fs() / "Program Files" / "Korvel" / "ZRPCFG.dll"), "library");
  EXPECT_FALSE(fs::exists(device_.fs() / "Program Files" / "Korvel" / "hubagent.exe"));

  // A second install replaces the programs with the newer build.
  writeHost(build / "standins/fexplore/fexplore", "newer explorer", fs::perms::owner_all);
  ASSERT_EQ(runTool({"install", build.string()}).exitCode, 0);
  EXPECT_EQ(readHost(explorer), "newer explorer");
  size_t entries = 0;
  // The iterator does not descend, so this counts direct entries only. A temporary file left by
  // the replacement would be a fifth.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(device_.fs() / "Windows")) ++entries;
  EXPECT_EQ(entries, 4u);  // three folders and the one program: no leftovers

  // A build folder that does not exist is a failure, unlike a single output missing from an
  // existing folder.
  EXPECT_EQ(runTool({"install", (build / "none").string()}).exitCode, 1);
}

// One build of the TLS layer becomes "seclink_b.dll": the system-provider
// build unless the install names the toolkit build.
TEST_F(DeviceToolTest, InstallPlacesTheChosenBuildOfTheTlsLayer) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  fs::path build = device_.folder() / "build";
  // Both builds have the same file name, so the content is what tells which one was installed.
  writeHost(build / "libs/seclink_system/seclink_b.so", "system build");
  writeHost(build / "libs/seclink_toolkit/seclink_b.so", "toolkit build");
  fs::path installed = device_.fs() / "Program Files" / "Korvel" / "seclink_b.dll";
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    const char* expected;  // what seclink_b.dll holds afterwards
  };
  // The cases share one device and their order matters. The two refused installs expect the file
  // placed by the third case to be still there, and the toolkit case shows that the option really
  // changes the outcome.
  const Case cases[] = {
      {{}, 0, "system build"},
      {{"--tls-build", "toolkit"}, 0, "toolkit build"},
      {{"--tls-build", "system"}, 0, "system build"},
      {{"--tls-build", "other"}, 2, "system build"},
      {{"--tls-build"}, 2, "system build"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"install", build.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(readHost(installed), c.expected) << run.output;
  }
}

// Every program and library the build delivers (as the build lists them, under
// the names CMake gives their files) reaches the device.
TEST_F(DeviceToolTest, InstallPlacesEveryDeliverableTheBuildProduces) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  std::vector<std::string> deliverables;
  // DELIVERABLES is the path of a text file with one built file per line, relative to the build
  // folder.
  std::istringstream list(readHost(DELIVERABLES));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) deliverables.push_back(line);
  }
  // With an empty list the loops below would check nothing and the test would pass, so that is
  // ruled out first.
  ASSERT_FALSE(deliverables.empty());
  fs::path build = device_.folder() / "build";
  // Each file's content is its own build path, so it can be recognised on the device whatever name
  // the install gave it.
  for (const std::string& built : deliverables)
    writeHost(build / built, "built " + built, fs::perms::owner_all);
  // Each build of the TLS layer is placed by its own install.
  std::set<std::string> onDevice;
  // Declared outside the loop so that the messages at the end can show the output of the last
  // install.
  ToolRun run;
  for (const char* tlsBuild : {"system", "toolkit"}) {
    run = runTool({"install", build.string(), "--tls-build", tlsBuild});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const auto& entry : fs::recursive_directory_iterator(device_.fs())) {
      // Contents are gathered after each install because the second one overwrites the first one's
      // seclink_b.dll; a single look at the end would miss the system build.
      if (entry.is_regular_file()) onDevice.insert(readHost(entry.path()));
    }
  }
  for (const std::string& built : deliverables) {
    EXPECT_TRUE(onDevice.count("built " + built))
        << built << " is built but the install table does not place it\n"
        << run.output;
  }
}

TEST_F(DeviceToolTest, ListShowsFilesWithSizes) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  // Five characters, which the listing must show as size 5.
  writeHost(device_.fs() / "Application Data" / "Korvel" / "appdata.xml", "12345");
  ToolRun run = runTool({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("           5  \\Application Data\\Korvel\\appdata.xml\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("<dir>  \\Windows\\Start Menu\\Programs\\\n"), std::string::npos)
      << run.output;

  // The path is given in lower case while the output must use the device's own spelling. The two
  // entries are the Korvel folder and the file in it, so nothing outside the named folder is
  // counted.
  run = runTool({"list", "\\application data"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\\Application Data\\Korvel\\appdata.xml"), std::string::npos);
  EXPECT_EQ(run.output.find("\\Windows"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("2 entries"), std::string::npos) << run.output;

  run = runTool({"list", "\\none"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("not found"), std::string::npos) << run.output;
}

TEST_F(DeviceToolTest, RegistryValuesOfEveryType) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> set;  // type and value words
    const char* got;               // what reg get prints
    const char* dumped;            // the dump's line
  };
  // Each row is stored through parseData and printed through formatData. Among the edges covered
  // are a type word in lower case, the largest 32-bit number, and a backslash, which the dump
  // prints without escaping. The row "@" goes to the key's default value.
  const Case kCases[] = {
      {"Text", {"REG_SZ", "C:\\x y"}, "C:\\x y", "\"Text\" = REG_SZ \"C:\\x y\""},
      {"Expand", {"REG_EXPAND_SZ", "%TEMP%"}, "%TEMP%", "\"Expand\" = REG_EXPAND_SZ \"%TEMP%\""},
      {"Number",
       {"REG_DWORD", "0x10"},
       "0x00000010 (16)",
       "\"Number\" = REG_DWORD 0x00000010 (16)"},
      {"Decimal", {"reg_dword", "4294967295"}, "0xffffffff (4294967295)", "REG_DWORD 0xffffffff"},
      {"Bytes", {"REG_BINARY", "00ff10"}, "00ff10", "\"Bytes\" = REG_BINARY 00ff10"},
      {"List",
       {"REG_MULTI_SZ", "one", "two"},
       "\"one\" \"two\"",
       "\"List\" = REG_MULTI_SZ \"one\" \"two\""},
      {"@", {"REG_SZ", "default"}, "default", "@ = REG_SZ \"default\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"reg", "set", "HKLM", "Software\\Korvel\\Test", c.name};
    args.insert(args.end(), c.set.begin(), c.set.end());
    ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Root and key are spelled in lower case on purpose: reading must find what was written under
    // the mixed-case names.
    run = runTool({"reg", "get", "hklm", "software\\korvel\\test", c.name});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Compares the whole output, so an extra line or quotes around a plain string would fail.
    EXPECT_EQ(run.output, std::string(c.got) + "\n");
  }
  // Starts one level above the key that was written, so its header appears only if the dump goes
  // down into subkeys.
  ToolRun dump = runTool({"reg", "dump", "HKLM", "Software\\Korvel"});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("[HKLM\\Software\\Korvel\\Test]\n"), std::string::npos) << dump.output;
  for (const auto& c : kCases)
    EXPECT_NE(dump.output.find(c.dumped), std::string::npos) << c.name << "\n" << dump.output;
  // The whole registry: both roots, the program folder among the values.
  dump = runTool({"reg", "dump"});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  // This value lives under HKCU, so finding it shows that a dump without a root goes on past HKLM.
  EXPECT_NE(dump.output.find("\"ClientInstallDir\" = REG_SZ \"\\Program Files\\Korvel\\\"\n"),
            std::string::npos)
      << dump.output;
  // The same bytes through the platform: REG_SZ as UTF-16 with its terminator.
  EXPECT_EQ(regText(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Test", u"Text"), u"C:\\x y");
}

TEST_F(DeviceToolTest, BadRegistryInputChangesNothing) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  // Every "set" row aims at the same value V, so one look at the end covers them all. Code 2 marks
  // words refused before the registry is touched, such as 4294967296, which is one more than 32
  // bits hold, or "abc" with its odd digit count. Code 1 marks well-formed requests for something
  // that is not there.
  const Case kCases[] = {
      {"unknown root", {"reg", "set", "HKXX", "Software\\Korvel", "V", "REG_SZ", "x"}, 2},
      {"unknown type", {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_TEXT", "x"}, 2},
      {"number with letters",
       {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_DWORD", "12x"},
       2},
      {"number too large",
       {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_DWORD", "4294967296"},
       2},
      {"odd hex", {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_BINARY", "abc"}, 2},
      {"two texts for REG_SZ",
       {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_SZ", "a", "b"},
       2},
      {"missing value", {"reg", "set", "HKLM", "Software\\Korvel", "V", "REG_SZ"}, 2},
      {"get of a missing value", {"reg", "get", "HKLM", "Software\\Korvel", "V"}, 1},
      {"dump of a missing key", {"reg", "dump", "HKLM", "Software\\None"}, 1},
      {"unknown reg command", {"reg", "delete"}, 2},
      {"unknown command", {"format"}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find("device: "), std::string::npos) << run.output;
  }
  // The expected marker is "<no value>" and not "<no key>", because create has already made this
  // key.
  EXPECT_EQ(regText(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel", u"V"), u"<no value>");
}

TEST_F(DeviceToolTest, SensorTiltAndDisplayOrientationAreShownAndSet) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  ToolRun run = runTool({"sensor"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "x = 0\ny = 0\nz = 0\n");

  // Uses both ends of the signed 16-bit range, so a limit that is off by one would show.
  run = runTool({"sensor", "600", "-32768", "32767"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "x = 600\ny = -32768\nz = 32767\n");
  // Covers too few and too many values, one just past the range, a word that is no number, and a
  // number with text after it.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"sensor", "1", "2"},
                                              {"sensor", "1", "2", "32768"},
                                              {"sensor", "1", "2", "3", "4"},
                                              {"sensor", "x", "0", "0"},
                                              {"sensor", "1", "2", "3z"}}) {
    run = runTool(bad);
    EXPECT_EQ(run.exitCode, 2) << run.output;
  }
  // Still the values set before the refused calls. In "1 2 32768" the first two are valid, so this
  // also shows that runSensor applies a tilt only after all three have parsed.
  ce::device::Tilt tilt = ce::device::currentTilt();
  EXPECT_EQ(tilt.x, 600);
  EXPECT_EQ(tilt.y, -32768);
  EXPECT_EQ(tilt.z, 32767);

  run = runTool({"profile", "orientation=270"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ce::device::currentProfile().orientation, 270u);
  // These reach the device, which does not keep them. runProfile sees that the value read back
  // differs from the one given, restores the former text and returns 2.
  for (const char* bad : {"orientation=45", "orientation=-90", "orientation=up"}) {
    run = runTool({"profile", bad});
    EXPECT_EQ(run.exitCode, 2) << bad << ": " << run.output;
    EXPECT_EQ(ce::device::currentProfile().orientation, 270u) << bad;
  }
}

TEST_F(DeviceToolTest, ProfileShowsAndChangesSettings) {
  ASSERT_EQ(runTool({"create"}).exitCode, 0);
  ToolRun run = runTool({"profile"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("platform = pocketpc\n"), std::string::npos) << run.output;

  // Two changes in one call, one of them with blanks around the equals sign inside a single
  // argument; runProfile trims both sides.
  run = runTool({"profile", "timeScale=0.01", "codePage = 932"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("timeScale = 0.01\n"), std::string::npos) << run.output;
  // The tool changed the file from another process, so the profile cached in this one is dropped
  // before it is read.
  ce::device::resetCache();
  EXPECT_DOUBLE_EQ(ce::device::profile().timeScale, 0.01);
  EXPECT_EQ(ce::device::profile().ansiCodePage, 932u);

  std::string before = readHost(device_.folder() / "profile");
  // The first is written, found not to be kept and rolled back. The unknown key and the word
  // without an equals sign are refused before anything is written. The file must be identical,
  // byte for byte, in all three cases.
  for (const char* bad : {"timeScale=fast", "noSuchKey=1", "codePage"}) {
    run = runTool({"profile", bad});
    EXPECT_EQ(run.exitCode, 2) << bad << ": " << run.output;
    EXPECT_EQ(readHost(device_.folder() / "profile"), before) << bad;
  }
}

TEST_F(DeviceToolTest, CommandsNeedADevice) {
  fs::path missing = device_.folder() / "missing";
  ToolRun run = runTool({"--root", missing.string(), "list"});
  EXPECT_EQ(run.exitCode, 1);
  // The message has to name the command that would make the device.
  EXPECT_NE(run.output.find("device create"), std::string::npos) << run.output;
  // A command that only reads must not create the folder it was pointed at.
  EXPECT_FALSE(fs::exists(missing));
  // No command at all counts as wrong use, while asking for help is a success.
  EXPECT_EQ(runTool({}).exitCode, 2);
  EXPECT_EQ(runTool({"help"}).exitCode, 0);
}

}  // namespace
