// The trusted-certificate store on a device of its own: key-store files of
// each kind, registry values and inline certificates, PEM and DER.
#include "keystore.h"

#include "test_ca.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace seclink::toolkit;
using Bytes = std::vector<uint8_t>;

// The view's length decides the size and no terminator is added, so a file written from "r" holds
// one byte.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// PEM of DER bytes with the given line end, 64 characters a line.
std::string pemOf(const Bytes& der, std::string_view lineEnd) {
  // The position of a character is its 6-bit value, so the order of this table matters: 'A' is 0,
  // '+' is 62 and '/' is 63.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  // Each round packs up to three bytes into the top of a 24-bit group; missing bytes stay zero.
  // For the single byte 0x66 the group is 0x660000, whose first two 6-bit values are 25 and 32, so
  // with padding the text is "Zg==".
  for (size_t k = 0; k < der.size(); k += 3) {
    uint32_t group = uint32_t{der[k]} << 16;
    if (k + 1 < der.size()) group |= uint32_t{der[k + 1]} << 8;
    if (k + 2 < der.size()) group |= der[k + 2];
    body += kAlphabet[group >> 18 & 63];
    body += kAlphabet[group >> 12 & 63];
    body += k + 1 < der.size() ? kAlphabet[group >> 6 & 63] : '=';
    body += k + 2 < der.size() ? kAlphabet[group & 63] : '=';
  }
  std::string pem = "-----BEGIN CERTIFICATE-----" + std::string(lineEnd);
  // substr stops at the end of the body, so the last line may be shorter than 64, and an empty
  // body adds no line at all.
  for (size_t k = 0; k < body.size(); k += 64) pem += body.substr(k, 64) + std::string(lineEnd);
  return pem + "-----END CERTIFICATE-----" + std::string(lineEnd);
}

// The key-store folder is set through a free function and outlives a fixture object, so it is put
// back to the default on both sides of each test. The helpers return void because the ASSERT
// macros need it; a failed one leaves only the helper, and the calling test goes on.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setKeyStoreFolder(nullptr), kKeyStoreOk); }
  void TearDown() override { setKeyStoreFolder(nullptr); }

  // Only the last part of the path is created, so a test must make "\\Store" before
  // "\\Store\\certs".
  static void makeFolder(const char16_t* path) {
    ASSERT_TRUE(ce::CreateDirectoryW(path, nullptr)) << ce::GetLastError();
  }
  static void writeFile(const char16_t* path, const Bytes& bytes) {
    // CREATE_ALWAYS replaces an existing file. Sharing is 0, so the handle has to be closed before
    // the code under test can open the file.
    ce::HANDLE file =
        ce::CreateFileW(path, ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
    ce::DWORD written = 0;
    ASSERT_TRUE(
        ce::WriteFile(file, bytes.data(), static_cast<ce::DWORD>(bytes.size()), &written, nullptr));
    ce::CloseHandle(file);
  }
  static void writeFile(const char16_t* path, std::string_view text) {
    writeFile(path, bytesOf(text));
  }
  // Keys missing along the path are created too. The type is passed through unchecked, which lets
  // a test store certificate bytes under a type other than REG_BINARY.
  static void setValue(const char16_t* keyPath, const char16_t* name, ce::DWORD type,
                       const Bytes& bytes) {
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
              ce::ERROR_SUCCESS);
    ASSERT_EQ(
        ce::RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<ce::DWORD>(bytes.size())),
        ce::ERROR_SUCCESS);
    ce::RegCloseKey(key);
  }

  // The names slot 38 lists for a kind, read back from a buffer of the size
  // it asked for.
  static std::vector<std::string> listed(uint32_t kind) {
    // A size of 0 with no buffer is the size query; the second call then gets a buffer of just
    // that size.
    uint32_t size = 0;
    EXPECT_EQ(keyStoreList(kind, &size, nullptr), kKeyStoreOk);
    // Filled with a non-zero byte, so that every terminator found below was written by the call.
    std::vector<char> buffer(size, 'x');
    EXPECT_EQ(keyStoreList(kind, &size, buffer.data()), kKeyStoreOk);
    std::vector<std::string> names;
    size_t at = 0;
    // Names stand back to back, each with its terminator. For "a.crt" and "b.der" the buffer has
    // 13 bytes: the position goes 0, 6, 12, finds the empty name there, and 12 + 1 equals the
    // size.
    while (at < buffer.size() && buffer[at] != '\0') {
      names.emplace_back(buffer.data() + at);
      at += names.back().size() + 1;
    }
    EXPECT_EQ(at + 1, buffer.size()) << "the list ends with one empty name at the buffer's end";
    return names;
  }

  // No test names this member, but its lifetime matters: it exists before SetUp runs and until
  // after TearDown. Tests create "\\Store" anew and assert that this succeeds, which a folder left
  // by an earlier test would break.
  ce::testing::TempDevice device_;
};

