// The device's TLS toolkit: a client-side TLS context driven step by step
// over caller callbacks (it owns no socket), message digests, a random
// generator and X.509 certificate operations. Results are toolkit codes
// (TK_*); 0 is success.
//
// Ownership: a context lives in memory the caller allocates (TkContextSize)
// and frees after TkContextRelease. Certificates handed to the toolkit are
// copied. Objects made by a Create call are freed by the matching Destroy.
// Texts the toolkit returns from a parsed certificate belong to it and live
// as long as the certificate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ce {

// --- Codes -------------------------------------------------------------------
constexpr int TK_OK = 0;
constexpr int TK_ERR_NO_MEMORY = 1;
constexpr int TK_ERR_BUFFER_TOO_SMALL = 2;
constexpr int TK_ERR_PEER_CLOSED = 3;  // the transport ended
constexpr int TK_WOULD_BLOCK = 4;      // call again when the transport can move
constexpr int TK_ERR_BAD_ARGUMENT = 5;
constexpr int TK_ERR_TRANSPORT = 6;
constexpr int TK_ERR_BAD_STATE = 7;
constexpr int TK_ERR_INIT_NO_MEMORY = 8;
constexpr int TK_ERR_UNSUPPORTED = 10;
constexpr int TK_ERR_PROTOCOL = 11;
constexpr int TK_ERR_RANDOM = 12;
constexpr int TK_ERR_CALLBACK = 13;
constexpr int TK_ERR_ALERT_SENT = 14;  // the toolkit refused the peer and told it so
constexpr int TK_ERR_BAD_RECORD_MAC = 15;
constexpr int TK_ERR_FATAL_ALERT = 17;  // the peer sent a fatal alert
constexpr int TK_ERR_ILLEGAL_PARAMETER = 18;
constexpr int TK_ERR_NOT_FOUND = 19;
constexpr int TK_ERR_BAD_CERTIFICATE = 21;
constexpr int TK_ERR_BAD_CERTIFICATE_LIST =
    22;  // the peer's certificates are missing or unreadable
constexpr int TK_ERR_NOT_YET_VALID = 23;
constexpr int TK_ERR_EXPIRED = 24;
constexpr int TK_ERR_UNTRUSTED = 25;
constexpr int TK_ERR_BAD_SIGNATURE = 30;
constexpr int TK_ERR_CLOSE_NOTIFY = 33;  // the peer closed the session
constexpr int TK_ERR_WEAK_KEY = 34;

// Answers of TkCertificateCheckExtensions.
constexpr int TK_EXT_KEY_USAGE = 1111;
constexpr int TK_EXT_BASIC_CONSTRAINTS = 1112;
constexpr int TK_EXT_PATH_LENGTH = 1113;
constexpr int TK_EXT_EXTENDED_KEY_USAGE = 1114;
constexpr int TK_EXT_NETSCAPE_TYPE = 1115;
constexpr int TK_EXT_UNKNOWN_CRITICAL = 1116;
// Another extension the toolkit reads (alternative names, name constraints,
// key identifiers, CRL distribution points) does not decode or appears twice.
constexpr int TK_EXT_UNREADABLE = 1118;
// Answer of TkCertificateCheckNameConstraints.
constexpr int TK_EXT_NAME_CONSTRAINTS = 1117;

// --- Message digests ---------------------------------------------------------
constexpr int TK_HASH_MD5 = 1;
constexpr uint32_t TK_MD5_LENGTH = 16;

struct TkHash;
int TkHashCreate(TkHash** hash);
int TkHashSelect(TkHash* hash, int algorithm);  // TK_ERR_UNSUPPORTED for another
int TkHashStart(TkHash* hash);
int TkHashUpdate(TkHash* hash, const void* data, size_t length);
// Writes the digest (TK_MD5_LENGTH bytes); the hash may be started again.
int TkHashFinal(TkHash* hash, uint8_t* digest, uint32_t capacity);
void TkHashDestroy(TkHash* hash);

// --- Random generator ---------------------------------------------------------
constexpr int TK_RANDOM_CTR_DRBG = 1;  // AES-256 counter mode, seeded by the system

struct TkRandom;
int TkRandomCreate(TkRandom** generator);
int TkRandomSelect(TkRandom* generator, int algorithm);
// Seeds from the system's entropy with the algorithm's default parameters.
int TkRandomSeed(TkRandom* generator);
// TK_ERR_BAD_STATE before a seed.
int TkRandomGenerate(TkRandom* generator, void* buffer, size_t length);
void TkRandomDestroy(TkRandom* generator);

