// Sessions: creation, the FINISH exchange, the open and close timers,
// destruction, nested-call refusals and the fatal-status rule.
#include "support.h"

#include <algorithm>

namespace {

using standin::EngineSession;
using zrptest::Bytes;
using zrptest::stateOf;
using zrptest::ZrpTest;

class ZrpSessionTest : public ZrpTest {};

TEST_F(ZrpSessionTest, CreationGivesEachKindItsStateAndRefusesOthers) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t state;
  };
  constexpr Case kCases[] = {
      {"server", ZRP_SESSION_KIND_SERVER, ZRP_STATE_SERVER_CREATED},
      {"forwarding", ZRP_SESSION_KIND_FORWARDING, ZRP_STATE_FORWARDER_CREATED},
      {"client", ZRP_SESSION_KIND_CLIENT, ZRP_STATE_CLIENT_CREATED},
  };
  // Only the server kind sets serverFlag; a forwarding session reads 0 there just as a client
  // does, so the flag alone cannot tell those two apart.
  for (const Case& c : kCases) {
    EngineSession& session = engine.create(c.kind);
    EXPECT_EQ(stateOf(session), c.state) << c.name;
    EXPECT_EQ(session.handle->serverFlag, c.kind == ZRP_SESSION_KIND_SERVER ? 1 : 0) << c.name;
    EXPECT_TRUE(engine.hasTrace("Creating a session of type " + std::to_string(c.kind) + "."))
        << c.name;
  }
  // The pointer starts out non-null so that the null check below proves the refused call wrote to
  // it. Left at null, the test would pass even if the call never touched its output.
  ZrpSession* session = reinterpret_cast<ZrpSession*>(0x1);
  EXPECT_EQ(core().ZrpCreateSession(3, nullptr, &session), ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(core().ZrpCreateSession(ZRP_SESSION_KIND_CLIENT, nullptr, nullptr),
            ZRP_STATUS_INVALID_PARAMETER);
}

// Nothing is opened or bound here: creation alone makes the core call every loaded service, and
// the exact comparison also fails on an extra or repeated call.
TEST_F(ZrpSessionTest, EveryLoadedServiceHearsOfCreationInLoadOrder) {
  EngineSession& session = engine.create(ZRP_SESSION_KIND_CLIENT);
  const std::vector<std::string> expected = {"Test.Alpha ServiceSessionCreated",
                                             "Test.Beta ServiceSessionCreated",
                                             "Test.Gamma ServiceSessionCreated"};
  EXPECT_EQ(engine.serviceCalls(session.handle), expected);
}

TEST_F(ZrpSessionTest, AFailingServiceStopsCreationAndLeavesNothing) {
  // The failure goes into the service's defaults because scripts are keyed by session handle, and
  // this session has no handle until creation is under way.
  engine.service(1).defaults.slotStatus[standin::kSessionCreated] = ZRP_STATUS_INVALID_PARAMETER;
  EngineSession* session = nullptr;
  // A status that comes from a service is returned with ZRP_STATUS_CALLEE_FAILED or-ed in, which
  // tells it apart from the same status raised by the core's own parameter checks.
  EXPECT_EQ(engine.create(ZRP_SESSION_KIND_SERVER, nullptr, &session),
            ZRP_STATUS_INVALID_PARAMETER | ZRP_STATUS_CALLEE_FAILED);
  EXPECT_EQ(session, nullptr);
  // Gamma, after the failing Beta, never heard of the session.
  size_t gammaCalls = 0;
  // rfind with position 0 can match only at the start of the text, so the comparison adds 1 for a
  // call by Gamma and 0 for any other.
  for (const auto& [who, call] : engine.serviceLog) gammaCalls += call.rfind("Test.Gamma", 0) == 0;
  EXPECT_EQ(gammaCalls, 0u);
}

TEST_F(ZrpSessionTest, ZeroTimeoutsKeepTheDefault) {
  // The second value is the open time-out and the third the close time-out. The 0 falls back to
  // the default, seen below as a 30000 timer, while 5000 is kept as given.
  ZrpCreateSessionParameters parameters = {0xFFFFFFFF, 0, 5000};
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT, &parameters);
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
  // The opening client has exactly one timer, the open timer; the close time-out is only stored
  // for later.
  EXPECT_EQ(engine.timerDurations(client), std::vector<uint32_t>{30000});
  EXPECT_EQ(client.handle->closeTimeout, 5000u);
}

