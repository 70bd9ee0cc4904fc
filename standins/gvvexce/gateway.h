// The session through a gateway: a ZrpCore client session with the TCP relay
// service, carried over TLS by seclink_b, asks the gateway on a loopback port
// to forward it to the connection's server; a relayed connection then sends
// a text to a local echo service and records what comes back.
#pragma once

#include <cstdint>
#include <string>

namespace gvvexce {

struct GatewayPlan {
  uint16_t gatewayPort = 0;     // StandInGatewayPort
  std::string certificateName;  // StandInGatewayName: the name the gateway's certificate carries
  std::string destination;      // the server's Address, sent as the endpoint
  uint16_t echoPort = 0;        // StandInEchoPort
  std::string text;             // StandInEchoText
};

// Records "tls <status>", "gateway open|failed <status>", "echoed <text>" and
// "relay closed" as far as it gets.
void runGatewaySession(const GatewayPlan& plan);

}  // namespace gvvexce
