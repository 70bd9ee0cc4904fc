// Folders and safe paths: the special-folder fall-back chain with the shell's
// procedures marked missing, folder names, path helpers, the safety check in
// single- and double-byte code pages, and launch-file paths on a real folder.
#include "agent/runtime/folders.h"

#include "agent/runtime/probes.h"

#include <ce/file.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/user.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <functional>
#include <string>

namespace kvl {
namespace {

// The agent's string-table texts for the folder defaults, registered as the
// test program's own string table.
constexpr ce::StringEntry kFolderStrings[] = {
    {401, 0x0409, u"\\Windows\\Start Menu"}, {402, 0x0409, u"\\Windows\\Start Menu\\Programs"},
    {403, 0x0409, u"\\Windows\\Programs"},   {404, 0x0409, u"\\Windows\\Desktop"},
    {410, 0x0409, u"\\Hard Disk"},           {411, 0x0409, u"\\Hard Disk\\Programs"},
    {412, 0x0409, u"\\Hard Disk\\Desktop"},
};
// std::size keeps the count in step with the array, so a string added above needs no second change
// here.
constexpr ce::ResourceTable kStringTable = {nullptr, 0, kFolderStrings, std::size(kFolderStrings)};

// A device of its own; the shell's procedures can be marked missing.
class FolderDevice {
 public:
  // The adjust callback runs inside the device's construction, after the missing list is filled,
  // so it can add to the profile or override it. The body's reset comes after that, because member
  // initialisers run first: kept answers are dropped once the new device is in place.
  explicit FolderDevice(bool shellMissing,
                        const std::function<void(ce::device::Profile&)>& adjust = {})
      : device_([&](ce::device::Profile& p) {
          if (shellMissing) {
            p.missing.push_back("coredll.dll!SHGetSpecialFolderPath");
            p.missing.push_back("ceshell.dll");
          }
          // Calling an empty std::function throws, and the default argument is one.
          if (adjust) adjust(p);
        }) {
    reset();
  }
  // A destructor's body runs before its members are destroyed, so the kept folders and probe
  // answers are cleared while device_ still exists, and the next test does not inherit them.
  ~FolderDevice() { reset(); }

