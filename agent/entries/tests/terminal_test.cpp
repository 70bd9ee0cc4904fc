// Terminal-client registrations written and removed (a foreign one kept,
// the task manager told), the Programs shortcut, starter copies and the
// orphan list, and the removal of every entry.
#include "entries_support.h"

#include "agent/entries/internal.h"

#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/testing/helper_process.h>

#include <cstring>

namespace kvl::testing {
namespace {

// No root is part of this path. The tests pair it with HKEY_LOCAL_MACHINE on a terminal device and
// with HKEY_CURRENT_USER on another one.
constexpr char16_t kConnections[] =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections";
// Each registration also has a key of the same name here, under the same root as its Connections
// key, so a check of removal has to look at both.
constexpr char16_t kVexConnections[] =
    u"TerminalSecurity\\UserAccounts\\Administrator\\VEXConnections";

// Widens byte by byte, which is right for ASCII only. The code page 932 test below therefore
// spells its folder as a UTF-16 literal.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The name is joined as it is: "Sales" gives one key below the base, while a name with a backslash
// in it would reach a level deeper.
std::u16string under(const char16_t* base, const std::string& name) {
  return std::u16string(base) + u"\\" + wide(name);
}

// Every failure to open counts as absent, not just a missing key. The handle is closed at once, so
// the check holds nothing open while the agent's code deletes keys.
bool keyExists(ce::HKEY root, const std::u16string& path) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != ce::ERROR_SUCCESS) return false;
  ce::RegCloseKey(key);
  return true;
}

// The value names of a key in the order the platform lists them.
std::vector<std::string> valueNames(ce::HKEY root, const std::u16string& path) {
  std::vector<std::string> names;
  ce::HKEY key = nullptr;
  // A key that cannot be opened gives the same empty list as a key without values. Use keyExists
  // where the difference matters.
  if (ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != ce::ERROR_SUCCESS) return names;
  for (ce::DWORD i = 0;; ++i) {
    char16_t name[256];
    // The length goes in as the buffer's capacity and comes back as the name's length without its
    // NUL, so it has to be set again on each turn.
    ce::DWORD length = 256;
    ce::DWORD type = 0;
    if (ce::RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, nullptr) !=
        ce::ERROR_SUCCESS)
      break;
    // Narrows each UTF-16 unit to one char, so a name outside ASCII would not come back intact.
    names.emplace_back(name, name + length);
  }
  ce::RegCloseKey(key);
  return names;
}

AppDataRecord appRecord(const char* inName) {
  AppDataRecord record{};
  // An inName longer than its field is cut to fit and still ends in a NUL.
  std::snprintf(record.inName, sizeof record.inName, "%s", inName);
  record.fileTypes.next = record.fileTypes.previous = &record.fileTypes;
  return record;
}

// The key's presence is what counts, so no value is set. The probes are forgotten afterwards so
// that an answer from before the key existed is not used again.
void makeDesktopMode() {
  CreateKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Program Quadrel Agent\\Desktop");
  ForgetPlatformProbes();
}

