// The configuration cycle against the test portal, driven directly: a
// download applied with timers and published settings, failover through a
// backup with the user told, every server down, a dormant agent asked for its
// address, an empty address, a changed logon method, the terminal client's
// question, and the free-standing launch. The controller is a test window
// whose posted messages are read back; the other areas are doubles.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/dialogs/dialogs.h"
#include "agent/entries/entries.h"
#include "agent/portal/download.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/shell/config/config.h"
#include "doubles.h"
#include "support.h"

#include <ce/testing/screen.h>

#include <memory>
#include <thread>

namespace kvl::testing {
namespace {

using ce::testing::viewOf;
using ce::testing::waitForDialog;

constexpr ce::UINT kReadConfig = 1028;
constexpr ce::UINT kTerminate = 1030;

struct Document {
  std::string configUrl;
  std::string logonMethod = "PROMPT";
  bool refreshOnStart = true;
  bool sessionOptions = true;
};

std::string configDocument(const Document& d) {
  std::string text =
      "<QDAgent_Configuration><ConfigurationFile><Location>" + d.configUrl +
      "</Location><Refresh><Poll><Enabled>true</Enabled><Period>2</Period></Poll></Refresh>"
      "</ConfigurationFile><Request><Enumeration><Location>http://portal/enum</Location>"
      "<Refresh><OnApplicationStart>" +
      std::string(d.refreshOnStart ? "true" : "false") +
      "</OnApplicationStart></Refresh></Enumeration>"
      "<Resource><Location>http://portal/launch</Location></Resource></Request>"
      "<Logon><LogonMethod>" +
      d.logonMethod +
      "</LogonMethod></Logon>"
      "<UserInterface><ServerSettings>true</ServerSettings></UserInterface>";
  if (d.sessionOptions)
    text +=
        "<VEX_Options><DisplaySize><Options><Percent>75</Percent><Percent>100</Percent>"
        "<Dimension><Width>640</Width><Height>480</Height></Dimension><Mode>seamless</Mode>"
        "<Mode>fullscreen</Mode></Options></DisplaySize><ColorDepth><Options>1</Options>"
        "<Options>2</Options><Options>4</Options><Options>8</Options></Options></ColorDepth>"
        "</VEX_Options>";
  return text + "</QDAgent_Configuration>";
}

void storeBackups(const std::vector<std::string>& addresses) {
  StoreBackupLocations(ce::HKEY_CURRENT_USER, kAgentKeyPath, addresses);
}

std::string refusedUrl(const std::string& path) {
  return "http://localhost:" + std::to_string(::portal::refusedPort()) + path;
}

ce::LRESULT controllerProc(ce::HWND w, ce::UINT m, ce::WPARAM wp, ce::LPARAM lp) {
  return ce::DefWindowProcW(w, m, wp, lp);
}

// Answers the next message box with this caption with the button; the
// box's text view is kept.
class BoxAnswer {
 public:
  BoxAnswer(std::u16string caption, int button)
      : thread_([this, caption, button] {
          ce::HWND box = waitForDialog(caption, 60000);
          if (box == nullptr) return;
          view = viewOf(box);
          ce::screen::act(box, ce::screen::Action::Press, button);
        }) {}
  ~BoxAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    thread_.join();
    return view;
  }
  std::string view;

