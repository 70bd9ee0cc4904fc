// Certificate contexts: decoding a certificate into the platform's CERT_INFO
// shape, reference counting, and the checks made on one certificate.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/utf16.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace ce::crypt {

namespace {

// 1970-01-01 as a FILETIME: 11,644,473,600 seconds after 1601-01-01, counted in units of 100 ns.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Gives the dotted-number form, never a short name, because the last argument is 1. OBJ_obj2txt
// returns the full length even when the text was cut to fit, so the length is capped at the 127
// characters the buffer can hold.
std::string oidText(const ASN1_OBJECT* object) {
  char buffer[128];
  int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (n <= 0) return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// With a null out pointer OpenSSL allocates the output itself, so it has to be released with
// OPENSSL_free. A failed encoding gives an empty vector.
std::vector<BYTE> derOf(const ::X509_NAME* name) {
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  std::vector<BYTE> der;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

// The certificate owns one reference to each object. Both free functions accept null, so a
// certificate without a private key needs no special case.
Certificate::~Certificate() {
  X509_free(x509);
  EVP_PKEY_free(key);
}

Crl::~Crl() { X509_CRL_free(crl); }

// Splits the 64-bit count into halves: 0x019DB1DED53E8000 (the Unix epoch) becomes high 0x019DB1DE
// and low 0xD53E8000. fromFileTime is the inverse.
FILETIME toFileTime(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

uint64_t fromFileTime(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// Converts through Unix seconds: 1970-01-02 is 86,400 s, or 864,000,000,000 units, plus the epoch
// offset. A missing or unreadable time gives 0, and so does one before 1601, which an unsigned
// FILETIME can't hold. As a NotAfter, 0 reads as long expired.
uint64_t fileTimeOf(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  int64_t seconds = timegm(&parts);
  int64_t value = seconds * 10000000ll + static_cast<int64_t>(kUnixEpochAsFileTime);
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// One millisecond is 10,000 units of 100 ns. The time comes from the device's clock, so validity
// checks follow the device and not the host.
uint64_t deviceFileTimeNow() { return device::systemTimeMs() * 10000ull + kUnixEpochAsFileTime; }

// Takes over the caller's reference to x509, on failure too: returning null destroys cert, whose
// destructor frees it. The blobs and strings in info point into vectors and strings of the same
// Certificate, so those must not be changed or moved once this returns.
std::shared_ptr<Certificate> parseCertificate(X509* x509) {
  auto cert = std::make_shared<Certificate>();
  cert->x509 = x509;
  unsigned char* out = nullptr;
  int n = i2d_X509(x509, &out);
  if (n <= 0) return nullptr;
  cert->der.assign(out, out + n);
  OPENSSL_free(out);

  CERT_INFO& info = cert->info;
  info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
  // OpenSSL keeps the serial number's bytes most significant first, while CERT_INFO wants them
  // least significant first: 01 02 03 is stored as 03 02 01.
  cert->serialLittleEndian.assign(serial->data, serial->data + serial->length);
  std::reverse(cert->serialLittleEndian.begin(), cert->serialLittleEndian.end());
  info.SerialNumber = {static_cast<DWORD>(cert->serialLittleEndian.size()),
                       cert->serialLittleEndian.data()};

  const X509_ALGOR* signature = nullptr;
  // The get0 calls lend pointers into x509, so nothing is freed here. Only the OID is carried
  // over; the algorithm's parameters stay empty.
  X509_get0_signature(nullptr, &signature, x509);
  const ASN1_OBJECT* signatureObject = nullptr;
  X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
  cert->signatureOid = oidText(signatureObject);
  info.SignatureAlgorithm.pszObjId = cert->signatureOid.data();

  // The names are kept as encoded bytes, the form that CertCompareCertificateName compares and
  // CryptDecodeObjectEx decodes.
  cert->issuerDer = derOf(X509_get_issuer_name(x509));
  cert->subjectDer = derOf(X509_get_subject_name(x509));
  info.Issuer = {static_cast<DWORD>(cert->issuerDer.size()), cert->issuerDer.data()};
  info.Subject = {static_cast<DWORD>(cert->subjectDer.size()), cert->subjectDer.data()};
  info.NotBefore = toFileTime(fileTimeOf(X509_get0_notBefore(x509)));
  info.NotAfter = toFileTime(fileTimeOf(X509_get0_notAfter(x509)));

  X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(x509);
  ASN1_OBJECT* keyObject = nullptr;
  const unsigned char* keyBytes = nullptr;
  int keyLength = 0;
  X509_ALGOR* keyAlgorithm = nullptr;
  // This reads the raw fields without building a key, so a key of an unknown algorithm is still
  // described. If it fails, the OID and the key bits stay empty and the certificate is still
  // returned.
  if (X509_PUBKEY_get0_param(&keyObject, &keyBytes, &keyLength, &keyAlgorithm, publicKey) == 1) {
    cert->keyOid = oidText(keyObject);
    cert->keyBits.assign(keyBytes, keyBytes + keyLength);
    int parameterType = 0;
    const void* parameterValue = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameterValue, keyAlgorithm);
    // V_ASN1_UNDEF means that the parameters are absent, which differs from an explicit NULL,
    // encoded as 05 00. What is stored is the whole element with its tag and length, so
    // CertGetPublicKeyLength can append it unchanged.
    if (parameterType != V_ASN1_UNDEF) {
      ASN1_TYPE* type = ASN1_TYPE_new();
      if (type != nullptr && ASN1_TYPE_set1(type, parameterType, parameterValue) == 1) {
        unsigned char* params = nullptr;
        int length = i2d_ASN1_TYPE(type, &params);
        if (length > 0) cert->keyParameters.assign(params, params + length);
        OPENSSL_free(params);
      }
      ASN1_TYPE_free(type);
    }
  }
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = cert->keyOid.data();
  info.SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(cert->keyParameters.size()),
                                                    cert->keyParameters.data()};
  info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(cert->keyBits.size()),
                                         cert->keyBits.data(), 0};

  int count = X509_get_ext_count(x509);
  // Pointers into these vectors are taken only in the second loop, when both have stopped growing.
  // A short std::string can hold its text inside itself, so a reallocation after that point would
  // leave pszObjId dangling.
  cert->extensionOids.reserve(static_cast<size_t>(count));
  cert->extensionValues.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509, i);
    cert->extensionOids.push_back(oidText(X509_EXTENSION_get_object(extension)));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    cert->extensionValues.emplace_back(value->data, value->data + value->length);
  }
  for (int i = 0; i < count; ++i) {
    auto index = static_cast<size_t>(i);
    cert->extensions.push_back(
        CERT_EXTENSION{cert->extensionOids[index].data(),
                       X509_EXTENSION_get_critical(X509_get_ext(x509, i)) ? TRUE : FALSE,
                       {static_cast<DWORD>(cert->extensionValues[index].size()),
                        cert->extensionValues[index].data()}});
  }
  info.cExtension = static_cast<DWORD>(cert->extensions.size());
  // Taken after the last push_back, since growth moves the array. With no extensions it is null,
  // which CertFindExtension answers with null and without setting an error.
  info.rgExtension = cert->extensions.empty() ? nullptr : cert->extensions.data();
  return cert;
}

// Holds only for contexts that came from makeContext; a CERT_CONTEXT filled in by hand has no
// Context around it.
Context* contextOf(PCCERT_CONTEXT context) {
  // CERT_CONTEXT is the first member of Context.
  return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(context));
}