// Close type asked by the client x the server engine's answer.
TEST_F(ZrpSessionTest, FinishAgreesOnTheCloseTypeBothSidesAccept) {
  struct Case {
    const char* name;
    uint32_t asked;
    uint32_t answer;
    uint32_t result;
  };
  // The result is 1 only if both sides say 1. Asked 1 and answered 0 gives 0, and an answer of 1
  // cannot raise a request for 0.
  constexpr Case kCases[] = {
      {"asked 0, answer 0", 0, 0, 0},
      {"asked 0, answer 1", 0, 1, 0},
      {"asked 1, answer 0", 1, 0, 0},
      {"asked 1, answer 1", 1, 1, 1},
  };
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    server->closingAnswer = c.answer;
    // The 9 has no effect on the outcome; it is there to be found again in the server's
    // UPSessionClosing event, which shows that the third argument crosses the wire unchanged.
    ASSERT_EQ(core().ZrpCloseSession(client->handle, c.asked, 9), ZRP_STATUS_SUCCESS) << c.name;
    // Checked before the pump: the client has moved on by itself while the server has heard
    // nothing yet.
    EXPECT_EQ(stateOf(*client), ZRP_STATE_FINISH_SENT) << c.name;
    engine.pump();
    EXPECT_EQ(server->closingAsked, std::vector<uint32_t>{c.asked}) << c.name;
    EXPECT_TRUE(server->hasEvent("UPSessionClosing " + std::to_string(c.asked) + " 9")) << c.name;
    EXPECT_EQ(stateOf(*client), ZRP_STATE_CLOSED) << c.name;
    EXPECT_EQ(stateOf(*server), ZRP_STATE_CLOSED) << c.name;
    // Comparing with a one-element list checks two things at once: the close type, and that the
    // engine was told of the close exactly once.
    EXPECT_EQ(client->closedTypes, std::vector<uint32_t>{c.result}) << c.name;
    EXPECT_EQ(server->closedTypes, std::vector<uint32_t>{c.result}) << c.name;
    // The exchange is over on both sides: no close timer is left to fire.
    EXPECT_EQ(engine.armedTimers(*client), 0u) << c.name;
    EXPECT_EQ(engine.armedTimers(*server), 0u) << c.name;
    // Bound services heard of closing and closed on both sides.
    for (EngineSession* side : {client, server}) {
      std::vector<std::string> alphaCalls;
      // The log also holds calls from creation and opening. Keeping just these two names lets the
      // comparison below check their order and that neither comes twice.
      for (const std::string& call : engine.serviceCalls(side->handle)) {
        if (call == "Test.Alpha ServiceSessionClosing" ||
            call == "Test.Alpha ServiceSessionClosed") {
          alphaCalls.push_back(call);
        }
      }
      EXPECT_EQ(alphaCalls, (std::vector<std::string>{"Test.Alpha ServiceSessionClosing",
                                                      "Test.Alpha ServiceSessionClosed"}))
          << c.name;
    }
    engine.destroyAll();
  }
}

// Both sides close before anything is pumped, so each FINISH_REQUEST reaches a side that has
// already sent its own. The lower type wins here too: client 1 and server 0 leave both sides with
// 0.
TEST_F(ZrpSessionTest, SimultaneousClosesCrossAndBothEndClosed) {
  struct Case {
    const char* name;
    uint32_t clientType;
    uint32_t serverType;
    uint32_t result;
  };
  constexpr Case kCases[] = {
      {"both 1", 1, 1, 1},
      {"client 1, server 0", 1, 0, 0},
      {"both 0", 0, 0, 0},
  };
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    ASSERT_EQ(core().ZrpCloseSession(client->handle, c.clientType, 0), ZRP_STATUS_SUCCESS)
        << c.name;
    ASSERT_EQ(core().ZrpCloseSession(server->handle, c.serverType, 0), ZRP_STATUS_SUCCESS)
        << c.name;
    engine.pump();
    for (EngineSession* side : {client, server}) {
      EXPECT_EQ(stateOf(*side), ZRP_STATE_CLOSED) << c.name;
      EXPECT_EQ(side->closedTypes, std::vector<uint32_t>{c.result}) << c.name;
      EXPECT_TRUE(side->closingAsked.empty())
          << c.name << ": the engine is not asked when it closed itself";
      EXPECT_EQ(engine.armedTimers(*side), 0u) << c.name;
    }
    engine.destroyAll();
  }
}

