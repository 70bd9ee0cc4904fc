// A launch end to end on a device made and filled by the device tool: a
// running hubagent is handed a launch file by a second one; the launch asks
// the test portal for the connection file and starts the program associated
// with connection files, which the engine stand-in's first run makes
// seslaunch; seslaunch starts the engine stand-in, whose record shows the
// command line and the connection file it was given. The launcher window of
// terminal devices is checked with a device program that hands the launch
// file to the launch code directly.
#include "standins/device/tests/installed_device.h"
#include "standins/device/tests/tool_run.h"

#include <ce/host/device.h>
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/testing/screen.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include "portal_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using device_tool_testing::eventually;
using device_tool_testing::hasLine;
using device_tool_testing::readLines;

constexpr char16_t kDriver[] = u"\\Program Files\\Korvel\\launchdrv.exe";
constexpr char16_t kHubAgent[] = u"\\Program Files\\Korvel\\hubagent.exe";
constexpr char16_t kAgentKey[] = u"SOFTWARE\\KORVEL\\Program Quadrel Agent";
constexpr int kBoundMs = 60000;

std::string readHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr char kConnectionFile[] =
    "[ApplicationServers]\r\nNotepad=\r\n\r\n[Notepad]\r\nAddress=10.0.0.5\r\n"
    "Username=alice\r\nDomain=CORP\r\nInitialProgram=#Notepad\r\n";

// The message boxes with the agent's error caption, on the whole device.
std::vector<ce::screen::WindowSummary> errorBoxes() {
  std::vector<ce::screen::WindowSummary> found;
  for (const auto& window : ce::screen::listWindows())
    if (window.title == u"Korvel Talvane Error" && window.visible) found.push_back(window);
  return found;
}

bool agentWindowGone() { return ce::FindWindowW(u"KorvelDockvaneSystemTray", nullptr) == nullptr; }

class LaunchDeviceTest : public ::testing::Test {
 protected:
  LaunchDeviceTest() {
    fs::path driver;
    EXPECT_EQ(ce::device::resolvePath(kDriver, driver), ce::ERROR_SUCCESS);
    fs::copy_file(LAUNCH_DRIVER, driver, fs::copy_options::overwrite_existing);
    portal_.addFixture("connection.vex", kConnectionFile);
    portal_.addFixture("protocol.json", R"({"resource": "connection.vex"})");
  }

