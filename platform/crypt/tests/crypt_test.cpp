// The certificate library over the device's store folders.
#include <ce/crypt.h>
#include <ce/file.h>
#include <ce/heap.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include "folder_changes.h"
#include "test_ca.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ce;

// Every test gets a fresh fixture, so device_ is built before the test body and gone after it. The
// tests work from both sides: they put files straight into the folder that store() names, then
// read them back through the Cert* calls, which only meet if both resolve to the same folder.
class CertificateLibraryTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
  // True picks the local machine's stores and false the current user's, matching the
  // CERT_SYSTEM_STORE_* location given to CertOpenStore. A file written under the wrong flag is
  // simply not in the store the test opens.
  std::filesystem::path store(bool machine, const char* name) {
    return crypt::systemStoreFolder(machine, name);
  }
};

// Opens a store of the current user for reading only. The open-existing flag makes a missing
// folder give null instead of an empty store, and the caller closes whatever is returned.
HCERTSTORE openUserStore(const char* name) {
  std::u16string wide = widen(name);
  return CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      wide.c_str());
}

// Gives the value of one subject attribute as text. Failures come back as marker strings, "!" for
// a name that does not decode and "(none)" for a missing attribute, so that a comparison shows
// which of the two happened.
std::u16string rdnText(PCCERT_CONTEXT cert, const char* oid) {
  DWORD size = 0;
  const CERT_NAME_BLOB& name = cert->pCertInfo->Subject;
  // The first call has no buffer and only reports the size needed; the second fills it. The
  // decoded structure and the strings it points to share that one block, so `block` must live as
  // long as `attribute` is used.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, ce::X509_NAME, name.pbData, name.cbData, 0, nullptr,
                           nullptr, &size))
    return u"!";
  std::vector<BYTE> block(size);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, ce::X509_NAME, name.pbData, name.cbData, 0, nullptr,
                           block.data(), &size))
    return u"!";
  CERT_RDN_ATTR* attribute = CertFindRDNAttr(oid, reinterpret_cast<CERT_NAME_INFO*>(block.data()));
  if (attribute == nullptr) return u"(none)";
  // The count includes the terminating null: "Root" gives 5, the second call writes five
  // characters, and the resize to 4 drops the terminator, which would otherwise make every
  // comparison fail.
  DWORD chars = CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, nullptr, 0);
  std::u16string text(chars, u'\0');
  CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, text.data(), chars);
  text.resize(chars - 1);
  return text;
}

TEST_F(CertificateLibraryTest, SystemStoreReadsPemAndDerFilesAndMissingStoreDoesNotOpen) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root One"));
  auto other = testca::makeSelfSigned(testca::rootTemplate("Root Two"));
  root.writeCertificate(store(false, "ROOT") / "one.pem");
  other.writeCertificate(store(false, "ROOT") / "two.cer", /*der=*/true);

  HCERTSTORE rootStore = openUserStore("ROOT");
  ASSERT_NE(rootStore, nullptr);
  int count = 0;
  // Passing the previous context back releases it, so the loop frees nothing itself, and running
  // to null leaves no context held. Leaving such a loop early would leak the current one.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(rootStore, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(rootStore, c)) {
    ++count;
  }
  EXPECT_EQ(count, 2);
  // The check flag makes the close fail while contexts of the store are still held, so this also
  // proves that the enumeration released everything it handed out.
  EXPECT_TRUE(CertCloseStore(rootStore, CERT_CLOSE_STORE_CHECK_FLAG));

  // Cleared first so that the code read below can only come from this open. Nothing was written to
  // "CA", so its folder is the missing one.
  SetLastError(0);
  EXPECT_EQ(openUserStore("CA"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CertificateLibraryTest, ContextOutlivesItsStoreAndFindsIssuerBySignature) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  auto impostor = testca::makeSelfSigned(testca::rootTemplate("Root"));  // same name, other key
  auto leaf = testca::issue(root, testca::serverTemplate("host.example"));
  // The prefixes fix the order: "a-" is listed before "b-", so the impostor is met first. The
  // expected {false, true} below depends on it.
  impostor.writeCertificate(store(false, "ROOT") / "a-impostor.pem");
  root.writeCertificate(store(false, "ROOT") / "b-root.pem");
  auto leafDer = leaf.certificateDer();
  PCCERT_CONTEXT leafContext = CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(),
                                                            static_cast<DWORD>(leafDer.size()));
  ASSERT_NE(leafContext, nullptr);

  HCERTSTORE roots = openUserStore("ROOT");
  std::vector<bool> verified;
  // The search matches the issuer by name, so both roots are candidates and only the signature
  // tells them apart. Each call releases the candidate passed in and goes on after it.
  for (PCCERT_CONTEXT candidate = CertFindCertificateInStore(
           roots, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_OF, leafContext, nullptr);
       candidate != nullptr;
       candidate = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_OF,
                                              leafContext, candidate)) {
    // The flags go in as the checks wanted and come out as the checks that failed. The call itself
    // succeeds even on a bad signature, so the verdict is whether the bit was cleared, not the
    // return value.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(leafContext, candidate, &flags));
    verified.push_back(flags == 0);
  }
  EXPECT_EQ(verified, (std::vector<bool>{false, true}));

  // This is the first certificate listed, the impostor, whose subject equals the real root's.
  // After the store is closed and `kept` is freed, the duplicate's reference alone keeps the
  // certificate alive, and its name must still decode.
  PCCERT_CONTEXT kept = CertEnumCertificatesInStore(roots, nullptr);
  PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(kept);
  CertCloseStore(roots, 0);
  CertFreeCertificateContext(kept);
  EXPECT_EQ(rdnText(duplicate, szOID_COMMON_NAME), u"Root");
  EXPECT_EQ(rdnText(duplicate, "2.5.4.10"), u"Test CA");
  EXPECT_EQ(rdnText(duplicate, "2.5.4.6"), u"(none)");
  CertFreeCertificateContext(duplicate);
  CertFreeCertificateContext(leafContext);
}

