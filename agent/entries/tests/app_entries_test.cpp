// The application entries on a device that is not a Pocket PC: an answer's
// applications become exactly their launch files, starter copies, marker
// files, marker types and starter records; every tap target reaches its
// application's launch file; an application the portal drops loses its
// entries while the others stay; the entry choice as a table; hostile names
// and folders make nothing outside the entry folders.
#include "enumeration_double.h"
#include "entries_support.h"

#include "agent/entries/internal.h"
#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/xml_reader.h"

#include <ce/host/device.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

namespace kvl::testing {
namespace {

constexpr char kCookie[] =
    "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie>";

struct PortalApp {
  std::string inName;
  std::string fName;
  std::string folder;
  std::string startMenuFolder;
  bool rootIsPrograms = false;
  bool inStartMenu = false;
  bool onDesktop = false;
  std::string icon;
};

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

std::string appElement(const PortalApp& app) {
  return "<AppData><InName>" + escape(app.inName) + "</InName><FName>" + escape(app.fName) +
         "</FName><ClientType>vex30</ClientType><Details><Settings><Folder>" + escape(app.folder) +
         "</Folder><AppInStartmenu value=\"" + (app.inStartMenu ? "true" : "false") + "\"" +
         (app.rootIsPrograms ? " root=\"programs\"" : "") + ">" + escape(app.startMenuFolder) +
         "</AppInStartmenu><AppOnDesktop value=\"" + (app.onDesktop ? "true" : "false") +
         "\"/><PublisherName>East</PublisherName></Settings><Icon>" + app.icon +
         "</Icon></Details></AppData>";
}

std::string answerOf(const std::vector<PortalApp>& apps) {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  text += kCookie;
  for (const PortalApp& app : apps) text += appElement(app);
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

// Marker suffixes change with every enumeration; names compare without them.
std::string withoutSuffix(const std::string& path) {
  static const std::regex suffix("qdaapp[0-9a-f]{8}[0-9]+");
  return std::regex_replace(path, suffix, "qdaapp*");
}

std::set<std::string> newFiles(const FileTree& before, const FileTree& after) {
  std::set<std::string> files;
  for (const auto& [path, bytes] : after)
    if (bytes != "/" && !before.count(path)) files.insert(withoutSuffix(path));
  return files;
}

std::set<std::string> newRegistryNames(const RegistryTree& before, const RegistryTree& after) {
  std::set<std::string> names;
  for (const auto& [name, value] : after)
    if (!before.count(name)) names.insert(withoutSuffix(name));
  return names;
}

std::string suffixOf(const std::string& path) { return path.substr(path.rfind(".qdaapp") + 7); }

// The launch file a tap reaches, as QDIcon finds it: the tapped file's name
// (a marker's path, or the starter copy's own path) without its extension,
// in the agent's data folder.
std::string tapTarget(const std::string& dataFolder, const std::string& tapped) {
  std::string name = tapped.substr(tapped.rfind('\\') + 1);
  name = name.substr(0, name.rfind('.'));
  return dataFolder + "\\" + name + ".qdagent";
}

std::string inNameOf(const std::string& launchText) {
  char inName[256] = "";
  XmlGetValue(launchText.c_str(), "AppData'InName", 0, inName, sizeof inName);
  return inName;
}

// The stand-in's bytes with an application's icon stamped in.
std::string stampedStarter(const std::string& icon) {
  std::string bytes = StandInStarterSource();
  const IconImage large = DecodeIconImage(icon.c_str(), true);
  const SmallIconImage small = ShrinkIconImage(large);
  const std::string largeTemplate(kLargeIconTemplate.begin(), kLargeIconTemplate.end());
  const std::string smallTemplate(kSmallIconTemplate.begin(), kSmallIconTemplate.end());
  bytes.replace(bytes.find(largeTemplate), large.size(), std::string(large.begin(), large.end()));
  bytes.replace(bytes.find(smallTemplate), small.size(), std::string(small.begin(), small.end()));
  return bytes;
}

class AppEntriesTest : public ::testing::Test {
 protected:
  // codePage: the device's ANSI code page (0: the default).
  explicit AppEntriesTest(unsigned codePage = 0)
      : device_([codePage](ce::device::Profile& profile) {
          profile.platformType = "Jupiter";  // a handheld PC: desktop entries are made
          if (codePage != 0) profile.ansiCodePage = codePage;
        }) {
    ForgetPlatformProbes();
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    detail::forgetStarterSourceSize();
    detail::forgetAgentCommandFolder();
    SetPocketPcShell(0);
    char module[300] = "";
    GetModuleDirectory(module);
    module_ = module;
    data_ = module_ + "QDAgent";
    WriteDeviceFile(StarterSourcePath(), StandInStarterSource());
    for (const char* folder : {"Desktop", "Programs", "StartMenu"})
      MakeDeviceFolder(DeviceFolder(folder));
    MakeDeviceFolder(kAgentMenuFolder);
    AgentConfig& config = state_.context.configuration;
    config.startMenuEnabled.value = Box(1);
    config.desktopEnabled.value = Box(1);
    config.desktopIconName.value = Text("Korvel Apps");
  }
  ~AppEntriesTest() override {
    ReleaseState(state_);
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    detail::forgetStarterSourceSize();
  }

  void enumerate(const std::vector<PortalApp>& apps, bool fileTypes = false) {
    EnumerateFromAnswer(state_, answerOf(apps), fileTypes);
  }

  // Menu and desktop entries of one application, from its element.
  void makeEntries(const PortalApp& app) {
    std::string element = appElement(app);
    AppDataWalkContext walk{{element.data(), "AppData", &state_, makeBoth}, 0, nullptr};
    WalkLaunchFileAppData(&walk.walk);
  }
  static int makeBoth(void* context, void* descriptor, PortalError*) {
    auto* state = static_cast<AgentState*>(context);
    auto* d = static_cast<AppDataDescriptor*>(descriptor);
    auto* record = static_cast<AppDataRecord*>(d->record);
    CreateMenuEntries(state, record, d);
    CreateDesktopEntries(state, record, d);
    return 0;
  }

  static bool hasMarker(const std::string& folder, const std::string& name) {
    for (const auto& [path, bytes] : SnapshotFiles())
      if (path.rfind(folder + "\\" + name + ".qdaapp", 0) == 0 &&
          path.find('\\', folder.size() + 1) == std::string::npos)
        return true;
    return false;
  }

  ce::testing::TempDevice device_;
  AgentState state_{};
  std::string module_;
  std::string data_;
};

const PortalApp kMail{"mail", "Mail", "Office", "Comms", true, true, true, std::string(1280, 'B')};
const PortalApp kLedger{"ledger", "Ledger", "Office\\Finance", "", false, false, false, ""};
const PortalApp kNotes{"notes", "Notes", "", "Tools", false, true, false, std::string(1280, 'H')};

TEST_F(AppEntriesTest, ApplicationSetMakesExactlyItsFilesTypesAndRecords) {
  const std::string desktop = DeviceFolder("Desktop");
  const std::string programs = DeviceFolder("Programs");
  const std::string menu = kAgentMenuFolder;
  enumerate({});  // an earlier enumeration, without applications
  const FileTree filesBefore = SnapshotFiles();
  const RegistryTree registryBefore = SnapshotRegistry();

  enumerate({kMail, kLedger, kNotes});

  const FileTree files = SnapshotFiles();
  const std::set<std::string> expected = {
      data_ + "\\Mail.exe",
      data_ + "\\Mail.qdagent",
      data_ + "\\Ledger.exe",
      data_ + "\\Ledger.qdagent",
      data_ + "\\Notes.exe",
      data_ + "\\Notes.qdagent",
      menu + "\\Office\\Mail.qdaapp*",
      menu + "\\Office\\Finance\\Ledger.qdaapp*",
      menu + "\\Notes.qdaapp*",
      programs + "\\Comms\\Mail.qdaapp*",
      desktop + "\\Korvel Apps\\Office\\Mail.exe",
      desktop + "\\Korvel Apps\\Office\\Finance\\Ledger.exe",
      desktop + "\\Korvel Apps\\Notes.exe",
      desktop + "\\Mail.exe",
  };
  EXPECT_EQ(newFiles(filesBefore, files), expected);

  // Launch files: the application's element as the portal sent it, then the
  // group's cookie.
  for (const PortalApp& app : {kMail, kLedger, kNotes})
    EXPECT_EQ(*ReadDeviceFile(data_ + "\\" + app.fName + ".qdagent"), appElement(app) + kCookie)
        << app.fName;

  // Starter copies: the stand-in with the application's icon stamped in.
  for (const auto& [path, icon] : std::vector<std::pair<std::string, std::string>>{
           {data_ + "\\Mail.exe", kMail.icon},
           {desktop + "\\Mail.exe", kMail.icon},
           {desktop + "\\Korvel Apps\\Office\\Finance\\Ledger.exe", kLedger.icon},
           {data_ + "\\Notes.exe", kNotes.icon}})
    EXPECT_EQ(*ReadDeviceFile(path), stampedStarter(icon)) << path;
  EXPECT_NE(stampedStarter(kMail.icon), StandInStarterSource());

  // Registry: a type per marker and a record per starter copy, marker and
  // folder, nothing else.
  const char* agentKey = "HKCU\\SOFTWARE\\KORVEL\\Program Quadrel Agent";
  std::set<std::string> expectedKeys;
  for (const char* key : {"", "\\Uninstall", "\\Uninstall\\QDIcon"})
    if (!registryBefore.count(agentKey + std::string(key)))
      expectedKeys.insert(agentKey + std::string(key));
  for (const std::string& file : expected)
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".exe") == 0)
      expectedKeys.insert(agentKey + std::string("\\Uninstall\\QDIcon|") + file);
  std::vector<std::pair<std::string, std::string>> markers;  // path, application
  for (const auto& [path, bytes] : files)
    if (path.find(".qdaapp") != std::string::npos) markers.emplace_back(path, bytes);
  ASSERT_EQ(markers.size(), 4u);
  for (const auto& [path, bytes] : markers) {
    const std::string classes = "HKLM\\Software\\Classes\\";
    const std::string type = classes + ".qdaapp*";
    const std::string type_class = classes + "qdaapp*file";
    for (const std::string& name :
         {type, type + "|", type + "|Content Type", type_class, type_class + "\\DefaultIcon",
          type_class + "\\DefaultIcon|", type_class + "\\Shell", type_class + "\\Shell\\Open",
          type_class + "\\Shell\\Open\\Command", type_class + "\\Shell\\Open\\Command|"})
      expectedKeys.insert(name);

    EXPECT_EQ(bytes, kMarkerText) << path;
    const std::string suffix = suffixOf(path);
    const std::u16string extension = u".qdaapp" + std::u16string(suffix.begin(), suffix.end());
    const std::u16string className = extension.substr(1) + u"file";
    EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, extension.c_str(), "Content Type"), "text/plain");
    EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, extension.c_str(), ""),
              std::string(className.begin(), className.end()));
    // The icon is the application's starter copy in the data folder.
    const std::string launch = tapTarget(data_, path);
    EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, (className + u"\\DefaultIcon").c_str(), ""),
              launch.substr(0, launch.size() - 8) + ".exe,0");
    EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, (className + u"\\Shell\\Open\\Command").c_str(), ""),
              "\"" + module_ + "qdicon.exe\" %1");
  }
  // The uninstall record names each marker and each folder the entries made
  // (and no folder that was there before).
  const std::string uninstall = "HKLM\\Software\\KORVEL\\Program Quadrel Agent\\Uninstall";
  for (const char* key : {"", "\\Markers", "\\Folders"})
    if (!registryBefore.count(uninstall + key)) expectedKeys.insert(uninstall + key);
  for (const std::string& file : expected)
    if (file.find(".qdaapp") != std::string::npos)
      expectedKeys.insert(uninstall + "\\Markers|" + file);
  std::set<std::string> madeFolders;
  for (const auto& [path, bytes] : files)
    if (bytes == "/" && !filesBefore.count(path)) madeFolders.insert(path);
  EXPECT_EQ(madeFolders,
            (std::set<std::string>{desktop + "\\Korvel Apps", desktop + "\\Korvel Apps\\Office",
                                   desktop + "\\Korvel Apps\\Office\\Finance", menu + "\\Office",
                                   menu + "\\Office\\Finance", programs + "\\Comms"}));
  for (const std::string& folder : madeFolders)
    expectedKeys.insert(uninstall + "\\Folders|" + folder);
  std::set<std::string> changed = newRegistryNames(registryBefore, SnapshotRegistry());
  EXPECT_EQ(changed, expectedKeys);
}

