// The exported table: each slot is a thin guard (the layer initialised, the
// required arguments present) in front of its implementation, and the
// counted initialisation that loads the platform's libraries.
#include "internal.h"

#include <ce/heap.h>
#include <ce/sysinfo.h>

#include <cstdarg>
#include <cstring>
#include <new>

namespace seclink {

// Publishes the layer's functions as a flat array of pointers and owns the single LayerState they
// share. A caller fills its array through the exported function, then calls slot 0, which loads
// the libraries, resolves their procedures, copies the provider's table and opens the user's
// stores. Slot 1 takes all that down again when the count of initialisations falls back to zero.
// The handshake, transfer and policy slots in between test that count and their pointers, then
// pass the call to an implementation elsewhere, which reaches the same state. The state is built
// on first use and stays until the process ends.
LayerState& state() {
  static LayerState layer;
  return layer;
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
// Checks the number of names only: 23 names need 23 pointers, 184 bytes where a pointer takes 8.
// Two names swapped in the list still compile and put each procedure into the other's field, so a
// new entry must go at the same position in both places.
static_assert(sizeof(CryptEntryPoints) == std::size(kCryptProcedures) * sizeof(void*));

// Already true while slot 0 is still loading, because the count is raised before any work starts;
// a failed load sets it back to zero.
bool initialised() { return state().initialiseCount != 0; }

// Opens one of the current user's system stores for reading. The open-existing flag means a store
// that is absent is not created, and the result is then null.
ce::HCERTSTORE openUserStore(const char16_t* name) {
  return crypt().CertOpenStore(ce::CERT_STORE_PROV_SYSTEM_W,
                               ce::X509_ASN_ENCODING | ce::PKCS_7_ASN_ENCODING, 0,
                               ce::CERT_SYSTEM_STORE_CURRENT_USER | ce::CERT_STORE_READONLY_FLAG |
                                   ce::CERT_STORE_OPEN_EXISTING_FLAG,
                               name);
}

// Serves both the last uninitialise and the failure paths of slot 0, so it has to work on a
// half-loaded layer: the provider or its library may still be null here. Every pointer is cleared
// afterwards, which lets a later slot 0 start from the same empty state.
void unloadAll() {
  LayerState& layer = state();
  delete layer.provider;
  layer.provider = nullptr;
  unloadPlatformLibrary(layer.providerLibrary);
  unloadPlatformLibrary(layer.cryptLibrary);
  layer.providerLibrary = nullptr;
  layer.cryptLibrary = nullptr;
  // These procedures point into the library just unloaded, so none may stay behind to be called.
  layer.crypt = {};
}

// --- slots --------------------------------------------------------------------

TlsStatus tlsInitialise() noexcept {
  LayerState& layer = state();
  // Only the step from 0 to 1 loads anything. A second call makes the count 2 and returns at once,
  // and then two calls to slot 1 are needed before the libraries go.
  if (layer.initialiseCount++ != 0) return TLS_OK;
  layer.cryptLibrary = loadPlatformLibrary("crypt32.dll");
  if (layer.cryptLibrary == nullptr) {
    // Each failure puts the count back to zero, so the guards keep refusing and the next call
    // tries the whole load again. A caller that failed here owes no uninitialise.
    layer.initialiseCount = 0;
    return TLS_NOT_INITIALISED;
  }
  layer.providerLibrary = loadPlatformLibrary("security.dll");
  // The second library name is tried only when the first cannot be loaded; both are expected to
  // export the same entry point, resolved below.
  if (layer.providerLibrary == nullptr) layer.providerLibrary = loadPlatformLibrary("schannel.dll");
  if (layer.providerLibrary == nullptr) {
    unloadAll();
    layer.initialiseCount = 0;
    return TLS_NOT_INITIALISED;
  }
  for (size_t i = 0; i < std::size(kCryptProcedures); ++i) {
    void* procedure = resolvePlatformProcedure(layer.cryptLibrary, kCryptProcedures[i]);
    // The fields have different function types, so the pointers are copied in as bytes by
    // position: with 8-byte pointers, index 2 lands at offset 16, the third field.
    std::memcpy(reinterpret_cast<char*>(&layer.crypt) + i * sizeof(void*), &procedure,
                sizeof(void*));
  }
  auto initSecurityInterface = reinterpret_cast<ce::SecurityFunctionTableW* (*)()>(
      resolvePlatformProcedure(layer.providerLibrary, "InitSecurityInterfaceW"));
  ce::SecurityFunctionTableW* table =
      initSecurityInterface != nullptr ? initSecurityInterface() : nullptr;
  // A private copy is taken so that the fields filled in below change the layer's table and not
  // the provider's own. It also makes the layer the owner, and unloadAll deletes it. A missing
  // entry point, a null table and a failed allocation all end in the same null and the same
  // status.
  layer.provider =
      table != nullptr ? new (std::nothrow) ce::SecurityFunctionTableW(*table) : nullptr;
  if (layer.provider == nullptr) {
    unloadAll();
    layer.initialiseCount = 0;
    return TLS_BAD_VALUE;
  }
  // Some provider tables leave the named field empty and carry the procedure in a reserved one.
  // Settling that once here lets later code call EncryptMessage and DecryptMessage without knowing
  // which kind it got.
  if (layer.provider->EncryptMessage == nullptr)
    layer.provider->EncryptMessage = layer.provider->Reserved3;
  if (layer.provider->DecryptMessage == nullptr)
    layer.provider->DecryptMessage = layer.provider->Reserved4;
  // Runs after the last step that can fail, so the failure paths above have no cache to destroy.
  sessionCacheCreate();
  ce::OSVERSIONINFOW version{};
  // GetVersionExW reads this size to tell which structure it was given, so it must be set before
  // the call.
  version.dwOSVersionInfoSize = sizeof version;
  ce::GetVersionExW(&version);
  // Platform 2 at version 5.1 sets this flag, while platform 2 at version 4.0 does not. Host-name
  // matching receives it as an argument.
  layer.utf8HostNames = version.dwPlatformId == 2 && version.dwMajorVersion >= 5;
  // Needs all three values at once: platform 1 at 4.10 sets it, platform 1 at 4.0 does not.
  layer.allocateHandshakeTokens =
      version.dwPlatformId == 1 && version.dwMajorVersion == 4 && version.dwMinorVersion == 10;
  measureCipherStrength();
  // Opened once and kept, so what these stores hold is tied to the time of initialisation. A store
  // that cannot be opened does not fail the call; its handle just stays null, and slot 1 tests for
  // that before closing.
  layer.userCa = openUserStore(u"CA");
  layer.userRoot = openUserStore(u"ROOT");
  return TLS_OK;
}

// Surplus calls are harmless: at zero it returns before the decrement, so the count cannot wrap
// below zero.
TlsStatus tlsUninitialise() noexcept {
  LayerState& layer = state();
  if (layer.initialiseCount == 0) return TLS_OK;
  if (--layer.initialiseCount != 0) return TLS_OK;
  // Stores are closed first because CertCloseStore is itself one of the procedures that unloadAll
  // clears. The check flag only makes the call report contexts still in use, and that result is
  // not looked at.
  if (layer.userCa != nullptr)
    crypt().CertCloseStore(layer.userCa, ce::CERT_CLOSE_STORE_CHECK_FLAG);
  if (layer.userRoot != nullptr)
    crypt().CertCloseStore(layer.userRoot, ce::CERT_CLOSE_STORE_CHECK_FLAG);
  layer.userCa = layer.userRoot = nullptr;
  // Must come before unloadAll, which deletes the provider table and unloads the library behind
  // any credentials the cache still holds.
  sessionCacheDestroy();
  unloadAll();
  return TLS_OK;
}

TlsStatus tlsCreateConnection(TlsConnection** connection) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr) return TLS_NULL_ARGUMENT;
  return createConnection(connection);
}

