// Connections over the platform's TLS toolkit: the toolkit context a policy
// builds, the caller's transport, random numbers, sessions and alerts as the
// toolkit's callbacks, the client handshake, records in and out, and close.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace seclink::toolkit {

namespace {

// --- callbacks the toolkit calls, the connection as their argument -----------

int transportRead(void* argument, uint32_t length, uint8_t* buffer, uint32_t* count) {
  // Every callback that takes the connection as its argument gets the pointer setUp handed to
  // TkSetCallbacks, so the connection must stay at one address from then on.
  auto* connection = static_cast<TlsConnection*>(argument);
  *count = 0;
  // The count starts at zero in both places, so a callback that returns TLS_OK without setting it
  // reads as "nothing yet" rather than as stale data.
  uint32_t got = 0;
  TlsStatus status = connection->read(buffer, length, &got, connection->readReference);
  if (status != TLS_OK) {
    // The failure is reported here, where the caller's own status is still known; the toolkit gets
    // only the code it maps to.
    reportConnectionMessage(connection, kMsgTerminated, status);
    return toolkitCodeOfStatus(status);
  }
  // Success with no bytes means the caller has nothing at the moment. It becomes TK_WOULD_BLOCK,
  // which clientHandshake answers by waiting and stepping again.
  if (got == 0) return ce::TK_WOULD_BLOCK;
  *count = std::min(got, length);
  // clientHandshake clears this before each step and hands it to the wait, which so learns whether
  // a blocked step still received part of its data.
  connection->delivered = true;
  return ce::TK_OK;
}

int transportWrite(void* argument, uint32_t length, const uint8_t* buffer, uint32_t* count) {
  auto* connection = static_cast<TlsConnection*>(argument);
  // The caller's write callback returns no count, so it must take the whole buffer or fail:
  // success is passed on as all of length written, failure as none.
  TlsStatus status = connection->write(buffer, length, connection->writeReference);
  if (status != TLS_OK) {
    *count = 0;
    reportConnectionMessage(connection, kMsgTerminated, status);
    return toolkitCodeOfStatus(status);
  }
  *count = length;
  return ce::TK_OK;
}

int random(void*, uint32_t length, uint8_t* buffer) {
  return randomBytes(buffer, length) == TLS_OK ? ce::TK_OK : ce::TK_ERR_RANDOM;
}

int alert(void* argument, int level, int description) {
  // Level 2 is fatal in the TLS alert protocol. Alerts of other levels are let pass without a
  // trace in the connection.
  if (level != 2) return ce::TK_OK;
  // Kept because the toolkit's return code says only that a fatal alert came; clientHandshake and
  // receiveRecord return this more exact status instead.
  static_cast<TlsConnection*>(argument)->alertStatus = statusOfAlert(description);
  return ce::TK_ERR_FATAL_ALERT;
}

// The key a connection's session is kept by: its peer id, then a digest of
// everything that judges the server's certificate (the trusted certificates
// in order, the name check and the expected name), so that a session made
// under one judgement never lets a connection with another skip it (a
// resumed session sends no certificate). Empty without a peer id: no
// session is kept.
std::vector<uint8_t> sessionKey(const TlsConnection* connection) {
  if (connection->peerIdLength == 0) return {};
  // The peer id needs no length of its own in the key, because the digest behind it has a fixed
  // size: a 20-byte id with a 16-byte MD5 digest gives 36 bytes. The copy is made before the hash
  // object exists, so a failed allocation here leaves no hash behind.
  std::vector<uint8_t> key(connection->peerId, connection->peerId + connection->peerIdLength);
  ce::TkHash* hash = nullptr;
  if (ce::TkHashCreate(&hash) != ce::TK_OK) return {};
  uint8_t digest[ce::TK_MD5_LENGTH];
  // Separates "no name expected" from "an empty name expected"; expectedName is an empty string in
  // both cases.
  uint8_t named = connection->haveExpectedName ? 1 : 0;
  bool ok =
      ce::TkHashSelect(hash, ce::TK_HASH_MD5) == ce::TK_OK && ce::TkHashStart(hash) == ce::TK_OK;
  // Each certificate with its length first: no two lists hash alike by
  // moving bytes across a boundary.
  uint32_t count = static_cast<uint32_t>(connection->trusted.size());
  // Once a step fails, ok short-circuits all later ones, yet control still reaches TkHashDestroy
  // below.
  ok = ok && ce::TkHashUpdate(hash, &count, sizeof count) == ce::TK_OK;
  for (const ce::TkCertificate* certificate : connection->trusted) {
    const ce::TkCertificateInfo* details = ce::TkCertificateGetInfo(certificate);
    ok = ok &&
         ce::TkHashUpdate(hash, &details->derLength, sizeof details->derLength) == ce::TK_OK &&
         ce::TkHashUpdate(hash, details->der, details->derLength) == ce::TK_OK;
  }
  // The name check enters as the callback's address, so a key has meaning only within the running
  // process.
  ok = ok &&
       ce::TkHashUpdate(hash, &connection->nameCheck, sizeof connection->nameCheck) == ce::TK_OK &&
       ce::TkHashUpdate(hash, &named, 1) == ce::TK_OK &&
       ce::TkHashUpdate(hash, connection->expectedName.data(), connection->expectedName.size()) ==
           ce::TK_OK &&
       ce::TkHashFinal(hash, digest, sizeof digest) == ce::TK_OK;
  ce::TkHashDestroy(hash);
  // A failed digest gives an empty key, which setUp reads as "keep no session"; the bare peer id
  // is never used as a key.
  if (!ok) return {};
  key.insert(key.end(), digest, digest + sizeof digest);
  return key;
}

void releaseContext(TlsConnection* connection) {
  // The context is released before the memory it was initialised in is freed. The pointers are
  // then cleared, so a second call does nothing and the next applyPolicy builds a new context.
  if (connection->context != nullptr) ce::TkContextRelease(connection->context);
  std::free(connection->contextMemory);
  connection->context = nullptr;
  connection->contextMemory = nullptr;
  connection->flags &= ~kFlagContext;
  // The connection owns these parsed certificates, so each must be destroyed before the list that
  // holds the pointers is emptied.
  for (ce::TkCertificate* certificate : connection->trusted) ce::TkCertificateDestroy(certificate);
  connection->trusted.clear();
}

// The suites of a cipher class: "c" the 128-bit ones, "g" the 256-bit one.
struct SuiteList {
  uint32_t cipherClass;
  uint16_t suites[3];
  uint32_t count;
};
// Only the first count entries of a row are meant for the toolkit; the array's unused places are
// zero.
constexpr SuiteList kSuiteLists[] = {
    {TLS_CIPHERS_FAST, {ce::TK_SUITE_RSA_RC4_128_MD5, ce::TK_SUITE_RSA_RC4_128_SHA}, 2},
    {TLS_CIPHERS_STRONG, {ce::TK_SUITE_RSA_3DES_EDE_SHA}, 1},
    {TLS_CIPHERS_ALL,
     {ce::TK_SUITE_RSA_RC4_128_MD5, ce::TK_SUITE_RSA_RC4_128_SHA, ce::TK_SUITE_RSA_3DES_EDE_SHA},
     3},
};

const SuiteList& suitesOf(uint32_t cipherClass) {
  for (const SuiteList& list : kSuiteLists) {
    if (list.cipherClass == cipherClass) return list;
  }
  // A class without a row of its own gets the last row, TLS_CIPHERS_ALL, so the row order matters
  // here.
  return kSuiteLists[2];
}

TlsStatus createContext(TlsConnection* connection, uint32_t protocolMask) {
  // The memory is sized from recordBufferSize, and TkContextInit is given the same value, so the
  // two must not drift apart.
  connection->contextMemory = std::malloc(ce::TkContextSize(connection->recordBufferSize));
  if (connection->contextMemory == nullptr) return TLS_OUT_OF_MEMORY;
  int code = ce::TkContextInit(connection->contextMemory, connection->recordBufferSize,
                               &connection->context);
  if (code != ce::TK_OK) {
    // Freed and cleared at once, so that the releaseContext which applyPolicy runs after any
    // failure finds nothing left to free.
    std::free(connection->contextMemory);
    connection->contextMemory = nullptr;
    return code == ce::TK_ERR_INIT_NO_MEMORY ? TLS_BUFFER_OVERRUN : TLS_BAD_VALUE;
  }
  connection->flags |= kFlagContext;
  // SSL 3.0 alone is refused; the TLS bit speaks TLS 1.2 and 1.3 (1.0 and 1.1
  // too under the device's legacy setting), as the system-provider build does.
  int version = protocolMask == TLS_PROTOCOL_SSL3 ? ce::TK_VERSION_SSL3 : ce::TK_VERSION_TLS;
  if (ce::TkSetNonBlocking(connection->context, 1) != ce::TK_OK ||
      ce::TkSetProtocolVersion(connection->context, version) != ce::TK_OK) {
    // The context exists by now and is left in place; applyPolicy releases it when it sees the
    // failure.
    return TLS_BAD_VALUE;
  }
  return TLS_OK;
}

TlsStatus addTrusted(TlsConnection* connection, const TlsPolicy* policy) {
  const auto& certificates = policy->trustedCertificates;
  if (certificates.empty()) return TLS_OK;
  // The path building trusts the latest policy's certificates only.
  for (ce::TkCertificate* certificate : connection->trusted) ce::TkCertificateDestroy(certificate);
  connection->trusted.clear();
  // The two counts decide the answer: with 3 certificates of which 1 is refused, accepted is 2 and
  // the result is TLS_TK_SOME_TRUSTED_REFUSED; with all 3 refused it is kTrustNoneLoaded.
  size_t accepted = 0, refused = 0;
  for (const std::vector<uint8_t>& der : certificates) {
    // Empty entries count neither as accepted nor as refused, so a list of nothing but empty
    // entries ends as kTrustNoneLoaded.
    if (der.empty()) continue;
    ce::TkCertificate* parsed = nullptr;
    int code = ce::TkCertificateParse(der.data(), der.size(), &parsed);
    // Each certificate must be accepted twice, by the parser for this layer's own path building
    // and by the context; parsed is kept only if both succeed.
    if (code == ce::TK_OK)
      code = ce::TkAddTrustedCertificate(connection->context, der.data(), der.size());
    // Running out of memory ends the loop at once, unlike a refused certificate, which is counted
    // and passed over.
    if (code == ce::TK_ERR_NO_MEMORY) {
      ce::TkCertificateDestroy(parsed);
      return accepted > 0 ? TlsStatus{TLS_OUT_OF_MEMORY} : TlsStatus{kTrustNoneLoaded};
    }
    if (code != ce::TK_OK) {
      ce::TkCertificateDestroy(parsed);
      ++refused;
      continue;
    }
    try {
      // Ownership moves to the connection only when the push succeeds, so the handler below
      // destroys the certificate itself.
      connection->trusted.push_back(parsed);
    } catch (const std::bad_alloc&) {
      ce::TkCertificateDestroy(parsed);
      return TLS_OUT_OF_MEMORY;
    }
    ++accepted;
  }
  if (accepted == 0) return kTrustNoneLoaded;
  return refused > 0 ? TlsStatus{TLS_TK_SOME_TRUSTED_REFUSED} : TlsStatus{TLS_OK};
}

// At the first handshake: the callbacks, the session store under the
// connection's key, the record buffer, the shared generator.
TlsStatus setUp(TlsConnection* connection) {
  ce::TkContext* context = connection->context;
  ce::TkCallbacks callbacks{transportRead, transportWrite,      random,
                            alert,         certificateDecision, certificateMessage};
  if (ce::TkSetCallbacks(context, &callbacks, connection) != ce::TK_OK) return TLS_BAD_VALUE;
  std::vector<uint8_t> key;
  try {
    // The key is computed only here, from the policy as it stands, so the policy must be applied
    // before the first handshake.
    key = sessionKey(connection);
  } catch (const std::bad_alloc&) {
    return TLS_OUT_OF_MEMORY;
  }
  // Without a key neither the session callbacks nor a peer id are set on the context.
  if (!key.empty()) {
    if (ce::TkSetSessionCache(context, storeSession, fetchSession, deleteSession, nullptr) !=
            ce::TK_OK ||
        ce::TkSetPeerId(context, key.data(), static_cast<uint32_t>(key.size())) != ce::TK_OK) {
      return TLS_BAD_VALUE;
    }
  }
  // clientHandshake takes a non-null record buffer as the sign that setUp is done, so it is
  // allocated after the steps that configure the context.
  connection->recordBuffer = static_cast<uint8_t*>(std::malloc(connection->recordBufferSize));
  if (connection->recordBuffer == nullptr) return TLS_OUT_OF_MEMORY;
  uint8_t probe;
  // Asking for zero bytes has the shared generator created now, so its failure shows before the
  // handshake starts. The buffer is given back in that case, and the next handshake runs setUp
  // again.
  if (TlsStatus status = randomBytes(&probe, 0); status != TLS_OK) {
    std::free(connection->recordBuffer);
    connection->recordBuffer = nullptr;
    return status;
  }
  return TLS_OK;
}

}  // namespace

