// AgentConfig in the agent key, the session-option overrides, the backup
// list, the machine agent key's clean-up values and the proxy decision.
#include "agent/portal/registry_store.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/config_url.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"
#include "common/narrow/narrow.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

// REG_SZ values and their fields, in the order they are written.
struct StringValue {
  const char* name;
  // Exactly one of the two member pointers is set in each row: field for a plain string, setting
  // for a string wrapped in a StringSetting. stringSlot relies on this when it takes setting for
  // granted once field is null.
  char* AgentConfig::*field;
  StringSetting AgentConfig::*setting;
};
constexpr StringValue kStringValues[] = {
    {"Config URL", &AgentConfig::configUrl, nullptr},
    {"Enum URL", &AgentConfig::enumUrl, nullptr},
    {"Enum_Smartcard URL", &AgentConfig::enumSmartcardUrl, nullptr},
    {"Enum_Integrated URL", &AgentConfig::enumIntegratedUrl, nullptr},
    {"Launch URL", &AgentConfig::launchUrl, nullptr},
    {"Launch_Smartcard URL", &AgentConfig::launchSmartcardUrl, nullptr},
    {"Launch_Integrated URL", &AgentConfig::launchIntegratedUrl, nullptr},
    {"Reconnect URL", &AgentConfig::reconnectUrl, nullptr},
    {"Reconnect_Smartcard URL", &AgentConfig::reconnectSmartcardUrl, nullptr},
    {"Reconnect_Integrated URL", &AgentConfig::reconnectIntegratedUrl, nullptr},
    {"StartMenu Root", nullptr, &AgentConfig::startMenuRootFolder},
    {"Desktop Icon Name", nullptr, &AgentConfig::desktopIconName},
    {"Desktop Icon Location", &AgentConfig::desktopIconLocation, nullptr},
};

// Gives the address of the string pointer inside the config, so one table serves both the reader,
// which replaces the string, and the writer, which reads it.
char** stringSlot(AgentConfig* config, const StringValue& value) {
  return value.field ? &(config->*value.field) : &(config->*value.setting).value;
}

// Boxed REG_DWORD values and their fields, in the order they are written.
using BoxedSlot = uint32_t** (*)(AgentConfig*);
struct BoxedValue {
  const char* name;
  // A function rather than a member pointer, because many of these fields lie inside nested
  // structures, which a pointer to a member of AgentConfig cannot name.
  BoxedSlot slot;
};
constexpr BoxedValue kBoxedValues[] = {
    {"Display StartMenu", [](AgentConfig* c) { return &c->startMenuEnabled.value; }},
    {"Display Desktop", [](AgentConfig* c) { return &c->desktopEnabled.value; }},
    {"Display SystemTray", [](AgentConfig* c) { return &c->systemTrayEnabled.value; }},
    {"Application Startup Refresh",
     [](AgentConfig* c) { return &c->refreshOnApplicationStart.value; }},
    {"Launch Refresh", [](AgentConfig* c) { return &c->refreshOnResourceRequest.value; }},
    {"Hourset Poll", [](AgentConfig* c) { return &c->refreshPoll.value; }},
    {"Refresh Interval Hours", [](AgentConfig* c) { return &c->refreshPollPeriod; }},
    {"Login Option", [](AgentConfig* c) { return &c->logon.logonMethod; }},
};
// Kept apart from kBoxedValues because the writer stores these after the window and session-option
// values; the reader takes both tables one after the other.
constexpr BoxedValue kReconnectValues[] = {
    {"Reconnect Logon Discon", [](AgentConfig* c) { return &c->reconnectFromLogon.disconnected; }},
    {"Reconnect Logon Active", [](AgentConfig* c) { return &c->reconnectFromLogon.active; }},
    {"Reconnect Button Discon",
     [](AgentConfig* c) { return &c->reconnectFromButton.disconnected; }},
    {"Reconnect Button Active", [](AgentConfig* c) { return &c->reconnectFromButton.active; }},
    {"Reconnect withLaunch", [](AgentConfig* c) { return &c->reconnectWithLaunch; }},
};

