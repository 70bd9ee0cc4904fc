// Uninstall records: recording twice, a root differing only in case, and the
// cleanup of two recorded roots on real device folders.
#include "entries_support.h"

#include "agent/entries/internal.h"

#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <sys/wait.h>
#include <ce/testing/helper_process.h>

#include <cctype>

namespace kvl::testing {
namespace {

// Each root's values lie in this key under its index in the "Cache" list, so the second root's
// icon name is "1_IconName".
const std::u16string kUninstallPath = std::u16string(kAgentKeyPath) + u"\\Uninstall";

// Turns each char into one UTF-16 unit with no decoding, so the text must be plain ASCII.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Decodes the "Cache" multi-string from its raw bytes, two per character, low byte first. A
// missing value or one of another type gives an empty list, so a test sees both as "no roots".
std::vector<std::string> cacheRoots() {
  const auto raw = GetRaw(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "Cache");
  std::vector<std::string> roots;
  if (!raw || raw->first != ce::REG_MULTI_SZ) return roots;
  std::string current;
  // The bound needs a whole pair, so an odd last byte is ignored. A zero unit ends a string and a
  // second one in a row ends the list: "\A", 0, "\B", 0, 0 gives two roots.
  for (size_t i = 0; i + 1 < raw->second.size(); i += 2) {
    const char c = static_cast<char>(raw->second[i]);
    if (c == 0) {
      if (current.empty()) break;
      roots.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return roots;
}

// Writes the list in the form cacheRoots() reads: each root with its own zero unit, then one more
// for the list. An empty root must not be passed, since its lone terminator would read as the end
// of the list.
void setCacheRoots(const std::vector<std::string>& roots) {
  std::vector<uint8_t> data;
  for (const std::string& root : roots) {
    for (char c : root) data.insert(data.end(), {static_cast<uint8_t>(c), 0});
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 0});
  SetRaw(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "Cache", ce::REG_MULTI_SZ, data);
}

// A failed open counts as "no such key", whatever the error was. The handle is closed at once, so
// the check leaves no key open while a cleanup deletes it.
bool keyExists(ce::HKEY root, const std::u16string& path) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != ce::ERROR_SUCCESS) return false;
  ce::RegCloseKey(key);
  return true;
}

class UninstallTest : public EntriesTest {
 protected:
  // A null name leaves that setting without a value, which is not the same as an empty text. The
  // reset runs first, so a second call in one test does not build on the names of the first.
  void configure(const char* iconName, const char* rootFolder, uint32_t programs) {
    ResetAgentConfig(&config_);
    config_.desktopIconName.value = iconName ? Text(iconName) : nullptr;
    config_.startMenuRootFolder.value = rootFolder ? Text(rootFolder) : nullptr;
    config_.startMenuRootIsPrograms = programs;
  }
  // Reads one value of the root at this index. "<missing>" keeps an absent value apart from an
  // empty one, and the tests below expect each of the two.
  std::string value(int index, const char* name) {
    return GetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(),
                     (std::to_string(index) + "_" + name).c_str())
        .value_or("<missing>");
  }
};

TEST_F(UninstallTest, RecordingTwiceKeepsOneRootAndUpdatesItsValues) {
  configure("Apps", "Korvel", 0);
  RecordUninstallInfo(&config_);
  // The second recording has no icon name and moves the root folder to Programs. The old "Apps"
  // must become an empty string rather than stay behind, and "0_RootFolder_root" must become 1.
  configure(nullptr, "Other", 1);
  RecordUninstallInfo(&config_);
  const std::string root = DeviceFolder("AppData");
  EXPECT_EQ(cacheRoots(), std::vector<std::string>{root});
  EXPECT_EQ(value(0, "IconName"), "");
  EXPECT_EQ(value(0, "RootFolder"), "Other");
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_RootFolder_root"), 1u);
  EXPECT_EQ(value(0, "desktop"), DeviceFolder("Desktop"));
  EXPECT_EQ(value(0, "startmenu"), DeviceFolder("StartMenu"));
  EXPECT_EQ(value(0, "programs"), DeviceFolder("Programs"));
}

