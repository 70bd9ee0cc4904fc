// The toolkit build against openssl s_server on loopback: certificates it
// accepts and refuses with this build's statuses and messages, the session
// store, and records both ways.
#include "support.h"

#include <ce/security.h>

#include <map>
#include <memory>
#include <thread>

namespace seclinktktest {
namespace {

class ToolkitPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
    ASSERT_EQ(table_.initialise(), 0u);
  }
  void TearDown() override {
    if (connection_ != nullptr) table_.destroyConnection(connection_);
    table_.uninitialise();
  }

  std::unique_ptr<testca::PeerProcess> startServer(
      const std::string& name, const testca::Identity& leaf,
      const std::vector<const testca::Identity*>& chain = {},
      const std::vector<std::string>& options = {}) {
    return seclinktest::startServer(
        seclinktest::writeServerFiles(device_.folder() / "peers", name, leaf, chain), options);
  }

  // A policy trusting `anchors` (the test root by default), expecting `name`.
  TlsPolicy* policy(const char* name, std::vector<const testca::Identity*> anchors = {}) {
    if (anchors.empty()) anchors.push_back(&root_);
    TlsPolicy* created = table_.createPolicy();
    std::vector<std::vector<uint8_t>> sources;
    for (const testca::Identity* anchor : anchors)
      sources.push_back(inlineSource(anchor->certificateDer()));
    std::vector<const void*> list;
    for (const auto& source : sources) list.push_back(source.data());
    table_.loadTrusted(created, list);
    if (name != nullptr) table_.setServerNameCheck(created, nullptr, name);
    return created;
  }

  using Result = HandshakeResult;
  Result connect(uint16_t port, TlsPolicy* with, bool peerId = true) {
    return seclinktest::handshakeOverLoopback(table_, connection_, transport_, port, with, peerId);
  }
  bool echo(const std::string& line) {
    return seclinktest::echoReversed(table_, connection_, *transport_, line);
  }
  // Each chain against s_server, expecting the verdict openssl verify gives
  // it; a refusal is this build's 49.
  void expectJudgedAsOpensslVerifyJudgesThem(
      const std::vector<seclinktest::NameConstraintChain>& chains) {
    seclinktest::expectNamesJudgedAsOpensslDoes(
        chains, root_, device_.folder() / "peers",
        [](seclinktest::NameVerdict) { return TLS_TK_CERTIFICATE_REFUSED; },
        [&](const std::string& host, uint16_t port) {
          TlsPolicy* trusting = policy(host.c_str());
          Result result = connect(port, trusting);
          table_.destroyPolicy(trusting);
          return result;
        });
  }

  ce::testing::TempDevice device_;
  Table table_;
  testca::Identity root_;
  TlsConnection* connection_ = nullptr;
  std::unique_ptr<SocketTransport> transport_;
};

TEST_F(ToolkitPeerTest, ValidServersConnectAndEcho) {
  for (const seclinktest::ValidServer& c : seclinktest::validServers()) {
    auto server = startServer("valid", seclinktest::issueValidServer(root_, c), {}, c.options);
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* trusting = policy("server.test");
    Result result = connect(server->port(), trusting);
    EXPECT_EQ(result.status, 0u) << c.name << ": " << result.message;
    // The checks that led to the success left no message behind.
    EXPECT_EQ(table_.lastMessage(connection_), "") << c.name;
    seclinktest::expectEstablished(table_, connection_, *transport_, c, *server);
    EXPECT_EQ(table_.get<TlsTkCloseFn>(TLS_SLOT_CLOSE)(connection_), 0u);
    table_.destroyPolicy(trusting);
  }
}