// Registers the same application on a fresh device per case and reads back both keys. The cases
// differ in the root the keys land under and in the program that starts the connection.
TEST(TerminalRegistrationTest, ValuesInOrderAndTheStartProgramByDeviceAndVersion) {
  struct Case {
    const char* name;
    bool terminal;
    bool desktop;
    ce::DWORD major;
    // True where StartExe is expected to be the starter copy with "/ignore", false where it is
    // GVLAUNCH with the quoted display name.
    bool starter;
  };
  // A terminal client gets the starter only in desktop mode and at version 5; the same mode at
  // version 3 still gets GVLAUNCH. The device that is no terminal client gets the starter without
  // desktop mode.
  const Case cases[] = {
      {"terminal client, version 5", true, false, 5, false},
      {"terminal client, version 3", true, false, 3, false},
      {"terminal client in desktop mode, version 5", true, true, 5, true},
      {"terminal client in desktop mode, version 3", true, true, 3, false},
      {"other device, version 4", false, false, 4, true},
  };
  for (const Case& c : cases) {
    // A device of its own keeps one case's keys out of the next. It has to exist before the probes
    // are forgotten and the terminal and desktop settings are made, since those belong to the
    // current device.
    ce::testing::TempDevice device([&](ce::device::Profile& p) { p.version.major = c.major; });
    ForgetPlatformProbes();
    if (c.terminal) MakeTerminalDevice();
    if (c.desktop) makeDesktopMode();
    const ce::HKEY root = c.terminal ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER;
    const AppDataRecord record = appRecord("sales-1");
    RegisterWbtConnection("Sales App", &record, "\\Sales App.exe");
    const std::u16string key = under(kConnections, "Sales App");
    // Comparing the whole list checks the order of the values and also that no further value was
    // written.
    EXPECT_EQ(valueNames(root, key),
              (std::vector<std::string>{"Description", "inName", "StartExe", "StartCmdLineArgs",
                                        "PropertiesExe", "PropertiesCmdLineArgs", "DeleteExe",
                                        "DeleteCmdLineArgs", "QDAgentConnection"}))
        << c.name;
    EXPECT_EQ(GetString(root, key.c_str(), "Description"), "Sales App") << c.name;
    EXPECT_EQ(GetString(root, key.c_str(), "inName"), "sales-1") << c.name;
    EXPECT_EQ(GetString(root, key.c_str(), "StartExe"), c.starter ? "\\Sales App.exe" : "GVLAUNCH")
        << c.name;
    // The display name is one argument, quoted.
    EXPECT_EQ(GetString(root, key.c_str(), "StartCmdLineArgs"),
              c.starter ? "/ignore" : "\"Sales App\"")
        << c.name;
    EXPECT_EQ(GetString(root, key.c_str(), "DeleteCmdLineArgs"), "/Q") << c.name;
    EXPECT_EQ(GetDword(root, key.c_str(), "QDAgentConnection"), 1u) << c.name;
    const std::u16string security = under(kVexConnections, "Sales App");
    EXPECT_EQ(GetDword(root, security.c_str(), "Priority"), 1u) << c.name;
    EXPECT_EQ(GetString(root, security.c_str(), "ClientType"), "VEX") << c.name;
    EXPECT_EQ(GetString(root, security.c_str(), "EnableAutoConnect"), "No") << c.name;
  }
  // The last case's device is gone by now, so what was probed on it must not reach the next test.
  ForgetPlatformProbes();
}

// Every test on this fixture runs on a terminal device, which is why they look for registrations
// under HKEY_LOCAL_MACHINE. The destructor forgets the probes so that later tests start without
// that answer.
class TerminalTest : public EntriesTest {
 protected:
  TerminalTest() { MakeTerminalDevice(); }
  ~TerminalTest() override { ForgetPlatformProbes(); }
};

TEST_F(TerminalTest, RemovalKeepsAForeignRegistrationAndTellsTheTaskManager) {
  const ce::HKEY root = ce::HKEY_LOCAL_MACHINE;
  // The foreign key has a Description but no QDAgentConnection, the value that the agent's own
  // registrations carry.
  SetString(root, under(kConnections, "Foreign").c_str(), "Description", "theirs");
  SetDword(root, under(kVexConnections, "Foreign").c_str(), "Priority", 7);
  const AppDataRecord record = appRecord("sales");
  RegisterWbtConnection("Foreign", &record, "\\Foreign.exe");
  // Registering over a foreign name adds nothing: Description is still the only value, and
  // Priority below is still 7 where the agent would have written 1.
  EXPECT_EQ(valueNames(root, under(kConnections, "Foreign")),
            std::vector<std::string>{"Description"});
  EXPECT_EQ(GetDword(root, under(kVexConnections, "Foreign").c_str(), "Priority"), 7u);
  RegisterWbtConnection("Sales", &record, "\\Sales.exe");
  RegisterWbtConnection("Ledger", &record, "\\Ledger.exe");

  ce::kernel::testing::HelperProcess taskManager(TASK_MANAGER_STANDIN, {});
  ASSERT_EQ(taskManager.readLine(), "READY");
  RemoveWbtConnections();
  EXPECT_EQ(taskManager.readLine(), "MESSAGE 2051 0 0");
  EXPECT_EQ(taskManager.wait(), 0);

  for (const char* name : {"Sales", "Ledger"}) {
    EXPECT_FALSE(keyExists(root, under(kConnections, name))) << name;
    EXPECT_FALSE(keyExists(root, under(kVexConnections, name))) << name;
  }
  // The foreign registration has to survive twice: the attempt to register over it and the removal
  // of all the agent's own.
  EXPECT_EQ(GetString(root, under(kConnections, "Foreign").c_str(), "Description"), "theirs");
  EXPECT_EQ(GetDword(root, under(kVexConnections, "Foreign").c_str(), "Priority"), 7u);
}

