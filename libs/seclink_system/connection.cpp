// The client connection engine: the handshake loop over the security
// provider and the caller's transport, records in and out, the orderly
// close, and the measurement of the cipher strengths on offer.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace seclink {

namespace {

// A row with both class flags false is known but not allowed: suiteAllowed refuses it under any
// class, though its key length and overhead can still be looked up.
struct SuiteRow {
  uint32_t suite;
  uint32_t keyBits;
  // For 0xC02F this is 5 bytes of header, 8 of explicit nonce and 16 of tag, 29 in all. A TLS 1.3
  // suite has no explicit nonce but adds one byte of inner content type: 5 + 1 + 16 = 22.
  uint32_t overhead;  // header, explicit nonce, tag and padding of one record
  bool strongClass;   // allowed by cipher class 1
  bool fastClass;     // allowed by cipher class 2
};

// The suites the layer knows: the old ones of the device's provider and the
// AEAD suites this provider negotiates.
constexpr SuiteRow kSuites[] = {
    {3, 40, 33, false, false},
    {6, 40, 33, false, false},
    {8, 40, 33, false, false},
    {20, 40, 33, false, false},
    {9, 56, 33, false, false},
    {21, 56, 33, false, false},
    {4, 128, 21, false, true},
    {5, 128, 25, false, true},
    {10, 128, 33, true, false},
    {22, 128, 33, false, false},
    {0x1301, 128, 22, false, true},  // TLS_AES_128_GCM_SHA256
    {0x1302, 256, 22, true, false},  // TLS_AES_256_GCM_SHA384
    {0x1303, 256, 22, false, true},  // TLS_CHACHA20_POLY1305_SHA256
    {0xC02B, 128, 29, false, true},  // ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    {0xC02F, 128, 29, false, true},  // ECDHE_RSA_WITH_AES_128_GCM_SHA256
    {0xC02C, 256, 29, true, false},  // ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    {0xC030, 256, 29, true, false},  // ECDHE_RSA_WITH_AES_256_GCM_SHA384
    {0xCCA8, 256, 21, false, true},  // ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
    {0xCCA9, 256, 21, false, true},  // ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    {0x009C, 128, 29, false, true},  // RSA_WITH_AES_128_GCM_SHA256
    {0x009D, 256, 29, true, false},  // RSA_WITH_AES_256_GCM_SHA384
    // CBC suites, offered only when the device's legacy setting allows TLS 1.0 and 1.1.
    {0xC009, 128, 57, false, true},  // ECDHE_ECDSA_WITH_AES_128_CBC_SHA
    {0xC013, 128, 57, false, true},  // ECDHE_RSA_WITH_AES_128_CBC_SHA
    {0xC00A, 256, 57, true, false},  // ECDHE_ECDSA_WITH_AES_256_CBC_SHA
    {0xC014, 256, 57, true, false},  // ECDHE_RSA_WITH_AES_256_CBC_SHA
};

const SuiteRow* suiteRow(uint32_t suite) {
  for (const SuiteRow& row : kSuites) {
    if (row.suite == suite) return &row;
  }
  return nullptr;
}

// A class other than the two named ones accepts a suite that either of them accepts. 0xC030 passes
// as strong and fails as fast, suite 22 fails everywhere, and a suite missing from the table is
// refused.
bool suiteAllowed(uint32_t suite, uint32_t cipherClass) {
  const SuiteRow* row = suiteRow(suite);
  if (row == nullptr) return false;
  if (cipherClass == TLS_CIPHERS_STRONG) return row->strongClass;
  if (cipherClass == TLS_CIPHERS_FAST) return row->fastClass;
  return row->strongClass || row->fastClass;
}

// Reads two bytes without a length check, so callers must have checked that both are there. The
// bytes C0 2F give 0xC02F.
uint32_t readBigEndian16(const BYTE* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }

// A transport closed by the peer gets its own message without a number; any other failure carries
// its status as the insert.
TlsStatus reportWriteFailure(TlsConnection* connection, TlsStatus status) {
  if (status == TLS_PEER_CLOSED_TRANSPORT)
    return reportConnectionMessage(connection, kMsgTerminated, status);
  return reportConnectionMessage(connection, kMsgNetwork, status, insertInteger(status));
}

// Reads what the server sent next; a transport with nothing yet is asked
// again after `wait`'s pause.
TlsStatus handshakeRead(TlsConnection* connection, TlsReadCallback read, void* reference,
                        TransportWait& wait) {
  RecordBuffer& input = connection->input;
  // A read may succeed without bringing any bytes. Comparing the fill level before and after tells
  // `wait` whether there was progress.
  uint32_t heldBefore = input.used;
  TlsStatus status = recordBufferFill(input, input.capacity - input.used, read, reference);
  if (status == TLS_OK) wait.after(input.used > heldBefore);
  if (status == TLS_PEER_CLOSED_TRANSPORT) {
    const TlsPolicy* policy = connection->policy;
    // What a closed transport means depends on how far the server got. After a handshake record
    // from it, the session was cut off. Before one, the close is taken as a refusal of the offer:
    // of the ciphers if a cipher class was set and the mask is not just 1, otherwise of the
    // protocols.
    if (connection->serverHandshakeSeen)
      return reportConnectionMessage(connection, kMsgTerminated, status);
    if (policy->cipherClass != 0 && policy->protocolMask != 1) {
      return reportConnectionMessage(connection, kMsgCiphersRefused, status,
                                     insertText(offeredCipherSuitesText(policy->cipherClass)));
    }
    return reportConnectionMessage(connection, kMsgProtocolRefused, status,
                                   insertText(offeredProtocolsText(policy->protocolMask)));
  }
  if (status != TLS_OK) {
    // recordBufferFill gives this status when the input buffer is full, before it calls the
    // transport, so it is not reported as a network failure.
    if (status == TLS_BUFFER_OVERRUN)
      return reportConnectionMessage(connection, kMsgUnclassified, status);
    return reportConnectionMessage(connection, kMsgNetwork, status, insertInteger(status));
  }
  // Runs after each read until the hello is decided, because its record may arrive in several
  // pieces.
  if (!connection->serverHelloDecided) peekServerHello(connection);
  return TLS_OK;
}

// A chain the provider refused (other than for its issuer): where the
// layer's own judgement finds the fault, its message names the certificate
// and the reason (an extension that does not decode, a path length, basic
// constraints or critical extension that the chain breaks). Otherwise the
// provider's reason stands.
TlsStatus providerRefusal(TlsConnection* connection, ce::SECURITY_STATUS result) {
  if (result != ce::SEC_E_CERT_UNKNOWN) return mapSecurityStatus(connection, result);
  PCCERT_CONTEXT peer = nullptr;
  // Starts as OK, so that a failed query or an absent peer certificate falls through to the
  // provider's own reason at the end.
  ChainJudgement judgement{TLS_OK, false};
  if (provider().QueryContextAttributesW(&connection->context, ce::SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                         &peer) == ce::SEC_E_OK &&
      peer != nullptr) {
    judgement = judgePeerCertificate(connection, peer);
    crypt().CertFreeCertificateContext(peer);
  }
  // The layer's judgement can replace the reason but not the refusal: if it finds no fault, or
  // none it can name, the provider's status is still mapped and returned.
  if (judgement.status != TLS_OK && judgement.specific) return judgement.status;
  return mapSecurityStatus(connection, result);
}

// Hands the provider a path the layer chose for the peer: for its verdict
// alone, or (with ISC_REQ_MANUAL_CRED_VALIDATION, `output` taking its last
// token) to complete a handshake it kept after refusing the chain it built.
ce::SECURITY_STATUS handPathToProvider(TlsConnection* connection, PCCERT_CONTEXT* chain,
                                       uint32_t length, ce::ULONG flags,
                                       ce::SecBufferDesc* output) {
  // Without a context handle there is no handshake for the path to belong to.
  if (connection->context.dwLower == 0) return ce::SEC_E_INVALID_HANDLE;
  // The buffer carries the array of certificate pointers, not the encodings, so its size is the
  // number of certificates times the size of a pointer. The array must stay alive for the call.
  ce::SecBuffer path{static_cast<ce::ULONG>(length * sizeof(PCCERT_CONTEXT)),
                     ce::SECBUFFER_CERTIFICATE_PATH, chain};
  ce::SecBufferDesc input{ce::SECBUFFER_VERSION, 1, &path};
  ce::CredHandle* credentials =
      connection->credentialEntry != nullptr ? &connection->credentialEntry->credentials : nullptr;
  // The context call has to match the side that made the context. `flags` reaches the client call
  // only.
  if (connection->serverSide) {
    ce::ULONG attributes = 0;
    return provider().AcceptSecurityContext(credentials, &connection->context, &input,
                                            ce::ASC_REQ_STREAM, 0, &connection->context, output,
                                            &attributes, nullptr);
  }
  return provider().InitializeSecurityContextW(
      credentials, &connection->context, nullptr, ce::ISC_REQ_STREAM | flags, 0, 0, &input, 0,
      &connection->context, output, &connection->contextAttributes, &connection->contextExpiry);
}

}  // namespace

