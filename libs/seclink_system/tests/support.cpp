// Test support for the TLS layer.
#include "support.h"

#include <atomic>
#include <cstring>

namespace seclinktest {

TlsStatus SocketTransport::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* transport = static_cast<SocketTransport*>(reference);
  size_t n = 0;
  TlsStatus status = transport->socket.readSome(buffer, capacity, n);
  *got = static_cast<uint32_t>(n);
  return status;
}

TlsStatus SocketTransport::write(const void* buffer, uint32_t length, void* reference) {
  return static_cast<SocketTransport*>(reference)->socket.writeAll(buffer, length);
}

TlsStatus SocketTransport::source(void* buffer, uint32_t capacity, uint32_t* produced,
                                  void* reference) {
  auto* transport = static_cast<SocketTransport*>(reference);
  size_t n = std::min<size_t>(capacity, transport->toSend.size());
  std::memcpy(buffer, transport->toSend.data(), n);
  transport->toSend.erase(0, n);
  *produced = static_cast<uint32_t>(n);
  return TLS_OK;
}

TlsStatus SocketTransport::sink(const void* buffer, uint32_t length, void* reference) {
  if (length > 0)
    static_cast<SocketTransport*>(reference)->received.append(static_cast<const char*>(buffer),
                                                              length);
  return TLS_OK;
}

TlsStatus MemoryTransport::read(void* buffer, uint32_t capacity, uint32_t* got, void* reference) {
  auto* transport = static_cast<MemoryTransport*>(reference);
  ++transport->reads;
  Pipe& pipe = *transport->in;
  if (pipe.bytes.empty()) return TLS_PEER_CLOSED_TRANSPORT;
  size_t n = std::min({static_cast<size_t>(capacity), pipe.bytes.size(), transport->readLimit});
  std::copy(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n),
            static_cast<uint8_t*>(buffer));
  pipe.bytes.erase(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  *got = static_cast<uint32_t>(n);
  return TLS_OK;
}

TlsStatus MemoryTransport::write(const void* buffer, uint32_t length, void* reference) {
  auto* transport = static_cast<MemoryTransport*>(reference);
  if (transport->out->closed) return TLS_PEER_CLOSED_TRANSPORT;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  transport->out->bytes.insert(transport->out->bytes.end(), bytes, bytes + length);
  return TLS_OK;
}

TlsStatus MemoryTransport::source(void* buffer, uint32_t capacity, uint32_t* produced,
                                  void* reference) {
  auto* transport = static_cast<MemoryTransport*>(reference);
  size_t n = std::min<size_t>(capacity, transport->toSend.size());
  std::memcpy(buffer, transport->toSend.data(), n);
  transport->toSend.erase(0, n);
  *produced = static_cast<uint32_t>(n);
  return TLS_OK;
}

TlsStatus MemoryTransport::sink(const void* buffer, uint32_t length, void* reference) {
  if (length > 0)
    static_cast<MemoryTransport*>(reference)->received.append(static_cast<const char*>(buffer),
                                                              length);
  return TLS_OK;
}

std::filesystem::path LayerTest::userStore(const char* name) const {
  return ce::crypt::systemStoreFolder(false, name);
}

void LayerTest::SetUp() {
  root_ = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
  root_.writeCertificate(userStore("ROOT") / "root.pem");
  std::filesystem::create_directories(userStore("CA"));
  ASSERT_EQ(table_.initialise(), 0u);
}

void LayerTest::TearDown() {
  table_.uninitialise();
  EXPECT_EQ(seclink::frontState().initialiseCount, 0u);
}

LayerTest::ServerFiles LayerTest::writeServer(const std::string& name, const testca::Identity& leaf,
                                              const std::vector<const testca::Identity*>& chain) {
  ServerFiles files;
  auto folder = device_.folder() / "peers";
  files.certificate = (folder / (name + ".pem")).string();
  files.key = (folder / (name + ".key")).string();
  leaf.writeCertificate(files.certificate);
  leaf.writeKey(files.key);
  if (!chain.empty()) {
    std::string text;
    for (const testca::Identity* identity : chain) text += identity->certificatePem();
    files.chain = (folder / (name + "-chain.pem")).string();
    testca::writeText(files.chain, text);
  }
  return files;
}

std::unique_ptr<testca::PeerProcess> LayerTest::startServer(const ServerFiles& files,
                                                            const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"s_server",        "-accept", "127.0.0.1:0", "-cert",
                                        files.certificate, "-key",    files.key,     "-rev"};
  if (!files.chain.empty()) {
    arguments.push_back("-cert_chain");
    arguments.push_back(files.chain);
  }
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<testca::PeerProcess>(arguments, true);
}

std::u16string LayerTest::installServerCertificate(const testca::Identity& server) {
  server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "server.pem");
  ce::PCCERT_CONTEXT probe =
      ce::CertCreateCertificateContext(ce::X509_ASN_ENCODING, server.certificateDer().data(),
                                       static_cast<ce::DWORD>(server.certificateDer().size()));
  std::u16string id = seclink::localCertificateId(probe);
  ce::CertFreeCertificateContext(probe);
  return id;
}

TlsPolicy* LayerTest::clientPolicy(const char* expectedName) {
  TlsPolicy* policy = table_.createPolicy();
  EXPECT_EQ(table_.setProtocols(policy, TLS_PROTOCOL_TLS1, 0), 0u);
  table_.setServerNameCheck(policy, nullptr, const_cast<char*>(expectedName));
  return policy;
}

std::vector<const testca::Identity*> Mesh::sent() const {
  std::vector<const testca::Identity*> out;
  for (const testca::Identity& identity : certificates) out.push_back(&identity);
  return out;
}

Mesh makeMesh(int n, const testca::CertTemplate& leafShape) {
  auto a = testca::makeSelfSigned(testca::rootTemplate("Mesh A"));
  auto b = testca::makeSelfSigned(testca::rootTemplate("Mesh B"));
  Mesh mesh;
  for (int i = 0; i < n; ++i) {
    mesh.certificates.push_back(testca::crossSign(b, a, testca::intermediateTemplate("Mesh A")));
    mesh.certificates.push_back(testca::crossSign(a, b, testca::intermediateTemplate("Mesh B")));
  }
  mesh.leaf = testca::issue(a, leafShape);
  return mesh;
}

namespace {
std::atomic<int> gSignatureChecks{0};

ce::BOOL countingVerify(ce::PCCERT_CONTEXT subject, ce::PCCERT_CONTEXT issuer, ce::DWORD* flags) {
  ++gSignatureChecks;
  return ce::CertVerifySubjectCertificateContext(subject, issuer, flags);
}
}  // namespace

SignatureCheckCounter::SignatureCheckCounter()
    : saved_(seclink::state().crypt.CertVerifySubjectCertificateContext) {
  gSignatureChecks = 0;
  seclink::state().crypt.CertVerifySubjectCertificateContext = countingVerify;
}

SignatureCheckCounter::~SignatureCheckCounter() {
  seclink::state().crypt.CertVerifySubjectCertificateContext = saved_;
}

int SignatureCheckCounter::count() { return gSignatureChecks; }

}  // namespace seclinktest
