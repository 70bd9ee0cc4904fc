// The enumeration and reconnect exchanges against the test portal over HTTP:
// the portal decodes the "kvl1" password and checks the credentials, answers
// with application sets, sessions, errors and failed statuses; the cached
// answer walks like the live one; a reconnect post that cannot be queued
// fails over to the next backup server.
#include "agent/runtime/tests/http_fixture.h"

#include "agent/portal/cache.h"
#include "agent/portal/download.h"
#include "agent/portal/exchanges.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/protocol_support.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/tests/support.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"

#include <ce/connmgr.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace kvl::testing {
namespace {

// Opens in binary so that the bytes stay exactly as stored, since the cache test compares the
// saved answer with this text. A file that cannot be opened fails the expectation but does not end
// the test, and the result is then empty.
std::string responseFixture(const std::string& name) {
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/responses/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The context that the tests hand to both callbacks. It lives on the test's stack, so the test has
// to outlast the exchange: it either runs the main loop until a callback stops it or cancels and
// waits.
struct Seen {
  std::vector<std::string> names;  // applications or sessions, "name:host:session" for sessions
  std::vector<PortalError> errors;
  int completions = 0;
};

// A null descriptor marks an error. The loop is stopped here too, because a failed exchange may
// bring no completion, and runMain would then have nothing to end it. Returning 0 lets the walk go
// on to the next record.
int onRecord(void* context, void* descriptor, PortalError* error) {
  auto* seen = static_cast<Seen*>(context);
  if (descriptor == nullptr) {
    seen->errors.push_back(*error);
    StopMainDispatchLoop();
    return 0;
  }
  const auto* d = static_cast<AppDataDescriptor*>(descriptor);
  // The record pointer is untyped, so its size decides which struct it is read as. The one
  // callback can therefore serve enumeration, reconnect and the cached walk.
  if (d->recordSize == kReconnectSessionSize) {
    const auto* s = static_cast<ReconnectSession*>(d->record);
    seen->names.push_back(std::string(s->inName) + ":" + std::to_string(s->hostId) + ":" +
                          std::to_string(s->sessionId));
  } else {
    const auto* r = static_cast<AppDataRecord*>(d->record);
    // Joined with bars because the names may hold spaces or dots: "Word|Word_ 2003_Pro|Farm1|3" is
    // inName, fName, publisherName and the client type count.
    seen->names.push_back(std::string(r->inName) + "|" + r->fName + "|" + r->publisherName + "|" +
                          std::to_string(r->clientTypeCount));
  }
  return 0;
}

// Counts instead of setting a flag, so that a completion delivered twice would show as 2.
void onComplete(void* context) {
  ++static_cast<Seen*>(context)->completions;
  StopMainDispatchLoop();
}

// Looks again every 10 ms until the condition holds; false after the bound.
bool eventually(const std::function<bool()>& condition, ce::DWORD boundMs) {
  // The steady clock keeps the bound independent of changes to the wall clock. The condition is
  // tested before the deadline, so it is tried at least once even with a bound of 0.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Size carries the buffer's capacity in, and the result is read back as a null-terminated string.
std::string kvl1(const char* password) {
  uint32_t size = 64;
  char out[64];
  EXPECT_EQ(EncodePassword(password, static_cast<uint32_t>(std::strlen(password)), kEncodeModeKvl1,
                           out, &size),
            kEncodeDone);
  return out;
}

class ExchangeTest : public HttpTest {
 protected:
  // Folders, the proxy decision and the cancelled state outlive a single test. Without the reopen,
  // a test that follows a cancelling one would have its requests refused with 0.
  void SetUp() override {
    HttpTest::SetUp();
    detail::resetFolders();
    detail::ForgetProxyDecision();
    detail::reopenPortalExchanges();
    agent_ = std::make_unique<AgentContext>();
    // The ampersand and the angle bracket are special in XML, so a password with them shows that
    // the encoded form travels through the request document and decodes to the same text at the
    // portal.
    password_ = kvl1("s3cret&<");
    portal.addFixture("remote.xml", responseFixture("remote.xml"));
    portal.addFixture("reconnect.xml", responseFixture("reconnect.xml"));
    // The settings name the fixtures that the portal answers with. The reconnect header is sixteen
    // characters long, more than the agent keeps, so the cut can be seen.
    portal.addFixture("protocol.json",
                      R"({"users": {"alice": {"password": "s3cret&<", "domain": "CORP"}},
                                           "appdata": "remote.xml", "reconnect": "reconnect.xml",
                                           "reconnect_header": "0123456789ABCDEF"})");
  }
  void TearDown() override {
    // Ends any connect delay that a test has set, so it does not carry over into the next test.
    ce::connmgr::resetForTest();
    ResetAgentConfig(&agent_->configuration);
    HttpTest::TearDown();
    detail::resetFolders();
    detail::reopenPortalExchanges();
  }

  // The first three lists hold null-separated strings ended by an empty one: "x\0win32\0" plus the
  // literal's own terminator gives "x", "win32" and the end. The password pointer is stored as it
  // is, so the caller must keep the string alive while the parameters are in use.
  AppDataRequestParams appParams(const char* password) {
    return {"all\0",
            "x\0win32\0",
            "vex30\0content\0",
            {0, "alice", password, kPasswordKvl1, "CORP", kDomainNt},
            "HANDHELD01",
            nullptr};
  }

  // A return of 1 means that the request was queued, not that it succeeded. The outcome arrives
  // through the callbacks while runMain runs, and they stop the loop, so the result is complete
  // when this returns.
  Seen enumerate(const std::string& address, const char* password) {
    Seen seen;
    const AppDataRequestParams params = appParams(password);
    EXPECT_EQ(Appenum_RequestAppData(kMainThread, kPool1, address.c_str(), &params, agent_.get(),
                                     &seen, onRecord, onComplete, 0x99, nullptr),
              1);
    runMain();
    return seen;
  }

  // Same pattern as enumerate. With both leading flags set, the posted document asks for
  // disconnected and active sessions, which the reconnect test looks for.
  Seen reconnect(const std::string& address) {
    Seen seen;
    const ReconnectRequestParams params{
        1,       1,       "HANDHELD01",
        "win32", "vex30", {0, "alice", password_.c_str(), kPasswordKvl1, "CORP", kDomainNt}};
    EXPECT_EQ(ReconnectSessions(kMainThread, kPool1, address.c_str(), &params, agent_.get(), &seen,
                                onRecord, onComplete),
              1);
    runMain();
    return seen;
  }

  // What a cancelled enumeration leaves: its requester told that it was
  // cancelled and nothing else, the list empty, and the transfer stopped
  // (the worker would wait for the main thread, which runs nothing here, if
  // it still had a completion to deliver).
  void expectOnlyCancelled(const Seen& seen) {
    // An ASSERT here leaves just this helper, not the calling test. It guards the access to
    // errors[0] on the next line.
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].code, kPortalErrorCancelled);
    EXPECT_TRUE(seen.names.empty());
    EXPECT_EQ(seen.completions, 0);
    EXPECT_EQ(detail::listedPortalExchanges(), 0u);
    EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound)) << "the transfer went on";
  }

  std::unique_ptr<AgentContext> agent_;
  std::string password_;
};