 private:
  // Folder paths and platform answers outlive a single device, so both are forgotten here, at the
  // start and at the end. The Pocket PC flag goes back to 0 as well, which is why a test that
  // wants it must set it after building its FolderDevice.
  static void reset() {
    ce::module::clearMissingForTest();
    detail::resetFolders();
    detail::resetPlatformProbes();
    SetPocketPcShell(0);
    ce::RegisterModuleResources(ce::GetModuleHandleW(nullptr), &kStringTable);
  }
  ce::testing::TempDevice device_;
};

// Creates the key without values; its presence is all these tests need. ASSERT_EQ leaves only this
// helper, not the test that called it, and it needs a function returning void.
void createKey(ce::HKEY root, const char16_t* path) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

void setShellFolder(const char16_t* name, const std::u16string& value) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"Explorer\\Shell Folders", 0, nullptr, 0,
                                0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  // The registry wants bytes, terminator included: "\My Desktop" has 11 characters, so (11 + 1) *
  // 2 = 24.
  ce::RegSetValueExW(key, name, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(value.c_str()),
                     static_cast<ce::DWORD>((value.size() + 1) * 2));
  ce::RegCloseKey(key);
}

// Returning a std::string copies the text out of the local buffer. The record is passed by
// non-const reference because the path found on the first request is kept for later ones.
std::string folder(SpecialFolderRecord& record) {
  char buffer[260];
  GetSpecialFolder(record, buffer, sizeof buffer);
  return buffer;
}

TEST(FoldersTest, WithoutShellProceduresTheRegistryGivesTheFolders) {
  // The registry values have to be in place before the first folder() call, since that call
  // settles the answer.
  FolderDevice device(true);
  setShellFolder(u"Programs", u"\\My Programs");
  setShellFolder(u"Desktop", u"\\My Desktop");
  EXPECT_EQ(folder(ProgramsFolder()), "\\My Programs");
  EXPECT_EQ(folder(StartMenuFolder()), "\\My Programs");  // both read "Programs"
  EXPECT_EQ(folder(DesktopFolder()), "\\My Desktop");
  // Kept for the process: a later change is not seen.
  setShellFolder(u"Desktop", u"\\Elsewhere");
  EXPECT_EQ(folder(DesktopFolder()), "\\My Desktop");
}

// Writing "Desktop" creates the key but no "Programs" value. The chain stops at a key that opens,
// so the result is empty and not the built-in default that a missing key would give.
TEST(FoldersTest, AnOpenKeyWithoutTheValueLeavesAnEmptyPath) {
  FolderDevice device(true);
  setShellFolder(u"Desktop", u"\\My Desktop");
  EXPECT_EQ(folder(ProgramsFolder()), "");
}

struct DefaultCase {
  const char* name;
  bool wbt, desktopMode, pocketPc;
  const char* startMenu;
  const char* programs;
  const char* desktop;
};

// Each row selects a set of strings from kFolderStrings. Desktop mode is paired with wbt and moves
// all three folders to "\Hard Disk". On the last row the Start Menu and Programs folders are the
// same path, while "pocketpc" puts Programs below the Start Menu.
constexpr DefaultCase kDefaults[] = {
    {"wbt", true, false, false, "\\Windows\\Start Menu", "\\Windows\\Programs",
     "\\Windows\\Desktop"},
    {"wbt-desktop-mode", true, true, false, "\\Hard Disk", "\\Hard Disk\\Programs",
     "\\Hard Disk\\Desktop"},
    {"pocketpc", false, false, true, "\\Windows\\Start Menu", "\\Windows\\Start Menu\\Programs",
     "\\Windows\\Desktop"},
    {"other-platform", false, false, false, "\\Windows\\Programs", "\\Windows\\Programs",
     "\\Windows\\Desktop"},
};

TEST(FoldersTest, WithoutRegistryKeyTheBuiltInDefaultsApply) {
  for (const DefaultCase& c : kDefaults) {
    // Built anew for each row, because its reset forgets the paths kept by the row before. No row
    // creates the "Shell Folders" key, and that absence is what lets the defaults through.
    FolderDevice device(true);
    if (c.wbt)
      createKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX");
    if (c.desktopMode)
      createKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Program Quadrel Agent\\Desktop");
    // Has to follow the FolderDevice, whose constructor sets the flag to 0.
    SetPocketPcShell(c.pocketPc);
    EXPECT_EQ(folder(StartMenuFolder()), c.startMenu) << c.name;
    EXPECT_EQ(folder(ProgramsFolder()), c.programs) << c.name;
    EXPECT_EQ(folder(DesktopFolder()), c.desktop) << c.name;
  }
}

// The registry value is a decoy: if the chain read the registry before asking the shell, the
// result would be "\From Registry". The expected path comes from the device's own procedure, so
// the test does not depend on where a device keeps its programs.
TEST(FoldersTest, TheShellAnswersFirstWhenItHasTheProcedure) {
  FolderDevice device(false);
  setShellFolder(u"Programs", u"\\From Registry");
  ce::HMODULE core = ce::LoadLibraryW(u"\\windows\\coredll.dll");
  using Proc = ce::BOOL (*)(ce::HWND, ce::LPWSTR, int, ce::BOOL);
  auto shellPath = reinterpret_cast<Proc>(ce::GetProcAddressA(core, "SHGetSpecialFolderPath"));
  ASSERT_NE(shellPath, nullptr) << "coredll.dll offers no SHGetSpecialFolderPath";
  char16_t wide[261] = {};
  // Folder number 2 is the one ProgramsFolder() has to match below; the last argument, 0, asks the
  // shell not to create it.
  ASSERT_TRUE(shellPath(nullptr, wide, 2, 0));
  const std::u16string expected = wide;
  // Each char16_t is narrowed to one char, which is right for ASCII paths only.
  EXPECT_EQ(folder(ProgramsFolder()), std::string(expected.begin(), expected.end()));
}

TEST(FoldersTest, FolderByName) {
  FolderDevice device(true);
  setShellFolder(u"Programs", u"\\P");
  setShellFolder(u"Desktop", u"\\D");
  char program[261];
  // The program folder depends on where the test binary runs, so it is read at run time and used
  // as the expected text for the names that lead there.
  GetProgramFolder(program, sizeof program);
  struct Case {
    const char* name;
    std::string expected;
  };
  // Case does not matter ("DeskTop", "PROGRAMS"), and the Start Menu is accepted with or without
  // its blank. It gives "\P" because its path is read from the "Programs" value. "ProgramsX"
  // yields the program folder, whereas "Xyz" writes nothing.
  const Case cases[] = {
      {"AppData", program},  {"Desktop", "\\D"},     {"DeskTop", "\\D"},
      {"Start Menu", "\\P"}, {"StartMenu", "\\P"},   {"Programs", "\\P"},
      {"PROGRAMS", "\\P"},   {"ProgramsX", program}, {"Xyz", "untouched"},
  };
  for (const Case& c : cases) {
    // The preset text shows whether the call wrote at all; an unknown name must leave it standing.
    char buffer[261] = "untouched";
    GetFolderByName(c.name, buffer, sizeof buffer);
    EXPECT_EQ(buffer, c.expected) << c.name;
  }
}

TEST(FoldersTest, AgentFolders) {
  {
    FolderDevice device(true);
    char directory[261], program[261], data[270];
    const int length = GetModuleDirectory(directory);
    EXPECT_GT(length, 0);
    // Guards the index on the next line, which would wrap around for an empty string.
    ASSERT_GT(std::strlen(directory), 0u);
    EXPECT_EQ(directory[std::strlen(directory) - 1], '\\');
    GetProgramFolder(program, sizeof program);
    // The two functions differ by the trailing backslash: the module directory has it, the program
    // folder does not.
    EXPECT_EQ(std::string(program) + "\\", directory);
    // 270 bytes are enough for the longest result: 260 characters of directory, the 8 of
    // "QDAgent\" and the terminator make 269.
    GetAgentDataFolder(data, 0);
    EXPECT_EQ(std::string(data), std::string(directory) + "QDAgent\\");
  }
  {
    FolderDevice device(true);
    createKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX");
    char data[270], directory[261];
    // On this platform without the Desktop key, the data folder is the bare root.
    GetAgentDataFolder(data, 1);
    EXPECT_STREQ(data, "\\");
    createKey(ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Program Quadrel Agent\\Desktop");
    // The platform's answers are kept once asked, so the key just created would go unnoticed
    // without this reset.
    detail::resetPlatformProbes();
    GetModuleDirectory(directory);
    GetAgentDataFolder(data, 1);
    EXPECT_EQ(std::string(data), std::string(directory) + "QDAgent\\");
    // Even in desktop mode the argument 0 still gives the root; it takes both the key and the
    // argument 1 to reach the agent's own folder.
    GetAgentDataFolder(data, 0);
    EXPECT_STREQ(data, "\\");
  }
}

// The helpers edit the text in place and are told no capacity, so a result can be shorter than its
// input but must not be longer.
struct TextCase {
  const char* name;
  void (*apply)(char*);
  const char* input;
  const char* output;
};

// The two strip helpers differ on repeats: the trailing one removes a single backslash, the
// leading one removes the whole run. Trimming takes blanks but leaves tabs.
constexpr TextCase kTexts[] = {
    {"trim-both", TrimSpaces, "  a b  ", "a b"},
    {"trim-blanks-only", TrimSpaces, "    ", ""},
    {"trim-nothing", TrimSpaces, "ab", "ab"},
    {"trim-keeps-tabs", TrimSpaces, "\ta ", "\ta"},
    {"strip-trailing-one", StripTrailingBackslash, "\\a\\\\", "\\a\\"},
    {"strip-trailing-none", StripTrailingBackslash, "\\a", "\\a"},
    {"strip-leading-all", StripLeadingBackslashes, "\\\\\\a\\b", "a\\b"},
};

TEST(FoldersTest, TextHelpers) {
  FolderDevice device(true);
  for (const TextCase& c : kTexts) {
    char buffer[32];
    // The helpers write to their argument, so the literal is copied first; an input has to fit 32
    // bytes with its terminator.
    std::strcpy(buffer, c.input);
    c.apply(buffer);
    EXPECT_STREQ(buffer, c.output) << c.name;
  }
  const char* const list[] = {"one", "Two", "three", nullptr};
  // The result is the base plus the position, compared without regard to case: "three" is at
  // position 2, so 385 + 2 = 387. As 0 means "not found", the base must not be 0.
  EXPECT_EQ(FindStringInList("THREE", list, 385), 387);
  EXPECT_EQ(FindStringInList("one", list, 385), 385);
  EXPECT_EQ(FindStringInList("four", list, 385), 0);
  EXPECT_EQ(FindStringInList("", list, 385), 0);
  const char* const empty[] = {nullptr};
  EXPECT_EQ(FindStringInList("one", empty, 1), 0);
}

// safe: stays inside its starting folder; plain: names no "." or "..".
struct SafeCase {
  const char* path;
  int safe;
  int plain;
};

// Safety is a matter of depth: a name adds one, ".." takes one away, "." and empty components
// change nothing, and the depth must not drop below 0. "a\b\..\..\.." runs 1, 2, 1, 0, -1 and
// fails; "a\.\.." runs 1, 1, 0 and passes. Three dots form an ordinary name, and both slashes
// separate.
constexpr SafeCase kSafePaths[] = {
    {"..\\a", 0, 0},
    {"a\\..\\..", 0, 0},
    {"..", 0, 0},
    {"a\\..\\b", 1, 0},
    {".\\a", 1, 0},
    {"\\a\\b", 1, 1},
    {"/a/b", 1, 1},
    {"a/../../b", 0, 0},
    {"\\..", 0, 0},
    {"\\\\..", 0, 0},
    {"a\\\\..\\..", 0, 0},
    {"a\\.\\..", 1, 0},
    {"...\\..", 1, 0},
    {"", 1, 1},
    {"a\\b\\..\\..\\..", 0, 0},
    {"a..\\..", 1, 0},
    {".", 1, 0},
    {"a\\.", 1, 0},
    {"a/./b", 1, 0},
    {"...", 1, 1},
    {"a..b\\.c\\", 1, 1},
};

TEST(FoldersTest, SafeRelativePaths) {
  FolderDevice device(true);
  for (const SafeCase& c : kSafePaths) {
    // Comparing with 0 on both sides accepts whichever non-zero value the check returns for yes.
    EXPECT_EQ(IsSafeRelativePath(c.path) != 0, c.safe != 0) << c.path;
    EXPECT_EQ(IsPlainRelativePath(c.path) != 0, c.plain != 0) << c.path;
  }
}

TEST(FoldersTest, DoubleByteNamesUnderCodePage932) {
  FolderDevice device(true, [](ce::device::Profile& p) { p.ansiCodePage = 932; });
  // 0x81 0x5C is one character whose trail byte is a backslash: the name
  // "<it>.." is one component, so the path climbs back to where it started.
  EXPECT_NE(IsSafeRelativePath("\x81\x5C..\\.."), 0);
  EXPECT_NE(IsSafeRelativePath("\x95\x5C\\x"), 0);
  // Here a real separator follows the character, so the depth runs 1, 0, -1.
  EXPECT_EQ(IsSafeRelativePath("\x95\x5C\\..\\.."), 0);
  // "<it>." is a name, not the current folder.
  EXPECT_NE(IsPlainRelativePath("\x81\x5C.\\x"), 0);
  // The component between the two real separators is exactly ".", so the path is not plain.
  EXPECT_EQ(IsPlainRelativePath("\x95\x5C\\.\\x"), 0);
  // A lead byte before a byte that is no trail byte is a character of its
  // own: the separator after it is a separator.
  constexpr const char* kClimbing[] = {
      "\x82/../../x", "\x81/../..", "a\\\x9F/../../..", "\xE0/..\\..", "\xFC/../..",
  };
  // In "\x82/../../x" the slash is no trail byte, so the depth runs 1, 0, -1. Were the slash
  // swallowed as half of a character, "\x82/.." would count as a name, the next ".." would only
  // return to 0, and the path would pass.
  for (const char* path : kClimbing) EXPECT_EQ(IsSafeRelativePath(path), 0) << path;
  char path[] = "\\a\\\x95\x5C";
  StripTrailingBackslash(path);
  // The final 0x5C belongs to the character before it; removing it would leave a lone lead byte.
  EXPECT_STREQ(path, "\\a\\\x95\x5C");
}

// The last separator by characters: under code page 932 the byte 0x5C after
// a lead byte is the second half of a character (0x95 0x5C is U+8868), under
// code page 1252 every 0x5C byte is a separator.
TEST(FoldersTest, LastBackslashCountsCharactersOfTheDevicesCodePage) {
  struct Case {
    unsigned codePage;
    const char* path;
    int last;
  };
  // Positions count bytes, though the scan moves by characters. In "\a<95 5C>\b" the bytes 2 and 3
  // are one character and the separator is byte 4. With a blank after 0x95 the separator is again
  // byte 4.
  constexpr Case kCases[] = {
      {932, "\\a\\b", 2},
      {932, "\\a\x95\x5C", 0},
      {932, "\\a\x95\x5C\\b", 4},
      {932, "\\a\x95\x5C\\", 4},
      {932, "\x95\x5C\x95\x5C", -1},
      {932, "\\", 0},
      {932, "", -1},
      // A lead byte before a byte that is no trail byte stands alone.
      {932, "\\a\x95 \\b", 4},
      {1252, "\\a\x95\x5C", 3},
      {1252, "a", -1},
  };
  for (const Case& c : kCases) {
    // The code page belongs to the device's profile, so each case needs its own device.
    FolderDevice device(true, [&c](ce::device::Profile& p) { p.ansiCodePage = c.codePage; });
    EXPECT_EQ(LastBackslash(c.path), c.last) << c.codePage << " " << c.path;
  }
  EXPECT_EQ(LastBackslash(nullptr), -1);
}

TEST(FoldersTest, LaunchFilePaths) {
  FolderDevice device(true);
  char folderOut[400], fileOut[300];
  // The folder and the file name come back in separate buffers, and the name carries no extension.
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Start Menu", "Office", "Word", folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            1);
  EXPECT_STREQ(folderOut, "\\Windows\\Start Menu\\Office");
  EXPECT_STREQ(fileOut, "Word");
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Desktop", "", "Word", folderOut, sizeof folderOut,
                                fileOut, sizeof fileOut),
            1);
  // An empty subfolder adds no separator to the root.
  EXPECT_STREQ(folderOut, "\\Windows\\Desktop");
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Desktop", "..\\..", "Word", folderOut, sizeof folderOut,
                                fileOut, sizeof fileOut),
            0);
  // A null subfolder is accepted, and the file name gets the same check as the subfolder.
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Desktop", nullptr, "..\\Word", folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            0);
  // A result that does not fit its buffer.
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Desktop", nullptr, "Word", folderOut, 5, fileOut,
                                sizeof fileOut),
            0);
}

