// System information from the device profile: the platform version record,
// the platform type, the keyboard layout and the user's language.
#pragma once

#include <ce/base.h>

namespace ce {

using LANGID = WORD;

// The platform version record (276 bytes, as the device lays it out).
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

// Fills the record from the profile (dwPlatformId: the profile's, 3 on this
// device). dwOSVersionInfoSize must hold at least
// sizeof(OSVERSIONINFOW), else FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation);

// SystemParametersInfoW actions.
constexpr UINT SPI_GETPLATFORMTYPE = 257;

// SPI_GETPLATFORMTYPE: the profile's platform type ("pocketpc") as wide text
// into pvParam, whose size in bytes is uiParam; FALSE with
// ERROR_INSUFFICIENT_BUFFER when the text and its terminator do not fit.
// Other actions: FALSE with ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);

// A keyboard layout: its value is the layout id (low word: the language).
struct KeyboardLayoutTag;
using HKL = KeyboardLayoutTag*;

constexpr int KL_NAMELENGTH = 9;

HKL GetKeyboardLayout(DWORD idThread);
// The layout's name, eight hexadecimal digits, into a buffer of at least
// KL_NAMELENGTH units.
BOOL GetKeyboardLayoutNameW(LPWSTR pwszKLID);

LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();

}  // namespace ce
