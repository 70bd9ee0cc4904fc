// Facts about certificates for the checks: names as text, serial number,
// dates, key length, signatures, and whether each extension allows a
// certificate in a given place of a chain.
#include "internal.h"

#include <ce/heap.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace seclink {

namespace {

// The reference points into the certificate's own context, so it is good only while the caller
// holds that context.
const ce::CERT_NAME_BLOB& nameBlob(PCCERT_CONTEXT certificate, bool issuer) {
  return issuer ? certificate->pCertInfo->Issuer : certificate->pCertInfo->Subject;
}

// Returns a pointer into the certificate's decoded extension array, or null when the extension is
// absent. There is nothing to free, and the pointer must not outlive the context. What an absent
// extension means is left to each caller, since it differs by purpose.
ce::CERT_EXTENSION* extension(PCCERT_CONTEXT certificate, const char* oid) {
  return crypt().CertFindExtension(oid, certificate->pCertInfo->cExtension,
                                   certificate->pCertInfo->rgExtension);
}

// The DN string's labels and the attributes behind them, in order.
struct DnPart {
  const char* label;
  const char* oid;
};
// The order of the rows is the order of the text that certificateDnString builds.
// localCertificateId starts with that text, so moving, adding or renaming a row changes the
// identifiers that findLocalCertificate compares.
constexpr DnPart kDnParts[] = {
    {"/C=", "2.5.4.6"},  {"/ST=", "2.5.4.8"},  {"/L=", "2.5.4.7"},
    {"/O=", "2.5.4.10"}, {"/OU=", "2.5.4.11"}, {"/CN=", "2.5.4.3"},
};

// Both masks are tested against the first byte of the matching extension's bit string. A
// certificate needs every bit of the mask, except that keyUsageSuitable picks just one of the two
// server key usage bits, by key exchange.
struct PurposeBits {
  int purpose;
  BYTE keyUsage;
  BYTE netscape;
};
// Key usage: a server's key signs its (EC)DHE share or its TLS 1.3
// handshake (digitalSignature); only RSA key transport needs
// keyEncipherment. So ECDSA certificates pass as well as RSA ones.
constexpr PurposeBits kPurposes[] = {
    {kPurposeServer, ce::CERT_DIGITAL_SIGNATURE_KEY_USAGE | ce::CERT_KEY_ENCIPHERMENT_KEY_USAGE,
     0x40},
    {kPurposeRoot, ce::CERT_KEY_CERT_SIGN_KEY_USAGE, 0x04},
    {kPurposeClient, ce::CERT_DIGITAL_SIGNATURE_KEY_USAGE, 0x80},
    {kPurposeAuthority, ce::CERT_KEY_CERT_SIGN_KEY_USAGE, 0x04},
};

// Returns null for a purpose without a row. keyUsageSuitable and netscapeTypeSuitable answer that
// with a refusal once they have an extension to judge.
const PurposeBits* purposeBits(int purpose) {
  for (const PurposeBits& row : kPurposes) {
    if (row.purpose == purpose) return &row;
  }
  return nullptr;
}

// Critical extensions a chain may carry: those the layer judges, the CRL
// distribution points, and the name constraints the provider judges.
constexpr const char* kRecognisedCritical[] = {
    ce::szOID_BASIC_CONSTRAINTS2, ce::szOID_ENHANCED_KEY_USAGE, ce::szOID_KEY_USAGE,
    ce::szOID_NETSCAPE_CERT_TYPE, ce::szOID_CRL_DIST_POINTS,    ce::szOID_NAME_CONSTRAINTS,
};

}  // namespace

