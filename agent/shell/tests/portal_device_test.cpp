// hubagent against the test portal on a device made by the device tool: the
// configuration cycle of a real agent process, its published settings, the
// logon it asks for and the enumeration after it, failover to a backup
// server, every server down (also on a terminal client, where the user may
// type another address), and the starts that end or leave the agent dormant.
// The user answers through the device's screen.
#include "device_support.h"

#include "agent/dialogs/dialogs.h"
#include "agent/dialogs/pages.h"
#include "agent/portal/requests.h"
#include "portal_testing.h"

#include <ce/crypt.h>
#include <ce/text.h>
#include <ce/testing/screen.h>
#include <ce/time.h>

#include <optional>

namespace {

using namespace agent_device_testing;
using kvl::testing::GetDword;
using kvl::testing::GetString;

constexpr char kConfigPath[] = "/Korvel/QDAgent/config.xml";
constexpr char16_t kErrorCaption[] = u"Korvel Talvane Error";

struct Document {
  std::string configUrl;
  std::string enumUrl;
  std::string logonMethod = "PROMPT";
};

// A configuration with every option list the settings user interface shows.
std::string configDocument(const Document& d) {
  return "<QDAgent_Configuration><ConfigurationFile><Location>" + d.configUrl +
         "</Location><Refresh><Poll><Enabled>true</Enabled><Period>2</Period></Poll></Refresh>"
         "</ConfigurationFile><Request><Enumeration><Location>" +
         d.enumUrl +
         "</Location><Refresh><OnApplicationStart>true</OnApplicationStart></Refresh>"
         "</Enumeration><Resource><Location>" +
         d.enumUrl + "</Location></Resource></Request><Logon><LogonMethod>" + d.logonMethod +
         "</LogonMethod><EnableSavePassword>true</EnableSavePassword></Logon>"
         "<UserInterface><ServerSettings>true</ServerSettings></UserInterface>"
         "<VEX_Options><DisplaySize><Options><Percent>75</Percent><Percent>100</Percent>"
         "<Dimension><Width>640</Width><Height>480</Height></Dimension><Mode>seamless</Mode>"
         "<Mode>fullscreen</Mode></Options></DisplaySize><ColorDepth><Options>1</Options>"
         "<Options>2</Options><Options>4</Options><Options>8</Options></ColorDepth>"
         "<Audio><Options>high</Options></Audio><TransparentKeyPassthrough><Options>remote"
         "</Options></TransparentKeyPassthrough></VEX_Options></QDAgent_Configuration>";
}

constexpr char kAppSet[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TarnelProtocol version=\"4.1\"><ResponseAppData>"
    "<AppDataSet></AppDataSet></ResponseAppData></TarnelProtocol>";

std::string refusedUrl(const std::string& path) {
  return "http://localhost:" + std::to_string(::portal::refusedPort()) + path;
}

// Answers a message box with the caption; its text view.
std::string answerBox(const std::u16string& caption, int button) {
  ce::HWND box = ce::testing::waitForDialog(caption, kBoundMs);
  if (box == nullptr) {
    ADD_FAILURE() << "no box " << ce::wideToUtf8(caption);
    return "";
  }
  std::string view = ce::testing::viewOf(box);
  EXPECT_EQ(ce::screen::act(box, ce::screen::Action::Press, button), ce::ERROR_SUCCESS);
  return view;
}

// Types the credentials into the logon dialog and logs on.
void answerLogon(ce::UINT templateId, const std::u16string& user, const std::u16string& password,
                 const std::u16string& domain) {
  ce::HWND dialog = ce::testing::waitForDialogTemplate(static_cast<ce::WORD>(templateId), kBoundMs);
  ASSERT_NE(dialog, nullptr) << "no logon dialog " << templateId;
  using ce::screen::Action;
  EXPECT_EQ(ce::screen::act(dialog, Action::SetText, ::kLogonUserEdit, user), ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::screen::act(dialog, Action::SetText, ::kLogonPasswordEdit, password),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::screen::act(dialog, Action::SetText, ::kLogonDomainEdit, domain),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::screen::act(dialog, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
}

// The agent process's status popup, read once it shows the text.
std::string waitForPopup(ce::DWORD pid, const std::string& text) {
  std::string view;
  eventually([&] {
    for (const auto& window : ce::screen::listWindows()) {
      if (window.className != kvl::kStatusPopupClass || window.processId != pid) continue;
      view = ce::testing::viewOf(window.hwnd);
      if (view.find(text) != std::string::npos) return true;
    }
    return false;
  });
  return view;
}

// The test CA and its server certificate, made once for the tests that
// need them.
const ::portal::Certificates& certificates() {
  static const ::portal::Certificates made;
  return made;
}

::portal::Portal::Options portalOptions(bool secure) {
  if (!secure) return {};
  return {.http = false,
          .https = true,
          .certificate = certificates().valid.certificate,
          .key = certificates().valid.key};
}

class AgentPortalTest : public ::testing::Test {
 protected:
  explicit AgentPortalTest(ce::DWORD bitsPerPixel = 16, bool secure = false)
      : device_(1.0, bitsPerPixel), portal_(portalOptions(secure)), secure_(secure) {
    if (secure) {
      // The device trusts the test CA.
      EXPECT_TRUE(certificates().made);
      const auto roots = ce::crypt::systemStoreFolder(true, "ROOT");
      fs::create_directories(roots);
      fs::copy_file(certificates().caCertificate, roots / "portal-ca.pem");
    }
    portal_.addFixture("appset.xml", kAppSet);
    portal_.addFixture("protocol.json",
                       R"({"users": {"alice": {"password": "pä ss\"1", "domain": "CORP"}},)"
                       R"( "appdata": "appset.xml"})");
  }

  std::string url(const std::string& path) const {
    return secure_ ? portal_.secureUrl(path) : portal_.url(path);
  }
  std::string configUrl() const { return url(kConfigPath); }
  // Serves the configuration at `path` of the portal, naming itself.
  void serveConfig(const std::string& fixture, const std::string& selfUrl,
                   const std::string& logonMethod = "PROMPT") {
    portal_.addFixture(fixture, configDocument({.configUrl = selfUrl,
                                                .enumUrl = url("/Korvel/enum"),
                                                .logonMethod = logonMethod}));
  }
  // The configuration served at the address the agent key names.
  void serveConfigAtItsAddress() {
    serveConfig("Korvel/QDAgent/config.xml", configUrl());
    storeConfigUrl(configUrl());
  }
  // Starts the switched-on agent and logs on through the dialog the
  // configuration cycle shows; the enumeration follows.
  Started startAndLogOn(ce::UINT logonTemplate = ::kLogonTemplate) {
    switchOn();
    Started agent = device_.start(u"-nodelay");
    answerLogon(logonTemplate, u"alice", u"pä ss\"1", u"CORP");
    expectLoggedOnEnumeration();
    return agent;
  }
  void endAgent(const Started& agent) {
    EXPECT_EQ(device_.run(u"-terminate"), 0);
    EXPECT_TRUE(processGone(agent.pid));
  }

  // The agent's key: the user's, or on a terminal client the machine's.
  void makeTerminalClient() {
    kvl::testing::CreateKey(ce::HKEY_LOCAL_MACHINE, kvl::testing::kWbtRegistrationPath);
    root_ = ce::HKEY_LOCAL_MACHINE;
    keyPath_ = kvl::testing::kWbtAgentKeyPath;
  }
  void switchOn() { SetDword(root_, keyPath_, "QDAgent Enabled", 1); }
  void storeConfigUrl(const std::string& url) { SetString(root_, keyPath_, "Config URL", url); }
  void storeBackups(const std::vector<std::string>& addresses) {
    kvl::testing::StoreBackupLocations(root_, keyPath_, addresses);
  }
  std::optional<uint32_t> agentDword(const char* name) { return GetDword(root_, keyPath_, name); }
  std::optional<std::string> agentString(const char* name) {
    return GetString(root_, keyPath_, name);
  }

  // The application-set requests the portal has had.
  std::vector<::portal::Request> appSetRequests() const {
    std::vector<::portal::Request> found;
    for (const auto& r : portal_.requests())
      if (r.body.find("RequestAppData") != std::string::npos) found.push_back(r);
    return found;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> found;
    for (const auto& r : portal_.requests()) found.push_back(r.method + " " + r.target);
    return found;
  }
  bool enumerated() const {
    return eventually([&] { return !appSetRequests().empty(); });
  }

  // The enumeration's request carried the user's credentials, the password
  // "kvl1"-encoded once: the portal accepted them and answered the set.
  void expectLoggedOnEnumeration() {
    ASSERT_TRUE(enumerated()) << ::testing::PrintToString(targets());
    const ::portal::Request request = appSetRequests()[0];
    const std::string xml = request.xml.value_or(request.body);
    EXPECT_NE(xml.find("<UserName>alice</UserName>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("encoding=\"kvl1\""), std::string::npos) << xml;
  }

  // Logged on, with the reconnect that follows the first enumeration run
  // (its event came): the agent is idle and its controller answers.
  ce::HWND settledController() {
    ce::HWND controller = waitForController().hwnd;
    EXPECT_TRUE(answers(controller)) << "the enumeration is through";
    ce::HANDLE enabled = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentEnabled1");
    ce::PostMessageW(controller, kvl::WM_AGENT_RECONNECT, 0, 0);
    EXPECT_EQ(ce::WaitForSingleObject(enabled, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(enabled);
    EXPECT_TRUE(answers(controller));
    return controller;
  }

  Device device_;
  ::portal::Portal portal_;
  bool secure_;
  ce::HKEY root_ = ce::HKEY_CURRENT_USER;
  const char16_t* keyPath_ = kAgentKeyPath;
};

class ShallowDisplayAgentTest : public AgentPortalTest {
 protected:
  ShallowDisplayAgentTest() : AgentPortalTest(8) {}
};

class SecureAgentPortalTest : public AgentPortalTest {
 protected:
  SecureAgentPortalTest() : AgentPortalTest(16, true) {}
};

TEST_F(AgentPortalTest, NodelayStartDownloadsPublishesLogsOnAndEnumerates) {
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  EXPECT_EQ(targets().front(), std::string("GET ") + kConfigPath);
  EXPECT_TRUE(ce::testing::readTranscript().find("pä ss") == std::string::npos)
      << "the password is never shown in the clear";

  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), 1u);
  // The switch table.
  const std::pair<const char*, uint32_t> kSwitches[] = {
      {"ServerSettings", 1},         {"VEXOptions", 1},           {"EnableSavePassword", 1},
      {"QDAgentUIEnabled", 1},       {"WindowSizeModifiable", 1}, {"ColorDepthModifiable", 1},
      {"AudioQualityModifiable", 1},
  };
  for (const auto& [name, value] : kSwitches) EXPECT_EQ(agentDword(name), value) << name;
  // The five option lists; window sizes numbered by their place in the
  // configuration (75 percent and seamless are not offered).
  const std::pair<const char*, const char*> kLists[] = {
      {"LogonModeControl", "Prompt user\n0\n"},
      {"WindowSizeControl", "Default\n0\n100 Percent\n2\n640 X 480\n3\nFull Screen\n5\n"},
      {"ColorDepthControl", "Default\n0\n16 Color\n1\n256 Color\n2\nHigh Color (16 bit)\n3\n"},
      {"AudioQualityControl", "Default\n0\nHigh Quality\n4\n"},
      {"TransparentKeyPassthroughControl", "Default\n0\nOn the remote desktop\n2\n"},
  };
  for (const auto& [name, list] : kLists) EXPECT_EQ(agentString(name), list) << name;

  EXPECT_EQ(controllers().size(), 1u);
  endAgent(agent);
}

TEST_F(ShallowDisplayAgentTest, TheColourListKeepsWhatTheDisplayCanShow) {
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  EXPECT_EQ(agentString("ColorDepthControl"), "Default\n0\n16 Color\n1\n256 Color\n2\n");
  endAgent(agent);
}

// Over https, the device trusting the portal's CA.
TEST_F(SecureAgentPortalTest, TheCycleAndTheEnumerationGoOverHttps) {
  ASSERT_TRUE(portal_.started());
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  EXPECT_EQ(targets().front(), std::string("GET ") + kConfigPath);
  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), 1u);
  endAgent(agent);
}