TlsStatus tlsDestroyConnection(TlsConnection** connection) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr) return TLS_NULL_ARGUMENT;
  destroyConnection(connection);
  return TLS_OK;
}

// Requires a policy on the connection, so slot 15 has to run before this one.
TlsStatus tlsHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                       void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || read == nullptr || write == nullptr ||
      connection->policy == nullptr) {
    return TLS_NULL_ARGUMENT;
  }
  // A measured strength of zero means that no cipher can be offered. This is reported through the
  // connection before the read or write callback is used, so the peer sees no traffic.
  if (measureCipherStrength() == 0)
    return reportConnectionMessage(connection, kMsgEncryptionLevel, TLS_NO_CIPHER);
  return clientHandshake(connection, read, write, reference);
}

TlsStatus tlsSocksConnect(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void*, const char* host, uint16_t) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || read == nullptr || write == nullptr ||
      connection->policy == nullptr || host == nullptr) {
    return TLS_NULL_ARGUMENT;
  }
  return TLS_NOT_SUPPORTED;  // the SOCKS5 client comes with its own work
}

TlsStatus tlsHandshakeThenSocks(TlsConnection* connection, TlsReadCallback read,
                                TlsWriteCallback write, void*, const char* host,
                                uint16_t) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || read == nullptr || write == nullptr ||
      connection->policy == nullptr || host == nullptr) {
    return TLS_NULL_ARGUMENT;
  }
  if (measureCipherStrength() == 0) return TLS_NO_CIPHER;
  return TLS_NOT_SUPPORTED;
}