// The name is decoded in two calls, the first for the size and the second for the content. A name
// that does not decode and an attribute that is absent both give empty text with `found` false,
// while an attribute that is present but empty gives empty text with `found` true. If an attribute
// occurs more than once, the first one is taken.
std::u16string nameAttribute(PCCERT_CONTEXT certificate, bool issuer, const char* oid,
                             bool& found) {
  found = false;
  const ce::CERT_NAME_BLOB& blob = nameBlob(certificate, issuer);
  ce::DWORD size = 0;
  if (!crypt().CryptDecodeObjectEx(ce::X509_ASN_ENCODING, ce::X509_NAME, blob.pbData, blob.cbData,
                                   0, nullptr, nullptr, &size)) {
    return {};
  }
  // The decoded structure points at strings stored in this same block, so the block has to live
  // until the attribute's text has been converted.
  std::vector<BYTE> block(size);
  if (!crypt().CryptDecodeObjectEx(ce::X509_ASN_ENCODING, ce::X509_NAME, blob.pbData, blob.cbData,
                                   0, nullptr, block.data(), &size)) {
    return {};
  }
  ce::CERT_RDN_ATTR* attribute =
      crypt().CertFindRDNAttr(oid, reinterpret_cast<ce::CERT_NAME_INFO*>(block.data()));
  if (attribute == nullptr) return {};
  // The count includes the terminator: a two-letter country code gives 3, the string is sized to
  // 3, and the pop below brings it back to 2.
  ce::DWORD characters =
      crypt().CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, nullptr, 0);
  std::u16string text(characters, u'\0');
  crypt().CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, text.data(), characters);
  if (!text.empty()) text.pop_back();  // the terminator
  found = true;
  return text;
}

// A label is written even when its attribute is missing, so the shape of the text is fixed: a
// subject with nothing but the common name "host" gives "/C=/ST=/L=/O=/OU=/CN=host". `found` is
// therefore ignored here.
std::u16string certificateDnString(PCCERT_CONTEXT certificate, bool issuer) {
  std::u16string text;
  for (const DnPart& part : kDnParts) {
    for (const char* p = part.label; *p != '\0'; ++p) text.push_back(static_cast<char16_t>(*p));
    bool found = false;
    text += nameAttribute(certificate, issuer, part.oid, found);
  }
  return text;
}

// Falls back to the full labelled string when the name has no common name, so the result has at
// least the labels in it.
std::u16string certificateDisplayName(PCCERT_CONTEXT certificate, bool issuer) {
  bool found = false;
  std::u16string name = nameAttribute(certificate, issuer, ce::szOID_COMMON_NAME, found);
  return found ? name : certificateDnString(certificate, issuer);
}

// Looks at the subject, not the issuer. On false, `name` has been overwritten with empty text.
bool commonName(PCCERT_CONTEXT certificate, std::u16string& name) {
  bool found = false;
  name = nameAttribute(certificate, false, ce::szOID_COMMON_NAME, found);
  return found;
}

// Walks the bytes from the last to the first and writes two digits for each, keeping leading
// zeros: the stored bytes 01 a0 give "a001". The index runs one above the byte it reads, so the
// unsigned counter can stop at 0 without wrapping.
std::u16string certificateSerialText(PCCERT_CONTEXT certificate) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const ce::CRYPT_INTEGER_BLOB& serial = certificate->pCertInfo->SerialNumber;
  std::u16string text;
  // The platform keeps the serial least significant byte first.
  for (ce::DWORD i = serial.cbData; i > 0; --i) {
    BYTE byte = serial.pbData[i - 1];
    text.push_back(static_cast<char16_t>(kDigits[byte >> 4]));
    text.push_back(static_cast<char16_t>(kDigits[byte & 0x0f]));
  }
  return text;
}

