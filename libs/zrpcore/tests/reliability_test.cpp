// Reliability: a transport cut at byte N (inside a header, inside an ACK
// count, in the middle of a payload of which part was delivered), then
// suspend and resume over a new transport, must deliver every byte exactly
// once and in order and leave both retransmit queues empty; the same over
// real TCP; the reconnect BIND's bytes; a wrong ticket; the queue's bound.
#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace {

using standin::EngineSession;
using zrptest::Bytes;
using zrptest::goldenVector;
using zrptest::hex;
using zrptest::randomBytes;
using zrptest::stateOf;
using zrptest::ZrpTest;

constexpr uint8_t kTicket[8] = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class ZrpReliabilityTest : public ZrpTest {
 protected:
  // A reliable pair: the server acknowledges after serverAck counted
  // messages, the client after clientAck; the server's ticket is known to
  // the engine.
  void reliable(EngineSession& client, EngineSession& server, uint16_t clientAck,
                uint16_t serverAck) {
    AcceptPlan plan;
    plan.reliability = true;
    plan.record.firstAckParameter = serverAck;
    plan.record.secondAckParameter = clientAck;
    plan.record.ticketVersion = 1;
    plan.record.ticketLength = 8;
    std::memcpy(plan.record.ticket, kTicket, 8);
    acceptInside(server, plan);
    ZrpReliabilityParameters request = {};
    ZrpLoadedService* services[] = {alpha()};
    ASSERT_EQ(
        core().ZrpOpenSession(client.handle, nullptr, &request, nullptr, nullptr, 1, services),
        ZRP_STATUS_SUCCESS);
    engine.issueTicket(server, kTicket, 8);
  }
  std::pair<EngineSession*, EngineSession*> reliablePair(uint16_t clientAck, uint16_t serverAck) {
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    reliable(client, server, clientAck, serverAck);
    engine.pump();
    EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
    return {&client, &server};
  }
  ZrpChannel* serverSide(EngineSession& server) {
    return engine.service(0).accepted[server.handle].at(0);
  }
};

TEST_F(ZrpReliabilityTest, ACutTransportResumesWithEveryByteOnceAndInOrder) {
  struct Case {
    const char* name;
    size_t
        offset;  // where the pipe into the server breaks, from the start of the first data message
  };
  // The first data message: two length bytes, the command, a two-byte ACK
  // count, then 1000 payload bytes.
  constexpr Case kCases[] = {
      {"inside a length", 1},
      {"inside the two-byte ACK count", 4},
      {"mid-payload, 500 bytes delivered", 5 + 500},
      {"between messages", 5 + 1000},
      {"inside the next header", 5 + 1000 + 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = reliablePair(200, 1);
    ZrpChannel* channel = open(*client);
    engine.pump();
    ZrpChannel* back = serverSide(*server);
    Bytes toClient;
    for (int i = 0; i < 130; ++i) {
      Bytes one = {static_cast<uint8_t>(i)};
      ASSERT_EQ(write(*server, back, one), ZRP_STATUS_SUCCESS);
      toClient.insert(toClient.end(), one.begin(), one.end());
    }
    engine.pump();
    ASSERT_GE(client->handle->unacknowledged, 128u);

    const size_t base = client->sent.size();
    ASSERT_EQ(server->carried, base);
    server->cutAfter = base + c.offset;
    const Bytes c1 = randomBytes(1000, 1), c2 = randomBytes(300, 2), c3 = randomBytes(50, 3);
    for (const Bytes* payload : {&c1, &c2, &c3})
      ASSERT_EQ(write(*client, channel, *payload), ZRP_STATUS_SUCCESS);
    ASSERT_EQ(client->sent[base + 2], zrp::ZRP_DATA_REALTIME_WITH_ACK);
    ASSERT_NE(client->sent[base + 3] & 0x80, 0);  // the ACK count takes two bytes
    engine.pump();
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);

    // Both ends see the transport break and suspend; the client comes
    // back on a new one.
    ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
    ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
    ZrpStatus resumed = 0;
    client->resumeAcks[0] = 1;
    client->resumeAcks[1] = 200;
    engine.reconnect(*client, &resumed);
    ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
    engine.pump();
    ASSERT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    ASSERT_EQ(stateOf(*server), ZRP_STATE_OPEN);
    EXPECT_TRUE(server->hasEvent("ZrpAcceptResumedSession 0x2"));

    const Bytes after = {'a', 'f', 't', 'e', 'r'};
    ASSERT_EQ(write(*server, back, after), ZRP_STATUS_SUCCESS);
    toClient.insert(toClient.end(), after.begin(), after.end());
    engine.pump();
    const Bytes c4 = randomBytes(70, 4);
    ASSERT_EQ(write(*client, channel, c4), ZRP_STATUS_SUCCESS);
    engine.pump();

    EXPECT_EQ(hex(received(*server, 0)), hex(join({c1, c2, c3, c4})));
    EXPECT_EQ(hex(received(*client, 0)), hex(toClient));
    EXPECT_EQ(client->handle->retransmitHead, nullptr);
    EXPECT_EQ(server->handle->retransmitHead, nullptr);
    EXPECT_EQ(client->handle->retainedCount, 0u);
    EXPECT_EQ(server->handle->retainedCount, 0u);
    engine.destroyAll();
  }
}