TEST_F(ToolkitPeerTest, RefusedServersGiveThisBuildsStatusesAndMessages) {
  auto other = testca::makeSelfSigned(testca::rootTemplate("Other Root"));
  using seclinktest::validBetween;
  testca::CertTemplate expired = validBetween(testca::serverTemplate("server.test"), -3, -1);
  testca::CertTemplate future = validBetween(testca::serverTemplate("server.test"), 1, 2);
  testca::CertTemplate weak = testca::serverTemplate("server.test");
  weak.key = testca::KeyType::Rsa1024;
  testca::CertTemplate nulName = testca::serverTemplate("server.test");
  nulName.commonName = std::string("server.test\0.attacker.example", 30);
  nulName.dnsNames.clear();
  auto expiredCa =
      testca::issue(root_, validBetween(testca::intermediateTemplate("Expired CA"), -3, -1));
  struct Case {
    const char* name;
    testca::Identity leaf;
    std::vector<const testca::Identity*> chain;
    const char* expectedName;
    TlsStatus status;
    std::string message;  // its beginning
  };
  const std::vector<Case> cases = {
      {"wrong name",
       testca::issue(root_, testca::serverTemplate("server.test")),
       {},
       "other.test",
       TLS_TK_CERTIFICATE_REFUSED,
       "The server sent a security certificate identifying \"server.test\", the SSL connection was "
       "to \"other.test\"."},
      {"no expected name",
       testca::issue(root_, testca::serverTemplate("server.test")),
       {},
       nullptr,
       TLS_TK_CERTIFICATE_REFUSED,
       "The server sent a security certificate identifying \"server.test\", the SSL connection was "
       "to \"\"."},
      {"expired",
       testca::issue(root_, expired),
       {},
       "server.test",
       TLS_TK_EXPIRED,
       "The server sent an expired security certificate.  The certificate \"server.test\" is valid "
       "from "},
      {"not yet valid",
       testca::issue(root_, future),
       {},
       "server.test",
       TLS_TK_NOT_YET_VALID,
       "The server sent a security certificate that is not yet valid.  The certificate "
       "\"server.test\" is valid from "},
      {"self-signed",
       testca::makeSelfSigned(testca::serverTemplate("server.test")),
       {},
       "server.test",
       TLS_TK_UNTRUSTED,
       "You have not chosen to trust \"server.test\", the issuer of the server's security "
       "certificate."},
      {"wrong CA",
       testca::issue(other, testca::serverTemplate("server.test")),
       {},
       "server.test",
       TLS_TK_UNTRUSTED,
       "You have not chosen to trust \"Other Root\", the issuer of the server's security "
       "certificate."},
      {"weak key",
       testca::issue(root_, weak),
       {},
       "server.test",
       TLS_TK_CERTIFICATE_REFUSED,
       "The security certificate \"server.test\" is not suitable for use in SSL connections "
       "(public "
       "key length 1024 is too short)."},
      {"expired intermediate",
       testca::issue(expiredCa, testca::serverTemplate("server.test")),
       {&expiredCa},
       "server.test",
       TLS_TK_EXPIRED,
       "The server sent an expired security certificate.  The certificate \"Expired CA\" is valid "
       "from "},
      {"embedded NUL in the common name",
       testca::issue(root_, nulName),
       {},
       "server.test",
       TLS_TK_CERTIFICATE_REFUSED,
       "The server sent an invalid security certificate."},
  };
  for (const Case& c : cases) {
    auto server = startServer("refused", c.leaf, c.chain, {"-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(server->started()) << c.name << ": " << server->output();
    TlsPolicy* trusting = policy(c.expectedName);
    Result result = connect(server->port(), trusting);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << c.name;
    // A refused handshake keeps no session for the peer.
    EXPECT_EQ(seclink::toolkit::sessionCount(), 0u) << c.name;
    table_.destroyPolicy(trusting);
  }
}

TEST_F(ToolkitPeerTest, TrustedServerCertificateNeedsNoIssuerAndARootMidListMoves) {
  testca::Identity selfSigned = testca::makeSelfSigned(testca::serverTemplate("server.test"));
  auto server = startServer("anchor", selfSigned);
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* trusting = policy("server.test", {&selfSigned});
  Result result = connect(server->port(), trusting);
  EXPECT_EQ(result.status, 0u) << result.message;
  EXPECT_TRUE(echo("anchored"));
  table_.destroyPolicy(trusting);

  // The root sent between the leaf and its intermediate.
  auto intermediate = testca::issue(root_, testca::intermediateTemplate("Sent CA"));
  auto leaf = testca::issue(intermediate, testca::serverTemplate("server.test"));
  auto mixed = startServer("mixed", leaf, {&root_, &intermediate});
  ASSERT_TRUE(mixed->started()) << mixed->output();
  trusting = policy("server.test");
  result = connect(mixed->port(), trusting);
  EXPECT_EQ(result.status, 0u) << result.message;
  table_.destroyPolicy(trusting);
}

TEST_F(ToolkitPeerTest, OldProtocolsAndSsl3AreRefused) {
  auto leaf = testca::issue(root_, testca::serverTemplate("server.test"));
  auto old =
      startServer("old", leaf, {}, {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"});
  ASSERT_TRUE(old->started()) << old->output();
  TlsPolicy* trusting = policy("server.test");
  Result result = connect(old->port(), trusting);
  EXPECT_EQ(result.status, TLS_TK_FATAL_ALERT) << result.message;
  EXPECT_EQ(result.message,
            "Attempted to connect using the (SSLV3|TLSV1) protocol(s).  The server rejected the "
            "connection.");
  table_.destroyPolicy(trusting);

  // The device's legacy setting lets TLS 1.0 through.
  ce::security::setLegacyProtocols(true);
  auto legacy =
      startServer("legacy", leaf, {}, {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"});
  ASSERT_TRUE(legacy->started()) << legacy->output();
  trusting = policy("server.test");
  result = connect(legacy->port(), trusting);
  EXPECT_EQ(result.status, 0u) << result.message;
  EXPECT_TRUE(echo("old but allowed"));
  table_.destroyPolicy(trusting);
  ce::security::setLegacyProtocols(false);

  // SSL 3.0 alone builds no context.
  trusting = policy("server.test");
  ASSERT_EQ(table_.get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(trusting, 1, 0), 0u);
  TlsConnection* connection = table_.createConnection();
  EXPECT_EQ(table_.applyPolicy(connection, trusting), TLS_TK_NOT_INITIALISED);
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection, SocketTransport::read,
                                                           SocketTransport::write, nullptr),
            TLS_TK_NO_CONNECTION);
  table_.destroyConnection(connection);
  table_.destroyPolicy(trusting);
}

// A mesh of certificates cross-signed by two keys, none trusted: every path
// is a dead end. Sent within the bound of 10 it is searched and refused
// promptly (the search is bounded); sent beyond it, refused before any search.
TEST_F(ToolkitPeerTest, CrossSignedMeshIsRefusedPromptly) {
  struct Case {
    const char* name;
    int pairs;
    TlsStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"nine certificates", 4, TLS_TK_UNTRUSTED, "You have not chosen to trust \""},
      {"eleven certificates", 5, TLS_TK_CERTIFICATE_REFUSED,
       "The security certificate \"server.test\" is not suitable for use in SSL connections "
       "(Certificate chain exceeds 10 certificates)."},
  };
  for (const Case& c : cases) {
    seclinktest::Mesh mesh = seclinktest::makeMesh(c.pairs, testca::serverTemplate("server.test"));
    auto server = startServer("mesh", mesh.leaf, mesh.sent());
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* trusting = policy("server.test");
    Result result = connect(server->port(), trusting);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << c.name;
    table_.destroyPolicy(trusting);
  }
}

// Paths that meet dead ends before the trusted one: the server's
// certificates in any order that holds a trusted path are accepted, and the
// dead ends met on the way leave no message behind.
TEST_F(ToolkitPeerTest, DeadEndsMetOnTheWayToATrustedPathLeaveNoMessage) {
  seclinktest::SharedKeyIntermediates shared = seclinktest::makeSharedKeyIntermediates(root_);
  seclinktest::Mesh even = seclinktest::makeMesh(4, testca::serverTemplate("server.test"));
  seclinktest::Mesh odd = seclinktest::makeMesh(4, testca::serverTemplate("server.test"));
  odd.certificates.push_back(
      testca::crossSign(odd.rootA, odd.rootB, testca::intermediateTemplate("Mesh B")));
  struct Case {
    const char* name;
    const testca::Identity* leaf;
    std::vector<const testca::Identity*> sent;
    const testca::Identity* anchor;
  };
  const Case cases[] = {
      {"shared key, trusted path first",
       &shared.leaf,
       {&shared.trustedPath, &shared.deadEnd, &shared.untrustedRoot},
       &root_},
      {"shared key, dead end first",
       &shared.leaf,
       {&shared.deadEnd, &shared.untrustedRoot, &shared.trustedPath},
       &root_},
      {"mesh of 4 and 4, root B trusted", &even.leaf, even.sent(), &even.rootB},
      {"mesh of 4 and 5, root B trusted", &odd.leaf, odd.sent(), &odd.rootB},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + ", " + c.name);
      auto server = startServer("dead-ends", *c.leaf, c.sent, {version});
      ASSERT_TRUE(server->started()) << server->output();
      TlsPolicy* trusting = policy("server.test", {c.anchor});
      Result result = connect(server->port(), trusting);
      EXPECT_EQ(result.status, 0u) << result.message;
      EXPECT_EQ(table_.lastMessage(connection_), "");
      EXPECT_EQ(table_.argument(connection_, 1), nullptr);
      EXPECT_TRUE(echo("past the dead ends"));
      table_.destroyPolicy(trusting);
    }
  }
}

// An authority whose key is too short is refused as unsuitable, naming its
// key length, wherever it stands in the path; a path around it is taken.
TEST_F(ToolkitPeerTest, AuthoritiesWithShortKeysAreUnsuitable) {
  testca::CertTemplate weakShape = testca::intermediateTemplate("Weak CA");
  weakShape.key = testca::KeyType::Rsa1024;
  auto weak = testca::issue(root_, weakShape);
  testca::CertTemplate weakRootShape = testca::rootTemplate("Weak Root");
  weakRootShape.key = testca::KeyType::Rsa1024;
  auto weakRoot = testca::makeSelfSigned(weakRootShape);
  auto strong = testca::issue(root_, testca::intermediateTemplate("Weak CA"));
  struct Case {
    const char* name;
    testca::Identity leaf;
    std::vector<const testca::Identity*> sent;
    const testca::Identity* anchor;
    TlsStatus status;
    std::string message;
    const char* length;  // the second argument
  };
  const std::vector<Case> cases = {
      {"1024-bit RSA intermediate under the trusted root",
       testca::issue(weak, testca::serverTemplate("server.test")),
       {&weak},
       &root_,
       TLS_TK_CERTIFICATE_REFUSED,
       "The security certificate \"Weak CA\" is not suitable for use in SSL connections (public "
       "key length 1024 is too short).",
       "1024"},
      {"1024-bit RSA trusted root",
       testca::issue(weakRoot, testca::serverTemplate("server.test")),
       {},
       &weakRoot,
       TLS_TK_CERTIFICATE_REFUSED,
       "The security certificate \"Weak Root\" is not suitable for use in SSL connections "
       "(public key length 1024 is too short).",
       "1024"},
      {"the short key sent first, a strong issuer of the same name after it",
       testca::issue(strong, testca::serverTemplate("server.test")),
       {&weak, &strong},
       &root_,
       0,
       "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer("weak", c.leaf, c.sent, {"-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* trusting = policy("server.test", {c.anchor});
    Result result = connect(server->port(), trusting);
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_EQ(table_.lastMessage(connection_), c.message);
    const char* length = table_.argument(connection_, 2);
    EXPECT_EQ(length != nullptr ? std::string(length) : "(none)",
              c.length != nullptr ? c.length : "(none)");
    EXPECT_EQ(seclink::toolkit::sessionCount(), 0u);
    table_.destroyPolicy(trusting);
  }
}

// A second policy applied to a connection replaces the first one's trust.
TEST_F(ToolkitPeerTest, ASecondPolicyReplacesTheTrustOfTheFirst) {
  auto other = testca::makeSelfSigned(testca::rootTemplate("Other Root"));
  auto server =
      startServer("replaced", testca::issue(root_, testca::serverTemplate("server.test")));
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* first = policy("server.test");
  TlsPolicy* second = policy("server.test", {&other});
  transport_ = std::make_unique<SocketTransport>();
  transport_->socket = testca::Socket::connectLoopback(server->port());
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, first), 0u);
  ASSERT_EQ(table_.applyPolicy(connection_, second), 0u);
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
                connection_, SocketTransport::read, SocketTransport::write, transport_.get()),
            TLS_TK_UNTRUSTED);
  table_.destroyPolicy(first);
  table_.destroyPolicy(second);
}

