// Certificate operations of the toolkit: parsing checked against the
// openssl tool's text, inputs cut short, names with a zero byte, signature
// checks, dates against a shifted device clock, and the extension rules.
#include <ce/host/device.h>
#include <ce/testing/device.h>
#include <ce/toolkit.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ce;

// Checks the toolkit's certificate calls on certificates that a test authority makes during the
// run. Most tests alter a template, issue it under a root, parse the DER into an owning
// Certificate and compare one call's return code with the row of a table. The first test takes its
// expected values from the openssl tool instead, and the last feeds raw identifier bytes to
// TkOidText. Each certificate test makes its own root, so no test depends on another's
// certificates.
struct CertificateDeleter {
  void operator()(TkCertificate* certificate) const { TkCertificateDestroy(certificate); }
};
using Certificate = std::unique_ptr<TkCertificate, CertificateDeleter>;

// The pointer is wrapped whatever the result, so a refused parse gives a null Certificate only
// because the toolkit left the pointer null. That makes a comparison with nullptr a test of the
// toolkit's output as well.
Certificate parse(const std::vector<uint8_t>& der, int* code = nullptr) {
  TkCertificate* certificate = nullptr;
  int result = TkCertificateParse(der.data(), der.size(), &certificate);
  if (code != nullptr) *code = result;
  return Certificate(certificate);
}

Certificate parse(const testca::Identity& identity) { return parse(identity.certificateDer()); }

// "C = GB, ST = ..., CN = x" as the openssl tool prints a name.
std::string toolText(const TkName& name) {
  // One index serves this table and name.attributes, so the order must be that of the toolkit's
  // attribute numbers. The tool prints attributes in the order they are encoded, so the texts
  // agree only for names encoded in this same order.
  static const char* const kShort[TK_NAME_ATTRIBUTE_COUNT] = {"C", "ST", "L", "O", "OU", "CN"};
  std::string text;
  for (int i = 0; i < TK_NAME_ATTRIBUTE_COUNT; ++i) {
    if (name.attributes[i] == nullptr) continue;
    text += (text.empty() ? "" : ", ") + std::string(kShort[i]) + " = " + name.attributes[i];
  }
  return text;
}

// "Dec 17 16:46:34 2026 GMT" from the encoded time.
std::string toolText(const TkTime& time) {
  std::string text = time.text;
  std::string year;
  // A UTC time has a two-digit year: 49 means 2049 and 50 means 1950. A generalised time spells
  // out four digits. Both branches cut the year off, so that the rest starts with the month in
  // either case.
  if (time.kind == TK_TIME_UTC) {
    int two = std::stoi(text.substr(0, 2));
    year = std::to_string(two < 50 ? 2000 + two : 1900 + two);
    text = text.substr(2);
  } else {
    year = text.substr(0, 4);
    text = text.substr(4);
  }
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = std::stoi(text.substr(2, 2));
  char buffer[64];
  // With the year gone, "1217164634Z" holds the month at 0, the day at 2, the hour at 4, the
  // minute at 6 and the second at 8. The tool pads a one-digit day with a space, hence %2d on a
  // number instead of the two digits themselves.
  std::snprintf(buffer, sizeof buffer, "%s %2d %s:%s:%s %s GMT",
                kMonths[std::stoi(text.substr(0, 2)) - 1], day, text.substr(4, 2).c_str(),
                text.substr(6, 2).c_str(), text.substr(8, 2).c_str(), year.c_str());
  return buffer;
}

// The value after "label" up to the end of its line in the tool's output.
std::string lineAfter(const std::string& output, const std::string& label) {
  size_t at = output.find(label);
  // A missing label becomes a text that cannot equal a real value, so the comparison fails and its
  // message names the label.
  if (at == std::string::npos) return "(no " + label + ")";
  at += label.size();
  // Without a final newline, find gives npos and the count is merely too large; substr then stops
  // at the end of the output.
  return output.substr(at, output.find('\n', at) - at);
}

std::string runTool(const std::vector<std::string>& arguments) {
  // The checks use EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value. After a failed run the caller therefore still gets whatever the tool printed.
  testca::PeerProcess tool(arguments, false);
  EXPECT_TRUE(tool.started());
  EXPECT_EQ(tool.wait(), 0) << tool.output();
  return tool.output();
}

class ToolkitCertificateTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so every test starts with its own device.
  // The first test also keeps its certificate file in this device's folder.
  ce::testing::TempDevice device_;
};

