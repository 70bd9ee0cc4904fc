// The enumeration and the reconnect against the test portal over HTTP, with
// the UI thread waiting while this test's thread runs the main dispatcher
// loop, and doubles for the other areas.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/requests.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"
#include "flows_support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace kvl::testing {
namespace {

// Both numbers lie above WM_USER (1024), which is why the test window's procedure keeps them.
constexpr ce::UINT kEnumerate = 1026;
constexpr ce::UINT kReconnect = 1034;

std::string responseFixture(const std::string& name) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened fails the expectation, yet
  // the function goes on and returns an empty text.
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/responses/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The request document: ".aspx" addresses get it as the raw body.
std::string documentOf(const ::portal::Request& request) {
  return request.xml ? *request.xml : request.body;
}

std::string kvl1(const char* password) {
  // The size goes in as the capacity of the buffer, and the result is then read as a terminated
  // string.
  uint32_t size = 64;
  char out[64];
  EXPECT_EQ(EncodePassword(password, static_cast<uint32_t>(std::strlen(password)), kEncodeModeKvl1,
                           out, &size),
            kEncodeDone);
  return out;
}

class EnumerationTest : public HttpTest {
 protected:
  void SetUp() override {
    // The base comes first, since the portal's addresses are needed for the configuration below.
    HttpTest::SetUp();
    resetDoubles();
    // These calls reset state that outlives a single test. TearDown repeats them, so neither an
    // earlier test nor a later one sees this test's leftovers.
    detail::resetEnumerationFlows();
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    SetPocketPcShell(0);
    RegisterFlowStrings();
    state->controllerWindow = window.hwnd();
    state->context.controllerWindow = window.hwnd();
    AgentConfig& config = state->context.configuration;
    config.enumUrl = Text(portal.url("/Citrix/enum.aspx").c_str());
    config.reconnectUrl = Text(portal.url("/Citrix/reconnect.aspx").c_str());
    std::strcpy(config.userName, "alice");
    std::strcpy(config.domain, "CORP");
    // The configuration holds the password in encoded form, so a test that wants a refused logon
    // has to encode the wrong one too.
    std::strcpy(config.password, kvl1("s3cret").c_str());
    portal.addFixture("sets-cookies.xml", responseFixture("sets-cookies.xml"));
    usePortal(R"("appdata": "sets-cookies.xml")");
  }
  void TearDown() override {
    detail::resetEnumerationFlows();
    HttpTest::TearDown();
    detail::resetFolders();
    detail::forgetPendingRestoreList();
  }

  // The settings are pasted in as the last members of a JSON object. They must be bare "key":
  // value pairs, without outer braces or a trailing comma.
  void usePortal(const std::string& settings) {
    portal.addFixture("protocol.json",
                      R"({"users": {"alice": {"password": "s3cret"},
                                    "alice@corp.test": {"password": "s3cret"}}, )" +
                          settings + "}");
  }

  // Runs the main dispatcher loop until done() holds (or a generous bound).
  void runMainUntil(const std::function<bool()>& done) {
    // The loop blocks this thread, so a helper thread watches the condition. That means done()
    // runs on the helper and may read just atomics or data under a lock, such as the doubles.
    std::atomic<bool> loopEnded{false};
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!loopEnded) {
        if (done() || std::chrono::steady_clock::now() > deadline) {
          // The stop is repeated on each 5 ms round until the loop has ended, so one that comes
          // before the loop starts is not the last. The wake is needed because the main thread may
          // be asleep in its loop. Reaching the deadline stops the loop too, without failing the
          // test by itself; the expectations after it have to notice.
          StopMainDispatchLoop();
          ThreadsTable()->Thrd_wake(kMainThread);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    RunMainDispatchLoop(instance);
    loopEnded = true;
    stopper.join();
  }

  // EnumerateApps on a UI thread of its own; this thread runs the main loop
  // until it returned and `more` holds.
  void enumerate(const std::function<bool()>& more = [] { return true; }) {
    std::atomic<bool> returned{false};
    std::thread ui([&] {
      EnumerateApps(state.state.get());
      // Recorded before the flag is set, so the line is in the list by the time the main loop is
      // told to stop. Tests compare its position with the completion event.
      doubles().record("ui returned");
      returned = true;
    });
    // EnumerateApps can wait for work done by the main loop, so the loop has to run here before
    // the join.
    runMainUntil([&] { return returned.load() && more(); });
    ui.join();
  }

  bool completed() { return !doubles().matching("event QDAgent_AppEnumComplete").empty(); }

  StateHolder state;
  TestWindow window;
};