TEST_F(ExchangeTest, EnumerationWalksTheAnswerCachesItAndTheCachedWalkEqualsIt) {
  // Set before the request, because the checks below expect its sending and its answer to be
  // stamped.
  agent_->timing.timingFlag = 1;
  const Seen live = enumerate(portal.url("/portal/enum.jsp"), password_.c_str());
  EXPECT_TRUE(live.errors.empty());
  EXPECT_EQ(live.completions, 1);
  // Order matters: the records must arrive in the order of the answer. The second entry is
  // Calc.exe with a client type count of 0, so a record without client types is reported too.
  EXPECT_EQ(live.names,
            (std::vector<std::string>{"Word|Word_ 2003_Pro|Farm1|3", "Calc.exe|Calc_exe|Farm1|0"}));
  EXPECT_NE(agent_->timing.enumRequestSent, 0u);
  // Equal stamps are accepted, since a local portal can answer within one tick of the clock.
  EXPECT_GE(agent_->timing.enumResponse, agent_->timing.enumRequestSent);

  const std::vector<::portal::Request> requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  ASSERT_TRUE(requests[0].xml.has_value()) << "a .jsp address gets the form-wrapped document";
  EXPECT_NE(requests[0].xml->find("<Password encoding=\"kvl1\">" + password_ + "</Password>"),
            std::string::npos);

  // The returned buffer belongs to the caller, who gives it back with FreeBuffer. The cache must
  // hold the raw answer byte for byte, not a form rebuilt from the parsed records.
  char* cached = ReadAppDataCache();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(std::string(cached), responseFixture("remote.xml"));
  FreeBuffer(cached);
  Seen again;
  // The cached walk calls onRecord before it returns, so no main loop is run and the names can be
  // compared straight away.
  WalkCachedAppData(&again, onRecord, 0x99, nullptr);
  EXPECT_EQ(again.names, live.names);
}