// Each identity goes two ways: through a file to the tool and as bytes to the toolkit. The fields
// must then agree as text, so an error in the toolkit's reading is not hidden by a matching error
// in the expected values.
TEST_F(ToolkitCertificateTest, ParsedCertificatesMatchTheOpensslToolsText) {
  testca::CertTemplate rootShape = testca::rootTemplate("Parse Root");
  rootShape.attributes = {
      {"C", "GB"}, {"ST", "Some State"}, {"L", "Town"}, {"O", "Org Inc"}, {"OU", "Unit"}};
  rootShape.key = testca::KeyType::Rsa2048;
  // Used both as the first case and as the issuer of the others, so the name with every attribute
  // is also compared as an issuer name.
  testca::Identity root = testca::makeSelfSigned(rootShape);
  testca::CertTemplate leafShape = testca::serverTemplate("leaf.test");
  leafShape.key = testca::KeyType::Ec384;
  // Past 2049 the validity is a generalised time.
  leafShape.notAfter = int64_t{40} * 365 * 86400;
  testca::CertTemplate bareShape = testca::serverTemplate("");  // no attribute at all
  bareShape.attributes = {{"O", "Only Org"}};
  bareShape.dnsNames = {"bare.test"};
  struct Case {
    const char* name;
    testca::Identity identity;
    int keyType;
  };
  const Case cases[] = {
      {"RSA root with every attribute", root, TK_KEY_RSA},
      {"EC leaf valid past 2049", testca::issue(root, leafShape), TK_KEY_EC},
      {"leaf without common name", testca::issue(root, bareShape), TK_KEY_EC},
  };
  for (const Case& c : cases) {
    auto file = device_.folder() / "certificate.der";
    c.identity.writeCertificate(file, true);
    std::string text = runTool({"x509", "-inform", "DER", "-in", file.string(), "-noout", "-text"});
    Certificate certificate = parse(c.identity);
    ASSERT_NE(certificate, nullptr) << c.name;
    const TkCertificateInfo* info = TkCertificateGetInfo(certificate.get());
    EXPECT_EQ(toolText(info->subject), lineAfter(text, "Subject: ")) << c.name;
    EXPECT_EQ(toolText(info->issuer), lineAfter(text, "Issuer: ")) << c.name;
    EXPECT_EQ(toolText(info->notBefore), lineAfter(text, "Not Before: ")) << c.name;
    // The tool puts a space before this colon to line it up with "Not Before:", and the label has
    // to match exactly.
    EXPECT_EQ(toolText(info->notAfter), lineAfter(text, "Not After : ")) << c.name;
    EXPECT_EQ("(" + std::to_string(info->keyBits) + " bit)", lineAfter(text, "Public-Key: "))
        << c.name;
    EXPECT_EQ(info->keyType, c.keyType) << c.name;
    std::vector<uint8_t> der = c.identity.certificateDer();
    EXPECT_EQ(std::vector<uint8_t>(info->der, info->der + info->derLength), der) << c.name;

    // The key as the tool prints it (PEM of the subjectPublicKeyInfo).
    std::string pem =
        runTool({"x509", "-inform", "DER", "-in", file.string(), "-noout", "-pubkey"});
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The PEM is decoded and encoded again as DER, because the toolkit returns the key's DER bytes
    // and not its text. i2d_PUBKEY allocates the buffer when given a null pointer, which is why
    // OPENSSL_free releases it below.
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr) << c.name;
    unsigned char* expected = nullptr;
    int expectedLength = i2d_PUBKEY(key, &expected);
    EVP_PKEY_free(key);
    uint32_t length = 0;
    // A null buffer asks for the length alone. The call with one byte too few then uses its own
    // variable, so that whatever it stores there cannot disturb the length passed to the real
    // call.
    ASSERT_EQ(TkCertificatePublicKey(certificate.get(), nullptr, &length), TK_OK);
    ASSERT_EQ(length, static_cast<uint32_t>(expectedLength)) << c.name;
    std::vector<uint8_t> bytes(length);
    uint32_t small = length - 1;
    EXPECT_EQ(TkCertificatePublicKey(certificate.get(), bytes.data(), &small),
              TK_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(TkCertificatePublicKey(certificate.get(), bytes.data(), &length), TK_OK);
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, length)) << c.name;
    OPENSSL_free(expected);
  }
  // Subject and issuer of a self-signed certificate are the same bytes.
  Certificate self = parse(root);
  const TkCertificateInfo* info = TkCertificateGetInfo(self.get());
  // The lengths must agree before memcmp, which would otherwise read past the shorter name.
  ASSERT_EQ(info->subject.derLength, info->issuer.derLength);
  EXPECT_EQ(0, std::memcmp(info->subject.der, info->issuer.der, info->subject.derLength));
}

