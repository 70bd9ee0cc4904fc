// The configuration download end to end against the test portal over HTTP
// and HTTPS: the stored address completed and fetched, the registry written
// only after the completion, "QDAgentConfigRead" seen by another process,
// failed statuses moving the failover cursor, invalid documents keeping the
// backup list, a primary that is down next to backups that are up, host
// replacement, redirects; the desktop folder's icon; and the cursor, the
// backup addresses and the address completion as tables.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/portal/cache.h"
#include "agent/portal/download.h"
#include "agent/portal/protocol_support.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"

#include "common/narrow/narrow.h"

#include <ce/crypt.h>
#include <ce/file.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace kvl::testing {
namespace {

// A configuration test puts a document on the test portal, starts a download and runs the main
// loop until onDownloaded records the result and stops that loop. It then compares the completion,
// the configuration in agent_, the agent's registry key and the requests the portal received.
// Where the event matters, a second process waits on it and reports through a pipe. The
// PortalFailoverTest tables call the cursor and address functions directly, without any download.
constexpr char16_t kAgentKey[] = u"SOFTWARE\\KORVEL\\Program Quadrel Agent";

// No value means that the key or the value is missing, while an empty string means that the value
// exists and is empty. The tests rely on that difference. A value too long for the 1024 character
// buffer also reads as missing.
std::optional<std::string> agentString(const char* name) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKey, 0, 0, &key) != ce::ERROR_SUCCESS)
    return {};
  std::u16string wide(name, name + std::strlen(name));
  char16_t buffer[1024];
  ce::DWORD size = sizeof buffer, type = 0;
  const bool ok =
      ce::RegQueryValueExW(key, wide.c_str(), nullptr, &type, reinterpret_cast<ce::BYTE*>(buffer),
                           &size) == ce::ERROR_SUCCESS;
  ce::RegCloseKey(key);
  if (!ok) return {};
  std::string out;
  // Keeps the low byte of each UTF-16 unit, which is enough for the ASCII addresses and paths used
  // here.
  for (const char16_t* c = buffer; *c; ++c) out += static_cast<char>(*c);
  return out;
}

// The length handed over includes the NUL.
void setAgentString(const char* name, const std::string& value) {
  WriteAgentString(name, value.c_str(), static_cast<uint32_t>(value.size() + 1));
}

// The defaults describe a valid document without redirect or backups, so a test names only what it
// changes. Designated initializers must follow the declaration order of these fields.
struct DocumentParts {
  std::string configUrl;
  bool redirect = false;
  std::string enumUrl = "http://portal/enum";
  bool enumReplace = false;
  std::vector<std::string> failover = {};
  // When false, the Resource element is left out, and the download then completes with 0.
  bool valid = true;
};

// Texts are joined without XML escaping, so an address passed in must not contain characters such
// as & or <.
std::string configDocument(const DocumentParts& p) {
  std::string text = "<QDAgent_Configuration><ConfigurationFile><Location";
  if (p.redirect) text += " RedirectNow=\"true\"";
  text += ">" + p.configUrl + "</Location></ConfigurationFile><Request><Enumeration><Location";
  if (p.enumReplace) text += " replaceServerLocation=\"true\"";
  text += ">" + p.enumUrl + "</Location></Enumeration>";
  if (p.valid) text += "<Resource><Location>http://portal/launch</Location></Resource>";
  text += "</Request>";
  if (!p.failover.empty()) {
    text += "<Failover>";
    for (const std::string& address : p.failover) text += "<Location>" + address + "</Location>";
    text += "</Failover>";
  }
  return text + "</QDAgent_Configuration>";
}

// Results are kept in a vector so that a completion called twice shows up as two entries instead
// of overwriting the first.
struct Completion {
  std::vector<int> results;
  std::vector<std::optional<std::string>> enumUrlInRegistry;  // at the moment of each call
};

// Reads the registry while the completion is still running, which is how a test can prove that the
// write comes later. Stopping the loop is what lets runMain return to the test.
void onDownloaded(void* context, int result) {
  auto* c = static_cast<Completion*>(context);
  c->results.push_back(result);
  c->enumUrlInRegistry.push_back(agentString("Enum URL"));
  StopMainDispatchLoop();
}