// certificateCheckAfterHandshake passes this to judgePeerCertificate as the judge of a candidate
// path. It asks for a verdict and gives no output buffer, so no handshake token comes of it. A
// refusal goes through mapSecurityStatus, which also records a message.
TlsStatus providerJudgesPath(TlsConnection* connection, PCCERT_CONTEXT* chain, uint32_t length) {
  ce::SECURITY_STATUS verdict = handPathToProvider(connection, chain, length, 0, nullptr);
  if (verdict == ce::SEC_E_OK) return TLS_OK;
  return mapSecurityStatus(connection, verdict);
}

// An unknown suite gives 0, which rangeOfClientHello uses to skip suites it cannot rate.
uint32_t keyBitsOfSuite(uint32_t suite) {
  const SuiteRow* row = suiteRow(suite);
  return row != nullptr ? row->keyBits : 0;
}

// An unknown suite gets 33, the figure of the table's 40-bit and 56-bit rows, rather than 0, so a
// caller still reckons with some overhead.
uint32_t recordOverheadOfSuite(uint32_t suite) {
  const SuiteRow* row = suiteRow(suite);
  return row != nullptr ? row->overhead : 33;
}

// --- record buffers ---------------------------------------------------------

TlsStatus recordBufferFill(RecordBuffer& buffer, uint32_t wanted, TlsReadCallback read,
                           void* reference) {
  // New bytes are appended after those already held. The request is cut to the free space, and the
  // count the callback reports is capped again afterwards, so `used` cannot pass the capacity even
  // if the callback overstates it. A successful read of 0 bytes is still TLS_OK, and a failed read
  // adds nothing.
  uint32_t space = buffer.capacity - buffer.used;
  if (space == 0) return TLS_BUFFER_OVERRUN;
  if (wanted > space) wanted = space;
  uint32_t got = 0;
  TlsStatus status = read(buffer.data + buffer.used, wanted, &got, reference);
  if (status != TLS_OK) return status;
  buffer.used += std::min(got, wanted);
  return TLS_OK;
}

// Drops n bytes from the front and slides the rest down: with 10 held and 4 consumed, 6 bytes move
// to the start. The ranges can overlap, hence memmove. Asking for more than is held changes
// nothing and fails.
TlsStatus recordBufferConsume(RecordBuffer& buffer, uint32_t n) {
  if (n > buffer.used) return TLS_BUFFER_OVERRUN;
  std::memmove(buffer.data, buffer.data + n, buffer.used - n);
  buffer.used -= n;
  return TLS_OK;
}

