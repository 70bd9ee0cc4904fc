// A real agent on a device that is not a Pocket PC, making file types and
// entries from the test portal's application set, killed at a chosen moment
// or left to finish, then restarted, logged off, ended and cleaned: the
// device's files and its classes (HKCR) are what they were before the agent
// ran. The device's own classes are seeded before the agent starts.
#include "agent/entries/tests/file_type_fixture.h"
#include "agent/shell/tests/entries_device_support.h"

#include "portal_testing.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

namespace {

using namespace agent_device_testing;

constexpr int kBigClassVerbs = 400;

using kvl::testing::file_types::classKeyExists;
using kvl::testing::file_types::setText;
using kvl::testing::file_types::wide;

ce::DWORD subkeyCount(const std::string& path) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CLASSES_ROOT, wide(path).c_str(), 0, 0, &key) != ce::ERROR_SUCCESS)
    return 0;
  ce::DWORD count = 0;
  ce::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
  ce::RegCloseKey(key);
  return count;
}

struct FileTypeSpec {
  const char* typeName;
  const char* extension;
};

// startMenu: an entry of its own in Programs\Apps as well; group: the
// start of the application's folder name.
std::string appElement(int index, const std::vector<FileTypeSpec>& types, bool startMenu,
                       const std::string& group) {
  const std::string n = std::to_string(index);
  std::string text = "<AppData><InName>app" + n + "</InName><FName>App " + n +
                     "</FName><ClientType>vex30</ClientType><Details><Settings><Folder>" + group +
                     std::to_string(index % 3) + "</Folder><AppInStartmenu value=\"" +
                     (startMenu ? "true" : "false") +
                     "\" root=\"programs\">Apps</AppInStartmenu><AppOnDesktop "
                     "value=\"true\"/><PublisherName>East"
                     "</PublisherName></Settings><Icon>" +
                     std::string(1280, static_cast<char>('A' + index % 16)) + "</Icon>";
  for (const FileTypeSpec& type : types)
    text += std::string("<FileType name=\"") + type.typeName + "\"><FileExtension>" +
            type.extension + "</FileExtension></FileType>";
  return text + "</Details></AppData>";
}

