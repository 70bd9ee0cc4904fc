// Gateway forwarding: a client's BIND with a Destination Endpoint passes a
// gateway's incoming session, goes on from its forwarding session with the
// gateway's ticket and endpoint and the client's other blocks unchanged, the
// destination's answer comes back with the bytes that followed it, and the
// gateway then passes the two streams on; also over loopback TCP.
#include "support.h"

#include <unistd.h>

namespace {

using standin::EngineSession;
using standin::ForwardRequest;
using zrptest::Bytes;
using zrptest::goldenVector;
using zrptest::hex;
using zrptest::stateOf;
using zrptest::ZrpTest;

const uint8_t kGatewayTicket[] = {'G', 'W'};
const char kDestination[] = "dest.test:1";

class ZrpForwardTest : public ZrpTest {
 protected:
  struct Chain {
    EngineSession* client;
    EngineSession* incoming;
    EngineSession* outgoing;
    EngineSession* destination;
  };
  // Four sessions; the gateway forwards with its own ticket, and with its
  // own endpoint when asked (a server that receives an endpoint forwards
  // again, so the last hop carries none).
  Chain chain(bool withEndpoint = false) {
    Chain c;
    c.destination = &engine.create(ZRP_SESSION_KIND_SERVER);
    c.outgoing = &engine.create(ZRP_SESSION_KIND_FORWARDING);
    c.incoming = &engine.create(ZRP_SESSION_KIND_SERVER);
    c.client = &engine.create(ZRP_SESSION_KIND_CLIENT);
    acceptInside(*c.destination, {});
    EngineSession* outgoing = c.outgoing;
    engine.forwardHandler = [this, outgoing, withEndpoint](EngineSession& incoming,
                                                           const ForwardRequest& request) {
      if (forwardStatus != 0) return;  // forwarded once already
      forwarded = request;
      ZrpSecurityTicket ticket = {0, sizeof kGatewayTicket, kGatewayTicket};
      ZrpDestinationEndpoint endpoint = {1, sizeof kDestination - 1,
                                         reinterpret_cast<const uint8_t*>(kDestination)};
      forwardStatus = core().ZrpForwardSession(outgoing->handle, incoming.handle, &ticket,
                                               withEndpoint ? &endpoint : nullptr);
    };
    return c;
  }
  ZrpStatus openThroughGateway(EngineSession& client) {
    ZrpKeepAliveParameters keepAlive = {30000, 60000};
    ZrpDestinationEndpoint endpoint = {1, sizeof kDestination - 1,
                                       reinterpret_cast<const uint8_t*>(kDestination)};
    ZrpLoadedService* services[] = {alpha()};
    return core().ZrpOpenSession(client.handle, nullptr, nullptr, &keepAlive, &endpoint, 1,
                                 services);
  }