TEST_F(CertificateLibraryTest, MachineAndUserMyStoresPairKeysWithCertificates) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  auto withKey = testca::issue(root, testca::clientTemplate("client one"));
  auto separateKey = testca::issue(root, testca::clientTemplate("client two"));
  // Covers the two ways a key can lie in a store: in the same PEM file as its certificate, here
  // for the machine, and in a file of its own with the same stem, two.crt and two.key, for the
  // user.
  withKey.writeCertificateAndKey(store(true, "MY") / "one.pem");
  separateKey.writeCertificate(store(false, "MY") / "two.crt");
  separateKey.writeKey(store(false, "MY") / "two.key");
  // Shares a folder with two.key but has no key of its own, so a key must not be handed to a
  // certificate merely because it lies in the same store.
  root.writeCertificate(store(false, "MY") / "zz-no-key.pem");

  std::u16string my = u"MY";
  for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE handle = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
        location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, my.c_str());
    ASSERT_NE(handle, nullptr);
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(handle, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(handle, c)) {
      bool isRoot = rdnText(c, szOID_COMMON_NAME) == u"Root";
      // Both sides are booleans: the key must be missing exactly when the certificate is the root.
      // The machine store holds only "client one"; the user's holds "client two" and the root.
      EXPECT_EQ(crypt::certificatePrivateKey(c) == nullptr, isRoot)
          << wideToUtf8(rdnText(c, szOID_COMMON_NAME));
    }
    CertCloseStore(handle, 0);
  }
}

TEST_F(CertificateLibraryTest, ExtensionsKeyLengthAndSerial) {
  testca::CertTemplate shape = testca::serverTemplate("server");
  shape.key = testca::KeyType::Rsa2048;
  // Given most significant byte first, as DER writes it. The context holds integers the other way
  // round, so 01 A2 is read back as A2 01, which is why byte 0 is 0xA2 below.
  shape.serial = {0x01, 0xA2};
  // Replaces the template's serverAuth, so the single usage found later must come from the
  // certificate's own extension.
  shape.extendedKeyUsage = {"clientAuth"};
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  auto leaf = testca::issue(root, shape);
  auto der = leaf.certificateDer();
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo),
            2048u);
  ASSERT_EQ(cert->pCertInfo->SerialNumber.cbData, 2u);
  EXPECT_EQ(cert->pCertInfo->SerialNumber.pbData[0], 0xA2);  // least significant first

  BYTE usage = 0;
  EXPECT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &usage, 1));
  // Digital signature (0x80) and key encipherment (0x20), together 0xA0. The test sets no key
  // usage itself, so these bits come from the server template.
  EXPECT_EQ(usage, 0x80 | 0x20);

  DWORD size = 0;
  // Asks for the size only. The second call fills the block, and the identifier strings that
  // `list` points to lie in the same block, so it must outlive them.
  ASSERT_TRUE(CertGetEnhancedKeyUsage(cert, 0, nullptr, &size));
  std::vector<BYTE> block(size);
  auto* list = reinterpret_cast<CERT_ENHKEY_USAGE*>(block.data());
  ASSERT_TRUE(CertGetEnhancedKeyUsage(cert, 0, list, &size));
  ASSERT_EQ(list->cUsageIdentifier, 1u);
  EXPECT_STREQ(list->rgpszUsageIdentifier[0], szOID_PKIX_KP_CLIENT_AUTH);

  // A root has no EKU: good for every use, told by "not found".
  auto rootDer = root.certificateDer();
  PCCERT_CONTEXT rootCert = CertCreateCertificateContext(X509_ASN_ENCODING, rootDer.data(),
                                                         static_cast<DWORD>(rootDer.size()));
  // With no identifiers to store, the bare structure is room enough and no size query is needed. A
  // count of zero can also mean "good for no use", so the last error has to be checked along with
  // it.
  size = sizeof(CERT_ENHKEY_USAGE);
  CERT_ENHKEY_USAGE empty{};
  ASSERT_TRUE(CertGetEnhancedKeyUsage(rootCert, 0, &empty, &size));
  EXPECT_EQ(empty.cUsageIdentifier, 0u);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // For an elliptic curve key the length is the size of the curve, 256 bits here, while for the
  // RSA leaf above it is that of the modulus, 2048.
  EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, &rootCert->pCertInfo->SubjectPublicKeyInfo),
            256u);

  CERT_EXTENSION* basic = CertFindExtension(
      szOID_BASIC_CONSTRAINTS2, rootCert->pCertInfo->cExtension, rootCert->pCertInfo->rgExtension);
  ASSERT_NE(basic, nullptr);
  EXPECT_TRUE(basic->fCritical);
  CERT_BASIC_CONSTRAINTS2_INFO* info = nullptr;
  DWORD infoSize = 0;
  // With the allocate flag the decoder makes the buffer and stores its address, so the argument is
  // the address of the pointer, not a buffer. The block must be given back with LocalFree.
  ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, basic->Value.pbData,
                                  basic->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info,
                                  &infoSize));
  EXPECT_TRUE(info->fCA);
  // The root has no path length limit, which is told by this flag being false rather than by the
  // length field.
  EXPECT_FALSE(info->fPathLenConstraint);
  LocalFree(info);
  CertFreeCertificateContext(rootCert);
  CertFreeCertificateContext(cert);
}