TEST_F(ExchangeTest, WrongPasswordIsRefusedByThePortalWithFailedCredentials) {
  // The wrong password is properly encoded, so the refusal comes from comparing the credentials
  // and not from decoding. The temporary string lives until the whole statement ends, which covers
  // the request and the main loop inside enumerate.
  const Seen seen = enumerate(portal.url("/portal/enum.jsp"), kvl1("wrong").c_str());
  EXPECT_TRUE(seen.names.empty());
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].code, 2001u);
  EXPECT_STREQ(seen.errors[0].errorId, "failed-credentials");
}

TEST_F(ExchangeTest, FailedStatusReportsTheErrorHeaderSetsIdleAndKeepsTheCache) {
  // Puts a known text in the cache first, so that a failed exchange which overwrote or cleared it
  // would be noticed.
  SaveAppDataCache("<previous/>");
  portal.setRules(
      R"([{"path": "/portal/enum.jsp", "status": 500, "headers": [["DVErrorId", "AllServersDown"]]}])");
  // Cleared beforehand so that the 1 checked below can come from nothing but the exchange.
  agent_->idle = 0;
  const Seen seen = enumerate(portal.url("/portal/enum.jsp"), password_.c_str());
  // A failed status brings one error and no completion, so here it is the error branch of onRecord
  // that ends the loop. The identifier is taken from the DVErrorId header, and the source stays
  // null.
  EXPECT_EQ(seen.completions, 0);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].code, 1u);
  EXPECT_EQ(seen.errors[0].source, nullptr);
  EXPECT_STREQ(seen.errors[0].errorId, "AllServersDown");
  EXPECT_EQ(agent_->idle, 1u);
  char* cached = ReadAppDataCache();
  ASSERT_NE(cached, nullptr);
  EXPECT_STREQ(cached, "<previous/>");
  FreeBuffer(cached);
}

// The agent's end cancels an enumeration whose answer has not come (the
// portal holds it back): its transfer stops, so the handle's worker ends;
// the requester is told it was cancelled and nothing else, on the
// cancelling thread; and nothing is sent afterwards.
TEST_F(ExchangeTest, ACancelledEnumerationStopsItsTransferAndNothingIsSentAfterIt) {
  portal.setRules(R"([{"path": "/portal/enum.jsp", "drip_ms": 5000, "body": "never whole"}])");
  Seen seen;
  const AppDataRequestParams params = appParams(password_.c_str());
  ASSERT_EQ(Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(),
                                   &params, agent_.get(), &seen, onRecord, onComplete, 0, nullptr),
            1);
  // Waits until the portal has the request, so that the cancel meets a transfer under way and the
  // later count of one request is meaningful.
  ASSERT_TRUE(eventually([&] { return portal.requests().size() == 1; }, kBound));
  EXPECT_EQ(detail::listedPortalExchanges(), 1u);
  CancelPortalExchanges();
  // The main loop has not run at this point, so the error in seen can only have been delivered
  // directly by the cancelling call.
  expectOnlyCancelled(seen);

  // After a cancel, both kinds of request return 0 at once. The same seen is passed again so that
  // a callback made for a refused request would raise the error count checked at the end.
  EXPECT_EQ(Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(),
                                   &params, agent_.get(), &seen, onRecord, onComplete, 0, nullptr),
            0);
  const ReconnectRequestParams reconnectParams{
      1, 1, "HANDHELD01", "win32", "vex30", {1, nullptr, nullptr, 0, nullptr, 0}};
  EXPECT_EQ(ReconnectSessions(kMainThread, kPool1, portal.url("/portal/reconnect.jsp").c_str(),
                              &reconnectParams, agent_.get(), &seen, onRecord, onComplete),
            0);
  EXPECT_TRUE(PortalExchangesCancelled());
  EXPECT_EQ(portal.requests().size(), 1u) << "nothing sent after the cancel";
  EXPECT_EQ(seen.errors.size(), 1u);
}

