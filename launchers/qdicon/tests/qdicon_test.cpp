// QDIcon's command lines, and QDIcon and appshelf as they run on a device:
// QDIcon starting the agent (which hands the launch file to the test's
// controller window) or the stand-in launcher, appshelf starting the
// stand-in file explorer, and the starter's icon as the built program holds it.
#include "launchers/qdicon/qdicon.h"

#include "agent/shell/tests/device_support.h"
#include "common/starter_icon/starter_icon.h"
#include "common/timebase/timebase.h"

#include <algorithm>
#include <cstring>
#include <ce/file.h>

#include <elf.h>
#include <fstream>
#include <iterator>

namespace {

using namespace agent_device_testing;
using device_tool_testing::readLines;
namespace icon = korvel::starter_icon;

constexpr char16_t kQdIcon[] = u"\\Program Files\\Korvel\\QDIcon.exe";
constexpr char16_t kAppShelf[] = u"\\Program Files\\Korvel\\appshelf.exe";

TEST(QdIconTest, CommandLinesForBothTargets) {
  struct Case {
    const char* name;
    std::u16string line;
    bool terminal;
    std::u16string dir;
    bool starts;
    std::u16string program;
    std::u16string commandLine;
  };
  const Case kCases[] = {
      {"agent in its folder", u"\\Windows\\Start Menu\\Programs\\Word.qdaapp", false,
       u"\\Program Files\\Korvel\\", true, u"\\Program Files\\Korvel\\hubagent.exe",
       u"/T=1288000000123 \\Program Files\\Korvel\\QDAgent\\Word.qdagent"},
      {"no install folder", u"\\Windows\\Desktop\\Word.qdaapp", false, u"", true, u"hubagent.exe",
       u"/T=1288000000123 QDAgent\\Word.qdagent"},
      {"terminal device", u"\\Windows\\Desktop\\Word Pad.qdaapp", true, u"", true, u"gvLaunch.exe",
       u"/T=1288000000123 \"Word Pad\""},
      {"only the last dot ends the name", u"\\A\\Report.v2.qdaapp", false, u"\\K\\", true,
       u"\\K\\hubagent.exe", u"/T=1288000000123 \\K\\QDAgent\\Report.v2.qdagent"},
      {"quoted by the shell", u"\"\\Windows\\Start Menu\\Word.qdaapp\"", true, u"", true,
       u"gvLaunch.exe", u"/T=1288000000123 \"Word\""},
      {"no backslash", u"Word.qdaapp", false, u"\\K\\", false, u"", u""},
      {"empty", u"", true, u"", false, u"", u""},
      {"a quote in the name", u"\\A\\Wo\"rd -x \".qdaapp", true, u"", false, u"", u""},
  };
  for (const Case& c : kCases) {
    qdicon::StarterCommand command;
    EXPECT_EQ(qdicon::BuildStarterCommand(c.line, c.terminal, c.dir, 1288000000123ull, command),
              c.starts)
        << c.name;
    EXPECT_EQ(command.program, c.program) << c.name;
    EXPECT_EQ(command.commandLine, c.commandLine) << c.name;
  }
}

// A copy started with "/ignore" (a terminal registration's command line, on
// a device that is not a terminal) hands the agent its launch file too.
TEST(QdIconTest, ACopyStartedWithIgnoreStartsTheAgentWithItsLaunchFile) {
  Device device;
  ASSERT_TRUE(ce::CopyFileW(kQdIcon, u"\\Windows\\Desktop\\Word Pad.exe", ce::FALSE));
  TestWindows windows(kvl::kAgentWindowClass);
  ce::HWND controller = windows.make();
  EXPECT_EQ(device.run(u"\\Windows\\Desktop\\Word Pad.exe", u"/ignore"), 0);
  std::vector<std::string> seen = windows.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::string("k1:\\Program Files\\Korvel\\QDAgent\\Word Pad.qdagent") +
                         std::string(1, '\0'));
  windows.destroy(controller);
}

