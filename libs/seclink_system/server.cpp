// Credentials for every connection, the process-wide session cache that
// lets a client resume with the same server, and the server side.
#include "internal.h"

#include <cstring>
#include <new>

namespace seclink {

namespace {

// Supplies credentials to connections and drives the accepting side of the handshake. A client
// connection looks for an entry with its peer id and policy in a locked list, or acquires
// credentials and appends a new entry; a server entry hangs on the listening connection and is
// shared by the connections accepted from it. Entries are reference counted, and the last release
// frees the policy, credentials and certificate chain. sessionCacheCreate has to run before
// clients can share entries; without the list, each connection gets its own. Each server step
// fetches credentials first, then feeds buffered input to the provider and sends what it produces.
constexpr size_t kMaxEntries = 256;

struct SessionCache {
  // Recursive because insert and cacheRemoveForConnection call cacheRelease, which locks again,
  // while they hold it.
  std::recursive_mutex lock;
  SessionCacheEntry* first = nullptr;
};

// Null means no cache: the functions below then skip the list and the lock.
SessionCache* gCache = nullptr;

// `count` tells how many of the six algorithm places are filled; the rest are zero.
struct CipherClassSettings {
  uint32_t cipherClass;
  ce::ALG_ID algorithms[6];
  ce::DWORD count;
  ce::DWORD minimumStrength;
};
// The TLS_CIPHERS_ALL row must stay at index 2, where acquire takes its default for an unknown
// class.
constexpr CipherClassSettings kClassSettings[] = {
    {TLS_CIPHERS_STRONG,
     {ce::CALG_3DES, ce::CALG_RSA_SIGN, ce::CALG_RSA_KEYX, ce::CALG_SHA1},
     4,
     130},
    {TLS_CIPHERS_FAST,
     {ce::CALG_MD5, ce::CALG_SHA1, ce::CALG_RSA_SIGN, ce::CALG_RSA_KEYX, ce::CALG_RC4},
     5,
     128},
    {TLS_CIPHERS_ALL,
     {ce::CALG_3DES, ce::CALG_MD5, ce::CALG_SHA1, ce::CALG_RSA_SIGN, ce::CALG_RSA_KEYX,
      ce::CALG_RC4},
     6,
     128},
};

// Two empty ids would compare equal, so callers rule out a zero peerIdLength first.
bool samePeer(const SessionCacheEntry* entry, const TlsConnection* connection) {
  return entry->peerIdLength == connection->peerIdLength &&
         std::memcmp(entry->peerId, connection->peerId, connection->peerIdLength) == 0;
}

// Builds the provider's credential record from a policy and acquires it.
TlsStatus acquire(TlsConnection* connection, const TlsPolicy* policy, bool inbound,
                  ce::CredHandle& credentials) {
  const CipherClassSettings* settings = &kClassSettings[2];
  for (const CipherClassSettings& row : kClassSettings) {
    if (row.cipherClass == policy->cipherClass) settings = &row;
  }
  ce::ALG_ID algorithms[6];
  std::memcpy(algorithms, settings->algorithms, sizeof algorithms);
  auto certificate = static_cast<PCCERT_CONTEXT>(policy->localCertificate);
  ce::SCHANNEL_CRED record{};
  record.dwVersion = ce::SCHANNEL_CRED_VERSION;
  // The selected flag doubles as the certificate count. paCred points at a single pointer, so the
  // value must be 0 or 1.
  record.cCreds = policy->localCertificateSelected;
  record.paCred = &certificate;
  record.cSupportedAlgs = settings->count;
  record.palgSupportedAlgs = algorithms;
  if (policy->protocolMask & TLS_PROTOCOL_SSL3) record.grbitEnabledProtocols |= ce::SP_PROT_SSL3;
  if (policy->protocolMask & TLS_PROTOCOL_TLS1) record.grbitEnabledProtocols |= ce::SP_PROT_TLS1;
  record.dwMinimumCipherStrength = settings->minimumStrength;
  // Schannel is told not to compare the server name and not to pick a client certificate by
  // itself, so a certificate is offered only when the policy selected one.
  record.dwFlags = ce::SCH_CRED_NO_SERVERNAME_CHECK | ce::SCH_CRED_NO_DEFAULT_CREDS;
  std::u16string package = ce::UNISP_NAME_W;
  ce::SECURITY_STATUS result = provider().AcquireCredentialsHandleW(
      nullptr, package.data(), inbound ? ce::SECPKG_CRED_INBOUND : ce::SECPKG_CRED_OUTBOUND,
      nullptr, &record, nullptr, nullptr, &credentials, nullptr);
  if (result != ce::SEC_E_OK) {
    return reportConnectionMessage(connection, kMsgUnclassified, TLS_FAILED,
                                   insertInteger(static_cast<uint32_t>(result)));
  }
  return TLS_OK;
}

// The one reference belongs to the caller. The policy is copied because the connection's own can
// be replaced while the entry lives on and is still compared by policiesEqual.
SessionCacheEntry* newEntry(TlsConnection* connection, const TlsPolicy* policy) {
  auto* entry = new (std::nothrow) SessionCacheEntry();
  if (entry == nullptr) return nullptr;
  entry->references = 1;
  entry->policy = copyPolicy(policy);
  if (entry->policy == nullptr) {
    delete entry;
    return nullptr;
  }
  std::memcpy(entry->peerId, connection->peerId, sizeof entry->peerId);
  entry->peerIdLength = connection->peerIdLength;
  return entry;
}

void insert(SessionCacheEntry* entry) {
  // Without a peer id no later connection could be matched to the entry, so it stays private to
  // its connection.
  if (entry->peerIdLength == 0 || gCache == nullptr) return;
  std::lock_guard lock(gCache->lock);
  // Appending at the tail keeps the list in order of age, which the eviction below relies on.
  SessionCacheEntry** tail = &gCache->first;
  size_t count = 0;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
    ++count;
  }
  entry->next = nullptr;
  *tail = entry;
  // This reference is the list's own, beside the connection's.
  ++entry->references;
  // The count now includes the new entry: with 256 already listed it is 257, and one is dropped
  // from the front. A connection still using that entry keeps it alive by its own reference.
  for (++count; count > kMaxEntries; --count) {
    SessionCacheEntry* oldest = gCache->first;
    gCache->first = oldest->next;
    oldest->next = nullptr;
    cacheRelease(oldest);
  }
}

}  // namespace

