// The secure-channel package: credentials and the step-by-step handshake.
// The caller hands records in and takes records out; OpenSSL runs the TLS
// state machine over two memory BIOs, and only whole records are fed to it
// so a partial record is reported as incomplete and never half-consumed.
#include "internal.h"

#include <ce/utf16.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ce::security {

namespace {

// Read once per credential, in configure. A change through setLegacyProtocols affects credentials
// acquired afterwards, while an SSL_CTX already built keeps the version range and suites it was
// given.
std::atomic<bool> gLegacyProtocols{false};

constexpr char16_t kPackageName[] = u"Microsoft Unified Security Protocol Provider";

// The suites of each cipher class and their strength; the TLS 1.3 names go
// through a separate list in OpenSSL.
struct SuiteRow {
  // OpenSSL's own spelling of the suite, since configure joins these names with colons and passes
  // them to the library as they stand.
  const char* name;
  bool tls13;
  // Compared with dwMinimumCipherStrength and dwMaximumCipherStrength. A minimum of 256 drops
  // every 128-bit row, and a maximum of 128 drops every 256-bit row. A maximum of 0 sets no upper
  // limit.
  DWORD bits;
  bool fastClass;    // asked for by CALG_RC4 / CALG_AES_128
  bool strongClass;  // asked for by CALG_3DES / CALG_AES_256
  bool legacyOnly =
      false;  // TLS 1.0 and 1.1 have no AEAD suite: offered only with the legacy setting
};
// Row order is preference order, because configure appends names as it walks the table and a
// server context puts its own order first. Each row sets exactly one of the two class flags; a row
// with neither could never be selected.
constexpr SuiteRow kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", true, 128, true, false},
    {"TLS_AES_256_GCM_SHA384", true, 256, false, true},
    {"TLS_CHACHA20_POLY1305_SHA256", true, 256, true, false},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", false, 128, true, false},
    {"ECDHE-RSA-AES128-GCM-SHA256", false, 128, true, false},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", false, 256, false, true},
    {"ECDHE-RSA-AES256-GCM-SHA384", false, 256, false, true},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", false, 256, true, false},
    {"ECDHE-RSA-CHACHA20-POLY1305", false, 256, true, false},
    {"AES128-GCM-SHA256", false, 128, true, false},
    {"AES256-GCM-SHA384", false, 256, false, true},
    {"ECDHE-ECDSA-AES128-SHA", false, 128, true, false, true},
    {"ECDHE-RSA-AES128-SHA", false, 128, true, false, true},
    {"ECDHE-ECDSA-AES256-SHA", false, 256, false, true, true},
    {"ECDHE-RSA-AES256-SHA", false, 256, false, true, true},
};

// Used when a server asks for a client certificate. Returning 1 lets the handshake finish whatever
// the chain, so judging the certificate is left to the caller, who can read it with
// SECPKG_ATTR_REMOTE_CERT_CONTEXT.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// OpenSSL calls this when a client connection receives a session, which in TLS 1.3 can be after
// the handshake. The Credential is found through the app data set in AcquireCredentialsHandleW,
// and each context holds a shared_ptr to it, so the pointer stays valid while a connection lives.
int rememberSession(SSL* ssl, SSL_SESSION* session) {
  auto* credential = static_cast<Credential*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (credential == nullptr) return 0;
  // Connections made from one credential share this slot, and handshakeStep copies from it under
  // the same mutex.
  std::lock_guard lock(credential->mutex);
  SSL_SESSION_free(credential->session);
  // A copy: the connection's own session is marked unusable when the
  // connection ends without a close, and the next connection still resumes.
  credential->session = SSL_SESSION_dup(session);
  // Zero tells OpenSSL that no reference to `session` was kept. Returning 1 would leak one, since
  // only the duplicate is stored.
  return 0;
}

// Adds the issuers of `certificate` found among `pool` as the chain to send.
void addChain(SSL_CTX* ctx, X509* certificate, STACK_OF(X509) * pool) {
  X509* current = certificate;
  // The limit of ten ends the walk if certificates in the pool issue each other in a circle.
  for (int depth = 0; depth < 10; ++depth) {
    // A self-issued certificate has nothing above it, so a self-signed local certificate is sent
    // alone.
    if (X509_check_issued(current, current) == X509_V_OK) return;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(pool) && issuer == nullptr; ++i) {
      X509* candidate = sk_X509_value(pool, i);
      if (X509_check_issued(candidate, current) == X509_V_OK) issuer = candidate;
    }
    // A self-issued issuer is a root, which the peer must already hold to trust it, so it is left
    // out. For leaf, A, B, root the chain sent is leaf, A, B.
    if (issuer == nullptr || X509_check_issued(issuer, issuer) == X509_V_OK) return;
    // SSL_CTX_add_extra_chain_cert takes over the reference it is given, while the pool still owns
    // its own, so one more is taken first.
    X509_up_ref(issuer);
    SSL_CTX_add_extra_chain_cert(ctx, issuer);
    current = issuer;
  }
}