// A null node gives an empty list, so a lookup that found nothing can be compared like the others.
std::vector<std::string> namesOf(const AppNameNode* node) {
  std::vector<std::string> names;
  for (const AppNameEntry* e = node ? node->names : nullptr; e; e = e->next)
    names.push_back(e->name);
  return names;
}

std::vector<std::string> entryNames(const AppShortcutRecord* list) {
  std::vector<std::string> names;
  for (; list; list = list->next) names.push_back(list->inName);
  return names;
}

TEST_F(EnumerationTest, AnswerMakesEachApplicationsEntriesAndCommitsThem) {
  struct Case {
    const char* name;
    bool pocketPc;
    std::vector<std::string> entries;
  };
  const Case kCases[] = {
      {"device with a desktop",
       false,
       {"menu Mail", "desktop Mail", "menu Calendar", "desktop Calendar", "menu Ledger",
        "desktop Ledger", "menu Notes", "desktop Notes"}},
      {"Pocket PC: no desktop entries",
       true,
       {"menu Mail", "menu Calendar", "menu Ledger", "menu Notes"}},
  };
  // Both cases run on the same state, so the second enumeration meets the entries of the first.
  // Finding the same four names again shows that the list is replaced and not appended to.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    resetDoubles();
    SetPocketPcShell(c.pocketPc ? 1 : 0);
    enumerate();
    // The three kinds are gathered in one list because the order across kinds matters: each menu
    // entry is followed by the same application's desktop entry. A single matching() call would
    // lose that.
    std::vector<std::string> made;
    for (const auto& call : doubles().calls)
      if (call.rfind("menu", 0) == 0 || call.rfind("desktop", 0) == 0 ||
          call.rfind("terminal", 0) == 0)
        made.push_back(call);
    EXPECT_EQ(made, c.entries);
    EXPECT_EQ(doubles().matching("logon").size(), 1u);
    EXPECT_EQ(doubles().matching("event"),
              (std::vector<std::string>{"event QDAgentEnabled", "event QDAgent_AppEnumSuccess",
                                        "event QDAgent_AppEnumComplete"}));
    // The wait ended only after the completion.
    EXPECT_EQ(doubles().calls.back(), "ui returned");
    EXPECT_EQ(uint32_t{state->context.idle}, 1u);
    // Committing moves the new list to currentEntries, so nothing may be left here.
    EXPECT_EQ(state->newEntries, nullptr);
    EXPECT_EQ(entryNames(state->currentEntries),
              (std::vector<std::string>{"Mail", "Calendar", "Ledger", "Notes"}));
    // Mail and Calendar share one node, and the name added later stands first.
    EXPECT_EQ(namesOf(FindAppNameNode(&state->context, "Mail")),
              (std::vector<std::string>{"Calendar", "Mail"}));
    EXPECT_EQ(namesOf(FindAppNameNode(&state->context, "Ledger")),
              std::vector<std::string>{"Ledger"});
    // No server preference: the application belongs to no node.
    EXPECT_EQ(FindAppNameNode(&state->context, "Notes"), nullptr);
    const auto posted = window.posted();
    // posted[0] is evaluated just when the expectation fails, so an empty list is never indexed.
    EXPECT_TRUE(posted.empty()) << posted[0];
    ASSERT_NE(state->context.previousConfiguration.enumUrl, nullptr);
    EXPECT_STREQ(state->context.previousConfiguration.enumUrl,
                 state->context.configuration.enumUrl);
  }
  const auto requests = portal.requests();
  ASSERT_FALSE(requests.empty());
  const std::string xml = documentOf(requests.back());
  EXPECT_NE(xml.find("<ServerType>win32</ServerType>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<ClientType>content</ClientType>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">CORP</Domain>"), std::string::npos) << xml;
}

TEST_F(EnumerationTest, CompletionOpensTheFileExplorerOnTheAgentsFolder) {
  namespace fs = std::filesystem;
  // The program has to be in place before the enumeration, whose completion starts it.
  fs::create_directories(device.fs() / "Windows");
  fs::copy_file(FEXPLORE_PROGRAM, device.fs() / "Windows" / "fexplore.exe",
                fs::copy_options::overwrite_existing);
  enumerate();
  const fs::path log = device.folder() / "standins" / "fexplore.log";
  std::string started;
  // The started program writes its log in its own time, so the first line is polled for. A log
  // that does not exist yet or is still empty counts as not started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::getline(in, started);
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(started, "\\Application Data\\Korvel");
}

TEST_F(EnumerationTest, AnEnumerationAskedForFromACallbackIsDropped) {
  // The hook runs while the answer is being handled, once for each of the four applications. A
  // single logon and a single request show that all four nested calls were turned away.
  doubles().onMenuEntry = [](AgentState* s) { EnumerateApps(s); };
  enumerate();
  EXPECT_EQ(doubles().matching("logon").size(), 1u);
  EXPECT_EQ(doubles().matching("menu").size(), 4u);
  EXPECT_EQ(doubles().matching("event QDAgent_AppEnumComplete").size(), 1u);
  EXPECT_EQ(portal.requests().size(), 1u);
}

// A crash in the middle of the first enumeration leaves entries that only
// the uninstall records lead "-clean" to: the root is recorded before the
// first entry is made.
TEST_F(EnumerationTest, TheUninstallRootIsRecordedBeforeTheFirstEntry) {
  // The hook runs on this thread, inside the main loop, so the vector needs no lock. It collects
  // one result per menu entry, hence the four expected values.
  std::vector<bool> recorded;
  doubles().onMenuEntry = [&](AgentState*) {
    portal::RegKey agent;
    portal::RegKey uninstall;
    // The order of the operands matters: the Uninstall key is opened below the agent key, and the
    // value is read from the Uninstall key.
    recorded.push_back(portal::OpenMachineAgentKey(false, agent) == ce::ERROR_SUCCESS &&
                       ce::RegOpenKeyExW(agent.get(), u"Uninstall", 0, 0, uninstall.out()) ==
                           ce::ERROR_SUCCESS &&
                       portal::ReadStringValue(uninstall.get(), "0_desktop").has_value());
  };
  enumerate();
  EXPECT_EQ(recorded, std::vector<bool>(4, true));
}

TEST_F(EnumerationTest, AThousandApplicationsAreEachRecordedOnce) {
  std::string set = R"(<?xml version="1.0" encoding="UTF-8"?>
<TarnelProtocol version="4.1"><ResponseAppData><AppDataSet>)";
  constexpr int kApps = 1000;
  // Each application asks for a start menu entry and no desktop entry, so the number of menu calls
  // must equal the number of applications.
  for (int i = 0; i < kApps; ++i)
    set += "<AppData><InName>App" + std::to_string(i) +
           "</InName><ClientType>vex30</ClientType><Details><Settings><Folder>F</Folder>"
           "<AppInStartmenu value=\"true\">M</AppInStartmenu></Settings></Details></AppData>";
  set += "</AppDataSet></ResponseAppData></TarnelProtocol>";
  portal.addFixture("many.xml", set);
  usePortal(R"("appdata": "many.xml")");
  enumerate();
  const auto names = entryNames(state->currentEntries);
  ASSERT_EQ(names.size(), static_cast<size_t>(kApps));
  // Comparing by position finds a lost, doubled or reordered entry, where the size alone could
  // hide one lost and one doubled.
  for (int i = 0; i < kApps; ++i) EXPECT_EQ(names[i], "App" + std::to_string(i));
  EXPECT_EQ(doubles().matching("menu").size(), static_cast<size_t>(kApps));
}

