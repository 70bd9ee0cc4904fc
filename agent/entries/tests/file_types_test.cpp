// File types: registration over a seeded set of classes and the restore
// that gives the device its associations back, also after the registering
// agent was killed half-way; whole-tree key moves; icon files byte for byte;
// the launch-file type; names from the portal checked.
#include "entries_support.h"
#include "file_type_fixture.h"

#include "agent/entries/internal.h"
#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"

#include <ce/testing/helper_process.h>

#include <csignal>
#include <cstring>
#include <set>

namespace kvl::testing {
namespace {

using namespace file_types;

std::optional<std::string> defaultOf(const std::string& path) {
  return GetString(ce::HKEY_CLASSES_ROOT, wide(path).c_str(), "");
}

// What differs between two snapshots: keys and values added, removed or changed.
std::set<std::string> differences(const RegistryTree& before, const RegistryTree& after) {
  std::set<std::string> changed;
  for (const auto& [name, value] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != value) changed.insert(name);
  }
  for (const auto& [name, value] : after)
    if (!before.count(name)) changed.insert(name);
  return changed;
}

// Left behind by design: the agent's own key under HKLM "Software".
const std::set<std::string> kLeftovers = {"HKLM\\Software\\Korvel"};

class FileTypesTest : public EntriesTest {
 protected:
  FileTypesTest() {
    SeedClasses();
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);  // the folder values exist from now on
    cacheFolder = folder;
  }
  std::string cacheFolder;
};

TEST_F(FileTypesTest, RoundTripGivesTheDeviceItsAssociationsBack) {
  const RegistryTree before = SnapshotRegistry();
  auto apps = RoundTripApps();
  for (auto& app : apps) EXPECT_EQ(RegisterAppFileTypes(app.get()), 0) << app->inName;

  // The agent owns the types now.
  const auto command = defaultOf("Word.Document\\shell\\open\\command");
  ASSERT_TRUE(command);
  EXPECT_NE(command->find(" /launch <reader> /param:\"\\\\Client\\C$%1\""), std::string::npos)
      << *command;
  EXPECT_EQ(defaultOf("Word.Document\\shell_backup\\open\\command"), "\\Windows\\pword.exe %1");
  EXPECT_EQ(defaultOf(".txt"), "Korvel.Text");
  EXPECT_EQ(defaultOf(".txt\\backup"), "txtfile");
  EXPECT_EQ(defaultOf(".kvx"), "Korvel.Text");
  EXPECT_EQ(defaultOf("Word.Document\\DefaultIcon_backup"), "\\Windows\\pword.exe,-1");
  const auto icon = defaultOf("Word.Document\\DefaultIcon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->substr(icon->size() - 2), ",0");
  EXPECT_FALSE(classKeyExists(kPdfClassId));
  EXPECT_FALSE(classKeyExists(kPdfMime));
  EXPECT_TRUE(DeviceFileExists(cacheFolder + "\\reader.ico"));
  EXPECT_EQ(std::string(LastIconFilePath()), cacheFolder + "\\pdfview.ico");

  EXPECT_EQ(RestoreFileTypes(), 0);
  std::set<std::string> changed = differences(before, SnapshotRegistry());
  for (const std::string& leftover : kLeftovers) changed.erase(leftover);
  EXPECT_TRUE(changed.empty()) << *changed.begin();
}

TEST_F(FileTypesTest, RegisteringTheSameClassTwiceKeepsTheFirstBackup) {
  const RegistryTree before = SnapshotRegistry();
  auto first = MakeApp("one", "", {{"Word.Document", ".doc"}});
  auto second = MakeApp("two", "", {{"Word.Document", ".doc"}});
  EXPECT_EQ(RegisterAppFileTypes(first.get()), 0);
  EXPECT_EQ(RegisterAppFileTypes(second.get()), 0);
  EXPECT_EQ(defaultOf("Word.Document\\shell_backup\\open\\command"), "\\Windows\\pword.exe %1");
  EXPECT_NE(defaultOf("Word.Document\\shell\\open\\command")->find("<two>"), std::string::npos);
  EXPECT_EQ(RestoreFileTypes(), 0);
  std::set<std::string> changed = differences(before, SnapshotRegistry());
  for (const std::string& leftover : kLeftovers) changed.erase(leftover);
  EXPECT_TRUE(changed.empty()) << *changed.begin();
}

TEST_F(FileTypesTest, KilledHalfWayTheNextAgentRestoresEverything) {
  for (const char* killAfter : {"registered 1", "registered 2"}) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    ForgetPlatformProbes();
    SeedClasses();
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);
    const RegistryTree before = SnapshotRegistry();
    {
      ce::kernel::testing::HelperProcess peer(FILE_TYPES_PEER, {"register"});
      ASSERT_EQ(peer.readLine(), "registered 1");
      if (std::strcmp(killAfter, "registered 2") == 0) {
        ASSERT_EQ(peer.readLine(), "registered 2");
      }
      peer.kill(SIGKILL);
      peer.wait();
    }
    EXPECT_NE(differences(before, SnapshotRegistry()).size(), 0u) << killAfter;
    // The restarted agent knows nothing in memory; the list is in the registry.
    ce::kernel::testing::HelperProcess restarted(FILE_TYPES_PEER, {"restore"});
    EXPECT_EQ(restarted.readLine(), "restored 0") << killAfter;
    EXPECT_EQ(restarted.wait(), 0);
    std::set<std::string> changed = differences(before, SnapshotRegistry());
    for (const std::string& leftover : kLeftovers) changed.erase(leftover);
    EXPECT_TRUE(changed.empty()) << killAfter << ": " << *changed.begin();
  }
}

