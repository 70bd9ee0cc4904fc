// The steps the enumeration and reconnect flows share: posting to the
// controller, message boxes, the fresh logon after a failure, and the choice
// of the request address.
#include "agent/shell/enumeration/internal.h"

#include "agent/dialogs/dialogs.h"
#include "agent/portal/download.h"
#include "agent/shell/enumeration/needs.h"

namespace kvl::enumeration {

void postToController(const AgentState* state, ce::UINT message) {
  ce::PostMessageW(static_cast<ce::HWND>(state->context.controllerWindow), message, 0, 0);
}

void showMessage(const AgentState* state, ce::UINT captionId, ce::UINT textId, ce::UINT icon) {
  MessageBoxIds(static_cast<ce::HINSTANCE>(state->moduleInstance), nullptr, captionId, textId,
                icon);
}

void forceFreshLogon(AgentState* state, bool postEnumerate) {
  state->loggedOn = 0;
  AgentConfig& config = state->context.configuration;
  if (config.onBackupServer) return;
  ClearUnsavedPassword();
  state->context.idle = 1;
  config.credentialsEntered = 0;
  if (postEnumerate) postToController(state, kWmAgentEnumerate);
}

const char* requestAddress(const AgentConfig& config, const char* address,
                           const char* smartcardAddress, char** backup) {
  const uint32_t method = config.logon.logonMethod ? *config.logon.logonMethod : kLogonPrompt;
  const char* chosen =
      method == kLogonSmartcardPrompt || method == kLogonSmartcardSson ? smartcardAddress : address;
  *backup = nullptr;
  if (config.backupIndex > 0 && chosen != nullptr)
    *backup = Cfgenum_GetBackupServerUrl(&config, chosen);
  return *backup ? *backup : chosen;
}

}  // namespace kvl::enumeration
