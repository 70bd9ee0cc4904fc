// The exported table: each slot is a thin guard (the layer initialised, the
// required arguments present) in front of its implementation in the front or
// the back end, and the counted initialisation that loads the back end.
#include "front.h"

#include <ce/heap.h>

#include <cstdarg>
#include <cstring>
#include <new>

namespace seclink {

// Hands callers an array of function pointers by slot number and checks their calls before passing
// them to the front's helpers or to the back end's table. Slot 0 raises a count in the one
// FrontState returned here and slot 1 brings it down; while it is zero, the guarded slots answer
// without doing their work. The table itself can be filled before slot 0, since filling it does
// not look at the count. The proxy prompt and host resolver live in the same state, so they hold
// for the whole process and not for one connection or policy.
FrontState& frontState() {
  static FrontState shared;
  return shared;
}

namespace {

bool initialised() { return frontState().initialiseCount != 0; }

// This build's answers before slot 0 and for a missing argument.
TlsStatus notInitialised() { return backEnd().notInitialised; }
TlsStatus nullArgument() { return backEnd().nullArgument; }
// Stands last among the connection tests of its callers, so that || has already ruled out null
// when the back end is asked.
bool notReady(TlsConnection* connection) { return !backEnd().ready(connection); }

// Callers test the connection for null before they ask for its front.
ConnectionFront* front(TlsConnection* connection) { return backEnd().front(connection); }

// --- slots --------------------------------------------------------------------

TlsStatus tlsInitialise() noexcept {
  FrontState& layer = frontState();
  // Without counted initialisation a repeated call leaves the count at 1, so a single slot 1 is
  // enough to unload.
  if (layer.initialiseCount != 0 && !backEnd().countedInitialisation) return TLS_OK;
  // The old value decides: the first caller sees 0 and goes on to load, with the count already at
  // 1 while load() runs. Later callers of a counting build only add to it.
  if (layer.initialiseCount++ != 0) return TLS_OK;
  TlsStatus status = backEnd().load();
  // Back to zero, so the guarded slots keep refusing and the next slot 0 tries the load again
  // instead of returning TLS_OK early.
  if (status != TLS_OK) layer.initialiseCount = 0;
  return status;
}

TlsStatus tlsUninitialise() noexcept {
  FrontState& layer = frontState();
  // A call too many is answered with TLS_OK; stopping here keeps the count from being taken below
  // zero and the back end from being unloaded twice.
  if (layer.initialiseCount == 0) return TLS_OK;
  // With counting, two calls of slot 0 give 2: the first slot 1 makes it 1 and returns, the second
  // makes it 0 and unloads. Without counting, && skips the decrement and the first call goes
  // straight on.
  if (backEnd().countedInitialisation && --layer.initialiseCount != 0) return TLS_OK;
  // Needed for the build that does not count, where the line above left the count at 1. It also
  // makes guarded slots refuse before unload() starts.
  layer.initialiseCount = 0;
  backEnd().unload();
  return TLS_OK;
}

TlsStatus tlsCreateConnection(TlsConnection** connection) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr) return nullArgument();
  return backEnd().createConnection(connection);
}

TlsStatus tlsDestroyConnection(TlsConnection** connection) noexcept {
  if (!initialised()) return notInitialised();
  // Only the address of the caller's pointer is tested; the connection it points to goes to the
  // back end as it is.
  if (connection == nullptr) return nullArgument();
  backEnd().destroyConnection(connection);
  return TLS_OK;
}

TlsStatus tlsHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                       void* reference) noexcept {
  if (!initialised()) return notInitialised();
  // A connection that is not ready gets the same answer as a missing argument, so the caller
  // cannot tell the two apart by the status.
  if (connection == nullptr || read == nullptr || write == nullptr || notReady(connection)) {
    return nullArgument();
  }
  if (backEnd().cipherStrengthRange() == 0)
    return reportConnectionMessage(front(connection), kMsgEncryptionLevel, TLS_NO_CIPHER);
  return backEnd().clientHandshake(connection, read, write, reference);
}

TlsStatus tlsSocksConnect(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void* reference, const char* host, uint16_t port) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr || read == nullptr || write == nullptr || notReady(connection) ||
      host == nullptr) {
    return nullArgument();
  }
  // The port goes on unchecked, and the cipher strength is not asked for here, unlike in the two
  // slots that start with a client handshake.
  return socksConnect(connection, read, write, reference, host, port);
}

