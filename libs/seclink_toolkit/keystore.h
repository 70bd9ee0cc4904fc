// The toolkit build's trusted-certificate store: the key-store folder tree on
// the device, the lookups of its files (slots 37 and 38), and the loading of a
// policy's trusted certificates from key-store files, registry values and
// certificates handed over in memory (slot 27). Certificates are DER, or PEM
// whose Base64 body decodes to DER.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace seclink::toolkit {

// Key-store answers of slots 37 and 38.
enum KeyStoreStatus : uint32_t {
  kKeyStoreOk = 0,
  kKeyStoreNoMemory = 1,  // also: no such folder kind
  kKeyStoreBufferTooSmall = 2,
  kKeyStoreNotFound = 3,
  kKeyStoreCannotSearch = 18,
  kKeyStoreFormatNotSupported = 19,
};

// Folder kinds below the root.
enum KeyStoreKind : uint32_t {
  kKindCertificates = 0,  // "certs\"
  kKindTrusted = 1,       // the root itself
  kKindRequests = 2,      // "requests\"
};

// The one format slot 37 answers for: the file's full path.
constexpr uint32_t kFormatPath = 14;

// Statuses of this build that slot 27 answers with.
enum TrustStatus : uint32_t {
  kTrustOk = 0,
  kTrustFailed = 5,
  kTrustOutOfMemory = 9,
  kTrustCannotSearch = 26,
  kTrustNotFound = 27,
  kTrustBufferTooSmall = 30,
  kTrustFormatNotSupported = 71,
  kTrustNoneLoaded = 72,
};

// A key-store answer as slot 27 reports it.
uint32_t trustStatusOf(uint32_t keyStoreStatus);

// Slot 29: the process-wide root, with a backslash appended when missing;
// null returns to "keystore\". 0, or 1 when memory runs out.
uint32_t setKeyStoreFolder(const char* folder);
std::string keyStoreFolder();

// Slot 37: the full path (8-bit, terminated) of a key-store file of `kind`.
// A name of no existing file is tried again with ".crt" appended.
uint32_t keyStoreFindFile(uint32_t kind, const char* name, uint32_t format, uint32_t* size,
                          void* buffer);

// Slot 38: the certificate files of a folder kind, as 8-bit names each ended
// by a zero byte and the list by an empty name. A size of 0 asks for the size.
uint32_t keyStoreList(uint32_t kind, uint32_t* size, void* buffer);

// Standard Base64: characters outside the alphabet are skipped, decoding ends
// at the first '-' or '=', a last group of two or three characters gives one
// or two bytes.
std::vector<uint8_t> decodeBase64(std::string_view text);

// The DER of certificate bytes as read from a source: a PEM text (at least 28
// bytes beginning with the BEGIN CERTIFICATE line) is decoded, anything else
// is taken as DER.
std::vector<uint8_t> certificateDer(std::span<const uint8_t> bytes);

// A policy's trusted certificates; an entry whose source could not be read
// stays empty and is skipped when the TLS context is built.
using TrustedCertificates = std::vector<std::vector<uint8_t>>;

// Slot 27's work: unless `list` is given with a null first entry, the files of
// the key-store root come first, then the `count` entries of `list`, each a
// registry source ("::" + UTF-16 "key path:value name"), an inline source
// (":*", two ignored bytes, a 32-bit little-endian length, the bytes) or an
// 8-bit key-store file name. With nothing to load `trusted` is left as it was.
uint32_t loadTrustedCertificates(TrustedCertificates& trusted, uint32_t count,
                                 const void* const* list);

}  // namespace seclink::toolkit
