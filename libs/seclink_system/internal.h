// The back end of seclink_b's system-provider build: the connection over
// the security provider, record buffers, certificates and their validation,
// the session cache and the process-wide state of the provider's libraries.
#pragma once

#include "front.h"

#include <ce/crypt.h>
#include <ce/security.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace seclink {

using ce::BYTE;
using ce::DWORD;
using ce::PCCERT_CONTEXT;

constexpr uint32_t kBufferSize = 18432;
constexpr uint32_t kMaxChain = 10;

struct RecordBuffer {
  BYTE* data = nullptr;
  uint32_t used = 0;
  uint32_t capacity = 0;
};

struct SessionCacheEntry;

}  // namespace seclink

struct TlsConnection : seclink::ConnectionFront {
  seclink::SessionCacheEntry* credentialEntry = nullptr;
  uint32_t contextEstablished = 0;
  ce::CtxtHandle context{};
  ce::TimeStamp contextExpiry{};
  ce::ULONG contextAttributes = 0;
  uint32_t certificateVerified = 0;
  uint32_t serverSide = 0;
  uint32_t serverProtocol = 0;  // 0 unknown, 1 SSL 3.0, 2 TLS
  uint32_t negotiatedSuite = 0;
  ce::SecPkgContext_StreamSizes streamSizes{};
  seclink::RecordBuffer input;
  seclink::RecordBuffer output;
  ce::BYTE* sendBuffer = nullptr;
  // Set once a handshake ended with the peer accepted; until then no record
  // is sealed for it or opened from it.
  bool peerAccepted = false;
  // Whether the server's first record has been looked at to the end.
  bool serverHelloDecided = false;
  bool serverHandshakeSeen = false;
};

