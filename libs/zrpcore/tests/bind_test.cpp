// The BIND handshake: opening and accepting, the caller errors of both, the
// capability blocks they exchange, and malformed BINDs.
#include "support.h"

namespace {

using standin::EngineSession;
using zrptest::bind;
using zrptest::bindingBlock;
using zrptest::block;
using zrptest::Builder;
using zrptest::Bytes;
using zrptest::reliabilityData;
using zrptest::stateOf;
using zrptest::ZrpTest;

class ZrpBindTest : public ZrpTest {};

// The signature followed by one hand-made message.
Bytes signed_(const Bytes& message) {
  // A new session reads the signature before any message, so a hand-made message without it would
  // fail for the wrong reason. Working on a copy leaves the shared constant unchanged.
  Bytes out = zrptest::kSignature;
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Covers the plain handshake without reliability: both ends reach the open state, and each engine
// is shown the one service that was both offered and bound.
TEST_F(ZrpBindTest, ClientAndServerOpenWithAServiceBound) {
  auto [client, server] = openPair();
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  EXPECT_EQ(server->openInfo.services, std::vector<ZrpLoadedService*>{alpha()});
  EXPECT_EQ(client->openInfo.services, std::vector<ZrpLoadedService*>{alpha()});
  EXPECT_FALSE(client->openInfo.hasReliability);
  // The BIND_RESPONSE went out from inside the server's ZrpDataArrived.
  EXPECT_EQ(server->events.front(), "UPSessionOpenRequest");
  EXPECT_TRUE(client->hasEvent("UPSessionOpenResponse"));
  // The client's bound service opened; the server tells every service.
  auto count = [&](ZrpSession* s, const std::string& call) {
    // Kept in a local so that begin and end come from the same container.
    auto calls = engine.serviceCalls(s);
    return std::count(calls.begin(), calls.end(), call);
  };
  // Test.Beta is loaded but not bound. The client therefore leaves it out, giving 0, while the
  // server still calls it once.
  EXPECT_EQ(count(client->handle, "Test.Alpha ServiceSessionOpened"), 1);
  EXPECT_EQ(count(client->handle, "Test.Beta ServiceSessionOpened"), 0);
  EXPECT_EQ(count(server->handle, "Test.Beta ServiceSessionOpened"), 1);
}

// The ticket travels one way, from the accepting server to the client, while the ACK threshold of
// 5 ends up on both sides.
TEST_F(ZrpBindTest, ReliableOpenExchangesTheTicketAndThresholds) {
  auto [client, server] = openPair(true);
  ASSERT_TRUE(client->openInfo.hasReliability);
  EXPECT_EQ(client->openInfo.reliability.ticketVersion, 1);
  EXPECT_EQ(client->openInfo.reliability.ticketLength, 8);
  // Checking the last of the eight bytes shows that the ticket arrived at its full length.
  EXPECT_EQ(client->openInfo.reliability.ticket[7], 8);
  EXPECT_EQ(client->handle->ackThreshold, 5);
  EXPECT_EQ(server->handle->ackThreshold, 5);
  EXPECT_TRUE(client->handle->reliable);
  EXPECT_TRUE(server->handle->reliable);
  // The server's engine hears of the request without a ticket.
  EXPECT_EQ(server->openInfo.reliability.ticketLength, 0);
}

// Each case spoils one argument of ZrpOpenSession on a new client, then checks the status, the
// trace line, the unchanged state and that nothing was sent. Two further calls on the same session
// prove that the refusal left nothing behind.
TEST_F(ZrpBindTest, OpenRefusesBadArgumentsAndLeavesTheSessionAsItWas) {
  static const uint8_t kBytes[] = {1, 2, 3};
  struct Case {
    const char* name;
    ZrpSecurityTicket ticket;
    bool withTicket;
    ZrpDestinationEndpoint endpoint;
    bool withEndpoint;
    int services;  // 0 none, 1 null array, 2 the same handle twice, 3 a non-service
    uint16_t firstAck;
    const char* trace;
  };
  // The two flags decide whether the ticket and endpoint are passed at all; when one is false, the
  // core gets null and the empty braces beside it are not used.
  const Case kCases[] = {
      {"same service twice",
       {},
       false,
       {},
       false,
       2,
       0,
       "ZrpOpenSession called with the same service bound twice."},
      {"count without array",
       {},
       false,
       {},
       false,
       1,
       0,
       "ZrpOpenSession called with an invalid parameter."},
      {"handle that is no service",
       {},
       false,
       {},
       false,
       3,
       0,
       "ZrpOpenSession called with an invalid bound service."},
      {"endpoint type 4",
       {},
       false,
       {4, 3, kBytes},
       true,
       0,
       0,
       "ZrpOpenSession called an invalid destination endpoint."},
      {"endpoint type 1 without bytes",
       {},
       false,
       {1, 0, nullptr},
       true,
       0,
       0,
       "ZrpOpenSession called an invalid destination endpoint."},
      {"endpoint length without bytes",
       {},
       false,
       {0, 3, nullptr},
       true,
       0,
       0,
       "ZrpOpenSession called an invalid destination endpoint."},
      {"ticket type 1",
       {1, 3, kBytes},
       true,
       {},
       false,
       0,
       0,
       "ZrpOpenSession called an invalid security ticket."},
      {"ticket length without bytes",
       {0, 3, nullptr},
       true,
       {},
       false,
       0,
       0,
       "ZrpOpenSession called an invalid security ticket."},
      {"ACK parameter above 32767",
       {},
       false,
       {},
       false,
       0,
       40000,
       "ZrpOpenSession called with an invalid parameter."},
  };
  for (const Case& c : kCases) {
    EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    // The address of a local int serves as a handle that is not null but cannot belong to a loaded
    // service.
    int notAService = 0;
    ZrpLoadedService* twice[] = {alpha(), alpha()};
    ZrpLoadedService* bogus[] = {reinterpret_cast<ZrpLoadedService*>(&notAService)};
    // Selector 1 leaves the array null while the count below becomes 1, which is the "count
    // without array" case. Selector 0 gives null with count 0, a valid way of binding nothing.
    ZrpLoadedService** handles = c.services == 2 ? twice : c.services == 3 ? bogus : nullptr;
    uint16_t count = c.services == 2 ? 2 : c.services == 0 ? 0 : 1;
    ZrpReliabilityParameters reliability = {};
    // The value 40000 still fits the 16-bit field, so it reaches the core unchanged and is refused
    // for exceeding 32767. The block is passed only when this value is nonzero, which keeps
    // reliability out of the other cases.
    reliability.firstAckParameter = c.firstAck;
    ZrpSecurityTicket ticket = c.ticket;
    ZrpDestinationEndpoint endpoint = c.endpoint;
    EXPECT_EQ(core().ZrpOpenSession(client.handle, c.withTicket ? &ticket : nullptr,
                                    c.firstAck != 0 ? &reliability : nullptr, nullptr,
                                    c.withEndpoint ? &endpoint : nullptr, count, handles),
              ZRP_STATUS_INVALID_PARAMETER)
        << c.name;
    EXPECT_TRUE(client.hasTrace(c.trace)) << c.name;
    EXPECT_EQ(stateOf(client), ZRP_STATE_CLIENT_CREATED) << c.name;
    EXPECT_TRUE(client.sent.empty()) << c.name;
    // Refused without a trace of the first attempt: a valid open still works.
    ZrpLoadedService* one[] = {alpha()};
    // Had the refused call kept a binding of Test.Alpha, this one would fail as binding the same
    // service twice.
    EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, one),
              ZRP_STATUS_SUCCESS)
        << c.name;
    // Its arguments are valid, so only the state can be the reason: the open above took the
    // session out of CLIENT_CREATED.
    EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              ZRP_STATUS_INVALID_STATE)
        << c.name;
    engine.destroyAll();
  }
}