// The session-option selections of the three plain lists.
struct ListValue {
  const char* name;
  OptionList* SessionOptions::*list;
};
constexpr ListValue kListValues[] = {
    {"Color Depth", &SessionOptions::colour},
    {"Audio Quality", &SessionOptions::audio},
    {"Keyboard Mapping", &SessionOptions::keyPassthrough},
};

constexpr const char* kWindowSize = "Window Size";
constexpr const char* kWindowPercent = "Window Percent";
constexpr const char* kWindowHeight = "Window Height";
constexpr const char* kWindowWidth = "Window Width";
constexpr const char* kWindowMode = "Window Mode";
constexpr const char* kBackupLocations = "Backup Locations";
constexpr const char* kConfigUrl = "Config URL";
constexpr const char* kProxyBypass = "ProxyBypass";

// Clean-up values of the machine agent key with their defaults.
struct MachineValue {
  const char* name;
  // Returned when the value is missing or the key cannot be opened; in the first case it is also
  // stored.
  uint32_t fallback;
};
constexpr MachineValue kDirectoryDepth = {"DirectoryDepth", 255};
constexpr MachineValue kPersistentDesktopIcons = {"PersistentDesktopIcons", 0};
constexpr MachineValue kDeleteBasedOnFilenamesOnly = {"DeleteBasedOnFilenamesOnly", 0};

// Set last in decideProxy, after the pointer below, so a thread that reads true here also sees the
// pointer that was decided.
std::atomic<bool> proxyDecided{false};
ProxyRecord proxyRecord{};
// Null has two meanings: the proxy is bypassed, or nothing has been decided yet. ProxyDecisionMade
// tells them apart.
ProxyRecord* proxyInUse = nullptr;

// An absent value is passed on as a null pointer. Otherwise the pointer is to this function's own
// parameter, so it is valid only during the call.
void setBoxed(uint32_t** slot, std::optional<uint32_t> value) {
  CopyBoxedValue(slot, value ? &*value : nullptr);
}

// A null box deletes the stored value instead of writing 0, so that "not set" and "set to 0" stay
// distinct when the configuration is read back.
void writeBoxed(ce::HKEY key, const char* name, const uint32_t* value) {
  if (value)
    portal::WriteDwordValue(key, name, *value);
  else
    portal::DeleteValue(key, name);
}

// Decides once, until ForgetProxyDecision; later calls return at the flag. The agent key is asked
// before the machine agent key, which counts only when the first has no ProxyBypass value.
void decideProxy() {
  if (proxyDecided.load()) return;
  std::optional<uint32_t> bypass;
  for (auto open : {portal::OpenAgentKey, portal::OpenMachineAgentKey}) {
    RegKey key;
    if (open(false, key) == ce::ERROR_SUCCESS)
      bypass = portal::ReadWordValue(key.get(), kProxyBypass);
    // Tests whether a value was found, not what it is: a 0 in the agent key ends the search and
    // overrides a 1 in the machine agent key.
    if (bypass) break;
  }
  proxyRecord = {};
  proxyInUse = bypass && *bypass != 0 ? nullptr : &proxyRecord;
  proxyDecided.store(true);
}

// The tail is the slot for the next node. It moves to the new node's own next, which is null
// because the block is zeroed, so the list is closed after each step. On failure the tail stays
// where it was.
bool appendBackupLocation(BackupLocation**& tail, const std::string& address) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(BackupLocation), &block) != RT_OK) return false;
  auto* node = static_cast<BackupLocation*>(block);
  node->address = DuplicateConfigString(address.c_str());
  *tail = node;
  tail = &node->next;
  return true;
}

// A missing value is written back with its default, so reading a setting can change the registry:
// the first GetDirectoryDepth on a fresh key stores 255 and returns it.
uint32_t machineValue(const MachineValue& value) {
  RegKey key;
  if (portal::OpenMachineAgentKey(true, key) != ce::ERROR_SUCCESS) return value.fallback;
  if (std::optional<uint32_t> stored = portal::ReadWordValue(key.get(), value.name)) return *stored;
  portal::WriteDwordValue(key.get(), value.name, value.fallback);
  return value.fallback;
}

}  // namespace