// `count` applications; the first declares the file types.
std::string appSet(int count, const std::vector<FileTypeSpec>& types, bool startMenu = false,
                   const std::string& group = "Group") {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (int i = 0; i < count; ++i)
    text += appElement(i, i == 0 ? types : std::vector<FileTypeSpec>{}, startMenu, group);
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The device's files with their sizes and its folders, and its classes, as
// the device tool shows them.
struct DeviceState {
  std::vector<std::string> files;
  std::vector<std::string> classes;
};

// The agent's own installation and the test portal's caches are no entries:
// the launch-file type that installing the agent registers, and the copies of
// the portal's answers that the agent keeps for working offline, with the
// agent's data folder that holds them.
bool isInstallationOrCache(const std::string& line) {
  for (const char* kept :
       {"\\Korvel\\QDAgent\\AppCache", "\\Korvel\\QDAgent\\ResourceCache",
        "\\Korvel\\QDAgent\\ConfigCache", "Classes\\.qdagent]", "Classes\\DockvaneFile"})
    if (line.find(kept) != std::string::npos) return true;
  // The folder that holds those caches.
  return line.find("<dir>") != std::string::npos && line.size() >= 9 &&
         line.compare(line.size() - 9, 9, "\\QDAgent\\") == 0;
}

DeviceState deviceState() {
  DeviceState state;
  for (const std::string& line : lines(runTool({"list"}).output))
    if (line.find("  \\") != std::string::npos && !isInstallationOrCache(line))
      state.files.push_back(line);
  bool skipping = false;
  for (const std::string& line :
       lines(runTool({"reg", "dump", "HKLM", "Software\\Classes"}).output)) {
    if (line[0] == '[') skipping = isInstallationOrCache(line);
    if (!skipping) state.classes.push_back(line);
  }
  return state;
}

std::vector<std::string> difference(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> other(b.begin(), b.end());
  for (const std::string& line : a)
    if (!other.count(line)) out.push_back(line);
  return out;
}

class RestoreDeviceTest : public ::testing::Test {
 protected:
  RestoreDeviceTest() { ServeEntriesConfiguration(portal_, device_); }

  size_t enumerations() const {
    size_t count = 0;
    for (const auto& r : portal_.requests())
      if (r.xml.value_or(r.body).find("RequestAppData") != std::string::npos) ++count;
    return count;
  }

  // The restarted agent enumerates again and is then logged off, ended and
  // cleaned: the device is as it was.
  // whileRunning: looks at the device once the entries are made.
  void restartLogoffAndClean(const DeviceState& before, const char* name,
                             const std::function<void()>& whileRunning = {}) {
    const size_t seen = enumerations();
    Started again = device_.start(u"-nodelay");
    ASSERT_TRUE(eventually([&] { return enumerations() > seen; })) << name;
    ASSERT_TRUE(eventually([&] {
      return controllers().size() == 1 && answers(controllers()[0].hwnd);
    })) << name;
    // The enumeration's completion writes the Programs shortcut last.
    EXPECT_TRUE(eventually([&] {
      return runTool({"list", "\\Windows\\Start Menu\\Programs"}).output.find("Korvel.lnk") !=
             std::string::npos;
    })) << name;
    if (whileRunning) whileRunning();
    EXPECT_EQ(device_.run(u"-logoff"), 0) << name;
    EXPECT_EQ(device_.run(u"-terminate"), 0) << name;
    EXPECT_TRUE(processGone(again.pid)) << name;
    EXPECT_EQ(device_.run(u"-clean"), 0) << name;
    const DeviceState after = deviceState();
    EXPECT_EQ(difference(after.files, before.files), std::vector<std::string>{})
        << name << ": added";
    EXPECT_EQ(difference(before.files, after.files), std::vector<std::string>{})
        << name << ": lost";
    EXPECT_EQ(difference(after.classes, before.classes), std::vector<std::string>{})
        << name << ": added";
    EXPECT_EQ(difference(before.classes, after.classes), std::vector<std::string>{})
        << name << ": lost";
  }

  Device device_;
  ::portal::Portal portal_;
};

// A class of many verbs that the first application's type takes over: the
// agent is killed while it backs up the class's "shell".
TEST_F(RestoreDeviceTest, KilledWhileAClassIsBackedUpTheClassKeepsEveryVerb) {
  for (int verb = 0; verb < kBigClassVerbs; ++verb)
    setText(ce::HKEY_CLASSES_ROOT, "bigclass\\shell\\verb" + std::to_string(verb) + "\\command", "",
            "\\Windows\\big.exe /v" + std::to_string(verb) + " %1");
  setText(ce::HKEY_CLASSES_ROOT, "bigclass\\shell\\open\\command", "", "\\Windows\\big.exe %1");
  setText(ce::HKEY_CLASSES_ROOT, ".big", "", "bigclass");
  portal_.addFixture("appset.xml", appSet(3, {{"bigclass", ".big"}}));
  const DeviceState before = deviceState();

  Started agent = device_.start(u"-nodelay");
  ASSERT_TRUE(eventually([] { return classKeyExists("bigclass\\shell_backup"); }, kBoundMs));
  ::kill(static_cast<pid_t>(agent.pid), SIGKILL);
  ASSERT_TRUE(processGone(agent.pid));
  // The kill came while the backup was being made: not every verb is in it.
  ASSERT_LT(subkeyCount("bigclass\\shell_backup"), static_cast<ce::DWORD>(kBigClassVerbs + 1));

  restartLogoffAndClean(before, "killed during the backup");
  EXPECT_EQ(subkeyCount("bigclass\\shell"), static_cast<ce::DWORD>(kBigClassVerbs + 1));
}

// Existing keys without what the agent writes there: a class with only an
// icon, an extension with only a content type.
TEST_F(RestoreDeviceTest, ValuesTheAgentAddsToExistingKeysGoWithLogoffAndClean) {
  setText(ce::HKEY_CLASSES_ROOT, "docclass\\DefaultIcon", "", "\\Windows\\doc.exe,-2");
  setText(ce::HKEY_CLASSES_ROOT, ".nod", "Content Type", "application/nod");
  portal_.addFixture("appset.xml", appSet(2, {{"docclass", ".nod"}}));
  const DeviceState before = deviceState();
  restartLogoffAndClean(before, "existing keys");
}

// The first enumeration of a device, killed once its first entries are
// made; "-clean" alone takes every entry away.
TEST_F(RestoreDeviceTest, KilledInTheFirstEnumerationCleanTakesEveryEntryAway) {
  portal_.addFixture("appset.xml", appSet(400, {}, true));
  const DeviceState before = deviceState();
  const fs::path menu = device_.fs() / "Application Data" / "Korvel";
  auto menuFiles = [&] {
    std::error_code error;
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(menu, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
      files += it->is_regular_file(error) ? 1 : 0;
    return files;
  };
  Started agent = device_.start(u"-nodelay");
  ASSERT_TRUE(eventually([&] { return menuFiles() >= 3; }));
  ::kill(static_cast<pid_t>(agent.pid), SIGKILL);
  ASSERT_TRUE(processGone(agent.pid));
  // Killed half-way: some applications have their entries, not all.
  ASSERT_LT(menuFiles(), 400u);

  EXPECT_EQ(device_.run(u"-clean"), 0);
  const DeviceState after = deviceState();
  EXPECT_EQ(difference(after.files, before.files), std::vector<std::string>{}) << "added";
  EXPECT_EQ(difference(before.files, after.files), std::vector<std::string>{}) << "lost";
  EXPECT_EQ(difference(after.classes, before.classes), std::vector<std::string>{}) << "added";
  EXPECT_EQ(difference(before.classes, after.classes), std::vector<std::string>{}) << "lost";
}

// Applications with entries of their own in Programs\Apps, made by a whole
// enumeration: logoff keeps those menu entries, and "-clean" after it takes
// them away with their marker types.
TEST_F(RestoreDeviceTest, ProgramsFolderEntriesGoWithLogoffAndClean) {
  portal_.addFixture("appset.xml", appSet(3, {}, true));
  const DeviceState before = deviceState();
  restartLogoffAndClean(before, "Programs folder entries", [&] {
    // The menu entries are there for the removal to find.
    EXPECT_NE(runTool({"list", "\\Windows\\Start Menu\\Programs\\Apps"}).output.find(".qdaapp"),
              std::string::npos);
  });
}

// Under code page 932 the byte 0x5C may be the second half of a character
// (0x95 0x5C is U+8868): the desktop folder and the folder that holds the
// application folders end in one, and every folder the agent made goes with
// "-logoff" and "-clean".
TEST_F(RestoreDeviceTest, UnderCodePage932FoldersEndingInATrailBackslashGoWithLogoffAndClean) {
  ASSERT_EQ(runTool({"profile", "codePage=932"}).exitCode, 0);
  const std::string character = "\xE8\xA1\xA8";  // U+8868 in UTF-8
  portal_.addFixture(
      "Korvel/QDAgent/config.xml",
      configDocument(portal_.url(kConfigPath), portal_.url("/Korvel/enum"), "Apps" + character));
  // Folders "Sub表\GroupN": a folder ending in the character holds one.
  portal_.addFixture("appset.xml", appSet(3, {}, false, "Sub" + character + "\\Group"));
  const DeviceState before = deviceState();
  restartLogoffAndClean(before, "code page 932", [&] {
    // The entries are where the names say, so the removal has them to find.
    const fs::path desktop = device_.fs() / "Windows" / "Desktop" / ("Apps" + character);
    for (int group = 0; group < 3; ++group)
      EXPECT_TRUE(
          fs::is_directory(desktop / ("Sub" + character) / ("Group" + std::to_string(group))))
          << group;
  });
}

}  // namespace