// --- Certificates ----------------------------------------------------------------
enum TkNameAttribute : int {
  TK_NAME_C = 0,
  TK_NAME_ST,
  TK_NAME_L,
  TK_NAME_O,
  TK_NAME_OU,
  TK_NAME_CN,
  TK_NAME_ATTRIBUTE_COUNT
};

struct TkName {
  const uint8_t* der;  // the encoded name: two names are equal when these bytes are
  uint32_t derLength;
  // The first value of each attribute as UTF-8, or null when absent.
  const char* attributes[TK_NAME_ATTRIBUTE_COUNT];
};

constexpr uint8_t TK_TIME_UTC = 0x17;          // two-digit year
constexpr uint8_t TK_TIME_GENERALIZED = 0x18;  // four-digit year
struct TkTime {
  uint8_t kind;   // TK_TIME_UTC or TK_TIME_GENERALIZED
  char text[32];  // as encoded, "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ"
};

constexpr int TK_KEY_OTHER = 0;
constexpr int TK_KEY_RSA = 1;
constexpr int TK_KEY_EC = 2;
// The smallest keys the toolkit accepts in a chain or for a signature check.
constexpr uint32_t TK_MIN_RSA_BITS = 2048;
constexpr uint32_t TK_MIN_EC_BITS = 256;

struct TkCertificateInfo {
  const uint8_t* der;  // the whole certificate
  uint32_t derLength;
  TkName subject;
  TkName issuer;
  TkTime notBefore;
  TkTime notAfter;
  int keyType;  // TK_KEY_*
  uint32_t keyBits;
};

struct TkCertificate;
// Parses one DER certificate (copied). A name attribute holding a zero byte
// refuses the certificate: TK_ERR_BAD_CERTIFICATE.
int TkCertificateParse(const void* der, size_t length, TkCertificate** certificate);
const TkCertificateInfo* TkCertificateGetInfo(const TkCertificate* certificate);
// The subjectPublicKeyInfo (DER) and its length; with a null buffer or a
// small capacity the length only (TK_ERR_BUFFER_TOO_SMALL when buffer is set).
int TkCertificatePublicKey(const TkCertificate* certificate, uint8_t* buffer, uint32_t* length);
// 0 when `issuer`'s key verifies `certificate`'s signature; TK_ERR_WEAK_KEY
// for an issuer key below the minimum, TK_ERR_BAD_SIGNATURE otherwise.
int TkCertificateVerifySignature(const TkCertificate* certificate, const TkCertificate* issuer);
// The validity period against the device clock: 0, TK_ERR_NOT_YET_VALID or
// TK_ERR_EXPIRED.
int TkCertificateCheckValidity(const TkCertificate* certificate);

// Whether the certificate names `host` (RFC 6125: its DNS or IP subject
// alternative names, its common name only when it has none; a wildcard only
// as a whole left-most label): 0, or TK_ERR_NOT_FOUND.
int TkCertificateMatchHost(const TkCertificate* certificate, const char* host);
// Whether the certificate's subject alternative names read as what they are:
// TK_ERR_BAD_CERTIFICATE when the extension does not decode or a DNS, e-mail
// or URI entry holds a zero byte ("server.test\0.attacker.example" reads as
// "server.test" to anything that stops at the zero), else 0.
int TkCertificateCheckAltNames(const TkCertificate* certificate);

constexpr int TK_PURPOSE_SELF_SIGNED_AUTHORITY = 1;
constexpr int TK_PURPOSE_AUTHORITY = 2;
constexpr int TK_PURPOSE_SERVER = 64;  // its key signs the key exchange (digitalSignature)
// Its key receives the key exchange (RSA key transport: keyEncipherment).
constexpr int TK_PURPOSE_SERVER_KEY_TRANSPORT = 65;
// Whether the certificate's extensions let it serve `purpose` with `depth`
// certificates below it in the path: 0, or one of TK_EXT_*. For
// TK_EXT_UNKNOWN_CRITICAL, `oid` (when set) points at the extension's object
// identifier (DER contents, no tag or length) in the certificate.
int TkCertificateCheckExtensions(const TkCertificate* certificate, int purpose, int depth,
                                 const uint8_t** oid, uint32_t* oidLength);
