// The gateway stand-in as a program, for the local device's run: the far
// side of the engine's gateway session (gateway.h) on loopback ports.
//
//   gateway --certificate <PEM file> [--echo-log <file>]
//
// The certificate (with its key) must lie in the device's machine "MY" store
// (KORVEL_DEVICE_ROOT names the device). Prints
// "READY gateway=<port> echo=<port>" once it listens, appends every byte the
// echo service receives to the log, and ends on SIGTERM or SIGINT, printing
// one line per forwarded session and per refused handshake.
#include "libs/tcprelaysvc/tcprelaysvc.h"
#include "standins/gateway/gateway.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stopping{false};

void stop(int) { stopping = true; }

std::vector<uint8_t> certificateDer(const char* file) {
  std::vector<uint8_t> der;
  std::FILE* in = std::fopen(file, "r");
  if (in == nullptr) return der;
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (certificate == nullptr) return der;
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  if (length > 0) der.assign(bytes, bytes + length);
  OPENSSL_free(bytes);
  X509_free(certificate);
  return der;
}

int usage() {
  std::fprintf(stderr, "usage: gateway --certificate <PEM file> [--echo-log <file>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* certificate = nullptr;
  const char* echoLog = "";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--certificate") == 0)
      certificate = argv[i + 1];
    else if (std::strcmp(argv[i], "--echo-log") == 0)
      echoLog = argv[i + 1];
    else
      return usage();
  }
  if (certificate == nullptr || argc % 2 == 0) return usage();
  const std::vector<uint8_t> der = certificateDer(certificate);
  if (der.empty()) {
    std::fprintf(stderr, "gateway: no certificate in %s\n", certificate);
    return 1;
  }

  standin::Engine::setTraceLevel(0);
  standin::Engine::addServiceLoad(TcpProxyServiceLoad);
  standin::Engine& engine = standin::Engine::get();
  engine.recordSent = false;
  standin::GatewayTls tls(der);
  if (!tls.ready()) {
    std::fprintf(stderr, "gateway: the TLS layer cannot serve with %s\n", certificate);
    return 1;
  }
  standin::EchoService echo(echoLog);
  standin::Gateway gateway(engine, tls, echo.port());
  if (gateway.port() == 0 || echo.port() == 0) {
    std::fprintf(stderr, "gateway: no loopback port\n");
    return 1;
  }

  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("READY gateway=%u echo=%u\n", gateway.port(), echo.port());
  std::fflush(stdout);
  while (!stopping) engine.runUntil([] { return stopping.load(); }, 1000);

  for (const auto& made : gateway.forwards())
    std::printf("forwarded to %s: status %u\n",
                std::string(made.request.address.begin(), made.request.address.end()).c_str(),
                made.status);
  for (const auto& message : gateway.refusals()) std::printf("refused: %s\n", message.c_str());
  engine.destroyAll();
  return 0;
}
