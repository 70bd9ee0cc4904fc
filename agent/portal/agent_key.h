// The agent's registry keys and the small value readers and writers that the
// configuration store and the stored credentials share, over the narrow
// registry wrappers (names and texts are the agent's 8-bit ANSI text).
#pragma once

#include <ce/registry.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvl::portal {

// Closes the key when it goes out of scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ce::HKEY get() const { return key_; }
  ce::HKEY* out() {
    close();
    return &key_;
  }
  void close() {
    if (key_) ce::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  ce::HKEY key_ = nullptr;
};

// The agent key (HKLM in terminal mode, HKCU otherwise) and the machine agent
// key (the same path under HKLM). `create` makes a missing key.
ce::LONG OpenAgentKey(bool create, RegKey& key);
ce::LONG OpenMachineAgentKey(bool create, RegKey& key);

// A REG_SZ value; nothing for another type or a missing value. With maxBytes,
// the value is read into a buffer of that many bytes, which the platform
// fills with UTF-16 first: a longer value counts as not read.
std::optional<std::string> ReadStringValue(ce::HKEY key, const char* name, uint32_t maxBytes = 0);
// A boxed value: only a REG_DWORD of exactly four bytes is taken.
std::optional<uint32_t> ReadDwordValue(ce::HKEY key, const char* name);
// Up to four bytes of any type into a zeroed word (the raw read of a 32-bit
// field); nothing when missing or longer.
std::optional<uint32_t> ReadWordValue(ce::HKEY key, const char* name);

ce::LONG WriteStringValue(ce::HKEY key, const char* name, const char* text);
ce::LONG WriteDwordValue(ce::HKEY key, const char* name, uint32_t value);
ce::LONG DeleteValue(ce::HKEY key, const char* name);

}  // namespace kvl::portal