class CodePage932EntriesTest : public AppEntriesTest {
 protected:
  CodePage932EntriesTest() : AppEntriesTest(932) {}
};

// Under code page 932 the byte 0x5C may be the second half of a character
// (0x95 0x5C is U+8868): a desktop folder and an application folder whose
// names end in one are made whole, the starter copy lies inside them, and no
// folder is named after a lone lead byte (U+30FB).
TEST_F(CodePage932EntriesTest, ATrailBackslashInANameStaysInsideItsFolder) {
  AgentConfig& config = state_.context.configuration;
  RuntimeFree(config.desktopIconName.value);
  config.desktopIconName.value = Text("Apps\x95\x5C");
  const PortalApp tools{"mail", "Mail", "Tools\x95\x5C", "", false, false, false, ""};
  const std::string desktop = DeviceFolder("Desktop");
  const std::string menu = kAgentMenuFolder;
  const std::string character = "\xE8\xA1\xA8";  // U+8868 in the snapshot's UTF-8
  const FileTree before = SnapshotFiles();
  makeEntries(tools);
  const FileTree after = SnapshotFiles();
  EXPECT_EQ(newFiles(before, after),
            (std::set<std::string>{
                data_ + "\\Mail.exe", data_ + "\\Mail.qdagent",
                menu + "\\Tools" + character + "\\Mail.qdaapp*",
                desktop + "\\Apps" + character + "\\Tools" + character + "\\Mail.exe"}));
  for (const auto& [path, bytes] : after) {
    if (!before.count(path)) {
      EXPECT_EQ(path.find("\xE3\x83\xBB"), std::string::npos) << "a lone lead byte: " << path;
    }
  }
}