TEST_F(UninstallTest, ARootDifferingOnlyInCaseReusesItsEntryAndANewRootIsAppended) {
  std::string upper = DeviceFolder("AppData");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Without a lower-case letter in the path both spellings would be equal, and the test would pass
  // without trying the case rule.
  ASSERT_NE(upper, DeviceFolder("AppData"));
  // The known root stands second, so the values must go to index 1. Writing them to index 0, or
  // appending a third root, would show in the checks.
  setCacheRoots({"\\Elsewhere", upper});
  configure("Apps", nullptr, 0);
  RecordUninstallInfo(&config_);
  EXPECT_EQ(cacheRoots(), (std::vector<std::string>{"\\Elsewhere", upper}));
  EXPECT_EQ(value(1, "IconName"), "Apps");
  EXPECT_EQ(value(0, "IconName"), "<missing>");

  // Now the device's root is not in the list at all: it must be added after the existing one, in
  // its own spelling.
  setCacheRoots({"\\Elsewhere"});
  RecordUninstallInfo(&config_);
  EXPECT_EQ(cacheRoots(), (std::vector<std::string>{"\\Elsewhere", DeviceFolder("AppData")}));
}

TEST_F(UninstallTest, MultiStringLookUpsIgnoreCaseAndTakeTheLastIndex) {
  // The strings start at offsets 0, 4 and 8, and the literal's own zero byte ends the list. "TWO"
  // matches both the second and the third string, which tells the first match from the last.
  const char list[] = "one\0Two\0two\0";
  EXPECT_EQ(FindInMultiString(list, sizeof list, "TWO"), list + 4);
  // The two look-ups differ: the pointer is that of the first match, at offset 4, while the index
  // is that of the last, 2.
  EXPECT_EQ(IndexInMultiString(list, sizeof list, "TWO"), 2);
  // Not found gives 0, which is also the index of the first string. A caller must learn from
  // FindInMultiString whether the string is there before it relies on the index.
  EXPECT_EQ(IndexInMultiString(list, sizeof list, "three"), 0);
  EXPECT_EQ(FindInMultiString("\0", 2, "x"), nullptr);
}

