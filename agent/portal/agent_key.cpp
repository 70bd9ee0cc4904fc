// The agent's registry keys and value helpers over the narrow wrappers.
#include "agent/portal/agent_key.h"

#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"

#include <cstring>
#include <vector>

namespace kvl::portal {
namespace {

// Picks the agent's registry key and converts values between registry bytes and C++ types. Both
// openers ask IsWbtMode on each call and share openKey, while the value helpers work on whatever
// open key they are given. Readers answer every failure with an empty optional, so the cause is
// lost; openers and writers return the platform's code.
constexpr const char* kWbtAgentKey =
    "SOFTWARE\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Program Quadrel Agent";
constexpr const char* kAgentKey = "SOFTWARE\\KORVEL\\Program Quadrel Agent";

// key.out() closes whatever the RegKey held before, so one object can be reused for several opens.
ce::LONG openKey(ce::HKEY root, const char* path, bool create, RegKey& key) {
  if (create) return AnsiRegCreateKeyEx(root, path, 0, nullptr, 0, 0, nullptr, key.out(), nullptr);
  return AnsiRegOpenKeyEx(root, path, 0, 0, key.out());
}

// Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is widened before its shift, as a
// signed int could overflow there.
uint32_t wordOf(const ce::BYTE* data) {
  return static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
         (static_cast<uint32_t>(data[3]) << 24);
}

}  // namespace

ce::LONG OpenAgentKey(bool create, RegKey& key) {
  const bool wbt = IsWbtMode() != 0;
  return openKey(wbt ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER,
                 wbt ? kWbtAgentKey : kAgentKey, create, key);
}

ce::LONG OpenMachineAgentKey(bool create, RegKey& key) {
  return openKey(ce::HKEY_LOCAL_MACHINE, IsWbtMode() ? kWbtAgentKey : kAgentKey, create, key);
}

std::optional<std::string> ReadStringValue(ce::HKEY key, const char* name, uint32_t maxBytes) {
  ce::DWORD type = 0;
  ce::DWORD size = maxBytes;
  // Without a limit, a first query without a buffer fetches the type and the size to allocate.
  if (maxBytes == 0) {
    if (AnsiRegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ce::ERROR_SUCCESS ||
        type != ce::REG_SZ) {
      return {};
    }
  }
  // Zero-filled with room to spare, so the text always ends in a NUL.
  std::vector<ce::BYTE> data(static_cast<size_t>(size) + 2, 0);
  if (AnsiRegQueryValueEx(key, name, nullptr, &type, data.data(), &size) != ce::ERROR_SUCCESS ||
      type != ce::REG_SZ) {
    return {};
  }
  const char* text = reinterpret_cast<const char*>(data.data());
  // The text ends at the first NUL, which drops the stored terminator and anything after it.
  return std::string(text, strnlen(text, data.size()));
}

std::optional<uint32_t> ReadDwordValue(ce::HKEY key, const char* name) {
  ce::DWORD type = 0;
  ce::BYTE data[4] = {};
  ce::DWORD size = sizeof data;
  if (AnsiRegQueryValueEx(key, name, nullptr, &type, data, &size) != ce::ERROR_SUCCESS) return {};
  if (type != ce::REG_DWORD || size != sizeof data) return {};
  return wordOf(data);
}

std::optional<uint32_t> ReadWordValue(ce::HKEY key, const char* name) {
  ce::BYTE data[4] = {};
  ce::DWORD size = sizeof data;
  // A shorter value leaves the upper bytes zero: the single byte 05 reads as 5.
  if (AnsiRegQueryValueEx(key, name, nullptr, nullptr, data, &size) != ce::ERROR_SUCCESS) return {};
  return wordOf(data);
}

ce::LONG WriteStringValue(ce::HKEY key, const char* name, const char* text) {
  // Null is stored as an empty string. The size counts the NUL, so "ab" is written as 3 bytes.
  const char* value = text ? text : "";
  return AnsiRegSetValueEx(key, name, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(value),
                           static_cast<ce::DWORD>(std::strlen(value) + 1));
}

ce::LONG WriteDwordValue(ce::HKEY key, const char* name, uint32_t value) {
  const ce::BYTE data[4] = {static_cast<ce::BYTE>(value), static_cast<ce::BYTE>(value >> 8),
                            static_cast<ce::BYTE>(value >> 16), static_cast<ce::BYTE>(value >> 24)};
  return AnsiRegSetValueEx(key, name, 0, ce::REG_DWORD, data, sizeof data);
}

ce::LONG DeleteValue(ce::HKEY key, const char* name) { return AnsiRegDeleteValue(key, name); }

}  // namespace kvl::portal