// The public part points straight into the certificate's data. The context's own reference to the
// certificate keeps those pointers valid for as long as the context lives.
PCCERT_CONTEXT makeContext(const std::shared_ptr<StoreHandle>& store,
                           const std::shared_ptr<Certificate>& certificate, size_t index) {
  auto* context = new Context;
  context->certificate = certificate;
  context->storeHandle = store;
  context->index = index;
  context->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  context->pub.pbCertEncoded = certificate->der.data();
  context->pub.cbCertEncoded = static_cast<DWORD>(certificate->der.size());
  context->pub.pCertInfo = &certificate->info;
  context->pub.hCertStore = store.get();
  return &context->pub;
}

// The pointer is borrowed from the certificate: the caller must not free it, nor use it after the
// context has gone unless it takes a reference.
x509_st* certificateX509(PCCERT_CONTEXT context) {
  return context == nullptr ? nullptr : contextOf(context)->certificate->x509;
}

// Borrowed in the same way. Null also means a certificate without a private key, which
// CryptAcquireCertificatePrivateKey reports as NTE_BAD_KEYSET.
evp_pkey_st* certificatePrivateKey(PCCERT_CONTEXT context) {
  return context == nullptr ? nullptr : contextOf(context)->certificate->key;
}

}  // namespace ce::crypt