// Leaves the handle null when memory runs out; the new connection has no context until applyPolicy
// makes one.
TlsStatus createConnection(TlsConnection** out) {
  *out = new (std::nothrow) TlsConnection();
  return *out != nullptr ? TlsStatus{TLS_OK} : TlsStatus{TLS_OUT_OF_MEMORY};
}

// Accepts a handle that is already null and clears it afterwards. It sends nothing to the peer, so
// closeConnection has to come first if a close notify is wanted.
void destroyConnection(TlsConnection** handle) {
  TlsConnection* connection = *handle;
  if (connection == nullptr) return;
  std::free(connection->recordBuffer);
  releaseContext(connection);
  delete connection;
  *handle = nullptr;
}

TlsStatus applyPolicy(TlsConnection* connection, const TlsPolicy* policy) {
  // The context outlives a single policy: a later call reuses it, so only the policy that creates
  // it decides the protocol version.
  if (connection->context == nullptr) {
    if (TlsStatus status = createContext(connection, policy->protocolMask); status != TLS_OK) {
      releaseContext(connection);
      return status;
    }
  }
  const SuiteList& suites = suitesOf(policy->cipherClass);
  if (ce::TkSetCipherSuites(connection->context, suites.suites, suites.count) != ce::TK_OK) {
    // Each failure in this method drops the whole context, so no half-configured one is left for a
    // handshake.
    releaseContext(connection);
    return TLS_BAD_VALUE;
  }
  TlsStatus trust = addTrusted(connection, policy);
  // Some refused certificates do not stop the policy, and the final TLS_OK does not mention them.
  if (trust != TLS_OK && trust != TLS_TK_SOME_TRUSTED_REFUSED) {
    releaseContext(connection);
    return trust;
  }
  try {
    // The cast changes only the pointer's type; the function behind it must really have the
    // TlsTkServerNameCheckCallback signature.
    connection->nameCheck = reinterpret_cast<TlsTkServerNameCheckCallback>(
        reinterpret_cast<void (*)()>(policy->nameCheck));
    // The flag keeps the difference between a null and an empty name, which the copied string
    // alone would lose.
    connection->haveExpectedName = policy->expectedNameOrContext != nullptr;
    connection->expectedName =
        connection->haveExpectedName ? static_cast<const char*>(policy->expectedNameOrContext) : "";
  } catch (const std::bad_alloc&) {
    releaseContext(connection);
    return TLS_OUT_OF_MEMORY;
  }
  return TLS_OK;
}