struct NameCheck {
  TlsStatus answer = 0;
  int calls = 0;
  std::string commonName, expected;
};
NameCheck* gCheck = nullptr;

TlsStatus recordingNameCheck(const char* commonName, const char* expected) {
  ++gCheck->calls;
  gCheck->commonName = commonName;
  gCheck->expected = expected != nullptr ? expected : "(none)";
  return gCheck->answer;
}

// A trusted certificate whose subjectAltName hides a second name behind a
// NUL, or cannot be decoded (the name check must not fall back to the
// common name), is refused before any name check: the callback never runs.
TEST_F(ToolkitPeerTest, UnsoundAltNamesAreRefusedBeforeTheNameCheck) {
  testca::CertTemplate hidden = testca::serverTemplate("server.test");
  hidden.dnsNames = {std::string("server.test\0.attacker.example", 30)};
  testca::CertTemplate undecodable = testca::serverTemplate("server.test");
  undecodable.dnsNames.clear();
  undecodable.rawExtensions = {{"2.5.29.17", {0x05, 0x00}}};  // a NULL, not a name list
  struct Case {
    const char* name;
    const testca::CertTemplate* shape;
    bool withCallback;
  };
  const Case cases[] = {
      {"NUL in a DNS name, name-check callback", &hidden, true},
      {"NUL in a DNS name, expected name", &hidden, false},
      {"undecodable subjectAltName, name-check callback", &undecodable, true},
      {"undecodable subjectAltName, expected name", &undecodable, false},
  };
  for (const Case& c : cases) {
    auto server = startServer("altname", testca::issue(root_, *c.shape));
    ASSERT_TRUE(server->started()) << c.name << ": " << server->output();
    NameCheck accepting;
    gCheck = &accepting;
    TlsPolicy* trusting = policy(c.withCallback ? nullptr : "server.test");
    if (c.withCallback) table_.setServerNameCheck(trusting, recordingNameCheck, "server.test");
    Result result = connect(server->port(), trusting);
    EXPECT_EQ(result.status, TLS_TK_CERTIFICATE_REFUSED) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.rfind("The server sent an invalid security certificate.", 0), 0u)
        << c.name << ": " << result.message;
    EXPECT_EQ(accepting.calls, 0) << c.name;
    gCheck = nullptr;
    table_.destroyPolicy(trusting);
  }
}

