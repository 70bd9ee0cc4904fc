// Typed readings of texts and the small text routines.
#include "libs/confstore/internal.h"

#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the readings of a text as integer and boolean, the conversion of UTF-16 to ANSI bytes,
// and two comparison functions. The table test sends each text through TypedValue_fromText, which
// gives all readings at once with flags, and through the two parse functions, which give one
// reading and a code, and expects them to agree.
TEST(TypedValueTest, ReadingsOfTexts) {
  struct Case {
    const char16_t* text;
    // 1 marks the text, 2 the boolean and 4 the integer: "true" gives 3, "2" gives 5 and "1" gives
    // 7.
    uint32_t flags;
    int32_t integer;
    int32_t boolean;
    int32_t integerCode;
    int32_t booleanCode;
  };
  // An integer of 0 or 1 is also a boolean, judged after wrapping: 4294967297 is 2^32 + 1 and
  // becomes 1, while 4294967295 becomes -1 and has no boolean reading.
  constexpr Case kCases[] = {
      {u"1", 7, 1, 1, 0, 0},
      {u"0", 7, 0, 0, 0, 0},
      {u"", 7, 0, 0, 0, 0},
      {u"true", 3, 0, 1, 2305, 0},
      {u"ON", 3, 0, 1, 2305, 0},
      {u"yes", 3, 0, 1, 2305, 0},
      {u"Off", 3, 0, 0, 2305, 0},
      {u"nO", 3, 0, 0, 2305, 0},
      {u"FALSE", 3, 0, 0, 2305, 0},
      {u"2", 5, 2, 0, 0, 2304},
      {u"0x1F", 5, 31, 0, 0, 2304},
      {u"0X1f", 5, 31, 0, 0, 2304},
      {u"0x", 7, 0, 0, 0, 0},
      {u"0x1", 7, 1, 1, 0, 0},
      {u"0x1G", 1, 0, 0, 2305, 2304},
      {u"12a", 1, 0, 0, 2305, 2304},
      {u"-1", 1, 0, 0, 2305, 2304},
      {u" 1", 1, 0, 0, 2305, 2304},
      {u"+1", 1, 0, 0, 2305, 2304},
      {u"abc", 1, 0, 0, 2305, 2304},
      {u"4294967297", 7, 1, 1, 0, 0},  // wraps in 32 bits
      {u"4294967295", 5, -1, 0, 0, 2304},
      {u"2147483648", 5, INT32_MIN, 0, 0, 2304},
      {u"0xFFFFFFFF", 5, -1, 0, 0, 2304},
      {u"0x100000001", 7, 1, 1, 0, 0},
      {u"007", 5, 7, 0, 0, 2304},
      {u"Truex", 1, 0, 0, 2305, 2304},
      {u"tru", 1, 0, 0, 2305, 2304},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(ce::wideToUtf8(c.text));
    TypedValue value{};
    EXPECT_EQ(TypedValue_fromText(c.text, &value), 0);
    EXPECT_EQ(value.flags, c.flags);
    EXPECT_EQ(value.text, c.text);  // borrowed, never copied
    EXPECT_EQ(value.integer, c.integer);
    EXPECT_EQ(value.boolean, c.boolean);
    // No row expects 12345, so a parse that returns 0 without writing its result is caught.
    int32_t integer = 12345, boolean = 12345;
    EXPECT_EQ(TypedValue_parseInteger(c.text, &integer), c.integerCode);
    EXPECT_EQ(TypedValue_parseBoolean(c.text, &boolean), c.booleanCode);
    if (c.integerCode == 0) {
      EXPECT_EQ(integer, c.integer);
    }
    if (c.booleanCode == 0) {
      EXPECT_EQ(boolean, c.boolean);
    }
  }
}

TEST(TextRoutinesTest, AnsiConversionAlwaysEndsTheBuffer) {
  ce::testing::TempDevice device;
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // The result counts the NUL, so three characters give 4.
  EXPECT_EQ(Utf16_toAnsi(u"abc", buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(Utf16_toAnsi(u"caf\u00e9", buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "caf\xE9");
  // Too long: nothing usable, and the buffer still ends in a NUL.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(Utf16_toAnsi(u"abcdefghij", buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[sizeof buffer - 1], 0);
  EXPECT_EQ(Utf16_toAnsi(u"abc", buffer, 0), 0);
}

TEST(TextRoutinesTest, Compares) {
  EXPECT_EQ(Ansi_compareTextNoCase("Verbose", "VERBOSE"), 0);
  EXPECT_LT(Ansi_compareTextNoCase("true", "truex"), 0);
  // Letters compare as capitals: 'A' - '_' is 65 - 95, or -30, where small letters would give 2.
  EXPECT_EQ(Ansi_compareTextNoCase("a", "_"), 'A' - '_');
  EXPECT_EQ(Utf16_compare(u"abc", u"abc"), 0);
  EXPECT_EQ(Utf16_compare(u"abc", u"ABC"), 1);
  EXPECT_EQ(Utf16_compare(u"ab", u"abc"), -1);
  EXPECT_EQ(Utf16_compare(u"\uffff", u"a"), 1);  // code units compare unsigned
}

}  // namespace
