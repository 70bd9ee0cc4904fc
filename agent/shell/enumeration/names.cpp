// The application-name list that launches look up, the client name sent in
// requests, and the credentials block of the enumeration and reconnect
// requests.
#include "agent/shell/enumeration/enumeration.h"

#include "agent/portal/agent_key.h"
#include "agent/runtime/host.h"
#include "agent/runtime/services.h"
#include "agent/shell/enumeration/internal.h"

#include "common/narrow/narrow.h"

#include <algorithm>
#include <cstring>

namespace kvl {
namespace {

// The client name the portal sees is at most this long.
constexpr size_t kClientNameChars = 20;

}  // namespace

int AddNameToAppNode(AppNameNode* node, const char* name) {
  if (node == nullptr || name == nullptr) return 0;
  for (const AppNameEntry* entry = node->names; entry != nullptr; entry = entry->next)
    if (std::strcmp(entry->name, name) == 0) return 1;
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(AppNameEntry), &block) != RT_OK) return 0;
  auto* entry = static_cast<AppNameEntry*>(block);
  std::memcpy(entry->name, name, strnlen(name, sizeof entry->name - 1));
  entry->next = node->names;
  node->names = entry;
  return 1;
}

void GetClientName(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = 0;
  // Read whole, then cut: a long "ClientName" is shortened, not passed over
  // for the host name.
  std::string name;
  bool found = false;
  portal::RegKey key;
  if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\VEX Client", 0, ce::KEY_READ,
                       key.out()) == ce::ERROR_SUCCESS) {
    if (auto value = portal::ReadStringValue(key.get(), "ClientName")) {
      name = *value;
      found = true;
    }
  }
  if (!found) {
    char host[256] = "";
    size_t size = sizeof host;
    if (GetClientHostName(host, &size)) name = host;
  }
  const size_t length = std::min({name.size(), kClientNameChars, capacity - 1});
  std::memcpy(buffer, name.data(), length);
  buffer[length] = 0;
}

namespace enumeration {

CredentialsBlock requestCredentials(const AgentConfig& config, bool emptyUpnDomain) {
  const bool anonymous = config.logon.logonMethod && *config.logon.logonMethod == kLogonAnonymous;
  const bool upnName = std::strchr(config.userName, '@') != nullptr;
  const char* domain =
      emptyUpnDomain && upnName && config.credentialDomainType == kDomainNt ? "" : config.domain;
  return {anonymous ? 1u : 0u, config.userName, config.password,
          kPasswordKvl1,       domain,          config.credentialDomainType};
}

}  // namespace enumeration
}  // namespace kvl
