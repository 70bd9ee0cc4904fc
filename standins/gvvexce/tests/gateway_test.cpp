// The engine stand-in on a device, given a connection file that names a
// gateway. This test is the gateway's side: a TLS server over the TLS
// layer's server side, the stand-in engine in its gateway role forwarding the
// session to a destination server, and the relay there reaching an echo
// service on a thread.
#include "internal.h"  // seclink::localCertificateId
#include "libs/seclink_system/seclink.h"
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/device/tests/tool_run.h"
#include "standins/engine/engine.h"
#include "standins/engine/relay.h"
#include "standins/engine/tls_bridge.h"
#include "test_ca.h"

#include <ce/crypt.h>
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using device_tool_testing::hasLine;
using device_tool_testing::readLines;
using device_tool_testing::runTool;

constexpr char16_t kEngine[] = u"\\Program Files\\Korvel\\gvvexce.exe";
constexpr int kBoundMs = 30000;
constexpr char kText[] = "bytes through the gateway";

const bool kRelayRegistered = (standin::Engine::addServiceLoad(TcpProxyServiceLoad), true);

// Sends back what it reads from one connection, and keeps a copy.
class EchoServer {
 public:
  EchoServer() {
    listener_ = standin::listenLoopback(&port_);
    thread_ = std::thread([this] {
      const int fd = standin::acceptWithin(listener_, kBoundMs);
      if (fd < 0) return;
      char chunk[4096];
      ssize_t count;
      while ((count = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        received_.append(chunk, static_cast<size_t>(count));
        if (::send(fd, chunk, static_cast<size_t>(count), MSG_NOSIGNAL) != count) break;
      }
      ::close(fd);
    });
  }
  // Ends a wait for a connection that never came.
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Valid once the thread ended.
  std::string received() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  uint16_t port_ = 0;
  int listener_ = -1;
  std::string received_;
  std::thread thread_;
};

TlsStatus acceptAnyClient(const char16_t*, void*, TlsPolicy*) { return TLS_OK; }

// The TLS layer as the gateway's server: its certificate (issued by a root
// the device trusts) in the machine's store, and a listening connection.
class GatewayTls {
 public:
  explicit GatewayTls(const std::string& name) {
    initialiseBufferedSECLINKFunctionTable(slots, sizeof slots);
    EXPECT_EQ(get<TlsInitialiseFn>(TLS_SLOT_INITIALISE)(), 0u);
    root_ = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
    root_.writeCertificate(ce::crypt::systemStoreFolder(false, "ROOT") / "root.pem");
    fs::create_directories(ce::crypt::systemStoreFolder(false, "CA"));
    testca::Identity server = testca::issue(root_, testca::serverTemplate(name));
    server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "gateway.pem");
    ce::PCCERT_CONTEXT probe =
        ce::CertCreateCertificateContext(ce::X509_ASN_ENCODING, server.certificateDer().data(),
                                         static_cast<ce::DWORD>(server.certificateDer().size()));
    std::u16string id = seclink::localCertificateId(probe);
    ce::CertFreeCertificateContext(probe);
    policy_ = get<TlsCreatePolicyFn>(TLS_SLOT_CREATE_POLICY)();
    EXPECT_EQ(get<TlsSetProtocolsFn>(TLS_SLOT_SET_PROTOCOLS)(policy_, TLS_PROTOCOL_TLS1, 0), 0u);
    EXPECT_EQ(
        get<TlsSelectLocalCertificateFn>(TLS_SLOT_SELECT_LOCAL_CERTIFICATE)(policy_, id.c_str()),
        0u);
    get<TlsSetServerNameCheckFn>(TLS_SLOT_SET_SERVER_NAME_CHECK)(policy_, acceptAnyClient, nullptr);
    EXPECT_EQ(get<TlsCreateConnectionFn>(TLS_SLOT_CREATE_CONNECTION)(&listening), 0u);
    get<TlsApplyPolicyFn>(TLS_SLOT_APPLY_POLICY)(listening, policy_);
  }
  ~GatewayTls() {
    get<TlsDestroyConnectionFn>(TLS_SLOT_DESTROY_CONNECTION)(&listening);
    get<TlsDestroyPolicyFn>(TLS_SLOT_DESTROY_POLICY)(policy_);
    get<TlsUninitialiseFn>(TLS_SLOT_UNINITIALISE)();
  }
  template <typename F>
  F get(int slot) const {
    return reinterpret_cast<F>(slots[slot]);
  }

