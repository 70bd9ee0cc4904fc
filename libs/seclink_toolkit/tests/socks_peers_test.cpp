// The toolkit build's SOCKS5 client against real peers on loopback: through
// microsocks to an echo server over plain TCP (slot 6) and inside TLS
// (slot 7, with OpenSSL terminating TLS in front of the proxy), and
// microsocks's refusal with this build's message.
#include "socks_peers.h"
#include "support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace seclinktktest {
namespace {

using seclinkpeers::EchoServer;
using seclinkpeers::Microsocks;

// Accepts one client, terminates its TLS with OpenSSL and relays the
// plaintext to a plain peer (the proxy) and back.
class OpensslTerminator {
 public:
  OpensslTerminator(const testca::Identity& server, uint16_t plainPort) : plainPort_(plainPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, server.certificate());
    SSL_CTX_use_PrivateKey(ctx_, server.key());
    thread_ = std::thread([this] { run(); });
  }
  ~OpensslTerminator() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    testca::Socket client = listener_.accept();
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client.fd());
    if (SSL_accept(ssl) == 1) relay(ssl, client.fd());
    SSL_free(ssl);
    ERR_clear_error();
  }
  void relay(SSL* ssl, int fd) {
    testca::Socket plain = testca::Socket::connectLoopback(plainPort_);
    char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {plain.fd(), POLLIN, 0}};
      bool buffered = SSL_pending(ssl) > 0;
      if (!buffered && ::poll(fds, 2, 20000) <= 0) return;
      if (buffered || fds[0].revents != 0) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return;
        if (n > 0 && plain.writeAll(buffer, static_cast<size_t>(n)) != 0) return;
      }
      if (fds[1].revents != 0) {
        size_t got = 0;
        if (plain.readSome(buffer, sizeof buffer, got) != 0 || got == 0) return;
        if (SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) return;
      }
    }
  }
  uint16_t plainPort_;
  SSL_CTX* ctx_;
  testca::Listener listener_;
  std::thread thread_;
};

class ToolkitSocksPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
    server_ = testca::issue(root_, testca::serverTemplate("server.test"));
    ASSERT_EQ(table_.initialise(), 0u);
    policy_ = table_.createPolicy();
    std::vector<uint8_t> source = inlineSource(root_.certificateDer());
    // The device has no key-store folder: its listing's status comes back,
    // the root is loaded all the same.
    ASSERT_EQ(table_.loadTrusted(policy_, {source.data()}), 26u);
    table_.setServerNameCheck(policy_, nullptr, "server.test");
  }
  void TearDown() override {
    table_.destroyPolicy(policy_);
    table_.uninitialise();
  }
  TlsConnection* newClient() {
    TlsConnection* c = table_.createConnection();
    EXPECT_EQ(table_.applyPolicy(c, policy_), 0u);
    return c;
  }
  ce::testing::TempDevice device_;
  Table table_;
  testca::Identity root_, server_;
  TlsPolicy* policy_ = nullptr;
};

TEST_F(ToolkitSocksPeerTest, ThroughMicrosocksOverPlainTcpAndInsideTls) {
  Microsocks proxy(false);
  ASSERT_NE(proxy.port, 0) << proxy.child.output();
  EchoServer echo("HELLO\n");

  TlsConnection* plain = newClient();
  seclinktest::expectPlainThroughProxy(table_, plain, proxy.port, echo.port(), "HELLO\n");
  table_.destroyConnection(plain);

  OpensslTerminator terminator(server_, proxy.port);
  TlsConnection* secure = newClient();
  seclinktest::expectTlsThroughProxy(table_, secure, terminator.port(), echo.port(), "HELLO\n");
  table_.destroyConnection(secure);
}

TEST_F(ToolkitSocksPeerTest, MicrosocksRequiringAUserIsReportedAsProxyDenied) {
  Microsocks proxy(true);
  ASSERT_NE(proxy.port, 0) << proxy.child.output();
  TlsConnection* client = newClient();
  seclinktest::expectProxyWantingAUserRefused(table_, client, proxy.port,
                                              "The proxy denied access to 127.0.0.1 port 80.");
  table_.destroyConnection(client);
}

}  // namespace
}  // namespace seclinktktest
