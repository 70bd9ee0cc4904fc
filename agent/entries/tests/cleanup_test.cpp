// Shortcut cleanup on real device folders: the matrix of persistent desktop
// icons, deletes by file name and what became of the application; other
// applications untouched; empty folders removed up to their root and no
// further; hostile names change nothing outside the agent's folders.
#include "entries_support.h"

#include "agent/entries/internal.h"
#include "agent/portal/cache.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"

#include <ce/file.h>

#include <cstring>

namespace kvl::testing {
namespace {

// The two cookies differ in length on purpose: putting the new one in place of the old changes the
// size of a launch file, so an update that wrote over the old bytes in place would fail the
// whole-file comparison.
constexpr char kOldCookie[] =
    "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>east</Farm></ClientCookie>";
constexpr char kNewCookie[] =
    "<ClientCookie name=\"ServerPreferenceInfo\"><Farm>west, a longer farm</Farm></ClientCookie>";

// The agent's names for a publishing group: one node with one name.
struct NameList {
  AppNameEntry entry{};
  AppNameNode node{};
  // The node points into this same object, so a NameList must stay where it was built: a copy's
  // node would still point at the first object's entry. The cookie text is borrowed and has to
  // outlive every use of the node.
  NameList(const char* inName, const char* cookie) {
    std::snprintf(entry.name, sizeof entry.name, "%s", inName);
    node.names = &entry;
    // The cast only fits the field's type. Constant arrays are passed in here, so nothing may
    // write through cookieText.
    node.cookieText = const_cast<char*>(cookie);
  }
};

// The loops that build a device of their own call this after it, and before the first cleanup
// call. The default depth of 255 lets the desktop search reach the nested user copy; only the
// depth test passes another value.
void setCleanupValues(uint32_t persistent, uint32_t byFileName, uint32_t depth = 255) {
  SetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "PersistentDesktopIcons", persistent);
  SetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DeleteBasedOnFilenamesOnly", byFileName);
  SetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "DirectoryDepth", depth);
}

// Remade: the app is still listed and its entry paths were forgotten first. SameCookie and
// OtherCookie: still listed, nothing forgotten, and the name list carries the old or the new
// cookie. Gone: there is no fresh list at all.
enum class Now { Remade, SameCookie, OtherCookie, Gone };
// Hidden means the file now stands beside its old place with "_" before its name; the Updated
// forms also expect the new cookie inside, with the rest of the text unchanged.
enum class Outcome { Kept, Deleted, Updated, Hidden, HiddenUpdated };