// Key usage extensions that are present but do not decode are told apart
// from absent ones.
TEST_F(CertificateLibraryTest, UnreadableKeyUsageIsNotAbsentKeyUsage) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  const std::vector<uint8_t> kNull = {0x05, 0x00};  // not a BIT STRING, not a SEQUENCE
  testca::CertTemplate shape = testca::serverTemplate("unreadable");
  // The template's own usages are taken out so that the raw extensions below are the only ones
  // with these identifiers; otherwise a readable copy could answer instead.
  shape.keyUsage.reset();
  shape.extendedKeyUsage.clear();
  shape.rawExtensions = {{"2.5.29.15", kNull}, {"2.5.29.37", kNull}};
  auto der = testca::issue(root, shape).certificateDer();
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  BYTE usage = 0;
  // The call returns FALSE both for an absent extension and for an unreadable one; only a nonzero
  // last error marks the second. It is cleared first so that an earlier error cannot pass for this
  // one.
  SetLastError(0);
  EXPECT_FALSE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &usage, 1));
  EXPECT_NE(GetLastError(), 0u);
  DWORD size = 0;
  SetLastError(0);
  EXPECT_FALSE(CertGetEnhancedKeyUsage(cert, 0, nullptr, &size));
  // "Not found" would mean that the certificate is good for every use, so an unreadable extension
  // must give some other error, and not zero either.
  EXPECT_NE(GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_NE(GetLastError(), 0u);
  CertFreeCertificateContext(cert);
}

TEST_F(CertificateLibraryTest, TimeValidityFollowsTheDeviceClock) {
  struct Case {
    const char* name;
    int64_t notBefore, notAfter;
    LONG expected;
  };
  // Offsets in seconds from the moment the certificate is made. Each edge lies at least an hour
  // away from now, so a slow run cannot carry a case across it.
  constexpr Case kCases[] = {
      {"current", -3600, 3600, 0},
      {"expired", -7200, -3600, 1},
      {"not yet valid", 3600, 7200, -1},
  };
  for (const Case& c : kCases) {
    testca::CertTemplate shape = testca::serverTemplate("x");
    shape.notBefore = c.notBefore;
    shape.notAfter = c.notAfter;
    auto der = testca::makeSelfSigned(shape).certificateDer();
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // A null time means the current one. The result is -1 before the period, 0 within it and 1
    // after it: for "expired" the period ended an hour ago, so 1.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, cert->pCertInfo), c.expected) << c.name;
    CertFreeCertificateContext(cert);
  }
}

