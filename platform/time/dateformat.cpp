// GetDateFormatW: dates in the patterns and names of a small set of locales.
#include <ce/host/device.h>
#include <ce/time.h>
#include <ce/utf16.h>

#include <new>
#include <string>

#include "calendar.h"

namespace ce {
namespace {

// Turns a date into text from a table of locales, each with its stock patterns and its month and
// day names. A call passes through formatDate, which checks the arguments, finds the locale,
// settles the date and its weekday, and picks the caller's picture or a stock pattern.
// expandPicture then builds the whole text in a string, and only when that fits is it copied to
// the caller's buffer. Failures set the last error and return 0; the outermost function also turns
// running out of memory into such a failure. The table is constant, and the default locale is
// looked up in the device profile on each call that needs it.
struct LocaleDates {
  LCID id;
  const char* name;
  const char16_t* shortPattern;
  const char16_t* longPattern;
  const char16_t* months[12];
  const char16_t* monthAbbreviations[12];
  const char16_t* days[7];  // from Sunday
  const char16_t* dayAbbreviations[7];
};

// The first entry must stay en-US, because defaultLocale falls back on it. Name arrays are in
// calendar order, with days starting at Sunday to match dayOfWeek. Letters d, M and y that are
// meant as plain text in a pattern need single quotes.
constexpr LocaleDates kLocales[] = {
    {0x0409,
     "en-US",
     u"M/d/yyyy",
     u"dddd, MMMM d, yyyy",
     {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August",
      u"September", u"October", u"November", u"December"},
     {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov",
      u"Dec"},
     {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
     {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"}},
    {0x0407,
     "de-DE",
     u"dd.MM.yyyy",
     u"dddd, d. MMMM yyyy",
     {u"Januar", u"Februar", u"M\u00E4rz", u"April", u"Mai", u"Juni", u"Juli", u"August",
      u"September", u"Oktober", u"November", u"Dezember"},
     {u"Jan", u"Feb", u"Mrz", u"Apr", u"Mai", u"Jun", u"Jul", u"Aug", u"Sep", u"Okt", u"Nov",
      u"Dez"},
     {u"Sonntag", u"Montag", u"Dienstag", u"Mittwoch", u"Donnerstag", u"Freitag", u"Samstag"},
     {u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"}},
    {0x040C,
     "fr-FR",
     u"dd/MM/yyyy",
     u"dddd d MMMM yyyy",
     {u"janvier", u"f\u00E9vrier", u"mars", u"avril", u"mai", u"juin", u"juillet", u"ao\u00FBt",
      u"septembre", u"octobre", u"novembre", u"d\u00E9cembre"},
     {u"janv.", u"f\u00E9vr.", u"mars", u"avr.", u"mai", u"juin", u"juil.", u"ao\u00FBt", u"sept.",
      u"oct.", u"nov.", u"d\u00E9c."},
     {u"dimanche", u"lundi", u"mardi", u"mercredi", u"jeudi", u"vendredi", u"samedi"},
     {u"dim.", u"lun.", u"mar.", u"mer.", u"jeu.", u"ven.", u"sam."}},
    {0x0411,
     "ja-JP",
     u"yyyy/MM/dd",
     u"yyyy'\u5E74'M'\u6708'd'\u65E5'",
     {u"1\u6708", u"2\u6708", u"3\u6708", u"4\u6708", u"5\u6708", u"6\u6708", u"7\u6708",
      u"8\u6708", u"9\u6708", u"10\u6708", u"11\u6708", u"12\u6708"},
     {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"12"},
     {u"\u65E5\u66DC\u65E5", u"\u6708\u66DC\u65E5", u"\u706B\u66DC\u65E5", u"\u6C34\u66DC\u65E5",
      u"\u6728\u66DC\u65E5", u"\u91D1\u66DC\u65E5", u"\u571F\u66DC\u65E5"},
     {u"\u65E5", u"\u6708", u"\u706B", u"\u6C34", u"\u6728", u"\u91D1", u"\u571F"}},
};

const LocaleDates& defaultLocale() {
  std::u16string wanted = widen(device::profile().locale);
  for (const LocaleDates& locale : kLocales)
    if (equalsNoCase(widen(locale.name), wanted)) return locale;
  return kLocales[0];  // an unknown profile locale reads as en-US
}

// The locale a call names, or null for a locale this device does not have.
const LocaleDates* findLocale(LCID lcid) {
  // The default ids are handled before the table search, since they stand for the profile's locale
  // and match no entry of their own.
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0)
    return &defaultLocale();
  // Only the low 16 bits name the language; the bits above, which hold the sort order, are
  // ignored, so 0x10407 still finds de-DE.
  for (const LocaleDates& locale : kLocales)
    if (locale.id == (lcid & 0xFFFF)) return &locale;
  return nullptr;
}

// Pads with zeros but never cuts: 5 with two digits is "05", and 2024 with two digits stays
// "2024".
std::u16string number(unsigned value, unsigned minimumDigits) {
  std::u16string digits = widen(std::to_string(value));
  if (digits.size() < minimumDigits) digits.insert(0, minimumDigits - digits.size(), u'0');
  return digits;
}

// Expands a date picture: runs of d, M and y are fields, text between single
// quotes is literal ('' is a quote), anything else is copied.
std::u16string expandPicture(std::u16string_view picture, const LocaleDates& locale,
                             const SYSTEMTIME& date, unsigned weekday) {
  std::u16string out;
  for (size_t at = 0; at < picture.size();) {
    char16_t c = picture[at];
    if (c == u'\'') {
      // Starts after the opening quote and copies up to the closing one, so 'o''clock' gives
      // o'clock. Without a closing quote the rest of the picture is literal.
      for (++at; at < picture.size(); ++at) {
        if (picture[at] != u'\'') {
          out += picture[at];
        } else if (at + 1 < picture.size() && picture[at + 1] == u'\'') {
          out += u'\'';
          ++at;
        } else {
          // Steps over the closing quote; otherwise the outer loop would take it for the start of
          // a new literal.
          ++at;
          break;
        }
      }
      continue;
    }
    // The length of the run picks the form of the field, so "dd" is one two-digit field and not
    // two single ones.
    size_t run = 1;
    while (at + run < picture.size() && picture[at + run] == c) ++run;
    // One or two letters give the number, three the short name, and four or more the full name.
    // The weekday index is 0 for Sunday.
    if (c == u'd') {
      if (run == 1)
        out += number(date.wDay, 1);
      else if (run == 2)
        out += number(date.wDay, 2);
      else if (run == 3)
        out += locale.dayAbbreviations[weekday];
      else
        out += locale.days[weekday];
    } else if (c == u'M') {
      // Months count from 1 and the arrays from 0. An index in range relies on the date check in
      // formatDate.
      if (run == 1)
        out += number(date.wMonth, 1);
      else if (run == 2)
        out += number(date.wMonth, 2);
      else if (run == 3)
        out += locale.monthAbbreviations[date.wMonth - 1];
      else
        out += locale.months[date.wMonth - 1];
    } else if (c == u'y') {
      // For 2005, "y" gives "5", "yy" gives "05", and three or more letters give "2005".
      if (run == 1)
        out += number(date.wYear % 100, 1);
      else if (run == 2)
        out += number(date.wYear % 100, 2);
      else
        out += number(date.wYear, 4);
    } else {
      out.append(run, c);
    }
    at += run;
  }
  return out;
}

// Returns 0 so that callers can set the error and leave in one statement; a successful call never
// returns 0, as its count includes the terminator.
int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

int formatDate(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
               LPWSTR lpDateStr, int cchDate) {
  // A size of 0 asks only for the length needed, so a null buffer is accepted in that case alone.
  if (cchDate < 0 || (cchDate > 0 && !lpDateStr)) return fail(ERROR_INVALID_PARAMETER);
  // The two flags choose between stock patterns, so they exclude each other, and neither may
  // accompany a picture of the caller's own.
  if ((dwFlags & ~(DATE_SHORTDATE | DATE_LONGDATE)) ||
      dwFlags == (DATE_SHORTDATE | DATE_LONGDATE) || (lpFormat && dwFlags != 0))
    return fail(ERROR_INVALID_FLAGS);
  const LocaleDates* locale = findLocale(Locale);
  if (!locale) return fail(ERROR_INVALID_PARAMETER);

  SYSTEMTIME date;
  if (lpDate) {
    // Checked before the weekday and month lookups below, which need a real date. The time-of-day
    // fields are not looked at.
    if (!timecal::isValidDate(*lpDate)) return fail(ERROR_INVALID_PARAMETER);
    date = *lpDate;
  } else {
    GetLocalTime(&date);
  }
  // The day of the week comes from the date, whatever the caller put there.
  unsigned weekday = timecal::dayOfWeek(timecal::daysFrom1601(date.wYear, date.wMonth, date.wDay));

  // With no picture, flags of 0 mean the same as DATE_SHORTDATE.
  const char16_t* picture = lpFormat                   ? lpFormat
                            : dwFlags == DATE_LONGDATE ? locale->longPattern
                                                       : locale->shortPattern;
  std::u16string text = expandPicture(picture, *locale, date, weekday);
  // Counts the terminator: "1/2/2024" is 8 units, so 9 are needed and 9 is returned.
  size_t needed = text.size() + 1;
  if (needed > 0x7FFFFFFF) return fail(ERROR_INVALID_PARAMETER);
  // Answered only after the text is built, so a length query reports the same argument errors as a
  // real call and gives the exact size.
  if (cchDate == 0) return static_cast<int>(needed);
  // Tested before anything is written, so a buffer that is too small is left untouched.
  if (needed > static_cast<size_t>(cchDate)) return fail(ERROR_INSUFFICIENT_BUFFER);
  text.copy(lpDateStr, text.size());
  // copy() adds no terminator, so it is written here; the size check has kept room for it.
  lpDateStr[text.size()] = u'\0';
  return static_cast<int>(needed);
}

}  // namespace

int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                   LPWSTR lpDateStr, int cchDate) {
  // Building the strings may throw. Callers expect 0 and a last error, so the exception is caught
  // here and does not reach them.
  try {
    return formatDate(Locale, dwFlags, lpDate, lpFormat, lpDateStr, cchDate);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace ce
