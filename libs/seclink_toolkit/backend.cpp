// The toolkit build's back end: the shared random generator, the operations
// the front calls, and this build's own entries of the table where it differs
// from the front (its guards, policies over the toolkit, trusted
// certificates, MD5 and random numbers, its messages).
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace seclink::toolkit {

namespace {

// Supplies the front with its back end: backEnd() hands over a fixed record of operations together
// with a list of table slots and the functions to put in them. Slot functions mostly check the
// front's initialise count and their pointers, then pass the work to helpers shared with the rest
// of the toolkit. Random bytes come from one generator, made on first use and kept behind a
// function-local pointer until unload or a failed generation destroys it. MD5 handles and policies
// belong to the caller, who must finish or destroy them through the matching entries.
ce::TkRandom*& generator() {
  static ce::TkRandom* shared = nullptr;
  return shared;
}

// Reads the front's own count on each call, so the guards keep no second copy that could fall out
// of step.
bool initialised() { return frontState().initialiseCount != 0; }

}  // namespace

// Gives the shared generator's output, building the generator first if there is none. The shared
// pointer is set only after create, select and seed have all succeeded, so a half-prepared
// generator is never left for a later call.
TlsStatus randomBytes(void* buffer, size_t length) {
  ce::TkRandom*& shared = generator();
  if (shared == nullptr) {
    ce::TkRandom* created = nullptr;
    if (ce::TkRandomCreate(&created) != ce::TK_OK) return TLS_OUT_OF_MEMORY;
    // The algorithm is selected before seeding, and a failed select skips the seed. Either failure
    // destroys the local object and leaves the shared pointer null, so the next call starts from
    // creation again.
    if (ce::TkRandomSelect(created, ce::TK_RANDOM_CTR_DRBG) != ce::TK_OK ||
        ce::TkRandomSeed(created) != ce::TK_OK) {
      ce::TkRandomDestroy(created);
      return TLS_BAD_VALUE;
    }
    shared = created;
  }
  // Tested after the setup above, so a request for zero bytes still creates and seeds the
  // generator and can return a setup error.
  if (length == 0) return TLS_OK;
  // A generator that failed once is not used again: it is dropped here, and the next call creates
  // and seeds a new one.
  if (ce::TkRandomGenerate(shared, buffer, length) != ce::TK_OK) {
    destroyGenerator();
    return TLS_BAD_VALUE;
  }
  return TLS_OK;
}

// Clearing the pointer is what lets randomBytes build a new generator afterwards; without it the
// next call would use a destroyed object.
void destroyGenerator() {
  ce::TkRandomDestroy(generator());
  generator() = nullptr;
}

namespace {

// --- operations for the front ---------------------------------------------------

TlsStatus load() { return TLS_OK; }

void unload() {
  destroyGenerator();
  freeSessions();
}

ConnectionFront* frontOf(TlsConnection* connection) { return connection; }

// Dereferences the connection, so callers must pass a non-null one.
bool ready(TlsConnection* connection) { return connection->context != nullptr; }

// The key bits of the suites on offer: AES-128 and ChaCha20 or AES-128 up to AES-256.
uint32_t cipherStrengthRange() { return 128u | (256u << 16); }

// Fills two neighbouring operations in the record below and refuses both without touching its
// arguments.
TlsStatus noServerSide(TlsConnection*, TlsConnection*, TlsReadCallback, TlsWriteCallback, void*) {
  return TLS_NOT_SUPPORTED;
}

TlsStatus close(TlsConnection* connection, TlsWriteCallback, void*) {
  return closeConnection(connection);
}

void markServerSide(TlsConnection*) {}

uint32_t keyBits(TlsConnection* connection) {
  return connection->context != nullptr ? ce::TkCipherKeyBits(connection->context) : 0;
}

uint32_t recordOverhead(TlsConnection* connection) {
  return connection->context != nullptr ? ce::TkRecordOverhead(connection->context) : 0;
}

// The certificate's name is already in 16-bit units, so the host's bytes are widened to the same
// form before the two are compared.
TlsStatus matchName(const std::u16string& certificateName, const char* host) {
  return matchCertificateName(certificateName, bytesAsUnits(host));
}

const void* noLocalCertificate(const char16_t*) { return nullptr; }
// The duplicate is the same pointer, with no count kept, which is why freeCertificate does
// nothing. The two must change together: a real free here would release a certificate its first
// holder still uses.
const void* duplicateCertificate(const void* certificate) { return certificate; }
void freeCertificate(const void*) {}

void keepMessage(ConnectionFront*) {}

// --- this build's own entries -----------------------------------------------------

TlsStatus tkSocksConnect(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                         void* reference, const char* host, uint16_t port) noexcept {
  // This guard comes before the pointer checks and, unlike the other entries' guards, records a
  // message carrying the host and port.
  if (!initialised()) {
    return reportConnectionMessage(connection, kMsgProxyDenied, TLS_TK_NOT_INITIALISED,
                                   insertText(host), insertInteger(port));
  }
  if (connection == nullptr || connection->context == nullptr || read == nullptr ||
      write == nullptr || host == nullptr) {
    return TLS_TK_NO_CONNECTION;
  }
  TlsStatus status = socksConnect(connection, read, write, reference, host, port);
  // Set only on success; the OR keeps the flags already there.
  if (status == TLS_OK) connection->flags |= kFlagCompleted;
  return status;
}

TlsStatus tkClose(TlsConnection* connection) noexcept {
  if (!initialised()) return TLS_TK_NOT_INITIALISED;
  if (connection == nullptr || connection->context == nullptr) return TLS_TK_NO_CONNECTION;
  return closeConnection(connection);
}

// A connection without a context is let through to applyPolicy, whereas tkClose refuses one.
TlsStatus tkApplyPolicy(TlsConnection* connection, const TlsPolicy* policy) noexcept {
  if (!initialised()) return TLS_TK_NOT_INITIALISED;
  if (connection == nullptr || policy == nullptr) return TLS_TK_NO_CONNECTION;
  return applyPolicy(connection, policy);
}

TlsStatus tkSetPeerId(TlsConnection* connection, uint32_t address, uint16_t port) noexcept {
  if (connection == nullptr) return TLS_TK_NO_CONNECTION;
  return setPeerId(connection, address, port);
}

// Starts the create, update, final sequence. The caller's handle is nulled before any work, so a
// failure never leaves an old value in it.
TlsStatus tkMd5Create(void** handle) noexcept {
  if (handle == nullptr) return TLS_NULL_ARGUMENT;
  *handle = nullptr;
  ce::TkHash* hash = nullptr;
  int code = ce::TkHashCreate(&hash);
  if (code == ce::TK_ERR_NO_MEMORY) return TLS_OUT_OF_MEMORY;
  if (code != ce::TK_OK || ce::TkHashSelect(hash, ce::TK_HASH_MD5) != ce::TK_OK ||
      ce::TkHashStart(hash) != ce::TK_OK) {
    ce::TkHashDestroy(hash);
    return TLS_FAILED;
  }
  *handle = hash;
  return TLS_OK;
}

// Null data is accepted when the length is 0, and the hash stays open for more updates whatever
// the result.
TlsStatus tkMd5Update(void* handle, const void* data, uint32_t length) noexcept {
  if (handle == nullptr) return TLS_NULL_ARGUMENT;
  if (data == nullptr && length > 0) return TLS_FAILED;
  return ce::TkHashUpdate(static_cast<ce::TkHash*>(handle), data, length) == ce::TK_OK
             ? TlsStatus{TLS_OK}
             : TlsStatus{TLS_FAILED};
}

// Ends the sequence. A null digest is refused before the hash is touched, so the handle stays
// valid and the caller still owns it. Otherwise digest needs room for TK_MD5_LENGTH bytes.
TlsStatus tkMd5Final(void** handle, uint8_t* digest) noexcept {
  if (handle == nullptr || *handle == nullptr) return TLS_NULL_ARGUMENT;
  if (digest == nullptr) return TLS_FAILED;
  auto* hash = static_cast<ce::TkHash*>(*handle);
  // The result is held back so that the hash is destroyed and the handle nulled even when
  // finishing fails; a second call with the same handle then gets TLS_NULL_ARGUMENT.
  int code = ce::TkHashFinal(hash, digest, ce::TK_MD5_LENGTH);
  ce::TkHashDestroy(hash);
  *handle = nullptr;
  return code == ce::TK_OK ? TlsStatus{TLS_OK} : TlsStatus{TLS_FAILED};
}

// The handle only has to be non-null: the bytes come from the shared generator, not from anything
// it points to.
TlsStatus tkRandomBytes(void* handle, void* buffer, uint32_t length) noexcept {
  if (!initialised() || handle == nullptr) return TLS_TK_NOT_INITIALISED;
  if (buffer == nullptr && length > 0) return TLS_TK_NO_CONNECTION;
  return randomBytes(buffer, length);
}

TlsPolicy* tkCreatePolicy() noexcept {
  // The non-throwing form turns a failed allocation into a null result; an exception leaving a
  // noexcept function would end the process.
  auto* policy = new (std::nothrow) TlsPolicy();
  if (policy != nullptr) policy->protocolMask = TLS_PROTOCOL_SSL3 | TLS_PROTOCOL_TLS1;
  return policy;
}

void tkDestroyPolicy(TlsPolicy* policy) noexcept {
  if (policy == nullptr) return;
  // The name was allocated with malloc in tkSetServerNameCheck and the policy with new, so each
  // needs its own kind of release.
  std::free(policy->expectedNameOrContext);
  delete policy;
}

TlsStatus tkLoadTrustedCertificates(TlsPolicy* policy, uint32_t count,
                                    const void* const* list) noexcept {
  if (!initialised()) return TLS_TK_NOT_INITIALISED;
  if (policy == nullptr) return TLS_TK_NO_CONNECTION;
  // A null list is passed on with a count of 0, whatever count the caller gave.
  return loadTrustedCertificates(policy->trustedCertificates, list != nullptr ? count : 0, list);
}

// The expected name is copied: the caller's text may change or go.
void tkSetServerNameCheck(TlsPolicy* policy, TlsTkServerNameCheckCallback callback,
                          const char* expectedName) noexcept {
  if (policy == nullptr) return;
  char* copy = nullptr;
  if (expectedName != nullptr) {
    // The extra byte is for the terminator: "server.test" has 11 characters, so 12 bytes are
    // allocated and copied.
    size_t length = std::strlen(expectedName) + 1;
    copy = static_cast<char*>(std::malloc(length));
    // Returns before the policy is touched, so the earlier name and callback both stay in force.
    if (copy == nullptr) return;
    std::memcpy(copy, expectedName, length);
  }
  // The old name is freed only after the new copy is complete, so a caller may pass the policy's
  // current name back in. A null expectedName leaves the slot null.
  std::free(policy->expectedNameOrContext);
  policy->expectedNameOrContext = copy;
  // The policy's slot for a name check holds this build's kind of callback.
  policy->nameCheck =
      reinterpret_cast<TlsServerNameCheckCallback>(reinterpret_cast<void (*)()>(callback));
}

TlsStatus tkSetKeyStoreFolder(const char* folder) noexcept { return setKeyStoreFolder(folder); }

// Stored in the front's state, not in a connection, so a later call replaces the callback for
// everyone. It can be set before initialisation.
TlsStatus tkSetProxyPromptCallback(TlsProxyPromptCallback callback) noexcept {
  frontState().proxyPrompt = callback;
  return TLS_OK;
}

TlsStatus tkSetHostResolverCallback(TlsHostResolverCallback callback) noexcept {
  frontState().hostResolver = callback;
  return TLS_OK;
}

// The low 16 bits carry the minimum, 128, and the bits above them the maximum, 256: 128 + 256 *
// 65536 = 16777344.
uint32_t tkGetCipherStrengthRange() noexcept { return cipherStrengthRange(); }

// Adds the null check that keyBits lacks, so 0 means either no connection or one without a
// context.
uint32_t tkGetKeyBits(TlsConnection* connection) noexcept {
  return connection != nullptr ? keyBits(connection) : 0;
}

uint32_t tkGetRecordOverhead(TlsConnection* connection) noexcept {
  return connection != nullptr ? recordOverhead(connection) : 0;
}

TlsStatus tkSetProtocols(TlsPolicy* policy, uint32_t mask,
                         uint32_t requireClientCertificate) noexcept {
  if (policy == nullptr) return TLS_TK_NO_CONNECTION;
  return setProtocols(policy, mask, requireClientCertificate);
}

TlsStatus tkKeyStoreFindFile(uint32_t kind, const char* name, uint32_t format, uint32_t* size,
                             void* buffer) noexcept {
  return keyStoreFindFile(kind, name, format, size, buffer);
}

TlsStatus tkKeyStoreList(uint32_t kind, uint32_t* size, void* buffer) noexcept {
  return keyStoreList(kind, size, buffer);
}

// Serves slots 39 to 48, whatever arguments their callers pass, since it reads none.
TlsStatus tkNotSupported() noexcept { return TLS_NOT_SUPPORTED; }

const char* tkGetLastMessage(TlsConnection* connection) noexcept { return lastMessage(connection); }

const char* tkGetLastMessageArgument(TlsConnection* connection, uint32_t n) noexcept {
  return lastMessageArgument(connection, n);
}

TlsStatus tkMatchHostName(const char* certificateName, const char* host) noexcept {
  if (!initialised()) return TLS_TK_NOT_INITIALISED;
  if (certificateName == nullptr || host == nullptr) return TLS_TK_NO_CONNECTION;
  return matchHostName(certificateName, host);
}

// Erases the function's type so that different signatures fit one list. The compiler can no longer
// check them, so a caller must cast a slot back to the signature of the function placed there.
template <typename F>
constexpr void* entry(F function) {
  return reinterpret_cast<void*>(function);
}

// Pairs a slot index with its function. A null is an explicit value for its slot, which differs
// from leaving a slot out, as with 7 or 26.
const SlotEntry kToolkitSlots[] = {
    {6, entry(tkSocksConnect)},
    {8, nullptr},
    {9, nullptr},
    {10, nullptr},
    {13, entry(tkClose)},
    {14, nullptr},
    {15, entry(tkApplyPolicy)},
    {16, entry(tkSetPeerId)},
    {19, entry(tkMd5Create)},
    {20, entry(tkMd5Update)},
    {21, entry(tkMd5Final)},
    {22, entry(tkRandomBytes)},
    {23, entry(tkCreatePolicy)},
    {24, entry(tkDestroyPolicy)},
    {25, nullptr},
    {27, entry(tkLoadTrustedCertificates)},
    {28, entry(tkSetServerNameCheck)},
    {29, entry(tkSetKeyStoreFolder)},
    {30, entry(tkSetProxyPromptCallback)},
    {31, entry(tkSetHostResolverCallback)},
    {32, entry(tkGetCipherStrengthRange)},
    {33, entry(tkGetKeyBits)},
    {34, entry(tkGetRecordOverhead)},
    {35, entry(tkSetProtocols)},
    {37, entry(tkKeyStoreFindFile)},
    {38, entry(tkKeyStoreList)},
    {39, entry(tkNotSupported)},
    {40, entry(tkNotSupported)},
    {41, entry(tkNotSupported)},
    {42, entry(tkNotSupported)},
    {43, entry(tkNotSupported)},
    {44, entry(tkNotSupported)},
    {45, entry(tkNotSupported)},
    {46, entry(tkNotSupported)},
    {47, entry(tkNotSupported)},
    {48, entry(tkNotSupported)},
    {49, entry(tkGetLastMessage)},
    {50, entry(tkGetLastMessageArgument)},
    {51, entry(tkMatchHostName)},
    {52, nullptr},
    {53, nullptr},
    {54, nullptr},
    {55, nullptr},
    {56, nullptr},
};

// Filled by position, so the order must follow BackEnd's fields. Neighbours of the same type, such
// as keyBits and recordOverhead, could be swapped without a compile error.
constexpr BackEnd kToolkitBackEnd = {
    "Korvel TLS toolkit : CLIENT_BUILD_ONLY",
    TLS_TK_NOT_INITIALISED,
    TLS_TK_NO_CONNECTION,
    false,  // slot 0 sets a flag
    kToolkitSlots,
    std::size(kToolkitSlots),
    ready,
    reportMessage,
    keepMessage,  // a success leaves the last message as it was
    kMsgProxyDenied,
    load,
    unload,
    frontOf,
    createConnection,
    destroyConnection,
    cipherStrengthRange,
    clientHandshake,
    noServerSide,
    noServerSide,
    sendRecord,
    receiveRecord,
    close,
    markServerSide,
    keyBits,
    recordOverhead,
    matchName,
    noLocalCertificate,
    duplicateCertificate,
    freeCertificate,
};

}  // namespace

}  // namespace seclink::toolkit

namespace seclink {
// The record is a constant with static lifetime, so the reference stays valid and needs no
// release.
const BackEnd& backEnd() { return toolkit::kToolkitBackEnd; }
}  // namespace seclink