// Tapping a marker or a starter copy reaches the launch file of the same
// application: its name is the launch file's name in the data folder.
TEST_F(AppEntriesTest, EveryTapTargetReachesItsApplicationsLaunchFile) {
  enumerate({kMail, kLedger, kNotes});
  int targets = 0;
  for (const auto& [path, bytes] : SnapshotFiles()) {
    const bool marker = MarkerSuffix(path.c_str()) != nullptr;
    const bool starter = path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0 &&
                         path != StarterSourcePath();
    if (!marker && !starter) continue;
    ++targets;
    const std::optional<std::string> launch = ReadDeviceFile(tapTarget(data_, path));
    ASSERT_TRUE(launch) << path;
    const std::string name = path.substr(path.rfind('\\') + 1);
    EXPECT_EQ(inNameOf(*launch), name == "Mail.exe" || name.rfind("Mail.", 0) == 0 ? "mail"
                                 : name.rfind("Ledger.", 0) == 0                   ? "ledger"
                                                                                   : "notes")
        << path;
  }
  EXPECT_EQ(targets, 11);
}

TEST_F(AppEntriesTest, DroppedApplicationLosesItsEntriesAndTheOthersStay) {
  PortalApp ledger = kLedger;
  ledger.inStartMenu = ledger.rootIsPrograms = true;
  ledger.startMenuFolder = "Finance";
  ledger.onDesktop = true;
  enumerate({kMail, ledger, kNotes}, true);
  const FileTree before = SnapshotFiles();
  const std::string programs = DeviceFolder("Programs");
  std::string mailMarker;
  for (const auto& [path, bytes] : before)
    if (path.rfind(programs + "\\Comms\\Mail.qdaapp", 0) == 0) mailMarker = path;
  ASSERT_FALSE(mailMarker.empty());
  std::string ledgerMarker;
  for (const auto& [path, bytes] : before)
    if (path.rfind(programs + "\\Finance\\Ledger.qdaapp", 0) == 0) ledgerMarker = path;
  ASSERT_FALSE(ledgerMarker.empty());

  enumerate({kMail, kNotes}, true);

  const FileTree after = SnapshotFiles();
  std::set<std::string> gone, left;
  for (const auto& [path, bytes] : before)
    if (!after.count(path)) gone.insert(withoutSuffix(path));
  // (The application cache's icon files belong to the file types.)
  for (const auto& [path, bytes] : after)
    if ((path.find("Ledger") != std::string::npos || path.find("ledger") != std::string::npos) &&
        path.find("\\AppCache\\") == std::string::npos)
      left.insert(path);
  EXPECT_TRUE(left.empty()) << *left.begin();
  const std::string desktop = DeviceFolder("Desktop");
  for (const std::string& path :
       {data_ + "\\Ledger.qdagent", data_ + "\\Ledger.exe", desktop + "\\Ledger.exe",
        desktop + "\\Korvel Apps\\Office\\Finance", programs + "\\Finance",
        std::string(kAgentMenuFolder) + "\\Office\\Finance"})
    EXPECT_TRUE(gone.count(path)) << path;
  // The dropped application's marker types are gone; the others' are there.
  const std::string ledgerSuffix = suffixOf(ledgerMarker);
  EXPECT_FALSE(
      GetString(ce::HKEY_CLASSES_ROOT,
                (u".qdaapp" + std::u16string(ledgerSuffix.begin(), ledgerSuffix.end())).c_str(),
                "Content Type"));
  // The kept applications' entries are all there, the same bytes.
  for (const auto& [path, bytes] : before) {
    if (path.find("Ledger") != std::string::npos || path.find("ledger") != std::string::npos ||
        path.find(".qdaapp") != std::string::npos || bytes == "/")
      continue;
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after.at(path), bytes) << path;
  }
  // The Programs marker of a kept application is the same file with its type.
  EXPECT_TRUE(after.count(mailMarker));
  const std::string mailSuffix = suffixOf(mailMarker);
  EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT,
                      (u".qdaapp" + std::u16string(mailSuffix.begin(), mailSuffix.end())).c_str(),
                      "Content Type"),
            "text/plain");
  std::set<std::string> menuMarkers;
  for (const auto& [path, bytes] : after)
    if (path.find(".qdaapp") != std::string::npos) menuMarkers.insert(withoutSuffix(path));
  EXPECT_EQ(menuMarkers,
            (std::set<std::string>{programs + "\\Comms\\Mail.qdaapp*",
                                   std::string(kAgentMenuFolder) + "\\Office\\Mail.qdaapp*",
                                   std::string(kAgentMenuFolder) + "\\Notes.qdaapp*"}));
}