// A server whose Certificate message holds bytes that are no certificate is
// refused with the message of an invalid certificate.
TEST_F(ToolkitPeerTest, UnparsableCertificateIsRefusedWithItsMessage) {
  const std::vector<uint8_t> notACertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> certificates;
  };
  const Case cases[] = {
      {"alone", {notACertificate}},
      {"behind a good one",
       {testca::issue(root_, testca::serverTemplate("server.test")).certificateDer(),
        notACertificate}},
  };
  for (const Case& c : cases) {
    seclinktest::DrippingPeer server([&](const std::vector<uint8_t>& hello) {
      return seclinktest::serverFlight(hello, c.certificates);
    });
    TlsPolicy* trusting = policy("server.test");
    Result result = connect(server.port(), trusting);
    EXPECT_EQ(result.status, TLS_TK_CERTIFICATE_REFUSED) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.rfind("The server sent an invalid security certificate.", 0), 0u)
        << c.name << ": " << result.message;
    transport_.reset();  // the server holds its end until the client closes
    table_.destroyPolicy(trusting);
  }
}

// The extension rules both builds share, against s_server: each server
// certificate is accepted, or refused with the reason naming it.
TEST_F(ToolkitPeerTest, ExtensionRulesBothBuildsShare) {
  const std::string unsuitable =
      "The security certificate \"server.test\" is not suitable for use in SSL connections (";
  const std::map<uint32_t, std::string> reasons = {
      {34, unsuitable + "Unsuitable Enhanced Key Usage field)."},
      {35, unsuitable + "Unsuitable Key Usage field)."},
      {42, unsuitable + "Unrecognised critical extension \"2.5.29.17\")."},
  };
  for (const seclinktest::ExtensionRule& rule : seclinktest::extensionRules()) {
    auto server = startServer("rules", testca::issue(root_, rule.leaf), {}, rule.serverOptions);
    ASSERT_TRUE(server->started()) << rule.name << ": " << server->output();
    TlsPolicy* trusting = policy("server.test");
    Result result = connect(server->port(), trusting);
    if (rule.message == 0) {
      EXPECT_EQ(result.status, 0u) << rule.name << ": " << result.message;
    } else {
      EXPECT_EQ(result.status, TLS_TK_CERTIFICATE_REFUSED) << rule.name << ": " << result.message;
      EXPECT_EQ(result.message, reasons.at(rule.message)) << rule.name;
    }
    table_.destroyPolicy(trusting);
  }
}