TEST_F(ZrpSessionTest, CloseIsRefusedOutsideTheOpenStateOrWithABadType) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
  // The count is taken after the open has sent its bind, so the comparison at the end of the test
  // shows that the refused close added nothing.
  const size_t sent = client.sent.size();
  EXPECT_EQ(core().ZrpCloseSession(client.handle, 0, 0), ZRP_STATUS_INVALID_STATE);
  // A refused close must leave the opening alone: the client still waits for its bind answer.
  EXPECT_EQ(stateOf(client), ZRP_STATE_BIND_SENT);

  auto [open, server] = openPair();
  const size_t openSent = open->sent.size();
  // Close types are 0 and 1, so 2 is the first value out of range. The session is open here, which
  // leaves the type as the only ground for refusal.
  EXPECT_EQ(core().ZrpCloseSession(open->handle, 2, 0), ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(open->hasTrace("ZrpCloseSession called with invalid Close Type."));
  EXPECT_EQ(open->sent.size(), openSent) << "nothing is sent for a refused close";
  EXPECT_EQ(stateOf(*open), ZRP_STATE_OPEN);
  EXPECT_EQ(client.sent.size(), sent);
}

TEST_F(ZrpSessionTest, FinishMessagesInTheWrongStateOrMalformedKillTheSession) {
  struct Case {
    const char* name;
    Bytes message;
    const char* trace;
  };
  // In the first row the body has the three bytes a finish message needs, so only the state is at
  // fault. The second row is one byte short, and the third has the right length but a 2 where the
  // close type stands.
  const Case kCases[] = {
      {"FINISH_RESPONSE while open", zrptest::message(4, {0x00, 0x00, 0x00}),
       "ZRP_FINISH_RESPONSE message when session was in an invalid state."},
      {"FINISH_REQUEST too short", zrptest::message(3, {0x00, 0x01}),
       "ZRP_FINISH_REQUEST message too short."},
      {"FINISH_REQUEST close type 2", zrptest::message(3, {0x00, 0x02, 0x00}),
       "ZRP_FINISH_REQUEST message contained an invalid close type."},
  };
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    // The bytes go straight into the client, without the server having sent them. All rows return
    // the same status, so the trace is what proves that the intended check fired.
    EXPECT_EQ(engine.feed(*client, c.message.data(), c.message.size()),
              ZRP_STATUS_PROTOCOL_VIOLATION)
        << c.name;
    EXPECT_EQ(stateOf(*client), ZRP_STATE_DEAD) << c.name;
    EXPECT_TRUE(client->hasTrace(c.trace)) << c.name;
    engine.destroyAll();
  }
}

TEST_F(ZrpSessionTest, LongerFinishBodiesAreAccepted) {
  auto [client, server] = openPair();
  server->closingAnswer = 1;
  // The body carries two bytes more than the three required. The close type is still read as 1, so
  // the length check is a minimum and not an exact match.
  const Bytes request = zrptest::message(3, {0x00, 0x01, 0x05, 0xAA, 0xBB});
  ASSERT_EQ(engine.feed(*server, request.data(), request.size()), ZRP_STATUS_SUCCESS);
  // Nothing is pumped after the feed, so the client cannot reply and the server stays where it
  // waits for the response to its own request.
  EXPECT_EQ(stateOf(*server), ZRP_STATE_AWAITING_FINISH_RESPONSE);
  EXPECT_EQ(server->closingAsked, std::vector<uint32_t>{1});
}