const char* nowName(Now now) {
  switch (now) {
    case Now::Remade:
      return "remade";
    case Now::SameCookie:
      return "same cookie";
    case Now::OtherCookie:
      return "other cookie";
    case Now::Gone:
      return "gone";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when an enumerator is added without a name here.
  return "?";
}

// One row gives the two registry values, the state of the application and the result expected for
// each kind of file; the test builds everything else alike for all rows.
struct MatrixCase {
  uint32_t persistent;
  uint32_t byFileName;
  Now now;
  Outcome menu;         // the launch files in the three menu and desktop folders
  Outcome desktop;      // <Desktop>\Sales.qdagent
  Outcome userCopy;     // a copy under the desktop with a name of its own
  Outcome quickLaunch;  // <Quick Launch>\Sales.qdagent
  Outcome quickCopy;    // a copy in Quick Launch with a name of its own
};

using O = Outcome;
// All 2 x 2 x 4 combinations. With persistent 0 the by-file-name value changes nothing and
// user-named copies stay. With persistent 1 it decides: at 0 a changed cookie rewrites the user's
// copies and a vanished application deletes them; at 1 those copies stay and only files with the
// application's own name go. The Quick Launch file is hidden even in Remade rows, because the test
// never forgets that folder's path.
constexpr MatrixCase kMatrix[] = {
    {0, 0, Now::Remade, O::Kept, O::Kept, O::Kept, O::Hidden, O::Kept},
    {0, 0, Now::SameCookie, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {0, 0, Now::OtherCookie, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {0, 0, Now::Gone, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {0, 1, Now::Remade, O::Kept, O::Kept, O::Kept, O::Hidden, O::Kept},
    {0, 1, Now::SameCookie, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {0, 1, Now::OtherCookie, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {0, 1, Now::Gone, O::Deleted, O::Deleted, O::Kept, O::Hidden, O::Kept},
    {1, 0, Now::Remade, O::Kept, O::Kept, O::Kept, O::Hidden, O::Kept},
    {1, 0, Now::SameCookie, O::Deleted, O::Kept, O::Kept, O::Hidden, O::Kept},
    {1, 0, Now::OtherCookie, O::Deleted, O::Deleted, O::Updated, O::HiddenUpdated, O::Updated},
    {1, 0, Now::Gone, O::Deleted, O::Deleted, O::Deleted, O::Deleted, O::Deleted},
    {1, 1, Now::Remade, O::Kept, O::Kept, O::Kept, O::Hidden, O::Kept},
    {1, 1, Now::SameCookie, O::Deleted, O::Kept, O::Kept, O::Hidden, O::Kept},
    {1, 1, Now::OtherCookie, O::Deleted, O::Deleted, O::Kept, O::Deleted, O::Kept},
    {1, 1, Now::Gone, O::Deleted, O::Deleted, O::Kept, O::Deleted, O::Kept},
};

// The folder names are read once, when the fixture is constructed, and used again after a test has
// put a new device in place, so those devices must name their folders alike.
class CleanupTest : public EntriesTest {
 protected:
  std::string desktop = DeviceFolder("Desktop");
  std::string startMenu = DeviceFolder("StartMenu");
  std::string programs = DeviceFolder("Programs");
  std::string quickLaunch =
      DeviceFolder("AppData") + "\\Microsoft\\Internet Explorer\\Quick Launch";

  // Records are appended in the order of the vector. The tests hand a current list to the cleanup
  // and do not touch it again, while a fresh list stays theirs and must be freed or passed to a
  // removal call.
  AppShortcutRecord* listOf(const std::vector<TestApp>& apps, const char* iconName = "Apps",
                            const char* rootName = "Korvel") {
    ShortcutListBuilder builder{iconName, rootName, 0, nullptr, nullptr, nullptr};
    for (const TestApp& app : apps) RecordApp(builder, app);
    return builder.head;
  }
};

// Checks one file against the text it had before the cleanup. The path is split at its last 0x5C
// byte, so it suits plain ASCII names such as the matrix uses, not code page 932 names.
void expectOutcome(const std::string& path, Outcome outcome, const std::string& before,
                   const std::string& label) {
  // For example "\Dir\Sales.qdagent" gives "\Dir\_Sales.qdagent".
  const std::string hidden =
      path.substr(0, path.rfind('\\') + 1) + "_" + path.substr(path.rfind('\\') + 1);
  std::string updated = before;
  const size_t at = updated.find(kOldCookie);
  // Without the old cookie in the text, the updated form equals the original, so Updated would
  // then demand the same as Kept.
  if (at != std::string::npos) updated.replace(at, std::strlen(kOldCookie), kNewCookie);
  switch (outcome) {
    case Outcome::Kept:
      EXPECT_EQ(ReadDeviceFile(path), before) << label << " " << path;
      break;
    case Outcome::Deleted:
      EXPECT_FALSE(DeviceFileExists(path)) << label << " " << path;
      // The "_" name is checked too, or a file that was merely hidden would pass as deleted.
      EXPECT_FALSE(DeviceFileExists(hidden)) << label << " " << hidden;
      break;
    case Outcome::Updated:
      EXPECT_EQ(ReadDeviceFile(path), updated) << label << " " << path;
      break;
    case Outcome::Hidden:
      EXPECT_FALSE(DeviceFileExists(path)) << label << " " << path;
      EXPECT_EQ(ReadDeviceFile(hidden), before) << label << " " << hidden;
      break;
    case Outcome::HiddenUpdated:
      EXPECT_FALSE(DeviceFileExists(path)) << label << " " << path;
      EXPECT_EQ(ReadDeviceFile(hidden), updated) << label << " " << hidden;
      break;
  }
}

TEST_F(CleanupTest, MatrixOfPersistentIconsDeleteByFileNameAndWhatBecameOfTheApplication) {
  const TestApp sales{"sales", "Sales", "Office", "Tools", false};
  const std::string launch = LaunchFileText("sales", "Sales", kOldCookie);
  for (const MatrixCase& c : kMatrix) {
    const std::string label = "persistent " + std::to_string(c.persistent) + ", by file name " +
                              std::to_string(c.byFileName) + ", " + nowName(c.now);
    ce::testing::TempDevice device;
    // Each row gets a new device, so the agent's folder state and pending restore list are reset
    // before any other agent call; otherwise one row could influence the next.
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    setCleanupValues(c.persistent, c.byFileName);
    // No file is written below this folder, yet the end of the row expects it to exist, so it has
    // to be made here.
    MakeDeviceFolder(programs);

    // The three places follow from the record: root name "Korvel" plus folder "Office" in the
    // start menu, the folder "Tools" in the start menu, and icon name "Apps" plus "Office" on the
    // desktop.
    const std::vector<std::string> menuFiles = {startMenu + "\\Korvel\\Office\\Sales.qdagent",
                                                startMenu + "\\Tools\\Sales.qdagent",
                                                desktop + "\\Apps\\Office\\Sales.qdagent"};
    for (const std::string& file : menuFiles) {
      // Making the folder this way marks it as the agent's own. A folder that the user made would
      // stay when empty, and the checks on Korvel and Apps below would fail.
      MakeEntryFolder(file.substr(0, file.rfind('\\')));
      WriteDeviceFile(file, launch);
    }
    const std::string onDesktop = desktop + "\\Sales.qdagent";
    // Two levels down and under another name, so only a search that goes by content can connect
    // this file with the application.
    const std::string userCopy = desktop + "\\Mine\\Deeper\\my sales.qdagent";
    const std::string quick = quickLaunch + "\\Sales.qdagent";
    const std::string quickCopy = quickLaunch + "\\sales by me.qdagent";
    for (const std::string& file : {onDesktop, userCopy, quick, quickCopy})
      WriteDeviceFile(file, launch);

    AppShortcutRecord* current = listOf({sales});
    // This is the cookie the agent remembers from last time; the difference between it and the one
    // in the name list is what makes a row SameCookie or OtherCookie.
    std::snprintf(current->cookie, sizeof current->cookie, "%s", kOldCookie);
    // Forgetting a folder clears that path from the old record, so the cleanup finds nothing to
    // remove there. The name is given in capitals because the match ignores case.
    if (c.now == Now::Remade)
      for (const std::string& folder : {startMenu + "\\Korvel\\Office", startMenu + "\\Tools",
                                        desktop + "\\Apps\\Office", desktop})
        Appcln_ForgetEntryPath(current, "SALES", folder.c_str());

    AppShortcutRecord* fresh = c.now == Now::Gone ? nullptr : listOf({sales});
    // In Gone rows the name list still holds the application with its old cookie, so it is the
    // null fresh list that makes the application count as gone.
    NameList names("sales", c.now == Now::OtherCookie ? kNewCookie : kOldCookie);
    AgentContext context{};
    context.applicationNames = &names.node;
    Appcln_RemoveUnpublishedApps(&context, current, fresh, 1);
    if (fresh != nullptr) {
      // The test puts no cookie into the fresh record itself; the cleanup has to carry it over
      // from the name list for the next comparison.
      EXPECT_STREQ(fresh->cookie, names.node.cookieText) << label;
    }
    // In Gone rows this receives null, so freeing an empty list must be harmless.
    Appcln_FreeList(fresh);

    for (const std::string& file : menuFiles) expectOutcome(file, c.menu, launch, label);
    expectOutcome(onDesktop, c.desktop, launch, label);
    expectOutcome(userCopy, c.userCopy, launch, label);
    expectOutcome(quick, c.quickLaunch, launch, label);
    expectOutcome(quickCopy, c.quickCopy, launch, label);
    // Folders left empty go, up to the folder the entry was placed under.
    const bool menuGone = c.menu == Outcome::Deleted;
    EXPECT_EQ(DeviceFolderExists(startMenu + "\\Korvel"), !menuGone) << label;
    EXPECT_EQ(DeviceFolderExists(desktop + "\\Apps"), !menuGone) << label;
    EXPECT_TRUE(DeviceFolderExists(startMenu)) << label;
    EXPECT_TRUE(DeviceFolderExists(programs)) << label;
    EXPECT_TRUE(DeviceFolderExists(desktop)) << label;
    EXPECT_TRUE(DeviceFolderExists(quickLaunch)) << label;
  }
}

TEST_F(CleanupTest, AnApplicationRemovedFromTheSetLeavesTheOthersUntouched) {
  setCleanupValues(0, 0);
  const TestApp sales{"sales", "Sales", "Office", "", false};
  const TestApp ledger{"ledger", "Ledger", "Office", "", false};
  const std::string salesFile = startMenu + "\\Korvel\\Office\\Sales.qdagent";
  const std::string ledgerFile = startMenu + "\\Korvel\\Office\\Ledger.qdagent";
  const std::string ledgerDesktop = desktop + "\\Ledger.qdagent";
  // All three files carry the same content, which names neither application. Sales must therefore
  // be removed through its recorded path alone.
  for (const std::string& file : {salesFile, ledgerFile, ledgerDesktop})
    WriteDeviceFile(file, LaunchFileText("x", "x", ""));
  const FileTree before = SnapshotFiles();

  AppShortcutRecord* current = listOf({sales, ledger});
  AppShortcutRecord* fresh = listOf({ledger});
  // The enumeration made Ledger's entries again.
  for (const std::string& folder : {startMenu + "\\Korvel\\Office", desktop})
    Appcln_ForgetEntryPath(current, "Ledger", folder.c_str());
  AgentContext context{};
  Appcln_RemoveUnpublishedApps(&context, current, fresh, 1);
  Appcln_FreeList(fresh);

  // The whole tree is compared, so a changed, added or missing file anywhere fails the test, not
  // just a missing Ledger.
  FileTree expected = before;
  expected.erase(salesFile);
  EXPECT_EQ(SnapshotFiles(), expected);
}

// Folders the agent made go when empty, up to the root it placed the entry
// under; a folder it did not make stays, and so does everything above it.
TEST_F(CleanupTest, EmptyFoldersGoUpToTheirRootAndNoFurther) {
  // lastGone is the topmost folder that must be gone, which covers all below it; "" means that
  // nothing has to go. firstKept is the folder where the climb must end.
  struct Case {
    const char* name;
    std::string folder;  // the entry's folder
    std::string extra;   // a file that keeps a folder, or ""
    std::string lastGone;
    std::string firstKept;
    bool leafRemovedFirst = false;  // another removal took the entry's folder already
    std::string userFolder = "";    // made by the user before the agent made the rest
  };
  const std::string quick = quickLaunch;
  // In the second case C and B go, and A stays because of keep.txt. In the dots case the three
  // ".." steps undo A, the start menu folder and its parent, so the path means "\Outside", which
  // lies under no root and stays even though it is empty.
  const Case cases[] = {
      {"start menu chain", startMenu + "\\A\\B\\C", "", startMenu + "\\A", startMenu},
      {"a file stops the climb", startMenu + "\\A\\B\\C", startMenu + "\\A\\keep.txt",
       startMenu + "\\A\\B", startMenu + "\\A"},
      {"a subfolder stops the climb", startMenu + "\\A\\B", startMenu + "\\A\\B\\Sub\\x.txt", "",
       startMenu + "\\A\\B"},
      {"programs is a root of its own", programs + "\\Tools", "", programs + "\\Tools", programs},
      {"quick launch is a root", quick + "\\Group", "", quick + "\\Group", quick},
      {"outside every root nothing goes", "\\Windows\\Empty\\Deeper", "", "",
       "\\Windows\\Empty\\Deeper"},
      {"dots cannot climb past the root", startMenu + "\\A\\..\\..\\..\\Outside", "", "",
       "\\Outside"},
      {"a folder already gone: its empty parents still go", desktop + "\\Korvel Apps\\Group", "",
       desktop + "\\Korvel Apps", desktop, true},
      {"a user's empty folder stays", desktop + "\\Projects\\old", "", "",
       desktop + "\\Projects\\old", false, desktop + "\\Projects\\old"},
      {"a user's folder above the agent's stays", desktop + "\\Projects\\Group", "",
       desktop + "\\Projects\\Group", desktop + "\\Projects", false, desktop + "\\Projects"},
  };
  for (const Case& c : cases) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    MakeDeviceFolder("\\Outside");
    MakeDeviceFolder(programs);
    MakeDeviceFolder(quick);
    MakeDeviceFolder(desktop);
    // This must come before MakeEntryFolder: a folder that already exists when the agent builds
    // its path remains the user's, and the climb stops there.
    if (!c.userFolder.empty()) MakeDeviceFolder(c.userFolder);
    MakeEntryFolder(c.folder);
    // Proves that the folder existed, with the dots resolved, so a later "gone" cannot pass merely
    // because nothing was made.
    ASSERT_TRUE(DeviceFolderExists(NormalFolder(c.folder.c_str()))) << c.name;
    if (!c.extra.empty()) WriteDeviceFile(c.extra, "x");
    // Takes only the leaf away, behind the agent's back; the climb must go on from its parent
    // instead of giving up on the missing folder. Widening byte by byte works because these paths
    // are ASCII.
    if (c.leafRemovedFirst)
      ce::RemoveDirectoryW(std::u16string(c.folder.begin(), c.folder.end()).c_str());
    RemoveEmptyFolders(c.folder.c_str());
    if (!c.lastGone.empty()) {
      EXPECT_FALSE(DeviceFolderExists(c.lastGone)) << c.name;
    }
    EXPECT_TRUE(DeviceFolderExists(c.firstKept)) << c.name;
    EXPECT_TRUE(DeviceFolderExists(startMenu)) << c.name;
    EXPECT_TRUE(DeviceFolderExists(desktop)) << c.name;
  }
}

// The device's paths in its own code page, as the agent names them.
bool ansiFolderExists(const std::string& path) {
  const ce::DWORD attributes = ce::GetFileAttributesW(detail::ansiToWide(path.c_str()).c_str());
  // The value for a missing path has all bits set, so the directory test alone would take a
  // missing path for a folder.
  return attributes != ce::INVALID_FILE_ATTRIBUTES &&
         (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Under code page 932 the byte 0x5C may be the second half of a character
// (0x95 0x5C is U+8868): a folder whose name ends in one is climbed through
// whole, so it goes when empty and the climb still stops at the root.
TEST_F(CleanupTest, UnderCodePage932EmptyFoldersEndingInATrailBackslashGoUpToTheRoot) {
  const std::string c = "\x95\x5C";
  const std::string menu = kAgentMenuFolder;
  struct Case {
    const char* name;
    std::string folder;  // the entry's folder
    std::string extra;   // a folder that keeps its parent, or ""
    std::string lastGone;
    std::string firstKept;
  };
  // A climb that cut at the last 0x5C byte would split "Apps" plus 0x95 0x5C inside its final
  // character and look for a parent that does not exist. The agent's menu folder is expected to
  // act as a root as well.
  const Case cases[] = {
      {"a parent ending in the character", startMenu + "\\Apps" + c + "\\Group", "",
       startMenu + "\\Apps" + c, startMenu},
      {"every level ending in it", startMenu + "\\Apps" + c + "\\In" + c + "\\Group" + c, "",
       startMenu + "\\Apps" + c, startMenu},
      {"the agent's menu", menu + "\\Sub" + c + "\\Group", "", menu + "\\Sub" + c, menu},
      {"a subfolder keeps it", startMenu + "\\Apps" + c + "\\Group",
       startMenu + "\\Apps" + c + "\\Other", startMenu + "\\Apps" + c + "\\Group",
       startMenu + "\\Apps" + c},
  };
  for (const Case& k : cases) {
    // The code page is part of the device's profile, so it is in force before the first path is
    // converted.
    ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    CreateDirectoryPath(startMenu.c_str());
    MakeEntryFolder(k.folder);
    // The extra folder is itself empty, yet it is enough to keep its parent.
    if (!k.extra.empty()) CreateDirectoryPath(k.extra.c_str());
    ASSERT_TRUE(ansiFolderExists(k.folder)) << k.name;
    RemoveEmptyFolders(k.folder.c_str());
    EXPECT_FALSE(ansiFolderExists(k.lastGone)) << k.name;
    EXPECT_TRUE(ansiFolderExists(k.firstKept)) << k.name;
    EXPECT_TRUE(ansiFolderExists(startMenu)) << k.name;
  }
}

// A launch file in the quick-launch folder is hidden under the same name
// with "_" before it, also when the name ends in a trail byte 0x5C.
TEST_F(CleanupTest, UnderCodePage932AHiddenQuickLaunchFileKeepsItsName) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  detail::resetFolders();
  // The same name in two encodings: the agent is given the code page bytes, while the snapshot's
  // paths are compared in UTF-8.
  const std::string name = "Mail\x95\x5C";  // U+8868 ends the name
  const std::string utf8 = "Mail\xE8\xA1\xA8";
  CreateDirectoryPath(quickLaunch.c_str());
  WriteDeviceFile(quickLaunch + "\\marker.txt", "x");
  {
    std::u16string path = detail::ansiToWide((quickLaunch + "\\" + name + ".qdagent").c_str());
    ce::HANDLE file =
        ce::CreateFileW(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
    // The file was opened with no sharing, so an open handle would block the rename. Nothing is
    // written to it: the hiding has to work by name, whatever the content.
    ce::CloseHandle(file);
  }
  // The name is passed without its extension, and the file found is the one ending in ".qdagent".
  Appcln_HideQuickLaunchFile(name.c_str(), quickLaunch.c_str());
  std::set<std::string> names;
  for (const auto& [path, bytes] : SnapshotFiles())
    if (path.rfind(quickLaunch + "\\", 0) == 0) names.insert(path.substr(quickLaunch.size() + 1));
  // An exact set, so the file under its old name must be gone and the unrelated marker must keep
  // its own.
  EXPECT_EQ(names, (std::set<std::string>{"_" + utf8 + ".qdagent", "marker.txt"}));
}

TEST_F(CleanupTest, HostileNamesInEveryPortalTextChangeNothingOutsideTheAgentsFolders) {
  const char* hostile[] = {"..\\..\\Windows\\x",
                           "..",
                           ".",
                           "\\..\\..\\Windows",
                           "a\\..\\..\\..\\Windows",
                           "..\\..\\..\\..\\..\\..\\Windows\\x"};
  for (uint32_t persistent : {0u, 1u}) {
    for (const char* text : hostile) {
      ce::testing::TempDevice device;
      detail::resetFolders();
      detail::forgetPendingRestoreList();
      setCleanupValues(persistent, 0);
      // Files an escape would reach, under each name's own spelling.
      for (const char* file :
           {"\\Windows\\x.qdagent", "\\Windows\\x", "\\Windows\\Windows.qdagent", "\\x.qdagent",
            "\\Windows\\x.lnk2", "\\Windows\\..qdagent", "\\Windows\\keep.txt"})
        WriteDeviceFile(file, "device file");
      MakeDeviceFolder("\\Windows\\Empty");
      MakeDeviceFolder(desktop);
      MakeDeviceFolder(startMenu);
      const FileTree before = SnapshotFiles();

      // The text takes each place in turn, as identifier and name, as the first folder and as the
      // second, and then all of them together; listOf also uses it as icon name and root name.
      const std::vector<TestApp> apps = {{text, text, "", "", false},
                                         {"i1", "App", text, "", false},
                                         {"i2", "App2", "", text, true},
                                         {"i3", text, text, text, false}};
      AppShortcutRecord* current = listOf(apps, text, text);
      // Only the second application is still published, so the cleanup has to process the removal
      // of the other three.
      AppShortcutRecord* fresh = listOf({apps[1]}, text, text);
      AgentContext context{};
      Appcln_RemoveUnpublishedApps(&context, current, fresh, 1);
      Appcln_RemoveAllApps(fresh, 1);
      // The full list is built anew, because the earlier calls have already taken over the first
      // two lists.
      Appcln_RemoveAllApps(listOf(apps, text, text), 1);

      UninstallRootPaths root{};
      // The uninstall path is pointed straight at the folder holding the test's device files,
      // which makes any removal there show up in the snapshot.
      std::snprintf(root.rootFolder, sizeof root.rootFolder, "%s", "\\Windows");
      std::snprintf(root.appCacheFolder, sizeof root.appCacheFolder, "%s", "\\Nowhere");
      Appcln_RemoveAllApps(Appcln_ListFolderApps(&root, text, text, 0), 1);

      FileTree after = SnapshotFiles();
      EXPECT_EQ(after, before) << "text " << text << ", persistent " << persistent;
    }
  }
}

TEST_F(CleanupTest, CookieLongerThanItsFieldIsRefusedAndTheUserCopyKeepsItsOwn) {
  setCleanupValues(1, 0);
  const std::string copy = desktop + "\\mine.qdagent";
  const std::string launch = LaunchFileText("sales", "Sales", kOldCookie);
  WriteDeviceFile(copy, launch);
  // The 1100 filler characters alone are meant to exceed the record's cookie field, whatever the
  // tags add.
  const std::string huge =
      "<ClientCookie name=\"ServerPreferenceInfo\">" + std::string(1100, 'x') + "</ClientCookie>";
  const TestApp sales{"sales", "Sales", "", "", false};
  AppShortcutRecord* current = listOf({sales});
  std::snprintf(current->cookie, sizeof current->cookie, "%s", kOldCookie);
  AppShortcutRecord* fresh = listOf({sales});
  NameList names("sales", huge.c_str());
  AgentContext context{};
  context.applicationNames = &names.node;
  Appcln_RemoveUnpublishedApps(&context, current, fresh, 1);
  // Empty, not cut short: a truncated cookie could otherwise be written into launch files as if it
  // were complete.
  EXPECT_STREQ(fresh->cookie, "");
  Appcln_FreeList(fresh);
  // With these settings an accepted new cookie would have rewritten this copy, as the matrix shows
  // for persistent 1 and by file name 0.
  EXPECT_EQ(ReadDeviceFile(copy), launch);
}

TEST_F(CleanupTest, DepthZeroSearchesOnlyTheDesktopItselfAndDotsInNamesDeleteNoUserFile) {
  setCleanupValues(1, 0, 0);
  const std::string top = desktop + "\\top.qdagent";
  const std::string deep = desktop + "\\Sub\\deep.qdagent";
  // This file bears the application's whole name and no launch extension. It would be lost if the
  // dot in "Report.v2" were taken as the start of an extension to replace.
  const std::string plain = startMenu + "\\Report.v2";
  const std::string launch = LaunchFileText("sales", "Sales", kOldCookie);
  WriteDeviceFile(top, launch);
  WriteDeviceFile(deep, launch);
  WriteDeviceFile(plain, "the user's own file");
  AppShortcutRecord* current =
      listOf({{"sales", "Sales", "", "", false}, {"r", "Report.v2", "", "", false}});
  AgentContext context{};
  Appcln_RemoveUnpublishedApps(&context, current, nullptr, 1);
  EXPECT_FALSE(DeviceFileExists(top));
  // With the default depth a copy this far down would be deleted for a vanished application, so
  // its survival shows that the limit is applied.
  EXPECT_TRUE(DeviceFileExists(deep));
  EXPECT_EQ(ReadDeviceFile(plain), "the user's own file");
}

// A name match alone deletes nothing: the file named like the application's
// launch file goes only when its content shows it is a launch file.
TEST_F(CleanupTest, OnlyLaunchFilesGoByTheApplicationsName) {
  struct Case {
    const char* name;
    std::string content;
    bool deleted;
  };
  const Case cases[] = {
      {"the user's own file", "my shopping list", false},
      {"empty", "", false},
      {"a launch file of the application", LaunchFileText("same", "Same", ""), true},
  };
  for (const Case& c : cases) {
    const std::string path = desktop + "\\Same.qdagent";
    // All cases share one path and one device; a file that survived the case before is simply
    // overwritten here.
    WriteDeviceFile(path, c.content);
    Appcln_RemoveLaunchFile(desktop.c_str(), "Same");
    EXPECT_EQ(!DeviceFileExists(path), c.deleted) << c.name;
  }
}

TEST_F(CleanupTest, ForgetEntryPathIgnoresCaseOfNameAndPath) {
  AppShortcutRecord* list = listOf({{"sales", "Sales", "Office", "", false}});
  const std::string upper = "\\WINDOWS\\START MENU\\KORVEL\\OFFICE";
  // The recorded path is replaced by its capital form, so that name and folder both differ in case
  // from what is passed to the call below.
  std::snprintf(list->startMenuPath, sizeof list->startMenuPath, "%s", upper.c_str());
  Appcln_ForgetEntryPath(list, "sAlEs", (startMenu + "\\Korvel\\Office").c_str());
  EXPECT_STREQ(list->startMenuPath, "") << startMenu;
  // Only the path that matches the given folder is cleared; the record's other places remain to be
  // cleaned up.
  EXPECT_STRNE(list->desktopPath, "");
  Appcln_FreeList(list);
}

TEST_F(CleanupTest, RecordedPathsFollowTheBuilderAndTheApplication) {
  // An empty icon name and a root name with spaces at both ends show which texts are trimmed and
  // which are taken as they are.
  ShortcutListBuilder builder{"", " Korvel ", 1, nullptr, nullptr, nullptr};
  Appcln_AppendDesktopIconRecord(&builder);
  RecordApp(builder, {"i", "Word", "Office ", "Tools\\", true});
  ASSERT_NE(builder.head, nullptr);
  // The desktop icon's entry is the icon name plus ".lnk2"; with an empty icon name only the
  // extension is left.
  EXPECT_STREQ(builder.head->entryName, ".lnk2");
  const AppShortcutRecord* word = builder.head->next;
  ASSERT_NE(word, nullptr);
  // The empty icon name still takes its place between two separators, hence the doubled one.
  // "Office " loses its trailing space and "Tools\" its trailing separator, while " Korvel " keeps
  // both spaces.
  EXPECT_EQ(std::string(word->desktopFolderPath), desktop + "\\\\Office");
  EXPECT_EQ(std::string(word->startMenuPath), programs + "\\ Korvel \\Office");
  EXPECT_EQ(std::string(word->programFolderPath), programs + "\\Tools");
  EXPECT_EQ(std::string(word->desktopPath), desktop);
  EXPECT_STREQ(word->inName, "i");
  // This call takes over the whole list, so the test does not free it afterwards.
  Appcln_RemoveAllApps(builder.head, 0);
}

}  // namespace
}  // namespace kvl::testing