void sessionCacheCreate() {
  if (gCache == nullptr) gCache = new (std::nothrow) SessionCache();
}

void sessionCacheDestroy() {
  if (gCache == nullptr) return;
  SessionCacheEntry* entry = nullptr;
  {
    // The list is detached in an inner scope so that the lock is released before the cache that
    // contains it is deleted.
    std::lock_guard lock(gCache->lock);
    entry = gCache->first;
    gCache->first = nullptr;
  }
  while (entry != nullptr) {
    // Read first, because the release may delete the entry. Entries that connections still hold
    // outlive the cache.
    SessionCacheEntry* next = entry->next;
    cacheRelease(entry);
    entry = next;
  }
  delete gCache;
  gCache = nullptr;
}

// Counts listed entries; those held by connections alone are not included.
size_t sessionCacheSize() {
  if (gCache == nullptr) return 0;
  std::lock_guard lock(gCache->lock);
  size_t count = 0;
  for (SessionCacheEntry* entry = gCache->first; entry != nullptr; entry = entry->next) ++count;
  return count;
}

void cacheRelease(SessionCacheEntry* entry) {
  if (entry == nullptr) return;
  // Starts without a mutex, so entries can still be released after sessionCacheDestroy.
  std::unique_lock<std::recursive_mutex> lock;
  if (gCache != nullptr) lock = std::unique_lock(gCache->lock);
  if (--entry->references != 0) return;
  destroyPolicy(entry->policy);
  // A handle is given back if one was acquired and the provider is still set; an entry whose
  // acquisition failed has none.
  if (entry->haveCredentials && state().provider != nullptr)
    provider().FreeCredentialsHandle(&entry->credentials);
  for (uint32_t i = 0; i < entry->chainLength; ++i)
    crypt().CertFreeCertificateContext(entry->chain[i]);
  delete entry;
}

