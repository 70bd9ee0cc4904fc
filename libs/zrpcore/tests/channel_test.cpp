// Channels and channel data: the bytes of every channel message against the
// independent encoder's vectors, opening, refusing and closing in both
// orders, ids with their parity and wrap, the realtime forms, the header
// written in place or in front, and coalesced zero-copy delivery.
#include "support.h"

namespace {

using standin::EngineSession;
using zrptest::Builder;
using zrptest::Bytes;
using zrptest::goldenVector;
using zrptest::hex;
using zrptest::message;
using zrptest::stateOf;
using zrptest::ZrpTest;

// Turns a string into the byte vector that payloads and parameters are compared as; the vector
// holds the characters only, with no terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Helpers for the two views these tests take of a session: the raw bytes it put on the wire, and
// the channel records it still holds.
class ZrpChannelTest : public ZrpTest {
 protected:
  // The bytes a session sends while `action` runs.
  template <typename Action>
  Bytes sentDuring(EngineSession& s, Action&& action) {
    // The length is noted before the action runs and everything past it is returned, so the result
    // is right only while `sent` grows at its end. An action that sends nothing gives an empty
    // vector.
    const size_t before = s.sent.size();
    action();
    return Bytes(s.sent.begin() + static_cast<ptrdiff_t>(before), s.sent.end());
  }
  // Looks the id up in the session's own channel list and so sees channels the service no longer
  // holds a pointer to. The result 99 means that no record has this id; the tests below use it to
  // show that an id has been freed.
  uint32_t channelState(EngineSession& s, uint16_t id) {
    for (zrp::ListNode* node = s.handle->channels->head; node != nullptr; node = node->next) {
      auto* channel = static_cast<ZrpChannel*>(node->item);
      if (channel->channelId == id) return channel->state;
    }
    return 99u;
  }
};

TEST_F(ZrpChannelTest, OpenWriteAndCloseSendTheEncodersBytes) {
  auto [client, server] = openPair();
  ZrpChannel* first = nullptr;
  // Priority 2 comes before framing 0 in the arguments. The channel pointer is captured from
  // inside the action because the lambda's result is discarded by sentDuring.
  EXPECT_EQ(hex(sentDuring(*client, [&] { first = open(*client, 2, 0, text("PARAM")); })),
            hex(goldenVector("open_request_alpha_0")));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(channelState(*client, 0), zrp::kChannelOpenSent);
  // The pump runs both directions: the server's answer is recorded here, and it has also reached
  // the client by the time the next line expects the channel to be open.
  EXPECT_EQ(hex(sentDuring(*server, [&] { engine.pump(); })),
            hex(goldenVector("open_response_accept_0")));
  EXPECT_EQ(channelState(*client, 0), zrp::kChannelOpen);
  EXPECT_EQ(engine.service(0).openRequests[server->handle].at(0).second, text("PARAM"));

  // One channel of framing 0 and priority 2: the realtime form.
  EXPECT_EQ(
      hex(sentDuring(*client,
                     [&] { EXPECT_EQ(write(*client, first, text("hello")), ZRP_STATUS_SUCCESS); })),
      hex(goldenVector("data_realtime_hello")));
  engine.pump();
  EXPECT_EQ(received(*server, 0), text("hello"));

  // The server's own channels have odd ids.
  EXPECT_EQ(hex(sentDuring(*server, [&] { open(*server, 0, 1); })),
            hex(goldenVector("open_request_alpha_1_framed")));
  engine.pump();
  EXPECT_EQ(channelState(*server, 1), zrp::kChannelOpen);

  // A second channel: every write names its channel.
  ZrpChannel* third = open(*client);
  engine.pump();
  EXPECT_EQ(hex(sentDuring(*client, [&] { write(*client, first, text("hello")); })),
            hex(goldenVector("data_channel_0_priority_2")));
  EXPECT_EQ(hex(sentDuring(*client, [&] { write(*client, third, text("hello"), 1); })),
            hex(goldenVector("data_channel_2_priority_2_flag")));
  engine.pump();
  EXPECT_EQ(received(*server, 2), text("hello"));

  // This side closes first; the peer's service closes at once.
  EXPECT_EQ(hex(sentDuring(*client,
                           [&] {
                             EXPECT_EQ(channels().ZrpCloseChannel(client->handle, first, 9),
                                       ZRP_STATUS_SUCCESS);
                           })),
            hex(goldenVector("channel_close_0_status_9")));
  // After its own close the client keeps the record until the peer's close arrives. In between,
  // the id is still occupied but writing is refused, which the next line checks.
  EXPECT_EQ(channelState(*client, 0), zrp::kChannelCloseSent);
  EXPECT_EQ(write(*client, first, text("late")), ZRP_STATUS_INVALID_STATE);
  engine.pump();
  EXPECT_EQ(channelState(*client, 0), 99u);
  EXPECT_EQ(channelState(*server, 0), 99u);
  // Each string reads channel id, status of the peer's close, and a last digit that is 1 where the
  // receiving side had already closed. The server hears the client's status 9 first, hence "0 9
  // 0"; the client then gets the answering close with status 0, hence "0 0 1".
  EXPECT_EQ(engine.service(0).closes[server->handle], std::vector<std::string>{"0 9 0"});
  EXPECT_EQ(engine.service(0).closes[client->handle], std::vector<std::string>{"0 0 1"});
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
}

TEST_F(ZrpChannelTest, APeerCloseTheServiceKeepsLetsItWriteUntilItCloses) {
  auto [client, server] = openPair();
  ZrpChannel* fromServer = open(*server);
  engine.pump();
  // A channel opened by the peer has no pointer from an open call on this side; the service gets
  // it when it accepts, so the test takes it from there.
  ZrpChannel* atClient = engine.service(0).accepted[client->handle].at(0);
  // With closeNow at 0 the client's service does not answer the peer's close by itself, which
  // leaves the channel half closed until the explicit close below.
  engine.service(0).scripts[client->handle].closeNow = 0;
  EXPECT_EQ(channels().ZrpCloseChannel(server->handle, fromServer, 4), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(channelState(*client, 1), zrp::kChannelPeerClosed);
  // A channel the peer has closed no longer counts as open, although its record remains and it can
  // still be written to.
  EXPECT_EQ(client->handle->openChannelCount, 0);

  // Half closed: the client still writes, the server still receives.
  EXPECT_EQ(write(*client, atClient, text("after")), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*server, 1), text("after"));

  // The peer's close is already in, so this second close completes the exchange: the client frees
  // the id at once, without a pump, while the server has to wait for the message.
  EXPECT_EQ(channels().ZrpCloseChannel(client->handle, atClient, 0), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(channelState(*client, 1), 99u);
  engine.pump();
  EXPECT_EQ(channelState(*server, 1), 99u);
  EXPECT_EQ(engine.service(0).closes[server->handle], std::vector<std::string>{"1 0 1"});
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
}

// Each case sets the answer of the accepting service, then checks both the bytes sent and what the
// opener's service is told. Only status 1 carries the service status and data through. Status 2
// loses both, and data without a pointer or an unknown status such as 9 goes out as status 3.
TEST_F(ZrpChannelTest, RefusalsCarryWhatTheServiceSet) {
  struct Case {
    const char* name;
    uint32_t status;
    uint16_t serviceStatus;
    const char* data;
    bool withoutPointer;
    const char* vector;
    // Answer status, service status and data length as the opener hears them: "1 7 3" is status 1,
    // service status 7 and the three bytes of "abc".
    const char* seenByOpener;
  };
  constexpr Case kCases[] = {
      {"status 1 with data", 1, 7, "abc", false, "open_response_refused_1_7_abc", "1 7 3"},
      {"status 2 drops data", 2, 7, "abc", false, "open_response_status_2", "2 0 0"},
      {"data without a pointer", 1, 7, "", true, "open_response_status_3", "3 0 0"},
      {"unknown status", 9, 7, "", false, "open_response_status_3", "3 0 0"},
  };
  for (const Case& c : kCases) {
    auto [client, server] = openPair();
    standin::ServiceScript& script = engine.service(0).defaults;
    script.openResponseStatus = c.status;
    script.openServiceStatus = c.serviceStatus;
    script.openResponseData = text(c.data);
    script.openResponseWithoutPointer = c.withoutPointer;
    open(*client);
    EXPECT_EQ(hex(sentDuring(*server, [&] { engine.pump(); })), hex(goldenVector(c.vector)))
        << c.name;
    EXPECT_EQ(engine.service(0).openResponses[client->handle],
              std::vector<std::string>{c.seenByOpener})
        << c.name;
    // A refusal ends the channel on both sides without any close message, so neither list may keep
    // a record, and the sessions themselves stay open.
    EXPECT_EQ(client->handle->channels->count, 0) << c.name;
    EXPECT_EQ(server->handle->channels->count, 0) << c.name;
    EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN) << c.name;
    // The service outlives the sessions of one case, so its plain script is put back before the
    // next pair is opened.
    engine.service(0).defaults = standin::ServiceScript{};
    ASSERT_EQ(engine.destroy(*client), ZRP_STATUS_SUCCESS);
    ASSERT_EQ(engine.destroy(*server), ZRP_STATUS_SUCCESS);
  }
}

TEST_F(ZrpChannelTest, IdsKeepTheirParityAndWrapToTheLowestFreeOne) {
  auto [client, server] = openPair();
  std::vector<uint16_t> ids;
  // A failed open is recorded as 0xFFFF, a value beyond the highest id 32767, so it shows up as a
  // mismatch in the list instead of crashing on a null pointer.
  auto openId = [&](EngineSession& s) {
    ZrpChannel* channel = open(s);
    ids.push_back(channel != nullptr ? channel->channelId : 0xFFFF);
  };
  openId(*client);  // 0
  // Moving the counter reaches the end of the range without opening thousands of channels. After
  // 32766 the next even number, 32768, is out of range, so the search starts again at 0, finds it
  // taken and settles on 2.
  client->handle->nextChannelId = 32766;
  openId(*client);  // 32766, the last even id
  openId(*client);  // wraps: 0 is taken, so 2
  openId(*server);  // 1
  // The same wrap on the odd side: after 32767 the search restarts at 1, which is still in use,
  // and gives 3.
  server->handle->nextChannelId = 32767;
  openId(*server);  // 32767
  openId(*server);  // 3
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 32766, 2, 1, 32767, 3}));
  engine.pump();
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
  // Each side accepted all three of the other's channels, so the wrapped ids also pass the
  // receiver's checks for parity and for ids in use.
  EXPECT_EQ(engine.service(0).accepted[server->handle].size(), 3u);
  EXPECT_EQ(engine.service(0).accepted[client->handle].size(), 3u);
}