// The agent QDIcon starts finds the running controller (the test's window)
// and hands it QDIcon's moment and the launch file; QDIcon ends after it.
TEST(QdIconTest, StartsTheAgentWithTheLaunchFileAndTheMomentOfTheTap) {
  struct Case {
    const char* name;
    const char* installDir;  // null: absent
    std::string path;
  };
  const Case kCases[] = {
      {"install folder", "\\Program Files\\Korvel\\",
       "\\Program Files\\Korvel\\QDAgent\\Word.qdagent"},
      {"no install folder", nullptr, "QDAgent\\Word.qdagent"},
  };
  for (const Case& c : kCases) {
    Device device;
    InitTimeBase();
    if (c.installDir) {
      SetString(ce::HKEY_CURRENT_USER, u"Software\\Korvel", "ClientInstallDir", c.installDir);
    } else {
      ce::HKEY key = nullptr;
      ASSERT_EQ(ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, u"Software\\Korvel", 0, 0, &key),
                ce::ERROR_SUCCESS);
      ce::RegDeleteValueW(key, u"ClientInstallDir");
      ce::RegCloseKey(key);
    }
    TestWindows windows(kvl::kAgentWindowClass);
    ce::HWND controller = windows.make();
    uint64_t before = GetNowMs();
    EXPECT_EQ(device.run(kQdIcon, u"\\Windows\\Start Menu\\Programs\\Word.qdaapp"), 0) << c.name;
    uint64_t after = GetNowMs();
    std::vector<std::string> seen = windows.seen();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    ASSERT_EQ(seen[0].rfind("k3:", 0), 0u) << c.name;
    uint64_t stamp = std::stoull(seen[0].substr(3));
    EXPECT_GE(stamp + 1000, before) << c.name;
    EXPECT_LE(stamp, after) << c.name;
    EXPECT_EQ(seen[1], "k1:" + c.path + std::string(1, '\0')) << c.name;
    windows.destroy(controller);
  }
}

// The stand-in launcher's command line, once it has written it.
std::string launcherCommand(const Device& device) {
  std::string command;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(device.folder() / "standins", ec))
    if (entry.path().filename().string().rfind("gvlaunch-", 0) == 0)
      for (const auto& line : readLines(entry.path()))
        if (line.rfind("command ", 0) == 0) command = line.substr(8);
  return command;
}

TEST(QdIconTest, OnATerminalDeviceStartsTheLauncherWithTheName) {
  Device device;
  kvl::testing::CreateKey(ce::HKEY_LOCAL_MACHINE, kvl::testing::kWbtRegistrationPath);
  device.start(kQdIcon, u"\\Windows\\Desktop\\Word Pad.qdaapp");
  // The stand-in launcher stays up (QDIcon waits for it); its record shows
  // its command line.
  std::string command;
  EXPECT_TRUE(eventually([&] { return !(command = launcherCommand(device)).empty(); }));
  EXPECT_EQ(command.rfind("/T=", 0), 0u) << command;
  EXPECT_NE(command.find(" \"Word Pad\""), std::string::npos) << command;
  EXPECT_EQ(command.size(), command.find(" \"Word Pad\"") + 11) << command;
}

// A terminal registration starts its copy with "/ignore": the launcher gets
// the entry's name.
TEST(QdIconTest, ATerminalStarterCopyStartsTheLauncherWithItsName) {
  Device device;
  kvl::testing::CreateKey(ce::HKEY_LOCAL_MACHINE, kvl::testing::kWbtRegistrationPath);
  ASSERT_TRUE(ce::CopyFileW(kQdIcon, u"\\Word Pad.exe", ce::FALSE));
  device.start(u"\\Word Pad.exe", u"/ignore");
  std::string command;
  EXPECT_TRUE(eventually([&] { return !(command = launcherCommand(device)).empty(); }));
  EXPECT_EQ(command.rfind("/T=", 0), 0u) << command;
  EXPECT_EQ(command.size(), command.find(" \"Word Pad\"") + 11) << command;
}

TEST(QdIconTest, ALineWithoutAFolderStartsNothing) {
  Device device;
  TestWindows windows(kvl::kAgentWindowClass);
  ce::HWND controller = windows.make();
  EXPECT_EQ(device.run(kQdIcon, u"Word.qdaapp"), 0);
  EXPECT_TRUE(windows.seen().empty());
  EXPECT_FALSE(fs::exists(device.folder() / "standins"));
  windows.destroy(controller);
}