TEST_F(TerminalTest, HostileNamesRegisterNothing) {
  // The whole registry is compared, not just the two base keys, because a name such as
  // "..\\..\\Software\\x" might create a key somewhere else entirely.
  const RegistryTree before = SnapshotRegistry();
  const AppDataRecord good = appRecord("sales");
  const AppDataRecord bad = appRecord("..\\..\\x");
  // Covers climbing paths, a separator, a bare parent, a control character and the empty name. The
  // quote matters because the display name is placed between quotes in StartCmdLineArgs.
  for (const char* name : {"..\\..\\Software\\x", "a\\b", "..", "quote\"d", "ctl\x01", ""})
    RegisterWbtConnection(name, &good, "\\x.exe");
  // Here the display name is good and the record's inName is bad; one bad text of the two is
  // enough to refuse the registration.
  RegisterWbtConnection("Fine", &bad, "\\x.exe");
  EXPECT_EQ(SnapshotRegistry(), before);
}

TEST_F(TerminalTest, NologonKeepsTheRegistrationsThroughEntryRemoval) {
  const AppDataRecord record = appRecord("sales");
  RegisterWbtConnection("Sales", &record, "\\Sales.exe");
  WriteDeviceFile("\\Sales.qdagent", "launch");
  AgentState state{};
  // With 1 as the second argument the launch file goes but the registration stays; the later call
  // with 0 on the same state removes the registration too.
  RemoveAllAppEntries(&state, 1);
  EXPECT_TRUE(keyExists(ce::HKEY_LOCAL_MACHINE, under(kConnections, "Sales")));
  EXPECT_FALSE(DeviceFileExists("\\Sales.qdagent"));
  RemoveAllAppEntries(&state, 0);
  EXPECT_FALSE(keyExists(ce::HKEY_LOCAL_MACHINE, under(kConnections, "Sales")));
  // The removal can leave a list in the state, as the cached-set test at the end shows, and the
  // caller has to free it.
  Appcln_FreeList(state.currentEntries);
}

class EntryRemovalTest : public EntriesTest {};

TEST_F(EntryRemovalTest, StarterCopiesInUseBecomeOrphansAndGoAtTheNextStart) {
  const std::u16string copies = std::u16string(kAgentKeyPath) + u"\\Uninstall\\QDIcon";
  const std::string plain = "\\Program Files\\Korvel\\QDAgent\\Sales.exe";
  const std::string inUse = "\\Windows\\Desktop\\Ledger.exe";
  const std::string inUse2 = "\\Windows\\Desktop\\Notes.exe";
  const std::string missing = "\\Windows\\Gone.exe";
  for (const std::string& path : {plain, inUse, inUse2}) WriteDeviceFile(path, "MZ");
  // A record has the path as both value name and data. The missing path is recorded without a
  // file, so it must end up neither as a leftover record nor as an orphan.
  for (const std::string& path : {plain, inUse, inUse2, missing})
    SetString(ce::HKEY_CURRENT_USER, copies.c_str(), path.c_str(), path);
  ce::faults::setDeleteInUse(wide(inUse).c_str(), true);
  ce::faults::setDeleteInUse(wide(inUse2).c_str(), true);

  RemoveStarterCopies();
  EXPECT_FALSE(DeviceFileExists(plain));
  EXPECT_TRUE(DeviceFileExists(inUse));
  // The whole record key goes, even though two copies could not be deleted; from here on only the
  // orphan list knows about them.
  EXPECT_FALSE(keyExists(ce::HKEY_CURRENT_USER, copies));
  const char16_t* orphans = u"Software\\Korvel\\QDAgent Orphans";
  // The value name is the path without its backslashes, so "\\Windows\\Desktop\\Ledger.exe"
  // becomes "WindowsDesktopLedger.exe". The data keeps the full path, which the later deletion
  // needs.
  EXPECT_EQ(valueNames(ce::HKEY_CURRENT_USER, orphans),
            (std::vector<std::string>{"WindowsDesktopLedger.exe", "WindowsDesktopNotes.exe"}));
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, orphans, "WindowsDesktopLedger.exe"), inUse);

  // At the next start the first can go, the second is still in use.
  ce::faults::setDeleteInUse(wide(inUse).c_str(), false);
  // Only the entry whose file could be deleted leaves the list; the one still in use stays for
  // another try.
  DeleteOrphanFiles();
  EXPECT_FALSE(DeviceFileExists(inUse));
  EXPECT_TRUE(DeviceFileExists(inUse2));
  EXPECT_EQ(valueNames(ce::HKEY_CURRENT_USER, orphans),
            std::vector<std::string>{"WindowsDesktopNotes.exe"});
  ce::faults::setDeleteInUse(wide(inUse2).c_str(), false);
  DeleteOrphanFiles();
  EXPECT_FALSE(DeviceFileExists(inUse2));
  EXPECT_TRUE(valueNames(ce::HKEY_CURRENT_USER, orphans).empty());
  ce::faults::clearAll();
}

