// The test certificate authority, on OpenSSL.
#include "test_ca.h"

#include <algorithm>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testca {

namespace {

// The caller owns the key. Null means that OpenSSL could not make it, which callers must check
// before building.
EVP_PKEY* makeKey(KeyType type) {
  switch (type) {
    case KeyType::Ec256:
      return EVP_EC_gen("P-256");
    case KeyType::Ec384:
      return EVP_EC_gen("P-384");
    case KeyType::Rsa1024:
      return EVP_RSA_gen(1024);
    case KeyType::Rsa2048:
      return EVP_RSA_gen(2048);
  }
  return nullptr;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here is freed afterwards.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Without an issuer certificate the result names itself as issuer, and issuerKey must then be the
// subject's own key for the signature to verify. The caller owns the returned certificate.
X509* build(const CertTemplate& shape, EVP_PKEY* subjectKey, X509* issuerCertificate,
            EVP_PKEY* issuerKey) {
  X509* certificate = X509_new();
  // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(certificate, 2);
  std::vector<uint8_t> serial = shape.serial;
  if (serial.empty()) {
    serial.resize(12);
    RAND_bytes(serial.data(), static_cast<int>(serial.size()));
    // Clearing the top bit spares the DER integer a leading zero byte, and setting 0x10 keeps the
    // first byte from being zero, so the length stays 12. For example 0xe3 becomes 0x63 and then
    // 0x73.
    serial[0] &= 0x7f;
    serial[0] |= 0x10;
  }
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Both times are seconds counted from now, so a negative notAfter makes a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(shape.notBefore));
  X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(shape.notAfter));
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : shape.attributes) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  if (!shape.commonName.empty()) {
    // By its length: a name may hold a NUL.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(shape.commonName.data()),
                               static_cast<int>(shape.commonName.size()), -1, 0);
  }
  // The name is copied, so a self-signed certificate must have its subject complete before this
  // line.
  X509_set_issuer_name(certificate,
                       issuerCertificate ? X509_get_subject_name(issuerCertificate) : name);
  X509_set_pubkey(certificate, subjectKey);
  X509* issuerForExtensions = issuerCertificate ? issuerCertificate : certificate;
  if (shape.ca.has_value()) {
    std::string value = std::string("critical,CA:") + (*shape.ca ? "TRUE" : "FALSE");
    // A path length matters only for a CA, and a negative one means no limit. A CA with 0 gives
    // "critical,CA:TRUE,pathlen:0".
    if (*shape.ca && shape.pathLength >= 0) value += ",pathlen:" + std::to_string(shape.pathLength);
    addExtension(certificate, issuerForExtensions, NID_basic_constraints, value);
  }
  if (shape.keyUsage.has_value()) {
    static constexpr std::pair<unsigned, const char*> kBits[] = {
        {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
        {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
        {0x02, "cRLSign"}};
    std::string value = "critical";
    // 0x06 gives "critical,keyCertSign,cRLSign". If no listed bit is set, the text stays
    // "critical", which the next test takes as the sign of an empty usage.
    for (const auto& [bit, text] : kBits) {
      if (*shape.keyUsage & bit) value += std::string(",") + text;
    }
    if (value == "critical") {
      // An empty key usage cannot be written by the config parser: write it by hand.
      ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
      X509_add1_ext_i2d(certificate, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
      ASN1_BIT_STRING_free(bits);
    } else {
      addExtension(certificate, issuerForExtensions, NID_key_usage, value);
    }
  }
  if (!shape.extendedKeyUsage.empty()) {
    std::string value = shape.extendedKeyUsageCritical ? "critical" : "";
    // The comma is added only after earlier text: "critical,serverAuth" with the flag,
    // "serverAuth" without.
    for (const auto& usage : shape.extendedKeyUsage) value += (value.empty() ? "" : ",") + usage;
    addExtension(certificate, issuerForExtensions, NID_ext_key_usage, value);
  }
  if (shape.netscapeCertType.has_value()) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    for (int bit = 0; bit < 8; ++bit) {
      // Bit strings number their bits from the most significant one, so 0x80 sets bit 0 and 0x40
      // sets bit 1.
      if (*shape.netscapeCertType & (0x80u >> bit)) ASN1_BIT_STRING_set_bit(bits, bit, 1);
    }
    X509_add1_ext_i2d(certificate, NID_netscape_cert_type, bits, 0, X509V3_ADD_DEFAULT);
    ASN1_BIT_STRING_free(bits);
  }
  // The configuration parser takes a C string, which would end at the first NUL, so such names
  // cannot go through addExtension.
  bool nulInName = std::any_of(shape.dnsNames.begin(), shape.dnsNames.end(),
                               [](const auto& dns) { return dns.find('\0') != std::string::npos; });
  if (nulInName) {
    // Written entry by entry, so that a NUL stays in the name.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& dns : shape.dnsNames) {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
      GENERAL_NAME* entry = GENERAL_NAME_new();
      // The entry takes over the text and the list takes over the entry, so freeing the list at
      // the end frees them all.
      GENERAL_NAME_set0_value(entry, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, entry);
    }
    X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  } else if (!shape.dnsNames.empty() || !shape.ipAddresses.empty() || !shape.altNames.empty()) {
    std::string value;
    for (const auto& dns : shape.dnsNames) value += (value.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : shape.ipAddresses) value += (value.empty() ? "" : ",") + ("IP:" + ip);
    for (const auto& other : shape.altNames) value += (value.empty() ? "" : ",") + other;
    addExtension(certificate, issuerForExtensions, NID_subject_alt_name, value);
  }
  if (!shape.nameConstraints.empty())
    addExtension(certificate, issuerForExtensions, NID_name_constraints, shape.nameConstraints);
  for (const auto& oid : shape.criticalUnknownExtensions) {
    // The 1 admits only dotted numbers, not OpenSSL's short names. A verifier must reject a
    // certificate with a critical extension it does not know, which is the use of these entries.
    ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    static const unsigned char kNull[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(data, kNull, sizeof kNull);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 1, data);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(object);
  }
  // Non-critical extensions are added first, then the critical ones. The bytes go in unchecked, so
  // a template can also carry malformed values.
  for (int critical : {0, 1}) {
    for (const auto& [oid, value] : critical ? shape.criticalRawExtensions : shape.rawExtensions) {
      ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
      ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
      X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, critical, data);
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
      ASN1_OCTET_STRING_free(data);
      ASN1_OBJECT_free(object);
    }
  }
  // The signature covers all the fields and extensions, so signing has to come last.
  check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "sign");
  return certificate;
}

}  // namespace