// A completion that already runs when the cancel comes from another thread
// runs to its end, and the end's wait returns only after it.
TEST_F(ExchangeTest, ACompletionAlreadyRunningFinishesAndTheEndWaitsForIt) {
  // The atomics are shared by the main thread and the ending thread. Seen is plain because just
  // the callbacks on the main thread write it, and the test reads it after the loop has ended.
  struct Race {
    std::atomic<bool> inside{false};
    std::atomic<bool> cancelIssued{false};
    std::atomic<bool> completed{false};
    Seen seen;
  } race;
  // The callbacks capture nothing, so that they convert to plain function pointers; their state
  // reaches them through the context.
  auto onApp = [](void* context, void* descriptor, PortalError* error) {
    auto* r = static_cast<Race*>(context);
    // The exchange returns the old value, so the first application waits for the cancel and the
    // second, finding true, passes straight through.
    if (!r->inside.exchange(true)) {
      // The first application: the cancel comes now.
      while (!r->cancelIssued.load()) std::this_thread::yield();
    }
    return onRecord(&r->seen, descriptor, error);
  };
  auto onDone = [](void* context) {
    auto* r = static_cast<Race*>(context);
    r->completed = true;
    onComplete(&r->seen);
  };
  std::atomic<bool> waitedFor{false};
  std::thread ending([&] {
    while (!race.inside.load()) std::this_thread::yield();
    // The cancel has to return while the completion is still running: the callback spins until
    // cancelIssued is set on the next line, so a cancel that waited for it would lock both
    // threads.
    CancelPortalExchanges();
    race.cancelIssued = true;
    WaitForRunningExchanges();
    // Sampled right after the wait returns. It is true only if onDone had already run by then.
    waitedFor = race.completed.load();
  });
  const AppDataRequestParams params = appParams(password_.c_str());
  ASSERT_EQ(Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(),
                                   &params, agent_.get(), &race, onApp, onDone, 0x99, nullptr),
            1);
  runMain();
  ending.join();
  EXPECT_TRUE(waitedFor) << "the end went on while the completion ran";
  EXPECT_EQ(race.seen.names.size(), 2u) << "the running walk was not cut";
  EXPECT_EQ(race.seen.completions, 1);
  EXPECT_TRUE(race.seen.errors.empty());
}

// A send that waits for a connection manager taking its time holds up no
// other thread: the list answers meanwhile, and the agent's cancel returns
// at once. The cancel, taken while the send was under way, still stops the
// exchange once the connect has returned: its transfer ends, the requester
// is told it was cancelled, and nothing else comes.
TEST_F(ExchangeTest, ACancelWhileTheSendWaitsForTheConnectionManagerStopsTheExchange) {
  EnableConnectionManager();
  // Large enough that the connect stays pending until resetForTest releases it below, so the
  // cancel is certain to fall inside the send.
  ce::connmgr::setConnectDelayForTest(600000);
  portal.setRules(R"([{"path": "/portal/enum.jsp", "drip_ms": 5000, "body": "never whole"}])");
  Seen seen;
  // Starts at -1, which neither result of the request uses. The sender thread writes it and the
  // test reads it after the join, so it needs no atomic.
  int sent = -1;
  const AppDataRequestParams params = appParams(password_.c_str());
  std::thread sender([&] {
    sent = Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(),
                                  &params, agent_.get(), &seen, onRecord, onComplete, 0, nullptr);
  });
  EXPECT_TRUE(eventually([] { return ce::connmgr::connectsUnderWayForTest() == 1; }, kBound));
  // Runs on its own thread so that a list blocked by the send shows up as a timeout below instead
  // of hanging the test. The value returned says that nothing had been cancelled before this call.
  std::future<bool> ending = std::async(std::launch::async, [] {
    const bool before = PortalExchangesCancelled();
    CancelPortalExchanges();
    return !before;
  });
  // An expectation, not an assertion: the test must go on to release the connect and join the
  // sender even when this fails.
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready)
      << "the list waited for the connection manager";
  // The connect returns.
  ce::connmgr::resetForTest();
  sender.join();
  EXPECT_TRUE(ending.get());
  // The return value reports the queuing alone, so it is 1 although the exchange was cancelled;
  // the requester learns of the cancel through its error callback.
  EXPECT_EQ(sent, 1) << "the request was queued";
  expectOnlyCancelled(seen);
}