// The accepting counterpart of the open test: a server that has received a valid request is given
// one bad argument, must stay in AWAITING_ACCEPT without sending, and must then still accept a
// correct call.
TEST_F(ZrpBindTest, AcceptRefusesBadArgumentsAndStaysAwaitingAccept) {
  struct Case {
    const char* name;
    uint8_t version;
    uint16_t ticketLength;
    uint16_t firstAck;
    bool offeredOnly;  // bind a service the client did not offer
    const char* trace;
  };
  // The numbers sit just past their limits: 9 bytes where a version 1 ticket has 8, and 32768
  // where 32767 is the highest ACK parameter. The ACK case carries a valid 8-byte ticket so that
  // its parameter is the only fault.
  constexpr Case kCases[] = {
      {"version 1 ticket of 9 bytes", 1, 9, 0, false,
       "ZrpAcceptSession called with an invalid reconnect cookie size."},
      {"version 2 ticket of 257 bytes", 2, 257, 0, false,
       "ZrpAcceptSession called with an invalid reconnect cookie size."},
      {"version 3", 3, 8, 0, false,
       "ZrpAcceptSession called with an invalid reconnect cookie version."},
      {"ACK parameter above 32767", 1, 8, 32768, false,
       "ZrpAcceptSession called with an invalid parameter."},
      {"service not offered", 0, 0, 0, true,
       "ZrpAcceptSession called with an invalid service binding."},
  };
  for (const Case& c : kCases) {
    EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
    // Offers Test.Alpha alone, under ID 1, so that binding Test.Beta later fails although that
    // service is loaded.
    const Bytes request = bind(1, 1, {bindingBlock({{1, "Test.Alpha"}})});
    ASSERT_EQ(engine.feed(server, request.data(), request.size()), ZRP_STATUS_SUCCESS) << c.name;
    // No accept was planned for this server, so it stops here after the request and the test can
    // call ZrpAcceptSession itself.
    ASSERT_EQ(stateOf(server), ZRP_STATE_AWAITING_ACCEPT) << c.name;
    ZrpReliabilityParameters reliability = {};
    reliability.ticketVersion = c.version;
    reliability.ticketLength = c.ticketLength;
    reliability.firstAckParameter = c.firstAck;
    ZrpLoadedService* services[] = {c.offeredOnly ? beta() : alpha()};
    // Version 0 in the table means that no reliability block is passed, so the "service not
    // offered" case fails on the binding alone.
    EXPECT_EQ(
        core().ZrpAcceptSession(server.handle, nullptr, c.version != 0 ? &reliability : nullptr,
                                nullptr, 1, services),
        ZRP_STATUS_INVALID_PARAMETER)
        << c.name;
    EXPECT_TRUE(server.hasTrace(c.trace)) << c.name;
    EXPECT_EQ(stateOf(server), ZRP_STATE_AWAITING_ACCEPT) << c.name;
    EXPECT_TRUE(server.sent.empty()) << c.name;
    // The refused call left the binding as it was: the offered service can still be bound.
    ZrpLoadedService* offered[] = {alpha()};
    EXPECT_EQ(core().ZrpAcceptSession(server.handle, nullptr, nullptr, nullptr, 1, offered),
              ZRP_STATUS_SUCCESS)
        << c.name;
    engine.destroyAll();
  }
}

