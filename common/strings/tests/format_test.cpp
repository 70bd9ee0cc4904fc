// The formatter: its own directive semantics, and glibc's snprintf as an
// oracle where the two agree.
#include "common/strings/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

// Checks a formatter in three ways: a table of directives with expected texts, buffers too small
// for the output, and random values printed by both the formatter and snprintf. Each table row
// names the kind of its argument, and run() uses that to pass an argument of matching type, format
// into a pre-filled buffer and hand back the stored text. The size tests put marker bytes behind
// the allowed area to catch a write past it. The comparison with snprintf pairs directives that
// differ in spelling but should print the same, and leaves out values where the two differ.
enum class Arg { None, Word, Wide, Text, WideText, Pointer };

// The kind decides which value field is read: number for Word, Wide and Pointer, text for Text,
// wide for WideText. The others are left at 0 or null, except in the two null text rows, where the
// null itself is the argument.
struct Case {
  const char* name;
  const char* format;
  Arg kind;
  uint64_t number;
  const char* text;
  const char16_t* wide;
  const char* expected;
};

// Gives the 32-bit two's complement pattern with the upper half zero: kMinus(42) is 0xFFFFFFD6,
// not a 64-bit -42. run() narrows it back to 32 bits for the Word rows.
constexpr uint64_t kMinus(uint32_t magnitude) { return static_cast<uint32_t>(0u - magnitude); }

// Signed numbers without a size, or with 'h' or a lone 'I', keep only 16 bits, so 40000 prints as
// 40000 - 65536 = -25536, while 'l' or 'L' keeps all 32. Unsigned and hex conversions never narrow
// to 16 bits here: 70000 under "%hu" stays 70000.
constexpr Case kCases[] = {
    {"minus one without size", "%d", Arg::Word, kMinus(1), nullptr, nullptr, "-1"},
    {"forty thousand is 16-bit negative", "%d", Arg::Word, 40000, nullptr, nullptr, "-25536"},
    {"forty thousand under 'i'", "%i", Arg::Word, 40000, nullptr, nullptr, "-25536"},
    {"forty thousand with 'l'", "%ld", Arg::Word, 40000, nullptr, nullptr, "40000"},
    {"forty thousand with 'L'", "%Ld", Arg::Word, 40000, nullptr, nullptr, "40000"},
    {"forty thousand with 'h'", "%hd", Arg::Word, 40000, nullptr, nullptr, "-25536"},
    {"lone 'I' is 16-bit", "%Id", Arg::Word, 40000, nullptr, nullptr, "-25536"},
    {"forty thousand under 'u'", "%u", Arg::Word, 40000, nullptr, nullptr, "40000"},
    {"'u' with 'h' prints the word read", "%hu", Arg::Word, 70000, nullptr, nullptr, "70000"},
    {"largest 64-bit unsigned", "%I64u", Arg::Wide, std::numeric_limits<uint64_t>::max(), nullptr,
     nullptr, "18446744073709551615"},
    {"64-bit negative", "%I64d", Arg::Wide, static_cast<uint64_t>(-5), nullptr, nullptr, "-5"},
    {"64-bit largest signed", "%I64d", Arg::Wide, 0x7FFFFFFFFFFFFFFFull, nullptr, nullptr,
     "9223372036854775807"},
    {"zero flag after sign", "%05d", Arg::Word, kMinus(42), nullptr, nullptr, "-0042"},
    {"left-justified negative", "%-5d", Arg::Word, kMinus(42), nullptr, nullptr, "-42  "},
    {"blanks before sign", "%5d", Arg::Word, kMinus(42), nullptr, nullptr, "  -42"},
    {"zero cancels an earlier minus", "%-05d", Arg::Word, 42, nullptr, nullptr, "00042"},
    {"zero after a width digit is a width digit", "%10d", Arg::Word, 7, nullptr, nullptr,
     "         7"},
    {"size before width", "%l6d", Arg::Word, 123456, nullptr, nullptr, "123456"},
    {"precision is ignored on numbers", "%.8ld", Arg::Word, 5, nullptr, nullptr, "5"},
    {"zero", "%d", Arg::Word, 0, nullptr, nullptr, "0"},
    {"hex with zero flag", "%08x", Arg::Word, 255, nullptr, nullptr, "000000ff"},
    {"upper-case hex", "%X", Arg::Word, 255, nullptr, nullptr, "FF"},
    {"hex blank padding", "%6x", Arg::Word, 0xabc, nullptr, nullptr, "   abc"},
    {"minus has no effect on hex", "%-6X", Arg::Word, 0xabc, nullptr, nullptr, "   ABC"},
    {"hash is ignored", "%#x", Arg::Word, 255, nullptr, nullptr, "ff"},
    {"hex reads 32 bits whatever the size", "%lx", Arg::Word, 0xFFFFFFFFu, nullptr, nullptr,
     "ffffffff"},
    {"character is the low byte", "%c", Arg::Word, 0x141, nullptr, nullptr, "A"},
    {"character ignores width", "%5c", Arg::Word, 'z', nullptr, nullptr, "z"},
    {"text right-justified", "%5s", Arg::Text, 0, "ab", nullptr, "   ab"},
    {"text left-justified", "%-5s", Arg::Text, 0, "ab", nullptr, "ab   "},
    {"text zero flag pads with blanks", "%05s", Arg::Text, 0, "ab", nullptr, "   ab"},
    {"text precision is ignored", "%.2s", Arg::Text, 0, "abcdef", nullptr, "abcdef"},
    {"null text", "%s", Arg::Text, 0, nullptr, nullptr, "<null>"},
    {"null wide text", "%S", Arg::WideText, 0, nullptr, nullptr, "<NULL>"},
    {"wide text keeps low bytes", "%S", Arg::WideText, 0, nullptr, u"w\u0141de", "wAde"},
    {"wide text padded", "%-6S|", Arg::WideText, 0, nullptr, u"ab", "ab    |"},
    {"percent twice", "100%%", Arg::None, 0, nullptr, nullptr, "100%"},
    {"unknown conversion prints itself", "%q", Arg::None, 0, nullptr, nullptr, "q"},
    {"unknown conversion drops width", "[%-5q]", Arg::None, 0, nullptr, nullptr, "[q]"},
    {"lone percent at the end", "abc%", Arg::None, 0, nullptr, nullptr, "abc"},
    {"directive cut by the end", "abc%-08l", Arg::None, 0, nullptr, nullptr, "abc"},
    {"'I6' at the end", "x%I6", Arg::None, 0, nullptr, nullptr, "x"},
    {"pointer halves", "%p", Arg::Pointer, 0x0000007F12345678ull, nullptr, nullptr,
     "0000007F:12345678"},
    {"null pointer", "[%p]", Arg::Pointer, 0, nullptr, nullptr, "[00000000:00000000]"},
    {"pointer ignores width", "%20p", Arg::Pointer, 0xABCDEF, nullptr, nullptr,
     "00000000:00ABCDEF"},
};

