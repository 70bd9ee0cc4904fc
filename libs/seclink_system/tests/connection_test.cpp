// The client engine against openssl s_server on loopback: certificates the
// layer accepts and refuses, the session cache, and records.
#include "support.h"

#include <poll.h>

#include <map>

namespace seclinktest {
namespace {

using namespace seclink;

class SeclinkClientTest : public LayerTest {
 protected:
  using Result = HandshakeResult;
  // Connects to `port` with `policy` (kept by the caller); the connection
  // stays open in `connection_` and `transport_` for the test.
  Result connect(uint16_t port, TlsPolicy* policy) {
    return handshakeOverLoopback(table_, connection_, transport_, port, policy);
  }
  // Sends a line and receives until the reversed line is back.
  bool echo(const std::string& line) {
    return echoReversed(table_, connection_, *transport_, line);
  }
  // Waits, within a generous bound, until the peer's bytes are there.
  bool peerBytesArrived() {
    pollfd readable{transport_->socket.fd(), POLLIN, 0};
    return poll(&readable, 1, 20000) == 1;
  }
  TlsStatus receiveOnce() {
    return table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(connection_, SocketTransport::read,
                                                      SocketTransport::sink, transport_.get());
  }
  bool resumed() {
    ce::SecPkgContext_SessionInfo info{};
    return provider().QueryContextAttributesW(&connection_->context, ce::SECPKG_ATTR_SESSION_INFO,
                                              &info) == 0 &&
           info.dwFlags == ce::SSL_SESSION_RECONNECT;
  }
  // Each chain against s_server, expecting the verdict openssl verify gives
  // it: refused by the provider (61), or by the name check (59) for names
  // that cannot be read as they are.
  void expectJudgedAsOpensslVerifyJudgesThem(const std::vector<NameConstraintChain>& chains) {
    expectNamesJudgedAsOpensslDoes(
        chains, root_, device_.folder() / "peers",
        [](NameVerdict verdict) {
          return verdict == NameVerdict::UnsoundNames ? TLS_NAME_MISMATCH : TLS_UNTRUSTED;
        },
        [&](const std::string& host, uint16_t port) {
          TlsPolicy* policy = clientPolicy(host.c_str());
          Result result = connect(port, policy);
          table_.destroyPolicy(policy);
          return result;
        });
  }
  void TearDown() override {
    if (connection_ != nullptr) table_.destroyConnection(connection_);
    transport_.reset();
    LayerTest::TearDown();
  }
  TlsConnection* connection_ = nullptr;
  std::unique_ptr<SocketTransport> transport_;
};

TEST_F(SeclinkClientTest, ValidCertificateConnectsAndEchoes) {
  for (const ValidServer& c : validServers()) {
    auto server = startServer(writeServer("valid", issueValidServer(root_, c)), c.options);
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, 0u) << c.name << ": " << result.message;
    expectEstablished(table_, connection_, *transport_, c, *server);
    EXPECT_EQ(table_.get<TlsCloseFn>(TLS_SLOT_CLOSE)(connection_, SocketTransport::write,
                                                     transport_.get()),
              0u);
    table_.destroyPolicy(policy);
  }
  EXPECT_EQ(table_.get<TlsGetCipherStrengthRangeFn>(TLS_SLOT_GET_CIPHER_STRENGTH_RANGE)(),
            128u | (256u << 16));
}

TEST_F(SeclinkClientTest, RefusedCertificatesGiveTheirMessages) {
  auto intermediate = testca::issue(root_, testca::intermediateTemplate("Unsent CA"));
  testca::CertTemplate expired = validBetween(testca::serverTemplate("server.test"), -3, -1);
  testca::CertTemplate future = validBetween(testca::serverTemplate("server.test"), 1, 2);
  struct Case {
    const char* name;
    testca::Identity leaf;
    const char* expectedName;
    TlsStatus status;
    std::string message;
  };
  // A leaf whose signature no longer verifies under the trusted root.
  testca::Identity forged = testca::issue(root_, testca::serverTemplate("server.test"));
  {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, forged.certificate());
    const_cast<ASN1_BIT_STRING*>(signature)->data[8] ^= 0x01;
  }
  const std::vector<Case> cases = {
      {"expired", testca::issue(root_, expired), "server.test", 70,
       "The server sent an expired security certificate.  The certificate \"server.test\" is valid "
       "from "},
      {"not yet valid", testca::issue(root_, future), "server.test", 68,
       "The server sent a security certificate that is not yet valid.  The certificate "
       "\"server.test\" is valid from "},
      {"wrong name", testca::issue(root_, testca::serverTemplate("server.test")), "other.test", 59,
       "The server sent a security certificate identifying \"server.test\", the SSL connection was "
       "to \"other.test\"."},
      // Chains the provider refuses carry the provider's reason.
      {"self-signed", testca::makeSelfSigned(testca::serverTemplate("server.test")), "server.test",
       61, "You have not chosen to trust the issuer of the server's security certificate."},
      {"untrusted intermediate", testca::issue(intermediate, testca::serverTemplate("server.test")),
       "server.test", 61,
       "You have not chosen to trust the issuer of the server's security certificate."},
      {"signature broken", forged, "server.test", 61,
       "The server sent an invalid security certificate. (error code: "},
  };
  for (const Case& c : cases) {
    auto server = startServer(writeServer("refused", c.leaf));
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy(c.expectedName);
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << c.name;
    // A failed handshake leaves nothing in the cache for this peer.
    EXPECT_EQ(sessionCacheSize(), 0u) << c.name;
    table_.destroyPolicy(policy);
  }
}

