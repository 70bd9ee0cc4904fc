// A throw-away device with helpers that write the registry as an
// administrator would, and a watch that proves every handle opened by the
// code under test was closed again.
#pragma once

#include "libs/confstore/internal.h"

#include <ce/host/object.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace confstore_testing {

constexpr char16_t kProfiles[] = u"Software\\Korvel\\VEX Client\\Engine\\Lockdown Profiles";
constexpr char16_t kPolicyProfiles[] =
    u"Software\\Policies\\Korvel\\VEX Client\\Engine\\Lockdown Profiles";
constexpr char16_t kEngineConfiguration[] = u"Software\\Korvel\\VEX Client\\Engine\\Configuration";
constexpr char16_t kRegions[] =
    u"Software\\Korvel\\VEX Client\\Engine\\Configuration\\Region Identification";
constexpr char16_t kUserSettings[] = u"Software\\Korvel\\VEXShell\\UISettings\\Global";
constexpr char16_t kTerminalProbe[] = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr char16_t kTerminalSettings[] =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global";

inline std::string utf8(const char16_t* text) { return text ? ce::wideToUtf8(text) : "<null>"; }

// Handles are numbered upwards, so every handle made between two markers lies
// between their values; none of them may still be open.
class HandleWatch {
 public:
  HandleWatch() : first_(marker()) {}
  // True when every handle made since the watch began is closed.
  bool allClosed() const {
    uintptr_t last = marker();
    bool closed = true;
    for (uintptr_t value = first_ + 4; value < last; value += 4) {
      if (auto object = ce::lookupHandle(reinterpret_cast<ce::HANDLE>(value))) {
        ADD_FAILURE() << "handle " << std::hex << value << " of kind "
                      << static_cast<int>(object->kind()) << " is still open";
        closed = false;
      }
    }
    return closed;
  }

 private:
  struct Marker : ce::Object {
    ce::ObjectKind kind() const override { return ce::ObjectKind::Other; }
  };
  static uintptr_t marker() {
    ce::HANDLE handle = ce::registerHandle(std::make_shared<Marker>());
    ce::CloseHandle(handle);
    return reinterpret_cast<uintptr_t>(handle);
  }
  uintptr_t first_;
};

class RegistryFixture : public ::testing::Test {
 public:
  // Creates the key (and its path) and returns it open; the fixture closes it.
  ce::HKEY key(ce::HKEY root, const std::u16string& path) {
    ce::HKEY key = nullptr;
    EXPECT_EQ(ce::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ce::ERROR_SUCCESS)
        << utf8(path.c_str());
    opened_.emplace_back(key);
    return key;
  }
  void setBytes(ce::HKEY root, const std::u16string& path, const std::u16string& name,
                ce::DWORD type, const void* data, ce::DWORD size) {
    ce::HKEY written = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &written, nullptr),
              ce::ERROR_SUCCESS);
    EXPECT_EQ(ce::RegSetValueExW(written, name.c_str(), 0, type, static_cast<const ce::BYTE*>(data),
                                 size),
              ce::ERROR_SUCCESS);
    ce::RegCloseKey(written);
  }
  void setString(ce::HKEY root, const std::u16string& path, const std::u16string& name,
                 const std::u16string& value) {
    setBytes(root, path, name, ce::REG_SZ, value.c_str(),
             static_cast<ce::DWORD>((value.size() + 1) * sizeof(char16_t)));
  }
  void setDword(ce::HKEY root, const std::u16string& path, const std::u16string& name,
                ce::DWORD value) {
    setBytes(root, path, name, ce::REG_DWORD, &value, sizeof value);
  }
  // The DWORD value, or `missing` when there is none.
  ce::DWORD readDword(ce::HKEY root, const std::u16string& path, const std::u16string& name,
                      ce::DWORD missing) {
    ce::DWORD value = 0, size = sizeof value, type = 0;
    if (ce::RegQueryValueExW(key(root, path), name.c_str(), nullptr, &type,
                             reinterpret_cast<ce::BYTE*>(&value), &size) != ce::ERROR_SUCCESS)
      return missing;
    return value;
  }

  void TearDown() override {
    for (ce::HKEY key : opened_) ce::RegCloseKey(key);
  }

  ce::testing::TempDevice device_;

 private:
  std::vector<ce::HKEY> opened_;
};

}  // namespace confstore_testing
