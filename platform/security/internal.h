// Internal shapes of the security provider: credentials (one TLS context
// each) and security contexts (one TLS connection over memory BIOs).
#pragma once

#include <ce/security.h>

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace ce::security {

// The device's roots and authorities as they are now (trust.cpp).
struct Trust {
  std::array<uint64_t, 4> versions{};        // of the stores it was built from
  X509_STORE* roots = nullptr;               // the "ROOT" stores, machine and user
  std::vector<X509*> sortedRoots;            // the same, by X509_cmp
  STACK_OF(X509) * intermediates = nullptr;  // the "CA" stores, machine and user
  bool holds(X509* certificate) const;       // one of the roots
  ~Trust();
};
std::shared_ptr<const Trust> currentTrust();
// The one judgement of a path: `leaf` up to a certificate of `anchors`
// through `untrusted`, by the package's rules; SEC_E_OK or the refusal.
SECURITY_STATUS verifyPath(X509* leaf, STACK_OF(X509) * untrusted, X509_STORE* anchors);

struct Credential {
  static constexpr uintptr_t kMagic = 0x43524544;  // "CRED"
  bool inbound = false;
  SSL_CTX* ctx = nullptr;
  bool validatePeer = false;  // outbound without manual validation
  std::mutex mutex;
  SSL_SESSION* session = nullptr;  // last session, offered again for resumption
  ~Credential();
};

// The transport of one TLS connection: OpenSSL reads records straight from
// the caller's buffer and writes records straight into the caller's buffer
// when one is given (sealing in place), or into a queue for tokens.
struct RecordIo {
  const BYTE* input = nullptr;
  size_t inputLength = 0;
  size_t inputOffset = 0;
  std::vector<BYTE> output;
  BYTE* direct = nullptr;
  size_t directCapacity = 0;
  size_t directUsed = 0;

  void feed(const BYTE* bytes, size_t length) {
    input = bytes;
    inputLength = length;
    inputOffset = 0;
  }
  size_t unread() const { return inputLength - inputOffset; }
  void dropInput() { feed(nullptr, 0); }
};
BIO* newRecordBio(RecordIo* io);

struct Context {
  static constexpr uintptr_t kMagic = 0x43545854;  // "CTXT"
  std::shared_ptr<Credential> credential;
  SSL* ssl = nullptr;
  RecordIo io;
  bool server = false;
  bool established = false;
  bool shutdownRequested = false;
  // The handshake finished but the peer's chain was refused for its issuer;
  // a path the caller hands back may still complete it
  // (ISC_REQ_MANUAL_CRED_VALIDATION).
  bool issuerRefused = false;
  // A handshake that failed stays failed: later calls answer its failure.
  SECURITY_STATUS failure = SEC_E_OK;
  bool chainRefused = false;  // the failure is the package's verdict on the chain
  ~Context();
};

std::shared_ptr<Credential> sharedCredentialOf(const CredHandle* handle);
Context* contextOf(const CtxtHandle* handle);

// Record framing: the length of the complete records at the front of
// `bytes`, and the size of the first record (0 until its header is there).
size_t completeRecordBytes(const BYTE* bytes, size_t length);
size_t firstRecordSize(const BYTE* bytes, size_t length);
constexpr size_t kRecordHeader = 5;
// Room in the stream trailer for records sent ahead of a sealed message:
// protocol records the connection owes (a key-update reply, an alert) and the
// empty record that TLS 1.0 CBC sends before each message.
constexpr size_t kOwedRecordRoom = 512;
// The most a sealed message adds to its data: its own header, tag or MAC and
// padding, and a key update or empty record written with it.
constexpr size_t kSealedRecordRoom = 256;
constexpr size_t kMaxRecordBody = 16384 + 2048;

SECURITY_STATUS statusOfError(SSL* ssl, int result);

}  // namespace ce::security