// A completion that waits for the user (a message box) holds no end: the
// end's wait returns while it waits. Answered after the end, it goes no
// further than the end's hook; answered with no end, it goes on as before.
TEST_F(ExchangeTest, ACompletionWaitingForTheUserHoldsNoEnd) {
  // Static, so that the hook can reach it without a capture. It is set back to 0 at the start of
  // each round.
  static std::atomic<int> hookRuns{0};
  SetEndedWhileAwaitingUser([] { ++hookRuns; });
  for (const bool endWhileUp : {true, false}) {
    // The first round ends in a cancelled state, and the second needs its request to be accepted.
    detail::reopenPortalExchanges();
    hookRuns = 0;
    struct Box {
      std::atomic<bool> up{false};
      std::atomic<bool> answered{false};
      Seen seen;
    } box;
    auto onApp = [](void* context, void* descriptor, PortalError* error) {
      auto* b = static_cast<Box*>(context);
      if (!b->up.load()) {
        // Marks this completion as waiting for the user for as long as the object lives, which is
        // until the end of this block and thus before the record is handled. It is created before
        // up is set, so the other thread cannot start its wait before the mark is there.
        AwaitingUser awaiting;
        b->up = true;
        while (!b->answered.load()) std::this_thread::yield();
      }
      return onRecord(&b->seen, descriptor, error);
    };
    auto onDone = [](void* context) { onComplete(&static_cast<Box*>(context)->seen); };
    std::atomic<bool> endWaited{false};
    std::thread user([&] {
      while (!box.up.load()) std::this_thread::yield();
      if (endWhileUp) {
        CancelPortalExchanges();
        // The answer is given after this wait returns, so a wait that counted the open box would
        // run out its bound and yield false.
        endWaited = WaitForRunningExchangesFor(kBound);
      } else {
        // With a bound of 0 the wait has no time to sit out the completion, so true shows that a
        // completion waiting for the user is not counted as running.
        endWaited = WaitForRunningExchangesFor(0);
      }
      box.answered = true;
    });
    const AppDataRequestParams params = appParams(password_.c_str());
    ASSERT_EQ(Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(),
                                     &params, agent_.get(), &box, onApp, onDone, 0x99, nullptr),
              1);
    runMain();
    user.join();
    EXPECT_TRUE(endWaited) << endWhileUp << ": the end waited for the user";
    // The hook runs once when the end came while the box was up, and not at all when the box was
    // answered with no end.
    EXPECT_EQ(hookRuns.load(), endWhileUp ? 1 : 0);
    // The hook of this test counts and returns, so the walk carries on and completes in both
    // rounds.
    EXPECT_EQ(box.seen.completions, 1) << endWhileUp;
  }
  // The hook stays registered beyond this test unless it is cleared.
  SetEndedWhileAwaitingUser(nullptr);
}

// Releases and completions are counted, so a second release of the same exchange would be seen.
// The thread id is plain, as it is read after the sending thread has been joined.
struct HeldExchange {
  std::atomic<int> releases{0};
  std::atomic<int> completions{0};
  std::thread::id releasedOn;
};

void releaseHeld(void* context) {
  auto* held = static_cast<HeldExchange*>(context);
  held->releasedOn = std::this_thread::get_id();
  ++held->releases;
}

void completeHeld(void* context, HttpResult*) {
  ++static_cast<HeldExchange*>(context)->completions;
}