namespace ce {

using namespace ce::crypt;

// The encoding type is ignored: the input is read as DER. The caller frees the result with
// CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  if (pbCertEncoded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* cursor = pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(cbCertEncoded));
  if (x509 == nullptr) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  // A context is made through a store, so a memory store serves for this one certificate. Both the
  // local X509 reference and the store handle are given up before returning, which leaves the
  // caller only the context to free.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT context = addX509ToStore(store, x509);
  X509_free(x509);
  CertCloseStore(store, 0);
  return context;
}

// Returns the same pointer with one more reference, so each duplicate needs its own free. Null
// passes through.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext != nullptr) contextOf(pCertContext)->references.fetch_add(1);
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return TRUE;
  Context* context = contextOf(pCertContext);
  // fetch_sub returns the count before the subtraction: at 2 the context stays, at 1 this was the
  // last reference and it is deleted. Being atomic, two threads can't both see 1.
  if (context->references.fetch_sub(1) == 1) delete context;
  return TRUE;
}

// The flags name the checks to make on entry and the checks that failed on return. The result is
// TRUE even when a check fails, so callers must read the flags: with both set, a good signature on
// an expired certificate leaves only the time flag.
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer,
                                         DWORD* pdwFlags) {
  if (pSubject == nullptr || pdwFlags == nullptr) {
    SetLastError(kInvalidArgument);
    return FALSE;
  }
  // Without an issuer the signature can't be checked, so its flag stays set and counts as failed.
  // The same happens when the issuer's key can't be read.
  if ((*pdwFlags & CERT_STORE_SIGNATURE_FLAG) != 0 && pIssuer != nullptr) {
    EVP_PKEY* key = X509_get0_pubkey(certificateX509(pIssuer));
    if (key != nullptr && X509_verify(certificateX509(pSubject), key) == 1)
      *pdwFlags &= ~CERT_STORE_SIGNATURE_FLAG;
  }
  if ((*pdwFlags & CERT_STORE_TIME_VALIDITY_FLAG) != 0 &&
      CertVerifyTimeValidity(nullptr, pSubject->pCertInfo) == 0) {
    *pdwFlags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  }
  return TRUE;
}

// Returns -1 before the period, 1 after it and 0 within it, with both end points counted as valid.
// A null time means the device's present time.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo) {
  uint64_t now = pTimeToVerify != nullptr ? fromFileTime(*pTimeToVerify) : deviceFileTimeNow();
  if (now < fromFileTime(pCertInfo->NotBefore)) return -1;
  if (now > fromFileTime(pCertInfo->NotAfter)) return 1;
  return 0;
}

