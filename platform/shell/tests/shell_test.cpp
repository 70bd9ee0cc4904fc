// The device shell: special folders, shortcut files, ShellExecuteEx through
// the registry's file classes, and the recorded input-panel calls.
#include <ce/file.h>
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/shell.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ce {
namespace {

namespace fs = std::filesystem;

// Drives the shell calls on a device folder made anew for each test and checks them from two
// sides: through the calls' own answers and by reading the files they leave on the host. The
// fixture installs a program as \Windows\fexplore.exe whose log gains one line per start, holding
// the parameters it was given. Tests that open documents first register a file class through
// setDefault, then start the request through runAndWait. The log may be read only after that wait,
// since the program runs in a process of its own.
std::string readHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the key's unnamed value, which is where an extension key names its class and a Command
// key holds its command line. A failed ASSERT leaves only this helper, so the calling test still
// goes on.
void setDefault(const std::u16string& key, const std::u16string& value) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &opened, nullptr),
            0);
  // The size is in bytes and includes the terminator: "QDAppFile" has 9 characters, so (9 + 1) * 2
  // = 20 bytes are stored.
  ASSERT_EQ(RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            0);
  RegCloseKey(opened);
}

class ShellTest : public ::testing::Test {
 protected:
  // copy_file throws when its target exists, so this relies on device_ being a new folder for each
  // test.
  void SetUp() override {
    fs::create_directories(device_.fs() / "Windows");
    fs::copy_file(FEXPLORE_PROGRAM, device_.fs() / "Windows" / "fexplore.exe");
    fs::create_directories(device_.fs() / "My Documents");
  }
  std::string explorerLog() { return readHost(device_.folder() / "standins" / "fexplore.log"); }
  // Runs the request and waits for the started program; its exit code.
  DWORD runAndWait(SHELLEXECUTEINFO& info) {
    // Stays 99 when an ASSERT in the other overload returns early, so a caller expecting exit code
    // 0 cannot pass by accident.
    DWORD code = 99;
    runAndWait(info, code);
    return code;
  }
  // Hands the code back through a reference because ASSERT macros need a function that returns
  // void.
  void runAndWait(SHELLEXECUTEINFO& info, DWORD& code) {
    // Without this flag no process handle is handed back to wait on. With it the handle belongs to
    // the caller, hence the CloseHandle at the end.
    info.fMask |= SEE_MASK_NOCLOSEPROCESS;
    ASSERT_TRUE(ShellExecuteEx(&info)) << GetLastError();
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(info.hInstApp), SE_SUCCESS);
    // The exit code is final only once the process has ended; before that GetExitCodeProcess
    // reports it as still active.
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hProcess);
  }
  testing::TempDevice device_;
};

