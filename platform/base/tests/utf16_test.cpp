/*
 * Checks case folding, the comparisons built on it, and conversion between UTF-8 and UTF-16. Most
 * checks run from tables whose rows carry the expected result. Comparisons are also run with their
 * arguments swapped, and conversions are given malformed input as well as good text.
 */
#include <ce/utf16.h>

#include <gtest/gtest.h>

namespace ce {
namespace {

TEST(CaseTableTest, FoldsKnownPairs) {
  struct Case {
    char16_t lower;
    char16_t upper;
  };
  constexpr Case kCases[] = {
      {u'a', u'A'},     {u'z', u'Z'},     {0x00E9, 0x00C9}, {0x00FF, 0x0178},
      {0x0101, 0x0100}, {0x013A, 0x0139}, {0x017E, 0x017D}, {0x03C9, 0x03A9},
      {0x044F, 0x042F}, {0x0451, 0x0401}, {0xFF41, 0xFF21},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(foldCase(c.lower), c.upper) << std::hex << int(c.lower);
    // An upper-case unit must fold to itself, or folding twice would change the result.
    EXPECT_EQ(foldCase(c.upper), c.upper) << std::hex << int(c.upper);
  }
  EXPECT_EQ(foldCase(0x00F7), 0x00F7);  // division sign has no case
  EXPECT_EQ(foldCase(0x00DF), 0x00DF);  // sharp s stays
  EXPECT_EQ(foldCase(0xD800), 0xD800);
}

TEST(CaseTableTest, CompareIgnoresCaseOnly) {
  EXPECT_TRUE(equalsNoCase(u"Application Data", u"APPLICATION data"));
  EXPECT_FALSE(equalsNoCase(u"abc", u"abcd"));
  EXPECT_LT(compareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(compareNoCase(u"b", u"A"), 0);
}

TEST(CaseTableTest, BoundedCompare) {
  struct Case {
    const char* name;
    const char16_t* a;
    const char16_t* b;
    size_t count;
    int sign;
  };
  // "LogStartup" and "LOGSTOP" share five folded units; the sixth, A against O, decides. In the
  // last row 'a' folds to 0x41, below '_' at 0x5F, though unfolded 0x61 lies above it.
  constexpr Case kCases[] = {
      {"equal without case", u"LogFile", u"LOGFILE", 7, 0},
      {"differs after the count", u"LogStartup", u"LOGSTOP", 5, 0},
      {"differs within the count", u"LogStartup", u"LOGSTOP", 6, -1},
      {"shorter text ends first", u"Log", u"Logging", 5, -1},
      {"both end before the count", u"abc", u"ABC", 100, 0},
      {"zero count", u"a", u"b", 0, 0},
      {"beyond ASCII by the table", u"\u00e9t\u00e9", u"\u00c9T\u00c9", 3, 0},
      {"Cyrillic", u"\u044f", u"\u042f", 1, 0},
      {"a folded unit orders as its upper case", u"a", u"_", 1, -1},
  };
  for (const auto& c : kCases) {
    int result = _wcsnicmp(c.a, c.b, c.count);
    // Reduces the result to its sign, as the size of a nonzero result is not checked.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.name;
    int reversed = _wcsnicmp(c.b, c.a, c.count);
    EXPECT_EQ((reversed > 0) - (reversed < 0), -c.sign) << c.name;
  }
  // Stops at the NUL: nothing beyond the shorter text is read.
  const char16_t shortText[] = {u'a', 0};
  EXPECT_LT(_wcsnicmp(shortText, u"ab", 1000), 0);
}

TEST(HostUtf8Test, RoundTripAndReplacement) {
  std::u16string text = u"日本語 \U0001F600 é";
  EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
  struct Case {
    const char* input;
    std::u16string expected;
  };
  // The overlong pair gives two replacements because 0xC0 is refused as a lead and 0xAF then
  // stands alone. The last row would decode to 0x110000, just past the Unicode limit.
  const Case kCases[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD"},    // encoded surrogate
      {"a\xE6\x97", u"a\uFFFD"},      // truncated
      {"\xF4\x90\x80\x80", u"\uFFFD"},
  };
  for (const auto& c : kCases) EXPECT_EQ(utf8ToWide(c.input), c.expected) << c.input;
  EXPECT_EQ(wideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ce