TlsStatus clientHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void* reference) {
  if (connection->recordBuffer == nullptr) {
    if (TlsStatus status = setUp(connection); status != TLS_OK) return status;
  }
  connection->read = read;
  connection->write = write;
  // One reference serves both directions here, while sendRecord and receiveRecord each replace
  // only their own side.
  connection->readReference = connection->writeReference = reference;
  int code;
  TransportWait wait;
  // The context is non-blocking, so one handshake may take many steps; the loop ends on success or
  // on any code other than TK_WOULD_BLOCK.
  for (;;) {
    connection->delivered = false;
    code = ce::TkHandshake(connection->context);
    if (code != ce::TK_WOULD_BLOCK) break;
    wait.after(connection->delivered);
  }
  TlsStatus status;
  // A recorded alert takes precedence over the toolkit's code, since it tells why the peer
  // refused.
  if (connection->alertStatus != 0) {
    status = connection->alertStatus;
  } else if (code == ce::TK_OK) {
    connection->flags |= kFlagCompleted;
    return TLS_OK;
  } else {
    status = statusOfToolkitCode(code);
  }
  // Certificates that could not be read are refused as invalid.
  if (code == ce::TK_ERR_BAD_CERTIFICATE_LIST) {
    return reportConnectionMessage(connection, kMsgInvalidCertificate, status,
                                   insertInteger(static_cast<uint32_t>(code)));
  }
  if (status == TLS_PEER_CLOSED_TRANSPORT || status == TLS_TK_FATAL_ALERT)
    return reportConnectionMessage(connection, kMsgProtocolRefused, status,
                                   insertText("SSLV3|TLSV1"));
  return status;
}