// Cancels (one, or two in a row) that come while the request is being
// queued: a queued exchange is stopped by its sending thread once the send
// has returned, its release runs there exactly once and no completion comes;
// a send that fails is left to its caller, released by no one here.
TEST_F(ExchangeTest, CancelsDuringTheSendStopTheExchangeOnceOnTheSendingThread) {
  portal.setRules(R"([{"prefix": "/", "drip_ms": 5000, "body": "never whole"}])");
  const struct {
    const char* name;
    int cancels;
    bool queued;
  } cases[] = {{"one cancel, queued", 1, true},
               {"two cancels, queued", 2, true},
               {"one cancel, the send fails at once", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reopenPortalExchanges();
    HttpService* http = PortalHttpService();
    ASSERT_NE(http, nullptr);
    HttpHandle* handle = nullptr;
    ASSERT_EQ(http->Http_create(kMainThread, nullptr, kPool1, &handle), HTTP_OK);
    HeldExchange held;
    const std::string address = portal.url("/held");
    // Two promises fix the order: inSend tells the test that the send has begun, and cancelled
    // holds the send back until the cancels have been made.
    std::promise<void> inSend;
    std::promise<void> cancelled;
    std::shared_future<void> cancelsDone = cancelled.get_future().share();
    bool sent = false;
    std::thread::id sender;
    std::thread sending([&] {
      sender = std::this_thread::get_id();
      // The lambda is the send itself. SendListedExchange runs it with the exchange already
      // listed, so a cancel can find the exchange before the handle has been posted.
      sent = SendListedExchange(handle, &held, releaseHeld, [&] {
        inSend.set_value();
        cancelsDone.wait();
        // A null address fails at once, and the service destroys the handle.
        return http->Http_get(handle, c.queued ? address.c_str() : nullptr, &held,
                              ClaimedCompletion<completeHeld>, nullptr) == HTTP_OK;
      });
    });
    inSend.get_future().wait();
    for (int i = 0; i < c.cancels; ++i) CancelPortalExchanges();
    // The exchange must not be released by the cancelling thread here, because the sending thread
    // is still using the handle.
    EXPECT_EQ(held.releases.load(), 0) << "released while its send was under way";
    cancelled.set_value();
    sending.join();
    EXPECT_EQ(sent, c.queued);
    // Two cancels still give one release. When the send failed there is none, since cleaning up is
    // then left to the caller.
    EXPECT_EQ(held.releases.load(), c.queued ? 1 : 0);
    if (c.queued) {
      EXPECT_EQ(held.releasedOn, sender);
    }
    EXPECT_EQ(detail::listedPortalExchanges(), 0u);
    EXPECT_TRUE(detail::waitForDispatchThreadsToEnd(kBound)) << "the transfer went on";
    // Checked after the dispatch threads have ended, so no late completion can follow and be
    // missed.
    EXPECT_EQ(held.completions.load(), 0);
  }
}

TEST_F(ExchangeTest, ReconnectReportsSessionsAndKeepsElevenCharactersOfTheHeader) {
  agent_->idle = 0;
  const Seen seen = reconnect(portal.url("/portal/reconnect.jsp"));
  // Each entry reads name, host and session, so the first is Word on host 123456 with session 17.
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Word:123456:17", "Excel:42:3"}));
  // This answer carries an error next to its sessions, and the exchange still completes, unlike a
  // failed status, which brings the error alone.
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_STREQ(seen.errors[0].errorId, "workspace-reconnect-incomplete");
  EXPECT_EQ(seen.completions, 1);
  // Eleven of the sixteen characters remain: "0123456789ABCDEF" is cut after the A.
  EXPECT_STREQ(agent_->timing.reconnectHeader, "0123456789A");
  EXPECT_EQ(agent_->idle, 1u);
  EXPECT_NE(agent_->timing.startOfRequest, 0u);
  EXPECT_EQ(agent_->timing.pendingTimeStamp, agent_->timing.startOfRequest);
  const std::vector<::portal::Request> requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].xml.has_value());
  EXPECT_NE(requests[0].xml->find(
                "<SessionType>disconnected</SessionType><SessionType>active</SessionType>"),
            std::string::npos);
}

