/* seclink_b, system-provider build: the TLS layer that the session engine
 * loads. The one export fills a caller-owned table of entry points; every
 * byte to or from the network passes through the caller's callbacks with an
 * opaque reference that is handed back unchanged. The layer owns no socket.
 *
 * Ownership: connections, policies and certificates come from their slots
 * and go back through the matching slots (3, 24, 55) before the last slot 1.
 * Texts returned by slots 36 and 49 stay the layer's (slot 49's until the
 * connection is destroyed). Slot 51 frees the certificate name it is given,
 * which must come from LocalAlloc. */
#ifndef SECLINK_H
#define SECLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TlsStatus;

enum {
  TLS_OK = 0,
  TLS_RENEGOTIATE = 1,
  TLS_SERVER_HANDSHAKE_COMPLETE = 2,
  TLS_PEER_CLOSED_TRANSPORT = 4,
  TLS_FAILED = 5,
  TLS_NOT_INITIALISED = 6,
  TLS_BAD_VALUE = 8,
  TLS_OUT_OF_MEMORY = 9,
  TLS_NO_CIPHER = 14,
  TLS_ALTERED = 18,
  TLS_NOT_SUPPORTED = 19,
  TLS_MORE_DATA = 20,
  TLS_PROXY_VERSION = 21,
  TLS_PROXY_MALFORMED_REPLY = 22,
  TLS_PROXY_ADDRESS_TYPE = 23,
  TLS_LOCAL_CERTIFICATE_NOT_FOUND = 27,
  TLS_PROXY_GENERAL_FAILURE = 29,
  TLS_BUFFER_OVERRUN = 30,
  TLS_NULL_ARGUMENT = 31,
  TLS_SOCKS_MALFORMED_GREETING = 32,
  TLS_SOCKS_MALFORMED_REQUEST = 33,
  TLS_PROXY_NO_METHOD = 34, /* also: command not supported, sub-negotiation failed */
  TLS_PROXY_NOT_ALLOWED = 35,
  TLS_PROXY_NETWORK_UNREACHABLE = 36,
  TLS_PROXY_HOST_UNREACHABLE = 37,
  TLS_PROXY_REFUSED = 38,
  TLS_PROXY_TTL_EXPIRED = 39,
  TLS_PEER_CLOSED_SESSION = 43,
  TLS_TAMPERED = 45,
  TLS_PROTOCOL_REJECTED = 47,
  TLS_NAME_MISMATCH = 59,
  TLS_UNTRUSTED = 61,
  TLS_NOT_YET_VALID = 68,
  TLS_EXPIRED = 70,
  TLS_PROXY_PROMPT_CANCELLED = 74,
  TLS_REVOKED = 76,
  TLS_REVOCATION_UNKNOWN = 77,
  TLS_NO_REVOCATION_PROVIDER = 78
};

typedef struct TlsConnection TlsConnection;
typedef struct TlsPolicy TlsPolicy;
typedef struct TlsErrorRecord TlsErrorRecord;

/* Transport callbacks: 0 success, 4 the peer closed, anything else a failure
 * that is passed on. */
typedef TlsStatus (*TlsReadCallback)(void* buffer, uint32_t capacity, uint32_t* bytesRead,
                                     void* reference);
typedef TlsStatus (*TlsWriteCallback)(const void* buffer, uint32_t length, void* reference);
typedef TlsStatus (*TlsSendSourceCallback)(void* buffer, uint32_t capacity, uint32_t* bytesProduced,
                                           void* reference);
typedef TlsStatus (*TlsReceiveSinkCallback)(const void* buffer, uint32_t length, void* reference);
/* Checks the server certificate's common name (UTF-16); non-zero refuses. */
typedef TlsStatus (*TlsServerNameCheckCallback)(const char16_t* commonName, void* context,
                                                TlsPolicy* policy);
/* The SOCKS server's request to reach `host` (terminated, at most 255 bytes)
 * at `port`. On success (0) the callback writes the bound host text (at most
 * 255 bytes, terminated when shorter) into `boundHost` and the bound port;
 * a failure status (35 to 39, 34, 23, anything else) selects the reply. */
typedef TlsStatus (*TlsSocksConnectCallback)(const char* host, uint16_t port, char* boundHost,
                                             uint16_t* boundPort, void* reference);

/* Private proxy forms. A counted buffer is a 32-bit count of UTF-16 units
 * followed by the units; the pointer handed around points at the units. A
 * text is terminated UTF-16 in host order; a blob (a ticket) starts with its
 * byte length as a 32-bit value in host order, followed by the bytes. */
typedef char16_t* (*TlsCountedAllocator)(uint32_t units);