// A BIND_REQUEST whose blocks a server refuses; each kills the session with
// a protocol violation.
TEST_F(ZrpBindTest, MalformedBindRequestsEndTheServerSession) {
  // A valid block that cases reuse. Sent once it is accepted, so the "second service binding" case
  // fails only because it is repeated.
  const Bytes binding = bindingBlock({{1, "Test.Alpha"}});
  // The first argument of block is the service ID, with 0 for the core's own blocks, and the
  // second is the capability ID, here 6 for a security ticket. The body is type 0, length 3 and
  // three bytes.
  const Bytes ticket = block(0, 6, Builder().u8(0).varint(3).bytes({1, 2, 3}).out);
  // The block is complete before the extra byte is added, so the surplus is its only fault.
  Bytes reliabilityTrailing = reliabilityData(5, 5, 0, 2, {});
  reliabilityTrailing.push_back(0x00);
  // The byte changed below is 2 in a valid block, as the "cut short" case shows, because the
  // parameter it describes takes two bytes.
  Bytes reliabilityWide = reliabilityData(5, 5, 0, 2, {});
  reliabilityWide[3] = 3;  // first ACK algorithm data length
  struct Case {
    const char* name;
    Bytes stream;
    const char* trace;
  };
  // In "binding count past its entries" the data declares 2 entries but holds one of 16 bytes: six
  // bytes up to the name length, then the ten letters of Test.Alpha. In "binding entry name past
  // its entry" the entry is only 6 bytes long, which ends at the name length, so a name of 10
  // cannot fit. "The same service offered twice" uses different capitals to show that names are
  // compared without regard to case.
  const Case kCases[] = {
      {"count larger than its blocks", bind(1, 3, {binding, ticket}),
       "ZRP_BIND message too short."},
      {"body shorter than 3 bytes", signed_(zrptest::message(1, {0x00, 0x00})),
       "ZRP_BIND message too short."},
      {"block shorter than its header", bind(1, 1, {Builder().varint(5).u16(0).u16(7).u8(0).out}),
       "ZRP_BIND message too short."},
      {"trailing byte inside a ticket block",
       bind(1, 1, {block(0, 6, Builder().u8(0).varint(3).bytes({1, 2, 3, 4}).out)}),
       "Security Ticket capability block contained mismatched lengths."},
      {"second service binding", bind(1, 2, {binding, binding}),
       "ZRP_BIND contained more than one service binding capability block."},
      {"second security ticket", bind(1, 2, {ticket, ticket}),
       "ZRP_BIND contained more than one security ticket capability blocks."},
      {"reliability with a trailing byte", bind(1, 1, {block(0, 5, reliabilityTrailing)}),
       "Reliability capability block contained mismatched lengths."},
      {"reliability with a wrong ACK data length", bind(1, 1, {block(0, 5, reliabilityWide)}),
       "Reliability capability contained an incorrect ACKing algorithm data length."},
      {"reliability cut short", bind(1, 1, {block(0, 5, {1, 1, 1, 2, 5})}),
       "Reliability capability block too short."},
      {"reliability version 1 ticket of 7 bytes",
       bind(1, 1, {block(0, 5, reliabilityData(5, 5, 0, 1, {1, 2, 3, 4, 5, 6, 7}))}),
       "Reliability capability block contained an an invalid Reconnect Ticket version."},
      {"reliability ticket version 3",
       bind(1, 1, {block(0, 5, reliabilityData(5, 5, 0, 3, {1, 2}))}),
       "Reliability capability block contained an unrecognized Reconnect Ticket version."},
      {"reliability ACK parameter above 32767",
       bind(1, 1, {block(0, 5, reliabilityData(40000, 5, 0, 2, {}))}),
       "Reliability capability contained an ACK parameter above 32767."},
      {"second reliability block",
       bind(1, 2,
            {block(0, 5, reliabilityData(5, 5, 0, 2, {})),
             block(0, 5, reliabilityData(5, 5, 0, 2, {}))}),
       "ZRP_BIND contained more than one reliability capability block."},
      {"keep alive of 4 bytes", bind(1, 1, {block(0, 7, {0, 0, 0, 0})}),
       "Keep Alive capability block was an incorrect length."},
      {"service block before the binding", bind(1, 2, {block(1, 9, {1}), binding}),
       "ZRP_BIND contained a service capability block before the service binding capability "
       "block."},
      {"service block for an id not offered", bind(1, 2, {binding, block(2, 9, {1})}),
       "ZRP_BIND contained an invalid capability block."},
      {"binding count past its entries",
       bind(
           1, 1,
           {block(0, 1,
                  {2, 0x10, 1, 0, 1, 0, 0, 10, 'T', 'e', 's', 't', '.', 'A', 'l', 'p', 'h', 'a'})}),
       "Service Binding capability contained mismatched lengths."},
      {"binding entry name past its entry",
       bind(1, 1, {block(0, 1, {1, 6, 1, 0, 1, 0, 0, 10, 'T'})}),
       "Service Binding capability block too short."},
      {"the same service offered twice",
       bind(1, 1, {bindingBlock({{1, "Test.Alpha"}, {2, "TEST.alpha"}})}),
       "Service Binding capability block contained an invalid field."},
      {"two destination endpoints",
       bind(1, 2, {block(0, 2, {1, 1, 'a'}), block(0, 2, {1, 1, 'b'})}),
       "ZRP_BIND_REQUEST contained more than one destination endpoint capability blocks."},
      {"extension byte on a BIND", signed_(zrptest::message(1, {0x09, 0x00, 0x00, 0x00})),
       "ZRP_BIND_REQUEST or ZRP_BIND_RESPONSE message contained header extensions."},
      {"BIND_RESPONSE to a server", bind(2, 0, {}),
       "ZRP_BIND_RESPONSE message received for a server session."},
  };
  for (const Case& c : kCases) {
    EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
    // The whole stream goes in at once, and the violation comes back as the status of that call.
    EXPECT_EQ(engine.feed(server, c.stream.data(), c.stream.size()), ZRP_STATUS_PROTOCOL_VIOLATION)
        << c.name;
    EXPECT_TRUE(server.hasTrace(c.trace)) << c.name;
    EXPECT_EQ(stateOf(server), ZRP_STATE_DEAD) << c.name;
    // The server's engine must not be asked to accept a request that was found to be malformed.
    EXPECT_FALSE(server.hasEvent("UPSessionOpenRequest")) << c.name;
    engine.destroyAll();
  }
}

