// The toolkit's TLS client context on OpenSSL: configuration, the step-by-
// step handshake over the caller's transport callbacks, the chain judged on
// the device clock, and resumable sessions kept by the caller.
#include "internal.h"

#include <ce/security.h>

#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>

namespace ce {

namespace {

// The suites each old suite number stands for: modern AEAD suites of its
// class (TLS 1.3 names go through their own list). The CBC rows exist only
// for TLS 1.0 and 1.1, which have no AEAD suite, under the legacy setting.
struct SuiteRow {
  // The name as OpenSSL spells it; setUp joins these into colon-separated lists, so the order of
  // the rows is the order of preference offered to the server.
  const char* name;
  bool tls13;
  bool legacyOnly;
  // The old numbers that select this row. One match is enough, and a row standing for a single
  // number fills the second place with 0.
  uint16_t standsFor[2];
};
// Asking only for TK_SUITE_RSA_3DES_EDE_SHA, for example, selects TLS_AES_256_GCM_SHA384 for TLS
// 1.3 and the three AES256-GCM rows for TLS 1.2, plus the two AES256-SHA rows when the legacy
// setting lowers the floor.
constexpr SuiteRow kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", true, false, {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"TLS_CHACHA20_POLY1305_SHA256",
     true,
     false,
     {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"TLS_AES_256_GCM_SHA384", true, false, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
    {"ECDHE-ECDSA-AES128-GCM-SHA256",
     false,
     false,
     {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-RSA-AES128-GCM-SHA256",
     false,
     false,
     {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-ECDSA-CHACHA20-POLY1305",
     false,
     false,
     {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-RSA-CHACHA20-POLY1305",
     false,
     false,
     {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", false, false, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
    {"ECDHE-RSA-AES256-GCM-SHA384", false, false, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
    // RSA key transport, as the system provider offers it.
    {"AES128-GCM-SHA256", false, false, {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"AES256-GCM-SHA384", false, false, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
    {"ECDHE-ECDSA-AES128-SHA", false, true, {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-RSA-AES128-SHA", false, true, {TK_SUITE_RSA_RC4_128_MD5, TK_SUITE_RSA_RC4_128_SHA}},
    {"ECDHE-ECDSA-AES256-SHA", false, true, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
    {"ECDHE-RSA-AES256-SHA", false, true, {TK_SUITE_RSA_3DES_EDE_SHA, 0}},
};

// TkSetCipherSuites filters the caller's list through this, so the list setUp matches against the
// table holds none but these three numbers.
bool knownSuite(uint16_t suite) {
  return suite == TK_SUITE_RSA_RC4_128_MD5 || suite == TK_SUITE_RSA_RC4_128_SHA ||
         suite == TK_SUITE_RSA_3DES_EDE_SHA;
}

// The versions a setting allows now; false when it allows none.
bool versionRange(int version, int& floor, int& ceiling) {
  // The setting is read on each call. TkSetProtocolVersion asks once to refuse a bad version early
  // and setUp asks again at the first handshake, so a change in between takes effect.
  bool legacy = security::legacyProtocols();
  if (version == TK_VERSION_TLS) {
    floor = legacy ? TLS1_VERSION : TLS1_2_VERSION;
    ceiling = TLS1_3_VERSION;
    return true;
  }
  // With the legacy setting off this version falls through to false, and the caller gets
  // TK_ERR_UNSUPPORTED instead of a silently raised version.
  if (version == TK_VERSION_TLS10_ONLY && legacy) {
    floor = ceiling = TLS1_VERSION;
    return true;
  }
  return false;  // SSL 3.0 is never spoken
}

// --- The transport, as a BIO ---------------------------------------------------

int transportRead(BIO* bio, char* buffer, int length) {
  // The BIO carries a bare pointer to its context, so a context must stay at the same address for
  // as long as its SSL object lives.
  auto* context = static_cast<TkContext*>(BIO_get_data(bio));
  // Flags left from an earlier wait would make the library take a real failure for another wait.
  BIO_clear_retry_flags(bio);
  if (context->callbacks.read == nullptr) {
    context->transportError = TK_ERR_BAD_STATE;
    return -1;
  }
  uint32_t count = 0;
  int code = context->callbacks.read(context->argument, static_cast<uint32_t>(length),
                                     reinterpret_cast<uint8_t*>(buffer), &count);
  // A callback claiming more bytes than it was given room for has broken its contract, and its
  // count must not reach the library.
  if (code == TK_OK && count > static_cast<uint32_t>(length)) code = TK_ERR_CALLBACK;
  if (code == TK_OK && count > 0) return static_cast<int>(count);
  if (code == TK_OK || code == TK_WOULD_BLOCK) {
    // A blocking transport has to deliver at least one byte or fail. Zero bytes would otherwise
    // come back as TK_WOULD_BLOCK to a caller who never asked for non-blocking calls.
    if (!context->nonBlocking) {
      context->transportError = TK_ERR_TRANSPORT;
      return -1;
    }
    BIO_set_retry_read(bio);
    return -1;
  }
  // The library sees only a failed read; the callback's own code waits here until codeOfFailure
  // picks it up.
  context->transportError = code;
  // Zero is how a BIO reports end of stream, while -1 without a retry flag is an error.
  return code == TK_ERR_PEER_CLOSED ? 0 : -1;
}

// Writes succeed unless the transport fails: what it cannot take now waits
// in `owed`, behind anything already waiting, until it can.
int transportWrite(BIO* bio, const char* data, int length) {
  auto* context = static_cast<TkContext*>(BIO_get_data(bio));
  auto size = static_cast<uint32_t>(length);
  uint32_t count = 0;
  // New bytes may go straight out only when nothing is waiting. Otherwise they would overtake
  // older records, and the peer, which counts records in order, would reject them.
  if (context->owedOffset == context->owed.size() && context->callbacks.write != nullptr) {
    int code = context->callbacks.write(context->argument, size,
                                        reinterpret_cast<const uint8_t*>(data), &count);
    if (code == TK_OK && count > size) code = TK_ERR_CALLBACK;
    if (code != TK_OK && code != TK_WOULD_BLOCK) {
      context->transportError = code;
      return -1;
    }
    // A count that comes with TK_WOULD_BLOCK is disregarded, so the whole block is owed.
    if (code != TK_OK) count = 0;
  }
  // If the transport took 30 of 100 bytes, the last 70 are copied here. The copy is needed because
  // the library may reuse its buffer once this returns, and reporting the full length keeps it
  // from writing the same record again.
  context->owed.insert(context->owed.end(), data + count, data + length);
  return length;
}

// The library flushes its BIO after each flight of the handshake and must be told that this
// worked, or the handshake would stall. The real sending of leftovers is done by flushOwed,
// outside the library.
long transportControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO not marked as initialised refuses reads and writes.
int transportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Returns a BIO that borrows the context, or null when memory runs out. SSL_set_bio later passes
// the BIO to the SSL object, which frees it.
BIO* newTransportBio(TkContext* context) {
  // One method table serves every context and lives until the process ends. The language
  // guarantees that this initialiser runs once even when several threads arrive together.
  static BIO_METHOD* method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ce toolkit");
    BIO_meth_set_write(created, transportWrite);
    BIO_meth_set_read(created, transportRead);
    BIO_meth_set_ctrl(created, transportControl);
    BIO_meth_set_create(created, transportCreate);
    return created;
  }();
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, context);
  return bio;
}

// Hands owed records to the transport: 0 when none is left.
int flushOwed(TkContext& context) {
  // The offset moves forward instead of bytes being erased from the front, so many short writes do
  // not shift the remainder each time. The public calls run this before and after the library's
  // work.
  while (context.owedOffset < context.owed.size()) {
    if (context.callbacks.write == nullptr) return TK_ERR_BAD_STATE;
    uint32_t length = static_cast<uint32_t>(context.owed.size() - context.owedOffset);
    uint32_t count = 0;
    int code = context.callbacks.write(context.argument, length,
                                       context.owed.data() + context.owedOffset, &count);
    if (code == TK_OK && count > length) code = TK_ERR_CALLBACK;
    if (code == TK_OK && count > 0) {
      context.owedOffset += count;
      continue;
    }
    // Taking nothing without an error means the same as TK_WOULD_BLOCK. What is left stays in
    // `owed` for the next call; in blocking mode it is a transport failure.
    if (code == TK_OK || code == TK_WOULD_BLOCK)
      return context.nonBlocking ? TK_WOULD_BLOCK : TK_ERR_TRANSPORT;
    return code;
  }
  // Both are reset together, because transportWrite takes an offset equal to the size as the sign
  // that nothing waits.
  context.owed.clear();
  context.owedOffset = 0;
  return TK_OK;
}

// --- The peer's chain --------------------------------------------------------------

struct VerifyErrorRow {
  int error;
  int code;
};
// Errors with no row here become TK_ERR_BAD_CERTIFICATE in judgeChain.
constexpr VerifyErrorRow kVerifyErrors[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, TK_ERR_EXPIRED},
    {X509_V_ERR_CERT_NOT_YET_VALID, TK_ERR_NOT_YET_VALID},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, TK_ERR_BAD_SIGNATURE},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, TK_ERR_UNTRUSTED},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, TK_ERR_UNTRUSTED},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, TK_ERR_UNTRUSTED},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, TK_ERR_UNTRUSTED},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, TK_ERR_UNTRUSTED},
    {X509_V_ERR_CERT_UNTRUSTED, TK_ERR_UNTRUSTED},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, TK_ERR_BAD_CERTIFICATE_LIST},
    {X509_V_ERR_EE_KEY_TOO_SMALL, TK_ERR_WEAK_KEY},
    {X509_V_ERR_CA_KEY_TOO_SMALL, TK_ERR_WEAK_KEY},
};

// The toolkit's own judgement: a path to a trusted certificate within
// TK_MAX_CERTIFICATES, dates on the device clock, every key strong enough.
int judgeChain(TkContext& context, X509* leaf, STACK_OF(X509) * received, bool& trusted) {
  // Two answers come back: the verdict, and whether the path led to a trusted certificate. They
  // are separate so that a caller's decision callback can tell an expired certificate of a known
  // issuer from one of an unknown issuer.
  trusted = false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  int verdict = TK_ERR_NO_MEMORY;
  if (store != nullptr && check != nullptr) {
    // The store takes its own reference to each certificate, so freeing the store below leaves the
    // context's list intact.
    for (X509* certificate : context.trusted) X509_STORE_add_cert(store, certificate);
    X509_STORE_CTX_init(check, store, leaf, received);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    // Lets a path end at any certificate the caller added, even an intermediate or the server's
    // own. Without it only a self-signed root could end a path.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Replaces the system time the library would use by default, so validity dates follow the
    // device clock.
    X509_VERIFY_PARAM_set_time(param, deviceNow());
    X509_VERIFY_PARAM_set_depth(param, static_cast<int>(TK_MAX_CERTIFICATES) - 1);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(check) == 1) {
      verdict = TK_OK;
      trusted = true;
      STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(check);
      // Every key on the path is checked, the trusted end included. A weak one changes the verdict
      // but leaves `trusted` true, since the path itself was found. The path belongs to `check`
      // and must not be used after it is freed.
      for (int i = 0; i < sk_X509_num(path); ++i) {
        if (!keyIsStrongEnough(X509_get0_pubkey(sk_X509_value(path, i)))) verdict = TK_ERR_WEAK_KEY;
      }
    } else {
      int error = X509_STORE_CTX_get_error(check);
      verdict = TK_ERR_BAD_CERTIFICATE;
      for (const VerifyErrorRow& row : kVerifyErrors) {
        if (row.error == error) verdict = row.code;
      }
      // Only the errors mapped to TK_ERR_UNTRUSTED mean that no trusted end was reached. An
      // expired certificate thus gives TK_ERR_EXPIRED with `trusted` true.
      trusted = verdict != TK_ERR_UNTRUSTED;
    }
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_clear_error();
  return verdict;
}

// Stands in for the library's own chain check, so its return value alone lets the handshake go on
// (1) or ends it (0). A certificateMessage callback takes over the judgement completely; otherwise
// judgeChain decides and TkCertificateDecision has the last word.
int verifyPeer(X509_STORE_CTX* store, void* argument) {
  auto& context = *static_cast<TkContext*>(argument);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* received = X509_STORE_CTX_get0_untrusted(store);
  int count = sk_X509_num(received);
  int result = TK_OK;
  // Lets TkPeerCommonName work inside the certificate callbacks, when the SSL object does not have
  // the peer's certificate to give yet. It is a borrowed pointer, cleared before returning.
  context.judging = leaf;
  if (leaf == nullptr || count <= 0) {
    result = TK_ERR_BAD_CERTIFICATE_LIST;
  } else if (context.callbacks.certificateMessage != nullptr) {
    // `encoded` owns the DER bytes and `list` only points into them, so the callback must copy
    // whatever it wants to keep. Both are sized up front, so no pointer moves while they are
    // filled.
    std::vector<std::vector<uint8_t>> encoded(static_cast<size_t>(count));
    std::vector<TkDerCertificate> list(static_cast<size_t>(count));
    for (int i = 0; i < count && result == TK_OK; ++i) {
      X509* certificate = sk_X509_value(received, i);
      // The first call only measures and the second writes. The second also advances the pointer
      // it is given, which is why it gets `out` and not the start of the buffer itself.
      int size = i2d_X509(certificate, nullptr);
      if (size <= 0) {
        result = TK_ERR_BAD_CERTIFICATE;
        break;
      }
      auto& bytes = encoded[static_cast<size_t>(i)];
      bytes.resize(static_cast<size_t>(size));
      unsigned char* out = bytes.data();
      i2d_X509(certificate, &out);
      list[static_cast<size_t>(i)] = {bytes.data(), static_cast<uint32_t>(size)};
    }
    if (result == TK_OK)
      result = context.callbacks.certificateMessage(context.argument, &context, list.data(),
                                                    static_cast<uint32_t>(count));
    // The minimum key holds whatever the caller decided.
    if (result == TK_OK && !keyIsStrongEnough(X509_get0_pubkey(leaf))) result = TK_ERR_WEAK_KEY;
  } else if (count > static_cast<int>(TK_MAX_CERTIFICATES)) {
    // Refused before any path is searched, whatever the peer sent.
    result = TK_ERR_BAD_CERTIFICATE_LIST;
  } else {
    bool trusted = false;
    int verdict = judgeChain(context, leaf, received, trusted);
    result = TkCertificateDecision(&context, verdict, trusted ? 1 : 0);
  }
  context.judging = nullptr;
  ERR_clear_error();
  if (result == TK_OK) return 1;
  // The library would report just a generic verification failure; codeOfFailure returns this code
  // instead.
  context.certificateError = result;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// --- Alerts and sessions ----------------------------------------------------------

void onInfo(const SSL* ssl, int where, int value) {
  // Only alerts read from the peer: those the toolkit sends carry SSL_CB_WRITE.
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  auto* context = static_cast<TkContext*>(SSL_get_app_data(ssl));
  // The value holds the level in its high byte and the description in its low byte: 0x0228 is
  // level 2, fatal, and description 40, handshake failure.
  int level = (value >> 8) & 0xff;
  int description = value & 0xff;
  if (level == SSL3_AL_FATAL) context->fatalAlertReceived = true;
  if (context->callbacks.alert != nullptr)
    context->callbacks.alert(context->argument, level, description);
}

// Called by the library when a session can be resumed. With TLS 1.3 that happens once a ticket
// arrives, which is after the handshake and usually inside TkReceive, so the store callback must
// stay valid beyond TkHandshake.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* context = static_cast<TkContext*>(SSL_get_app_data(ssl));
  if (context->storeSession == nullptr || context->peerIdLength == 0) return 0;
  // A session larger than TK_MAX_SESSION is not stored, because offerStoredSession reads into a
  // buffer of exactly that size. The connection itself is unaffected.
  int size = i2d_SSL_SESSION(session, nullptr);
  if (size <= 0 || static_cast<uint32_t>(size) > TK_MAX_SESSION) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  unsigned char* out = bytes.data();
  i2d_SSL_SESSION(session, &out);
  context->storeSession(context->sessionArgument, context->peerIdLength, context->peerId,
                        static_cast<uint32_t>(size), bytes.data());
  return 0;  // the library keeps no reference
}

// Called for a block that cannot be used and after a failed handshake that offered one, so the
// next attempt starts with a full handshake.
void forgetStoredSession(TkContext& context) {
  if (context.deleteSession != nullptr && context.peerIdLength > 0)
    context.deleteSession(context.sessionArgument, context.peerIdLength, context.peerId);
}

void offerStoredSession(TkContext& context) {
  if (context.fetchSession == nullptr || context.peerIdLength == 0) return;
  std::vector<uint8_t> bytes(TK_MAX_SESSION);
  // Goes in as the room available and comes back as the bytes fetched; it is checked again below
  // before anything is parsed.
  uint32_t length = TK_MAX_SESSION;
  if (context.fetchSession(context.sessionArgument, context.peerIdLength, context.peerId,
                           bytes.data(), &length) != TK_OK ||
      length == 0 || length > TK_MAX_SESSION)
    return;
  const unsigned char* cursor = bytes.data();
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &cursor, static_cast<long>(length));
  // On success the SSL object takes its own reference, so the free below is right on both paths,
  // and it accepts null when parsing failed.
  if (session == nullptr || SSL_set_session(context.ssl, session) != 1) {
    forgetStoredSession(context);  // a block that does not read is of no use again
  } else {
    // TkHandshake reads this to know whether a failure should also delete the stored session.
    context.offeredStoredSession = true;
  }
  SSL_SESSION_free(session);
  ERR_clear_error();
}

// Runs once, from the first TkHandshake, which is why version, suites and peer id can no longer be
// changed after it succeeds. A failure is recorded by the caller and not retried.
int setUp(TkContext& context) {
  int floor = 0, ceiling = 0;
  if (!versionRange(context.version, floor, ceiling)) return TK_ERR_UNSUPPORTED;
  if (context.callbacks.random != nullptr) {
    // The caller's bytes are mixed into the library's generator, never used alone.
    uint8_t seed[32];
    if (context.callbacks.random(context.argument, sizeof seed, seed) != TK_OK)
      return TK_ERR_RANDOM;
    // The entropy credit of 0.0 means the generator never counts these bytes towards being seeded.
    RAND_add(seed, sizeof seed, 0.0);
  }
  SSL_CTX* ctx = context.ctx;
  SSL_CTX_set_min_proto_version(ctx, floor);
  SSL_CTX_set_max_proto_version(ctx, ceiling);
  // TLS 1.0 and 1.1 need SHA-1 signatures; the key minimum is the toolkit's own check.
  if (floor < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  std::string tls12, tls13;
  for (const SuiteRow& row : kSuites) {
    // No list from the caller selects every row; otherwise one matching number is enough. Legacy
    // rows also need a floor below TLS 1.2.
    bool wanted = context.suites.empty();
    for (uint16_t suite : context.suites)
      wanted = wanted || suite == row.standsFor[0] || suite == row.standsFor[1];
    if (!wanted || (row.legacyOnly && floor >= TLS1_2_VERSION)) continue;
    std::string& list = row.tls13 ? tls13 : tls12;
    list += (list.empty() ? "" : ":") + std::string(row.name);
  }
  if (SSL_CTX_set_cipher_list(ctx, tls12.empty() ? "aNULL:!aNULL" : tls12.c_str()) != 1 &&
      !tls12.empty())
    return TK_ERR_UNSUPPORTED;
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) return TK_ERR_UNSUPPORTED;
  if (tls13.empty() && ceiling == TLS1_3_VERSION)
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  ERR_clear_error();
  // A renegotiation could make a write wait for incoming data, and `send` records any failed write
  // as final.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, &context);
  // The client mode makes the library call onNewSession, and the second flag keeps it from holding
  // sessions itself, so the caller's store is the only one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);

  // An SSL object copies its settings from the SSL_CTX when it is created, so all the
  // configuration above has to come first.
  context.ssl = SSL_new(ctx);
  BIO* bio = context.ssl != nullptr ? newTransportBio(&context) : nullptr;
  if (bio == nullptr) return TK_ERR_NO_MEMORY;
  // The same BIO serves both directions, and the SSL object now owns it. The context frees only
  // the SSL object.
  SSL_set_bio(context.ssl, bio, bio);
  // onInfo and onNewSession find their context through this pointer, so it has to be set before
  // the handshake can call them.
  SSL_set_app_data(context.ssl, &context);
  SSL_set_info_callback(context.ssl, onInfo);
  SSL_set_connect_state(context.ssl);
  // Has to come after the SSL object exists and before the handshake starts, because the session
  // is offered in the first message.
  offerStoredSession(context);
  return TK_OK;
}

struct ReasonRow {
  int reason;
  int code;
};
constexpr ReasonRow kReasons[] = {
    {SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, TK_ERR_BAD_RECORD_MAC},
    {SSL_R_DECRYPTION_FAILED, TK_ERR_BAD_RECORD_MAC},
    {SSL_R_ILLEGAL_POINT_COMPRESSION, TK_ERR_ILLEGAL_PARAMETER},
    {SSL_R_BAD_KEY_SHARE, TK_ERR_ILLEGAL_PARAMETER},
    {SSL_R_UNSUPPORTED_PROTOCOL, TK_ERR_UNSUPPORTED},
    {SSL_R_NO_PROTOCOLS_AVAILABLE, TK_ERR_UNSUPPORTED},
    {SSL_R_NO_CIPHERS_AVAILABLE, TK_ERR_UNSUPPORTED},
    {SSL_R_WRONG_VERSION_NUMBER, TK_ERR_UNSUPPORTED},
};

// The code of a failed library call, after the transport and the
// certificate judgement have had their say.
int codeOfFailure(TkContext& context, int result) {
  // SSL_get_error looks at the error queue, so it must run before the queue is cleared. Clearing
  // it here keeps an old entry from distorting the result of the next call.
  int error = SSL_get_error(context.ssl, result);
  unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  // transportWrite never asks for a retry, so a wait comes from reading. It is an ordinary pause
  // and not a failure.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    return context.transportError != TK_OK ? context.transportError : TK_WOULD_BLOCK;
  }
  if (error == SSL_ERROR_ZERO_RETURN) return TK_ERR_CLOSE_NOTIFY;
  // The certificate's code comes before the transport's: after a refusal the library still writes
  // an alert, and if that fails too the refusal remains the real cause.
  if (context.certificateError != TK_OK) return context.certificateError;
  if (context.transportError != TK_OK) return context.transportError;
  if (context.fatalAlertReceived) return TK_ERR_FATAL_ALERT;
  if (error == SSL_ERROR_SYSCALL) return TK_ERR_PEER_CLOSED;
  // The server's Certificate message did not read as certificates.
  if (SSL_get_state(context.ssl) == TLS_ST_CR_CERT) return TK_ERR_BAD_CERTIFICATE_LIST;
  int reason = ERR_GET_REASON(last);
  for (const ReasonRow& row : kReasons) {
    if (row.reason == reason) return row.code;
  }
  return TK_ERR_PROTOCOL;
}

bool usable(const TkContext* context) { return context != nullptr && context->ctx != nullptr; }

// Marks the context in use for one call; a callback calling back into a
// handshake, send or receive of the same context is refused.
class Busy {
 public:
  // `entered_` takes the old flag before the body sets it. A nested call therefore sees false, and
  // its destructor leaves the flag alone, so the outer call stays marked until it ends.
  explicit Busy(TkContext& context) : context_(context), entered_(!context.busy) {
    context_.busy = true;
  }
  ~Busy() {
    if (entered_) context_.busy = false;
  }
  bool entered() const { return entered_; }

