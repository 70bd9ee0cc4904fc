/* seclink_b, toolkit build: the TLS layer over the platform's TLS toolkit,
 * client side only. It exports the same single entry as the system-provider
 * build and fills the same table (seclink.h); what differs for a caller is
 * told here: this build's statuses, its own slots and the slots whose
 * arguments differ.
 *
 * Ownership: the expected name handed to slot 28 and the names handed to
 * slot 51 stay the caller's (the layer copies what it keeps). Texts returned
 * by slots 49 and 50 stay the layer's until the next message of the
 * connection or its destruction. */
#ifndef SECLINK_TOOLKIT_H
#define SECLINK_TOOLKIT_H

#include "seclink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of this build where they differ from seclink.h. */
enum {
  TLS_TK_NOT_INITIALISED = 8,
  TLS_TK_NO_CONNECTION = 15, /* also: no toolkit context or record buffer */
  TLS_TK_PROTOCOL = 16,
  TLS_TK_CLOSE_NOTIFY = 43,
  TLS_TK_UNEXPECTED_MESSAGE = 44,
  TLS_TK_BAD_RECORD_MAC = 45,
  TLS_TK_HANDSHAKE_FAILURE = 47,
  TLS_TK_CERTIFICATE_REFUSED = 49, /* a name mismatch too */
  TLS_TK_CERTIFICATE_EXPIRED_ALERT = 52,
  TLS_TK_ILLEGAL_PARAMETER = 54,
  TLS_TK_FATAL_ALERT = 55,
  TLS_TK_UNTRUSTED = 61,
  TLS_TK_NOT_YET_VALID = 68,
  TLS_TK_EXPIRED = 70,
  TLS_TK_NO_TRUSTED_CERTIFICATE = 72,
  TLS_TK_SOME_TRUSTED_REFUSED = 73
};

/* Slots of this build only. */
enum {
  TLS_SLOT_MD5_CREATE = 19,
  TLS_SLOT_MD5_UPDATE = 20,
  TLS_SLOT_MD5_FINAL = 21,
  TLS_SLOT_RANDOM_BYTES = 22
};

/* Checks the server certificate's common name (8-bit) against the expected
 * name given with it; non-zero refuses. */
typedef TlsStatus (*TlsTkServerNameCheckCallback)(const char* commonName, const char* expectedName);

typedef TlsStatus (*TlsTkCloseFn)(TlsConnection*);
typedef TlsStatus (*TlsMd5CreateFn)(void** hash);
typedef TlsStatus (*TlsMd5UpdateFn)(void* hash, const void* data, uint32_t length);
/* Writes the 16-byte digest, frees the hash and sets it to null. */
typedef TlsStatus (*TlsMd5FinalFn)(void** hash, uint8_t* digest);
typedef TlsStatus (*TlsRandomBytesFn)(void* handle, void* buffer, uint32_t length);
/* Each entry of `list`: "::" and a UTF-16 "key path:value name" (a REG_BINARY
 * value under HKEY_LOCAL_MACHINE), ":*", two ignored bytes, a 32-bit length
 * (least significant byte first) and the certificate, or an 8-bit key-store
 * file name. A list whose first entry is null skips the key-store folder. */
typedef TlsStatus (*TlsTkLoadTrustedCertificatesFn)(TlsPolicy*, uint32_t count,
                                                    const void* const* list);
typedef void (*TlsTkSetServerNameCheckFn)(TlsPolicy*, TlsTkServerNameCheckCallback,
                                          const char* expectedName);
/* n from 1 to 4; null for another n or without a message. */
typedef const char* (*TlsGetLastMessageArgumentFn)(TlsConnection*, uint32_t n);
typedef TlsStatus (*TlsTkMatchHostNameFn)(const char* certificateName, const char* host);

#ifdef __cplusplus
}
#endif

#endif