// Which entries the configuration and the application's wishes choose.
TEST_F(AppEntriesTest, EntryChoiceFollowsTheSwitchTheIntegrationAndTheWish) {
  constexpr int kMissing = -1;
  const struct {
    int enabled;
    uint32_t integration;
    bool wish;
    bool folderEntry;
    bool ownEntry;
  } cases[] = {
      {1, kIntegrationNone, false, true, false},
      {1, kIntegrationNone, true, true, true},
      {1, kIntegrationIgnore, false, true, false},
      {1, kIntegrationIgnore, true, true, false},
      {1, kIntegrationReplace, false, true, false},
      {1, kIntegrationReplace, true, false, true},
      {0, kIntegrationNone, true, false, true},
      {0, kIntegrationIgnore, true, false, false},
      {0, kIntegrationReplace, true, false, true},
      {0, kIntegrationNone, false, false, false},
      {2, kIntegrationNone, true, false, true},
      {kMissing, kIntegrationNone, true, false, true},
      {kMissing, kIntegrationIgnore, true, false, false},
      {kMissing, kIntegrationNone, false, false, false},
  };
  const std::string desktop = DeviceFolder("Desktop");
  const std::string programs = DeviceFolder("Programs");
  AgentConfig& config = state_.context.configuration;
  auto set = [](BoxedSetting& setting, int value) {
    if (setting.value != nullptr) RuntimeFree(setting.value);
    setting.value = value == kMissing ? nullptr : Box(static_cast<uint32_t>(value));
  };
  int index = 0;
  for (const auto& c : cases) {
    for (bool menu : {true, false}) {
      const std::string name = std::string(menu ? "Menu" : "Desk") + std::to_string(index);
      // One kind at a time: the other kind is switched off and ignores wishes.
      set(menu ? config.startMenuEnabled : config.desktopEnabled, c.enabled);
      set(menu ? config.desktopEnabled : config.startMenuEnabled, 0);
      (menu ? config.startMenuIntegration : config.desktopIntegration) = c.integration;
      (menu ? config.desktopIntegration : config.startMenuIntegration) = kIntegrationIgnore;
      makeEntries({name, name, "", "Own", true, c.wish, c.wish, ""});

      const bool folderEntry = menu ? hasMarker(kAgentMenuFolder, name)
                                    : DeviceFileExists(desktop + "\\Korvel Apps\\" + name + ".exe");
      const bool ownEntry = menu ? hasMarker(programs + "\\Own", name)
                                 : DeviceFileExists(desktop + "\\" + name + ".exe");
      EXPECT_EQ(folderEntry, c.folderEntry) << name;
      EXPECT_EQ(ownEntry, c.ownEntry) << name;
      EXPECT_EQ(DeviceFileExists(data_ + "\\" + name + ".qdagent"), c.folderEntry || c.ownEntry)
          << name;
    }
    ++index;
  }
}