TEST_F(EnumerationTest, ARequestForAReconnectPostsItAfterTheCompletion) {
  state->reconnectAfterEnumeration = 1;
  enumerate();
  EXPECT_EQ(window.posted(), std::vector<ce::UINT>{kReconnect});
  // "QDAgentEnabled" is absent here, unlike after a plain enumeration: the agent is not reported
  // enabled while a reconnect is still to come.
  EXPECT_EQ(
      doubles().matching("event"),
      (std::vector<std::string>{"event QDAgent_AppEnumSuccess", "event QDAgent_AppEnumComplete"}));
  EXPECT_EQ(state->reconnectAfterEnumeration, 0u);
}

TEST_F(EnumerationTest, PortalCredentialFailureClearsTheStoredPasswordAndAsksAgain) {
  {
    portal::RegKey key;
    // The inner scope closes the key before the flow runs. The value is written first so that the
    // test can see it being emptied.
    ASSERT_EQ(portal::OpenAgentKey(true, key), ce::ERROR_SUCCESS);
    portal::WriteStringValue(key.get(), "lastPassword", "ABCD");
  }
  std::strcpy(state->context.configuration.password, kvl1("wrong").c_str());
  state->context.configuration.credentialsEntered = 1;
  // The answerer must live before the flow starts, since a message box holds its caller until a
  // button is pressed.
  BoxAnswerer answerer;
  enumerate();
  ASSERT_EQ(answerer.views().size(), 1u);
  EXPECT_NE(answerer.views()[0].find("The credentials supplied were invalid."), std::string::npos)
      << answerer.views()[0];
  portal::RegKey key;
  ASSERT_EQ(portal::OpenAgentKey(false, key), ce::ERROR_SUCCESS);
  // The value still exists but is empty, which differs from a deleted value.
  EXPECT_EQ(portal::ReadStringValue(key.get(), "lastPassword"), "");
  // The repeat is only posted, not run, so the cleared logon state can still be checked below.
  EXPECT_EQ(window.posted(), std::vector<ce::UINT>{kEnumerate});
  EXPECT_EQ(state->loggedOn, 0u);
  EXPECT_EQ(state->context.configuration.credentialsEntered, 0u);
  // The answer failed: the completion is signalled once, success never.
  EXPECT_EQ(doubles().matching("event QDAgent_AppEnumComplete").size(), 1u);
  EXPECT_TRUE(doubles().matching("event QDAgent_AppEnumSuccess").empty());
  EXPECT_EQ(uint32_t{state->context.idle}, 1u);
}

