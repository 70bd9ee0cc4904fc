// The engine stand-in on a device, given a connection file that names a
// gateway. This test is the gateway's side (the gateway stand-in): a TLS
// server over the TLS layer's server side, the stand-in engine in its
// gateway role forwarding the session to a destination server, and the relay
// there reaching an echo service.
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/device/tests/tool_run.h"
#include "standins/gateway/gateway.h"
#include "test_ca.h"

#include <ce/crypt.h>
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

// The gateway's certificate for `name`, issued by a root the device trusts,
// in the machine's "MY" store; its DER bytes.
std::vector<uint8_t> gatewayCertificate(const std::string& name) {
  testca::Identity root = testca::makeSelfSigned(testca::rootTemplate("Korvel Test Root"));
  root.writeCertificate(ce::crypt::systemStoreFolder(false, "ROOT") / "root.pem");
  fs::create_directories(ce::crypt::systemStoreFolder(false, "CA"));
  testca::Identity server = testca::issue(root, testca::serverTemplate(name));
  server.writeCertificateAndKey(ce::crypt::systemStoreFolder(true, "MY") / "gateway.pem");
  return server.certificateDer();
}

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
  standin::GatewayTls tls(gatewayCertificate("gateway.test"));
  ASSERT_TRUE(tls.ready());
  standin::EchoService echo;
  standin::Engine& engine = standin::Engine::get();
  // The gateway forwards to a destination server of its own, without an
  // endpoint; the destination accepts and its relay may reach the echo service.
  standin::Gateway gateway(engine, tls, echo.port());

  startEngine(connectionFile(gateway.port(), "gateway.test", echo.port()));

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
  ASSERT_EQ(gateway.forwards().size(), 1u);
  const standin::Gateway::Forward& made = gateway.forwards()[0];
  EXPECT_EQ(made.status, ZRP_STATUS_SUCCESS);
  EXPECT_TRUE(made.request.hasEndpoint);
  EXPECT_EQ(std::string(made.request.address.begin(), made.request.address.end()), "10.0.0.5");
  ASSERT_NE(made.destination, nullptr);
  EXPECT_TRUE(made.destination->hasEvent("UPSessionOpenRequest"));
  EXPECT_FALSE(made.destination->hasEvent("UPForwardedOpenRequest"));
  engine.destroyAll();
}

// A gateway whose certificate names another host is refused in the
// handshake: no session starts and nothing reaches the echo service.
TEST_F(GvvexceGatewayTest, AGatewayWithAnotherNameIsRefusedBeforeAnyByteIsSent) {
  standin::GatewayTls tls(gatewayCertificate("impostor.test"));
  ASSERT_TRUE(tls.ready());
  standin::EchoService echo;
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