std::vector<std::string> addresses(const BackupLocation* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->address);
  return out;
}

// Walks the input from back to front and puts each node before the head, so the finished list has
// the order of the input. Nodes and strings are allocated for the configuration that receives
// them: ResetAgentConfig or FreeBackupLocations must release them.
BackupLocation* backups(const std::vector<std::string>& list) {
  BackupLocation* head = nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto* node =
        static_cast<BackupLocation*>(kvl::portal::PoolCalloc(kPool1, sizeof(BackupLocation)));
    node->address = DuplicateConfigString(it->c_str());
    node->next = head;
    head = node;
  }
  return head;
}

class DownloadTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    detail::resetFolders();
    detail::ForgetProxyDecision();
    agent_ = std::make_unique<AgentContext>();
    // Starts at 1 so that a test can see the download change it: it is 0 after a success and back
    // at 1 after a redirect loop.
    agent_->idle = 1;
  }
  void TearDown() override {
    // Releases the configuration's strings and backup list while agent_ still exists. Clearing the
    // dialog keeps the one installed by a test from answering in the next.
    ResetAgentConfig(&agent_->configuration);
    SetServerAddressDialog(nullptr);
    HttpTest::TearDown();
    detail::resetFolders();
  }
  AgentConfig& config() { return agent_->configuration; }

  // One download; runs the main loop until its completion.
  Completion download(const char* address, int replace = 0) {
    // The download gets a pointer to this local variable as its context, so the loop has to run to
    // the completion before the function returns.
    Completion completion;
    EXPECT_EQ(Cfgenum_DownloadConfiguration(nullptr, nullptr, kMainThread, kPool1, address,
                                            agent_.get(), &completion, onDownloaded, 0, replace),
              1);
    runMain();
    return completion;
  }

  std::unique_ptr<AgentContext> agent_;
};

TEST_F(DownloadTest, StoredAddressIsCompletedFetchedMergedAndWrittenAfterTheCompletion) {
  const std::string configUrl = portal.url("/Korvel/QDAgent/config.xml");
  portal.addFixture("Korvel/QDAgent/config.xml",
                    configDocument({.configUrl = configUrl,
                                    .enumUrl = "http://portal/enum.jsp",
                                    .failover = {"http://b1/", "http://b2/"}}));
  // Spaces around the address, no scheme and no path: completion has to turn it into the full
  // address of the fixture above.
  setAgentString("Config URL", "  localhost:" + std::to_string(portal.httpPort()) + "  ");

  std::string output;
  FILE* waiter =
      popen((std::string("'") + EVENT_WAITER + "' QDAgentConfigRead 20000").c_str(), "r");
  ASSERT_NE(waiter, nullptr);
  char line[64] = "";
  // Blocks until the other process reports that it holds the event. Starting the download earlier
  // could let the event be set before anyone watches.
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  EXPECT_STREQ(line, "HOLDING\n");

  // A null address makes the download take the one stored in the registry.
  const Completion done = download(nullptr);
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  EXPECT_EQ(done.enumUrlInRegistry[0], std::nullopt)
      << "the registry is written after the completion";
  EXPECT_EQ(agentString("Enum URL"), "http://portal/enum.jsp");
  // The address typed without scheme and path has been replaced by the full one from the document.
  EXPECT_EQ(agentString("Config URL"), configUrl);
  EXPECT_STREQ(config().enumUrl, "http://portal/enum.jsp");
  EXPECT_EQ(addresses(config().backupLocations),
            (std::vector<std::string>{"http://b1/", "http://b2/"}));
  EXPECT_EQ(agent_->idle, 0u) << "the completion's owner sets idle again";
  EXPECT_NE(agent_->timing.configDownloadStart, 0u);
  EXPECT_GE(agent_->timing.configDownloadEnd, agent_->timing.configDownloadStart);
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].target, "/Korvel/QDAgent/config.xml");

  // Blocks again until the waiter has seen the event or given up, and pclose then collects its
  // exit status.
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  EXPECT_STREQ(line, "SIGNALLED\n") << "another process holding the event sees it set";
  EXPECT_EQ(pclose(waiter), 0);
}

