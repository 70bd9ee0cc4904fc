// Test support for the system-provider build.
#include "support.h"

#include <atomic>
#include <cstring>

namespace seclinktest {

std::filesystem::path LayerTest::userStore(const char* name) const {
  return ce::crypt::systemStoreFolder(false, name);
}

// ROOT receives the generated root, while CA gets just an empty folder. The initialise check is
// fatal, so when it fails the test body is skipped, though TearDown still runs.
void LayerTest::SetUp() {
  root_ = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
  root_.writeCertificate(userStore("ROOT") / "root.pem");
  std::filesystem::create_directories(userStore("CA"));
  ASSERT_EQ(table_.initialise(), 0u);
}

void LayerTest::TearDown() {
  table_.uninitialise();
  // A test that initialises again must uninitialise as often, or the count stays above zero here.
  EXPECT_EQ(seclink::frontState().initialiseCount, 0u);
}

ServerFiles LayerTest::writeServer(const std::string& name, const testca::Identity& leaf,
                                   const std::vector<const testca::Identity*>& chain) {
  return writeServerFiles(device_.folder() / "peers", name, leaf, chain);
}

std::u16string LayerTest::installServerCertificate(const testca::Identity& server) {
  server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "server.pem");
  // This context exists just to derive the identifier from the DER bytes. The returned string is
  // its own copy, so the context can be freed first.
  ce::PCCERT_CONTEXT probe =
      ce::CertCreateCertificateContext(ce::X509_ASN_ENCODING, server.certificateDer().data(),
                                       static_cast<ce::DWORD>(server.certificateDer().size()));
  std::u16string id = seclink::localCertificateId(probe);
  ce::CertFreeCertificateContext(probe);
  return id;
}

TlsPolicy* LayerTest::clientPolicy(const char* expectedName) {
  TlsPolicy* policy = table_.createPolicy();
  EXPECT_EQ(table_.setProtocols(policy, TLS_PROTOCOL_TLS1, 0), 0u);
  // With a null callback the context argument is read as the expected server name, not handed to a
  // callback.
  table_.setServerNameCheck(policy, nullptr, const_cast<char*>(expectedName));
  return policy;
}

namespace {
// The replaced entry point is a plain function pointer that can carry no state, so the count has
// to live at namespace scope.
std::atomic<int> gSignatureChecks{0};

ce::BOOL countingVerify(ce::PCCERT_CONTEXT subject, ce::PCCERT_CONTEXT issuer, ce::DWORD* flags) {
  ++gSignatureChecks;
  return ce::CertVerifySubjectCertificateContext(subject, issuer, flags);
}
}  // namespace

// The original pointer is saved before the body overwrites it. Nested counters would share one
// count, and constructing the inner one resets it to zero.
SignatureCheckCounter::SignatureCheckCounter()
    : saved_(seclink::state().crypt.CertVerifySubjectCertificateContext) {
  gSignatureChecks = 0;
  seclink::state().crypt.CertVerifySubjectCertificateContext = countingVerify;
}

SignatureCheckCounter::~SignatureCheckCounter() {
  seclink::state().crypt.CertVerifySubjectCertificateContext = saved_;
}

int SignatureCheckCounter::count() { return gSignatureChecks; }

}  // namespace seclinktest