// An inline source: ":*", two ignored bytes, the length least significant
// byte first, the bytes.
Bytes inlineSource(const Bytes& certificate) {
  // The ignored bytes are non-zero on purpose: code that took them for part of the length would
  // fail here.
  Bytes entry = {':', '*', 0xAA, 0xBB};
  uint32_t length = static_cast<uint32_t>(certificate.size());
  // A length of 300 (0x12C) is written as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) entry.push_back(static_cast<uint8_t>(length >> (8 * k)));
  entry.insert(entry.end(), certificate.begin(), certificate.end());
  return entry;
}

// A registry source, "::" and the UTF-16 text, placed at an odd address as a
// caller's byte buffer may put it.
Bytes registrySource(std::u16string_view text) {
  // The leading 0 only shifts the entry, so callers must pass data() + 1. The markers then start
  // at offset 1 and the UTF-16 text at offset 3.
  Bytes entry = {0, ':', ':'};
  for (char16_t unit : text) {
    // Low byte first: 'S' (0x53) becomes 53 00.
    entry.push_back(static_cast<uint8_t>(unit));
    entry.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // Two zero bytes make the one UTF-16 terminator.
  entry.push_back(0);
  entry.push_back(0);
  return entry;
}

TEST(Base64Test, DecodesTheStandardVectorsAndToleratesWhatPemTextHolds) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  // In the rows without padding, "Yg" carries 12 bits: the first 8 are 'b' and the other 4 are
  // dropped. A lone "Y" carries only 6 bits, too few for a byte.
  const Case cases[] = {
      // RFC 4648 section 10.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // Without padding the last group still gives its bytes.
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      // One lone character is no byte.
      {"Zm9vY", "foo"},
      // Line ends, spaces and other characters outside the alphabet are skipped.
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Z m9v\tYm*Fy", "foobar"},
      // Decoding ends at the first '=' or '-' (the END line).
      {"Zm9v-----END CERTIFICATE-----\r\nYmFy", "foo"},
      {"Zg==Zm9v", "f"},
  };
  for (const Case& c : cases) {
    // The expected text is measured up to its terminator, so this table cannot expect a zero byte;
    // the check after the loop gives its bytes directly for that reason.
    EXPECT_EQ(decodeBase64(c.text), bytesOf(c.bytes)) << c.text;
  }
  // Every byte value comes through '+' and '/'.
  EXPECT_EQ(decodeBase64("+/8A"), (Bytes{0xFB, 0xFF, 0x00}));
}

// The PEM comes both from the local encoder and from the test CA, so the two must agree. In the
// last check the 'Z' after the marker is dropped and the seven characters left decode to five
// bytes, not to "foobar".
TEST(CertificateBytesTest, PemWithEitherLineEndGivesTheDerAndOtherBytesPassThrough) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Store Root"));
  Bytes der = root.certificateDer();
  EXPECT_EQ(certificateDer(bytesOf(pemOf(der, "\r\n"))), der);
  EXPECT_EQ(certificateDer(bytesOf(pemOf(der, "\n"))), der);
  EXPECT_EQ(certificateDer(bytesOf(root.certificatePem())), der);
  // A DER certificate begins with 0x30, not with '-', so it cannot be mistaken for the marker.
  EXPECT_EQ(certificateDer(der), der);
  // The BEGIN line alone (27 bytes) is too short to be PEM and stays as it is;
  // with one byte more it is PEM with an empty body.
  Bytes marker = bytesOf("-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(certificateDer(marker), marker);
  marker.push_back('\n');
  EXPECT_TRUE(certificateDer(marker).empty());
  // The byte after the marker is skipped whatever it is.
  EXPECT_EQ(certificateDer(bytesOf("-----BEGIN CERTIFICATE-----Zm9vYmFy")),
            decodeBase64("m9vYmFy"));
}