 private:
  TkContext& context_;
  bool entered_;
};

}  // namespace

// The SSL object goes first and takes its BIO with it. The certificates were handed over by
// TkAddTrustedCertificate and are released here.
TkContext::~TkContext() {
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  for (X509* certificate : trusted) X509_free(certificate);
}

size_t TkContextSize(uint32_t) { return sizeof(TkContext); }

// Builds the context inside the caller's memory, which must be aligned for a TkContext and hold at
// least TkContextSize bytes. On failure `*context` stays null and nothing is left to release.
int TkContextInit(void* memory, uint32_t recordBufferSize, TkContext** context) {
  if (context != nullptr) *context = nullptr;
  if (memory == nullptr || context == nullptr || recordBufferSize < TK_MIN_RECORD_BUFFER)
    return TK_ERR_BAD_ARGUMENT;
  auto* created = new (memory) TkContext;
  created->recordBufferSize = recordBufferSize;
  created->ctx = SSL_CTX_new(TLS_client_method());
  if (created->ctx == nullptr) {
    created->~TkContext();
    ERR_clear_error();
    return TK_ERR_INIT_NO_MEMORY;
  }
  *context = created;
  return TK_OK;
}

// Ends the object but does not free the memory, which remains the caller's. It must not be called
// from a callback, since the running call still uses the context.
void TkContextRelease(TkContext* context) {
  if (context != nullptr) context->~TkContext();
}