TEST_F(DownloadTest, HttpsDownloadReadsTheDocument) {
  ::portal::Certificates certificates;
  ASSERT_TRUE(certificates.made);
  // The test CA must be in the device's ROOT store before the download starts; otherwise the
  // portal's certificate chains to no known root.
  auto roots = ce::crypt::systemStoreFolder(true, "ROOT");
  std::filesystem::create_directories(roots);
  std::filesystem::copy_file(certificates.caCertificate, roots / "portal-ca.pem");
  ::portal::Portal secure({.http = false,
                           .https = true,
                           .certificate = certificates.valid.certificate,
                           .key = certificates.valid.key});
  ASSERT_TRUE(secure.started());
  const std::string configUrl = secure.secureUrl("/Korvel/QDAgent/config.xml");
  // Two backups with different schemes, of which only the https one may reach the configuration.
  secure.addFixture(
      "Korvel/QDAgent/config.xml",
      configDocument({.configUrl = configUrl, .failover = {"https://b1/", "http://plain/"}}));
  const Completion done = download(configUrl.c_str());
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  EXPECT_STREQ(config().configUrl, configUrl.c_str());
  EXPECT_EQ(addresses(config().backupLocations), (std::vector<std::string>{"https://b1/"}))
      << "an https configuration keeps only https backups";
}

TEST_F(DownloadTest, FailedStatusMovesTheCursorAndWritesNothing) {
  portal.setRules(
      R"([{"path": "/config.xml", "status": 500, "headers": [["DVErrorId", "unspecified"]]}])");
  config().backupLocations = backups({"http://b1/", "http://b2/"});
  // The waiter is expected to run out of time here, so the test lasts as long as the wait; hence a
  // shorter limit than in the tests that expect the signal.
  FILE* waiter = popen((std::string("'") + EVENT_WAITER + "' QDAgentConfigRead 1500").c_str(), "r");
  char line[64] = "";
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  const Completion done = download(portal.url("/config.xml").c_str());
  EXPECT_EQ(done.results, (std::vector<int>{0}));
  // The cursor moves from the primary, 0 and 0, to the first backup: flag 1 and index 1.
  EXPECT_EQ(config().onBackupServer, 1u);
  EXPECT_EQ(config().backupIndex, 1);
  EXPECT_EQ(agent_->timing.backupServerSwitches, 1);
  EXPECT_EQ(agentString("Config URL"), std::nullopt) << "nothing is written";
  // The line arrives after the download has completed, so the timeout covers its whole course.
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  EXPECT_STREQ(line, "TIMEOUT\n") << "only an answer with status 200 sets the event";
  pclose(waiter);
}

TEST_F(DownloadTest, InvalidDocumentSetsTheEventMovesNothingAndKeepsTheBackupList) {
  // The answer itself has status 200, so the event is set although the document is refused. Its
  // own failover entry must not replace the list in use.
  portal.addFixture(
      "config.xml",
      configDocument({.configUrl = "http://x/", .failover = {"http://new/"}, .valid = false}));
  config().backupLocations = backups({"http://b1/", "http://b2/"});
  // Starting on the second backup makes a change in either direction visible. Unlike a failed
  // status, a refused document leaves the cursor where it is.
  config().onBackupServer = 1;
  config().backupIndex = 2;
  FILE* waiter =
      popen((std::string("'") + EVENT_WAITER + "' QDAgentConfigRead 20000").c_str(), "r");
  char line[64] = "";
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  const Completion done = download(portal.url("/config.xml").c_str());
  EXPECT_EQ(done.results, (std::vector<int>{0}));
  EXPECT_EQ(addresses(config().backupLocations),
            (std::vector<std::string>{"http://b1/", "http://b2/"}));
  EXPECT_EQ(config().onBackupServer, 1u);
  EXPECT_EQ(config().backupIndex, 2);
  EXPECT_EQ(agentString("Enum URL"), std::nullopt);
  ASSERT_NE(std::fgets(line, sizeof line, waiter), nullptr);
  EXPECT_STREQ(line, "SIGNALLED\n");
  pclose(waiter);
}