TEST_F(EnumerationTest, FailedExchangeReleasesTheWaitAfterItsErrorWasHandled) {
  // No backup servers are configured here, so the failure leads straight to the message box.
  portal.setRules(R"([{"method": "POST", "path": "/Citrix/enum.aspx", "status": 500}])");
  BoxAnswerer answerer;
  enumerate();
  ASSERT_EQ(answerer.views().size(), 1u);
  EXPECT_NE(answerer.views()[0].find("Unable to enumerate applications."), std::string::npos);
  const auto calls = doubles().calls;
  // The waiting thread returns last, after the box was answered and the completion signalled.
  // Releasing it earlier would let it go on while the error is still being handled.
  EXPECT_EQ(calls.back(), "ui returned");
  EXPECT_EQ(doubles().matching("event"), std::vector<std::string>{"event QDAgent_AppEnumComplete"});
  EXPECT_EQ(uint32_t{state->context.idle}, 1u);
  EXPECT_EQ(state->loggedOn, 0u);
}

TEST_F(EnumerationTest, FailoverWalksTheBackupServersThenTellsAndStartsAFreshLogon) {
  AgentConfig& config = state->context.configuration;
  // Connections to this port are refused, so both backups fail without ever reaching the portal.
  const std::string refused = "http://localhost:" + std::to_string(::portal::refusedPort());
  config.backupLocations = Backups({refused + "/a/", refused + "/b/"});
  portal.setRules(R"([{"method": "POST", "path": "/Citrix/enum.aspx", "status": 500}])");
  BoxAnswerer answerer;
  std::vector<std::vector<ce::UINT>> posts;
  // Each pass stands for the controller handling the repeat it was posted.
  for (int pass = 0; pass < 6; ++pass) {
    // No controller handles the posted message in this test, so the loop plays its part: it marks
    // the state idle and enumerates again. The limit of six passes ends a failover that never
    // gives up.
    state->context.idle = 1;
    enumerate();
    posts.push_back(window.posted());
    if (!answerer.views().empty()) break;
  }
  ASSERT_EQ(answerer.views().size(), 1u);
  EXPECT_NE(answerer.views()[0].find("Unable to enumerate applications."), std::string::npos);
  // Each pass but the last shows the popup and moves on to another server; the last shows the box
  // instead. If three servers were tried once each, that would be three passes and two popups.
  EXPECT_EQ(doubles().matching("popup 228/229").size(), posts.size() - 1);
  EXPECT_LE(posts.size(), 5u);
  EXPECT_EQ(posts.back(), std::vector<ce::UINT>{kEnumerate});
  // After giving up, the configuration points at the primary server again, so the fresh logon
  // starts there.
  EXPECT_EQ(config.onBackupServer, 0u);
  EXPECT_EQ(config.backupIndex, 0);
  EXPECT_GT(doubles().clearUnsavedPassword, 0);
  // The backups were asked with the request's own path.
  const auto requests = portal.requests();
  // The single request is the first pass to the primary server; the later passes went to the
  // refused port.
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(EnumerationTest, UnsentEnumerationIsRetriedABoundedNumberOfTimesThenTold) {
  // Without an address the request cannot be sent, which is a different path from a request that
  // was sent and failed.
  FreeAndClearSlot(reinterpret_cast<void**>(&state->context.configuration.enumUrl));
  BoxAnswerer answerer;
  for (uint32_t attempt = 1; attempt <= kEnumerationSendAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    state->loggedOn = 1;
    // Called directly on this thread without a main loop: nothing is sent, so there is no answer
    // to wait for.
    EnumerateApps(state.state.get());
    EXPECT_EQ(state->loggedOn, 0u);
    EXPECT_EQ(uint32_t{state->context.idle}, 1u);
    // Attempts below the limit post a repeat and show no box. The attempt that reaches the limit
    // does the opposite, which ends the chain.
    if (attempt < kEnumerationSendAttempts) {
      EXPECT_EQ(window.posted(), std::vector<ce::UINT>{kEnumerate});
      EXPECT_TRUE(answerer.views().empty());
    } else {
      EXPECT_TRUE(window.posted().empty());
      // The box may be answered after EnumerateApps has returned, so it is waited for and not just
      // read.
      ASSERT_TRUE(answerer.waitForBoxes(1));
      EXPECT_NE(answerer.views()[0].find("Unable to enumerate applications."), std::string::npos);
    }
  }
  EXPECT_EQ(doubles().matching("popup 145/223").size(), kEnumerationSendAttempts);
}

TEST_F(EnumerationTest, NothingIsSentWhileBusyOrWithoutLogon) {
  state->context.idle = 0;
  EnumerateApps(state.state.get());
  // While busy, the call returns before it even asks for a logon. take() also empties the list, so
  // the next check sees its own calls alone.
  EXPECT_TRUE(doubles().take().empty());
  state->context.idle = 1;
  doubles().ensureLoggedOnResult = 0;
  EnumerateApps(state.state.get());
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"logon"});
  EXPECT_EQ(uint32_t{state->context.idle}, 1u);
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(EnumerationTest, WaitIsBoundedAndALateCompletionStillRuns) {
  portal.addFixture("slow.json", "");
  // The answer takes 1500 ms and the wait is cut to 50 ms, so the UI thread gives up long before
  // the answer arrives.
  portal.setRules(R"([{"method": "POST", "path": "/Citrix/enum.aspx", "delay_ms": 1500,
                      "body_file": "sets-cookies.xml"}])");
  detail::setEnumerationWaitMs(50);
  // Without the extra condition the main loop would stop as soon as the UI thread returned, and
  // the late completion would never run.
  enumerate([this] { return completed(); });
  const auto calls = doubles().calls;
  const auto returned = std::find(calls.begin(), calls.end(), "ui returned");
  const auto complete = std::find(calls.begin(), calls.end(), "event QDAgent_AppEnumComplete");
  ASSERT_NE(returned, calls.end());
  ASSERT_NE(complete, calls.end());
  EXPECT_LT(returned, complete);
  EXPECT_EQ(entryNames(state->currentEntries).size(), 4u);
}