TEST_F(KeyStoreTest, FolderGetsItsBackslashAndNullReturnsToTheDefault) {
  struct Case {
    const char* folder;
    const char* root;
  };
  const Case cases[] = {
      {"\\Certificates", "\\Certificates\\"},
      {"\\Certificates\\", "\\Certificates\\"},
      {"relative", "relative\\"},
      {"", "\\"},
      {nullptr, "keystore\\"},
  };
  for (const Case& c : cases) {
    // No such folder exists on the device: setting one succeeds without it, and a missing folder
    // shows only when it is searched. Each row replaces the folder of the row before, so the null
    // row really goes back to the default.
    EXPECT_EQ(setKeyStoreFolder(c.folder), kKeyStoreOk);
    EXPECT_EQ(keyStoreFolder(), c.root) << (c.folder ? c.folder : "null");
  }
}

TEST_F(KeyStoreTest, FindFileGivesTheFullPathOfEachKindWithCrtAppendedWhenNeeded) {
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  makeFolder(u"\\Store\\certs");
  makeFolder(u"\\Store\\requests");
  writeFile(u"\\Store\\root.crt", "r");
  // Both "plain" and "plain.crt" exist, so the path returned tells which of the two is tried
  // first.
  writeFile(u"\\Store\\plain", "p");
  writeFile(u"\\Store\\plain.crt", "c");
  writeFile(u"\\Store\\certs\\mine.der", "m");
  writeFile(u"\\Store\\requests\\ask.crt", "a");

  struct Case {
    uint32_t kind;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {kKindTrusted, "root.crt", "\\Store\\root.crt"},
      {kKindTrusted, "root", "\\Store\\root.crt"},
      // A bare name that is a file is taken as it is.
      {kKindTrusted, "plain", "\\Store\\plain"},
      {kKindCertificates, "mine.der", "\\Store\\certs\\mine.der"},
      {kKindRequests, "ask", "\\Store\\requests\\ask.crt"},
  };
  for (const Case& c : cases) {
    // The size query counts the terminator: "\\Store\\root.crt" has 15 characters and needs 16
    // bytes.
    uint32_t size = 0;
    ASSERT_EQ(keyStoreFindFile(c.kind, c.name, kFormatPath, &size, nullptr), kKeyStoreOk) << c.name;
    EXPECT_EQ(size, std::strlen(c.path) + 1) << c.name;
    std::vector<char> buffer(size, 'x');
    ASSERT_EQ(keyStoreFindFile(c.kind, c.name, kFormatPath, &size, buffer.data()), kKeyStoreOk);
    EXPECT_STREQ(buffer.data(), c.path);
  }
}

TEST_F(KeyStoreTest, FindFileRefusals) {
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  writeFile(u"\\Store\\root.crt", "r");
  // sizeof of a literal includes its terminator, so this is the exact size the call needs.
  const uint32_t needed = sizeof "\\Store\\root.crt";
  char buffer[64];
  struct Case {
    const char* what;
    uint32_t kind;
    const char* name;
    uint32_t format;
    uint32_t size;
    char* buffer;
    uint32_t status;
  };
  // An unknown kind is answered with the no-memory status, as the listing does too. The last row
  // shows that a null buffer is a size query only together with a size of 0.
  const Case cases[] = {
      {"another format", kKindTrusted, "root", 13, sizeof buffer, buffer,
       kKeyStoreFormatNotSupported},
      {"no such kind", 3, "root", kFormatPath, sizeof buffer, buffer, kKeyStoreNoMemory},
      {"no such file", kKindTrusted, "other", kFormatPath, sizeof buffer, buffer,
       kKeyStoreNotFound},
      {"file in another kind", kKindCertificates, "root", kFormatPath, sizeof buffer, buffer,
       kKeyStoreNotFound},
      {"one byte short", kKindTrusted, "root", kFormatPath, needed - 1, buffer,
       kKeyStoreBufferTooSmall},
      {"no buffer", kKindTrusted, "root", kFormatPath, needed, nullptr, kKeyStoreBufferTooSmall},
  };
  for (const Case& c : cases) {
    // Refilled for each row, so the 'x' checked below proves that this refusal wrote nothing.
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t size = c.size;
    EXPECT_EQ(keyStoreFindFile(c.kind, c.name, c.format, &size, c.buffer), c.status) << c.what;
    // A refusal leaves the size as it was, even when the buffer is too small; the needed size
    // comes only from a query.
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(buffer[0], 'x') << c.what;
  }
  // The exact size succeeds, so the refusal at one byte less was due to that byte alone.
  uint32_t size = needed;
  EXPECT_EQ(keyStoreFindFile(kKindTrusted, "root", kFormatPath, &size, buffer), kKeyStoreOk);
  EXPECT_STREQ(buffer, "\\Store\\root.crt");
}