TEST_F(DownloadTest, StaleCursorWithoutABackupListDoesNotHideTheDocumentsFailover) {
  portal.addFixture("config.xml", configDocument({.configUrl = portal.url("/config.xml"),
                                                  .failover = {"http://new1/", "http://new2/"}}));
  config().onBackupServer = 1;
  config().backupIndex = 2;  // left over, with no list to point into
  const Completion done = download(portal.url("/config.xml").c_str());
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  EXPECT_EQ(addresses(config().backupLocations),
            (std::vector<std::string>{"http://new1/", "http://new2/"}));
  // Taking over the new list also resets the cursor, so the old index 2 does not point into
  // entries it was never meant for.
  EXPECT_EQ(config().backupIndex, 0);
  EXPECT_EQ(config().onBackupServer, 0u);
}

TEST_F(DownloadTest, PrimaryDownThenTheBackupServesTheDocument) {
  const std::string primary =
      "http://localhost:" + std::to_string(::portal::refusedPort()) + "/Korvel/QDAgent/config.xml";
  const std::string backup = portal.url("/b1/");
  // The backup's address is built from its own base and the last part of the primary's address:
  // /b1/ and config.xml.
  portal.addFixture("b1/config.xml", configDocument({.configUrl = primary}));
  setAgentString("Config URL", primary);
  config().backupLocations = backups({backup, portal.url("/b2/")});

  // The primary's port refuses the connection. That failure moves the cursor to backup 1, and the
  // second call, with the same arguments, goes there.
  const Completion failed = download(nullptr);
  EXPECT_EQ(failed.results, (std::vector<int>{0}));
  EXPECT_EQ(config().backupIndex, 1);
  const Completion served = download(nullptr);
  EXPECT_EQ(served.results, (std::vector<int>{1}));
  // The portal saw one request, because the first attempt never reached it.
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].target, "/b1/config.xml");
  EXPECT_EQ(config().onBackupServer, 0u) << "the configuration came from the server in use";
  EXPECT_EQ(config().backupIndex, 1) << "the next download goes to the same server";
}

TEST_F(DownloadTest, ReplaceServerTakesTheHostOfTheAddressInUseAndKeepsSchemeAndPath) {
  const std::string configUrl = portal.url("/config.xml");
  portal.addFixture("config.xml",
                    configDocument({.configUrl = configUrl,
                                    .enumUrl = "https://elsewhere:9443/Korvel/enum.jsp?x=1",
                                    .enumReplace = true}));
  // The spaces test that the address in use is trimmed before its host is taken.
  SetConfigString(&config().configUrl, (" " + configUrl + " ").c_str());
  // Replacement is asked for twice here: by the last argument and by the attribute in the
  // document.
  const Completion done = download(configUrl.c_str(), 1);
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  // Host and port change together: elsewhere:9443 becomes localhost with the portal's port. The
  // https scheme, the path and the query stay those of the document.
  EXPECT_EQ(std::string(config().enumUrl),
            "https://localhost:" + std::to_string(portal.httpPort()) + "/Korvel/enum.jsp?x=1");
}

TEST_F(DownloadTest, RedirectToAnotherAddressCompletesOnceFromTheRedirectedDownload) {
  portal.addFixture("a.xml", configDocument({.configUrl = portal.url("/b.xml"), .redirect = true}));
  portal.addFixture("b.xml", configDocument({.configUrl = portal.url("/b.xml"),
                                             .enumUrl = "http://portal/b-enum"}));
  // A redirect is judged against the address in use, so the configuration must hold a.xml before
  // the download starts.
  SetConfigString(&config().configUrl, portal.url("/a.xml").c_str());
  const Completion done = download(portal.url("/a.xml").c_str());
  // Two documents were fetched, yet there is one result: the first document does not report a
  // completion of its own.
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  EXPECT_STREQ(config().enumUrl, "http://portal/b-enum");
  EXPECT_EQ(portal.requests().size(), 2u);
  EXPECT_EQ(agentString("Enum URL"), "http://portal/b-enum");
}

