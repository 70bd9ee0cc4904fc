// The SOCKS5 slots against byte fixtures fed one byte at a time: the client's
// greeting, request and reply reading with their messages, the server's
// greeting and request reading with its reply codes, and the private form
// and ticket methods against a scripted proxy.
#include "socks.h"
#include "socks_script.h"
#include "support.h"

namespace seclinktest {
namespace {

using namespace seclink;

// The text for a connection without a failure. It is compared byte for byte, so its spelling has
// to stay as it is.
const char kNoMessage[] = "The operation completed sucessfully.";

// One connection with a client policy serves both roles: the client tests connect through it, and
// the server tests pass it as listening and as accepting connection.
class SeclinkSocksTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // The ticket cache belongs to no connection, so tickets from an earlier test would change the
    // greeting (method 0x81) and the counts.
    clearTickets();
    policy_ = clientPolicy("target.test");
    connection_ = table_.createConnection();
    table_.applyPolicy(connection_, policy_);
  }
  // Both callbacks are registered without a connection and would outlive the test, so they are
  // taken out here along with the tickets.
  void TearDown() override {
    table_.get<TlsSetProxyPromptCallbackFn>(TLS_SLOT_SET_PROXY_PROMPT_CALLBACK)(nullptr);
    table_.get<TlsSetHostResolverCallbackFn>(TLS_SLOT_SET_HOST_RESOLVER_CALLBACK)(nullptr);
    clearTickets();
    table_.destroyConnection(connection_);
    table_.destroyPolicy(policy_);
    LayerTest::TearDown();
  }
  // A new connection: a message once read stays the connection's.
  void renew() {
    table_.destroyConnection(connection_);
    connection_ = table_.createConnection();
    table_.applyPolicy(connection_, policy_);
  }
  // The defaults are the host and port that kRequest encodes, so what was sent can be compared
  // with it directly.
  TlsStatus connect(Scripted& peer, const char* host = "target.test", uint16_t port = 443) {
    return peer.socksConnect(table_, connection_, host, port);
  }
  // A failed ASSERT leaves this helper and not the test that called it.
  void setPrompt(TlsProxyPromptCallback callback) {
    ASSERT_EQ(table_.get<TlsSetProxyPromptCallbackFn>(TLS_SLOT_SET_PROXY_PROMPT_CALLBACK)(callback),
              0u);
  }
  void allowMethodsInClear(bool allow) { allowProxyMethodsInClear(allow); }

  TlsPolicy* policy_ = nullptr;
  // Replaced by renew(), so a copy of this pointer must not be kept across that call.
  TlsConnection* connection_ = nullptr;
};

// A proxy on loopback that answers a byte at a time, 200 ms apart, over a
// transport that answers "nothing yet" at once: the client waits with
// growing pauses instead of asking again and again.
TEST_F(SeclinkSocksTest, ClientWaitsOutAProxyThatDripsItsAnswer) {
  DripOutcome outcome = socksThroughDrippingProxy(table_, connection_);
  EXPECT_EQ(outcome.status, 0u) << table_.lastMessage(connection_);
  // The bound is on the number of reads and not on time: a client that asked again at once would
  // need far more of them for the same answer.
  EXPECT_LE(outcome.reads, dripReadBound(kSocksDripped));
}