TEST_F(KeyStoreTest, ListHoldsOnlyCertificateFilesAndAnswersSizeQueries) {
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  makeFolder(u"\\Store\\certs");
  // A folder with a certificate extension must not be listed.
  makeFolder(u"\\Store\\folder.crt");
  // Of these, "e.CRT" is left out because the extension is compared with its case, "crt" because
  // it has no dot, and "inner.crt" because subfolders are not searched for the trusted kind.
  for (const char16_t* name :
       {u"\\Store\\a.crt", u"\\Store\\b.der", u"\\Store\\c.cer", u"\\Store\\d.pem",
        u"\\Store\\e.CRT", u"\\Store\\f.txt", u"\\Store\\crt", u"\\Store\\hidden.crt",
        u"\\Store\\system.pem", u"\\Store\\certs\\inner.crt"}) {
    writeFile(name, "x");
  }
  ASSERT_TRUE(ce::SetFileAttributesW(u"\\Store\\hidden.crt", ce::FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(ce::SetFileAttributesW(u"\\Store\\system.pem", ce::FILE_ATTRIBUTE_SYSTEM));

  EXPECT_EQ(listed(kKindTrusted), (std::vector<std::string>{"a.crt", "b.der", "c.cer", "d.pem"}));
  EXPECT_EQ(listed(kKindCertificates), (std::vector<std::string>{"inner.crt"}));

  uint32_t size = 0;
  ASSERT_EQ(keyStoreList(kKindTrusted, &size, nullptr), kKeyStoreOk);
  // Four names of five characters with their terminators take 24 bytes, and the closing empty name
  // makes 25.
  EXPECT_EQ(size, 4 * 6 + 1u);
  std::vector<char> buffer(size);
  uint32_t shorter = size - 1;
  EXPECT_EQ(keyStoreList(kKindTrusted, &shorter, buffer.data()), kKeyStoreBufferTooSmall);
  uint32_t withoutBuffer = size;
  EXPECT_EQ(keyStoreList(kKindTrusted, &withoutBuffer, nullptr), kKeyStoreBufferTooSmall);
}

TEST_F(KeyStoreTest, ListOfAnEmptyMissingOrUnknownFolder) {
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  EXPECT_EQ(listed(kKindTrusted), std::vector<std::string>{});
  uint32_t size = 0;
  // A missing folder is a failure, unlike the empty one above, which gives an empty list and
  // kKeyStoreOk.
  EXPECT_EQ(keyStoreList(kKindRequests, &size, nullptr), kKeyStoreCannotSearch);
  EXPECT_EQ(keyStoreList(7, &size, nullptr), kKeyStoreNoMemory);
  // An empty list still takes its one terminator.
  char one = 'x';
  size = 1;
  EXPECT_EQ(keyStoreList(kKindTrusted, &size, &one), kKeyStoreOk);
  EXPECT_EQ(one, '\0');
}

TEST_F(KeyStoreTest, LoadsKeyStoreFilesFirstThenRegistryInlineAndNamedSources) {
  testca::Identity first = testca::makeSelfSigned(testca::rootTemplate("First"));
  testca::Identity second = testca::makeSelfSigned(testca::rootTemplate("Second"));
  testca::Identity third = testca::makeSelfSigned(testca::rootTemplate("Third"));
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  writeFile(u"\\Store\\a.pem", pemOf(first.certificateDer(), "\r\n"));
  writeFile(u"\\Store\\b.der", second.certificateDer());
  // A named file outside the listing (no certificate extension is needed
  // when the name is given, and ".crt" is tried).
  writeFile(u"\\Store\\named.crt", pemOf(third.certificateDer(), "\n"));
  setValue(u"Software\\Korvel\\Trust", u"Root", ce::REG_BINARY, third.certificateDer());

  Bytes registry = registrySource(u"Software\\Korvel\\Trust:Root");
  Bytes inlined = inlineSource(second.certificateDer());
  // The three forms are told apart by their first characters; "named" has neither marker and is
  // taken as a file name in the key-store folder.
  const void* list[] = {registry.data() + 1, inlined.data(), "named"};
  TrustedCertificates trusted;
  // The folder gives a.pem, b.der and named.crt, then the three sources follow in the caller's
  // order. Duplicates are kept, so the third certificate appears three times among the six
  // entries, all of them as DER.
  ASSERT_EQ(loadTrustedCertificates(trusted, 3, list), kTrustOk);
  // "named.crt" is listed from the root too.
  EXPECT_EQ(trusted, (TrustedCertificates{first.certificateDer(), second.certificateDer(),
                                          third.certificateDer(), third.certificateDer(),
                                          second.certificateDer(), third.certificateDer()}));
}

TEST_F(KeyStoreTest, SourcesThatCannotBeReadStayEmpty) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  // The bytes are a valid certificate, so only the value's type can be the reason for leaving it
  // out.
  setValue(u"Software\\Trust", u"Text", 1 /* REG_SZ */, root.certificateDer());
  setValue(u"Software\\Trust", u"Empty", ce::REG_BINARY, {});

  Bytes wrongType = registrySource(u"Software\\Trust:Text");
  Bytes noValue = registrySource(u"Software\\Trust:Missing");
  Bytes noKey = registrySource(u"Software\\Nowhere:Root");
  Bytes noColon = registrySource(u"Software\\Trust");
  Bytes emptyValue = registrySource(u"Software\\Trust:Empty");
  Bytes emptyInline = inlineSource({});
  Bytes good = inlineSource(root.certificateDer());
  // The null is not the first entry, so it does not skip the listing. The folder is empty, which
  // keeps each result at the index of its source.
  const void* list[] = {
      wrongType.data() + 1,  noValue.data() + 1, noKey.data() + 1, noColon.data() + 1,
      emptyValue.data() + 1, emptyInline.data(), nullptr,          good.data()};
  TrustedCertificates trusted;
  // One readable certificate is enough for kTrustOk; the seven unreadable sources do not change
  // the status.
  ASSERT_EQ(loadTrustedCertificates(trusted, 8, list), kTrustOk);
  ASSERT_EQ(trusted.size(), 8u);
  // An unreadable source keeps an empty place instead of being dropped, so the good one stays at
  // index 7.
  for (size_t k = 0; k < 7; ++k) EXPECT_TRUE(trusted[k].empty()) << k;
  EXPECT_EQ(trusted[7], root.certificateDer());

  // With nothing readable at all the list is replaced and the answer is 72.
  const void* none[] = {emptyInline.data(), noValue.data() + 1};
  // The list still holds eight entries from the call above; afterwards it has two empty ones, so
  // this failure does not keep the old list.
  ASSERT_EQ(loadTrustedCertificates(trusted, 2, none), kTrustNoneLoaded);
  EXPECT_EQ(trusted, (TrustedCertificates{{}, {}}));
}

TEST_F(KeyStoreTest, FileThatFailsToReadStaysEmptyWithoutAFailureOfItsOwn) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  writeFile(u"\\Store\\a.der", root.certificateDer());
  writeFile(u"\\Store\\b.der", root.certificateDer());
  // Only reading fails: the listing still finds the file, which therefore takes the first place
  // with empty bytes.
  ASSERT_TRUE(ce::faults::setReadFailure(u"\\Store\\a.der", ce::ERROR_CANTREAD));
  TrustedCertificates trusted;
  EXPECT_EQ(loadTrustedCertificates(trusted, 0, nullptr), kTrustOk);
  EXPECT_EQ(trusted, (TrustedCertificates{{}, root.certificateDer()}));
  // TearDown resets only the folder, so the test removes the fault itself.
  ce::faults::clearAll();
}

