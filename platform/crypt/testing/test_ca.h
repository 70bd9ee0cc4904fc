// A small certificate authority for tests: roots, intermediates and leaves
// with chosen names, dates, keys and extensions, CRLs, and files in PEM or
// DER for the device's certificate stores and for outside TLS peers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testca {

enum class KeyType { Ec256, Ec384, Rsa1024, Rsa2048 };

struct CertTemplate {
  std::string commonName;  // empty: no CN attribute
  // Further subject attributes in order, by short name ("C", "ST", "L", "O", "OU").
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries
  // Further subjectAltName entries in OpenSSL's configuration form
  // ("email:a@b.test", "URI:https://b.test/", "RID:1.2.3.4").
  std::vector<std::string> altNames;
  // Validity relative to now, in seconds.
  int64_t notBefore = -86400;
  int64_t notAfter = 365 * 86400;
  // Basic constraints: absent when not set.
  std::optional<bool> ca;
  int pathLength = -1;  // -1: no limit
  // Key usage bits (first byte, 0x80 digitalSignature ... 0x04 keyCertSign,
  // 0x02 cRLSign); absent when not set.
  std::optional<unsigned> keyUsage;
  std::vector<std::string> extendedKeyUsage;  // "serverAuth", "clientAuth" or dotted OIDs
  bool extendedKeyUsageCritical = false;
  std::optional<unsigned> netscapeCertType;            // first byte of the bit string
  std::vector<std::string> criticalUnknownExtensions;  // dotted OIDs
  // Name constraints in OpenSSL's configuration form ("permitted;DNS:.a.test",
  // "excluded;DNS:b.test"), critical when it begins "critical,"; absent when
  // empty.
  std::string nameConstraints;
  // Extensions written as given (dotted OID, DER value), not critical: an
  // extension that does not decode, for instance.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> rawExtensions;
  // The same, marked critical.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> criticalRawExtensions;
  std::vector<uint8_t> serial;  // empty: random
  KeyType key = KeyType::Ec256;
};

class Identity {
 public:
  Identity() = default;
  Identity(X509* certificate, EVP_PKEY* key);
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  std::string certificatePem() const;
  std::vector<uint8_t> certificateDer() const;
  std::string keyPem() const;  // PKCS #8
  void writeCertificate(const std::filesystem::path& file, bool der = false) const;
  void writeKey(const std::filesystem::path& file) const;
  // Certificate and key in one PEM file (for "MY" stores).
  void writeCertificateAndKey(const std::filesystem::path& file) const;
  explicit operator bool() const { return certificate_ != nullptr; }

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A self-signed certificate (a root unless the shape says otherwise).
Identity makeSelfSigned(const CertTemplate& shape);
// A certificate signed by `issuer`.
Identity issue(const Identity& issuer, const CertTemplate& shape);
// The same subject and key as `subject`, signed by another issuer (cross-signing).
Identity crossSign(const Identity& issuer, const Identity& subject, const CertTemplate& shape);

struct Revocation {
  const Identity* certificate;
  int reason;  // CRL reason code, -1 for none
};
// A CRL signed by `issuer`, issued `issuedAgo` seconds ago (a day by
// default) and valid for `validFor` seconds from now.
std::string crlPem(const Identity& issuer, const std::vector<Revocation>& revoked,
                   int64_t validFor = 86400, int64_t issuedAgo = 86400);

// Ready-made templates.
CertTemplate rootTemplate(const std::string& name);
CertTemplate intermediateTemplate(const std::string& name, int pathLength = -1);
CertTemplate serverTemplate(const std::string& name);  // CN and SAN DNS = name, serverAuth
CertTemplate clientTemplate(const std::string& name);

void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace testca