 private:
  std::thread thread_;
};

void stopLoopOnMainThread() {
  RuntimeEvent* event = nullptr;
  EventsTable()->Evt_create(
      kMainThread,
      [](void*, WaitObject* self) {
        StopMainDispatchLoop();
        RuntimeEvent* own = self;
        EventsTable()->Evt_destroy(&own);
      },
      nullptr, &event);
  EventsTable()->Evt_signal(event);
}

class CycleTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    ForgetPlatformProbes();
    detail::resetFolders();
    detail::ForgetProxyDecision();
    detail::resetConfigCycle();
    resetNeeds();
    const AgentResourcePart* parts[] = {&kConfigResources, &kLogonResources};
    ASSERT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, 2));
    ce::WNDCLASSW wc{};
    wc.lpfnWndProc = controllerProc;
    wc.lpszClassName = u"CycleTestController";
    ce::RegisterClassW(&wc);
    window_ = ce::CreateWindowExW(0, u"CycleTestController", u"", 0, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    state_ = std::make_unique<AgentState>();
    state_->moduleInstance = ce::GetModuleHandleW(nullptr);
    state_->uiThread = kMainThread;
    AgentContext& c = state_->context;
    c.controllerWindow = window_;
    c.moduleInstance = c.moduleInstanceCopy = state_->moduleInstance;
    c.callbackThread = kMainThread;
    c.idle = 1;
    // Each of these ends what the cycle does with the download's completion.
    stopOn({"EnumerateApps", "SignalAgentEvent QDAgentEnabled", "ShowStatusPopup 228 229",
            "SignalAgentEvent QDAgentNoConfig", "TerminateNoConfig"});
  }
  void TearDown() override {
    ResetAgentConfig(&state_->context.configuration);
    ResetAgentConfig(&state_->context.previousConfiguration);
    FreeAgentConfig(&state_->context.editCopy);
    Appcln_RemoveAllApps(state_->currentEntries, 0);
    SetServerAddressDialog(nullptr);
    if (ce::IsWindow(window_)) ce::DestroyWindow(window_);
    ce::UnregisterClassW(u"CycleTestController", nullptr);
    resetNeeds();
    // Whatever the test left for the main thread runs before the runtime ends.
    stopLoopOnMainThread();
    runMain();
    HttpTest::TearDown();
    detail::resetFolders();
  }

  void stopOn(std::vector<std::string> calls) {
    needs().onCall = [calls](const std::string& call) {
      for (const std::string& c : calls)
        if (c == call) StopMainDispatchLoop();
    };
  }

  // One cycle; the main loop runs until the completion is through.
  void cycle(int force = 0) {
    RunConfigCycle(state_.get(), force);
    runMain();
  }

  // The controller's posted messages so far, as (message, lParam).
  std::vector<std::pair<ce::UINT, ce::LPARAM>> posted() {
    std::vector<std::pair<ce::UINT, ce::LPARAM>> out;
    ce::MSG msg{};
    while (ce::PeekMessageW(&msg, window_, 0, 0, ce::PM_REMOVE))
      if (msg.message >= 1024) out.emplace_back(msg.message, msg.lParam);
    return out;
  }

  std::string configPath() const { return "/Korvel/QDAgent/config.xml"; }
  void serveConfig(const Document& d) {
    portal.addFixture("Korvel/QDAgent/config.xml", configDocument(d));
  }
  void storeConfigUrl(const std::string& url) {
    SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", url);
  }
  std::optional<uint32_t> agentDword(const char* name) {
    return GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, name);
  }
  std::optional<std::string> agentString(const char* name) {
    return GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, name);
  }

  ce::HWND window_ = nullptr;
  std::unique_ptr<AgentState> state_;
  ce::testing::FailUnexpectedBoxes unexpectedBoxes_;
};