  // Runs the driver on a launch file of the device to its end; its exit code.
  ce::DWORD launch(const std::string& launchFile) {
    std::u16string line = ce::utf8ToWide(portal_.url("/Citrix/launch.jsp") + " " + launchFile);
    ce::STARTUPINFOW startup{};
    ce::PROCESS_INFORMATION info{};
    if (!ce::CreateProcessW(kDriver, line.data(), nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
      ADD_FAILURE() << "cannot start the driver";
      return 1000;
    }
    EXPECT_EQ(ce::WaitForSingleObject(info.hProcess, kBoundMs), ce::WAIT_OBJECT_0);
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(info.hProcess, &code);
    ce::CloseHandle(info.hThread);
    ce::CloseHandle(info.hProcess);
    return code;
  }

  // A program of the device, started with the line; its process handle.
  ce::HANDLE startProgram(const char16_t* program, const std::u16string& line) {
    std::u16string copy = line;
    ce::STARTUPINFOW startup{};
    ce::PROCESS_INFORMATION info{};
    if (!ce::CreateProcessW(program, copy.data(), nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                            &startup, &info))
      return nullptr;
    ce::CloseHandle(info.hThread);
    return info.hProcess;
  }

  // How many requests the portal had whose body holds the text.
  int requestsWith(const std::string& text) const {
    int n = 0;
    for (const auto& request : portal_.requests())
      if (request.xml.value_or(request.body).find(text) != std::string::npos) ++n;
    return n;
  }

  void setAgentValue(const char* name, const std::string& text) {
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER, kAgentKey, 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
              ce::ERROR_SUCCESS);
    const std::u16string wide = ce::utf8ToWide(text);
    ce::RegSetValueExW(key, ce::utf8ToWide(name).c_str(), 0, ce::REG_SZ,
                       reinterpret_cast<const ce::BYTE*>(wide.c_str()),
                       static_cast<ce::DWORD>((wide.size() + 1) * sizeof(char16_t)));
    ce::RegCloseKey(key);
  }
  std::string agentValue(const char* name) {
    ce::HKEY key = nullptr;
    if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKey, 0, 0, &key) != ce::ERROR_SUCCESS)
      return {};
    char16_t text[1100] = {};
    ce::DWORD size = sizeof text - sizeof(char16_t);
    const ce::LONG result = ce::RegQueryValueExW(key, ce::utf8ToWide(name).c_str(), nullptr,
                                                 nullptr, reinterpret_cast<ce::BYTE*>(text), &size);
    ce::RegCloseKey(key);
    return result == ce::ERROR_SUCCESS ? ce::wideToUtf8(text) : std::string();
  }
  void setAgentDword(const char* name, uint32_t value) {
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER, kAgentKey, 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
              ce::ERROR_SUCCESS);
    ce::RegSetValueExW(key, ce::utf8ToWide(name).c_str(), 0, ce::REG_DWORD,
                       reinterpret_cast<const ce::BYTE*>(&value), sizeof value);
    ce::RegCloseKey(key);
  }

  // Serves a configuration with the logon method (anonymous unless told),
  // the portal's enumeration and launch addresses and the server page of
  // the properties sheet; its own address.
  std::string serveConfiguration(const std::string& logonMethod = "anonymous") {
    const std::string configUrl = portal_.url("/Korvel/QDAgent/config.xml");
    portal_.addFixture("Korvel/QDAgent/config.xml",
                       "<QDAgent_Configuration><ConfigurationFile><Location>" + configUrl +
                           "</Location></ConfigurationFile><Request><Enumeration><Location>" +
                           portal_.url("/Korvel/enum") +
                           "</Location></Enumeration><Resource><Location>" +
                           portal_.url("/Korvel/launch") +
                           "</Location></Resource></Request><Logon><LogonMethod>" + logonMethod +
                           "</LogonMethod></Logon><UserInterface><ServerSettings>true"
                           "</ServerSettings></UserInterface></QDAgent_Configuration>");
    return configUrl;
  }
  std::string serveAnonymousConfiguration() { return serveConfiguration(); }

  void writeDeviceFile(const std::u16string& path, const std::string& text) {
    fs::path host;
    ASSERT_EQ(ce::device::resolvePath(path, host), ce::ERROR_SUCCESS);
    std::ofstream(host, std::ios::binary) << text;
  }

  // The agent switched on for the configuration, an empty application set,
  // and the launch file "\\notepad.qdagent" for it.
  void prepareAgent(const std::string& logonMethod = "anonymous") {
    const std::string configUrl = serveConfiguration(logonMethod);
    portal_.addFixture("appset.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TarnelProtocol version=\"4.1\">"
                       "<ResponseAppData><AppDataSet></AppDataSet></ResponseAppData>"
                       "</TarnelProtocol>");
    portal_.addFixture("protocol.json",
                       logonMethod == "anonymous"
                           ? R"({"resource": "connection.vex", "appdata": "appset.xml"})"
                           : R"({"resource": "connection.vex", "appdata": "appset.xml",)"
                             R"( "users": {"alice": {"password": "pw", "domain": "CORP"}}})");
    setAgentValue("Config URL", configUrl);
    setAgentDword("QDAgent Enabled", 1);
    writeDeviceFile(u"\\notepad.qdagent",
                    "<AppData><InName>Notepad</InName><ClientType>vex30</ClientType></AppData>");
  }

  // A resident agent on the anonymous configuration, logged on with an empty
  // application set, and the launch file "\\notepad.qdagent" for it.
  void startLoggedOnAgent(ce::HANDLE& agent) {
    prepareAgent();
    const int enumerations = requestsWith("RequestAppData");
    agent = startProgram(kHubAgent, u"-nodelay");
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(
        eventually([&] { return requestsWith("RequestAppData") == enumerations + 1; }, kBoundMs))
        << "the agent did not enumerate";
  }

  // Runs a program of the device to its end; its exit code.
  ce::DWORD runProgram(const char16_t* program, const std::u16string& line) {
    ce::HANDLE process = startProgram(program, line);
    if (process == nullptr) return 1000;
    EXPECT_EQ(ce::WaitForSingleObject(process, kBoundMs), ce::WAIT_OBJECT_0);
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(process, &code);
    ce::CloseHandle(process);
    return code;
  }

  // The user's tap on the application's menu entry: QDIcon hands the launch
  // file to hubagent, which ends once it has handed it over.
  void tap(const std::u16string& launchFile = u"\\notepad.qdagent") {
    EXPECT_EQ(runProgram(kHubAgent, launchFile), 0u) << "the tap ends";
  }

  // Whether the engine stand-in was started with a connection file.
  bool engineRan() const {
    for (const auto& [name, lines] : records("gvvexce-"))
      if (hasLine(lines, "file ")) return true;
    return false;
  }

  // Ends the resident agent with "-terminate" and waits for it to be gone.
  void terminate(ce::HANDLE agent) {
    EXPECT_EQ(runProgram(kHubAgent, u"-terminate"), 0u);
    EXPECT_EQ(ce::WaitForSingleObject(agent, kBoundMs), ce::WAIT_OBJECT_0)
        << "the agent still runs";
  }

  fs::path standins() const { return device_.folder() / "standins"; }

  // The records of one kind of stand-in ("gvvexce-", "gvlaunch-"), by file
  // name.
  std::map<std::string, std::vector<std::string>> records(const std::string& kind) const {
    std::map<std::string, std::vector<std::string>> all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(standins(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kind, 0) == 0 && entry.path().extension() == ".log")
        all[name] = readLines(entry.path());
    }
    return all;
  }

  // Runs the option ("-terminate", "-logoff") against the agent: it returns
  // with 0 and the controller window goes.
  void endAgent(const char16_t* option, const std::string& what) {
    ce::HANDLE ending = startProgram(kHubAgent, option);
    ASSERT_NE(ending, nullptr);
    ASSERT_EQ(ce::WaitForSingleObject(ending, kBoundMs), ce::WAIT_OBJECT_0)
        << what << " (the option did not return)";
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(ending, &code);
    EXPECT_EQ(code, 0u) << what;
    ce::CloseHandle(ending);
    ASSERT_TRUE(eventually(agentWindowGone, kBoundMs)) << what;
  }

  // After an end while a message was up or owed: a tap starts a fresh agent
  // that launches; the old agent's message (its text holds `told`) is still
  // up and, once answered, lets that process end; then the fresh agent is
  // ended. An empty `told`: the old agent owes no message and ends by itself.
  void launchAfterAnEnd(ce::HANDLE oldAgent, const std::string& name, const std::string& told) {
    portal_.setRules("[]");
    const int launched = requestsWith("<Resource>Notepad</Resource>");
    tap();
    EXPECT_TRUE(eventually(
        [&] { return requestsWith("<Resource>Notepad</Resource>") == launched + 1; }, kBoundMs))
        << name << ": the tap after the end launched nothing";
    ce::HWND fresh = ce::FindWindowW(u"KorvelDockvaneSystemTray", nullptr);
    ASSERT_NE(fresh, nullptr) << name;
    ce::DWORD freshPid = 0;
    ce::GetWindowThreadProcessId(fresh, &freshPid);
    EXPECT_NE(freshPid, ce::GetProcessId(oldAgent)) << name;
    int toldBoxes = 0;
    for (const auto& box : errorBoxes()) {
      if (box.processId != ce::GetProcessId(oldAgent)) continue;
      ++toldBoxes;
      EXPECT_NE(ce::testing::viewOf(box.hwnd).find(told), std::string::npos)
          << name << ": " << ce::testing::viewOf(box.hwnd);
      EXPECT_EQ(ce::screen::act(box.hwnd, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
    }
    EXPECT_EQ(toldBoxes, told.empty() ? 0 : 1) << name;
    EXPECT_EQ(ce::WaitForSingleObject(oldAgent, kBoundMs), ce::WAIT_OBJECT_0) << name;
    ce::CloseHandle(oldAgent);
    EXPECT_EQ(runProgram(kHubAgent, u"-terminate"), 0u) << name;
    EXPECT_TRUE(ce::kernel::testing::waitForExit(static_cast<pid_t>(freshPid), kBoundMs)) << name;
    EXPECT_TRUE(errorBoxes().empty()) << name;
  }

  // Ends what still runs from its file system (engine windows) when the test
  // is done.
  device_tool_testing::InstalledDevice device_;
  ::portal::Portal portal_;
};

// The agent, running and logged on, is handed a launch file by a second
// hubagent; it asks the portal for the connection file and starts the engine.
TEST_F(LaunchDeviceTest, ALaunchFileHandedToTheAgentStartsTheEngineThroughSeslaunch) {
  ce::HANDLE agent = nullptr;
  ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent));
  ce::HANDLE second = startProgram(kHubAgent, u"\\notepad.qdagent");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ce::WaitForSingleObject(second, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(second);

  // No program was associated with connection files: the engine's first run
  // came first, then the engine through seslaunch with the file.
  std::string setupRecord;
  std::string sessionRecord;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [name, lines] : records("gvvexce-")) {
          if (hasLine(lines, "setup")) setupRecord = name;
          if (hasLine(lines, "file ")) sessionRecord = name;
        }
        return !setupRecord.empty() && !sessionRecord.empty();
      },
      kBoundMs))
      << "the engine stand-in left no record of the launch";
  const auto engines = records("gvvexce-");
  EXPECT_TRUE(hasLine(engines.at(setupRecord), "command /silentsetup"));

  const std::vector<std::string>& session = engines.at(sessionRecord);
  std::string command;
  for (const std::string& line : session)
    if (line.rfind("command ", 0) == 0) command = line.substr(8);
  EXPECT_EQ(command.rfind("/fromseslau /startSCD ", 0), 0u) << command;
  EXPECT_NE(command.find(".VEX\""), std::string::npos) << command;

  const std::string copy =
      readHostFile(standins() / (sessionRecord.substr(0, sessionRecord.size() - 4) + ".vex"));
  EXPECT_EQ(copy.rfind("[Encoding]\r\nInputEncoding=UTF-8\r\n[ApplicationServers]\r\nNotepad=", 0),
            0u)
      << copy;
  EXPECT_NE(copy.find("[Notepad]\r\nAddress=10.0.0.5\r\n"), std::string::npos) << copy;
  for (const char* key : {"startSCD=", "startVFDCD=", "endVFDCD="})
    EXPECT_NE(copy.find(key), std::string::npos) << key << "\n" << copy;

  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 1);
  ce::CloseHandle(agent);
}