  void* slots[TLS_SLOT_COUNT] = {};
  TlsConnection* listening = nullptr;

 private:
  testca::Identity root_;
  TlsPolicy* policy_ = nullptr;
};

class GvvexceGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRelayRegistered);
    auto created = runTool({"create"});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    auto installed = runTool({"install", BUILD_TREE});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    fs::create_directories(device_.fs() / "temp");
  }
  void TearDown() override {
    if (engineProcess_ != nullptr) {
      ce::TerminateProcess(engineProcess_, 0);
      ce::WaitForSingleObject(engineProcess_, kBoundMs);
      ce::CloseHandle(engineProcess_);
    }
  }

  // Starts the engine on "\temp\gateway.vex" holding `text`.
  void startEngine(const std::string& text) {
    std::ofstream(device_.fs() / "temp" / "gateway.vex", std::ios::binary) << text;
    std::u16string line = u"\\temp\\gateway.vex";
    ce::STARTUPINFOW startup{};
    ce::PROCESS_INFORMATION info{};
    ASSERT_TRUE(ce::CreateProcessW(kEngine, line.data(), nullptr, nullptr, ce::FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
    ce::CloseHandle(info.hThread);
    engineProcess_ = info.hProcess;
    enginePid_ = info.dwProcessId;
  }
  std::vector<std::string> engineRecord() const {
    return readLines(device_.folder() / "standins" /
                     ("gvvexce-" + std::to_string(enginePid_) + ".log"));
  }

  ce::testing::TempDevice device_;
  ce::HANDLE engineProcess_ = nullptr;
  ce::DWORD enginePid_ = 0;
};

std::string connectionFile(uint16_t gatewayPort, const std::string& certificateName,
                           uint16_t echoPort) {
  return "[Encoding]\r\nInputEncoding=ISO8859_1\r\n"
         "[ApplicationServers]\r\nNotepad=\r\n"
         "[Notepad]\r\nAddress=10.0.0.5\r\nUsername=alice\r\nInitialProgram=#Notepad\r\n"
         "StandInGatewayPort=" +
         std::to_string(gatewayPort) + "\r\nStandInGatewayName=" + certificateName +
         "\r\nStandInEchoPort=" + std::to_string(echoPort) + "\r\nStandInEchoText=" + kText +
         "\r\n";
}

TEST_F(GvvexceGatewayTest, TheSessionReachesTheEchoServiceThroughTheGatewayOverTls) {
  GatewayTls tls("gateway.test");
  EchoServer echo;
  uint16_t gatewayPort = 0;
  const int listener = standin::listenLoopback(&gatewayPort);

  // The gateway forwards to a destination server of its own, without an
  // endpoint; the destination accepts and its relay may reach the echo service.
  standin::Engine& engine = standin::Engine::get();
  auto [relayService, relayEntry] = standin::Engine::extraServices().back();
  standin::Relay& relay = standin::Relay::get(relayEntry);
  relay.reset();
  relay.allowedPorts = {echo.port()};
  engine.addPoller(&relay);
  standin::EngineSession& destination = engine.create(ZRP_SESSION_KIND_SERVER);
  standin::EngineSession& outgoing = engine.create(ZRP_SESSION_KIND_FORWARDING);
  uint16_t destinationPort = 0;
  const int destinationListener = standin::listenLoopback(&destinationPort);
  engine.attach(outgoing, standin::connectLoopback(destinationPort));
  engine.attach(destination, standin::acceptWithin(destinationListener, kBoundMs));
  ::close(destinationListener);
  destination.onOpenRequest = [&engine](standin::EngineSession& s) {
    std::vector<ZrpLoadedService*> services = s.openInfo.services;
    engine.core().ZrpAcceptSession(s.handle, nullptr, nullptr, nullptr,
                                   static_cast<uint16_t>(services.size()), services.data());
  };
  standin::ForwardRequest asked;
  ZrpStatus forwardStatus = ZRP_STATUS_FATAL;
  engine.forwardHandler = [&](standin::EngineSession& incoming,
                              const standin::ForwardRequest& request) {
    asked = request;
    forwardStatus =
        engine.core().ZrpForwardSession(outgoing.handle, incoming.handle, nullptr, nullptr);
  };

  startEngine(connectionFile(gatewayPort, "gateway.test", echo.port()));
  const int tcp = standin::acceptWithin(listener, kBoundMs);
  ::close(listener);
  ASSERT_GE(tcp, 0) << "the engine never connected";
  standin::TlsBridge bridge(tls.slots);
  ASSERT_EQ(bridge.accept(tls.listening, tcp), 0u) << bridge.lastMessage();
  standin::EngineSession& incoming = engine.create(ZRP_SESSION_KIND_SERVER);
  engine.attach(incoming, bridge.start());

  // The engine shows its window once its gateway session is done.
  EXPECT_TRUE(engine.runUntil([&] { return hasLine(engineRecord(), "window "); }, kBoundMs));
  const std::vector<std::string> lines = engineRecord();
  for (const char* expected : {"authorise 1", "tls 0", "gateway open", "relay closed"})
    EXPECT_TRUE(hasLine(lines, expected)) << expected;
  EXPECT_TRUE(hasLine(lines, std::string("echoed ") + kText)) << "what came back differs";
  EXPECT_EQ(echo.received(), kText);

  // The client asked for its server; the gateway's hop to the destination
  // carried no endpoint, so the destination opened the session itself
  // rather than forwarding it again.
  EXPECT_EQ(forwardStatus, ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(asked.hasEndpoint);
  EXPECT_EQ(std::string(asked.address.begin(), asked.address.end()), "10.0.0.5");
  EXPECT_TRUE(destination.hasEvent("UPSessionOpenRequest"));
  EXPECT_FALSE(destination.hasEvent("UPForwardedOpenRequest"));

  engine.removePoller(&relay);
  engine.forwardHandler = nullptr;
  engine.destroyAll();
  relay.reset();
}

// A gateway whose certificate names another host is refused in the
// handshake: no session starts and nothing reaches the echo service.
TEST_F(GvvexceGatewayTest, AGatewayWithAnotherNameIsRefusedBeforeAnyByteIsSent) {
  GatewayTls tls("impostor.test");
  EchoServer echo;
  uint16_t gatewayPort = 0;
  const int listener = standin::listenLoopback(&gatewayPort);
  startEngine(connectionFile(gatewayPort, "gateway.test", echo.port()));
  const int tcp = standin::acceptWithin(listener, kBoundMs);
  ::close(listener);
  ASSERT_GE(tcp, 0) << "the engine never connected";
  {
    // The server's side may well finish; the client is the one that refuses.
    standin::TlsBridge bridge(tls.slots);
    bridge.accept(tls.listening, tcp);
  }
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!hasLine(lines = engineRecord(), "window ") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hasLine(lines, "authorise 1"));
  EXPECT_TRUE(hasLine(lines, "tls ") && !hasLine(lines, "tls 0")) << "the handshake succeeded";
  EXPECT_FALSE(hasLine(lines, "gateway "));
  EXPECT_FALSE(hasLine(lines, "echoed "));
  EXPECT_EQ(echo.received(), "");
}

}  // namespace
