// The device tool's "screen" and "tap" commands, run as another shell runs
// them: answering a dialog that a program of the device shows, and opening
// device files through the registry's file classes.
#include "tool_run.h"

#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/testing/screen.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using device_tool_testing::readHost;
using device_tool_testing::runTool;
using device_tool_testing::ToolRun;

// Copies a built host program into the device's \Windows folder under the given name, replacing an
// earlier copy. This copy_file overload throws on failure, so a missing build fails the test here.
void install(const fs::path& device, const char* built, const char* name) {
  fs::create_directories(device / "fs" / "Windows");
  fs::copy_file(built, device / "fs" / "Windows" / name, fs::copy_options::overwrite_existing);
}

// Writes a key's default value, creating the key when it is missing. A failed ASSERT returns from
// this helper alone; the calling test goes on.
void setDefault(ce::HKEY root, const std::u16string& key, const std::u16string& value) {
  ce::HKEY opened = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr,
                                &opened, nullptr),
            0);
  // A null value name selects the default value. The size is in bytes and counts the closing null:
  // "KorvelTestFile" has 14 characters, so (14 + 1) * 2 = 30.
  ASSERT_EQ(ce::RegSetValueExW(opened, nullptr, 0, ce::REG_SZ,
                               reinterpret_cast<const ce::BYTE*>(value.c_str()),
                               static_cast<ce::DWORD>((value.size() + 1) * 2)),
            0);
  ce::RegCloseKey(opened);
}

class ScreenToolTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
};