int TkSetNonBlocking(TkContext* context, int enabled) {
  if (!usable(context)) return TK_ERR_BAD_ARGUMENT;
  context->nonBlocking = enabled != 0;
  return TK_OK;
}

int TkSetProtocolVersion(TkContext* context, int version) {
  if (!usable(context)) return TK_ERR_BAD_ARGUMENT;
  if (context->started) return TK_ERR_BAD_STATE;
  int floor = 0, ceiling = 0;
  if (!versionRange(version, floor, ceiling)) return TK_ERR_UNSUPPORTED;
  context->version = version;
  return TK_OK;
}

int TkSetCipherSuites(TkContext* context, const uint16_t* suites, uint32_t count) {
  if (!usable(context) || (suites == nullptr && count > 0)) return TK_ERR_BAD_ARGUMENT;
  if (context->started) return TK_ERR_BAD_STATE;
  std::vector<uint16_t> known;
  // Unknown numbers are dropped without an error as long as one known number remains. If none
  // does, or the count is 0, the call fails and the earlier selection stays in force.
  for (uint32_t i = 0; i < count; ++i) {
    if (knownSuite(suites[i])) known.push_back(suites[i]);
  }
  if (known.empty()) return TK_ERR_UNSUPPORTED;
  context->suites = std::move(known);
  return TK_OK;
}