TEST_F(SeclinkSocksTest, ClientAgainstRepliesFedOneByteAtATime) {
  struct Case {
    const char* name;
    Bytes proxy;
    TlsStatus status;
    const char* message;  // expected text of slot 49
  };
  // A script is the two-byte method selection followed by the reply. The refusals end after the
  // reply's address type: the client must give up on the code by then, since asking for an address
  // would yield the transport's closing status instead.
  const Case kCases[] = {
      {"success, IPv4 bound address", Bytes{5, 0} + kSuccess, 0, kNoMessage},
      {"success, 200-byte bound name",
       Bytes{5, 0, 5, 0, 0, 3, 200} + Bytes(200, 'n') + Bytes{0, 80}, 0, kNoMessage},
      {"success, 255-byte bound name (the longest)",
       Bytes{5, 0, 5, 0, 0, 3, 255} + Bytes(255, 'n') + Bytes{0, 80}, 0, kNoMessage},
      {"success, IPv6 bound address", Bytes{5, 0, 5, 0, 0, 4} + Bytes(16, 1) + Bytes{0, 80}, 0,
       kNoMessage},
      {"no acceptable method",
       {5, 0xFF},
       TLS_PROXY_NO_METHOD,
       "Socks5 handshake failed.  (error code: 34)"},
      {"an unoffered private method",
       {5, 0x80},
       TLS_PROXY_NO_METHOD,
       "Socks5 handshake failed.  (error code: 34)"},
      {"selection version 4",
       {4, 0},
       TLS_PROXY_VERSION,
       "The proxy denied access to target.test port 443.\n"},
      {"refused (5)",
       {5, 0, 5, 5, 0, 1},
       TLS_PROXY_REFUSED,
       "The proxy denied access to target.test port 443.\n"},
      {"host unreachable (4)",
       {5, 0, 5, 4, 0, 1},
       TLS_PROXY_HOST_UNREACHABLE,
       "The proxy could not connect to target.test port 443."},
      {"not allowed (2)",
       {5, 0, 5, 2, 0, 1},
       TLS_PROXY_NOT_ALLOWED,
       "The proxy could not connect to target.test port 443."},
      {"TTL expired (6)",
       {5, 0, 5, 6, 0, 1},
       TLS_PROXY_TTL_EXPIRED,
       "Socks5 handshake failed.  (error code: 39)"},
      {"command not supported (7)",
       {5, 0, 5, 7, 0, 1},
       TLS_PROXY_NO_METHOD,
       "Socks5 handshake failed.  (error code: 34)"},
      {"address type not supported (8)",
       {5, 0, 5, 8, 0, 1},
       TLS_PROXY_ADDRESS_TYPE,
       "The proxy denied access to target.test port 443.\n"},
      {"general failure (1)",
       {5, 0, 5, 1, 0, 1},
       TLS_PROXY_GENERAL_FAILURE,
       "The proxy denied access to target.test port 443.\n"},
      {"code above 8",
       {5, 0, 5, 0x42, 0, 1},
       TLS_PROXY_GENERAL_FAILURE,
       "The proxy denied access to target.test port 443.\n"},
      {"reply version 4 with success",
       {5, 0, 4, 0, 0, 1},
       TLS_PROXY_MALFORMED_REPLY,
       "The proxy denied access to target.test port 443.\n"},
      {"bound address type 9",
       {5, 0, 5, 0, 0, 9},
       TLS_PROXY_MALFORMED_REPLY,
       "The proxy denied access to target.test port 443.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The message checked below stays with a connection once read, so a shared connection would
    // show the previous case's text.
    renew();
    Scripted proxy(c.proxy);
    EXPECT_EQ(connect(proxy), c.status);
    EXPECT_EQ(table_.lastMessage(connection_), c.message);
    Bytes expected = {5, 1, 0};
    // The request goes out after the selection 5, 0 alone. With version 4, method 0xFF or the
    // unoffered 0x80, the greeting is the last thing the proxy sees.
    if (c.proxy[1] == 0 && c.proxy[0] == 5) expected = expected + kRequest;
    EXPECT_EQ(proxy.sent(), expected);
    // Together with the status this shows that the client read exactly as far as the script goes,
    // the 255-byte name included.
    EXPECT_TRUE(proxy.unread().empty());
  }
}

TEST_F(SeclinkSocksTest, ClientReplyCutShortAtEveryByteIsTheTransportsFailure) {
  // 2 bytes of selection and 11 of reply, 13 in all. The loop cuts after 0 to 12 bytes, so the
  // complete answer is not among the cases.
  Bytes full = Bytes{5, 0, 5, 0, 0, 3, 4} + text("name") + Bytes{0, 80};
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    renew();
    Scripted proxy(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    // A used-up script reads as a closed peer, and that status has to come through wherever the
    // cut falls, even before the first byte.
    EXPECT_EQ(connect(proxy), TLS_PEER_CLOSED_TRANSPORT);
    EXPECT_EQ(table_.lastMessage(connection_),
              "The proxy denied access to target.test port 443.\n");
  }
}

TEST_F(SeclinkSocksTest, ClientLeavesBytesBehindTheReplyToTheCaller) {
  Scripted proxy(Bytes{5, 0} + kSuccess + text("HELLO"));
  proxy.transport.readLimit = SIZE_MAX;  // the transport would hand everything at once
  EXPECT_EQ(connect(proxy), 0u);
  // Shows that the client asks for exact lengths. Had it read ahead, "HELLO" would be gone from
  // the transport the caller goes on reading.
  EXPECT_EQ(proxy.unread(), text("HELLO"));
}

TEST_F(SeclinkSocksTest, ClientRefusesHostLongerThan255BytesBeforeSendingAnything) {
  // The request gives the host's length in one byte, so 255 is the last length that fits and 256
  // the first that must be refused.
  std::string longest(255, 'h'), tooLong(256, 'h');
  Scripted ok(Bytes{5, 0} + kSuccess);
  EXPECT_EQ(connect(ok, longest.c_str()), 0u);
  // 3 greeting bytes, then 5, 1, 0, 3 of the request, so the length byte is at index 7.
  EXPECT_EQ(ok.sent()[3 + 4], 255);
  renew();
  Scripted refused(Bytes{5, 0} + kSuccess);
  EXPECT_EQ(connect(refused, tooLong.c_str()), TLS_BAD_VALUE);
  // The check comes ahead of the greeting: a host that cannot be encoded leaves no half-finished
  // exchange with the proxy.
  EXPECT_TRUE(refused.sent().empty());
  EXPECT_NE(table_.lastMessage(connection_).find("The proxy denied access"), std::string::npos);
}

TEST_F(SeclinkSocksTest, SlotGuards) {
  // An empty script is enough, as the calls below are refused for their null arguments: the host,
  // the read callback and the connect callback.
  Scripted proxy({});
  auto connectSlot = table_.get<TlsSocksConnectFn>(TLS_SLOT_SOCKS_CONNECT);
  EXPECT_EQ(connectSlot(connection_, MemoryTransport::read, MemoryTransport::write,
                        &proxy.transport, nullptr, 1),
            TLS_NULL_ARGUMENT);
  EXPECT_EQ(connectSlot(connection_, nullptr, MemoryTransport::write, &proxy.transport, "h", 1),
            TLS_NULL_ARGUMENT);
  auto accept = table_.get<TlsSocksAcceptFn>(TLS_SLOT_SOCKS_ACCEPT);
  EXPECT_EQ(accept(connection_, connection_, MemoryTransport::read, MemoryTransport::write, nullptr,
                   &proxy.transport),
            TLS_NULL_ARGUMENT);
  // Accepting with a TLS handshake first must be an entry of its own and not the plain one under a
  // second number.
  EXPECT_NE(table_.slots[TLS_SLOT_SERVER_HANDSHAKE_THEN_SOCKS],
            table_.slots[TLS_SLOT_SOCKS_ACCEPT]);
}

// --- server side ------------------------------------------------------------------

struct ConnectRecord {
  std::string host;
  uint16_t port = 0;
  int calls = 0;
  // What the callback returns: 0 lets the server send a successful reply, another status is turned
  // into a reply code.
  TlsStatus answer = 0;
  std::string boundHost = "10.9.8.7";
  uint16_t boundPort = 4321;
};

// The callback's reference is taken by the transport, so the record is reached through here. It
// points at a local of the running test and is set anew for each case before the slot is called.
ConnectRecord* gRecord = nullptr;

// Stands in for the real connection: it notes the request, checks the state of the output buffers
// and hands back the bound address and status the case asks for.
TlsStatus recordConnect(const char* host, uint16_t port, char* boundHost, uint16_t* boundPort,
                        void*) {
  ConnectRecord* record = gRecord;
  record->host = host;
  record->port = port;
  ++record->calls;
  for (int i = 0; i < 255; ++i) {
    if (boundHost[i] != 0) return 99;  // the buffer must come zero-filled
  }
  if (*boundPort != 0) return 99;
  // Copies at most 255 bytes and adds no terminator. A 300-byte name thus fills all 255 bytes
  // checked above, and the server has to stop there by itself.
  std::memcpy(boundHost, record->boundHost.data(), std::min<size_t>(255, record->boundHost.size()));
  *boundPort = record->boundPort;
  return record->answer;
}

TEST_F(SeclinkSocksTest, ServerAgainstClientsFedOneByteAtATime) {
  // Offers method 2 before method 0, so the server has to search the list and not just look at its
  // first entry.
  const Bytes kGreeting = {5, 2, 2, 0};
  // The bound address goes out as a name (type 3) of 8 characters, followed by port 4321 = 0x10E1.
  const Bytes kHostReply = Bytes{5, 0, 0, 3, 8} + text("10.9.8.7") + Bytes{0x10, 0xE1};
  struct Case {
    const char* name;
    Bytes client;
    TlsStatus answer;  // the connect callback's status
    TlsStatus status;
    Bytes reply;
    const char* host;  // "" when the callback is not called
    std::string boundHost = "10.9.8.7";
  };
  // A request refused before the callback gets no SOCKS reply, just the selection 5, 0. When the
  // callback fails, the reply carries its code and repeats the request's own address, which starts
  // at byte 3 of kRequest. The BIND case with version 4 shows that the command is judged before
  // the version.
  const Case kCases[] = {
      {"domain name", kGreeting + kRequest, 0, 0, Bytes{5, 0} + kHostReply, "target.test"},
      {"IPv4 address", kGreeting + Bytes{5, 1, 0, 1, 192, 168, 0, 1, 0, 80}, 0, 0,
       Bytes{5, 0} + kHostReply, "192.168.0.1"},
      {"bound name of 255 bytes", kGreeting + kRequest, 0, 0,
       Bytes{5, 0, 5, 0, 0, 3, 255} + Bytes(255, 'b') + Bytes{0x10, 0xE1}, "target.test",
       std::string(300, 'b')},
      {"only method 2", {5, 1, 2}, 0, TLS_PROXY_NO_METHOD, {5, 0xFF}, ""},
      {"greeting version 4", {4, 1, 0}, 0, TLS_SOCKS_MALFORMED_GREETING, {5, 0xFF}, ""},
      {"no methods", {5, 0}, 0, TLS_SOCKS_MALFORMED_GREETING, {5, 0xFF}, ""},
      {"address type 4",
       kGreeting + Bytes{5, 1, 0, 4} + Bytes(18, 0),
       0,
       TLS_PROXY_ADDRESS_TYPE,
       {5, 0},
       ""},
      {"request version 4, CONNECT",
       kGreeting + Bytes{4, 1, 0, 1},
       0,
       TLS_SOCKS_MALFORMED_REQUEST,
       {5, 0},
       ""},
      {"request version 4, BIND",
       kGreeting + Bytes{4, 2, 0, 1},
       0,
       TLS_PROXY_NO_METHOD,
       {5, 0},
       ""},
      {"UDP ASSOCIATE", kGreeting + Bytes{5, 3, 0, 1}, 0, TLS_PROXY_NO_METHOD, {5, 0}, ""},
      {"a name holding a NUL",
       kGreeting + Bytes{5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80},
       0,
       TLS_SOCKS_MALFORMED_REQUEST,
       {5, 0},
       ""},
      {"connection refused", kGreeting + kRequest, TLS_PROXY_REFUSED, TLS_PROXY_REFUSED,
       Bytes{5, 0, 5, 5, 0} + Bytes(kRequest.begin() + 3, kRequest.end()), "target.test"},
      {"network unreachable", kGreeting + kRequest, TLS_PROXY_NETWORK_UNREACHABLE,
       TLS_PROXY_NETWORK_UNREACHABLE,
       Bytes{5, 0, 5, 3, 0} + Bytes(kRequest.begin() + 3, kRequest.end()), "target.test"},
      {"any other failure", kGreeting + kRequest, TLS_FAILED, TLS_FAILED,
       Bytes{5, 0, 5, 1, 0} + Bytes(kRequest.begin() + 3, kRequest.end()), "target.test"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectRecord record;
    record.answer = c.answer;
    record.boundHost = c.boundHost;
    gRecord = &record;
    renew();
    Scripted peer(c.client);
    // The callback reports through gRecord; the last argument serves the transport's read and
    // write.
    EXPECT_EQ(table_.get<TlsSocksAcceptFn>(TLS_SLOT_SOCKS_ACCEPT)(
                  connection_, connection_, MemoryTransport::read, MemoryTransport::write,
                  recordConnect, &peer.transport),
              c.status);
    EXPECT_EQ(peer.sent(), c.reply);
    // Server side once the greeting was accepted, whatever came after.
    EXPECT_EQ(connection_->serverSide, c.reply[1] == 0 ? 1u : 0u);
    // Where no call is expected, the host must still be empty, as the new record left it.
    EXPECT_EQ(record.host, c.host);
    EXPECT_EQ(record.calls, std::string(c.host).empty() ? 0 : 1);
  }
}

TEST_F(SeclinkSocksTest, ServerRequestCutShortAtEveryByteEndsWithoutCallingOut) {
  // 3 bytes of greeting and 18 of request. The last cut leaves 20, with half of the port missing.
  Bytes full = Bytes{5, 1, 0} + kRequest;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ConnectRecord record;
    gRecord = &record;
    Scripted peer(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(table_.get<TlsSocksAcceptFn>(TLS_SLOT_SOCKS_ACCEPT)(
                  connection_, connection_, MemoryTransport::read, MemoryTransport::write,
                  recordConnect, &peer.transport),
              TLS_PEER_CLOSED_TRANSPORT);
    // The callback may run after the port's second byte has arrived and no earlier, since a
    // shortened request names no complete target.
    EXPECT_EQ(record.calls, 0);
  }
}

TEST_F(SeclinkSocksTest, ReplyCodeTablesBothWays) {
  // The first row is success. Status 5 has no reply code of its own and is sent as 1, general
  // failure.
  const std::pair<TlsStatus, uint8_t> kRows[] = {
      {0, 0}, {35, 2}, {36, 3}, {37, 4}, {38, 5}, {39, 6}, {34, 7}, {23, 8}, {29, 1}, {5, 1},
  };
  for (auto [status, code] : kRows) {
    EXPECT_EQ(socksReplyCode(status), code) << status;
    // Code 1 reads back as 29, so the row for status 5 holds in one direction and is left out of
    // the way back.
    if (status != 5) {
      EXPECT_EQ(socksReplyStatus(code), status) << int(code);
    }
  }
  // 9 is the first code past the table and 255 the largest a byte can hold; both fall back to
  // general failure.
  EXPECT_EQ(socksReplyStatus(9), TLS_PROXY_GENERAL_FAILURE);
  EXPECT_EQ(socksReplyStatus(255), TLS_PROXY_GENERAL_FAILURE);
}

// --- the private methods -------------------------------------------------------------

struct PromptLog {
  struct Call {
    std::u16string title;
    std::vector<uint32_t> types;
    std::vector<std::u16string> texts;
    // Whether a type-3 item already had an answer when the callback saw it, that is, whether the
    // client had filled in the CONNECT request itself.
    bool connectPrefilled = false;
  };
  std::vector<Call> calls;
  std::vector<int32_t> answers;  // what each call returns; the last repeats
  // The second letter is 0xE9, outside ASCII, so its two bytes on the wire show that the answer is
  // sent as big-endian UTF-16. The text is 6 units long.
  std::u16string answerText = u"s\u00e9cret";
};
// The prompt callback has no reference argument, so the running test's log is found here. It must
// be set before a prompt can come.
PromptLog* gPrompt = nullptr;

// Plays the user: notes title and items, fills in the text items and returns the next scripted
// answer. A positive result is the number of items answered, 0 cancels.
int32_t logPrompt(const char16_t* title, uint32_t count, ProxyFormItem* items,
                  TlsCountedAllocator allocate) {
  PromptLog::Call call;
  call.title = title;
  for (uint32_t i = 0; i < count; ++i) {
    call.types.push_back(items[i].type);
    // Text is looked at for types up to 5 alone; the ticket items, 6 to 8, come with a binary
    // blob.
    call.texts.push_back(items[i].type <= 5 && items[i].text != nullptr ? items[i].text : u"");
    if (items[i].type == 3) call.connectPrefilled = items[i].answer != nullptr;
    // An item that already has an answer is left alone, so a form offered again gets no second
    // buffer for it.
    if (items[i].type == 2 && items[i].answer == nullptr) {
      // The size is in UTF-16 units, here 6 + 1 for the terminator, while memcpy below takes
      // bytes, 6 * 2 = 12.
      items[i].answer = allocate(static_cast<uint32_t>(gPrompt->answerText.size() + 1));
      std::memcpy(items[i].answer, gPrompt->answerText.c_str(),
                  gPrompt->answerText.size() * sizeof(char16_t));
    }
  }
  // Taken before this call is logged, so calls.size() is the number of this call, from 0. With
  // answers 1, 2 the results are 1, 2, 2 and so on. With no answers the subtraction wraps to the
  // largest size_t, and the return below tests for that before indexing.
  size_t index = std::min(gPrompt->calls.size(), gPrompt->answers.size() - 1);
  gPrompt->calls.push_back(call);
  return gPrompt->answers.empty() ? 0 : gPrompt->answers[index];
}

const uint8_t kAddressA[4] = {10, 0, 0, 1};
const uint8_t kAddressB[4] = {10, 0, 0, 2};
// A list of four-byte addresses in network order, ended by a null pointer.
const uint8_t* const kResolved[] = {kAddressA, kAddressB, nullptr};
std::string gResolvedName;
const uint8_t* const* resolveTwo(const char* host) {
  // Keeps the name so that a test can see what the resolver was asked for.
  gResolvedName = host;
  return kResolved;
}

// Adds a logging prompt and lets the private methods run without TLS, so the forms can be scripted
// byte by byte over the in-memory pipes.
class SeclinkProxyFormTest : public SeclinkSocksTest {
 protected:
  void SetUp() override {
    SeclinkSocksTest::SetUp();
    log_ = {};
    // 2 is the number of items in kForm, so by default the first prompt answers the whole form.
    log_.answers = {2};
    gPrompt = &log_;
    setPrompt(logPrompt);
    // Without this setting the client would not offer 0x80 over a plain transport, and these
    // scripts would end as a refused method.
    allowMethodsInClear(true);
  }
  void TearDown() override {
    // Cleared while log_ still exists; the base class then takes the callback out.
    gPrompt = nullptr;
    SeclinkSocksTest::TearDown();
  }
  PromptLog log_;
};

// A form with a CONNECT item and a text item, then a successful result.
const Bytes kForm = Bytes{1} + wireText(u"Log on") + Bytes{2, 3} + wireText(u"ignored") + Bytes{2} +
                    wireText(u"Password");
// A form starts with 1, this result with 0, followed by the message and a final 0 for success. The
// empty message leads to no prompt, so tests count just the calls for forms.
const Bytes kResultOk = Bytes{0} + wireText(u"") + Bytes{0};

TEST_F(SeclinkProxyFormTest, FormWithConnectAndTextItemIsAnsweredInOrder) {
  Scripted proxy(Bytes{5, 0x80} + kForm + kResultOk + kSuccess);
  ASSERT_EQ(connect(proxy), 0u) << table_.lastMessage(connection_);
  // One call for the form and none for the result behind it.
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0].title, u"Log on");
  EXPECT_EQ(log_.calls[0].types, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(log_.calls[0].texts[1], u"Password");
  EXPECT_TRUE(log_.calls[0].connectPrefilled);
  // Greeting, answers (the CONNECT request raw, padded to 20 bytes = 10 units,
  // and the answer big-endian), then the request proper.
  Bytes answers = Bytes{1, 0, 2, 3, 9} + kRequest + Bytes{2, 6} +
                  Bytes{0, 's', 0, 0xE9, 0, 'c', 0, 'r', 0, 'e', 0, 't'};
  // The first line of the answers gives 9 as the length of the CONNECT item: its 18 bytes counted
  // in units of two. The 6 before the text likewise stands for 12 bytes. The same request then
  // follows once more, outside the form.
  EXPECT_EQ(proxy.sent(), (Bytes{5, 2, 0, 0x80} + answers + kRequest));
}

TEST_F(SeclinkProxyFormTest, CallbackAskedAgainUntilTheWholeFormIsAnswered) {
  struct Case {
    const char* name;
    std::vector<int32_t> answers;
    TlsStatus status;
    size_t calls;
  };
  // The form has two items, so 2 completes it. A smaller count and the too large 7 both bring the
  // prompt up again. Of the negative values -1 means out of memory, while -5 ends the asking and
  // sends what there is.
  const Case kCases[] = {
      {"1 of 2, then 2", {1, 2}, 0, 2},
      {"1 of 2, then cancelled", {1, 0}, TLS_PROXY_PROMPT_CANCELLED, 2},
      {"cancelled", {0}, TLS_PROXY_PROMPT_CANCELLED, 1},
      {"out of memory", {-1}, TLS_OUT_OF_MEMORY, 1},
      {"another negative value goes on", {-5}, 0, 1},
      {"more than asked, then all", {7, 2}, 0, 2},
      {"never the whole form", {1}, TLS_PROXY_NO_METHOD, size_t(kMaxPromptRounds)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Needed for more than the count below: logPrompt picks its answer by the number of calls
    // logged so far.
    log_.calls.clear();
    log_.answers = c.answers;
    renew();
    Scripted proxy(Bytes{5, 0x80} + kForm + kResultOk + kSuccess);
    EXPECT_EQ(connect(proxy), c.status);
    EXPECT_EQ(log_.calls.size(), c.calls);
    if (c.status == TLS_PROXY_PROMPT_CANCELLED) {
      EXPECT_EQ(table_.lastMessage(connection_),
                "The proxy denied access to target.test port 443.\n");
    }
  }
}

// A proxy on loopback that keeps sending forms: the negotiation answers a
// bounded number of them, then fails as for a refused method.
TEST_F(SeclinkProxyFormTest, EndlessFormsEndAsARefusedMethod) {
  struct Case {
    size_t forms;
    TlsStatus status;
    size_t calls;
  };
  // The limit itself still succeeds and one form more fails. The number of prompts stays at the
  // limit in both cases, so the form beyond it is refused without being shown.
  const Case kCases[] = {
      {1, 0, 1},
      {kMaxProxyForms, 0, kMaxProxyForms},
      {kMaxProxyForms + 1, TLS_PROXY_NO_METHOD, kMaxProxyForms},
      {5000, TLS_PROXY_NO_METHOD, kMaxProxyForms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.forms);
    log_.calls.clear();
    // One answered item completes a form here, which keeps the prompts equal to the forms.
    log_.answers = {1};
    renew();
    EXPECT_EQ(socksThroughScriptedProxy(table_, connection_, endlessForms(c.forms)), c.status);
    EXPECT_EQ(log_.calls.size(), c.calls);
    if (c.status != 0) {
      EXPECT_EQ(table_.lastMessage(connection_), "Socks5 handshake failed.  (error code: 34)");
    }
  }
}

TEST_F(SeclinkProxyFormTest, ResultMessageShownOnSuccessAndFailedResultRefused) {
  // A result with a text is shown through the same prompt, with the message as title and no items.
  Scripted shown(Bytes{5, 0x80} + Bytes{0} + wireText(u"Welcome") + Bytes{0} + kSuccess);
  EXPECT_EQ(connect(shown), 0u);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0].title, u"Welcome");
  EXPECT_TRUE(log_.calls[0].types.empty());

  log_.calls.clear();
  renew();
  // The final 1 marks the result as failed. The script ends there because the client must not go
  // on to the request.
  Scripted failed(Bytes{5, 0x80} + Bytes{2} + wireText(u"Denied") + Bytes{1});
  EXPECT_EQ(connect(failed), TLS_PROXY_NO_METHOD);
  EXPECT_TRUE(log_.calls.empty());  // a failed result's message is not shown
  EXPECT_EQ(table_.lastMessage(connection_), "Socks5 handshake failed.  (error code: 34)");
}