// The dialog belongs to a helper process and each step is a separate run of the tool, so the
// answers have to cross process borders.
TEST_F(ScreenToolTest, ADialogOfAnotherProcessIsAnsweredAndThePasswordNeverPrinted) {
  ce::kernel::testing::HelperProcess program({"dialog"});
  // Reading the helper's line first keeps the tool from looking for the dialog before the helper
  // has reported it.
  ASSERT_EQ(program.readLine(), "shown");
  ToolRun waited = runTool({"screen", "wait", "Log on"});
  ASSERT_EQ(waited.exitCode, 0) << waited.output;
  ToolRun listed = runTool({"screen", "list"});
  EXPECT_NE(listed.output.find("class \"#32770\" \"Log on\""), std::string::npos) << listed.output;

  std::vector<std::vector<std::string>> answers = {
      {"screen", "set", "Log on", "1003", "alice"},
      {"screen", "set", "Log on", "1004", "hunter2"},
      {"screen", "check", "Log on", "1006"},
  };
  // Gathers the output of the answering runs and of the later "show", so that one search near the
  // end covers them together.
  std::string printed;
  for (const auto& words : answers) {
    ToolRun run = runTool(words);
    EXPECT_EQ(run.exitCode, 0) << words[1] << ": " << run.output;
    printed += run.output;
  }
  ToolRun shown = runTool({"screen", "show", "Log on"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.output.find("edit 1003 \"alice\""), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("edit 1004 password (hidden)"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("check 1006 \"Save password\" checked"), std::string::npos)
      << shown.output;
  printed += shown.output;
  // A control the dialog does not have gives 1, not the 2 of wrong use, and must leave the dialog
  // open for the next press.
  ToolRun wrong = runTool({"screen", "press", "Log on", "999"});
  EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
  ToolRun pressed = runTool({"screen", "press", "Log on", "1"});
  EXPECT_EQ(pressed.exitCode, 0) << pressed.output;

  // The helper prints what it got from the dialog, which proves that the earlier runs reached the
  // real controls. The password belongs in this line, as it is not the tool's output.
  EXPECT_EQ(program.readLine(), "user=alice password=hunter2 saved=1");
  EXPECT_EQ(program.readLine(), "result=1");
  EXPECT_EQ(program.wait() & 0xFFFF, 0);
  EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
  // The transcript has to show the dialog's opening and its closing with button 1, and still leave
  // out the password.
  std::string transcript = ce::testing::readTranscript();
  EXPECT_NE(transcript.find("dialog "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"Log on\" template 101"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("closed \"Log on\" with 1"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("hunter2"), std::string::npos) << transcript;
  ToolRun gone = runTool({"screen", "show", "Log on"});
  EXPECT_EQ(gone.exitCode, 1);
}

// The lookup goes in two steps: ".kvt" names the class "KorvelTestFile", and that class's
// Shell\Open\Command holds the command line, where the path replaces %1.
TEST_F(ScreenToolTest, TappingARegisteredFileStartsItsProgramWithThePath) {
  install(device_.folder(), FEXPLORE_PROGRAM, "fexplore.exe");
  setDefault(ce::HKEY_CLASSES_ROOT, u".kvt", u"KorvelTestFile");
  setDefault(ce::HKEY_CLASSES_ROOT, u"KorvelTestFile\\Shell\\Open\\Command",
             u"\"\\Windows\\fexplore.exe\" \"%1\"");
  fs::create_directories(device_.fs() / "My Documents");
  std::ofstream(device_.fs() / "My Documents" / "a b.kvt") << "x";

  // The folder is typed in lower case, while the log below expects "My Documents": the program
  // gets the name as it is stored.
  ToolRun tapped = runTool({"tap", "\\my documents\\a b.kvt"});
  EXPECT_EQ(tapped.exitCode, 0) << tapped.output;
  EXPECT_NE(tapped.output.find("started process "), std::string::npos) << tapped.output;
  // The tool's output closes when the started program has ended too.
  EXPECT_EQ(readHost(device_.folder() / "standins" / "fexplore.log"),
            "\"\\My Documents\\a b.kvt\"\n");

  // The explorer shows the folder it is given (here none: the root).
  ToolRun explorer = runTool({"tap", "\\Windows\\fexplore.exe"});
  EXPECT_EQ(explorer.exitCode, 0) << explorer.output;
  EXPECT_NE(explorer.output.find("\\\n  My Documents\\\n  Windows\\\n"), std::string::npos)
      << explorer.output;

  // Both failures give 1, but for different reasons: the first file does not exist, the second
  // exists with an extension that has no class.
  ToolRun unknown = runTool({"tap", "\\My Documents\\a b.kvt.unknown"});
  EXPECT_EQ(unknown.exitCode, 1);
  std::ofstream(device_.fs() / "My Documents" / "c.zzz") << "x";
  ToolRun unregistered = runTool({"tap", "\\My Documents\\c.zzz"});
  EXPECT_EQ(unregistered.exitCode, 1);
  EXPECT_NE(unregistered.output.find("no program is registered"), std::string::npos)
      << unregistered.output;
}

// "run" gives the program its words as one command line (a word with a
// blank quoted), and with --wait reports its end and exit code.
TEST_F(ScreenToolTest, RunStartsAProgramWithItsWordsAndWaitsForItsEnd) {
  install(device_.folder(), FEXPLORE_PROGRAM, "fexplore.exe");
  fs::create_directories(device_.fs() / "My Documents");

  ToolRun ran = runTool({"run", "--wait", "30000", "\\Windows\\fexplore.exe", "\\My Documents"});
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_NE(ran.output.find("ended with 0"), std::string::npos) << ran.output;
  // The program's own exit code, 1 for a folder that does not exist, is looked for in the tool's
  // output.
  ToolRun missing = runTool({"run", "--wait", "30000", "\\Windows\\fexplore.exe", "\\None"});
  EXPECT_NE(missing.output.find("ended with 1"), std::string::npos) << missing.output;
  // One line per run, in order: "\My Documents" has a blank and arrives quoted, "\None" arrives
  // bare.
  EXPECT_EQ(readHost(device_.folder() / "standins" / "fexplore.log"),
            "\"\\My Documents\"\n\\None\n");

  // Three wrong uses: no program, a wait that is no number, and a negative wait. The first element
  // spells out its type because the list's element type cannot be deduced from bare braces.
  for (std::vector<std::string> wrong : {std::vector<std::string>{"run"},
                                         {"run", "--wait", "soon", "\\Windows\\fexplore.exe"},
                                         {"run", "--wait", "-5", "\\Windows\\fexplore.exe"}}) {
    EXPECT_EQ(runTool(wrong).exitCode, 2) << wrong.size();
  }
  // A well-formed call for an absent program is a failure (1), not wrong use (2).
  ToolRun absent = runTool({"run", "\\Windows\\absent.exe"});
  EXPECT_EQ(absent.exitCode, 1) << absent.output;
}

// No file class is set up here. The address must arrive as one quoted word with its query intact.
TEST_F(ScreenToolTest, TappingAWebAddressHandsItToTheUrlOpener) {
  install(device_.folder(), URLOPEN_PROGRAM, "urlopen.exe");
  ToolRun tapped = runTool({"tap", "https://portal.example.test/Korvel/app?x=1"});
  EXPECT_EQ(tapped.exitCode, 0) << tapped.output;
  EXPECT_EQ(readHost(device_.folder() / "standins" / "urlopen.log"),
            "\"https://portal.example.test/Korvel/app?x=1\"\n");
}

}  // namespace