int TkAddTrustedCertificate(TkContext* context, const void* der, size_t length) {
  // The upper limit keeps the length within a `long`, which has 32 bits on some platforms.
  if (!usable(context) || der == nullptr || length == 0 || length > 0x7fffffff)
    return TK_ERR_BAD_ARGUMENT;
  const auto* cursor = static_cast<const unsigned char*>(der);
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  // Parsing moves the cursor to the end of the certificate, so any trailing bytes leave it short
  // and the input is refused.
  bool whole = cursor == static_cast<const unsigned char*>(der) + length;
  ERR_clear_error();
  if (certificate == nullptr || !whole) {
    X509_free(certificate);
    return TK_ERR_BAD_CERTIFICATE;
  }
  context->trusted.push_back(certificate);
  return TK_OK;
}

int TkSetCallbacks(TkContext* context, const TkCallbacks* callbacks, void* argument) {
  if (!usable(context) || callbacks == nullptr) return TK_ERR_BAD_ARGUMENT;
  // The table is copied, so the caller's may go away, but `argument` is only kept as a pointer and
  // must outlive its use by the callbacks.
  context->callbacks = *callbacks;
  context->argument = argument;
  return TK_OK;
}

int TkSetSessionCache(TkContext* context, TkSessionStoreCallback store,
                      TkSessionFetchCallback fetch, TkSessionDeleteCallback remove,
                      void* argument) {
  if (!usable(context)) return TK_ERR_BAD_ARGUMENT;
  // Any of the three may be null, which turns off that operation. None is called until TkSetPeerId
  // has given an id, because the id is the key sessions are kept under.
  context->storeSession = store;
  context->fetchSession = fetch;
  context->deleteSession = remove;
  context->sessionArgument = argument;
  return TK_OK;
}