// The same faults of a server's one trusted path as the system-provider
// build's, sent in order and with a dead end first, over TLS 1.2 and 1.3:
// each is told alike in both orders, and no path a name constraint forbids
// is accepted. This build checks no revocation, so a revoked leaf is not a
// fault here.
TEST_F(ToolkitPeerTest, APathIsJudgedAlikeInEitherOrder) {
  using seclinktest::PathFault;
  const std::string unsuitable =
      "The security certificate \"Shared CA\" is not suitable for use in SSL connections (";
  const std::string outsideItsNames =
      "The security certificate \"server.test\" could not be validated. (SSL provider code: "
      "1117)";
  const std::map<PathFault, seclinktest::PathVerdict> verdicts = {
      {PathFault::ExpiredIntermediate,
       {TLS_TK_EXPIRED,
        "The server sent an expired security certificate.  The certificate \"Shared CA\" is "
        "valid from "}},
      {PathFault::IntermediateNotYetValid,
       {TLS_TK_NOT_YET_VALID,
        "The server sent a security certificate that is not yet valid.  The certificate "
        "\"Shared CA\" is valid from "}},
      {PathFault::WrongName,
       {TLS_TK_CERTIFICATE_REFUSED,
        "The server sent a security certificate identifying \"server.test\", the SSL connection "
        "was to \"other.test\"."}},
      {PathFault::ShortKeyIntermediate,
       {TLS_TK_CERTIFICATE_REFUSED, unsuitable + "public key length 1024 is too short)."}},
      {PathFault::NoBasicConstraints,
       {TLS_TK_CERTIFICATE_REFUSED, unsuitable + "Unsuitable Basic constraints field)."}},
      {PathFault::PathLengthExceeded,
       {TLS_TK_CERTIFICATE_REFUSED,
        "The security certificate \"Limited CA\" is not suitable for use in SSL connections "
        "(Path length field limits chain length to 1 certificates)."}},
      {PathFault::OutsidePermittedNames, {TLS_TK_CERTIFICATE_REFUSED, outsideItsNames}},
      {PathFault::InsideExcludedNames, {TLS_TK_CERTIFICATE_REFUSED, outsideItsNames}},
      // This build takes an issuer by its name and signature; the key id
      // the server's certificate names is no part of its rules.
      {PathFault::ForeignAuthorityKeyId, {0, ""}},
      {PathFault::ForeignAuthorityKeyIdUnderNameConstraints,
       {TLS_TK_CERTIFICATE_REFUSED, outsideItsNames}},
  };
  seclinktest::expectEitherOrderJudgedAlike(
      seclinktest::faultyPaths(root_), device_.folder() / "peers", verdicts,
      [&](const seclinktest::FaultyPath& path, uint16_t port) {
        TlsPolicy* trusting = policy(path.expectedName);
        Result result = connect(port, trusting);
        table_.destroyPolicy(trusting);
        return result;
      });
}