// Names and folders that could leave their folder make no entry of theirs;
// whatever else is made stays inside the entry folders.
TEST_F(AppEntriesTest, HostileNamesAndFoldersMakeNothingOutsideTheEntryFolders) {
  const std::string desktop = DeviceFolder("Desktop");
  const std::string programs = DeviceFolder("Programs");
  const std::string menu = kAgentMenuFolder;
  struct Case {
    const char* what;
    std::string fName;
    std::string folder = "Office";
    std::string startMenuFolder = "Comms";
    std::string iconName = "Korvel Apps";
    std::vector<std::string> made;  // with "@" for the name
  };
  const std::vector<std::string> all = {data_ + "\\@.exe",
                                        data_ + "\\@.qdagent",
                                        menu + "\\Office\\@.qdaapp*",
                                        programs + "\\Comms\\@.qdaapp*",
                                        desktop + "\\Korvel Apps\\Office\\@.exe",
                                        desktop + "\\@.exe"};
  const std::vector<std::string> none;
  const Case cases[] = {
      {"plain", "Plain", "Office", "Comms", "Korvel Apps", all},
      {"parent name", "..", "Office", "Comms", "Korvel Apps", none},
      {"current name", ".", "Office", "Comms", "Korvel Apps", none},
      {"backslash in name", "a\\b", "Office", "Comms", "Korvel Apps", none},
      {"slash in name", "a/b", "Office", "Comms", "Korvel Apps", none},
      {"control character", "Mail\x01", "Office", "Comms", "Korvel Apps", none},
      {"wildcard", "M*", "Office", "Comms", "Korvel Apps", none},
      {"empty name", "", "Office", "Comms", "Korvel Apps", none},
      {"folder climbs out",
       "Up1",
       "..\\..\\Windows",
       "Comms",
       "Korvel Apps",
       {data_ + "\\@.exe", data_ + "\\@.qdagent", programs + "\\Comms\\@.qdaapp*",
        desktop + "\\@.exe"}},
      {"folder climbs out later",
       "Up2",
       "a\\..\\..\\x",
       "Comms",
       "Korvel Apps",
       {data_ + "\\@.exe", data_ + "\\@.qdagent", programs + "\\Comms\\@.qdaapp*",
        desktop + "\\@.exe"}},
      {"folder with a control character",
       "Up3",
       "Off\x02ice",
       "Comms",
       "Korvel Apps",
       {data_ + "\\@.exe", data_ + "\\@.qdagent", programs + "\\Comms\\@.qdaapp*",
        desktop + "\\@.exe"}},
      {"start-menu folder climbs out",
       "Up4",
       "Office",
       "..\\..\\..",
       "Korvel Apps",
       {data_ + "\\@.exe", data_ + "\\@.qdagent", menu + "\\Office\\@.qdaapp*",
        desktop + "\\Korvel Apps\\Office\\@.exe", desktop + "\\@.exe"}},
      {"desktop folder name climbs out",
       "Up5",
       "Office",
       "Comms",
       "..\\Escape",
       {data_ + "\\@.exe", data_ + "\\@.qdagent", menu + "\\Office\\@.qdaapp*",
        programs + "\\Comms\\@.qdaapp*", desktop + "\\@.exe"}},
  };
  AgentConfig& config = state_.context.configuration;
  for (const Case& c : cases) {
    RuntimeFree(config.desktopIconName.value);
    config.desktopIconName.value = Text(c.iconName.c_str());
    AppDataRecord record{};
    record.fileTypes.next = record.fileTypes.previous = &record.fileTypes;
    std::snprintf(record.inName, sizeof record.inName, "%s", c.fName.c_str());
    std::snprintf(record.fName, sizeof record.fName, "%s", c.fName.c_str());
    std::snprintf(record.folder, sizeof record.folder, "%s", c.folder.c_str());
    std::snprintf(record.startMenuFolder, sizeof record.startMenuFolder, "%s",
                  c.startMenuFolder.c_str());
    record.inStartMenu = record.onDesktop = record.startMenuRootIsPrograms = 1;
    const std::string element = "<AppData/>";
    AppDataDescriptor descriptor{element.c_str(), element.size(), &record, kAppDataRecordSize};
    const FileTree before = SnapshotFiles();
    CreateMenuEntries(&state_, &record, &descriptor);
    CreateDesktopEntries(&state_, &record, &descriptor);
    std::set<std::string> expected;
    for (std::string path : c.made) expected.insert(path.replace(path.find('@'), 1, c.fName));
    EXPECT_EQ(newFiles(before, SnapshotFiles()), expected) << c.what;
  }
  // Nothing was made beside the device's folders.
  for (const auto& [path, bytes] : SnapshotFiles())
    EXPECT_TRUE(path.rfind(desktop, 0) == 0 || path.rfind(programs, 0) == 0 ||
                path.rfind(menu, 0) == 0 || path.rfind(data_, 0) == 0 ||
                path == StarterSourcePath() || DeviceFolder("StartMenu").rfind(path, 0) == 0 ||
                desktop.rfind(path, 0) == 0 || menu.rfind(path, 0) == 0 ||
                data_.rfind(path, 0) == 0)
        << path;
}