int TkSetPeerId(TkContext* context, const void* id, uint32_t length) {
  if (!usable(context) || id == nullptr || length == 0 || length > TK_MAX_PEER_ID)
    return TK_ERR_BAD_ARGUMENT;
  if (context->started) return TK_ERR_BAD_STATE;
  std::memcpy(context->peerId, id, length);
  context->peerIdLength = length;
  return TK_OK;
}

int TkHandshake(TkContext* context) {
  if (!usable(context)) return TK_ERR_BAD_ARGUMENT;
  Busy busy(*context);
  if (!busy.entered()) return TK_ERR_BAD_STATE;
  // A failure is final for the context: later calls repeat the same code without touching the
  // library.
  if (context->failure != TK_OK) return context->failure;
  if (!context->started) {
    int code = setUp(*context);
    if (code != TK_OK) {
      context->failure = code;
      return code;
    }
    context->started = true;
  }
  context->transportError = TK_OK;
  int flushed = flushOwed(*context);
  if (flushed != TK_OK) return flushed;
  // Reached when the handshake was finished earlier but its last bytes were still owed. Once they
  // are out, the repeated call reports success.
  if (context->established) return TK_OK;
  int result = SSL_do_handshake(context->ssl);
  int code = result == 1 ? TK_OK : codeOfFailure(*context, result);
  // Whatever the library wrote goes out, an alert telling the peer why included.
  flushed = flushOwed(*context);
  // A wait for the peer is reported as such, unless sending the owed bytes failed outright, which
  // matters more.
  if (code == TK_WOULD_BLOCK) return flushed != TK_OK && flushed != TK_WOULD_BLOCK ? flushed : code;
  if (code != TK_OK) {
    if (context->offeredStoredSession) forgetStoredSession(*context);
    context->failure = code;
    return code;
  }
  // Set even if the final flush below returns TK_WOULD_BLOCK. The caller then repeats TkHandshake,
  // or goes on to TkSend, which flushes first.
  context->established = true;
  return flushed;
}