// Returns exactly the characters counted by the formatter's result, without the NUL. The buffer
// starts full of 0x7F because a zeroed one would hide a missing terminator.
std::string run(const Case& c, size_t size = 256) {
  std::string out(size, '\x7f');
  int stored = 0;
  switch (c.kind) {
    case Arg::None:
      stored = FormatStringN(out.data(), size, c.format);
      break;
    case Arg::Word:
      stored = FormatStringN(out.data(), size, c.format, static_cast<uint32_t>(c.number));
      break;
    // A 64-bit argument needs its own branch: the Word branch would cut it to 32 bits before the
    // formatter sees it.
    case Arg::Wide:
      stored = FormatStringN(out.data(), size, c.format, static_cast<unsigned long long>(c.number));
      break;
    case Arg::Text:
      stored = FormatStringN(out.data(), size, c.format, c.text);
      break;
    case Arg::WideText:
      stored = FormatStringN(out.data(), size, c.format, c.wide);
      break;
    case Arg::Pointer:
      stored = FormatStringN(out.data(), size, c.format,
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(c.number)));
      break;
  }
  // The result counts characters without the NUL, so it is also the index of the NUL: "-42" gives
  // 3 and out[3] must be 0.
  EXPECT_EQ(out[static_cast<size_t>(stored)], '\0') << c.name;
  out.resize(static_cast<size_t>(stored));
  return out;
}

TEST(FormatTest, Directives) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // identifies it.
  for (const Case& c : kCases) EXPECT_EQ(run(c), c.expected) << c.name;
}

// A size of n leaves room for n - 1 characters and the NUL. "%8ld" of 12345 is three blanks and
// five digits, so size 4 keeps just the three blanks.
TEST(FormatTest, OutputStopsOneByteBeforeTheEnd) {
  struct Cut {
    const char* name;
    const char* format;
    size_t size;
    const char* expected;
  };
  constexpr Cut kCuts[] = {
      {"six letters into four bytes", "abcdef", 4, "abc"},
      {"one byte holds only the NUL", "abcdef", 1, ""},
      {"exact fit", "abc", 4, "abc"},
      {"number cut", "%ld", 3, "12"},
      {"padding cut", "%8ld", 4, "   "},
      {"pointer cut after its first half", "%p", 10, "00000000:"},
  };
  for (const Cut& cut : kCuts) {
    // Eight spare bytes follow the permitted size, so a write just past it lands inside the string
    // and can be seen by the check on out[cut.size].
    std::string out(cut.size + 8, '\x7f');
    int stored = FormatStringN(out.data(), cut.size, cut.format, 12345);
    EXPECT_EQ(std::string(out.data()), cut.expected) << cut.name;
    // The result is the length actually stored, unlike snprintf's, which is the length the full
    // text would have had: "abcdef" into four bytes gives 3 here, not 6.
    EXPECT_EQ(stored, static_cast<int>(std::string(cut.expected).size())) << cut.name;
    EXPECT_EQ(out[cut.size], '\x7f') << cut.name << ": wrote past the size";
  }
}