namespace seclink {

// The certificate library's entry points the layer resolves at slot 0.
struct CryptEntryPoints {
  decltype(&ce::CertOpenStore) CertOpenStore;
  decltype(&ce::CertCloseStore) CertCloseStore;
  decltype(&ce::CertFindCertificateInStore) CertFindCertificateInStore;
  decltype(&ce::CertFindRDNAttr) CertFindRDNAttr;
  decltype(&ce::CertFreeCertificateContext) CertFreeCertificateContext;
  decltype(&ce::CertOpenSystemStoreA) CertOpenSystemStoreA;
  decltype(&ce::CertVerifySubjectCertificateContext) CertVerifySubjectCertificateContext;
  decltype(&ce::CertVerifyTimeValidity) CertVerifyTimeValidity;
  decltype(&ce::CertAddCertificateContextToStore) CertAddCertificateContextToStore;
  decltype(&ce::CertEnumCertificatesInStore) CertEnumCertificatesInStore;
  decltype(&ce::CertGetNameStringA) CertGetNameStringA;
  decltype(&ce::CertDuplicateCertificateContext) CertDuplicateCertificateContext;
  decltype(&ce::CertGetEnhancedKeyUsage) CertGetEnhancedKeyUsage;
  decltype(&ce::CryptAcquireCertificatePrivateKey) CryptAcquireCertificatePrivateKey;
  decltype(&ce::CryptReleaseContext) CryptReleaseContext;
  decltype(&ce::CertGetIntendedKeyUsage) CertGetIntendedKeyUsage;
  decltype(&ce::CertFindExtension) CertFindExtension;
  decltype(&ce::CertGetPublicKeyLength) CertGetPublicKeyLength;
  decltype(&ce::CertCompareCertificateName) CertCompareCertificateName;
  decltype(&ce::CertVerifyRevocation) CertVerifyRevocation;
  decltype(&ce::CertEnumCRLsInStore) CertEnumCRLsInStore;
  decltype(&ce::CryptDecodeObjectEx) CryptDecodeObjectEx;
  decltype(&ce::CertRDNValueToStrW) CertRDNValueToStrW;
};

struct LayerState {
  void* cryptLibrary = nullptr;
  void* providerLibrary = nullptr;
  CryptEntryPoints crypt{};
  ce::SecurityFunctionTableW* provider = nullptr;  // private copy
  // Opened at slot 0; each judgement of a chain opens them again as they
  // are then (validation.cpp), so that trust follows the user's stores.
  ce::HCERTSTORE userCa = nullptr;
  ce::HCERTSTORE userRoot = nullptr;
  uint32_t strengthRange = 0;
  bool utf8HostNames = false;            // first platform flag
  bool allocateHandshakeTokens = false;  // second platform flag
};

LayerState& state();
// The current user's system store `name` as it is now (read-only, only if it
// exists), or null.
ce::HCERTSTORE openUserStore(const char16_t* name);
inline const CryptEntryPoints& crypt() { return state().crypt; }
inline ce::SecurityFunctionTableW& provider() { return *state().provider; }

// The provider's status as the layer's, with its message (connection.cpp).
TlsStatus mapSecurityStatus(TlsConnection* connection, ce::SECURITY_STATUS status);

// --- certificates (certificates.cpp) ---
PCCERT_CONTEXT findLocalCertificate(const char16_t* identifier);
std::u16string localCertificateId(PCCERT_CONTEXT certificate);
std::u16string nameAttribute(PCCERT_CONTEXT certificate, bool issuer, const char* oid, bool& found);
std::u16string certificateDnString(PCCERT_CONTEXT certificate, bool issuer);
std::u16string certificateDisplayName(PCCERT_CONTEXT certificate, bool issuer);
bool commonName(PCCERT_CONTEXT certificate, std::u16string& name);
std::u16string certificateSerialText(PCCERT_CONTEXT certificate);
uint64_t validityStart(PCCERT_CONTEXT certificate);
uint64_t validityEnd(PCCERT_CONTEXT certificate);
bool issuerSignedSubject(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer);
int pathLengthLimit(PCCERT_CONTEXT certificate);
uint32_t publicKeyLength(PCCERT_CONTEXT certificate);
bool selfSigned(PCCERT_CONTEXT certificate);
bool certificatesEqual(PCCERT_CONTEXT a, PCCERT_CONTEXT b);
bool chainsEqual(PCCERT_CONTEXT a, PCCERT_CONTEXT b);
bool keyUsageSuitable(PCCERT_CONTEXT certificate, int purpose, bool rsaKeyTransport = false);
bool enhancedKeyUsageSuitable(PCCERT_CONTEXT certificate, int purpose);
bool basicConstraintsSuitable(PCCERT_CONTEXT certificate, int purpose);
bool netscapeTypeSuitable(PCCERT_CONTEXT certificate, int purpose, int depth);
bool firstUnrecognisedCriticalExtension(PCCERT_CONTEXT certificate, std::string& oid);
constexpr int kPurposeServer = 0;
constexpr int kPurposeRoot = 1;
constexpr int kPurposeClient = 3;
constexpr int kPurposeAuthority = 4;

// --- validation (validation.cpp) ---
// A path the layer chose for the peer, each certificate with its own reference.
struct PeerPath {
  PCCERT_CONTEXT certificates[kMaxChain] = {};
  uint32_t length = 0;
  PeerPath() = default;
  PeerPath(const PeerPath&) = delete;
  PeerPath& operator=(const PeerPath&) = delete;
  ~PeerPath() { clear(); }
  void assign(PCCERT_CONTEXT* chain, uint32_t count);
  void clear();
};
// The provider's verdict on a path the layer chose: TLS_OK, or the
// provider's refusal reported (connection.cpp). The search may only choose
// the order of a path; every path it would accept is judged by the provider
// as a whole, by the rules the provider applies to its own.
TlsStatus providerJudgesPath(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length);
using PathJudge = TlsStatus (*)(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length);
struct ChainJudgement {
  TlsStatus status;
  // Whether the status tells a fault of the peer's certificate itself or of
  // a path up to a trusted root (the last such path the search met);
  // otherwise no path reached a root the user trusts.
  bool specific;
};
// The peer's certificate judged through the layer's bounded search: a path
// to a trusted root that passes every check and `judge`. On success the path
// is kept in `accepted` (when given) and in the connection's credential entry.
ChainJudgement judgePeerCertificate(TlsConnection* connection, PCCERT_CONTEXT peer,
                                    PathJudge judge = providerJudgesPath,
                                    PeerPath* accepted = nullptr);
inline TlsStatus validatePeerCertificate(TlsConnection* connection, PCCERT_CONTEXT peer,
                                         PathJudge judge = providerJudgesPath) {
  return judgePeerCertificate(connection, peer, judge).status;
}
// An extension of the peer's own certificate that is there but does not
// decode (key usage, enhanced key usage, subject alternative names), reported
// with its message; TLS_OK when there is none.
TlsStatus checkPeerExtensionsDecode(TlsConnection* connection, PCCERT_CONTEXT peer);
int checkCertificateSuitability(PCCERT_CONTEXT certificate, int purpose, int depth,
                                bool rsaKeyTransport, uint32_t& extra, std::string& oid);
// `crlStore`: where the revocation lists are looked up.
TlsStatus checkRevocation(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length,
                          ce::HCERTSTORE crlStore);
TlsStatus checkCachedChain(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length);
TlsStatus matchHostName(const std::u16string& certificateName, const char* host, bool utf8);
TlsStatus checkServerName(TlsConnection* connection, PCCERT_CONTEXT peer);

// --- connections (connection.cpp) ---
TlsStatus createConnection(TlsConnection** out);
void destroyConnection(TlsConnection** connection);
TlsStatus clientHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void* reference);
TlsStatus sendRecord(TlsConnection* connection, TlsSendSourceCallback source,
                     TlsWriteCallback write, void* reference);