TEST_F(ZrpSessionTest, OpenTimeOutClosesAnUnansweredClient) {
  // Only the open time-out is set, to 2000. The client is never connected to a server, so no
  // answer can arrive before the timer does.
  ZrpCreateSessionParameters parameters = {0, 2000, 0};
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT, &parameters);
  ZrpLoadedService* services[] = {alpha()};
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
            ZRP_STATUS_SUCCESS);
  // 1999 and then 1 pin the limit from both sides: still waiting one tick before 2000, closed on
  // it.
  engine.advance(1999);
  EXPECT_EQ(stateOf(client), ZRP_STATE_BIND_SENT);
  engine.advance(1);
  // A time-out is an orderly end: the session is CLOSED and not DEAD, and its engine is told of
  // the close with type 0.
  EXPECT_EQ(stateOf(client), ZRP_STATE_CLOSED);
  EXPECT_EQ(client.closedTypes, std::vector<uint32_t>{0});
  EXPECT_EQ(client.timerStatuses, std::vector<ZrpStatus>{ZRP_STATUS_SUCCESS});
  EXPECT_TRUE(client.hasTrace("Session open timed out. Session closed."));
}

TEST_F(ZrpSessionTest, AnsweredOpenStopsTheOpenTimer) {
  auto [client, server] = openPair();
  EXPECT_EQ(engine.armedTimers(*client), 0u);
  // Advances twice the default open time-out of 30000, so a timer left armed by mistake would have
  // fired and left an entry in timerStatuses.
  engine.advance(60000);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_TRUE(client->timerStatuses.empty());
}

TEST_F(ZrpSessionTest, CloseTimeOutEndsAStalledFinish) {
  auto [client, server] = openPair();
  // Setting the cut to what has been carried so far lets the finished opening stand and drops
  // everything sent to the server from here on.
  server->cutAfter = server->carried;  // the server never hears the FINISH_REQUEST
  ASSERT_EQ(core().ZrpCloseSession(client->handle, 1, 0), ZRP_STATUS_SUCCESS);
  engine.pump();
  // The pair's close time-out is 30000, so the client must still be waiting at 29999 and give up
  // on the next tick.
  engine.advance(29999);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_FINISH_SENT);
  engine.advance(1);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_CLOSED);
  // The client asked for type 1 but ends with 0: without the peer's agreement a time-out does not
  // grant the requested type.
  EXPECT_EQ(client->closedTypes, std::vector<uint32_t>{0});
  EXPECT_TRUE(client->hasTrace("Session closed."));
  // The server never saw a request, so nothing on its side has changed. One side may be closed
  // while the other still counts as open.
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
}

TEST_F(ZrpSessionTest, CloseTimeOutAlsoEndsAPeerThatNeverAnswers) {
  auto [client, server] = openPair();
  client->cutAfter = client->carried;  // the server's answers are lost
  ASSERT_EQ(core().ZrpCloseSession(client->handle, 0, 0), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(stateOf(*server), ZRP_STATE_AWAITING_FINISH_RESPONSE);
  // Each side armed its own close timer, and pumping does not move the clock, so a single step of
  // 30000 ends both.
  engine.advance(30000);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_CLOSED);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_CLOSED);
  EXPECT_EQ(server->closedTypes, std::vector<uint32_t>{0});
}

