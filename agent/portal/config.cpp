// AgentConfig: release, reset, copy and the merge of a downloaded record into
// the current one.
#include "agent/portal/config.h"

#include "agent/runtime/services.h"
#include "common/strings/compare.h"

#include <cstring>
#include <initializer_list>

namespace kvl {
namespace {

// The boxed settings that follow the merge rule on their own flags.
constexpr BoxedSetting AgentConfig::*kRuleSettings[] = {
    &AgentConfig::startMenuEnabled,          &AgentConfig::desktopEnabled,
    &AgentConfig::systemTrayEnabled,         &AgentConfig::refreshOnResourceRequest,
    &AgentConfig::refreshOnApplicationStart, &AgentConfig::refreshPoll,
};

// The nine portal addresses with their replace-server flags.
struct PortalAddress {
  // Pointers to members, so one table entry works on any record: the copy and merge loops apply it
  // with ->* to the source and the destination alike.
  char* AgentConfig::*url;
  uint32_t AgentConfig::*replaceServer;
};
// An address added to AgentConfig needs an entry here to be copied and merged, and one in
// kOwnedStrings to be released.
constexpr PortalAddress kPortalAddresses[] = {
    {&AgentConfig::enumUrl, &AgentConfig::enumUrlReplaceServer},
    {&AgentConfig::enumSmartcardUrl, &AgentConfig::enumSmartcardUrlReplaceServer},
    {&AgentConfig::enumIntegratedUrl, &AgentConfig::enumIntegratedUrlReplaceServer},
    {&AgentConfig::launchUrl, &AgentConfig::launchUrlReplaceServer},
    {&AgentConfig::launchSmartcardUrl, &AgentConfig::launchSmartcardUrlReplaceServer},
    {&AgentConfig::launchIntegratedUrl, &AgentConfig::launchIntegratedUrlReplaceServer},
    {&AgentConfig::reconnectUrl, &AgentConfig::reconnectUrlReplaceServer},
    {&AgentConfig::reconnectSmartcardUrl, &AgentConfig::reconnectSmartcardUrlReplaceServer},
    {&AgentConfig::reconnectIntegratedUrl, &AgentConfig::reconnectIntegratedUrlReplaceServer},
};

// Every string the record owns, for the release.
constexpr char* AgentConfig::*kOwnedStrings[] = {
    &AgentConfig::desktopIconLocation,
    &AgentConfig::configUrl,
    &AgentConfig::enumUrl,
    &AgentConfig::enumSmartcardUrl,
    &AgentConfig::enumIntegratedUrl,
    &AgentConfig::launchUrl,
    &AgentConfig::launchSmartcardUrl,
    &AgentConfig::launchIntegratedUrl,
    &AgentConfig::reconnectUrl,
    &AgentConfig::reconnectSmartcardUrl,
    &AgentConfig::reconnectIntegratedUrl,
};

// The merge rule: the current value stays when the downloaded setting is
// not forced, is modifiable, and the current record holds a value.
bool keepsCurrent(uint32_t forceDefault, uint32_t modifiable, bool currentPresent) {
  // Flags 0 and 1 with a value present keep that value; 1 and 1, or 0 and 0, let the downloaded
  // one in. Since modifiable is compared with exactly 1, any other number counts as not
  // modifiable. A record that holds no value yet takes the downloaded one whatever the flags say.
  return forceDefault == 0 && modifiable == 1 && currentPresent;
}

// The flags come from the download even when the value stays, so the record shows the published
// policy beside the user's choice. When the value is not kept and the download has none,
// CopyBoxedValue releases the current one and the setting becomes "not configured".
void mergeBoxed(BoxedSetting& current, const BoxedSetting& downloaded) {
  current.forceDefault = downloaded.forceDefault;
  current.modifiable = downloaded.modifiable;
  if (!keepsCurrent(downloaded.forceDefault, downloaded.modifiable, current.value != nullptr)) {
    CopyBoxedValue(&current.value, downloaded.value);
  }
}

void copyStringSetting(StringSetting& destination, const StringSetting& source) {
  SetConfigString(&destination.value, source.value);
  destination.forceDefault = source.forceDefault;
  destination.modifiable = source.modifiable;
}

// Finds the allow flag that belongs to a logon method. The table is indexed by the kLogon...
// values, not by the field order of LogonSettings: allowNtSson is the fourth allow field there but
// sits at index 5 here, because kLogonNtSson is 5. A method of 6 or more gives null, which the
// merge treats as not allowed.
uint32_t* methodAllowFlag(LogonSettings& logon, uint32_t method) {
  uint32_t* const flags[kLogonMethodCount] = {
      &logon.allowPrompt,          &logon.allowAnonymous,     &logon.allowSson,
      &logon.allowSmartcardPrompt, &logon.allowSmartcardSson, &logon.allowNtSson};
  return method < kLogonMethodCount ? flags[method] : nullptr;
}

// The struct assignment copies the plain fields and the NDS tree at once but also overwrites the
// boxed pointer. The destination's own block is therefore put back before its value is copied.
// Without that step the block would leak, and both records would own the source's block and
// release it twice.
void copyLogon(LogonSettings& destination, const LogonSettings& source) {
  uint32_t* method = destination.logonMethod;
  destination = source;
  destination.logonMethod = method;
  CopyBoxedValue(&destination.logonMethod, source.logonMethod);
}

void freeBlock(void* block) {
  if (block) RuntimeFree(block);
}

}  // namespace

// A null result means either that text was null or that the allocation failed; ReplaceHeapString
// tells the two apart by looking at text again. An empty string gives a one-byte block, not null,
// so "configured but empty" stays distinct from "not configured".
char* DuplicateConfigString(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  void* block = nullptr;
  if (RuntimeCalloc(length + 1, &block) != RT_OK) return nullptr;
  // The terminator is not copied: the extra byte of the block has to come back zeroed from
  // RuntimeCalloc.
  std::memcpy(block, text, length);
  return static_cast<char*>(block);
}

// The old string is released before the copy is made, so text must not point into the slot's own
// string.
void SetConfigString(char** slot, const char* text) {
  freeBlock(*slot);
  *slot = DuplicateConfigString(text);
}

// Copies first and releases afterwards, so text may even be the slot's own string. The test on
// text separates a failed copy, which leaves the slot alone, from a null text, which clears it.
void ReplaceHeapString(char** slot, const char* text) {
  char* copy = DuplicateConfigString(text);
  if (copy == nullptr && text != nullptr) return;
  freeBlock(*slot);
  *slot = copy;
}

// An existing block is reused and only its number overwritten, so an allocation can fail only for
// a slot that was null. Passing null as the value is also how FreeAgentConfig releases boxed
// settings.
void CopyBoxedValue(uint32_t** slot, const uint32_t* value) {
  if (value == nullptr) {
    freeBlock(*slot);
    *slot = nullptr;
    return;
  }
  if (*slot == nullptr) {
    void* block = nullptr;
    if (RuntimeCalloc(sizeof(uint32_t), &block) != RT_OK) return;
    *slot = static_cast<uint32_t*>(block);
  }
  **slot = *value;
}

void FreeBackupLocations(BackupLocation** list) {
  BackupLocation* node = *list;
  while (node) {
    // The link is read before the node is released, since the node's memory may not be touched
    // afterwards.
    BackupLocation* next = node->next;
    freeBlock(node->address);
    freeBlock(node);
    node = next;
  }
  *list = nullptr;
}

// The destination's list is released before the source is read, so the two must not be the same
// list. With secureOnly set, a source of one "http:" address followed by two "https:" ones gives a
// list of two, in the same order. A node whose block cannot be allocated is left out and the
// copying goes on with the next.
void CopyBackupLocations(BackupLocation** destination, const BackupLocation* source,
                         int secureOnly) {
  FreeBackupLocations(destination);
  // tail points at the link to fill next: first the list head, then the next field of the last
  // copy. Skipped nodes leave it where it is, so the list has no gaps, and the last next field
  // relies on the zeroed block to end the list.
  BackupLocation** tail = destination;
  for (const BackupLocation* node = source; node; node = node->next) {
    if (secureOnly && !IsHttpsUrl(node->address)) continue;
    void* block = nullptr;
    if (RuntimeCalloc(sizeof(BackupLocation), &block) != RT_OK) continue;
    auto* copy = static_cast<BackupLocation*>(block);
    copy->address = DuplicateConfigString(node->address);
    *tail = copy;
    tail = &copy->next;
  }
}

// Each pointer is null after its release, so a second call finds nothing left to release. The
// flags, numbers and credential arrays keep their contents; ResetAgentConfig clears the numbers
// and flags.
void FreeAgentConfig(AgentConfig* config) {
  for (BoxedSetting AgentConfig::*setting : kRuleSettings)
    CopyBoxedValue(&(config->*setting).value, nullptr);
  CopyBoxedValue(&config->refreshPollPeriod, nullptr);
  CopyBoxedValue(&config->logon.logonMethod, nullptr);
  CopyBoxedValue(&config->reconnectFromLogon.disconnected, nullptr);
  CopyBoxedValue(&config->reconnectFromLogon.active, nullptr);
  CopyBoxedValue(&config->reconnectFromButton.disconnected, nullptr);
  CopyBoxedValue(&config->reconnectFromButton.active, nullptr);
  CopyBoxedValue(&config->reconnectWithLaunch, nullptr);
  // These two strings lie inside StringSetting structs, so the kOwnedStrings table of plain char*
  // members cannot reach them.
  SetConfigString(&config->startMenuRootFolder.value, nullptr);
  SetConfigString(&config->desktopIconName.value, nullptr);
  for (char* AgentConfig::*text : kOwnedStrings) SetConfigString(&(config->*text), nullptr);
  FreeSessionOptions(&config->sessionOptions);
  FreeBackupLocations(&config->backupLocations);
}

void ResetAgentConfig(AgentConfig* config) {
  // The release must come before the memset, which would otherwise wipe the only pointers to the
  // owned blocks. The credentials are arrays inside the record, so they are still there to be
  // saved afterwards.
  FreeAgentConfig(config);
  char userName[kUserNameChars];
  char domain[kDomainChars];
  char password[kPasswordChars];
  std::memcpy(userName, config->userName, sizeof userName);
  std::memcpy(domain, config->domain, sizeof domain);
  std::memcpy(password, config->password, sizeof password);
  // This flag travels with the password: losing it would make an encoded text look like a raw one.
  const uint32_t passwordEncoded = config->passwordEncoded;
  std::memset(static_cast<void*>(config), 0, sizeof *config);
  config->passwordEncoded = passwordEncoded;
  std::memcpy(config->userName, userName, sizeof userName);
  std::memcpy(config->domain, domain, sizeof domain);
  std::memcpy(config->password, password, sizeof password);
  // The copy of the password on the stack goes with this call.
  volatile char* wipe = password;
  // Writing through a volatile pointer keeps the compiler from dropping the loop as stores to a
  // buffer that is never read again.
  for (size_t i = 0; i < sizeof password; ++i) wipe[i] = 0;
}

void CopyBoxedSetting(BoxedSetting* destination, const BoxedSetting* source) {
  CopyBoxedValue(&destination->value, source->value);
  destination->forceDefault = source->forceDefault;
  destination->modifiable = source->modifiable;
}

void CopyStartMenuDisplaySettings(AgentConfig* destination, const AgentConfig* source) {
  CopyBoxedSetting(&destination->startMenuEnabled, &source->startMenuEnabled);
  copyStringSetting(destination->startMenuRootFolder, source->startMenuRootFolder);
  destination->startMenuRootIsPrograms = source->startMenuRootIsPrograms;
}

void CopyDesktopDisplaySettings(AgentConfig* destination, const AgentConfig* source) {
  CopyBoxedSetting(&destination->desktopEnabled, &source->desktopEnabled);
  copyStringSetting(destination->desktopIconName, source->desktopIconName);
  destination->desktopIconLocationReplaceServer = source->desktopIconLocationReplaceServer;
  SetConfigString(&destination->desktopIconLocation, source->desktopIconLocation);
}

// The poll period is a boxed value outside refreshPoll, so copying that setting does not bring it
// along.
void CopyRefreshSettings(AgentConfig* destination, const AgentConfig* source) {
  CopyBoxedSetting(&destination->refreshOnResourceRequest, &source->refreshOnResourceRequest);
  CopyBoxedSetting(&destination->refreshOnApplicationStart, &source->refreshOnApplicationStart);
  CopyBoxedSetting(&destination->refreshPoll, &source->refreshPoll);
  CopyBoxedValue(&destination->refreshPollPeriod, source->refreshPollPeriod);
}

void CopyReconnectSettings(ReconnectSettings* destination, const ReconnectSettings* source) {
  destination->forceDefault = source->forceDefault;
  destination->modifiable = source->modifiable;
  CopyBoxedValue(&destination->disconnected, source->disconnected);
  CopyBoxedValue(&destination->active, source->active);
}

// A deep copy: strings and boxed values get blocks of their own, so either record can be released
// without harm to the other. No merge rule applies, and a null in the source clears the
// destination's value. The fields remoteAccess, reconnectWithLaunch, appAccessNotRemote and
// credentialsEntered are not copied and keep the destination's contents.
void CopyAgentConfig(AgentConfig* destination, const AgentConfig* source) {
  // Copying a record onto itself would release its strings before reading them.
  if (destination == source) return;
  CopyStartMenuDisplaySettings(destination, source);
  CopyDesktopDisplaySettings(destination, source);
  CopyBoxedSetting(&destination->systemTrayEnabled, &source->systemTrayEnabled);
  destination->startMenuIntegration = source->startMenuIntegration;
  destination->desktopIntegration = source->desktopIntegration;
  destination->redirectNow = source->redirectNow;
  destination->configUrlForceDefault = source->configUrlForceDefault;
  destination->configUrlModifiable = source->configUrlModifiable;
  destination->configUrlReplaceServer = source->configUrlReplaceServer;
  SetConfigString(&destination->configUrl, source->configUrl);
  destination->configPollEnabled = source->configPollEnabled;
  destination->configPollPeriod = source->configPollPeriod;
  for (const PortalAddress& address : kPortalAddresses) {
    destination->*address.replaceServer = source->*address.replaceServer;
    SetConfigString(&(destination->*address.url), source->*address.url);
  }
  CopyRefreshSettings(destination, source);
  copyLogon(destination->logon, source->logon);
  destination->showServerSettings = source->showServerSettings;
  destination->showFolderDisplaySettings = source->showFolderDisplaySettings;
  destination->showRefreshSettings = source->showRefreshSettings;
  destination->showReconnectSettings = source->showReconnectSettings;
  destination->cleanupAtLogoff = source->cleanupAtLogoff;
  destination->cleanupAtExit = source->cleanupAtExit;
  CopySessionOptions(&destination->sessionOptions, source->sessionOptions);
  CopyReconnectSettings(&destination->reconnectFromLogon, &source->reconnectFromLogon);
  CopyReconnectSettings(&destination->reconnectFromButton, &source->reconnectFromButton);
  // Whether only "https:" backups are taken depends on the destination's configUrl, so this has to
  // come after that address is copied above.
  CopyBackupLocations(&destination->backupLocations, source->backupLocations,
                      IsHttpsUrl(destination->configUrl));
  destination->onBackupServer = source->onBackupServer;
  destination->backupIndex = source->backupIndex;
  destination->propertiesAvailable = source->propertiesAvailable;
  std::memcpy(destination->userName, source->userName, sizeof destination->userName);
  std::memcpy(destination->domain, source->domain, sizeof destination->domain);
  std::memcpy(destination->password, source->password, sizeof destination->password);
  destination->passwordEncoded = source->passwordEncoded;
  destination->credentialDomainType = source->credentialDomainType;
  destination->valid = source->valid;
}

// Flags and most plain numbers are taken from the download without a test, while values the user
// may have changed go through keepsCurrent. The user name, domain, password and passwordEncoded
// are not touched, so a new configuration does not cost the user the credentials already entered.
void MergeAgentConfig(AgentConfig* current, const AgentConfig* downloaded) {
  if (current == downloaded) return;
  for (BoxedSetting AgentConfig::*setting : kRuleSettings)
    mergeBoxed(current->*setting, downloaded->*setting);

  // The root folder and its Programs flag stay or go together.
  StringSetting& root = current->startMenuRootFolder;
  const StringSetting& newRoot = downloaded->startMenuRootFolder;
  // The current flags may be overwritten before the test, because keepsCurrent is given the
  // downloaded flags.
  root.forceDefault = newRoot.forceDefault;
  root.modifiable = newRoot.modifiable;
  if (!keepsCurrent(newRoot.forceDefault, newRoot.modifiable, root.value != nullptr)) {
    SetConfigString(&root.value, newRoot.value);
    current->startMenuRootIsPrograms = downloaded->startMenuRootIsPrograms;
  }

  StringSetting& iconName = current->desktopIconName;
  const StringSetting& newIconName = downloaded->desktopIconName;
  iconName.forceDefault = newIconName.forceDefault;
  iconName.modifiable = newIconName.modifiable;
  if (!keepsCurrent(newIconName.forceDefault, newIconName.modifiable, iconName.value != nullptr)) {
    SetConfigString(&iconName.value, newIconName.value);
  }
  current->desktopIconLocationReplaceServer = downloaded->desktopIconLocationReplaceServer;
  // The icon location has no forceDefault or modifiable flag, so the download replaces it, and a
  // null there clears it.
  SetConfigString(&current->desktopIconLocation, downloaded->desktopIconLocation);

  current->startMenuIntegration = downloaded->startMenuIntegration;
  current->desktopIntegration = downloaded->desktopIntegration;
  current->redirectNow = downloaded->redirectNow;
  current->configUrlForceDefault = downloaded->configUrlForceDefault;
  current->configUrlModifiable = downloaded->configUrlModifiable;
  current->configUrlReplaceServer = downloaded->configUrlReplaceServer;
  // A redirect always moves the agent to the published address.
  if (downloaded->redirectNow != 0 ||
      !keepsCurrent(downloaded->configUrlForceDefault, downloaded->configUrlModifiable,
                    current->configUrl != nullptr)) {
    // The downloaded address may be null, in which case the current one is cleared. The result
    // also decides the filter on the backup list further down.
    SetConfigString(&current->configUrl, downloaded->configUrl);
  }
  current->configPollEnabled = downloaded->configPollEnabled;
  current->configPollPeriod = downloaded->configPollPeriod;
  // Portal addresses are not the user's to change, so they skip the merge rule: one missing from
  // the download is cleared here.
  for (const PortalAddress& address : kPortalAddresses) {
    current->*address.replaceServer = downloaded->*address.replaceServer;
    SetConfigString(&(current->*address.url), downloaded->*address.url);
  }

  // The poll period follows the rule under the flags of refreshPoll, on its own.
  if (!keepsCurrent(downloaded->refreshPoll.forceDefault, downloaded->refreshPoll.modifiable,
                    current->refreshPollPeriod != nullptr)) {
    // With flags 0 and 1, a record that has a refreshPoll value but no period keeps the first and
    // takes the downloaded period.
    CopyBoxedValue(&current->refreshPollPeriod, downloaded->refreshPollPeriod);
  }

  LogonSettings& logon = current->logon;
  const LogonSettings& newLogon = downloaded->logon;
  // Only logonMethod is subject to the merge rule. The allow flags have to be copied before the
  // check on the kept method below, because methodAllowFlag points into the current record and
  // must see the new permissions.
  logon.forceDefault = newLogon.forceDefault;
  logon.modifiable = newLogon.modifiable;
  logon.firstListedMethod = newLogon.firstListedMethod;
  logon.allowPrompt = newLogon.allowPrompt;
  logon.allowAnonymous = newLogon.allowAnonymous;
  logon.allowSson = newLogon.allowSson;
  logon.allowNtSson = newLogon.allowNtSson;
  logon.allowSmartcardPrompt = newLogon.allowSmartcardPrompt;
  logon.allowSmartcardSson = newLogon.allowSmartcardSson;
  logon.enableSavePassword = newLogon.enableSavePassword;
  logon.supportNds = newLogon.supportNds;
  logon.smartcardRoaming = newLogon.smartcardRoaming;
  logon.smartcardRoamingAttribute = newLogon.smartcardRoamingAttribute;
  logon.ssonActive = newLogon.ssonActive;
  if (newLogon.supportNds == 1) {
    std::memcpy(logon.ndsDefaultTree, newLogon.ndsDefaultTree, sizeof logon.ndsDefaultTree);
  } else {
    // Any supportNds other than 1 empties the tree name, so no old name stays behind when NDS is
    // switched off.
    std::memset(logon.ndsDefaultTree, 0, sizeof logon.ndsDefaultTree);
  }
  // A kept method must still be one the portal allows.
  const uint32_t* allowed =
      logon.logonMethod ? methodAllowFlag(logon, *logon.logonMethod) : nullptr;
  // Keeping the method takes both the merge rule and a nonzero allow flag. If the user chose 2
  // (kLogonSson) and the download is modifiable and not forced but has allowSson 0, the downloaded
  // method replaces it. A number outside the table has no flag and is replaced too.
  if (!(keepsCurrent(newLogon.forceDefault, newLogon.modifiable, logon.logonMethod != nullptr) &&
        allowed && *allowed != 0)) {
    CopyBoxedValue(&logon.logonMethod, newLogon.logonMethod);
  }

  current->showServerSettings = downloaded->showServerSettings;
  current->showFolderDisplaySettings = downloaded->showFolderDisplaySettings;
  current->showRefreshSettings = downloaded->showRefreshSettings;
  current->showReconnectSettings = downloaded->showReconnectSettings;
  current->cleanupAtLogoff = downloaded->cleanupAtLogoff;
  current->cleanupAtExit = downloaded->cleanupAtExit;

  for (ReconnectSettings AgentConfig::*group :
       {&AgentConfig::reconnectFromLogon, &AgentConfig::reconnectFromButton}) {
    ReconnectSettings& mine = current->*group;
    const ReconnectSettings& theirs = downloaded->*group;
    mine.forceDefault = theirs.forceDefault;
    mine.modifiable = theirs.modifiable;
    // The two values share one pair of flags but are tested apart: a group with only disconnected
    // set can keep it and still take the downloaded active.
    if (!keepsCurrent(theirs.forceDefault, theirs.modifiable, mine.disconnected != nullptr)) {
      CopyBoxedValue(&mine.disconnected, theirs.disconnected);
    }
    if (!keepsCurrent(theirs.forceDefault, theirs.modifiable, mine.active != nullptr)) {
      CopyBoxedValue(&mine.active, theirs.active);
    }
  }

  // The filter looks at the address the merge settled on, not the downloaded one. If the user's
  // "https:" configUrl was kept, "http:" backups from the download are dropped even when its own
  // configUrl is "http:".
  CopyBackupLocations(&current->backupLocations, downloaded->backupLocations,
                      IsHttpsUrl(current->configUrl));
  current->onBackupServer = downloaded->onBackupServer;
  current->backupIndex = downloaded->backupIndex;
  current->propertiesAvailable = downloaded->propertiesAvailable;
  current->credentialDomainType = downloaded->credentialDomainType;
  current->valid = downloaded->valid;
  CopySessionOptions(&current->sessionOptions, nullptr);
  CopySessionOptions(&current->sessionOptions, downloaded->sessionOptions);
}

int IsHttpsUrl(const char* text) {
  if (text == nullptr) return 0;
  return StrNICmpMb(text, "https:", 6) == 0 ? 1 : 0;
}

// A null logonMethod gives 0, and it is tested before the value is read. kLogonNtSson does not
// count here, even while ssonActive is set.
int IsSsonLogon(const AgentConfig* config) {
  const uint32_t* method = config->logon.logonMethod;
  return config->logon.ssonActive != 0 && method != nullptr &&
                 (*method == kLogonSson || *method == kLogonSmartcardSson)
             ? 1
             : 0;
}

}  // namespace kvl