// What a crash can leave between two steps of a registration or a restore;
// the next restore gives the device its associations back from there.
TEST_F(FileTypesTest, EveryStateACrashCanLeaveIsRestored) {
  struct Case {
    const char* name;
    bool registerFirst;
    void (*crash)();
  };
  const Case cases[] = {
      {"shell removed before its backup came back", true,
       [] { ce::RegDeleteKeyW(ce::HKEY_CLASSES_ROOT, u"Word.Document\\shell"); }},
      {"icon removed before its backup came back", true,
       [] { ce::RegDeleteKeyW(ce::HKEY_CLASSES_ROOT, u"Word.Document\\DefaultIcon"); }},
      {"extension pointed back, its backup not yet deleted", true,
       [] { setText(ce::HKEY_CLASSES_ROOT, ".txt", "", "txtfile"); }},
      {"key backups copied back, their source not yet deleted", true,
       [] {
         setText(ce::HKEY_CLASSES_ROOT, kPdfClassId, "", "PDF viewer");
         setText(ce::HKEY_CLASSES_ROOT, kPdfMime, "Extension", ".pdf");
       }},
      {"a class recorded, not yet changed", false,
       [] {
         setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Marker",
                 "\\Windows\\pword.exe %1");
         setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Key",
                 "Word.Document");
       }},
      {"a new key recorded, not yet made", false,
       [] {
         setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Marker",
                 kCreatedMarker);
         setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Key",
                 "Never.Made");
       }},
  };
  for (const Case& c : cases) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    ForgetPlatformProbes();
    SeedClasses();
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);
    const RegistryTree before = SnapshotRegistry();
    if (c.registerFirst) {
      for (auto& app : RoundTripApps()) ASSERT_EQ(RegisterAppFileTypes(app.get()), 0) << c.name;
    }
    c.crash();
    EXPECT_EQ(RestoreFileTypes(), 0) << c.name;
    std::set<std::string> changed = differences(before, SnapshotRegistry());
    for (const std::string& leftover : kLeftovers) changed.erase(leftover);
    // A command written back through the machine classes is the same value.
    EXPECT_TRUE(changed.empty()) << c.name << ": " << *changed.begin();
  }
}