// Shared guard of the server slots. The policy is demanded of the listening connection alone; the
// accepted one may arrive without its own.
bool serverArgumentsMissing(TlsConnection* listening, TlsConnection* connection,
                            TlsReadCallback read, TlsWriteCallback write) {
  return listening == nullptr || connection == nullptr || read == nullptr || write == nullptr ||
         listening->policy == nullptr;
}

// Performs a single step and returns its raw status. The caller repeats while it gets TLS_OK and
// stops at TLS_SERVER_HANDSHAKE_COMPLETE, which is what slot 8 does on its behalf.
TlsStatus tlsServerHandshakeStep(TlsConnection* listening, TlsConnection* connection,
                                 TlsReadCallback read, TlsWriteCallback write,
                                 void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (serverArgumentsMissing(listening, connection, read, write)) return TLS_NULL_ARGUMENT;
  return serverHandshakeStep(listening, connection, read, write, reference);
}

TlsStatus tlsServerHandshake(TlsConnection* listening, TlsConnection* connection,
                             TlsReadCallback read, TlsWriteCallback write,
                             void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (serverArgumentsMissing(listening, connection, read, write)) return TLS_NULL_ARGUMENT;
  TlsStatus status;
  // TLS_OK from a step means more steps follow, so the loop ends on completion or on the first
  // other status.
  while ((status = serverHandshakeStep(listening, connection, read, write, reference)) == TLS_OK) {}
  // Completion has its own code so that the loop can tell it from an ordinary step; callers of
  // this slot see plain TLS_OK, and errors pass through unchanged.
  return status == TLS_SERVER_HANDSHAKE_COMPLETE ? TlsStatus{TLS_OK} : status;
}

TlsStatus tlsSocksAccept(TlsConnection* listening, TlsConnection* connection, TlsReadCallback read,
                         TlsWriteCallback write, TlsSocksConnectCallback callback, void*) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (serverArgumentsMissing(listening, connection, read, write) || callback == nullptr)
    return TLS_NULL_ARGUMENT;
  return TLS_NOT_SUPPORTED;
}

TlsStatus tlsSend(TlsConnection* connection, TlsSendSourceCallback source, TlsWriteCallback write,
                  void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || source == nullptr || write == nullptr ||
      connection->policy == nullptr) {
    return TLS_NULL_ARGUMENT;
  }
  return sendRecord(connection, source, write, reference);
}

TlsStatus tlsReceive(TlsConnection* connection, TlsReadCallback read, TlsReceiveSinkCallback sink,
                     void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || read == nullptr || sink == nullptr ||
      connection->policy == nullptr) {
    return TLS_NULL_ARGUMENT;
  }
  return receiveRecord(connection, read, sink, reference);
}

// Asks for no policy, unlike send and receive, so a connection that was never given one can still
// be closed.
TlsStatus tlsClose(TlsConnection* connection, TlsWriteCallback write, void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || write == nullptr) return TLS_NULL_ARGUMENT;
  return closeConnection(connection, write, reference);
}

TlsStatus tlsServerRenegotiate(TlsConnection* listening, TlsConnection* connection,
                               TlsReadCallback read, TlsWriteCallback write,
                               void* reference) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (serverArgumentsMissing(listening, connection, read, write)) return TLS_NULL_ARGUMENT;
  return serverRenegotiate(listening, connection, read, write, reference);
}

TlsStatus tlsApplyPolicy(TlsConnection* connection, const TlsPolicy* policy) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr || policy == nullptr) return TLS_NULL_ARGUMENT;
  // The copy is made before the old policy is destroyed. If memory runs out, the connection keeps
  // what it had, and passing in the connection's own policy still copies live data. The caller
  // keeps ownership of its argument and may destroy it straight after the call.
  TlsPolicy* copy = copyPolicy(policy);
  if (copy == nullptr) return TLS_OUT_OF_MEMORY;
  destroyPolicy(connection->policy);
  connection->policy = copy;
  return TLS_OK;
}