// Names as the portal's answer carries them: separators and dots become
// underscores, an entity for NUL ends the name, a very long name goes to an
// "Application Errors" folder under a short name that still reaches its
// launch file.
TEST_F(AppEntriesTest, NamesFromTheAnswerBecomeSafeEntries) {
  const std::string longName(250, 'x');
  enumerate({{"slashes", "..\\Win/dows", "", "", false, true, false, ""},
             {"nul", "Ma&#0;il", "", "", false, true, false, ""},
             {"long", longName, "", "", false, true, false, ""}});
  const std::string menu = kAgentMenuFolder;
  std::set<std::string> markers;
  for (const auto& [path, bytes] : SnapshotFiles())
    if (MarkerSuffix(path.c_str()) != nullptr) {
      markers.insert(withoutSuffix(path));
      const std::optional<std::string> launch = ReadDeviceFile(tapTarget(data_, path));
      ASSERT_TRUE(launch) << path;
      EXPECT_NE(inNameOf(*launch), "") << path;
    }
  EXPECT_TRUE(markers.count(menu + "\\___Win_dows.qdaapp*"));
  EXPECT_TRUE(markers.count(menu + "\\Application Errors\\xxxxxx~1.qdaapp*"));
  EXPECT_EQ(markers.size(), 3u);
}