TEST_F(UninstallTest, CleanupOfTwoRootsRemovesBothEntrySetsAndTheRecords) {
  const std::string desktop = DeviceFolder("Desktop");
  struct Root {
    std::string root;
    std::string iconName;
  };
  const Root roots[] = {{"\\RootA", "Apps"}, {"\\RootB", "Tools"}};
  FileTree kept;
  int index = 0;
  for (const Root& r : roots) {
    const std::string startMenu = r.root + "\\Start Menu";
    const std::string programs = startMenu + "\\Programs";
    // The list grows with the loop, so each root's index in it equals the prefix its values get
    // below.
    setCacheRoots(index == 0 ? std::vector<std::string>{roots[0].root}
                             : std::vector<std::string>{roots[0].root, roots[1].root});
    const std::string prefix = std::to_string(index) + "_";
    SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "IconName").c_str(),
              r.iconName);
    SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "RootFolder").c_str(),
              "Korvel");
    // 0 puts the root folder "Korvel" directly under the start menu, which is why the launch file
    // below goes to Start Menu\Korvel\Office and not under Programs.
    SetDword(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "RootFolder_root").c_str(),
             0);
    SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "desktop").c_str(),
              desktop);
    SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "startmenu").c_str(),
              startMenu);
    SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), (prefix + "programs").c_str(),
              programs);
    ++index;

    WriteDeviceFile(r.root + "\\Korvel\\QDAgent\\AppCache\\appdata.xml",
                    AppSetText({{"sales", "Sales", "Office", "Tools", true}}));
    // The device's folders, then those the agent made for its entries.
    MakeDeviceFolder(programs);
    MakeDeviceFolder(r.root + "\\Korvel\\QDAgent\\Desktop");
    for (const std::string& made :
         {startMenu + "\\Korvel\\Office", programs + "\\Tools",
          r.root + "\\Korvel\\QDAgent\\Desktop\\" + r.iconName + "\\Office",
          r.root + "\\Korvel\\QDAgent\\Sub\\Deeper"})
      MakeEntryFolder(made);
    // The same launch file goes to the three places where the cached entry "Sales" appears: its
    // "Office" folder in the start menu, "Tools" in Programs, and the icon's folder on the agent's
    // own desktop.
    const std::string launch = LaunchFileText("sales", "Sales", "");
    WriteDeviceFile(startMenu + "\\Korvel\\Office\\Sales.qdagent", launch);
    WriteDeviceFile(programs + "\\Tools\\Sales.qdagent", launch);
    WriteDeviceFile(
        r.root + "\\Korvel\\QDAgent\\Desktop\\" + r.iconName + "\\Office\\Sales.qdagent", launch);
    WriteDeviceFile(r.root + "\\Korvel\\QDAgent\\Menu\\Sales.qdaapp1a2B", "marker");
    WriteDeviceFile(desktop + "\\" + r.iconName + ".lnk2", "icon");
    // Both suffixes are hex numbers, of different length and with mixed case. The Menu marker of
    // either root ends in 1a2B, so that one type serves files under both roots.
    const std::string suffix = r.root == "\\RootA" ? "1a2B" : "ff";
    WriteDeviceFile(r.root + "\\Korvel\\QDAgent\\Sub\\Deeper\\Sales.qdaapp" + suffix, "marker");
    // A marker type is two keys: the extension, whose default value names the class, and the class
    // with its open command. The cleanup has to remove both.
    SetString(ce::HKEY_CLASSES_ROOT, wide(".qdaapp" + suffix).c_str(), "",
              "qdaapp" + suffix + "file");
    CreateKey(ce::HKEY_CLASSES_ROOT,
              wide("qdaapp" + suffix + "file\\Shell\\Open\\Command").c_str());
    // Not the agent's: a suffix that is no hex number, a user's file.
    WriteDeviceFile(r.root + "\\Korvel\\QDAgent\\Menu\\Sales.qdaappxyz", "user");
    WriteDeviceFile(startMenu + "\\notes.txt", "user");
  }
  const FileTree before = SnapshotFiles();
  UninstallCleanup();
  // The comparison below looks up each remaining path with at(), which throws for a path the first
  // snapshot lacks. So a file added by the cleanup fails the test just as a changed one does.
  const FileTree after = SnapshotFiles();

  for (const Root& r : roots) {
    const std::string startMenu = r.root + "\\Start Menu";
    for (const std::string& gone :
         {startMenu + "\\Korvel", startMenu + "\\Programs\\Tools",
          r.root + "\\Korvel\\QDAgent\\Desktop\\" + r.iconName, r.root + "\\Korvel\\QDAgent\\Sub",
          desktop + "\\" + r.iconName + ".lnk2",
          r.root + "\\Korvel\\QDAgent\\Menu\\Sales.qdaapp1a2B"})
      EXPECT_EQ(after.count(gone), 0u) << gone;
    for (const std::string& stays : {startMenu + "\\notes.txt", startMenu + "\\Programs",
                                     r.root + "\\Korvel\\QDAgent\\Menu\\Sales.qdaappxyz",
                                     r.root + "\\Korvel\\QDAgent\\AppCache\\appdata.xml"})
      EXPECT_EQ(after.count(stays), 1u) << stays;
  }
  // Nothing else changed.
  for (const auto& [path, bytes] : after) EXPECT_EQ(before.at(path), bytes) << path;
  EXPECT_FALSE(keyExists(ce::HKEY_LOCAL_MACHINE, kUninstallPath));
  for (const char* key : {".qdaapp1a2B", "qdaapp1a2Bfile", ".qdaappff", "qdaappfffile"})
    EXPECT_FALSE(keyExists(ce::HKEY_CLASSES_ROOT, wide(key))) << key;
}

