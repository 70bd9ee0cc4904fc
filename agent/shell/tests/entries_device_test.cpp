// A real agent turning the test portal's application set into entries on a
// device that is not a Pocket PC: exactly the expected files, marker types
// and records; starter copies that are QDIcon with the application's icon;
// tapping a menu entry or a desktop starter copy asks the portal for that
// application's launch; an application the portal drops loses its entries
// on "-enumerate" while the others stay.
#include "entries_device_support.h"

#include "portal_testing.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace {

using namespace agent_device_testing;

constexpr char kData[] = "\\Program Files\\Korvel\\QDAgent\\";
constexpr char kMenu[] = "\\Application Data\\Korvel\\";
constexpr char kDesktop[] = "\\Windows\\Desktop\\";
constexpr char kPrograms[] = "\\Windows\\Start Menu\\Programs\\";

struct App {
  const char* inName;
  const char* fName;
  const char* folder;
  const char* startMenuFolder;  // null: no entry of its own in Programs
  bool onDesktop;
  char iconLetter;
};

constexpr App kMail{"mail", "Mail", "Office", "Comms", true, 'B'};
constexpr App kLedger{"ledger", "Ledger", "Office\\Finance", nullptr, false, 'H'};

std::string appElement(const App& app) {
  return std::string("<AppData><InName>") + app.inName + "</InName><FName>" + app.fName +
         "</FName><ClientType>vex30</ClientType><Details><Settings><Folder>" + app.folder +
         "</Folder><AppInStartmenu value=\"" + (app.startMenuFolder ? "true" : "false") +
         "\" root=\"programs\">" + (app.startMenuFolder ? app.startMenuFolder : "") +
         "</AppInStartmenu><AppOnDesktop value=\"" + (app.onDesktop ? "true" : "false") +
         "\"/><PublisherName>East</PublisherName></Settings><Icon>" +
         std::string(1280, app.iconLetter) + "</Icon></Details></AppData>";
}

std::string appSet(const std::vector<App>& apps) {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (const App& app : apps) text += appElement(app);
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

// Marker suffixes change with every enumeration; names compare without them.
std::string withoutSuffix(const std::string& path) {
  static const std::regex suffix("qdaapp[0-9a-f]{8}[0-9]+");
  return std::regex_replace(path, suffix, "qdaapp*");
}

// The device's files (not folders) as the device tool lists them.
std::set<std::string> deviceFiles() {
  std::set<std::string> files;
  std::istringstream lines(runTool({"list"}).output);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("  \\");
    if (at == std::string::npos || line.find("<dir>") != std::string::npos) continue;
    files.insert(line.substr(at + 2));
  }
  return files;
}

// New files, the portal's caches left out.
std::set<std::string> added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::set<std::string> out;
  for (const std::string& path : now)
    if (!before.count(path) && path.find("\\QDAgent\\AppCache\\") == std::string::npos &&
        path.find("\\QDAgent\\ResourceCache\\") == std::string::npos)
      out.insert(withoutSuffix(path));
  return out;
}