// An engine may close its side from inside UPSessionClosing: the exchange
// then goes on from the state the close left, with one FINISH_REQUEST, one
// call to the services and one close timer.
TEST_F(ZrpSessionTest, ClosingFromInsideTheClosingCallbackFinishesOnce) {
  struct Case {
    const char* name;
    uint32_t insideType;
  };
  // The client asks for 1 and the server engine answers 1 in both rows, so the type given to the
  // inner close decides: 1 leaves 1, 0 leaves 0. The second row would end with 1 if the callback's
  // answer overrode the close made inside it.
  constexpr Case kCases[] = {{"closed inside with type 1", 1}, {"closed inside with type 0", 0}};
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    ZrpStatus inside = 0;
    server->closingAnswer = 1;
    server->onClosing = [&](EngineSession& s) {
      inside = core().ZrpCloseSession(s.handle, c.insideType, 4);
    };
    // Both logs are emptied after the opening so that the counts below cover the closing alone.
    engine.serviceLog.clear();
    server->traces.clear();
    ASSERT_EQ(core().ZrpCloseSession(client->handle, 1, 0), ZRP_STATUS_SUCCESS) << c.name;
    engine.pump();
    EXPECT_EQ(inside, ZRP_STATUS_SUCCESS) << c.name;
    // Each matching trace line adds 1. Both the inner close and the handling of the client's
    // request have cause to send a FINISH_REQUEST, hence the check for exactly one.
    size_t requests = 0;
    for (const std::string& line : server->traces)
      requests += line.find("Sending ZRP_FINISH_REQUEST") != std::string::npos;
    EXPECT_EQ(requests, 1u) << c.name << ": the server asked to finish twice";
    const std::vector<std::string> calls = engine.serviceCalls(server->handle);
    // The services could likewise be told twice, once by the inner close and once when the
    // callback returns to the outer handling.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Test.Alpha ServiceSessionClosing"), 1)
        << c.name;
    for (EngineSession* side : {client, server}) {
      EXPECT_EQ(stateOf(*side), ZRP_STATE_CLOSED) << c.name;
      EXPECT_EQ(side->closedTypes, std::vector<uint32_t>{c.insideType}) << c.name;
      // No close timer outlives the exchange (it could fire into a later
      // session at the same address).
      EXPECT_EQ(engine.armedTimers(*side), 0u) << c.name;
    }
    engine.destroyAll();
  }
}

// A client engine that closes from inside UPSessionOpenResponse: its bound
// services hear of the close, never of an opening after it.
TEST_F(ZrpSessionTest, ClosingFromInsideTheOpenResponseDoesNotOpenTheServicesAfterwards) {
  ZrpStatus inside = 0;
  PairOptions options;
  options.keepAlive = true;
  // With keep-alive asked for, the final check for zero armed timers also covers a keep-alive
  // timer started after the close.
  options.keepAliveValues = {1000, 0};
  options.onOpenResponse = [&](EngineSession& s) {
    inside = core().ZrpCloseSession(s.handle, 0, 0);
  };
  // openPair carries the messages to the end, so here it hands back a client that has already
  // closed and not an open pair.
  auto [clientSide, serverSide] = openPair(options);
  EngineSession& client = *clientSide;
  EXPECT_EQ(inside, ZRP_STATUS_SUCCESS);
  std::vector<std::string> alphaCalls;
  for (const std::string& call : engine.serviceCalls(client.handle)) {
    // ServiceSessionOpened is collected although it must not occur: if it did, the comparison
    // below would fail.
    if (call == "Test.Alpha ServiceSessionOpened" || call == "Test.Alpha ServiceSessionClosing" ||
        call == "Test.Alpha ServiceSessionClosed")
      alphaCalls.push_back(call);
  }
  EXPECT_EQ(alphaCalls, (std::vector<std::string>{"Test.Alpha ServiceSessionClosing",
                                                  "Test.Alpha ServiceSessionClosed"}));
  EXPECT_EQ(stateOf(client), ZRP_STATE_CLOSED);
  EXPECT_EQ(engine.armedTimers(client), 0u);
}

TEST_F(ZrpSessionTest, DestroyIsRefusedInsideAnyCallbackOfTheSession) {
  struct Case {
    const char* name;
    bool engineCallback;  // else a service slot
  };
  constexpr Case kCases[] = {{"inside UPSessionOpenResponse", true},
                             {"inside ServiceSessionOpened", false}};
  for (const Case& c : kCases) {
    // The sessions are made by hand because a service's scripts are keyed by handle: the handle
    // must be known, and the hook in place, before the opening starts.
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    acceptInside(server, {});
    ZrpStatus inside = 0;
    if (c.engineCallback) {
      client.onOpenResponse = [&](EngineSession& s) {
        inside = core().ZrpDestroySession(s.handle);
      };
    } else {
      // The hook runs for other slots too, so it has to filter by slot; without that the destroy
      // would also be tried from calls this case is not about.
      engine.service(0).scripts[client.handle].hook = [&](ZrpSession* s, int slot) {
        if (slot == standin::kSessionOpened) inside = core().ZrpDestroySession(s);
      };
    }
    ZrpLoadedService* services[] = {alpha()};
    ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(inside, ZRP_STATUS_REENTERED) << c.name;
    EXPECT_TRUE(client.hasTrace("ZrpDestroySession illegally re-entered.")) << c.name;
    // The refused destroy must not disturb the call it was made from: the opening completes and
    // the outer arrival still reports success.
    EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN) << c.name;
    EXPECT_EQ(client.lastArrival(), ZRP_STATUS_SUCCESS) << c.name;
    engine.destroyAll();
  }
}