TEST_F(ExchangeTest, PortalAnswersWithEachKindOfError) {
  struct Case {
    const char* name;
    const char* settings;
    uint32_t code;
    const char* source;
    const char* errorId;
  };
  // Each row pairs portal settings with the code, source and identifier they must give. An
  // identifier without a code of its own maps to 2007 and its text is passed on unchanged, as with
  // "AllServersDown".
  const Case kCases[] = {
      {"error identifier below the response",
       R"({"appdata": "remote.xml", "error": "expired-credentials"})", 2002, "ResponseAppData",
       "expired-credentials"},
      {"version mismatch", R"({"appdata": "remote.xml", "error": "version-mismatch"})", 2008,
       "ResponseAppData", "version-mismatch"},
      {"an identifier the agent has no code for",
       R"({"appdata": "remote.xml", "error": "AllServersDown"})", 2007, "ResponseAppData",
       "AllServersDown"},
      {"ResponseError below the root",
       R"({"appdata": "remote.xml", "error": "anything", "error_kind": "ResponseError"})", 2007,
       "TarnelProtocol", "anything"},
      {"anonymous refused when no anonymous user is set up",
       R"({"users": {"alice": {"password": "x"}}, "appdata": "remote.xml"})", 2001,
       "ResponseAppData", "failed-credentials"},
  };
  for (const Case& c : kCases) {
    // Adding the fixture under the same name replaces the settings of the previous round.
    portal.addFixture("protocol.json", c.settings);
    Seen seen;
    // An anonymous request: the leading 1 goes with null user, password and domain. The last row
    // depends on this, as its settings know just alice.
    const AppDataRequestParams params{
        "all\0", "x\0", "vex30\0", {1, nullptr, nullptr, 0, nullptr, 0}, "c", nullptr};
    ASSERT_EQ(
        Appenum_RequestAppData(kMainThread, kPool1, portal.url("/portal/enum.jsp").c_str(), &params,
                               agent_.get(), &seen, onRecord, onComplete, 0, nullptr),
        1)
        << c.name;
    runMain();
    EXPECT_TRUE(seen.names.empty()) << c.name;
    ASSERT_EQ(seen.errors.size(), 1u) << c.name;
    EXPECT_EQ(seen.errors[0].code, c.code) << c.name;
    EXPECT_STREQ(seen.errors[0].source, c.source) << c.name;
    EXPECT_STREQ(seen.errors[0].errorId, c.errorId) << c.name;
  }
}

// What one raw post brought back.
struct Answer {
  uint32_t status = 0;
  std::string body;
};

// The size counts a terminator after the body, so a body of 5 bytes arrives as 6 and one is taken
// off. A missing body leaves the text empty. The handle is destroyed last, after the result has
// been read.
void takeAnswer(void* context, HttpResult* result) {
  auto* answer = static_cast<Answer*>(context);
  answer->status = result->status;
  if (result->body)
    answer->body.assign(reinterpret_cast<const char*>(result->body), result->size - 1);
  HttpTable()->Http_destroy(result->handle);
  StopMainDispatchLoop();
}

TEST_F(ExchangeTest, PortalAnswersAResourceRequestOnlyWithTheRightCredentials) {
  portal.addFixture("notepad.vex", "[ApplicationServers]\r\nNotepad=\r\n");
  portal.addFixture("protocol.json",
                    R"({"users": {"alice": {"password": "s3cret&<", "domain": "CORP"}},
                                         "resource": "notepad.vex"})");
  const XmlDocHeader header{1, kResourceDocumentType};
  for (const bool right : {true, false}) {
    const std::string password = right ? password_ : kvl1("other");
    const ResourceRequestParams params{
        "Notepad",    {0, "alice", password.c_str(), kPasswordKvl1, "CORP", kDomainNt},
        "HANDHELD01", "prompt",
        nullptr,      nullptr,
        nullptr,      nullptr,
        nullptr,      nullptr};
    // The size is computed first and the writer fills the string in place, so both calls must get
    // the same parameters and header.
    std::string document(ResourceRequestSize(&params, &header), '\0');
    WriteResourceRequest(document.data(), &params, &header);
    // The address is passed along because it decides the form of the body: a .jsp address gets the
    // document wrapped as a form.
    char* body = EncodeRequestBody(document.c_str(), portal.url("/portal/launch.jsp").c_str());
    ASSERT_NE(body, nullptr);
    Answer answer;
    HttpHandle* handle = create();
    ASSERT_EQ(http()->Http_post(handle, portal.url("/portal/launch.jsp").c_str(), body, &answer,
                                takeAnswer, nullptr),
              HTTP_OK);
    runMain();
    // Freed once the main loop has returned, when the answer is in and the post no longer needs
    // the body.
    FreeBuffer(body);
    // A refusal also comes with status 200, so the body has to be read to tell it from a granted
    // resource.
    EXPECT_EQ(answer.status, 200u);
    if (right)
      EXPECT_EQ(answer.body, "[ApplicationServers]\r\nNotepad=\r\n");
    else
      EXPECT_NE(answer.body.find("<ErrorId>failed-credentials</ErrorId>"), std::string::npos)
          << answer.body;
  }
}

