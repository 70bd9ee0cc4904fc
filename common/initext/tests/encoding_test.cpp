// Encodings to UTF-16: a table of conversions, the ANSI helpers, and iconv as
// the oracle for code pages 1252 and 932.
#include "common/initext/encoding.h"

#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// A converted text, or nullopt for null.
std::optional<std::u16string> convert(int encoding, const std::string& bytes) {
  // Passing c_str() ends the input at its first zero byte, so the cases hold no embedded zeros and
  // the byte loops further down start at 1.
  char16_t* out = TextEncoding_toUtf16(encoding, bytes.c_str());
  if (out == nullptr) return std::nullopt;
  std::u16string text(out);
  // The converter hands over a malloc block, so the text is copied into a string before the block
  // is released.
  std::free(out);
  return text;
}

struct ConvertCase {
  const char* name;
  int encoding;
  const char* bytes;
  const char16_t* expected;  // null: the conversion fails
};

// Walks a table of conversions on the device of the calling test.
template <size_t N>
void checkConversions(const ConvertCase (&cases)[N]) {
  // ASSERT_TRUE leaves only this helper, yet that skips the rest of the table; a wrong text is an
  // EXPECT, and the walk goes on.
  for (const ConvertCase& c : cases) {
    auto got = convert(c.encoding, c.bytes);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      // Both sides go through UTF-8 so that a mismatch prints as readable text.
      EXPECT_EQ(ce::wideToUtf8(*got), ce::wideToUtf8(c.expected)) << c.name;
    }
  }
}

// The UTF-8 rows can be worked by hand: E2 82 AC carries the bits 2, 02 and 2C, which make U+20AC,
// and F0 9F 98 80 lies beyond the BMP, so its one character takes two UTF-16 units. The refused
// rows would decode to something if taken loosely: C0 AF to a slash, ED A0 80 to the surrogate
// D800.
constexpr ConvertCase kCases1252[] = {
    {"ASCII as ANSI", 1, "[S]\r\nA=1", u"[S]\r\nA=1"},
    {"ANSI of confstore", 0, "abc", u"abc"},
    {"empty", 1, "", u""},
    {"Latin-1 letter", 1, "caf\xe9", u"caf\u00e9"},
    {"1252 euro sign", 1, "\x80", u"\u20ac"},
    // The device maps the five bytes 1252 leaves undefined to the C1 controls.
    {"byte undefined in 1252", 1, "a\x81z", u"a\u0081z"},
    {"ISO-8859-1 through the code page", 3, "\xe9", u"\u00e9"},
    {"UTF-8", 2, "\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
    {"UTF-8 beyond the BMP", 2, "\xf0\x9f\x98\x80", u"\U0001F600"},
    {"UTF-8 truncated sequence", 2, "ab\xc3", nullptr},
    {"UTF-8 stray continuation", 2, "a\x80z", nullptr},
    {"UTF-8 overlong", 2, "\xc0\xaf", nullptr},
    {"UTF-8 surrogate", 2, "\xed\xa0\x80", nullptr},
    {"EUC-JP ASCII", 5, "plain", u"plain"},
    {"encoding 6", 6, "abc", nullptr},
    {"negative encoding", -1, "abc", nullptr},
};

TEST(TextEncodingTest, ConversionsWithCodePage1252) {
  ce::testing::TempDevice device;
  checkConversions(kCases1252);
}

// EUC-JP B0 A1 and Shift-JIS 88 9F are the same character, so both rows expect U+4E9C. Half-width
// katakana follow their byte: B1 is 0x10 above A1, which stands for U+FF61, giving U+FF71; EUC-JP
// only puts 8E in front.
constexpr ConvertCase kCases932[] = {
    {"Shift-JIS kanji", 4, "\x88\x9f", u"\u4e9c"},
    {"Shift-JIS half-width katakana", 4, "\xb1", u"\uff71"},
    {"EUC-JP kanji", 5, "\xb0\xa1", u"\u4e9c"},
    {"EUC-JP half-width katakana", 5, "\x8e\xb1", u"\uff71"},
    {"EUC-JP mixed", 5, "a\xa4\xa2z", u"a\u3042z"},
    {"Shift-JIS lead byte at the end", 4, "a\x88", nullptr},
};

TEST(TextEncodingTest, JapaneseWithCodePage932) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  checkConversions(kCases932);
}