// A ".qda" launch file given to hubagent with no agent running: the process
// fetches its configuration, launches and ends. The launch's completion ends
// the process while the request's worker is still leaving; fifty launches
// in a row each end cleanly with exit code 0. Connection files open with
// the stand-in file explorer, which ends at once.
TEST_F(LaunchDeviceTest, FreeStandingLaunchesEndCleanlyEveryTime) {
  const std::string configUrl = serveAnonymousConfiguration();
  setAgentValue("Config URL", configUrl);
  ce::HKEY key = nullptr;
  for (const auto& [path, text] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u".vex", u"vexfile"},
           {u"vexfile\\shell\\open\\command", u"\\Windows\\fexplore.exe %1"}}) {
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, 0, nullptr,
                                  &key, nullptr),
              ce::ERROR_SUCCESS);
    ce::RegSetValueExW(key, nullptr, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(text.c_str()),
                       static_cast<ce::DWORD>((text.size() + 1) * sizeof(char16_t)));
    ce::RegCloseKey(key);
  }
  writeDeviceFile(u"\\notepad.qda",
                  "<AppData><InName>Notepad</InName><ClientType>vex30</ClientType></AppData>");
  constexpr int kLaunches = 50;
  int clean = 0;
  for (int i = 0; i < kLaunches; ++i) {
    ce::HANDLE launch = startProgram(kHubAgent, u"\\notepad.qda");
    ASSERT_NE(launch, nullptr);
    if (ce::WaitForSingleObject(launch, kBoundMs) != ce::WAIT_OBJECT_0) {
      std::string all;
      for (const auto& r : portal_.requests()) all += r.method + " " + r.target + "\n";
      std::ifstream t(device_.folder() / "screen-transcript.txt");
      all += std::string(std::istreambuf_iterator<char>(t), std::istreambuf_iterator<char>());
      FAIL() << i << all;
    }
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(launch, &code);
    ce::CloseHandle(launch);
    EXPECT_EQ(code, 0u) << "launch " << i;
    if (code == 0) ++clean;
  }
  EXPECT_EQ(clean, kLaunches);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), kLaunches);
}