// The client's side of the malformed messages. Some of these blocks would be legal in a request
// and are refused only because they arrive in a response.
TEST_F(ZrpBindTest, MalformedBindResponsesEndTheClientSession) {
  const Bytes ticket8 = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    Bytes stream;
    const char* trace;
  };
  // Starts from a version 1 ticket of the correct 8 bytes, so that the changed version byte, which
  // turns 1.1 into 1.2, is the only fault.
  Bytes badVersion = reliabilityData(5, 5, 0, 1, ticket8);
  badVersion[1] = 2;
  // The three binding cases differ in what the client knows: Remote.Thing is not loaded, Test.Beta
  // is loaded but was not offered, and Test.Alpha was offered but comes back under ID 2 instead of
  // 1.
  const Case kCases[] = {
      {"binds a service this side does not have", bind(2, 1, {bindingBlock({{1, "Remote.Thing"}})}),
       "The Server attempted to bind a service that was not offered by the client."},
      {"binds a known service that was not offered", bind(2, 1, {bindingBlock({{2, "Test.Beta"}})}),
       "Service Binding capability block contained an invalid field."},
      {"binds with another id", bind(2, 1, {bindingBlock({{2, "Test.Alpha"}})}),
       "Service Binding capability block contained an invalid field."},
      {"reliability without a ticket", bind(2, 1, {block(0, 5, reliabilityData(5, 5, 0, 2, {}))}),
       "ZRP_BIND_RESPONSE did not contain a reconnect ticket."},
      {"reliability version 1.2", bind(2, 1, {block(0, 5, badVersion)}),
       "ZRP_BIND_RESPONSE containedand unsupported Reliability version."},
      {"destination endpoint in a response", bind(2, 1, {block(0, 2, {1, 1, 'a'})}),
       "ZRP_BIND_RESPONSE contained a destination endpoint capability block."},
      {"BIND_REQUEST to a client", bind(1, 0, {}),
       "ZRP_BIND_REQUEST message received for a client session."},
  };
  for (const Case& c : kCases) {
    EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    ZrpLoadedService* services[] = {alpha()};
    // A response makes sense only after a request, so the client opens first. It offers Test.Alpha
    // alone, which is what the binding cases are measured against.
    ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
              ZRP_STATUS_SUCCESS);
    EXPECT_EQ(engine.feed(client, c.stream.data(), c.stream.size()), ZRP_STATUS_PROTOCOL_VIOLATION)
        << c.name;
    EXPECT_TRUE(client.hasTrace(c.trace)) << c.name;
    EXPECT_EQ(stateOf(client), ZRP_STATE_DEAD) << c.name;
    EXPECT_FALSE(client.hasEvent("UPSessionOpenResponse")) << c.name;
    engine.destroyAll();
  }
}