// Unlinks each match rather than just the first, since two connections that missed at the same
// time may both have inserted an entry. Connections holding a removed entry keep it.
void cacheRemoveForConnection(TlsConnection* connection) {
  if (connection->peerIdLength == 0 || gCache == nullptr) return;
  std::lock_guard lock(gCache->lock);
  SessionCacheEntry** link = &gCache->first;
  while (*link != nullptr) {
    SessionCacheEntry* entry = *link;
    if (samePeer(entry, connection) && policiesEqual(entry->policy, connection->policy)) {
      *link = entry->next;
      entry->next = nullptr;
      cacheRelease(entry);
    } else {
      link = &entry->next;
    }
  }
}

// Fills `chain` with duplicates, each of which the caller must free. The returned pointer is
// chain[0] itself, not a further reference. An empty chain gives null and length 0.
PCCERT_CONTEXT cacheFirstCertificate(SessionCacheEntry* entry, uint32_t& length,
                                     PCCERT_CONTEXT* chain) {
  std::unique_lock<std::recursive_mutex> lock;
  if (gCache != nullptr) lock = std::unique_lock(gCache->lock);
  length = entry->chainLength;
  for (uint32_t i = 0; i < length; ++i)
    chain[i] = crypt().CertDuplicateCertificateContext(entry->chain[i]);
  return length > 0 ? chain[0] : nullptr;
}

void cacheStoreChain(SessionCacheEntry* entry, PCCERT_CONTEXT* chain, uint32_t length) {
  std::unique_lock<std::recursive_mutex> lock;
  if (gCache != nullptr) lock = std::unique_lock(gCache->lock);
  // The first stored chain stays; later calls change nothing. The entry takes duplicates, so the
  // caller still owns what it passed.
  if (entry->chainLength != 0) return;
  for (uint32_t i = 0; i < length && i < kMaxChain; ++i)
    entry->chain[i] = crypt().CertDuplicateCertificateContext(chain[i]);
  entry->chainLength = std::min(length, kMaxChain);
}

TlsStatus clientCredentials(TlsConnection* connection) {
  if (connection->credentialEntry != nullptr) {
    // A connection that already has an entry is asking for new credentials. Its matches must leave
    // the list before the search below, or it would find the same entry again.
    cacheRemoveForConnection(connection);
    cacheRelease(connection->credentialEntry);
    connection->credentialEntry = nullptr;
  }
  if (gCache != nullptr && connection->peerIdLength != 0) {
    std::lock_guard lock(gCache->lock);
    for (SessionCacheEntry* entry = gCache->first; entry != nullptr; entry = entry->next) {
      if (samePeer(entry, connection) && policiesEqual(entry->policy, connection->policy)) {
        // Taken while the lock is held, so the entry cannot be evicted and freed between finding
        // and using it.
        ++entry->references;
        connection->credentialEntry = entry;
        return TLS_OK;
      }
    }
  }
  SessionCacheEntry* entry = newEntry(connection, connection->policy);
  if (entry == nullptr)
    return reportConnectionMessage(connection, kMsgUnclassified, TLS_OUT_OF_MEMORY);
  TlsStatus status = acquire(connection, connection->policy, false, entry->credentials);
  if (status != TLS_OK) {
    cacheRelease(entry);
    return status;
  }
  entry->haveCredentials = true;
  connection->credentialEntry = entry;
  // Inserted after the credentials are in place, so that no other connection can find a half-built
  // entry.
  insert(entry);
  return TLS_OK;
}

TlsStatus serverCredentials(TlsConnection* listening, TlsConnection* connection) {
  {
    // Held over both the test and the creation, so connections accepted at the same time end up
    // with one entry. That entry is never put in the list; the listening connection holds its
    // first reference.
    std::unique_lock<std::recursive_mutex> lock;
    if (gCache != nullptr) lock = std::unique_lock(gCache->lock);
    if (listening->credentialEntry == nullptr) {
      SessionCacheEntry* entry = newEntry(listening, listening->policy);
      if (entry == nullptr)
        return reportConnectionMessage(connection, kMsgUnclassified, TLS_OUT_OF_MEMORY);
      TlsStatus status = acquire(connection, listening->policy, true, entry->credentials);
      if (status != TLS_OK) {
        cacheRelease(entry);
        return status;
      }
      entry->haveCredentials = true;
      listening->credentialEntry = entry;
    }
    // Later steps of the same handshake find the entry already set and leave the count alone.
    if (connection->credentialEntry != listening->credentialEntry) {
      if (connection->credentialEntry != nullptr) cacheRelease(connection->credentialEntry);
      ++listening->credentialEntry->references;
      connection->credentialEntry = listening->credentialEntry;
    }
  }
  // The accepted connection's policy follows the listening one at every step.
  TlsPolicy* copy = copyPolicy(listening->policy);
  // The copy is made before the old policy is destroyed, so running out of memory leaves the
  // connection with a valid one.
  if (copy == nullptr)
    return reportConnectionMessage(connection, kMsgUnclassified, TLS_OUT_OF_MEMORY);
  destroyPolicy(connection->policy);
  connection->policy = copy;
  return TLS_OK;
}