// Chains through an authority with name constraints get the verdict openssl
// verify gives them for the same host; a refusal is this build's 49.
TEST_F(ToolkitPeerTest, NameConstraintsJudgedAsOpensslVerifyJudgesThem) {
  expectJudgedAsOpensslVerifyJudgesThem(seclinktest::nameConstraintChains(root_));
}

// Alternative names and name constraints cut short at every byte, on the
// server's certificate (where no authority's constraints read them) or its
// authority's: refused, as openssl verify does.
TEST_F(ToolkitPeerTest, ExtensionsCutShortJudgedAsOpensslVerifyJudgesThem) {
  expectJudgedAsOpensslVerifyJudgesThem(seclinktest::cutExtensionChains(root_));
}

// A fatal alert from the server, after a valid first flight or in place of
// its last record, ends the handshake at once with the alert's status (a
// client that waited would see the man in the middle close 20 s later).
TEST_F(ToolkitPeerTest, AFatalAlertFromTheServerEndsTheHandshake) {
  auto server = startServer("alerted", testca::issue(root_, testca::serverTemplate("server.test")),
                            {}, {"-tls1_2"});
  ASSERT_TRUE(server->started()) << server->output();
  for (bool inPlaceOfServerHelloDone : {false, true}) {
    SCOPED_TRACE(inPlaceOfServerHelloDone ? "in place of ServerHelloDone" : "after the flight");
    seclinktest::AlertingMiddle middle(server->port(), 48, inPlaceOfServerHelloDone);
    TlsPolicy* trusting = policy("server.test");
    Result result = connect(middle.port(), trusting);
    EXPECT_EQ(result.status, TLS_TK_FATAL_ALERT) << result.message;
    transport_.reset();  // the middle holds its end until the client closes
    table_.destroyPolicy(trusting);
  }
}

// Sessions resume only under the same name check: a connection that
// expects another name, or checks by callback, runs its own check.
TEST_F(ToolkitPeerTest, SessionsResumeButNeverSkipTheNameCheck) {
  auto server = startServer("cached", testca::issue(root_, testca::serverTemplate("server.test")),
                            {}, {"-tls1_2"});
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* named = policy("server.test");
  ASSERT_EQ(connect(server->port(), named).status, 0u);
  ASSERT_TRUE(echo("first"));
  EXPECT_EQ(seclink::toolkit::sessionCount(), 1u);
  ASSERT_EQ(connect(server->port(), named).status, 0u);
  EXPECT_TRUE(echo("second"));
  EXPECT_EQ(seclink::toolkit::sessionCount(), 1u) << "the resumed session replaced its own entry";

  TlsPolicy* otherName = policy("other.test");
  Result result = connect(server->port(), otherName);
  EXPECT_EQ(result.status, TLS_TK_CERTIFICATE_REFUSED) << result.message;

  NameCheck refusing;
  refusing.answer = 33;
  gCheck = &refusing;
  TlsPolicy* checked = policy("server.test");
  table_.setServerNameCheck(checked, recordingNameCheck, "expected.by.callback");
  result = connect(server->port(), checked);
  EXPECT_EQ(result.status, TLS_TK_CERTIFICATE_REFUSED);
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_EQ(refusing.commonName, "server.test");
  EXPECT_EQ(refusing.expected, "expected.by.callback");

  // Without a peer id nothing is kept.
  seclink::toolkit::freeSessions();
  ASSERT_EQ(connect(server->port(), named, false).status, 0u);
  EXPECT_TRUE(echo("anonymous"));
  EXPECT_EQ(seclink::toolkit::sessionCount(), 0u);
  for (TlsPolicy* p : {named, otherName, checked}) table_.destroyPolicy(p);
}

