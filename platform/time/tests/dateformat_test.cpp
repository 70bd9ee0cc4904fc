// GetDateFormatW: long and short dates in the profile's locale, pictures,
// sizes and refusals.
#include <ce/testing/device.h>
#include <ce/time.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <string>

namespace ce {
namespace {

// Formats dates through GetDateFormatW and compares the whole text. formatDate turns a failed call
// into a text holding the error code, so a mismatch shows why it failed. Tests that depend on the
// profile's locale create a device for each locale, while the others pass a locale number or use
// the default profile. Exact buffer sizes and error codes are tested by calling GetDateFormatW
// directly.
std::u16string formatDate(LCID locale, DWORD flags, const SYSTEMTIME* date,
                          const char16_t* picture = nullptr) {
  char16_t buffer[128];
  int n = GetDateFormatW(locale, flags, date, picture, buffer, 128);
  if (n == 0) return u"<error " + widen(std::to_string(GetLastError())) + u">";
  // The returned count includes the terminator, hence the one added to the length.
  EXPECT_EQ(static_cast<size_t>(n), wideLength(buffer) + 1);
  return buffer;
}

// wDayOfWeek is 0, a Sunday, in both dates though neither is one, so the weekday names expected
// below can only come from year, month and day.
constexpr SYSTEMTIME kNewYear2009 = {2009, 1, 0, 1, 10, 20, 30, 0};  // a Thursday
constexpr SYSTEMTIME kDate2010 = {2010, 3, 0, 13, 9, 33, 38, 0};     // a Saturday

TEST(DateFormatTest, DatesInTheProfileLocale) {
  struct Case {
    const char* locale;
    const SYSTEMTIME* date;
    std::u16string_view longDate;
    std::u16string_view shortDate;
  };
  const Case kCases[] = {
      {"en-US", &kNewYear2009, u"Thursday, January 1, 2009", u"1/1/2009"},
      {"en-US", &kDate2010, u"Saturday, March 13, 2010", u"3/13/2010"},
      {"de-DE", &kNewYear2009, u"Donnerstag, 1. Januar 2009", u"01.01.2009"},
      {"de-DE", &kDate2010, u"Samstag, 13. M\u00E4rz 2010", u"13.03.2010"},
      {"fr-FR", &kNewYear2009, u"jeudi 1 janvier 2009", u"01/01/2009"},
      {"fr-FR", &kDate2010, u"samedi 13 mars 2010", u"13/03/2010"},
      {"ja-JP", &kNewYear2009, u"2009\u5E741\u67081\u65E5", u"2009/01/01"},
      {"ja-JP", &kDate2010, u"2010\u5E743\u670813\u65E5", u"2010/03/13"},
      {"xx-YY", &kNewYear2009, u"Thursday, January 1, 2009", u"1/1/2009"},  // unknown: en-US
  };
  for (const Case& c : kCases) {
    // The default locale is read from the device's profile, so each row needs its own device, gone
    // again before the next row starts.
    testing::TempDevice device([&](device::Profile& p) { p.locale = c.locale; });
    EXPECT_EQ(formatDate(LOCALE_USER_DEFAULT, DATE_LONGDATE, c.date), c.longDate) << c.locale;
    EXPECT_EQ(formatDate(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, c.date), c.shortDate) << c.locale;
    // With neither a flag nor a picture the short date is the default.
    EXPECT_EQ(formatDate(LOCALE_USER_DEFAULT, 0, c.date), c.shortDate) << c.locale << " (no flag)";
  }
}

TEST(DateFormatTest, ExplicitLocaleAndPictures) {
  testing::TempDevice device;
  struct Case {
    const char* name;
    LCID locale;
    const char16_t* picture;
    std::u16string_view expected;
  };
  // The length of a run of letters picks the form: M gives 3, MM 03, MMM Mar and MMMM March.
  // Quoted text is copied without its quotes, and a doubled quote inside it stands for one, so
  // 'o''clock''' gives o'clock' with a quote at the end. A quote left open runs to the end of the
  // picture, which is why MMM stays as letters there.
  const Case kCases[] = {
      {"named locale", 0x0407, nullptr, u"13.03.2010"},
      {"all fields", 0x0409, u"d dd ddd dddd M MM MMM MMMM y yy yyyy",
       u"13 13 Sat Saturday 3 03 Mar March 10 10 2010"},
      {"quoted text", 0x0409, u"'day' d 'o''clock'''", u"day 13 o'clock'"},
      {"other characters kept", 0x0409, u"[yyyy-MM-dd]", u"[2010-03-13]"},
      {"unterminated quote", 0x0409, u"d 'rest MMM", u"13 rest MMM"},
      {"names of another locale", 0x040C, u"ddd d MMM", u"sam. 13 mars"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(formatDate(c.locale, 0, &kDate2010, c.picture), c.expected) << c.name;
}

TEST(DateFormatTest, SizesAndShortBuffers) {
  testing::TempDevice device;
  // "Saturday, March 13, 2010" is 24 characters; 25 with the terminator.
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, nullptr, nullptr, 0),
            25);
  // One element more than the 25 the call is told about; the mark in the last one shows a write
  // past the stated size.
  char16_t buffer[26];
  buffer[25] = u'#';
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, nullptr, buffer, 25),
            25);
  EXPECT_EQ(std::u16string(buffer), u"Saturday, March 13, 2010");
  EXPECT_EQ(buffer[25], u'#');
  SetLastError(0);
  // 24 has room for the characters but not for the terminator, so the call fails rather than
  // cutting the text.
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, nullptr, buffer, 24), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(DateFormatTest, BadArgumentsAreRefused) {
  testing::TempDevice device;
  char16_t buffer[64];
  constexpr SYSTEMTIME kThirteenthMonth = {2010, 13, 0, 1, 0, 0, 0, 0};
  // The day is checked against the length of its month, not just against 31.
  constexpr SYSTEMTIME kThirtiethFebruary = {2010, 2, 0, 30, 0, 0, 0, 0};
  struct Case {
    const char* name;
    LCID locale;
    DWORD flags;
    const SYSTEMTIME* date;
    const char16_t* picture;
    LPWSTR out;
    int size;
    DWORD error;
  };
  // Each row has one thing wrong. A locale number that is not known is refused, unlike an unknown
  // locale name in the profile, which falls back to en-US. A null buffer is an error only with a
  // size other than 0, since with size 0 it asks for the length.
  const Case kCases[] = {
      {"both date kinds", LOCALE_USER_DEFAULT, DATE_SHORTDATE | DATE_LONGDATE, &kDate2010, nullptr,
       buffer, 64, ERROR_INVALID_FLAGS},
      {"unknown flag", LOCALE_USER_DEFAULT, 0x100, &kDate2010, nullptr, buffer, 64,
       ERROR_INVALID_FLAGS},
      {"picture with a flag", LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, u"d", buffer, 64,
       ERROR_INVALID_FLAGS},
      {"unknown locale", 0x0419, DATE_LONGDATE, &kDate2010, nullptr, buffer, 64,
       ERROR_INVALID_PARAMETER},
      {"month 13", LOCALE_USER_DEFAULT, DATE_LONGDATE, &kThirteenthMonth, nullptr, buffer, 64,
       ERROR_INVALID_PARAMETER},
      {"30 February", LOCALE_USER_DEFAULT, DATE_LONGDATE, &kThirtiethFebruary, nullptr, buffer, 64,
       ERROR_INVALID_PARAMETER},
      {"negative size", LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, nullptr, buffer, -1,
       ERROR_INVALID_PARAMETER},
      {"size without buffer", LOCALE_USER_DEFAULT, DATE_LONGDATE, &kDate2010, nullptr, nullptr, 64,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    // Several rows in a row expect the same code, so one left over could hide a call that sets
    // none.
    SetLastError(0);
    EXPECT_EQ(GetDateFormatW(c.locale, c.flags, c.date, c.picture, c.out, c.size), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST(DateFormatTest, WeekdayComesFromTheDateAndNullMeansToday) {
  testing::TempDevice device;
  SYSTEMTIME wrongWeekday = kDate2010;
  // 3 would be a Wednesday; the text must still say Saturday.
  wrongWeekday.wDayOfWeek = 3;
  EXPECT_EQ(formatDate(0x0409, 0, &wrongWeekday, u"dddd"), u"Saturday");
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  // If midnight passes before this call the text matches the later reading, and if it passes
  // afterwards the earlier one.
  std::u16string today = formatDate(0x0409, 0, nullptr, u"yyyy-MM-dd");
  GetLocalTime(&after);
  // Read between two clock readings (which could straddle midnight).
  EXPECT_TRUE(today == formatDate(0x0409, 0, &before, u"yyyy-MM-dd") ||
              today == formatDate(0x0409, 0, &after, u"yyyy-MM-dd"));
}

}  // namespace
}  // namespace ce