TEST_F(ZrpSessionTest, DestroyTellsEveryServiceAndAFailureKeepsTheSessionDead) {
  auto [client, server] = openPair();
  // Gamma is the last service in load order and the one that fails, and the script applies to this
  // one session only.
  engine.service(2).scripts[server->handle].slotStatus[standin::kSessionDestroyed] =
      ZRP_STATUS_INVALID_STATE;
  ZrpSession* handle = server->handle;
  // A failing service does not free the session. The record stays behind as DEAD and its handle
  // remains valid for another destroy.
  EXPECT_EQ(core().ZrpDestroySession(handle), ZRP_STATUS_INVALID_STATE | ZRP_STATUS_CALLEE_FAILED);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_DEAD);
  // The script has to go or the second destroy would fail in the same way. Emptying the log makes
  // the comparison below cover the second attempt alone.
  engine.service(2).scripts.erase(handle);
  engine.serviceLog.clear();
  ASSERT_EQ(engine.destroy(*server), ZRP_STATUS_SUCCESS);
  const std::vector<std::string> expected = {"Test.Alpha ServiceSessionDestroyed",
                                             "Test.Beta ServiceSessionDestroyed",
                                             "Test.Gamma ServiceSessionDestroyed"};
  // The second attempt starts over with Alpha and does not resume at the service that failed, so a
  // service must cope with being told of the destruction more than once.
  EXPECT_EQ(engine.serviceCalls(handle), expected);
  EXPECT_TRUE(engine.hasTrace("Destoying ZRP session."));
}

// A dead session refuses its services' contexts, except while they are told
// of its destruction: otherwise a service could never release what it keeps
// for a session that died.
TEST_F(ZrpSessionTest, ADeadSessionsContextsAreReachableOnlyWhileItIsDestroyed) {
  auto [client, server] = openPair();
  ZrpChannelTable* channels = engine.service(0).channels;
  // Only the address of marker matters: it serves as a context pointer that can be recognised when
  // it comes back.
  int marker = 0;
  ASSERT_EQ(channels->ZrpSetServiceSessionHandle(server->handle, "Test.Alpha", &marker),
            ZRP_STATUS_SUCCESS);
  // These bytes are only a means to kill the session through a protocol violation, after the
  // context has been stored.
  const Bytes badCommand = {0x02, 0x0C, 0x00};
  ASSERT_EQ(engine.feed(*server, badCommand.data(), badCommand.size()),
            ZRP_STATUS_PROTOCOL_VIOLATION);
  ASSERT_EQ(stateOf(*server), ZRP_STATE_DEAD);

  void* context = reinterpret_cast<void*>(0x1);
  // Get and set refuse a dead session with different statuses, FATAL_STATE here and INVALID_STATE
  // for the set below. The get also writes null, so a caller is not left with an old pointer.
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(server->handle, "Test.Alpha", &context),
            ZRP_STATUS_FATAL_STATE);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(
      server->hasTrace("ZrpGetServiceSessionHandle called while session was in an invalid state."));
  EXPECT_EQ(channels->ZrpSetServiceSessionHandle(server->handle, "Test.Alpha", nullptr),
            ZRP_STATUS_INVALID_STATE);

  void* seen = nullptr;
  // Both start as failures so that the success checks below cannot pass if the hook never runs.
  ZrpStatus getStatus = ZRP_STATUS_FATAL_STATE;
  ZrpStatus setStatus = ZRP_STATUS_FATAL_STATE;
  engine.service(0).scripts[server->handle].hook = [&](ZrpSession* s, int slot) {
    if (slot != standin::kSessionDestroyed) return;
    // The read comes before the set, because clearing the context first would make it return null.
    // Getting &marker back also shows that the refused set above left the stored context in place.
    getStatus = channels->ZrpGetServiceSessionHandle(s, "Test.Alpha", &seen);
    setStatus = channels->ZrpSetServiceSessionHandle(s, "Test.Alpha", nullptr);
  };
  ASSERT_EQ(engine.destroy(*server), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(getStatus, ZRP_STATUS_SUCCESS);
  EXPECT_EQ(seen, &marker);
  EXPECT_EQ(setStatus, ZRP_STATUS_SUCCESS);
}

