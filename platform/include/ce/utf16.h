// UTF-16 helpers for the layer itself: lengths, the one fixed case table that
// every case-insensitive name compare uses (never the process locale), and
// conversion to and from the host's UTF-8 (host paths, database text).
#pragma once

#include <ce/base.h>

#include <string>
#include <string_view>

namespace ce {

size_t wideLength(const char16_t* text);
size_t wideLength(const char16_t* text, size_t max);  // stops at max

// Upper-case form of one UTF-16 unit by the layer's fixed table (ASCII,
// Latin-1, Latin Extended-A, Greek, Cyrillic, full-width Latin). Units outside
// the table map to themselves; surrogates are never changed.
char16_t foldCase(char16_t unit);

int compareNoCase(std::u16string_view a, std::u16string_view b);

// The device C runtime's bounded compare without case: at most `count` units
// of each text, stopping at a NUL, each unit folded by the table above.
// Negative, 0 or positive as the first differing folded units (or an earlier
// end) order the texts. Null texts are not accepted.
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string foldedCopy(std::u16string_view text);

// Host conversions. Invalid input becomes U+FFFD; a lone surrogate in UTF-16
// input becomes U+FFFD in the UTF-8 output.
std::u16string utf8ToWide(std::string_view text);
std::string wideToUtf8(std::u16string_view text);

// A literal helper for code and tests: u16(L"...") is not available since
// wchar_t is 32-bit here, so ASCII text is widened explicitly.
std::u16string widen(std::string_view ascii);

}  // namespace ce