TEST(QdIconTest, WithoutACommandLineAStarterCopyNamesItsOwnApplication) {
  struct Case {
    const char* name;
    std::u16string line;
    std::u16string ownPath;
    std::u16string path;  // empty: no application
  };
  const Case kCases[] = {
      {"desktop copy", u"", u"\\Windows\\Desktop\\Word Pad.exe",
       u"\\Windows\\Desktop\\Word Pad.exe"},
      {"blanks only", u"  ", u"\\Windows\\Desktop\\Word.exe", u"\\Windows\\Desktop\\Word.exe"},
      {"a marker file wins", u"\\A\\Word.qdaapp1", u"\\Windows\\Desktop\\Excel.exe",
       u"\\A\\Word.qdaapp1"},
      {"QDIcon itself", u"", u"\\Program Files\\Korvel\\QDIcon.exe", u""},
      {"QDIcon in other case", u"", u"\\Program Files\\Korvel\\qdicon.EXE", u""},
      {"terminal copy", u"/ignore", u"\\Word Pad.exe", u"\\Word Pad.exe"},
      {"QDIcon itself, a line without a folder", u"Word.qdaapp",
       u"\\Program Files\\Korvel\\QDIcon.exe", u"Word.qdaapp"},
      {"no own path", u"/ignore", u"", u"/ignore"},
  };
  for (const Case& c : kCases) EXPECT_EQ(qdicon::StarterPath(c.line, c.ownPath), c.path) << c.name;

  // On the device: a copy on the desktop tapped without a marker file hands
  // the agent its application's launch file; QDIcon itself hands nothing.
  Device device;
  SetString(ce::HKEY_CURRENT_USER, u"Software\\Korvel", "ClientInstallDir",
            "\\Program Files\\Korvel\\");
  fs::path qdicon, copy;
  ASSERT_EQ(ce::device::resolvePath(kQdIcon, qdicon), ce::ERROR_SUCCESS);
  ASSERT_EQ(ce::device::resolvePath(u"\\Windows\\Desktop", copy), ce::ERROR_SUCCESS);
  fs::create_directories(copy);
  fs::copy_file(qdicon, copy / "Word Pad.exe");
  TestWindows windows(kvl::kAgentWindowClass);
  ce::HWND controller = windows.make();
  EXPECT_EQ(device.run(kQdIcon, u""), 0);
  EXPECT_TRUE(windows.seen().empty());
  EXPECT_EQ(device.run(u"\\Windows\\Desktop\\Word Pad.exe", u""), 0);
  std::vector<std::string> seen = windows.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("k3:", 0), 0u);
  EXPECT_EQ(seen[1],
            "k1:\\Program Files\\Korvel\\QDAgent\\Word Pad.qdagent" + std::string(1, '\0'));
  windows.destroy(controller);
}

TEST(AppShelfTest, OpensTheFileExplorerOnTheAgentsFolder) {
  Device device;
  EXPECT_EQ(device.run(kAppShelf, u""), 0);
  EXPECT_TRUE(eventually([&] {
    return readLines(device.folder() / "standins" / "fexplore.log") ==
           std::vector<std::string>{"\\Application Data\\Korvel"};
  }));
}

// What the program brings into memory: the bytes of its allocated sections
// (the host build's debug information, which the device never loads, holds
// constant values again and is left out).
std::string loadedImage(const std::string& file) {
  std::string image;
  Elf64_Ehdr header{};
  if (file.size() < sizeof header) return image;
  std::memcpy(&header, file.data(), sizeof header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    size_t at = header.e_shoff + static_cast<size_t>(i) * header.e_shentsize;
    if (at + sizeof section > file.size()) break;
    std::memcpy(&section, file.data() + at, sizeof section);
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_type == SHT_NOBITS) continue;
    if (section.sh_offset + section.sh_size > file.size()) continue;
    image += file.substr(section.sh_offset, section.sh_size);
    image += std::string(16, '\xFF');  // sections never join into a match
  }
  return image;
}

size_t occurrences(const std::string& haystack, const uint8_t* needle, size_t size) {
  std::string wanted(reinterpret_cast<const char*>(needle), size);
  size_t count = 0;
  for (size_t at = haystack.find(wanted); at != std::string::npos;
       at = haystack.find(wanted, at + 1))
    ++count;
  return count;
}

// The agent replaces the templates in each copy of QDIcon: each must be in
// the program exactly once, as the pixel data of its image. The agent's
// templates are the same header's, so QDIcon's images equal them.
TEST(QdIconTest, TheIconTemplatesAppearOnceInTheProgramAsItsImages) {
  std::ifstream in(QDICON_BINARY, std::ios::binary);
  std::string binary = loadedImage(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_FALSE(binary.empty());
  EXPECT_EQ(occurrences(binary, icon::kLargeTemplate.data(), icon::kLargeTemplate.size()), 1u);
  EXPECT_EQ(occurrences(binary, icon::kSmallTemplate.data(), icon::kSmallTemplate.size()), 1u);
  EXPECT_EQ(occurrences(binary, reinterpret_cast<const uint8_t*>(&icon::kLargeIcon),
                        sizeof icon::kLargeIcon),
            1u);
  EXPECT_EQ(occurrences(binary, reinterpret_cast<const uint8_t*>(&icon::kSmallIcon),
                        sizeof icon::kSmallIcon),
            1u);
  // The group directory names the two images with their sizes.
  EXPECT_EQ(icon::kIconGroup[4], 2);
  EXPECT_EQ(icon::kIconGroup[14] | icon::kIconGroup[15] << 8, 744);
  EXPECT_EQ(icon::kIconGroup[28] | icon::kIconGroup[29] << 8, 296);
}

}  // namespace