// The counterpart of the malformed cases: input that is unusual but must not end the session. The
// server has to reach AWAITING_ACCEPT for each.
TEST_F(ZrpBindTest, ToleratedBlocksAreAcceptedOrSkipped) {
  struct Case {
    const char* name;
    Bytes stream;
    const char* trace;  // may be null
    bool reliability;
  };
  // Ticket version 3 is accepted here because no ticket bytes follow. The malformed requests send
  // the same version with two bytes, and there it is refused.
  const Case kCases[] = {
      {"unused core id 3 is skipped",
       bind(1, 2, {block(0, 3, {7, 7}), bindingBlock({{1, "Test.Alpha"}})}),
       "ZRP_BIND contained an unrecognized capability block.", false},
      {"reliability version 3 without a ticket",
       bind(1, 1, {block(0, 5, reliabilityData(5, 5, 0, 3, {}))}), nullptr, true},
      {"reconnect flag 0 with reserved bits",
       bind(1, 1, {block(0, 5, reliabilityData(6, 7, 0, 2, {}))}), nullptr, true},
  };
  for (const Case& c : kCases) {
    EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
    EXPECT_EQ(engine.feed(server, c.stream.data(), c.stream.size()), ZRP_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(stateOf(server), ZRP_STATE_AWAITING_ACCEPT) << c.name;
    // A null trace means that the case makes no claim about trace lines.
    if (c.trace != nullptr) {
      EXPECT_TRUE(server.hasTrace(c.trace)) << c.name;
    }
    EXPECT_EQ(server.openInfo.hasReliability, c.reliability) << c.name;
    engine.destroyAll();
  }
}

// An offer the server cannot match is left out of the engine's list without failing the handshake.
TEST_F(ZrpBindTest, UnknownServicesAreSkippedInTheListGivenToTheEngine) {
  EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
  const Bytes request = bind(1, 1, {bindingBlock({{1, "Remote.Unknown"}, {2, "test.beta"}})});
  ASSERT_EQ(engine.feed(server, request.data(), request.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(server.openInfo.services, std::vector<ZrpLoadedService*>{beta()});
  // The ID stays the 2 that the client assigned, although the unknown service before it was
  // dropped. The trace shows the name as loaded, not the lower-case spelling that was received.
  EXPECT_TRUE(server.hasTrace("Service Test.Beta offered as Service ID 2."));
}

// Each service gets its blocks as one run of records, even when blocks for another service lie
// between them on the wire.
TEST_F(ZrpBindTest, ServiceBlocksReachTheirServicePacked) {
  EngineSession& server = engine.create(ZRP_SESSION_KIND_SERVER);
  const Bytes request =
      bind(1, 4,
           {bindingBlock({{1, "Test.Alpha"}, {2, "Test.Beta"}}), block(1, 0x21, {0xA1, 0xA2}),
            block(2, 0x30, {}), block(1, 0x22, {0xA3})});
  ASSERT_EQ(engine.feed(server, request.data(), request.size()), ZRP_STATUS_SUCCESS);
  // Each record is a 16-bit ID and a 16-bit length, low byte first, followed by the data. 0x21
  // with two bytes becomes 21 00 02 00 A1 A2, and the later 0x22 block follows directly, without
  // padding.
  const Bytes alphaRecords = {0x21, 0x00, 0x02, 0x00, 0xA1, 0xA2, 0x22, 0x00, 0x01, 0x00, 0xA3};
  // A block without data still produces its four-byte header, so the service learns that it was
  // sent.
  const Bytes betaRecords = {0x30, 0x00, 0x00, 0x00};
  EXPECT_EQ(engine.service(0).receivedCapabilities[server.handle], alphaRecords);
  EXPECT_EQ(engine.service(1).receivedCapabilities[server.handle], betaRecords);
  // The third service was not offered, so it must have no entry at all, not even an empty one.
  EXPECT_EQ(engine.service(2).receivedCapabilities.count(server.handle), 0u);
}

TEST_F(ZrpBindTest, AServiceWithNothingToSayAddsNoBlocks) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  ZrpLoadedService* services[] = {alpha()};
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
            ZRP_STATUS_SUCCESS);
  // Count field says exactly one block: the Service Binding.
  EXPECT_EQ(client.sent[13], 0x81);
  // The count occupies two bytes: 0x81 carries the value 1 with the high bit saying that another
  // byte follows, and that byte adds 0.
  EXPECT_EQ(client.sent[14], 0x00);
}

// A service that fails while the BIND is being written ends the session, unlike a bad argument,
// which leaves it in CLIENT_CREATED.
TEST_F(ZrpBindTest, AFailingServiceWhileWritingTheBindIsPassedUp) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.service(0).scripts[client.handle].slotStatus[standin::kGetCapabilities] =
      ZRP_STATUS_INVALID_STATE;
  ZrpLoadedService* services[] = {alpha()};
  // The service's own status comes through with a flag added, so the caller can tell that the
  // failure came from a callback and not from the core's state check.
  EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
            ZRP_STATUS_INVALID_STATE | ZRP_STATUS_CALLEE_FAILED);
  EXPECT_EQ(stateOf(client), ZRP_STATE_DEAD);
  EXPECT_TRUE(client.sent.empty());
}