// Logoff keeps the menu entries and the cached application set goes when
// the agent ends: the cleanup takes the markers the agent recorded, with
// their types, wherever they lie (also a type whose file a crash took), and
// the folders it made once they are empty. A user's copy of one of them, a
// user's type named like a marker type, a marker the agent never recorded
// (made before markers were recorded) and the user's folders stay.
TEST_F(UninstallTest, CleanupWithoutTheCachedSetRemovesTheMarkersTheAgentRecorded) {
  const std::string startMenu = "\\Root\\Start Menu";
  const std::string programs = startMenu + "\\Programs";
  // No appdata.xml is written for this root, so the cleanup cannot learn the entries from the
  // cached set and has only the records to go by.
  setCacheRoots({"\\Root"});
  SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_startmenu", startMenu);
  SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_programs", programs);
  for (const std::string& users : {programs + "\\Mine", programs + "\\Empty", programs + "\\AAA"})
    MakeDeviceFolder(users);
  // These folders are made through MakeEntryFolder and so are recorded, unlike the user's folders
  // above. "Deeper" has to go before "Korvel" can be empty.
  MakeEntryFolder(programs + "\\Korvel\\Deeper");
  MakeEntryFolder(startMenu + "\\Office");
  struct Marker {
    std::string path;
    const char* className;  // the type made with it, none for a type it shares or lacks
    bool recorded;          // the agent's
    bool written = true;    // false: a crash took the file after its record
  };
  // The second row spells suffix and class in different case, which must not hide the type. The
  // fifth is the user's copy of the first marker: it has the same suffix, but lies in "AAA", which
  // sorts before "Korvel", so a search by suffix in name order would meet the copy first.
  const Marker markers[] = {
      {programs + "\\Korvel\\App 0.qdaapp0a1b2c3d1", "qdaapp0a1b2c3d1file", true},
      {programs + "\\Korvel\\Deeper\\App 1.qdaapp0A1B2C3D2", "QDAAPP0a1b2c3d2FILE", true},
      {startMenu + "\\Office\\App 2.qdaapp0a1b2c3d3", "qdaapp0a1b2c3d3file", true},
      {startMenu + "\\Office\\App 3.qdaapp0a1b2c3d6", "qdaapp0a1b2c3d6file", true, false},
      {programs + "\\AAA\\AppCopy.qdaapp0a1b2c3d1", nullptr, false},
      {programs + "\\Mine\\Own.qdaappbeef", "qdaappbeeffile", false},
      {programs + "\\Mine\\Old.qdaapp0a1b2c3d4", "qdaapp0a1b2c3d4file", false},
  };
  // 7 is the length of ".qdaapp", so "App 0.qdaapp0a1b2c3d1" gives "0a1b2c3d1". The path must
  // contain that extension.
  auto suffixOf = [](const std::string& path) { return path.substr(path.rfind(".qdaapp") + 7); };
  for (const Marker& marker : markers) {
    if (marker.written) WriteDeviceFile(marker.path, "Please do not delete or rename this file.");
    if (marker.recorded) {
      ASSERT_TRUE(RecordMade(MadeKind::Marker, marker.path));
    }
    // The copy has no type of its own; the one it shares was made with the first row and goes with
    // that marker.
    if (marker.className == nullptr) continue;
    SetString(ce::HKEY_CLASSES_ROOT, wide(".qdaapp" + suffixOf(marker.path)).c_str(), "",
              marker.className);
    SetString(ce::HKEY_CLASSES_ROOT,
              wide(std::string(marker.className) + "\\Shell\\Open\\Command").c_str(), "",
              "\"\\Windows\\qdicon.exe\" %1");
  }
  UninstallCleanup();
  const FileTree after = SnapshotFiles();

  for (const Marker& marker : markers) {
    // A file remains only if it was written and is not the agent's. "App 3" is recorded but was
    // never written, so it counts 0 here while its type must still go.
    EXPECT_EQ(after.count(marker.path), marker.written && !marker.recorded ? 1u : 0u)
        << marker.path;
    if (marker.className != nullptr) {
      EXPECT_EQ(keyExists(ce::HKEY_CLASSES_ROOT, wide(".qdaapp" + suffixOf(marker.path))),
                !marker.recorded)
          << marker.path;
      EXPECT_EQ(keyExists(ce::HKEY_CLASSES_ROOT, wide(marker.className)), !marker.recorded)
          << marker.path;
    }
  }
  for (const std::string& gone : {programs + "\\Korvel", startMenu + "\\Office"})
    EXPECT_EQ(after.count(gone), 0u) << gone;
  // "Empty" shows that being empty is not enough for a folder to be removed; it also needs a
  // record.
  for (const std::string& stays :
       {programs, programs + "\\Mine", programs + "\\Empty", programs + "\\AAA"})
    EXPECT_EQ(after.count(stays), 1u) << stays;
  EXPECT_FALSE(keyExists(ce::HKEY_LOCAL_MACHINE, kUninstallPath));
}

