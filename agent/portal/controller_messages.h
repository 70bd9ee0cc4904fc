// The agent's controller window: its class and private messages, in one
// place for the controller that handles them and every area that posts them
// or looks for a running agent.
#pragma once

#include <ce/base.h>

namespace kvl {

inline constexpr char16_t kAgentWindowClass[] = u"KorvelDockvaneSystemTray";

constexpr ce::UINT WM_AGENT_WATCH_LOGOFF = 1025;
constexpr ce::UINT WM_AGENT_ENUMERATE = 1026;
constexpr ce::UINT WM_AGENT_READCONFIG = 1028;
constexpr ce::UINT WM_AGENT_TERMINATE = 1030;
constexpr ce::UINT WM_AGENT_CONFIG = 1032;
constexpr ce::UINT WM_AGENT_WATCH_DISCONNECT = 1033;
constexpr ce::UINT WM_AGENT_RECONNECT = 1034;
constexpr ce::UINT WM_AGENT_DISCONNECT = 1036;
constexpr ce::UINT WM_AGENT_RECONNECT_REQUEST = 1038;
constexpr ce::UINT WM_AGENT_LOGOFF = 1040;
constexpr ce::UINT WM_AGENT_LAUNCH_AFTER_ENUM = 1044;

}  // namespace kvl