// A resource request the portal refuses goes out once; the second attempt
// follows a fresh enumeration and is the last. That holds for a plain 404
// and for a 404 whose header block cannot be read, which the portal still
// answered and must not be handed twice.
TEST_F(LaunchDeviceTest, ARefusedResourceRequestIsSentOnceBeforeItsSecondAttempt) {
  ce::HANDLE agent = nullptr;
  ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent));

  struct Case {
    const char* name;
    const char* rule;
  };
  const Case kCases[] = {
      {"a 404", R"([{"path": "/Korvel/launch", "status": 404, "body": "gone"}])"},
      {"a 404 with a header line that cannot be read",
       R"([{"path": "/Korvel/launch", "status": 404, "body": "gone",
            "headers": [["X-Note", "line\nbreak"]]}])"},
  };
  for (const Case& c : kCases) {
    portal_.setRules(c.rule);
    const size_t start = portal_.requests().size();
    const int enumerations = requestsWith("RequestAppData");
    ce::HANDLE second = startProgram(kHubAgent, u"\\notepad.qdagent");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ce::WaitForSingleObject(second, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(second);
    // 'R' a resource request, 'E' an enumeration, in arrival order.
    auto arrivals = [&] {
      std::string order;
      const auto requests = portal_.requests();
      for (size_t i = start; i < requests.size(); ++i) {
        const std::string& text = requests[i].xml.value_or(requests[i].body);
        if (text.find("<Resource>Notepad</Resource>") != std::string::npos) order += 'R';
        if (text.find("RequestAppData") != std::string::npos) order += 'E';
      }
      return order;
    };
    // The second attempt's refusal is told to the user, whose tap lets the
    // agent go on.
    ce::HWND box = ce::testing::waitForDialog(u"Korvel Talvane Error", kBoundMs);
    ASSERT_NE(box, nullptr) << c.name << ": " << arrivals();
    EXPECT_NE(ce::testing::viewOf(box).find("Unable to launch application."), std::string::npos)
        << c.name;
    EXPECT_EQ(ce::screen::act(box, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
    // Each launch refreshes the set after its request, and the second attempt
    // enumerates first: three enumerations mean all of it is done.
    ASSERT_TRUE(
        eventually([&] { return requestsWith("RequestAppData") == enumerations + 3; }, kBoundMs))
        << c.name << ": " << arrivals();
    ce::Sleep(500);  // time for a stray repeat to reach the portal
    const std::string order = arrivals();
    EXPECT_EQ(std::count(order.begin(), order.end(), 'R'), 2) << c.name << ": " << order;
    EXPECT_EQ(order.find("RR"), std::string::npos) << c.name << ": " << order;
  }
  ce::CloseHandle(agent);
}

TEST_F(LaunchDeviceTest, OnATerminalDeviceTheEngineIsToldTheLauncherWindowAndReportsToIt) {
  // The launcher publishes its window under the application's connection.
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION launcher{};
  std::u16string line = u"/T=5 \"Demo\"";
  ASSERT_TRUE(ce::CreateProcessW(u"\\Windows\\gvLaunch.exe", line.data(), nullptr, nullptr,
                                 ce::FALSE, 0, nullptr, nullptr, &startup, &launcher));
  ce::CloseHandle(launcher.hThread);
  ce::CloseHandle(launcher.hProcess);
  uint32_t window = 0;
  ASSERT_TRUE(eventually(
      [&] {
        ce::HKEY key = nullptr;
        if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE,
                              u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\"
                              u"Connections\\Demo",
                              0, 0, &key) != ce::ERROR_SUCCESS)
          return false;
        ce::DWORD size = sizeof window;
        const ce::LONG status = ce::RegQueryValueExW(key, u"GVLaunchHwnd", nullptr, nullptr,
                                                     reinterpret_cast<ce::BYTE*>(&window), &size);
        ce::RegCloseKey(key);
        return status == ce::ERROR_SUCCESS;
      },
      kBoundMs));

  // On a terminal device launch files lie in the root folder, named after
  // the application.
  writeDeviceFile(u"\\Demo.qdagent",
                  "<AppData><InName>Demo</InName><ClientType>vex30</ClientType></AppData>");
  EXPECT_EQ(launch("\\Demo.qdagent"), 0u);

  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", window);
  std::string command;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [name, lines] : records("gvvexce-"))
          if (hasLine(lines, "file "))
            for (const std::string& l : lines)
              if (l.rfind("command ", 0) == 0) command = l.substr(8);
        return !command.empty();
      },
      kBoundMs));
  EXPECT_EQ(command.rfind(std::string("/fromseslau /gvLaunchHwnd:") + hex + " /startSCD ", 0), 0u)
      << command;
  EXPECT_EQ(command.find('"'), std::string::npos) << "with a launcher the path is not quoted";

  // seslaunch told the launcher that the connection runs in a new engine.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [name, lines] : records("gvlaunch-"))
          if (hasLine(lines, "notice 0 ")) return true;
        return false;
      },
      kBoundMs));
  for (const auto& [name, lines] : records("gvlaunch-"))
    EXPECT_FALSE(hasLine(lines, "notice 2 ")) << "the launch did not fail";
}