// A session is resumed only by a connection that would accept the server's
// certificate itself: one that trusts another root, with the same peer id
// and name, runs the whole check and is refused.
TEST_F(ToolkitPeerTest, SessionsResumeOnlyUnderTheSameTrust) {
  auto other = testca::makeSelfSigned(testca::rootTemplate("Other Root"));
  auto leaf = testca::issue(root_, testca::serverTemplate("server.test"));
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    seclink::toolkit::freeSessions();
    auto server = startServer("trust", leaf, {}, {version});
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* trusting = policy("server.test");
    TlsPolicy* trustingOther = policy("server.test", {&other});
    ASSERT_EQ(connect(server->port(), trusting).status, 0u);
    ASSERT_TRUE(echo("first"));  // reads the TLS 1.3 tickets too
    ASSERT_EQ(seclink::toolkit::sessionCount(), 1u);

    Result result = connect(server->port(), trustingOther);
    EXPECT_EQ(result.status, TLS_TK_UNTRUSTED) << result.message;
    EXPECT_EQ(result.message,
              "You have not chosen to trust \"Korvel Test Root\", the issuer of the server's "
              "security certificate.");

    // The first trust still connects, with its session kept.
    ASSERT_EQ(connect(server->port(), trusting).status, 0u);
    EXPECT_TRUE(echo("again"));
    EXPECT_EQ(seclink::toolkit::sessionCount(), 1u);
    for (TlsPolicy* p : {trusting, trustingOther}) table_.destroyPolicy(p);
  }
}

// A transport that has nothing yet (0 bytes) keeps the handshake asking
// until the bytes arrive.
TEST_F(ToolkitPeerTest, HandshakeWaitsThroughReadsThatDeliverNothing) {
  auto server = startServer("patient", testca::issue(root_, testca::serverTemplate("server.test")));
  ASSERT_TRUE(server->started()) << server->output();
  struct Hesitant {
    SocketTransport inner;
    int emptyReads = 0;
    bool hesitate = true;
    static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
      auto* self = static_cast<Hesitant*>(reference);
      self->hesitate = !self->hesitate;
      if (!self->hesitate) {
        ++self->emptyReads;
        *got = 0;
        return TLS_OK;
      }
      return SocketTransport::read(buffer, capacity, got, &self->inner);
    }
    static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
      return SocketTransport::write(buffer, length, &static_cast<Hesitant*>(reference)->inner);
    }
  } hesitant;
  hesitant.inner.socket = testca::Socket::connectLoopback(server->port());
  TlsPolicy* trusting = policy("server.test");
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, trusting), 0u);
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection_, Hesitant::read,
                                                           Hesitant::write, &hesitant),
            0u)
      << table_.lastMessage(connection_);
  EXPECT_GT(hesitant.emptyReads, 0);
  table_.destroyPolicy(trusting);
}

// A server on loopback that drips its answer (a fatal alert) a byte every
// 200 ms: the handshake waits with growing pauses, as it does for any
// transport with nothing yet.
TEST_F(ToolkitPeerTest, HandshakeWaitsOutAServerThatDripsItsAnswer) {
  TlsPolicy* trusting = policy("server.test");
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, trusting), 0u);
  seclinktest::DripOutcome outcome =
      seclinktest::handshakeAgainstDrippingServer(table_, connection_);
  EXPECT_EQ(outcome.status, TLS_PROTOCOL_REJECTED) << table_.lastMessage(connection_);
  EXPECT_LE(outcome.reads, seclinktest::dripReadBound(seclinktest::kAlertDripped));
  table_.destroyPolicy(trusting);
}

// Inside TLS the SOCKS client waits the same way for a proxy's reply that
// comes a second after its method selection.
TEST_F(ToolkitPeerTest, SocksInsideTlsWaitsOutAPausingProxy) {
  testca::Identity server = testca::issue(root_, testca::serverTemplate("server.test"));
  TlsPolicy* trusting = policy("server.test");
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, trusting), 0u);
  seclinktest::DripOutcome outcome = seclinktest::socksInsideTlsWithAPause(
      table_, connection_, server, std::chrono::milliseconds(1000));
  EXPECT_EQ(outcome.status, 0u) << table_.lastMessage(connection_);
  EXPECT_LE(outcome.reads, seclinktest::dripReadBound(5));  // a second: five gaps of 200 ms
  table_.destroyPolicy(trusting);
}