TEST_F(CycleTest, DownloadAppliesTimersPublishedSettingsAndEnumerates) {
  const std::string url = portal.url(configPath());
  serveConfig({.configUrl = url});
  storeConfigUrl(url);
  cycle();

  AgentContext& c = state_->context;
  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), 1u);
  EXPECT_TRUE(needs().called("SetRefreshTimers 1"));
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_EQ(c.idle, 1u);
  EXPECT_EQ(state_->reconnectAfterEnumeration, 1u) << "the first enumeration arms a reconnect";
  EXPECT_EQ(state_->reconnectAtLogon, 1u);
  ASSERT_NE(c.previousConfiguration.enumUrl, nullptr) << "the cycle's result is kept";
  EXPECT_STREQ(c.previousConfiguration.enumUrl, "http://portal/enum");
  EXPECT_EQ(c.configuration.configPollPeriod, 2u);
  // Published settings: switches and lists.
  EXPECT_EQ(agentDword("ServerSettings"), 1u);
  EXPECT_EQ(agentDword("VEXOptions"), 1u);
  EXPECT_EQ(agentDword("WindowSizeModifiable"), 1u);
  EXPECT_EQ(agentDword("QDAgentUIEnabled"), 1u);
  EXPECT_EQ(agentString("WindowSizeControl"),
            "Default\n0\n100 Percent\n2\n640 X 480\n3\nFull Screen\n5\n");
  EXPECT_EQ(agentString("ColorDepthControl"),
            "Default\n0\n16 Color\n1\n256 Color\n2\nHigh Color (16 bit)\n3\n")
      << "the device's display has 16 bits per pixel";
  EXPECT_EQ(agentString("LogonModeControl"), "Prompt user\n0\n");
  EXPECT_FALSE(agentString("AudioQualityControl")) << "no audio list, no value";
  EXPECT_TRUE(posted().empty());
}

TEST_F(CycleTest, ReReadAlwaysEnumeratesAndArmsNoReconnect) {
  const std::string url = portal.url(configPath());
  serveConfig({.configUrl = url, .refreshOnStart = false});
  storeConfigUrl(url);
  SetConfigRereadRequested();
  state_->configurationReread = 1;
  cycle();
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_EQ(state_->configurationReread, 0u);
  EXPECT_EQ(state_->reconnectAfterEnumeration, 0u);
}

TEST_F(CycleTest, PrimaryDownThenBackupTellsTheUserAndSucceedsOnTheNextCycle) {
  storeConfigUrl(refusedUrl(configPath()));
  storeBackups({portal.url("/b1/")});
  portal.addFixture("b1/config.xml", configDocument({.configUrl = refusedUrl(configPath())}));

  cycle();
  EXPECT_EQ(needs().matching("ShowStatusPopup"),
            (std::vector<std::string>{"ShowStatusPopup 228 229"}));
  EXPECT_EQ(posted(), (std::vector<std::pair<ce::UINT, ce::LPARAM>>{{kReadConfig, 0}}));
  EXPECT_EQ(state_->context.timing.keepFlag, 1u) << "the failover keeps the request's timing";
  EXPECT_EQ(state_->context.idle, 1u);
  const uint64_t started = state_->context.timing.startOfRequest;

  // The controller's answer to the posted re-read.
  SetConfigRereadRequested();
  state_->configurationReread = 1;
  cycle();
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_EQ(state_->context.timing.startOfRequest, started);
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].target, "/b1/config.xml");
  EXPECT_EQ(agentDword("QDAgentConfigDownloaded"), 1u);
  EXPECT_TRUE(posted().empty());
}

TEST_F(CycleTest, EveryServerDownEndsWithTheMessageAndTheAgentEnds) {
  storeConfigUrl(refusedUrl(configPath()));
  storeBackups({refusedUrl("/b1/")});
  BoxAnswer answer(u"Korvel Talvane Error", ce::IDOK);
  int cycles = 0;
  std::vector<std::pair<ce::UINT, ce::LPARAM>> last;
  do {
    cycle();
    last = posted();
    ++cycles;
  } while (last == std::vector<std::pair<ce::UINT, ce::LPARAM>>{{kReadConfig, 0}} && cycles < 6);
  EXPECT_NE(answer.take().find("The remote server URL may not be entered correctly"),
            std::string::npos);
  EXPECT_EQ(needs().matching("ShowStatusPopup").size(), 2u) << "the backup, then the primary again";
  EXPECT_TRUE(needs().called("SignalAgentEvent QDAgentNoConfig"));
  EXPECT_EQ(last, (std::vector<std::pair<ce::UINT, ce::LPARAM>>{{kTerminate, 0}}));
  EXPECT_EQ(state_->context.idle, 1u);
  EXPECT_EQ(state_->context.configuration.showServerSettings, 1u)
      << "the sheet may then change the server";
}