// A class of many verbs whose backup a crash cuts short: the pending node
// is in the registry, "shell_backup" holds only some verbs, "shell" is whole.
// Neither the next restore nor a registration by the next agent may lose a
// verb of the device's own.
TEST_F(FileTypesTest, ABackupCutShortByACrashNeverCostsTheSourceItsKeys) {
  struct Case {
    const char* name;
    bool registerAgain;  // the restarted agent registers the type before restoring
  };
  const Case cases[] = {{"restored at once", false}, {"registered again, then restored", true}};
  for (const Case& c : cases) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    ForgetPlatformProbes();
    for (int verb = 0; verb < 40; ++verb)
      setText(ce::HKEY_CLASSES_ROOT, "Big.Class\\shell\\verb" + std::to_string(verb) + "\\command",
              "", "\\Windows\\big.exe /v" + std::to_string(verb) + " %1");
    setText(ce::HKEY_CLASSES_ROOT, "Big.Class\\shell\\open\\command", "", "\\Windows\\big.exe %1");
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);
    const RegistryTree before = SnapshotRegistry();
    // The state the crash left: the node, not yet marked backed up, and a
    // backup of the first verbs.
    setValue(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Backed up",
             ce::REG_DWORD, {0, 0, 0, 0});
    setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Marker",
            "\\Windows\\big.exe %1");
    setText(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\PendingRestore\\0000000000", "Key",
            "Big.Class");
    for (int verb = 0; verb < 3; ++verb)
      setText(ce::HKEY_CLASSES_ROOT,
              "Big.Class\\shell_backup\\verb" + std::to_string(verb) + "\\command", "",
              "\\Windows\\big.exe /v" + std::to_string(verb) + " %1");
    if (c.registerAgain) {
      auto app = MakeApp("big", "", {{"Big.Class", ""}});
      EXPECT_EQ(RegisterAppFileTypes(app.get()), 0) << c.name;
      EXPECT_NE(defaultOf("Big.Class\\shell\\open\\command")->find("<big>"), std::string::npos)
          << c.name;
      EXPECT_EQ(defaultOf("Big.Class\\shell_backup\\verb39\\command"), "\\Windows\\big.exe /v39 %1")
          << c.name;
    }
    EXPECT_EQ(RestoreFileTypes(), 0) << c.name;
    std::set<std::string> changed = differences(before, SnapshotRegistry());
    for (const std::string& leftover : kLeftovers) changed.erase(leftover);
    EXPECT_TRUE(changed.empty()) << c.name << ": " << changed.size() << " differ, first "
                                 << *changed.begin();
  }
}

// Keys that existed without what the agent writes there: a class without an
// open command (only an icon), an extension without a default value (only a
// content type). The restore takes the agent's values away again.
TEST_F(FileTypesTest, ValuesTheAgentAddedToExistingKeysGoAgain) {
  setText(ce::HKEY_CLASSES_ROOT, "docclass\\DefaultIcon", "", "\\Windows\\doc.exe,-2");
  setText(ce::HKEY_CLASSES_ROOT, ".nod", "Content Type", "application/nod");
  setText(ce::HKEY_CLASSES_ROOT, "printonly\\shell\\print\\command", "", "\\Windows\\p.exe %1");
  const RegistryTree before = SnapshotRegistry();
  auto app = MakeApp("docs", IconText('D').c_str(), {{"docclass", ".nod"}, {"printonly", ".prn"}});
  ASSERT_EQ(RegisterAppFileTypes(app.get()), 0);
  EXPECT_NE(defaultOf("docclass\\shell\\open\\command")->find("<docs>"), std::string::npos);
  EXPECT_EQ(defaultOf(".nod"), "docclass");
  EXPECT_NE(defaultOf("printonly\\shell\\open\\command")->find("<docs>"), std::string::npos);
  EXPECT_EQ(RestoreFileTypes(), 0);
  std::set<std::string> changed = differences(before, SnapshotRegistry());
  for (const std::string& leftover : kLeftovers) changed.erase(leftover);
  EXPECT_TRUE(changed.empty()) << changed.size() << " differ, first " << *changed.begin();
}