int TkCertificateDecision(TkContext* context, int verdict, int trusted) {
  if (context == nullptr) return TK_ERR_BAD_ARGUMENT;
  // A callback has full say and may accept a bad verdict. It must not call this function on the
  // same context, as that would recurse without end.
  if (context->callbacks.certificateDecision != nullptr)
    return context->callbacks.certificateDecision(context->argument, verdict, trusted);
  if (verdict != TK_OK) return verdict;
  return trusted ? TK_OK : TK_ERR_UNTRUSTED;
}

namespace {

int send(TkContext* context, const void* data, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (!usable(context) || sent == nullptr || (data == nullptr && length > 0) ||
      length > TK_MAX_PLAINTEXT)
    return TK_ERR_BAD_ARGUMENT;
  if (!context->established) return TK_ERR_BAD_STATE;
  if (context->failure != TK_OK) return context->failure;
  Busy busy(*context);
  if (!busy.entered()) return TK_ERR_BAD_STATE;
  context->transportError = TK_OK;
  int flushed = flushOwed(*context);
  // Nothing new is encrypted while older records wait, so TK_WOULD_BLOCK with `*sent` at 0 means
  // no data was taken. A call with length 0 serves to push out what is owed.
  if (flushed != TK_OK || length == 0) return flushed;
  size_t written = 0;
  int result = SSL_write_ex(context->ssl, data, length, &written);
  if (result != 1) {
    context->failure = codeOfFailure(*context, result);
    return context->failure;
  }
  *sent = static_cast<uint32_t>(written);
  // `*sent` is already set, so TK_WOULD_BLOCK here means the data was taken and must not be sent
  // again. With TLS 1.3, 100 bytes become a 122-byte record; if the transport takes 50, the other
  // 72 stay owed.
  return flushOwed(*context);
}

}  // namespace

