// The agent's end while its enumeration is under way, with real agent
// processes on a handheld PC against the test portal: "-terminate", a close
// and a forged destroy from another program leave the same files and
// classes behind, and "-terminate" or "-logoff" against a portal that
// trickles its answer end the agent at once, without a message.
#include "entries_device_support.h"

#include <ce/testing/screen.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace agent_device_testing;

// Applications whose entries show in every place the agent cleans: launch
// files and starter copies, menu markers with their types, the desktop
// folder, and a file type the device already has.
std::string appSet() {
  std::string text =
      "<?xml version=\"1.0\"?><TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>";
  for (const char* name : {"Notes", "Sums"}) {
    text += std::string("<AppData><InName>") + name + "</InName><FName>" + name +
            "</FName><ClientType>vex30</ClientType><Details><Settings><Folder>Office</Folder>"
            "<AppInStartmenu value=\"true\" root=\"programs\">Apps</AppInStartmenu>"
            "<AppOnDesktop value=\"true\"/><PublisherName>East</PublisherName></Settings>"
            "<Icon>" +
            std::string(1280, 'C') + "</Icon>";
    if (std::string(name) == "Notes")
      text += "<FileType name=\"TextDocument\"><FileExtension>.txt</FileExtension></FileType>";
    text += "</Details></AppData>";
  }
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

// The device's files and classes as the device tool lists them; marker
// names lose their per-enumeration suffix, and the agent's caches (kept for
// working offline) are left out.
std::set<std::string> deviceLines() {
  static const std::regex suffix("qdaapp[0-9a-f]{8}[0-9]+");
  std::set<std::string> out;
  auto take = [&](const std::string& listing, const char* prefix) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.find("\\QDAgent\\AppCache") != std::string::npos ||
          line.find("\\QDAgent\\ResourceCache") != std::string::npos ||
          line.find("\\QDAgent\\ConfigCache") != std::string::npos)
        continue;
      out.insert(prefix + std::regex_replace(line, suffix, "qdaapp*"));
    }
  };
  take(runTool({"list"}).output, "file ");
  take(runTool({"reg", "dump", "HKLM", "Software\\Classes"}).output, "class ");
  return out;
}

std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& line : a)
    if (!b.count(line)) out.push_back(line);
  return out;
}

// Sends as another program does; whether it was answered.
bool sendFromAnotherProgram(ce::HWND window, ce::UINT message) {
  ce::ULONG_PTR result = 0;
  return ce::SendMessageTimeoutW(window, message, 0, 0, ce::SMTO_NORMAL, kBoundMs, &result) != 0;
}

class AgentEndDeviceTest : public ::testing::Test {
 protected:
  AgentEndDeviceTest() {
    ServeEntriesConfiguration(portal_, device_);
    portal_.addFixture("appset.xml", appSet());
    // The device's own text documents, which the first application takes over.
    SetString(ce::HKEY_CLASSES_ROOT, u".txt", "", "txtfile");
  }

  size_t enumerations() const {
    size_t count = 0;
    for (const auto& r : portal_.requests())
      if (r.xml.value_or(r.body).find("RequestAppData") != std::string::npos) ++count;
    return count;
  }

  // Starts the agent and returns once its enumeration waits for the portal's
  // answer, which the rule holds back.
  Started startEnumerating(const std::string& answerRule) {
    portal_.setRules("[{\"path\": \"/Korvel/enum\", \"times\": 1, " + answerRule +
                     ", \"body_file\": \"appset.xml\"}]");
    const size_t seen = enumerations();
    Started agent = device_.start(u"-nodelay");
    EXPECT_TRUE(eventually([&] { return enumerations() > seen; })) << "no enumeration";
    return agent;
  }

  void expectEndedWithZero(const Started& agent, const std::string& name) {
    ASSERT_TRUE(processGone(agent.pid)) << name;
    ce::DWORD code = 99;
    ce::GetExitCodeProcess(agent.process, &code);
    EXPECT_EQ(code, 0u) << name;
  }

  Device device_;
  ::portal::Portal portal_;
};

