// Managers over connection files written by the test, on a throw-away device
// whose registry the test fills with lockdown profiles, regions and engine
// settings as an administrator would.
#pragma once

#include "libs/confstore/tests/registry_fixture.h"

#include "libs/logging/tests/last_error.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace confstore_testing {

struct FileDeleter {
  void operator()(VEXFile* file) const { VEXFile_destroy(file); }
};
using FilePointer = std::unique_ptr<VEXFile, FileDeleter>;

struct ManagerDeleter {
  void operator()(ConfigurationManager* manager) const { ConfigurationManager_destroy(manager); }
};
using ManagerPointer = std::unique_ptr<ConfigurationManager, ManagerDeleter>;

using Pairs = std::initializer_list<std::pair<const char16_t*, const char16_t*>>;

// The switches of a registry profile.
struct Switches {
  ce::DWORD enable = 1;
  ce::DWORD allowConnection = 1;
  ce::DWORD override = 1;
  ce::DWORD allowUnrecognised = 1;
};

class ManagerFixture : public RegistryFixture {
 protected:
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }

  // A connection file whose server section "App" holds `server` (lines
  // "key=value\r\n"), with `more` sections after it.
  static std::string connectionFile(const std::string& server, const std::string& more = "") {
    return "[ApplicationServers]\r\nApp=\r\n[App]\r\n" + server + more;
  }

  // The manager's code; `file` and `manager` keep what was made.
  int32_t build(const std::string& text, ManagerPointer& manager) {
    VEXFile* file = nullptr;
    EXPECT_EQ(VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())), 0) << text;
    file_.reset(file);
    ConfigurationManager* made = reinterpret_cast<ConfigurationManager*>(1);
    int32_t code = ConfigurationManager_new(&made, file);
    if (code != 0) {
      EXPECT_EQ(made, nullptr);
    }
    manager.reset(code == 0 ? made : nullptr);
    return code;
  }

  // A lockdown profile below `root` (the policy or the normal parent).
  void writeProfile(ce::HKEY root, const std::u16string& name, Switches switches, Pairs constraints,
                    Pairs preferences = {}, const char16_t* parent = kProfiles) {
    std::u16string base = std::u16string(parent) + u"\\" + name;
    setDword(root, base, u"EnableLockdown", switches.enable);
    setDword(root, base, u"AllowConnection", switches.allowConnection);
    setDword(root, base, u"OverrideInvalidVEXParameters", switches.override);
    setDword(root, base, u"AllowUnrecognisedVEXParameters", switches.allowUnrecognised);
    key(root, base + u"\\Lockdown\\Group");
    for (const auto& [constraintName, text] : constraints)
      setString(root, base + u"\\Lockdown\\Group", constraintName, text);
    key(root, base + u"\\Preferences");
    for (const auto& [preference, text] : preferences)
      setString(root, base + u"\\Preferences", preference, text);
  }

  // A setting of the engine (the user's settings key).
  void setSetting(const std::u16string& section, const std::u16string& name,
                  const std::u16string& value) {
    setString(ce::HKEY_CURRENT_USER, std::u16string(kUserSettings) + u"\\" + section, name, value);
  }

  static std::string get(ConfigurationManager* manager, const char* section, const char* key,
                         const char* defaultValue = "<none>") {
    char buffer[2048];
    int32_t length =
        ConfigurationManager_GetString(manager, section, key, defaultValue, buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(buffer)));
    return buffer;
  }

  static std::string region(const ConfigurationManager* manager) {
    return utf8(RegionIdentifier_current(manager->regions));
  }

  FilePointer file_;
};

}  // namespace confstore_testing