TlsStatus receiveRecord(TlsConnection* connection, TlsReadCallback read,
                        TlsReceiveSinkCallback sink, void* reference);
TlsStatus closeConnection(TlsConnection* connection, TlsWriteCallback write, void* reference);
TlsStatus queryStreamSizes(TlsConnection* connection);
uint32_t measureCipherStrength();
uint32_t keyBitsOfSuite(uint32_t suite);
uint32_t recordOverheadOfSuite(uint32_t suite);
TlsStatus recordBufferFill(RecordBuffer& buffer, uint32_t wanted, TlsReadCallback read,
                           void* reference);
TlsStatus recordBufferConsume(RecordBuffer& buffer, uint32_t n);
TlsStatus recordBufferFlush(RecordBuffer& buffer, TlsWriteCallback write, void* reference);
TlsStatus recordBufferWrite(RecordBuffer& buffer, const BYTE* bytes, uint32_t length,
                            TlsWriteCallback write, void* reference);
// The peer's certificate checked after the provider's handshake: the kept
// chain of a resumed session, or the layer's search (`accepted` and
// `specific` as judgePeerCertificate gives them, when asked for).
TlsStatus certificateCheckAfterHandshake(TlsConnection* connection, PeerPath* accepted = nullptr,
                                         bool* specific = nullptr);
// Looks at the server's first record (the ServerHello) for its version and suite.
void peekServerHello(TlsConnection* connection);

// --- session cache and server side (server.cpp) ---
struct SessionCacheEntry {
  SessionCacheEntry* next = nullptr;
  uint32_t references = 0;
  TlsPolicy* policy = nullptr;
  ce::BYTE peerId[16] = {};
  uint32_t peerIdLength = 0;
  ce::CredHandle credentials{};
  bool haveCredentials = false;
  PCCERT_CONTEXT chain[kMaxChain] = {};
  uint32_t chainLength = 0;
};
void sessionCacheCreate();
void sessionCacheDestroy();
TlsStatus clientCredentials(TlsConnection* connection);
TlsStatus serverCredentials(TlsConnection* listening, TlsConnection* connection);
void cacheRemoveForConnection(TlsConnection* connection);
void cacheRelease(SessionCacheEntry* entry);
PCCERT_CONTEXT cacheFirstCertificate(SessionCacheEntry* entry, uint32_t& length,
                                     PCCERT_CONTEXT* chain);
void cacheStoreChain(SessionCacheEntry* entry, PCCERT_CONTEXT* chain, uint32_t length);
size_t sessionCacheSize();
TlsStatus serverHandshakeStep(TlsConnection* listening, TlsConnection* connection,
                              TlsReadCallback read, TlsWriteCallback write, void* reference);
TlsStatus serverRenegotiate(TlsConnection* listening, TlsConnection* connection,
                            TlsReadCallback read, TlsWriteCallback write, void* reference);

}  // namespace seclink