TlsStatus tlsSetPeerId(TlsConnection* connection, uint32_t address, uint16_t port) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (connection == nullptr) return TLS_NULL_ARGUMENT;
  return setPeerId(connection, address, port);
}

// Null therefore also means that slot 0 has not run.
TlsPolicy* tlsCreatePolicy() noexcept { return initialised() ? createPolicy() : nullptr; }

// Does nothing once the count is zero, so policies have to be destroyed before the last
// uninitialise.
void tlsDestroyPolicy(TlsPolicy* policy) noexcept {
  if (initialised()) destroyPolicy(policy);
}

TlsStatus tlsSelectLocalCertificate(TlsPolicy* policy, const char16_t* identifier) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (policy == nullptr || identifier == nullptr) return TLS_NULL_ARGUMENT;
  return selectLocalCertificate(policy, identifier);
}

TlsStatus tlsSetCipherClass(TlsPolicy* policy, const char* name) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (policy == nullptr || name == nullptr) return TLS_NULL_ARGUMENT;
  return setCipherClass(policy, name);
}

// Slots 27 and 52: this build trusts what the user's "ROOT" store holds.
TlsStatus tlsLoadTrustedCertificates(void* argument, ...) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  return argument == nullptr ? TLS_NULL_ARGUMENT : TLS_OK;
}

// Returns no status, so a call before slot 0 or with a null policy passes unnoticed. The last
// argument has two roles: the name to expect when the callback is null, otherwise the context for
// the callback.
void tlsSetServerNameCheck(TlsPolicy* policy, TlsServerNameCheckCallback callback,
                           void* nameOrContext) noexcept {
  if (initialised() && policy != nullptr) setServerNameCheck(policy, callback, nameOrContext);
}

TlsStatus tlsSetKeyStoreFolder(const char*) noexcept { return TLS_OK; }

// Held in the shared state, not per connection: the latest call replaces the callback for the
// whole layer, and null removes it.
TlsStatus tlsSetProxyPromptCallback(TlsProxyPromptCallback callback) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  state().proxyPrompt = callback;
  return TLS_OK;
}

TlsStatus tlsSetHostResolverCallback(TlsHostResolverCallback callback) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  state().hostResolver = callback;
  return TLS_OK;
}

uint32_t tlsGetCipherStrengthRange() noexcept {
  return initialised() ? measureCipherStrength() : 0;
}

// Looks the size up from the suite stored in the connection. Suite 0x1301 gives 128; zero is the
// answer for a null connection, before initialisation, and for a suite the lookup does not know.
uint32_t tlsGetKeyBits(TlsConnection* connection) noexcept {
  return initialised() && connection != nullptr ? keyBitsOfSuite(connection->negotiatedSuite) : 0;
}

uint32_t tlsGetRecordOverhead(TlsConnection* connection) noexcept {
  return initialised() && connection != nullptr ? recordOverheadOfSuite(connection->negotiatedSuite)
                                                : 0;
}

TlsStatus tlsSetProtocols(TlsPolicy* policy, uint32_t mask,
                          uint32_t requireClientCertificate) noexcept {
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (policy == nullptr) return TLS_NULL_ARGUMENT;
  return setProtocols(policy, mask, requireClientCertificate);
}

const char* tlsGetProviderName() noexcept { return "S-Channel : CLIENT_SERVER"; }

TlsStatus tlsKeyStoreFindFile(uint32_t, const char*, uint32_t, uint32_t*, void*) noexcept {
  return TLS_NOT_SUPPORTED;
}

TlsStatus tlsKeyStoreList(uint32_t, uint32_t*, void*) noexcept { return TLS_NOT_SUPPORTED; }

// Has no guard of its own, so it can be called without slot 0, and a null connection is passed on
// as it is.
const char* tlsGetLastMessage(TlsConnection* connection) noexcept {
  return getLastMessage(connection);
}

TlsStatus tlsMatchHostName(char16_t* certificateName, const char* host) noexcept {
  // The name is the caller's gift in every case, so it is freed on every path.
  struct Owned {
    // Must be declared ahead of the guards, since its destructor is what frees the name on their
    // early returns. The name has to come from LocalAlloc, and the caller may not touch it after
    // the call.
    char16_t* name;
    ~Owned() { ce::LocalFree(name); }
  } owned{certificateName};
  if (!initialised()) return TLS_NOT_INITIALISED;
  if (certificateName == nullptr || host == nullptr) return TLS_NULL_ARGUMENT;
  return matchHostName(certificateName, host, state().utf8HostNames);
}

