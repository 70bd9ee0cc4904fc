// Calendar arithmetic shared by the time calls. Internal to the time area.
#pragma once

#include <ce/time.h>

namespace ce::timecal {

// 100-nanosecond intervals per millisecond and per day.
constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerDay = 864000000000ull;
// Milliseconds from 1601-01-01 (file time's origin) to 1970-01-01.
constexpr uint64_t kEpochOffsetMs = 11644473600000ull;

// Days since 1601-01-01 of a proleptic Gregorian date.
int64_t daysFrom1601(int year, unsigned month, unsigned day);
// The date of a day count since 1601-01-01 (0 = Monday 1601-01-01).
void dateFrom1601(int64_t days, int& year, unsigned& month, unsigned& day);

unsigned daysInMonth(int year, unsigned month);
// 0 = Sunday.
unsigned dayOfWeek(int64_t daysSince1601);

// A calendar date the device accepts: year 1601-30827, a real month and day.
bool isValidDate(const SYSTEMTIME& time);

// The calendar time of milliseconds since 1970-01-01 UTC.
SYSTEMTIME systemTimeFromUnixMs(uint64_t unixMs);

}  // namespace ce::timecal