namespace {

TlsStatus serverRead(TlsConnection* connection, TlsReadCallback read, void* reference) {
  RecordBuffer& input = connection->input;
  // Asks for as much as the free space holds; one read may bring several messages or part of one.
  TlsStatus status = recordBufferFill(input, input.capacity - input.used, read, reference);
  if (status == TLS_PEER_CLOSED_TRANSPORT)
    return reportConnectionMessage(connection, kMsgTerminated, status);
  if (status != TLS_OK)
    return reportConnectionMessage(connection, kMsgNetwork, status, insertInteger(status));
  return TLS_OK;
}

TlsStatus checkClientCertificate(TlsConnection* connection) {
  PCCERT_CONTEXT peer = nullptr;
  ce::SECURITY_STATUS query = provider().QueryContextAttributesW(
      &connection->context, ce::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  // Having no client certificate is no error here; serverHandshakeStep decides later whether the
  // policy requires one.
  if (query != ce::SEC_E_OK && query != ce::SEC_E_NO_CREDENTIALS)
    return mapSecurityStatus(connection, query);
  if (peer == nullptr) return TLS_OK;
  TlsStatus status = validatePeerCertificate(connection, peer);
  if (status == TLS_OK) connection->certificateVerified = 1;
  crypt().CertFreeCertificateContext(peer);
  return status;
}

}  // namespace

// TLS_OK means the handshake is unfinished and the caller should call again when data arrives;
// TLS_SERVER_HANDSHAKE_COMPLETE means it is done.
TlsStatus serverHandshakeStep(TlsConnection* listening, TlsConnection* connection,
                              TlsReadCallback read, TlsWriteCallback write, void* reference) {
  connection->serverSide = 1;
  if (TlsStatus status = serverCredentials(listening, connection); status != TLS_OK) return status;
  bool readThisStep = false;
  // Bytes left over from an earlier step are tried before the transport is read.
  if (connection->input.used == 0) {
    if (TlsStatus status = serverRead(connection, read, reference); status != TLS_OK) return status;
    readThisStep = true;
  }
  bool clientChecked = false;
  for (;;) {
    RecordBuffer& input = connection->input;
    uint32_t heldBefore = input.used;
    // The empty second buffer is where Schannel reports input it did not use, by turning it into
    // SECBUFFER_EXTRA.
    ce::SecBuffer in[2] = {{heldBefore, ce::SECBUFFER_TOKEN, input.data},
                           {0, ce::SECBUFFER_EMPTY, nullptr}};
    ce::SecBufferDesc inDesc{ce::SECBUFFER_VERSION, 2, in};
    ce::SecBuffer out{connection->output.capacity, ce::SECBUFFER_TOKEN, connection->output.data};
    ce::SecBufferDesc outDesc{ce::SECBUFFER_VERSION, 1, &out};
    ce::ULONG flags = ce::ASC_REQ_STREAM |
                      (connection->policy->requireClientCertificate ? ce::ASC_REQ_MUTUAL_AUTH : 0);
    ce::SECURITY_STATUS result = provider().AcceptSecurityContext(
        &connection->credentialEntry->credentials,
        connection->contextEstablished ? &connection->context : nullptr,
        heldBefore > 0 ? &inDesc : nullptr, flags, 0, &connection->context, &outDesc,
        &connection->contextAttributes, &connection->contextExpiry);
    if (result == ce::SEC_E_INCOMPLETE_MESSAGE) {
      // A step reads at most once; the caller calls again when data is there.
      if (readThisStep) return TLS_OK;
      if (TlsStatus status = serverRead(connection, read, reference); status != TLS_OK)
        return status;
      readThisStep = true;
      continue;
    }
    // Failures are negative; the SEC_I codes tested below are positive and mean progress.
    if (result < 0) return mapSecurityStatus(connection, result);
    connection->contextEstablished = 1;
    uint32_t extra = in[1].BufferType == ce::SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    // With 300 bytes held and 80 extra, 220 are consumed and 80 stay for the next round. The min
    // keeps the unsigned subtraction from wrapping.
    if (heldBefore > 0) recordBufferConsume(input, heldBefore - std::min(extra, heldBefore));
    // Sent before the result is examined, so the last flight also reaches the client. The provider
    // has replaced the capacity in cbBuffer with the length it produced.
    if (out.cbBuffer > 0) {
      TlsStatus written = write(out.pvBuffer, out.cbBuffer, reference);
      if (written == TLS_PEER_CLOSED_TRANSPORT)
        return reportConnectionMessage(connection, kMsgTerminated, written);
      if (written != TLS_OK)
        return reportConnectionMessage(connection, kMsgNetwork, written, insertInteger(written));
    }
    if (result == ce::SEC_I_INCOMPLETE_CREDENTIALS) continue;
    if (result == ce::SEC_I_CONTINUE_NEEDED) {
      if (input.used == 0) return TLS_OK;  // wait for the client's next flight
      continue;
    }
    // clientChecked prevents a second check within this call, certificateVerified one in later
    // calls.
    if (!clientChecked && connection->certificateVerified == 0) {
      clientChecked = true;
      if (TlsStatus status = checkClientCertificate(connection); status != TLS_OK) return status;
    }
    if (result == ce::SEC_I_COMPLETE_AND_CONTINUE) continue;
    // Catches a client that sent no certificate although the policy demands one.
    if (connection->policy->requireClientCertificate && connection->certificateVerified == 0)
      return TLS_FAILED;
    if (TlsStatus status = queryStreamSizes(connection); status != TLS_OK) return status;
    connection->peerAccepted = true;
    clearConnectionMessage(connection);
    return TLS_SERVER_HANDSHAKE_COMPLETE;
  }
}

// Sends the provider's opening message and does not read; the handshake itself goes on elsewhere.
TlsStatus serverRenegotiate(TlsConnection* listening, TlsConnection* connection, TlsReadCallback,
                            TlsWriteCallback write, void* reference) {
  ce::SecBuffer in[2] = {{connection->input.used, ce::SECBUFFER_TOKEN, connection->input.data},
                         {0, ce::SECBUFFER_EMPTY, nullptr}};
  ce::SecBufferDesc inDesc{ce::SECBUFFER_VERSION, 2, in};
  // ASC_REQ_ALLOCATE_MEMORY makes the provider supply this buffer, which is why it starts empty
  // and must go back through FreeContextBuffer, even when the write failed.
  ce::SecBuffer out{0, ce::SECBUFFER_TOKEN, nullptr};
  ce::SecBufferDesc outDesc{ce::SECBUFFER_VERSION, 1, &out};
  ce::ULONG attributes = 0;
  ce::CredHandle* credentials =
      listening->credentialEntry != nullptr ? &listening->credentialEntry->credentials : nullptr;
  ce::SECURITY_STATUS result = provider().AcceptSecurityContext(
      credentials, &connection->context, &inDesc, ce::ASC_REQ_STREAM | ce::ASC_REQ_ALLOCATE_MEMORY,
      0, &connection->context, &outDesc, &attributes, nullptr);
  if (result < 0 && result != ce::SEC_E_INCOMPLETE_MESSAGE) return TLS_FAILED;
  TlsStatus status = TLS_OK;
  if (out.pvBuffer != nullptr && out.cbBuffer > 0) {
    TlsStatus written = write(out.pvBuffer, out.cbBuffer, reference);
    if (written == TLS_PEER_CLOSED_TRANSPORT)
      status = reportConnectionMessage(connection, kMsgTerminated, written);
    else if (written != TLS_OK)
      status = reportConnectionMessage(connection, kMsgNetwork, written, insertInteger(written));
  }
  if (out.pvBuffer != nullptr) provider().FreeContextBuffer(out.pvBuffer);
  return status;
}

}  // namespace seclink