TEST(FoldersTest, LaunchFileNeverLandsOutsideItsRootUnderCodePage932) {
  FolderDevice device(true, [](ce::device::Profile& p) { p.ansiCodePage = 932; });
  char folderOut[400], fileOut[300];
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Start Menu", "\x82/../../x", "Word", folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            0);
  // The name's depth runs 1, 0, -1, so it is refused like the subfolder above.
  EXPECT_EQ(BuildLaunchFilePath("\\Windows\\Start Menu", nullptr, "\x82/..\\..\\Word", folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            0);
}

TEST(FoldersTest, LongLaunchFilePathsUseApplicationErrorsAndShortNames) {
  FolderDevice device(true);
  const std::string root = "\\Windows\\Start Menu";
  char folderOut[400], fileOut[300];

  // Over 260 with the subfolder, short enough without it.
  const std::string longFolder(230, 'f');
  // The root has 19 characters: 19 + 1 + 230 + 1 + 4 = 255, and the 8 of ".qdagent" bring it to
  // 263. With "\Application Errors" in place of the subfolder the total is 51.
  ASSERT_EQ(BuildLaunchFilePath(root.c_str(), longFolder.c_str(), "Word", folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            1);
  EXPECT_EQ(std::string(folderOut), root + "\\Application Errors");
  EXPECT_STREQ(fileOut, "Word");

  // A name too long even there: "~1", then "~2" once that file exists.
  const std::string longName = "Abcdefghij" + std::string(240, 'x');
  // Even in that folder the name is too long: 38 + 1 + 250 = 289. What remains is its first six
  // characters and a number.
  ASSERT_EQ(BuildLaunchFilePath(root.c_str(), nullptr, longName.c_str(), folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            1);
  EXPECT_STREQ(fileOut, "Abcdef~1");

  // CreateDirectoryW makes one level at a time, so parents come first, and the device may already
  // have them. The last folder must be new, which also shows that building a path does not create
  // it.
  ASSERT_TRUE(ce::CreateDirectoryW(u"\\Windows", nullptr) ||
              ce::GetLastError() == ce::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(ce::CreateDirectoryW(u"\\Windows\\Start Menu", nullptr) ||
              ce::GetLastError() == ce::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(ce::CreateDirectoryW(u"\\Windows\\Start Menu\\Application Errors", nullptr));
  // The name is taken only if the file with its extension exists, so the test creates exactly
  // that; its content does not matter.
  ce::HANDLE h = ce::CreateFileW(u"\\Windows\\Start Menu\\Application Errors\\Abcdef~1.qdagent",
                                 ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, ce::INVALID_HANDLE_VALUE);
  ce::CloseHandle(h);
  ASSERT_EQ(BuildLaunchFilePath(root.c_str(), nullptr, longName.c_str(), folderOut,
                                sizeof folderOut, fileOut, sizeof fileOut),
            1);
  EXPECT_STREQ(fileOut, "Abcdef~2");
}

}  // namespace
}  // namespace kvl
