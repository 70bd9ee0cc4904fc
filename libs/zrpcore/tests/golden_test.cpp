// The bytes ZrpCore writes, against the vectors that golden.py (a second,
// independent encoder) built from the protocol's description.
#include "support.h"

#include "common/gateway/codec.h"

namespace {

using zrptest::Bytes;
using zrptest::goldenVector;
using zrptest::hex;
using zrptest::ZrpTest;

// Copies everything from offset `from` to the end. Tests note sent.size() before an action and
// pass it here, so that only the bytes the action added are compared. `from` must not exceed the
// size; when equal to it the result is empty, which is how "nothing was sent" would show.
Bytes tail(const Bytes& bytes, size_t from) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end());
}

// Each value goes through one coding function and the bytes are compared with a golden vector. 127
// and 128 sit on the two sides of the step from a one-byte to a two-byte varint, and varint_long_5
// forces two bytes on a value that would fit in one.
TEST(ZrpGoldenCodecTest, IntegerCodingsMatchTheSecondEncoder) {
  struct Case {
    const char* vector;
    uint32_t value;
    int coding;  // 0 varint, 1 two-byte varint, 2 u16, 3 u32
  };
  constexpr Case kCases[] = {
      {"varint_0", 0, 0},         {"varint_127", 127, 0},
      {"varint_128", 128, 0},     {"varint_200", 200, 0},
      {"varint_32767", 32767, 0}, {"varint_long_5", 5, 1},
      {"u16_0x1234", 0x1234, 2},  {"u32_0xa1b2c3d4", 0xA1B2C3D4, 3},
  };
  for (const Case& c : kCases) {
    // Four bytes hold the widest coding here, the u32. Each put function returns the position
    // behind its last byte, so comparing [buffer, end) checks the encoded length as well as the
    // content.
    uint8_t buffer[4] = {};
    uint8_t* end = buffer;
    switch (c.coding) {
      case 0:
        end = zrp::putVarint(buffer, static_cast<uint16_t>(c.value));
        break;
      case 1:
        end = zrp::putVarintLong(buffer, static_cast<uint16_t>(c.value));
        break;
      case 2:
        end = zrp::putU16(buffer, static_cast<uint16_t>(c.value));
        break;
      default:
        end = zrp::putU32(buffer, c.value);
        break;
    }
    EXPECT_EQ(hex(Bytes(buffer, end)), hex(goldenVector(c.vector))) << c.vector;
  }
}

// Adds records for service 0 to the common fixture. A test must call alphaRecords() before the
// session opens or accepts, since the records are written into the BIND messages.
class ZrpGoldenBindTest : public ZrpTest {
 protected:
  // Test.Alpha contributes two one-byte records (10 bytes asked).
  void alphaRecords() {
    // Five bytes per record: 10 00 01 00 ahead of the data byte AA, then 11 00 01 00 ahead of BB.
    engine.service(0).defaults.capabilities = {0x10, 0x00, 0x01, 0x00, 0xAA,
                                               0x11, 0x00, 0x01, 0x00, 0xBB};
  }
};

// Opens an unconnected client for each case and compares all it sent with the golden BIND. Every
// case has its own session, so `sent` starts empty and no offset is needed.
TEST_F(ZrpGoldenBindTest, BindRequestsMatch) {
  static const uint8_t kTicket[] = {'T', 'I', 'C', 'K', 'E', 'T'};
  static const char kAddress[] = "gateway.test:443";
  // A false flag passes a null pointer for that argument, so its block should be missing from the
  // BIND. `services` is only a count; the array behind it always holds both services.
  struct Case {
    const char* vector;
    bool ticket;
    bool endpoint;
    bool reliability;
    bool keepAlive;
    uint16_t services;
    bool alphaBlocks;
  };
  constexpr Case kCases[] = {
      {"bind_request_empty", false, false, false, false, 0, false},
      {"bind_request_full", true, true, true, true, 2, true},
      {"bind_request_services", false, false, true, true, 2, true},
  };
  for (const Case& c : kCases) {
    // The service outlives the sessions of a case, so its defaults are cleared first; otherwise
    // one case's records would leak into the next case's BIND.
    engine.service(0).defaults = {};
    if (c.alphaBlocks) alphaRecords();
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    ZrpSecurityTicket ticket = {0, sizeof kTicket, kTicket};
    // sizeof counts the terminating zero, so 1 is taken off: 16 address bytes go out, not 17.
    ZrpDestinationEndpoint endpoint = {1, sizeof kAddress - 1,
                                       reinterpret_cast<const uint8_t*>(kAddress)};
    // Must be zeroed afresh for each case, because ZrpOpenSession writes the ACK values it chose
    // back into it. A reused record would already hold 5, and the check below would prove nothing.
    ZrpReliabilityParameters reliability = {};
    ZrpKeepAliveParameters keepAlive = {30000, 60000};
    ZrpLoadedService* services[] = {alpha(), beta()};
    ASSERT_EQ(core().ZrpOpenSession(client.handle, c.ticket ? &ticket : nullptr,
                                    c.reliability ? &reliability : nullptr,
                                    c.keepAlive ? &keepAlive : nullptr,
                                    c.endpoint ? &endpoint : nullptr, c.services, services),
              ZRP_STATUS_SUCCESS)
        << c.vector;
    EXPECT_EQ(hex(client.sent), hex(goldenVector(c.vector))) << c.vector;
    if (c.reliability) {
      // ACK parameters of 0 became 5 in the caller's record too.
      EXPECT_EQ(reliability.firstAckParameter, 5) << c.vector;
      EXPECT_EQ(reliability.secondAckParameter, 5) << c.vector;
    }
    ASSERT_EQ(engine.destroy(client), ZRP_STATUS_SUCCESS) << c.vector;
  }
}