TEST_F(AgentPortalTest, PrimaryDownTellsTheUserAndTheBackupServes) {
  const std::string primary = refusedUrl(kConfigPath);
  storeConfigUrl(primary);
  storeBackups({portal_.url("/b1/")});
  serveConfig("b1/config.xml", primary);
  Started agent = startAndLogOn();
  const std::string popup = waitForPopup(agent.pid, "trying to find an available remote server");
  EXPECT_NE(popup.find("Connecting..."), std::string::npos) << popup;
  EXPECT_EQ(targets().front(), "GET /b1/config.xml");
  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), 1u);
  endAgent(agent);
}

TEST_F(AgentPortalTest, EveryServerDownTellsTheUserAndTheAgentEnds) {
  storeConfigUrl(refusedUrl(kConfigPath));
  storeBackups({refusedUrl("/b1/")});
  switchOn();
  Started agent = device_.start(u"-nodelay");
  const std::string box = answerBox(kErrorCaption, ce::IDOK);
  EXPECT_NE(box.find("The remote server URL may not be entered correctly"), std::string::npos)
      << box;
  EXPECT_EQ(box.find("re-enter"), std::string::npos) << box;
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_TRUE(controllers().empty());
}

// Starts that never reach the portal: without an address the agent waits,
// dormant; an empty address removes the agent's key and ends it.
TEST_F(AgentPortalTest, NoAddressLeavesTheAgentDormantAndAnEmptyOneEndsIt) {
  switchOn();
  Started dormant = device_.start(u"-nodelay");
  ce::screen::WindowSummary controller = waitForController();
  EXPECT_EQ(controller.processId, dormant.pid);
  EXPECT_TRUE(answers(controller.hwnd));
  EXPECT_EQ(controllers().size(), 1u) << "the dormant agent stays";
  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), std::nullopt);
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(dormant.pid));

  storeConfigUrl("");
  EXPECT_EQ(device_.run(u"-nodelay"), 0);
  EXPECT_TRUE(controllers().empty());
  EXPECT_EQ(agentDword("QDAgent Enabled"), std::nullopt) << "the agent key is gone";
  EXPECT_TRUE(portal_.requests().empty());
}