// Turns the caller's settings into SSL_CTX state: version range, suites, own certificate, then
// session handling. It must finish before the first SSL_new on this context, because a connection
// copies these settings when it is created. On any refusal the caller discards the whole
// credential.
SECURITY_STATUS configure(Credential& credential, const SCHANNEL_CRED& settings) {
  SSL_CTX* ctx = credential.ctx;
  bool legacy = gLegacyProtocols.load();
  // SSL 3.0 is never offered: a mask with only its bits has no protocol left.
  DWORD tlsBits = SP_PROT_TLS1 | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER |
                  SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER;
  DWORD protocols = settings.grbitEnabledProtocols;
  // A mask of 0 states no preference and passes. A nonzero mask must share at least one bit with
  // tlsBits.
  if (protocols != 0 && (protocols & tlsBits) == 0) return SEC_E_ALGORITHM_MISMATCH;
  int floor = TLS1_2_VERSION;
  // The floor drops to TLS 1.0 only when the process-wide setting allows it and the caller either
  // named no protocol or included a TLS 1.0 bit. A mask with just the TLS 1.2 bits keeps the 1.2
  // floor even with the setting on.
  if (legacy && (protocols == 0 || (protocols & SP_PROT_TLS1) != 0)) floor = TLS1_VERSION;
  SSL_CTX_set_min_proto_version(ctx, floor);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // OpenSSL 3 refuses the SHA-1 based signatures of TLS 1.0 and 1.1 at its higher security levels,
  // so those versions could not complete a handshake without level 0.
  if (floor < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);

  // An empty algorithm list means no restriction, so both classes are wanted. Once the caller
  // lists algorithms, a class has to be named: a list holding only CALG_AES_256 selects the strong
  // rows alone, and a list with no recognised entry selects nothing and ends in
  // SEC_E_ALGORITHM_MISMATCH.
  bool wantFast = settings.cSupportedAlgs == 0;
  bool wantStrong = settings.cSupportedAlgs == 0;
  for (DWORD i = 0; i < settings.cSupportedAlgs && settings.palgSupportedAlgs != nullptr; ++i) {
    ALG_ID algorithm = settings.palgSupportedAlgs[i];
    if (algorithm == CALG_RC4 || algorithm == CALG_AES_128) wantFast = true;
    if (algorithm == CALG_3DES || algorithm == CALG_AES_256) wantStrong = true;
  }
  std::string tls12, tls13;
  for (const SuiteRow& row : kSuites) {
    if (!((wantFast && row.fastClass) || (wantStrong && row.strongClass))) continue;
    // With a floor of TLS 1.2 the CBC rows are skipped, which leaves AEAD suites only.
    if (row.legacyOnly && floor >= TLS1_2_VERSION) continue;
    if (row.bits < settings.dwMinimumCipherStrength) continue;
    if (settings.dwMaximumCipherStrength != 0 && row.bits > settings.dwMaximumCipherStrength)
      continue;
    // OpenSSL takes TLS 1.3 suites through a different call from older ones, so the names are
    // gathered in two lists. CALG_AES_128 with no strength limits, for example, gives two names in
    // tls13 and five in tls12 when the floor is TLS 1.2.
    std::string& list = row.tls13 ? tls13 : tls12;
    list += (list.empty() ? "" : ":") + std::string(row.name);
  }
  if (tls12.empty() && tls13.empty()) return SEC_E_ALGORITHM_MISMATCH;
  // An empty list would mean "the library's defaults"; a name no suite has
  // leaves that version without suites instead.
  if (SSL_CTX_set_cipher_list(ctx, tls12.empty() ? "aNULL:!aNULL" : tls12.c_str()) != 1 &&
      !tls12.empty()) {
    return SEC_E_INTERNAL_ERROR;
  }
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) return SEC_E_INTERNAL_ERROR;
  // A version left without suites is also removed from the range, so it is not negotiated only to
  // fail. With a maximum strength of 128, TLS_AES_128_GCM_SHA256 remains and TLS 1.3 stays
  // available.
  if (tls13.empty()) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (tls12.empty()) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The placeholder cipher list makes OpenSSL record an error on this thread's queue. Left there,
  // SSL_get_error could take it for the failure of a later, unrelated call.
  ERR_clear_error();
  // The legacy CBC suites of TLS 1.0 keep their empty record before each
  // message (it makes the first block unpredictable); the trailer has room.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Only the first certificate of paCred is used. It is optional for a client, but a server
  // without one is refused below.
  if (settings.cCreds > 0) {
    PCCERT_CONTEXT local = settings.paCred != nullptr ? settings.paCred[0] : nullptr;
    EVP_PKEY* key = crypt::certificatePrivateKey(local);
    if (local == nullptr || key == nullptr) return SEC_E_UNKNOWN_CREDENTIALS;
    SSL_CTX_use_certificate(ctx, crypt::certificateX509(local));
    SSL_CTX_use_PrivateKey(ctx, key);
    addChain(ctx, crypt::certificateX509(local), currentTrust()->intermediates);
  } else if (credential.inbound) {
    return SEC_E_NO_CREDENTIALS;
  }

  if (!credential.inbound) {
    // The peer's chain is judged against the device's stores as they are
    // at each handshake, not as they were when the credentials were made.
    credential.validatePeer = (settings.dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION) == 0;
    // The internal store is switched off because rememberSession keeps the one session that is
    // offered again. The client mode is still needed, as without it the new-session callback is
    // not called.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, rememberSession);
  } else {
    static const unsigned char kSessionContext[] = "ce-secure-channel";
    // OpenSSL ties resumable sessions to this context id. A server that requests client
    // certificates fails a resumption attempt when no id is set.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  }
  ERR_clear_error();
  return SEC_E_OK;
}