// Makes no ZrpCore call; it ties the vectors to bytes written by hand. 30000 is 0x7530, low byte
// first 30 75 00 00, and 60000 is 0xEA60, giving 60 EA 00 00. The search in the full request shows
// that the block is present, not where it stands.
TEST_F(ZrpGoldenBindTest, KeepAliveBlockIsWrittenAsDescribed) {
  // 0E 00 00 07 00 00 00 30 75 00 00 60 EA 00 00 for 30000 and 60000 ms.
  const Bytes block = {0x0E, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30,
                       0x75, 0x00, 0x00, 0x60, 0xEA, 0x00, 0x00};
  EXPECT_EQ(hex(goldenVector("block_keep_alive_30000_60000")), hex(block));
  const std::string request = hex(goldenVector("bind_request_services"));
  EXPECT_NE(request.find(hex(block)), std::string::npos);
}

// Feeds the same golden request, offering two services, to a fresh server for each case and
// compares the server's answer. No client or pipe is involved.
TEST_F(ZrpGoldenBindTest, BindResponsesMatch) {
  static const uint8_t kTicket[] = {'T', 'I', 'C', 'K', 'E', 'T'};
  struct Case {
    const char* vector;
    bool ticket;
    uint8_t version;  // 0: no reliability
    // Number of ticket bytes the handler fills in; 0 goes with version 0, where no record is
    // passed.
    uint16_t ticketLength;
    uint16_t firstAck;
    uint16_t secondAck;
    bool keepAlive;
    uint16_t services;  // how many of the offered services to bind
    bool alphaBlocks;
  };
  constexpr Case kCases[] = {
      {"bind_response_full", true, 2, 16, 7, 9, true, 1, true},
      {"bind_response_v1", false, 1, 8, 0, 0, false, 2, false},
      {"bind_response_plain", false, 0, 0, 0, 0, false, 1, false},
  };
  for (const Case& c : kCases) {
    engine.service(0).defaults = {};
    if (c.alphaBlocks) alphaRecords();
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    ZrpStatus accepted = 0;
    ZrpReliabilityParameters record = {};
    // The handler holds references to this iteration's locals, so the server has to be destroyed
    // before the iteration ends.
    server.onOpenRequest = [&](standin::EngineSession& s) {
      ZrpSecurityTicket ticket = {0, sizeof kTicket, kTicket};
      record.firstAckParameter = c.firstAck;
      record.secondAckParameter = c.secondAck;
      record.ticketVersion = c.version;
      record.ticketLength = c.ticketLength;
      for (uint16_t i = 0; i < c.ticketLength; ++i) {
        // Version 2 gets 0x40 to 0x4F for its 16 bytes, and version 1 gets 1 to 8.
        record.ticket[i] = static_cast<uint8_t>(c.version == 2 ? 0x40 + i : 1 + i);
      }
      ZrpKeepAliveParameters keepAlive = {30000, 60000};
      // Binding takes the first c.services entries of the offered list: 1 keeps Test.Alpha alone,
      // 2 keeps both.
      accepted = core().ZrpAcceptSession(
          s.handle, c.ticket ? &ticket : nullptr, c.version ? &record : nullptr,
          c.keepAlive ? &keepAlive : nullptr, c.services, s.openInfo.services.data());
    };
    const Bytes request = goldenVector("bind_request_services");
    // `accepted` is checked right after this with no pump between, so the handler has to run
    // inside feed().
    ASSERT_EQ(engine.feed(server, request.data(), request.size()), ZRP_STATUS_SUCCESS) << c.vector;
    EXPECT_EQ(accepted, ZRP_STATUS_SUCCESS) << c.vector;
    EXPECT_EQ(hex(server.sent), hex(goldenVector(c.vector))) << c.vector;
    ASSERT_EQ(engine.destroy(server), ZRP_STATUS_SUCCESS) << c.vector;
  }
}