// A folder record stands for the folder the agent made: the removal of the
// agent's empty folders (at logoff, and by "-clean") takes that folder, and
// keeps one that the user made under its name after the agent's went, whose
// record then goes. A record without the folder's identity (written before
// the folder was made, by an agent killed at once) still takes its folder.
TEST_F(UninstallTest, AFolderRecordTakesOnlyTheFolderTheAgentMade) {
  struct FolderCase {
    const char* name;
    bool remadeByTheUser;  // the agent's folder went and the user made one
    bool identityKnown;    // false: recorded, then made by an agent that died
    bool removed;
  };
  const FolderCase cases[] = {
      {"the agent's own", false, true, true},
      {"the user's of the same name", true, true, false},
      {"recorded before it was made", false, false, true},
  };
  const std::string programs = "\\Root\\Programs";
  MakeDeviceFolder(programs);
  for (const FolderCase& c : cases) {
    const std::string folder = programs + "\\Apps";
    if (c.identityKnown) {
      MakeEntryFolder(folder);
    } else {
      // The record comes first and the folder is then made without MakeEntryFolder, as if the
      // agent had died between the two steps. The record therefore never gets the folder's
      // identity.
      ASSERT_TRUE(RecordMade(MadeKind::Folder, folder)) << c.name;
      MakeDeviceFolder(folder);
    }
    if (c.remadeByTheUser) {
      // Removing the folder directly leaves its record in place, so the new folder has a recorded
      // path but is not the recorded folder.
      ASSERT_TRUE(ce::RemoveDirectoryW(wide(folder).c_str())) << c.name;
      MakeDeviceFolder(folder);
    }
    EXPECT_EQ(RemoveMadeFolder(folder), c.removed) << c.name;
    EXPECT_EQ(SnapshotFiles().count(folder), c.removed ? 0u : 1u) << c.name;
    // The record goes in all three cases, also when the folder is kept. Otherwise it could later
    // be held against a folder of the user's.
    EXPECT_FALSE(WasMade(MadeKind::Folder, folder)) << c.name;
    // Frees the path for the next case, as the user's folder is still there after the second one.
    // In the other cases there is nothing left to remove, so the result is ignored.
    ce::RemoveDirectoryW(wide(folder).c_str());
  }
}