// "-terminate" while a launch's answer is still on its way: the agent stops
// the exchange and ends without waiting for it, and no engine (nor
// seslaunch) starts after its end. The answer comes 3 s late, or a byte
// every 2 s.
TEST_F(LaunchDeviceTest, TerminateDuringALaunchStopsItAndNothingStartsAfterTheEnd) {
  struct Case {
    const char* name;
    const char* rule;
  };
  const Case kCases[] = {
      {"an answer 3 s late",
       R"([{"path": "/Korvel/launch", "delay_ms": 3000, "body_file": "connection.vex"}])"},
      {"an answer that drips",
       R"([{"path": "/Korvel/launch", "drip_ms": 2000, "body_file": "connection.vex"}])"},
  };
  // Well below the 10 s the end of the process waits for a worker.
  constexpr ce::DWORD kEndBoundMs = 6000;
  for (const Case& c : kCases) {
    ce::HANDLE agent = nullptr;
    ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent)) << c.name;
    portal_.setRules(c.rule);
    const int sent = requestsWith("<Resource>Notepad</Resource>");
    tap();
    ASSERT_TRUE(eventually([&] { return requestsWith("<Resource>Notepad</Resource>") == sent + 1; },
                           kBoundMs))
        << c.name;
    ce::HANDLE terminating = startProgram(kHubAgent, u"-terminate");
    ASSERT_NE(terminating, nullptr);
    EXPECT_EQ(ce::WaitForSingleObject(agent, kEndBoundMs), ce::WAIT_OBJECT_0)
        << c.name << ": the agent waited for the answer";
    EXPECT_EQ(ce::WaitForSingleObject(agent, kBoundMs), ce::WAIT_OBJECT_0) << c.name;
    EXPECT_EQ(ce::WaitForSingleObject(terminating, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(terminating);
    ce::CloseHandle(agent);
    // Nothing the agent started outlives it, and it started no engine.
    EXPECT_EQ(device_.running("seslaunch.exe"), std::vector<pid_t>{}) << c.name;
    EXPECT_EQ(device_.running("gvvexce.exe"), std::vector<pid_t>{}) << c.name;
    EXPECT_FALSE(engineRan()) << c.name;
    EXPECT_TRUE(records("gvvexce-").empty()) << c.name << ": not even its first run";
  }
}

// Taps the agent cannot carry out at once are held and carried out once it
// is idle: each launches exactly once.
//
// The resident agent is in its 10 s start delay (no portal asked yet).
TEST_F(LaunchDeviceTest, ATapDuringTheStartDelayLaunchesOnceTheAgentIsReady) {
  prepareAgent();
  ce::HANDLE agent = startProgram(kHubAgent, u"");
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(eventually(
      [] { return ce::FindWindowW(u"KorvelDockvaneSystemTray", nullptr) != nullptr; }, kBoundMs));
  tap();
  ASSERT_TRUE(portal_.requests().empty()) << "the tap came after the start delay";
  EXPECT_TRUE(eventually([&] { return engineRan(); }, kBoundMs)) << "the tap was dropped";
  terminate(agent);
  ce::CloseHandle(agent);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 1);
}

