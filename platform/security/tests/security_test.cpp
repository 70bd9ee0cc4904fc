// The secure-channel package: handshakes token by token against itself in
// memory and against openssl s_server, sealing and opening records in place.
#include <ce/security.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "test_ca.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ce;

// Drives the TLS provider through its SSPI calls, from acquiring credentials to sealing and
// opening application records. A test fills Credentials through acquire, lends the handle to a
// Side, and lets handshakeInMemory or driveOverSocket call step until the handshake ends. Bytes
// travel through each Side's input vector, where a partial token waits for its rest and records
// that arrive behind the handshake wait for open. A context must finish its handshake before seal
// or open can use it, and the credential must outlive the contexts made from it. The fixture
// supplies a trusted root and a server certificate with its key.
std::u16string packageName() { return u"Microsoft Unified Security Protocol Provider"; }

// Owns one credential handle. The status starts as an error, so a handle that was not acquired is
// not freed. Tests declare it before the Side that borrows the handle, because locals are
// destroyed in reverse order and the context has to go first. A copy would free the same handle
// twice.
struct Credentials {
  CredHandle handle{};
  SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
  ~Credentials() {
    if (status == SEC_E_OK) FreeCredentialsHandle(&handle);
  }
};

// Leaves the result in out.status instead of asserting, so the table tests can expect refusals.
// The default SP_PROT_TLS1 does not pin one version: the first test acquires both sides with it
// and negotiates TLS 1.3.
void acquire(Credentials& out, bool server, PCCERT_CONTEXT certificate = nullptr,
             DWORD protocols = SP_PROT_TLS1, std::vector<ALG_ID> algorithms = {}) {
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.cCreds = certificate != nullptr ? 1 : 0;
  // Points at the by-value parameter, which lives until this function returns. Without a
  // certificate the count above is 0, so the array holding one null pointer counts as empty.
  settings.paCred = &certificate;
  settings.grbitEnabledProtocols = protocols;
  settings.cSupportedAlgs = static_cast<DWORD>(algorithms.size());
  settings.palgSupportedAlgs = algorithms.data();
  // The handshakes pass no target name, so there is nothing to compare the server's name with. The
  // second flag keeps a client from picking a certificate by itself.
  settings.dwFlags = SCH_CRED_NO_SERVERNAME_CHECK | SCH_CRED_NO_DEFAULT_CREDS;
  // The call takes a mutable string, so the name needs a local copy that lives through the call.
  std::u16string package = packageName();
  out.status = AcquireCredentialsHandleW(
      nullptr, package.data(), server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr,
      &settings, nullptr, nullptr, &out.handle, nullptr);
}

// One side of a handshake: its pending input, and the context.
struct Side {
  Side(bool isServer, CredHandle* handle) : server(isServer), credential(handle) {}
  bool server;
  // Borrowed from a Credentials object; the destructor deletes the context but leaves this handle
  // alone.
  CredHandle* credential;
  CtxtHandle context{};
  // Decides two things: whether a call continues the context or starts one by passing null, and
  // whether the destructor has a context to delete.
  bool haveContext = false;
  // Received bytes not yet consumed. After the handshake this can still hold records, such as TLS
  // 1.3 tickets, which must be opened before later ones.
  std::vector<BYTE> input;
  bool done = false;
  ULONG extraFlags = 0;  // of the client's calls, beside ISC_REQ_STREAM
  ULONG attributes = 0;  // of the last call