// The peer's chain checked against the device's roots, as the package does
// unless told to leave it to the caller. Dates and names are the caller's
// checks; the package answers for trust, signatures and the authorities'
// constraints.
SECURITY_STATUS validateServer(Context& context) {
  // This reference is borrowed from the connection and must not be freed here.
  X509* leaf = SSL_get0_peer_certificate(context.ssl);
  if (leaf == nullptr) return SEC_E_CERT_UNKNOWN;
  std::shared_ptr<const Trust> trust = currentTrust();
  // The copy is shallow: the stack is new but its certificates still belong to the connection.
  // That lets the device's intermediates be appended without changing OpenSSL's own chain, and it
  // is why sk_X509_free is used below rather than a call that frees the elements too.
  STACK_OF(X509)* untrusted = sk_X509_dup(SSL_get_peer_cert_chain(context.ssl));
  if (untrusted == nullptr) untrusted = sk_X509_new_null();
  for (int i = 0; i < sk_X509_num(trust->intermediates); ++i)
    sk_X509_push(untrusted, sk_X509_value(trust->intermediates, i));
  SECURITY_STATUS status = verifyPath(leaf, untrusted, trust->roots);
  sk_X509_free(untrusted);
  return status;
}

// A path the caller chose for the peer (SECBUFFER_CERTIFICATE_PATH), judged
// as one the package built: it must begin with the peer's own certificate,
// and it is taken exactly as it is, its trusted certificates (those among
// the device's roots) as its only anchors.
SECURITY_STATUS judgePath(Context& context, const SecBuffer& buffer) {
  // cbBuffer counts bytes, not certificates: with 8-byte pointers, 24 bytes is a path of three.
  size_t length = buffer.cbBuffer / sizeof(PCCERT_CONTEXT);
  if (buffer.pvBuffer == nullptr || length == 0) return SEC_E_INVALID_TOKEN;
  auto* path = static_cast<const PCCERT_CONTEXT*>(buffer.pvBuffer);
  X509* peer = context.ssl != nullptr ? SSL_get0_peer_certificate(context.ssl) : nullptr;
  if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
  // Every entry is checked before any is used, so a null in the middle refuses the path as a
  // whole.
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == nullptr) return SEC_E_INVALID_TOKEN;
  }
  X509* leaf = crypt::certificateX509(path[0]);
  // Without this comparison a good path for some other certificate would vouch for this
  // connection.
  if (leaf == nullptr || X509_cmp(leaf, peer) != 0) return SEC_E_CERT_UNKNOWN;
  std::shared_ptr<const Trust> trust = currentTrust();
  // The store starts empty and receives only roots that appear in the path itself. A path that
  // stops short of a root therefore has no anchor, even if the device holds the missing root.
  X509_STORE* anchors = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The store takes its own reference to each anchor, while the untrusted stack merely borrows its
  // entries, so each is released differently below. The leaf is passed to verifyPath separately
  // and is not repeated among the untrusted.
  for (size_t i = 0; i < length; ++i) {
    X509* certificate = crypt::certificateX509(path[i]);
    if (trust->holds(certificate))
      X509_STORE_add_cert(anchors, certificate);
    else if (i > 0)
      sk_X509_push(untrusted, certificate);
  }
  SECURITY_STATUS status = verifyPath(leaf, untrusted, anchors);
  sk_X509_free(untrusted);
  X509_STORE_free(anchors);
  return status;
}

