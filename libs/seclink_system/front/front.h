// The front of seclink_b, shared by its builds: the function table and its
// guards, connection policies, error records and messages, and the SOCKS
// slots. Everything that talks to a TLS engine lies behind one table of
// back-end operations (BackEnd) that each build provides through backEnd().
#pragma once

#include "seclink.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace seclink {

// TlsMessageId values the layer reports.
enum MessageId : uint32_t {
  kMsgSuccess = 1,
  kMsgUnclassified = 2,
  kMsgNetwork = 4,
  kMsgTerminated = 5,
  kMsgInvalidCertificate = 12,
  kMsgExpired = 14,
  kMsgNotYetValid = 15,
  kMsgUntrustedIssuer = 16,
  kMsgWrongName = 17,
  kMsgNameCheckRefused = 19,
  kMsgRevoked = 20,
  kMsgCiphersRefused = 22,
  kMsgProtocolMismatch = 23,
  kMsgProtocolRefused = 24,
  kMsgCompromised = 29,
  kMsgSocksFailed = 31,
  kMsgProxyCouldNotConnect = 32,
  kMsgProxyDenied = 33,
  kMsgBadEnhancedKeyUsage = 34,
  kMsgBadKeyUsage = 35,
  kMsgBadBasicConstraints = 36,
  kMsgPathLength = 37,
  kMsgBadNetscapeType = 40,
  kMsgChainTooLong = 41,
  kMsgCriticalExtension = 42,
  kMsgNoCrl = 43,
  kMsgExpiredPlain = 44,
  kMsgUntrustedPlain = 45,
  kMsgNoRevocationProvider = 46,
  kMsgKeyTooShort = 47,
  kMsgEncryptionLevel = 48,
};

struct TlsPolicyData {
  uint32_t protocolMask = 0;
  uint32_t requireClientCertificate = 0;
  uint32_t cipherClass = 0;
  uint32_t revocationMode = 0;
  TlsServerNameCheckCallback nameCheck = nullptr;
  void* expectedNameOrContext = nullptr;  // char* owned by the policy when there is no callback
  uint32_t localCertificateSelected = 0;
  const void* localCertificate = nullptr;  // the back end's certificate, owned by the policy
  // The toolkit build's trusted certificates (DER; an empty entry could not
  // be read). The system-provider build trusts the user's stores instead.
  std::vector<std::vector<uint8_t>> trustedCertificates;
};

// What the front keeps of a connection. Each build's TlsConnection derives
// from it; the front reaches it through BackEnd::front.
struct ConnectionFront {
  TlsPolicy* policy = nullptr;
  uint8_t peerId[16] = {};
  uint8_t peerIdLength = 0;
  TlsErrorRecord errorRecord{};
  // Plaintext that arrived behind a proxy's reply inside TLS; the next
  // receive hands it over before any new record.
  std::vector<uint8_t> pendingPlaintext;
};

// A slot of the table and its entry point.
struct SlotEntry {
  uint32_t index;
  void* entry;  // null leaves the slot empty
};