// Chains the provider refuses for a fault of one certificate's extensions
// carry the layer's reason, naming the certificate, not the provider's
// generic "invalid" or "untrusted issuer".
TEST_F(SeclinkClientTest, ExtensionFaultsTheProviderRefusesGiveTheSpecificReason) {
  auto shaped = [](void (*change)(testca::CertTemplate&)) {
    testca::CertTemplate shape = testca::serverTemplate("server.test");
    change(shape);
    return shape;
  };
  testca::CertTemplate badKeyUsage = shaped([](testca::CertTemplate& t) {
    t.rawExtensions = {{"2.5.29.15", {0x05, 0x00}}};
  });
  testca::CertTemplate badEku = shaped([](testca::CertTemplate& t) {
    t.extendedKeyUsage.clear();
    t.rawExtensions = {{"2.5.29.37", {0x05, 0x00}}};
  });
  testca::CertTemplate badAltName = shaped([](testca::CertTemplate& t) {
    t.dnsNames.clear();
    t.rawExtensions = {{"2.5.29.17", {0x05, 0x00}}};
  });
  testca::CertTemplate criticalUnknown =
      shaped([](testca::CertTemplate& t) { t.criticalUnknownExtensions = {"1.2.3.4.5"}; });
  // Path length 0 two levels above the server's certificate.
  auto limited = testca::issue(root_, testca::intermediateTemplate("Limited CA", 0));
  auto below = testca::issue(limited, testca::intermediateTemplate("Below CA"));
  testca::CertTemplate notCaShape = testca::intermediateTemplate("Not A CA");
  notCaShape.ca = false;
  auto notCa = testca::issue(root_, notCaShape);
  struct Case {
    const char* name;
    testca::Identity leaf;
    std::vector<const testca::Identity*> chain;
    TlsStatus status;
    std::string message;  // its beginning
  };
  const std::vector<Case> cases = {
      {"key usage that does not decode",
       testca::issue(root_, badKeyUsage),
       {},
       TLS_UNTRUSTED,
       "The security certificate \"server.test\" is not suitable for use in SSL connections.  "
       "Reason: Unsuitable Key Usage field."},
      {"extended key usage that does not decode",
       testca::issue(root_, badEku),
       {},
       TLS_UNTRUSTED,
       "The security certificate \"server.test\" is not suitable for use in SSL connections.  "
       "Reason: Unsuitable Enhanced Key Usage field."},
      {"subjectAltName that does not decode",
       testca::issue(root_, badAltName),
       {},
       TLS_NAME_MISMATCH,
       "The server sent an invalid security certificate. (error code: 0x800b010f"},
      {"path length exceeded",
       testca::issue(below, testca::serverTemplate("server.test")),
       {&below, &limited},
       TLS_UNTRUSTED,
       "The security certificate \"Limited CA\" is not suitable for use in SSL connections.  "
       "Reason: Path length field limits chain length to 1 certificate(s)."},
      {"issuer that is no authority",
       testca::issue(notCa, testca::serverTemplate("server.test")),
       {&notCa},
       TLS_UNTRUSTED,
       "The security certificate \"Not A CA\" is not suitable for use in SSL connections.  "
       "Reason: Unsuitable Basic constraints field."},
      {"unknown critical extension",
       testca::issue(root_, criticalUnknown),
       {},
       TLS_UNTRUSTED,
       "The security certificate \"server.test\" is not suitable for use in SSL connections.  "
       "Reason: Unrecognised critical extension \"1.2.3.4.5\"."},
  };
  for (const Case& c : cases) {
    auto server = startServer(writeServer("extensions", c.leaf, c.chain));
    ASSERT_TRUE(server->started()) << c.name << ": " << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << c.name;
    table_.destroyPolicy(policy);
  }
}

// The extension rules both builds share, against s_server: each server
// certificate is accepted, or refused with the reason naming it.
TEST_F(SeclinkClientTest, ExtensionRulesBothBuildsShare) {
  const std::string unsuitable =
      "The security certificate \"server.test\" is not suitable for use in SSL connections.  "
      "Reason: ";
  const std::map<uint32_t, std::string> reasons = {
      {34, unsuitable + "Unsuitable Enhanced Key Usage field."},
      {35, unsuitable + "Unsuitable Key Usage field."},
      {42, unsuitable + "Unrecognised critical extension \"2.5.29.17\"."},
  };
  for (const ExtensionRule& rule : extensionRules()) {
    auto server =
        startServer(writeServer("rules", testca::issue(root_, rule.leaf)), rule.serverOptions);
    ASSERT_TRUE(server->started()) << rule.name << ": " << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(server->port(), policy);
    if (rule.message == 0) {
      EXPECT_EQ(result.status, 0u) << rule.name << ": " << result.message;
    } else {
      EXPECT_EQ(result.status, TLS_UNTRUSTED) << rule.name << ": " << result.message;
      EXPECT_EQ(result.message, reasons.at(rule.message)) << rule.name;
    }
    table_.destroyPolicy(policy);
  }
}