TlsErrorRecord* tlsGetErrorRecord(TlsConnection* connection) noexcept {
  if (!initialised() || connection == nullptr) return nullptr;
  // Called for its effect on the connection; the text it returns is dropped and the record is
  // handed out afterwards.
  getLastMessage(connection);
  // Points inside the connection, so the caller must not free it and must not use it after slot 3.
  return &connection->errorRecord;
}

// A certificate returned here belongs to the caller, who gives it back through slot 55.
const void* tlsFindLocalCertificate(const char16_t* identifier) noexcept {
  // Needs the certificate library, which only slot 0 loads.
  if (identifier == nullptr || state().cryptLibrary == nullptr) return nullptr;
  return findLocalCertificate(identifier);
}

// Reads no layer state, so a certificate can still be released after the last uninitialise.
void tlsFreeCertificate(const void* certificate) noexcept {
  if (certificate == nullptr) return;
  ce::CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(certificate));
}

// Pairs a function with its fixed position. Callers reach functions by number, so an index once
// given out cannot move.
struct Slot {
  uint32_t index;
  void* entry;
};

// Drops the function's type so that different signatures fit one table. Nothing checks the way
// back: the caller must cast to the exact signature of that slot.
template <typename F>
constexpr void* entry(F function) {
  return reinterpret_cast<void*>(function);
}

// Numbers left out, such as 4 and 17 to 22, remain null in the caller's table. One function may
// fill several slots, as with 9 and 10 or 27 and 52.
const Slot kSlots[] = {
    {0, entry(tlsInitialise)},
    {1, entry(tlsUninitialise)},
    {2, entry(tlsCreateConnection)},
    {3, entry(tlsDestroyConnection)},
    {5, entry(tlsHandshake)},
    {6, entry(tlsSocksConnect)},
    {7, entry(tlsHandshakeThenSocks)},
    {8, entry(tlsServerHandshake)},
    {9, entry(tlsSocksAccept)},
    {10, entry(tlsSocksAccept)},
    {11, entry(tlsSend)},
    {12, entry(tlsReceive)},
    {13, entry(tlsClose)},
    {14, entry(tlsServerRenegotiate)},
    {15, entry(tlsApplyPolicy)},
    {16, entry(tlsSetPeerId)},
    {23, entry(tlsCreatePolicy)},
    {24, entry(tlsDestroyPolicy)},
    {25, entry(tlsSelectLocalCertificate)},
    {26, entry(tlsSetCipherClass)},
    {27, entry(tlsLoadTrustedCertificates)},
    {28, entry(tlsSetServerNameCheck)},
    {29, entry(tlsSetKeyStoreFolder)},
    {30, entry(tlsSetProxyPromptCallback)},
    {31, entry(tlsSetHostResolverCallback)},
    {32, entry(tlsGetCipherStrengthRange)},
    {33, entry(tlsGetKeyBits)},
    {34, entry(tlsGetRecordOverhead)},
    {35, entry(tlsSetProtocols)},
    {36, entry(tlsGetProviderName)},
    {37, entry(tlsKeyStoreFindFile)},
    {38, entry(tlsKeyStoreList)},
    {49, entry(tlsGetLastMessage)},
    {51, entry(tlsMatchHostName)},
    {52, entry(tlsLoadTrustedCertificates)},
    {53, entry(tlsGetErrorRecord)},
    {54, entry(tlsFindLocalCertificate)},
    {55, entry(tlsFreeCertificate)},
    {56, entry(tlsServerHandshakeStep)},
};

}  // namespace

}  // namespace seclink

// Needs no initialisation, as it is the way to obtain slot 0. The size is in bytes, not slots, and
// the result is 0 even for a null table.
extern "C" __attribute__((visibility("default"))) uint32_t initialiseBufferedSECLINKFunctionTable(
    void* table, uint32_t size) {
  if (table == nullptr) return 0;
  // Clears the caller's bytes first, so a slot with no function reads as null instead of leftover
  // memory.
  std::memset(table, 0, size);
  // A slot is stored only when it fits whole into the caller's bytes.
  for (const seclink::Slot& slot : seclink::kSlots) {
    // With 8-byte pointers and a size of 100, slot 11 ends at byte 96 and is stored, while slot 12
    // would end at 104 and is left out. All slots up to 56 need 456 bytes.
    size_t end = (slot.index + 1) * sizeof(void*);
    if (end <= size)
      std::memcpy(static_cast<char*>(table) + slot.index * sizeof(void*), &slot.entry,
                  sizeof(void*));
  }
  return 0;
}