TEST_F(SeclinkProxyFormTest, TicketFromAFormMakesTheNextConnectionOfferAndPresentIt) {
  // The forms in this test have a single item.
  log_.answers = {1};
  table_.setPeerId(connection_, 0x7F000001, 1080);
  Bytes ticket = text("TICKET-1");
  // Item type 6 brings a ticket: a four-byte length, 8, and the bytes themselves.
  Bytes form = Bytes{1} + wireText(u"T") + Bytes{1, 6} + be32(8) + ticket;
  Scripted first(Bytes{5, 0x80} + form + kResultOk + kSuccess);
  ASSERT_EQ(connect(first), 0u);
  EXPECT_EQ(ticketCount(), 1u);
  // The type-6 answer is an empty blob.
  Bytes firstSent = first.sent();
  // The first 4 bytes are the greeting 5, 2, 0, 0x80. The next 8 are the form's answer: one item
  // of type 6 with length 0.
  EXPECT_EQ(Bytes(firstSent.begin() + 4, firstSent.begin() + 12), (Bytes{1, 0, 1, 6, 0, 0, 0, 0}));

  // The next connection to the same proxy offers 0x81; selected, it opens
  // with the ticket, and a type-7 item is answered with it as well.
  Bytes present = Bytes{1} + wireText(u"T") + Bytes{1, 7} + be32(0);
  Scripted second(Bytes{5, 0x81} + present + kResultOk + kSuccess);
  ASSERT_EQ(connect(second), 0u);
  Bytes opening = Bytes{1, 0, 1, 7} + be32(8) + ticket;
  // The ticket appears twice: unasked right after the selection of 0x81, and again as the answer
  // to the type-7 item. The greeting now offers three methods.
  EXPECT_EQ(second.sent(), (Bytes{5, 3, 0, 0x80, 0x81} + opening + opening + kRequest));

  // Another peer id has no ticket: 0x81 is not offered, and refused if chosen.
  table_.setPeerId(connection_, 0x7F000001, 1081);
  Scripted other(Bytes{5, 0x81});
  // The client knows the method but did not offer it on this connection, so the selection counts
  // as no acceptable method.
  EXPECT_EQ(connect(other), TLS_PROXY_NO_METHOD);
  EXPECT_EQ(other.sent(), (Bytes{5, 2, 0, 0x80}));
}