// Another process (a "-clean" while the agent runs) restores the device's
// associations and removes the list's nodes. This agent's own copy of the
// list is then no longer the journal: its restore, with or without a new
// registration in between, gives nothing back twice and loses no verb of a
// class that had verbs but no open command.
TEST_F(FileTypesTest, AListAnotherProcessRestoredIsNotRestoredAgain) {
  for (const bool registerAgain : {false, true}) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    SeedClasses();
    setText(ce::HKEY_CLASSES_ROOT, "printonly\\shell\\print\\command", "", "\\Windows\\p.exe %1");
    setText(ce::HKEY_CLASSES_ROOT, "printonly\\DefaultIcon", "", "\\Windows\\p.exe,-1");
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);
    const RegistryTree before = SnapshotRegistry();
    auto app =
        MakeApp("docs", IconText('D').c_str(), {{"printonly", ".prn"}, {"Word.Document", ".doc"}});
    ASSERT_EQ(RegisterAppFileTypes(app.get()), 0);
    {
      ce::kernel::testing::HelperProcess other(FILE_TYPES_PEER, {"restore"});
      EXPECT_EQ(other.readLine(), "restored 0");
      EXPECT_EQ(other.wait(), 0);
    }
    if (registerAgain) {
      ASSERT_EQ(RegisterAppFileTypes(app.get()), 0);
      EXPECT_EQ(defaultOf("printonly\\shell_backup\\print\\command"), "\\Windows\\p.exe %1");
    }
    EXPECT_EQ(RestoreFileTypes(), 0) << registerAgain;
    EXPECT_EQ(defaultOf("printonly\\shell\\print\\command"), "\\Windows\\p.exe %1")
        << registerAgain;
    std::set<std::string> changed = differences(before, SnapshotRegistry());
    for (const std::string& leftover : kLeftovers) changed.erase(leftover);
    EXPECT_TRUE(changed.empty()) << registerAgain << ": " << changed.size() << " differ, first "
                                 << *changed.begin();
  }
}

// A class that had no verbs when the agent took it over, and got one of its
// own while the agent owned it: the restore takes only the agent's open
// command away.
TEST_F(FileTypesTest, AVerbAddedWhileTheAgentOwnsAClassStays) {
  setText(ce::HKEY_CLASSES_ROOT, "docclass\\DefaultIcon", "", "\\Windows\\doc.exe,-2");
  auto app = MakeApp("docs", "", {{"docclass", ".nod"}});
  ASSERT_EQ(RegisterAppFileTypes(app.get()), 0);
  setText(ce::HKEY_CLASSES_ROOT, "docclass\\shell\\print\\command", "", "\\Windows\\doc.exe /p %1");
  EXPECT_EQ(RestoreFileTypes(), 0);
  EXPECT_EQ(defaultOf("docclass\\shell\\print\\command"), "\\Windows\\doc.exe /p %1");
  EXPECT_FALSE(classKeyExists("docclass\\shell\\open"));
  EXPECT_EQ(defaultOf("docclass\\DefaultIcon"), "\\Windows\\doc.exe,-2");
}