// Two ways in which the engine can fail to supply a buffer, with different results: one that is a
// byte too short is fatal, while a failed allocation is passed up with the callee flag.
TEST_F(ZrpBindTest, ABufferTooSmallFromTheEngineIsRefused) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.shortenBuffersBy = 1;
  EXPECT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_FATAL);
  EXPECT_TRUE(client.hasTrace("User Program returned an invalid buffer."));
  // Reset first, so that the second half tests the failed allocation alone.
  engine.shortenBuffersBy = 0;
  engine.allocationsLeft = 0;
  // Creation still works with no allocations left, because the session record comes from the C
  // heap and not from the engine's buffers.
  EngineSession& other = engine.create(ZRP_SESSION_KIND_CLIENT);
  EXPECT_EQ(core().ZrpOpenSession(other.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_OUT_OF_MEMORY | ZRP_STATUS_CALLEE_FAILED);
  EXPECT_TRUE(other.hasTrace("User Program failed to allocate a buffer."));
}

// Follows one client over simulated time. Any send restarts the keep-alive interval, and the
// keep-alive itself goes through whichever engine callback the table offers at that moment.
TEST_F(ZrpBindTest, EverySendPostponesTheKeepAlive) {
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.connect(client, server);
  AcceptPlan plan;
  plan.reliability = true;
  plan.record = {5, 5, 0, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  plan.keepAlive = true;
  plan.keepAliveValues = {1000, 4000};
  // The accept is planned beforehand and runs inside the server's callback, so the single pump
  // below completes the handshake.
  acceptInside(server, plan);
  ZrpReliabilityParameters request = {};
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, &request, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
  engine.pump();
  // The two values are given per side: the client takes 1000 ms and the server 4000 ms.
  EXPECT_EQ(client.handle->keepAliveInterval, 1000u);
  EXPECT_EQ(server.handle->keepAliveInterval, 4000u);
  EXPECT_EQ(engine.timerDurations(server), std::vector<uint32_t>{})
      << "an accepted server arms no keep-alive";

  // Moves to 600 ms, well inside the first interval, so that the ACK sent next has something to
  // postpone.
  engine.advance(600);
  const Bytes counted = zrptest::goldenVector("counted_nop_in");
  Bytes five;
  // Five counted NOPs reach the agreed threshold of 5, so the client answers once. They arrive in
  // a single feed, which the core has to split into messages.
  for (int i = 0; i < 5; ++i) five.insert(five.end(), counted.begin(), counted.end());
  ASSERT_EQ(engine.feed(client, five.data(), five.size()),
            ZRP_STATUS_SUCCESS);  // sends the ACK NOP
  // The BIND request was the first send and the ACK is the second.
  EXPECT_EQ(client.sends, 2u);
  // Time is now 1599 ms. Without the postponement the keep-alive would have gone out at 1000 ms.
  engine.advance(999);
  EXPECT_EQ(client.keepAliveSends, 0u) << "the ACK at 600 ms moved the keep-alive to 1600 ms";
  engine.advance(1);
  EXPECT_EQ(client.keepAliveSends, 1u);

  // An engine table without the keep-alive word: UPSend serves.
  engine.table().size = ZRP_USER_PROGRAM_TABLE_BASE_SIZE;
  // The clock reaches 2600 ms. The smaller size is in force only during this step, so it is the
  // table at the time of the send that counts.
  engine.advance(1000);
  engine.table().size = ZRP_USER_PROGRAM_TABLE_SIZE;
  EXPECT_EQ(client.keepAliveSends, 1u);
  // This total includes keep-alives as well: 2 before, 3 after the one at 1600 ms, and 4 after
  // this one through UPSend.
  EXPECT_EQ(client.sends, 4u);

  // A full-size table whose keep-alive word is null: tested, not called.
  auto keepAlive = engine.table().UPSendKeepAlive;
  engine.table().UPSendKeepAlive = nullptr;
  engine.advance(1000);
  engine.table().UPSendKeepAlive = keepAlive;
  EXPECT_EQ(client.keepAliveSends, 1u);
  // The fifth send, at 3600 ms, again goes through UPSend, so a null callback does not stop the
  // keep-alive.
  EXPECT_EQ(client.sends, 5u);
  EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
}

// A NOP is legal only while the session is open or closing: once it is
// closed or dead the keep-alive neither sends nor re-arms.
TEST_F(ZrpBindTest, KeepAliveStopsWhenTheSessionIsClosedOrDead) {
  // Both endings start from the same open pair, so the same checks apply whether the session was
  // closed in order or killed by a bad message.
  struct Case {
    const char* name;
    bool dies;  // else closes with the FINISH exchange
  };
  constexpr Case kCases[] = {{"closed", false}, {"dead", true}};
  for (const Case& c : kCases) {
    PairOptions options;
    options.keepAlive = true;
    // Only the client gets an interval; the zero leaves the server without one.
    options.keepAliveValues = {1000, 0};
    auto [clientSide, serverSide] = openPair(options);
    EngineSession& client = *clientSide;
    EngineSession& server = *serverSide;
    // Proves that the keep-alive was armed to begin with. Otherwise the checks for silence below
    // would pass without testing anything.
    ASSERT_EQ(engine.timerDurations(client), std::vector<uint32_t>{1000}) << c.name;
    if (c.dies) {
      const Bytes badCommand = {0x02, 0x0C, 0x00};
      ASSERT_EQ(engine.feed(client, badCommand.data(), badCommand.size()),
                ZRP_STATUS_PROTOCOL_VIOLATION)
          << c.name;
      ASSERT_EQ(stateOf(client), ZRP_STATE_DEAD) << c.name;
    } else {
      // The server closes, so the client ends through receiveFinishRequest, and the pump carries
      // the messages both ways until it is closed.
      ASSERT_EQ(core().ZrpCloseSession(server.handle, 0, 0), ZRP_STATUS_SUCCESS) << c.name;
      engine.pump();
      ASSERT_EQ(stateOf(client), ZRP_STATE_CLOSED) << c.name;
    }
    // Taken after the ending, because the FINISH messages of the closed case are sends too.
    const size_t sends = client.sends;
    // Five whole intervals, so a timer that was still armed or had been re-armed would show up.
    engine.advance(5000);
    EXPECT_EQ(client.keepAliveSends, 0u) << c.name;
    EXPECT_EQ(client.sends, sends) << c.name;
    EXPECT_EQ(engine.armedTimers(client), 0u) << c.name;
    engine.destroyAll();
  }
}

// Checks that sessions sharing one binding do not affect each other: twelve pairs, half of them
// reliable, plus four forwarding sessions, with some pairs closing while others stay open.
TEST_F(ZrpBindTest, ManySessionsOfEveryKindRunSideBySide) {
  constexpr int kPairs = 12;
  // Holds pointers to sessions, so it relies on sessions created later not moving the earlier
  // ones.
  std::vector<std::pair<EngineSession*, EngineSession*>> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(openPair(i % 2 == 0));
  std::vector<EngineSession*> forwarding;
  for (int i = 0; i < 4; ++i) forwarding.push_back(&engine.create(ZRP_SESSION_KIND_FORWARDING));
  // Close every third pair from the client, every third from the server,
  // and leave the rest open; one client's transport is cut first.
  pairs[1].second->cutAfter = pairs[1].second->carried;
  for (int i = 0; i < kPairs; ++i) {
    // Pairs 2, 5, 8 and 11 stay open. Pairs 0, 3, 6 and 9 close from the client with type 1, and
    // 1, 4, 7 and 10 from the server with type 0. Since every even pair is reliable, each group
    // contains both sorts.
    if (i % 3 == 2) continue;
    EngineSession* closer = i % 3 == 0 ? pairs[i].first : pairs[i].second;
    ASSERT_EQ(core().ZrpCloseSession(closer->handle, i % 3 == 0 ? 1 : 0, 0), ZRP_STATUS_SUCCESS)
        << i;
  }
  // One pump serves every exchange, so the FINISH messages of different pairs are in flight
  // together.
  engine.pump();
  // The states are read only after another 30 seconds, so the untouched pairs also have to stay
  // open over that time.
  engine.advance(30000);
  for (int i = 0; i < kPairs; ++i) {
    const uint32_t expected = i % 3 == 2 ? ZRP_STATE_OPEN : ZRP_STATE_CLOSED;
    EXPECT_EQ(stateOf(*pairs[i].first), expected) << "pair " << i;
    EXPECT_EQ(stateOf(*pairs[i].second), expected) << "pair " << i;
  }
  // These were created but never opened, so neither the traffic nor the elapsed time may have
  // changed them.
  for (EngineSession* session : forwarding)
    EXPECT_EQ(stateOf(*session), ZRP_STATE_FORWARDER_CREATED);
}

}  // namespace