// Joins the halves of the FILETIME into one count of 100-nanosecond steps, so that dates compare
// as plain integers. The high half is widened before the shift, because shifting a 32-bit value by
// 32 is undefined.
uint64_t validityStart(PCCERT_CONTEXT certificate) {
  const ce::FILETIME& time = certificate->pCertInfo->NotBefore;
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

uint64_t validityEnd(PCCERT_CONTEXT certificate) {
  const ce::FILETIME& time = certificate->pCertInfo->NotAfter;
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The flags name the checks to make on the way in and the checks that failed on the way out. The
// call can succeed while the signature is wrong, so the flag must also have been cleared.
bool issuerSignedSubject(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
  ce::DWORD flags = ce::CERT_STORE_SIGNATURE_FLAG;
  return crypt().CertVerifySubjectCertificateContext(subject, issuer, &flags) &&
         (flags & ce::CERT_STORE_SIGNATURE_FLAG) == 0;
}

// Gives -1 for no limit, 0 for a certificate that is no authority, and otherwise the path length
// constraint plus one, so a constraint of 0 gives 1 and stays distinct from "no authority". An
// extension that does not decode also gives -1 here; basicConstraintsSuitable is the method that
// refuses it.
int pathLengthLimit(PCCERT_CONTEXT certificate) {
  ce::CERT_EXTENSION* found = extension(certificate, ce::szOID_BASIC_CONSTRAINTS2);
  if (found == nullptr) return -1;
  // This structure holds plain values and no pointers, so a fixed-size local is enough and no size
  // query is needed.
  ce::CERT_BASIC_CONSTRAINTS2_INFO info{};
  ce::DWORD size = sizeof info;
  if (!crypt().CryptDecodeObjectEx(ce::X509_ASN_ENCODING, ce::X509_BASIC_CONSTRAINTS2,
                                   found->Value.pbData, found->Value.cbData, 0, nullptr, &info,
                                   &size)) {
    return -1;
  }
  if (!info.fCA) return 0;
  if (!info.fPathLenConstraint) return -1;
  return static_cast<int>(info.dwPathLenConstraint) + 1;
}

// The length is in bits, and 0 means that it could not be determined.
uint32_t publicKeyLength(PCCERT_CONTEXT certificate) {
  return crypt().CertGetPublicKeyLength(certificate->dwCertEncodingType,
                                        &certificate->pCertInfo->SubjectPublicKeyInfo);
}

// Compares the subject and issuer names alone. No signature is checked here; that is the work of
// issuerSignedSubject.
bool selfSigned(PCCERT_CONTEXT certificate) {
  return crypt().CertCompareCertificateName(certificate->dwCertEncodingType,
                                            &certificate->pCertInfo->Subject,
                                            &certificate->pCertInfo->Issuer) != 0;
}

// Compares the encoded bytes. Null equals nothing, not even another null, and the lengths must
// agree before memcmp runs, or it could read past the shorter encoding.
bool certificatesEqual(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a != nullptr && b != nullptr && a->dwCertEncodingType == b->dwCertEncodingType &&
         a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// The two end certificates must be identical and their stores must hold the same certificates,
// whatever the order. The search runs both ways because one direction would accept a subset:
// everything in {A, B} is found in {A, B, C}, but C is missing the other way.
bool chainsEqual(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  if (!certificatesEqual(a, b)) return false;
  auto allFound = [](ce::HCERTSTORE from, ce::HCERTSTORE in) {
    for (PCCERT_CONTEXT c = crypt().CertEnumCertificatesInStore(from, nullptr); c != nullptr;
         c = crypt().CertEnumCertificatesInStore(from, c)) {
      PCCERT_CONTEXT match = crypt().CertFindCertificateInStore(in, ce::X509_ASN_ENCODING, 0,
                                                                ce::CERT_FIND_EXISTING, c, nullptr);
      if (match == nullptr) {
        // The enumeration frees the context it is handed back, so a finished loop leaves none
        // behind. Leaving early skips that, and this one has to be released by hand.
        crypt().CertFreeCertificateContext(c);
        return false;
      }
      crypt().CertFreeCertificateContext(match);
    }
    return true;
  };
  return allFound(a->hCertStore, b->hCertStore) && allFound(b->hCertStore, a->hCertStore);
}

// Reads the first byte of the key usage. For a server the bit depends on the key exchange: a
// certificate with digitalSignature alone passes when rsaKeyTransport is false and fails when it
// is true. The other purposes need their whole mask. Without the extension, every purpose but
// kPurposeAuthority passes, and that is decided before the purpose is looked up.
bool keyUsageSuitable(PCCERT_CONTEXT certificate, int purpose, bool rsaKeyTransport) {
  const PurposeBits* bits = purposeBits(purpose);
  BYTE usage = 0;
  if (!crypt().CertGetIntendedKeyUsage(certificate->dwCertEncodingType, certificate->pCertInfo,
                                       &usage, 1)) {
    // An extension that is there but cannot be read is unsuitable.
    if (extension(certificate, ce::szOID_KEY_USAGE) != nullptr) return false;
    return purpose != kPurposeAuthority;  // no extension
  }
  if (bits == nullptr) return false;
  if (purpose == kPurposeServer) {
    BYTE wanted = rsaKeyTransport ? ce::CERT_KEY_ENCIPHERMENT_KEY_USAGE
                                  : ce::CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    return (usage & wanted) != 0;
  }
  return (usage & bits->keyUsage) == bits->keyUsage;
}

// For a root or an authority the listed usages are not matched: the extension may be absent, and
// if present it must be readable and not critical. For a server or client certificate, the list
// must contain the one identifier for that purpose unless there is no restriction at all. Any
// other purpose is refused.
bool enhancedKeyUsageSuitable(PCCERT_CONTEXT certificate, int purpose) {
  if (purpose == kPurposeRoot || purpose == kPurposeAuthority) {
    ce::CERT_EXTENSION* found = extension(certificate, ce::szOID_ENHANCED_KEY_USAGE);
    if (found == nullptr) return true;
    ce::DWORD size = 0;  // present: it must at least be readable
    return !found->fCritical && crypt().CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size);
  }
  if (purpose != kPurposeServer && purpose != kPurposeClient) return false;
  ce::DWORD size = 0;
  if (!crypt().CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) {
    // Not found means that the certificate carries no usage restriction, which suits both
    // purposes. Any other error is a refusal.
    return ce::GetLastError() == ce::CRYPT_E_NOT_FOUND;
  }
  std::vector<BYTE> block(size);
  auto* usage = reinterpret_cast<ce::CERT_ENHKEY_USAGE*>(block.data());
  if (!crypt().CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) {
    return ce::GetLastError() == ce::CRYPT_E_NOT_FOUND;
  }
  // An empty list can mean either no restriction or no valid use, and the last error alone tells
  // them apart. It must be read before another platform call can overwrite it.
  if (usage->cUsageIdentifier == 0) return ce::GetLastError() == ce::CRYPT_E_NOT_FOUND;
  const char* wanted =
      purpose == kPurposeServer ? ce::szOID_PKIX_KP_SERVER_AUTH : ce::szOID_PKIX_KP_CLIENT_AUTH;
  for (ce::DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], wanted) == 0) return true;
  }
  return false;
}