// The buffer is emptied even when the write fails, so those bytes are not sent again by a later
// flush. An empty buffer succeeds without calling the transport.
TlsStatus recordBufferFlush(RecordBuffer& buffer, TlsWriteCallback write, void* reference) {
  TlsStatus status =
      buffer.used > 0 ? write(buffer.data, buffer.used, reference) : TlsStatus{TLS_OK};
  buffer.used = 0;
  return status;
}

// Flushes only when the buffer is full and bytes still remain, so the tail stays behind until the
// caller flushes. With a capacity of 10 and 8 held, writing 5 copies 2, sends 10 and leaves 3 in
// the buffer.
TlsStatus recordBufferWrite(RecordBuffer& buffer, const BYTE* bytes, uint32_t length,
                            TlsWriteCallback write, void* reference) {
  while (length > 0) {
    uint32_t space = buffer.capacity - buffer.used;
    uint32_t n = std::min(space, length);
    std::memcpy(buffer.data + buffer.used, bytes, n);
    buffer.used += n;
    bytes += n;
    length -= n;
    if (length > 0) {
      if (TlsStatus status = recordBufferFlush(buffer, write, reference); status != TLS_OK)
        return status;
    }
  }
  return TLS_OK;
}

// --- connections --------------------------------------------------------------

TlsStatus createConnection(TlsConnection** out) {
  *out = nullptr;
  auto* connection = new (std::nothrow) TlsConnection();
  if (connection == nullptr) return TLS_OUT_OF_MEMORY;
  connection->input.data = static_cast<BYTE*>(std::malloc(kBufferSize));
  connection->output.data = static_cast<BYTE*>(std::malloc(kBufferSize));
  connection->sendBuffer = static_cast<BYTE*>(std::malloc(kBufferSize));
  connection->input.capacity = connection->output.capacity = kBufferSize;
  // The tests stop at the first failure, so errorRecordInit does not run when a buffer is missing.
  // destroyConnection copes with such a half-built connection: free accepts null, and the error
  // record is cleared only if its lock exists.
  if (connection->input.data == nullptr || connection->output.data == nullptr ||
      connection->sendBuffer == nullptr || !errorRecordInit(connection->errorRecord)) {
    destroyConnection(&connection);
    return TLS_OUT_OF_MEMORY;
  }
  *out = connection;
  return TLS_OK;
}

// Releases what the connection holds, its policy included, and sets the caller's pointer to null,
// so a second call does nothing.
void destroyConnection(TlsConnection** handle) {
  TlsConnection* connection = *handle;
  if (connection == nullptr) return;
  // The context is deleted only if it was marked as established, has a handle and the provider is
  // still there to take the call. This comes before the release of the credential entry it was
  // used with.
  if (connection->contextEstablished && state().provider != nullptr &&
      connection->context.dwLower != 0) {
    provider().DeleteSecurityContext(&connection->context);
  }
  if (connection->credentialEntry != nullptr) cacheRelease(connection->credentialEntry);
  destroyPolicy(connection->policy);
  std::free(connection->input.data);
  std::free(connection->output.data);
  std::free(connection->sendBuffer);
  if (connection->errorRecord.lock != nullptr) errorRecordClear(connection->errorRecord);
  delete connection;
  *handle = nullptr;
}

// Reads the server's first record from the input buffer without consuming it, so the provider
// still receives the same bytes. It notes the suite and the protocol, which clientHandshake checks
// against the policy at the end and mapSecurityStatus uses to choose its message. Once
// serverHelloDecided is set, handshakeRead does not call it again.
void peekServerHello(TlsConnection* connection) {
  const BYTE* bytes = connection->input.data;
  uint32_t held = connection->input.used;
  // Five bytes of record header and one of handshake type are the least that shows what the record
  // is.
  if (held < 6) return;
  // Type 22 is a handshake record and handshake type 2 is a ServerHello. Anything else, such as an
  // alert, settles the question with no suite or protocol noted.
  if (bytes[0] != 22 || bytes[5] != 2) {
    connection->serverHandshakeSeen = connection->serverHandshakeSeen || bytes[0] == 22;
    connection->serverHelloDecided = true;
    return;
  }
  connection->serverHandshakeSeen = true;
  uint32_t recordLength = readBigEndian16(bytes + 3);
  if (held < 5 + recordLength) return;  // undecided until the whole record is here
  connection->serverHelloDecided = true;
  // Every offset below is checked against the record's end.
  const BYTE* end = bytes + 5 + recordLength;
  const BYTE* cursor = bytes + 9;  // after the record and handshake headers
  // The least needed next is the version, the 32 random bytes and the session id length. The
  // difference is signed, so a record too short even for its handshake header gives a negative
  // number and stops here as well.
  if (end - cursor < 2 + 32 + 1) return;
  uint32_t version = readBigEndian16(cursor);
  cursor += 2 + 32;
  uint32_t sessionIdLength = *cursor++;
  // The 3 extra bytes are the suite and the compression method, which are read right after the
  // session id without another check.
  if (sessionIdLength > 32 || end - cursor < static_cast<std::ptrdiff_t>(sessionIdLength + 3))
    return;
  cursor += sessionIdLength;
  uint32_t suite = readBigEndian16(cursor);
  cursor += 3;  // suite and compression method
  // A hello may end after the compression method, in which case the version field read above
  // stands.
  if (end - cursor >= 2) {
    uint32_t extensionsLength = readBigEndian16(cursor);
    cursor += 2;
    // The declared length is cut to the end of the record, so the loop cannot run beyond it. An
    // extension that claims more than is left ends the loop.
    const BYTE* extensionsEnd = cursor + std::min<std::ptrdiff_t>(extensionsLength, end - cursor);
    while (extensionsEnd - cursor >= 4) {
      uint32_t type = readBigEndian16(cursor);
      uint32_t length = readBigEndian16(cursor + 2);
      cursor += 4;
      if (extensionsEnd - cursor < static_cast<std::ptrdiff_t>(length)) break;
      // A TLS 1.3 server writes 0x0303 in the old version field and puts 0x0304 in this extension,
      // so the extension's value takes precedence.
      if (type == 43 && length == 2) version = readBigEndian16(cursor);  // supported_versions
      cursor += length;
    }
  }
  connection->negotiatedSuite = suite;
  // The values are bits that can be tested against the policy's protocolMask: 1 for SSL 3.0 and 2
  // for TLS 1.0 to 1.3. Any other version leaves the field as it was.
  if (version == 0x0300)
    connection->serverProtocol = 1;
  else if (version >= 0x0301 && version <= 0x0304)
    connection->serverProtocol = 2;
}