TEST_F(EntryRemovalTest, ProgramsShortcutStartsAppshelfAndGoesFromAllThreePlaces) {
  const std::string programs = DeviceFolder("Programs");
  MakeDeviceFolder(programs);
  CreateAppShelfShortcut();
  const auto text = ReadDeviceFile(programs + "\\Korvel.lnk");
  ASSERT_TRUE(text);
  char module[300] = "";
  GetModuleDirectory(module);
  // The module directory already ends in a backslash, so the program name follows it directly. The
  // quotes keep a path with spaces together.
  EXPECT_EQ(*text, std::string("01#\"") + module + "appshelf.exe\"");

  // These two are planted by hand, so the deletion has to visit the fixed places as well as the
  // Programs folder that the device reports.
  for (const char* path :
       {"\\Windows\\Programs\\Korvel.lnk", "\\Windows\\Start Menu\\Programs\\Korvel.lnk"})
    WriteDeviceFile(path, "x");
  DeleteAppShelfShortcut();
  for (const std::string& path :
       {programs + "\\Korvel.lnk", std::string("\\Windows\\Programs\\Korvel.lnk"),
        std::string("\\Windows\\Start Menu\\Programs\\Korvel.lnk")})
    EXPECT_FALSE(DeviceFileExists(path)) << path;
}

TEST_F(EntryRemovalTest, ShortcutFallsBackWhenTheProgramsFolderCannotTakeIt) {
  const std::string programs = DeviceFolder("Programs");
  // A folder that already has the shortcut's name makes writing the file fail although the
  // Programs folder itself exists, which forces the fallback.
  MakeDeviceFolder(programs + "\\Korvel.lnk");  // a folder in the file's place
  MakeDeviceFolder("\\Windows\\Programs");
  CreateAppShelfShortcut();
  EXPECT_TRUE(DeviceFileExists("\\Windows\\Programs\\Korvel.lnk"));
}