TlsStatus tlsHandshakeThenSocks(TlsConnection* connection, TlsReadCallback read,
                                TlsWriteCallback write, void* reference, const char* host,
                                uint16_t port) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr || read == nullptr || write == nullptr || notReady(connection) ||
      host == nullptr) {
    return nullArgument();
  }
  // Asked before handshakeThenSocks runs. The code is returned directly, not through
  // reportConnectionMessage as in tlsHandshake.
  if (backEnd().cipherStrengthRange() == 0) return TLS_NO_CIPHER;
  return handshakeThenSocks(connection, read, write, reference, host, port);
}

// Shared by the server slots. The policy must be on the listening connection, put there by
// tlsApplyPolicy; the accepted connection's own policy is not looked at. The null tests come first
// because front(listening) is reached only when they pass.
bool serverArgumentsMissing(TlsConnection* listening, TlsConnection* connection,
                            TlsReadCallback read, TlsWriteCallback write) {
  return listening == nullptr || connection == nullptr || read == nullptr || write == nullptr ||
         front(listening)->policy == nullptr;
}

TlsStatus tlsServerHandshakeStep(TlsConnection* listening, TlsConnection* connection,
                                 TlsReadCallback read, TlsWriteCallback write,
                                 void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (serverArgumentsMissing(listening, connection, read, write)) return nullArgument();
  // The step's status goes back unchanged, so a caller driving the handshake itself must handle
  // codes that tlsServerHandshake would turn into TLS_OK.
  return backEnd().serverHandshakeStep(listening, connection, read, write, reference);
}

TlsStatus tlsServerHandshake(TlsConnection* listening, TlsConnection* connection,
                             TlsReadCallback read, TlsWriteCallback write,
                             void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (serverArgumentsMissing(listening, connection, read, write)) return nullArgument();
  TlsStatus status = runServerHandshake(listening, connection, read, write, reference);
  // Completion has its own code inside the layer, while callers of this slot expect TLS_OK for
  // success; any other status passes through.
  return status == TLS_SERVER_HANDSHAKE_COMPLETE ? TlsStatus{TLS_OK} : status;
}

TlsStatus tlsSocksAccept(TlsConnection* listening, TlsConnection* connection, TlsReadCallback read,
                         TlsWriteCallback write, TlsSocksConnectCallback callback,
                         void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (serverArgumentsMissing(listening, connection, read, write) || callback == nullptr)
    return nullArgument();
  return socksAccept(listening, connection, read, write, callback, reference);
}

TlsStatus tlsServerHandshakeThenSocks(TlsConnection* listening, TlsConnection* connection,
                                      TlsReadCallback read, TlsWriteCallback write,
                                      TlsSocksConnectCallback callback, void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (serverArgumentsMissing(listening, connection, read, write) || callback == nullptr)
    return nullArgument();
  return serverHandshakeThenSocks(listening, connection, read, write, callback, reference);
}

TlsStatus tlsSend(TlsConnection* connection, TlsSendSourceCallback source, TlsWriteCallback write,
                  void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr || source == nullptr || write == nullptr || notReady(connection)) {
    return nullArgument();
  }
  return backEnd().send(connection, source, write, reference);
}

TlsStatus tlsReceive(TlsConnection* connection, TlsReadCallback read, TlsReceiveSinkCallback sink,
                     void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr || read == nullptr || sink == nullptr || notReady(connection)) {
    return nullArgument();
  }
  // Plaintext still waiting on the connection goes first, before the transport is read again,
  // which keeps the bytes in order. When the helper returns true it has settled this call and left
  // the result in `status`; on false the back end receives.
  if (TlsStatus status; deliverPendingPlaintext(front(connection), sink, reference, status))
    return status;
  return backEnd().receive(connection, read, sink, reference);
}

TlsStatus tlsClose(TlsConnection* connection, TlsWriteCallback write, void* reference) noexcept {
  if (!initialised()) return notInitialised();
  // Unlike send and receive, closing does not ask whether the connection is ready.
  if (connection == nullptr || write == nullptr) return nullArgument();
  return backEnd().close(connection, write, reference);
}

TlsStatus tlsServerRenegotiate(TlsConnection* listening, TlsConnection* connection,
                               TlsReadCallback read, TlsWriteCallback write,
                               void* reference) noexcept {
  if (!initialised()) return notInitialised();
  if (serverArgumentsMissing(listening, connection, read, write)) return nullArgument();
  return backEnd().serverRenegotiate(listening, connection, read, write, reference);
}

