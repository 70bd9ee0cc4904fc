// seslaunch as it runs on a device: the built programs installed by the
// device tool, seslaunch, the stand-in engine ("GVVexClient" windows) and the
// stand-in launcher each a process of their own. What the stand-ins saw is
// read from their records in <device>/standins.
#include "launchers/seslaunch/seslaunch.h"
#include "standins/device/tests/installed_device.h"
#include "standins/device/tests/tool_run.h"

#include <ce/file.h>
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using device_tool_testing::eventually;
using device_tool_testing::hasLine;
using device_tool_testing::readLines;
using device_tool_testing::runTool;
using device_tool_testing::Started;
using device_tool_testing::ToolRun;

constexpr char16_t kSesLaunch[] = u"\\Program Files\\Korvel\\seslaunch.exe";
constexpr char16_t kEngine[] = u"\\Program Files\\Korvel\\gvvexce.exe";
constexpr char16_t kLauncher[] = u"\\Windows\\gvLaunch.exe";
constexpr int kBoundMs = 30000;

std::string lineAfter(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "<none>";
}

// A connection file of user alice on server Notepad, with extra lines.
std::string connectionFile(const std::string& extra = "") {
  return "[Encoding]\r\nInputEncoding=ISO8859_1\r\n"
         "[ApplicationServers]\r\nNotepad=\r\n"
         "[Notepad]\r\nAddress=10.0.0.5\r\nUsername=alice\r\nDomain=CORP\r\n"
         "InitialProgram=#Notepad\r\nLongCommandLine=notes.txt\r\n" +
         extra;
}

// A device made and filled by the device tool, with a "\temp" folder and
// the programs the test starts; every program of its file system is ended
// when the test is done.
class Device : public device_tool_testing::InstalledDevice {
 public:
  explicit Device(double timeScale)
      : InstalledDevice([timeScale](ce::device::Profile& p) { p.timeScale = timeScale; }) {
    fs::create_directories(this->fs() / "temp");
  }

  fs::path standins() const { return folder() / "standins"; }
  fs::path host(const std::string& name) const { return fs() / "temp" / name; }

  // Writes "\temp\<name>" and returns its device path.
  std::u16string file(const std::string& name, const std::string& text) {
    std::ofstream(host(name), std::ios::binary) << text;
    return ce::utf8ToWide("\\temp\\" + name);
  }

  std::vector<std::string> engineRecord(ce::DWORD pid) const {
    return readLines(standins() / ("gvvexce-" + std::to_string(pid) + ".log"));
  }

  // An engine session of the stand-in on a connection file, once its window
  // is up.
  ce::DWORD startEngine(const std::string& name, const std::string& text) {
    Started engine = start(kEngine, file(name, text));
    EXPECT_TRUE(eventually([&] { return hasLine(engineRecord(engine.pid), "window "); }))
        << "engine " << name << " shows no window";
    return engine.pid;
  }

  // The stand-in launcher for application "Demo": its window as it wrote it
  // under the application's terminal connection.
  uint32_t startLauncher() {
    launcher_ = start(kLauncher, u"/T=5 \"Demo\"").pid;
    uint32_t window = 0;
    EXPECT_TRUE(eventually([&] {
      ce::HKEY key = nullptr;
      if (ce::RegOpenKeyExW(
              ce::HKEY_LOCAL_MACHINE,
              u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections\\Demo", 0, 0,
              &key) != ce::ERROR_SUCCESS)
        return false;
      ce::DWORD size = sizeof window;
      ce::LONG status = ce::RegQueryValueExW(key, u"GVLaunchHwnd", nullptr, nullptr,
                                             reinterpret_cast<ce::BYTE*>(&window), &size);
      ce::RegCloseKey(key);
      return status == ce::ERROR_SUCCESS;
    }));
    return window;
  }

  std::vector<std::string> notices() const {
    std::vector<std::string> found;
    for (const auto& line :
         readLines(standins() / ("gvlaunch-" + std::to_string(launcher_) + ".log")))
      if (line.rfind("notice ", 0) == 0) found.push_back(line.substr(7));
    return found;
  }

  bool waitForNotices(size_t count) {
    return eventually([&] { return notices().size() >= count; });
  }