// Runs both directions of the BIND exchange through connected sessions, then checks the bytes and
// the state each side took from them.
TEST_F(ZrpGoldenBindTest, APairOpensOverThePipeWithTheGoldenBinds) {
  alphaRecords();
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.connect(client, server);
  client.chunk = 5;  // the transport hands the bytes over in small pieces
  server.chunk = 3;
  AcceptPlan plan;
  plan.ticket = true;
  plan.reliability = true;
  // The same values as the bind_response_full case: ACK parameters 7 and 9, version 2 and a
  // 16-byte ticket, so the server's answer can be compared with that vector.
  plan.record = {7, 9, 0, 2, 16, {}};
  for (int i = 0; i < 16; ++i) plan.record.ticket[i] = static_cast<uint8_t>(0x40 + i);
  plan.keepAlive = true;
  plan.keepAliveValues = {30000, 60000};
  acceptInside(server, plan);
  ZrpReliabilityParameters request = {};
  ZrpKeepAliveParameters keepAlive = {30000, 60000};
  ZrpLoadedService* services[] = {alpha(), beta()};
  ASSERT_EQ(
      core().ZrpOpenSession(client.handle, nullptr, &request, &keepAlive, nullptr, 2, services),
      ZRP_STATUS_SUCCESS);
  // The engine binds only Test.Alpha.
  server.onOpenRequest = [&, accept = server.onOpenRequest](standin::EngineSession& s) {
    s.openInfo.services.resize(1);
    accept(s);
  };
  engine.pump();
  EXPECT_EQ(acceptStatus, ZRP_STATUS_SUCCESS);
  EXPECT_EQ(hex(client.sent), hex(goldenVector("bind_request_services")));
  EXPECT_EQ(hex(server.sent), hex(goldenVector("bind_response_full")));
  EXPECT_EQ(zrptest::stateOf(client), ZRP_STATE_OPEN);
  EXPECT_EQ(zrptest::stateOf(server), ZRP_STATE_OPEN);
  EXPECT_EQ(client.openInfo.services, std::vector<ZrpLoadedService*>{alpha()});
  EXPECT_EQ(client.openInfo.ticket, (Bytes{'T', 'I', 'C', 'K', 'E', 'T'}));
  // The two ACK parameters split by role: the client takes the second, 9, and the server the
  // first, 7.
  EXPECT_EQ(client.handle->ackThreshold, 9);
  EXPECT_EQ(server.handle->ackThreshold, 7);
  EXPECT_EQ(client.handle->keepAliveInterval, 30000u);
  EXPECT_EQ(engine.timerDurations(client), std::vector<uint32_t>{30000});
  // Each side's Test.Alpha received the other's two records.
  const Bytes records = {0x10, 0x00, 0x01, 0x00, 0xAA, 0x11, 0x00, 0x01, 0x00, 0xBB};
  // Both sessions share one service object, so what each received is told apart by session handle.
  EXPECT_EQ(engine.service(0).receivedCapabilities[server.handle], records);
  EXPECT_EQ(engine.service(0).receivedCapabilities[client.handle], records);
}

