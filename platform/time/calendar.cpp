// Conversions between calendar time (SYSTEMTIME) and file time.
#include "calendar.h"

#include <ce/host/device.h>

namespace ce {
namespace timecal {
namespace {

// Days from 0000-03-01 of a proleptic Gregorian date (era arithmetic over
// 400-year cycles).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, where plain division would
  // give 0.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February 11; (153 * month + 2) / 5 is the number of days before that
  // month. April is month 1: 155 / 5 = 31, the length of March. Adding -3 to an unsigned month
  // wraps, but comes out right for m > 2.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe);
}

// 1601-01-01 counts as year 1600, so era 4, year 0 and day 306 of that year: 4 * 146097 + 306 =
// 584694.
const int64_t kDaysAt1601 = daysFromCivil(1601, 1, 1);

constexpr int kFirstYear = 1601;
// Signed 64-bit file times end during the year 30828, so this is the last year they cover in full.
constexpr int kLastYear = 30827;

}  // namespace

int64_t daysFrom1601(int year, unsigned month, unsigned day) {
  return daysFromCivil(year, month, day) - kDaysAt1601;
}

void dateFrom1601(int64_t days, int& year, unsigned& month, unsigned& day) {
  int64_t z = days + kDaysAt1601;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year of the era. On the last day of
  // an era, 146096 - 100 + 4 - 1 = 145999, which still yields year 399.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of daysFromCivil. For day count 0, doy is 306, so mp is 1532 / 153
  // = 10, which becomes January 1, and the year moves on from 1600 to 1601.
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

unsigned daysInMonth(int year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, as the index is not checked here; isValidDate tests the month
  // before it calls this.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Meant for counts from 0 up: a count below -1 leaves a negative remainder, which turns into a
// huge unsigned value.
unsigned dayOfWeek(int64_t daysSince1601) {
  return static_cast<unsigned>((daysSince1601 + 1) % 7);  // 1601-01-01 was a Monday
}

bool isValidDate(const SYSTEMTIME& time) {
  return time.wYear >= kFirstYear && time.wYear <= kLastYear && time.wMonth >= 1 &&
         time.wMonth <= 12 && time.wDay >= 1 && time.wDay <= daysInMonth(time.wYear, time.wMonth);
}

SYSTEMTIME systemTimeFromUnixMs(uint64_t unixMs) {
  // Zeroed because the result of the conversion below is not checked: if the ticks pass the signed
  // range, the caller gets an all-zero time.
  SYSTEMTIME result{};
  FILETIME file{};
  uint64_t ticks = (unixMs + kEpochOffsetMs) * kTicksPerMs;
  file.dwLowDateTime = static_cast<DWORD>(ticks);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  FileTimeToSystemTime(&file, &result);
  return result;
}

}  // namespace timecal

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime) {
  // The fields are unsigned, so upper limits are enough. wDayOfWeek is neither checked nor used.
  if (!lpSystemTime || !lpFileTime || !timecal::isValidDate(*lpSystemTime) ||
      lpSystemTime->wHour > 23 || lpSystemTime->wMinute > 59 || lpSystemTime->wSecond > 59 ||
      lpSystemTime->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& t = *lpSystemTime;
  // Cannot be negative, since isValidDate has refused years before 1601.
  auto days = static_cast<uint64_t>(timecal::daysFrom1601(t.wYear, t.wMonth, t.wDay));
  uint64_t ms =
      ((static_cast<uint64_t>(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
  uint64_t ticks = days * timecal::kTicksPerDay + ms * timecal::kTicksPerMs;
  lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks =
      static_cast<uint64_t>(lpFileTime->dwHighDateTime) << 32 | lpFileTime->dwLowDateTime;
  // File times are signed 64-bit on the device: the top half of the range is
  // no time at all.
  if (ticks > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto days = static_cast<int64_t>(ticks / timecal::kTicksPerDay);
  // Ticks short of a whole millisecond are dropped: 15000 ticks into the day give 1 ms.
  uint64_t msOfDay = ticks % timecal::kTicksPerDay / timecal::kTicksPerMs;
  int year;
  unsigned month, day;
  timecal::dateFrom1601(days, year, month, day);
  SYSTEMTIME& t = *lpSystemTime;
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wDayOfWeek = static_cast<WORD>(timecal::dayOfWeek(days));
  // For example, 45296789 ms is 12 hours, 754 % 60 = 34 minutes, 45296 % 60 = 56 seconds and 789
  // ms.
  t.wHour = static_cast<WORD>(msOfDay / 3600000);
  t.wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  t.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  t.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE;
}

DWORD GetTickCount() {
  // One clock for the whole device, offset by the profile so that tests can
  // bring its 32-bit wrap near; the cast keeps it modulo 2^32.
  return static_cast<DWORD>(device::elapsedMs() + device::profile().tickOffset);
}

void GetSystemTime(SYSTEMTIME* lpSystemTime) {
  if (!lpSystemTime) return;
  *lpSystemTime = timecal::systemTimeFromUnixMs(device::systemTimeMs());
}

// The device keeps its clock in UTC: local time is the same.
void GetLocalTime(SYSTEMTIME* lpSystemTime) { GetSystemTime(lpSystemTime); }

}  // namespace ce