// Defaults that are no short string, of extensions and of a class's open
// command: each comes back with its type and every byte, also through a
// restarted agent.
TEST_F(FileTypesTest, DefaultsOfEveryTypeAndSizeComeBackAsTheyWere) {
  auto utf16 = [](const std::string& text, bool multi) {
    std::vector<uint8_t> bytes;
    for (unsigned char c : text) bytes.insert(bytes.end(), {c, 0});
    bytes.insert(bytes.end(), {0, 0});
    if (multi) bytes.insert(bytes.end(), {0, 0});
    return bytes;
  };
  std::string longText;
  for (int i = 0; i < 3000; ++i) longText += static_cast<char>('a' + i % 26);
  std::vector<uint8_t> binary(700);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 13);
  struct Seed {
    const char* path;
    ce::DWORD type;
    std::vector<uint8_t> data;
  };
  const Seed seeds[] = {
      {".exp", ce::REG_EXPAND_SZ, utf16("expfile", false)},
      {".dw", ce::REG_DWORD, {7, 0, 0, 0}},
      {".lng", ce::REG_SZ, utf16(longText, false)},
      {".bin", ce::REG_BINARY, binary},
      {".mul", ce::REG_MULTI_SZ, utf16("one", true)},
      {"expclass\\shell\\open\\command", ce::REG_EXPAND_SZ, utf16("%WINDIR%\\e.exe %1", false)},
  };
  for (const bool restart : {false, true}) {
    ce::testing::TempDevice device;
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    for (const Seed& seed : seeds)
      setValue(ce::HKEY_CLASSES_ROOT, seed.path, "", seed.type, seed.data);
    char folder[kCacheFolderChars];
    GetApplicationCacheFolder(folder, sizeof folder);
    const RegistryTree before = SnapshotRegistry();
    auto app = MakeApp("docs", "", {{"Korvel.Doc", ".exp.dw.lng.bin.mul"}, {"expclass", ".exc"}});
    ASSERT_EQ(RegisterAppFileTypes(app.get()), 0);
    EXPECT_EQ(defaultOf(".lng"), "Korvel.Doc");
    if (restart) detail::forgetPendingRestoreList();
    EXPECT_EQ(RestoreFileTypes(), 0) << restart;
    std::set<std::string> changed = differences(before, SnapshotRegistry());
    for (const std::string& leftover : kLeftovers) changed.erase(leftover);
    EXPECT_TRUE(changed.empty()) << restart << ": " << changed.size() << " differ, first "
                                 << *changed.begin();
  }
}

TEST_F(FileTypesTest, MailtoGetsTheMailCommandAndOtherTypesTheDocumentForm) {
  SetString(ce::HKEY_CLASSES_ROOT, u"DockvaneFile\\Shell\\Open\\Command", "",
            "\"\\Program Files\\Korvel\\hubagent.exe\" \"%1\"");
  detail::forgetAgentCommandFolder();
  char* mail = BuildAssociationCommand("<mailer>", 1);
  char* document = BuildAssociationCommand("<reader>", 0);
  ASSERT_NE(mail, nullptr);
  ASSERT_NE(document, nullptr);
  const std::string program = std::string(mail).substr(0, std::string(mail).find("\" /launch"));
  EXPECT_EQ(program.substr(0, 23), "\"\\Program Files\\Korvel\\") << mail;
  EXPECT_EQ(std::string(mail).substr(program.size()),
            "\" /launch <mailer> /param:\" -c IPM.Note /m \"%1\"\"");
  EXPECT_EQ(std::string(document).substr(program.size()),
            "\" /launch <reader> /param:\"\\\\Client\\C$%1\"");
  // The command names the agent's own program, not a fixed name.
  EXPECT_EQ(program.find("qdagent.exe"), std::string::npos) << program;
  RuntimeFree(mail);
  RuntimeFree(document);
}

// Under code page 932 the agent's folder is read from the registered command
// up to its last separator character: a name holding 0x95 0x5C (U+8868) is
// not cut at that byte.
TEST_F(FileTypesTest, UnderCodePage932TheCommandsFolderIsCutAtItsLastSeparator) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  const std::string folder = "\\Program Files\\Korvel\\QD\x95\x5C\\";
  // Written through the device's code page, as an installer there would.
  ASSERT_TRUE(WriteDefaultValue(ce::HKEY_CLASSES_ROOT, "DockvaneFile\\Shell\\Open\\Command",
                                "\"" + folder + "hub\x95\x5C.exe\" \"%1\""));
  detail::forgetAgentCommandFolder();
  char16_t own[300] = {};
  ASSERT_GT(ce::GetModuleFileNameW(nullptr, own, 300), 0u);
  const std::u16string ownPath = own;
  const std::u16string ownName = ownPath.substr(ownPath.rfind(u'\\') + 1);
  char* mail = BuildAssociationCommand("<mailer>", 1);
  ASSERT_NE(mail, nullptr);
  const std::string command = mail;
  RuntimeFree(mail);
  EXPECT_EQ(command.substr(0, command.find("\" /launch")),
            "\"" + folder + std::string(ownName.begin(), ownName.end()));
  detail::forgetAgentCommandFolder();
}

