// Shared inside the enumeration and reconnect flows: the controller's
// messages they post, their string ids, and the steps several flows take.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/requests.h"

#include <ce/user.h>

#include <cstdint>

namespace kvl::enumeration {

constexpr ce::UINT kWmAgentEnumerate = 1026;
constexpr ce::UINT kWmAgentReconnect = 1034;

// String ids.
constexpr ce::UINT kEnumerationCaption = 145;
constexpr ce::UINT kEnumerationFailed = 176;
constexpr ce::UINT kReconnectCaption = 208;
constexpr ce::UINT kReconnectFailed = 210;
constexpr ce::UINT kNoSessionsCaption = 211;
constexpr ce::UINT kNoSessionsText = 212;
constexpr ce::UINT kAbsentString = 223;  // not in the table: an empty text
constexpr ce::UINT kConnectingTitle = 228;
constexpr ce::UINT kConnectingBody = 229;

// Named events the flows set.
inline constexpr char16_t kEventEnabled[] = u"QDAgentEnabled";
inline constexpr char16_t kEventEnumSuccess[] = u"QDAgent_AppEnumSuccess";
inline constexpr char16_t kEventEnumComplete[] = u"QDAgent_AppEnumComplete";
inline constexpr char16_t kEventCloseDown[] = u"QDAgentCloseDown";

void postToController(const AgentState* state, ce::UINT message);
// A message box of the string table (exclamation or information icon,
// foreground, topmost, no owner).
void showMessage(const AgentState* state, ce::UINT captionId, ce::UINT textId, ce::UINT icon);

// The steps after a failure that calls for a fresh logon: logged on cleared;
// unless a backup server is being tried, the unsaved password cleared, idle
// set, the entered credentials forgotten and, with postEnumerate, a new
// enumeration asked for.
void forceFreshLogon(AgentState* state, bool postEnumerate);

// The request address by logon method, or the current backup server's
// (pool-1 string in *backup, to be freed by the caller).
const char* requestAddress(const AgentConfig& config, const char* address,
                           const char* smartcardAddress, char** backup);

// The credentials of a request; with emptyUpnDomain the domain is left empty
// for a "user@domain" name given with domain type 0 (the name carries it).
CredentialsBlock requestCredentials(const AgentConfig& config, bool emptyUpnDomain);

}  // namespace kvl::enumeration
