// The logon step and the credentials it prepares: by logon method the prompt
// (or the saved credentials), the single sign-on session or nothing; the
// password then goes "kvl1"-encoded, exactly once.
#include "agent/shell/config/config.h"
#include "agent/shell/config/internal.h"
#include "agent/shell/config/needs.h"

#include "agent/dialogs/dialogs.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/credentials.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/requests.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "common/narrow/windows.h"
#include "common/timebase/timebase.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kvl {
namespace {

using namespace config;

// Nonzero while EnsureLoggedOn runs; a call that comes in meanwhile gets 0 at once and leaves the
// guard alone. The flag is a plain integer, so it stops re-entry but does not order concurrent
// threads. Each return after it is set must put it back to 0, or later calls all fail.
uint32_t gLogonGuard = 0;

// The credential failures among the portal's message ids.
constexpr uint32_t kCredentialErrors[] = {300, 302, 303, 304, 305, 306,
                                          316, 326, 327, 328, 329, 330};

constexpr size_t kCaptionChars = 255;
constexpr size_t kEncodedBytes = kPasswordChars;

// Copies text into a field of `size` bytes; the rest stays zero.
void setField(char* field, size_t size, const char* text) {
  // Clearing the whole field first keeps the tail of a longer old value from staying behind a
  // shorter new one. At most size - 1 characters follow, so "abcdef" in a 4-byte field becomes
  // "abc" with its terminator. The size must be at least 1, and text must not lie inside field.
  std::memset(field, 0, size);
  if (text) std::memcpy(field, text, strnlen(text, size - 1));
}

void wipe(char* field, size_t size) {
  // The volatile writes keep the compiler from dropping the clearing as dead stores when the
  // buffer is not read again.
  volatile char* p = field;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The host part of the address: after the first ":" and the two characters
// after it, up to the next "/".
std::string hostOf(const char* address) {
  // A null address or one without a colon gives an empty host; a port, if present, stays in the
  // result.
  if (address == nullptr) return {};
  const char* colon = std::strchr(address, ':');
  if (colon == nullptr) return {};
  const char* start = colon + 1;
  // Stops at the terminator, so an address that ends right after the colon gives an empty host
  // instead of a read past its end.
  for (int i = 0; i < 2 && *start; ++i) ++start;
  const char* end = std::strchr(start, '/');
  return end ? std::string(start, end) : std::string(start);
}

// The caption, with the portal's host in place of its "%s".
std::string logonCaption(void* instance, const AgentConfig* config) {
  char text[kCaptionChars + 1] = {};
  AnsiLoadString(static_cast<ce::HINSTANCE>(instance), kLogonCaption, text, sizeof text);
  std::string caption = text;
  // A search and replace, not a format call: other percent signs in the text or the host stay
  // literal, and only the first "%s" is filled.
  if (const size_t at = caption.find("%s"); at != std::string::npos)
    caption.replace(at, 2, hostOf(config->enumUrl));
  // Cut after the host is in, because the host can be of any length.
  return caption.substr(0, kCaptionChars);
}

// A null logonMethod means the prompt; publishLogonModes relies on the same default when it leaves
// the pointer null.
uint32_t methodOf(const AgentConfig* config) {
  return config->logon.logonMethod ? *config->logon.logonMethod : kLogonPrompt;
}

void setMethod(AgentConfig* config, uint32_t method) {
  CopyBoxedValue(&config->logon.logonMethod, &method);
}

void emptyCredentials(AgentConfig* config) {
  wipe(config->userName, sizeof config->userName);
  wipe(config->password, sizeof config->password);
  wipe(config->domain, sizeof config->domain);
  // Back to 0 so that encodePassword still encodes the now empty password; with 1 the blank field
  // would pass as encoded text.
  config->passwordEncoded = 0;
}

// Replaces the raw password by its "kvl1" text; false (password emptied) when
// it cannot be encoded into the field.
bool encodePassword(AgentConfig* config) {
  // A second pass would encode the encoded text, so the flag makes repeated calls harmless. Code
  // that stores a raw password must set it back to 0.
  if (config->passwordEncoded) return true;
  char encoded[kEncodedBytes] = {};
  uint32_t size = sizeof encoded;
  const int result =
      EncodePassword(config->password, static_cast<uint32_t>(std::strlen(config->password)),
                     kEncodeModeKvl1, encoded, &size);
  // Wiped before the result is checked, so the raw password leaves the configuration on failure
  // too; passwordEncoded then stays 0.
  wipe(config->password, sizeof config->password);
  if (result != kEncodeDone) return false;
  setField(config->password, sizeof config->password, encoded);
  wipe(encoded, sizeof encoded);
  config->passwordEncoded = 1;
  return true;
}

// Takes the confirmed dialog's answer into the configuration and the store.
void takeAnswer(AgentConfig* config, const LogonResult* result, const char* user) {
  setField(config->userName, sizeof config->userName, user);
  setField(config->password, sizeof config->password, result->password);
  config->passwordEncoded = 0;
  // TrimSpaces works in place, so it gets a local copy and the dialog's result keeps its text.
  char domain[kDomainChars] = {};
  setField(domain, sizeof domain, result->domain);
  TrimSpaces(domain);
  setField(config->domain, sizeof config->domain, domain);
  config->credentialDomainType = result->kind == 2 ? 0 : 2;
  setMethod(config, kLogonPrompt);
  // Must come before encodePassword: the store is handed the raw password, and
  // PromptForCredentials later treats what it reads back as raw.
  WriteStoredCredentials(config->userName, config->domain, config->password, result->saveChecked,
                         result->kind);
  config->credentialsEntered = 1;
}

}  // namespace

// Returns nonzero when the configuration holds usable credentials: the store's own result if a
// saved password was taken, 1 after a confirmed dialog or earlier entry, 0 when the dialog is not
// confirmed.
int PromptForCredentials(void* instance, ce::HWND, AgentConfig* config) {
  const std::string caption = logonCaption(instance, config);
  LogonPrompt prompt{};
  // The prompt keeps pointers to the caption and, below, to the local buffers, so these must stay
  // alive and unwiped until the loop ends.
  prompt.windowCaption = caption.c_str();
  prompt.saveAllowed = config->logon.enableSavePassword;

  char user[kUserNameChars] = {};
  char domain[kDomainChars] = {};
  char password[kUserNameChars] = {};
  const int stored =
      ReadStoredCredentials(user, domain, password, &prompt.saveChecked,
                            config->logon.enableSavePassword, &prompt.credentialType);
  // Saved credentials go straight into the configuration. With a password the dialog is skipped;
  // without one the name and domain only prefill it.
  if (stored && prompt.saveChecked) {
    setField(config->userName, sizeof config->userName, user);
    setField(config->password, sizeof config->password, password);
    config->passwordEncoded = 0;
    setField(config->domain, sizeof config->domain, domain);
    if (password[0]) {
      wipe(password, sizeof password);
      return stored;
    }
  }
  if (user[0]) prompt.userName = user;
  if (password[0]) prompt.password = password;
  if (domain[0]) prompt.domain = domain;
  const char* tree = nullptr;
  prompt.flags = 2;
  if (config->logon.supportNds) {
    prompt.flags = 3;
    tree = config->logon.ndsDefaultTree;
  }

  int outcome = 0;
  for (;;) {
    // Credentials confirmed earlier are used again without a dialog; PrepareCredentials clears
    // this flag when their password could not be encoded.
    if (config->credentialsEntered) {
      outcome = 1;
      break;
    }
    LogonResult* result = nullptr;
    if (ShowLogonDialog(&prompt, &result, tree, 0) != kLogonConfirmed) {
      FreeLogonResult(result);
      break;
    }
    char name[kUserNameChars] = {};
    // A missing result gives an empty name and so takes the same path as a blank one.
    setField(name, sizeof name, result ? result->userName : nullptr);
    TrimSpaces(name);
    if (name[0] == 0) {
      // If the user then cancels, the empty name makes IsCredentialError report 1 for whatever
      // message id it is given.
      config->userName[0] = 0;
      MessageBoxIds(static_cast<ce::HINSTANCE>(instance), nullptr, kLogonErrorCaption,
                    kBlankUserName, ce::MB_ICONEXCLAMATION);
      FreeLogonResult(result);
      continue;
    }
    takeAnswer(config, result, name);
    FreeLogonResult(result);
    outcome = 1;
    break;
  }
  wipe(password, sizeof password);
  return outcome;
}

int ClearCredentials(void*, ce::HWND, AgentConfig* config) {
  emptyCredentials(config);
  return 1;
}

int SingleSignOnCredentials(void* instance, ce::HWND window, AgentConfig* config) {
  if (IsSsonLogon(config)) return ClearCredentials(instance, window, config);
  // Without a single sign-on session the method itself changes, so the next PrepareCredentials
  // goes directly to the prompt.
  setMethod(config, kLogonPrompt);
  return PromptForCredentials(instance, window, config);
}

int PrepareCredentials(void* instance, ce::HWND window, AgentConfig* config) {
  int ready = 0;
  switch (methodOf(config)) {
    case kLogonPrompt:
      ready = PromptForCredentials(instance, window, config);
      break;
    case kLogonAnonymous:
    case kLogonSmartcardPrompt:
    case kLogonSmartcardSson:
      ready = ClearCredentials(instance, window, config);
      break;
    case kLogonSson:
    case kLogonNtSson:
      ready = SingleSignOnCredentials(instance, window, config);
      break;
    default:
      ready = 0;
  }
  // A password that cannot be encoded is never sent: the user is told, and
  // the next logon asks for the credentials again.
  if (!encodePassword(config)) {
    config->credentialsEntered = 0;
    MessageBoxIds(static_cast<ce::HINSTANCE>(instance), nullptr, kLogonErrorCaption,
                  kPasswordNotSent, ce::MB_ICONEXCLAMATION);
    return 0;
  }
  return ready;
}

// Returns nonzero once credentials are prepared; loggedOn records just that, as no server is asked
// here. A re-entrant call, a skipped logon and a failed one all return 0.
int EnsureLoggedOn(AgentState* state) {
  if (gLogonGuard) return 0;
  gLogonGuard = 1;
  AgentContext& context = state->context;
  // Tested before loggedOn, so a skip gives 0 even when already logged on. The flag is cleared
  // here and therefore skips one call only.
  if (SkipNextLogonFlag()) {
    ClearSkipNextLogonFlag();
    SignalAgentEvent(u"QDAgentEnabled");
    gLogonGuard = 0;
    return 0;
  }
  if (state->loggedOn) {
    gLogonGuard = 0;
    return 1;
  }
  context.timing.credentialsStart = GetNowMs();
  const int ready =
      PrepareCredentials(context.moduleInstance, static_cast<ce::HWND>(context.controllerWindow),
                         &context.configuration);
  context.timing.credentialsEnd = GetNowMs();
  if (ready) {
    state->loggedOn = 1;
    // Copies the method really used, which the single sign-on fallback may have turned into the
    // prompt.
    CopyBoxedValue(&context.previousConfiguration.logon.logonMethod,
                   context.configuration.logon.logonMethod);
    gLogonGuard = 0;
    return ready;
  }
  if (IsWbtMode()) {
    SetAgentEnabled(0);
    SignalAgentEvent(u"QDAgentCloseDown");
    SignalAgentEvent(u"QDAgentDisabled");
    // Posted, not sent: the call does not wait for the message to be handled.
    postToController(state, kWmAgentTerminate);
  } else {
    SignalAgentEvent(u"QDAgentEnabled");
  }
  gLogonGuard = 0;
  return 0;
}

int IsCredentialError(AgentState* state, uint32_t messageId) {
  if (std::find(std::begin(kCredentialErrors), std::end(kCredentialErrors), messageId) !=
      std::end(kCredentialErrors))
    return 1;
  // Without a user name any message counts as a credential error: id 301 is not in the table, yet
  // gives 1 when the name is empty. ClearCredentials empties the name, so this covers anonymous
  // and smartcard logons too.
  return state->context.configuration.userName[0] == 0 ? 1 : 0;
}

void ClearUnsavedPassword() {
  portal::RegKey key;
  if (portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return;
  // A missing "lastSavePassword" reads as 0, so the password is kept only on an explicit nonzero
  // value.
  if (portal::ReadWordValue(key.get(), "lastSavePassword").value_or(0) == 0)
    portal::WriteStringValue(key.get(), "lastPassword", "");
}

ce::LONG SetAgentDword(const char* name, uint32_t value) {
  portal::RegKey key;
  const ce::LONG opened = portal::OpenAgentKey(false, key);
  if (opened != ce::ERROR_SUCCESS) return opened;
  return portal::WriteDwordValue(key.get(), name, value);
}

namespace detail {
void resetLogonGuard() { gLogonGuard = 0; }
}  // namespace detail

}  // namespace kvl
