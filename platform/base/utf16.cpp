// UTF-16 lengths, the fixed case table and host UTF-8 conversion.
#include <ce/utf16.h>

namespace ce {

size_t wideLength(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// The bound is tested before the unit is read, so text without a NUL is never read past max, and
// max is then the result.
size_t wideLength(const char16_t* text, size_t max) {
  if (!text) return 0;
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

namespace {

// Ranges whose lower-case letters sit at a fixed distance from their upper
// case, and ranges of alternating upper/lower pairs. Data, walked in order.
struct OffsetRange {
  char16_t first;
  char16_t last;
  int16_t delta;  // added to a lower-case unit to give its upper case
};
// The gaps matter: 0x00F7 (division sign) and 0x03C2 (final sigma) are left out and fold to
// themselves. As an example, 0x0451 less 80 gives 0x0401.
constexpr OffsetRange kOffsetRanges[] = {
    {u'a', u'z', -32},     {0x00E0, 0x00F6, -32},  // à..ö
    {0x00F8, 0x00FE, -32},                         // ø..þ
    {0x03B1, 0x03C1, -32},                         // Greek α..ρ
    {0x03C3, 0x03CB, -32},                         // Greek σ..ϋ
    {0x0430, 0x044F, -32},                         // Cyrillic а..я
    {0x0450, 0x045F, -80},                         // Cyrillic ѐ..џ
    {0xFF41, 0xFF5A, -32},                         // full-width a..z
};

struct PairRange {
  char16_t first;  // the first upper-case unit; lower case follows it
  char16_t last;
};
// Each range must start on an upper-case unit, since parity is counted from there. Runs break
// where the alternation shifts, as at 0x0138, after which upper case falls on odd values.
constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F},  // Latin Extended-A, first run
    {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177},
    {0x0179, 0x017E}, {0x0460, 0x0481},  // Cyrillic extended pairs
    {0x048A, 0x04BF},
};

}  // namespace

// Maps one unit to one unit, so folding never changes a length. Units outside the tables,
// surrogates included, come back unchanged.
char16_t foldCase(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  // Handled alone because its upper case lies at a higher value, outside the offset range that
  // ends at 0x00FE.
  if (unit == 0x00FF) return 0x0178;  // ÿ
  for (const auto& r : kOffsetRanges)
    if (unit >= r.first && unit <= r.last) return static_cast<char16_t>(unit + r.delta);
  // An odd distance from the start marks lower case: 0x013A is 1 past 0x0139 and folds to it,
  // while 0x013B is 2 past and stays.
  for (const auto& r : kPairRanges)
    if (unit > r.first && unit <= r.last && ((unit - r.first) & 1) == 1)
      return static_cast<char16_t>(unit - 1);
  return unit;
}

// Orders by the numeric value of folded units, not by any language's rules. When one text is a
// prefix of the other, the shorter comes first.
int compareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = foldCase(a[i]);
    char16_t y = foldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Both pointers must be valid unless count is zero. If one text ends first, its NUL differs from
// the other's unit and the loop returns there.
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t x = foldCase(a[i]);
    char16_t y = foldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
    // The units are equal here, so a zero means both texts ended together.
    if (x == 0) return 0;
  }
  return 0;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && compareNoCase(a, b) == 0;
}

// Two folded copies are equal exactly when equalsNoCase holds for the originals.
std::u16string foldedCopy(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = foldCase(c);
  return out;
}

// Malformed input never fails the call; it yields U+FFFD and decoding goes on after the bytes
// consumed.
std::u16string utf8ToWide(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence gives more units than it has bytes.
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only start overlong
      // forms, and by leads above 0xF4.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // j counts the bytes accepted so far, the lead included; a byte that is no continuation is
    // left unread.
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte forms need no range check, because a lead of at least 0xC2 already gives 0x80 or
    // more.
    bool bad = j < len || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (bad) {
      out.push_back(0xFFFD);
      // Skips only the accepted bytes: in E6 97 41 j is 2, so the 'A' is still decoded.
      i += j;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string wideToUtf8(std::u16string_view text) {
  std::string out;
  // Only a starting size, as one unit can need three bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The pair's low half is used up here and must not be encoded again.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // For example, 0x65E5 becomes E6 97 A5.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Converts byte by byte without decoding, so it is right for ASCII only; other text needs
// utf8ToWide.
std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace ce