TEST_F(KeyStoreTest, FailuresOfTheListingAndOfNamedFilesAreReported) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  Bytes good = inlineSource(root.certificateDer());
  TrustedCertificates trusted;

  // No key-store folder: the listing's failure is the answer, the caller's
  // certificates are still loaded.
  setKeyStoreFolder("\\Missing");
  const void* one[] = {good.data()};
  EXPECT_EQ(loadTrustedCertificates(trusted, 1, one), kTrustCannotSearch);
  EXPECT_EQ(trusted, TrustedCertificates{root.certificateDer()});

  // A first entry of null skips the listing.
  const void* skip[] = {nullptr, good.data()};
  // The folder is still the missing one, so kTrustOk proves that it was not searched. The null
  // keeps its own empty place in the result.
  EXPECT_EQ(loadTrustedCertificates(trusted, 2, skip), kTrustOk);
  EXPECT_EQ(trusted, (TrustedCertificates{{}, root.certificateDer()}));

  // A named file that is not there is the entry's failure (27).
  setKeyStoreFolder("\\Store");
  // The folder now exists and is empty, so the failure below can come only from the named file.
  makeFolder(u"\\Store");
  const void* named[] = {good.data(), "absent.pem"};
  EXPECT_EQ(loadTrustedCertificates(trusted, 2, named), kTrustNotFound);
  EXPECT_EQ(trusted, (TrustedCertificates{root.certificateDer(), {}}));
}