// The logon method chosen in the settings user interface differs from the
// one the agent logged on with: the next configuration cycle ends the agent.
TEST_F(AgentPortalTest, ALogonMethodChangedAfterTheLogonEndsTheAgent) {
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  ce::HWND controller = waitForController().hwnd;
  ASSERT_TRUE(answers(controller)) << "the enumeration is through";
  SetDword(root_, keyPath_, "LogonMode", 1);
  ce::PostMessageW(controller, kvl::WM_AGENT_READCONFIG, 0, 0);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_EQ(agentDword("QDAgent Enabled"), 0u);
  EXPECT_EQ(agentDword("Login Option"), 1u) << "the chosen method is stored";
}

// A portal that answers the application set one byte at a time keeps every
// read alive. While the enumeration waits for it, the controller still
// answers: "-terminate" returns at once, cuts the enumeration short and ends
// the agent.
// With the connection manager on, each exchange's connect is made on its
// handle's worker: the configuration, the logon and the enumeration still
// go through, and "-terminate" ends the agent.
TEST_F(AgentPortalTest, WithTheConnectionManagerOnTheAgentEnumeratesAndEnds) {
  SetString(ce::HKEY_CURRENT_USER, u"Software\\Korvel\\VEXShell\\UISettings", "EnableConnMgr",
            "On");
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  expectLoggedOnEnumeration();
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_TRUE(controllers().empty());
}