TEST_F(ToolkitCertificateTest, EveryCutAndAnyTrailingByteIsRefused) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Cut Root"));
  std::vector<uint8_t> der = root.certificateDer();
  int code = 0;
  // Starts at 1 because an empty vector may give a null pointer, which would test the arguments
  // and not a shortened certificate. Every longer cut leaves the outermost DER length pointing
  // past the end of the input.
  for (size_t length = 1; length < der.size(); ++length) {
    std::vector<uint8_t> cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(parse(cut, &code), nullptr) << length;
    EXPECT_EQ(code, TK_ERR_BAD_CERTIFICATE) << length;
  }
  std::vector<uint8_t> longer = der;
  // The bytes in front of the extra one still form a whole certificate, so only a parser that
  // insists on using up its input refuses this.
  longer.push_back(0);
  EXPECT_EQ(parse(longer, &code), nullptr);
  EXPECT_EQ(code, TK_ERR_BAD_CERTIFICATE);
  // A value that is not null and is never dereferenced shows that the output is cleared even when
  // the arguments are refused.
  TkCertificate* out = reinterpret_cast<TkCertificate*>(1);
  EXPECT_EQ(TkCertificateParse(nullptr, 10, &out), TK_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // The untouched bytes parse, so the refusals above come from the changes made to them.
  EXPECT_NE(parse(der), nullptr);
}

TEST_F(ToolkitCertificateTest, NamesWithAZeroByteAreRefused) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Nul Root"));
  // The lengths are given because a string built from a plain literal stops at its first zero
  // byte. The first name has 11 characters, the zero and 13 more, 25 in all, and C string
  // functions would read it as "server.test". The second would read as empty.
  const std::string names[] = {std::string("server.test\0.evil.example", 25), std::string("\0", 1)};
  for (const std::string& name : names) {
    testca::Identity leaf = testca::issue(root, testca::serverTemplate(name));
    int code = 0;
    // The size labels a failure, since a name with a zero byte would not print clearly: 25 is the
    // first name and 1 the second.
    EXPECT_EQ(parse(leaf.certificateDer(), &code), nullptr) << name.size();
    EXPECT_EQ(code, TK_ERR_BAD_CERTIFICATE) << name.size();
  }
}

// Alternative names that read as another name, or that cannot be read at
// all, are told apart from sound ones.
TEST_F(ToolkitCertificateTest, AltNamesWithAZeroByteOrUndecodableAreUnsound) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Alt Root"));
  // Raw extensions are an identifier with ready-made bytes, which allows contents that do not
  // decode. The rows that use them pass no DNS names, so the certificate does not carry a second
  // list of alternative names.
  auto leaf = [&](std::vector<std::string> dns,
                  std::vector<std::pair<std::string, std::vector<uint8_t>>> raw = {}) {
    testca::CertTemplate shape = testca::serverTemplate("server.test");
    shape.dnsNames = std::move(dns);
    shape.rawExtensions = std::move(raw);
    return parse(testca::issue(root, shape));
  };
  struct Case {
    const char* name;
    Certificate certificate;
    int expected;
  };
  Case cases[] = {
      {"DNS names", leaf({"server.test", "other.test"}), TK_OK},
      {"no alternative names", leaf({}), TK_OK},
      {"zero byte in the second DNS name",
       leaf({"server.test", std::string("other.test\0.attacker.example", 29)}),
       TK_ERR_BAD_CERTIFICATE},
      {"a NULL in place of the names", leaf({}, {{"2.5.29.17", {0x05, 0x00}}}),
       TK_ERR_BAD_CERTIFICATE},
      {"a name list cut short", leaf({}, {{"2.5.29.17", {0x30, 0x05, 0x82, 0x03, 'a'}}}),
       TK_ERR_BAD_CERTIFICATE},
  };
  for (const Case& c : cases) {
    // Parsing has to succeed even for the unsound rows: a zero byte in an alternative name is left
    // to the separate check, whereas one in the subject name already fails the parse.
    ASSERT_NE(c.certificate, nullptr) << c.name;
    EXPECT_EQ(TkCertificateCheckAltNames(c.certificate.get()), c.expected) << c.name;
  }
  EXPECT_EQ(TkCertificateCheckAltNames(nullptr), TK_ERR_BAD_ARGUMENT);
}

