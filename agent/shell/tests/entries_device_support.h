// The device both entries suites run on: a handheld PC whose agent takes its
// configuration from the test portal.
#pragma once

#include "device_support.h"
#include "portal_testing.h"

namespace agent_device_testing {

inline constexpr char kConfigPath[] = "/Korvel/QDAgent/config.xml";

// The profile is a handheld PC's; the portal serves a configuration with
// anonymous logon, the Start Menu and the desktop folder on, and answers a
// launch with an empty connection file; the agent is seeded to read it.
inline void ServeEntriesConfiguration(::portal::Portal& portal, Device& device) {
  EXPECT_EQ(runTool({"profile", "platform=Jupiter"}).exitCode, 0);
  portal.addFixture("Korvel/QDAgent/config.xml",
                    configDocument(portal.url(kConfigPath), portal.url("/Korvel/enum")));
  portal.addFixture("protocol.json", R"({"appdata": "appset.xml", "resource": "none.xml"})");
  portal.addFixture("none.xml", "<QDAgentResourceResponse/>");
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", portal.url(kConfigPath));
  device.seedAgent();
}

}  // namespace agent_device_testing