// A device that an older agent filled, which kept no record of its markers
// and folders: "-clean" takes the markers the cached set names in its
// entries' folders, with their types; a marker that nothing names stays with
// its type, and so do the folders, which cannot be told from the user's.
TEST_F(UninstallTest, AnOlderAgentsMarkersGoByTheCachedSetAndItsFoldersStay) {
  const std::string startMenu = "\\Root\\Start Menu";
  const std::string programs = startMenu + "\\Programs";
  setCacheRoots({"\\Root"});
  // "0_RootFolder_root" is left unset. The first marker is expected to go from Start
  // Menu\Korvel\Office, so a missing value has to count as 0.
  SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_RootFolder", "Korvel");
  SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_startmenu", startMenu);
  SetString(ce::HKEY_LOCAL_MACHINE, kUninstallPath.c_str(), "0_programs", programs);
  WriteDeviceFile("\\Root\\Korvel\\QDAgent\\AppCache\\appdata.xml",
                  AppSetText({{"sales", "Sales", "Office", "Tools", true}}));
  struct Marker {
    std::string path;
    bool gone;
  };
  // The first two lie in the folders that the cached entry "Sales" leads to. "Ghost" is in no
  // cached entry, so nothing proves that it is the agent's.
  const Marker markers[] = {
      {startMenu + "\\Korvel\\Office\\Sales.qdaapp12341", true},
      {programs + "\\Tools\\Sales.qdaapp56781", true},
      {programs + "\\Other\\Ghost.qdaapp9abc1", false},
  };
  for (const Marker& marker : markers) {
    WriteDeviceFile(marker.path, "Please do not delete or rename this file.");
    const std::string suffix = marker.path.substr(marker.path.rfind(".qdaapp") + 7);
    SetString(ce::HKEY_CLASSES_ROOT, wide(".qdaapp" + suffix).c_str(), "",
              "qdaapp" + suffix + "file");
  }
  UninstallCleanup();
  for (const Marker& marker : markers) {
    const std::string suffix = marker.path.substr(marker.path.rfind(".qdaapp") + 7);
    EXPECT_EQ(DeviceFileExists(marker.path), !marker.gone) << marker.path;
    EXPECT_EQ(keyExists(ce::HKEY_CLASSES_ROOT, wide(".qdaapp" + suffix)), !marker.gone)
        << marker.path;
  }
  // Their markers are gone and both folders are now empty, but without a folder record they must
  // stay.
  for (const std::string& stays : {startMenu + "\\Korvel\\Office", programs + "\\Tools"})
    EXPECT_TRUE(DeviceFolderExists(stays)) << stays;
}

// A crash at any change of the registry while a menu entry's marker is made
// or removed: what the next "-clean" finds takes every trace away, so no
// marker file, marker type, folder the agent made or record stays.
TEST_F(UninstallTest, ACrashAtAnyStepOfAMarkerLeavesNothingAfterClean) {
  // Lists what a marker can leave in the registry: its extension key, its class key and anything
  // under the Uninstall key. The names are returned rather than a count, so a failure shows what
  // stayed.
  auto markerTraces = [] {
    std::vector<std::string> traces;
    for (const auto& [name, value] : SnapshotRegistry())
      if (name.find("Classes\\.qdaapp") != std::string::npos ||
          name.find("Classes\\qdaapp") != std::string::npos ||
          name.find("\\Uninstall") != std::string::npos)
        traces.push_back(name);
    return traces;
  };
  for (const std::string step : {"make", "remove"}) {
    bool finished = false;
    int crashes = 0;
    // Each pass lets the peer die one registry change later, until it gets through. If a step made
    // 5 changes, passes 1 to 5 would crash and pass 6 would say "done". The limit of 100 only
    // stops a peer that never finishes.
    for (int at = 1; !finished && at < 100; ++at) {
      const std::string label = step + " crashing at change " + std::to_string(at);
      // Every pass starts on a fresh device, but this process lives on, so the folders and the
      // pending-restore list it holds from the last device have to be dropped first.
      ce::testing::TempDevice device;
      detail::resetFolders();
      detail::forgetPendingRestoreList();
      MakeDeviceFolder(DeviceFolder("Programs"));
      configure(nullptr, nullptr, 0);
      RecordUninstallInfo(&config_);
      // Taken before the marker exists, for "remove" too. The cleanup after a crashed removal must
      // therefore lead back to the state before the entry was made, not merely finish the removal.
      const FileTree before = SnapshotFiles();
      const std::string folder = DeviceFolder("Programs") + "\\Apps";
      // The entry to be removed is made here, in this process and without a fault, so that the
      // peer's count of changes covers the removal alone.
      if (step == "remove") {
        MakeEntryFolder(folder);
        MakeMarkerExtension(folder.c_str(), "\\Windows\\App.exe,0", "App");
        ASSERT_NE(SnapshotFiles(), before) << label;
      }
      {
        ce::kernel::testing::HelperProcess peer(FILE_TYPES_PEER,
                                                {"marker", step, std::to_string(at)});
        // A killed peer never gets to print "done". The wait status must then show a signal, so a
        // peer that ended by itself with an error is not taken for a crash.
        finished = peer.readLine() == "done";
        const int status = peer.wait();
        if (!finished) {
          ASSERT_TRUE(WIFSIGNALED(status)) << label;
          ++crashes;
        }
      }
      // The peer changed the registry behind this process's back, so the list is dropped again and
      // the cleanup works from what the device really holds.
      detail::forgetPendingRestoreList();
      UninstallCleanup();
      EXPECT_EQ(SnapshotFiles(), before) << label;
      EXPECT_EQ(markerTraces(), std::vector<std::string>{}) << label;
    }
    EXPECT_TRUE(finished) << step;
    // Guards against an empty success: if the fault never struck, the first pass would finish and
    // no crash would have been tried.
    EXPECT_GE(crashes, 3) << step;
  }
}

