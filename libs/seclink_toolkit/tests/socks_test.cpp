// Where this build's SOCKS5 client differs from the system-provider build's:
// every failure reports "proxy denied" with the host and port, slot 6 before
// initialisation, and tickets only for a connection with a peer id. The
// negotiation runs against a scripted proxy fed one byte at a time.
#include "socks.h"
#include "socks_script.h"
#include "support.h"

namespace seclinktktest {
namespace {

using seclinktest::be32;
using seclinktest::Bytes;
using seclinktest::kRequest;
using seclinktest::kSuccess;
using seclinktest::Scripted;
using seclinktest::text;
using seclinktest::wireText;
using seclinktest::operator+;

const Bytes kResultOk = Bytes{0} + wireText(u"") + Bytes{0};
const char kDenied[] = "The proxy denied access to target.test port 443.";

// Answers every form: the number of items as answered.
int32_t answerAll(const char16_t*, uint32_t count, ProxyFormItem*, TlsCountedAllocator) {
  return static_cast<int32_t>(count);
}

int gPromptCalls = 0;
int32_t countAndAnswerAll(const char16_t*, uint32_t count, ProxyFormItem*, TlsCountedAllocator) {
  ++gPromptCalls;
  return static_cast<int32_t>(count);
}

class ToolkitSocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seclink::clearTickets();
    ASSERT_EQ(table_.initialise(), 0u);
    // A policy gives the connection its toolkit context, which slot 6 wants.
    policy_ = table_.createPolicy();
    connection_ = table_.createConnection();
    ASSERT_EQ(table_.applyPolicy(connection_, policy_), 0u);
  }
  void TearDown() override {
    table_.get<TlsSetProxyPromptCallbackFn>(TLS_SLOT_SET_PROXY_PROMPT_CALLBACK)(nullptr);
    table_.initialise();
    table_.destroyConnection(connection_);
    table_.destroyPolicy(policy_);
    table_.uninitialise();
    seclink::clearTickets();
  }
  TlsStatus connect(Scripted& proxy) {
    return proxy.socksConnect(table_, connection_, "target.test", 443);
  }
  ce::testing::TempDevice device_;
  Table table_;
  TlsPolicy* policy_ = nullptr;
  TlsConnection* connection_ = nullptr;
};

TEST_F(ToolkitSocksTest, WithoutAPromptTheGreetingOffersNoAuthenticationOnly) {
  Scripted proxy(Bytes{5, 0} + kSuccess);
  EXPECT_EQ(connect(proxy), 0u);
  EXPECT_EQ(proxy.sent(), (Bytes{5, 1, 0} + kRequest));
  EXPECT_TRUE(proxy.unread().empty());
  EXPECT_NE(connection_->flags & seclink::toolkit::kFlagCompleted, 0u);
}

