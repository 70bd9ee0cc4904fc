// Certificate inspection and chain validation with certificates made by the
// test CA: suitability per purpose, names and identifiers, chains and their
// refusals, revocation, and host-name matching.
#include "support.h"

#include <ce/heap.h>
#include <ce/utf16.h>

#include <cstring>

namespace seclinktest {
namespace {

using namespace seclink;

// A peer certificate as a handshake delivers it: a context whose store holds
// what the peer sent.
class PeerChain {
 public:
  // The leaf context is the one the store returns for its own copy, so it refers back to the
  // store. That link is how validation finds the intermediates in `sent`, and it is why the leaf
  // is not built with contextOf.
  PeerChain(const testca::Identity& leaf, const std::vector<const testca::Identity*>& sent = {}) {
    store_ = ce::CertOpenStore(ce::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    auto der = leaf.certificateDer();
    ce::CertAddEncodedCertificateToStore(store_, ce::X509_ASN_ENCODING, der.data(),
                                         static_cast<ce::DWORD>(der.size()),
                                         ce::CERT_STORE_ADD_ALWAYS, &leaf_);
    // No context is asked for here: the store alone keeps what the peer sent along.
    for (const testca::Identity* identity : sent) {
      auto bytes = identity->certificateDer();
      ce::CertAddEncodedCertificateToStore(store_, ce::X509_ASN_ENCODING, bytes.data(),
                                           static_cast<ce::DWORD>(bytes.size()),
                                           ce::CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }
  ~PeerChain() {
    ce::CertFreeCertificateContext(leaf_);
    ce::CertCloseStore(store_, 0);
  }
  // Lent, not given: the caller must not free it, and it is valid only as long as this object. A
  // temporary passed to validate lives until that call is over, which is enough.
  ce::PCCERT_CONTEXT leaf() const { return leaf_; }

 private:
  ce::HCERTSTORE store_ = nullptr;
  ce::PCCERT_CONTEXT leaf_ = nullptr;
};

// The caller owns the result and has to free it. It belongs to no store with other certificates,
// which suits checks of a single certificate.
ce::PCCERT_CONTEXT contextOf(const testca::Identity& identity) {
  auto der = identity.certificateDer();
  return ce::CertCreateCertificateContext(ce::X509_ASN_ENCODING, der.data(),
                                          static_cast<ce::DWORD>(der.size()));
}

// These chains meet no handshake, so no provider judges the paths the
// layer's own rules accept; against real servers it does (connection_test).
TlsStatus takeEveryPath(TlsConnection*, ce::PCCERT_CONTEXT*, uint32_t) { return TLS_OK; }

// Adds a way to run one validation from start to finish and to refresh the layer's stores.
// Certificates are issued from the base fixture's root_, which the layer trusts in these tests.
class SeclinkCertificateTest : public LayerTest {
 protected:
  // The layer opens the user's stores at slot 0: files written later need a reload.
  void reloadStores() {
    // Works only if this call brings the count down to zero; with another initialisation
    // outstanding both calls would succeed and the stores would stay as they were.
    ASSERT_EQ(table_.uninitialise(), 0u);
    ASSERT_EQ(table_.initialise(), 0u);
  }
  // Validates `peer` on a fresh client connection; the status and the message.
  std::pair<TlsStatus, std::string> validate(const PeerChain& peer,
                                             const char* expectedName = "server.test",
                                             uint32_t revocationMode = 0) {
    TlsConnection* connection = table_.createConnection();
    TlsPolicy* policy = clientPolicy(expectedName);
    // Has to be set before applyPolicy, which copies the policy; a later change would not reach
    // the connection.
    policy->revocationMode = revocationMode;
    table_.applyPolicy(connection, policy);
    table_.destroyPolicy(policy);
    TlsStatus status = validatePeerCertificate(connection, peer.leaf(), takeEveryPath);
    // Copied into a string before the connection that produced the text is destroyed.
    std::string message = table_.lastMessage(connection);
    table_.destroyConnection(connection);
    return {status, message};
  }
};

// Builds the expected refusal text, including the two spaces before the reason, so that the cases
// state only what differs.
std::string unsuitable(const std::string& name, const std::string& reason) {
  return "The security certificate \"" + name +
         "\" is not suitable for use in SSL connections.  Reason: " + reason;
}

// Issues one certificate per template, each departing from a good one in a single respect, and
// asks whether it suits a purpose at a given depth. The expected number tells which rule refused
// it, so a refusal for the wrong reason fails as well.
TEST_F(SeclinkCertificateTest, SuitabilityByPurpose) {
  testca::CertTemplate noKeyUsage = testca::intermediateTemplate("No Key Usage");
  // An absent key usage is accepted for a root but refused for an authority further down; two
  // cases below hold that difference.
  noKeyUsage.keyUsage.reset();
  testca::CertTemplate clientOnly = testca::serverTemplate("client only");
  clientOnly.extendedKeyUsage = {"clientAuth"};
  testca::CertTemplate noBasicConstraints = testca::serverTemplate("no constraints");
  testca::CertTemplate netscapeServer = testca::serverTemplate("netscape server");
  netscapeServer.netscapeCertType = 0x40;
  // With the extended key usage gone, the Netscape type alone decides: the certificate passes as a
  // server and is refused with 6 as a client.
  netscapeServer.extendedKeyUsage.clear();
  testca::CertTemplate shortKey = testca::serverTemplate("short key");
  shortKey.key = testca::KeyType::Rsa1024;
  testca::CertTemplate critical = testca::serverTemplate("critical");
  critical.criticalUnknownExtensions = {"1.2.3.4.5"};
  testca::CertTemplate signOnly = testca::serverTemplate("ecdsa sign only");
  // Allows signing only. That is enough when the key exchange is (EC)DHE, where the server just
  // signs, but not for RSA key transport, where the client encrypts to this key.
  signOnly.keyUsage = 0x80;
  testca::CertTemplate encipherOnly = testca::serverTemplate("rsa encipher only");
  // The opposite of the template above: it can receive an encrypted key and is therefore accepted
  // for RSA key transport.
  encipherOnly.keyUsage = 0x20;
  testca::CertTemplate ca = testca::intermediateTemplate("CA");
  // Present but unreadable: never taken for absent.
  const std::vector<uint8_t> kNull = {0x05, 0x00};
  testca::CertTemplate badKeyUsage = testca::serverTemplate("bad key usage");
  // The template's normal field is dropped first, so the certificate carries only the raw
  // extension and not two of the same kind.
  badKeyUsage.keyUsage.reset();
  badKeyUsage.rawExtensions = {{"2.5.29.15", kNull}};
  testca::CertTemplate badKeyUsageCa = testca::intermediateTemplate("bad key usage CA");
  badKeyUsageCa.keyUsage.reset();
  badKeyUsageCa.rawExtensions = {{"2.5.29.15", kNull}};
  testca::CertTemplate badEku = testca::serverTemplate("bad EKU");
  badEku.extendedKeyUsage.clear();
  badEku.rawExtensions = {{"2.5.29.37", kNull}};
  testca::CertTemplate badEkuCa = testca::intermediateTemplate("bad EKU CA");
  badEkuCa.rawExtensions = {{"2.5.29.37", kNull}};

  struct Case {
    const char* name;
    const testca::CertTemplate* shape;
    int purpose;
    int depth;
    bool rsaKeyTransport;
    int reason;
  };
  // Reading the numbers off the cases: 0 accepts, 1 is the extended key usage, 2 the key usage, 3
  // a leaf used as an authority, 5 a short key, 6 the Netscape type and 7 an unknown critical
  // extension. An unreadable key usage gives 2 even for a root, where an absent one gives 0.
  const Case cases[] = {
      {"CA as root", &ca, kPurposeRoot, 1, false, 0},
      {"CA as authority", &ca, kPurposeAuthority, 1, false, 0},
      {"CA as server: no signature bit", &ca, kPurposeServer, 0, false, 2},
      {"no key usage as authority", &noKeyUsage, kPurposeAuthority, 1, false, 2},
      {"no key usage as root", &noKeyUsage, kPurposeRoot, 1, false, 0},
      {"client-only EKU as server", &clientOnly, kPurposeServer, 0, false, 1},
      {"client-only EKU as client", &clientOnly, kPurposeClient, 0, false, 0},
      {"leaf as authority", &noBasicConstraints, kPurposeAuthority, 1, false, 3},
      {"netscape server type as server", &netscapeServer, kPurposeServer, 0, false, 0},
      {"netscape server type as client", &netscapeServer, kPurposeClient, 0, false, 6},
      {"1024-bit RSA", &shortKey, kPurposeServer, 0, false, 5},
      {"critical unknown extension", &critical, kPurposeServer, 0, false, 7},
      {"ECDSA signing key, (EC)DHE", &signOnly, kPurposeServer, 0, false, 0},
      {"signing key, RSA key transport", &signOnly, kPurposeServer, 0, true, 2},
      {"encipherment key, RSA key transport", &encipherOnly, kPurposeServer, 0, true, 0},
      {"unreadable key usage as server", &badKeyUsage, kPurposeServer, 0, false, 2},
      {"unreadable key usage as client", &badKeyUsage, kPurposeClient, 0, false, 2},
      {"unreadable key usage as root", &badKeyUsageCa, kPurposeRoot, 1, false, 2},
      {"unreadable key usage as authority", &badKeyUsageCa, kPurposeAuthority, 1, false, 2},
      {"unreadable EKU as server", &badEku, kPurposeServer, 0, false, 1},
      {"unreadable EKU as client", &badEku, kPurposeClient, 0, false, 1},
      {"unreadable EKU as root", &badEkuCa, kPurposeRoot, 1, false, 1},
      {"unreadable EKU as authority", &badEkuCa, kPurposeAuthority, 1, false, 1},
  };
  for (const Case& c : cases) {
    auto identity = testca::issue(root_, *c.shape);
    ce::PCCERT_CONTEXT certificate = contextOf(identity);
    // Both are outputs that carry a detail for some reasons only, so they start empty for each
    // case and are checked just for 5, the key's size, and 7, the extension's identifier.
    uint32_t extra = 0;
    std::string oid;
    EXPECT_EQ(
        checkCertificateSuitability(certificate, c.purpose, c.depth, c.rsaKeyTransport, extra, oid),
        c.reason)
        << c.name;
    if (c.reason == 5) {
      EXPECT_EQ(extra, 1024u) << c.name;
    }
    if (c.reason == 7) {
      EXPECT_EQ(oid, "1.2.3.4.5") << c.name;
    }
    ce::CertFreeCertificateContext(certificate);
  }
}

// Pins the exact text of names, serials and identifiers. Local certificates are looked up by this
// text, so a change in its format would stop stored identifiers from matching.
TEST_F(SeclinkCertificateTest, NamesSerialAndLocalCertificateIdentifier) {
  testca::CertTemplate onlyCn;
  onlyCn.commonName = "only.cn";
  // Serial bytes 01 A2 must print as 01a2: lower case, with the leading zero kept.
  onlyCn.serial = {0x01, 0xA2};
  testca::CertTemplate full;
  full.commonName = "Full Name";
  full.attributes = {{"C", "GB"}, {"ST", "Kent"}, {"L", "Dover"}, {"O", "Korvel"}, {"OU", "Tests"}};
  testca::CertTemplate noCn;
  noCn.attributes = {{"O", "Korvel"}, {"OU", "Nameless"}};
  struct Case {
    const char* name;
    const testca::CertTemplate* shape;
    const char16_t* dn;
    const char16_t* display;
  };
  // The six parts always appear in the same order, and a missing one leaves its label with nothing
  // after it. The display name is the CN, or the whole string if there is no CN.
  const Case cases[] = {
      {"only a CN", &onlyCn, u"/C=/ST=/L=/O=/OU=/CN=only.cn", u"only.cn"},
      {"every attribute", &full, u"/C=GB/ST=Kent/L=Dover/O=Korvel/OU=Tests/CN=Full Name",
       u"Full Name"},
      {"no CN", &noCn, u"/C=/ST=/L=/O=Korvel/OU=Nameless/CN=",
       u"/C=/ST=/L=/O=Korvel/OU=Nameless/CN="},
  };
  for (const Case& c : cases) {
    auto identity = testca::issue(root_, *c.shape);
    ce::PCCERT_CONTEXT certificate = contextOf(identity);
    EXPECT_EQ(certificateDnString(certificate, false), c.dn) << c.name;
    EXPECT_EQ(certificateDisplayName(certificate, false), c.display) << c.name;
    // The flag switches from the subject to the issuer, which is the test root for all three
    // certificates.
    EXPECT_EQ(certificateDisplayName(certificate, true), u"Korvel Test Root") << c.name;
    if (c.shape == &onlyCn) {
      EXPECT_EQ(certificateSerialText(certificate), u"01a2");
    }
    uint64_t end = validityEnd(certificate);
    char tail[20];
    // Writes the 64-bit end of validity as 16 hex digits, upper half first: 0x0123456789ABCDEF
    // becomes 0123456789abcdef. The zero padding keeps the length fixed, and with the terminator
    // it takes 17 of the 20 characters.
    std::snprintf(tail, sizeof tail, "%08x%08x", static_cast<unsigned>(end >> 32),
                  static_cast<unsigned>(end));
    // The identifier is the name followed by the expiry, so a renewed certificate with the same
    // name gets a different one.
    EXPECT_EQ(localCertificateId(certificate), std::u16string(c.dn) + ce::widen(tail)) << c.name;
    ce::CertFreeCertificateContext(certificate);
  }
}

// Goes from a file in the user's store to a certificate found by its identifier, first directly
// and then through a policy.
TEST_F(SeclinkCertificateTest, LocalCertificateFoundInUserMyStore) {
  auto client = testca::issue(root_, testca::clientTemplate("device user"));
  // The stores need no reload here, as slot 0 opens only CA and ROOT and keeps those; MY is not
  // among them.
  client.writeCertificateAndKey(userStore("MY") / "user.pem");
  ce::PCCERT_CONTEXT probe = contextOf(client);
  // The identifier is computed from a separate context, which can be freed at once because the
  // text does not depend on it.
  std::u16string id = localCertificateId(probe);
  ce::CertFreeCertificateContext(probe);

  auto find = table_.get<TlsFindLocalCertificateFn>(TLS_SLOT_FIND_LOCAL_CERTIFICATE);
  auto* found = static_cast<ce::PCCERT_CONTEXT>(find(id.c_str()));
  ASSERT_NE(found, nullptr);
  // Finding the certificate is not enough: it has to come with its private key to be of use as a
  // local identity.
  EXPECT_NE(ce::crypt::certificatePrivateKey(found), nullptr);
  table_.get<TlsFreeCertificateFn>(TLS_SLOT_FREE_CERTIFICATE)(found);
  // One extra digit must find nothing, which shows that the whole identifier is compared and not
  // just its beginning.
  EXPECT_EQ(find((id + u"0").c_str()), nullptr);

  TlsPolicy* policy = table_.createPolicy();
  EXPECT_EQ(table_.get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(policy,
                                                                                       id.c_str()),
            0u);
  EXPECT_NE(policy->localCertificate, nullptr);
  table_.destroyPolicy(policy);
}

// Runs each chain through the layer's own rules and checks both the status and the message, since
// the message names the certificate at fault and so shows where in the chain the refusal arose.
TEST_F(SeclinkCertificateTest, ChainsFromTheTestCa) {
  // Intermediates and leaves for each case.
  auto intermediate = testca::issue(root_, testca::intermediateTemplate("Issuing CA"));
  testca::CertTemplate bareTemplate = testca::intermediateTemplate("Bare CA");
  bareTemplate.keyUsage.reset();
  auto bare = testca::issue(root_, bareTemplate);
  // A path length of 0 lets this authority issue leaves but have no further authority beneath it.
  // The next line breaks that on purpose, while a leaf issued directly stays within it.
  auto limitedAbove = testca::issue(root_, testca::intermediateTemplate("Limit Zero CA", 0));
  auto belowLimited = testca::issue(limitedAbove, testca::intermediateTemplate("Below Limit CA"));
  // This root is placed in no store, so its leaf can be trusted only for its own sake.
  auto stranger = testca::makeSelfSigned(testca::rootTemplate("Stranger Root"));
  auto strangerLeaf = testca::issue(stranger, testca::serverTemplate("server.test"));

  testca::CertTemplate expiredTemplate =
      validBetween(testca::serverTemplate("server.test"), -3, -1);
  testca::CertTemplate futureTemplate = validBetween(testca::serverTemplate("server.test"), 1, 3);

  // A long chain: eleven intermediates between the leaf and the root.
  std::vector<testca::Identity> ladder;
  // Each rung is issued by the one before, so the last one, Rung 11, is the issuer of the leaf.
  ladder.push_back(testca::issue(root_, testca::intermediateTemplate("Rung 1")));
  for (int i = 2; i <= 11; ++i)
    ladder.push_back(
        testca::issue(ladder.back(), testca::intermediateTemplate("Rung " + std::to_string(i))));
  std::vector<const testca::Identity*> ladderSent;
  // Pointers are collected only after the ladder is complete, because a growing vector moves its
  // elements and would leave earlier pointers dangling.
  for (const auto& rung : ladder) ladderSent.push_back(&rung);

  // Two authorities that cross-sign each other, neither trusted.
  auto alpha = testca::makeSelfSigned(testca::rootTemplate("Alpha"));
  auto beta = testca::makeSelfSigned(testca::rootTemplate("Beta"));
  // The issuer comes first: here Beta signs Alpha's key, and next Alpha signs Beta's. From the
  // leaf the path goes Alpha, Beta, Alpha and so on without reaching a root, so the search has to
  // notice the circle and stop.
  auto alphaByBeta = testca::crossSign(beta, alpha, testca::intermediateTemplate("Alpha"));
  auto betaByAlpha = testca::crossSign(alpha, beta, testca::intermediateTemplate("Beta"));
  auto loopLeaf = testca::issue(alpha, testca::serverTemplate("server.test"));

  // The leaf itself goes into ROOT, not its issuer. It must be written before the reload, which is
  // when the layer opens that store.
  strangerLeaf.writeCertificate(userStore("ROOT") / "trusted-leaf.pem");
  reloadStores();

  const std::string untrusted = "You have not chosen to trust \"";
  struct Case {
    const char* name;
    testca::Identity leaf;
    std::vector<const testca::Identity*> sent;
    TlsStatus status;
    std::string message;
  };
  std::vector<Case> cases;
  // Passes with nothing sent along and an unknown issuer, because a certificate that is itself in
  // ROOT ends the chain.
  cases.push_back({"leaf in ROOT, issuer unknown", strangerLeaf, {}, 0, ""});
  cases.push_back({"valid chain of three",
                   testca::issue(intermediate, testca::serverTemplate("server.test")),
                   {&intermediate},
                   0,
                   ""});
  // The refusal names Bare CA and not the leaf, which shows that the authorities are checked too.
  cases.push_back({"intermediate without key usage",
                   testca::issue(bare, testca::serverTemplate("server.test")),
                   {&bare},
                   61,
                   unsuitable("Bare CA", "Unsuitable Key Usage field.")});
  cases.push_back({"path length 0 right above the leaf",
                   testca::issue(limitedAbove, testca::serverTemplate("server.test")),
                   {&limitedAbove},
                   0,
                   ""});
  // One authority now stands between Limit Zero CA and the leaf, where none is allowed. The
  // message counts the certificates below it and adds the leaf, so a path length of 0 reads as 1.
  cases.push_back(
      {"path length 0 two levels above",
       testca::issue(belowLimited, testca::serverTemplate("server.test")),
       {&belowLimited, &limitedAbove},
       61,
       unsuitable("Limit Zero CA", "Path length field limits chain length to 1 certificate(s).")});
  // Eleven intermediates exceed the limit of 10 although every link is valid.
  cases.push_back({"eleven intermediates",
                   testca::issue(ladder.back(), testca::serverTemplate("server.test")), ladderSent,
                   61, unsuitable("Rung 11", "The maximum length of a certificate chain is 10.")});
  // Ends in the ordinary message about an untrusted issuer, naming Alpha, who signed the leaf.
  cases.push_back({"cross-signed loop",
                   loopLeaf,
                   {&alphaByBeta, &betaByAlpha},
                   61,
                   untrusted + "Alpha\", the issuer of the server's security certificate."});
  // The missing authority is in no store either, so its name can only come from the issuer field
  // of the leaf.
  cases.push_back({"intermediate not sent",
                   testca::issue(intermediate, testca::serverTemplate("server.test")),
                   {},
                   61,
                   untrusted + "Issuing CA\", the issuer of the server's security certificate."});
  // Issued straight from the trusted root, so that the dates are the only thing wrong; the same
  // holds for the next case.
  cases.push_back(
      {"expired",
       testca::issue(root_, expiredTemplate),
       {},
       70,
       "The server sent an expired security certificate.  The certificate \"server.test\""});
  cases.push_back({"not yet valid",
                   testca::issue(root_, futureTemplate),
                   {},
                   68,
                   "The server sent a security certificate that is not yet valid.  The certificate "
                   "\"server.test\""});
  for (const Case& c : cases) {
    PeerChain peer(c.leaf, c.sent);
    auto [status, message] = validate(peer);
    EXPECT_EQ(status, c.status) << c.name << ": " << message;
    // An empty text means that no message is checked. Otherwise only the beginning is compared, so
    // what follows, such as the dates, may vary.
    if (!c.message.empty()) {
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
    }
  }
}

// Two leaves with the same name and issuer differ in their serial numbers, so only the revocation
// list can separate them.
TEST_F(SeclinkCertificateTest, RevokedByCrlWithKeyCompromise) {
  testca::CertTemplate shape = testca::serverTemplate("server.test");
  shape.serial = {0x0A, 0xBC, 0xDE};
  auto revoked = testca::issue(root_, shape);
  auto good = testca::issue(root_, testca::serverTemplate("server.test"));
  // Lists the first leaf with reason 1, which appears as KEY_COMPROMISE in the message. The list
  // goes into the CA store, so the layer sees it only after the reload.
  testca::writeText(userStore("CA") / "root.crl", testca::crlPem(root_, {{&revoked, 1}}));
  reloadStores();
  auto [status, message] = validate(PeerChain(revoked), "server.test", 1);
  EXPECT_EQ(status, TLS_REVOKED);
  EXPECT_EQ(message,
            "The security certificate \"server.test\" (serial number 0abcde) was revoked by "
            "\"Korvel Test "
            "Root\".  (Reason: KEY_COMPROMISE)");
  // A list from the same issuer without this serial counts as a clear answer in mode 1.
  EXPECT_EQ(validate(PeerChain(good), "server.test", 1).first, 0u);
  // Mode 3 wants an answer for every certificate: the root has no CRL above it.
  auto strict = validate(PeerChain(good), "server.test", 3);
  EXPECT_EQ(strict.first, TLS_REVOCATION_UNKNOWN);
  // The expected text is exactly 60 characters long and stops inside a word, so the two must be
  // changed together.
  EXPECT_EQ(strict.second.substr(0, 60),
            "The server certificate could not be checked for revocation a");
  // Revocation is off unless a policy asks (no slot does).
  EXPECT_EQ(validate(PeerChain(revoked)).first, 0u);
}

// The number matches no status used in the other cases, so it can be recognised when it comes
// back.
TlsStatus refuseWith42(const char16_t*, void*, TlsPolicy*) { return 42; }

// Checks the name rules inside a full validation: alternative names come before the CN, a wildcard
// stands for exactly one label, and an address counts only as an address entry.
TEST_F(SeclinkCertificateTest, ServerNameRules) {
  testca::CertTemplate sanAndCn = testca::serverTemplate("cn.example");
  sanAndCn.dnsNames = {"san.example", "*.wild.example"};
  sanAndCn.ipAddresses = {"127.0.0.1"};
  testca::CertTemplate cnOnly = testca::serverTemplate("cn-only.example");
  // Without alternative names the CN is consulted; in the certificate above it is ignored because
  // they exist.
  cnOnly.dnsNames.clear();
  testca::CertTemplate ipCn = testca::serverTemplate("10.0.0.1");
  // Here the CN equals the expected address letter for letter and must still be refused.
  ipCn.dnsNames.clear();
  auto sanLeaf = testca::issue(root_, sanAndCn);
  auto cnLeaf = testca::issue(root_, cnOnly);
  auto ipLeaf = testca::issue(root_, ipCn);
  struct Case {
    const char* name;
    const testca::Identity* leaf;
    const char* expected;
    TlsStatus status;
  };
  // For *.wild.example, host.wild.example fits, while a.host.wild.example has a label too many and
  // wild.example one too few.
  const Case cases[] = {
      {"SAN entry", &sanLeaf, "san.example", 0},
      {"SAN ignores letter case", &sanLeaf, "SAN.Example", 0},
      {"CN ignored when SANs exist", &sanLeaf, "cn.example", 59},
      {"wildcard SAN, one label", &sanLeaf, "host.wild.example", 0},
      {"wildcard SAN, two labels", &sanLeaf, "a.host.wild.example", 59},
      {"wildcard SAN, the bare domain", &sanLeaf, "wild.example", 59},
      {"IP literal in SAN", &sanLeaf, "127.0.0.1", 0},
      {"other IP literal", &sanLeaf, "127.0.0.2", 59},
      {"CN without SANs", &cnLeaf, "CN-ONLY.example", 0},
      {"IP literal only in the CN", &ipLeaf, "10.0.0.1", 59},
      {"no expected name", &cnLeaf, nullptr, 59},
  };
  for (const Case& c : cases) {
    auto [status, message] = validate(PeerChain(*c.leaf), c.expected);
    EXPECT_EQ(status, c.status) << c.name << ": " << message;
    // Having no expected name is a refusal, not a skipped check, and the message puts a fixed text
    // where the name would stand.
    if (c.expected == nullptr) {
      EXPECT_EQ(message,
                "The server sent a security certificate identifying \"cn-only.example\", the SSL "
                "connection "
                "was to \"!No expected commonname set!\".");
    }
  }
  // A name-check callback answers instead, with its own status.
  TlsConnection* connection = table_.createConnection();
  // This name does not match the certificate, so the built-in rule would answer 59. Getting 42
  // proves that the callback replaced it.
  TlsPolicy* policy = clientPolicy("ignored");
  table_.setServerNameCheck(policy, refuseWith42, nullptr);
  // The callback has to be set before this copy is taken, or the connection would not know of it.
  table_.applyPolicy(connection, policy);
  table_.destroyPolicy(policy);
  PeerChain peer(cnLeaf);
  EXPECT_EQ(validatePeerCertificate(connection, peer.leaf(), takeEveryPath), 42u);
  EXPECT_EQ(table_.lastMessage(connection),
            "The security certificate \"cn-only.example\" could not be validated. (SSL provider "
            "code: 42)");
  table_.destroyConnection(connection);
}

// Tests the matching slot by itself, without a certificate or a connection.
TEST_F(SeclinkCertificateTest, BareHostNameMatch) {
  struct Case {
    const char* name;
    const char16_t* certificateName;
    const char* host;
    TlsStatus expected;
  };
  // Both sides are compared without regard to case, and the certificate's name is tidied first:
  // outer blanks go and inner runs shrink to one, so "  my   host" with its tab equals "my host".
  // A wildcard must be the whole first label and have at least two labels after it, which rules
  // out w*.example.com and *.com.
  constexpr Case kCases[] = {
      {"equal", u"host.example.com", "host.example.com", 0},
      {"letter case", u"HOST.Example.com", "host.EXAMPLE.COM", 0},
      {"wildcard label", u"*.example.com", "www.example.com", 0},
      {"wildcard, upper case host", u"*.example.com", "WWW.EXAMPLE.COM", 0},
      {"wildcard, one label more", u"*.example.com", "a.www.example.com", 59},
      {"wildcard, bare domain", u"*.example.com", "example.com", 59},
      {"partial wildcard is refused", u"w*.example.com", "www.example.com", 59},
      {"wildcard over a top-level domain", u"*.com", "example.com", 59},
      {"wildcard never matches an IP literal", u"*.0.0.1", "127.0.0.1", 59},
      {"IP literal equal", u"127.0.0.1", "127.0.0.1", 0},
      {"doubled spaces and trailing tab", u"  my   host\t", "my host", 0},
      {"different", u"host.example.com", "other.example.com", 59},
      {"byte without a character", u"host", "ho\x81st", 59},
  };
  auto match = table_.get<TlsMatchHostNameFn>(TLS_SLOT_MATCH_HOST_NAME);
  for (const Case& c : kCases) {
    // Counts the terminator too: "host" needs 5 units, 10 bytes.
    size_t length = ce::wideLength(c.certificateName) + 1;
    // A fresh copy for each case, from LocalAlloc because the slot releases it with LocalFree; a
    // literal could not be handed over.
    auto* name = static_cast<char16_t*>(ce::LocalAlloc(ce::LMEM_FIXED, length * sizeof(char16_t)));
    std::memcpy(name, c.certificateName, length * sizeof(char16_t));
    EXPECT_EQ(match(name, c.host), c.expected) << c.name;  // the slot frees the name
  }
}

}  // namespace
}  // namespace seclinktest