// A transport callback that calls back into the connection's handshake is
// refused there; the handshake it interrupted goes on.
TEST_F(ToolkitPeerTest, HandshakeCalledFromItsOwnReadIsRefused) {
  auto server =
      startServer("reentrant", testca::issue(root_, testca::serverTemplate("server.test")));
  ASSERT_TRUE(server->started()) << server->output();
  struct Reentrant {
    SocketTransport inner;
    const Table* table = nullptr;
    TlsConnection* connection = nullptr;
    TlsStatus nested = 99;
    static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
      auto* self = static_cast<Reentrant*>(reference);
      if (self->nested == 99) {
        self->nested = 0;
        self->nested = self->table->get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(
            self->connection, Reentrant::read, Reentrant::write, self);
      }
      return SocketTransport::read(buffer, capacity, got, &self->inner);
    }
    static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
      return SocketTransport::write(buffer, length, &static_cast<Reentrant*>(reference)->inner);
    }
  } reentrant;
  reentrant.table = &table_;
  reentrant.inner.socket = testca::Socket::connectLoopback(server->port());
  TlsPolicy* trusting = policy("server.test");
  connection_ = table_.createConnection();
  reentrant.connection = connection_;
  ASSERT_EQ(table_.applyPolicy(connection_, trusting), 0u);
  EXPECT_EQ(table_.get<TlsHandshakeFn>(TLS_SLOT_HANDSHAKE)(connection_, Reentrant::read,
                                                           Reentrant::write, &reentrant),
            0u)
      << table_.lastMessage(connection_);
  EXPECT_EQ(reentrant.nested, TLS_TK_NO_CONNECTION);
  table_.destroyPolicy(trusting);
}

// A server that reads the hello and closes: the protocols offered are named.
TEST_F(ToolkitPeerTest, ServerClosingDuringTheHandshakeNamesTheProtocols) {
  testca::Listener listener;
  std::thread closer([&] {
    testca::Socket accepted = listener.accept();
    char hello[512];
    size_t got = 0;
    accepted.readSome(hello, sizeof hello, got);
    accepted.shutdownWrite();
  });
  TlsPolicy* trusting = policy("server.test");
  table_.get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(trusting, 2, 0);
  Result result = connect(listener.port(), trusting);
  closer.join();
  EXPECT_EQ(result.status, TLS_PEER_CLOSED_TRANSPORT) << result.message;
  EXPECT_EQ(result.message,
            "Attempted to connect using the (SSLV3|TLSV1) protocol(s).  The server rejected the "
            "connection.");
  table_.destroyPolicy(trusting);
}

// A receive before a whole record arrived answers 20 without the sink.
TEST_F(ToolkitPeerTest, IncompleteRecordAnswersMoreData) {
  auto server = startServer("partial", testca::issue(root_, testca::serverTemplate("server.test")));
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* trusting = policy("server.test");
  ASSERT_EQ(connect(server->port(), trusting).status, 0u);
  ASSERT_TRUE(echo("warm up"));
  // A transport that hands over the first bytes of the record, then nothing.
  struct Trickle {
    SocketTransport* inner;
    uint32_t budget = 3;
    int sinkCalls = 0;
    static TlsStatus read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
      auto* trickle = static_cast<Trickle*>(reference);
      *got = 0;
      if (trickle->budget == 0) return TLS_OK;
      TlsStatus status =
          SocketTransport::read(buffer, std::min(capacity, trickle->budget), got, trickle->inner);
      trickle->budget -= *got;
      return status;
    }
    static TlsStatus sink(const void*, uint32_t, void* reference) {
      ++static_cast<Trickle*>(reference)->sinkCalls;
      return TLS_OK;
    }
  } trickle{transport_.get()};
  transport_->toSend = "later\n";  // comes back reversed
  ASSERT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection_, SocketTransport::source,
                                                 SocketTransport::write, transport_.get()),
            0u);
  EXPECT_EQ(table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection_, Trickle::read, Trickle::sink,
                                                       &trickle),
            TLS_MORE_DATA);
  EXPECT_EQ(trickle.sinkCalls, 0);
  // The rest of the record then arrives whole.
  EXPECT_TRUE(echo("done")) << server->output();
  EXPECT_NE(transport_->received.find("retal"), std::string::npos);
  table_.destroyPolicy(trusting);
}

}  // namespace
}  // namespace seclinktktest