// Whatever went wrong, the one message names the host and port.
TEST_F(ToolkitSocksTest, EveryFailureReportsProxyDenied) {
  struct Case {
    const char* name;
    Bytes proxy;
    TlsStatus status;
  };
  const Case cases[] = {
      {"reply code 5, refused", Bytes{5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, TLS_PROXY_REFUSED},
      {"reply code 3, network unreachable", Bytes{5, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
       TLS_PROXY_NETWORK_UNREACHABLE},
      {"reply code 7, command not supported", Bytes{5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
       TLS_PROXY_NO_METHOD},
      {"another version", Bytes{4, 0}, TLS_PROXY_VERSION},
      {"no acceptable method", Bytes{5, 0xFF}, TLS_PROXY_NO_METHOD},
      {"a method that was not offered", Bytes{5, 0x80}, TLS_PROXY_NO_METHOD},
      {"closed after the greeting", Bytes{}, TLS_PEER_CLOSED_TRANSPORT},
      {"closed in the bound address", Bytes{5, 0, 5, 0, 0, 1, 127}, TLS_PEER_CLOSED_TRANSPORT},
  };
  for (const Case& c : cases) {
    Scripted proxy(c.proxy);
    EXPECT_EQ(connect(proxy), c.status) << c.name;
    EXPECT_EQ(table_.lastMessage(connection_), kDenied) << c.name;
    EXPECT_STREQ(table_.argument(connection_, 1), "target.test") << c.name;
    EXPECT_STREQ(table_.argument(connection_, 2), "443") << c.name;
  }
}

// A proxy on loopback that answers a byte at a time, 200 ms apart, over a
// transport that answers "nothing yet" at once: the client waits with
// growing pauses instead of asking again and again.
TEST_F(ToolkitSocksTest, ClientWaitsOutAProxyThatDripsItsAnswer) {
  seclinktest::DripOutcome outcome = seclinktest::socksThroughDrippingProxy(table_, connection_);
  EXPECT_EQ(outcome.status, 0u) << table_.lastMessage(connection_);
  EXPECT_LE(outcome.reads, seclinktest::dripReadBound(seclinktest::kSocksDripped));
}

// A connection that never got a policy has no toolkit context: slot 6
// answers as for a missing connection and sends nothing.
TEST_F(ToolkitSocksTest, WithoutAToolkitContextSlot6AnswersFifteen) {
  TlsConnection* bare = table_.createConnection();
  Scripted proxy(Bytes{5, 0} + kSuccess);
  EXPECT_EQ(proxy.socksConnect(table_, bare, "target.test", 443), TLS_TK_NO_CONNECTION);
  EXPECT_TRUE(proxy.sent().empty());
  table_.destroyConnection(bare);
}

TEST_F(ToolkitSocksTest, BeforeInitialisationSlot6AnswersEightWithItsMessage) {
  ASSERT_EQ(table_.uninitialise(), 0u);
  Scripted proxy(Bytes{5, 0} + kSuccess);
  EXPECT_EQ(connect(proxy), 8u);
  EXPECT_TRUE(proxy.sent().empty());
  EXPECT_EQ(table_.lastMessage(connection_), kDenied);
}

// A proxy on loopback that keeps sending forms: the negotiation answers a
// bounded number of them, then fails as for a refused method.
TEST_F(ToolkitSocksTest, EndlessFormsEndAsARefusedMethod) {
  seclinktest::allowProxyMethodsInClear(true);
  ASSERT_EQ(table_.get<TlsSetProxyPromptCallbackFn>(TLS_SLOT_SET_PROXY_PROMPT_CALLBACK)(
                countAndAnswerAll),
            0u);
  struct Case {
    size_t forms;
    TlsStatus status;
    int calls;
  };
  const int bound = static_cast<int>(seclink::kMaxProxyForms);
  const Case kCases[] = {
      {seclink::kMaxProxyForms, 0, bound},
      {seclink::kMaxProxyForms + 1, TLS_PROXY_NO_METHOD, bound},
      {5000, TLS_PROXY_NO_METHOD, bound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.forms);
    gPromptCalls = 0;
    EXPECT_EQ(seclinktest::socksThroughScriptedProxy(table_, connection_,
                                                     seclinktest::endlessForms(c.forms)),
              c.status);
    EXPECT_EQ(gPromptCalls, c.calls);
    if (c.status != 0) {
      EXPECT_EQ(table_.lastMessage(connection_), kDenied);
    }
  }
}

// Tickets are kept by the peer id: a connection without one neither offers
// the ticket method nor keeps a ticket a proxy hands it.
TEST_F(ToolkitSocksTest, TicketsOnlyForAConnectionWithAPeerId) {
  seclinktest::allowProxyMethodsInClear(true);
  ASSERT_EQ(table_.get<TlsSetProxyPromptCallbackFn>(TLS_SLOT_SET_PROXY_PROMPT_CALLBACK)(answerAll),
            0u);
  Bytes ticket = text("TICKET-1");
  Bytes form = Bytes{1} + wireText(u"T") + Bytes{1, 6} + be32(8) + ticket;
  Scripted anonymous(Bytes{5, 0x80} + form + kResultOk + kSuccess);
  ASSERT_EQ(connect(anonymous), 0u) << table_.lastMessage(connection_);
  Bytes greeting = anonymous.sent();
  EXPECT_EQ(Bytes(greeting.begin(), greeting.begin() + 4), (Bytes{5, 2, 0, 0x80}));
  EXPECT_EQ(seclink::ticketCount(), 0u);

  ASSERT_EQ(table_.setPeerId(connection_, 0x7F000001, 1080), 0u);
  Scripted named(Bytes{5, 0x80} + form + kResultOk + kSuccess);
  ASSERT_EQ(connect(named), 0u) << table_.lastMessage(connection_);
  EXPECT_EQ(seclink::ticketCount(), 1u);
  Scripted again(Bytes{5, 0});
  connect(again);
  greeting = again.sent();
  EXPECT_EQ(Bytes(greeting.begin(), greeting.begin() + 5), (Bytes{5, 3, 0, 0x80, 0x81}));
}

}  // namespace
}  // namespace seclinktktest