// Each case differs from an acceptable request (service 1, channel 4, framing 0, priority 2) in
// one field, so the trace line shows which check stopped it. Any of these errors kills the
// receiving session, not just the channel.
TEST_F(ZrpChannelTest, BadOpenRequestsEndTheSession) {
  struct Case {
    const char* name;
    uint16_t serviceId;
    uint16_t channelId;
    uint8_t framing;
    uint8_t priority;
    const char* traceLine;
  };
  constexpr Case kCases[] = {
      {"odd id from a client", 1, 5, 0, 2,
       "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel ID."},
      {"id in use", 1, 0, 0, 2, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel ID."},
      {"service offered, not bound", 2, 4, 0, 2,
       "ZRP_CHANNEL_OPEN_REQUEST message contained invalid Service ID (2)."},
      {"service never offered", 3, 4, 0, 2,
       "ZRP_CHANNEL_OPEN_REQUEST message contained invalid Service ID (3)."},
      {"framing 2", 1, 4, 2, 2, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel Framing."},
      {"priority 3", 1, 4, 0, 3, "ZRP_CHANNEL_OPEN_REQUEST message with invalid Channel Priority."},
  };
  for (const Case& c : kCases) {
    // The client offers Alpha and Beta; the server binds Alpha only.
    auto& server = engine.create(ZRP_SESSION_KIND_SERVER);
    auto& client = engine.create(ZRP_SESSION_KIND_CLIENT);
    engine.connect(client, server);
    // The server accepts from inside its open request callback and binds one of the two offered
    // services. Beta, id 2, is therefore known to the session but not usable, unlike id 3, which
    // was never offered.
    server.onOpenRequest = [this](EngineSession& s) {
      ZrpLoadedService* bound[] = {alpha()};
      acceptStatus = core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr, 1, bound);
    };
    ZrpLoadedService* offered[] = {alpha(), beta()};
    ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 2, offered),
              ZRP_STATUS_SUCCESS);
    engine.pump();
    // Channel 0 has to exist on the server before the request is fed, or the "id in use" case
    // would find its id free.
    open(client);  // channel 0
    engine.pump();
    // The request is built by hand because the client's own open call would not send such values.
    // It is fed straight to the server, so the client knows nothing of it.
    Bytes request = Builder()
                        .u8(0)
                        .u16(c.serviceId)
                        .varint(c.channelId)
                        .u8(c.framing)
                        .u8(c.priority)
                        .u8(0)
                        .u8(0)
                        .varint(0)
                        .out;
    Bytes stream = message(6, request);
    EXPECT_EQ(engine.feed(server, stream.data(), stream.size()), ZRP_STATUS_PROTOCOL_VIOLATION)
        << c.name;
    EXPECT_EQ(stateOf(server), ZRP_STATE_DEAD) << c.name;
    EXPECT_TRUE(server.hasTrace(c.traceLine)) << c.name;
    ASSERT_EQ(engine.destroy(client), ZRP_STATUS_SUCCESS);
    ASSERT_EQ(engine.destroy(server), ZRP_STATUS_SUCCESS);
  }
}