intptr_t gGivenAddress(AgentContext* agent) {
  needs().calls.push_back("ServerAddressDialog");
  SetConfigString(&agent->configuration.configUrl, "http://typed.example/config.xml");
  agent->configuration.valid = 1;
  return 1;
}

TEST_F(CycleTest, NoAddressLeavesTheAgentDormantUntilTheUserGivesOne) {
  RunConfigCycle(state_.get(), 0);
  EXPECT_TRUE(needs().called("SignalAgentEvent QDAgentEnabled"));
  EXPECT_EQ(state_->context.idle, 0u) << "no portal work until an address is given";
  EXPECT_EQ(IsAgentDormant(), 1);
  EXPECT_TRUE(portal.requests().empty());

  // "-config" on the dormant agent asks for the address instead of the sheet.
  SetServerAddressDialog(gGivenAddress);
  needs().onCall = nullptr;
  ShowAgentProperties(state_.get());
  EXPECT_TRUE(needs().called("ServerAddressDialog"));
  EXPECT_FALSE(needs().called("ShowProperties"));
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_EQ(IsAgentDormant(), 0);
  EXPECT_EQ(state_->context.idle, 1u);
}

TEST_F(CycleTest, EmptyAddressDeletesTheAgentKeyAndEnds) {
  storeConfigUrl("");
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1);
  needs().onCall = nullptr;
  RunConfigCycle(state_.get(), 0);
  EXPECT_TRUE(needs().called("SignalAgentEvent QDAgentDisabled"));
  EXPECT_FALSE(agentDword("QDAgent Enabled")) << "the whole key is gone";
  EXPECT_EQ(posted(), (std::vector<std::pair<ce::UINT, ce::LPARAM>>{{kTerminate, 0}}));
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(CycleTest, ChangedLogonMethodWhileLoggedOnEndsTheAgent) {
  storeConfigUrl(portal.url(configPath()));
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Login Option", 0);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "LogonMode", 1);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1);
  state_->loggedOn = 1;
  needs().onCall = nullptr;
  RunConfigCycle(state_.get(), 0);
  EXPECT_EQ(agentDword("QDAgent Enabled"), 0u);
  EXPECT_EQ(agentDword("Login Option"), 1u) << "the chosen method is stored";
  EXPECT_TRUE(needs().called("SignalAgentEvent QDAgentDisabled"));
  EXPECT_EQ(posted(), (std::vector<std::pair<ce::UINT, ce::LPARAM>>{{kTerminate, 0}}));
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(CycleTest, ChangedLogonMethodBeforeAnyLogonOnlyTakesTheNewMethod) {
  const std::string url = portal.url(configPath());
  serveConfig({.configUrl = url});
  storeConfigUrl(url);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Login Option", 0);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "LogonMode", 1);
  cycle();
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_TRUE(posted().empty());
}

struct TerminalCase {
  int button;
  std::vector<std::string> events;
  std::vector<std::pair<ce::UINT, ce::LPARAM>> posted;
  bool windowKept;
};

TEST_F(CycleTest, TerminalClientAsksWhetherToEnterAnotherAddress) {
  const TerminalCase cases[] = {
      {ce::IDYES, {}, {{kReadConfig, 1}}, true},
      {ce::IDNO,
       {"SignalAgentEvent QDAgentCloseDown", "SignalAgentEvent QDAgentDisabled",
        "SignalAgentEvent QDAgent_AppEnumFailure"},
       {},
       false},
  };
  MakeTerminalDevice();
  for (const TerminalCase& t : cases) {
    resetNeeds();
    state_->context.idle = 0;
    BoxAnswer answer(u"Korvel Talvane Error", t.button);
    ConfigDownloadDone(state_.get(), 0);
    EXPECT_NE(answer.take().find("Would you like to re-enter the server URL?"), std::string::npos);
    EXPECT_EQ(needs().matching("SignalAgentEvent"), t.events) << t.button;
    EXPECT_EQ(needs().called("TerminateNoConfig"), !t.windowKept);
    EXPECT_EQ(ce::IsWindow(window_) != 0, t.windowKept);
    if (t.windowKept) {
      EXPECT_EQ(posted(), t.posted);
    }
    EXPECT_EQ(state_->context.idle, 1u);
  }
}

TEST_F(CycleTest, RefreshFailureShowsTheEmptyMessageAndRestoresIdle) {
  BoxAnswer answer(u"Korvel Talvane Error", ce::IDOK);
  state_->context.idle = 0;
  RefreshConfigDone(state_.get(), 0);
  EXPECT_NE(answer.take(), "");
  EXPECT_EQ(state_->context.idle, 1u);
}

TEST_F(CycleTest, RefreshAppliesTheDownloadUnlessEntriesWaitForALogon) {
  struct Case {
    uint32_t loggedOn, cleanupAtLogoff;
    bool kept;
  };
  const Case cases[] = {{1, 1, true}, {0, 0, true}, {0, 1, false}};
  for (const Case& t : cases) {
    ResetAgentConfig(&state_->context.previousConfiguration);
    state_->loggedOn = t.loggedOn;
    state_->context.configuration.cleanupAtLogoff = t.cleanupAtLogoff;
    SetConfigString(&state_->context.configuration.enumUrl, "http://refreshed/enum");
    state_->context.idle = 0;
    RefreshConfigDone(state_.get(), 1);
    EXPECT_EQ(state_->context.idle, 1u);
    EXPECT_EQ(state_->context.previousConfiguration.enumUrl != nullptr, t.kept)
        << t.loggedOn << "/" << t.cleanupAtLogoff;
  }
}

TEST_F(CycleTest, ServerChangedInTheSheetLogsOffAndEnumeratesAgain) {
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 0);
  state_->loggedOn = 1;
  needs().onCall = nullptr;
  needs().propertiesResult = 16;
  needs().onEnumerate = [](AgentState* state) { state->loggedOn = 1; };
  ShowAgentProperties(state_.get());
  EXPECT_EQ(needs().matching("AgentLogoff").size(), 1u);
  EXPECT_EQ(needs().matching("EnumerateApps").size(), 1u);
  EXPECT_EQ(agentDword("QDAgent Enabled"), 0u) << "the agent was logged on before";
  EXPECT_TRUE(needs().called("SetRefreshTimers 1"));
  EXPECT_EQ(state_->context.idle, 1u);
}