  // Every engine record on the device, by process id.
  std::map<ce::DWORD, std::vector<std::string>> engines() const {
    std::map<ce::DWORD, std::vector<std::string>> all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(standins(), ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("gvvexce-", 0) != 0 || entry.path().extension() != ".log") continue;
      all[static_cast<ce::DWORD>(std::stoul(name.substr(8)))] = readLines(entry.path());
    }
    return all;
  }

 private:
  ce::DWORD launcher_ = 0;
};

std::string hexWindow(uint32_t window) {
  std::ostringstream out;
  out << std::hex << window;
  return out.str();
}

// One running session whose connection file holds `session`, the launcher,
// and seslaunch handed "\temp\wanted.vex" holding `wanted`: the session's
// process id.
ce::DWORD offerToOneSession(Device& device, const std::string& session, const std::string& wanted) {
  uint32_t launcher = device.startLauncher();
  ce::DWORD running = device.startEngine("running.vex", connectionFile(session));
  std::u16string path = device.file("wanted.vex", connectionFile(wanted));
  device.start(kSesLaunch, u"/gvLaunchHwnd:" + ce::utf8ToWide(hexWindow(launcher)) + u" " + path);
  return running;
}

// "0 <pid> from <sender>" -> pid, or 0.
ce::DWORD newEngineIn(const std::string& notice) {
  if (notice.rfind("0 ", 0) != 0) return 0;
  return static_cast<ce::DWORD>(std::stoul(notice.substr(2)));
}

