// The system-provider build's back end: the security provider and the
// certificate library loaded by name at the first initialisation, and the
// table of operations the front calls.
#include "internal.h"

#include <ce/crypt.h>
#include <ce/sysinfo.h>

#include <cstring>
#include <iterator>
#include <new>

namespace seclink {

// Function-local static: the one LayerState is constructed on the first call, and every function
// in this back end works on that same object.
LayerState& state() {
  static LayerState layer;
  return layer;
}

// Opens one of the current user's system stores read-only. The open-existing flag makes a missing
// store fail instead of being created, so the handle can be null and unload() tests for that
// before closing it.
ce::HCERTSTORE openUserStore(const char16_t* name) {
  return crypt().CertOpenStore(ce::CERT_STORE_PROV_SYSTEM_W,
                               ce::X509_ASN_ENCODING | ce::PKCS_7_ASN_ENCODING, 0,
                               ce::CERT_SYSTEM_STORE_CURRENT_USER | ce::CERT_STORE_READONLY_FLAG |
                                   ce::CERT_STORE_OPEN_EXISTING_FLAG,
                               name);
}

namespace {

// The certificate library's procedures, in the order of CryptEntryPoints.
constexpr const char* kCryptProcedures[] = {
    "CertOpenStore",
    "CertCloseStore",
    "CertFindCertificateInStore",
    "CertFindRDNAttr",
    "CertFreeCertificateContext",
    "CertOpenSystemStoreA",
    "CertVerifySubjectCertificateContext",
    "CertVerifyTimeValidity",
    "CertAddCertificateContextToStore",
    "CertEnumCertificatesInStore",
    "CertGetNameStringA",
    "CertDuplicateCertificateContext",
    "CertGetEnhancedKeyUsage",
    "CryptAcquireCertificatePrivateKey",
    "CryptReleaseContext",
    "CertGetIntendedKeyUsage",
    "CertFindExtension",
    "CertGetPublicKeyLength",
    "CertCompareCertificateName",
    "CertVerifyRevocation",
    "CertEnumCRLsInStore",
    "CryptDecodeObjectEx",
    "CertRDNValueToStrW",
};
// Catches a name or a member added on one side only. It compares sizes, not order: two swapped
// names would still compile and bind each pointer to the wrong procedure.
static_assert(sizeof(CryptEntryPoints) == std::size(kCryptProcedures) * sizeof(void*));

// Shared by the failure paths of load() and by unload(), so it can run on a half-filled state:
// when no provider library loads, the provider is still null here. It clears each field it
// releases, which lets a later load() start afresh and lets findLocal() see that the certificate
// library is gone.
void unloadAll() {
  LayerState& layer = state();
  delete layer.provider;
  layer.provider = nullptr;
  unloadPlatformLibrary(layer.providerLibrary);
  unloadPlatformLibrary(layer.cryptLibrary);
  layer.providerLibrary = nullptr;
  layer.cryptLibrary = nullptr;
  layer.crypt = {};
}

// Fills the shared state in dependency order and returns TLS_OK only with both libraries and a
// provider table in place. A missing library gives TLS_NOT_INITIALISED, a missing or uncopied
// provider table TLS_BAD_VALUE, and what was loaded by then is released first.
TlsStatus load() {
  LayerState& layer = state();
  layer.cryptLibrary = loadPlatformLibrary("crypt32.dll");
  if (layer.cryptLibrary == nullptr) {
    return TLS_NOT_INITIALISED;
  }
  layer.providerLibrary = loadPlatformLibrary("security.dll");
  if (layer.providerLibrary == nullptr) layer.providerLibrary = loadPlatformLibrary("schannel.dll");
  if (layer.providerLibrary == nullptr) {
    unloadAll();
    return TLS_NOT_INITIALISED;
  }
  for (size_t i = 0; i < std::size(kCryptProcedures); ++i) {
    void* procedure = resolvePlatformProcedure(layer.cryptLibrary, kCryptProcedures[i]);
    // Treats the struct as an array of pointers: name i lands at byte offset i * sizeof(void*), so
    // with 8-byte pointers "CertFreeCertificateContext", index 4, is written at offset 32.
    std::memcpy(reinterpret_cast<char*>(&layer.crypt) + i * sizeof(void*), &procedure,
                sizeof(void*));
  }
  auto initSecurityInterface = reinterpret_cast<ce::SecurityFunctionTableW* (*)()>(
      resolvePlatformProcedure(layer.providerLibrary, "InitSecurityInterfaceW"));
  ce::SecurityFunctionTableW* table =
      initSecurityInterface != nullptr ? initSecurityInterface() : nullptr;
  // A private copy, because the entries below are patched and the library's own table must stay as
  // it is. The nothrow form sends a failed allocation down the same path as a missing table.
  layer.provider =
      table != nullptr ? new (std::nothrow) ce::SecurityFunctionTableW(*table) : nullptr;
  if (layer.provider == nullptr) {
    unloadAll();
    return TLS_BAD_VALUE;
  }
  // A provider table may leave the named entries empty and carry the functions in the reserved
  // ones. Filling them in here lets callers use the named members alone.
  if (layer.provider->EncryptMessage == nullptr)
    layer.provider->EncryptMessage = layer.provider->Reserved3;
  if (layer.provider->DecryptMessage == nullptr)
    layer.provider->DecryptMessage = layer.provider->Reserved4;
  sessionCacheCreate();
  ce::OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // Both flags start false, so they stay off when the version query fails.
  layer.utf8HostNames = layer.allocateHandshakeTokens = false;
  if (ce::GetVersionExW(&version)) {
    // On platform 2, version 5.1 turns this on and 4.0 does not. The flag below needs an exact
    // 4.10 on platform 1, so 4.0 and 4.90 leave it off.
    layer.utf8HostNames = version.dwPlatformId == 2 && version.dwMajorVersion >= 5;
    layer.allocateHandshakeTokens =
        version.dwPlatformId == 1 && version.dwMajorVersion == 4 && version.dwMinorVersion == 10;
  }
  measureCipherStrength();
  // Opened last, since the call goes through the certificate library's procedures. A store that
  // does not open is not a failure: the handle stays null and load() still succeeds.
  layer.userCa = openUserStore(u"CA");
  layer.userRoot = openUserStore(u"ROOT");
  return TLS_OK;
}

// Undoes load() backwards: the stores are closed while the library that closes them is still
// loaded, and the libraries go last.
void unload() {
  LayerState& layer = state();
  if (layer.userCa != nullptr)
    crypt().CertCloseStore(layer.userCa, ce::CERT_CLOSE_STORE_CHECK_FLAG);
  if (layer.userRoot != nullptr)
    crypt().CertCloseStore(layer.userRoot, ce::CERT_CLOSE_STORE_CHECK_FLAG);
  layer.userCa = layer.userRoot = nullptr;
  sessionCacheDestroy();
  unloadAll();
}

// A connection is its own front, so the pointer returned lives exactly as long as the connection.
ConnectionFront* frontOf(TlsConnection* connection) { return connection; }

void markServerSide(TlsConnection* connection) { connection->serverSide = 1; }

uint32_t keyBits(TlsConnection* connection) { return keyBitsOfSuite(connection->negotiatedSuite); }

uint32_t recordOverhead(TlsConnection* connection) {
  return recordOverheadOfSuite(connection->negotiatedSuite);
}

TlsStatus matchName(const std::u16string& certificateName, const char* host) {
  return matchHostName(certificateName, host, state().utf8HostNames);
}

const void* findLocal(const char16_t* identifier) {
  // Needs the certificate library, which only slot 0 loads.
  if (state().cryptLibrary == nullptr) return nullptr;
  return findLocalCertificate(identifier);
}

// Takes another reference on the certificate; each one needs its own freeCertificate().
const void* duplicateCertificate(const void* certificate) {
  return crypt().CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(certificate));
}

void freeCertificate(const void* certificate) {
  ce::CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(certificate));
}

bool ready(TlsConnection* connection) { return connection->policy != nullptr; }

// Initialised by position, so the order must follow BackEnd. Neighbours of the same type, such as
// the two status codes, could be swapped without a compile error.
constexpr BackEnd kProviderBackEnd = {
    "S-Channel : CLIENT_SERVER",
    TLS_NOT_INITIALISED,
    TLS_NULL_ARGUMENT,
    true,     // counted initialisation
    nullptr,  // every slot is the front's
    0,
    ready,
    nullptr,  // messages in the front's error record
    nullptr,
    0,  // SOCKS messages by failure
    load,
    unload,
    frontOf,
    createConnection,
    destroyConnection,
    measureCipherStrength,
    clientHandshake,
    serverHandshakeStep,
    serverRenegotiate,
    sendRecord,
    receiveRecord,
    closeConnection,
    markServerSide,
    keyBits,
    recordOverhead,
    matchName,
    findLocal,
    duplicateCertificate,
    freeCertificate,
};

}  // namespace

const BackEnd& backEnd() { return kProviderBackEnd; }

}  // namespace seclink