void Cfgenum_RegReadBackupLocations(ce::HKEY key, const char* valueName, BackupLocation** head) {
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  // This first query has no buffer and just fetches the type and the size. The type is tested
  // again after the second query, as the value may have changed in between.
  if (AnsiRegQueryValueEx(key, valueName, nullptr, &type, nullptr, &size) != ce::ERROR_SUCCESS ||
      type != ce::REG_BINARY) {
    return;
  }
  std::vector<char> data(size + 1, 0);
  if (AnsiRegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<ce::BYTE*>(data.data()),
                          &size) != ce::ERROR_SUCCESS ||
      type != ce::REG_BINARY) {
    return;
  }
  // New nodes go behind those the list already holds, so the tail is first moved to its end.
  BackupLocation** tail = head;
  while (*tail) tail = &(*tail)->next;
  int accepted = 0;
  // data ends with an extra NUL, so the last address is terminated too.
  for (size_t at = 0; at < size && accepted < kMaxBackupLocations;) {
    const std::string address(data.data() + at);
    // An empty string ends the list, whatever bytes follow it.
    if (address.empty()) break;
    // Steps over the address and its NUL before the check, so a rejected address is passed too and
    // cannot stall the loop. With "a", NUL, "bc", NUL, the position goes from 0 to 2 to 5, the
    // size, and the loop ends.
    at += address.size() + 1;
    if (!ValidateUrl(address.c_str())) continue;
    ++accepted;  // counts even when its node cannot be allocated
    appendBackupLocation(tail, address);
  }
}

// Rebuilds the record from the registry. Whether a backup server is in use, and which one, is not
// stored there, so both are saved before the reset and put back at the end; the index is kept only
// while a backup server is in use, else it becomes 0.
void Cfgenum_RegReadConfiguration(AgentConfig* config) {
  const uint32_t onBackupServer = config->onBackupServer;
  const int32_t backupIndex = onBackupServer ? config->backupIndex : 0;
  ResetAgentConfig(config);
  RegKey key;
  if (portal::OpenAgentKey(false, key) == ce::ERROR_SUCCESS) {
    for (const StringValue& value : kStringValues) {
      // A value missing from the key leaves its field as the reset left it.
      if (std::optional<std::string> text = portal::ReadStringValue(key.get(), value.name)) {
        SetConfigString(stringSlot(config, value), text->c_str());
      }
    }
    for (const BoxedValue& value : kBoxedValues)
      setBoxed(value.slot(config), portal::ReadDwordValue(key.get(), value.name));
    for (const BoxedValue& value : kReconnectValues) {
      setBoxed(value.slot(config), portal::ReadDwordValue(key.get(), value.name));
    }
    // These two are plain numbers, not boxed ones: a missing value becomes 0, and the next write
    // stores that 0.
    config->logon.smartcardRoaming =
        portal::ReadWordValue(key.get(), "Smartcard Roaming").value_or(0);
    config->logon.smartcardRoamingAttribute =
        portal::ReadWordValue(key.get(), "Smartcard Roaming Attribute").value_or(0);
    // A stored address may have been typed without scheme or path.
    Cfgenum_NormalizeConfigUrlSlot(&config->configUrl);
    config->startMenuRootIsPrograms = 1;
    Cfgenum_RegReadBackupLocations(key.get(), kBackupLocations, &config->backupLocations);
    key.close();
  }
  // The machine's list is a fallback for the whole list, never merged with the user's. It is used
  // when the agent key cannot be opened and also when none of its addresses was accepted.
  if (config->backupLocations == nullptr) {
    RegKey machine;
    if (portal::OpenMachineAgentKey(false, machine) == ce::ERROR_SUCCESS) {
      Cfgenum_RegReadBackupLocations(machine.get(), kBackupLocations, &config->backupLocations);
    }
  }
  config->onBackupServer = onBackupServer;
  config->backupIndex = backupIndex;
  decideProxy();
}