  // Runs one provider call over the held input; output goes to `out`.
  SECURITY_STATUS step(std::vector<BYTE>& out) {
    // The second buffer starts empty so the provider has a place to report unconsumed bytes as
    // SECBUFFER_EXTRA.
    SecBuffer in[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    std::vector<BYTE> token(18432);
    // The provider writes into this fixed buffer, as no allocation is requested, and lowers
    // cbBuffer to the length it produced. Just that many bytes are passed on below.
    SecBuffer o{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &o};
    // Empty input becomes a null descriptor, which is how the client's opening call is made.
    // Passing the same context as old and new handle continues it in place.
    SECURITY_STATUS status =
        server ? AcceptSecurityContext(credential, haveContext ? &context : nullptr,
                                       input.empty() ? nullptr : &inDesc, ASC_REQ_STREAM, 0,
                                       &context, &outDesc, &attributes, nullptr)
               : InitializeSecurityContextW(credential, haveContext ? &context : nullptr, nullptr,
                                            ISC_REQ_STREAM | extraFlags, 0, 0,
                                            input.empty() ? nullptr : &inDesc, 0, &context,
                                            &outDesc, &attributes, nullptr);
    // Other statuses leave out untouched. On SEC_E_INCOMPLETE_MESSAGE the input also stays whole,
    // so the caller can append more bytes and call again.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      haveContext = true;
      size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
      // Extra bytes are the tail of the input. With 100 bytes held and 30 reported as extra, the
      // first 70 go and the last 30 stay for the next call.
      input.erase(input.begin(), input.end() - static_cast<std::ptrdiff_t>(extra));
      out.insert(out.end(), token.begin(), token.begin() + o.cbBuffer);
      if (status == SEC_E_OK) done = true;
    } else if (status == SEC_E_UNTRUSTED_ROOT && !input.empty()) {
      // The finished handshake used its input even though it was refused.
      size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
      // Without this, a handshake completed later by handBack would give open the old handshake
      // bytes in front of the first record.
      input.erase(input.begin(), input.end() - static_cast<std::ptrdiff_t>(extra));
    }
    return status;
  }
  // Hands the client's context `path` (ISC_REQ_MANUAL_CRED_VALIDATION);
  // output goes to `out`.
  SECURITY_STATUS handBack(const std::vector<PCCERT_CONTEXT>& path, std::vector<BYTE>& out) {
    // The buffer carries an array of certificate context pointers, not encoded certificates, so
    // its size is the count times the pointer size: three certificates make 24 bytes where
    // pointers take 8.
    SecBuffer in{static_cast<ULONG>(path.size() * sizeof(PCCERT_CONTEXT)),
                 SECBUFFER_CERTIFICATE_PATH, const_cast<PCCERT_CONTEXT*>(path.data())};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    std::vector<BYTE> token(18432);
    SecBuffer o{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &o};
    // Passes the context unconditionally, so step must have created it first. A refusal in a later
    // step keeps it, since haveContext was set when the first call asked to continue.
    SECURITY_STATUS status = InitializeSecurityContextW(
        credential, &context, nullptr, ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION, 0, 0,
        &inDesc, 0, &context, &outDesc, &attributes, nullptr);
    // A refused path adds nothing to out and leaves done unset, so another path can be tried on
    // the same context.
    if (status == SEC_E_OK) {
      out.insert(out.end(), token.begin(), token.begin() + o.cbBuffer);
      done = true;
    }
    return status;
  }
  ~Side() {
    if (haveContext) DeleteSecurityContext(&context);
  }
};

// The caller owns the returned context and must free it. The encoded bytes may go out of scope
// here because the context keeps its own copy.
PCCERT_CONTEXT contextOf(const testca::Identity& identity) {
  auto der = identity.certificateDer();
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                      static_cast<DWORD>(der.size()));
}

// Runs both sides until both are done; the last status of a failing side.
SECURITY_STATUS handshakeInMemory(Side& client, Side& server) {
  std::vector<BYTE> toServer, toClient;
  // The client speaks first, with no input, and its token starts the exchange.
  SECURITY_STATUS status = client.step(toServer);
  // The limit ends an exchange in which neither side finishes; the status of the last call is then
  // returned.
  for (int round = 0; round < 20 && !(client.done && server.done); ++round) {
    // Catches a client failure from the end of the previous round; a server failure returns right
    // after its own step.
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return status;
    if (!toServer.empty()) {
      server.input.insert(server.input.end(), toServer.begin(), toServer.end());
      toServer.clear();
      status = server.step(toClient);
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return status;
    }
    if (!toClient.empty()) {
      client.input.insert(client.input.end(), toClient.begin(), toClient.end());
      toClient.clear();
      // Once the client is done, later server bytes are only stored in its input. They are records
      // by then, and the tests read them with open.
      if (!client.done) status = client.step(toServer);
    }
  }
  // The loop stops as soon as both sides are done, which can leave the client's last token
  // undelivered. The server needs it before records can be exchanged.
  if (!toServer.empty()) {
    server.input.insert(server.input.end(), toServer.begin(), toServer.end());
    status = server.step(toClient);
  }
  return client.done && server.done ? SEC_E_OK : status;
}