TEST_F(SeclinkProxyFormTest, AddressTicketsByNameAreStoredForEachResolvedAddress) {
  ASSERT_EQ(
      table_.get<TlsSetHostResolverCallbackFn>(TLS_SLOT_SET_HOST_RESOLVER_CALLBACK)(resolveTwo),
      0u);
  // Item type 8 holds an address in the form of a SOCKS request and then the ticket. The port
  // bytes 0x04, 0x38 are 1080.
  Bytes item =
      Bytes{8, 5, 1, 0, 3, 10} + text("proxy.test") + Bytes{0x04, 0x38} + be32(3) + text("TKT");
  Bytes itemByAddress =
      Bytes{8, 5, 1, 0, 1, 10, 0, 0, 3} + Bytes{0x04, 0x38} + be32(2) + text("T3");
  Scripted proxy(Bytes{5, 0x80} + Bytes{1} + wireText(u"T") + Bytes{2} + item + itemByAddress +
                 kResultOk + kSuccess);
  ASSERT_EQ(connect(proxy), 0u) << table_.lastMessage(connection_);
  EXPECT_EQ(gResolvedName, "proxy.test");
  // Two resolved addresses for the name and one given directly.
  EXPECT_EQ(ticketCount(), 3u);
  // Port 1080 at 10.0.0.1 and at 10.0.0.2 hold "TKT", 10.0.0.3 holds "T3".
  struct Row {
    uint32_t address;
    std::string ticket;
  };
  for (Row row : {Row{0x0A000001, "TKT"}, Row{0x0A000002, "TKT"}, Row{0x0A000003, "T3"}}) {
    // The lookup goes by the connection's peer id, so changing the id is enough to ask for another
    // proxy's ticket.
    table_.setPeerId(connection_, row.address, 1080);
    // The copy belongs to the caller and is released with freeCountedBuffer below, after its bytes
    // were compared.
    char16_t* copy = copyTicketForPeer(backEnd().front(connection_));
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(blobBytes(copy, bytes, length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), row.ticket);
    freeCountedBuffer(copy);
  }
}