// The operations a build's back end brings to the front.
struct BackEnd {
  const char* providerName;
  // This build's answers before slot 0 and for a missing argument.
  TlsStatus notInitialised;
  TlsStatus nullArgument;
  // Whether slot 0 counts its calls (each then needs its slot 1) or only
  // sets a flag that one slot 1 clears.
  bool countedInitialisation;
  // The build's own entries in place of the front's, for the slots where the
  // builds differ.
  const SlotEntry* slots;
  size_t slotCount;
  // Whether a connection may handshake, send and receive (slots 5, 7, 11, 12).
  bool (*ready)(TlsConnection* connection);
  // The build's own message store, or null for the front's error record:
  // keeps message `id` with its arguments (freed by the callee) and returns
  // `status`; and what a success does to the message.
  TlsStatus (*report)(ConnectionFront* connection, uint32_t id, TlsStatus status,
                      TlsInsertValue* (&arguments)[4]);
  void (*clearMessage)(ConnectionFront* connection);
  // The one message every failed SOCKS negotiation of the client reports,
  // or 0 for the message chosen by the failure.
  uint32_t proxyFailureMessage;
  // Loads the engine at the first initialisation; a status other than
  // TLS_OK leaves the layer uninitialised.
  TlsStatus (*load)();
  void (*unload)();
  ConnectionFront* (*front)(TlsConnection* connection);
  TlsStatus (*createConnection)(TlsConnection** out);
  void (*destroyConnection)(TlsConnection** connection);
  // The key-bit range of the suites on offer (minimum | maximum << 16), 0 for none.
  uint32_t (*cipherStrengthRange)();
  TlsStatus (*clientHandshake)(TlsConnection* connection, TlsReadCallback read,
                               TlsWriteCallback write, void* reference);
  TlsStatus (*serverHandshakeStep)(TlsConnection* listening, TlsConnection* connection,
                                   TlsReadCallback read, TlsWriteCallback write, void* reference);
  TlsStatus (*serverRenegotiate)(TlsConnection* listening, TlsConnection* connection,
                                 TlsReadCallback read, TlsWriteCallback write, void* reference);
  TlsStatus (*send)(TlsConnection* connection, TlsSendSourceCallback source, TlsWriteCallback write,
                    void* reference);
  TlsStatus (*receive)(TlsConnection* connection, TlsReadCallback read, TlsReceiveSinkCallback sink,
                       void* reference);
  TlsStatus (*close)(TlsConnection* connection, TlsWriteCallback write, void* reference);
  // Marks a connection as the server side of its TLS session.
  void (*markServerSide)(TlsConnection* connection);
  uint32_t (*keyBits)(TlsConnection* connection);
  uint32_t (*recordOverhead)(TlsConnection* connection);
  TlsStatus (*matchHostName)(const std::u16string& certificateName, const char* host);
  // Local certificates: found by identifier (null when the engine cannot
  // look), duplicated for a policy copy, freed.
  const void* (*findLocalCertificate)(const char16_t* identifier);
  const void* (*duplicateCertificate)(const void* certificate);
  void (*freeCertificate)(const void* certificate);
};

// Paces a loop that waits on the caller's transport while it has nothing to
// read (a read that succeeds with 0 bytes): a pause of 1 ms, doubling up to
// 50 ms while nothing comes, from 1 ms again once bytes arrive. A transport
// that answers at once would otherwise keep a thread busy asking.
class TransportWait {
 public:
  static constexpr uint32_t kFirstPauseMs = 1;
  static constexpr uint32_t kLongestPauseMs = 50;
  // After a read or a step that may have read: pauses unless bytes came.
  void after(bool delivered);

 private:
  uint32_t pause_ = kFirstPauseMs;
};

// Provided by the build's back end.
const BackEnd& backEnd();

// Process-wide state of the front.
struct FrontState {
  uint32_t initialiseCount = 0;
  TlsProxyPromptCallback proxyPrompt = nullptr;
  TlsHostResolverCallback hostResolver = nullptr;
};
FrontState& frontState();

// The most signature checks one judgement of a peer's chain makes, so that
// any chain a peer sends (a cross-signed mesh) is judged promptly.
constexpr int kMaxSignatureChecks = 200;

// RFC 6125 match of one certificate name against the expected host (white
// space folded, a wildcard only as a whole left-most label over two more
// labels, never for an IP literal): 0 or TLS_NAME_MISMATCH.
TlsStatus matchCertificateName(const std::u16string& certificateName, const std::u16string& host);

// --- platform binding (platform_binding.cpp) ---
void* loadPlatformLibrary(const char* name);
void unloadPlatformLibrary(void* library);
void* resolvePlatformProcedure(void* library, const char* name);
// The platform's message for a status code, or empty.
std::u16string platformStatusMessage(uint32_t code);
// The date of a file time as the user's locale writes a long date, or empty.
std::u16string longDateText(uint64_t fileTime);
// UTF-16 to the system code page and back.
std::string toSystemCodePage(const std::u16string& text);
// "%1".."%4" of a message template replaced, at most 1024 characters.
std::u16string insertArguments(const std::u16string& pattern, const std::u16string (&arguments)[4]);
bool fromCodePage(const std::string& text, bool utf8, std::u16string& out);