TlsStatus sendRecord(TlsConnection* connection, TlsSendSourceCallback source,
                     TlsWriteCallback write, void* reference) {
  // The buffer appears with the first clientHandshake, so this catches a send before any
  // handshake; it does not show that the handshake succeeded.
  if (connection->recordBuffer == nullptr) return TLS_TK_NO_CONNECTION;
  uint8_t* buffer = connection->recordBuffer;
  uint32_t produced = 0;
  TlsStatus status = source(buffer, connection->recordBufferSize, &produced, reference);
  if (status != TLS_OK) return status;
  // The source reports its own count, so it is capped to the buffer before it steers the loop. A
  // count of zero sends no record and returns TLS_OK.
  produced = std::min(produced, connection->recordBufferSize);
  connection->write = write;
  connection->writeReference = reference;
  uint32_t offset = 0;
  while (offset < produced) {
    uint32_t length = std::min(produced - offset, ce::TK_MAX_PLAINTEXT);
    uint32_t room = connection->recordBufferSize - offset;
    uint32_t sent = 0;
    // Sealed in place when the record fits behind the bytes, else from a copy.
    int code = room - length >= ce::TkRecordOverhead(connection->context)
                   ? ce::TkSendInPlace(connection->context, buffer + offset, length, room, &sent)
                   : ce::TkSend(connection->context, buffer + offset, length, &sent);
    if (code != ce::TK_OK && code != ce::TK_WOULD_BLOCK) return statusOfToolkitCode(code);
    offset += sent;
  }
  return TLS_OK;
}