// A missing extension is refused for kPurposeAuthority alone, so a root may lack it. One that is
// present must decode whatever the purpose, and for a root or an authority it must also have the
// CA flag set.
bool basicConstraintsSuitable(PCCERT_CONTEXT certificate, int purpose) {
  ce::CERT_EXTENSION* found = extension(certificate, ce::szOID_BASIC_CONSTRAINTS2);
  if (found == nullptr) return purpose != kPurposeAuthority;
  ce::CERT_BASIC_CONSTRAINTS2_INFO info{};
  ce::DWORD size = sizeof info;
  if (!crypt().CryptDecodeObjectEx(ce::X509_ASN_ENCODING, ce::X509_BASIC_CONSTRAINTS2,
                                   found->Value.pbData, found->Value.cbData, 0, nullptr, &info,
                                   &size)) {
    return false;
  }
  if (purpose == kPurposeRoot || purpose == kPurposeAuthority) return info.fCA != 0;
  return true;
}

// A missing extension passes at any depth. From depth 2 on, a further bit is required: for an
// authority the mask 0x04 becomes 0x05, so a first byte of 0x04 passes at depth 1 and fails at
// depth 2.
bool netscapeTypeSuitable(PCCERT_CONTEXT certificate, int purpose, int depth) {
  ce::CERT_EXTENSION* found = extension(certificate, ce::szOID_NETSCAPE_CERT_TYPE);
  if (found == nullptr) return true;
  const PurposeBits* bits = purposeBits(purpose);
  ce::CRYPT_BIT_BLOB* blob = nullptr;
  ce::DWORD size = 0;
  if (bits == nullptr ||
      !crypt().CryptDecodeObjectEx(ce::X509_ASN_ENCODING, ce::X509_BITS, found->Value.pbData,
                                   found->Value.cbData, ce::CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob,
                                   &size)) {
    return false;
  }
  // The decoder allocated the blob, so the byte is copied out before the blob is freed. An empty
  // bit string counts as 0 and fails the mask test below.
  BYTE first = blob->cbData > 0 ? blob->pbData[0] : 0;
  ce::LocalFree(blob);
  BYTE required = bits->netscape;
  if (depth >= 2) required |= 0x01;
  return (first & required) == required;
}