TEST_F(ZrpReliabilityTest, TheReconnectBindsCarryTicketSequenceAndKeptBlocks) {
  auto [client, server] = reliablePair(5, 5);
  open(*client, 2, 0, Bytes{'P', 'A', 'R', 'A', 'M'});
  engine.pump();
  ASSERT_EQ(write(*server, serverSide(*server), Bytes{'x'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_SUSPENDED);

  const size_t clientBefore = client->sent.size();
  const size_t serverBefore = server->sent.size();
  engine.reconnect(*client);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_RESUME_SENT);
  EXPECT_EQ(
      hex(Bytes(client->sent.begin() + static_cast<ptrdiff_t>(clientBefore), client->sent.end())),
      hex(goldenVector("bind_request_reconnect")));
  engine.pump();
  EXPECT_EQ(
      hex(Bytes(server->sent.begin() + static_cast<ptrdiff_t>(serverBefore), server->sent.end())),
      hex(goldenVector("bind_response_reconnect")));
  EXPECT_TRUE(client->hasEvent("UPSessionResumeResponse"));
  std::vector<std::string> resumed;
  for (const std::string& call : engine.serviceCalls(client->handle)) {
    if (call.find("Resumed") != std::string::npos || call.find("Suspended") != std::string::npos)
      resumed.push_back(call);
  }
  EXPECT_EQ(resumed,
            (std::vector<std::string>{
                "Test.Alpha ServiceSessionSuspended", "Test.Beta ServiceSessionSuspended",
                "Test.Gamma ServiceSessionSuspended", "Test.Alpha ServiceSessionResumed"}));
}

TEST_F(ZrpReliabilityTest, RetransmissionsComeWithTheirAckCountsCleared) {
  auto [client, server] = reliablePair(200, 200);
  ZrpChannel* channel = open(*client);
  engine.pump();
  ASSERT_EQ(write(*client, channel, Bytes{'x'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  // The client's message acknowledged the open response; the server's
  // next message carries an ACK count of 1.
  ASSERT_EQ(write(*server, serverSide(*server), Bytes{'h', 'e', 'l', 'l', 'o'}),
            ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(server->handle->oldestRetained, 2u);

  // The client asks for everything from the oldest retained message on.
  const size_t before = server->sent.size();
  ZrpReliabilityParameters record = {5, 5, 2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(core().ZrpAcceptResumedSession(server->handle, nullptr, &record), ZRP_STATUS_SUCCESS);
  const Bytes out(server->sent.begin() + static_cast<ptrdiff_t>(before), server->sent.end());
  ASSERT_GT(out.size(), 9u);
  const size_t bindLength = 9 + ((out[7] & 0x7F) | (out[8] << 7));
  EXPECT_EQ(hex(Bytes(out.begin() + static_cast<ptrdiff_t>(bindLength), out.end())),
            hex(goldenVector("data_realtime_ack_cleared_hello")));
  EXPECT_EQ(server->handle->retainedCount, 1u);  // kept until acknowledged
}

TEST_F(ZrpReliabilityTest, AskingForAMessageNoLongerKeptEndsTheSession) {
  struct Case {
    const char* name;
    uint32_t nextExpected;
  };
  // The server's first two messages are acknowledged; its third (number 3)
  // is the only one kept. 3 and 4 may be asked for, nothing else.
  constexpr Case kCases[] = {{"below the oldest kept", 2},
                             {"beyond the one after the newest sent", 5}};
  for (const Case& c : kCases) {
    auto [client, server] = reliablePair(200, 200);
    ZrpChannel* channel = open(*client);
    engine.pump();
    ASSERT_EQ(write(*server, serverSide(*server), Bytes{'a'}), ZRP_STATUS_SUCCESS) << c.name;
    engine.pump();
    ASSERT_EQ(write(*client, channel, Bytes{'b'}), ZRP_STATUS_SUCCESS)
        << c.name;  // acknowledges both
    engine.pump();
    ASSERT_EQ(server->handle->oldestRetained, 3u) << c.name;
    ASSERT_EQ(write(*server, serverSide(*server), Bytes{'c'}), ZRP_STATUS_SUCCESS) << c.name;
    ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS) << c.name;
    ZrpReliabilityParameters record = {5, 5, c.nextExpected, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(core().ZrpAcceptResumedSession(server->handle, nullptr, &record),
              ZRP_STATUS_PROTOCOL_VIOLATION)
        << c.name;
    EXPECT_TRUE(server->hasTrace("asked for a message")) << c.name;
    EXPECT_EQ(stateOf(*server), ZRP_STATE_DEAD) << c.name;
    engine.destroyAll();
  }
}

TEST_F(ZrpReliabilityTest, AReconnectBindLargerThanTheFirstBindsBufferIsWrittenWhole) {
  // A 256-byte ticket and twenty kept open requests of about 110 bytes:
  // far more than the 1408 bytes a first BIND is built in.
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  engine.connect(client, server);
  AcceptPlan plan;
  plan.reliability = true;
  plan.record.ticketVersion = 2;
  plan.record.ticketLength = 256;
  for (int i = 0; i < 256; ++i) plan.record.ticket[i] = static_cast<uint8_t>(i);
  acceptInside(server, plan);
  engine.issueTicket(server, plan.record.ticket, 256);
  ZrpReliabilityParameters request = {};
  ZrpLoadedService* services[] = {alpha()};
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, &request, nullptr, nullptr, 1, services),
            ZRP_STATUS_SUCCESS);
  engine.pump();
  for (int i = 0; i < 20; ++i)
    ASSERT_NE(open(client, 0, 1, Bytes(100, static_cast<uint8_t>(i))), nullptr);
  engine.pump();
  ASSERT_EQ(client.handle->channels->count, 20u);
  ASSERT_EQ(engine.suspend(client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(server), ZRP_STATUS_SUCCESS);
  const size_t before = client.sent.size();
  ZrpStatus resumed = 0;
  engine.reconnect(client, &resumed);
  ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
  EXPECT_GT(client.sent.size() - before, 2000u);
  engine.pump();
  EXPECT_EQ(stateOf(client), ZRP_STATE_OPEN);
  EXPECT_EQ(stateOf(server), ZRP_STATE_OPEN);
  EXPECT_EQ(server.handle->channels->count, 20u);
}

// The client reconnects before the server noticed that the old transport
// broke: the engine suspends the old session first, then resumes it on the
// new transport, and nothing is written there before its BIND_RESPONSE.
TEST_F(ZrpReliabilityTest, AReconnectBeforeTheServerNoticedTheBreakResumesTheOldSession) {
  auto [client, server] = reliablePair(5, 5);
  ZrpChannel* channel = open(*client);
  engine.pump();
  ZrpChannel* back = serverSide(*server);
  ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  // Written while the server still believes in its old transport.
  ASSERT_EQ(write(*server, back, Bytes{'o', 'l', 'd'}), ZRP_STATUS_SUCCESS);
  ZrpStatus resumed = 0;
  engine.reconnect(*client, &resumed);
  ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_TRUE(server->hasEvent("ZrpAcceptResumedSession 0x2"));
  ASSERT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  ASSERT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(client->lastArrival(), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(write(*server, back, Bytes{'n', 'e', 'w'}), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(write(*client, channel, Bytes{'u', 'p'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*client, 0), (Bytes{'o', 'l', 'd', 'n', 'e', 'w'}));
  EXPECT_EQ(received(*server, 0), (Bytes{'u', 'p'}));
}

TEST_F(ZrpReliabilityTest, AWrongTicketFindsNoSession) {
  auto [client, server] = reliablePair(5, 5);
  ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
  client->handle->ticket[0] ^= 0xFF;
  EngineSession& fresh = engine.reconnect(*client);
  engine.pump();
  EXPECT_TRUE(fresh.hasEvent("no session for ticket"));
  EXPECT_EQ(engine.ticketMisses, 1u);
  EXPECT_EQ(stateOf(fresh), ZRP_STATE_DEAD);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_SUSPENDED);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_RESUME_SENT);
  engine.ticketMisses = 0;
}

// Words 11 and 12 of the engine's table may be left out; a reconnect that
// needs one of them then fails as a protocol violation instead of calling it.
TEST_F(ZrpReliabilityTest, AnAbsentResumeWordOfTheEngineFailsTheReconnect) {
  struct Case {
    const char* name;
    bool serverSide;  // the word left out is the server's (reconnect request) or the client's
                      // (resume response)
  };
  constexpr Case kCases[] = {{"reconnect request absent", true}, {"resume response absent", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = reliablePair(5, 5);
    ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
    ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
    ZrpUserProgramTable& table = engine.table();
    const auto savedRequest = table.UPReconnectRequest;
    const auto savedResponse = table.UPSessionResumeResponse;
    if (c.serverSide) {
      table.UPReconnectRequest = nullptr;
    } else {
      table.UPSessionResumeResponse = nullptr;
    }
    EngineSession& fresh = engine.reconnect(*client);
    engine.pump();
    table.UPReconnectRequest = savedRequest;
    table.UPSessionResumeResponse = savedResponse;
    if (c.serverSide) {
      EXPECT_EQ(fresh.lastArrival(), ZRP_STATUS_PROTOCOL_VIOLATION);
      EXPECT_EQ(stateOf(fresh), ZRP_STATE_DEAD);
      EXPECT_FALSE(fresh.hasEvent("UPReconnectRequest"));
      EXPECT_EQ(stateOf(*server), ZRP_STATE_SUSPENDED) << "no session was handed the reconnect";
    } else {
      EXPECT_EQ(client->lastArrival(), ZRP_STATUS_PROTOCOL_VIOLATION);
      EXPECT_EQ(stateOf(*client), ZRP_STATE_DEAD);
      EXPECT_FALSE(client->hasEvent("UPSessionResumeResponse"));
    }
    engine.destroyAll();
  }
}

// A peer that does not acknowledge fills the retransmit queue: data is then
// refused before anything is sent, the buffer stays the caller's (the
// fixture sees it given back exactly once) and the session stays open;
// messages that cannot wait still go, and once the peer acknowledges,
// writing works again.
TEST_F(ZrpReliabilityTest, AFullRetransmitQueueRefusesDataBeforeSendingAndKeepsTheSession) {
  auto [client, server] = reliablePair(1000, 1000);
  open(*client);
  engine.pump();
  ZrpChannel* back = serverSide(*server);
  server->handle->retransmitLimit = server->handle->retainedCount + 2;
  EXPECT_EQ(write(*server, back, Bytes{'a'}), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(write(*server, back, Bytes{'b'}), ZRP_STATUS_SUCCESS);
  const size_t sentBefore = server->sent.size();
  struct Case {
    const char* name;
    size_t headroom;  // 0: the header would go in a buffer of its own
  };
  constexpr Case kCases[] = {{"header in front of the payload", 16},
                             {"header in a buffer of its own", 0}};
  for (const Case& c : kCases) {
    ZrpBuffer* third = zrptest::payloadBuffer(engine, Bytes{'c'}, c.headroom);
    uint8_t* const dataStart = third->dataStart;
    EXPECT_EQ(channels().ZrpWriteToChannel(server->handle, back, 0, third), ZRP_STATUS_QUEUE_FULL)
        << c.name;
    EXPECT_EQ(third->dataStart, dataStart) << c.name;
    EXPECT_EQ(third->next, nullptr) << c.name;
    // Still the caller's: giving it back must succeed exactly once.
    EXPECT_EQ(engine.table().UPFreeBuffer(nullptr, third), ZRP_STATUS_SUCCESS) << c.name;
  }
  EXPECT_EQ(server->sent.size(), sentBefore) << "refused data was sent";
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  // Opening a channel is not data: it is sent and kept although the queue
  // is full.
  ZrpChannel* second = open(*server);
  ASSERT_NE(second, nullptr);
  EXPECT_GT(server->sent.size(), sentBefore);
  // The client's answer to that open carries its acknowledgements: the
  // queue drains and data goes again.
  engine.pump();
  EXPECT_EQ(write(*server, back, Bytes{'c'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*client, 0), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
}

// A peer may leave as many messages unacknowledged as its threshold (up to
// 32767): a side sending one way must keep that many without refusing
// data, and the peer's acknowledgement then empties its queue.
TEST_F(ZrpReliabilityTest, OneWayDataUpToThePeersThresholdIsKeptUntilAcknowledged) {
  constexpr uint16_t kThresholds[] = {5, 4500, 8000, 32767};
  for (uint16_t threshold : kThresholds) {
    SCOPED_TRACE(threshold);
    // The client acknowledges after `threshold` messages; the server sends.
    auto [client, server] = reliablePair(threshold, 1000);
    client->chunk = 60000;  // what one transport read would hand over
    open(*client);
    engine.pump();
    ZrpChannel* back = serverSide(*server);
    // The server's answer to the open is the first of its counted messages.
    ASSERT_EQ(server->handle->retainedCount, 1u);
    const uint32_t data = threshold - 1u;
    for (uint32_t i = 1; i < data; ++i) {
      ASSERT_EQ(write(*server, back, Bytes{static_cast<uint8_t>(i)}), ZRP_STATUS_SUCCESS)
          << "message " << i;
    }
    engine.pump();
    EXPECT_EQ(server->handle->retainedCount, threshold - 1u) << "acknowledged too early";
    ASSERT_EQ(write(*server, back, Bytes{0}), ZRP_STATUS_SUCCESS) << "the last message";
    engine.pump();
    EXPECT_EQ(server->handle->retainedCount, 0u);
    EXPECT_EQ(server->handle->retransmitHead, nullptr);
    EXPECT_EQ(received(*client, 0).size(), data);
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
    engine.destroyAll();
  }
}

// An ACK count travels in at most two varint bytes (32767): a side that owes
// more acknowledges it over several messages and never drops any of it.
TEST_F(ZrpReliabilityTest, MoreThan32767OwedAcknowledgementsAreSplitNotCut) {
  auto [client, server] = reliablePair(32767, 5);
  client->peer = nullptr;  // the client's NOPs are read here, not by the server
  const size_t base = client->sent.size();
  const Bytes counted = goldenVector("counted_nop_in");
  // One buffer holds at most 65535 bytes: 13107 counted NOPs.
  constexpr size_t kBatches[] = {13107, 13107, 6552, 13107, 13107, 6553};
  size_t fed = 0;
  for (size_t batch : kBatches) {
    Bytes bytes;
    for (size_t i = 0; i < batch; ++i) bytes.insert(bytes.end(), counted.begin(), counted.end());
    ASSERT_EQ(engine.feed(*client, bytes.data(), bytes.size()), ZRP_STATUS_SUCCESS);
    fed += batch;
  }
  ASSERT_EQ(fed, 65533u);
  // The NOPs the client sent: length, command 5, extension 0x09, its
  // length, flags 0x02, then the ACK count.
  zrp::Reader reader(client->sent.data() + base, client->sent.data() + client->sent.size());
  uint32_t acknowledged = 0;
  size_t nops = 0;
  while (reader.remaining() != 0) {
    uint16_t length = 0, extensionLength = 0, count = 0;
    uint8_t command = 0, extension = 0, flags = 0;
    ASSERT_TRUE(reader.varint(length) && reader.u8(command) && reader.u8(extension) &&
                reader.varint(extensionLength) && reader.u8(flags) && reader.varint(count));
    ASSERT_EQ(command, zrp::ZRP_NOP);
    ASSERT_EQ(flags, 0x02);
    EXPECT_LE(count, 32767u);
    acknowledged += count;
    ++nops;
  }
  EXPECT_GE(nops, 1u);
  EXPECT_EQ(acknowledged + client->handle->unacknowledged, fed)
      << "acknowledgements were lost: the peer's retransmit queue would never drain";
  EXPECT_LT(client->handle->unacknowledged, 32767u);
}

TEST_F(ZrpReliabilityTest, SuspendNeedsAnOpenReliableSession) {
  auto [client, server] = openPair(false);
  EXPECT_EQ(core().ZrpSuspendSession(client->handle), ZRP_STATUS_INVALID_STATE);
  EXPECT_TRUE(client->hasTrace("ZrpSuspendSession called on an unreliable session."));
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(core().ZrpResumeSession(client->handle, nullptr, nullptr), ZRP_STATUS_INVALID_STATE);
  ZrpReliabilityParameters record = {};
  EXPECT_EQ(core().ZrpAcceptResumedSession(server->handle, nullptr, &record),
            ZRP_STATUS_INVALID_STATE);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
}

TEST_F(ZrpReliabilityTest, OverTcpClosingTheSocketMidStreamLosesNothing) {
  uint16_t port = 0;
  const int listener = standin::listenLoopback(&port);
  ASSERT_GE(listener, 0);
  auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
  auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  const int clientFd = standin::connectLoopback(port);
  const int serverFd = standin::acceptWithin(listener, 5000);
  ASSERT_GE(clientFd, 0);
  ASSERT_GE(serverFd, 0);
  engine.attach(client, clientFd);
  engine.attach(server, serverFd);
  reliable(client, server, 3, 1);
  ASSERT_TRUE(engine.runUntil([&] { return stateOf(client) == ZRP_STATE_OPEN; }));
  ZrpChannel* channel = open(client);
  ASSERT_TRUE(engine.runUntil([&] { return client.handle->openChannelCount == 1; }));

  // The client's socket closes after 5300 more bytes: inside the sixth of
  // twenty 1000-byte payloads.
  client.writeLimit = client.written + 5300;
  Bytes all;
  for (int i = 0; i < 20; ++i) {
    Bytes payload = randomBytes(1000, static_cast<uint32_t>(100 + i));
    ASSERT_EQ(write(client, channel, payload), ZRP_STATUS_SUCCESS);
    all.insert(all.end(), payload.begin(), payload.end());
  }
  ASSERT_TRUE(engine.runUntil([&] { return server.transportClosed && client.transportClosed; }));
  EXPECT_LT(received(server, 0).size(), all.size());

  ASSERT_EQ(engine.suspend(client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(server), ZRP_STATUS_SUCCESS);
  const int newClientFd = standin::connectLoopback(port);
  const int newServerFd = standin::acceptWithin(listener, 5000);
  ZrpStatus resumed = 0;
  client.resumeAcks[0] = 1;
  client.resumeAcks[1] = 3;
  engine.reconnect(client, &resumed, newClientFd, newServerFd);
  ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] {
    return received(server, 0).size() >= all.size() && client.handle->retransmitHead == nullptr;
  }));
  EXPECT_EQ(hex(received(server, 0)), hex(all));
  EXPECT_EQ(stateOf(server), ZRP_STATE_OPEN);
  ::close(listener);
}

// Several kept messages, each carrying an ACK count (one of them in two
// bytes), are lost on a cut transport and retransmitted after the resume:
// every one goes out with its ACK count cleared in place, so the peer, whose
// own queue the resume already settled, releases nothing more and keeps
// working.
TEST_F(ZrpReliabilityTest, EveryRetransmittedMessageHasItsAckCountCleared) {
  auto [client, server] = reliablePair(200, 200);
  ZrpChannel* channel = open(*client);
  engine.pump();
  ZrpChannel* back = serverSide(*server);
  // From here on nothing the server sends reaches the client.
  client->cutAfter = client->carried;

  // Each server message acknowledges the client messages written before it.
  constexpr size_t kAcknowledged[] = {1, 2, 130};
  std::vector<Bytes> originals;
  Bytes toClient;
  for (size_t i = 0; i < std::size(kAcknowledged); ++i) {
    for (size_t k = 0; k < kAcknowledged[i]; ++k)
      ASSERT_EQ(write(*client, channel, Bytes{'c'}), ZRP_STATUS_SUCCESS);
    engine.pump();
    const size_t before = server->sent.size();
    const Bytes payload = randomBytes(20 + i, static_cast<uint32_t>(i + 10));
    ASSERT_EQ(write(*server, back, payload), ZRP_STATUS_SUCCESS);
    originals.emplace_back(server->sent.begin() + static_cast<ptrdiff_t>(before),
                           server->sent.end());
    toClient.insert(toClient.end(), payload.begin(), payload.end());
  }
  engine.pump();
  ASSERT_EQ(server->handle->retainedCount, 3u);
  EXPECT_TRUE(received(*client, 0).empty());

  // What each message must look like when sent again: the same bytes with
  // the ACK count, whatever its width, cleared in place.
  Bytes expected;
  for (const Bytes& message : originals) {
    SCOPED_TRACE(hex(message));
    const size_t lengthBytes = (message.at(0) & 0x80) != 0 ? 2 : 1;
    ASSERT_EQ(message.at(lengthBytes), zrp::ZRP_DATA_REALTIME_WITH_ACK);
    Bytes cleared = message;
    const size_t ack = lengthBytes + 1;
    if ((message.at(ack) & 0x80) != 0) {
      ASSERT_NE((message[ack] & 0x7F) | (message.at(ack + 1) << 7), 0);
      cleared[ack] = 0x80;
      cleared[ack + 1] = 0x00;
    } else {
      ASSERT_NE(message[ack], 0);
      cleared[ack] = 0x00;
    }
    expected.insert(expected.end(), cleared.begin(), cleared.end());
  }
  ASSERT_EQ((originals[2][originals[2][0] & 0x80 ? 3 : 2] & 0x80), 0x80)
      << "the last message's ACK count takes two bytes";

  ASSERT_EQ(engine.suspend(*client), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(engine.suspend(*server), ZRP_STATUS_SUCCESS);
  // The resumed server session sends on the new transport through its own
  // engine session.
  const auto sentBefore = static_cast<ptrdiff_t>(server->sent.size());
  ZrpStatus resumed = 0;
  engine.reconnect(*client, &resumed);
  ASSERT_EQ(resumed, ZRP_STATUS_SUCCESS);
  engine.pump();
  const Bytes again(server->sent.begin() + sentBefore, server->sent.end());
  EXPECT_NE(std::search(again.begin(), again.end(), expected.begin(), expected.end()), again.end())
      << "sent again: " << hex(again) << "\nexpected within it: " << hex(expected);

  // The client took each message once and released nothing it had not sent.
  ASSERT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  ASSERT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  EXPECT_EQ(hex(received(*client, 0)), hex(toClient));
  EXPECT_EQ(client->handle->retainedCount, 0u);
  EXPECT_EQ(client->handle->retransmitHead, nullptr);
  ASSERT_EQ(write(*client, channel, Bytes{'z'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(client->handle->retainedCount, 1u) << "kept until the server acknowledges it";
  EXPECT_EQ(received(*server, 0).back(), 'z');
  engine.destroyAll();
}

}  // namespace