// Returns the length including the terminator, so a name that isn't found gives 1 and an empty
// string. A null or zero-length buffer asks for the size. A short buffer gets a cut text: "Root 1"
// needs 7, and with room for 4 it yields "Roo" and returns 4.
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString) {
  std::string text;
  if (pCertContext != nullptr) {
    ::X509_NAME* name = (dwFlags & CERT_NAME_ISSUER_FLAG)
                            ? X509_get_issuer_name(certificateX509(pCertContext))
                            : X509_get_subject_name(certificateX509(pCertContext));
    // The common name is the default for the other name types and for an attribute request without
    // an OID.
    int nid = NID_commonName;
    if (dwType == CERT_NAME_ATTR_TYPE && pvTypePara != nullptr) {
      nid = OBJ_txt2nid(static_cast<const char*>(pvTypePara));
    }
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    // Only the simple display name falls back to the organization; a request for a given attribute
    // must not be answered with another one.
    if (index < 0 && dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
      index = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
    }
    if (index >= 0) {
      unsigned char* utf8 = nullptr;
      // Converts whichever string type the certificate uses, so callers receive UTF-8. A failed
      // conversion leaves the text empty.
      int n =
          ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
      if (n > 0) text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  if (pszNameString == nullptr || cchNameString == 0) return static_cast<DWORD>(text.size() + 1);
  size_t n = std::min<size_t>(text.size(), cchNameString - 1);
  std::memcpy(pszNameString, text.data(), n);
  pszNameString[n] = '\0';
  return static_cast<DWORD>(n + 1);
}

// Meant to be called twice: with a null pUsage to learn the size, then with a block of at least
// that size, which receives the structure, its pointers and its texts.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage) {
  if (pCertContext == nullptr || pcbUsage == nullptr) {
    SetLastError(kInvalidArgument);
    return FALSE;
  }
  std::vector<std::string> usages;
  bool present = false;
  // X509_get_ext_d2i sets this to -1 when the extension is absent, -2 when it occurs more than
  // once, and 0 or 1 when it is found. A null list with anything but -1 is therefore an error.
  int critical = -1;
  auto* list = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificateX509(pCertContext), NID_ext_key_usage, &critical, nullptr));
  if (list == nullptr && critical != -1) {
    // Present (or present twice) but not readable: not the same as absent.
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  if (list != nullptr) {
    present = true;
    for (int i = 0; i < sk_ASN1_OBJECT_num(list); ++i)
      usages.push_back([&] {
        char buffer[128];
        int n = OBJ_obj2txt(buffer, sizeof buffer, sk_ASN1_OBJECT_value(list, i), 1);
        return std::string(buffer,
                           n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
      }());
    sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
  }
  // The block holds the structure, then one pointer per usage, then the terminated texts. For the
  // single usage 1.3.6.1.5.5.7.3.1 that is the structure, one pointer and 18 bytes.
  size_t needed = sizeof(CERT_ENHKEY_USAGE) + usages.size() * sizeof(LPSTR);
  for (const auto& usage : usages) needed += usage.size() + 1;
  if (pUsage == nullptr) {
    *pcbUsage = static_cast<DWORD>(needed);
    // The size query leaves the last error alone; only the filling call tells an absent extension
    // from an empty list.
    return TRUE;
  }
  if (*pcbUsage < needed) {
    *pcbUsage = static_cast<DWORD>(needed);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* pointers =
      reinterpret_cast<LPSTR*>(reinterpret_cast<BYTE*>(pUsage) + sizeof(CERT_ENHKEY_USAGE));
  // The texts start right after the last pointer; chars need no alignment, so they are packed
  // without gaps.
  char* text = reinterpret_cast<char*>(pointers + usages.size());
  pUsage->cUsageIdentifier = static_cast<DWORD>(usages.size());
  pUsage->rgpszUsageIdentifier = usages.empty() ? nullptr : pointers;
  for (size_t i = 0; i < usages.size(); ++i) {
    pointers[i] = text;
    std::memcpy(text, usages[i].c_str(), usages[i].size() + 1);
    text += usages[i].size() + 1;
  }
  // No extension: good for every use, which the platform tells by "not found".
  SetLastError(present ? 0 : CRYPT_E_NOT_FOUND);
  return TRUE;
}

// Copies the leading bytes of the usage bits and fills the rest of the caller's buffer with zeros.
// The encoding 03 02 01 06 with a two-byte buffer gives 06 00.
BOOL CertGetIntendedKeyUsage(DWORD, const CERT_INFO* pCertInfo, BYTE* pbKeyUsage,
                             DWORD cbKeyUsage) {
  if (pCertInfo == nullptr) return FALSE;
  CERT_EXTENSION* extension =
      CertFindExtension(szOID_KEY_USAGE, pCertInfo->cExtension, pCertInfo->rgExtension);
  if (extension == nullptr) {
    // Replaces the "not found" left by CertFindExtension: FALSE with error 0 means no restriction
    // is stated, while FALSE with an error code means the extension can't be read.
    SetLastError(0);
    return FALSE;
  }
  const unsigned char* cursor = extension->Value.pbData;
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &cursor, extension->Value.cbData);
  if (bits == nullptr) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  for (DWORD i = 0; i < cbKeyUsage; ++i) {
    pbKeyUsage[i] = static_cast<int>(i) < bits->length ? bits->data[i] : 0;
  }
  ASN1_BIT_STRING_free(bits);
  return TRUE;
}

// Returns the first match as a pointer into the caller's array, so it lives only as long as that
// array. The OID has to match as text.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION* rgExtensions) {
  if (pszObjId == nullptr || rgExtensions == nullptr) return nullptr;
  for (DWORD i = 0; i < cExtensions; ++i) {
    if (std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) return &rgExtensions[i];
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Rebuilds the encoded public key from its parts and lets OpenSSL read it, so the answer is the
// key's size in bits and not the length of its encoding. Anything that can't be parsed gives 0.
DWORD CertGetPublicKeyLength(DWORD, const CERT_PUBLIC_KEY_INFO* pPublicKey) {
  if (pPublicKey == nullptr || pPublicKey->Algorithm.pszObjId == nullptr) return 0;
  ASN1_OBJECT* object = OBJ_txt2obj(pPublicKey->Algorithm.pszObjId, 1);
  if (object == nullptr) return 0;
  unsigned char* oid = nullptr;
  int oidLength = i2d_ASN1_OBJECT(object, &oid);
  ASN1_OBJECT_free(object);
  if (oidLength <= 0) return 0;
  // Re-encode SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { oid, params }, BIT STRING }.
  auto appendHeader = [](std::vector<BYTE>& out, BYTE tag, size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
      out.push_back(static_cast<BYTE>(length));
    } else {
      // Longer lengths take a count byte followed by the digits, high byte first. For 300, or
      // 0x12C, the loop collects 2C then 01, and the output is 82 01 2C.
      BYTE digits[8];
      int n = 0;
      for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<BYTE>(v);
      out.push_back(static_cast<BYTE>(0x80 | n));
      while (n > 0) out.push_back(digits[--n]);
    }
  };
  std::vector<BYTE> algorithm(oid, oid + oidLength);
  OPENSSL_free(oid);
  const auto& parameters = pPublicKey->Algorithm.Parameters;
  // The parameters are already a complete element and get no header of their own; when absent they
  // add nothing.
  algorithm.insert(algorithm.end(), parameters.pbData, parameters.pbData + parameters.cbData);
  std::vector<BYTE> body;
  appendHeader(body, 0x30, algorithm.size());
  body.insert(body.end(), algorithm.begin(), algorithm.end());
  // The extra byte is the count of unused bits that opens a BIT STRING's content.
  appendHeader(body, 0x03, pPublicKey->PublicKey.cbData + 1);
  body.push_back(static_cast<BYTE>(pPublicKey->PublicKey.cUnusedBits));
  body.insert(body.end(), pPublicKey->PublicKey.pbData,
              pPublicKey->PublicKey.pbData + pPublicKey->PublicKey.cbData);
  std::vector<BYTE> encoded;
  appendHeader(encoded, 0x30, body.size());
  encoded.insert(encoded.end(), body.begin(), body.end());
  const unsigned char* cursor = encoded.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(encoded.size()));
  DWORD bits = key != nullptr ? static_cast<DWORD>(EVP_PKEY_get_bits(key)) : 0;
  EVP_PKEY_free(key);
  return bits;
}

// Compares encoded bytes, so the same text held in two different string types doesn't match.
BOOL CertCompareCertificateName(DWORD, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2) {
  if (pCertName1 == nullptr || pCertName2 == nullptr) return FALSE;
  return pCertName1->cbData == pCertName2->cbData &&
                 std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0
             ? TRUE
             : FALSE;
}

// The handle is the key pointer itself and carries no reference, so it is good only while the
// certificate lives. The caller is told not to free it.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD, void*, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
  EVP_PKEY* key = certificatePrivateKey(pCert);
  if (key == nullptr) {
    SetLastError(NTE_BAD_KEYSET);
    return FALSE;
  }
  // The key stays owned by the certificate; the handle only names it.
  if (phCryptProv != nullptr) *phCryptProv = reinterpret_cast<HCRYPTPROV>(key);
  if (pdwKeySpec != nullptr) *pdwKeySpec = 1;  // AT_KEYEXCHANGE
  if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = FALSE;
  return TRUE;
}

// Nothing to undo, because acquiring took no reference.
BOOL CryptReleaseContext(HCRYPTPROV, DWORD) { return TRUE; }

}  // namespace ce
