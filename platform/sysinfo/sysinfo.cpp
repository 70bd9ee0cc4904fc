// System information from the device profile: version record, platform
// type, keyboard layout and languages.
#include <ce/host/device.h>
#include <ce/sysinfo.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace ce {
namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A layout name is up to eight hexadecimal digits.
bool isLayoutName(const std::string& name) {
  if (name.empty() || name.size() > static_cast<size_t>(KL_NAMELENGTH - 1)) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation) {
  if (!lpVersionInformation) return fail(ERROR_INVALID_PARAMETER);
  if (lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  const device::VersionRecord& version = device::profile().version;
  OSVERSIONINFOW& info = *lpVersionInformation;
  info.dwMajorVersion = version.major;
  info.dwMinorVersion = version.minor;
  info.dwBuildNumber = version.build;
  info.dwPlatformId = version.platformId;
  // The service-pack text is cut to the record's 127 characters.
  size_t length = version.servicePack.size() < 127 ? version.servicePack.size() : 127;
  version.servicePack.copy(info.szCSDVersion, length);
  std::fill(info.szCSDVersion + length, info.szCSDVersion + 128, u'\0');
  return TRUE;
}

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT /*fWinIni*/) {
  if (uiAction != SPI_GETPLATFORMTYPE || !pvParam) return fail(ERROR_INVALID_PARAMETER);
  std::u16string type = utf8ToWide(device::profile().platformType);
  // uiParam is the buffer's size in bytes; the text and its terminator must fit.
  if ((type.size() + 1) * sizeof(char16_t) > uiParam) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = static_cast<char16_t*>(pvParam);
  type.copy(out, type.size());
  out[type.size()] = u'\0';
  return TRUE;
}

HKL GetKeyboardLayout(DWORD /*idThread*/) {
  return reinterpret_cast<HKL>(static_cast<uintptr_t>(device::profile().keyboardLayout));
}

BOOL GetKeyboardLayoutNameW(LPWSTR pwszKLID) {
  if (!pwszKLID) return fail(ERROR_INVALID_PARAMETER);
  // The profile's name when it is one; otherwise the layout id in its
  // eight-digit form. Never more than the KL_NAMELENGTH units the caller has.
  const device::Profile& profile = device::profile();
  std::string name = profile.keyboardLayoutName;
  if (!isLayoutName(name)) {
    char digits[KL_NAMELENGTH];
    std::snprintf(digits, sizeof digits, "%08X", profile.keyboardLayout);
    name = digits;
  }
  std::u16string wide = widen(name);
  wide.copy(pwszKLID, wide.size());
  pwszKLID[wide.size()] = u'\0';
  return TRUE;
}

LANGID GetUserDefaultLangID() { return device::profile().userLanguage; }

// The device has one language setting; the system's is the user's.
LANGID GetSystemDefaultLangID() { return device::profile().userLanguage; }

}  // namespace ce
