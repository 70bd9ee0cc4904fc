// Shared inside the configuration cycle: the controller's private messages it
// posts, its string ids and the process-wide flags.
#pragma once

#include "agent/portal/agent_state.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl::config {

constexpr ce::UINT kWmAgentEnumerate = 1026;
constexpr ce::UINT kWmAgentReadConfig = 1028;
constexpr ce::UINT kWmAgentTerminate = 1030;

// String ids.
constexpr ce::UINT kErrorCaptionRefresh = 139;
constexpr ce::UINT kErrorCaption = 141;
constexpr ce::UINT kCannotConfigure = 142;
constexpr ce::UINT kReenterServer = 155;
constexpr ce::UINT kLaunchErrorText = 170;
constexpr ce::UINT kLaunchErrorCaption = 171;
constexpr ce::UINT kLogonErrorCaption = 179;
constexpr ce::UINT kBlankUserName = 180;
constexpr ce::UINT kPasswordNotSent = 240;
constexpr ce::UINT kCannotConnect = 221;
constexpr ce::UINT kAbsentString = 223;  // not in the table: an empty text
constexpr ce::UINT kConnectingTitle = 228;
constexpr ce::UINT kConnectingBody = 229;
constexpr ce::UINT kLogonCaption = 230;

inline void postToController(const AgentState* state, ce::UINT message, ce::LPARAM lParam = 0) {
  ce::PostMessageW(static_cast<ce::HWND>(state->context.controllerWindow), message, 0, lParam);
}

}  // namespace kvl::config