TlsStatus tlsApplyPolicy(TlsConnection* connection, const TlsPolicy* policy) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr || policy == nullptr) return nullArgument();
  // The copy is made before the old policy is destroyed: running out of memory leaves the
  // connection with the policy it had, and passing in the connection's own policy still works. The
  // caller keeps ownership of what it passed.
  TlsPolicy* copy = copyPolicy(policy);
  if (copy == nullptr) return TLS_OUT_OF_MEMORY;
  destroyPolicy(front(connection)->policy);
  front(connection)->policy = copy;
  return TLS_OK;
}

TlsStatus tlsSetPeerId(TlsConnection* connection, uint32_t address, uint16_t port) noexcept {
  if (!initialised()) return notInitialised();
  if (connection == nullptr) return nullArgument();
  return setPeerId(front(connection), address, port);
}

// There is no status to return, so null is the answer before slot 0.
TlsPolicy* tlsCreatePolicy() noexcept { return initialised() ? createPolicy() : nullptr; }

void tlsDestroyPolicy(TlsPolicy* policy) noexcept {
  // Policies must be destroyed before the slot 1 that ends the layer, because after it this call
  // does nothing.
  if (initialised()) destroyPolicy(policy);
}

TlsStatus tlsSelectLocalCertificate(TlsPolicy* policy, const char16_t* identifier) noexcept {
  if (!initialised()) return notInitialised();
  if (policy == nullptr || identifier == nullptr) return nullArgument();
  return selectLocalCertificate(policy, identifier);
}

TlsStatus tlsSetCipherClass(TlsPolicy* policy, const char* name) noexcept {
  if (!initialised()) return notInitialised();
  if (policy == nullptr || name == nullptr) return nullArgument();
  return setCipherClass(policy, name);
}

// Slots 27 and 52: this build trusts what the user's "ROOT" store holds.
TlsStatus tlsLoadTrustedCertificates(void* argument, ...) noexcept {
  if (!initialised()) return notInitialised();
  // Only the first argument is looked at; the rest are accepted and never read, and no certificate
  // is loaded here. Null gets the fixed TLS_NULL_ARGUMENT, not the build's own answer.
  return argument == nullptr ? TLS_NULL_ARGUMENT : TLS_OK;
}

void tlsSetServerNameCheck(TlsPolicy* policy, TlsServerNameCheckCallback callback,
                           void* nameOrContext) noexcept {
  // With no status to return, a call before slot 0 or without a policy is dropped silently.
  if (initialised() && policy != nullptr) setServerNameCheck(policy, callback, nameOrContext);
}

// The folder is ignored, and success is reported even before slot 0.
TlsStatus tlsSetKeyStoreFolder(const char*) noexcept { return TLS_OK; }

TlsStatus tlsSetProxyPromptCallback(TlsProxyPromptCallback callback) noexcept {
  if (!initialised()) return notInitialised();
  // Null is not refused: it is stored like any other value and takes the earlier callback away.
  frontState().proxyPrompt = callback;
  return TLS_OK;
}

TlsStatus tlsSetHostResolverCallback(TlsHostResolverCallback callback) noexcept {
  if (!initialised()) return notInitialised();
  frontState().hostResolver = callback;
  return TLS_OK;
}

uint32_t tlsGetCipherStrengthRange() noexcept {
  // Zero has two readings for the caller: the layer is not initialised, or no cipher strength is
  // available, which is the case tlsHandshake answers with TLS_NO_CIPHER.
  return initialised() ? backEnd().cipherStrengthRange() : 0;
}

uint32_t tlsGetKeyBits(TlsConnection* connection) noexcept {
  return initialised() && connection != nullptr ? backEnd().keyBits(connection) : 0;
}

uint32_t tlsGetRecordOverhead(TlsConnection* connection) noexcept {
  return initialised() && connection != nullptr ? backEnd().recordOverhead(connection) : 0;
}

TlsStatus tlsSetProtocols(TlsPolicy* policy, uint32_t mask,
                          uint32_t requireClientCertificate) noexcept {
  if (!initialised()) return notInitialised();
  if (policy == nullptr) return nullArgument();
  return setProtocols(policy, mask, requireClientCertificate);
}

const char* tlsGetProviderName() noexcept { return backEnd().providerName; }

TlsStatus tlsKeyStoreFindFile(uint32_t, const char*, uint32_t, uint32_t*, void*) noexcept {
  // The output arguments are left untouched, so the caller must not read them after this status.
  return TLS_NOT_SUPPORTED;
}