/* One item of a form, type 1 to 8 (0 for an item the layer could not read).
 * Types 1, 2, 4 and 5 carry the proxy's text and want the user's answer;
 * type 3 is answered by the layer with the CONNECT request; 6 carries a
 * ticket for this proxy, 7 is answered with the stored ticket, 8 is a ticket
 * for another address (both blobs, answered by the layer). `text` and
 * `answer` are counted buffers (or null) that stay the layer's: the callback
 * fills answers with buffers from the allocator it is given, and the layer
 * wipes and frees every buffer once the answers are sent. */
typedef struct ProxyFormItem {
  uint32_t type;
  char16_t* text;
  char16_t* answer;
} ProxyFormItem;

/* Shows a form: returns the number of items answered, 0 when the user
 * cancelled, -1 when memory ran out. A result message is shown with 0 items
 * and no array (its answer is ignored). */
typedef int32_t (*TlsProxyPromptCallback)(const char16_t* title, uint32_t count,
                                          ProxyFormItem* items, TlsCountedAllocator allocate);
/* The IPv4 addresses of `host`: pointers to four bytes each (network order),
 * ended by a null pointer. The list stays the callback's. */
typedef const uint8_t* const* (*TlsHostResolverCallback)(const char* host);

/* Protocol mask bits and cipher classes of a policy. */
enum { TLS_PROTOCOL_SSL3 = 1, TLS_PROTOCOL_TLS1 = 2 };
enum { TLS_CIPHERS_ALL = 0, TLS_CIPHERS_STRONG = 1, TLS_CIPHERS_FAST = 2 };

/* One argument of a message. */
typedef struct TlsInsertValue {
  uint32_t kind; /* 0 text, 1 platform status code, 2 file time, 3 integer */
  uint32_t size; /* UTF-16 units with terminator for text, else 4 or 8 */
  union {
    char16_t* text;
    uint32_t value;
    uint64_t fileTime;
  } data;
} TlsInsertValue;

/* The last failure of a connection worth telling the user. */
struct TlsErrorRecord {
  void* lock;
  uint32_t formatted;         /* 1 once the text was built: later reports no longer replace it */
  uint32_t messageId;         /* TlsMessageId, 0 for none */
  TlsInsertValue** arguments; /* four entries, each may be null */
  char* text;                 /* 2048 bytes; the 8-bit text after formatting */
};

/* Slot numbers of the table. */
enum {
  TLS_SLOT_INITIALISE = 0,
  TLS_SLOT_UNINITIALISE = 1,
  TLS_SLOT_CREATE_CONNECTION = 2,
  TLS_SLOT_DESTROY_CONNECTION = 3,
  TLS_SLOT_HANDSHAKE = 5,
  TLS_SLOT_SOCKS_CONNECT = 6,
  TLS_SLOT_HANDSHAKE_THEN_SOCKS = 7,
  TLS_SLOT_SERVER_HANDSHAKE = 8,
  TLS_SLOT_SOCKS_ACCEPT = 9,
  TLS_SLOT_SERVER_HANDSHAKE_THEN_SOCKS = 10,
  TLS_SLOT_SEND = 11,
  TLS_SLOT_RECEIVE = 12,
  TLS_SLOT_CLOSE = 13,
  TLS_SLOT_SERVER_RENEGOTIATE = 14,
  TLS_SLOT_APPLY_POLICY = 15,
  TLS_SLOT_SET_PEER_ID = 16,
  TLS_SLOT_CREATE_POLICY = 23,
  TLS_SLOT_DESTROY_POLICY = 24,
  TLS_SLOT_SELECT_LOCAL_CERTIFICATE = 25,
  TLS_SLOT_SET_CIPHER_CLASS = 26,
  TLS_SLOT_LOAD_TRUSTED_CERTIFICATES = 27,
  TLS_SLOT_SET_SERVER_NAME_CHECK = 28,
  TLS_SLOT_SET_KEY_STORE_FOLDER = 29,
  TLS_SLOT_SET_PROXY_PROMPT_CALLBACK = 30,
  TLS_SLOT_SET_HOST_RESOLVER_CALLBACK = 31,
  TLS_SLOT_GET_CIPHER_STRENGTH_RANGE = 32,
  TLS_SLOT_GET_KEY_BITS = 33,
  TLS_SLOT_GET_RECORD_OVERHEAD = 34,
  TLS_SLOT_SET_PROTOCOLS = 35,
  TLS_SLOT_GET_PROVIDER_NAME = 36,
  TLS_SLOT_KEY_STORE_FIND_FILE = 37,
  TLS_SLOT_KEY_STORE_LIST = 38,
  TLS_SLOT_GET_LAST_MESSAGE = 49,
  TLS_SLOT_GET_LAST_MESSAGE_ARGUMENT = 50,
  TLS_SLOT_MATCH_HOST_NAME = 51,
  TLS_SLOT_RESERVED_OPTION = 52,
  TLS_SLOT_GET_ERROR_RECORD = 53,
  TLS_SLOT_FIND_LOCAL_CERTIFICATE = 54,
  TLS_SLOT_FREE_CERTIFICATE = 55,
  TLS_SLOT_SERVER_HANDSHAKE_STEP = 56,
  TLS_SLOT_COUNT = 57
};