// The enumeration's answer is held back for as long as the test runs (an
// answer that came before the end would leave the menu entries it made, as
// every end without "cleanupAtExit" does), so each end comes while the agent
// waits for it, however slow the machine; what stays on the device
// afterwards is what "-terminate" leaves. A destroy that another program
// sends is no end at all: the agent goes on, and "-terminate" ends it.
TEST_F(AgentEndDeviceTest, ACloseOrAForgedDestroyDuringAnEnumerationLeavesWhatTerminateLeaves) {
  struct Ending {
    const char* name;
    std::function<void(ce::HWND)> end;
  };
  const Ending kEndings[] = {
      {"-terminate", [&](ce::HWND) { EXPECT_EQ(device_.run(u"-terminate"), 0); }},
      {"a close from another program",
       [&](ce::HWND controller) { EXPECT_TRUE(sendFromAnotherProgram(controller, ce::WM_CLOSE)); }},
      {"a destroy from another program, then -terminate",
       [&](ce::HWND controller) {
         EXPECT_TRUE(sendFromAnotherProgram(controller, ce::WM_DESTROY));
         EXPECT_TRUE(answers(controller)) << "the agent goes on";
         EXPECT_EQ(controllers().size(), 1u);
         EXPECT_EQ(device_.run(u"-terminate"), 0);
       }},
  };
  std::set<std::string> afterTerminate;
  for (const Ending& ending : kEndings) {
    Started agent = startEnumerating("\"delay_ms\": 3600000");
    ce::HWND controller = waitForController().hwnd;
    ending.end(controller);
    expectEndedWithZero(agent, ending.name);
    const std::set<std::string> after = deviceLines();
    if (afterTerminate.empty()) {
      afterTerminate = after;
      continue;
    }
    EXPECT_EQ(minus(after, afterTerminate), std::vector<std::string>{}) << ending.name << ": left";
    EXPECT_EQ(minus(afterTerminate, after), std::vector<std::string>{}) << ending.name << ": taken";
  }
  EXPECT_EQ(enumerations(), 3u);
}

// The portal sends one byte of its answer every 20 s. "-terminate" and
// "-logoff" cancel the enumeration and end the agent at once, telling the
// user nothing about the enumeration they cut short.
TEST_F(AgentEndDeviceTest, TerminateAndLogoffCutATricklingEnumerationShort) {
  constexpr int kEndBoundMs = 20000;
  for (const char16_t* option : {u"-terminate", u"-logoff"}) {
    const std::string name = ce::wideToUtf8(option);
    Started agent = startEnumerating("\"drip_ms\": 20000");
    waitForController();
    EXPECT_EQ(device_.run(option), 0) << name;
    EXPECT_TRUE(ce::kernel::testing::waitForExit(static_cast<pid_t>(agent.pid), kEndBoundMs))
        << name << ": the agent still runs";
    expectEndedWithZero(agent, name);
    EXPECT_EQ(ce::testing::readTranscript().find("Korvel Talvane Error"), std::string::npos)
        << name;
    EXPECT_TRUE(controllers().empty()) << name;
  }
}

// The device's own close action posts WM_CLOSE: during an enumeration whose
// answer trickles it ends the agent as a sent one does, at once and without
// a message.
TEST_F(AgentEndDeviceTest, APostedCloseDuringATricklingEnumerationEndsTheAgent) {
  constexpr int kEndBoundMs = 20000;
  Started agent = startEnumerating("\"drip_ms\": 20000");
  ce::HWND controller = waitForController().hwnd;
  EXPECT_TRUE(ce::PostMessageW(controller, ce::WM_CLOSE, 0, 0));
  EXPECT_TRUE(ce::kernel::testing::waitForExit(static_cast<pid_t>(agent.pid), kEndBoundMs))
      << "the agent still runs";
  expectEndedWithZero(agent, "a posted close");
  EXPECT_EQ(ce::testing::readTranscript().find("Korvel Talvane Error"), std::string::npos);
  EXPECT_TRUE(controllers().empty());
}

}  // namespace
