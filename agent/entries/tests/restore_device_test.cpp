// A real agent on a device that is not a Pocket PC, making file types and
// entries from the test portal's application set, killed at a chosen moment
// or left to finish, then restarted, logged off, ended and cleaned: the
// device's files and its classes (HKCR) are what they were before the agent
// ran. The device's own classes are seeded before the agent starts.
#include "agent/entries/tests/file_type_fixture.h"
#include "agent/shell/tests/entries_device_support.h"

#include "portal_testing.h"

#include <ce/file.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace agent_device_testing;

constexpr int kBigClassVerbs = 400;

using kvl::testing::file_types::classKeyExists;
using kvl::testing::file_types::setText;
using kvl::testing::file_types::setValue;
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

// startMenu: an entry of its own in Programs\<menuFolder> as well; group:
// the start of the application's folder name.
std::string appElement(int index, const std::vector<FileTypeSpec>& types, bool startMenu,
                       const std::string& group, const std::string& menuFolder) {
  const std::string n = std::to_string(index);
  std::string text = "<AppData><InName>app" + n + "</InName><FName>App " + n +
                     "</FName><ClientType>vex30</ClientType><Details><Settings><Folder>" + group +
                     std::to_string(index % 3) + "</Folder><AppInStartmenu value=\"" +
                     (startMenu ? "true" : "false") + "\" root=\"programs\">" + menuFolder +
                     "</AppInStartmenu><AppOnDesktop "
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
                   const std::string& group = "Group", const std::string& menuFolder = "Apps") {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (int i = 0; i < count; ++i)
    text +=
        appElement(i, i == 0 ? types : std::vector<FileTypeSpec>{}, startMenu, group, menuFolder);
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

// The device path of a line of the device tool's listing, without the
// separator that ends a folder's.
std::string pathOf(const std::string& line) {
  const size_t at = line.find("  \\");
  if (at == std::string::npos) return line;
  std::string path = line.substr(at + 2);
  if (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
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

  // Starts the agent and waits for its enumeration to end: its controller
  // answers and the Programs shortcut, written last, is there.
  Started startAndEnumerate(const char* name) {
    const size_t seen = enumerations();
    Started agent = device_.start(u"-nodelay");
    EXPECT_TRUE(eventually([&] { return enumerations() > seen; })) << name;
    EXPECT_TRUE(eventually([&] {
      return controllers().size() == 1 && answers(controllers()[0].hwnd);
    })) << name;
    EXPECT_TRUE(eventually([&] {
      return runTool({"list", "\\Windows\\Start Menu\\Programs"}).output.find("Korvel.lnk") !=
             std::string::npos;
    })) << name;
    return agent;
  }

  // The device's files and classes are as they were, but for the files and
  // folders named in `kept` (device paths), which must be there.
  void expectAsBefore(const DeviceState& before, const char* name,
                      const std::set<std::string>& kept = {}) {
    const DeviceState after = deviceState();
    std::vector<std::string> added;
    std::set<std::string> keptFound;
    for (const std::string& line : difference(after.files, before.files)) {
      if (kept.count(pathOf(line)))
        keptFound.insert(pathOf(line));
      else
        added.push_back(line);
    }
    EXPECT_EQ(keptFound, kept) << name << ": the user's";
    EXPECT_EQ(added, std::vector<std::string>{}) << name << ": added";
    EXPECT_EQ(difference(before.files, after.files), std::vector<std::string>{})
        << name << ": lost";
    EXPECT_EQ(difference(after.classes, before.classes), std::vector<std::string>{})
        << name << ": added";
    EXPECT_EQ(difference(before.classes, after.classes), std::vector<std::string>{})
        << name << ": lost";
  }

  // The restarted agent enumerates again and is then logged off, ended and
  // cleaned: the device is as it was.
  // whileRunning: looks at the device once the entries are made.
  void restartLogoffAndClean(const DeviceState& before, const char* name,
                             const std::function<void()>& whileRunning = {},
                             const std::set<std::string>& kept = {}) {
    Started again = startAndEnumerate(name);
    if (whileRunning) whileRunning();
    EXPECT_EQ(device_.run(u"-logoff"), 0) << name;
    EXPECT_EQ(device_.run(u"-terminate"), 0) << name;
    EXPECT_TRUE(processGone(again.pid)) << name;
    EXPECT_EQ(device_.run(u"-clean"), 0) << name;
    expectAsBefore(before, name, kept);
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

// The device's marker files, wherever they lie.
size_t markerFiles(const fs::path& root) {
  std::error_code error;
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file(error) &&
        it->path().filename().string().find(".qdaapp") != std::string::npos)
      ++count;
  return count;
}

// "-clean" from a second process while the first enumeration is half-way:
// the running agent goes on making entries and records after "-clean" read
// the records, and some of what it recorded is not made yet when "-clean"
// looks. Once the agent has ended (its end keeps the menu entries) a second
// "-clean" finds every record: nothing of the agent's is left.
TEST_F(RestoreDeviceTest, CleanDuringAnEnumerationThenTheEndAndASecondCleanLeaveNothing) {
  constexpr size_t kApplications = 400;
  portal_.addFixture("appset.xml", appSet(static_cast<int>(kApplications), {}, true));
  // The user's own beside the agent's: an empty folder where the agent puts
  // menu folders, and a file in the agent's menu folder.
  const fs::path programs = device_.fs() / "Windows" / "Start Menu" / "Programs";
  fs::create_directories(programs / "Mine");
  fs::create_directories(device_.fs() / "Application Data" / "Korvel");
  std::ofstream(device_.fs() / "Application Data" / "Korvel" / "notes.txt") << "mine";
  const DeviceState before = deviceState();

  Started agent = device_.start(u"-nodelay");
  // Half of the markers (two an application) are there: the enumeration is
  // under way.
  ASSERT_TRUE(eventually([&] { return markerFiles(device_.fs()) >= kApplications; }));
  EXPECT_EQ(device_.run(u"-clean"), 0);
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  ASSERT_TRUE(processGone(agent.pid));
  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "clean during an enumeration");
  // Nor any record of it: every one was found and handled (the uninstall
  // records, and the starter copies' records in the user's agent key).
  const std::u16string records = std::u16string(kAgentKeyPath) + u"\\Uninstall";
  for (const auto& [root, path] : {std::pair{ce::HKEY_LOCAL_MACHINE, records},
                                   std::pair{ce::HKEY_CURRENT_USER, records + u"\\QDIcon"}}) {
    ce::HKEY key = nullptr;
    EXPECT_NE(ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key), ce::ERROR_SUCCESS)
        << runTool({"reg", "dump", root == ce::HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU",
                    "SOFTWARE\\KORVEL\\Program Quadrel Agent\\Uninstall"})
               .output;
    if (key != nullptr) ce::RegCloseKey(key);
  }
}

// A folder record stands for the folder the agent made, not for its name:
// the agent made Programs\Apps and ended; the user deleted that folder with
// its entries and made an empty one of the same name. "-clean" keeps the
// user's folder and still takes the agent's types away.
TEST_F(RestoreDeviceTest, CleanKeepsTheUsersFolderMadeWhereTheAgentsWas) {
  portal_.addFixture("appset.xml", appSet(3, {}, true));
  const DeviceState before = deviceState();
  Started agent = startAndEnumerate("first run");
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  ASSERT_TRUE(processGone(agent.pid));
  const fs::path apps = device_.fs() / "Windows" / "Start Menu" / "Programs" / "Apps";
  ASSERT_TRUE(fs::is_directory(apps));
  ASSERT_GT(markerFiles(apps), 0u);
  fs::remove_all(apps);
  fs::create_directory(apps);

  EXPECT_EQ(device_.run(u"-clean"), 0);
  EXPECT_TRUE(fs::is_directory(apps));
  expectAsBefore(before, "the user's folder of the agent's folder's name",
                 {"\\Windows\\Start Menu\\Programs\\Apps"});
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

// A "-clean" from a second process while the agent runs takes the device's
// associations back and removes the agent's entries; the running agent,
// ended or logged off afterwards, finds nothing left to restore or remove. A
// class with verbs but no open command keeps its verbs.
struct RunningEnding {
  const char* name;
  std::vector<std::u16string> words;  // run in turn after "-clean"
};

class CleanWhileRunningTest : public RestoreDeviceTest,
                              public ::testing::WithParamInterface<RunningEnding> {};

TEST_P(CleanWhileRunningTest, NothingOfTheUsersIsLost) {
  const RunningEnding& ending = GetParam();
  setText(ce::HKEY_CLASSES_ROOT, "printclass\\shell\\print\\command", "",
          "\\Windows\\print.exe /p %1");
  setText(ce::HKEY_CLASSES_ROOT, "printclass\\DefaultIcon", "", "\\Windows\\print.exe,-3");
  setText(ce::HKEY_CLASSES_ROOT, ".prc", "", "printclass");
  setText(ce::HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", "", "notepad.exe %1");
  setText(ce::HKEY_CLASSES_ROOT, ".txt", "", "txtfile");
  portal_.addFixture("appset.xml", appSet(3, {{"printclass", ".prc"}, {"txtfile", ".txt"}}, true));
  const DeviceState before = deviceState();

  Started agent = startAndEnumerate(ending.name);
  ASSERT_TRUE(classKeyExists("printclass\\shell\\open\\command")) << ending.name;
  EXPECT_EQ(device_.run(u"-clean"), 0) << ending.name;
  for (const std::u16string& word : ending.words) EXPECT_EQ(device_.run(word), 0) << ending.name;
  EXPECT_TRUE(processGone(agent.pid)) << ending.name;
  EXPECT_TRUE(classKeyExists("printclass\\shell\\print\\command")) << ending.name;
  expectAsBefore(before, ending.name);
}

const RunningEnding kRunningEndings[] = {
    {"terminate", {u"-terminate"}},
    {"logoff", {u"-logoff", u"-terminate"}},
};
INSTANTIATE_TEST_SUITE_P(Endings, CleanWhileRunningTest, ::testing::ValuesIn(kRunningEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// A device with things of the user's beside the agent's: a copy of one of
// the agent's menu entries in a Programs folder listed before the agent's, a
// type of its own named like a marker type with its file, and empty folders
// inside and beside the desktop folder. "-clean" takes only what the agent
// made, whatever the desktop folder's name.
struct DesktopFolderCase {
  const char* name;
  const char* desktopFolder;  // the configuration's desktop folder name
  const char* userFolder;     // the user's folder made inside it while the agent runs
  bool desktopFolderStays;    // the agent's desktop folder, kept by the user's folder
};

class CleanTakesOnlyTheAgentsTest : public RestoreDeviceTest,
                                    public ::testing::WithParamInterface<DesktopFolderCase> {};

TEST_P(CleanTakesOnlyTheAgentsTest, TheUsersFilesTypesAndFoldersStay) {
  const DesktopFolderCase& c = GetParam();
  portal_.addFixture(
      "Korvel/QDAgent/config.xml",
      configDocument(portal_.url(kConfigPath), portal_.url("/Korvel/enum"), c.desktopFolder));
  portal_.addFixture("appset.xml", appSet(3, {}, true, "Group", "Korvel"));
  const fs::path root = device_.fs();
  const fs::path desktop = root / "Windows" / "Desktop";
  const fs::path programs = root / "Windows" / "Start Menu" / "Programs";
  // The user's own: a type named like a marker type with its file, and
  // empty folders.
  setText(ce::HKEY_CLASSES_ROOT, ".qdaappbeef", "", "qdaappbeeffile");
  setText(ce::HKEY_CLASSES_ROOT, "qdaappbeeffile\\Shell\\Open\\Command", "",
          "\\Windows\\mine.exe %1");
  fs::create_directories(programs / "Mine");
  std::ofstream(programs / "Mine" / "Own.qdaappbeef") << "mine";
  for (const char* folder : {"Projects/2019", "Projects/old", "Beside"})
    fs::create_directories(desktop / folder);
  const DeviceState before = deviceState();

  const std::string userFolder = std::string("\\Windows\\Desktop\\") + c.userFolder;
  std::string copy;
  std::set<std::string> kept = {userFolder, "\\Windows\\Start Menu\\Programs\\AAA"};
  if (c.desktopFolderStays) kept.insert(std::string("\\Windows\\Desktop\\") + c.desktopFolder);
  restartLogoffAndClean(
      before, c.name,
      [&] {
        // The user copies the agent's menu entry and makes a folder.
        for (const auto& entry : fs::directory_iterator(programs / "Korvel"))
          if (entry.path().filename().string().rfind("App 0.qdaapp", 0) == 0)
            copy = "AppCopy" + entry.path().extension().string();
        ASSERT_FALSE(copy.empty()) << c.name;
        fs::create_directories(programs / "AAA");
        fs::copy_file(programs / "Korvel" / ("App 0" + copy.substr(7)), programs / "AAA" / copy);
        std::string hostFolder = userFolder.substr(1);
        std::replace(hostFolder.begin(), hostFolder.end(), '\\', '/');
        fs::create_directories(root / hostFolder);
        kept.insert("\\Windows\\Start Menu\\Programs\\AAA\\" + copy);
      },
      kept);
}

const DesktopFolderCase kDesktopFolderCases[] = {
    {"KorvelApps", "Korvel Apps", "Korvel Apps\\UserEmpty", true},
    {"NamedLikeTheUsers", "Projects", "Projects\\UserEmpty", false},
    {"Dot", ".", "UserEmpty", false},
};
INSTANTIATE_TEST_SUITE_P(DesktopFolders, CleanTakesOnlyTheAgentsTest,
                         ::testing::ValuesIn(kDesktopFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Extension defaults that are no short string: an expandable string, a
// number and a string longer than any fixed buffer. Each comes back as it
// was, type and all.
TEST_F(RestoreDeviceTest, ExtensionDefaultsOfEveryTypeAndSizeComeBack) {
  std::vector<uint8_t> expandable;
  for (char ch : std::string("expfile")) expandable.insert(expandable.end(), {uint8_t(ch), 0});
  expandable.insert(expandable.end(), {0, 0});
  setValue(ce::HKEY_CLASSES_ROOT, ".exp", "", ce::REG_EXPAND_SZ, expandable);
  setValue(ce::HKEY_CLASSES_ROOT, ".dw", "", ce::REG_DWORD, {7, 0, 0, 0});
  std::string longText;
  for (int i = 0; i < 3000; ++i) longText += static_cast<char>('a' + i % 26);
  setText(ce::HKEY_CLASSES_ROOT, ".lng", "", longText);
  portal_.addFixture("appset.xml", appSet(2, {{"Korvel.Doc", ".exp.dw.lng"}}));
  const DeviceState before = deviceState();
  restartLogoffAndClean(before, "extension defaults", [&] {
    // The agent owns the extensions while it runs.
    ASSERT_NE(runTool({"reg", "dump", "HKCR", ".lng"}).output.find("Korvel.Doc"),
              std::string::npos);
  });
}

// String defaults around the journal's text bounds, each stored with or
// without its NUL: "-logoff" gives every extension the user's value back,
// byte for byte, and nothing of the agent's stays.
struct StringDefault {
  const char* extension;
  size_t characters;
  bool withNul;
};
constexpr StringDefault kStringDefaults[] = {
    {".s1039n", 1039, true}, {".s1039", 1039, false}, {".s1040n", 1040, true},
    {".s1040", 1040, false}, {".s1041n", 1041, true}, {".s1041", 1041, false},
};

std::vector<uint8_t> rawDefault(const std::string& key) {
  ce::HKEY handle = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CLASSES_ROOT, wide(key).c_str(), 0, 0, &handle) !=
      ce::ERROR_SUCCESS)
    return {};
  std::vector<uint8_t> data(8192);
  ce::DWORD size = static_cast<ce::DWORD>(data.size());
  ce::DWORD type = 0;
  const bool read =
      ce::RegQueryValueExW(handle, u"", nullptr, &type, data.data(), &size) == ce::ERROR_SUCCESS;
  ce::RegCloseKey(handle);
  if (!read || type != ce::REG_SZ) return {};
  data.resize(size);
  return data;
}

TEST_F(RestoreDeviceTest, StringDefaultsAroundTheTextBoundsComeBackWithLogoff) {
  std::string extensions;
  std::map<std::string, std::vector<uint8_t>> seeded;
  for (const StringDefault& d : kStringDefaults) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < d.characters; ++i) data.insert(data.end(), {uint8_t('a' + i % 26), 0});
    if (d.withNul) data.insert(data.end(), {0, 0});
    setValue(ce::HKEY_CLASSES_ROOT, d.extension, "", ce::REG_SZ, data);
    seeded[d.extension] = data;
    extensions += d.extension;
  }
  portal_.addFixture("appset.xml", appSet(2, {{"Korvel.Bound", extensions.c_str()}}));
  const DeviceState before = deviceState();

  Started agent = startAndEnumerate("string defaults");
  for (const StringDefault& d : kStringDefaults)
    ASSERT_TRUE(rawDefault(d.extension) != seeded[d.extension]) << d.extension << ": the agent's";
  EXPECT_EQ(device_.run(u"-logoff"), 0);
  // The running agent logs off after the second instance has handed it over.
  auto restored = [&] {
    for (const StringDefault& d : kStringDefaults)
      if (rawDefault(d.extension) != seeded[d.extension]) return false;
    return true;
  };
  EXPECT_TRUE(eventually(restored));
  for (const StringDefault& d : kStringDefaults) {
    const std::vector<uint8_t> now = rawDefault(d.extension);
    EXPECT_TRUE(now == seeded[d.extension])
        << d.extension << " after -logoff: " << now.size() << " bytes, "
        << std::string(now.begin(), now.begin() + std::min<size_t>(now.size(), 24));
    EXPECT_FALSE(classKeyExists(std::string(d.extension) + "\\backup")) << d.extension;
  }
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "string defaults");
}

// The journal of pending restores as the device tool shows it.
std::string journal() {
  return runTool({"reg", "dump", "HKLM", "Software\\Korvel\\PendingRestore"}).output;
}

// The device's classes but for the marker types, which "-clean" takes
// whatever the journal's state.
std::vector<std::string> classesBesideMarkers() {
  std::vector<std::string> out;
  bool skipping = false;
  for (const std::string& line :
       lines(runTool({"reg", "dump", "HKLM", "Software\\Classes"}).output)) {
    if (line[0] == '[') skipping = line.find("qdaapp") != std::string::npos;
    if (!skipping) out.push_back(line);
  }
  return out;
}

// A process that hangs holding the journal's lock: "-clean" gives up
// waiting after its bound and leaves the journal and the associations it
// records alone; once the holder is gone, the next "-clean" puts everything
// back.
TEST_F(RestoreDeviceTest, WithAHungJournalHolderCleanLeavesTheJournalForALaterRun) {
  setText(ce::HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", "", "notepad.exe %1");
  setText(ce::HKEY_CLASSES_ROOT, ".txt", "", "txtfile");
  portal_.addFixture("appset.xml", appSet(3, {{"txtfile", ".txt"}, {"Korvel.Doc", ".kdoc"}}));
  const DeviceState before = deviceState();
  Started agent = startAndEnumerate("hung holder");
  ::kill(static_cast<pid_t>(agent.pid), SIGKILL);
  ASSERT_TRUE(processGone(agent.pid));
  const std::string journalBefore = journal();
  ASSERT_NE(journalBefore.find("txtfile"), std::string::npos) << journalBefore;
  const std::vector<std::string> classesBefore = classesBesideMarkers();

  ce::kernel::testing::HelperProcess holder(FILE_TYPES_PEER, {"hold"});
  ASSERT_EQ(holder.readLine(), "holding");
  // The device's minute of waiting passes in a moment of the host's.
  ASSERT_EQ(runTool({"profile", "timeScale=0.01"}).exitCode, 0);
  EXPECT_EQ(device_.run(u"-clean"), 0);
  EXPECT_EQ(journal(), journalBefore) << "the journal was changed beside its holder";
  EXPECT_EQ(classesBesideMarkers(), classesBefore) << "associations restored beside the holder";

  // The holder dies with the lock: the next "-clean" does the rest.
  holder.kill(SIGKILL);
  holder.wait();
  ASSERT_EQ(runTool({"profile", "timeScale=1"}).exitCode, 0);
  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "after the holder");
}

// `count` applications, each with a file type and an extension of its own.
std::string appSetWithTypes(int count) {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (int i = 0; i < count; ++i) {
    const std::string type = "Korvel.T" + std::to_string(i);
    const std::string extension = ".t" + std::to_string(i);
    text += appElement(i, {{type.c_str(), extension.c_str()}}, false, "Group", "Apps");
  }
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

// A peer takes the journal's lock again and again while "-logoff" has the
// running agent restore the file types of 60 applications: every holder
// gets its turn, the restore ends with the journal empty, and the device
// is as it was.
TEST_F(RestoreDeviceTest, BesideAPeerThatTakesTheJournalLockOftenTheRestoreEnds) {
  portal_.addFixture("appset.xml", appSetWithTypes(60));
  const DeviceState before = deviceState();
  Started agent = startAndEnumerate("busy peer");
  ASSERT_TRUE(classKeyExists(".t59"));

  ce::kernel::testing::HelperProcess peer(FILE_TYPES_PEER, {"contend", "2"});
  ASSERT_EQ(peer.readLine(), "contending");
  EXPECT_EQ(device_.run(u"-logoff"), 0);
  // The running agent restores after the second instance handed it over.
  EXPECT_TRUE(eventually([] { return journal().find("not found") != std::string::npos; }))
      << journal();
  peer.closeInput();
  const std::string longest = peer.readLine();
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(longest.rfind("longest wait ", 0), 0u) << longest;
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "beside a busy peer");
}

// Two "-clean" and the running agent's logoff restore the same journal at
// once, beside a peer that takes its lock often: each step sees the others'
// work, and the device ends as it was.
TEST_F(RestoreDeviceTest, TwoCleansAndALogoffRestoringAtOnceLeaveTheDeviceAsBefore) {
  setText(ce::HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", "", "notepad.exe %1");
  setText(ce::HKEY_CLASSES_ROOT, ".txt", "", "txtfile");
  portal_.addFixture("appset.xml", appSetWithTypes(60));
  const DeviceState before = deviceState();
  Started agent = startAndEnumerate("two cleans and a logoff");
  ce::kernel::testing::HelperProcess peer(FILE_TYPES_PEER, {"contend", "2"});
  ASSERT_EQ(peer.readLine(), "contending");
  Started first = device_.start(u"-clean");
  Started logoff = device_.start(u"-logoff");
  Started second = device_.start(u"-clean");
  for (const Started& s : {first, logoff, second, agent}) EXPECT_TRUE(processGone(s.pid));
  EXPECT_NE(journal().find("not found"), std::string::npos) << journal();
  peer.closeInput();
  EXPECT_EQ(peer.readLine().rfind("longest wait ", 0), 0u);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "two cleans and a logoff");
}

// The agent is killed with SIGKILL in the middle of its logoff restore,
// likely inside a slice that holds the journal's lock: the lock is
// abandoned, the next "-clean" has it and finishes from a sound journal.
TEST_F(RestoreDeviceTest, KilledInsideARestoreSliceTheNextCleanFinishes) {
  portal_.addFixture("appset.xml", appSetWithTypes(60));
  const DeviceState before = deviceState();
  Started agent = startAndEnumerate("killed in a slice");
  const size_t full = journal().size();
  Started logoff = device_.start(u"-logoff");
  // Some nodes are done (in runs here a quarter to a third of the journal
  // was still left at the kill).
  EXPECT_TRUE(eventually([&] { return journal().size() < full; }, 30000));
  ::kill(static_cast<pid_t>(agent.pid), SIGKILL);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_TRUE(processGone(logoff.pid));
  EXPECT_EQ(device_.run(u"-clean"), 0);
  EXPECT_NE(journal().find("not found"), std::string::npos) << journal();
  expectAsBefore(before, "killed in a slice");
}

// Logoff removes the entries (the configuration asks for it) and the agent
// is killed right after it deleted a marker file: whatever the restarted
// agent, the logoff, the end and "-clean" do, the marker's type goes too.
TEST_F(RestoreDeviceTest, KilledAsLogoffDeletesAMarkerItsTypeStillGoes) {
  std::string config = configDocument(portal_.url(kConfigPath), portal_.url("/Korvel/enum"));
  config.insert(config.rfind("</QDAgent_Configuration>"),
                "<FileCleanup><Logoff>true</Logoff></FileCleanup>");
  portal_.addFixture("Korvel/QDAgent/config.xml", config);
  portal_.addFixture("appset.xml", appSet(3, {}, true));
  const DeviceState before = deviceState();

  Started agent = startAndEnumerate("first run");
  const fs::path group = device_.fs() / "Application Data" / "Korvel" / "Group0";
  std::string marker;
  for (const auto& entry : fs::directory_iterator(group))
    if (entry.path().filename().string().find(".qdaapp") != std::string::npos)
      marker = entry.path().filename().string();
  ASSERT_FALSE(marker.empty());
  const std::string path = "\\Application Data\\Korvel\\Group0\\" + marker;
  ASSERT_TRUE(ce::faults::setKillAfterDelete(wide(path).c_str(), true));
  device_.run(u"-logoff");
  ASSERT_TRUE(processGone(agent.pid));
  // The kill came right after the file went.
  EXPECT_FALSE(fs::exists(group / marker));
  ce::faults::setKillAfterDelete(wide(path).c_str(), false);

  restartLogoffAndClean(before, "killed after the marker file went");
}

// The records of what the agent made are writable by any process of the
// device. Forged ones that name a user's file or folder outside the agent's
// entry folders (by an absolute path or by ".." steps), or that hold a folder
// identity cut short, too long or of another type: "-clean" ends, and the
// user's files and folders all stay.
TEST_F(RestoreDeviceTest, CleanTakesNothingForgedRecordsNameOutsideTheAgentsFolders) {
  const fs::path docs = device_.fs() / "My Documents";
  const fs::path programs = device_.fs() / "Windows" / "Start Menu" / "Programs";
  fs::create_directories(docs / "Empty");
  for (const fs::path& file : {docs / "report.qdaapp1", docs / "notes.qdaappBEEF"})
    std::ofstream(file) << "mine";
  // The user's folders with a file in the agent's menu folder, one for each
  // forged identity below.
  for (size_t length = 0; length <= 12; ++length) {
    fs::create_directories(programs / ("Full" + std::to_string(length)));
    std::ofstream(programs / ("Full" + std::to_string(length)) / "mine.txt") << "mine";
  }
  const DeviceState before = deviceState();

  struct Forged {
    const char16_t* key;  // below the agent key
    std::u16string name;
    ce::DWORD type;
    std::string data;
  };
  const std::u16string up = u"\\Windows\\Start Menu\\Programs\\..\\..\\..\\My Documents";
  std::vector<Forged> forged = {
      {u"\\Uninstall\\Markers", u"\\My Documents\\report.qdaapp1", ce::REG_SZ, ""},
      {u"\\Uninstall\\Markers", up + u"\\notes.qdaappBEEF", ce::REG_SZ, ""},
      {u"\\Uninstall\\Folders", u"\\My Documents\\Empty", ce::REG_SZ, ""},
      {u"\\Uninstall\\Folders", up + u"\\Empty", ce::REG_SZ, ""},
      {u"\\Uninstall\\Folders", up, ce::REG_SZ, ""},
      {u"\\Uninstall\\Folders", u"\\Windows\\Start Menu\\Programs\\Full4", ce::REG_DWORD, "abcd"},
  };
  // A folder identity of every length, of garbage bytes.
  for (size_t length = 0; length <= 12; ++length)
    if (length != 4)
      forged.push_back({u"\\Uninstall\\Folders",
                        wide("\\Windows\\Start Menu\\Programs\\Full" + std::to_string(length)),
                        ce::REG_BINARY, std::string(length, '\xff')});
  for (const Forged& record : forged) {
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE,
                                  (std::u16string(kAgentKeyPath) + record.key).c_str(), 0, nullptr,
                                  0, 0, nullptr, &key, nullptr),
              ce::ERROR_SUCCESS);
    ce::RegSetValueExW(key, record.name.c_str(), 0, record.type,
                       reinterpret_cast<const ce::BYTE*>(record.data.data()),
                       static_cast<ce::DWORD>(record.data.size()));
    ce::RegCloseKey(key);
  }

  EXPECT_EQ(device_.run(u"-clean"), 0);
  expectAsBefore(before, "forged records");
}

}  // namespace