// An authority's name constraints against the names of a certificate below
// it: its alternative names, its subject and, for the server's own
// certificate without DNS names, a common name that reads as a host name.
TEST_F(ToolkitCertificateTest, NameConstraintsOfAnAuthorityBindTheNamesBelowIt) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  // Constraints are normally given as text; the raw list is for the row whose constraints do not
  // decode, which passes an empty text so that only the raw extension supplies them.
  auto authority = [&](const std::string& constraints,
                       std::vector<std::pair<std::string, std::vector<uint8_t>>> raw = {}) {
    testca::CertTemplate shape = testca::intermediateTemplate("Constrained CA");
    shape.nameConstraints = constraints;
    shape.rawExtensions = std::move(raw);
    return parse(testca::issue(root, shape));
  };
  // Without the alternative name, the common name is the only place left where a host name can be
  // found.
  auto server = [&](const std::string& name, bool withAltName = true) {
    testca::CertTemplate shape = testca::serverTemplate(name);
    if (!withAltName) shape.dnsNames.clear();
    return parse(testca::issue(root, shape));
  };
  // A common name and DNS names apart (the common name need not be a host name).
  auto named = [&](const std::string& commonName, std::vector<std::string> dnsNames,
                   std::vector<std::pair<std::string, std::vector<uint8_t>>> raw = {}) {
    testca::CertTemplate shape = testca::serverTemplate(commonName);
    shape.dnsNames = std::move(dnsNames);
    shape.rawExtensions = std::move(raw);
    return parse(testca::issue(root, shape));
  };
  struct Case {
    const char* name;
    Certificate certificate;
    Certificate authority;
    // Nonzero for the server's own certificate, 0 for an authority further down. The same names
    // give both answers: "server.test" as a bare common name breaks the constraint with 1 and
    // passes with 0, because only a server's common name is taken as a host name.
    int server;
    int expected;
  };
  // Both certificates in a row are issued by the root, not one by the other, so the call is judged
  // on names alone. DNS names take precedence: "x.allowed.test" passes although the common name
  // beside it lies outside. Names or constraints that do not decode give the same code as a broken
  // constraint, so they never count as a pass.
  Case cases[] = {
      {"inside the permitted subtree", server("www.allowed.test"),
       authority("permitted;DNS:.allowed.test"), 1, TK_OK},
      {"outside the permitted subtree", server("server.test"),
       authority("permitted;DNS:.allowed.test"), 1, TK_EXT_NAME_CONSTRAINTS},
      {"inside an excluded subtree", server("server.test"), authority("excluded;DNS:server.test"),
       1, TK_EXT_NAME_CONSTRAINTS},
      {"beside an excluded subtree", server("other.test"), authority("excluded;DNS:server.test"), 1,
       TK_OK},
      {"a common name outside the permitted subtree, no DNS names", server("server.test", false),
       authority("permitted;DNS:.allowed.test"), 1, TK_EXT_NAME_CONSTRAINTS},
      {"an authority below with no DNS names", server("server.test", false),
       authority("permitted;DNS:.allowed.test"), 0, TK_OK},
      {"a DNS name outside beside a common name that is no host name",
       named("Server Display", {"server.test"}), authority("permitted;DNS:.allowed.test"), 1,
       TK_EXT_NAME_CONSTRAINTS},
      {"a DNS name inside beside a common name outside", named("server.test", {"x.allowed.test"}),
       authority("permitted;DNS:.allowed.test"), 1, TK_OK},
      {"an authority below, its DNS name outside", named("Server Display", {"server.test"}),
       authority("permitted;DNS:.allowed.test"), 0, TK_EXT_NAME_CONSTRAINTS},
      // Names that cannot be read cannot be judged.
      {"alternative names that do not decode",
       named("Server Display", {}, {{"2.5.29.17", {0x05, 0x00}}}),
       authority("permitted;DNS:.allowed.test"), 1, TK_EXT_NAME_CONSTRAINTS},
      {"no name constraints", server("server.test"), parse(root), 1, TK_OK},
      {"name constraints that do not decode", server("www.allowed.test"),
       authority("", {{"2.5.29.30", {0x05, 0x00}}}), 1, TK_EXT_NAME_CONSTRAINTS},
  };
  for (const Case& c : cases) {
    // A null certificate would give TK_ERR_BAD_ARGUMENT and hide the real cause, so failed parses
    // stop the test here.
    ASSERT_NE(c.certificate, nullptr) << c.name;
    ASSERT_NE(c.authority, nullptr) << c.name;
    EXPECT_EQ(TkCertificateCheckNameConstraints(c.certificate.get(), c.authority.get(), c.server),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(TkCertificateCheckNameConstraints(nullptr, cases[0].authority.get(), 1),
            TK_ERR_BAD_ARGUMENT);
}

TEST_F(ToolkitCertificateTest, SignatureCheckedWithTheIssuersKeyAndItsMinimum) {
  testca::CertTemplate rsaShape = testca::rootTemplate("RSA Root");
  rsaShape.key = testca::KeyType::Rsa2048;
  testca::CertTemplate weakShape = testca::rootTemplate("Weak Root");
  weakShape.key = testca::KeyType::Rsa1024;
  testca::Identity ecRoot = testca::makeSelfSigned(testca::rootTemplate("EC Root"));
  testca::Identity rsaRoot = testca::makeSelfSigned(rsaShape);
  testca::Identity weakRoot = testca::makeSelfSigned(weakShape);
  testca::Identity ecLeaf = testca::issue(ecRoot, testca::serverTemplate("a.test"));
  testca::Identity rsaLeaf = testca::issue(rsaRoot, testca::serverTemplate("b.test"));
  testca::Identity weakLeaf = testca::issue(weakRoot, testca::serverTemplate("c.test"));
  std::vector<uint8_t> tamperedDer = ecLeaf.certificateDer();
  // The flipped bit belongs to a number and not to a DER length, so the certificate still parses
  // and the signature check is what has to notice.
  tamperedDer[tamperedDer.size() - 3] ^= 0x01;  // inside the signature
  struct Case {
    const char* name;
    // A Certificate has a single owner, so each row parses its own copy even where the same
    // identity appears twice.
    Certificate subject, issuer;
    int expected;
  };
  // The key of another issuer is also of another type here, RSA against an EC signature, and that
  // still counts as a bad signature. The leaf under the 1024-bit key is properly signed by it, so
  // TK_ERR_WEAK_KEY shows that a correct signature does not make up for a short key.
  Case cases[] = {
      {"EC issuer", parse(ecLeaf), parse(ecRoot), TK_OK},
      {"RSA issuer", parse(rsaLeaf), parse(rsaRoot), TK_OK},
      {"self-signed root", parse(ecRoot), parse(ecRoot), TK_OK},
      {"another issuer's key", parse(ecLeaf), parse(rsaRoot), TK_ERR_BAD_SIGNATURE},
      {"signature changed", parse(tamperedDer), parse(ecRoot), TK_ERR_BAD_SIGNATURE},
      {"RSA 1024 issuer", parse(weakLeaf), parse(weakRoot), TK_ERR_WEAK_KEY},
  };
  for (Case& c : cases) {
    ASSERT_NE(c.subject, nullptr) << c.name;
    EXPECT_EQ(TkCertificateVerifySignature(c.subject.get(), c.issuer.get()), c.expected) << c.name;
  }
  EXPECT_EQ(TkCertificateVerifySignature(nullptr, cases[0].issuer.get()), TK_ERR_BAD_ARGUMENT);
}

// Subject alternative names first, the common name only without them; a
// wildcard stands for one whole left-most label.
TEST_F(ToolkitCertificateTest, HostMatchFollowsTheNamesTheCertificateGives) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Name Root"));
  auto leaf = [&](const std::string& commonName, std::vector<std::string> dns,
                  std::vector<std::string> ip = {}) {
    testca::CertTemplate shape = testca::serverTemplate(commonName);
    shape.dnsNames = std::move(dns);
    shape.ipAddresses = std::move(ip);
    return parse(testca::issue(root, shape));
  };
  struct Case {
    const char* name;
    Certificate certificate;
    const char* host;
    int expected;
  };
  Case cases[] = {
      {"alternative name", leaf("cn.test", {"alt.test"}), "ALT.test", TK_OK},
      {"common name beside alternative names", leaf("cn.test", {"alt.test"}), "cn.test",
       TK_ERR_NOT_FOUND},
      {"common name alone", leaf("cn.test", {}), "cn.test", TK_OK},
      {"whole-label wildcard", leaf("w.test", {"*.example.com"}), "www.example.com", TK_OK},
      {"wildcard over two labels", leaf("w.test", {"*.example.com"}), "a.b.example.com",
       TK_ERR_NOT_FOUND},
      {"partial wildcard", leaf("w.test", {"w*.example.com"}), "www.example.com", TK_ERR_NOT_FOUND},
      {"IP address entry", leaf("ip.test", {}, {"127.0.0.1"}), "127.0.0.1", TK_OK},
      {"IP literal against a name", leaf("127.0.0.1", {"127.0.0.1"}), "127.0.0.1",
       TK_ERR_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TkCertificateMatchHost(c.certificate.get(), c.host), c.expected) << c.name;
  EXPECT_EQ(TkCertificateMatchHost(nullptr, "x"), TK_ERR_BAD_ARGUMENT);
}

TEST_F(ToolkitCertificateTest, ValidityFollowsTheDeviceClockNotTheHosts) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Date Root"));
  testca::CertTemplate shape = testca::serverTemplate("dated.test");
  // Template dates are offsets in seconds from now, while the clock shifts below are in
  // milliseconds.
  shape.notBefore = -86400;     // a day ago
  shape.notAfter = 30 * 86400;  // in thirty days
  Certificate certificate = parse(testca::issue(root, shape));
  ASSERT_NE(certificate, nullptr);
  constexpr int64_t kDay = 86400000;
  struct Case {
    const char* name;
    int64_t shiftMs;
    int expected;
  };
  // The certificate is valid from day -1 to day 30. Shifts of 29 and 31 days fall on either side
  // of the end, and two days back falls before the start. Whole days of margin keep the time the
  // test takes from mattering.
  const Case cases[] = {
      {"now", 0, TK_OK},
      {"29 days on", 29 * kDay, TK_OK},
      {"31 days on", 31 * kDay, TK_ERR_EXPIRED},
      {"two days back", -2 * kDay, TK_ERR_NOT_YET_VALID},
      {"a year back", -365 * kDay, TK_ERR_NOT_YET_VALID},
  };
  // Read once before a hook is installed: the hook replaces the clock's reading, so each row needs
  // the same unshifted base and not the result of the row before.
  const uint64_t elapsed = ce::device::elapsedMs();
  for (const Case& c : cases) {
    // The device clock is moved; the host clock stays where it is.
    ce::device::setClockHook([&](ce::device::ClockReading) {
      return static_cast<uint64_t>(static_cast<int64_t>(elapsed) + c.shiftMs);
    });
    EXPECT_EQ(TkCertificateCheckValidity(certificate.get()), c.expected) << c.name;
  }
  // The hook refers to local variables of this test, so it must be gone before they are, and
  // before another test reads the clock.
  ce::device::setClockHook({});
}

