// The receive machine: any split of the stream gives the same result, the
// signature, headers and extensions, and the buffers ZrpDataArrived refuses.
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

// Feeds byte streams straight into a session and compares what it does with them: events, bytes
// sent, state, traces and service calls. The server helper prepares a session that can go from the
// first BIND to the end of a recorded stream by itself, since it accepts from within the open
// request. The outcome helper then freezes the result, so runs that cut the same stream at
// different places can be compared. Tests of single headers start from an already open pair
// instead, and use a new session for each case because a failed parse leaves the session dead.
class ZrpReceiveTest : public ZrpTest {
 protected:
  // A server session that accepts inside the open request.
  EngineSession& server(bool reliable) {
    EngineSession& s = engine.create(ZRP_SESSION_KIND_SERVER);
    AcceptPlan plan;
    plan.reliability = reliable;
    // Both acknowledgement thresholds are 3, followed by an eight-byte ticket. They matter when
    // the plan asks for reliability.
    plan.record = {3, 3, 0, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Has to be set up before any byte is fed, because the accept happens during the feed that
    // completes the BIND.
    acceptInside(s, plan);
    s.closingAnswer = 1;
    return s;
  }

  // What a run leaves behind, to compare across splits.
  struct Outcome {
    std::vector<std::string> events;
    // Kept as hex text, so a mismatch prints readable bytes.
    std::string sent;
    uint32_t state;
    std::vector<std::string> traces;  // without the per-call entry and exit lines
    std::vector<std::string> serviceCalls;
    bool operator==(const Outcome&) const = default;
  };
  Outcome outcome(EngineSession& s) {
    Outcome o{s.events, hex(s.sent), stateOf(s), {}, engine.serviceCalls(s.handle)};
    for (const std::string& line : s.traces) {
      // The pattern catches the lines "ZrpDataArrived entered" and "ZrpDataArrived exiting". Their
      // number follows the number of calls, so two feeds would never equal one. Fault lines such
      // as "ZrpDataArrived called with an invalid buffer." do not match and stay.
      if (line.find("ZrpDataArrived e") == std::string::npos) o.traces.push_back(line);
    }
    return o;
  }
};

// One recorded client stream: a BIND_REQUEST with services and capability
// blocks, six NOPs (counted ones when the session is to be reliable), a
// message with a two-byte length and a 600-byte body, data for a channel
// that does not exist, and a FINISH_REQUEST.
Bytes recordedStream(bool reliable) {
  Bytes stream = goldenVector("bind_request_services");
  const Bytes counted = goldenVector(reliable ? "counted_nop_in" : "nop_plain");
  // Six counted messages are twice the threshold of 3 that server() offers, so a reliable run has
  // acknowledgements to send along the way.
  for (int i = 0; i < 6; ++i) stream.insert(stream.end(), counted.begin(), counted.end());
  Bytes longBody(600, 0x5A);
  // The body is now 601 bytes. The length field counts the command byte as well, giving 602, which
  // is beyond the 127 that one length byte can hold.
  longBody.insert(longBody.begin(), 0x00);  // extension byte of a NOP
  Bytes nop = message(5, longBody);
  stream.insert(stream.end(), nop.begin(), nop.end());
  // The channel number is a varint with the low seven bits first: 0x86 0x01 is 6 + 1 * 128 = 134.
  Bytes data = message(9, {0x00, 0x0C, 0x86, 0x01, 'p', 'a', 'y'});  // flags 0x0C, channel 134
  stream.insert(stream.end(), data.begin(), data.end());
  // Must stay last, as it takes the session out of the open state in which the messages before it
  // are accepted.
  Bytes finish = message(3, {0x00, 0x01, 0x00});
  stream.insert(stream.end(), finish.begin(), finish.end());
  return stream;
}

// Without reliability nothing depends on where calls begin and end (an ACK
// goes out at the end of the call that reached its threshold), so every
// split must give the very same result.
TEST_F(ZrpReceiveTest, EverySplitOfTheStreamGivesTheSameEventsAndBytes) {
  const Bytes stream = recordedStream(false);
  // The uncut run is the reference for all the others.
  EngineSession& whole = server(false);
  ASSERT_EQ(engine.feed(whole, stream.data(), stream.size()), ZRP_STATUS_SUCCESS);
  const Outcome expected = outcome(whole);
  // Proves that the reference got to the end of the stream. Without this, an early failure shared
  // by all runs would pass as agreement.
  ASSERT_EQ(expected.state, ZRP_STATE_AWAITING_FINISH_RESPONSE);
  ASSERT_EQ(acceptStatus, ZRP_STATUS_SUCCESS);
  ASSERT_TRUE(
      whole.hasTrace("Channel 134: ZRP_CHANNEL_DATA message received for unknown channel."));
  ASSERT_EQ(engine.destroy(whole), ZRP_STATUS_SUCCESS);

  // From 1 to size - 1, so both pieces hold at least one byte and each inner boundary is tried
  // once.
  for (size_t split = 1; split < stream.size(); ++split) {
    EngineSession& s = server(false);
    ASSERT_EQ(engine.feed(s, stream.data(), split), ZRP_STATUS_SUCCESS) << "split at " << split;
    ASSERT_EQ(engine.feed(s, stream.data() + split, stream.size() - split), ZRP_STATUS_SUCCESS)
        << "split at " << split;
    Outcome got = outcome(s);
    // Compared member by member rather than with ==, so a failure names the part that differs as
    // well as the split.
    EXPECT_EQ(got.events, expected.events) << "split at " << split;
    EXPECT_EQ(got.sent, expected.sent) << "split at " << split;
    EXPECT_EQ(got.state, expected.state) << "split at " << split;
    EXPECT_EQ(got.traces, expected.traces) << "split at " << split;
    EXPECT_EQ(got.serviceCalls, expected.serviceCalls) << "split at " << split;
    ASSERT_EQ(engine.destroy(s), ZRP_STATUS_SUCCESS);
  }

  EngineSession& bytewise = server(false);
  // Goes beyond the two-piece runs, which interrupt the parser once: here it has to stop and pick
  // up again at each byte, even several times within one field.
  for (uint8_t byte : stream) ASSERT_EQ(engine.feed(bytewise, &byte, 1), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(outcome(bytewise), expected);
}

TEST_F(ZrpReceiveTest, SignatureOneByteAtATimeIsAcceptedAfterTheSeventh) {
  // Created directly rather than through server(), so nothing accepts the request and the session
  // halts at ZRP_STATE_AWAITING_ACCEPT.
  EngineSession& s = engine.create(ZRP_SESSION_KIND_SERVER);
  const Bytes signature = zrptest::kSignature;
  for (size_t i = 0; i < signature.size(); ++i) {
    // An incomplete signature is not an error: the call succeeds and the session waits for more.
    ASSERT_EQ(engine.feed(s, &signature[i], 1), ZRP_STATUS_SUCCESS) << "byte " << i;
  }
  const Bytes rest = zrptest::bind(1, 0, {}, false);
  ASSERT_EQ(engine.feed(s, rest.data(), rest.size()), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(stateOf(s), ZRP_STATE_AWAITING_ACCEPT);
}

TEST_F(ZrpReceiveTest, AWrongSignatureByteKillsTheSession) {
  for (size_t position = 0; position < 7; ++position) {
    EngineSession& s = engine.create(ZRP_SESSION_KIND_CLIENT);
    // A fresh copy each time, so exactly one signature byte is wrong. Trying all seven positions
    // catches a check that looks at part of the signature.
    Bytes stream = goldenVector("bind_response_plain");
    stream[position] = 'x';
    EXPECT_EQ(engine.feed(s, stream.data(), stream.size()), 0xC0000008u) << "position " << position;
    EXPECT_TRUE(s.hasTrace("Incorrect ZRP signature.")) << "position " << position;
    EXPECT_EQ(stateOf(s), ZRP_STATE_DEAD) << "position " << position;
    engine.destroyAll();
  }
}

// Headers and extensions on an open session, reliable or not.
TEST_F(ZrpReceiveTest, HeadersAreCheckedFieldByField) {
  struct Case {
    const char* name;
    bool reliable;
    Bytes stream;
    ZrpStatus status;
    // Null when the case expects no particular trace line.
    const char* trace;
  };
  // A stream is the length, the command byte, the extension byte and the body; the length counts
  // all that follows it. In {0x04, 0x05, 0x09, 0x01, 0x02} these are length 4, command 5,
  // extension 0x09, extension length 1 and flags 0x02. Those flags announce an ACK count, but the
  // one-byte extension is used up, so it is too short. With extension length 2 and a count of 1
  // the header is well formed and fails later, because no sent message is waiting for an
  // acknowledgement.
  const Case kCases[] = {
      {"command byte 12",
       false,
       {0x02, 0x0C, 0x00},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "Invalid ZRP message command byte: 0xc."},
      {"command byte 0",
       false,
       {0x02, 0x00, 0x00},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "Invalid ZRP message command byte: 0x0."},
      {"length 0",
       false,
       {0x00, 0x05},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message length too short."},
      {"length without extension byte",
       false,
       {0x01, 0x05},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message length too short."},
      {"two-byte length 0x85 0x00", false, {0x82, 0x00, 0x05, 0x00}, ZRP_STATUS_SUCCESS, nullptr},
      {"flags on an unreliable session",
       false,
       {0x04, 0x05, 0x09, 0x01, 0x01},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "non-trivial Reliability header extension for a non-reliable session."},
      {"zero flags on an unreliable session",
       false,
       {0x04, 0x05, 0x09, 0x01, 0x00},
       ZRP_STATUS_SUCCESS,
       nullptr},
      {"flags 0x04 on a reliable session",
       true,
       {0x04, 0x05, 0x09, 0x01, 0x04},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "flags field contained an unrecognized flag."},
      {"reliability with extension length 0",
       true,
       {0x03, 0x05, 0x09, 0x00},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message header extension length too short."},
      {"ACK count without room in the extension",
       true,
       {0x04, 0x05, 0x09, 0x01, 0x02},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message header extension length too short."},
      {"extension longer than the message",
       true,
       {0x05, 0x05, 0x09, 0x09, 0x01, 0x00},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message length too short."},
      {"unknown extension, one-byte length",
       false,
       {0x05, 0x05, 0x01, 0x02, 0xAA, 0xBB},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message header extension length too long."},
      {"unknown extension, two-byte length",
       true,
       {0x06, 0x05, 0x01, 0x82, 0x00, 0xAA, 0xBB},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "ZRP message header extension length too long."},
      {"unknown extension, length 0", false, {0x03, 0x05, 0x01, 0x00}, ZRP_STATUS_SUCCESS, nullptr},
      {"flags without a length, reliable",
       true,
       {0x03, 0x05, 0x08, 0x00},
       ZRP_STATUS_SUCCESS,
       nullptr},
      {"extension bytes beyond the flags are skipped",
       true,
       {0x07, 0x05, 0x09, 0x04, 0x00, 0xEE, 0xEE, 0xEE},
       ZRP_STATUS_SUCCESS,
       nullptr},
      {"more ACKs than messages sent",
       true,
       {0x05, 0x05, 0x09, 0x02, 0x02, 0x01},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "Received more ACKS than there were messages sent."},
      {"realtime data without channels",
       false,
       {0x02, 0x0A, 0x41},
       ZRP_STATUS_PROTOCOL_VIOLATION,
       "message received without any open (or half-closed) channels."},
      {"data flags 0x06",
       false,
       {0x05, 0x09, 0x00, 0x06, 0x02, 0x41},
       ZRP_STATUS_BAD_DATA_FLAGS,
       nullptr},
      {"data flags 0x01",
       false,
       {0x05, 0x09, 0x00, 0x01, 0x02, 0x41},
       ZRP_STATUS_BAD_DATA_FLAGS,
       nullptr},
      {"data flags 0x10",
       false,
       {0x05, 0x09, 0x00, 0x10, 0x02, 0x41},
       ZRP_STATUS_BAD_DATA_FLAGS,
       nullptr},
      {"data for an unknown channel",
       false,
       {0x05, 0x09, 0x00, 0x0C, 0x02, 0x41},
       ZRP_STATUS_SUCCESS,
       "Channel 2: ZRP_CHANNEL_DATA message received for unknown channel."},
      {"empty realtime ACK message", true, {0x02, 0x0B, 0x00}, ZRP_STATUS_SUCCESS, nullptr},
  };
  for (const Case& c : kCases) {
    // A new pair per case, since a failing one leaves its client dead. The bytes are handed to the
    // client directly; the server never sent them.
    auto [client, server] = openPair(c.reliable);
    EXPECT_EQ(engine.feed(*client, c.stream.data(), c.stream.size()), c.status) << c.name;
    if (c.trace != nullptr) {
      EXPECT_TRUE(client->hasTrace(c.trace)) << c.name;
    }
    // A failure status must come with a dead session and a success with one that is still open; a
    // mix of the two is a defect.
    EXPECT_EQ(stateOf(*client), ZrpFailed(c.status) ? ZRP_STATE_DEAD : ZRP_STATE_OPEN) << c.name;
    engine.destroyAll();
  }
}

TEST_F(ZrpReceiveTest, ANopOutsideTheOpenStatesIsRefused) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  // Puts the client in the state where it waits for the BIND response. The signature that follows
  // is good, so the NOP itself is what gets refused.
  ASSERT_EQ(core().ZrpOpenSession(client.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
  Bytes stream = zrptest::kSignature;
  const Bytes nop = goldenVector("nop_plain");
  stream.insert(stream.end(), nop.begin(), nop.end());
  EXPECT_EQ(engine.feed(client, stream.data(), stream.size()), ZRP_STATUS_PROTOCOL_VIOLATION);
  EXPECT_TRUE(client.hasTrace("ZRP_NOP message received when session was in an invalid state.."));
}

// An empty realtime message is a data message like any other: refused
// outside the open and closing states, and never counted there.
TEST_F(ZrpReceiveTest, EmptyRealtimeMessagesFollowTheDataStateRule) {
  const Bytes kEmpty[] = {message(zrp::ZRP_DATA_REALTIME, {}),
                          message(zrp::ZRP_DATA_REALTIME_WITH_ACK, {0x00})};
  struct Case {
    const char* name;
    int setup;  // 0 server before any BIND, 1 client waiting for its answer, 2 closed
  };
  constexpr Case kCases[] = {{"before the BIND", 0}, {"BIND sent", 1}, {"closed", 2}};
  for (const Case& c : kCases) {
    for (const Bytes& empty : kEmpty) {
      // Index 1 is the command byte, because these messages are short enough for a one-byte
      // length.
      SCOPED_TRACE(c.name + std::string(empty[1] == zrp::ZRP_DATA_REALTIME ? " plain" : " ack"));
      EngineSession* target = nullptr;
      Bytes stream;
      if (c.setup == 0) {
        target = &engine.create(ZRP_SESSION_KIND_SERVER);
        // This session has received nothing yet, so the signature must come first or the test
        // would fail on that instead. The closed session below took its signature long ago and
        // gets the bare message.
        stream = zrptest::kSignature;
      } else if (c.setup == 1) {
        target = &engine.create(ZRP_SESSION_KIND_CLIENT);
        ASSERT_EQ(
            core().ZrpOpenSession(target->handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
        stream = zrptest::kSignature;
      } else {
        // A reliable pair, so that received messages are being counted and a wrong count would
        // show.
        auto [client, server] = openPair(true);
        ASSERT_EQ(core().ZrpCloseSession(client->handle, 0, 0), ZRP_STATUS_SUCCESS);
        // Carries the closing exchange to the server, which has to reach ZRP_STATE_CLOSED before
        // the message is fed.
        engine.pump();
        ASSERT_EQ(stateOf(*server), ZRP_STATE_CLOSED);
        target = server;
      }
      stream.insert(stream.end(), empty.begin(), empty.end());
      // Taken just before the feed, so the later comparison covers the refused message alone.
      const uint32_t counter = target->handle->receivedCounter;
      EXPECT_EQ(engine.feed(*target, stream.data(), stream.size()), ZRP_STATUS_PROTOCOL_VIOLATION);
      EXPECT_TRUE(target->hasTrace(
          "ZRP_DATA, ZRP_DATA_REALTIME or ZRP_DATA_REALTIME_WITH_ACK message received when "
          "session was in an invalid state.."));
      EXPECT_EQ(target->handle->receivedCounter, counter);
      engine.destroyAll();
    }
  }
}

TEST_F(ZrpReceiveTest, BadBuffersAreRefusedAndLeaveTheSessionAlive) {
  EngineSession& s = engine.create(ZRP_SESSION_KIND_SERVER);
  // Larger than the limit under test, so that bytes + 65536 still points into the array.
  static uint8_t bytes[70000] = {0x1A};
  ZrpBuffer other = {};
  struct Case {
    const char* name;
    ZrpBuffer buffer;
    bool null;
  };
  // Positional initializers: the third member is next, and the two pointers after the zero are the
  // start and end of the data. 65536 bytes is one more than the largest size accepted.
  const Case kCases[] = {
      {"null buffer", {}, true},
      {"no storage", {}, false},
      {"end before start",
       {nullptr, nullptr, nullptr, 0, bytes + 5, bytes + 1, nullptr, nullptr, 0, 0, nullptr},
       false},
      {"chained",
       {nullptr, nullptr, &other, 0, bytes, bytes + 1, nullptr, nullptr, 0, 0, nullptr},
       false},
      {"more than 65535 bytes",
       {nullptr, nullptr, nullptr, 0, bytes, bytes + 65536, nullptr, nullptr, 0, 0, nullptr},
       false},
  };
  for (const Case& c : kCases) {
    // The call takes a pointer to a mutable buffer, and the table is const.
    ZrpBuffer buffer = c.buffer;
    EXPECT_EQ(core().ZrpDataArrived(s.handle, c.null ? nullptr : &buffer),
              ZRP_STATUS_INVALID_PARAMETER)
        << c.name;
    // The refusal comes before any parsing, so the session stays as created, unlike after a
    // protocol error, and can be used for the feeds below.
    EXPECT_EQ(stateOf(s), ZRP_STATE_SERVER_CREATED) << c.name;
  }
  EXPECT_TRUE(s.hasTrace("ZrpDataArrived called with an invalid buffer."));

  // An empty buffer succeeds at once and stays the engine's (the stand-in
  // frees it; a second free by ZrpCore would be counted).
  engine.clearTraces();
  // Drops the lines of the refused calls, so the check after the empty feed sees that feed alone.
  s.traces.clear();
  EXPECT_EQ(engine.feed(s, bytes, 0), ZRP_STATUS_SUCCESS);
  EXPECT_FALSE(s.hasTrace("ZrpDataArrived exiting"));
  // 65535 bytes are taken: the signature is checked and the rest parsed.
  Bytes big(65535, 0x0C);
  // The signature replaces the first seven bytes. The filler then reads as a message of length
  // 0x0C = 12 with command 0x0C = 12, which is not a valid command.
  std::copy(zrptest::kSignature.begin(), zrptest::kSignature.end(), big.begin());
  // A protocol violation instead of ZRP_STATUS_INVALID_PARAMETER shows that the size was accepted
  // and the parser reached the bytes.
  EXPECT_EQ(engine.feed(s, big.data(), big.size()), ZRP_STATUS_PROTOCOL_VIOLATION);
  EXPECT_TRUE(s.hasTrace("Invalid ZRP message command byte: 0xc."));
}

TEST_F(ZrpReceiveTest, ArbitraryBytesNeverBreakTheEngineContract) {
  // A fixed pseudo-random walk over mutated recordings, fed in pieces. After
  // every call no buffer was given back twice or that was not ZrpCore's; a
  // failed call leaves the session dead, so later bytes are refused; and once
  // the sessions are destroyed every buffer is back.
  const Bytes base = recordedStream(true);
  // The fixed seed makes each run identical, so a reported round can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // Unsigned overflow wraps, as the generator needs. The low eight bits are dropped because in
    // such a generator they repeat after short periods.
    return seed >> 8;
  };
  int completed = 0;
  int failed = 0;
  for (int round = 0; round < 200; ++round) {
    Bytes stream = base;
    const int flips = 1 + static_cast<int>(next() % 4);
    // The right side of an assignment is evaluated first, so the new value is drawn before the
    // position. Two changes may hit the same byte, or write the value it already had.
    for (int i = 0; i < flips; ++i) stream[next() % stream.size()] = static_cast<uint8_t>(next());
    // The counter runs on across rounds, so each round compares with its own starting value.
    const size_t badFrees = engine.badFrees();
    EngineSession& s = server(true);
    size_t at = 0;
    while (at < stream.size()) {
      // Pieces of 1 to 64 bytes, with the last one cut to what is left.
      size_t count = 1 + next() % 64;
      if (count > stream.size() - at) count = stream.size() - at;
      const ZrpStatus status = engine.feed(s, stream.data() + at, count);
      ASSERT_EQ(engine.badFrees(), badFrees) << "round " << round << ", bytes from " << at;
      if (ZrpFailed(status)) {
        ASSERT_EQ(stateOf(s), ZRP_STATE_DEAD) << "round " << round << ", bytes from " << at;
        const uint8_t more[1] = {0};
        // A dead session must refuse further input by status, without parsing it or freeing the
        // buffer a second time.
        ASSERT_EQ(engine.feed(s, more, 1), ZRP_STATUS_INVALID_STATE) << "round " << round;
        ASSERT_EQ(engine.badFrees(), badFrees) << "round " << round;
        // Leaves before at moves on, so at stays below the stream size even if the last piece
        // failed. The count below relies on that to tell failed rounds from completed ones.
        break;
      }
      at += count;
    }
    (at < stream.size() ? failed : completed) += 1;
    engine.destroyAll();
    // Checked after the sessions are gone, because a live reliable session may rightly hold
    // buffers for retransmission.
    ASSERT_EQ(engine.outstandingBuffers(), 0u) << "round " << round;
  }
  // The walk reaches both ends: streams the mutation broke and streams that
  // still parse to the end.
  EXPECT_GT(completed, 0);
  // Guards the test itself: if the changes never broke a stream, the checks on dead sessions would
  // not have run.
  EXPECT_GT(failed, 0);
}

}  // namespace