// A server that answers the ClientHello with a warning-level close_notify:
// the handshake fails, and slot 49 tells that the server ended it rather
// than reporting success.
TEST_F(SeclinkClientTest, CloseNotifyDuringTheHandshakeIsReportedAsTermination) {
  TlsPolicy* policy = clientPolicy("server.test");
  DrippingPeer server({21, 3, 3, 0, 2, 1, 0}, 0, true);  // alert record: warning, close_notify
  Result result = connect(server.port(), policy);
  EXPECT_EQ(result.status, TLS_FAILED);
  EXPECT_EQ(table_.lastMessage(connection_), "The SSL connection was unexpectedly terminated.");
  transport_.reset();  // the server holds its end until the client closes
  table_.destroyPolicy(policy);
}

// A fatal alert from the server ends the handshake at once with its own
// status, after a valid first flight or in place of its last record: it is
// no verdict on the chain for the layer to take back. (A client that waited
// would see the man in the middle close the connection 20 s later, status 4.)
TEST_F(SeclinkClientTest, AFatalAlertFromTheServerEndsTheHandshake) {
  auto server = startServer(
      writeServer("alerted", testca::issue(root_, testca::serverTemplate("server.test"))),
      {"-tls1_2"});
  ASSERT_TRUE(server->started()) << server->output();
  struct Case {
    const char* name;
    uint8_t alert;
    bool inPlaceOfServerHelloDone;
    std::string message;
  };
  const std::string untrusted =
      "You have not chosen to trust the issuer of the server's security certificate.";
  const std::string invalid = "The server sent an invalid security certificate. (error code: ";
  const Case cases[] = {
      {"unknown_ca after the first flight", 48, false, untrusted},
      {"unknown_ca in place of ServerHelloDone", 48, true, untrusted},
      {"bad_certificate after the first flight", 42, false, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertingMiddle middle(server->port(), c.alert, c.inPlaceOfServerHelloDone);
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(middle.port(), policy);
    EXPECT_EQ(result.status, TLS_UNTRUSTED) << result.message;
    EXPECT_EQ(result.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(sessionCacheSize(), 0u);
    transport_.reset();  // the middle holds its end until the client closes
    table_.destroyPolicy(policy);
  }
}

// Subject alternative names with a wildcard inside a label stand for no
// host, whatever the host: the name check over the real chain refuses them.
TEST_F(SeclinkClientTest, PartialWildcardNamesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> dnsNames;
    const char* expectedName;
    TlsStatus status;
  };
  const Case cases[] = {
      {"partial wildcards", {"w*.example.com", "*w.example.com"}, "www.example.com", 59},
      {"partial wildcards, a host of one letter",
       {"w*.example.com", "*w.example.com"},
       "w.example.com",
       59},
      {"a whole-label wildcard", {"*.example.com"}, "www.example.com", 0},
  };
  for (const Case& c : cases) {
    testca::CertTemplate shape = testca::serverTemplate("leaf.test");
    shape.dnsNames = c.dnsNames;
    auto server = startServer(writeServer("wildcard", testca::issue(root_, shape)));
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy(c.expectedName);
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    if (c.status != 0) {
      EXPECT_EQ(result.message, std::string("The server sent a security certificate identifying "
                                            "\"leaf.test\", the SSL connection was to \"") +
                                    c.expectedName + "\".")
          << c.name;
    }
    table_.destroyPolicy(policy);
  }
}

struct NameCheck {
  TlsStatus answer = 0;
  int calls = 0;
};

TlsStatus countingNameCheck(const char16_t*, void* context, TlsPolicy*) {
  auto* check = static_cast<NameCheck*>(context);
  ++check->calls;
  return check->answer;
}

TEST_F(SeclinkClientTest, SessionCacheResumesButNeverSkipsTheNameCheck) {
  auto server = startServer(
      writeServer("cached", testca::issue(root_, testca::serverTemplate("server.test"))));
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* named = clientPolicy("server.test");

  ASSERT_EQ(connect(server->port(), named).status, 0u);
  ASSERT_TRUE(echo("first"));  // reads the TLS 1.3 tickets too
  SessionCacheEntry* entry = connection_->credentialEntry;
  EXPECT_EQ(entry->chainLength, 2u);
  EXPECT_EQ(sessionCacheSize(), 1u);

  ASSERT_EQ(connect(server->port(), named).status, 0u);
  EXPECT_EQ(connection_->credentialEntry, entry)
      << "the second connection rides on the cached credentials";
  EXPECT_TRUE(resumed());
  EXPECT_TRUE(echo("second"));

  // A policy whose callback refuses: its own entry, and the callback runs.
  NameCheck refusing{33, 0};
  TlsPolicy* withCallback = clientPolicy(nullptr);
  table_.setServerNameCheck(withCallback, countingNameCheck, &refusing);
  Result result = connect(server->port(), withCallback);
  EXPECT_EQ(result.status, 33u);
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_NE(connection_->credentialEntry, entry);

  // No expected name: refused, whatever the cache holds.
  TlsPolicy* unnamed = clientPolicy(nullptr);
  result = connect(server->port(), unnamed);
  EXPECT_EQ(result.status, 59u);
  EXPECT_NE(result.message.find("!No expected commonname set!"), std::string::npos)
      << result.message;

  // An accepting callback is asked again on a resumed connection.
  NameCheck accepting;
  TlsPolicy* checked = clientPolicy(nullptr);
  table_.setServerNameCheck(checked, countingNameCheck, &accepting);
  ASSERT_EQ(connect(server->port(), checked).status, 0u);
  ASSERT_TRUE(echo("third"));
  ASSERT_EQ(connect(server->port(), checked).status, 0u);
  EXPECT_TRUE(resumed());
  EXPECT_EQ(accepting.calls, 2);

  for (TlsPolicy* policy : {named, withCallback, unnamed, checked}) table_.destroyPolicy(policy);
}

// Connections that end without a close (the transport simply goes) leave
// the session they resumed usable: every later connection resumes it too.
TEST_F(SeclinkClientTest, ASessionStaysResumableAfterConnectionsEndWithoutAClose) {
  auto files = writeServer("kept", testca::issue(root_, testca::serverTemplate("server.test")));
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto server = startServer(files, {version});
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    ASSERT_EQ(connect(server->port(), policy).status, 0u);
    ASSERT_TRUE(echo("first"));  // reads the TLS 1.3 tickets too
    for (int i = 2; i <= 4; ++i) {
      ASSERT_EQ(connect(server->port(), policy).status, 0u) << i;  // the last one just went
      EXPECT_TRUE(resumed()) << "connection " << i;
    }
    table_.destroyPolicy(policy);
  }
}

