// The agent's registry keys and value helpers over the device registry.
#include "agent/portal/agent_key.h"

#include <ce/text.h>

#include <vector>

namespace kvl::portal {
namespace {

constexpr char16_t kWbtRegistrationKey[] = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr char16_t kWbtAgentKey[] = u"SOFTWARE\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Program Quadrel Agent";
constexpr char16_t kAgentKey[] = u"SOFTWARE\\KORVEL\\Program Quadrel Agent";

ce::LONG openKey(ce::HKEY root, const char16_t* path, bool create, RegKey& key) {
  if (create) {
    return ce::RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, key.out(), nullptr);
  }
  return ce::RegOpenKeyExW(root, path, 0, 0, key.out());
}

}  // namespace

bool WbtModeProbe() {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, kWbtRegistrationKey, 0, 0, &key) != ce::ERROR_SUCCESS) return false;
  ce::RegCloseKey(key);
  return true;
}

ce::LONG OpenAgentKey(bool create, RegKey& key) {
  const bool wbt = WbtModeProbe();
  return openKey(wbt ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER, wbt ? kWbtAgentKey : kAgentKey, create, key);
}

ce::LONG OpenMachineAgentKey(bool create, RegKey& key) {
  return openKey(ce::HKEY_LOCAL_MACHINE, WbtModeProbe() ? kWbtAgentKey : kAgentKey, create, key);
}

std::u16string Widen(const char* text) {
  if (text == nullptr || *text == 0) return {};
  const int units = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<size_t>(units), u'\0');
  if (ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, wide.data(), units) <= 0) return {};
  wide.resize(static_cast<size_t>(units - 1));
  return wide;
}

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int bytes = ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<size_t>(bytes), '\0');
  if (ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), length, narrow.data(), bytes, nullptr, nullptr) <= 0) return {};
  return narrow;
}

std::optional<std::string> ReadStringValue(ce::HKEY key, const char* name, uint32_t maxBytes) {
  const std::u16string wideName = Widen(name);
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  if (ce::RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ce::ERROR_SUCCESS) return {};
  if (type != ce::REG_SZ || (maxBytes != 0 && size > maxBytes)) return {};
  std::vector<ce::BYTE> data(size + 2, 0);
  if (ce::RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data.data(), &size) != ce::ERROR_SUCCESS ||
      type != ce::REG_SZ) {
    return {};
  }
  std::u16string text;
  for (size_t i = 0; i < size && i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Narrow(text);
}

std::optional<uint32_t> ReadDwordValue(ce::HKEY key, const char* name) {
  const std::u16string wideName = Widen(name);
  ce::DWORD type = 0;
  ce::BYTE data[4] = {};
  ce::DWORD size = sizeof data;
  if (ce::RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data, &size) != ce::ERROR_SUCCESS) return {};
  if (type != ce::REG_DWORD || size != sizeof data) return {};
  return static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
}

std::optional<uint32_t> ReadWordValue(ce::HKEY key, const char* name) {
  const std::u16string wideName = Widen(name);
  ce::BYTE data[4] = {};
  ce::DWORD size = sizeof data;
  if (ce::RegQueryValueExW(key, wideName.c_str(), nullptr, nullptr, data, &size) != ce::ERROR_SUCCESS) return {};
  return static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
}

ce::LONG WriteStringValue(ce::HKEY key, const char* name, const char* text) {
  const std::u16string wide = Widen(text);
  std::vector<ce::BYTE> data;
  data.reserve((wide.size() + 1) * 2);
  for (char16_t unit : wide) {
    data.push_back(static_cast<ce::BYTE>(unit & 0xFF));
    data.push_back(static_cast<ce::BYTE>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return ce::RegSetValueExW(key, Widen(name).c_str(), 0, ce::REG_SZ, data.data(), static_cast<ce::DWORD>(data.size()));
}

ce::LONG WriteDwordValue(ce::HKEY key, const char* name, uint32_t value) {
  const ce::BYTE data[4] = {static_cast<ce::BYTE>(value), static_cast<ce::BYTE>(value >> 8),
                            static_cast<ce::BYTE>(value >> 16), static_cast<ce::BYTE>(value >> 24)};
  return ce::RegSetValueExW(key, Widen(name).c_str(), 0, ce::REG_DWORD, data, sizeof data);
}

ce::LONG DeleteValue(ce::HKEY key, const char* name) { return ce::RegDeleteValueW(key, Widen(name).c_str()); }

}  // namespace kvl::portal