// Follows a close through four messages: the client's request, the server's response and own
// request, then the client's response. The status 0x107 travels as 7, its low byte. The server
// engine's answer, 1 or 0, sets the type in every message after the first.
TEST_F(ZrpGoldenBindTest, FinishMessagesMatch) {
  struct Case {
    const char* name;
    uint32_t serviceAnswer;
    const char* clientRequest;
    const char* serverResponse;
    const char* serverRequest;
    const char* clientResponse;
  };
  constexpr Case kCases[] = {
      {"engine keeps type 1", 1, "finish_request_type1_status7", "finish_response_type1",
       "finish_request_type1_status0", "finish_response_type1"},
      {"engine answers 0", 0, "finish_request_type1_status7", "finish_response_type0",
       "finish_request_type0_status0", "finish_response_type0"},
  };
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    server->closingAnswer = c.serviceAnswer;
    // Taken after the pair has opened, so the BIND exchange is left out of the comparisons.
    const size_t clientStart = client->sent.size();
    const size_t serverStart = server->sent.size();
    // Only the low 8 bits of the service status travel.
    ASSERT_EQ(core().ZrpCloseSession(client->handle, 1, 0x107), ZRP_STATUS_SUCCESS) << c.name;
    // Before the pump only the client's request may have gone out; its response is checked further
    // down.
    EXPECT_EQ(hex(tail(client->sent, clientStart)), hex(goldenVector(c.clientRequest))) << c.name;
    engine.pump();
    // The server's response has to come before its own request, so the two vectors are joined in
    // that order.
    Bytes expectedServer = goldenVector(c.serverResponse);
    Bytes serverRequest = goldenVector(c.serverRequest);
    expectedServer.insert(expectedServer.end(), serverRequest.begin(), serverRequest.end());
    EXPECT_EQ(hex(tail(server->sent, serverStart)), hex(expectedServer)) << c.name;
    Bytes expectedClient = goldenVector(c.clientRequest);
    Bytes clientResponse = goldenVector(c.clientResponse);
    expectedClient.insert(expectedClient.end(), clientResponse.begin(), clientResponse.end());
    EXPECT_EQ(hex(tail(client->sent, clientStart)), hex(expectedClient)) << c.name;
    engine.destroyAll();
  }
}

// All cases share one session, so their order matters. Each keep-alive NOP reports the pending
// count and clears it: after 128 the next one says 5, not 133. Without that clearing, 127 and 128
// would add up to 255 and pass the threshold of 200.
TEST_F(ZrpGoldenBindTest, AcknowledgingNopsCarryTheirCountInOneOrTwoBytes) {
  // The server fixes ACK parameters of 200 and a client keep-alive of
  // 1000 ms: ACK counts then go out only with the keep-alive NOP.
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.connect(client, server);
  AcceptPlan plan;
  plan.reliability = true;
  plan.record = {200, 200, 0, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  plan.keepAlive = true;
  plan.keepAliveValues = {1000, 2000};
  acceptInside(server, plan);
  ZrpReliabilityParameters request = {};
  ZrpLoadedService* services[] = {alpha()};
  // The client asks for no keep-alive itself; its 1000 ms interval comes from the server's answer.
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, &request, nullptr, nullptr, 1, services),
            ZRP_STATUS_SUCCESS);
  engine.pump();
  ASSERT_EQ(acceptStatus, ZRP_STATUS_SUCCESS);

  struct Case {
    const char* vector;
    int countedMessages;
  };
  constexpr Case kCases[] = {
      {"nop_plain", 0}, {"nop_ack_127", 127}, {"nop_ack_128", 128}, {"nop_ack_5", 5}};
  const Bytes counted = goldenVector("counted_nop_in");
  for (const Case& c : kCases) {
    Bytes stream;
    for (int i = 0; i < c.countedMessages; ++i)
      stream.insert(stream.end(), counted.begin(), counted.end());
    // The first case has nothing to feed, and data() of an empty vector may be null.
    if (!stream.empty()) {
      ASSERT_EQ(engine.feed(client, stream.data(), stream.size()), ZRP_STATUS_SUCCESS) << c.vector;
    }
    const size_t start = client.sent.size();
    // Moves time by exactly one interval, so one NOP falls due per case, four in total.
    engine.advance(1000);
    EXPECT_EQ(hex(tail(client.sent, start)), hex(goldenVector(c.vector))) << c.vector;
  }
  EXPECT_EQ(client.keepAliveSends, 4u);
}

// Four counted messages send nothing, and the fifth brings out a NOP acknowledging 5. No pump
// runs, so the NOP has to come from feed() itself.
TEST_F(ZrpGoldenBindTest, ReachingTheAckThresholdSendsOneNopAtTheEndOfTheCall) {
  auto [client, server] = openPair(true);  // thresholds of 5 on both sides
  const Bytes counted = goldenVector("counted_nop_in");
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), counted.begin(), counted.end());
  size_t start = client->sent.size();
  ASSERT_EQ(engine.feed(*client, four.data(), four.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(client->sent.size(), start) << "four counted messages stay below the threshold";
  ASSERT_EQ(engine.feed(*client, counted.data(), counted.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(hex(tail(client->sent, start)), hex(goldenVector("nop_ack_5")));

  Bytes five = four;
  five.insert(five.end(), counted.begin(), counted.end());
  // Taken again so that the first NOP is not compared twice. The count restarted at 0 with that
  // NOP, so five more messages reach the threshold exactly once.
  start = client->sent.size();
  ASSERT_EQ(engine.feed(*client, five.data(), five.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(hex(tail(client->sent, start)), hex(goldenVector("nop_ack_5")))
      << "five in one buffer: one NOP";
}

}  // namespace