TlsStatus tlsKeyStoreList(uint32_t, uint32_t*, void*) noexcept { return TLS_NOT_SUPPORTED; }

const char* tlsGetLastMessage(TlsConnection* connection) noexcept {
  // Works without slot 0 and without a connection; getLastMessage therefore has to accept null.
  return getLastMessage(connection != nullptr ? front(connection) : nullptr);
}

TlsStatus tlsMatchHostName(char16_t* certificateName, const char* host) noexcept {
  // The name is the caller's gift in every case, so it is freed on every path.
  struct Owned {
    // The name must come from the LocalAlloc family, and the caller must not use or free it after
    // the call. The owner is built before the first guard, so the early returns release it too.
    char16_t* name;
    ~Owned() { ce::LocalFree(name); }
  } owned{certificateName};
  if (!initialised()) return notInitialised();
  if (certificateName == nullptr || host == nullptr) return nullArgument();
  // The result is worked out before the owner's destructor runs, so the name is still valid while
  // it is compared.
  return backEnd().matchHostName(certificateName, host);
}

TlsErrorRecord* tlsGetErrorRecord(TlsConnection* connection) noexcept {
  if (!initialised() || connection == nullptr) return nullptr;
  // Called for its effect on the connection's front; the text it returns is dropped.
  getLastMessage(front(connection));
  // The record is part of the connection: the caller must not free it or use it once the
  // connection is destroyed.
  return &front(connection)->errorRecord;
}

const void* tlsFindLocalCertificate(const char16_t* identifier) noexcept {
  if (identifier == nullptr) return nullptr;
  return backEnd().findLocalCertificate(identifier);
}

void tlsFreeCertificate(const void* certificate) noexcept {
  // A certificate goes back through the same back end that tlsFindLocalCertificate got it from.
  if (certificate != nullptr) backEnd().freeCertificate(certificate);
}

// Drops the function's type so that differing signatures fit one table. The compiler can no longer
// check calls, so a changed parameter list here breaks callers without any build error: they must
// cast back to exactly this signature.
template <typename F>
constexpr void* entry(F function) {
  return reinterpret_cast<void*>(function);
}

// The index is written out because the numbering has gaps: 4, 17 to 22, 39 to 48 and 50 have no
// entry here. Callers depend on the numbers, so an existing function must keep its slot.
const SlotEntry kSlots[] = {
    {0, entry(tlsInitialise)},
    {1, entry(tlsUninitialise)},
    {2, entry(tlsCreateConnection)},
    {3, entry(tlsDestroyConnection)},
    {5, entry(tlsHandshake)},
    {6, entry(tlsSocksConnect)},
    {7, entry(tlsHandshakeThenSocks)},
    {8, entry(tlsServerHandshake)},
    {9, entry(tlsSocksAccept)},
    {10, entry(tlsServerHandshakeThenSocks)},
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

extern "C" __attribute__((visibility("default"))) uint32_t initialiseBufferedSECLINKFunctionTable(
    void* table, uint32_t size) {
  // The result is 0 on every path, so it tells the caller nothing; a caller has to test the
  // pointers themselves.
  if (table == nullptr) return 0;
  // `size` counts bytes, not slots, and all of them must be writable. Clearing first makes every
  // slot that is not stored afterwards read as null.
  std::memset(table, 0, size);
  // A slot is stored only when it fits whole into the caller's bytes; the
  // build's own entries take the place of the front's.
  auto store = [&](const seclink::SlotEntry& slot) {
    // With 8-byte pointers slot 56 ends at 57 * 8 = 456, so a size of 456 takes it and 455 leaves
    // it null. A size of 20 takes slots 0 and 1, ending at 8 and 16, and leaves out slot 2, which
    // would end at 24.
    size_t end = (slot.index + 1) * sizeof(void*);
    if (end <= size)
      std::memcpy(static_cast<char*>(table) + slot.index * sizeof(void*), &slot.entry,
                  sizeof(void*));
  };
  // The front's entries must go in before the build's: a later store to the same index wins.
  for (const seclink::SlotEntry& slot : seclink::kSlots) store(slot);
  const seclink::BackEnd& build = seclink::backEnd();
  // An index that the front's list lacks is simply added, under the same size test.
  for (size_t i = 0; i < build.slotCount; ++i) store(build.slots[i]);
  return 0;
}