TEST_F(CycleTest, ServerGivenInTheSheetSwitchesTheAgentOnAfterItsFirstLogon) {
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 0);
  needs().onCall = nullptr;
  needs().propertiesResult = 16;
  needs().onEnumerate = [](AgentState* state) { state->loggedOn = 1; };
  ShowAgentProperties(state_.get());
  EXPECT_FALSE(needs().called("AgentLogoff"));
  EXPECT_EQ(agentDword("QDAgent Enabled"), 1u);
}

TEST_F(CycleTest, LogonMethodChangedInTheSheetAsksForAFreshLogon) {
  const uint32_t prompt = kLogonPrompt, anonymous = kLogonAnonymous;
  CopyBoxedValue(&state_->context.previousConfiguration.logon.logonMethod, &prompt);
  CopyBoxedValue(&state_->context.configuration.logon.logonMethod, &anonymous);
  state_->context.configuration.credentialsEntered = 1;
  state_->loggedOn = 1;
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "lastPassword", "sealed");
  needs().onCall = nullptr;
  ShowAgentProperties(state_.get());
  EXPECT_EQ(*state_->context.previousConfiguration.logon.logonMethod, kLogonAnonymous);
  EXPECT_EQ(state_->loggedOn, 0u);
  EXPECT_EQ(state_->context.configuration.credentialsEntered, 0u);
  EXPECT_EQ(agentString("lastPassword"), "") << "an unsaved password goes";
  EXPECT_EQ(posted(), (std::vector<std::pair<ce::UINT, ce::LPARAM>>{{1026, 0}}));
  EXPECT_TRUE(needs().called("SetRefreshTimers 0"));
}