TEST_F(SeclinkProxyFormTest, HostileFormsEndCleanly) {
  struct Case {
    const char* name;
    Bytes proxy;
    TlsStatus status;
  };
  // The two oversized tickets announce more than the script contains, yet the status is a
  // malformed reply and not a closed transport: the length is judged before the content is read.
  // In the cut form, a text of 9 units is announced and one byte follows.
  const Case kCases[] = {
      {"ticket longer than the cap",
       Bytes{5, 0x80, 1} + wireText(u"T") + Bytes{1, 6} + be32(kMaxTicketBytes + 1) +
           Bytes(64, 'x'),
       TLS_PROXY_MALFORMED_REPLY},
      {"ticket of 4 GB", Bytes{5, 0x80, 1} + wireText(u"T") + Bytes{1, 7} + be32(0xFFFFFFFF),
       TLS_PROXY_MALFORMED_REPLY},
      {"form cut short", Bytes{5, 0x80, 1} + wireText(u"T") + Bytes{2, 1, 9, 0},
       TLS_PEER_CLOSED_TRANSPORT},
      {"item type 9 ends the items; the form is offered",
       Bytes{5, 0x80, 1} + wireText(u"T") + Bytes{1, 9} + kResultOk + kSuccess, 0},
      {"type-8 name without a resolver",
       Bytes{5, 0x80, 1} + wireText(u"T") + Bytes{1, 8, 5, 1, 0, 3, 1, 'p'} + kResultOk + kSuccess,
       TLS_OK},
  };
  // A negative value other than -1 accepts a form whatever its number of items, even none, as with
  // item type 9.
  log_.answers = {-2};  // goes on with whatever was read
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scripted proxy(c.proxy);
    EXPECT_EQ(connect(proxy), c.status);
  }
  // None of the scripts may leave a ticket behind, including the type-8 name that could not be
  // resolved.
  EXPECT_EQ(ticketCount(), 0u);
}