TEST_F(FileTypesTest, ExtensionPartsAreSplitAndCutToNineCharacters) {
  auto app = MakeApp("reader", "", {{"Korvel.Long", ".abc.verylongextension"}});
  EXPECT_EQ(RegisterAppFileTypes(app.get()), 0);
  EXPECT_EQ(defaultOf(".abc"), "Korvel.Long");
  EXPECT_EQ(defaultOf(".verylonge"), "Korvel.Long");
  EXPECT_EQ(RestoreFileTypes(), 0);
  EXPECT_FALSE(classKeyExists(".abc"));
  EXPECT_FALSE(classKeyExists(".verylonge"));
  EXPECT_FALSE(classKeyExists("Korvel.Long"));
}

TEST_F(FileTypesTest, HostileTypeNamesExtensionsAndNamesMakeNoKey) {
  struct Case {
    const char* inName;
    const char* typeName;
    const char* extensions;
  };
  const Case cases[] = {
      {"app", "..\\..\\Software\\Korvel", ".x"},
      {"app", "a\\b", ".x"},
      {"app", "quote\"d", ".x"},
      {"app", "ctl\x01name", ".x"},
      {"app", "Good.Type", ".a\\b"},
      {"app", "Good.Type", ".a\"b"},
      {"a<b", "Good.Type", ".x"},
      {"a>b", "Good.Type", ".x"},
      {"a\"b", "Good.Type", ".x"},
      {"a%1", "Good.Type", ".x"},
      {"a\tb", "Good.Type", ".x"},
      {"..\\..\\Windows\\x", "Good.Type", ".x"},
  };
  const RegistryTree before = SnapshotRegistry();
  const FileTree files = SnapshotFiles();
  for (const Case& c : cases) {
    auto app = MakeApp(c.inName, IconText('A').c_str(), {{c.typeName, c.extensions}});
    EXPECT_EQ(RegisterAppFileTypes(app.get()), 1) << c.inName << " " << c.typeName;
    EXPECT_FALSE(classKeyExists("Good.Type")) << c.inName;
  }
  EXPECT_EQ(RestoreFileTypes(), 0);
  std::set<std::string> changed = differences(before, SnapshotRegistry());
  EXPECT_TRUE(changed.empty()) << *changed.begin();
  // The icon file of the application with a good name is written first, in
  // the agent's own cache folder.
  FileTree after = SnapshotFiles();
  after.erase(cacheFolder + "\\app.ico");
  EXPECT_EQ(after, files);
}

TEST_F(FileTypesTest, CopyRegKeyTreeMovesWholeValuesAndKeepsTheSourceWhenTheCopyFails) {
  EXPECT_EQ(
      CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_LOCAL_MACHINE, kPdfClassId, "Software\\Moved"),
      1);
  EXPECT_FALSE(classKeyExists(kPdfClassId));
  const auto large = GetRaw(ce::HKEY_LOCAL_MACHINE, u"Software\\Moved", "Settings");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->second.size(), 700u);
  EXPECT_EQ(large->second[699], static_cast<uint8_t>(699 * 7));
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, u"Software\\Moved\\InprocServer32", ""),
            "pdfview.dll");

  // A destination that cannot be made: the source stays whole.
  const RegistryTree before = SnapshotRegistry();
  const std::string tooLong = "Software\\" + std::string(300, 'k');
  EXPECT_EQ(CopyRegKeyTree(ce::HKEY_LOCAL_MACHINE, ce::HKEY_LOCAL_MACHINE, "Software\\Moved",
                           tooLong.c_str()),
            0);
  EXPECT_EQ(SnapshotRegistry(), before);
  EXPECT_EQ(CopyRegKeyTree(ce::HKEY_LOCAL_MACHINE, ce::HKEY_LOCAL_MACHINE, "Software\\Missing",
                           "Software\\Elsewhere"),
            0);
  EXPECT_EQ(CopyRegKeyTree(ce::HKEY_LOCAL_MACHINE, ce::HKEY_LOCAL_MACHINE, "", "x"), 0);
  EXPECT_EQ(CopyRegKeyTree(nullptr, ce::HKEY_LOCAL_MACHINE, "Software", "x"), 0);
}