// Ten thousand applications of one name make one set of entries. (Desktop
// entries only: menu entries rewrite their launch file, written through,
// for every repetition, which only makes the test slow.)
TEST_F(AppEntriesTest, TenThousandApplicationsOfOneNameMakeOneEntry) {
  AgentConfig& config = state_.context.configuration;
  *config.startMenuEnabled.value = 0;
  config.startMenuIntegration = kIntegrationIgnore;
  std::vector<PortalApp> apps(10000, kMail);
  const FileTree before = SnapshotFiles();
  enumerate(apps);
  const std::string desktop = DeviceFolder("Desktop");
  EXPECT_EQ(newFiles(before, SnapshotFiles()),
            (std::set<std::string>{data_ + "\\Mail.qdagent", desktop + "\\Mail.exe",
                                   desktop + "\\Korvel Apps\\Office\\Mail.exe"}));
  EXPECT_EQ(*ReadDeviceFile(data_ + "\\Mail.qdagent"), appElement(kMail) + kCookie);
}

// On a terminal client outside desktop mode an application gets its starter
// copy and launch file in the root folder and a connection registration,
// and no menu or desktop entry.
TEST_F(AppEntriesTest, TerminalClientGetsRootFilesAndARegistrationOnly) {
  MakeTerminalDevice();
  detail::resetFolders();
  detail::forgetPendingRestoreList();
  const FileTree before = SnapshotFiles();
  enumerate({kMail});
  EXPECT_EQ(newFiles(before, SnapshotFiles()),
            (std::set<std::string>{"\\Mail.exe", "\\Mail.qdagent"}));
  EXPECT_EQ(ReadDeviceFile("\\Mail.qdagent"), appElement(kMail) + kCookie);
  const std::u16string connection = std::u16string(kWbtRegistrationPath) + u"\\Connections\\Mail";
  // Outside desktop mode the launcher starts it by its display name.
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, connection.c_str(), "StartExe"), "GVLAUNCH");
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, connection.c_str(), "StartCmdLineArgs"), "\"Mail\"");
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, connection.c_str(), "inName"), "mail");
  // A starter copy started without a path reaches its launch file by its
  // own name.
  EXPECT_TRUE(DeviceFileExists(tapTarget("", "\\Mail.exe")));
}