TEST(SesLaunchDeviceTest, ASecondInstanceForwardsItsLineAndAnEmptyLineClosesTheFirst) {
  Device device(1.0);
  uint32_t launcher = device.startLauncher();
  ASSERT_NE(launcher, 0u);
  std::u16string first = device.file("first.vex", connectionFile());
  std::string options = "/gvLaunchHwnd:" + hexWindow(launcher) + " /startSCD:1288000000100 ";

  Started seslaunch =
      device.start(kSesLaunch, u"/T=1288000000050 " + ce::utf8ToWide(options) + first);
  ASSERT_TRUE(device.waitForNotices(1));
  ce::HWND window = ce::FindWindowW(seslaunch::kSesLauClass, seslaunch::kSesLauWindow);
  ASSERT_NE(window, nullptr);
  ce::DWORD windowPid = 0;
  ce::GetWindowThreadProcessId(window, &windowPid);
  EXPECT_EQ(windowPid, seslaunch.pid);

  // No session ran: a new engine, told the line without the time token.
  std::string notice = device.notices()[0];
  ce::DWORD engine = newEngineIn(notice);
  ASSERT_NE(engine, 0u) << notice;
  EXPECT_NE(notice.find(" from " + std::to_string(seslaunch.pid)), std::string::npos) << notice;
  ASSERT_TRUE(eventually([&] { return hasLine(device.engineRecord(engine), "window "); }));
  std::vector<std::string> record = device.engineRecord(engine);
  EXPECT_EQ(lineAfter(record, "command "), "/fromseslau " + options + "\\temp\\first.vex");
  EXPECT_EQ(lineAfter(record, "vexfile "), "0 server Notepad");
  EXPECT_FALSE(hasLine(record, "query ")) << "nothing to share with yet";

  // A second instance hands its line over and ends; the first starts the
  // engine (the connection forbids sharing with the running one).
  std::u16string second =
      device.file("second.vex", connectionFile("SLXDisableSessionSharing=on\r\n"));
  Started forwarding = device.start(
      kSesLaunch, u"/gvLaunchHwnd:" + ce::utf8ToWide(hexWindow(launcher)) + u" " + second, false);
  EXPECT_EQ(ce::WaitForSingleObject(forwarding.process, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(forwarding.process);
  ASSERT_TRUE(device.waitForNotices(2));
  notice = device.notices()[1];
  ce::DWORD secondEngine = newEngineIn(notice);
  ASSERT_NE(secondEngine, 0u) << notice;
  EXPECT_NE(notice.find(" from " + std::to_string(seslaunch.pid)), std::string::npos)
      << "the first instance did the work: " << notice;
  ASSERT_TRUE(eventually([&] { return hasLine(device.engineRecord(secondEngine), "command "); }));
  EXPECT_EQ(lineAfter(device.engineRecord(secondEngine), "command "),
            "/fromseslau /gvLaunchHwnd:" + hexWindow(launcher) + " \\temp\\second.vex");
  EXPECT_TRUE(hasLine(device.engineRecord(engine), "query "))
      << "the running session was asked first";
  EXPECT_EQ(ce::FindWindowW(seslaunch::kSesLauClass, seslaunch::kSesLauWindow), window);

  // An instance with nothing to do (the time token alone) closes the first.
  Started closing = device.start(kSesLaunch, u"/T=77", false);
  EXPECT_EQ(ce::WaitForSingleObject(closing.process, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(closing.process);
  EXPECT_EQ(ce::WaitForSingleObject(seslaunch.process, kBoundMs), ce::WAIT_OBJECT_0);
  EXPECT_EQ(ce::FindWindowW(seslaunch::kSesLauClass, seslaunch::kSesLauWindow), nullptr);

  // With no first instance, an empty line starts nothing and ends.
  Started alone = device.start(kSesLaunch, u"", false);
  EXPECT_EQ(ce::WaitForSingleObject(alone.process, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(alone.process);
  EXPECT_EQ(ce::FindWindowW(seslaunch::kSesLauClass, seslaunch::kSesLauWindow), nullptr);
  EXPECT_EQ(device.engines().size(), 2u);
}

// Decodes the timing block an engine recorded.
seslaunch::LaunchTimingBlock timingOf(const std::vector<std::string>& record) {
  seslaunch::LaunchTimingBlock block{};
  std::string hex = lineAfter(record, "timing ");
  if (hex.size() != 2 * sizeof block) return block;
  auto* bytes = reinterpret_cast<uint8_t*>(&block);
  for (size_t i = 0; i < sizeof block; ++i)
    bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return block;
}

TEST(SesLaunchDeviceTest, TheFirstSessionToAcceptTakesTheConnection) {
  Device device(1.0);
  uint32_t launcher = device.startLauncher();
  std::string accepting = connectionFile("StandInShare=accept\r\nStandInValue=0x5150\r\n");
  ce::DWORD one = device.startEngine("one.vex", accepting + "StandInEngineValue=0x1111\r\n");
  ce::DWORD two = device.startEngine("two.vex", accepting + "StandInEngineValue=0x2222\r\n");

  std::u16string wanted =
      device.file("wanted.vex", connectionFile("startVFDCD=1288000000001\r\nRECD=120\r\n"));
  device.start(kSesLaunch, u"/gvLaunchHwnd:" + ce::utf8ToWide(hexWindow(launcher)) +
                               u" /startSCD:1288000000100 /gvvexStartSCD:1288000000200 " + wanted);
  ASSERT_TRUE(device.waitForNotices(2));

  std::vector<std::string> first = device.engineRecord(one);
  std::vector<std::string> second = device.engineRecord(two);
  ASSERT_NE(hasLine(first, "share "), hasLine(second, "share ")) << "exactly one was asked";
  bool oneTook = hasLine(first, "share ");
  const std::vector<std::string>& taker = oneTook ? first : second;
  const std::vector<std::string>& other = oneTook ? second : first;
  EXPECT_FALSE(hasLine(other, "query ")) << "the enumeration stopped at the acceptance";
  EXPECT_EQ(lineAfter(taker, "share "), "#Notepad|notes.txt");

  std::vector<std::string> notices = device.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].substr(0, notices[0].find(" from")),
            oneTook ? "0 " + std::to_string(0x1111) : "0 " + std::to_string(0x2222));
  EXPECT_EQ(notices[1].substr(0, notices[1].find(" from")), "1 " + lineAfter(taker, "window "));

  ASSERT_TRUE(
      eventually([&] { return hasLine(device.engineRecord(oneTook ? one : two), "timing "); }));
  seslaunch::LaunchTimingBlock timing = timingOf(device.engineRecord(oneTook ? one : two));
  EXPECT_EQ(timing.shareAttempted, 1u);
  EXPECT_GE(timing.shareMsPlusOne, 1u);
  EXPECT_GT(timing.beforeShare, 0u);
  EXPECT_GE(timing.afterShare, timing.beforeShare);
  EXPECT_EQ(timing.shareMsPlusOne,
            static_cast<uint32_t>(timing.afterShare - timing.beforeShare) + 1);
  EXPECT_EQ(timing.startSCD, 1288000000100ull);
  EXPECT_EQ(timing.gvvexStartSCD, 1288000000200ull);
  EXPECT_EQ(timing.startVFDCD, 1288000000001ull);
  EXPECT_EQ(timing.stepsPlusOne[3], 121u);
  EXPECT_STREQ(timing.marker, "QD");

  EXPECT_EQ(device.engines().size(), 2u) << "no new engine";
  EXPECT_TRUE(fs::exists(device.host("wanted.vex"))) << "the file does not ask to be deleted";
}

TEST(SesLaunchDeviceTest, RefusalOrSilenceStartsANewEngine) {
  struct Case {
    const char* name;
    const char* script;
    bool shareAsked;
    double timeScale;  // fast enough that a 20-second wait passes in a moment
  };
  const Case kCases[] = {
      {"refused", "StandInShare=refuse\r\n", true, 1.0},
      {"no settings in time", "StandInQuery=silent\r\n", false, 0.02},
      {"no share answer in time", "StandInShare=silent\r\n", true, 0.1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Device device(c.timeScale);
    ce::DWORD running = offerToOneSession(device, c.script, "RemoveVEXFile=on\r\n");
    ASSERT_TRUE(device.waitForNotices(1));
    ce::DWORD engine = newEngineIn(device.notices()[0]);
    ASSERT_NE(engine, 0u) << device.notices()[0];
    EXPECT_NE(engine, running);
    ASSERT_TRUE(eventually([&] { return hasLine(device.engineRecord(engine), "command "); }));
    EXPECT_EQ(lineAfter(device.engineRecord(engine), "command ").rfind("/fromseslau ", 0), 0u);
    std::vector<std::string> asked = device.engineRecord(running);
    EXPECT_TRUE(hasLine(asked, "query "));
    EXPECT_EQ(hasLine(asked, "share "), c.shareAsked);
    EXPECT_FALSE(hasLine(asked, "timing "));
    EXPECT_TRUE(fs::exists(device.host("wanted.vex"))) << "the new engine reads the file";
  }
}

TEST(SesLaunchDeviceTest, AnAnswerFromAThirdProcessIsIgnored) {
  struct Case {
    const char* name;
    const char* script;  // the third process answers first, sharably; the session then refuses
  };
  const Case kCases[] = {
      {"settings", "StandInQuery=foreign\r\n"},
      {"share", "StandInShare=foreign\r\nStandInValue=0x5150\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Device device(1.0);
    ce::DWORD running = offerToOneSession(device, c.script, "RemoveVEXFile=on\r\n");
    ASSERT_TRUE(device.waitForNotices(1));
    std::string forged = std::string("forged ") + c.name + " from ";
    EXPECT_TRUE(hasLine(device.engineRecord(running), forged)) << "the third process answered";
    ce::DWORD engine = newEngineIn(device.notices()[0]);
    EXPECT_NE(engine, 0u) << device.notices()[0];
    EXPECT_NE(engine, running);
    EXPECT_EQ(device.notices().size(), 1u);
    EXPECT_FALSE(hasLine(device.engineRecord(running), "timing "));
    EXPECT_TRUE(fs::exists(device.host("wanted.vex")));
  }
}

TEST(SesLaunchDeviceTest, TheConnectionFileIsDeletedOnlyWhenItSaysSo) {
  struct Case {
    const char* name;
    const char* wanted;
    const char* session;
    bool shared;
    bool deleted;
  };
  const Case kCases[] = {
      {"RemoveVEXFile on, shared", "RemoveVEXFile=On\r\n", "", true, true},
      {"TempVexFile yes, shared", "TempVexFile=yes\r\n", "", true, true},
      {"neither, shared", "RemoveVEXFile=off\r\nTempVexFile=0\r\n", "", true, false},
      {"RemoveVEXFile on, new engine", "RemoveVEXFile=On\r\n", "StandInShare=refuse\r\n", false,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Device device(1.0);
    ce::DWORD running = offerToOneSession(device, c.session, c.wanted);
    ASSERT_TRUE(device.waitForNotices(c.shared ? 2 : 1));
    // Closing waits for the running job, so afterwards the job is done.
    Started closing = device.start(kSesLaunch, u"", false);
    EXPECT_EQ(ce::WaitForSingleObject(closing.process, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(closing.process);
    EXPECT_EQ(ce::FindWindowW(seslaunch::kSesLauClass, seslaunch::kSesLauWindow), nullptr);
    EXPECT_EQ(hasLine(device.engineRecord(running), "timing "), c.shared);
    EXPECT_EQ(fs::exists(device.host("wanted.vex")), !c.deleted);
    // A new engine writes its record once it runs, which may be after the close.
    size_t engines = c.shared ? 1u : 2u;
    EXPECT_TRUE(eventually([&] { return device.engines().size() == engines; }))
        << device.engines().size();
  }
}

TEST(SesLaunchDeviceTest, ClosingWaitsForTheRunningJob) {
  // The running session never answers, so the job waits out its 20 seconds
  // (two at this clock) while a later instance asks the first to close.
  Device device(0.1);
  ce::DWORD running = offerToOneSession(device, "StandInQuery=silent\r\n", "");
  ASSERT_TRUE(eventually([&] { return hasLine(device.engineRecord(running), "query "); }));
  Started closing = device.start(kSesLaunch, u"", false);
  EXPECT_EQ(ce::WaitForSingleObject(closing.process, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(closing.process);
  // The close came back only once the job had started the new engine.
  EXPECT_EQ(device.running("gvvexce.exe").size(), 2u);
  EXPECT_TRUE(eventually([&] { return device.running("seslaunch.exe").empty(); }));
}

// The engine parses its connection file with VEXFile, and confstore builds the
// connection's manager and decides whether it may go ahead; selective trust
// without any region's profile on the device denies it, and a file VEXFile
// refuses gets no manager.
TEST(SesLaunchDeviceTest, TheEngineAuthorisesItsConnectionWithTheEngineLibraries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", connectionFile(), {"vexfile 0 server Notepad", "manager 0", "authorise 1"}},
      {"selective-trust",
       connectionFile("EnableClientSelectiveTrust=true\r\n"),
       {"vexfile 0 server Notepad", "manager 0", "authorise 0"}},
      // A file VEXFile refuses gets no manager, so nothing is authorised.
      {"no-servers", "[Notepad]\r\nAddress=10.0.0.5\r\n", {"vexfile 2312"}},
  };
  Device device(1.0);
  for (const Case& c : cases) {
    ce::DWORD engine = device.startEngine(std::string(c.name) + ".vex", c.text);
    std::vector<std::string> steps;
    for (const std::string& line : device.engineRecord(engine))
      if (line.rfind("vexfile", 0) == 0 || line.rfind("manager", 0) == 0 ||
          line.rfind("authorise", 0) == 0 || line.rfind("confstore", 0) == 0)
        steps.push_back(line);
    EXPECT_EQ(steps, c.expected) << c.name;
  }
}

TEST(SesLaunchDeviceTest, EngineSetupRegistersTheFileTypeWithSesLaunch) {
  Device device(1.0);
  Started setup = device.start(kEngine, u"/silentsetup", false);
  ASSERT_EQ(ce::WaitForSingleObject(setup.process, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(setup.process);
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegOpenKeyExW(ce::HKEY_CLASSES_ROOT, u"Korvel.Connection\\Shell\\Open\\Command", 0,
                              0, &key),
            ce::ERROR_SUCCESS);
  char16_t command[300] = {};
  ce::DWORD size = sizeof command - 2;
  EXPECT_EQ(ce::RegQueryValueExW(key, nullptr, nullptr, nullptr,
                                 reinterpret_cast<ce::BYTE*>(command), &size),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
  EXPECT_EQ(ce::wideToUtf8(command), "\"\\Program Files\\Korvel\\seslaunch.exe\" \"%1\"");
}

}  // namespace