// Under code page 932 a Programs folder whose name ends in 0x95 0x5C (U+8868)
// takes the shortcut inside it: the final 0x5C byte is no separator.
TEST_F(EntryRemovalTest, UnderCodePage932TheShortcutGoesInsideAProgramsFolderEndingInATrailByte) {
  ce::testing::TempDevice device([](ce::device::Profile& p) {
    p.ansiCodePage = 932;
    // Without the shell's folder service the folder comes from the registry.
    p.missing.push_back("coredll.dll!SHGetSpecialFolderPath");
    p.missing.push_back("ceshell.dll");
  });
  // The fixture may already have looked up folders on its own device, so they are dropped before
  // the new device's registry is consulted.
  detail::resetFolders();
  const std::u16string programs = u"\\Windows\\Prog\u8868";
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"Explorer\\Shell Folders", 0, nullptr, 0,
                                0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  // The size is in bytes and includes the final NUL: 14 characters plus 1, times 2, gives 30.
  ce::RegSetValueExW(key, u"Programs", 0, ce::REG_SZ,
                     reinterpret_cast<const ce::BYTE*>(programs.c_str()),
                     static_cast<ce::DWORD>((programs.size() + 1) * sizeof(char16_t)));
  ce::RegCloseKey(key);
  // CreateDirectoryW makes one level at a time, so the parent has to come first.
  ce::CreateDirectoryW(u"\\Windows", nullptr);
  ASSERT_NE(ce::CreateDirectoryW(programs.c_str(), nullptr), 0);
  // The fallback folder exists too, so a shortcut that wrongly went there would show up in the set
  // below.
  ce::CreateDirectoryW(u"\\Windows\\Programs", nullptr);
  CreateAppShelfShortcut();
  std::set<std::string> made;
  for (const auto& [path, bytes] : SnapshotFiles())
    if (path.find("Korvel.lnk") != std::string::npos) made.insert(path);
  // The snapshot's path is UTF-8, where U+8868 is E8 A1 A8. Comparing the full set also shows that
  // no second shortcut was made elsewhere.
  EXPECT_EQ(made, (std::set<std::string>{"\\Windows\\Prog\xE8\xA1\xA8\\Korvel.lnk"}));
  DeleteAppShelfShortcut();
  made.clear();
  for (const auto& [path, bytes] : SnapshotFiles())
    if (path.find("Korvel.lnk") != std::string::npos) made.insert(path);
  EXPECT_EQ(made, std::set<std::string>{});
  detail::resetFolders();
}

// Mixes the agent's files with a user's in the same folders, then checks that a folder goes only
// if nothing of the user's is left in it.
TEST_F(EntryRemovalTest, RemovingAllEntriesTouchesOnlyTheAgentsFiles) {
  char module[300] = "";
  GetModuleDirectory(module);
  const std::string dataFolder = std::string(module) + "QDAgent";
  const std::string errors = DeviceFolder("StartMenu") + "\\Application Errors";
  WriteDeviceFile(dataFolder + "\\Sales.qdagent", "launch");
  WriteDeviceFile(dataFolder + "\\notes.txt", "user");
  MakeEntryFolder(errors);
  MakeEntryFolder("\\Application Data\\Korvel\\Application Errors");
  WriteDeviceFile(errors + "\\Long name~1.qdagent", "launch");
  WriteDeviceFile(errors + "\\Long name~1.qdaapp00ff1", "marker");
  WriteDeviceFile(errors + "\\mine.txt", "user");
  WriteDeviceFile("\\Application Data\\Korvel\\Application Errors\\x.qdagent", "launch");
  WriteDeviceFile("\\Application Data\\Korvel\\Sales.qdaapp12", "marker");
  // The type key has the marker file's extension, Sales.qdaapp12, so the two have to disappear
  // together.
  SetString(ce::HKEY_CLASSES_ROOT, u".qdaapp12", "", "qdaapp12file");
  CreateKey(ce::HKEY_CURRENT_USER, kAgentKeyPath);  // the agent is configured

  AgentState state{};
  void* block = nullptr;
  // The names are built from runtime allocations because the removal takes this list down and
  // leaves the pointer null; nodes on the stack would not do here.
  ASSERT_EQ(RuntimeCalloc(sizeof(AppNameNode), &block), RT_OK);
  state.context.applicationNames = static_cast<AppNameNode*>(block);
  ASSERT_EQ(RuntimeCalloc(sizeof(AppNameEntry), &block), RT_OK);
  state.context.applicationNames->names = static_cast<AppNameEntry*>(block);
  ShortcutListBuilder builder{nullptr, nullptr, 0, nullptr, nullptr, nullptr};
  // The recorded entry names the folder "Office", which is how the removal learns of the Start
  // menu folder made below.
  RecordApp(builder, {"sales", "Sales", "Office", "", false});
  state.currentEntries = builder.head;
  MakeEntryFolder(DeviceFolder("StartMenu") + "\\Office");

  RemoveAllAppEntries(&state, 0);
  EXPECT_EQ(state.context.applicationNames, nullptr);
  EXPECT_FALSE(DeviceFileExists(dataFolder + "\\Sales.qdagent"));
  EXPECT_TRUE(DeviceFileExists(dataFolder + "\\notes.txt"));
  EXPECT_FALSE(DeviceFileExists(errors + "\\Long name~1.qdagent"));
  EXPECT_FALSE(DeviceFileExists(errors + "\\Long name~1.qdaapp00ff1"));
  EXPECT_TRUE(DeviceFileExists(errors + "\\mine.txt"));
  EXPECT_FALSE(DeviceFolderExists("\\Application Data\\Korvel\\Application Errors"));
  EXPECT_FALSE(DeviceFileExists("\\Application Data\\Korvel\\Sales.qdaapp12"));
  EXPECT_FALSE(keyExists(ce::HKEY_CLASSES_ROOT, u".qdaapp12"));
  EXPECT_FALSE(DeviceFolderExists(DeviceFolder("StartMenu") + "\\Office"));
  // Emptied folders are removed only below the Start menu; the Start menu folder itself stays.
  EXPECT_TRUE(DeviceFolderExists(DeviceFolder("StartMenu")));
  Appcln_FreeList(state.currentEntries);
}