// The registry dump's lines ("[key]" and "name" = value) under the key.
std::set<std::string> registryLines(const char* root, const char* key) {
  std::set<std::string> out;
  std::istringstream lines(runTool({"reg", "dump", root, key}).output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

std::string hostBytes(const Device& device, const std::string& devicePath) {
  std::string relative = devicePath.substr(1);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::ifstream in(device.folder() / "fs" / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EntriesDeviceTest : public ::testing::Test {
 protected:
  EntriesDeviceTest() { ServeEntriesConfiguration(portal_, device_); }

  size_t requestsWith(const std::string& text) const {
    size_t count = 0;
    for (const auto& r : portal_.requests())
      if (r.xml.value_or(r.body).find(text) != std::string::npos) ++count;
    return count;
  }
  // Waits for the portal to have answered `count` application-set requests
  // and the agent to be idle again with the files it made; no box may show.
  void waitForEnumeration(size_t count, const std::set<std::string>& before,
                          const std::set<std::string>& expected) {
    ASSERT_TRUE(eventuallyWithoutBox([&] { return requestsWith("RequestAppData") >= count; }));
    ASSERT_TRUE(eventuallyWithoutBox([&] { return added(before, deviceFiles()) == expected; }))
        << ::testing::PrintToString(added(before, deviceFiles()));
  }

  Device device_;
  ::portal::Portal portal_;
};

TEST_F(EntriesDeviceTest, AnApplicationSetBecomesEntriesThatStartTheirLaunches) {
  portal_.addFixture("appset.xml", appSet({kMail, kLedger}));
  const std::set<std::string> before = deviceFiles();
  const std::set<std::string> menuRegistryBefore = registryLines("HKLM", "Software\\Classes");
  Started agent = device_.start(u"-nodelay");

  const std::string data = kData;
  const std::set<std::string> expected = {
      data + "Mail.exe",
      data + "Mail.qdagent",
      data + "Ledger.exe",
      data + "Ledger.qdagent",
      std::string(kMenu) + "Office\\Mail.qdaapp*",
      std::string(kMenu) + "Office\\Finance\\Ledger.qdaapp*",
      std::string(kPrograms) + "Comms\\Mail.qdaapp*",
      std::string(kDesktop) + "Korvel Apps\\Office\\Mail.exe",
      std::string(kDesktop) + "Korvel Apps\\Office\\Finance\\Ledger.exe",
      std::string(kDesktop) + "Mail.exe",
      std::string(kPrograms) + "Korvel.lnk",
  };
  ASSERT_NO_FATAL_FAILURE(waitForEnumeration(1, before, expected));
  ce::screen::WindowSummary controller = waitForController();
  ASSERT_TRUE(answers(controller.hwnd));
  // After the completion the file explorer shows the agent's folder.
  EXPECT_TRUE(eventually([&] {
    auto lines = device_tool_testing::readLines(device_.folder() / "standins" / "fexplore.log");
    return std::find(lines.begin(), lines.end(), "\\Application Data\\Korvel") != lines.end();
  }));

  // Launch files hold the application's element as the portal sent it.
  EXPECT_EQ(hostBytes(device_, data + "Mail.qdagent"), appElement(kMail));
  EXPECT_EQ(hostBytes(device_, data + "Ledger.qdagent"), appElement(kLedger));

  // Starter copies: the installed QDIcon, its icon images replaced.
  const std::string qdicon = hostBytes(device_, "\\Program Files\\Korvel\\QDIcon.exe");
  const std::string mail = hostBytes(device_, data + "Mail.exe");
  const std::string ledger = hostBytes(device_, data + "Ledger.exe");
  ASSERT_EQ(mail.size(), qdicon.size());
  ASSERT_EQ(ledger.size(), qdicon.size());
  EXPECT_NE(mail, qdicon);
  EXPECT_NE(mail, ledger);
  size_t differing = 0;
  for (size_t i = 0; i < qdicon.size(); ++i) differing += mail[i] != qdicon[i];
  EXPECT_LE(differing, 640u + 192u) << "only the two images' pixel data differ";
  EXPECT_EQ(hostBytes(device_, std::string(kDesktop) + "Mail.exe"), mail);

  // Marker types: one per marker, opened with QDIcon; starter records.
  std::vector<std::string> markers;
  for (const std::string& path : deviceFiles())
    if (path.find(".qdaapp") != std::string::npos) markers.push_back(path);
  ASSERT_EQ(markers.size(), 3u);
  const std::set<std::string> classes = registryLines("HKLM", "Software\\Classes");
  std::set<std::string> newClasses;
  for (const std::string& line : classes)
    if (!menuRegistryBefore.count(line)) newClasses.insert(withoutSuffix(line));
  // The agent's own launch-file type, then the marker types.
  const std::set<std::string> expectedClasses = {
      "[HKLM\\Software\\Classes\\.qdagent]",
      "\"Content Type\" = REG_SZ \"text/xml\"",
      "@ = REG_SZ \"DockvaneFile\"",
      "[HKLM\\Software\\Classes\\DockvaneFile]",
      "[HKLM\\Software\\Classes\\DockvaneFile\\Shell]",
      "[HKLM\\Software\\Classes\\DockvaneFile\\Shell\\open]",
      "[HKLM\\Software\\Classes\\DockvaneFile\\Shell\\open\\command]",
      "@ = REG_SZ \"\"\\Program Files\\Korvel\\hubagent.exe\" \"%1\"\"",
      "[HKLM\\Software\\Classes\\.qdaapp*]",
      "@ = REG_SZ \"qdaapp*file\"",
      "\"Content Type\" = REG_SZ \"text/plain\"",
      "[HKLM\\Software\\Classes\\qdaapp*file]",
      "[HKLM\\Software\\Classes\\qdaapp*file\\DefaultIcon]",
      "@ = REG_SZ \"" + data + "Mail.exe,0\"",
      "@ = REG_SZ \"" + data + "Ledger.exe,0\"",
      "[HKLM\\Software\\Classes\\qdaapp*file\\Shell]",
      "[HKLM\\Software\\Classes\\qdaapp*file\\Shell\\Open]",
      "[HKLM\\Software\\Classes\\qdaapp*file\\Shell\\Open\\Command]",
      "@ = REG_SZ \"\"\\Program Files\\Korvel\\qdicon.exe\" %1\"",
  };
  EXPECT_EQ(newClasses, expectedClasses);
  std::string records = runTool({"reg", "dump", "HKCU"}).output;
  for (const char* copy : {"Mail.exe", "Ledger.exe"})
    EXPECT_NE(records.find(data + copy), std::string::npos) << copy << "\n" << records;
  EXPECT_NE(records.find(std::string(kDesktop) + "Mail.exe"), std::string::npos) << records;

  // Tapping the Programs marker, then the desktop starter copy: each asks
  // the portal for its application's launch.
  std::string programsMarker;
  for (const std::string& path : markers)
    if (path.rfind(kPrograms, 0) == 0) programsMarker = path;
  ASSERT_EQ(tapWithoutBox(programsMarker), 0);
  ASSERT_TRUE(eventuallyWithoutBox([&] { return requestsWith("QDAgentResourceRequest") >= 1; }));
  // The portal's answer names no connection file and no error: the agent
  // enumerates afresh, rebuilding its entries, before the next tap.
  ASSERT_NO_FATAL_FAILURE(waitForEnumeration(2, before, expected));
  ASSERT_EQ(tapWithoutBox(std::string(kDesktop) + "Mail.exe"), 0);
  ASSERT_TRUE(eventuallyWithoutBox([&] { return requestsWith("QDAgentResourceRequest") >= 2; }));
  for (const auto& r : portal_.requests()) {
    const std::string xml = r.xml.value_or(r.body);
    if (xml.find("QDAgentResourceRequest") != std::string::npos) {
      EXPECT_NE(xml.find("<Resource>mail</Resource>"), std::string::npos) << xml;
    }
  }

  // The portal drops Ledger: "-enumerate" removes its entries only.
  portal_.addFixture("appset.xml", appSet({kMail}));
  const std::set<std::string> mailOnly = {
      data + "Mail.exe",
      data + "Mail.qdagent",
      std::string(kMenu) + "Office\\Mail.qdaapp*",
      std::string(kPrograms) + "Comms\\Mail.qdaapp*",
      std::string(kDesktop) + "Korvel Apps\\Office\\Mail.exe",
      std::string(kDesktop) + "Mail.exe",
      std::string(kPrograms) + "Korvel.lnk",
  };
  Started again = device_.start(u"-enumerate");
  ASSERT_NO_FATAL_FAILURE(waitForEnumeration(2, before, mailOnly));
  EXPECT_TRUE(processGone(again.pid));
  EXPECT_EQ(hostBytes(device_, data + "Mail.exe"), mail);
  const std::string after = runTool({"reg", "dump", "HKLM", "Software\\Classes"}).output;
  EXPECT_EQ(after.find("Ledger.exe"), std::string::npos) << after;
  EXPECT_NE(after.find("Mail.exe"), std::string::npos) << after;

  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(agent.pid));
}

}  // namespace