// Four quick taps on different applications with no agent running: the
// first starts the resident agent, the others find it in its start delay.
TEST_F(LaunchDeviceTest, FourQuickTapsWithoutAnAgentEachLaunchOnce) {
  prepareAgent();
  const std::vector<std::string> names = {"Alpha", "Beta", "Gamma", "Delta"};
  std::vector<ce::HANDLE> taps;
  for (const std::string& name : names) {
    const std::u16string file = u"\\" + ce::utf8ToWide(name) + u".qdagent";
    writeDeviceFile(
        file, "<AppData><InName>" + name + "</InName><ClientType>vex30</ClientType></AppData>");
    taps.push_back(startProgram(kHubAgent, file));
  }
  for (ce::HANDLE process : taps) {
    EXPECT_EQ(ce::WaitForSingleObject(process, kBoundMs), ce::WAIT_OBJECT_0);
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    ce::CloseHandle(process);
  }
  auto allSent = [&] {
    for (const std::string& name : names)
      if (requestsWith("<Resource>" + name + "</Resource>") == 0) return false;
    return true;
  };
  EXPECT_TRUE(eventually(allSent, kBoundMs));
  ce::HWND controller = ce::FindWindowW(u"KorvelDockvaneSystemTray", nullptr);
  ASSERT_NE(controller, nullptr);
  ce::DWORD pid = 0;
  ce::GetWindowThreadProcessId(controller, &pid);
  EXPECT_EQ(runProgram(kHubAgent, u"-terminate"), 0u);
  EXPECT_TRUE(ce::kernel::testing::waitForExit(static_cast<pid_t>(pid), kBoundMs));
  for (const std::string& name : names)
    EXPECT_EQ(requestsWith("<Resource>" + name + "</Resource>"), 1) << name;
}

// A tap while an enumeration runs that the portal answers with a credential
// error: the user is told, logs on again, and the tap is launched then.
TEST_F(LaunchDeviceTest, ATapDuringAnEnumerationRefusedForCredentialsLaunchesAfterTheNewLogon) {
  prepareAgent("PROMPT");
  auto logOn = [] {
    ce::HWND dialog = ce::testing::waitForDialogTemplate(101, kBoundMs);
    ASSERT_NE(dialog, nullptr) << "no logon dialog";
    using ce::screen::Action;
    EXPECT_EQ(ce::screen::act(dialog, Action::SetText, 1003, u"alice"), ce::ERROR_SUCCESS);
    EXPECT_EQ(ce::screen::act(dialog, Action::SetText, 1004, u"pw"), ce::ERROR_SUCCESS);
    EXPECT_EQ(ce::screen::act(dialog, Action::SetText, 1005, u"CORP"), ce::ERROR_SUCCESS);
    EXPECT_EQ(ce::screen::act(dialog, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  };
  ce::HANDLE agent = startProgram(kHubAgent, u"-nodelay");
  ASSERT_NE(agent, nullptr);
  logOn();
  ASSERT_TRUE(eventually([&] { return requestsWith("RequestAppData") == 1; }, kBoundMs));

  // The next enumeration's answer: a credential error, 3 s late.
  portal_.setRules(
      R"([{"path": "/Korvel/enum", "times": 1, "delay_ms": 3000, "body": "<?xml version=\"1.0\"?>)"
      R"(<TarnelProtocol version=\"4.1\"><ResponseAppData><ErrorId>failed-credentials</ErrorId>)"
      R"(</ResponseAppData></TarnelProtocol>"}])");
  ce::HANDLE enumerate = startProgram(kHubAgent, u"-enumerate");
  ASSERT_NE(enumerate, nullptr);
  ASSERT_TRUE(eventually([&] { return requestsWith("RequestAppData") == 2; }, kBoundMs));
  tap();
  ce::HWND box = ce::testing::waitForDialog(u"Korvel Talvane Error", kBoundMs);
  ASSERT_NE(box, nullptr) << "the credential error is told";
  EXPECT_EQ(ce::screen::act(box, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  logOn();
  EXPECT_TRUE(eventually([&] { return engineRan(); }, kBoundMs)) << "the tap was dropped";
  EXPECT_EQ(ce::WaitForSingleObject(enumerate, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(enumerate);
  terminate(agent);
  ce::CloseHandle(agent);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 1);
}

// A tap while the properties sheet is open is launched once it closes.
TEST_F(LaunchDeviceTest, ATapWhileThePropertiesSheetIsOpenLaunchesWhenItCloses) {
  ce::HANDLE agent = nullptr;
  ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent));
  ce::HANDLE config = startProgram(kHubAgent, u"-config");
  ASSERT_NE(config, nullptr);
  ce::HWND sheet = ce::testing::waitForDialog(u"Program Quadrel Agent Properties", kBoundMs);
  ASSERT_NE(sheet, nullptr);
  tap();
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 0) << "nothing while the sheet is open";
  EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::WaitForSingleObject(config, kBoundMs), ce::WAIT_OBJECT_0);
  ce::CloseHandle(config);
  EXPECT_TRUE(eventually([&] { return engineRan(); }, kBoundMs)) << "the tap was dropped";
  terminate(agent);
  ce::CloseHandle(agent);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 1);
}

// The agent's end never waits for a person. Each end below is asked for
// while the agent shows or owes the user a message; the asking instance
// returns, the controller window goes at once (the message may stay up in
// the ending process), and a tap made then starts a fresh agent that
// launches.

TEST_F(LaunchDeviceTest, TerminateOrLogoffWithALaunchErrorUpEndsTheAgentAtOnce) {
  for (const char16_t* option : {u"-terminate", u"-logoff"}) {
    const std::string name = ce::wideToUtf8(option);
    ce::HANDLE agent = nullptr;
    ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent)) << name;
    portal_.setRules(R"([{"path": "/Korvel/launch", "times": 1, "status": 500,)"
                     R"( "headers": [["DVErrorId", "AppRemoved"]]}])");
    tap();
    ASSERT_TRUE(eventually([] { return errorBoxes().size() == 1; }, kBoundMs))
        << name << ": no launch error";
    ASSERT_NO_FATAL_FAILURE(endAgent(option, name + ": the window stays while the box is up"));
    ASSERT_NO_FATAL_FAILURE(launchAfterAnEnd(agent, name, "Application no longer available"));
  }
}