TEST_F(FileTypesTest, CreateKeyStateTellsCreatedFromExisting) {
  EXPECT_EQ(CreateKeyState(ce::HKEY_CLASSES_ROOT, "Brand.New"), kCreateKeyCreated);
  EXPECT_EQ(CreateKeyState(ce::HKEY_CLASSES_ROOT, "Brand.New"), kCreateKeyExisted);
  EXPECT_EQ(CreateKeyState(ce::HKEY_CLASSES_ROOT, ""), kCreateKeyFailed);
}

TEST_F(FileTypesTest, QdagentTypeNamesTheAgentAndTheClassItRegisters) {
  RegisterQdagentFileType();
  EXPECT_EQ(defaultOf(".qdagent"), "DockvaneFile");
  EXPECT_EQ(GetString(ce::HKEY_CLASSES_ROOT, u".qdagent", "Content Type"), "text/xml");
  const auto raw = GetRaw(ce::HKEY_CLASSES_ROOT, u".qdagent", "");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->second.size(), 26u);  // "DockvaneFile" with its terminator
  const auto command = defaultOf("DockvaneFile\\Shell\\open\\command");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->front(), '"');
  EXPECT_EQ(command->substr(command->size() - 6), "\" \"%1\"");
}

// The icon file for a text, built here from the layout.
std::string expectedIcon(const std::vector<uint8_t>& mask, const std::vector<uint8_t>& image) {
  static const uint8_t kHead[] = {0, 0, 1, 0, 1, 0, 32, 32, 16, 0, 0, 0, 0, 0, 0xE8, 2, 0, 0, 22, 0,
                                  0, 0, 40, 0, 0, 0, 32, 0, 0, 0, 64, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0,
                                  0, 0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  // blue, green, red, 0
                                  0, 0, 0, 0, 0, 0, 128, 0, 0, 128, 0, 0, 0, 128, 128, 0, 128, 0, 0,
                                  0, 128, 0, 128, 0, 128, 128, 0, 0, 128, 128, 128, 0, 192, 192,
                                  192, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 0, 255, 0, 0, 0,
                                  255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 0};
  std::string bytes(reinterpret_cast<const char*>(kHead), sizeof kHead);
  for (int row = 31; row >= 0; --row)
    bytes.append(reinterpret_cast<const char*>(image.data()) + row * 16, 16);
  for (int row = 31; row >= 0; --row)
    bytes.append(reinterpret_cast<const char*>(mask.data()) + row * 4, 4);
  return bytes;
}

TEST_F(FileTypesTest, IconFilesByteForByte) {
  // All 'A': every byte 0. A ramp: mask row r holds r, image byte i of row r
  // holds r * 16 + i, each written as two letters.
  std::vector<uint8_t> zeroMask(128), zeroImage(512), rampMask(128), rampImage(512);
  std::string ramp;
  auto letters = [&](uint8_t byte) {
    ramp += static_cast<char>('A' + (byte >> 4));
    ramp += static_cast<char>('A' + (byte & 15));
  };
  for (int i = 0; i < 128; ++i) letters(rampMask[i] = static_cast<uint8_t>(i / 4));
  for (int i = 0; i < 512; ++i)
    letters(rampImage[i] = static_cast<uint8_t>((i / 16) * 16 + i % 16));
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"all A", IconText('A'), expectedIcon(zeroMask, zeroImage)},
      {"ramp", ramp, expectedIcon(rampMask, rampImage)},
      {"empty text decodes to 175", "",
       expectedIcon(std::vector<uint8_t>(128, 175), std::vector<uint8_t>(512, 175))},
  };
  for (const Case& c : cases) {
    const std::string path = cacheFolder + "\\icon.ico";
    EXPECT_EQ(WriteIconFile(c.text.c_str(), path.c_str()), 1) << c.name;
    const auto bytes = ReadDeviceFile(path);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(bytes->size(), 766u) << c.name;
    EXPECT_EQ(*bytes, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kvl::testing