TEST_F(DownloadTest, RedirectToTheAddressInUseInAnotherCaseFetchesNothingMore) {
  std::string upper = portal.url("/A.XML");
  // The conversion to unsigned char is needed because toupper is undefined for negative values.
  // The whole address is raised, host and scheme included.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  portal.addFixture("a.xml", configDocument({.configUrl = upper, .redirect = true}));
  SetConfigString(&config().configUrl, portal.url("/a.xml").c_str());
  const Completion done = download(portal.url("/a.xml").c_str());
  // The redirect target equals the address in use apart from case, so the document counts as final
  // and is accepted instead of fetched again.
  EXPECT_EQ(done.results, (std::vector<int>{1}));
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST_F(DownloadTest, DocumentsRedirectingToEachOtherEndInOneFailure) {
  portal.addFixture("a.xml", configDocument({.configUrl = portal.url("/b.xml"), .redirect = true}));
  portal.addFixture("b.xml", configDocument({.configUrl = portal.url("/a.xml"), .redirect = true}));
  SetConfigString(&config().configUrl, portal.url("/a.xml").c_str());
  const Completion done = download(portal.url("/a.xml").c_str());
  EXPECT_EQ(done.results, (std::vector<int>{0}));
  // The first request plus kMaxConfigRedirects followed redirects. The next redirect ends the
  // chain with result 0, called once, with nothing written and idle back at 1.
  EXPECT_EQ(portal.requests().size(), 1u + kMaxConfigRedirects);
  EXPECT_EQ(agent_->idle, 1u);
  EXPECT_EQ(agentString("Enum URL"), std::nullopt);
}

TEST_F(DownloadTest, NoAddressAndNoDialogAnswerSendsNothing) {
  // Shared by both calls below, so the single result at the end also shows that the first call
  // added none.
  Completion completion;
  EXPECT_EQ(Cfgenum_DownloadConfiguration(nullptr, nullptr, kMainThread, kPool1, nullptr,
                                          agent_.get(), &completion, onDownloaded, 0, 0),
            0);
  EXPECT_TRUE(completion.results.empty());
  // Stands in for the user: it sees serverDialogOpen set while it runs, stores an address, marks
  // the configuration valid and returns 1.
  SetServerAddressDialog([](AgentContext* agent) -> intptr_t {
    EXPECT_EQ(agent->serverDialogOpen, 1u);
    SetConfigString(&agent->configuration.configUrl, "http://typed/");
    agent->configuration.valid = 1;
    return 1;
  });
  EXPECT_EQ(Cfgenum_DownloadConfiguration(nullptr, nullptr, kMainThread, kPool1, nullptr,
                                          agent_.get(), &completion, onDownloaded, 1, 0),
            1);
  // The main loop was not run, so the completion was called before Cfgenum_DownloadConfiguration
  // returned.
  EXPECT_EQ(completion.results, (std::vector<int>{1}));
  EXPECT_EQ(agent_->serverDialogOpen, 0u);
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(DownloadTest, DesktopIconIsCachedAndReplacesThePreviousOne) {
  portal.addFixture("icon.ico", "ICONDATA");
  portal.setRules(R"([{"path": "/icon.ico", "body_file": "icon.ico"}])");
  // The icon's completion proves itself by the registry value it writes.
  auto iconOnce = [&] {
    // The download offers no callback, so a change from this value is the sign that it has
    // finished. That needs each download to leave a different value, which new file names provide.
    const std::optional<std::string> before = agentString("Cached Icon Location");
    EXPECT_EQ(Cfgenum_DownloadDesktopIcon(nullptr, kPool1, portal.url("/icon.ico").c_str()), 1);
    std::atomic<bool> done{false};
    // Polls beside the main loop, which has to keep running for the download to finish. The loop
    // ends at the time limit too, and done is then also true, so a stuck download shows as an
    // unchanged value in the later checks.
    std::thread watcher([&] {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
      while (agentString("Cached Icon Location") == before &&
             std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      done = true;
      StopMainDispatchLoop();
      // Wakes the main thread in case it is waiting, so that it notices the request to stop.
      ThreadsTable()->Thrd_wake(kMainThread);
    });
    runMain();
    watcher.join();
    EXPECT_TRUE(done);
    return agentString("Cached Icon Location").value_or("(none)");
  };
  const std::string first = iconOnce();
  ASSERT_NE(first, "");
  char folder[kCacheFolderChars];
  GetApplicationCacheFolder(folder, sizeof folder);
  // Searching backwards from position 0 can match only at the start, so this tests for the folder
  // as a prefix.
  EXPECT_EQ(first.rfind(std::string(folder) + "\\", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 4), ".ico");
  ce::HANDLE file =
      AnsiCreateFile(first.c_str(), ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
  char bytes[16] = {};
  ce::DWORD read = 0;
  ce::ReadFile(file, bytes, sizeof bytes, &read, nullptr);
  // The file was opened without sharing, so it must be closed before the second download, which
  // deletes it.
  ce::CloseHandle(file);
  EXPECT_EQ(read, 9u) << "the body and the NUL the service appends";
  EXPECT_STREQ(bytes, "ICONDATA");

  const std::string second = iconOnce();
  EXPECT_NE(second, first);
  EXPECT_EQ(ce::GetFileAttributesW(std::u16string(first.begin(), first.end()).c_str()),
            ce::INVALID_FILE_ATTRIBUTES)
      << "the previous icon is deleted";
  portal.setRules(R"([{"path": "/icon.ico", "status": 404, "body": "no"}])");
  // A failed download empties the value. An empty string differs from "(none)", which would mean
  // that the value is missing.
  EXPECT_EQ(iconOnce(), "");
}

// --- Cursor, backup addresses and address completion ----------------------------------

TEST(PortalFailoverTest, CursorWalksThreeBackupsThenReportsAllTried) {
  AgentConfig config{};
  config.backupLocations = backups({"http://b1/", "http://b2/", "http://b3/"});
  struct Step {
    uint32_t on;
    int32_t index;
    int result;
  };
  // From the primary the cursor passes backups 1 to 3. The fourth step goes back to index 0 with
  // the flag still 1, and the fifth clears the flag and returns 0: every address has been tried.
  constexpr Step kSteps[] = {{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 0, 1}, {0, 0, 0}};
  int32_t counter = 0;
  for (const Step& step : kSteps) {
    EXPECT_EQ(Cfgenum_NextBackupServer(&config, nullptr, &counter), step.result);
    EXPECT_EQ(config.onBackupServer, step.on);
    EXPECT_EQ(config.backupIndex, step.index);
  }
  // The counter also rises on the last step, the one that returns 0.
  EXPECT_EQ(counter, 5);
  // A flag of 0 with an index above 0 is the state after a backup has served a configuration, as
  // PrimaryDownThenTheBackupServesTheDocument leaves it.
  config.onBackupServer = 0;
  config.backupIndex = 2;
  int wrapped = 0;
  EXPECT_EQ(Cfgenum_NextBackupServer(&config, &wrapped, nullptr), 1);
  EXPECT_EQ(wrapped, 1) << "a failure on the backup in use returns to the primary";
  EXPECT_EQ(config.backupIndex, 0);
  FreeBackupLocations(&config.backupLocations);
  // The list has just been freed, so index 3 points at nothing. The step must fall back to the
  // primary and not follow the index.
  config.onBackupServer = 1;
  config.backupIndex = 3;
  EXPECT_EQ(Cfgenum_NextBackupServer(&config, &wrapped, nullptr), 1);
  EXPECT_EQ(config.onBackupServer, 0u) << "without a list the cursor is the primary";
  EXPECT_EQ(Cfgenum_NextBackupServer(nullptr, nullptr, nullptr), 1);
}

TEST(PortalFailoverTest, BackupAddressTakesTheRequestAddressesLastPart) {
  struct Case {
    const char* backup;
    int32_t index;
    const char* request;
    const char* expected;  // null: none
  };
  constexpr Case kCases[] = {
      {"http://b1/", 1, "http://primary/Korvel/QDAgent/config.xml", "http://b1/config.xml"},
      {"http://b1", 1, "http://primary/Korvel/QDAgent/config.xml", "http://b1/config.xml"},
      {"http://b1/Korvel/", 1, "http://primary/enum.jsp", "http://b1/Korvel/enum.jsp"},
      {"http://b1", 1, "config.xml", "http://b1//config.xml"},
      {"http://b1/", 1, "config.xml", "http://b1/config.xml"},
      {"http://b1/", 0, "http://primary/config.xml", nullptr},
      {"http://b1/", 2, "http://primary/config.xml", nullptr},
  };
  for (const Case& c : kCases) {
    AgentConfig config{};
    config.backupLocations = backups({c.backup});
    config.backupIndex = c.index;
    char* url = Cfgenum_GetBackupServerUrl(&config, c.request);
    EXPECT_EQ(url ? std::string(url) : "(null)", c.expected ? c.expected : "(null)")
        << c.backup << " " << c.request;
    // The returned string belongs to the caller. The slot may be null here, since two rows expect
    // no address.
    FreeAndClearSlot(reinterpret_cast<void**>(&url));
    FreeBackupLocations(&config.backupLocations);
  }
}

TEST(PortalFailoverTest, ConfigurationAddressIsCompleted) {
  struct Case {
    const char* input;
    size_t capacity;
    int result;
    const char* expected;
  };
  // A bare host, or a host followed by a single slash, gets the default path, while a longer path
  // is kept. A scheme is recognised in either case, and a :// inside the query does not count as
  // one. The completed address for "portal" takes 40 characters with its NUL, so a capacity of 20
  // gives 0 and leaves the input as it was.
  constexpr Case kCases[] = {
      {"portal", 100, 1, "http://portal/Korvel/QDAgent/config.xml"},
      {"  portal:8080  ", 100, 1, "http://portal:8080/Korvel/QDAgent/config.xml"},
      {"https://portal/", 100, 1, "https://portal/Korvel/QDAgent/config.xml"},
      {"HTTPS://portal/", 100, 1, "HTTPS://portal/Korvel/QDAgent/config.xml"},
      {"http://portal/custom/conf.xml", 100, 1, "http://portal/custom/conf.xml"},
      {"portal/x?u=http://y", 100, 1, "http://portal/x?u=http://y"},
      {"portal", 20, 0, "portal"},
      {"", 100, 1, ""},
      {"  ", 100, 1, ""},
  };
  for (const Case& c : kCases) {
    // The function works in place, so the buffer must be at least as large as the greatest
    // capacity in the table, 100.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s", c.input);
    EXPECT_EQ(Cfgenum_NormalizeConfigUrl(buffer, c.capacity), c.result) << c.input;
    EXPECT_STREQ(buffer, c.expected) << c.input;
  }
}

TEST(PortalFailoverTest, ReplaceUrlServerKeepsSchemeAndPath) {
  struct Case {
    const char* slot;
    const char* source;
    const char* expected;
  };
  // The slot supplies scheme and path, the source only host and port. A source without scheme is
  // read as a bare server, and a slot without scheme gets none added: old/a/b becomes n:2/a/b.
  constexpr Case kCases[] = {
      {"https://old:1/Korvel/enum.jsp", "http://new.example:8080/Korvel/QDAgent/config.xml",
       "https://new.example:8080/Korvel/enum.jsp"},
      {"HTTP://old/a", "new", "HTTP://new/a"},
      {"old/a/b", "https://n:2", "n:2/a/b"},
      {" http://old ", "http://a-much-longer-server-name.example",
       "http://a-much-longer-server-name.example"},
  };
  for (const Case& c : kCases) {
    // The slot must be an allocated string and is passed by address, because the result can be
    // longer than the old text, as in the last row.
    char* slot = DuplicateConfigString(c.slot);
    ReplaceUrlServer(&slot, c.source);
    EXPECT_STREQ(slot, c.expected) << c.slot;
    FreeAndClearSlot(reinterpret_cast<void**>(&slot));
  }
}

}  // namespace
}  // namespace kvl::testing