TlsStatus receiveRecord(TlsConnection* connection, TlsReadCallback read,
                        TlsReceiveSinkCallback sink, void* reference) {
  if (connection->recordBuffer == nullptr) return TLS_TK_NO_CONNECTION;
  connection->read = read;
  connection->readReference = reference;
  uint32_t room = connection->recordBufferSize - ce::TkRecordOverhead(connection->context);
  uint32_t received = 0;
  int code = room < 4107
                 ? ce::TkReceive(connection->context, connection->recordBuffer, room, &received)
                 : ce::TkReceiveRecord(connection->context, connection->recordBuffer, &received);
  if (code != ce::TK_OK) {
    // The toolkit's code is translated unless a fatal alert was recorded. TK_WOULD_BLOCK goes back
    // to the caller as a status too, with no retry here.
    if (code == ce::TK_ERR_FATAL_ALERT && connection->alertStatus != 0)
      return connection->alertStatus;
    return statusOfToolkitCode(code);
  }
  // The sink is handed the connection's own buffer, which the next send or receive overwrites, so
  // it must use or copy the bytes before it returns.
  return sink(connection->recordBuffer, received, reference);
}

TlsStatus closeConnection(TlsConnection* connection) {
  if (connection->write == nullptr) return TLS_OK;  // nothing was ever sent
  // The result is ignored: closing answers TLS_OK even if the peer can no longer be reached.
  ce::TkSendCloseNotify(connection->context);
  return TLS_OK;
}

}  // namespace seclink::toolkit