TEST_F(ZrpChannelTest, TheHeaderGoesInFrontOfThePayloadWhenThereIsRoom) {
  auto [client, server] = openPair();
  ZrpChannel* channel = open(*client);
  engine.pump();
  // 10 leaves room to spare, 0 forces a separate header buffer, and 2 is the exact boundary for a
  // five-byte payload. The bytes sent must be the same in all three.
  for (size_t headroom : {size_t{10}, size_t{0}, size_t{2}}) {
    const size_t before = engine.allocations();
    EXPECT_EQ(hex(sentDuring(*client,
                             [&] {
                               EXPECT_EQ(write(*client, channel, text("hello"), 0, headroom),
                                         ZRP_STATUS_SUCCESS);
                             })),
              hex(goldenVector("data_realtime_hello")))
        << headroom;
    // Headroom for the 2 header bytes: no buffer besides the payload's.
    EXPECT_EQ(engine.allocations() - before, headroom >= 2 ? 1u : 2u) << headroom;
  }
  engine.pump();
  EXPECT_EQ(received(*server, 0), text("hellohellohello"));
}

TEST_F(ZrpChannelTest, APayloadMustFitOneMessage) {
  auto [client, server] = openPair();
  ZrpChannel* channel = open(*client);
  engine.pump();
  // Realtime: one command byte and a two-byte length in front.
  EXPECT_EQ(write(*client, channel, Bytes(32767, 0x41)), ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(
      client->hasTrace("ZrpWriteToChannel called with a payload too long for one message."));
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  EXPECT_EQ(write(*client, channel, Bytes(32766, 0x42)), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(write(*client, channel, Bytes{}),
            ZRP_STATUS_SUCCESS);  // nothing is sent for an empty payload
  engine.pump();
  // The exact comparison also shows that neither the refused payload nor the empty one added any
  // bytes.
  EXPECT_EQ(received(*server, 0), Bytes(32766, 0x42));
  EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
}

TEST_F(ZrpChannelTest, BackToBackPayloadsOfAChannelArriveAsOneChain) {
  auto [client, server] = openPair();
  for (int i = 0; i < 3; ++i) open(*client);  // 0, 2, 4
  engine.pump();
  Bytes stream;
  // Three messages for channel 4 are laid end to end in one stream, so the parser meets them all
  // in a single fed buffer and can join their payloads.
  for (const char* part : {"aaa", "bb", "c"}) {
    Bytes body = Builder().u8(0).u8(0x00).varint(4).text(part).out;
    Bytes m = message(9, body);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // A message of another kind ends the run of data, and the payloads collected before it must
  // still be delivered.
  Bytes nop = goldenVector("nop_plain");
  stream.insert(stream.end(), nop.begin(), nop.end());
  EXPECT_EQ(engine.feed(*server, stream.data(), stream.size()), ZRP_STATUS_SUCCESS);
  // One entry per call to the service, each giving the number of buffers in that call's chain: a
  // single call with three buffers for "aaa", "bb" and "c".
  EXPECT_EQ(engine.service(0).deliveries[server->handle], std::vector<size_t>{3});
  EXPECT_EQ(received(*server, 4), text("aaabbc"));

  // One message split over two buffers: two calls.
  Bytes split = message(9, Builder().u8(0).u8(0x00).varint(2).text("0123456789").out);
  // The cut at byte 8 falls inside the digits. What has arrived is passed on without waiting for
  // the rest, so each half becomes a call with a chain of one, and the list grows from {3} to {3,
  // 1, 1}.
  EXPECT_EQ(engine.feed(*server, split.data(), 8), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.feed(*server, split.data() + 8, split.size() - 8), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.service(0).deliveries[server->handle], (std::vector<size_t>{3, 1, 1}));
  EXPECT_EQ(received(*server, 2), text("0123456789"));
}

TEST_F(ZrpChannelTest, AbandoningAnOpenChannelLeavesRealtimeDataWorking) {
  auto [client, server] = openPair();
  ZrpChannel* first = open(*client);
  open(*client);
  engine.pump();
  ASSERT_EQ(client->handle->openChannelCount, 2);
  // Abandoning an open channel takes it out of the open count at once. That count matters because
  // a realtime message names no channel and can be matched only when a single one is left.
  EXPECT_EQ(channels().ZrpAbandonChannel(client->handle, first), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(client->handle->openChannelCount, 1);
  // The peer still has two channels, so it writes ZRP_DATA; a realtime
  // message reaches the one channel left here.
  Bytes realtime = goldenVector("data_realtime_hello");
  EXPECT_EQ(engine.feed(*client, realtime.data(), realtime.size()), ZRP_STATUS_SUCCESS);
  // Channel 0 was abandoned, so the payload has to land on channel 2.
  EXPECT_EQ(received(*client, 2), text("hello"));
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
}

// A channel abandoned before the peer answered its open keeps its id: the
// peer's answer is then no protocol violation. An acceptance is answered
// with a close, data the peer sent before that close reached it is passed
// over, and the id is free once the peer's close comes; a refusal frees it
// at once. The service hears nothing more of the channel, and another
// channel of the session keeps working throughout.
TEST_F(ZrpChannelTest, AChannelAbandonedWhileOpeningKeepsItsIdUntilThePeerAnswers) {
  struct Case {
    const char* name;
    uint16_t responseStatus;
    bool closeSent;  // the answer is a close, and the id waits for the peer's
  };
  constexpr Case kCases[] = {{"accepted", 0, true}, {"refused", 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = openPair();
    ZrpChannel* working = open(*client);
    engine.pump();
    ASSERT_EQ(client->handle->openChannelCount, 1);
    // With the peer unhooked, the open request below never reaches the real server, which would
    // otherwise answer it before the channel could be abandoned.
    client->peer = nullptr;  // the server's side is played by hand below
    ZrpChannel* abandoned = open(*client);
    ASSERT_NE(abandoned, nullptr);
    // The id is read before the abandon, because the pointer is no longer the service's
    // afterwards.
    const uint16_t id = abandoned->channelId;
    ASSERT_EQ(channels().ZrpAbandonChannel(client->handle, abandoned), ZRP_STATUS_SUCCESS);
    // The handle is no longer the service's.
    EXPECT_EQ(channels().ZrpAbandonChannel(client->handle, abandoned),
              ZRP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(write(*client, abandoned, text("no")), ZRP_STATUS_INVALID_PARAMETER);
    EXPECT_NE(channelState(*client, id), 99u) << "the id was given up before the answer";

    const Bytes response = message(
        7, Builder().u8(0).varint(id).u16(c.responseStatus).u16(0).u8(0).u8(0).varint(0).out);
    const Bytes answer = sentDuring(*client, [&] {
      EXPECT_EQ(engine.feed(*client, response.data(), response.size()), ZRP_STATUS_SUCCESS);
    });
    EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    // These bytes serve twice: they are what the client is expected to send when an abandoned
    // channel is accepted, and they are then fed back as the peer's own close.
    const Bytes close = message(8, Builder().u8(0).varint(id).u8(0).u8(0).u16(0).u16(0).out);
    EXPECT_EQ(hex(answer), c.closeSent ? hex(close) : "");
    // Accepted, the record must outlast the answer, since the peer may still send on that id;
    // refused, it must be gone.
    EXPECT_EQ(channelState(*client, id) != 99u, c.closeSent);
    if (c.closeSent) {
      // Data sent before the peer saw the close is passed over; then the
      // peer's close frees the id.
      const Bytes late = message(9, Builder().u8(0).u8(0x04).varint(id).text("late").out);
      EXPECT_EQ(engine.feed(*client, late.data(), late.size()), ZRP_STATUS_SUCCESS);
      EXPECT_EQ(engine.feed(*client, close.data(), close.size()), ZRP_STATUS_SUCCESS);
      EXPECT_EQ(channelState(*client, id), 99u);
      EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
    }
    EXPECT_TRUE(received(*client, id).empty());
    // The one entry belongs to the working channel, opened before the abandoned one.
    EXPECT_TRUE(engine.service(0).openResponses[client->handle].size() == 1)
        << "the service heard of the abandoned channel's answer";
    EXPECT_TRUE(engine.service(0).closes[client->handle].empty());
    EXPECT_EQ(client->handle->openChannelCount, 1);
    // The other channel works both ways.
    const Bytes data = message(9, Builder().u8(0).u8(0x04).varint(0).text("still").out);
    EXPECT_EQ(engine.feed(*client, data.data(), data.size()), ZRP_STATUS_SUCCESS);
    EXPECT_EQ(received(*client, 0), text("still"));
    const Bytes written = sentDuring(
        *client, [&] { EXPECT_EQ(write(*client, working, text("on")), ZRP_STATUS_SUCCESS); });
    EXPECT_FALSE(written.empty());
    engine.destroyAll();
  }
}

// Sent on a session without reliability, the message's buffers go back to
// the engine. When the engine refuses the first of them, the call fails,
// and then the caller's buffer must still be the caller's: given back
// exactly once, by the caller (the fixture counts every give-back).
TEST_F(ZrpChannelTest, AGiveBackRefusedAfterSendingLeavesTheCallersBufferWithTheCaller) {
  struct Case {
    const char* name;
    size_t headroom;  // 0: the header goes in a buffer of its own, given back first
  };
  constexpr Case kCases[] = {{"header in front of the payload", 16},
                             {"header in a buffer of its own", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = openPair();
    ZrpChannel* channel = open(*client);
    engine.pump();
    ZrpBuffer* buffer = zrptest::payloadBuffer(engine, text("payload"), c.headroom);
    // Set only after the pair and the channel are up, so that the first give-back to be refused is
    // one made by the write below.
    engine.freesBeforeRefusal = 0;
    const ZrpStatus status = channels().ZrpWriteToChannel(client->handle, channel, 0, buffer);
    EXPECT_TRUE(ZrpFailed(status));
    ASSERT_EQ(engine.refusedFrees.size(), 1u);
    // With headroom 16 the header shares the payload's buffer, so the refused buffer is the
    // caller's own. With headroom 0 the header's separate buffer is refused first, and it has to
    // be given back here as well.
    if (engine.refusedFrees[0] != buffer) {
      // The refused header buffer is still the engine's.
      EXPECT_EQ(engine.table().UPFreeBuffer(nullptr, engine.refusedFrees[0]), ZRP_STATUS_SUCCESS);
    }
    // The list has to be empty again for the next case, which expects exactly one refusal.
    engine.refusedFrees.clear();
    // This give-back succeeds only if the failed write left the buffer alone; had the write
    // already returned it, this would be the second time.
    EXPECT_EQ(engine.table().UPFreeBuffer(nullptr, buffer), ZRP_STATUS_SUCCESS)
        << "the failed call had given the caller's buffer back";
    engine.destroyAll();
  }
}

TEST_F(ZrpChannelTest, InsideDataArrivalAServiceMayCloseButNotWrite) {
  auto [client, server] = openPair();
  ZrpChannel* channel = open(*client);
  engine.pump();
  ZrpStatus writeStatus = 0, closeStatus = 0;
  // The slot tries both calls on the channel that is delivering. The write is turned away as
  // re-entered, and the close is accepted and takes effect on both sides by the end of the pump.
  engine.service(0).scripts[server->handle].onData = [&](ZrpSession* s, ZrpChannel* c, ZrpBuffer*) {
    ZrpBuffer* reply = zrptest::payloadBuffer(engine, text("no"), 16);
    writeStatus = channels().ZrpWriteToChannel(s, c, 0, reply);
    // A failed write leaves the buffer with the caller, so the slot has to give it back itself.
    if (ZrpFailed(writeStatus)) engine.table().UPFreeBuffer(nullptr, reply);
    closeStatus = channels().ZrpCloseChannel(s, c, 0);
  };
  write(*client, channel, text("x"));
  engine.pump();
  EXPECT_EQ(writeStatus, ZRP_STATUS_REENTERED);
  EXPECT_EQ(closeStatus, ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(server->hasTrace("Channel 0: ZrpWriteToChannel illegally re-entered."));
  EXPECT_EQ(channelState(*client, 0), 99u);
  EXPECT_EQ(channelState(*server, 0), 99u);
}

// From inside a service slot the engine must not feed the parser again or
// suspend the session whose message is being parsed.
TEST_F(ZrpChannelTest, InsideDataArrivalTheEngineMayNotFeedOrSuspendTheSession) {
  struct Case {
    const char* name;
    bool suspend;  // else ZrpDataArrived
    const char* line;
  };
  constexpr Case kCases[] = {
      {"ZrpDataArrived", false, "ZrpDataArrived illegally re-entered."},
      {"ZrpSuspendSession", true, "ZrpSuspendSession illegally re-entered."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = openPair(true);
    ZrpChannel* channel = open(*client);
    engine.pump();
    ZrpStatus inside = 0;
    engine.service(0).scripts[server->handle].onData = [&](ZrpSession* s, ZrpChannel*, ZrpBuffer*) {
      // The slot runs again for the later "z". The guard keeps it to one attempt, so the second
      // delivery is an ordinary one and the first result is kept.
      if (inside != 0) return;
      if (c.suspend) {
        inside = core().ZrpSuspendSession(s);
        return;
      }
      // A well-formed message is used, so the refusal can only come from the re-entry. "y" is
      // missing from the "xz" received at the end, which shows that it was never parsed.
      const Bytes more = message(zrp::ZRP_DATA_REALTIME, text("y"));
      ZrpBuffer* buffer = zrptest::payloadBuffer(engine, more, 0);
      buffer->storageEnd = buffer->dataEnd;
      inside = core().ZrpDataArrived(s, buffer);
      if (ZrpFailed(inside)) engine.table().UPFreeBuffer(nullptr, buffer);
    };
    ASSERT_EQ(write(*client, channel, text("x")), ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(inside, ZRP_STATUS_REENTERED);
    EXPECT_TRUE(server->hasTrace(c.line));
    EXPECT_EQ(stateOf(*server), ZRP_STATE_OPEN);
    // The refused call must not have disturbed the parse it interrupted: a later message on the
    // same channel still arrives and the session is still open.
    ASSERT_EQ(write(*client, channel, text("z")), ZRP_STATUS_SUCCESS);
    engine.pump();
    EXPECT_EQ(received(*server, 0), text("xz"));
    EXPECT_EQ(server->lastArrival(), ZRP_STATUS_SUCCESS);
    engine.destroyAll();
  }
}

TEST_F(ZrpChannelTest, DataMayFollowAnOpenRequestBeforeItsAnswer) {
  auto [client, server] = openPair();
  ZrpChannel* channel = open(*client);
  // The channel is still waiting for the peer's answer here. The write is allowed because the
  // request is ahead of the data in the stream, so the server knows the channel by the time the
  // payload arrives.
  EXPECT_EQ(write(*client, channel, text("early")), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*server, 0), text("early"));
  EXPECT_EQ(channelState(*client, 0), zrp::kChannelOpen);
}

TEST_F(ZrpChannelTest, CloseSessionFailsWhenItsCloseTimerCannotBeArmed) {
  auto [client, server] = openPair();
  client->startTimerStatus = ZRP_STATUS_OUT_OF_MEMORY;
  // The engine's own status comes back combined with the flag ZRP_STATUS_CALLEE_FAILED, so a
  // caller comparing against the plain code would miss it. Without a timer the session does not
  // wait for the peer's close but goes straight to dead.
  EXPECT_EQ(core().ZrpCloseSession(client->handle, 0, 0),
            ZRP_STATUS_OUT_OF_MEMORY | ZRP_STATUS_CALLEE_FAILED);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_DEAD);
}

TEST_F(ZrpChannelTest, CallerErrorsLeaveChannelAndSessionAsTheyWere) {
  auto [client, server] = openPair();
  ZrpChannel* channel = open(*client);
  engine.pump();
  // Starts as a non-null value so that the check after the first failed open proves the call
  // cleared it; starting from null, that check would prove nothing.
  ZrpChannel* out = reinterpret_cast<ZrpChannel*>(1);
  struct Case {
    const char* name;
    uint32_t priority;
    uint32_t framing;
    bool service;
    ZrpStatus status;
  };
  constexpr Case kCases[] = {
      {"priority 3", 3, 0, true, ZRP_STATUS_INVALID_PARAMETER},
      {"framing 2", 2, 2, true, ZRP_STATUS_INVALID_PARAMETER},
      {"no service", 2, 0, false, ZRP_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(channels().ZrpOpenChannel(client->handle, c.service ? alpha() : nullptr, c.priority,
                                        c.framing, 0, nullptr, &out, nullptr),
              c.status)
        << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
  // Beta is a loaded service but not one of this session's, which gives a different status from
  // passing no service at all.
  EXPECT_EQ(channels().ZrpOpenChannel(client->handle, beta(), 2, 0, 0, nullptr, &out, nullptr),
            ZRP_STATUS_INVALID_SERVICE_ID);
  // The address of a local variable stands for a channel pointer this session never handed out; it
  // has to be rejected as a bad parameter.
  EXPECT_EQ(channels().ZrpCloseChannel(client->handle, reinterpret_cast<ZrpChannel*>(&out), 0),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(write(*client, nullptr, text("x")), ZRP_STATUS_INVALID_PARAMETER);
  // A closed-then-unknown id is ignored by the receiver.
  Bytes close = message(8, Builder().u8(0).varint(40).u8(0).u8(0).u16(0).u16(0).out);
  EXPECT_EQ(engine.feed(*client, close.data(), close.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(stateOf(*client), ZRP_STATE_OPEN);
  // After all the refused calls and the ignored close, the channel opened at the start must still
  // carry data.
  EXPECT_EQ(write(*client, channel, text("still")), ZRP_STATUS_SUCCESS);
  engine.pump();
  EXPECT_EQ(received(*server, 0), text("still"));
}

}  // namespace