// Returns one sealed record, built in a single vector so that header, text and trailer lie next to
// each other and can be sent as they are.
std::vector<BYTE> seal(CtxtHandle& context, const std::string& text) {
  SecPkgContext_StreamSizes sizes{};
  // The ASSERT macros return void and cannot be used in a function with a result, so failures here
  // are recorded and execution goes on.
  EXPECT_EQ(QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  std::vector<BYTE> record(sizes.cbHeader + text.size() + sizes.cbTrailer);
  std::memcpy(record.data() + sizes.cbHeader, text.data(), text.size());
  SecBuffer buffers[4] = {
      {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
      {static_cast<ULONG>(text.size()), SECBUFFER_DATA, record.data() + sizes.cbHeader},
      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + text.size()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  EXPECT_EQ(EncryptMessage(&context, 0, &desc, 0), SEC_E_OK);
  // The trailer size asked for above is an upper limit, and the real trailer may be shorter.
  // Cutting the end is right as long as header and text fill their reserved space, since nothing
  // is moved together.
  record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  return record;
}

// Opens one record from the front of `held`; the plaintext, the status and
// what is left over.
SECURITY_STATUS open(CtxtHandle& context, std::vector<BYTE>& held, std::string& plain) {
  // All held bytes go in as one data buffer. The three empty ones give the provider room to
  // describe the header, plaintext, trailer and leftover bytes.
  SecBuffer buffers[4] = {{static_cast<ULONG>(held.size()), SECBUFFER_DATA, held.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = DecryptMessage(&context, &desc, 0, nullptr);
  // Neither held nor plain is reassigned on this path, so after SEC_E_INCOMPLETE_MESSAGE a caller
  // can append the missing bytes and open again.
  if (status != SEC_E_OK) return status;
  plain.clear();
  std::vector<BYTE> extra;
  // Looks for buffers by type instead of position. Plaintext is decrypted in place, so these
  // pointers lead into held.
  for (auto& buffer : buffers) {
    if (buffer.BufferType == SECBUFFER_DATA)
      plain.append(static_cast<char*>(buffer.pvBuffer), buffer.cbBuffer);
    if (buffer.BufferType == SECBUFFER_EXTRA)
      extra.assign(static_cast<BYTE*>(buffer.pvBuffer),
                   static_cast<BYTE*>(buffer.pvBuffer) + buffer.cbBuffer);
  }
  // The leftover was copied to its own vector first because it lies inside held. With records of
  // 30 and 27 bytes held, 27 remain; with no extra buffer, held becomes empty.
  held = extra;
  return status;
}

// Gives each test a root in the trusted store and a server certificate issued by it, so a client
// accepts that server without further setup.
class SecureChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testca::makeSelfSigned(testca::rootTemplate("Test Root"));
    root_.writeCertificate(crypt::systemStoreFolder(false, "ROOT") / "root.pem");
    server_ = testca::issue(root_, testca::serverTemplate("server.test"));
    auto der = server_.certificateDer();
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The key is stored with the certificate because a server credential needs it. The file must
    // exist before the store is opened for the lookup below.
    server_.writeCertificateAndKey(crypt::systemStoreFolder(true, "MY") / "server.pem");
    std::u16string my = u"MY";
    HCERTSTORE machineMy =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, my.c_str());
    // The context returned by the enumeration holds its own reference, so it stays valid after the
    // store is closed and until TearDown frees it.
    serverCertificate_ = CertEnumCertificatesInStore(machineMy, nullptr);
    CertCloseStore(machineMy, 0);
    CertCloseStore(memory, 0);
  }
  void TearDown() override { CertFreeCertificateContext(serverCertificate_); }

  // Declared first, so it is constructed before the identities and destroyed after them.
  ce::testing::TempDevice device_;
  testca::Identity root_, server_;
  PCCERT_CONTEXT serverCertificate_ = nullptr;
};

TEST_F(SecureChannelTest, HandshakeInMemoryThenRecordsBothWaysAndCloseNotify) {
  Credentials clientCred, serverCred;
  acquire(clientCred, false);
  acquire(serverCred, true, serverCertificate_);
  ASSERT_EQ(clientCred.status, SEC_E_OK);
  ASSERT_EQ(serverCred.status, SEC_E_OK);
  Side client{false, &clientCred.handle};
  Side server{true, &serverCred.handle};
  ASSERT_EQ(handshakeInMemory(client, server), SEC_E_OK);

  SecPkgContext_ConnectionInfo info{};
  ASSERT_EQ(QueryContextAttributesW(&client.context, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
  EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_3_CLIENT);

  PCCERT_CONTEXT peer = nullptr;
  ASSERT_EQ(QueryContextAttributesW(&client.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer),
            SEC_E_OK);
  ASSERT_NE(peer, nullptr);
  // The returned length includes the terminating null: 11 characters plus 1 makes 12, which is
  // also what sizeof gives for the literal.
  EXPECT_EQ(CertGetNameStringA(peer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
            sizeof "server.test");
  CertFreeCertificateContext(peer);
  // The client credential was acquired without a certificate, so the server has no peer
  // certificate to report.
  EXPECT_EQ(QueryContextAttributesW(&server.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer),
            SEC_E_NO_CREDENTIALS);

  // Two records in one buffer, the second one also split.
  std::vector<BYTE> wire = seal(client.context, "first");
  // Records have to be opened in the order they were sealed, because TLS counts them on both
  // sides.
  std::vector<BYTE> second = seal(client.context, "second");
  // The server may hold ticket records from the handshake; those open empty.
  std::vector<BYTE> held = server.input;
  held.insert(held.end(), wire.begin(), wire.end());
  // Holding back three bytes makes the second record incomplete. That is also what ends the loop
  // below, since held cannot run empty before it.
  held.insert(held.end(), second.begin(), second.end() - 3);
  std::string plain;
  std::vector<std::string> received;
  for (;;) {
    SECURITY_STATUS status = open(server.context, held, plain);
    if (status == SEC_E_INCOMPLETE_MESSAGE) break;
    ASSERT_EQ(status, SEC_E_OK);
    if (!plain.empty()) received.push_back(plain);
  }
  EXPECT_EQ(received, std::vector<std::string>{"first"});
  held.insert(held.end(), second.end() - 3, second.end());
  ASSERT_EQ(open(server.context, held, plain), SEC_E_OK);
  EXPECT_EQ(plain, "second");
  EXPECT_TRUE(held.empty());

  // Server to client, with the client first reading the server's tickets.
  std::vector<BYTE> back = client.input;
  std::vector<BYTE> reply = seal(server.context, "reply");
  back.insert(back.end(), reply.begin(), reply.end());
  received.clear();
  // Only whole records are held here, so each successful open shortens back until it is empty, and
  // any other status ends the test.
  while (!back.empty()) {
    ASSERT_EQ(open(client.context, back, plain), SEC_E_OK);
    if (!plain.empty()) received.push_back(plain);
  }
  EXPECT_EQ(received, std::vector<std::string>{"reply"});

  // Shutdown token from the client reaches the server as context expired.
  DWORD shutdown = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  // This only tells the context to shut down. The closing token is produced by the next
  // InitializeSecurityContextW call.
  ASSERT_EQ(ApplyControlToken(&client.context, &controlDesc), SEC_E_OK);
  // Starts with no memory because ISC_REQ_ALLOCATE_MEMORY makes the provider allocate the token.
  // It is copied before FreeContextBuffer releases it.
  SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
  ULONG attributes = 0;
  ASSERT_EQ(InitializeSecurityContextW(&clientCred.handle, &client.context, nullptr,
                                       ISC_REQ_STREAM | ISC_REQ_ALLOCATE_MEMORY, 0, 0, nullptr, 0,
                                       &client.context, &tokenDesc, &attributes, nullptr),
            SEC_E_OK);
  ASSERT_GT(token.cbBuffer, 0u);
  std::vector<BYTE> closing(static_cast<BYTE*>(token.pvBuffer),
                            static_cast<BYTE*>(token.pvBuffer) + token.cbBuffer);
  EXPECT_EQ(FreeContextBuffer(token.pvBuffer), SEC_E_OK);
  EXPECT_EQ(open(server.context, closing, plain), SEC_I_CONTEXT_EXPIRED);

  // A flipped ciphertext byte is caught (the client still reads after its close).
  std::vector<BYTE> tampered = seal(server.context, "tampered");
  // The fourth byte from the end belongs to the record's authentication tag. The header stays
  // intact, so the record is still read at its full length and fails on authentication, not as
  // incomplete.
  tampered[tampered.size() - 4] ^= 0x01;
  EXPECT_EQ(open(client.context, tampered, plain), SEC_E_MESSAGE_ALTERED);
}

// The credentials live outside the loop and the contexts inside it, so whatever lets the second
// round resume must be kept with the credentials.
TEST_F(SecureChannelTest, SecondConnectionOnTheSameCredentialsResumes) {
  Credentials clientCred, serverCred;
  acquire(clientCred, false);
  acquire(serverCred, true, serverCertificate_);
  for (int round = 0; round < 2; ++round) {
    Side client{false, &clientCred.handle};
    Side server{true, &serverCred.handle};
    ASSERT_EQ(handshakeInMemory(client, server), SEC_E_OK) << round;
    // The TLS 1.3 tickets arrive after the handshake: read them.
    std::string plain;
    while (!client.input.empty()) ASSERT_EQ(open(client.context, client.input, plain), SEC_E_OK);
    SecPkgContext_SessionInfo info{};
    ASSERT_EQ(QueryContextAttributesW(&client.context, SECPKG_ATTR_SESSION_INFO, &info), SEC_E_OK);
    // The first round has no earlier session and reports 0; the second must report the reconnect
    // flag.
    EXPECT_EQ(info.dwFlags, round == 0 ? 0u : SSL_SESSION_RECONNECT) << round;
  }
}

TEST_F(SecureChannelTest, CredentialChoicesAndRefusals) {
  struct Case {
    const char* name;
    bool server;
    bool withCertificate;
    DWORD protocols;
    std::vector<ALG_ID> algorithms;
    SECURITY_STATUS expected;
  };
  // SSL 3.0 alone is refused, but is tolerated beside TLS. The RC4 and MD5 row succeeds because an
  // algorithm list does not make acquiring fail here; its effect shows in the handshake, as the
  // cipher class test checks.
  const Case cases[] = {
      {"client, default protocols", false, false, 0, {}, SEC_E_OK},
      {"client, SSL 3.0 only", false, false, SP_PROT_SSL3, {}, SEC_E_ALGORITHM_MISMATCH},
      {"client, SSL 3.0 and TLS",
       false,
       false,
       SP_PROT_SSL3 | SP_PROT_TLS1,
       {CALG_3DES, CALG_SHA1},
       SEC_E_OK},
      {"server without certificate", true, false, SP_PROT_TLS1, {}, SEC_E_NO_CREDENTIALS},
      {"server with certificate", true, true, SP_PROT_TLS1, {CALG_RC4, CALG_MD5}, SEC_E_OK},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so an acquired handle is freed before the next one and a refused one
    // is skipped by the destructor.
    Credentials credential;
    acquire(credential, c.server, c.withCertificate ? serverCertificate_ : nullptr, c.protocols,
            c.algorithms);
    EXPECT_EQ(credential.status, c.expected) << c.name;
  }
  // The package name must be the one the provider offers.
  CredHandle handle{};
  std::u16string other = u"Kerberos";
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, other.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                      nullptr, nullptr, &handle, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
}

TEST_F(SecureChannelTest, CipherClassesAgreeOrMismatch) {
  struct Case {
    const char* name;
    std::vector<ALG_ID> client, server;
    DWORD clientProtocols;
    SECURITY_STATUS expected;
    DWORD bits;
  };
  // The algorithm identifiers select a strength class, not the literal cipher: CALG_3DES ends with
  // 256 bits and CALG_RC4 with 128. An empty list on the server accepts either class, while
  // opposite classes on the two sides leave nothing in common.
  const Case cases[] = {
      {"strong both", {CALG_3DES}, {}, SP_PROT_TLS1, SEC_E_OK, 256},
      {"fast client, TLS 1.2 only", {CALG_RC4}, {}, SP_PROT_TLS1_2_CLIENT, SEC_E_OK, 128},
      {"strong client, fast server",
       {CALG_3DES},
       {CALG_RC4},
       SP_PROT_TLS1,
       SEC_E_ALGORITHM_MISMATCH,
       0},
  };
  for (const Case& c : cases) {
    Credentials clientCred, serverCred;
    acquire(clientCred, false, nullptr, c.clientProtocols, c.client);
    acquire(serverCred, true, serverCertificate_, SP_PROT_TLS1, c.server);
    // Both credentials must be acquired first, so that an expected mismatch can only come from the
    // handshake.
    ASSERT_EQ(clientCred.status, SEC_E_OK) << c.name;
    ASSERT_EQ(serverCred.status, SEC_E_OK) << c.name;
    Side client{false, &clientCred.handle};
    Side server{true, &serverCred.handle};
    EXPECT_EQ(handshakeInMemory(client, server), c.expected) << c.name;
    // A refused handshake has no connection to query, so the 0 bits in the mismatch row are not
    // compared.
    if (c.expected != SEC_E_OK) continue;
    SecPkgContext_ConnectionInfo info{};
    ASSERT_EQ(QueryContextAttributesW(&client.context, SECPKG_ATTR_CONNECTION_INFO, &info),
              SEC_E_OK);
    EXPECT_EQ(info.dwCipherStrength, c.bits) << c.name;
  }
}

// Drives a client side over a TCP socket as the TLS layer drives it, until
// its handshake is done or refused.
SECURITY_STATUS driveOverSocket(Side& side, testca::Socket& socket) {
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  std::vector<BYTE> out;
  // Starts false because the client has to send its opening token before the server has anything
  // to answer.
  bool needRead = false;
  for (int i = 0; i < 50; ++i) {
    if (needRead) {
      BYTE buffer[16384];
      size_t got = 0;
      if (socket.readSome(buffer, sizeof buffer, got) != 0) return SEC_E_INTERNAL_ERROR;
      side.input.insert(side.input.end(), buffer, buffer + got);
    }
    out.clear();
    status = side.step(out);
    // Output is sent before the status is judged. A finishing call can return SEC_E_OK together
    // with the client's last token, and leaving the loop first would keep the server waiting.
    if (!out.empty() && socket.writeAll(out.data(), out.size()) != 0) return SEC_E_INTERNAL_ERROR;
    if (status == SEC_E_OK) break;
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) return status;
    // Reads only when nothing is held or the held bytes are an incomplete message. If a step
    // leaves 40 bytes over, those are tried first, as the server may send nothing more until it
    // gets an answer.
    needRead = side.input.empty() || status == SEC_E_INCOMPLETE_MESSAGE;
  }
  return status;
}

// A client context over a TCP socket, driven as the TLS layer drives it.
SECURITY_STATUS clientOverSocket(CredHandle& credential, testca::Socket& socket,
                                 CtxtHandle& context, bool& haveContext, std::vector<BYTE>& input) {
  Side side{false, &credential};
  SECURITY_STATUS status = driveOverSocket(side, socket);
  // On failure the caller's variables stay as they were and the Side deletes the context as it
  // goes out of scope.
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return status;
  context = side.context;
  haveContext = side.haveContext;
  // Ownership passes to the caller, who must delete the context. With the flag left set, the
  // Side's destructor would delete the handle just copied out.
  side.haveContext = false;
  input = side.input;
  return status;
}

TEST_F(SecureChannelTest, AgainstOpensslServerEchoAndUntrustedServer) {
  auto folder = device_.folder();
  server_.writeCertificate(folder / "server.pem");
  server_.writeKey(folder / "server.key");
  testca::PeerProcess peer(
      {"s_server", "-accept", "127.0.0.1:0", "-cert", (folder / "server.pem").string(), "-key",
       (folder / "server.key").string(), "-rev", "-naccept", "1"},
      true);
  ASSERT_TRUE(peer.started()) << peer.output();
  Credentials credential;
  acquire(credential, false);
  testca::Socket socket = testca::Socket::connectLoopback(peer.port());
  ASSERT_TRUE(socket.valid());
  CtxtHandle context{};
  bool haveContext = false;
  std::vector<BYTE> input;
  ASSERT_EQ(clientOverSocket(credential.handle, socket, context, haveContext, input), SEC_E_OK)
      << peer.output();
  // The newline is needed because the server reverses line by line; "hello" comes back as "olleh".
  std::vector<BYTE> record = seal(context, "hello\n");
  ASSERT_EQ(socket.writeAll(record.data(), record.size()), 0u);
  std::string plain, all;
  // One read may bring part of a record, or tickets that open to empty text, so reading goes on
  // until the whole answer has been gathered.
  while (all.find("olleh") == std::string::npos) {
    BYTE buffer[4096];
    size_t got = 0;
    ASSERT_EQ(socket.readSome(buffer, sizeof buffer, got), 0u) << peer.output();
    input.insert(input.end(), buffer, buffer + got);
    SECURITY_STATUS status;
    while (!input.empty() && (status = open(context, input, plain)) == SEC_E_OK) all += plain;
  }
  EXPECT_NE(all.find("olleh"), std::string::npos);
  // This context was taken over from clientOverSocket, so no destructor deletes it. It has to go
  // before the credential does.
  DeleteSecurityContext(&context);

  // A self-signed server that the device does not trust.
  auto stranger = testca::makeSelfSigned(testca::serverTemplate("stranger.test"));
  stranger.writeCertificate(folder / "stranger.pem");
  stranger.writeKey(folder / "stranger.key");
  testca::PeerProcess strangerPeer(
      {"s_server", "-accept", "127.0.0.1:0", "-cert", (folder / "stranger.pem").string(), "-key",
       (folder / "stranger.key").string(), "-naccept", "1"},
      true);
  ASSERT_TRUE(strangerPeer.started());
  testca::Socket other = testca::Socket::connectLoopback(strangerPeer.port());
  // Reset because the refused call below does not write it; otherwise the value left by the first
  // connection would fail the final check.
  haveContext = false;
  EXPECT_EQ(clientOverSocket(credential.handle, other, context, haveContext, input),
            SEC_E_UNTRUSTED_ROOT);
  EXPECT_FALSE(haveContext);
}

// A chain refused for its issuer (the server sends a dead end first: an
// intermediate of the same name and key under a root nobody trusts) stays
// refused when the client asks again, and when it hands back a path the
// package refuses as well: the dead end, a path not starting with the
// server's certificate, or one through an authority whose name constraints
// exclude the server's name. A path the package takes completes the kept
// handshake: its last token goes out and records flow.
TEST_F(SecureChannelTest, ChainRefusedForItsIssuerIsTakenOnlyThroughAPathItJudgesItself) {
  auto folder = device_.folder();
  auto untrusted = testca::makeSelfSigned(testca::rootTemplate("Untrusted Root"));
  auto deadEnd = testca::issue(untrusted, testca::intermediateTemplate("Shared CA"));
  // Signs the same name and key under the trusted root, so the leaf's signature verifies through
  // this certificate as well as through the dead end.
  auto trusted = testca::crossSign(root_, deadEnd, testca::intermediateTemplate("Shared CA"));
  testca::CertTemplate constrainedShape = testca::intermediateTemplate("Shared CA");
  // Permits only names under .allowed.test, so the leaf's server.test falls outside although every
  // signature in that path is valid.
  constrainedShape.nameConstraints = "permitted;DNS:.allowed.test";
  auto constrained = testca::crossSign(root_, deadEnd, constrainedShape);
  auto leaf = testca::issue(deadEnd, testca::serverTemplate("server.test"));
  leaf.writeCertificate(folder / "leaf.pem");
  leaf.writeKey(folder / "leaf.key");
  testca::writeText(folder / "chain.pem", deadEnd.certificatePem() + untrusted.certificatePem() +
                                              constrained.certificatePem() +
                                              trusted.certificatePem());
  // Keeps the certificate contexts alive for the whole test. The paths below hold plain pointers
  // to them and free nothing.
  struct Contexts {
    std::vector<PCCERT_CONTEXT> all;
    PCCERT_CONTEXT add(const testca::Identity& identity) {
      return all.emplace_back(contextOf(identity));
    }
    ~Contexts() {
      for (PCCERT_CONTEXT context : all) CertFreeCertificateContext(context);
    }
  } held;
  PCCERT_CONTEXT leafContext = held.add(leaf), deadEndContext = held.add(deadEnd),
                 untrustedContext = held.add(untrusted), trustedContext = held.add(trusted),
                 constrainedContext = held.add(constrained), rootContext = held.add(root_);
  struct Refused {
    const char* name;
    std::vector<PCCERT_CONTEXT> path;
    SECURITY_STATUS status;
  };
  // The statuses differ by cause: a path ending at an unknown root is an untrusted root, while a
  // name constraint violation has no row in the verifier's error table and falls to
  // SEC_E_CERT_UNKNOWN.
  const Refused refused[] = {
      {"the dead end", {leafContext, deadEndContext, untrustedContext}, SEC_E_UNTRUSTED_ROOT},
      {"not the server's certificate first", {trustedContext, rootContext}, SEC_E_CERT_UNKNOWN},
      {"outside the authority's names",
       {leafContext, constrainedContext, rootContext},
       SEC_E_CERT_UNKNOWN},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    testca::PeerProcess peer(
        {"s_server", "-accept", "127.0.0.1:0", "-cert", (folder / "leaf.pem").string(), "-key",
         (folder / "leaf.key").string(), "-cert_chain", (folder / "chain.pem").string(), "-rev",
         "-naccept", "1", version},
        true);
    ASSERT_TRUE(peer.started()) << peer.output();
    Credentials credential;
    acquire(credential, false);
    testca::Socket socket = testca::Socket::connectLoopback(peer.port());
    Side side{false, &credential.handle};
    // Uses the Side directly, not clientOverSocket, because the refused context must survive to be
    // given a path.
    ASSERT_EQ(driveOverSocket(side, socket), SEC_E_UNTRUSTED_ROOT);
    // This flag in the returned attributes marks the refusal as one the caller may answer with a
    // path of its own.
    EXPECT_NE(side.attributes & ISC_RET_MANUAL_CRED_VALIDATION, 0u);
    std::vector<BYTE> out;
    side.extraFlags = ISC_REQ_MANUAL_CRED_VALIDATION;
    EXPECT_EQ(side.step(out), SEC_E_UNTRUSTED_ROOT) << "no path, no change";
    for (const Refused& r : refused) {
      // All refusals run on the same context, which shows that a rejected path neither completes
      // nor destroys the waiting handshake.
      EXPECT_EQ(side.handBack(r.path, out), r.status) << r.name;
      EXPECT_NE(side.attributes & ISC_RET_MANUAL_CRED_VALIDATION, 0u) << r.name;
    }
    EXPECT_TRUE(out.empty());

    ASSERT_EQ(side.handBack({leafContext, trustedContext, rootContext}, out), SEC_E_OK);
    // A token is not certain for both versions. In a full TLS 1.2 handshake the client's final
    // message precedes the server's, while in TLS 1.3 the client sends last.
    if (!out.empty()) {
      ASSERT_EQ(socket.writeAll(out.data(), out.size()), 0u);
    }
    std::vector<BYTE> record = seal(side.context, "taken\n");
    ASSERT_EQ(socket.writeAll(record.data(), record.size()), 0u);
    std::string plain, all;
    // Continues with the bytes the handshake left over, since the server may have sent records
    // right behind it.
    std::vector<BYTE>& input = side.input;
    while (all.find("nekat") == std::string::npos) {
      BYTE buffer[4096];
      size_t got = 0;
      ASSERT_EQ(socket.readSome(buffer, sizeof buffer, got), 0u) << peer.output();
      // A read that succeeds with no bytes would otherwise repeat forever once the server has
      // closed.
      ASSERT_GT(got, 0u) << peer.output();
      input.insert(input.end(), buffer, buffer + got);
      while (!input.empty() && open(side.context, input, plain) == SEC_E_OK) all += plain;
    }
  }
}

// A fatal alert from the server is no verdict on its chain, whatever the
// alert says: it is not marked as one, and the failed handshake reads
// nothing more, answering its failure again.
TEST_F(SecureChannelTest, AnAlertFromTheServerIsNoVerdictAndEndsTheHandshake) {
  Credentials credential;
  acquire(credential, false);
  Side client{false, &credential.handle};
  std::vector<BYTE> hello;
  // Creates the context that will receive the alert. The hello itself goes nowhere, as this test
  // has no server.
  ASSERT_EQ(client.step(hello), SEC_I_CONTINUE_NEEDED);
  // Can be given as plain bytes because no keys have been agreed at this point.
  const BYTE unknownCa[] = {21, 3, 3, 0, 2, 2, 48};
  client.input.assign(std::begin(unknownCa), std::end(unknownCa));
  std::vector<BYTE> out;
  EXPECT_EQ(client.step(out), SEC_E_UNTRUSTED_ROOT);
  // The status equals that of a chain refused for its issuer, so this missing flag is what tells a
  // caller that handing back a path is not an option.
  EXPECT_EQ(client.attributes & ISC_RET_MANUAL_CRED_VALIDATION, 0u);
  // The first step may have consumed the bytes, so they are supplied again; the second call then
  // has input it could read and must still repeat the failure.
  client.input.assign(std::begin(unknownCa), std::end(unknownCa));
  client.extraFlags = ISC_REQ_MANUAL_CRED_VALIDATION;
  EXPECT_EQ(client.step(out), SEC_E_UNTRUSTED_ROOT);
  EXPECT_TRUE(out.empty());
}

}  // namespace