TEST(EucJpTest, SpecialBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Two rows of cells share one Shift-JIS lead byte. For B1 E0, row 0x31 is 0x10 past 0x21, so the
  // lead is 0x81 + 8 = 0x89; an odd row puts cell 0x60 at 0x7F, which Shift-JIS skips, hence 0x80.
  // For DF A1 the lead would be 0xA0, inside the half-width range, so it jumps to 0xE0. Bytes that
  // form no valid pair are expected back unchanged.
  const Case cases[] = {
      {"kanji", "\xb0\xa1", "\x88\x9f"},
      {"half-width katakana", "\x8e\xb1", "\xb1"},
      {"ASCII", "abc", "abc"},
      {"lead followed by ASCII", std::string("\xb0\x41", 2), std::string("\xb0\x41", 2)},
      {"0x8E followed by a kanji byte", std::string("\x8e\xe0", 2), std::string("\x8e\xe0", 2)},
      {"lead byte last", std::string("a\xb0", 2), std::string("a\xb0", 2)},
      {"odd row, high cell", "\xb1\xe0", "\x89\x80"},  // row 0x31, cell 0x60
      {"row 0x5F and up", "\xdf\xa1", "\xe0\x40"},     // row 0x5F, cell 0x21
  };
  for (const Case& c : cases) {
    // No case's output is longer than its input, so a buffer of the input's size is enough; a
    // half-width pair shrinks from two bytes to one, and the returned count cuts off the rest.
    std::string out(c.in.size(), '\0');
    size_t n = EucJp_toShiftJis(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(),
                                reinterpret_cast<unsigned char*>(out.data()));
    out.resize(n);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(AnsiTest, CompareNoCase) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    size_t n;
    int sign;
  };
  // The count is an upper bound: "ab" against "AB" with 10 must stop at the terminators, and a
  // count of 0 compares nothing. Case is ignored for ASCII only, so E9 and C9, one letter in two
  // cases under code page 1252, stay different.
  constexpr Case cases[] = {
      {"section name over ten", "[Encoding]", "[encoding]", 10, 0},
      {"prefix only", "InputEncodingX", "inputencoding", 13, 0},
      {"differs", "abc", "abd", 3, -1},
      {"shorter first", "ab", "abc", 3, -1},
      {"both end early", "ab", "AB", 10, 0},
      {"zero count", "a", "b", 0, 0},
      {"high bytes exact", "\xe9", "\xc9", 1, 1},
  };
  for (const Case& c : cases) {
    int r = Ansi_compareNoCase(c.a, c.b, c.n);
    // Reduces the result to -1, 0 or 1, since the table fixes only its sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
  }
  EXPECT_EQ(Ansi_compareNoCase("abc", "abd", 3), 'C' - 'D');
}

TEST(AnsiTest, InvalidInTheCodePage) {
  // Code page 932 matters here: 0x88 is a lead byte there, while in 1252 it is a complete
  // character.
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  char16_t buffer[8];
  EXPECT_EQ(Ansi_toUtf16("a\x88", buffer, 8), 0) << "a lead byte without its trail byte";
  EXPECT_EQ(Ansi_toUtf16Alloc("a\x88"), nullptr);
}

TEST(AnsiTest, IntoABuffer) {
  ce::testing::TempDevice device;
  char16_t buffer[8];
  // The count returned includes the terminator, so three letters give 4. Ten letters need 11
  // units, more than the 8 there are, and give 0; the last unit must still be zero.
  EXPECT_EQ(Ansi_toUtf16("abc", buffer, 8), 4);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(Ansi_toUtf16("abcdefghij", buffer, 8), 0);
  EXPECT_EQ(buffer[7], 0);
  EXPECT_EQ(Utf16_compareNoCase(u"ApplicationServers", u"applicationservers"), 0);
  EXPECT_NE(Utf16_compareNoCase(u"A", u"B"), 0);
}

// iconv's view of one byte sequence, or nullopt when it rejects it.
std::optional<std::u16string> iconvToUtf16(const char* codePage, const std::string& bytes) {
  // UTF-16LE names the byte order, so iconv writes no byte order mark that would show up as an
  // extra unit.
  iconv_t cd = iconv_open("UTF-16LE", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in = bytes;
  char16_t out[16];
  char* inp = in.data();
  size_t inLeft = in.size();
  char* outp = reinterpret_cast<char*>(out);
  size_t outLeft = sizeof out;
  size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  // A call without input flushes what the converter may still hold back, so it has to come before
  // the output is measured.
  size_t r2 = iconv(cd, nullptr, nullptr, &outp, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || r2 == static_cast<size_t>(-1) || inLeft != 0)
    return std::nullopt;
  // outLeft counts bytes: one unit leaves 30 of 32, and (32 - 30) / 2 is 1.
  return std::u16string(out, (sizeof out - outLeft) / 2);
}

TEST(TextEncodingOracleTest, EveryByteOf1252AgreesWithIconv) {
  ce::testing::TempDevice device;
  int checked = 0;
  for (int b = 1; b < 256; ++b) {
    std::string bytes(1, static_cast<char>(b));
    auto expected = iconvToUtf16("CP1252", bytes);
    // iconv leaves 81, 8D, 8F, 90 and 9D undefined; the device maps each to
    // the C1 control of the same value.
    if (!expected) expected = std::u16string(1, static_cast<char16_t>(b));
    auto got = convert(1, bytes);
    ASSERT_TRUE(got.has_value()) << "byte " << b;
    if (expected) {
      EXPECT_EQ(*got, *expected) << "byte " << b;
      ++checked;
    }
  }
  EXPECT_GE(checked, 250);
}

TEST(TextEncodingOracleTest, EveryCharacterOf932AgreesWithIconv) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  int checked = 0;
  for (int lead = 1; lead < 256; ++lead) {
    // Lead bytes of code page 932 need a second byte; the others, with half-width katakana A1 to
    // DF among them, are tested alone.
    bool isLead = (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC);
    if (!isLead) {
      std::string bytes(1, static_cast<char>(lead));
      auto expected = iconvToUtf16("CP932", bytes);
      auto got = convert(4, bytes);
      if (expected && got) {
        EXPECT_EQ(*got, *expected) << "byte " << lead;
        ++checked;
      }
      EXPECT_EQ(got.has_value(), expected.has_value()) << "byte " << lead;
      continue;
    }
    // The range takes in 0x7F, which is no trail byte, and many unassigned pairs, so that refusals
    // are compared as well as characters.
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
      auto expected = iconvToUtf16("CP932", bytes);
      auto got = convert(4, bytes);
      ASSERT_EQ(got.has_value(), expected.has_value()) << "bytes " << lead << " " << trail;
      if (expected) {
        EXPECT_EQ(*got, *expected) << "bytes " << lead << " " << trail;
        ++checked;
      }
    }
  }
  // The loops try 60 lead bytes with 189 trail bytes each. This floor keeps the test from passing
  // when both sides refuse nearly everything.
  EXPECT_GE(checked, 7000);
}

}  // namespace