// Takes over the caller's reference to both objects; a key shared with another Identity needs one
// reference for each, as in crossSign.
Identity::Identity(X509* certificate, EVP_PKEY* key)
    : certificate_(certificate, X509_free), key_(key, EVP_PKEY_free) {}

std::string Identity::certificatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO still owns the data, which has no terminating NUL, so it is copied by length before
  // the BIO is freed.
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

std::vector<uint8_t> Identity::certificateDer() const {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence OPENSSL_free after the
  // copy.
  int n = i2d_X509(certificate_.get(), &out);
  std::vector<uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string Identity::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// Creates missing parent folders and replaces the file's old contents. Binary mode matters because
// writeCertificate also sends DER bytes through here.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void Identity::writeCertificate(const std::filesystem::path& file, bool der) const {
  if (!der) return writeText(file, certificatePem());
  auto bytes = certificateDer();
  writeText(file, std::string(bytes.begin(), bytes.end()));
}

void Identity::writeKey(const std::filesystem::path& file) const { writeText(file, keyPem()); }

void Identity::writeCertificateAndKey(const std::filesystem::path& file) const {
  writeText(file, certificatePem() + keyPem());
}

// The new key serves both as the subject's key and as the signing key.
Identity makeSelfSigned(const CertTemplate& shape) {
  EVP_PKEY* key = makeKey(shape.key);
  check(key != nullptr, "key");
  return Identity(build(shape, key, nullptr, key), key);
}