int TkSend(TkContext* context, const void* data, uint32_t length, uint32_t* sent) {
  return send(context, data, length, sent);
}

int TkSendInPlace(TkContext* context, uint8_t* buffer, uint32_t length, uint32_t capacity,
                  uint32_t* sent) {
  if (context != nullptr && capacity - length < TkRecordOverhead(context)) {
    if (sent != nullptr) *sent = 0;
    return TK_ERR_BUFFER_TOO_SMALL;
  }
  if (capacity < length) return TK_ERR_BAD_ARGUMENT;
  return send(context, buffer, length, sent);
}

int TkReceive(TkContext* context, uint8_t* buffer, uint32_t capacity, uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (!usable(context) || buffer == nullptr || received == nullptr || capacity == 0)
    return TK_ERR_BAD_ARGUMENT;
  if (!context->established) return TK_ERR_BAD_STATE;
  if (context->failure != TK_OK) return context->failure;
  Busy busy(*context);
  if (!busy.entered()) return TK_ERR_BAD_STATE;
  context->transportError = TK_OK;
  // Records still owed wait their turn; reading goes on meanwhile.
  int flushed = flushOwed(*context);
  if (flushed != TK_OK && flushed != TK_WOULD_BLOCK) return flushed;
  size_t got = 0;
  int result = SSL_read_ex(context->ssl, buffer, capacity, &got);
  int code = result == 1 ? TK_OK : codeOfFailure(*context, result);
  // A key-update answer or an alert written while reading goes out now.
  flushed = flushOwed(*context);
  if (code != TK_OK && code != TK_WOULD_BLOCK) {
    // The peer's close notice is an orderly end of its data and is not recorded as a failure, so
    // this side may still send.
    if (code != TK_ERR_CLOSE_NOTIFY) context->failure = code;
    return code;
  }
  if (flushed != TK_OK && flushed != TK_WOULD_BLOCK) return flushed;
  *received = static_cast<uint32_t>(got);
  return code;
}

