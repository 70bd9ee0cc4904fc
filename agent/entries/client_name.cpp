// The client name that the portal requests carry.
#include "agent/entries/entries.h"
#include "agent/portal/agent_key.h"
#include "agent/runtime/host.h"
#include "common/narrow/narrow.h"

#include <cstring>
#include <optional>
#include <string>

namespace kvl {
namespace {

constexpr const char* kClientKey = "Software\\Korvel\\VEX Client";
constexpr size_t kClientNameChars = 20;

}  // namespace

void GetClientName(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = 0;
  std::optional<std::string> name;
  {
    portal::RegKey key;
    if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, kClientKey, 0, ce::KEY_READ, key.out()) ==
        ce::ERROR_SUCCESS)
      name = portal::ReadStringValue(key.get(), "ClientName");
  }
  if (!name) {
    // A host name longer than the buffer is cut below like the stored name.
    char host[256];
    size_t size = sizeof host;
    if (GetClientHostName(host, &size)) name = host;
  }
  if (name) {
    const size_t length = name->size() < capacity ? name->size() : capacity - 1;
    std::memcpy(buffer, name->data(), length);
    buffer[length] = 0;
  }
  // At most 20 characters, and never past the caller's buffer.
  buffer[capacity - 1 < kClientNameChars ? capacity - 1 : kClientNameChars] = 0;
}

}  // namespace kvl