// Returns the first buffer of the type, or null. A missing descriptor or array also gives null, so
// callers need not test their optional descriptors first.
SecBuffer* findBuffer(SecBufferDesc* desc, ULONG type) {
  if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

// Moves what OpenSSL wrote into the caller's output token.
SECURITY_STATUS takeOutput(Context& context, SecBufferDesc* output, bool allocate) {
  // The queue is cleared only once its bytes have been copied. On the error returns they stay in
  // io.output.
  SecBuffer* token = findBuffer(output, SECBUFFER_TOKEN);
  size_t pending = context.io.output.size();
  if (token == nullptr) {
    if (pending > 0) return SEC_E_INVALID_TOKEN;
    return SEC_E_OK;
  }
  if (allocate) {
    token->pvBuffer = nullptr;
    token->cbBuffer = 0;
    if (pending == 0) return SEC_E_OK;
    // Allocated with malloc because the caller releases it through FreeContextBuffer, which calls
    // free.
    token->pvBuffer = std::malloc(pending);
    if (token->pvBuffer == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  } else if (pending > token->cbBuffer || token->pvBuffer == nullptr) {
    token->cbBuffer = 0;
    return pending == 0 ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
  }
  if (pending > 0) std::memcpy(token->pvBuffer, context.io.output.data(), pending);
  context.io.output.clear();
  token->cbBuffer = static_cast<ULONG>(pending);
  return SEC_E_OK;
}

// One step of the handshake for both roles. The order of the branches matters: a path handed back
// by the caller comes first, since it can revive a failed context, then a recorded failure, a
// requested close, and an established connection. Only what is left reads the input token and
// drives OpenSSL.
SECURITY_STATUS handshakeStep(CredHandle* phCredential, CtxtHandle* phContext,
                              SecBufferDesc* pInput, bool server, ULONG request,
                              CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                              ULONG* pfContextAttr, TimeStamp* ptsExpiry) {
  Context* context = phContext != nullptr ? contextOf(phContext) : nullptr;
  if (phContext != nullptr && context == nullptr) return SEC_E_INVALID_HANDLE;
  bool allocate = (request & (server ? ASC_REQ_ALLOCATE_MEMORY : ISC_REQ_ALLOCATE_MEMORY)) != 0;
  // The request flags are echoed as the granted attributes, apart from the manual validation bit.
  // That bit is cleared so that chainVerdict can use it to mark a refusal of the peer's chain.
  if (pfContextAttr != nullptr) *pfContextAttr = request & ~ISC_RET_MANUAL_CRED_VALIDATION;
  if (ptsExpiry != nullptr) *ptsExpiry = {0xFFFFFFFFu, 0x7FFFFFFF};
  // A failure that is the package's verdict on the chain says so.
  auto chainVerdict = [&](SECURITY_STATUS status) {
    if (status != SEC_E_OK && pfContextAttr != nullptr)
      *pfContextAttr |= ISC_RET_MANUAL_CRED_VALIDATION;
    return status;
  };

  if (SecBuffer* path = findBuffer(pInput, SECBUFFER_CERTIFICATE_PATH);
      path != nullptr && context != nullptr) {
    SECURITY_STATUS verdict = judgePath(*context, *path);
    // Four things must hold: a client context, an earlier refusal for the issuer, the manual
    // validation flag on this call, and a path that passes. Otherwise the verdict alone is
    // returned and the context's state is left as it was.
    bool completes = !server && context->issuerRefused &&
                     (request & ISC_REQ_MANUAL_CRED_VALIDATION) != 0 && verdict == SEC_E_OK;
    if (!completes) return chainVerdict(verdict);
    // The path the caller found is one the package takes: the kept
    // handshake stands and its last token comes out.
    if (phNewContext != nullptr && phNewContext != phContext) *phNewContext = *phContext;
    context->issuerRefused = false;
    context->chainRefused = false;
    context->failure = SEC_E_OK;
    context->established = true;
    return takeOutput(*context, pOutput, allocate);
  }
  if (context != nullptr && context->failure != SEC_E_OK) {
    // Nothing more is read once a handshake failed; without a path the
    // package takes, a refusal of the chain stands.
    return context->chainRefused ? chainVerdict(context->failure) : context->failure;
  }

  // Tested before `established`, because a connection being closed is normally also established
  // and would otherwise send a key update instead of close_notify.
  if (context != nullptr && context->shutdownRequested) {
    // The closing token: close_notify.
    SSL_shutdown(context->ssl);
    ERR_clear_error();
    context->shutdownRequested = false;
    return takeOutput(*context, pOutput, allocate);
  }
  if (context != nullptr && context->established) {
    // A new handshake on a live context: renegotiation is switched off, so
    // the peer is asked for a key update where the version has one.
    if (SSL_version(context->ssl) >= TLS1_3_VERSION)
      SSL_key_update(context->ssl, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(context->ssl);
    ERR_clear_error();
    return takeOutput(*context, pOutput, allocate);
  }

  // `held` is what the caller supplied and `whole` the part made of complete records. Only `whole`
  // is fed to OpenSSL; the difference is reported back as extra.
  SecBuffer* token = findBuffer(pInput, SECBUFFER_TOKEN);
  size_t held = token != nullptr && token->pvBuffer != nullptr ? token->cbBuffer : 0;
  const BYTE* bytes = held > 0 ? static_cast<const BYTE*>(token->pvBuffer) : nullptr;
  size_t whole = held > 0 ? completeRecordBytes(bytes, held) : 0;
  // Waiting for more bytes cannot help when the header announces an oversized record. A length of
  // 20480 gives 20485, above the limit of 5 + 18432 = 18437, so it is refused instead of reported
  // as incomplete.
  if (held > 0 && whole == 0 && firstRecordSize(bytes, held) > kRecordHeader + kMaxRecordBody) {
    return SEC_E_ILLEGAL_MESSAGE;
  }
  // Remembered now because `context` is set further down, and failures of a first call are cleaned
  // up differently.
  bool fresh = context == nullptr;
  if (context == nullptr) {
    std::shared_ptr<Credential> credential = sharedCredentialOf(phCredential);
    if (credential == nullptr) return SEC_E_INVALID_HANDLE;
    if (credential->inbound != server) return SEC_E_UNKNOWN_CREDENTIALS;
    // A server has nothing to answer until a full record has arrived, so no context is created yet
    // and the next call is again a first call. A client starts without input, as it speaks first.
    if (server && whole == 0) return SEC_E_INCOMPLETE_MESSAGE;
    auto created = std::make_unique<Context>();
    created->credential = credential;
    created->server = server;
    created->ssl = SSL_new(credential->ctx);
    // The BIO keeps a plain pointer to the `io` member, so a Context must stay at the address
    // where it was allocated.
    BIO* bio = newRecordBio(&created->io);
    if (created->ssl == nullptr || bio == nullptr) {
      BIO_free(bio);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    // One BIO serves both directions and SSL_set_bio takes over its single reference. From here
    // SSL_free releases it; before this point it has to be freed by hand, as above.
    SSL_set_bio(created->ssl, bio, bio);
    if (server) {
      SSL_set_accept_state(created->ssl);
      if (request & ASC_REQ_MUTUAL_AUTH)
        SSL_set_verify(created->ssl, SSL_VERIFY_PEER, acceptAnyCertificate);
    } else {
      SSL_set_connect_state(created->ssl);
      std::lock_guard lock(credential->mutex);
      // A copy: a connection that ends without a close marks its session
      // unusable, which must not stop the next one from resuming.
      if (credential->session != nullptr) {
        SSL_SESSION* copy = SSL_SESSION_dup(credential->session);
        // SSL_set_session takes its own reference, so the copy is released right after.
        if (copy != nullptr) SSL_set_session(created->ssl, copy);
        SSL_SESSION_free(copy);
      }
    }
    // Ownership passes from the unique_ptr to the handle. It ends in DeleteSecurityContext, or in
    // `fail` if this first call does not succeed.
    context = created.release();
    if (phNewContext != nullptr)
      *phNewContext = {reinterpret_cast<uintptr_t>(context), Context::kMagic};
  } else {
    if (phNewContext != nullptr && phNewContext != phContext) *phNewContext = *phContext;
    // No byte of a partial record is consumed, so the caller must keep them all, append what
    // arrives next and pass the whole again.
    if (whole == 0) return SEC_E_INCOMPLETE_MESSAGE;  // nothing new to work on
  }
  // The input is lent, not copied: OpenSSL reads directly from the caller's buffer during the next
  // call.
  context->io.feed(bytes, whole);
  int result = SSL_do_handshake(context->ssl);
  // Bytes OpenSSL did not need stay the caller's (SECBUFFER_EXTRA).
  size_t unread = context->io.unread();
  // The caller's buffer need not outlive this call, so the pointer is dropped. The unread count
  // has to be taken first, because dropping the input resets it to 0.
  context->io.dropInput();
  auto reportExtra = [&](size_t extra) {
    if (pInput == nullptr || pInput->cBuffers < 2) return;
    SecBuffer& second = pInput->pBuffers[1];
    if (extra > 0) {
      second.BufferType = SECBUFFER_EXTRA;
      second.cbBuffer = static_cast<ULONG>(extra);
    } else {
      second.BufferType = SECBUFFER_EMPTY;
      second.cbBuffer = 0;
    }
  };
  // The extra bytes are the last ones of the token. With 300 held, 250 in whole records and 20 of
  // those unread, the second buffer reports 20 + 50 = 70. This runs before the result is examined,
  // so failures report it too.
  reportExtra(unread + (held - whole));

  // A first call that fails leaves no context behind; a later one leaves it
  // failed.
  auto fail = [&](SECURITY_STATUS status) {
    if (fresh) {
      delete context;
      if (phNewContext != nullptr) *phNewContext = {0, 0};
    } else {
      context->failure = status;
    }
    return status;
  };
  if (result == 1) {
    // A client's context sets no verify mode, so OpenSSL finishes the handshake whatever the
    // server's chain. The chain is judged here, before `established` is set and before the last
    // token is handed out.
    if (!server && context->credential->validatePeer) {
      SECURITY_STATUS trust = validateServer(*context);
      if (trust != SEC_E_OK) {
        // A refusal for the issuer keeps the finished handshake (and its
        // last token) for a path the caller may find and hand back.
        context->issuerRefused = trust == SEC_E_UNTRUSTED_ROOT && !fresh;
        context->chainRefused = true;
        // Unlike the error path below, this one leaves io.output alone, since a later accepted
        // path must still be able to deliver the final token.
        return chainVerdict(fail(trust));
      }
    }
    context->established = true;
    return takeOutput(*context, pOutput, allocate);
  }
  int error = SSL_get_error(context->ssl, result);
  // The normal middle of a handshake: recordBioRead ran out of input and asked for a retry.
  // Whatever OpenSSL has written so far goes out as the next token.
  if (error == SSL_ERROR_WANT_READ) {
    SECURITY_STATUS taken = takeOutput(*context, pOutput, allocate);
    return taken != SEC_E_OK ? taken : SEC_I_CONTINUE_NEEDED;
  }
  SECURITY_STATUS status = statusOfError(context->ssl, result);
  // The alert OpenSSL wrote is dropped: the caller only sends tokens of calls that succeed.
  context->io.output.clear();
  return fail(status);
}

}  // namespace

Credential::~Credential() {
  SSL_SESSION_free(session);
  SSL_CTX_free(ctx);
}

// SSL_free runs in the destructor's body, before the members are destroyed, so the BIO's pointer
// to `io` and the credential used by the session callback are still valid during it.
Context::~Context() { SSL_free(ssl); }

namespace {

int recordBioWrite(BIO* bio, const char* data, int length) {
  auto* io = static_cast<RecordIo*>(BIO_get_data(bio));
  auto size = static_cast<size_t>(length);
  // A write goes to the direct buffer whole or not at all, and only while the queue is empty,
  // which keeps the bytes in order. With 40 bytes of room left, a 50-byte write is queued, and a
  // 10-byte write after it is queued too although it would fit.
  if (io->direct != nullptr && io->output.empty() && io->directCapacity - io->directUsed >= size) {
    std::memcpy(io->direct + io->directUsed, data, size);
    io->directUsed += size;
  } else {
    io->output.insert(io->output.end(), data, data + size);
  }
  return length;
}

int recordBioRead(BIO* bio, char* buffer, int length) {
  auto* io = static_cast<RecordIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t n = std::min(io->unread(), static_cast<size_t>(length));
  if (n == 0) {
    // The retry flag is what makes an empty input mean "more needed". Without it OpenSSL would
    // treat the -1 as a transport failure and the handshake would end.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(buffer, io->input + io->inputOffset, n);
  io->inputOffset += n;
  return static_cast<int>(n);
}

long recordBioControl(BIO* bio, int command, long, void*) {
  auto* io = static_cast<RecordIo*>(BIO_get_data(bio));
  switch (command) {
    // OpenSSL flushes after writing a flight and does not proceed unless this succeeds. There is
    // nothing to do, as writes land in memory at once.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->unread());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(io->output.size());
    default:
      return 0;
  }
}

int recordBioCreate(BIO* bio) {
  // A BIO that is not marked initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

BIO* newRecordBio(RecordIo* io) {
  // Built once, on first use, and kept for the life of the process; C++ makes this initialisation
  // happen once even when threads race to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* created =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ce secure channel records");
    BIO_meth_set_write(created, recordBioWrite);
    BIO_meth_set_read(created, recordBioRead);
    BIO_meth_set_ctrl(created, recordBioControl);
    BIO_meth_set_create(created, recordBioCreate);
    return created;
  }();
  BIO* bio = BIO_new(method);
  // The BIO does not own `io`, and no destroy callback is registered to free it.
  if (bio != nullptr) BIO_set_data(bio, io);
  return bio;
}

namespace {
// A handle carries only integers, so the shared_ptr lives in this heap object and the handle
// stores its address. Freeing the handle drops one reference, and contexts made from the
// credential keep theirs.
struct CredentialHolder {
  std::shared_ptr<Credential> credential;
};
}  // namespace

std::shared_ptr<Credential> sharedCredentialOf(const CredHandle* handle) {
  if (handle == nullptr || handle->dwUpper != Credential::kMagic || handle->dwLower == 0)
    return nullptr;
  return reinterpret_cast<CredentialHolder*>(handle->dwLower)->credential;
}

// Gives a borrowed pointer, unlike sharedCredentialOf. Copies of a handle name the same Context,
// which ends when one of them is passed to DeleteSecurityContext.
Context* contextOf(const CtxtHandle* handle) {
  if (handle == nullptr || handle->dwUpper != Context::kMagic || handle->dwLower == 0)
    return nullptr;
  return reinterpret_cast<Context*>(handle->dwLower);
}

size_t firstRecordSize(const BYTE* bytes, size_t length) {
  if (length < kRecordHeader) return 0;
  // The body length is big-endian in the fourth and fifth header bytes: 0x01 0x2C is 300, so the
  // record takes 305 bytes.
  return kRecordHeader + ((size_t{bytes[3]} << 8) | bytes[4]);
}

size_t completeRecordBytes(const BYTE* bytes, size_t length) {
  size_t used = 0;
  // Records of 305 and 105 bytes followed by 40 bytes of a third give 410. Even an empty body
  // advances by the 5-byte header, so the loop ends, and `used` never passes `length` because a
  // record that does not fit stops it.
  while (length - used >= kRecordHeader) {
    size_t size = firstRecordSize(bytes + used, length - used);
    if (size > kRecordHeader + kMaxRecordBody || size > length - used) break;
    used += size;
  }
  return used;
}

namespace {

// OpenSSL's reasons for a failed call, as the provider's status codes.
struct ReasonRow {
  int reason;
  SECURITY_STATUS status;
};
// Searched from the top by statusOfError. The rows with ALERT in their name are alerts received
// from the peer; the others are failures found on this side.
constexpr ReasonRow kReasons[] = {
    {SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SEC_E_MESSAGE_ALTERED},
    {SSL_R_DECRYPTION_FAILED, SEC_E_MESSAGE_ALTERED},
    {SSL_R_NO_SHARED_CIPHER, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_UNSUPPORTED_PROTOCOL, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_NO_PROTOCOLS_AVAILABLE, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_WRONG_VERSION_NUMBER, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_NO_CIPHERS_AVAILABLE, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_WRONG_CIPHER_RETURNED, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_UNSUPPORTED_SSL_VERSION, SEC_E_ALGORITHM_MISMATCH},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SEC_E_CERT_EXPIRED},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, SEC_E_UNTRUSTED_ROOT},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, SEC_E_CERT_UNKNOWN},
    {SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SEC_E_CERT_UNKNOWN},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, SEC_E_CERT_UNKNOWN},
};

}  // namespace

SECURITY_STATUS statusOfError(SSL* ssl, int result) {
  // SSL_get_error consults the thread's error queue, so it has to run before the queue is cleared.
  // The code is read in between for the same reason.
  int error = SSL_get_error(ssl, result);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN) return SEC_I_CONTEXT_EXPIRED;
  if (error != SSL_ERROR_SSL) return SEC_E_INTERNAL_ERROR;
  int reason = ERR_GET_REASON(code);
  for (const ReasonRow& row : kReasons) {
    if (row.reason == reason) return row.status;
  }
  // A protocol error without a row in the table is reported as a malformed message.
  return SEC_E_ILLEGAL_MESSAGE;
}