// The desktop folder the agent made ("Korvel Apps") goes with the
// application folders in it once they are empty, up to the Desktop; one
// that was the user's before the agent came stays.
TEST_F(EntryRemovalTest, EmptyEntryFoldersGoUpToTheirRoot) {
  struct Case {
    const char* name;
    std::string userFile;  // keeps its folders, or ""
    // Whether "Korvel Apps" itself is expected to go; Office and Finance below it go in every
    // case.
    bool desktopFolderGone;
    bool usersFolder;  // the desktop folder was there before the agent
  };
  const std::string desktopFolder = DeviceFolder("Desktop") + "\\Korvel Apps";
  const Case cases[] = {
      {"nothing else in it", "", true, false},
      {"a user's file beside the entries", desktopFolder + "\\Mine\\keep.txt", false, false},
      {"the user's own folder", "", false, true},
  };
  for (const Case& c : cases) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    MakeDeviceFolder(DeviceFolder("Desktop"));
    // This has to come before MakeEntryFolder: a folder that is already there is the user's and
    // must stay, even when it ends up empty.
    if (c.usersFolder) MakeDeviceFolder(desktopFolder);
    MakeEntryFolder(desktopFolder + "\\Office\\Finance");
    if (!c.userFile.empty()) WriteDeviceFile(c.userFile, "user");
    AgentState state{};
    // The first field places the entries in "Korvel Apps" on the Desktop; the removal test above
    // passes null there and uses the Start menu.
    ShortcutListBuilder builder{"Korvel Apps", nullptr, 0, nullptr, nullptr, nullptr};
    RecordApp(builder, {"ledger", "Ledger", "Office\\Finance", "", false});
    state.currentEntries = builder.head;
    RemoveAllAppEntries(&state, 0);
    // Finance is emptied first, then Office, then "Korvel Apps". With the user's file in Mine the
    // climb stops at "Korvel Apps", which is not empty.
    EXPECT_FALSE(DeviceFolderExists(desktopFolder + "\\Office")) << c.name;
    EXPECT_EQ(DeviceFolderExists(desktopFolder), !c.desktopFolderGone) << c.name;
    if (!c.userFile.empty()) {
      EXPECT_TRUE(DeviceFileExists(c.userFile)) << c.name;
    }
    EXPECT_TRUE(DeviceFolderExists(DeviceFolder("Desktop"))) << c.name;
    Appcln_FreeList(state.currentEntries);
  }
}

// The state starts without a list, so the removal has to read the saved application set to know
// what to remove, and it leaves the list it built in currentEntries.
TEST_F(EntryRemovalTest, WithoutACurrentListTheCachedSetIsListed) {
  SaveAppDataCache(AppSetText({{"sales", "Sales", "Office", "", false}}).c_str());
  AgentState state{};
  RemoveAllAppEntries(&state, 0);
  // Stops the test here when no list was built, since the next line reads through the pointer.
  ASSERT_NE(state.currentEntries, nullptr);
  EXPECT_STREQ(state.currentEntries->entryName, "Sales");
  Appcln_FreeList(state.currentEntries);
}

}  // namespace
}  // namespace kvl::testing