TEST_F(CertificateLibraryTest, RevocationByCrlInTheCaStore) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  auto revoked = testca::issue(root, testca::serverTemplate("revoked"));
  auto good = testca::issue(root, testca::serverTemplate("good"));
  auto unknownIssuerRoot = testca::makeSelfSigned(testca::rootTemplate("Other"));
  auto noCrl = testca::issue(unknownIssuerRoot, testca::serverTemplate("no crl"));
  // Only the CRL is put in a store; the certificates are handed to the check directly. Reason 1 is
  // key compromise, and the same number must come back in the status.
  testca::writeText(store(false, "CA") / "root.crl", testca::crlPem(root, {{&revoked, 1}}));

  // The DER bytes are a local that is gone when the lambda returns. That works because the context
  // keeps its own copy of the encoding.
  auto contextOf = [](const testca::Identity& identity) {
    auto der = identity.certificateDer();
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  };
  struct Case {
    const char* name;
    const testca::Identity* subject;
    const testca::Identity* issuer;
    DWORD error;
    DWORD reason;
  };
  // The three answers must stay distinct: revoked, checked and not listed, and could not be
  // checked. The last has an error of its own, so a missing CRL is not mistaken for a good
  // certificate.
  const Case cases[] = {
      {"revoked with key compromise", &revoked, &root, CRYPT_E_REVOKED, 1},
      {"listed nowhere", &good, &root, 0, 0},
      {"issuer without CRL", &noCrl, &unknownIssuerRoot, CRYPT_E_NO_REVOCATION_CHECK, 0},
  };
  for (const Case& c : cases) {
    PCCERT_CONTEXT chain[2] = {contextOf(*c.subject), contextOf(*c.issuer)};
    void* contexts[1] = {const_cast<CERT_CONTEXT*>(chain[0])};
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof para;
    // The issuer is passed along because the certificate carries only its issuer's name, while
    // checking the signature of a CRL needs the issuer's key.
    para.pIssuerCert = chain[1];
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    BOOL ok = CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0,
                                   &para, &status);
    EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE) << c.name;
    EXPECT_EQ(status.dwError, c.error) << c.name;
    EXPECT_EQ(status.dwReason, c.reason) << c.name;
    CertFreeCertificateContext(chain[0]);
    CertFreeCertificateContext(chain[1]);
  }
}

// Several current CRLs of one issuer: the newest answers, whatever order the
// store's files come in.
TEST_F(CertificateLibraryTest, RevocationJudgedByTheNewestCurrentCrl) {
  auto root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  auto server = testca::issue(root, testca::serverTemplate("server"));
  auto der = server.certificateDer();
  PCCERT_CONTEXT subject =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  auto rootDer = root.certificateDer();
  PCCERT_CONTEXT issuer = CertCreateCertificateContext(X509_ASN_ENCODING, rootDer.data(),
                                                       static_cast<DWORD>(rootDer.size()));
  // Both lists are valid for another day, so both are current and only the issue time separates
  // them: two days ago against one hour ago. The older one lists nothing, so judging by it would
  // wrongly find the server good.
  const std::string older = testca::crlPem(root, {}, 86400, 2 * 86400);
  const std::string newer = testca::crlPem(root, {{&server, 4}}, 86400, 3600);
  struct Case {
    const char* name;
    const char* firstFile;  // the file listed first
    const char* secondFile;
  };
  // The first name receives the older list and the second the newer. Swapping the names therefore
  // reverses the order in which the folder lists them, while the expected answer stays the same.
  const Case cases[] = {{"older file first", "a.crl", "b.crl"},
                        {"newer file first", "b.crl", "a.crl"}};
  for (const Case& c : cases) {
    // Starts each case from an empty folder, so that the lists of the case before cannot take part
    // in the answer.
    std::filesystem::remove_all(store(false, "CA"));
    std::filesystem::create_directories(store(false, "CA"));
    testca::writeText(store(false, "CA") / c.firstFile, older);
    testca::writeText(store(false, "CA") / c.secondFile, newer);
    void* contexts[1] = {const_cast<CERT_CONTEXT*>(subject)};
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof para;
    para.pIssuerCert = issuer;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                      0, &para, &status))
        << c.name;
    EXPECT_EQ(status.dwError, CRYPT_E_REVOKED) << c.name;
    EXPECT_EQ(status.dwReason, 4u) << c.name;
  }
  CertFreeCertificateContext(subject);
  CertFreeCertificateContext(issuer);
}

TEST_F(CertificateLibraryTest, AddDispositionsOfAMemoryStore) {
  auto der = testca::makeSelfSigned(testca::rootTemplate("Added")).certificateDer();
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  struct Case {
    const char* name;
    DWORD disposition;
    BOOL ok;
    int countAfter;
  };
  // The cases run in this order on one store, each starting from what the last one left. The count
  // goes 1, 1, 1, 1, 2: the refused add, the reuse and the replacement leave one certificate, and
  // only the last adds a second copy.
  constexpr Case kCases[] = {
      {"new, absent", CERT_STORE_ADD_NEW, TRUE, 1},
      {"new, present", CERT_STORE_ADD_NEW, FALSE, 1},
      {"use existing", CERT_STORE_ADD_USE_EXISTING, TRUE, 1},
      {"replace existing", CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 1},
      {"always", CERT_STORE_ADD_ALWAYS, TRUE, 2},
  };
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const Case& c : kCases) {
    // Reset for each case, so that a refused add is seen to leave it null. Freeing null afterwards
    // does nothing, so both outcomes share the same cleanup.
    PCCERT_CONTEXT added = nullptr;
    EXPECT_EQ(CertAddCertificateContextToStore(store, certificate, c.disposition, &added), c.ok)
        << c.name;
    EXPECT_EQ(added != nullptr, c.ok == TRUE) << c.name;
    if (c.ok == FALSE) {
      EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS) << c.name;
    }
    CertFreeCertificateContext(added);
    int count = 0;
    for (PCCERT_CONTEXT e = CertEnumCertificatesInStore(store, nullptr); e != nullptr;
         e = CertEnumCertificatesInStore(store, e)) {
      ++count;
    }
    EXPECT_EQ(count, c.countAfter) << c.name;
  }
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                    certificate, nullptr);
  EXPECT_NE(found, nullptr);
  CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  CertFreeCertificateContext(certificate);
}