TEST_F(ToolkitCertificateTest, ExtensionsJudgedByPurposeAndDepth) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Ext Root"));
  // Takes a function that edits the template before issue, so a row states just how it departs
  // from an ordinary server certificate. The authority helper does the same for an intermediate,
  // and same leaves the template as it is.
  auto server = [&](auto change) {
    testca::CertTemplate shape = testca::serverTemplate("ext.test");
    change(shape);
    return testca::issue(root, shape);
  };
  auto authority = [&](auto change) {
    testca::CertTemplate shape = testca::intermediateTemplate("Ext CA");
    change(shape);
    return testca::issue(root, shape);
  };
  auto same = [](testca::CertTemplate&) {};
  struct Case {
    const char* name;
    testca::Identity identity;
    int purpose;
    // Position above the server, which is at 0. An authority at depth d has d - 1 authorities
    // below it, and its path length must be at least that: path length 0 passes at depth 1 but
    // fails at depth 2, and path length 1 fails at depth 3, where two lie below.
    int depth;
    int expected;
  };
  // What a certificate may do depends on the purpose asked about. Key usage 0x20 fails for
  // TK_PURPOSE_SERVER, where the key signs the key exchange, yet passes for key transport, where
  // 0x80 alone fails. The identifier for any extended use is accepted on an authority but not on a
  // server. Leaving out both usage extensions restricts nothing.
  const Case cases[] = {
      {"server", server(same), TK_PURPOSE_SERVER, 0, TK_OK},
      {"server without extensions", server([](auto& s) {
         s.keyUsage.reset();
         s.extendedKeyUsage.clear();
       }),
       TK_PURPOSE_SERVER, 0, TK_OK},
      {"server key usage for signing certificates only", server([](auto& s) { s.keyUsage = 0x04; }),
       TK_PURPOSE_SERVER, 0, TK_EXT_KEY_USAGE},
      {"server key usage unreadable", server([](auto& s) {
         // The template's own key usage is dropped first, so that the unreadable bytes are the
         // certificate's only key usage.
         s.keyUsage.reset();
         s.rawExtensions = {{"2.5.29.15", {0x01, 0x02}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_EXT_KEY_USAGE},
      {"server for clients only", server([](auto& s) { s.extendedKeyUsage = {"clientAuth"}; }),
       TK_PURPOSE_SERVER, 0, TK_EXT_EXTENDED_KEY_USAGE},
      {"server Netscape type client only", server([](auto& s) { s.netscapeCertType = 0x80; }),
       TK_PURPOSE_SERVER, 0, TK_EXT_NETSCAPE_TYPE},
      {"server Netscape type server", server([](auto& s) { s.netscapeCertType = 0x40; }),
       TK_PURPOSE_SERVER, 0, TK_OK},
      {"server with a critical unknown extension",
       server([](auto& s) { s.criticalUnknownExtensions = {"1.3.6.1.4.1.99999.1"}; }),
       TK_PURPOSE_SERVER, 0, TK_EXT_UNKNOWN_CRITICAL},
      {"server keyEncipherment only, signing the key exchange",
       server([](auto& s) { s.keyUsage = 0x20; }), TK_PURPOSE_SERVER, 0, TK_EXT_KEY_USAGE},
      {"server keyEncipherment only, RSA key transport", server([](auto& s) { s.keyUsage = 0x20; }),
       TK_PURPOSE_SERVER_KEY_TRANSPORT, 0, TK_OK},
      {"server digitalSignature only, RSA key transport",
       server([](auto& s) { s.keyUsage = 0x80; }), TK_PURPOSE_SERVER_KEY_TRANSPORT, 0,
       TK_EXT_KEY_USAGE},
      {"server anyExtendedKeyUsage only",
       server([](auto& s) { s.extendedKeyUsage = {"2.5.29.37.0"}; }), TK_PURPOSE_SERVER, 0,
       TK_EXT_EXTENDED_KEY_USAGE},
      {"server with a critical subject key identifier", server([](auto& s) {
         s.criticalRawExtensions = {{"2.5.29.14", {0x04, 0x01, 0x01}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_EXT_UNKNOWN_CRITICAL},
      {"server with a critical CRL distribution point", server([](auto& s) {
         // A critical mark is no bar by itself: this extension passes with it, while the critical
         // key identifier in the row above is reported as unknown.
         s.criticalRawExtensions = {
             {"2.5.29.31", {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x06, 0xA0, 0x04, 0x86, 0x02, 'x', ':'}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_OK},
      // Extensions read elsewhere that do not decode: no rule could judge them.
      {"server with name constraints that do not decode", server([](auto& s) {
         s.rawExtensions = {{"2.5.29.30", {0x30, 0x03, 0xA0, 0x01}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_EXT_UNREADABLE},
      {"server with critical name constraints that do not decode", server([](auto& s) {
         s.criticalRawExtensions = {{"2.5.29.30", {0x05, 0x00}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_EXT_UNREADABLE},
      {"server with alternative names twice", server([](auto& s) {
         // The template's own DNS names stay in place here, so this well-formed list becomes a
         // second extension of the same kind, and the repetition alone makes it unreadable.
         s.rawExtensions = {{"2.5.29.17", {0x30, 0x06, 0x82, 0x04, 'a', '.', 't', 'e'}}};
       }),
       TK_PURPOSE_SERVER, 0, TK_EXT_UNREADABLE},
      {"authority with alternative names that do not decode", authority([](auto& s) {
         s.rawExtensions = {{"2.5.29.17", {0x30, 0x04, 0x82, 0x02}}};
       }),
       TK_PURPOSE_AUTHORITY, 1, TK_EXT_UNREADABLE},
      {"authority with a key identifier that does not decode", authority([](auto& s) {
         s.rawExtensions = {{"2.5.29.35", {0x05, 0x00}}};
       }),
       TK_PURPOSE_AUTHORITY, 1, TK_EXT_UNREADABLE},
      {"root", root, TK_PURPOSE_SELF_SIGNED_AUTHORITY, 2, TK_OK},
      {"authority for any use", authority([](auto& s) { s.extendedKeyUsage = {"2.5.29.37.0"}; }),
       TK_PURPOSE_AUTHORITY, 1, TK_OK},
      {"intermediate", authority(same), TK_PURPOSE_AUTHORITY, 1, TK_OK},
      // Name constraints are judged along the path, so their mark is no bar.
      {"authority with critical name constraints",
       authority([](auto& s) { s.nameConstraints = "critical,permitted;DNS:.allowed.test"; }),
       TK_PURPOSE_AUTHORITY, 1, TK_OK},
      {"server used as an authority", server(same), TK_PURPOSE_AUTHORITY, 1,
       TK_EXT_BASIC_CONSTRAINTS},
      {"authority without certificate signing", authority([](auto& s) { s.keyUsage = 0x02; }),
       TK_PURPOSE_AUTHORITY, 1, TK_EXT_KEY_USAGE},
      {"path length 0 over the server", authority([](auto& s) { s.pathLength = 0; }),
       TK_PURPOSE_AUTHORITY, 1, TK_OK},
      {"path length 0 over another authority", authority([](auto& s) { s.pathLength = 0; }),
       TK_PURPOSE_AUTHORITY, 2, TK_EXT_PATH_LENGTH},
      {"path length 1 over two authorities", authority([](auto& s) { s.pathLength = 1; }),
       TK_PURPOSE_AUTHORITY, 3, TK_EXT_PATH_LENGTH},
      {"authority for clients only",
       authority([](auto& s) { s.extendedKeyUsage = {"clientAuth"}; }), TK_PURPOSE_AUTHORITY, 1,
       TK_EXT_EXTENDED_KEY_USAGE},
      {"authority Netscape type server only", authority([](auto& s) { s.netscapeCertType = 0x40; }),
       TK_PURPOSE_AUTHORITY, 1, TK_EXT_NETSCAPE_TYPE},
  };
  for (const Case& c : cases) {
    Certificate certificate = parse(c.identity);
    ASSERT_NE(certificate, nullptr) << c.name;
    const uint8_t* oid = nullptr;
    uint32_t oidLength = 0;
    EXPECT_EQ(TkCertificateCheckExtensions(certificate.get(), c.purpose, c.depth, &oid, &oidLength),
              c.expected)
        << c.name;
    // The identifier is looked at only for this outcome, which is the one that names an extension.
    if (c.expected != TK_EXT_UNKNOWN_CRITICAL) continue;
    char text[64];
    uint32_t needed = 0;
    ASSERT_EQ(TkOidText(oid, oidLength, text, sizeof text, &needed), TK_OK) << c.name;
    // Rows do not say which identifier they expect, so either of the two that lead to this outcome
    // is accepted. A new row with another unknown critical extension must be added here too.
    EXPECT_TRUE(std::strcmp(text, "1.3.6.1.4.1.99999.1") == 0 ||
                std::strcmp(text, "2.5.29.14") == 0)
        << c.name << ": " << text;
  }
  Certificate any = parse(root);
  EXPECT_EQ(TkCertificateCheckExtensions(any.get(), 3, 0, nullptr, nullptr), TK_ERR_BAD_ARGUMENT);
}

// Needs no fixture, as turning bytes into text involves neither a certificate nor the device
// clock.
TEST(ToolkitOidTest, DottedTextsAndMalformedIdentifiers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int expected;
    const char* text;
  };
  // Each byte carries seven bits, with the high bit set on all but a value's last byte: 0x86 0x48
  // is 6 * 128 + 72 = 840. The first value joins two arcs as 40 * first + second, so 0x2a, 42,
  // reads "1.2". Only a first arc of 2 may go past 39: 0x88 0x37 is 1079, and 1079 - 80 gives
  // "2.999". A value is padded when it starts with 0x80, which adds nothing but zeros.
  const Case cases[] = {
      {"rsa", {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d}, TK_OK, "1.2.840.113549"},
      {"key usage", {0x55, 0x1d, 0x0f}, TK_OK, "2.5.29.15"},
      {"first arc 0", {0x00}, TK_OK, "0.0"},
      {"joint arc past 39", {0x88, 0x37}, TK_OK, "2.999"},
      {"largest 64-bit value",
       {0x2a, 0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
       TK_OK,
       "1.2.18446744073709551615"},
      {"past 64 bits",
       {0x2a, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       TK_ERR_BAD_ARGUMENT,
       nullptr},
      {"cut short", {0x2a, 0x86}, TK_ERR_BAD_ARGUMENT, nullptr},
      {"padded value", {0x2a, 0x80, 0x01}, TK_ERR_BAD_ARGUMENT, nullptr},
      {"empty", {}, TK_ERR_BAD_ARGUMENT, nullptr},
  };
  for (const Case& c : cases) {
    char text[64] = "unchanged";
    uint32_t needed = 0;
    // Null is passed explicitly for the empty row, since data() of an empty vector may or may not
    // be null.
    EXPECT_EQ(TkOidText(c.bytes.empty() ? nullptr : c.bytes.data(),
                        static_cast<uint32_t>(c.bytes.size()), text, sizeof text, &needed),
              c.expected)
        << c.name;
    if (c.text == nullptr) continue;
    EXPECT_STREQ(text, c.text) << c.name;
    // The size includes the closing zero, so "0.0" needs 4.
    EXPECT_EQ(needed, std::strlen(c.text) + 1) << c.name;
    char small[4];
    // The text's length without its closing zero is exactly one byte too few, so this catches a
    // size check that forgets the zero: "0.0" is offered 3 where 4 are needed.
    EXPECT_EQ(TkOidText(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), small,
                        static_cast<uint32_t>(std::strlen(c.text)), &needed),
              TK_ERR_BUFFER_TOO_SMALL)
        << c.name;
  }
}

}  // namespace