TEST_F(AgentPortalTest, TheControllerAnswersWhileTheEnumerationDrips) {
  serveConfigAtItsAddress();
  std::string quoted;
  for (char c : std::string(kAppSet)) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  // About 260 bytes at 50 ms each: some 13 s.
  portal_.setRules(R"([{"path": "/Korvel/enum", "drip_ms": 50, "body": ")" + quoted + R"("}])");
  Started agent = startAndLogOn();
  ce::HWND controller = waitForController().hwnd;

  using Clock = std::chrono::steady_clock;
  constexpr auto kAnswerBound = std::chrono::milliseconds(8000);
  const auto asked = Clock::now();
  ce::ULONG_PTR result = 0;
  EXPECT_NE(ce::SendMessageTimeoutW(controller, ce::WM_NULL, 0, 0, ce::SMTO_NORMAL, 5000, &result),
            0)
      << "the controller answers during the enumeration";
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  const auto answered = Clock::now() - asked;
  EXPECT_LT(answered, kAnswerBound);
  EXPECT_TRUE(processGone(agent.pid));
  EXPECT_TRUE(controllers().empty());
}

// On a terminal client every server down asks whether to type another
// address: "Yes" opens the address dialog, and a good address there (a bare
// host, completed) brings the configuration.
TEST_F(AgentPortalTest, OnATerminalClientAGoodAddressTypedAfterTheFailureRecovers) {
  makeTerminalClient();
  serveConfig("Korvel/QDAgent/config.xml", configUrl());
  storeConfigUrl(refusedUrl(kConfigPath));
  switchOn();
  Started agent = device_.start(u"-nodelay");
  const std::string box = answerBox(kErrorCaption, ce::IDYES);
  EXPECT_NE(box.find("Would you like to re-enter the server URL?"), std::string::npos) << box;

  ce::HWND dialog = ce::testing::waitForDialogTemplate(kvl::kServerAddressTemplate, kBoundMs);
  ASSERT_NE(dialog, nullptr) << "no address dialog";
  // A bare host: the agent completes it to the usual address.
  const std::string host = "localhost:" + std::to_string(portal_.httpPort());
  EXPECT_EQ(ce::screen::act(dialog, ce::screen::Action::SetText, kvl::dialogs::kUrlEdit,
                            ce::utf8ToWide(host)),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::screen::act(dialog, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  answerLogon(::kTerminalLogonTemplate, u"alice", u"pä ss\"1", u"CORP");
  expectLoggedOnEnumeration();
  EXPECT_EQ(portal_.requests().size(), 2u) << "the configuration once, then the enumeration";
  EXPECT_EQ(targets().front(), std::string("GET ") + kConfigPath);
  EXPECT_EQ(agentString("Config URL"), configUrl());
  EXPECT_EQ(controllers().size(), 1u);
  endAgent(agent);
}

// Passwords as long as the dialog takes (256 characters) and just past the
// old limit (64) log on like short ones: the enumeration carries each,
// "kvl1"-encoded, the portal accepts it and nothing asks again.
TEST_F(AgentPortalTest, PasswordsUpToTheDialogsLongestLogOn) {
  serveConfigAtItsAddress();
  for (const size_t length : {63, 64, 200, 256}) {
    // One character outside ASCII, the rest plain.
    const std::string password = "\xc3\xa4" + std::string(length - 2, 'p') + "1";
    portal_.addFixture("protocol.json",
                       "{\"users\": {\"alice\": {\"password\": \"" + password +
                           "\", \"domain\": \"CORP\"}}, \"appdata\": \"appset.xml\"}");
    const size_t before = appSetRequests().size();
    switchOn();
    Started agent = device_.start(u"-nodelay");
    answerLogon(::kLogonTemplate, u"alice", ce::utf8ToWide(password), u"CORP");
    ASSERT_TRUE(eventually([&] { return appSetRequests().size() > before; })) << length;
    ASSERT_TRUE(answers(waitForController().hwnd)) << "the enumeration is through";
    const ::portal::Request request = appSetRequests()[before];
    const std::string xml = request.xml.value_or(request.body);
    std::string encoded(4 * length + 1, '\0');
    uint32_t size = static_cast<uint32_t>(encoded.size());
    char ansi[1024] = {};
    const std::u16string wide = ce::utf8ToWide(password);
    const int bytes =
        ce::WideCharToMultiByte(ce::CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), ansi,
                                sizeof ansi, nullptr, nullptr);
    ASSERT_EQ(kvl::EncodePassword(ansi, static_cast<uint32_t>(bytes), kvl::kEncodeModeKvl1,
                                  encoded.data(), &size),
              kvl::kEncodeDone);
    encoded.resize(4 * length);
    EXPECT_NE(xml.find(">" + encoded + "<"), std::string::npos) << length << "\n" << xml;
    EXPECT_EQ(ce::testing::readTranscript().find("Korvel Talvane Error"), std::string::npos)
        << length << ": the portal refused the password";
    EXPECT_EQ(ce::testing::waitForDialogTemplate(::kLogonTemplate, 0), nullptr)
        << length << ": the logon was asked again";
    endAgent(agent);
  }
}

// "-terminate" and "-logoff" while the logon dialog that a controller
// message opened (here "-enumerate" after a start that skipped the logon)
// is up: the dialog ends as if cancelled and the agent ends at once.
TEST_F(AgentPortalTest, TerminateAndLogoffEndAnOpenLogonDialogAndAct) {
  serveConfigAtItsAddress();
  for (const char16_t* option : {u"-terminate", u"-logoff"}) {
    switchOn();
    // The cycle's skipped logon reports the agent ready; the controller
    // then answers once the cycle has returned.
    ce::HANDLE ready = ce::CreateEventW(nullptr, ce::FALSE, ce::FALSE, u"QDAgentEnabled1");
    Started agent = device_.start(u"-nologon -nodelay");
    ce::HWND controller = waitForController().hwnd;
    EXPECT_EQ(ce::WaitForSingleObject(ready, kBoundMs), ce::WAIT_OBJECT_0);
    ce::CloseHandle(ready);
    ASSERT_TRUE(answers(controller));
    ce::PostMessageW(controller, kvl::WM_AGENT_ENUMERATE, 0, 0);
    ce::HWND dialog = ce::testing::waitForDialogTemplate(::kLogonTemplate, kBoundMs);
    ASSERT_NE(dialog, nullptr) << ce::wideToUtf8(option);
    const ce::DWORD asked = ce::GetTickCount();
    EXPECT_EQ(device_.run(option), 0) << ce::wideToUtf8(option);
    EXPECT_TRUE(processGone(agent.pid)) << ce::wideToUtf8(option);
    EXPECT_LT(ce::GetTickCount() - asked, 10000u) << ce::wideToUtf8(option);
    EXPECT_TRUE(controllers().empty());
  }
}

// "-enumerate" with no agent running, off a terminal client (where nothing
// sets "QDAgentCloseDown"): it starts the agent and returns once that agent
// has enumerated, not after its 300 s wait. The started agent keeps its
// 10 s start delay.
TEST_F(AgentPortalTest, EnumerateWithoutAnAgentReturnsOnceTheStartedAgentEnumerated) {
  portal_.addFixture("Korvel/QDAgent/config.xml", configDocument({.configUrl = configUrl(),
                                                                  .enumUrl = url("/Korvel/enum"),
                                                                  .logonMethod = "anonymous"}));
  portal_.addFixture("protocol.json", R"({"appdata": "appset.xml"})");
  storeConfigUrl(configUrl());
  switchOn();
  const ce::DWORD started = ce::GetTickCount();
  Started enumerate = device_.start(u"-enumerate");
  EXPECT_TRUE(processGone(enumerate.pid)) << "still waiting";
  EXPECT_FALSE(appSetRequests().empty()) << "it returned before the enumeration";
  EXPECT_LT(ce::GetTickCount() - started, 30000u);
  ce::screen::WindowSummary resident = waitForController();
  EXPECT_NE(resident.processId, enumerate.pid);
  EXPECT_EQ(device_.run(u"-terminate"), 0);
  EXPECT_TRUE(processGone(resident.processId));
}

// Windows of the process of this class, found as another program finds
// them: by trying the handle values after a known window of the process.
std::vector<ce::HWND> windowsOfClass(ce::DWORD pid, ce::HWND after, const char16_t* className) {
  std::vector<ce::HWND> found;
  const uint32_t first = ce::hwndValue(after);
  for (uint32_t value = first + 1; value < first + 400; ++value) {
    ce::HWND candidate = ce::hwndFromValue(value);
    ce::DWORD owner = 0;
    ce::GetWindowThreadProcessId(candidate, &owner);
    char16_t name[64] = {};
    if (owner != pid || ce::GetClassNameW(candidate, name, 64) == 0) continue;
    if (std::u16string(name) == className) found.push_back(candidate);
  }
  return found;
}

// Sends as another program does, with the suite's bound; whether it was
// answered.
bool sendForged(ce::HWND window, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  ce::ULONG_PTR result = 0;
  return ce::SendMessageTimeoutW(window, message, wParam, lParam, ce::SMTO_NORMAL, kBoundMs,
                                 &result) != 0;
}

// Another program sends the window timers that start the agent's cycle and
// its refreshes, and 1028 asking for the address dialog: nothing is started
// or shown on its say-so, and the agent keeps running.
TEST_F(AgentPortalTest, TimersAndADialogForcedByAnotherProcessStartNothing) {
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  ce::HWND controller = settledController();
  const size_t requestsBefore = portal_.requests().size();

  // Timers: the start delay's (2), the configuration refresh's (1) and the
  // application refresh's (0).
  for (ce::WPARAM id : {2, 1, 0}) EXPECT_TRUE(sendForged(controller, ce::WM_TIMER, id, 0)) << id;
  // "-readconfig" from another program re-reads, but never opens the
  // address dialog on the program's say-so.
  ce::PostMessageW(controller, kvl::WM_AGENT_READCONFIG, 0, 1);
  EXPECT_TRUE(eventually([&] { return appSetRequests().size() == 2; }))
      << ::testing::PrintToString(targets());
  ASSERT_TRUE(answers(controller));
  EXPECT_EQ(ce::testing::readTranscript().find(" template 120 "), std::string::npos)
      << "no address dialog";
  EXPECT_EQ(portal_.requests().size(), requestsBefore + 2)
      << "the re-read's configuration and enumeration only: "
      << ::testing::PrintToString(targets());
  EXPECT_EQ(controllers().size(), 1u);
  endAgent(agent);
}

// Another program sends the private messages that carry addresses: 1030 to
// the server-address dialog, 1032 and 1033 to the property pages. Nothing is
// written, the agent keeps running, and the same messages from the agent
// itself still work: its download closes the dialog, its question to the
// page lets the sheet close.
TEST_F(AgentPortalTest, AddressesForgedByAnotherProcessReachNoDialog) {
  serveConfigAtItsAddress();
  Started agent = startAndLogOn();
  ce::HWND controller = settledController();

  // The properties sheet, its server page, and the address dialog over it.
  Started config = device_.start(u"-config");
  ce::HWND sheet = ce::testing::waitForDialog(u"Program Quadrel Agent Properties", kBoundMs);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, 181), ce::ERROR_SUCCESS);
  ce::HWND address = ce::testing::waitForDialogTemplate(kvl::kServerAddressTemplate, kBoundMs);
  ASSERT_NE(address, nullptr);
  const ce::WPARAM forgedAddresses[] = {0, 0x1000, 0x7FFFFFFF,
                                        static_cast<ce::WPARAM>(0x602000000010)};
  for (ce::WPARAM forged : forgedAddresses)
    for (ce::LPARAM received : {0, 1})
      EXPECT_TRUE(sendForged(address, kvl::WM_CONFIG_DOWNLOAD_DONE, forged, received)) << forged;
  EXPECT_FALSE(ce::testing::viewOf(address).empty()) << "the dialog is still open";
  EXPECT_EQ(controllers().size(), 1u);
  // The user's own download still reaches the dialog and closes it.
  EXPECT_EQ(ce::screen::act(address, ce::screen::Action::SetText, kvl::dialogs::kUrlEdit,
                            ce::utf8ToWide(configUrl())),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(ce::screen::act(address, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  EXPECT_TRUE(eventually([&] { return ce::testing::viewOf(address).empty(); }))
      << ce::testing::viewOf(address);

  const std::vector<ce::HWND> pages = windowsOfClass(agent.pid, sheet, u"#32770");
  ASSERT_FALSE(pages.empty()) << "the server page";
  for (ce::HWND page : pages) {
    for (ce::LPARAM forged : {static_cast<ce::LPARAM>(0x1000), static_cast<ce::LPARAM>(0x7FFFFFFF),
                              static_cast<ce::LPARAM>(0x602000000010)})
      EXPECT_TRUE(sendForged(page, kvl::WM_PAGE_MARK, 0, forged));
    EXPECT_TRUE(sendForged(page, kvl::WM_PAGE_REINIT, 0, 0));
  }
  EXPECT_FALSE(ce::testing::viewOf(sheet).empty()) << "the sheet is still open";
  // Leaving the page asks it (its own 1032) and the sheet closes.
  EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
  EXPECT_TRUE(eventually([&] { return ce::testing::viewOf(sheet).empty(); }));
  EXPECT_TRUE(processGone(config.pid)) << "\"-config\" returns with the sheet";
  ASSERT_TRUE(answers(controller));
  EXPECT_EQ(controllers().size(), 1u);
  endAgent(agent);
  ce::DWORD code = 99;
  ce::GetExitCodeProcess(agent.process, &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