// A crash of the host can keep a marker file and lose the end of its type
// (the registry's last commits): the next enumeration replaces such a marker
// with one that opens, wherever its type was cut; a marker with its whole
// type stays as it is.
TEST_F(AppEntriesTest, AMarkerWhoseTypeLostItsEndIsMadeAgain) {
  struct Cut {
    const char* name;
    std::u16string key;  // under the type's class key ("" the extension key)
    bool valueOnly;      // the key's default value only
  };
  const Cut cuts[] = {
      {"command text", u"\\Shell\\Open\\Command", true},
      {"command key", u"\\Shell\\Open\\Command", false},
      {"class key", u"", false},
  };
  // The Programs entry's marker: it stays from one enumeration to the next.
  const std::string folder = DeviceFolder("Programs") + "\\Comms";
  for (const Cut& cut : cuts) {
    enumerate({kMail});
    std::string marker;
    for (const auto& [path, bytes] : SnapshotFiles())
      if (path.rfind(folder + "\\Mail.qdaapp", 0) == 0) marker = path;
    ASSERT_FALSE(marker.empty()) << cut.name;
    const std::string suffix = suffixOf(marker);
    const std::u16string className =
        u"qdaapp" + std::u16string(suffix.begin(), suffix.end()) + u"file";
    if (cut.valueOnly) {
      ce::HKEY key = nullptr;
      ASSERT_EQ(ce::RegOpenKeyExW(ce::HKEY_CLASSES_ROOT, (className + cut.key).c_str(), 0, 0, &key),
                ce::ERROR_SUCCESS);
      EXPECT_EQ(ce::RegDeleteValueW(key, u""), ce::ERROR_SUCCESS);
      ce::RegCloseKey(key);
    } else {
      EXPECT_EQ(ce::RegDeleteKeyW(ce::HKEY_CLASSES_ROOT, (className + cut.key).c_str()),
                ce::ERROR_SUCCESS);
    }

    enumerate({kMail});

    EXPECT_FALSE(DeviceFileExists(marker)) << cut.name;
    std::string remade;
    for (const auto& [path, bytes] : SnapshotFiles())
      if (path.rfind(folder + "\\Mail.qdaapp", 0) == 0) remade = path;
    ASSERT_FALSE(remade.empty()) << cut.name;
    const std::string fresh = suffixOf(remade);
    const std::u16string freshClass =
        u"qdaapp" + std::u16string(fresh.begin(), fresh.end()) + u"file";
    EXPECT_EQ(
        GetString(ce::HKEY_CLASSES_ROOT, (freshClass + u"\\Shell\\Open\\Command").c_str(), ""),
        "\"" + module_ + "qdicon.exe\" %1")
        << cut.name;

    // Whole now: the next enumeration keeps it.
    enumerate({kMail});
    EXPECT_TRUE(DeviceFileExists(remade)) << cut.name;
  }
}

// A launch file that already holds its application's text is left as it is
// (not written through to storage again); one whose text differs in any way
// is replaced.
TEST_F(AppEntriesTest, ALaunchFileIsWrittenOnlyWhenItsTextDiffers) {
  const std::string launchFile = data_ + "\\Mail.qdagent";
  const std::string text = appElement(kMail) + kCookie;
  struct Case {
    const char* name;
    std::string before;  // what the file holds before the enumeration
  };
  std::string sameSize = text;
  sameSize[sameSize.size() / 2] ^= 1;
  const Case cases[] = {
      {"the same text", text}, {"one byte different", sameSize},
      {"longer", text + " "},  {"shorter", text.substr(0, text.size() - 1)},
      {"empty", ""},
  };
  enumerate({kMail});
  // The enumeration that starts afresh removes every launch file first; the
  // same application's second menu entry, or entries made again without that
  // removal, find the file written.
  std::filesystem::path host;
  ASSERT_EQ(ce::device::resolvePath(std::u16string(launchFile.begin(), launchFile.end()), host),
            ce::ERROR_SUCCESS);
  ASSERT_EQ(ReadDeviceFile(launchFile), text);
  for (const Case& c : cases) {
    WriteDeviceFile(launchFile, c.before);
    // Stamped long ago: a rewrite shows as a new time, however quick.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), old, 0), 0);

    MakeEntriesFromAnswer(state_, answerOf({kMail}), false);

    EXPECT_EQ(ReadDeviceFile(launchFile), text) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000000000, c.before == text) << c.name;
  }
}

}  // namespace
}  // namespace kvl::testing