  ForwardRequest forwarded;
  ZrpStatus forwardStatus = 0;
};

TEST_F(ZrpForwardTest, TheForwardedBindCarriesTheGatewaysBlocksThenTheClientsUnchanged) {
  Chain c = chain(true);
  engine.connect(*c.client, *c.incoming);
  engine.connect(*c.outgoing, *c.destination);
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(forwardStatus, ZRP_STATUS_SUCCESS);
  EXPECT_EQ(hex(c.outgoing->sent), hex(goldenVector("bind_request_forwarded")));
  EXPECT_EQ(stateOf(*c.incoming), ZRP_STATE_AWAITING_FORWARD);
  // A server given an endpoint hands the BIND to its engine to forward.
  EXPECT_TRUE(c.destination->hasEvent("UPForwardedOpenRequest"));
  EXPECT_EQ(stateOf(*c.destination), ZRP_STATE_AWAITING_FORWARD);
}

TEST_F(ZrpForwardTest, BlocksPassVerbatimAndTheStreamsAreRelayedAfterwards) {
  Chain c = chain();
  engine.connect(*c.client, *c.incoming);
  engine.connect(*c.outgoing, *c.destination);
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(forwardStatus, ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(forwarded.hasEndpoint);
  EXPECT_EQ(std::string(forwarded.address.begin(), forwarded.address.end()), kDestination);
  // The gateway's own ticket, then the client's Keep Alive and Service
  // Binding blocks as the client wrote them.
  EXPECT_EQ(hex(c.outgoing->sent), hex(goldenVector("bind_request_forwarded_to_destination")));
  EXPECT_EQ(stateOf(*c.outgoing), ZRP_STATE_FORWARD_ANSWERED);
  EXPECT_EQ(stateOf(*c.incoming), ZRP_STATE_FORWARD_CONNECTED);
  EXPECT_EQ(engine.lastConnectForwarded, ZRP_STATUS_SUCCESS);
  // The client sees the destination's answer: its service bound.
  ASSERT_EQ(stateOf(*c.client), ZRP_STATE_OPEN);
  EXPECT_EQ(c.client->openInfo.services, std::vector<ZrpLoadedService*>{alpha()});

  // From here the gateway passes bytes on: a channel and data end to end.
  ZrpChannel* channel = open(*c.client);
  engine.pump();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(write(*c.client, channel, Bytes{'e', '2', 'e'}), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*c.destination, 0), (Bytes{'e', '2', 'e'}));
  EXPECT_EQ(stateOf(*c.incoming), ZRP_STATE_FORWARD_CONNECTED);
}

// After the forwarded exchange the gateway's two sessions take no message,
// an empty realtime one included.
TEST_F(ZrpForwardTest, EmptyRealtimeMessagesAreRefusedOnTheGatewaysSessions) {
  const Bytes empty = zrptest::message(zrp::ZRP_DATA_REALTIME, {});
  for (bool incoming : {true, false}) {
    SCOPED_TRACE(incoming ? "incoming, forward connected" : "outgoing, forward answered");
    Chain c = chain();
    engine.connect(*c.client, *c.incoming);
    engine.connect(*c.outgoing, *c.destination);
    ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
    engine.pump();
    EngineSession& target = incoming ? *c.incoming : *c.outgoing;
    ASSERT_EQ(stateOf(target), incoming ? ZRP_STATE_FORWARD_CONNECTED : ZRP_STATE_FORWARD_ANSWERED);
    EXPECT_EQ(engine.feed(target, empty.data(), empty.size()), ZRP_STATUS_PROTOCOL_VIOLATION);
    EXPECT_EQ(stateOf(target), ZRP_STATE_DEAD);
    engine.destroyAll();
    forwardStatus = 0;
  }
}

TEST_F(ZrpForwardTest, BytesBehindTheDestinationsAnswerFollowTheRelayedAnswer) {
  Chain c = chain();
  engine.connect(*c.client, *c.incoming);
  engine.connect(*c.outgoing, *c.destination);
  // The destination's own protocol right behind its BIND_RESPONSE, in the
  // same buffer.
  const Bytes trailing(20, 0x77);
  EngineSession* outgoing = c.outgoing;
  auto accept = c.destination->onOpenRequest;
  c.destination->onOpenRequest = [accept, outgoing, trailing](EngineSession& s) {
    accept(s);
    outgoing->inbox.insert(outgoing->inbox.end(), trailing.begin(), trailing.end());
  };
  c.client->peer = nullptr;  // the client's side is checked by its bytes
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  engine.feed(*c.incoming, c.client->sent.data(), c.client->sent.size());
  engine.pump();
  ASSERT_EQ(engine.lastConnectForwarded, ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(
      c.outgoing->hasTrace("ZRP sends 20 bytes additional protocol data with ZRP_BIND_RESPONSE."));
  ASSERT_GE(c.incoming->sent.size(), trailing.size());
  EXPECT_EQ(hex(Bytes(c.incoming->sent.end() - 20, c.incoming->sent.end())), hex(trailing));
  // What precedes them is one BIND_RESPONSE with the destination's blocks.
  const Bytes expected = goldenVector("bind_response_plain");
  EXPECT_EQ(hex(Bytes(c.incoming->sent.begin(), c.incoming->sent.end() - 20)), hex(expected));
}

TEST_F(ZrpForwardTest, ConnectingBeforeTheDestinationAnswersRelaysNoBlocks) {
  Chain c = chain();
  engine.connect(*c.client, *c.incoming);
  engine.autoConnectForwarded = false;
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  engine.pump();
  ASSERT_EQ(stateOf(*c.outgoing), ZRP_STATE_FORWARDED_BIND_SENT);
  const size_t before = c.incoming->sent.size();
  EXPECT_EQ(core().ZrpConnectForwardedSession(c.incoming->handle, nullptr), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(
      hex(Bytes(c.incoming->sent.begin() + static_cast<ptrdiff_t>(before), c.incoming->sent.end())),
      hex(goldenVector("bind_response_empty_relay")));
  // Destroying one partner leaves the other safe to use and destroy.
  ASSERT_EQ(engine.destroy(*c.outgoing), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(core().ZrpConnectForwardedSession(c.incoming->handle, nullptr),
            ZRP_STATUS_INVALID_STATE);
}

TEST_F(ZrpForwardTest, APeersLongBlocksAreForwardedWhole) {
  // A peer's BIND may hold far more than the 1408 bytes ZrpCore's own BINDs
  // are built in; what is passed on is sized to fit it.
  Chain c = chain();
  const Bytes big(3000, 0x42);
  const Bytes endpoint = zrptest::Builder().u8(1).varint(4).text("dest").out;
  const Bytes stream =
      zrptest::bind(1, 2, {zrptest::block(0, 2, endpoint), zrptest::block(0, 3, big)});
  ASSERT_EQ(engine.feed(*c.incoming, stream.data(), stream.size()), ZRP_STATUS_SUCCESS);
  engine.runDeferred();
  EXPECT_EQ(forwardStatus, ZRP_STATUS_SUCCESS);
  ASSERT_GT(c.outgoing->sent.size(), big.size());
  const Bytes tail(c.outgoing->sent.end() - static_cast<ptrdiff_t>(big.size()),
                   c.outgoing->sent.end());
  EXPECT_EQ(tail, big);
}

TEST_F(ZrpForwardTest, CallerErrorsAreRefused) {
  Chain c = chain();
  engine.forwardHandler = nullptr;
  engine.connect(*c.client, *c.incoming);
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  engine.pump();
  ASSERT_EQ(stateOf(*c.incoming), ZRP_STATE_AWAITING_FORWARD);
  ZrpDestinationEndpoint noBytes = {1, 0, nullptr};
  ZrpSecurityTicket badTicket = {1, 0, nullptr};
  EXPECT_EQ(core().ZrpForwardSession(c.outgoing->handle, nullptr, nullptr, nullptr),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core().ZrpForwardSession(c.outgoing->handle, c.incoming->handle, nullptr, &noBytes),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core().ZrpForwardSession(c.outgoing->handle, c.incoming->handle, &badTicket, nullptr),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core().ZrpForwardSession(c.destination->handle, c.incoming->handle, nullptr, nullptr),
            ZRP_STATUS_INVALID_STATE);
  EXPECT_EQ(core().ZrpConnectForwardedSession(c.incoming->handle, nullptr),
            ZRP_STATUS_INVALID_STATE);
  EXPECT_EQ(stateOf(*c.incoming), ZRP_STATE_AWAITING_FORWARD);
  EXPECT_EQ(stateOf(*c.outgoing), ZRP_STATE_FORWARDER_CREATED);
}

TEST_F(ZrpForwardTest, ClientGatewayServerOverLoopbackSockets) {
  uint16_t gatewayPort = 0, destinationPort = 0;
  const int gatewayListener = standin::listenLoopback(&gatewayPort);
  const int destinationListener = standin::listenLoopback(&destinationPort);
  ASSERT_GE(gatewayListener, 0);
  ASSERT_GE(destinationListener, 0);
  Chain c = chain();
  engine.attach(*c.client, standin::connectLoopback(gatewayPort));
  engine.attach(*c.incoming, standin::acceptWithin(gatewayListener, 5000));
  EngineSession* outgoing = c.outgoing;
  EngineSession* destination = c.destination;
  auto forward = engine.forwardHandler;
  engine.forwardHandler = [&, forward, outgoing, destination](EngineSession& incoming,
                                                              const ForwardRequest& request) {
    // The gateway connects to the destination it was asked for.
    engine.attach(*outgoing, standin::connectLoopback(destinationPort));
    engine.attach(*destination, standin::acceptWithin(destinationListener, 5000));
    forward(incoming, request);
  };
  ASSERT_EQ(openThroughGateway(*c.client), ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] { return stateOf(*c.client) == ZRP_STATE_OPEN; }));
  EXPECT_EQ(forwardStatus, ZRP_STATUS_SUCCESS);
  EXPECT_EQ(hex(c.outgoing->sent), hex(goldenVector("bind_request_forwarded_to_destination")));

  ZrpChannel* channel = open(*c.client);
  ASSERT_TRUE(engine.runUntil([&] { return c.client->handle->openChannelCount == 1; }));
  Bytes all;
  for (int i = 0; i < 50; ++i) {
    Bytes payload = zrptest::randomBytes(2000, static_cast<uint32_t>(i));
    ASSERT_EQ(write(*c.client, channel, payload), ZRP_STATUS_SUCCESS);
    all.insert(all.end(), payload.begin(), payload.end());
  }
  ZrpChannel* back = engine.service(0).accepted[c.destination->handle].at(0);
  ASSERT_EQ(write(*c.destination, back, Bytes{'o', 'k'}), ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(engine.runUntil([&] {
    return received(*c.destination, 0).size() == all.size() && received(*c.client, 0).size() == 2;
  }));
  EXPECT_EQ(hex(received(*c.destination, 0)), hex(all));
  EXPECT_EQ(received(*c.client, 0), (Bytes{'o', 'k'}));
  // The gateway's sessions took no part after the BIND exchange.
  EXPECT_EQ(stateOf(*c.incoming), ZRP_STATE_FORWARD_CONNECTED);
  EXPECT_EQ(stateOf(*c.outgoing), ZRP_STATE_FORWARD_ANSWERED);
  ::close(gatewayListener);
  ::close(destinationListener);
}

}  // namespace