// A tap held while an enumeration runs (its answer trickles), then the end:
// the tap that can no longer be carried out is told, and the window does not
// wait for that message to be answered.
TEST_F(LaunchDeviceTest, TerminateOrLogoffWithATapHeldEndsTheAgentAtOnceAndTellsTheTap) {
  for (const char16_t* option : {u"-terminate", u"-logoff"}) {
    const std::string name = ce::wideToUtf8(option);
    ce::HANDLE agent = nullptr;
    ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent)) << name;
    portal_.setRules(R"([{"path": "/Korvel/enum", "times": 1, "drip_ms": 20000,)"
                     R"( "body_file": "appset.xml"}])");
    const int enumerations = requestsWith("RequestAppData");
    const int launched = requestsWith("<Resource>Notepad</Resource>");
    ce::HANDLE enumerate = startProgram(kHubAgent, u"-enumerate");
    ASSERT_NE(enumerate, nullptr);
    ASSERT_TRUE(
        eventually([&] { return requestsWith("RequestAppData") == enumerations + 1; }, kBoundMs));
    tap();
    ASSERT_NO_FATAL_FAILURE(
        endAgent(option, name + ": the window waits for the message about the held tap"));
    EXPECT_TRUE(eventually([] { return errorBoxes().size() == 1; }, kBoundMs))
        << name << ": the held tap is not told";
    EXPECT_EQ(ce::WaitForSingleObject(enumerate, kBoundMs), ce::WAIT_OBJECT_0) << name;
    ce::CloseHandle(enumerate);
    EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), launched) << name << ": launched";
    ASSERT_NO_FATAL_FAILURE(launchAfterAnEnd(agent, name, "Unable to launch application"));
  }
}

// The end while the properties sheet is open, alone or with the
// server-address dialog over it (an address typed and not taken, or one whose
// download is under way): they close as cancelled, the "-config" instance
// returns, nothing typed is stored, and the agent ends with 0 and tells
// nothing.
TEST_F(LaunchDeviceTest, TerminateOrLogoffWithThePropertiesSheetOpenEndsTheAgentAtOnce) {
  enum class Open { Sheet, AddressTyped, AddressDownloading };
  struct Case {
    const char16_t* option;
    Open open;
    const char* name;
  };
  constexpr Case kCases[] = {
      {u"-terminate", Open::Sheet, "-terminate with the sheet"},
      {u"-logoff", Open::Sheet, "-logoff with the sheet"},
      {u"-terminate", Open::AddressDownloading, "-terminate with the address dialog downloading"},
      {u"-logoff", Open::AddressTyped, "-logoff with an address typed"},
  };
  constexpr int kChangeButton = 181;
  constexpr int kAddressEdit = 111;
  const auto downloads = [this] {
    int n = 0;
    for (const auto& request : portal_.requests())
      if (request.target.find("slow.xml") != std::string::npos) ++n;
    return n;
  };
  for (const Case& c : kCases) {
    const std::string name = c.name;
    ce::HANDLE agent = nullptr;
    ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent)) << name;
    const std::string address = agentValue("Config URL");
    ce::HANDLE config = startProgram(kHubAgent, u"-config");
    ASSERT_NE(config, nullptr) << name;
    ce::HWND sheet = ce::testing::waitForDialog(u"Program Quadrel Agent Properties", kBoundMs);
    ASSERT_NE(sheet, nullptr) << name;
    if (c.open != Open::Sheet) {
      EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, kChangeButton),
                ce::ERROR_SUCCESS);
      ce::HWND dialog = ce::testing::waitForDialogTemplate(120, kBoundMs);
      ASSERT_NE(dialog, nullptr) << name;
      // The portal holds the typed address's answer back well past the end.
      portal_.setRules(R"([{"path": "/Korvel/QDAgent/slow.xml", "times": 1,)"
                       R"( "delay_ms": 30000, "status": 404}])");
      EXPECT_EQ(ce::screen::act(dialog, ce::screen::Action::SetText, kAddressEdit,
                                ce::utf8ToWide(portal_.url("/Korvel/QDAgent/slow.xml"))),
                ce::ERROR_SUCCESS);
      if (c.open == Open::AddressDownloading) {
        const int before = downloads();
        EXPECT_EQ(ce::screen::act(dialog, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
        ASSERT_TRUE(eventually([&] { return downloads() == before + 1; }, kBoundMs))
            << name << ": no download";
      }
    }
    ASSERT_NO_FATAL_FAILURE(endAgent(c.option, name + ": the window stays while it is open"));
    EXPECT_EQ(ce::WaitForSingleObject(config, kBoundMs), ce::WAIT_OBJECT_0)
        << name << ": \"-config\" did not return";
    ce::CloseHandle(config);
    ASSERT_EQ(ce::WaitForSingleObject(agent, kBoundMs), ce::WAIT_OBJECT_0)
        << name << ": the agent still runs";
    ce::DWORD code = 1000;
    ce::GetExitCodeProcess(agent, &code);
    EXPECT_EQ(code, 0u) << name;
    EXPECT_EQ(agentValue("Config URL"), address) << name;
    EXPECT_TRUE(errorBoxes().empty()) << name;
    ASSERT_NO_FATAL_FAILURE(launchAfterAnEnd(agent, name, ""));
  }
}