// The common names of what `store` holds, in enumeration order.
std::vector<std::u16string> namesIn(HCERTSTORE store) {
  std::vector<std::u16string> names;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    names.push_back(rdnText(c, szOID_COMMON_NAME));
  }
  return names;
}

// The user's "ROOT" store as it is now: its names and version.
std::pair<std::vector<std::u16string>, uint64_t> userRootNow() {
  HCERTSTORE store = openUserStore("ROOT");
  // A store that does not open looks like an empty one with version 0. Tests that must tell a
  // missing folder from an empty one have to open the store themselves.
  if (store == nullptr) return {{}, 0};
  auto now = std::make_pair(namesIn(store), crypt::storeVersion(store));
  CertCloseStore(store, 0);
  return now;
}

// Runs `command` in another process (the shell) and waits for it.
void elsewhere(const std::string& command) {
  // Zero means that the shell ran and the command succeeded. The assertion leaves only this
  // helper, so after a failure the calling test still goes on to its own checks.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a system store's folder held is read once and shared while the folder
// stays as it was; a change made by another process is seen by the very
// next open, whatever it is.
TEST_F(CertificateLibraryTest, SystemStoresFollowEveryChangeWhoeverMakesIt) {
  std::filesystem::path folder = store(false, "ROOT");
  // The certificates are prepared away from the store folder, so that each step below makes its
  // change there from another process.
  std::filesystem::path outside = device_.folder() / "outside";
  for (const char* name : {"One", "Two", "Three", "Four"})
    testca::makeSelfSigned(testca::rootTemplate(std::string("Root ") + name))
        .writeCertificate(outside / (std::string(name) + ".pem"));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(outside / "One.pem", folder / "one.pem");
  auto [names, version] = userRootNow();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Root One"}));
  // Zero is what userRootNow gives when there is no store, so a real version must differ from it
  // for the comparisons below to mean anything.
  EXPECT_NE(version, 0u);
  EXPECT_EQ(userRootNow().second, version) << "an unchanged folder is not read again";

  auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
  struct Step {
    const char* name;
    std::string command;
    std::vector<std::u16string> names;
  };
  // Each step builds on the one before. After the copy and the removal only two.pem is left; the
  // rewrite puts Root Three into it under the same name and inode, so the folder's entries do not
  // change at all; the move then adds four.pem ahead of it.
  const Step steps[] = {
      {"a file copied in",
       "cp " + quoted(outside / "Two.pem") + " " + quoted(folder / "two.pem"),
       {u"Root One", u"Root Two"}},
      {"a file removed", "rm " + quoted(folder / "one.pem"), {u"Root Two"}},
      {"a file rewritten in place",
       "cat " + quoted(outside / "Three.pem") + " > " + quoted(folder / "two.pem"),
       {u"Root Three"}},
      {"a file moved in",
       "mv " + quoted(outside / "Four.pem") + " " + quoted(folder / "four.pem"),
       {u"Root Four", u"Root Three"}},
      {"the folder made again",
       "rm -r " + quoted(folder) + " && mkdir " + quoted(folder) + " && cp " +
           quoted(outside / "One.pem") + " " + quoted(folder / "one.pem"),
       {u"Root One"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    elsewhere(step.command);
    auto [now, nowVersion] = userRootNow();
    EXPECT_EQ(now, step.names);
    EXPECT_NE(nowVersion, version);
    // Each step is compared with the one just before it, so a change that goes unnoticed shows up
    // at its own step.
    version = nowVersion;
  }

  // A store opened to be added to is a copy of its own; a read-only one is
  // shared and takes nothing.
  auto der = testca::makeSelfSigned(testca::rootTemplate("Added")).certificateDer();
  PCCERT_CONTEXT added =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  std::u16string root = u"ROOT";
  HCERTSTORE writable = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER, root.c_str());
  EXPECT_TRUE(CertAddCertificateContextToStore(writable, added, CERT_STORE_ADD_NEW, nullptr));
  // The addition comes after what was read from the folder.
  EXPECT_EQ(namesIn(writable), (std::vector<std::u16string>{u"Root One", u"Added"}));
  CertCloseStore(writable, 0);
  // Opened after the writable store took its certificate. Finding Root One alone shows that the
  // addition reached neither the folder nor the shared copy.
  HCERTSTORE readOnly = openUserStore("ROOT");
  EXPECT_FALSE(CertAddCertificateContextToStore(readOnly, added, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), 0x80070005u);
  EXPECT_EQ(namesIn(readOnly), (std::vector<std::u16string>{u"Root One"}));
  CertCloseStore(readOnly, 0);
  CertFreeCertificateContext(added);
}

// A file reached through a symbolic link, or hard-linked from elsewhere,
// changes without the folder hearing of it: a folder holding one is read
// at every open.
TEST_F(CertificateLibraryTest, FilesThatChangeUnheardAreReadAtEveryOpen) {
  std::filesystem::path folder = store(false, "ROOT");
  std::filesystem::path outside = device_.folder() / "outside.pem";
  auto one = testca::makeSelfSigned(testca::rootTemplate("Root One"));
  auto two = testca::makeSelfSigned(testca::rootTemplate("Root Two"));
  two.writeCertificate(device_.folder() / "two.pem");
  using Link = void (*)(const std::filesystem::path&, const std::filesystem::path&);
  // The lambdas capture nothing, so they convert to plain function pointers and the table can hold
  // both kinds of link.
  const std::pair<const char*, Link> links[] = {
      {"symbolic link",
       [](const std::filesystem::path& to, const std::filesystem::path& at) {
         std::filesystem::create_symlink(to, at);
       }},
      {"hard link",
       [](const std::filesystem::path& to, const std::filesystem::path& at) {
         std::filesystem::create_hard_link(to, at);
       }},
  };
  for (const auto& [name, link] : links) {
    SCOPED_TRACE(name);
    // Removes the link of the previous round but not the file it leads to. That file holds Root
    // Two by then, which is why it is written again before it is linked.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    one.writeCertificate(outside);
    link(outside, folder / "linked.pem");
    EXPECT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One"}));
    // The redirection writes into the existing file instead of replacing it, so both kinds of link
    // lead to the new bytes. The write goes through the outside path, which a watch on the store
    // folder does not report.
    elsewhere("cat '" + device_.folder().string() + "/two.pem' > '" + outside.string() + "'");
    EXPECT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root Two"}));
  }
}

// A process made by fork sees the changes it makes, and so does its parent:
// neither takes the other's notice of a change.
TEST_F(CertificateLibraryTest, AForkedProcessAndItsParentEachSeeEveryChange) {
  std::filesystem::path folder = store(false, "ROOT");
  testca::makeSelfSigned(testca::rootTemplate("Root One")).writeCertificate(folder / "one.pem");
  testca::makeSelfSigned(testca::rootTemplate("Root Two")).writeCertificate(folder / "two.pem");
  // Opening the store before the fork matters: the child inherits what the library has already
  // read, along with any descriptors it holds, and that is the state the two could disturb for
  // each other.
  ASSERT_EQ(userRootNow().first.size(), 2u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool seen = userRootNow().first.size() == 2;
    std::filesystem::remove(folder / "one.pem");
    seen = seen && userRootNow().first == std::vector<std::u16string>{u"Root Two"};
    // Leaves without running destructors or the test framework's reporting, which belong to the
    // parent; the device's folder is still in use there. The exit code carries the result.
    _exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent looks only after the child has ended, so the removal is certainly done. It must see
  // it even though the child has already looked at the same change.
  EXPECT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root Two"}));
}

// A child made by fork that closes what it inherited and opens files of its
// own (as a daemon does) keeps them all: the store's first open in the child
// closes no descriptor the child now owns.
TEST_F(CertificateLibraryTest, AForkedChildThatReopenedItsDescriptorsKeepsThem) {
  testca::makeSelfSigned(testca::rootTemplate("Root One"))
      .writeCertificate(store(false, "ROOT") / "one.pem");
  ASSERT_EQ(userRootNow().first.size(), 1u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the three standard streams and closes the rest, including whatever the library had
    // open, without the library knowing.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<int> own;
    // New descriptors take the lowest free numbers, so these 32 very likely land on the numbers
    // the library remembers from the parent. Closing one of those by number would now hit a file
    // of the child's own.
    for (int i = 0; i < 32; ++i) own.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    bool read = userRootNow().first.size() == 1;
    struct stat null {};
    stat("/dev/null", &null);
    int lost = 0;
    for (int fd : own) {
      struct stat status {};
      // A descriptor counts as lost if it is closed or if its number now belongs to something
      // other than /dev/null, which the device number tells.
      if (fstat(fd, &status) != 0 || status.st_rdev != null.st_rdev) ++lost;
    }
    // At most 32 can be lost, so 100 cannot be confused with a count.
    _exit(read ? lost : 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptors of the child lost (100: store not read)";
}

// A store folder with more files than the user may watch is proven by its
// files' stamps; the watches its open could take are given back, so that
// the user's other watches (a device's dialog waits) are not starved, and a
// change is still seen. Run in a user namespace of its own, whose watch
// limit the test may lower.
TEST_F(CertificateLibraryTest, AFolderTooBigToWatchLeavesTheUsersWatchesFree) {
  std::filesystem::path folder = store(false, "ROOT");
  std::string pem = testca::makeSelfSigned(testca::rootTemplate("Root One")).certificatePem();
  // 40 files against the limit of 16 set below. They all hold the same certificate, and the store
  // must still list it 40 times.
  for (int i = 0; i < 40; ++i)
    testca::writeText(folder / ("root" + std::to_string(i) + ".pem"), pem);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process with several threads may not enter a new user namespace; a forked child has only
    // one. The lowered limit then applies to this namespace and not to the rest of the machine.
    // Code 200 stands for a setup that is not possible here and turns into a skip.
    if (unshare(CLONE_NEWUSER) != 0) _exit(200);
    int limit = open("/proc/sys/user/max_inotify_watches", O_WRONLY);
    if (limit < 0 || write(limit, "16", 2) != 2) _exit(200);
    close(limit);
    if (userRootNow().first.size() != 40) _exit(1);
    int other = inotify_init1(IN_CLOEXEC);
    if (other < 0) _exit(200);
    // Stands for another user of watches: it needs one of the 16, and fails if the store's open
    // kept them all after running out.
    if (inotify_add_watch(other, folder.c_str(), IN_CREATE) < 0) _exit(2);
    testca::makeSelfSigned(testca::rootTemplate("Root Two")).writeCertificate(folder / "root7.pem");
    auto names = userRootNow().first;
    // One of the 40 files was rewritten, so exactly one entry must carry the new name.
    if (std::count(names.begin(), names.end(), u"Root Two") != 1) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "no user namespace with its own watch limit";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: store not read, 2: the user's watches used up, 3: change not seen";
}

// After a change, only the files whose bytes changed are decoded again.
TEST_F(CertificateLibraryTest, AReadAfterAChangeDecodesOnlyWhatChanged) {
  std::filesystem::path folder = store(false, "ROOT");
  testca::makeSelfSigned(testca::rootTemplate("Root One")).writeCertificate(folder / "one.pem");
  auto firstOf = [] {
    HCERTSTORE roots = openUserStore("ROOT");
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(roots, nullptr);
    // The pointer is used only as an identity, after its context and store are released, and is
    // never followed. The same address means that the file was not decoded again.
    x509_st* parsed = crypt::certificateX509(first);
    CertFreeCertificateContext(first);
    CertCloseStore(roots, 0);
    return parsed;
  };
  x509_st* before = firstOf();
  // one.pem is still listed first, so firstOf keeps looking at the file that did not change.
  testca::makeSelfSigned(testca::rootTemplate("Root Two")).writeCertificate(folder / "two.pem");
  EXPECT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One", u"Root Two"}));
  EXPECT_EQ(firstOf(), before);
  // A new certificate with the same common name but another serial and signature, so that only the
  // bytes can give the change away.
  testca::makeSelfSigned(testca::rootTemplate("Root One")).writeCertificate(folder / "one.pem");
  EXPECT_NE(firstOf(), before) << "new bytes under the same name";
}

// Watches on or off, for a test's lifetime.
class StoreWatches {
 public:
  // The switch belongs to the whole process. Setting it back in the destructor keeps a test that
  // stops at a failed assertion from leaving watches off for the tests after it.
  explicit StoreWatches(bool allowed) { crypt::allowStoreFolderWatches(allowed); }
  ~StoreWatches() { crypt::allowStoreFolderWatches(true); }
};

// A store's open describes the folder its path names at that moment,
// whatever made the path name another folder and whether or not the
// process can watch folders.
TEST_F(CertificateLibraryTest, AnOpenSeesTheFolderItsPathNamesNow) {
  std::filesystem::path folder = store(false, "ROOT");
  auto one = testca::makeSelfSigned(testca::rootTemplate("Root One"));
  auto two = testca::makeSelfSigned(testca::rootTemplate("Root Two"));
  for (bool watched : {true, false}) {
    StoreWatches watches(watched);
    for (const testca::FolderChange& change : testca::folderChanges()) {
      SCOPED_TRACE(std::string(change.name) + (watched ? ", watched" : ", unwatched"));
      // Puts the plain folder back before each change, so that no change starts from what another
      // left. The call after the loop does the same for the last one.
      testca::undoFolderChange(folder);
      one.writeCertificate(folder / "one.pem");
      ASSERT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One"}));
      // The second open repeats the first on an unchanged folder, so the change that follows meets
      // a store that has already been read and looked at again.
      ASSERT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One"}));
      // The change passes the folder it made to the callback, which puts Root Two there. Root One
      // showing up afterwards would mean that the old folder was still being read.
      change.apply(folder, [&](const std::filesystem::path& made) {
        two.writeCertificate(made / "two.pem");
      });
      // When the path no longer leads to the new folder the list must be empty. A store that does
      // not open counts as empty here too.
      EXPECT_EQ(userRootNow().first, change.reached ? std::vector<std::u16string>{u"Root Two"}
                                                    : std::vector<std::u16string>{});
    }
    testca::undoFolderChange(folder);
  }
}

// Through the device's own calls: the user's certificates folder moved
// away and a new one made in its place leaves the "ROOT" store empty.
TEST_F(CertificateLibraryTest, AStoreFolderWhoseParentWasReplacedByDeviceCallsIsEmpty) {
  testca::makeSelfSigned(testca::rootTemplate("Root One"))
      .writeCertificate(store(false, "ROOT") / "one.pem");
  ASSERT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One"}));
  // Moves the parent, so the store folder and its file live on unchanged under another path. A
  // check of that folder alone would notice nothing; only the path now leads elsewhere.
  ASSERT_TRUE(MoveFileW(u"\\Windows\\Certificates\\CurrentUser",
                        u"\\Windows\\Certificates\\CurrentUser Old"));
  // Each call makes a single level, so the parent has to come before ROOT.
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows\\Certificates\\CurrentUser", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows\\Certificates\\CurrentUser\\ROOT", nullptr));
  EXPECT_EQ(userRootNow().first, std::vector<std::u16string>{});
  // The empty list above would also come from a store that failed to open, so this makes sure that
  // the new folder opens and really is empty.
  HCERTSTORE roots = openUserStore("ROOT");
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(CertEnumCertificatesInStore(roots, nullptr), nullptr);
  CertCloseStore(roots, 0);
}

// Without a watch a file is proven unchanged by its inode, size and
// nanosecond times: other bytes of the same size, with the modification
// time put back, are read again.
TEST_F(CertificateLibraryTest, WithoutAWatchOtherBytesOfTheSameSizeAndTimesAreRead) {
  StoreWatches watches(false);
  std::filesystem::path file = store(false, "ROOT") / "root.pem";
  std::string one = testca::makeSelfSigned(testca::rootTemplate("Root One")).certificatePem();
  std::string two;
  // Certificates made alike can differ by a few bytes, since the numbers in a signature do not all
  // encode to the same length. New ones are made until the size matches, because a different size
  // would already give the change away.
  for (int i = 0; i < 100 && two.size() != one.size(); ++i)
    two = testca::makeSelfSigned(testca::rootTemplate("Root Two")).certificatePem();
  ASSERT_EQ(one.size(), two.size());
  testca::writeText(file, one);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // Read once the file's times lie well in the past, so that they prove it.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::seconds(before.st_ctim.tv_sec) +
      std::chrono::nanoseconds(before.st_ctim.tv_nsec) + std::chrono::milliseconds(50)));
  ASSERT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root One"}));
  {
    // Opening for both reading and writing does not truncate, so the bytes are replaced within the
    // same inode and the size stays. The inner block closes the file before the times are put
    // back; a later flush would move them again.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(two.data(), static_cast<std::streamsize>(two.size()));
  }
  // Access and modification times go back to the nanosecond. The change time cannot be set this
  // way and moves on with the write, so it is the one stamp left that shows the difference.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(userRootNow().first, (std::vector<std::u16string>{u"Root Two"}));
}

// Without a watch, an unchanged folder is proven by its files' stamps: the
// same store and version, nothing decoded again.
TEST_F(CertificateLibraryTest, WithoutAWatchAnUnchangedFolderKeepsItsVersion) {
  StoreWatches watches(false);
  std::filesystem::path folder = store(false, "ROOT");
  testca::makeSelfSigned(testca::rootTemplate("Root One")).writeCertificate(folder / "one.pem");
  testca::makeSelfSigned(testca::rootTemplate("Root Two")).writeCertificate(folder / "two.pem");
  // The files have only just been written and nothing waits for their times to age, as the test
  // before does, so the version must hold for fresh files too.
  uint64_t version = userRootNow().second;
  EXPECT_EQ(userRootNow().second, version);
  EXPECT_EQ(userRootNow().second, version);
  std::filesystem::remove(folder / "one.pem");
  auto [names, now] = userRootNow();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Root Two"}));
  // The version must still move on a real change, which rules out one that stays the same simply
  // because watches are off.
  EXPECT_NE(now, version);
}

}  // namespace
