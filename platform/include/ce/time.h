// Time of the device: the device-wide tick count, the wall clock, the
// conversions between calendar time and file time, and dates formatted in
// the profile's locale.
#pragma once

#include <ce/base.h>
#include <ce/text.h>  // ERROR_INVALID_FLAGS

namespace ce {

// Calendar time. wDayOfWeek: 0 = Sunday.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// FILETIME (100-nanosecond intervals since 1601-01-01 UTC) is in base.h.
static_assert(sizeof(FILETIME) == 8);

using LCID = DWORD;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// GetDateFormatW flags.
constexpr DWORD DATE_SHORTDATE = 0x00000001;
constexpr DWORD DATE_LONGDATE = 0x00000002;

// Milliseconds since the device started, 32 bits, wrapping after ~49.7
// days; the same value in every process of the device.
DWORD GetTickCount();

// The device's wall clock in UTC, and in local time (the device keeps UTC).
void GetSystemTime(SYSTEMTIME* lpSystemTime);
void GetLocalTime(SYSTEMTIME* lpSystemTime);

// FALSE with ERROR_INVALID_PARAMETER for a null pointer or a field out of
// range (year 1601-30827, month, day of that month, hour, minute, second,
// millisecond); the day of the week is ignored on input and computed on
// output.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);

// Formats the date part of lpDate (the current local date when null) in the
// locale given (LOCALE_USER_DEFAULT / LOCALE_SYSTEM_DEFAULT: the profile's;
// or a locale id such as 0x0409). lpFormat null: the locale's pattern chosen
// by DATE_SHORTDATE or DATE_LONGDATE; else a picture of d, dd, ddd, dddd, M,
// MM, MMM, MMMM, y, yy, yyyy and 'quoted text' (flags must then be 0).
// Returns the characters written including the terminator; with cchDate 0
// the size needed. Errors: ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS,
// ERROR_INVALID_PARAMETER.
int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                   LPWSTR lpDateStr, int cchDate);

}  // namespace ce