TEST_F(SeclinkSocksTest, PrivateMethodsOverPlainTransportOnlyWithTheDeviceSetting) {
  // The callback is registered for all three cases, so the setting alone decides whether 0x80 is
  // offered.
  setPrompt(logPrompt);
  PromptLog log;
  log.answers = {1};
  gPrompt = &log;
  struct Case {
    const char* name;
    int setting;  // -1 absent
    Bytes greeting;
  };
  // The absent case has to stay first: nothing in the loop removes the setting once a later case
  // has written it.
  const Case kCases[] = {
      {"setting absent", -1, {5, 1, 0}},
      {"setting 0", 0, {5, 1, 0}},
      {"setting 1", 1, {5, 2, 0, 0x80}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.setting >= 0) allowMethodsInClear(c.setting == 1);
    // The proxy selects method 0, which is offered with every setting, so the connection succeeds
    // and just the greeting differs.
    Scripted proxy(Bytes{5, 0} + kSuccess);
    EXPECT_EQ(connect(proxy), 0u);
    Bytes sent = proxy.sent();
    // Compares the start of what was sent; the request follows behind the greeting.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + c.greeting.size()), c.greeting);
  }
  // The log is a local of this test, so the pointer must not survive it.
  gPrompt = nullptr;
}

TEST_F(SeclinkSocksTest, TicketCacheKeysAndLimits) {
  uint8_t address[4] = {192, 168, 1, 20};
  TicketKey key = ticketKeyForAddress(address, 0x1234);
  EXPECT_EQ(Bytes(key.bytes, key.bytes + key.length), (Bytes{20, 1, 168, 192, 0x34, 0x12}));
  // The same as the peer id slot 16 gives the connection.
  table_.setPeerId(connection_, 0xC0A80114, 0x1234);
  // The id was given as the number 0xC0A80114, again 192.168.1.20. Both ways must lead to the same
  // six bytes, or a ticket stored by address would not be found for the connection.
  TicketKey peer = ticketKeyForPeer(backEnd().front(connection_));
  EXPECT_EQ(Bytes(peer.bytes, peer.bytes + peer.length), Bytes(key.bytes, key.bytes + 6));
  // A key of length 0 never matches, and is never stored.
  TicketKey empty{};
  // A connection without a peer id must not share tickets with others like it, so an empty key is
  // turned away on storing and on looking up.
  EXPECT_EQ(storeTicket(empty, reinterpret_cast<const uint8_t*>("x"), 1), 0u);
  EXPECT_FALSE(haveTicket(empty));
  // Replacing keeps one entry; the list never grows past its limit.
  storeTicket(key, reinterpret_cast<const uint8_t*>("a"), 1);
  storeTicket(key, reinterpret_cast<const uint8_t*>("b"), 1);
  EXPECT_EQ(ticketCount(), 1u);
  // Ten more than fit. The counter is spread over three address bytes so that the keys differ: 300
  // gives 10.0.1.44.
  for (uint32_t i = 0; i < kMaxTickets + 10; ++i) {
    uint8_t other[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    storeTicketForAddress(other, 1, reinterpret_cast<const uint8_t*>("t"), 1);
  }
  // The entry stored for `key` above counts towards the limit too, so it is the first to make
  // room.
  EXPECT_EQ(ticketCount(), kMaxTickets);
  EXPECT_FALSE(haveTicket(key));  // the oldest went first
}

}  // namespace
}  // namespace seclinktest