// Asks for each folder both directly and through an item list, and expects the same path from the
// two routes.
TEST_F(ShellTest, SpecialFoldersHaveTheirDevicePaths) {
  struct Case {
    int id;
    const char16_t* path;
  };
  constexpr Case kCases[] = {
      {CSIDL_DESKTOP, u"\\Windows\\Desktop"},
      {CSIDL_PROGRAMS, u"\\Windows\\Start Menu\\Programs"},
      {CSIDL_STARTMENU, u"\\Windows\\Start Menu"},
      {CSIDL_APPDATA, u"\\Application Data"},
  };
  for (const Case& c : kCases) {
    char16_t path[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, c.id, FALSE)) << c.id;
    EXPECT_EQ(std::u16string(path), c.path) << c.id;
    LPITEMIDLIST list = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, c.id, &list), S_OK) << c.id;
    char16_t fromList[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDList(list, fromList)) << c.id;
    EXPECT_EQ(std::u16string(fromList), c.path) << c.id;
  }
  char16_t path[MAX_PATH];
  EXPECT_FALSE(SHGetSpecialFolderPath(nullptr, path, 0x7777, FALSE));
  // Starts as a non-null value, so the null check afterwards proves that the failing call cleared
  // it.
  LPITEMIDLIST list = reinterpret_cast<LPITEMIDLIST>(1);
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x7777, &list), SHELL_E_INVALIDARG);
  EXPECT_EQ(list, nullptr);
  // Asked to, the shell makes the folder.
  EXPECT_EQ(GetFileAttributesW(u"\\Windows\\Start Menu\\Programs"), INVALID_FILE_ATTRIBUTES);
  // The calls in the loop passed FALSE and must not have made this folder. The check for its
  // absence therefore has to come before this call, the first to pass TRUE.
  ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, CSIDL_PROGRAMS, TRUE));
  EXPECT_NE(GetFileAttributesW(u"\\Windows\\Start Menu\\Programs") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// A shortcut is one line of text: the command's length, a '#', then the command, with the target
// in quotes when it holds a space.
TEST_F(ShellTest, ShortcutFilesAreWrittenAndReadAsTheDeviceKeepsThem) {
  char16_t link[] = u"\\My Documents\\Korvel.lnk";
  char16_t target[] = u"\"\\Program Files\\Korvel\\appshelf.exe\"";
  ASSERT_TRUE(SHCreateShortcut(link, target));
  // The count includes the quotes: 34 characters of path and 2 quotes give 36.
  EXPECT_EQ(readHost(device_.fs() / "My Documents" / "Korvel.lnk"),
            "36#\"\\Program Files\\Korvel\\appshelf.exe\"");
  char16_t read[MAX_PATH];
  ASSERT_TRUE(SHGetShortcutTarget(link, read, MAX_PATH));
  EXPECT_EQ(std::u16string(read), target);

  // A count that does not match the command is taken as it is.
  std::ofstream(device_.fs() / "My Documents" / "old.lnk")
      << "01#\"\\Windows\\fexplore.exe\" \\My Documents\r\n";
  // The file just written claims 1 character for a command of 37 and ends in a line break. Reading
  // must yield the whole command without the break.
  shell::Shortcut shortcut;
  ASSERT_EQ(shell::readShortcut(u"\\My Documents\\old.lnk", shortcut), ERROR_SUCCESS);
  EXPECT_EQ(shortcut.target, u"\\Windows\\fexplore.exe");
  EXPECT_EQ(shortcut.arguments, u"\\My Documents");

  ASSERT_EQ(shell::writeShortcut(u"\\My Documents\\args.lnk", {u"\\Windows\\a b.exe", u"-x 1"}),
            ERROR_SUCCESS);
  // The quoted target takes 16 + 2 characters, the space 1 and the arguments 4, which makes 23.
  EXPECT_EQ(readHost(device_.fs() / "My Documents" / "args.lnk"), "23#\"\\Windows\\a b.exe\" -x 1");

  std::ofstream(device_.fs() / "My Documents" / "bad.lnk") << "no count here";
  EXPECT_EQ(shell::readShortcut(u"\\My Documents\\bad.lnk", shortcut), ERROR_BAD_FORMAT);
  EXPECT_FALSE(SHGetShortcutTarget(u"\\My Documents\\bad.lnk", read, MAX_PATH));
  // The buffer still held the target read earlier, so an empty string here shows that the failed
  // call reset it.
  EXPECT_EQ(read[0], u'\0');
  EXPECT_EQ(shell::readShortcut(u"\\My Documents\\missing.lnk", shortcut), ERROR_FILE_NOT_FOUND);
}

TEST_F(ShellTest, OpeningAProgramPassesItsParameters) {
  SHELLEXECUTEINFO info{};
  info.cbSize = 60;  // the device's own count is accepted too
  info.lpFile = u"\\Windows\\fexplore.exe";
  info.lpParameters = u"\\My Documents";
  EXPECT_EQ(runAndWait(info), 0u);
  // The parameters arrive as given: no quotes are added although the path holds a space.
  EXPECT_EQ(explorerLog(), "\\My Documents\n");
}

// Opens a document by full path, one by relative path and a shortcut, all ending in the same
// program. Each start is waited for before the next, which fixes the order of the log lines
// compared at the end.
TEST_F(ShellTest, OpeningAFileRunsItsClassCommandWithThePath) {
  // The lookup takes two steps: the extension's key names a class, and that class's
  // Shell\Open\Command key holds the command line.
  setDefault(u".qdaapp", u"QDAppFile");
  setDefault(u"QDAppFile\\Shell\\Open\\Command", u"\"\\Windows\\fexplore.exe\" %1 -x");
  setDefault(u".noarg", u"NoArgFile");
  setDefault(u"NoArgFile\\Shell\\Open\\Command", u"\\Windows\\fexplore.exe");
  std::ofstream(device_.fs() / "My Documents" / "App One.qdaapp") << "x";
  std::ofstream(device_.fs() / "My Documents" / "two.noarg") << "x";
  SHELLEXECUTEINFO info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = u"\\My Documents\\App One.qdaapp";
  runAndWait(info);
  // Relative to the given folder; without "%1" the path is added quoted.
  SHELLEXECUTEINFO second{};
  second.cbSize = sizeof second;
  // No verb is set here, and the class's Open command is expected to run all the same.
  second.lpFile = u"two.noarg";
  second.lpDirectory = u"\\My Documents";
  runAndWait(second);
  // A shortcut starts its target with its arguments.
  ASSERT_EQ(
      shell::writeShortcut(u"\\My Documents\\go.lnk", {u"\\Windows\\fexplore.exe", u"\\Windows"}),
      ERROR_SUCCESS);
  SHELLEXECUTEINFO third{};
  third.cbSize = sizeof third;
  third.lpFile = u"\\My Documents\\go.lnk";
  runAndWait(third);
  // In the first line %1 was replaced by the bare path, since the command has no quotes around it.
  // The second line has quotes because that command names no place for the path.
  EXPECT_EQ(explorerLog(),
            "\\My Documents\\App One.qdaapp -x\n\"\\My Documents\\two.noarg\"\n\\Windows\n");
}

// A refused request reports its reason twice, as the last error and as a code in hInstApp, and
// each row checks that the two agree.
TEST_F(ShellTest, FailuresSayWhy) {
  setDefault(u".half", u"HalfFile");  // a class without a command
  std::ofstream(device_.fs() / "My Documents" / "a.half") << "x";
  std::ofstream(device_.fs() / "My Documents" / "a.none") << "x";
  struct Case {
    const char* name;
    DWORD size;
    const char16_t* verb;
    const char16_t* file;
    DWORD error;
    UINT_PTR answer;
  };
  // a.none and a.half exist on disk, so those rows fail for their class and not for a missing
  // file. The "print" row names an existing program, which leaves the verb as the cause.
  constexpr Case kCases[] = {
      {"missing file", sizeof(SHELLEXECUTEINFO), nullptr, u"\\My Documents\\gone.txt",
       ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {"no class", sizeof(SHELLEXECUTEINFO), nullptr, u"\\My Documents\\a.none",
       ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"class without command", sizeof(SHELLEXECUTEINFO), nullptr, u"\\My Documents\\a.half",
       ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"other verb", sizeof(SHELLEXECUTEINFO), u"print", u"\\Windows\\fexplore.exe",
       ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"missing program", sizeof(SHELLEXECUTEINFO), nullptr, u"\\Windows\\nothing.exe",
       ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
  };
  for (const Case& c : kCases) {
    SHELLEXECUTEINFO info{};
    info.cbSize = c.size;
    // Asks for a process handle, so the null check below shows that none is given when nothing
    // starts.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = c.verb;
    info.lpFile = c.file;
    EXPECT_FALSE(ShellExecuteEx(&info)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(info.hInstApp), c.answer) << c.name;
    EXPECT_EQ(info.hProcess, nullptr) << c.name;
  }
  SHELLEXECUTEINFO wrongSize{};
  // The file exists and the other fields are zero, so the size is the one thing to refuse.
  wrongSize.cbSize = 12;
  wrongSize.lpFile = u"\\Windows\\fexplore.exe";
  EXPECT_FALSE(ShellExecuteEx(&wrongSize));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ShellTest, InputPanelAndMenuBarCallsAreRecordedAndResolvable) {
  HMODULE ayg = LoadLibraryW(u"\\windows\\aygshell.dll");
  ASSERT_NE(ayg, nullptr);
  auto sip = reinterpret_cast<BOOL (*)(HWND, DWORD)>(GetProcAddressW(ayg, u"SHSipPreference"));
  ASSERT_NE(sip, nullptr);
  // The record may already hold text from earlier calls, so its length is noted and only what is
  // added after it is compared.
  std::string before = shell::recordedCalls();
  EXPECT_TRUE(sip(nullptr, SIP_UP));
  EXPECT_TRUE(SHSipPreference(nullptr, SIP_FORCEDOWN));
  // One call went through the looked-up pointer and one was linked directly. Both must land in the
  // same record, in call order, with SIP_UP written as 0 and SIP_FORCEDOWN as 2.
  EXPECT_EQ(shell::recordedCalls().substr(before.size()), "SHSipPreference 0\nSHSipPreference 2\n");
  HMODULE controls = LoadLibraryW(u"commctrl.dll");
  ASSERT_NE(controls, nullptr);
  // Ordinal 18 must give the very function linked into the test. Both sides become void* because
  // their function types differ.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddressW(controls, MAKEINTRESOURCEW(18))),
            reinterpret_cast<void*>(&PropertySheetW));
  InitCommonControls();
  INITCOMMONCONTROLSEX init{sizeof(INITCOMMONCONTROLSEX), 0xFF};
  EXPECT_TRUE(InitCommonControlsEx(&init));
}

}  // namespace
}  // namespace ce