// --- Reconnect against the portal -----------------------------------------------------

constexpr char kSessions[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<TarnelProtocol version="4.1"><ResponseReconnectSessionData><AppDataSet>
<AppData><InName>Mail</InName><ClientType>vex30</ClientType><HostId type="zel-host-id">1</HostId><SessionId>11</SessionId></AppData>
<AppData><InName>Handbook</InName><ClientType>content</ClientType><HostId type="zel-host-id">2</HostId><SessionId>22</SessionId></AppData>
<AppData><InName>Desk</InName><ClientType>vex30</ClientType><HostId type="zel-host-id">3</HostId><SessionId>33</SessionId></AppData>
</AppDataSet></ResponseReconnectSessionData></TarnelProtocol>)";

// This is a valid answer with an empty set, so it takes the path for no sessions and not the one
// for errors.
constexpr char kNoSessions[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<TarnelProtocol version="4.1"><ResponseReconnectSessionData><AppDataSet>
</AppDataSet></ResponseReconnectSessionData></TarnelProtocol>)";

class ReconnectTest : public EnumerationTest {
 protected:
  void SetUp() override {
    EnumerationTest::SetUp();
    portal.addFixture("sessions.xml", kSessions);
    portal.addFixture("none.xml", kNoSessions);
    // The option is held through a pointer. The temporary lives just until the end of this
    // statement, so the value has to be copied, not the pointer.
    CopyBoxedValue(&state->context.configuration.reconnectFromButton.disconnected,
                   std::make_unique<uint32_t>(1).get());
    state->loggedOn = 1;
  }
  void reconnect() {
    // This runs on the same thread as the loop below, which works because the call returns without
    // waiting for the answer.
    ReconnectApps(state.state.get());
    runMainUntil([this] { return !doubles().matching("event QDAgentEnabled").empty(); });
  }
};

