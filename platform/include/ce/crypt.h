// The certificate library: certificate contexts, stores and the checks the
// device's TLS code makes on certificates. The system stores "ROOT", "CA" and
// "MY" of the machine and of the user are folders of PEM or DER files in the
// device (certificates, CRLs, and for "MY" the private keys beside them):
//   \Windows\Certificates\LocalMachine\<store>
//   \Windows\Certificates\CurrentUser\<store>
// A store is read when it is opened; memory stores hold what a program adds.
#pragma once

#include <ce/base.h>

#include <filesystem>
#include <string_view>

struct x509_st;
struct evp_pkey_st;

namespace ce {

using HCERTSTORE = void*;
using HCRYPTPROV = uintptr_t;
using HCRYPTPROV_LEGACY = uintptr_t;
using ALG_ID = uint32_t;

struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CERT_RDN_VALUE_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;  // DER of the parameters, may be empty
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // DER of the extension value
};

struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;  // DER
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;  // DER
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  void* pCrlInfo;  // not decoded by this library
  HCERTSTORE hCertStore;
};
using PCCRL_CONTEXT = const CRL_CONTEXT*;

struct CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
};
struct CERT_RDN {
  DWORD cRDNAttr;
  CERT_RDN_ATTR* rgRDNAttr;
};
struct CERT_NAME_INFO {
  DWORD cRDN;
  CERT_RDN* rgRDN;
};

struct CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
};

struct CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
using CERT_ENHKEY_USAGE = CTL_USAGE;

struct CERT_REVOCATION_PARA {
  DWORD cbSize;
  PCCERT_CONTEXT pIssuerCert;
  DWORD cCertStore;
  HCERTSTORE* rgCertStore;
  HCERTSTORE hCrlStore;
  FILETIME* pftTimeToUse;
};

struct CERT_REVOCATION_STATUS {
  DWORD cbSize;
  DWORD dwIndex;
  DWORD dwError;
  DWORD dwReason;
  BOOL fHasFreshnessTime;
  DWORD dwFreshnessTime;
};

// Encodings.
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers (the platform passes small integers as the name pointer).
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);

constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

// Find types.
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_ISSUER_OF = 12 << 16;
constexpr DWORD CERT_FIND_EXISTING = 13 << 16;

// Add dispositions.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

// Subject verification flags.
constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x00000001;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x00000002;

// Name types.
constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// RDN value types.
constexpr DWORD CERT_RDN_ANY_TYPE = 0;
constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
constexpr DWORD CERT_RDN_T61_STRING = 5;
constexpr DWORD CERT_RDN_IA5_STRING = 7;
constexpr DWORD CERT_RDN_UNICODE_STRING = 12;  // value bytes are UTF-16LE
constexpr DWORD CERT_RDN_UTF8_STRING = 13;     // decoded to UTF-16LE as well

// Key usage bits (first byte).
constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;

// Structure types of CryptDecodeObjectEx (small integers as pointers).
inline const LPCSTR X509_NAME = reinterpret_cast<LPCSTR>(7);
inline const LPCSTR X509_BASIC_CONSTRAINTS2 = reinterpret_cast<LPCSTR>(15);
inline const LPCSTR X509_BITS = reinterpret_cast<LPCSTR>(26);
constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;  // result from LocalAlloc

// Revocation.
constexpr DWORD CERT_CONTEXT_REVOCATION_TYPE = 1;
constexpr DWORD CERT_VERIFY_REV_CHAIN_FLAG = 0x00000001;
constexpr DWORD CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION = 0x00000002;

// Object identifiers.
inline constexpr char szOID_COMMON_NAME[] = "2.5.4.3";
inline constexpr char szOID_BASIC_CONSTRAINTS2[] = "2.5.29.19";
inline constexpr char szOID_KEY_USAGE[] = "2.5.29.15";
inline constexpr char szOID_ENHANCED_KEY_USAGE[] = "2.5.29.37";
inline constexpr char szOID_CRL_DIST_POINTS[] = "2.5.29.31";
inline constexpr char szOID_NAME_CONSTRAINTS[] = "2.5.29.30";
inline constexpr char szOID_NETSCAPE_CERT_TYPE[] = "2.16.840.1.113730.1.1";
inline constexpr char szOID_PKIX_KP_SERVER_AUTH[] = "1.3.6.1.5.5.7.3.1";
inline constexpr char szOID_PKIX_KP_CLIENT_AUTH[] = "1.3.6.1.5.5.7.3.2";

// Result codes of the library (GetLastError after a failed call).
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
constexpr DWORD CRYPT_E_NO_REVOCATION_DLL = 0x80092011;
constexpr DWORD CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;

// CERT_REVOCATION_STATUS::dwReason holds the CRL's reason code (0
// unspecified, 1 key compromise, 2 CA compromise, ...).

// --- Stores ------------------------------------------------------------------

// CERT_STORE_PROV_MEMORY (pvPara ignored) or CERT_STORE_PROV_SYSTEM_W
// (pvPara: the store name as UTF-16, flags choose machine or user).
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
// The current user's system store of that name (created when missing).
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);

// --- Certificate contexts ----------------------------------------------------

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer,
                                         DWORD* pdwFlags);
// -1 before NotBefore, 1 after NotAfter, 0 inside; a null time is now.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo);
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage,
                             DWORD* pcbUsage);
BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, const CERT_INFO* pCertInfo, BYTE* pbKeyUsage,
                             DWORD cbKeyUsage);
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION* rgExtensions);
DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey);
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2);
CERT_RDN_ATTR* CertFindRDNAttr(LPCSTR pszObjId, CERT_NAME_INFO* pName);
// Characters written including the terminator (or needed, when psz is null).
DWORD CertRDNValueToStrW(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz,
                         DWORD csz);
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, void* pDecodePara, void* pvStructInfo,
                         DWORD* pcbStructInfo);
// Checks each context against the CRLs of the stores in pRevPara (or of the
// user's "CA" store); with CERT_VERIFY_REV_CHAIN_FLAG context i+1 is the
// issuer of context i.
BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                          void* rgpvContext[], DWORD dwFlags, CERT_REVOCATION_PARA* pRevPara,
                          CERT_REVOCATION_STATUS* pRevStatus);

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvReserved,
                                       HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProv);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// --- For the layer's own security provider -------------------------------------
namespace crypt {

// The parsed certificate behind a context (owned by the context).
x509_st* certificateX509(PCCERT_CONTEXT context);
// The private key that came with the certificate ("MY" stores), or null.
evp_pkey_st* certificatePrivateKey(PCCERT_CONTEXT context);
// A context for a parsed certificate, added to a memory store (the store
// keeps its own reference of the certificate).
PCCERT_CONTEXT addX509ToStore(HCERTSTORE store, x509_st* certificate);
// The host folder of a system store.
std::filesystem::path systemStoreFolder(bool machine, std::string_view name);
// The version of what a system store's folder held when `store` was opened:
// stores opened while the folder stayed unchanged have the same version, a
// store opened after a change another one; 0 for a memory store.
uint64_t storeVersion(HCERTSTORE store);
// The device's current time as a FILETIME value.
uint64_t deviceFileTimeNow();

}  // namespace crypt
}  // namespace ce