// Lowers the largest message if header, message and trailer together would not fit the send
// buffer, where sendRecord lays them side by side. With a header of 13 and a trailer of 16, the
// limit would become kBufferSize minus 29.
TlsStatus queryStreamSizes(TlsConnection* connection) {
  ce::SecPkgContext_StreamSizes sizes{};
  if (provider().QueryContextAttributesW(&connection->context, ce::SECPKG_ATTR_STREAM_SIZES,
                                         &sizes) != ce::SEC_E_OK) {
    return TLS_FAILED;
  }
  if (sizes.cbHeader + sizes.cbTrailer + sizes.cbMaximumMessage > kBufferSize) {
    sizes.cbMaximumMessage = kBufferSize - sizes.cbHeader - sizes.cbTrailer;
  }
  connection->streamSizes = sizes;
  return TLS_OK;
}

// Tries the chain kept with the credentials first and falls back to a full judgement if there is
// none, it differs from what the server sent, or it no longer passes. `accepted` receives the path
// that passed, and `specific` tells whether the layer's own reason should stand. Both may be null.
TlsStatus certificateCheckAfterHandshake(TlsConnection* connection, PeerPath* accepted,
                                         bool* specific) {
  PCCERT_CONTEXT peer = nullptr;
  ce::SECURITY_STATUS query = provider().QueryContextAttributesW(
      &connection->context, ce::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  // No credentials is tolerated as a result as long as the query delivered a certificate; without
  // one there is nothing to judge.
  if ((query != ce::SEC_E_OK && query != ce::SEC_E_NO_CREDENTIALS) || peer == nullptr)
    return TLS_FAILED;
  TlsStatus status = TLS_FAILED;
  PCCERT_CONTEXT cached[kMaxChain] = {};
  uint32_t cachedLength = 0;
  PCCERT_CONTEXT first =
      connection->credentialEntry != nullptr
          ? cacheFirstCertificate(connection->credentialEntry, cachedLength, cached)
          : nullptr;
  bool usedCache = false;
  const bool keptChain = first != nullptr && chainsEqual(peer, first);
  if (keptChain) {
    status = checkCachedChain(connection, cached, cachedLength);
    usedCache = status == TLS_OK;
    // The path has to be handed over before the loop below releases the cached references.
    if (usedCache && accepted != nullptr) accepted->assign(cached, cachedLength);
  }
  // From here on `first` is only compared with null, since the certificates of the kept chain have
  // been let go.
  for (uint32_t i = 0; i < cachedLength; ++i) crypt().CertFreeCertificateContext(cached[i]);
  if (!usedCache) {
    // The kept entry either belongs to a different chain or has failed its check, so it is removed
    // before the peer is judged afresh.
    if (first != nullptr) cacheRemoveForConnection(connection);
    ChainJudgement judgement = judgePeerCertificate(connection, peer, providerJudgesPath, accepted);
    status = judgement.status;
    // A kept chain that no longer holds is refused by the layer's own
    // judgement of it, whose message names the certificate (the issuer
    // the user no longer trusts), not by the provider's general reason.
    if (specific != nullptr) *specific = judgement.specific || keptChain;
  }
  // clientHandshake reads this flag to avoid a second check when the chain was already judged in
  // the middle of the handshake.
  if (status == TLS_OK) connection->certificateVerified = 1;
  crypt().CertFreeCertificateContext(peer);
  return status;
}

// Each pass of the loop gives the provider the bytes held, drops those it used, sends the token it
// produced and reads more if it needs them. Failures inside the loop set `status` and break rather
// than return, so that they reach the common cleanup at the end. Only a failure to get credentials
// returns earlier.
TlsStatus clientHandshake(TlsConnection* connection, TlsReadCallback read, TlsWriteCallback write,
                          void* reference) {
  connection->serverSide = 0;
  if (TlsStatus status = clientCredentials(connection); status != TLS_OK) return status;
  TlsStatus status = TLS_OK;
  bool complete = false;
  // A path the layer found after the provider refused the chain it built
  // for its issuer, handed back to the provider on the next call.
  PeerPath handBack;
  bool handingBack = false;
  TransportWait wait;
  while (!complete) {
    RecordBuffer& input = connection->input;
    // A pass that hands a path back offers no network bytes. Any that are held stay in the buffer
    // for the next pass.
    uint32_t heldBefore = handingBack ? 0 : input.used;
    // The second buffer starts out empty so that the provider can mark it as extra and give the
    // number of bytes at the end of the input that it did not use.
    ce::SecBuffer in[2] = {{heldBefore, ce::SECBUFFER_TOKEN, input.data},
                           {0, ce::SECBUFFER_EMPTY, nullptr}};
    ce::SecBufferDesc inDesc{ce::SECBUFFER_VERSION, 2, in};
    // Tokens come either in memory the provider allocates, which must be given back with
    // FreeContextBuffer, or in the connection's own output buffer. The flag, the buffer and the
    // later release must all follow the same choice.
    bool allocate = state().allocateHandshakeTokens;
    ce::SecBuffer out{allocate ? 0 : connection->output.capacity, ce::SECBUFFER_TOKEN,
                      allocate ? nullptr : connection->output.data};
    ce::SecBufferDesc outDesc{ce::SECBUFFER_VERSION, 1, &out};
    ce::ULONG flags = ce::ISC_REQ_STREAM | (allocate ? ce::ISC_REQ_ALLOCATE_MEMORY : 0);
    ce::SECURITY_STATUS result;
    if (handingBack) {
      handingBack = false;
      result = handPathToProvider(connection, handBack.certificates, handBack.length,
                                  flags | ce::ISC_REQ_MANUAL_CRED_VALIDATION, &outDesc);
    } else {
      // The first call passes a null context and usually no input, which makes the provider start
      // a handshake. Later calls continue the context it returned.
      result = provider().InitializeSecurityContextW(
          &connection->credentialEntry->credentials,
          connection->contextEstablished ? &connection->context : nullptr, nullptr, flags, 0, 0,
          heldBefore > 0 ? &inDesc : nullptr, 0, &connection->context, &outDesc,
          &connection->contextAttributes, &connection->contextExpiry);
    }
    // The record is not complete yet. The input is left as it is, and the next read appends to it.
    if (result == ce::SEC_E_INCOMPLETE_MESSAGE) {
      // A handle may exist by now without having been marked. If it were not marked, the next pass
      // would start a new context, and destroyConnection would not delete this one.
      if (connection->context.dwLower != 0) connection->contextEstablished = 1;
      status = handshakeRead(connection, read, reference, wait);
      if (status != TLS_OK) break;
      continue;
    }
    // Only a refusal that is the provider's own verdict on the chain is
    // judged again; anything else (an alert the peer sent) ends the
    // handshake with its own status.
    bool chainVerdict = (connection->contextAttributes & ce::ISC_RET_MANUAL_CRED_VALIDATION) != 0;
    // An empty handBack means that no path has been handed back yet. A second untrusted root after
    // a hand-back therefore goes to the general refusal below and ends the loop.
    if (result == ce::SEC_E_UNTRUSTED_ROOT && chainVerdict && handBack.length == 0) {
      // The provider follows the first issuer the server sent and does not
      // go back: the layer's bounded search may find another order of what
      // was sent, which the provider judges as a whole. A chain with no
      // such path keeps its reason (the last path that reached a trusted
      // root) or the provider's.
      uint32_t extra = in[1].BufferType == ce::SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
      // The refused input is consumed before the path goes back, so it is not offered twice. With
      // 100 bytes held and 20 extra, 80 are dropped and the last 20 stay.
      recordBufferConsume(input, heldBefore - std::min(extra, heldBefore));
      bool specific = false;
      status = certificateCheckAfterHandshake(connection, &handBack, &specific);
      if (status == TLS_OK && handBack.length > 0) {
        handingBack = true;
        continue;
      }
      // A passing status without a path to hand back cannot complete the handshake, so the
      // provider's refusal is reported. It is also reported when the layer has no specific reason
      // of its own.
      if (status == TLS_OK || !specific) status = mapSecurityStatus(connection, result);
      break;
    }
    // Errors are negative, while informational results such as "continue needed" are positive and
    // go on below.
    if (result < 0) {
      status = chainVerdict ? providerRefusal(connection, result)
                            : mapSecurityStatus(connection, result);
      break;
    }
    if (result == ce::SEC_I_CONTEXT_EXPIRED) {
      // The server closed the session before it was up.
      status = reportConnectionMessage(connection, kMsgTerminated, TLS_FAILED);
      break;
    }
    connection->contextEstablished = 1;
    uint32_t extra = in[1].BufferType == ce::SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    // Extra bytes already belong to later records, so they are kept for the next pass. The minimum
    // keeps the subtraction from wrapping.
    if (heldBefore > 0) recordBufferConsume(input, heldBefore - std::min(extra, heldBefore));
    if (out.cbBuffer > 0 && out.pvBuffer != nullptr) {
      TlsStatus written = write(out.pvBuffer, out.cbBuffer, reference);
      // The token is released before the result of the write is examined, so a failed write does
      // not leak it.
      if (allocate) provider().FreeContextBuffer(out.pvBuffer);
      if (written != TLS_OK) {
        status = reportWriteFailure(connection, written);
        break;
      }
    }
    // The server asked for a client certificate that the credentials do not supply. Calling again
    // at once, without a read, lets the provider go on without one.
    if (result == ce::SEC_I_INCOMPLETE_CREDENTIALS) continue;
    if (result == ce::SEC_I_CONTINUE_NEEDED || result == ce::SEC_I_COMPLETE_AND_CONTINUE) {
      // If this pass had input, the loop goes round first so that leftover bytes are offered
      // before the transport is asked. It reads only when the provider had nothing to work on.
      if (heldBefore == 0) {
        status = handshakeRead(connection, read, reference, wait);
        if (status != TLS_OK) break;
      }
      continue;
    }
    complete = true;
  }
  // The layer's own check runs on a handshake the provider completed (once:
  // a chain the provider refused for its issuer was judged above).
  if (status == TLS_OK && connection->certificateVerified == 0)
    status = certificateCheckAfterHandshake(connection);
  if (status == TLS_OK) {
    const TlsPolicy* policy = connection->policy;
    // The provider's success is not enough. The suite and protocol noted from the ServerHello must
    // also fit the policy, so a suite outside the table fails here even though the handshake
    // completed.
    if (!suiteAllowed(connection->negotiatedSuite, policy->cipherClass) ||
        (policy->protocolMask & connection->serverProtocol) == 0 ||
        connection->certificateVerified == 0) {
      status = TLS_FAILED;
    } else {
      status = queryStreamSizes(connection);
    }
  }
  if (status != TLS_OK) {
    // Runs for any failure in the loop or in the checks after it, so a failed handshake does not
    // leave the connection's cache entry in use.
    cacheRemoveForConnection(connection);
    // A failure never leaves the success text in slot 49.
    if (connection->errorRecord.messageId == 0)
      reportConnectionMessage(connection, kMsgUnclassified, status, insertInteger(status));
    return status;
  }
  // Set last, after the checks have passed, because sendRecord and receiveRecord refuse to work
  // until it is true.
  connection->peerAccepted = true;
  clearConnectionMessage(connection);
  return TLS_OK;
}

// Builds one record in place. The source writes its plaintext behind the space left for the
// header, the provider encrypts it there and fills in header and trailer, and the result goes out.
// At most cbMaximumMessage bytes are taken per call, so longer data needs several calls.
TlsStatus sendRecord(TlsConnection* connection, TlsSendSourceCallback source,
                     TlsWriteCallback write, void* reference) {
  if (!connection->peerAccepted) return TLS_FAILED;  // nothing goes to a refused peer
  const ce::SecPkgContext_StreamSizes& sizes = connection->streamSizes;
  BYTE* buffer = connection->sendBuffer;
  uint32_t produced = 0;
  TlsStatus status = source(buffer + sizes.cbHeader, sizes.cbMaximumMessage, &produced, reference);
  if (status != TLS_OK)
    return reportConnectionMessage(connection, kMsgUnclassified, status, insertInteger(status));
  // The trailer's position is worked out from this count, so a source that overstates it must not
  // push the trailer past the buffer.
  produced = std::min(produced, sizes.cbMaximumMessage);
  ce::SecBuffer buffers[4] = {
      {sizes.cbHeader, ce::SECBUFFER_STREAM_HEADER, buffer},
      {produced, ce::SECBUFFER_DATA, buffer + sizes.cbHeader},
      {sizes.cbTrailer, ce::SECBUFFER_STREAM_TRAILER, buffer + sizes.cbHeader + produced},
      {0, ce::SECBUFFER_EMPTY, nullptr},
  };
  ce::SecBufferDesc desc{ce::SECBUFFER_VERSION, 4, buffers};
  ce::SECURITY_STATUS result = provider().EncryptMessage(&connection->context, 0, &desc, 0);
  if (result != ce::SEC_E_OK) return mapSecurityStatus(connection, result);
  auto* start = static_cast<BYTE*>(buffers[0].pvBuffer);
  // The provider updates the sizes while sealing, so the three parts need not touch any more. A
  // header of 13, data of 100 and a trailer of 16 that still adjoin go out as a single write of
  // 129 bytes.
  bool contiguous = buffers[1].pvBuffer == start + buffers[0].cbBuffer &&
                    buffers[2].pvBuffer == start + buffers[0].cbBuffer + buffers[1].cbBuffer;
  uint32_t recordBytes = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
  // The direct write also needs an empty output buffer, or it would overtake bytes already waiting
  // there.
  if (contiguous && connection->output.used == 0) {
    // The record already lies whole in the send buffer: one write, no copy.
    // (Nothing to send for an empty message: the provider seals no empty record.)
    if (recordBytes > 0) status = write(start, recordBytes, reference);
  } else {
    // Otherwise the parts are gathered in order through the output buffer and then flushed. The
    // first failed write stops the loop and skips the flush.
    for (int i = 0; i < 3 && status == TLS_OK; ++i) {
      status = recordBufferWrite(connection->output, static_cast<BYTE*>(buffers[i].pvBuffer),
                                 buffers[i].cbBuffer, write, reference);
    }
    if (status == TLS_OK) status = recordBufferFlush(connection->output, write, reference);
  }
  // Drops what a failed write may have left behind, so that part of an old record is not sent
  // ahead of the next one.
  connection->output.used = 0;
  if (status != TLS_OK) return reportWriteFailure(connection, status);
  return TLS_OK;
}

// Delivers at most one decrypted record and reads from the transport at most once per call. If the
// record is still incomplete after that read, the result is TLS_MORE_DATA, and the bytes stay in
// the buffer for the next call. Bytes of a following record are kept too and are tried first next
// time.
TlsStatus receiveRecord(TlsConnection* connection, TlsReadCallback read,
                        TlsReceiveSinkCallback sink, void* reference) {
  if (!connection->peerAccepted) return TLS_FAILED;  // nor comes from one
  RecordBuffer& input = connection->input;
  bool readDone = false;
  auto readOnce = [&]() -> TlsStatus {
    readDone = true;
    TlsStatus status = recordBufferFill(input, input.capacity - input.used, read, reference);
    if (status == TLS_PEER_CLOSED_TRANSPORT)
      return reportConnectionMessage(connection, kMsgTerminated, status);
    if (status != TLS_OK)
      return reportConnectionMessage(connection, kMsgNetwork, status, insertInteger(status));
    return TLS_OK;
  };
  if (input.used == 0) {
    if (TlsStatus status = readOnce(); status != TLS_OK) return status;
  }
  ce::SecBuffer buffers[4];
  ce::SECURITY_STATUS result;
  for (;;) {
    // The buffers are set up anew on each round, because the provider changes their types and
    // sizes and the input may have grown since.
    buffers[0] = {input.used, ce::SECBUFFER_DATA, input.data};
    buffers[1] = buffers[2] = buffers[3] = {0, ce::SECBUFFER_EMPTY, nullptr};
    ce::SecBufferDesc desc{ce::SECBUFFER_VERSION, 4, buffers};
    result = provider().DecryptMessage(&connection->context, &desc, 0, nullptr);
    if (result != ce::SEC_E_INCOMPLETE_MESSAGE || readDone) break;
    if (TlsStatus status = readOnce(); status != TLS_OK) return status;
  }
  if (result == ce::SEC_I_CONTEXT_EXPIRED) return TLS_PEER_CLOSED_SESSION;
  if (result == ce::SEC_I_RENEGOTIATE) return TLS_RENEGOTIATE;
  if (result == ce::SEC_E_MESSAGE_ALTERED)
    return reportConnectionMessage(connection, kMsgCompromised, TLS_TAMPERED);
  if (result == ce::SEC_E_INCOMPLETE_MESSAGE) return TLS_MORE_DATA;
  if (result != ce::SEC_E_OK) return mapSecurityStatus(connection, result);
  bool delivered = false;
  uint32_t extra = 0;
  // The provider decrypts in place and says by type where the plaintext lies, so the buffers are
  // searched rather than taken by position. The data lies inside the input buffer, which is why
  // the sink must be served before the consume below moves it.
  for (const ce::SecBuffer& buffer : buffers) {
    if (buffer.BufferType == ce::SECBUFFER_DATA && buffer.cbBuffer > 0) {
      delivered = true;
      TlsStatus status = sink(buffer.pvBuffer, buffer.cbBuffer, reference);
      if (status != TLS_OK)
        return reportConnectionMessage(connection, kMsgUnclassified, status, insertInteger(status));
    }
    if (buffer.BufferType == ce::SECBUFFER_EXTRA) extra = buffer.cbBuffer;
  }
  // A record without content still reaches the sink, as one call with null and length 0, so the
  // caller learns that something was processed.
  if (!delivered) {
    TlsStatus status = sink(nullptr, 0, reference);
    if (status != TLS_OK)
      return reportConnectionMessage(connection, kMsgUnclassified, status, insertInteger(status));
  }
  // With 300 bytes held and 80 reported as extra, 220 are dropped and the 80 move to the front.
  recordBufferConsume(input, input.used - std::min(extra, input.used));
  return TLS_OK;
}

// Works in two steps: the control token tells the provider to shut the session down, and a context
// call without input then produces the close message to send. The context itself is not freed
// here; destroyConnection does that.
TlsStatus closeConnection(TlsConnection* connection, TlsWriteCallback write, void* reference) {
  ce::DWORD kind = ce::SCHANNEL_SHUTDOWN;
  ce::SecBuffer control{sizeof kind, ce::SECBUFFER_TOKEN, &kind};
  ce::SecBufferDesc controlDesc{ce::SECBUFFER_VERSION, 1, &control};
  ce::SECURITY_STATUS result = provider().ApplyControlToken(&connection->context, &controlDesc);
  // A provider that has no shutdown support leaves nothing to send, which counts as a clean end.
  if (result == ce::SEC_E_UNSUPPORTED_FUNCTION) return TLS_OK;
  if (result != ce::SEC_E_OK) return TLS_FAILED;
  ce::SecBuffer token{0, ce::SECBUFFER_TOKEN, nullptr};
  ce::SecBufferDesc tokenDesc{ce::SECBUFFER_VERSION, 1, &token};
  ce::ULONG attributes = 0;
  ce::CredHandle* credentials =
      connection->credentialEntry != nullptr ? &connection->credentialEntry->credentials : nullptr;
  // As in handPathToProvider, the call must match the side. Both ask the provider to allocate the
  // token, so it has to be given back after the write.
  if (connection->serverSide) {
    result =
        provider().AcceptSecurityContext(credentials, &connection->context, nullptr,
                                         ce::ASC_REQ_STREAM | ce::ASC_REQ_ALLOCATE_MEMORY, 0,
                                         &connection->context, &tokenDesc, &attributes, nullptr);
  } else {
    result = provider().InitializeSecurityContextW(credentials, &connection->context, nullptr,
                                                   ce::ISC_REQ_STREAM | ce::ISC_REQ_ALLOCATE_MEMORY,
                                                   0, 0, nullptr, 0, &connection->context,
                                                   &tokenDesc, &attributes, nullptr);
  }
  if (result < 0 && result != ce::SEC_I_RENEGOTIATE) return TLS_FAILED;
  TlsStatus written = TLS_OK;
  if (token.pvBuffer != nullptr && token.cbBuffer > 0)
    written = write(token.pvBuffer, token.cbBuffer, reference);
  // The token is released whether or not the write worked, and the outcome of the write is looked
  // at afterwards.
  if (token.pvBuffer != nullptr && provider().FreeContextBuffer(token.pvBuffer) != ce::SEC_E_OK)
    return TLS_FAILED;
  // A close token that did not reach the peer is reported, not hidden.
  if (written != TLS_OK) return reportWriteFailure(connection, written);
  return TLS_OK;
}

// --- cipher strength measurement ------------------------------------------------

namespace {

// The state of a pretend transport: the first bytes the client writes, the strength range found in
// them, and how much of the reply has been handed out. probeWrite and probeRead receive it as
// their reference.
struct Probe {
  BYTE collected[512];
  uint32_t held = 0;
  uint32_t range = 0;
  uint32_t alertSent = 0;
};

// Returns 0 until the whole first record is held, then the smallest key length in the low 16 bits
// and the largest in the high 16. A list with 128-bit and 256-bit suites gives 0x01000080. If no
// suite in it is known, the result is again 0.
uint32_t rangeOfClientHello(const BYTE* bytes, uint32_t held) {
  if (held < 5) return 0;
  uint32_t recordLength = readBigEndian16(bytes + 3);
  // The session id length is at offset 43, after 5 bytes of record header, 4 of handshake header,
  // 2 of version and 32 random bytes, so a record must have at least 44 bytes.
  if (held < 5 + recordLength || 5 + recordLength < 44) return 0;
  const BYTE* end = bytes + 5 + recordLength;
  const BYTE* cursor = bytes + 43;
  uint32_t sessionIdLength = *cursor++;
  if (end - cursor < static_cast<std::ptrdiff_t>(sessionIdLength + 2)) return 0;
  cursor += sessionIdLength;
  uint32_t listLength = readBigEndian16(cursor);
  cursor += 2;
  if (end - cursor < static_cast<std::ptrdiff_t>(listLength)) return 0;
  uint32_t minimum = 0, maximum = 0;
  // Each suite takes two bytes. Testing i + 1 keeps an odd last byte from being read as half a
  // suite.
  for (uint32_t i = 0; i + 1 < listLength; i += 2) {
    uint32_t bits = keyBitsOfSuite(readBigEndian16(cursor + i));
    if (bits == 0) continue;
    if (minimum == 0 || bits < minimum) minimum = bits;
    if (bits > maximum) maximum = bits;
  }
  return minimum | (maximum << 16);
}

TlsStatus probeWrite(const void* buffer, uint32_t length, void* reference) {
  auto* probe = static_cast<Probe*>(reference);
  // Whatever does not fit the collecting buffer is dropped while the write still reports success,
  // so the handshake carries on. The range can be found only if the first record fits whole.
  uint32_t n = std::min<uint32_t>(length, sizeof probe->collected - probe->held);
  std::memcpy(probe->collected + probe->held, buffer, n);
  probe->held += n;
  if (probe->range == 0) probe->range = rangeOfClientHello(probe->collected, probe->held);
  return TLS_OK;
}

TlsStatus probeRead(void* buffer, uint32_t capacity, uint32_t* bytesRead, void* reference) {
  // A fatal handshake_failure alert, in as many pieces as asked for.
  static constexpr BYTE kAlert[] = {21, 3, 0, 0, 2, 2, 40};
  auto* probe = static_cast<Probe*>(reference);
  // With a capacity of 5, the 7 bytes go out as 5 and then 2. After that the transport reports
  // itself closed, so the handshake cannot wait for ever.
  uint32_t left = sizeof kAlert - probe->alertSent;
  if (left == 0) return TLS_PEER_CLOSED_TRANSPORT;
  uint32_t n = std::min(left, capacity);
  std::memcpy(buffer, kAlert + probe->alertSent, n);
  probe->alertSent += n;
  *bytesRead = n;
  return TLS_OK;
}

}  // namespace

// Runs a real client handshake against the probe and reads the strengths out of the hello it
// sends, so the answer reflects what the provider offers. A range other than 0 is kept in the
// shared state and returned at once next time; 0 means that nothing was found, and the next call
// measures again.
uint32_t measureCipherStrength() {
  if (state().strengthRange != 0) return state().strengthRange;
  TlsConnection* connection = nullptr;
  if (createConnection(&connection) != TLS_OK) return 0;
  TlsPolicy* policy = createPolicy();
  if (policy == nullptr) {
    destroyConnection(&connection);
    return 0;
  }
  // Sets both protocol bits, so the measurement is not narrowed to one of them.
  policy->protocolMask = 3;
  // The connection gets its own copy, which destroyConnection frees, so the original can be
  // destroyed straight away.
  connection->policy = copyPolicy(policy);
  destroyPolicy(policy);
  Probe probe;
  // The result is ignored because the probe's alert makes the handshake fail by design. By then
  // the hello has been written and its range noted.
  if (connection->policy != nullptr) clientHandshake(connection, probeRead, probeWrite, &probe);
  destroyConnection(&connection);
  state().strengthRange = probe.range;
  return probe.range;
}

// Turns a provider status into the layer's status and records the message for it. Success returns
// without touching the message. Codes in the table come first, then the algorithm mismatch, whose
// message depends on the policy and on what the server answered, and the rest become TLS_FAILED
// with the code as insert.
TlsStatus mapSecurityStatus(TlsConnection* connection, ce::SECURITY_STATUS status) {
  struct Row {
    ce::SECURITY_STATUS code;
    uint32_t message;
    // Tells whether the status code is added to the message as an insert.
    bool withCode;
    TlsStatus result;
  };
  static constexpr Row kRows[] = {
      {ce::SEC_E_CERT_EXPIRED, kMsgExpiredPlain, false, TLS_EXPIRED},
      {ce::SEC_E_MESSAGE_ALTERED, kMsgUnclassified, true, TLS_ALTERED},
      {ce::SEC_E_UNTRUSTED_ROOT, kMsgUntrustedPlain, false, TLS_UNTRUSTED},
      {ce::SEC_E_CERT_UNKNOWN, kMsgInvalidCertificate, true, TLS_UNTRUSTED},
      {ce::TRUST_E_CERT_SIGNATURE, kMsgInvalidCertificate, true, TLS_UNTRUSTED},
  };
  if (status == ce::SEC_E_OK) return TLS_OK;
  for (const Row& row : kRows) {
    if (row.code != status) continue;
    return reportConnectionMessage(
        connection, row.message, row.result,
        row.withCode ? insertStatusCode(static_cast<uint32_t>(status)) : nullptr);
  }
  if (status == ce::SEC_E_ALGORITHM_MISMATCH) {
    const TlsPolicy* policy = connection != nullptr ? connection->policy : nullptr;
    uint32_t mask = policy != nullptr ? policy->protocolMask : 0;
    uint32_t cipherClass = policy != nullptr ? policy->cipherClass : 0;
    uint32_t serverProtocol = connection != nullptr ? connection->serverProtocol : 0;
    // True if the server answered with a protocol that the policy also allows, so the protocol
    // itself was not the obstacle.
    bool serverOffered = serverProtocol != 0 && (mask & serverProtocol) != 0;
    // With both protocols on offer, a cipher class set and no known server protocol, the ciphers
    // are named as the cause. With mask 2 and a server at 1, the mismatch message names both
    // sides. With mask 2 and no server protocol known, only the offered protocols can be named.
    if (mask == 3 && cipherClass != 0 && !serverOffered) {
      return reportConnectionMessage(connection, kMsgCiphersRefused, TLS_PROTOCOL_REJECTED,
                                     insertText(offeredCipherSuitesText(cipherClass)));
    }
    if (serverProtocol != 0) {
      return reportConnectionMessage(connection, kMsgProtocolMismatch, TLS_PROTOCOL_REJECTED,
                                     insertText(offeredProtocolsText(mask)),
                                     insertText(serverProtocolText(serverProtocol)));
    }
    return reportConnectionMessage(connection, kMsgProtocolRefused, TLS_PROTOCOL_REJECTED,
                                   insertText(offeredProtocolsText(mask)));
  }
  return reportConnectionMessage(connection, kMsgUnclassified, TLS_FAILED,
                                 insertStatusCode(static_cast<uint32_t>(status)));
}

}  // namespace seclink