Identity issue(const Identity& issuer, const CertTemplate& shape) {
  EVP_PKEY* key = makeKey(shape.key);
  check(key != nullptr, "key");
  return Identity(build(shape, key, issuer.certificate(), issuer.key()), key);
}

// Certifies the subject's existing key under another issuer, so shape.key is not used. The name
// comes from shape, and must equal the subject's if certificates it issued are to chain through
// the new one as well.
Identity crossSign(const Identity& issuer, const Identity& subject, const CertTemplate& shape) {
  // Both identities free the key when they go, so the new one needs its own reference.
  EVP_PKEY_up_ref(subject.key());
  return Identity(build(shape, subject.key(), issuer.certificate(), issuer.key()), subject.key());
}

std::string crlPem(const Identity& issuer, const std::vector<Revocation>& revoked, int64_t validFor,
                   int64_t issuedAgo) {
  X509_CRL* crl = X509_CRL_new();
  // As with certificates the count starts at zero: 1 is version 2, needed for the reason extension
  // on entries.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.certificate()));
  // Both times count from now: issuedAgo 3600 and validFor 86400 give a list issued an hour ago
  // that runs out in a day. A negative validFor makes a stale list.
  ASN1_TIME* last = X509_gmtime_adj(nullptr, static_cast<long>(-issuedAgo));
  ASN1_TIME* next = X509_gmtime_adj(nullptr, static_cast<long>(validFor));
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const auto& entry : revoked) {
    X509_REVOKED* item = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(item, X509_get_serialNumber(entry.certificate->certificate()));
    X509_REVOKED_set_revocationDate(item, last);
    // A negative reason leaves the extension out.
    if (entry.reason >= 0) {
      ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(code, entry.reason);
      X509_REVOKED_add1_ext_i2d(item, NID_crl_reason, code, 0, 0);
      ASN1_ENUMERATED_free(code);
    }
    // The list takes over the item, so it is not freed here.
    X509_CRL_add0_revoked(crl, item);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  // Sorting changes the order of the entries that the signature covers, so it must come before
  // signing.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.key(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_CRL_free(crl);
  return text;
}

CertTemplate rootTemplate(const std::string& name) {
  CertTemplate shape;
  shape.commonName = name;
  shape.attributes = {{"O", "Test CA"}};
  shape.ca = true;
  // Gives 0x06, keyCertSign and cRLSign, which let the key sign both certificates and revocation
  // lists.
  shape.keyUsage = 0x04 | 0x02;
  // Ten years of 365 days, 315360000 seconds.
  shape.notAfter = 10 * 365 * 86400;
  return shape;
}

// Differs from a root only in the path length; it becomes an intermediate by being passed to
// issue. A negative length sets no limit.
CertTemplate intermediateTemplate(const std::string& name, int pathLength) {
  CertTemplate shape = rootTemplate(name);
  shape.pathLength = pathLength;
  return shape;
}

CertTemplate serverTemplate(const std::string& name) {
  CertTemplate shape;
  shape.commonName = name;
  shape.dnsNames = {name};
  // Gives 0xa0, digitalSignature and keyEncipherment; the second is what TLS with RSA key exchange
  // asks of a server.
  shape.keyUsage = 0x80 | 0x20;
  shape.extendedKeyUsage = {"serverAuth"};
  return shape;
}

CertTemplate clientTemplate(const std::string& name) {
  CertTemplate shape;
  shape.commonName = name;
  shape.keyUsage = 0x80;
  shape.extendedKeyUsage = {"clientAuth"};
  return shape;
}

}  // namespace testca