// The size passed is one less than the array, so buffer[7] lies outside it. Six letters and the
// NUL fill bytes 0 to 6.
TEST(FormatTest, SPrintfKeepsToTheGivenSize) {
  char buffer[8];
  buffer[7] = 'X';
  EXPECT_EQ(SPrintf(buffer, 7, "%s", "a long text"), 6);
  EXPECT_STREQ(buffer, "a long");
  EXPECT_EQ(buffer[7], 'X');
}

// With size 0 there is no room even for a NUL, so the first byte must keep its 'X'.
TEST(FormatTest, ZeroSizeStoresNothing) {
  char buffer[2] = {'X', 'Y'};
  EXPECT_EQ(FormatStringN(buffer, 0, "abc"), 0);
  EXPECT_EQ(buffer[0], 'X');
}

// Our directive against glibc's spelling of the same conversion, on the values
// where both print the same thing.
struct OracleCase {
  const char* ours;
  const char* glibc;
  int bits;       // argument width: 16 (value range of a 16-bit default), 32, 64
  bool isSigned;  // values drawn as signed
};

// The size letters shift between the columns: our plain "%d" is 16-bit and pairs with "%hd", our
// "%ld" is 32-bit and pairs with "%d", and "I64" pairs with "ll". Directives that behave
// differently stay out, such as '-' on hex, which our formatter ignores.
constexpr OracleCase kOracle[] = {
    {"%d", "%hd", 16, true},
    {"%7i", "%7hd", 16, true},
    {"%-7d|", "%-7hd|", 16, true},
    {"%07d", "%07hd", 16, true},
    {"%ld", "%d", 32, true},
    {"%li", "%i", 32, true},
    {"%12ld", "%12d", 32, true},
    {"%-12ld|", "%-12d|", 32, true},
    {"%012ld", "%012d", 32, true},
    {"%lu", "%u", 32, false},
    {"%u", "%u", 32, false},
    {"%15lu", "%15u", 32, false},
    {"%-15u|", "%-15u|", 32, false},
    {"%015u", "%015u", 32, false},
    {"%x", "%x", 32, false},
    {"%X", "%X", 32, false},
    {"%08x", "%08x", 32, false},
    {"%10X", "%10X", 32, false},
    {"%I64d", "%lld", 64, true},
    {"%25I64d", "%25lld", 64, true},
    {"%-25I64d|", "%-25lld|", 64, true},
    {"%025I64d", "%025lld", 64, true},
    {"%I64u", "%llu", 64, false},
    {"%22I64u", "%22llu", 64, false},
};

TEST(FormatTest, AgreesWithGlibcOnTheCommonSubset) {
  // The fixed seed gives the same values on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(20261217);
  for (const OracleCase& c : kOracle) {
    for (int i = 0; i < 400; ++i) {
      uint64_t raw = random();
      // Mix in small numbers and the limits as well as wide random ones.
      if (i % 4 == 1) raw %= 1000;
      // A remainder of 5 becomes 2^64 - 5, which reads as -5 in 64 bits and also in the low 32. In
      // unsigned rows it is a value near the top of the range.
      if (i % 4 == 2) raw = static_cast<uint64_t>(-static_cast<int64_t>(raw % 1000));
      // The longest output is a width of 25 plus the bar, 26 characters, so neither side is ever
      // cut at 64 bytes.
      char ours[64];
      char theirs[64];
      if (c.bits == 64) {
        // The smallest negative value prints as "-0" in our formatter.
        if (c.isSigned && raw == 0x8000000000000000ull) continue;
        FormatStringN(ours, sizeof ours, c.ours, static_cast<unsigned long long>(raw));
        std::snprintf(theirs, sizeof theirs, c.glibc, static_cast<unsigned long long>(raw));
      } else if (c.bits == 32) {
        auto word = static_cast<uint32_t>(raw);
        if (c.isSigned && word == 0x80000000u) continue;
        FormatStringN(ours, sizeof ours, c.ours, word);
        std::snprintf(theirs, sizeof theirs, c.glibc, word);
      } else {
        // Only -32767..32767 keep their 32-bit meaning without a size prefix.
        auto value = static_cast<int32_t>(static_cast<int64_t>(raw % 65535) - 32767);
        FormatStringN(ours, sizeof ours, c.ours, value);
        std::snprintf(theirs, sizeof theirs, c.glibc, value);
      }
      // Stops the whole test at the first mismatch. In 16-bit rows the printed number is not raw
      // but raw % 65535 - 32767, so a raw of 5 stands for -32762.
      ASSERT_STREQ(ours, theirs) << c.ours << " with raw value " << raw;
    }
  }
  // The lengths lie on both sides of the width 9: the empty text becomes nine blanks, and the 13
  // characters of "a longer text" must come out whole.
  for (const char* text : {"", "a", "hello", "a longer text"}) {
    for (const auto& [ours, glibc] : {std::pair{"%s", "%s"}, {"%9s", "%9s"}, {"%-9s|", "%-9s|"}}) {
      char a[64];
      char b[64];
      FormatStringN(a, sizeof a, ours, text);
      std::snprintf(b, sizeof b, glibc, text);
      EXPECT_STREQ(a, b) << ours << " of \"" << text << "\"";
    }
  }
}

}  // namespace
