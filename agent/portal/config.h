// AgentConfig, the agent's whole configuration in memory: portal addresses,
// published settings, session option lists, backup portals and the user's
// credentials; with its reset, release, copy and merge rules.
//
// Strings and boxed values are pool-1 blocks of the memory service owned by
// the record; null means "not configured". A record must be all zero before
// its first use.
#pragma once

#include "agent/portal/session_options.h"

#include <cstdint>

namespace kvl {

// A boxed setting: a separately allocated 32-bit value (null: neither the
// document nor the registry gave one) with its two flags.
struct BoxedSetting {
  uint32_t* value;
  uint32_t forceDefault;  // 1: the published value always wins
  uint32_t modifiable;    // 1: the user may change it
};

struct StringSetting {
  char* value;
  uint32_t forceDefault;
  uint32_t modifiable;
};

// LogonMethod values.
constexpr uint32_t kLogonPrompt = 0;
constexpr uint32_t kLogonAnonymous = 1;
constexpr uint32_t kLogonSson = 2;
constexpr uint32_t kLogonSmartcardPrompt = 3;
constexpr uint32_t kLogonSmartcardSson = 4;
constexpr uint32_t kLogonNtSson = 5;
constexpr uint32_t kLogonMethodCount = 6;

constexpr uint32_t kIntegrationNone = 0;
constexpr uint32_t kIntegrationIgnore = 1;
constexpr uint32_t kIntegrationReplace = 2;

constexpr uint32_t kSmartcardRoamingOff = 0;
constexpr uint32_t kSmartcardRoamingOn = 1;
constexpr uint32_t kSmartcardRoamingDisconnect = 2;

constexpr size_t kNdsTreeChars = 256;
constexpr size_t kUserNameChars = 257;
constexpr size_t kDomainChars = 257;
// The longest password the logon dialog takes (characters), and the password
// field: room for its "kvl1" text (four letters a character, and the
// terminator), which also holds the raw password in any code page.
constexpr size_t kLongestPasswordChars = 256;
constexpr size_t kPasswordChars = 4 * kLongestPasswordChars + 1;

struct LogonSettings {
  uint32_t* logonMethod;  // boxed
  uint32_t firstListedMethod;
  uint32_t allowPrompt;
  uint32_t allowAnonymous;
  uint32_t allowSson;
  uint32_t allowNtSson;
  uint32_t allowSmartcardPrompt;
  uint32_t allowSmartcardSson;
  uint32_t enableSavePassword;
  uint32_t supportNds;
  uint32_t forceDefault;
  uint32_t modifiable;
  char ndsDefaultTree[kNdsTreeChars];
  uint32_t smartcardRoaming;
  uint32_t smartcardRoamingAttribute;
  uint32_t ssonActive;
};

struct ReconnectSettings {
  uint32_t forceDefault;
  uint32_t modifiable;
  uint32_t* disconnected;  // boxed
  uint32_t* active;        // boxed
};

// One backup portal address; the list's order is the failover order.
struct BackupLocation {
  char* address;
  BackupLocation* next;
};

constexpr int kMaxBackupLocations = 5;

struct AgentConfig {
  BoxedSetting startMenuEnabled;
  StringSetting startMenuRootFolder;
  uint32_t startMenuRootIsPrograms;
  BoxedSetting desktopEnabled;
  StringSetting desktopIconName;
  uint32_t desktopIconLocationReplaceServer;
  char* desktopIconLocation;
  BoxedSetting systemTrayEnabled;
  uint32_t startMenuIntegration;
  uint32_t desktopIntegration;
  uint32_t redirectNow;
  uint32_t configUrlForceDefault;
  uint32_t configUrlModifiable;
  uint32_t configUrlReplaceServer;
  char* configUrl;
  uint32_t configPollEnabled;
  uint32_t configPollPeriod;
  uint32_t enumUrlReplaceServer;
  char* enumUrl;
  uint32_t enumSmartcardUrlReplaceServer;
  char* enumSmartcardUrl;
  uint32_t enumIntegratedUrlReplaceServer;
  char* enumIntegratedUrl;
  BoxedSetting refreshOnResourceRequest;
  BoxedSetting refreshOnApplicationStart;
  BoxedSetting refreshPoll;
  uint32_t* refreshPollPeriod;  // boxed, under the flags of refreshPoll
  uint32_t launchUrlReplaceServer;
  char* launchUrl;
  uint32_t launchSmartcardUrlReplaceServer;
  char* launchSmartcardUrl;
  uint32_t launchIntegratedUrlReplaceServer;
  char* launchIntegratedUrl;
  uint32_t reconnectUrlReplaceServer;
  char* reconnectUrl;
  uint32_t reconnectSmartcardUrlReplaceServer;
  char* reconnectSmartcardUrl;
  uint32_t reconnectIntegratedUrlReplaceServer;
  char* reconnectIntegratedUrl;
  LogonSettings logon;
  uint32_t showServerSettings;
  uint32_t showFolderDisplaySettings;
  uint32_t showRefreshSettings;
  uint32_t showReconnectSettings;
  uint32_t remoteAccess;
  uint32_t cleanupAtLogoff;
  uint32_t cleanupAtExit;
  SessionOptions* sessionOptions;
  ReconnectSettings reconnectFromLogon;
  ReconnectSettings reconnectFromButton;
  uint32_t* reconnectWithLaunch;  // boxed
  BackupLocation* backupLocations;
  uint32_t onBackupServer;
  int32_t backupIndex;  // 1-based position in backupLocations; 0: the primary server
  uint32_t propertiesAvailable;
  char userName[kUserNameChars];
  char domain[kDomainChars];
  char password[kPasswordChars];
  uint32_t credentialDomainType;  // 0 "NT", 1 "UNIX", 2 "NDS"
  uint32_t valid;
  uint32_t appAccessNotRemote;
  uint32_t credentialsEntered;
  uint32_t passwordEncoded;  // 1: password holds its "kvl1" text, never encoded twice
};

// Releases everything the record owns and zeroes every field except the
// three credential texts and whether the password is encoded.
void ResetAgentConfig(AgentConfig* config);
// Releases every string, boxed value, the session options and the backup
// list, clearing each released pointer.
void FreeAgentConfig(AgentConfig* config);
void CopyAgentConfig(AgentConfig* destination, const AgentConfig* source);
// Brings a freshly read record into the current one.
void MergeAgentConfig(AgentConfig* current, const AgentConfig* downloaded);

// Replaces the slot's string with a copy of text (null only clears); the slot
// is left null when the copy cannot be allocated.
void SetConfigString(char** slot, const char* text);
// As SetConfigString, but the old string stays when the copy fails.
void ReplaceHeapString(char** slot, const char* text);
// A null value releases the slot; otherwise the slot's block is allocated
// when missing and receives *value (left null when that fails).
void CopyBoxedValue(uint32_t** slot, const uint32_t* value);
// A pool-1 string copy, or null.
char* DuplicateConfigString(const char* text);

void CopyStartMenuDisplaySettings(AgentConfig* destination, const AgentConfig* source);
void CopyDesktopDisplaySettings(AgentConfig* destination, const AgentConfig* source);
void CopyBoxedSetting(BoxedSetting* destination, const BoxedSetting* source);
void CopyRefreshSettings(AgentConfig* destination, const AgentConfig* source);
void CopyReconnectSettings(ReconnectSettings* destination, const ReconnectSettings* source);
// Releases *destination, then appends a copy of each source address (only
// the "https:" ones when secureOnly is set).
void CopyBackupLocations(BackupLocation** destination, const BackupLocation* source,
                         int secureOnly);
void FreeBackupLocations(BackupLocation** list);

// 1 when text begins with "https:" in any letter case; 0 for null.
int IsHttpsUrl(const char* text);
// 1 when a single sign-on session is active and the method is "sson" or
// "smartcard_sson".
int IsSsonLogon(const AgentConfig* config);

}  // namespace kvl