int TkReceiveRecord(TkContext* context, uint8_t* buffer, uint32_t* received) {
  if (!usable(context)) return TK_ERR_BAD_ARGUMENT;
  // The buffer must hold at least the recordBufferSize given to TkContextInit, since no separate
  // capacity is passed.
  return TkReceive(context, buffer, context->recordBufferSize, received);
}

uint32_t TkRecordOverhead(const TkContext* context) {
  constexpr uint32_t kHeader = 5, kTag = 16, kExplicitNonce = 8, kMac = 20, kBlock = 16;
  // TLS 1.0 CBC sends each message as two records (an empty one first).
  constexpr uint32_t kMost = 2 * (kHeader + kMac + kBlock);
  // Before the handshake ends the suite is unknown, so the largest value is given: 2 * (5 + 20 +
  // 16) = 82 bytes.
  if (context == nullptr || context->ssl == nullptr || !context->established) return kMost;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(context->ssl);
  int version = SSL_version(context->ssl);
  if (cipher == nullptr) return kMost;
  // TLS 1.3 adds 5 + 1 + 16 = 22 bytes, the single byte being the inner content type.
  if (version >= TLS1_3_VERSION) return kHeader + 1 + kTag;
  if (SSL_CIPHER_is_aead(cipher)) {
    // ChaCha20-Poly1305 derives its nonce and sends none, giving 5 + 16 = 21 bytes, while AES-GCM
    // in TLS 1.2 sends 8 bytes of it, giving 29.
    bool chacha = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
    return kHeader + (chacha ? 0 : kExplicitNonce) + kTag;
  }
  // From TLS 1.1 each CBC record carries its own IV block: 5 + 16 + 20 + 16 = 57 bytes at most,
  // padding included.
  if (version >= TLS1_1_VERSION) return kHeader + kBlock + kMac + kBlock;
  return kMost;
}

uint32_t TkCipherKeyBits(const TkContext* context) {
  if (context == nullptr || context->ssl == nullptr || !context->established) return 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(context->ssl);
  return cipher != nullptr ? static_cast<uint32_t>(SSL_CIPHER_get_bits(cipher, nullptr)) : 0;
}

int TkKeyTransport(const TkContext* context) {
  if (context == nullptr || context->ssl == nullptr) return 0;
  // During the handshake the agreed suite is still pending, so it is looked at first; that makes
  // the answer usable from a certificate callback. TLS 1.3 suites name no key exchange and give 0.
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(context->ssl);
  if (cipher == nullptr) cipher = SSL_get_current_cipher(context->ssl);
  return cipher != nullptr && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa ? 1 : 0;
}

// Needs the SSL object that the first TkHandshake creates; before that the answer is
// TK_ERR_BAD_ARGUMENT.
int TkSendCloseNotify(TkContext* context) {
  if (!usable(context) || context->ssl == nullptr) return TK_ERR_BAD_ARGUMENT;
  Busy busy(*context);
  if (!busy.entered()) return TK_ERR_BAD_STATE;
  context->transportError = TK_OK;
  if (context->owed.empty()) {
    SSL_shutdown(context->ssl);
    ERR_clear_error();
  }
  return flushOwed(*context);
}

int TkPeerCommonName(TkContext* context, char* buffer, uint32_t* length) {
  if (!usable(context) || length == nullptr) return TK_ERR_BAD_ARGUMENT;
  // The judged certificate comes first, then the one the SSL object holds. Both are borrowed and
  // not freed here.
  X509* peer = context->judging;
  if (peer == nullptr && context->ssl != nullptr) peer = SSL_get0_peer_certificate(context->ssl);
  if (peer == nullptr) return TK_ERR_BAD_STATE;
  ::X509_NAME* subject = X509_get_subject_name(peer);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return TK_ERR_NOT_FOUND;
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  ERR_clear_error();
  if (n < 0) return TK_ERR_BAD_CERTIFICATE;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  // A zero byte inside the name would cut it short for anyone reading it as a C string, so that
  // "a.example", a zero and more text would pass for "a.example".
  if (name.find('\0') != std::string::npos) return TK_ERR_BAD_CERTIFICATE;
  // `*length` is the room on entry and the needed size, with the final zero, on return. For
  // "example.org" that is 12, and a null buffer can be passed to ask for it.
  uint32_t capacity = *length;
  *length = static_cast<uint32_t>(name.size() + 1);
  if (buffer == nullptr || capacity < name.size() + 1) return TK_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return TK_OK;
}

}  // namespace ce