// Whether `certificate`'s names (its subject, its alternative names of every
// form and, for the server's own certificate without DNS names, a common name
// that reads as a host name) lie within the name constraints of `authority`,
// an authority above it in the path: 0 when they do or the authority has
// none, TK_EXT_NAME_CONSTRAINTS when they do not, when a name has a form the
// constraints bind but the check cannot judge, or when the constraints or the
// certificate's extensions do not decode.
int TkCertificateCheckNameConstraints(const TkCertificate* certificate,
                                      const TkCertificate* authority, int serverCertificate);
void TkCertificateDestroy(TkCertificate* certificate);

// The dotted text of an object identifier's DER contents ("2.5.29.99");
// TK_ERR_BUFFER_TOO_SMALL with `*needed` set when it does not fit (the
// terminator counted), TK_ERR_BAD_ARGUMENT for contents that are not one.
int TkOidText(const uint8_t* oid, uint32_t length, char* buffer, uint32_t capacity,
              uint32_t* needed);

// --- TLS context -------------------------------------------------------------------
// The largest plaintext of one record and the most a record adds to it.
constexpr uint32_t TK_MAX_PLAINTEXT = 16384;
constexpr uint32_t TK_MAX_RECORD_EXPANSION = 2048 + 5;
constexpr uint32_t TK_MIN_RECORD_BUFFER = TK_MAX_PLAINTEXT + TK_MAX_RECORD_EXPANSION;
constexpr uint32_t TK_MAX_PEER_ID = 32;
constexpr uint32_t TK_MAX_SESSION = 16384;
constexpr uint32_t TK_MAX_CERTIFICATES = 10;  // in the peer's Certificate message

// Protocol versions: TK_VERSION_TLS (the default) is TLS 1.2 and 1.3, and
// also 1.0 and 1.1 under the device's legacy setting; TK_VERSION_TLS10_ONLY
// exists only under the legacy setting; SSL 3.0 is never spoken.
constexpr int TK_VERSION_SSL3 = 0x0300;
constexpr int TK_VERSION_TLS = 0x0301;
constexpr int TK_VERSION_TLS10_ONLY = 0x0310;

// Suite numbers the caller may name, each standing for modern AEAD suites
// of the same class.
constexpr uint16_t TK_SUITE_RSA_RC4_128_MD5 = 0x0004;   // the 128-bit class
constexpr uint16_t TK_SUITE_RSA_RC4_128_SHA = 0x0005;   // the 128-bit class
constexpr uint16_t TK_SUITE_RSA_3DES_EDE_SHA = 0x000A;  // the 256-bit class

struct TkContext;

// Transport callbacks: move at most `length` bytes and set `*count`.
// TK_WOULD_BLOCK (or a read of 0 bytes) means "nothing now"; any other
// nonzero code ends the operation with that code.
using TkReadCallback = int (*)(void* argument, uint32_t length, uint8_t* buffer, uint32_t* count);
using TkWriteCallback = int (*)(void* argument, uint32_t length, const uint8_t* buffer,
                                uint32_t* count);
// Fills `buffer`; its bytes are mixed into the toolkit's own generator.
using TkRandomCallback = int (*)(void* argument, uint32_t length, uint8_t* buffer);
// Resumable sessions, keyed by the peer id. Fetch copies at most `*length`
// bytes and sets `*length`; TK_ERR_NOT_FOUND when there is none.
using TkSessionStoreCallback = int (*)(void* argument, uint32_t keyLength, const uint8_t* key,
                                       uint32_t sessionLength, const uint8_t* session);
using TkSessionFetchCallback = int (*)(void* argument, uint32_t keyLength, const uint8_t* key,
                                       uint8_t* session, uint32_t* length);
using TkSessionDeleteCallback = int (*)(void* argument, uint32_t keyLength, const uint8_t* key);
// An alert received (level 1 warning, 2 fatal) before the step that read it returns.
using TkAlertCallback = int (*)(void* argument, int level, int description);
// The judged chain: `verdict` 0 or the toolkit's refusal, `trusted` 1 when
// it ends at a trusted certificate. A nonzero answer refuses the peer.
using TkCertificateDecisionCallback = int (*)(void* argument, int verdict, int trusted);
struct TkDerCertificate {
  const uint8_t* der;
  uint32_t length;
};
// Takes over judging the peer's Certificate message (the list in the
// peer's order, as long as the peer sent it: the callback bounds it): 0
// accepts, a code refuses. It usually ends with TkCertificateDecision.
using TkCertificateMessageCallback = int (*)(void* argument, TkContext* context,
                                             const TkDerCertificate* list, uint32_t count);