void setLegacyProtocols(bool allowed) { gLegacyProtocols = allowed; }
bool legacyProtocols() { return gLegacyProtocols.load(); }

}  // namespace ce::security

namespace ce {

using namespace ce::security;

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR, LPWSTR pszPackage, ULONG fCredentialUse, void*,
                                          void* pAuthData, void*, void*, CredHandle* phCredential,
                                          TimeStamp* ptsExpiry) {
  if (phCredential == nullptr) return SEC_E_INVALID_HANDLE;
  // The package has to be named exactly, including case.
  if (pszPackage == nullptr || std::u16string_view(pszPackage) != kPackageName)
    return SEC_E_SECPKG_NOT_FOUND;
  if (fCredentialUse != SECPKG_CRED_INBOUND && fCredentialUse != SECPKG_CRED_OUTBOUND)
    return SEC_E_UNKNOWN_CREDENTIALS;
  SCHANNEL_CRED defaults{};
  defaults.dwVersion = SCHANNEL_CRED_VERSION;
  // The caller's structure is used in place and not kept: configure reads what it needs before
  // this function returns.
  const SCHANNEL_CRED& settings =
      pAuthData != nullptr ? *static_cast<const SCHANNEL_CRED*>(pAuthData) : defaults;
  if (settings.dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
  auto credential = std::make_shared<Credential>();
  credential->inbound = fCredentialUse == SECPKG_CRED_INBOUND;
  credential->ctx = SSL_CTX_new(credential->inbound ? TLS_server_method() : TLS_client_method());
  if (credential->ctx == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  // Lets rememberSession get from a connection back to its credential. It is a plain pointer, so
  // it adds no reference that would keep the credential alive in a cycle.
  SSL_CTX_set_app_data(credential->ctx, credential.get());
  SECURITY_STATUS status = configure(*credential, settings);
  if (status != SEC_E_OK) return status;
  // The holder is created only after configure succeeds; on an earlier return the shared_ptr frees
  // the credential and its SSL_CTX.
  auto* holder = new CredentialHolder{credential};
  *phCredential = {reinterpret_cast<uintptr_t>(holder), Credential::kMagic};
  if (ptsExpiry != nullptr) *ptsExpiry = {0xFFFFFFFFu, 0x7FFFFFFF};
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* phCredential) {
  if (sharedCredentialOf(phCredential) == nullptr) return SEC_E_INVALID_HANDLE;
  delete reinterpret_cast<CredentialHolder*>(phCredential->dwLower);
  // Zeroing the handle makes a second call with it fail the check in sharedCredentialOf instead of
  // deleting the holder twice.
  phCredential->dwLower = 0;
  phCredential->dwUpper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextW(CredHandle* phCredential, CtxtHandle* phContext, LPWSTR,
                                           ULONG fContextReq, ULONG, ULONG, SecBufferDesc* pInput,
                                           ULONG, CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                           ULONG* pfContextAttr, TimeStamp* ptsExpiry) {
  return handshakeStep(phCredential, phContext, pInput, false, fContextReq, phNewContext, pOutput,
                       pfContextAttr, ptsExpiry);
}

SECURITY_STATUS AcceptSecurityContext(CredHandle* phCredential, CtxtHandle* phContext,
                                      SecBufferDesc* pInput, ULONG fContextReq, ULONG,
                                      CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                      ULONG* pfContextAttr, TimeStamp* ptsExpiry) {
  return handshakeStep(phCredential, phContext, pInput, true, fContextReq, phNewContext, pOutput,
                       pfContextAttr, ptsExpiry);
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* phContext) {
  Context* context = contextOf(phContext);
  if (context == nullptr) return SEC_E_INVALID_HANDLE;
  delete context;
  phContext->dwLower = 0;
  phContext->dwUpper = 0;
  return SEC_E_OK;
}

// Only records the wish to close. The close_notify itself is produced by the next
// InitializeSecurityContextW or AcceptSecurityContext call on this context, which hands it out as
// a token.
SECURITY_STATUS ApplyControlToken(CtxtHandle* phContext, SecBufferDesc* pInput) {
  Context* context = contextOf(phContext);
  if (context == nullptr) return SEC_E_INVALID_HANDLE;
  SecBuffer* token = findBuffer(pInput, SECBUFFER_TOKEN);
  if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer < sizeof(DWORD))
    return SEC_E_INVALID_TOKEN;
  DWORD kind = 0;
  // Copied rather than read through a cast, since the caller's buffer may not be aligned for a
  // DWORD.
  std::memcpy(&kind, token->pvBuffer, sizeof kind);
  if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  if (context->ssl == nullptr) return SEC_E_INVALID_HANDLE;
  context->shutdownRequested = true;
  return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesW(CtxtHandle* phContext, ULONG ulAttribute, void* pBuffer) {
  Context* context = contextOf(phContext);
  if (context == nullptr) return SEC_E_INVALID_HANDLE;
  if (pBuffer == nullptr) return SEC_E_INTERNAL_ERROR;
  SSL* ssl = context->ssl;
  switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      if (!context->established) return SEC_E_INVALID_HANDLE;
      auto* sizes = static_cast<SecPkgContext_StreamSizes*>(pBuffer);
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
      bool chacha = cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
      bool aead = cipher != nullptr && SSL_CIPHER_is_aead(cipher);
      // TLS 1.3 adds the inner content type to the tag; TLS 1.2 GCM sends an
      // explicit 8-byte nonce after the header; the legacy CBC suites carry an
      // IV from TLS 1.1 on and a MAC with up to a block of padding.
      if (aead) {
        // The 13 is the 5-byte record header plus the 8-byte nonce. ChaCha20 derives its nonce and
        // sends none, so it needs just the header even in TLS 1.2.
        sizes->cbHeader = (tls13 || chacha) ? 5 : 13;
        sizes->cbTrailer = tls13 ? 17 : 16;
      } else {
        // 21 is the 5-byte header plus a 16-byte IV, and the trailer is a 20-byte SHA-1 MAC plus
        // up to 16 bytes of padding. With the owed-record room added, the CBC trailer comes to 548
        // and the TLS 1.3 one to 529.
        sizes->cbHeader = SSL_version(ssl) >= TLS1_1_VERSION ? 21 : 5;
        sizes->cbTrailer = 20 + 16;
      }
      sizes->cbTrailer += kOwedRecordRoom;
      sizes->cbMaximumMessage = 16384;
      sizes->cBuffers = 4;
      sizes->cbBlockSize = 1;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      auto* out = static_cast<PCCERT_CONTEXT*>(pBuffer);
      *out = nullptr;
      X509* leaf = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
      if (leaf == nullptr) return SEC_E_NO_CREDENTIALS;
      // The peer's other certificates go into the same store as the leaf, so the caller can build
      // a chain from the context it receives. The caller owns that context and frees it.
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      *out = crypt::addX509ToStore(store, leaf);
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x509 = sk_X509_value(chain, i);
        // OpenSSL includes the leaf in this chain on a client but not on a server, so it is
        // skipped by comparison rather than by position.
        if (X509_cmp(x509, leaf) == 0) continue;
        CertFreeCertificateContext(crypt::addX509ToStore(store, x509));
      }
      CertCloseStore(store, 0);
      return *out != nullptr ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!context->established) return SEC_E_INVALID_HANDLE;
      auto* info = static_cast<SecPkgContext_ConnectionInfo*>(pBuffer);
      *info = {};
      int version = SSL_version(ssl);
      // Versions below TLS 1.2 share the last case, so TLS 1.1 is reported with the TLS 1.0 bits.
      info->dwProtocol = version >= TLS1_3_VERSION
                             ? (context->server ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_3_CLIENT)
                         : version == TLS1_2_VERSION
                             ? (context->server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT)
                             : (context->server ? SP_PROT_TLS1_SERVER : SP_PROT_TLS1_CLIENT);
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      int bits = cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
      info->dwCipherStrength = static_cast<DWORD>(bits);
      int nid = cipher != nullptr ? SSL_CIPHER_get_cipher_nid(cipher) : 0;
      // Ciphers other than the two AES-GCM ones give 0 here; dwCipherStrength is still filled in
      // for them.
      info->aiCipher = nid == NID_aes_128_gcm   ? CALG_AES_128
                       : nid == NID_aes_256_gcm ? CALG_AES_256
                                                : 0;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_SESSION_INFO: {
      if (!context->established) return SEC_E_INVALID_HANDLE;
      auto* info = static_cast<SecPkgContext_SessionInfo*>(pBuffer);
      *info = {};
      info->dwFlags = SSL_session_reused(ssl) ? SSL_SESSION_RECONNECT : 0;
      unsigned int length = 0;
      const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(ssl), &length);
      // The copy is bounded by the caller's fixed array, whatever length OpenSSL reports.
      info->cbSessionId = std::min<unsigned int>(length, sizeof info->rgbSessionId);
      std::memcpy(info->rgbSessionId, id, info->cbSessionId);
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  // Matches the malloc in takeOutput. A null pointer is accepted, which is what a step with no
  // token leaves in the buffer when allocation was requested.
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

}  // namespace ce