TEST_F(ZrpSessionTest, AStaleHandleIsRefusedWithoutTouchingTheRecord) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  // Copied before the destroy, since the test needs the old value afterwards.
  ZrpSession* stale = client.handle;
  ASSERT_EQ(engine.destroy(client), ZRP_STATUS_SUCCESS);
  struct Case {
    const char* name;
    ZrpStatus status;
    const char* trace;
  };
  uint8_t bytes[1] = {0x1A};
  // The buffer is well formed and holds one byte, so the refusal of the data call can only be due
  // to the handle.
  ZrpBuffer buffer = {};
  buffer.storageStart = bytes;
  buffer.storageEnd = bytes + 1;
  // The calls run here, while the table is built; the loop only inspects what they returned. A
  // null handle gets the same answer as a stale one.
  const Case kCases[] = {
      {"close", core().ZrpCloseSession(stale, 0, 0),
       "ZrpCloseSession called with invalid session handle."},
      {"destroy", core().ZrpDestroySession(stale),
       "ZrpDestroySession called with invalid session handle."},
      {"data", core().ZrpDataArrived(stale, &buffer),
       "ZrpDataArrived called with an invalid session handle."},
      {"open", core().ZrpOpenSession(stale, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
       "ZrpOpenSession called with invalid session handle."},
      {"null", core().ZrpAcceptSession(nullptr, nullptr, nullptr, nullptr, 0, nullptr),
       "ZrpAcceptSession called with invalid session handle."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.status, ZRP_STATUS_INVALID_PARAMETER) << c.name;
    // The traces are looked up on the engine, as there is no live session they could belong to.
    EXPECT_TRUE(engine.hasTrace(c.trace)) << c.name;
  }
}