struct TkCallbacks {
  TkReadCallback read;
  TkWriteCallback write;
  TkRandomCallback random;  // null: the toolkit's generator alone
  TkAlertCallback alert;
  TkCertificateDecisionCallback certificateDecision;
  TkCertificateMessageCallback certificateMessage;  // null: the toolkit judges the chain
};

size_t TkContextSize(uint32_t recordBufferSize);
// `memory` holds TkContextSize bytes; TK_ERR_BAD_ARGUMENT for a record
// buffer smaller than TK_MIN_RECORD_BUFFER, TK_ERR_INIT_NO_MEMORY when the
// TLS library cannot be set up.
int TkContextInit(void* memory, uint32_t recordBufferSize, TkContext** context);
// Frees what the context holds; the caller then frees its memory.
void TkContextRelease(TkContext* context);

// Without non-blocking mode a transport's "nothing now" is a failure
// (TK_ERR_TRANSPORT); with it the operation answers TK_WOULD_BLOCK.
int TkSetNonBlocking(TkContext* context, int enabled);
int TkSetProtocolVersion(TkContext* context, int version);
// 16-bit suite numbers; TK_ERR_UNSUPPORTED when none is known.
int TkSetCipherSuites(TkContext* context, const uint16_t* suites, uint32_t count);
// TK_ERR_BAD_CERTIFICATE for bytes that are not a certificate.
int TkAddTrustedCertificate(TkContext* context, const void* der, size_t length);
int TkSetCallbacks(TkContext* context, const TkCallbacks* callbacks, void* argument);
int TkSetSessionCache(TkContext* context, TkSessionStoreCallback store,
                      TkSessionFetchCallback fetch, TkSessionDeleteCallback remove, void* argument);
int TkSetPeerId(TkContext* context, const void* id, uint32_t length);  // 1 to 32 bytes

// One step of the client handshake: 0 done, TK_WOULD_BLOCK, or the failure.
int TkHandshake(TkContext* context);
// The judged peer handed to the decision callback; for a certificate-message
// callback.
int TkCertificateDecision(TkContext* context, int verdict, int trusted);

// Sends `length` bytes (at most TK_MAX_PLAINTEXT per call) in records.
// `*sent` tells how many were taken; TK_WOULD_BLOCK when records are still
// owed to the transport: call again (with the rest, or with 0 bytes) to
// push them out. Records the toolkit owes the peer (a key-update answer) go
// out first.
int TkSend(TkContext* context, const void* data, uint32_t length, uint32_t* sent);
// The same, sealing in place: `buffer` holds `length` bytes and has room
// for `capacity` (at least length + TkRecordOverhead).
int TkSendInPlace(TkContext* context, uint8_t* buffer, uint32_t length, uint32_t capacity,
                  uint32_t* sent);
// Receives the plaintext of records into `buffer` (room for `capacity`
// bytes); TK_WOULD_BLOCK when no whole record has arrived,
// TK_ERR_CLOSE_NOTIFY when the peer closed the session.
int TkReceive(TkContext* context, uint8_t* buffer, uint32_t capacity, uint32_t* received);
// The same into a buffer of the context's record buffer size.
int TkReceiveRecord(TkContext* context, uint8_t* buffer, uint32_t* received);
// The bytes a record adds to its plaintext with the negotiated suite (the
// most it can add before the handshake).
uint32_t TkRecordOverhead(const TkContext* context);
// The key bits of the negotiated suite's cipher (0 before the handshake).
uint32_t TkCipherKeyBits(const TkContext* context);
// 1 when the suite the server chose sends the key exchange under the
// server's RSA key (known from the ServerHello on), else 0.
int TkKeyTransport(const TkContext* context);
// Sends close notify (TK_WOULD_BLOCK while it is still owed to the transport).
int TkSendCloseNotify(TkContext* context);
// The peer certificate's common name with its terminator; with a small
// buffer TK_ERR_BUFFER_TOO_SMALL and `*length` the size needed.
int TkPeerCommonName(TkContext* context, char* buffer, uint32_t* length);

}  // namespace ce
