// device create: the device folder, the device's standard folders and the
// registry keys and values the system expects to find on a new device.
#include "tool.h"

#include <ce/host/device.h>
#include <ce/file.h>
#include <ce/registry.h>
#include <ce/utf16.h>

#include <cstdio>

namespace device_tool {
namespace {

// Parents come before their children.
constexpr const char16_t* kFolders[] = {
    u"\\Windows",
    u"\\Windows\\Start Menu",
    u"\\Windows\\Start Menu\\Programs",
    u"\\Windows\\Desktop",
    u"\\Windows\\Programs",
    u"\\Application Data",
    u"\\temp",
    u"\\Program Files",
    u"\\Program Files\\Korvel",
};

// A key the device starts with, and optionally one string value in it. A
// value already there is left alone, so creating again keeps changes.
struct BaseEntry {
  ce::HKEY root;
  const char16_t* key;
  const char16_t* valueName;  // null: the key only
  const char16_t* text;
};

const BaseEntry kBaseEntries[] = {
    {ce::HKEY_LOCAL_MACHINE, u"Software\\Korvel", nullptr, nullptr},
    {ce::HKEY_LOCAL_MACHINE, u"Software\\Classes", nullptr, nullptr},
    {ce::HKEY_CURRENT_USER, u"Software\\Korvel", nullptr, nullptr},
    // The program folder, with its trailing backslash, as the launchers read it.
    {ce::HKEY_CURRENT_USER, u"Software\\Korvel", u"ClientInstallDir", u"\\Program Files\\Korvel\\"},
};

ce::LONG addBaseEntry(const BaseEntry& entry) {
  ce::HKEY key = nullptr;
  ce::LONG status =
      ce::RegCreateKeyExW(entry.root, entry.key, 0, nullptr, 0, 0, nullptr, &key, nullptr);
  if (status != ce::ERROR_SUCCESS) return status;
  if (entry.valueName &&
      ce::RegQueryValueExW(key, entry.valueName, nullptr, nullptr, nullptr, nullptr) ==
          static_cast<ce::LONG>(ce::ERROR_FILE_NOT_FOUND)) {
    std::u16string text = entry.text;
    status = ce::RegSetValueExW(key, entry.valueName, 0, ce::REG_SZ,
                                reinterpret_cast<const ce::BYTE*>(text.c_str()),
                                static_cast<ce::DWORD>((text.size() + 1) * sizeof(char16_t)));
  }
  ce::RegCloseKey(key);
  return status;
}

}  // namespace

int runCreate(const Args& args) {
  if (!args.empty()) return complain(kWrongUse, "create takes no arguments");
  std::string error;
  if (!ce::device::create(ce::device::root(), &error)) return complain(kFailed, error);
  ce::device::resetCache();
  for (const char16_t* folder : kFolders) {
    if (!ce::CreateDirectoryW(folder, nullptr) && ce::GetLastError() != ce::ERROR_ALREADY_EXISTS)
      return complain(kFailed, "cannot create " + ce::wideToUtf8(folder) + ": " +
                                   describeError(ce::GetLastError()));
  }
  for (const auto& entry : kBaseEntries) {
    if (ce::LONG status = addBaseEntry(entry); status != ce::ERROR_SUCCESS)
      return complain(kFailed, "cannot write the registry key " + ce::wideToUtf8(entry.key) + ": " +
                                   describeError(static_cast<ce::DWORD>(status)));
  }
  std::printf("device ready at %s\n", ce::device::root().c_str());
  return kDone;
}

}  // namespace device_tool