// The status returned is that of opening the key; the results of the single writes are not passed
// on. Absent strings and boxed values are deleted, so old settings do not come back at the next
// read.
ce::LONG Cfgenum_RegWriteConfiguration(AgentConfig* config) {
  RegKey key;
  if (const ce::LONG status = portal::OpenAgentKey(true, key); status != ce::ERROR_SUCCESS)
    return status;
  for (const StringValue& value : kStringValues) {
    const char* text = *stringSlot(config, value);
    if (text)
      portal::WriteStringValue(key.get(), value.name, text);
    else
      portal::DeleteValue(key.get(), value.name);
  }
  for (const BoxedValue& value : kBoxedValues)
    writeBoxed(key.get(), value.name, *value.slot(config));
  config->startMenuRootIsPrograms = 1;
  portal::WriteDwordValue(key.get(), "Program Folder", 1);
  portal::WriteDwordValue(key.get(), "Smartcard Roaming", config->logon.smartcardRoaming);
  portal::WriteDwordValue(key.get(), "Smartcard Roaming Attribute",
                          config->logon.smartcardRoamingAttribute);

  // Zeros go in first so that earlier selections do not outlive missing session options. An option
  // list that exists then replaces its 0 with its selection, or deletes the value when it has
  // none; without a display selection, Window Size stays 0.
  portal::WriteDwordValue(key.get(), kWindowSize, 0);
  for (const ListValue& value : kListValues) portal::WriteDwordValue(key.get(), value.name, 0);
  if (const SessionOptions* options = config->sessionOptions) {
    for (const ListValue& value : kListValues) {
      if (const OptionList* list = options->*value.list)
        writeBoxed(key.get(), value.name, list->selection);
    }
    if (options->display && options->display->selection) {
      const DisplaySelection& selection = *options->display->selection;
      // The kind decides which of the window values below count when they are read back. Those of
      // other kinds are left as they were, since the reader looks only at the ones its kind names.
      portal::WriteDwordValue(key.get(), kWindowSize, selection.kind);
      switch (selection.kind) {
        case kDisplayPercent:
          portal::WriteDwordValue(key.get(), kWindowPercent, selection.value);
          break;
        case kDisplayDimension:
          // For a dimension, the general value field holds the width: 1024 by 768 has 1024 in
          // value and 768 in height. Cfgenum_RegReadSessionOverrides must use the same pairing.
          portal::WriteDwordValue(key.get(), kWindowHeight, selection.height);
          portal::WriteDwordValue(key.get(), kWindowWidth, selection.value);
          break;
        case kDisplayMode:
          portal::WriteDwordValue(key.get(), kWindowMode, selection.value);
          break;
        default:
          break;
      }
    }
  }
  for (const BoxedValue& value : kReconnectValues)
    writeBoxed(key.get(), value.name, *value.slot(config));

  // An empty list leaves the stored one in place.
  std::vector<ce::BYTE> list;
  for (const BackupLocation* node = config->backupLocations; node; node = node->next) {
    if (node->address == nullptr) continue;
    // Each address is stored with its NUL and no closing empty string follows: "ab" and "c" make
    // five bytes. The reader stops at the stored size.
    list.insert(list.end(), node->address, node->address + std::strlen(node->address) + 1);
  }
  if (!list.empty()) {
    AnsiRegSetValueEx(key.get(), kBackupLocations, 0, ce::REG_BINARY, list.data(),
                      static_cast<ce::DWORD>(list.size()));
  }
  return ce::ERROR_SUCCESS;
}

// Puts the stored selections into options the config already has; lists that are null are skipped
// and none is created. The stale selections are dropped at the end even when the key could not be
// opened.
void Cfgenum_RegReadSessionOverrides(AgentConfig* config) {
  RegKey key;
  if (portal::OpenAgentKey(false, key) == ce::ERROR_SUCCESS && config->sessionOptions) {
    SessionOptions* options = config->sessionOptions;
    for (const ListValue& value : kListValues) {
      OptionList* list = options->*value.list;
      if (list == nullptr) continue;
      setBoxed(&list->selection, std::nullopt);
      setBoxed(&list->selection, portal::ReadDwordValue(key.get(), value.name));
    }
    if (DisplayOptions* display = options->display) {
      // The old selection goes before the key is asked, so without a stored Window Size the
      // display options end up with no selection.
      FreeAndClearSlot(reinterpret_cast<void**>(&display->selection));
      if (std::optional<uint32_t> kind = portal::ReadDwordValue(key.get(), kWindowSize)) {
        // A kind outside the three cases is still copied into the options, with value and height
        // 0.
        DisplaySelection selection{*kind, 0, 0};
        switch (*kind) {
          case kDisplayPercent:
            selection.value = portal::ReadWordValue(key.get(), kWindowPercent).value_or(0);
            break;
          case kDisplayDimension:
            selection.height = portal::ReadWordValue(key.get(), kWindowHeight).value_or(0);
            selection.value = portal::ReadWordValue(key.get(), kWindowWidth).value_or(0);
            break;
          case kDisplayMode:
            selection.value = portal::ReadWordValue(key.get(), kWindowMode).value_or(0);
            break;
          default:
            break;
        }
        CopySelection(reinterpret_cast<void**>(&display->selection), &selection, sizeof selection);
      }
    }
  }
  key.close();
  DropStaleSessionSelections(config);
}