// --- The free-standing launch ---------------------------------------------------------

class FreeStandingTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    needs().onCall = [](const std::string& call) {
      if (call == "PostStopMainDispatcher") stopLoopOnMainThread();
    };
  }
  std::string line_ = "\\My Documents\\Word.qda";
};

TEST_F(FreeStandingTest, ConfigurationLogonAndLaunchHandTheContextToTheLaunch) {
  const std::string url = portal.url(configPath());
  serveConfig({.configUrl = url, .logonMethod = "anonymous"});
  storeConfigUrl(url);
  AgentContext* taken = nullptr;
  needs().onOpenLaunch = [&](AgentContext* context) {
    taken = context;
    StopMainDispatchLoop();
    return 1;
  };
  EXPECT_EQ(StartFreeStandingLaunch(ce::GetModuleHandleW(nullptr), kMainThread, line_.c_str()), 4);
  runMain();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(needs().matching("Applnch_OpenLaunchFile"),
            (std::vector<std::string>{"Applnch_OpenLaunchFile " + line_}));
  EXPECT_EQ(taken->exitAfterLaunch, 1u);
  EXPECT_EQ(taken->controllerWindow, nullptr);
  EXPECT_EQ(taken->configuration.passwordEncoded, 1u);
  EXPECT_FALSE(needs().called("PostStopMainDispatcher")) << "the launch ends the process";
  ResetAgentConfig(&taken->configuration);
  RuntimeFree(taken);
}

TEST_F(FreeStandingTest, PortalDownTellsTheUserAndEndsTheProcess) {
  storeConfigUrl(refusedUrl(configPath()));
  BoxAnswer answer(u"Korvel Talvane Error", ce::IDOK);
  EXPECT_EQ(StartFreeStandingLaunch(ce::GetModuleHandleW(nullptr), kMainThread, line_.c_str()), 4);
  runMain();
  EXPECT_NE(answer.take().find("Unable to configure Korvel Talvane."), std::string::npos);
  EXPECT_TRUE(needs().called("PostStopMainDispatcher"));
  EXPECT_FALSE(needs().called("Applnch_OpenLaunchFile " + line_));
}

TEST_F(FreeStandingTest, LaunchFileThatCannotBeOpenedTellsTheUserAndEndsTheProcess) {
  const std::string url = portal.url(configPath());
  serveConfig({.configUrl = url, .logonMethod = "anonymous"});
  storeConfigUrl(url);
  needs().openLaunchResult = 0;
  BoxAnswer answer(u"Korvel Talvane Error", ce::IDOK);
  EXPECT_EQ(StartFreeStandingLaunch(ce::GetModuleHandleW(nullptr), kMainThread, line_.c_str()), 4);
  runMain();
  EXPECT_NE(answer.take().find("The required system file could not be created."),
            std::string::npos);
  EXPECT_TRUE(needs().called("PostStopMainDispatcher"));
  // The registry is written after the completion: the context outlived it.
  EXPECT_EQ(agentString("Enum URL"), "http://portal/enum");
}

TEST_F(FreeStandingTest, NoAddressAtAllTellsTheUserAtOnce) {
  BoxAnswer answer(u"Korvel Talvane Error", ce::IDOK);
  EXPECT_EQ(StartFreeStandingLaunch(ce::GetModuleHandleW(nullptr), kMainThread, line_.c_str()), 0);
  EXPECT_NE(answer.take().find("Unable to configure Korvel Talvane."), std::string::npos);
  EXPECT_EQ(needs().matching("SignalAgentEvent"),
            (std::vector<std::string>{"SignalAgentEvent QDAgentCloseDown",
                                      "SignalAgentEvent QDAgentNoConfig"}));
}

}  // namespace
}  // namespace kvl::testing