// The fault hook: the service table as registered, with posts that fail (and
// destroy their handle, as the service does) a given number of times.
int gFailingPosts = 0;
HttpService gReal;
// Destroying the handle before returning the failure means that the caller must not use it again
// and needs a new one for the next server.
int failingPost(HttpHandle* handle, const char* url, const char* body, void* context,
                HttpCallback callback, const char* headerName) {
  if (gFailingPosts > 0) {
    --gFailingPosts;
    gReal.Http_destroy(handle);
    return HTTP_FAILED;
  }
  return gReal.Http_post(handle, url, body, context, callback, headerName);
}

class FailoverTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    // The real table is copied before the faulty one is registered, so that failingPost can
    // forward to it without calling itself. The faulty table starts as a copy too, which leaves
    // every entry but the post unchanged.
    gReal = *HttpTable();
    faulty_ = gReal;
    faulty_.Http_post = failingPost;
    ASSERT_EQ(GetServiceRegistry()->Svc_update(kServiceHttp, 0, &faulty_, nullptr), RT_OK);
    // One address ends in a slash and the other does not. The first failover test expects
    // "/backup1/reconnect.jsp", with no doubled slash.
    agent_->configuration.backupLocations =
        Backups({portal.url("/backup1/"), portal.url("/backup2")});
  }
  void TearDown() override {
    // The real table goes back first, because faulty_ is a member and disappears with the fixture.
    GetServiceRegistry()->Svc_update(kServiceHttp, 0, HttpTable(), nullptr);
    gFailingPosts = 0;
    ExchangeTest::TearDown();
  }
  static BackupLocation* Backups(const std::vector<std::string>& addresses) {
    BackupLocation* head = nullptr;
    // Walks the addresses backwards and puts each node in front, so the finished list has the
    // order of the input. An empty input gives a null list.
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
      auto* node =
          static_cast<BackupLocation*>(kvl::portal::PoolCalloc(kPool1, sizeof(BackupLocation)));
      node->address = DuplicateConfigString(it->c_str());
      node->next = head;
      head = node;
    }
    return head;
  }
  HttpService faulty_{};
};

TEST_F(FailoverTest, ReconnectPostThatCannotBeQueuedGoesToTheNextBackup) {
  gFailingPosts = 1;
  const Seen seen = reconnect(portal.url("/portal/reconnect.jsp"));
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Word:123456:17", "Excel:42:3"}));
  // One failed post moves the agent from the primary to the first backup: one switch, index 1. The
  // portal sees a single request, since the failed post was never sent.
  EXPECT_EQ(agent_->configuration.onBackupServer, 1u);
  EXPECT_EQ(agent_->configuration.backupIndex, 1);
  EXPECT_EQ(agent_->timing.backupServerSwitches, 1);
  const std::vector<::portal::Request> requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The backup's address supplies the folder, and the page name is kept from the primary address.
  EXPECT_EQ(requests[0].target, "/backup1/reconnect.jsp");
}

TEST_F(FailoverTest, ReconnectThatCanBeQueuedNowhereWalksEveryServerAndFails) {
  // Far more failures than the walk can use up, so no post succeeds and the remainder gives the
  // number of attempts: 96 left means 4 posts.
  gFailingPosts = 100;
  Seen seen;
  const ReconnectRequestParams params{1,       0,       "c",
                                      "win32", "vex30", {1, nullptr, nullptr, 0, nullptr, 0}};
  EXPECT_EQ(ReconnectSessions(kMainThread, kPool1, portal.url("/portal/reconnect.jsp").c_str(),
                              &params, agent_.get(), &seen, onRecord, onComplete),
            0);
  EXPECT_EQ(100 - gFailingPosts, 4) << "primary, two backups, the primary again";
  EXPECT_EQ(agent_->configuration.onBackupServer, 0u);
  EXPECT_EQ(agent_->configuration.backupIndex, 0);
  // Each of the four failed posts counts as a switch, including the last one on the primary, while
  // the server flag and the index end back at 0.
  EXPECT_EQ(agent_->timing.backupServerSwitches, 4);
  // The caller learns of this failure from the return value of 0 alone; no callback is made, so
  // the main loop is not run.
  EXPECT_TRUE(seen.names.empty() && seen.errors.empty());
}

}  // namespace
}  // namespace kvl::testing