// A session is resumed only by a connection that would accept the server's
// certificate itself: once the user trusts another root instead of the
// server's (removed a moment before the connection), the same peer and
// policy are refused, not resumed, with the reason a first connection gets.
TEST_F(SeclinkClientTest, SessionResumesOnlyWhileItsRootIsTrusted) {
  auto other = testca::makeSelfSigned(testca::rootTemplate("Other Root"));
  auto files = writeServer("trust", testca::issue(root_, testca::serverTemplate("server.test")));
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(userStore("ROOT") / "other.pem");
    root_.writeCertificate(userStore("ROOT") / "root.pem");
    auto server = startServer(files, {version});
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    ASSERT_EQ(connect(server->port(), policy).status, 0u);
    ASSERT_TRUE(echo("first"));  // reads the TLS 1.3 tickets too
    ASSERT_EQ(connect(server->port(), policy).status, 0u);
    EXPECT_TRUE(resumed());
    ASSERT_TRUE(echo("second"));

    std::filesystem::remove(userStore("ROOT") / "root.pem");
    other.writeCertificate(userStore("ROOT") / "other.pem");
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, TLS_UNTRUSTED) << result.message;
    EXPECT_EQ(result.message,
              "You have not chosen to trust the issuer of the server's security certificate.");
    EXPECT_EQ(sessionCacheSize(), 0u);
    table_.destroyPolicy(policy);
  }
}

// The provider follows the first issuer the server sent and refuses a dead
// end; the layer's own search then decides, so any order that holds a
// trusted path is accepted, and one that holds none keeps the provider's
// reason.
TEST_F(SeclinkClientTest, AnyOrderHoldingATrustedPathIsAccepted) {
  SharedKeyIntermediates shared = makeSharedKeyIntermediates(root_);
  const testca::Identity* deadEnd = &shared.deadEnd;
  const testca::Identity* untrustedRoot = &shared.untrustedRoot;
  const testca::Identity* trustedPath = &shared.trustedPath;
  struct Case {
    const char* name;
    std::vector<const testca::Identity*> sent;
    TlsStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"trusted path first", {trustedPath, deadEnd, untrustedRoot}, 0, ""},
      {"dead end first", {deadEnd, untrustedRoot, trustedPath}, 0, ""},
      {"dead end first, its root last", {deadEnd, trustedPath, untrustedRoot}, 0, ""},
      {"dead end only",
       {deadEnd, untrustedRoot},
       TLS_UNTRUSTED,
       "You have not chosen to trust the issuer of the server's security certificate."},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + ", " + c.name);
      auto server = startServer(writeServer("shared", shared.leaf, c.sent), {version});
      ASSERT_TRUE(server->started()) << server->output();
      TlsPolicy* policy = clientPolicy("server.test");
      Result result = connect(server->port(), policy);
      EXPECT_EQ(result.status, c.status) << result.message;
      EXPECT_EQ(result.message, c.message);
      if (c.status == 0) {
        EXPECT_TRUE(echo("any order"));
      }
      table_.destroyPolicy(policy);
    }
  }
}