// Looks in the agent key, then in the machine agent key, and takes the first address found. Unlike
// Cfgenum_RegReadConfiguration, it returns the text as stored, without normalizing it.
int ReadConfigUrlFromRegistry(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  for (auto open : {portal::OpenAgentKey, portal::OpenMachineAgentKey}) {
    RegKey key;
    if (open(false, key) != ce::ERROR_SUCCESS) continue;
    if (std::optional<std::string> url = portal::ReadStringValue(key.get(), kConfigUrl, size)) {
      // Leaves room for the NUL: with a size of 8, seven characters fit whole and a longer text is
      // cut to seven.
      const size_t length = url->size() < size ? url->size() : size - 1;
      std::memcpy(buffer, url->data(), length);
      buffer[length] = 0;
      buffer[size - 1] = 0;
      return 1;
    }
  }
  // On failure only the last byte is set, so earlier content of the buffer remains; callers must
  // go by the result, not by an empty text.
  buffer[size - 1] = 0;
  return 0;
}

// Copies the raw bytes. Neither the value's type nor its stored length is handed back, so the
// caller must know the format, and a value larger than the buffer gives 0.
int ReadAgentValue(const char* name, void* buffer, uint32_t size) {
  RegKey key;
  if (buffer == nullptr || portal::OpenAgentKey(false, key) != ce::ERROR_SUCCESS) return 0;
  ce::DWORD length = size;
  return AnsiRegQueryValueEx(key.get(), name, nullptr, nullptr, static_cast<ce::BYTE*>(buffer),
                             &length) == ce::ERROR_SUCCESS
             ? 1
             : 0;
}

int WriteAgentString(const char* name, const char* text, uint32_t length) {
  // At most `length` bytes with the NUL: the text is read no further than
  // its NUL or the length, whichever comes first.
  std::string value;
  if (text != nullptr && length > 0) {
    // Searches one byte less than the length, which counts the NUL: "abcdef" with length 4 is
    // stored as "abc", and length 1 gives an empty string. A null text or a length of 0 also
    // stores an empty string rather than deleting the value.
    const auto* nul = static_cast<const char*>(std::memchr(text, 0, length - 1));
    value.assign(text, nul != nullptr ? nul : text + (length - 1));
  }
  RegKey key;
  if (portal::OpenAgentKey(true, key) != ce::ERROR_SUCCESS) return 0;
  return portal::WriteStringValue(key.get(), name, value.c_str()) == ce::ERROR_SUCCESS ? 1 : 0;
}

void SetAgentEnabled(uint32_t value) {
  RegKey key;
  if (portal::OpenAgentKey(true, key) != ce::ERROR_SUCCESS) return;
  portal::WriteDwordValue(key.get(), "QDAgent Enabled", value);
  FlushRegKey(key.get());
}

uint32_t GetDirectoryDepth() { return machineValue(kDirectoryDepth); }
uint32_t GetPersistentDesktopIcons() { return machineValue(kPersistentDesktopIcons); }
uint32_t GetDeleteBasedOnFilenamesOnly() { return machineValue(kDeleteBasedOnFilenamesOnly); }

// Null is a valid answer once the decision is made, so ask ProxyDecisionMade before reading it as
// a bypass.
ProxyRecord* PortalProxyRecord() { return proxyInUse; }
int ProxyDecisionMade() { return proxyDecided.load() ? 1 : 0; }

// The registry is not read here: the next Cfgenum_RegReadConfiguration decides again, and until
// then PortalProxyRecord gives null.
void detail::ForgetProxyDecision() {
  proxyDecided.store(false);
  proxyInUse = nullptr;
}

}  // namespace kvl