// --- error records (errors.cpp) ---
TlsInsertValue* insertWideText(const char16_t* text);
TlsInsertValue* insertText(const char* text);
TlsInsertValue* insertInteger(uint32_t value);
TlsInsertValue* insertFileTime(const uint64_t* fileTime);
TlsInsertValue* insertStatusCode(uint32_t code);
void freeInsertValue(TlsInsertValue* value);
TlsStatus reportConnectionMessage(ConnectionFront* connection, uint32_t messageId, TlsStatus status,
                                  TlsInsertValue* a1 = nullptr, TlsInsertValue* a2 = nullptr,
                                  TlsInsertValue* a3 = nullptr, TlsInsertValue* a4 = nullptr);
// Forgets the reported message after a success, unless its text was read.
void clearConnectionMessage(ConnectionFront* connection);
// A report taken out of a connection's record, to be told again later.
struct TakenReport {
  uint32_t messageId = 0;  // 0: none was taken
  TlsInsertValue* values[4] = {};
  TakenReport() = default;
  TakenReport(TakenReport&& other) noexcept;
  TakenReport& operator=(TakenReport&& other) noexcept;
  ~TakenReport();
};
// The connection's report, taken out of its record (which is left without
// one); none once its text was read.
TakenReport takeConnectionMessage(ConnectionFront* connection);
// Reports `report` again, with `status` (an empty one leaves no message).
TlsStatus putBackConnectionMessage(ConnectionFront* connection, TakenReport report,
                                   TlsStatus status);
void formatErrorText(TlsErrorRecord& record);
// The text of message `id` with "%1".."%4" for its arguments, or null.
const char* messageTemplate(uint32_t id);
bool errorRecordInit(TlsErrorRecord& record);
void errorRecordClear(TlsErrorRecord& record);
const char* offeredCipherSuitesText(uint32_t cipherClass);
const char* offeredProtocolsText(uint32_t mask);
const char* serverProtocolText(uint32_t protocol);
const char* getLastMessage(ConnectionFront* connection);

// --- policies (policy.cpp) ---
TlsPolicy* createPolicy();
void destroyPolicy(TlsPolicy* policy);
TlsPolicy* copyPolicy(const TlsPolicy* policy);
bool policiesEqual(const TlsPolicy* a, const TlsPolicy* b);
TlsStatus setProtocols(TlsPolicy* policy, uint32_t mask, uint32_t requireClientCertificate);
TlsStatus setCipherClass(TlsPolicy* policy, const char* name);
void setServerNameCheck(TlsPolicy* policy, TlsServerNameCheckCallback callback,
                        void* nameOrContext);
TlsStatus selectLocalCertificate(TlsPolicy* policy, const char16_t* identifier);
TlsStatus setPeerId(ConnectionFront* connection, uint32_t address, uint16_t port);

// Server handshake steps until one answers other than TLS_OK, pausing while
// the client has sent nothing new (socks.cpp).
TlsStatus runServerHandshake(TlsConnection* listening, TlsConnection* connection,
                             TlsReadCallback read, TlsWriteCallback write, void* reference);

// --- SOCKS slots (socks.cpp) ---
TlsStatus socksConnect(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                       void* reference, const char* host, uint16_t port);
TlsStatus handshakeThenSocks(TlsConnection* connection, TlsReadCallback read,
                             TlsWriteCallback write, void* reference, const char* host,
                             uint16_t port);
TlsStatus socksAccept(TlsConnection* listening, TlsConnection* connection, TlsReadCallback read,
                      TlsWriteCallback write, TlsSocksConnectCallback callback, void* reference);
TlsStatus serverHandshakeThenSocks(TlsConnection* listening, TlsConnection* connection,
                                   TlsReadCallback read, TlsWriteCallback write,
                                   TlsSocksConnectCallback callback, void* reference);
// Hands plaintext left behind a proxy's reply to `sink`; false when there is
// none (the receive then reads a record).
bool deliverPendingPlaintext(ConnectionFront* connection, TlsReceiveSinkCallback sink,
                             void* reference, TlsStatus& status);

}  // namespace seclink

struct TlsPolicy : seclink::TlsPolicyData {};