TEST_F(UninstallTest, CleanupRemovesTheFileTypesTheAgentMade) {
  // ".doc" has an owner before the agent registers its type and ".kvr" has none, so the cleanup
  // must give back the first and delete the second.
  SetString(ce::HKEY_CLASSES_ROOT, u".doc", "", "Word.Document");
  AppDataRecord record{};
  std::snprintf(record.inName, sizeof record.inName, "%s", "reader");
  // The file types form a circular list with the record as its head. With a single entry, the head
  // and the entry's link point at each other in both directions, as the next lines set up.
  record.fileTypes.next = record.fileTypes.previous = &record.fileTypes;
  FileTypeEntry entry{};
  std::snprintf(entry.typeName, sizeof entry.typeName, "%s", "Korvel.Reader");
  // One string holds two extensions, ".doc" and ".kvr", each starting at its dot.
  std::snprintf(entry.extensions, sizeof entry.extensions, "%s", ".doc.kvr");
  entry.link.next = entry.link.previous = &record.fileTypes;
  record.fileTypes.next = record.fileTypes.previous = &entry.link;
  ASSERT_EQ(RegisterAppFileTypes(&record), 0);
  // Shows that the type was really made, so its absence at the end is the work of the cleanup.
  ASSERT_TRUE(keyExists(ce::HKEY_CLASSES_ROOT, u"Korvel.Reader"));
  configure(nullptr, nullptr, 0);
  // The cleanup needs a recorded root: without one it does nothing, as the last test shows.
  RecordUninstallInfo(&config_);
  UninstallCleanup();
  EXPECT_FALSE(keyExists(ce::HKEY_CLASSES_ROOT, u"Korvel.Reader"));
  EXPECT_FALSE(keyExists(ce::HKEY_CLASSES_ROOT, u".kvr"));
  EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, u".doc", ""), "Word.Document");
  EXPECT_FALSE(keyExists(ce::HKEY_CLASSES_ROOT, u".doc\\backup"));
}

TEST_F(UninstallTest, CleanupWithoutRecordsDoesNothing) {
  // A launch file on the desktop looks like the agent's, yet with no recorded root it must stay.
  WriteDeviceFile(DeviceFolder("Desktop") + "\\x.qdagent", "x");
  const FileTree before = SnapshotFiles();
  UninstallCleanup();
  EXPECT_EQ(SnapshotFiles(), before);
}

}  // namespace
}  // namespace kvl::testing
