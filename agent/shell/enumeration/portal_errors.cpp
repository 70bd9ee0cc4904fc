// The one handler of the portal's errors for the enumeration and the
// reconnect: the portal's message, failover to the next backup server while
// one remains, and a fresh logon with the request repeated after credential
// errors or once every server failed.
#include "agent/shell/enumeration/enumeration.h"

#include "agent/portal/download.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/shell/enumeration/internal.h"
#include "agent/shell/enumeration/needs.h"

#include "common/narrow/windows.h"

namespace kvl {
namespace {

using namespace enumeration;

// Message ids after which a backup server is worth trying.
constexpr uint32_t kRetryOnBackupMessages[] = {335, 336};

struct KindTexts {
  ce::UINT caption;
  ce::UINT fallback;
  uint32_t (*messageOf)(const char* identifier);
};
constexpr KindTexts kReconnectTexts{kReconnectCaption, kReconnectFailed, ReconnectErrorIdToMessage};
constexpr KindTexts kEnumerationTexts{kEnumerationCaption, kEnumerationFailed, ErrorIdToMessage};

bool worthABackup(const PortalError& error, uint32_t message) {
  if (error.errorId[0] == 0) return true;
  for (uint32_t id : kRetryOnBackupMessages)
    if (message == id) return true;
  return false;
}

// The controller's messages a handling posts, each at most once.
class Posts {
 public:
  explicit Posts(AgentState* state) : state_(state) {}
  ~Posts() {
    if (enumerate_) postToController(state_, kWmAgentEnumerate);
    if (reconnect_) postToController(state_, kWmAgentReconnect);
  }
  void add(ce::UINT message) { (message == kWmAgentEnumerate ? enumerate_ : reconnect_) = true; }

 private:
  AgentState* state_;
  bool enumerate_ = false;
  bool reconnect_ = false;
};

void showPortalMessage(AgentState* state, const PortalError& error, const KindTexts& texts,
                       uint32_t message) {
  if (error.errorId[0] == 0) {
    showMessage(state, texts.caption, texts.fallback, ce::MB_ICONEXCLAMATION);
  } else if (message == 0) {
    // An identifier of no table: the portal's own text, under the controller.
    char caption[1041] = "";
    AnsiLoadString(static_cast<ce::HINSTANCE>(state->moduleInstance), texts.caption, caption,
                   sizeof caption);
    AwaitingUser awaiting;
    AnsiMessageBox(static_cast<ce::HWND>(state->context.controllerWindow), error.errorId, caption,
                   ce::MB_ICONEXCLAMATION);
  } else {
    showMessage(state, texts.caption, message, ce::MB_ICONEXCLAMATION);
  }
}

}  // namespace

void HandlePortalError(AgentState* state, const PortalError* error, int kind) {
  if (state == nullptr || error == nullptr) return;
  AgentContext& context = state->context;
  AgentConfig& config = context.configuration;
  const KindTexts& texts =
      kind == kPortalErrorKindEnumeration ? kEnumerationTexts : kReconnectTexts;
  const bool hasId = error->errorId[0] != 0;
  const uint32_t message = hasId ? texts.messageOf(error->errorId) : 0;
  const bool credential = hasId && IsCredentialError(state, message) != 0;
  const ce::UINT repeat = kind == kPortalErrorKindEnumeration || state->reconnectAfterEnumeration
                              ? kWmAgentEnumerate
                              : kWmAgentReconnect;

  bool giveUp = credential;
  int retry = 0;
  if (!credential) {
    const int next =
        Cfgenum_NextBackupServer(&config, &retry, &context.timing.backupServerSwitches);
    if (next == 0)
      giveUp = true;
    else if (config.onBackupServer)
      retry = worthABackup(*error, message) ? 1 : 0;
  }

  Posts posts(state);
  if (retry) {
    context.idle = 1;
    ShowStatusPopup(state, kConnectingTitle, kConnectingBody);
    posts.add(repeat);
    return;
  }
  showPortalMessage(state, *error, texts, message);
  // Told once the user saw the message: a fresh logon, and the request again
  // after a credential error or once every server failed.
  forceFreshLogon(state, false);
  const bool freshLogon = config.onBackupServer == 0;
  if (freshLogon && (kind != kPortalErrorKindEnumeration || giveUp)) posts.add(kWmAgentEnumerate);
  if (credential) {
    context.idle = 1;
    posts.add(repeat);
  }
}

}  // namespace kvl