// A fault on the server's one trusted path is told alike whether the server
// sends that path in order or a dead end first, over TLS 1.2 and 1.3: the
// order may change which path the search finds, never how the path found is
// judged. Name constraints bind whatever the order.
TEST_F(SeclinkClientTest, APathIsJudgedAlikeInEitherOrder) {
  const std::string unsuitable =
      "The security certificate \"Shared CA\" is not suitable for use in SSL connections.  "
      "Reason: ";
  const std::string invalid =
      "The server sent an invalid security certificate. (error code: "
      "0x80090327";
  const std::string untrusted =
      "You have not chosen to trust the issuer of the server's security certificate.";
  const std::map<PathFault, PathVerdict> verdicts = {
      {PathFault::ExpiredIntermediate,
       {TLS_EXPIRED,
        "The server sent an expired security certificate.  The certificate \"Shared CA\" is "
        "valid from "}},
      {PathFault::IntermediateNotYetValid,
       {TLS_NOT_YET_VALID,
        "The server sent a security certificate that is not yet valid.  The certificate "
        "\"Shared CA\" is valid from "}},
      {PathFault::WrongName,
       {TLS_NAME_MISMATCH,
        "The server sent a security certificate identifying \"server.test\", the SSL connection "
        "was to \"other.test\"."}},
      {PathFault::RevokedLeaf,
       {TLS_REVOKED, "The security certificate \"server.test\" (serial number "}},
      {PathFault::ShortKeyIntermediate,
       {TLS_UNTRUSTED, unsuitable + "Certificate key length, 1024 bits, is too short."}},
      {PathFault::NoBasicConstraints,
       {TLS_UNTRUSTED, unsuitable + "Unsuitable Basic constraints field."}},
      {PathFault::PathLengthExceeded,
       {TLS_UNTRUSTED,
        "The security certificate \"Limited CA\" is not suitable for use in SSL connections.  "
        "Reason: Path length field limits chain length to 1 certificate(s)."}},
      {PathFault::OutsidePermittedNames, {TLS_UNTRUSTED, invalid}},
      {PathFault::InsideExcludedNames, {TLS_UNTRUSTED, invalid}},
      {PathFault::ForeignAuthorityKeyId, {TLS_UNTRUSTED, untrusted}},
      {PathFault::ForeignAuthorityKeyIdUnderNameConstraints, {TLS_UNTRUSTED, untrusted}},
  };
  const std::filesystem::path crl = userStore("CA") / "shared.crl";
  expectEitherOrderJudgedAlike(faultyPaths(root_), device_.folder() / "peers", verdicts,
                               [&](const FaultyPath& path, uint16_t port) {
                                 std::filesystem::remove(crl);
                                 if (!path.crl.empty()) testca::writeText(crl, path.crl);
                                 TlsPolicy* policy = clientPolicy(path.expectedName);
                                 if (!path.crl.empty()) policy->revocationMode = 1;
                                 Result result = connect(port, policy);
                                 table_.destroyPolicy(policy);
                                 return result;
                               });
}

// Chains through an authority with name constraints get the verdict openssl
// verify gives them for the same host: refused by the provider (61) when a
// name lies outside the constraints, by the name check (59) when a name reads
// as another.
TEST_F(SeclinkClientTest, NameConstraintsJudgedAsOpensslVerifyJudgesThem) {
  expectJudgedAsOpensslVerifyJudgesThem(nameConstraintChains(root_));
}

// Alternative names and name constraints cut short at every byte, on the
// server's certificate or its authority's: refused, as openssl verify does.
TEST_F(SeclinkClientTest, ExtensionsCutShortJudgedAsOpensslVerifyJudgesThem) {
  expectJudgedAsOpensslVerifyJudgesThem(cutExtensionChains(root_));
}