/* Entry point signatures, by slot. */
typedef TlsStatus (*TlsInitialiseFn)(void);
typedef TlsStatus (*TlsUninitialiseFn)(void);
typedef TlsStatus (*TlsCreateConnectionFn)(TlsConnection** connection);
typedef TlsStatus (*TlsDestroyConnectionFn)(TlsConnection** connection);
typedef TlsStatus (*TlsHandshakeFn)(TlsConnection*, TlsReadCallback, TlsWriteCallback,
                                    void* reference);
typedef TlsStatus (*TlsSocksConnectFn)(TlsConnection*, TlsReadCallback, TlsWriteCallback,
                                       void* reference, const char* host, uint16_t port);
typedef TlsStatus (*TlsServerHandshakeFn)(TlsConnection* listening, TlsConnection*, TlsReadCallback,
                                          TlsWriteCallback, void* reference);
typedef TlsStatus (*TlsSocksAcceptFn)(TlsConnection* listening, TlsConnection*, TlsReadCallback,
                                      TlsWriteCallback, TlsSocksConnectCallback, void* reference);
typedef TlsStatus (*TlsSendFn)(TlsConnection*, TlsSendSourceCallback, TlsWriteCallback,
                               void* reference);
typedef TlsStatus (*TlsReceiveFn)(TlsConnection*, TlsReadCallback, TlsReceiveSinkCallback,
                                  void* reference);
typedef TlsStatus (*TlsCloseFn)(TlsConnection*, TlsWriteCallback, void* reference);
typedef TlsStatus (*TlsApplyPolicyFn)(TlsConnection*, const TlsPolicy*);
typedef TlsStatus (*TlsSetPeerIdFn)(TlsConnection*, uint32_t ipv4Address, uint16_t port);
typedef TlsPolicy* (*TlsCreatePolicyFn)(void);
typedef void (*TlsDestroyPolicyFn)(TlsPolicy*);
typedef TlsStatus (*TlsSelectLocalCertificateFn)(TlsPolicy*, const char16_t* identifier);
typedef TlsStatus (*TlsSetCipherClassFn)(TlsPolicy*, const char* name);
typedef TlsStatus (*TlsLoadTrustedCertificatesFn)(void* argument, ...);
typedef void (*TlsSetServerNameCheckFn)(TlsPolicy*, TlsServerNameCheckCallback,
                                        void* nameOrContext);
typedef TlsStatus (*TlsSetKeyStoreFolderFn)(const char* folder);
typedef TlsStatus (*TlsSetProxyPromptCallbackFn)(TlsProxyPromptCallback);
typedef TlsStatus (*TlsSetHostResolverCallbackFn)(TlsHostResolverCallback);
typedef uint32_t (*TlsGetCipherStrengthRangeFn)(void);
typedef uint32_t (*TlsGetKeyBitsFn)(TlsConnection*);
typedef uint32_t (*TlsGetRecordOverheadFn)(TlsConnection*);
typedef TlsStatus (*TlsSetProtocolsFn)(TlsPolicy*, uint32_t mask,
                                       uint32_t requireClientCertificate);
typedef const char* (*TlsGetProviderNameFn)(void);
typedef TlsStatus (*TlsKeyStoreFindFileFn)(uint32_t kind, const char* name, uint32_t format,
                                           uint32_t* size, void* buffer);
typedef TlsStatus (*TlsKeyStoreListFn)(uint32_t folderKind, uint32_t* size, void* buffer);
typedef const char* (*TlsGetLastMessageFn)(TlsConnection*);
typedef TlsStatus (*TlsMatchHostNameFn)(char16_t* certificateName, const char* host);
typedef TlsStatus (*TlsReservedOptionFn)(void* argument, ...);
typedef TlsErrorRecord* (*TlsGetErrorRecordFn)(TlsConnection*);
typedef const void* (*TlsFindLocalCertificateFn)(const char16_t* identifier);
typedef void (*TlsFreeCertificateFn)(const void* certificate);

/* The caller's table: slot n lies at byte n * sizeof(void*). */
typedef void* TlsFunctionTable[TLS_SLOT_COUNT];

/* Clears the first `size` bytes of `table` and stores each slot that fits
 * whole into them. Returns 0. */
__attribute__((visibility("default"))) uint32_t initialiseBufferedSECLINKFunctionTable(
    void* table, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
