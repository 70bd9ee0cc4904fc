// Test support for the portal configuration.
#include "support.h"

#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"

#include <ce/connmgr.h>

#include <cstring>

namespace kvl::testing {
namespace {

// Widens each char to one UTF-16 unit without a code page, which is right only for ASCII names.
std::u16string wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Opens the key, creating it if it is missing. The caller closes the returned handle.
ce::HKEY create(ce::HKEY root, const char16_t* path) {
  ce::HKEY key = nullptr;
  EXPECT_EQ(ce::RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ce::ERROR_SUCCESS);
  return key;
}

}  // namespace

// The block comes from the runtime's allocator rather than from new, so that the record's own
// clean-up can release it.
uint32_t* Box(uint32_t value) {
  void* block = nullptr;
  EXPECT_EQ(RuntimeCalloc(sizeof(uint32_t), &block), RT_OK);
  *static_cast<uint32_t*>(block) = value;
  return static_cast<uint32_t*>(block);
}

char* Text(const char* text) { return DuplicateConfigString(text); }

// Appends through a tail pointer, so the list keeps the order of the addresses. Each node gets its
// own copy of the text; no addresses give a null list.
BackupLocation* Backups(const std::vector<std::string>& addresses) {
  BackupLocation* head = nullptr;
  BackupLocation** tail = &head;
  for (const std::string& address : addresses) {
    void* block = nullptr;
    EXPECT_EQ(RuntimeCalloc(sizeof(BackupLocation), &block), RT_OK);
    auto* node = static_cast<BackupLocation*>(block);
    node->address = Text(address.c_str());
    *tail = node;
    tail = &node->next;
  }
  return head;
}

// A null address shows as "(null)", which keeps it apart from an empty one and avoids building a
// string from null.
std::vector<std::string> BackupAddresses(const BackupLocation* list) {
  std::vector<std::string> addresses;
  for (; list; list = list->next) addresses.emplace_back(list->address ? list->address : "(null)");
  return addresses;
}

// Only the handle is closed; the key itself stays in the registry.
void CreateKey(ce::HKEY root, const char16_t* path) { ce::RegCloseKey(create(root, path)); }

void ForgetPlatformProbes() { detail::resetPlatformProbes(); }

// The setting is written before the cached answers are dropped, so that the next probe reads "On"
// and not an earlier result.
void EnableConnectionManager() {
  SetString(ce::HKEY_CURRENT_USER, u"Software\\Korvel\\VEXShell\\UISettings", "EnableConnMgr",
            "On");
  ForgetPlatformProbes();
  ce::connmgr::resetForTest();
}

// The key has to exist before the cache is dropped, or a probe in between could store the old
// answer again.
void MakeTerminalDevice() {
  CreateKey(ce::HKEY_LOCAL_MACHINE, kWbtRegistrationPath);
  ForgetPlatformProbes();
}

// Stores type and bytes exactly as given, without checking that they match, so a test can also
// write malformed values. The key is created when missing.
void SetRaw(ce::HKEY root, const char16_t* path, const char* name, uint32_t type,
            const std::vector<uint8_t>& data) {
  ce::HKEY key = create(root, path);
  EXPECT_EQ(ce::RegSetValueExW(key, wide(name).c_str(), 0, type, data.data(),
                               static_cast<ce::DWORD>(data.size())),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(key);
}

// Each address ends in a NUL and one more NUL closes the list: "a" and "b" are stored as 61 00 62
// 00 00, and an empty list as a single 00.
void StoreBackupLocations(ce::HKEY root, const char16_t* path,
                          const std::vector<std::string>& addresses) {
  std::vector<uint8_t> bytes;
  for (const std::string& a : addresses) {
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  SetRaw(root, path, "Backup Locations", ce::REG_BINARY, bytes);
}

// The bytes go in little-endian order: 0x01020304 is stored as 04 03 02 01.
void SetDword(ce::HKEY root, const char16_t* path, const char* name, uint32_t value) {
  SetRaw(root, path, name, ce::REG_DWORD,
         {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// Writes UTF-16LE with its terminator counted in the size: "On" becomes 4F 00 6E 00 00 00, six
// bytes.
void SetString(ce::HKEY root, const char16_t* path, const char* name, const std::string& text) {
  std::vector<uint8_t> data;
  for (unsigned char c : text) {
    data.push_back(c);  // test texts are ASCII
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  SetRaw(root, path, name, ce::REG_SZ, data);
}

// Opens the key without creating it, so that a check leaves the registry unchanged. The first
// query only asks for the size, the second fills the buffer. A value that exists but is empty
// still gives a result, with no bytes.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> GetRaw(ce::HKEY root, const char16_t* path,
                                                                const char* name) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(root, path, 0, 0, &key) != ce::ERROR_SUCCESS) return {};
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  const std::u16string valueName = wide(name);
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> result;
  if (ce::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) ==
      ce::ERROR_SUCCESS) {
    std::vector<uint8_t> data(size);
    if (ce::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, data.data(), &size) ==
        ce::ERROR_SUCCESS) {
      result.emplace(type, std::move(data));
    }
  }
  ce::RegCloseKey(key);
  return result;
}

// A value of another type or length counts as missing rather than being converted.
std::optional<uint32_t> GetDword(ce::HKEY root, const char16_t* path, const char* name) {
  auto raw = GetRaw(root, path, name);
  if (!raw || raw->first != ce::REG_DWORD || raw->second.size() != 4) return {};
  const auto& d = raw->second;
  // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
  // more would run into the sign bit.
  return static_cast<uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16) |
                               (static_cast<uint32_t>(d[3]) << 24));
}

// Stops at the first zero unit or at the end of the data, whichever comes first, and ignores an
// odd last byte. Each unit is cut to one char, which suits ASCII texts.
std::optional<std::string> GetString(ce::HKEY root, const char16_t* path, const char* name) {
  auto raw = GetRaw(root, path, name);
  if (!raw || raw->first != ce::REG_SZ) return {};
  std::string text;
  for (size_t i = 0; i + 1 < raw->second.size(); i += 2) {
    const uint16_t unit = static_cast<uint16_t>(raw->second[i] | (raw->second[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(static_cast<char>(unit));
  }
  return text;
}

}  // namespace kvl::testing