TEST_F(SeclinkClientTest, FreshPolicyWithoutProtocolsFailsAndNoSuiteMeansNoNetwork) {
  auto server = startServer(
      writeServer("fresh", testca::issue(root_, testca::serverTemplate("server.test"))));
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* fresh = table_.createPolicy();
  table_.setServerNameCheck(fresh, nullptr, const_cast<char*>("server.test"));
  EXPECT_EQ(connect(server->port(), fresh).status, TLS_FAILED);
  table_.destroyPolicy(fresh);

  // A server that only speaks TLS 1.2 with a suite of the other class.
  auto strongOnly = startServer(
      writeServer("strong", testca::issue(root_, testca::serverTemplate("server.test"))),
      {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"});
  TlsPolicy* fast = clientPolicy("server.test");
  table_.setProtocols(fast, 3, 0);
  table_.setCipherClass(fast, "cheap");
  Result result = connect(strongOnly->port(), fast);
  EXPECT_EQ(result.status, TLS_PROTOCOL_REJECTED) << result.message;
  EXPECT_EQ(
      result.message,
      "None of the SSL cipher suites offered (TLS_RSA_WITH_RC4_MD5 | TLS_RSA_WITH_RC4_SHA) were "
      "accepted by the server.");
  table_.destroyPolicy(fast);

  // A server that stops at TLS 1.1 refuses the hello with an alert.
  auto old =
      startServer(writeServer("old", testca::issue(root_, testca::serverTemplate("server.test"))),
                  {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(old->started()) << old->output();
  TlsPolicy* modern = clientPolicy("server.test");
  result = connect(old->port(), modern);
  EXPECT_EQ(result.status, TLS_PROTOCOL_REJECTED) << result.message;
  EXPECT_EQ(result.message,
            "Attempted to connect using the (TLS V1.0) protocol(s).  The server rejected the "
            "connection.");
  table_.destroyPolicy(modern);
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

TEST_F(SeclinkClientTest, LegacySettingLowersTheFloorToTls10) {
  auto files = writeServer("legacy", testca::issue(root_, testca::serverTemplate("server.test")));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy setting on" : "legacy setting off");
    ce::security::setLegacyProtocols(legacy);
    auto server = startServer(files, {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"});
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(server->port(), policy);
    if (legacy) {
      EXPECT_EQ(result.status, 0u) << result.message;
      EXPECT_TRUE(echo("old but allowed")) << server->output();
      EXPECT_EQ(table_.get<TlsGetKeyBitsFn>(TLS_SLOT_GET_KEY_BITS)(connection_), 128u);
      EXPECT_EQ(table_.get<TlsGetRecordOverheadFn>(TLS_SLOT_GET_RECORD_OVERHEAD)(connection_), 57u);
    } else {
      EXPECT_EQ(result.status, TLS_PROTOCOL_REJECTED) << result.message;
    }
    table_.destroyPolicy(policy);
  }
  ce::security::setLegacyProtocols(false);
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// The bytes of each write, kept as well as sent.
struct RecordingTransport : SocketTransport {
  std::string written;
  static TlsStatus write(const void* buffer, uint32_t length, void* reference) {
    auto* transport = static_cast<RecordingTransport*>(reference);
    transport->written.append(static_cast<const char*>(buffer), length);
    return SocketTransport::write(buffer, length, reference);
  }
};

// (content type, length) of each record in `bytes`.
std::vector<std::pair<int, size_t>> recordsOf(const std::string& bytes) {
  std::vector<std::pair<int, size_t>> records;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    size_t length =
        (static_cast<uint8_t>(bytes[at + 3]) << 8) | static_cast<uint8_t>(bytes[at + 4]);
    records.emplace_back(static_cast<uint8_t>(bytes[at]), length);
    at += 5 + length;
  }
  return records;
}

// TLS 1.0 with a CBC suite: every sealed message goes out behind an empty
// record, so that the first block of its data is not predictable.
TEST_F(SeclinkClientTest, Tls10CbcSplitsEachRecord) {
  ce::security::setLegacyProtocols(true);
  auto server =
      startServer(writeServer("split", testca::issue(root_, testca::serverTemplate("server.test"))),
                  {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"});
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* policy = clientPolicy("server.test");
  ASSERT_EQ(connect(server->port(), policy).status, 0u);
  RecordingTransport recording;
  recording.socket = std::move(transport_->socket);
  recording.toSend = "split me\n";
  EXPECT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection_, SocketTransport::source,
                                                 RecordingTransport::write, &recording),
            0u)
      << table_.lastMessage(connection_);
  auto records = recordsOf(recording.written);
  ASSERT_EQ(records.size(), 2u) << recording.written.size() << " bytes written";
  // An empty fragment: a MAC and one block of padding (20 + 16 bytes at most).
  EXPECT_EQ(records[0].first, 23);
  EXPECT_LE(records[0].second, 36u);
  EXPECT_EQ(records[1].first, 23);
  transport_->socket = std::move(recording.socket);
  std::string reversed = "em tilps";
  for (int i = 0; i < 20 && transport_->received.find(reversed) == std::string::npos; ++i) {
    TlsStatus status = table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(
        connection_, SocketTransport::read, SocketTransport::sink, transport_.get());
    ASSERT_TRUE(status == 0 || status == TLS_MORE_DATA) << status;
  }
  EXPECT_NE(transport_->received.find(reversed), std::string::npos) << server->output();
  table_.destroyPolicy(policy);
  ce::security::setLegacyProtocols(false);
}

// The server asks for new keys ("K": a key update that requests one back);
// data then flows both ways, and the client's reply reaches the server.
TEST_F(SeclinkClientTest, KeyUpdateRequestedByTheServerKeepsBothDirections) {
  auto files = writeServer("keys", testca::issue(root_, testca::serverTemplate("server.test")));
  testca::PeerProcess server({"s_server", "-accept", "127.0.0.1:0", "-cert", files.certificate,
                              "-key", files.key, "-tls1_3"},
                             true);
  ASSERT_TRUE(server.started()) << server.output();
  TlsPolicy* policy = clientPolicy("server.test");
  ASSERT_EQ(connect(server.port(), policy).status, 0u);
  auto receiveUntil = [&](const std::string& text) {
    for (int i = 0; i < 20 && transport_->received.find(text) == std::string::npos; ++i) {
      TlsStatus status = table_.get<TlsReceiveFn>(TLS_SLOT_RECEIVE)(
          connection_, SocketTransport::read, SocketTransport::sink, transport_.get());
      if (status != 0 && status != TLS_MORE_DATA) return false;
    }
    return transport_->received.find(text) != std::string::npos;
  };
  auto send = [&](const std::string& text) {
    transport_->toSend = text;
    return table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection_, SocketTransport::source,
                                                SocketTransport::write, transport_.get());
  };
  // The tickets and a first line, so that the key update is the next record.
  server.writeInput("before\n");
  ASSERT_TRUE(receiveUntil("before\n"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.writeInput("K\n");
    // The key update record is the next thing on the wire: taken on its own,
    // it delivers nothing.
    ASSERT_TRUE(peerBytesArrived());
    size_t before = transport_->received.size();
    ASSERT_EQ(receiveOnce(), 0u);
    EXPECT_EQ(transport_->received.size(), before);
    std::string line = "after update " + std::to_string(round) + "\n";
    server.writeInput(line);
    ASSERT_TRUE(receiveUntil(line)) << server.output();
    std::string reply = "client line " + std::to_string(round) + "\n";
    EXPECT_EQ(send(reply), 0u) << table_.lastMessage(connection_);
    EXPECT_TRUE(server.waitForOutput(reply)) << server.output();
  }
  table_.destroyPolicy(policy);
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// A server on loopback that drips its answer (a fatal alert) a byte every
// 200 ms, over a transport that answers "nothing yet" at once: the handshake
// waits with growing pauses instead of asking again and again.
TEST_F(SeclinkClientTest, HandshakeWaitsOutAServerThatDripsItsAnswer) {
  TlsPolicy* policy = clientPolicy("server.test");
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, policy), 0u);
  DripOutcome outcome = handshakeAgainstDrippingServer(table_, connection_);
  EXPECT_EQ(outcome.status, TLS_PROTOCOL_REJECTED) << table_.lastMessage(connection_);
  EXPECT_LE(outcome.reads, dripReadBound(kAlertDripped));
  table_.destroyPolicy(policy);
}

// Inside TLS the SOCKS client waits the same way for a proxy's reply that
// comes a second after its method selection.
TEST_F(SeclinkClientTest, SocksInsideTlsWaitsOutAPausingProxy) {
  testca::Identity server = testca::issue(root_, testca::serverTemplate("server.test"));
  TlsPolicy* policy = clientPolicy("server.test");
  connection_ = table_.createConnection();
  ASSERT_EQ(table_.applyPolicy(connection_, policy), 0u);
  DripOutcome outcome =
      socksInsideTlsWithAPause(table_, connection_, server, std::chrono::milliseconds(1000));
  EXPECT_EQ(outcome.status, 0u) << table_.lastMessage(connection_);
  EXPECT_LE(outcome.reads, dripReadBound(5));  // a second: five gaps of 200 ms
  table_.destroyPolicy(policy);
}

// After a success the record holds no message of the checks that led there.
TEST_F(SeclinkClientTest, SuccessLeavesNoMessageBehind) {
  auto intermediate = testca::issue(root_, testca::intermediateTemplate("Sent CA"));
  struct Case {
    const char* name;
    testca::Identity leaf;
    std::vector<const testca::Identity*> sent;
  };
  const std::vector<Case> cases = {
      {"leaf under the root", testca::issue(root_, testca::serverTemplate("server.test")), {}},
      {"leaf under a sent intermediate",
       testca::issue(intermediate, testca::serverTemplate("server.test")),
       {&intermediate}},
  };
  for (const Case& c : cases) {
    auto server = startServer(writeServer("clean", c.leaf, c.sent));
    ASSERT_TRUE(server->started()) << server->output();
    TlsPolicy* policy = clientPolicy("server.test");
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, 0u) << c.name;
    TlsErrorRecord* record =
        table_.get<TlsGetErrorRecordFn>(TLS_SLOT_GET_ERROR_RECORD)(connection_);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->messageId, 1u) << c.name << ": " << record->text;
    EXPECT_EQ(table_.lastMessage(connection_), "The operation completed sucessfully.") << c.name;
    table_.destroyPolicy(policy);
  }
}

// A peer that the layer refused after the provider let the handshake end
// (here: an expired certificate) gets nothing through: what it sends is not
// delivered and nothing is sent to it.
TEST_F(SeclinkClientTest, RefusedPeerDeliversNothing) {
  testca::CertTemplate expired = validBetween(testca::serverTemplate("server.test"), -3, -1);
  auto files = writeServer("refused", testca::issue(root_, expired));
  testca::PeerProcess server(
      {"s_server", "-accept", "127.0.0.1:0", "-cert", files.certificate, "-key", files.key}, true);
  ASSERT_TRUE(server.started()) << server.output();
  TlsPolicy* policy = clientPolicy("server.test");
  Result result = connect(server.port(), policy);
  ASSERT_EQ(result.status, TLS_EXPIRED) << result.message;
  server.writeInput("unverified data\n");
  ASSERT_TRUE(peerBytesArrived());
  EXPECT_NE(receiveOnce(), 0u);
  EXPECT_EQ(transport_->received, "");
  transport_->toSend = "client secret\n";
  EXPECT_NE(table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection_, SocketTransport::source,
                                                 SocketTransport::write, transport_.get()),
            0u);
  // The refusal's message stays.
  EXPECT_EQ(table_.lastMessage(connection_), result.message);
  table_.destroyPolicy(policy);
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// A server that sends a cross-signed mesh instead of a chain is refused
// promptly: the provider refuses it, and the layer's own search of it (which
// could have found a trusted path) ends within its bound of signature checks.
TEST_F(SeclinkClientTest, CrossSignedMeshFromTheServerIsRefusedWithinTheSearchBound) {
  Mesh mesh = makeMesh(5, testca::serverTemplate("server.test"));
  auto server = startServer(writeServer("mesh", mesh.leaf, mesh.sent()));
  ASSERT_TRUE(server->started()) << server->output();
  TlsPolicy* policy = clientPolicy("server.test");
  SignatureCheckCounter counter;
  Result result = connect(server->port(), policy);
  EXPECT_EQ(result.status, TLS_UNTRUSTED) << result.message;
  EXPECT_EQ(result.message,
            "You have not chosen to trust the issuer of the server's security certificate.");
  EXPECT_LE(SignatureCheckCounter::count(), kMaxSignatureChecks);
  table_.destroyPolicy(policy);
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// A trusted certificate whose names hide a second name behind a NUL is
// refused before any name check: the callback never sees the cut name.
TEST_F(SeclinkClientTest, NamesWithAnEmbeddedNulAreRefusedBeforeTheNameCheck) {
  const std::string hidden("server.test\0.attacker.example", 30);
  testca::CertTemplate inCommonName = testca::serverTemplate("server.test");
  inCommonName.commonName = hidden;
  inCommonName.dnsNames.clear();
  testca::CertTemplate inAltName = testca::serverTemplate("server.test");
  inAltName.dnsNames = {hidden};
  struct Case {
    const char* name;
    const testca::CertTemplate* shape;
    bool withCallback;
  };
  const Case cases[] = {
      {"common name, name-check callback", &inCommonName, true},
      {"common name, expected name", &inCommonName, false},
      {"subjectAltName, name-check callback", &inAltName, true},
      {"subjectAltName, expected name", &inAltName, false},
  };
  for (const Case& c : cases) {
    auto server = startServer(writeServer("nul", testca::issue(root_, *c.shape)));
    ASSERT_TRUE(server->started()) << server->output();
    NameCheck accepting;
    TlsPolicy* policy = clientPolicy(c.withCallback ? nullptr : "server.test");
    if (c.withCallback) table_.setServerNameCheck(policy, countingNameCheck, &accepting);
    Result result = connect(server->port(), policy);
    EXPECT_EQ(result.status, TLS_NAME_MISMATCH) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.rfind("The server sent an invalid security certificate.", 0), 0u)
        << c.name << ": " << result.message;
    EXPECT_EQ(accepting.calls, 0) << c.name;
    table_.destroyPolicy(policy);
  }
}

}  // namespace
}  // namespace seclinktest

namespace seclinktest {
namespace {

// TLS 1.2: the server asks to renegotiate, which the provider refuses with a
// warning alert written while the request is read. The alert reaches the
// server ahead of the client's next data.
TEST_F(SeclinkClientTest, AlertOwedAfterAReceiveGoesOutWithTheNextSend) {
  auto files = writeServer("alert", testca::issue(root_, testca::serverTemplate("server.test")));
  testca::PeerProcess server({"s_server", "-accept", "127.0.0.1:0", "-cert", files.certificate,
                              "-key", files.key, "-tls1_2", "-msg"},
                             true);
  ASSERT_TRUE(server.started()) << server.output();
  TlsPolicy* policy = clientPolicy("server.test");
  ASSERT_EQ(connect(server.port(), policy).status, 0u);
  server.writeInput("r\n");
  ASSERT_TRUE(peerBytesArrived());
  EXPECT_EQ(receiveOnce(), 0u);
  transport_->toSend = "after the request\n";
  EXPECT_EQ(table_.get<TlsSendFn>(TLS_SLOT_SEND)(connection_, SocketTransport::source,
                                                 SocketTransport::write, transport_.get()),
            0u);
  EXPECT_TRUE(server.waitForOutput("no_renegotiation")) << server.output();
  table_.destroyPolicy(policy);
}

}  // namespace
}  // namespace seclinktest
