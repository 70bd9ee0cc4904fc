// Test support for the portal configuration: a device per test, pool-1
// values for records built by hand, and direct registry access that does not
// go through the code under test.
#pragma once

#include "agent/portal/config.h"
#include "agent/runtime/services.h"

#include <ce/registry.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvl::testing {

inline constexpr char16_t kAgentKeyPath[] = u"SOFTWARE\\KORVEL\\Program Quadrel Agent";
inline constexpr char16_t kWbtAgentKeyPath[] =
    u"SOFTWARE\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Program Quadrel Agent";
inline constexpr char16_t kWbtRegistrationPath[] =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";

// A zeroed pool-1 block for one T, as the record owns them.
template <typename T>
T* New() {
  void* block = nullptr;
  EXPECT_EQ(RuntimeCalloc(sizeof(T), &block), RT_OK);
  return static_cast<T*>(block);
}
// A pool-1 boxed value, as the record owns them.
uint32_t* Box(uint32_t value);
// A pool-1 string, as the record owns them.
char* Text(const char* text);
// A backup list of the given addresses.
BackupLocation* Backups(const std::vector<std::string>& addresses);
std::vector<std::string> BackupAddresses(const BackupLocation* list);

// Direct registry access for set-up and checks.
void SetDword(ce::HKEY root, const char16_t* path, const char* name, uint32_t value);
void SetRaw(ce::HKEY root, const char16_t* path, const char* name, uint32_t type,
            const std::vector<uint8_t>& data);
void SetString(ce::HKEY root, const char16_t* path, const char* name, const std::string& text);
void CreateKey(ce::HKEY root, const char16_t* path);
// "Backup Locations" as the agent key keeps it: NUL-separated addresses.
void StoreBackupLocations(ce::HKEY root, const char16_t* path,
                          const std::vector<std::string>& addresses);
// The value's type and bytes, or nothing when it is missing.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> GetRaw(ce::HKEY root, const char16_t* path,
                                                                const char* name);
std::optional<uint32_t> GetDword(ce::HKEY root, const char16_t* path, const char* name);
std::optional<std::string> GetString(ce::HKEY root, const char16_t* path, const char* name);

// Makes the current device a terminal device (its registration key exists)
// and drops the process's cached answer.
void MakeTerminalDevice();
// Drops the cached platform answers after switching devices.
void ForgetPlatformProbes();
// Switches the connection manager on (off a terminal device) and puts its
// stand-in back to its defaults.
void EnableConnectionManager();

// Each test gets its own device and a zeroed record that is reset after.
class PortalTest : public ::testing::Test {
 protected:
  PortalTest() { ForgetPlatformProbes(); }
  ~PortalTest() override { ResetAgentConfig(&config_); }
  ce::testing::TempDevice device_;
  AgentConfig config_{};
};

}  // namespace kvl::testing