TEST_F(KeyStoreTest, NothingToLoadKeepsThePreviousList) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  setKeyStoreFolder("\\Store");
  makeFolder(u"\\Store");
  writeFile(u"\\Store\\notes.txt", "not a certificate");
  // Starts with one certificate, so that a cleared or replaced list would show.
  TrustedCertificates trusted{root.certificateDer()};
  EXPECT_EQ(loadTrustedCertificates(trusted, 0, nullptr), kTrustOk);
  EXPECT_EQ(trusted, TrustedCertificates{root.certificateDer()});
  // A list with a count of 0 is no list.
  const void* ignored[] = {"notes.txt"};
  // "notes.txt" does exist in the folder, so reading the entry in spite of the count would change
  // the list.
  EXPECT_EQ(loadTrustedCertificates(trusted, 0, ignored), kTrustOk);
  EXPECT_EQ(trusted, TrustedCertificates{root.certificateDer()});
  // Nor is a missing folder with nothing given: its failure is still answered.
  setKeyStoreFolder("\\Missing");
  EXPECT_EQ(loadTrustedCertificates(trusted, 0, nullptr), kTrustCannotSearch);
  EXPECT_EQ(trusted, TrustedCertificates{root.certificateDer()});
}

TEST_F(KeyStoreTest, DefaultRootIsRelativeToTheCurrentFolder) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Root"));
  // No folder is set here: SetUp left the default "keystore\\". The test's own relative paths
  // start from the same current folder, so both sides meet.
  makeFolder(u"keystore");
  writeFile(u"keystore\\trusted.cer", root.certificateDer());
  TrustedCertificates trusted;
  EXPECT_EQ(loadTrustedCertificates(trusted, 0, nullptr), kTrustOk);
  EXPECT_EQ(trusted, TrustedCertificates{root.certificateDer()});
}

TEST(TrustStatusTest, KeyStoreAnswersTranslate) {
  struct Case {
    uint32_t keyStore;
    uint32_t trust;
  };
  // Several answers share one status: 3 and 17 both become 27, and 4 and 20 both become 5, so the
  // translation cannot be reversed.
  const Case cases[] = {{0, 0},   {1, 9},   {2, 30}, {3, 27}, {17, 27},
                        {18, 26}, {19, 71}, {4, 5},  {20, 5}};
  for (const Case& c : cases) EXPECT_EQ(trustStatusOf(c.keyStore), c.trust) << c.keyStore;
}

}  // namespace