// Goes through the extensions in the certificate's own order and stops at the first critical one
// that is not in the list. `oid` is written only when the result is true.
bool firstUnrecognisedCriticalExtension(PCCERT_CONTEXT certificate, std::string& oid) {
  const ce::CERT_INFO& info = *certificate->pCertInfo;
  for (ce::DWORD i = 0; i < info.cExtension; ++i) {
    if (!info.rgExtension[i].fCritical) continue;
    bool known = false;
    for (const char* recognised : kRecognisedCritical)
      known = known || std::strcmp(recognised, info.rgExtension[i].pszObjId) == 0;
    if (!known) {
      oid = info.rgExtension[i].pszObjId;
      return true;
    }
  }
  return false;
}

// --- local certificates of the "MY" stores ---

namespace {

// Opens the store read-only and only if it exists, so a lookup does not create one; a store that
// cannot be opened counts as no match. The context returned is the caller's to free.
PCCERT_CONTEXT findInStore(ce::DWORD location, const std::u16string& wanted) {
  std::u16string name = u"MY";
  ce::HCERTSTORE store = crypt().CertOpenStore(
      ce::CERT_STORE_PROV_SYSTEM_W, ce::X509_ASN_ENCODING | ce::PKCS_7_ASN_ENCODING, 0,
      location | ce::CERT_STORE_READONLY_FLAG | ce::CERT_STORE_OPEN_EXISTING_FLAG, name.c_str());
  if (store == nullptr) return nullptr;
  PCCERT_CONTEXT found = nullptr;
  for (PCCERT_CONTEXT candidate = crypt().CertEnumCertificatesInStore(store, nullptr);
       candidate != nullptr; candidate = crypt().CertEnumCertificatesInStore(store, candidate)) {
    if (localCertificateId(candidate) == wanted) {
      // The duplicate is the reference handed to the caller. The enumeration's own reference is
      // freed separately, because the break skips the call that would have released it.
      found = crypt().CertDuplicateCertificateContext(candidate);
      crypt().CertFreeCertificateContext(candidate);
      break;
    }
  }
  crypt().CertCloseStore(store, 0);
  return found;
}

}  // namespace

// Appends the end of validity as 16 hex digits, high half first: 0x01db000012345678 adds
// "01db000012345678". Two certificates with the same subject thus get different identifiers if
// their end dates differ. The buffer needs 17 bytes with the terminator.
std::u16string localCertificateId(PCCERT_CONTEXT certificate) {
  std::u16string id = certificateDnString(certificate, false);
  uint64_t end = validityEnd(certificate);
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, "%08x%08x", static_cast<unsigned>(end >> 32),
                static_cast<unsigned>(end));
  for (const char* p = buffer; *p != '\0'; ++p) id.push_back(static_cast<char16_t>(*p));
  return id;
}

// The machine's store is searched before the user's, so the machine's certificate wins when both
// hold a match. The caller frees the result; null means no identifier or no match.
PCCERT_CONTEXT findLocalCertificate(const char16_t* identifier) {
  if (identifier == nullptr) return nullptr;
  std::u16string wanted(identifier);
  PCCERT_CONTEXT found = findInStore(ce::CERT_SYSTEM_STORE_LOCAL_MACHINE, wanted);
  if (found == nullptr) found = findInStore(ce::CERT_SYSTEM_STORE_CURRENT_USER, wanted);
  return found;
}

}  // namespace seclink
