// SystemTimeToFileTime / FileTimeToSystemTime: known instants, the host's
// calendar as an oracle, and the fields the device refuses.
#include <ce/testing/device.h>
#include <ce/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace ce {
namespace {

// Checks the conversions between calendar fields and 100-nanosecond ticks since 1601 in both
// directions. Fixed tick counts pin a few instants, then a sweep of days compares the fields with
// gmtime_r and turns them back into the same ticks. The other tests cover fields, null pointers
// and tick counts for which a conversion must return false. ticksOf and fileTime join and split
// the 64-bit count, so the tests can work in plain numbers.
class CalendarTest : public ::testing::Test {
 protected:
  testing::TempDevice device_;
};

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t ticksOf(const FILETIME& f) {
  return static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime;
}
FILETIME fileTime(uint64_t ticks) {
  // The first cast keeps the low 32 bits: 0x8000000000000000 becomes low 0, high 0x80000000.
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST_F(CalendarTest, KnownInstants) {
  struct Case {
    const char* name;
    SYSTEMTIME time;  // wDayOfWeek is what the conversion gives back
    uint64_t ticks;
  };
  // A millisecond is 10000 ticks, so the 250 ms of the leap day case end its count in 2500000.
  constexpr Case kCases[] = {
      {"origin", {1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {"unix epoch", {1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {"2000 leap day", {2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
      {"last millisecond of 1999", {1999, 12, 5, 31, 23, 59, 59, 999}, 125911583999990000ull},
      {"last day the device takes", {30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
  };
  for (const Case& c : kCases) {
    FILETIME file{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &file)) << c.name;
    EXPECT_EQ(ticksOf(file), c.ticks) << c.name;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&file, &back)) << c.name;
    // Comparing all the bytes also covers wDayOfWeek, so the table must hold the right weekday.
    EXPECT_EQ(0, std::memcmp(&back, &c.time, sizeof back))
        << c.name << ": " << back.wYear << '-' << back.wMonth << '-' << back.wDay << " dow "
        << back.wDayOfWeek;
  }
}

// Every day from 1601 to 2400 at a varying time of day, against the host's
// own calendar for the years it can represent.
TEST_F(CalendarTest, AgreesWithTheHostCalendar) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  for (int64_t day = 0; day < 292000; ++day) {
    // Day 1 gets 7919 ms, 00:00:07.919; the remainder keeps the offset below one day, so the date
    // is still the one day stands for.
    uint64_t ms =
        static_cast<uint64_t>(day) * 86400000 + static_cast<uint64_t>(day * 7919 % 86400000);
    FILETIME file = fileTime(ms * 10000);
    SYSTEMTIME t{};
    ASSERT_TRUE(FileTimeToSystemTime(&file, &t)) << day;
    // Signed, since days before 1970 lie below zero: day 0 gives -11644473600.
    time_t unix = static_cast<time_t>(static_cast<int64_t>(ms / 1000) - kSecondsFrom1601To1970);
    tm host{};
    ASSERT_NE(gmtime_r(&unix, &host), nullptr);
    ASSERT_EQ(t.wYear, host.tm_year + 1900) << day;
    ASSERT_EQ(t.wMonth, host.tm_mon + 1) << day;
    ASSERT_EQ(t.wDay, host.tm_mday) << day;
    ASSERT_EQ(t.wDayOfWeek, host.tm_wday) << day;
    ASSERT_EQ(t.wHour, host.tm_hour) << day;
    ASSERT_EQ(t.wMinute, host.tm_min) << day;
    ASSERT_EQ(t.wSecond, host.tm_sec) << day;
    ASSERT_EQ(t.wMilliseconds, ms % 1000) << day;
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&t, &back)) << day;
    ASSERT_EQ(ticksOf(back), ms * 10000) << day;
  }
}

TEST_F(CalendarTest, InvalidFieldsAreRefused) {
  struct Case {
    const char* name;
    SYSTEMTIME time;
  };
  // Each row spoils one field and keeps the others valid, so a refusal can only come from that
  // field. 1900 is a common year because it divides by 100 but not by 400.
  constexpr Case kCases[] = {
      {"year before 1601", {1600, 12, 0, 31, 0, 0, 0, 0}},
      {"year after 30827", {30828, 1, 0, 1, 0, 0, 0, 0}},
      {"month 0", {2010, 0, 0, 1, 0, 0, 0, 0}},
      {"month 13", {2010, 13, 0, 1, 0, 0, 0, 0}},
      {"day 0", {2010, 1, 0, 0, 0, 0, 0, 0}},
      {"31 April", {2010, 4, 0, 31, 0, 0, 0, 0}},
      {"29 February of a common year", {2001, 2, 0, 29, 0, 0, 0, 0}},
      {"29 February 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
      {"hour 24", {2010, 1, 0, 1, 24, 0, 0, 0}},
      {"minute 60", {2010, 1, 0, 1, 0, 60, 0, 0}},
      {"second 60", {2010, 1, 0, 1, 0, 0, 60, 0}},
      {"millisecond 1000", {2010, 1, 0, 1, 0, 0, 0, 1000}},
  };
  for (const Case& c : kCases) {
    FILETIME file{0x12345678, 0x9ABC};
    // Clears the code left by the previous row, which is the same one expected here.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&c.time, &file)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  // The day of the week is not checked: it is an output.
  SYSTEMTIME anyWeekday{2010, 3, 6, 13, 9, 33, 38, 0};
  FILETIME file{};
  EXPECT_TRUE(SystemTimeToFileTime(&anyWeekday, &file));

  SYSTEMTIME t{};
  SetLastError(0);
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SystemTimeToFileTime(&anyWeekday, nullptr));
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &t));
  EXPECT_FALSE(FileTimeToSystemTime(&file, nullptr));
}

TEST_F(CalendarTest, FileTimesBeyondTheSignedRangeAreRefused) {
  // The largest signed count falls in 30828, a year SystemTimeToFileTime refuses, so this result
  // cannot be converted back.
  FILETIME largest = fileTime(0x7FFFFFFFFFFFFFFFull);
  SYSTEMTIME t{};
  ASSERT_TRUE(FileTimeToSystemTime(&largest, &t));
  EXPECT_EQ(t.wYear, 30828);
  EXPECT_EQ(t.wMonth, 9);
  EXPECT_EQ(t.wDay, 14);
  // One tick more sets the top bit, and the count is refused.
  FILETIME negative = fileTime(0x8000000000000000ull);
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ce