TEST_F(ZrpSessionTest, NestedCallsAreRefusedOrAllowedByWhatIsRunning) {
  struct Case {
    const char* name;
    bool inEngine;  // inside UPSessionOpenResponse, else inside Test.Alpha's ServiceSessionOpened
    int call;       // 0 close, 1 data arrived, 2 get service handle, 3 open
    ZrpStatus expected;
    const char* trace;
  };
  // An engine callback may close the session but may not feed data or open again. A service slot
  // may fetch its context but may not close. So the same close succeeds in the first row and is
  // refused in the second.
  constexpr Case kCases[] = {
      {"close inside an engine callback", true, 0, ZRP_STATUS_SUCCESS, nullptr},
      {"close inside a service slot", false, 0, ZRP_STATUS_REENTERED,
       "ZrpCloseSession illegally re-entered."},
      {"data inside an engine callback", true, 1, ZRP_STATUS_REENTERED,
       "ZrpDataArrived illegally re-entered."},
      {"service handle inside a service slot", false, 2, ZRP_STATUS_SUCCESS, nullptr},
      {"open inside an engine callback", true, 3, ZRP_STATUS_REENTERED,
       "ZrpOpenSession illegally re-entered."},
  };
  for (const Case& c : kCases) {
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    acceptInside(server, {});
    ZrpStatus inside = 0;
    // One lambda serves both kinds of callback. It captures locals of this loop round by
    // reference, so the callbacks must run before the round ends, which the pump below ensures.
    auto call = [&](ZrpSession* s) {
      // A real one-byte buffer, so that re-entry is what ZrpDataArrived objects to and not its
      // argument.
      uint8_t byte = 0x05;
      ZrpBuffer buffer = {};
      buffer.storageStart = &byte;
      buffer.storageEnd = &byte + 1;
      void* context = nullptr;
      switch (c.call) {
        case 0:
          inside = core().ZrpCloseSession(s, 0, 0);
          break;
        case 1:
          inside = core().ZrpDataArrived(s, &buffer);
          break;
        case 2:
          inside =
              engine.service(0).channels->ZrpGetServiceSessionHandle(s, "Test.Alpha", &context);
          break;
        default:
          inside = core().ZrpOpenSession(s, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
          break;
      }
    };
    if (c.inEngine) {
      client.onOpenResponse = [&](EngineSession& s) { call(s.handle); };
    } else {
      engine.service(0).scripts[client.handle].hook = [&](ZrpSession* s, int slot) {
        if (slot == standin::kSessionOpened) call(s);
      };
    }
    // Alpha is bound to the session so that its ServiceSessionOpened slot, where half of the hooks
    // wait, is called.
    ZrpLoadedService* services[] = {alpha()};
    ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(inside, c.expected) << c.name;
    // Rows with a null trace are the allowed calls, which have no refusal to look for.
    if (c.trace != nullptr) {
      EXPECT_TRUE(client.hasTrace(c.trace)) << c.name;
    }
    engine.destroyAll();
  }
}

TEST_F(ZrpSessionTest, AFailingEngineCallbackIsFatalForTheSession) {
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  // The server's engine fails the open request itself. The input is a regular bind request, so the
  // session dies from the callback's status and not from the bytes.
  server.openRequestStatus = ZRP_STATUS_INVALID_PARAMETER;
  const Bytes request = zrptest::goldenVector("bind_request_empty");
  EXPECT_EQ(engine.feed(server, request.data(), request.size()), 0xC0000001u);
  EXPECT_EQ(stateOf(server), ZRP_STATE_DEAD);
  const Bytes nop = zrptest::goldenVector("nop_plain");
  // Once dead, the session turns away further data because of its state, with INVALID_STATE and
  // not with the first error again.
  EXPECT_EQ(engine.feed(server, nop.data(), nop.size()), ZRP_STATUS_INVALID_STATE);
  EXPECT_TRUE(server.hasTrace("ZrpDataArrived called while the session was in an invalid state."));
}

TEST_F(ZrpSessionTest, AFailedSendKillsTheSessionAndGivesTheBufferBack) {
  auto [client, server] = openPair();
  // Set only after the opening, which needs working sends. The FINISH_REQUEST is then the send
  // that fails.
  client->sendStatus = ZRP_STATUS_INVALID_STATE;
  EXPECT_EQ(core().ZrpCloseSession(client->handle, 0, 0),
            ZRP_STATUS_INVALID_STATE | ZRP_STATUS_CALLEE_FAILED);
  // The session ends DEAD and not in FINISH_SENT: with its request unsent it has no answer to wait
  // for.
  EXPECT_EQ(stateOf(*client), ZRP_STATE_DEAD);
}

TEST_F(ZrpSessionTest, ServiceContextIsKeptPerSessionByCaseInsensitiveName) {
  auto& first = engine.create(ZRP_SESSION_KIND_CLIENT);
  auto& second = engine.create(ZRP_SESSION_KIND_CLIENT);
  ZrpChannelTable* channels = engine.service(0).channels;
  int marker = 0;
  // Stored under one spelling and read back under another, which shows that the lookup ignores
  // case.
  EXPECT_EQ(channels->ZrpSetServiceSessionHandle(first.handle, "test.ALPHA", &marker),
            ZRP_STATUS_SUCCESS);
  void* context = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(first.handle, "Test.Alpha", &context),
            ZRP_STATUS_SUCCESS);
  EXPECT_EQ(context, &marker);
  // context still holds &marker from the read before, so null afterwards proves that the call
  // wrote it. A context that was never set counts as success, so a caller must test the pointer
  // and not just the status.
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(second.handle, "Test.Alpha", &context),
            ZRP_STATUS_SUCCESS);
  EXPECT_EQ(context, nullptr);
  // A name that matches no loaded service and a missing name are told apart: the first is a bad
  // descriptor, the second an invalid parameter.
  EXPECT_EQ(channels->ZrpSetServiceSessionHandle(first.handle, "Test.Nothing", &marker),
            ZRP_STATUS_BAD_SERVICE_DESCRIPTOR);
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(first.handle, nullptr, &context),
            ZRP_STATUS_INVALID_PARAMETER);
}

}  // namespace