// "-terminate" during the first enumeration of a resident agent that a tap
// started: the tap's instance is released at once and tells the user the
// application was not launched.
TEST_F(LaunchDeviceTest, TerminateDuringAColdStartReleasesTheTapAndTellsIt) {
  prepareAgent();
  portal_.setRules(R"([{"path": "/Korvel/enum", "times": 1, "drip_ms": 20000,)"
                   R"( "body_file": "appset.xml"}])");
  ce::HANDLE tapping = startProgram(kHubAgent, u"\\notepad.qdagent");
  ASSERT_NE(tapping, nullptr);
  ASSERT_TRUE(eventually([&] { return requestsWith("RequestAppData") == 1; }, kBoundMs));
  EXPECT_EQ(runProgram(kHubAgent, u"-terminate"), 0u);
  EXPECT_TRUE(eventually(agentWindowGone, kBoundMs));
  ASSERT_TRUE(eventually([] { return errorBoxes().size() == 1; }, kBoundMs))
      << "the tap's instance still waits for the agent";
  const std::vector<ce::screen::WindowSummary> boxes = errorBoxes();
  EXPECT_EQ(boxes[0].processId, ce::GetProcessId(tapping)) << "told by the tap's own instance";
  EXPECT_NE(ce::testing::viewOf(boxes[0].hwnd).find("Unable to launch application"),
            std::string::npos);
  EXPECT_EQ(ce::screen::act(boxes[0].hwnd, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::WaitForSingleObject(tapping, kBoundMs), ce::WAIT_OBJECT_0);
  ce::DWORD code = 1000;
  ce::GetExitCodeProcess(tapping, &code);
  EXPECT_EQ(code, 0u);
  ce::CloseHandle(tapping);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 0);
}

// More taps than the agent holds while it is busy (here: its properties
// sheet is open): the taps it kept are launched once it is free, while the
// one message about the lost taps is still up; a second such burst raises
// no second message.
TEST_F(LaunchDeviceTest, TapsBeyondWhatIsHeldAreToldOnceWithoutHoldingBackTheKeptOnes) {
  constexpr int kTaps = 17;
  constexpr int kKept = 16;
  ce::HANDLE agent = nullptr;
  ASSERT_NO_FATAL_FAILURE(startLoggedOnAgent(agent));
  for (int burst = 1; burst <= 2; ++burst) {
    ce::HANDLE config = startProgram(kHubAgent, u"-config");
    ASSERT_NE(config, nullptr);
    ce::HWND sheet = ce::testing::waitForDialog(u"Program Quadrel Agent Properties", kBoundMs);
    ASSERT_NE(sheet, nullptr);
    for (int i = 0; i < kTaps; ++i) tap();
    EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
    EXPECT_EQ(ce::WaitForSingleObject(config, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(config);
    EXPECT_TRUE(eventually(
        [&] { return requestsWith("<Resource>Notepad</Resource>") == burst * kKept; }, kBoundMs))
        << "burst " << burst << ": " << requestsWith("<Resource>Notepad</Resource>")
        << " launched, " << errorBoxes().size() << " message boxes up";
    EXPECT_EQ(errorBoxes().size(), 1u) << "burst " << burst;
  }
  const std::vector<ce::screen::WindowSummary> boxes = errorBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(ce::testing::viewOf(boxes[0].hwnd).find("Unable to launch application"),
            std::string::npos);
  EXPECT_EQ(ce::screen::act(boxes[0].hwnd, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  terminate(agent);
  ce::CloseHandle(agent);
  EXPECT_EQ(requestsWith("<Resource>Notepad</Resource>"), 2 * kKept);
}

// The device's close action (a posted WM_CLOSE) while the first logon dialog
// is up, which a configuration completion shows: the dialog ends as
// cancelled and the agent ends with 0, with no message and no window left.
TEST_F(LaunchDeviceTest, APostedCloseDuringTheLogonDialogEndsTheAgent) {
  prepareAgent("PROMPT");
  ce::HANDLE agent = startProgram(kHubAgent, u"-nodelay");
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(ce::testing::waitForDialogTemplate(101, kBoundMs), nullptr) << "no logon dialog";
  ce::HWND controller = ce::FindWindowW(u"KorvelDockvaneSystemTray", nullptr);
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(ce::PostMessageW(controller, ce::WM_CLOSE, 0, 0));
  ASSERT_EQ(ce::WaitForSingleObject(agent, kBoundMs), ce::WAIT_OBJECT_0) << "the agent still runs";
  ce::DWORD code = 1000;
  ce::GetExitCodeProcess(agent, &code);
  EXPECT_EQ(code, 0u);
  ce::CloseHandle(agent);
  EXPECT_TRUE(agentWindowGone());
  EXPECT_TRUE(errorBoxes().empty());
}

}  // namespace