TEST_F(ReconnectTest, SessionsAreLaunchedInTheReverseOrderOfTheAnswer) {
  usePortal(R"("reconnect": "sessions.xml")");
  reconnect();
  // The answer lists Mail, Handbook and Desk. Desk comes first because the order is reversed, and
  // Handbook is left out: its client type is content, not vex30.
  EXPECT_EQ(doubles().matching("session"),
            (std::vector<std::string>{"session Desk:3:33::-", "session Mail:1:11::-"}));
  EXPECT_EQ(state->reconnectQueue, nullptr);
  EXPECT_EQ(uint32_t{state->context.idle}, 1u);
}

TEST_F(ReconnectTest, NoSessionsIsToldOnlyOnRequest) {
  usePortal(R"("reconnect": "none.xml")");
  for (uint32_t requested : {0u, 1u}) {
    SCOPED_TRACE(requested);
    // Needed for each round: a "QDAgentEnabled" line left from the round before would satisfy
    // reconnect() at once and stop the loop before the answer came.
    resetDoubles();
    state->reconnectRequested = requested;
    BoxAnswerer answerer;
    reconnect();
    if (requested) {
      ASSERT_TRUE(answerer.waitForBoxes(1));
    }
    const auto views = answerer.views();
    // The flag doubles as the expected number of boxes: 0 gives none, 1 gives one.
    ASSERT_EQ(views.size(), requested);
    if (requested) {
      EXPECT_NE(views[0].find("You do not currently have any active or disconnected sessions."),
                std::string::npos);
    }
  }
}

TEST_F(ReconnectTest, IncompleteWorkspaceIsToldAndNotFailedOver) {
  usePortal(R"("error": "workspace-reconnect-incomplete")");
  // A backup is configured so that the unchanged index below means something; without one there
  // would be nothing to fail over to.
  state->context.configuration.backupLocations = Backups({"http://backup.test/"});
  BoxAnswerer answerer;
  reconnect();
  ASSERT_TRUE(answerer.waitForBoxes(1));
  EXPECT_NE(answerer.views()[0].find("icon information"), std::string::npos);
  EXPECT_EQ(state->context.configuration.backupIndex, 0);
  EXPECT_TRUE(window.posted().empty());
  EXPECT_TRUE(doubles().matching("session").empty());
}

TEST_F(ReconnectTest, DomainIsLeftEmptyForANameThatCarriesItWithDomainTypeNt) {
  struct Case {
    const char* user;
    uint32_t domainType;
    const char* domainElement;
  };
  // Two conditions must meet for an empty domain: the name carries an @ part and the type is NT.
  // The second and third cases each drop one of them, and CORP is sent.
  constexpr Case kCases[] = {
      {"alice@corp.test", kDomainNt, "<Domain type=\"NT\"></Domain>"},
      {"alice", kDomainNt, "<Domain type=\"NT\">CORP</Domain>"},
      {"alice@corp.test", 1, "<Domain type=\"UNIX\">CORP</Domain>"},
  };
  usePortal(R"("reconnect": "none.xml")");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user);
    resetDoubles();
    std::strcpy(state->context.configuration.userName, c.user);
    state->context.configuration.credentialDomainType = c.domainType;
    reconnect();
    const auto requests = portal.requests();
    ASSERT_FALSE(requests.empty());
    // The portal keeps the requests of earlier cases, so the last one belongs to this case.
    const std::string xml = documentOf(requests.back());
    EXPECT_NE(xml.find(c.domainElement), std::string::npos) << xml;
  }
}

}  // namespace
}  // namespace kvl::testing
