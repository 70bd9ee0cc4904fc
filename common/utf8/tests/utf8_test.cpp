// UTF-8 converters: known encodings, bounded replacing decoding checked against
// Python's codec, strict mode, and the encoder's sizing and skipping.
#include "common/utf8/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Decodes in two passes: the call without a buffer gives the size, and the second call must fill
// exactly that many units. A sizing pass that disagrees with the writing pass therefore fails in
// every test that uses this helper.
std::u16string decode(const std::string& bytes) {
  const int n = Utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  const int written = Utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  EXPECT_EQ(written, n);
  return out;
}

// The same two passes in the other direction. The capacity equals the size needed, so the encoder
// has no reason to skip a character here.
std::string encode(const std::u16string& text) {
  const int n = Utf16ToUtf8(text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(Utf16ToUtf8(text.data(), static_cast<int>(text.size()), out.data(), n), n);
  return out;
}

// Both texts are read up to their NUL, so a row cannot hold an embedded one.
struct KnownCase {
  const char* name;
  const char* utf8;
  const char16_t* utf16;
};

// The RFC 3629 examples, the Japanese word for Japanese, and a few more.
constexpr KnownCase kKnown[] = {
    {"rfc-a-not-identical-alpha", "\x41\xE2\x89\xA2\xCE\x91\x2E", u"A\u2262\u0391."},
    {"rfc-korean", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", u"\uD55C\uAD6D\uC5B4"},
    {"rfc-japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
    {"rfc-bom-and-u233b4", "\xEF\xBB\xBF\xF0\xA3\x8E\xB4", u"\uFEFF\U000233B4"},
    {"e-acute", "\xC3\xA9", u"\u00E9"},
    {"euro", "\xE2\x82\xAC", u"\u20AC"},
    {"emoji-pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"highest-scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"ascii", "plain text", u"plain text"},
};

// Each row is checked in both directions. For U+233B4 the decoder subtracts 0x10000 to get
// 0x133B4, which splits into the pair D84C DFB4, and the encoder must join that pair into the same
// four bytes again.
TEST(Utf8Test, KnownEncodingsRoundTrip) {
  for (const KnownCase& c : kKnown) {
    EXPECT_EQ(decode(c.utf8), std::u16string(c.utf16)) << c.name;
    EXPECT_EQ(encode(c.utf16), std::string(c.utf8)) << c.name;
  }
}

TEST(Utf8Test, JapaneseWordFromNulTerminatedText) {
  const char* text = "日本語";
  // One entry more than the three units written: the converter adds no terminator, so the zeroed
  // fourth entry is what ends the string compared below.
  char16_t out[4] = {};
  EXPECT_EQ(Utf8ToUtf16(text, -1, nullptr, 0), 3);
  EXPECT_EQ(Utf8ToUtf16(text, -1, out, 3), 3);
  EXPECT_EQ(std::u16string(out), u"日本語");
}

// The length is the number of bytes consumed, not of units written, so an ill-formed row shows
// where decoding would resume.
struct CharCase {
  const char* name;
  const char* bytes;
  char16_t unit;
  size_t length;
};

// One unit only: a character beyond the BMP cannot be held and gives U+FFFD,
// never its low 16 bits (U+1002F must not become '/').
constexpr CharCase kChars[] = {
    {"ascii", "A", u'A', 1},
    {"two-byte", "\xC3\xA9", 0x00E9, 2},
    {"three-byte", "\xE2\x82\xAC", 0x20AC, 3},
    {"beyond-bmp", "\xF0\x90\x80\xAF", 0xFFFD, 4},
    {"lone-continuation", "\x80", 0xFFFD, 1},
    {"truncated-at-nul", "\xE2\x82", 0xFFFD, 2},
    {"overlong-slash", "\xC0\xAF", 0xFFFD, 1},
    {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
    {"fe-lead", "\xFE\x80", 0xFFFD, 1},
    {"nul", "", 0, 1},
};

// The ill-formed rows pin down how much one U+FFFD covers. E2 82 before the NUL is a valid start
// and counts as 2 bytes, while in ED A0 80 the second byte is already out of range, so only the
// lead is consumed. The NUL row expects length 1, so a caller walking through text has to test for
// the NUL itself.
TEST(Utf8Test, CharToUtf16GivesOneUnitAndTheSequenceLength) {
  for (const CharCase& c : kChars) {
    // No row expects 0x1234, so a call that leaves the unit unwritten is noticed.
    char16_t unit = 0x1234;
    EXPECT_EQ(Utf8CharToUtf16(&unit, c.bytes), c.length) << c.name;
    EXPECT_EQ(unit, c.unit) << c.name;
    EXPECT_EQ(Utf8CharToUtf16(nullptr, c.bytes), c.length) << c.name;
  }
}

TEST(Utf8Test, DecoderNeverReadsPastTheGivenLength) {
  // Each truncated sequence sits at the very end of a heap block of its exact
  // size, so a read past it is caught by the address sanitizer.
  const std::string sequences[] = {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF0", "\xED"};
  // Every entry is a correct beginning cut short, so the whole block is one ill-formed subpart: F0
  // 9F 98 gives a single U+FFFD of length 3, not three of them.
  for (const std::string& s : sequences) {
    std::vector<char> block(s.begin(), s.end());
    const int n = Utf8ToUtf16(block.data(), static_cast<int>(block.size()), nullptr, 0);
    EXPECT_EQ(n, 1) << s.size();
    char16_t out[2] = {};
    EXPECT_EQ(Utf8ToUtf16(block.data(), static_cast<int>(block.size()), out, 2), 1);
    EXPECT_EQ(out[0], kUtf8Replacement);
    char16_t unit = 0;
    // The blocks have no NUL, so this must be the overload that takes the number of available
    // bytes; the other one relies on a terminator.
    EXPECT_EQ(Utf8CharToUtf16(&unit, block.data(), block.size()), block.size());
  }
}

TEST(Utf8Test, ConversionStopsAtNulWithinLength) {
  const char text[] = "ab\0cd";
  // The length covers all five characters, but the NUL at index 2 ends the text first.
  EXPECT_EQ(Utf8ToUtf16(text, 5, nullptr, 0), 2);
}

TEST(Utf8Test, SurrogatePairThatDoesNotFitEndsTheConversion) {
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one.
  const char* text =
      "a\xF0\x9F\x98\x80"
      "b";
  char16_t out[3] = {u'x', u'x', u'x'};
  // After 'a' one unit is free and the pair needs two, so the conversion ends there. The 'b' would
  // fit but is not tried, unlike in Utf16ToUtf8, which skips and goes on.
  EXPECT_EQ(Utf8ToUtf16(text, -1, out, 2), 1);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], u'x');  // no half pair
  EXPECT_EQ(Utf8ToUtf16(text, -1, out, 3), 3);
}

// The result is either the number of UTF-16 units or kUtf8Invalid.
struct StrictCase {
  const char* name;
  const char* bytes;
  int result;
};

// The valid row counts six units for the letters and the space and two for the emoji, which makes
// 8. The overlong, surrogate and above-max rows fail at the lead byte or at the narrowed range of
// the second byte.
constexpr StrictCase kStrict[] = {
    {"valid", "h\xC3\xA9llo \xF0\x9F\x98\x80", 8}, {"empty", "", 0},
    {"lone-continuation", "ab\x80", kUtf8Invalid}, {"truncated", "ab\xE2\x82", kUtf8Invalid},
    {"overlong", "\xC1\xBF", kUtf8Invalid},        {"overlong-three", "\xE0\x80\xAF", kUtf8Invalid},
    {"surrogate", "\xED\xB0\x80", kUtf8Invalid},   {"above-max", "\xF4\x90\x80\x80", kUtf8Invalid},
    {"f5", "\xF5\x80\x80\x80", kUtf8Invalid},
};

TEST(Utf8Test, StrictModeReportsInvalidInput) {
  for (const StrictCase& c : kStrict) {
    EXPECT_EQ(Utf8ToUtf16Strict(c.bytes, -1, nullptr, 0), c.result) << c.name;
    // Sixteen units are more than any row needs, so the call with a buffer must return the same as
    // the sizing call.
    char16_t out[16] = {};
    EXPECT_EQ(Utf8ToUtf16Strict(c.bytes, -1, out, 16), c.result) << c.name;
  }
}

// When the capacity is too small the result is 0 and the expected bytes are empty, because nothing
// may be written.
struct EncodeCase {
  const char* name;
  char16_t unit;
  int capacity;
  int result;
  const char* bytes;
};

constexpr EncodeCase kEncode[] = {
    {"ascii", u'A', 1, 1, "A"},
    {"two-byte", 0x00E9, 2, 2, "\xC3\xA9"},
    {"euro", 0x20AC, 3, 3, "\xE2\x82\xAC"},
    {"euro-no-room", 0x20AC, 2, 0, ""},
    {"top-of-bmp", 0xFFFF, 3, 3, "\xEF\xBF\xBF"},
    {"lone-surrogate", 0xD83D, 3, 3, "\xEF\xBF\xBD"},
    {"edge-7ff", 0x07FF, 2, 2, "\xDF\xBF"},
    {"edge-800", 0x0800, 3, 3, "\xE0\xA0\x80"},
};

TEST(Utf8Test, CharToUtf8EncodesOneUnit) {
  for (const EncodeCase& c : kEncode) {
    // One unit needs at most three bytes, so the fourth stays zero and ends the string.
    char out[4] = {};
    EXPECT_EQ(Utf16CharToUtf8(c.unit, out, c.capacity), c.result) << c.name;
    EXPECT_EQ(std::string(out), std::string(c.bytes)) << c.name;
  }
  // Without a buffer the capacity is not looked at, so 0 still gives the size needed.
  EXPECT_EQ(Utf16CharToUtf8(0x20AC, nullptr, 0), 3);
}

TEST(Utf8Test, Utf16ToUtf8SkipsWhatDoesNotFitAndClearsTheBuffer) {
  const std::u16string text = u"a\u20ACb";
  char out[4] = {'x', 'x', 'x', 'x'};
  // The euro sign needs three bytes and only two are left after 'a': it is
  // skipped and 'b' still fits.
  EXPECT_EQ(Utf16ToUtf8(text.data(), -1, out, 3), 2);
  // The third byte is zero because the whole capacity is cleared before encoding, not because a
  // terminator is written.
  EXPECT_EQ(std::string(out, 3), std::string("ab\0", 3));
  EXPECT_EQ(out[3], 'x');
  // The sizing call counts the skipped euro sign as well: 1 + 3 + 1 = 5, against the 2 bytes
  // written above.
  EXPECT_EQ(Utf16ToUtf8(text.data(), -1, nullptr, 0), 5);
}

TEST(Utf8Test, LoneSurrogatesEncodeAsReplacement) {
  // A low surrogate with nothing before it and a high one at the very end, where there is no next
  // unit to look at.
  const std::u16string text = {0xDC00, u'a', 0xD800};
  EXPECT_EQ(encode(text),
            "\xEF\xBF\xBD"
            "a"
            "\xEF\xBF\xBD");
}

// Generated input: valid sequences of every length mixed with lone
// continuation bytes, overlong forms, surrogates, truncated sequences, bytes
// that never occur and code points above U+10FFFF.
std::vector<std::string> generatedInputs() {
  std::mt19937 random(20261217);
  // Neighbouring pieces can join into something else: a lone C3 followed by 80 is a well-formed
  // U+00C0. The expected result therefore has to come from decoding the whole input, not from the
  // pieces chosen.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\x80",
                                           "\xBF",
                                           "\xC0\x80",
                                           "\xC1\xBF",
                                           "\xE0\x80\x80",
                                           "\xE0\x9F\xBF",
                                           "\xF0\x80\x80\x80",
                                           "\xF0\x8F\xBF\xBF",
                                           "\xED\xA0\x80",
                                           "\xED\xBF\xBF",
                                           "\xF4\x90\x80\x80",
                                           "\xF5\x80\x80\x80",
                                           "\xF8\x88\x80\x80\x80",
                                           "\xFC\x84\x80\x80\x80\x80",
                                           "\xFE",
                                           "\xFF",
                                           "\xC3",
                                           "\xE2\x82",
                                           "\xF0\x9F\x98",
                                           "\xF0\x9F",
                                           "\xE2",
                                           "\xF1"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 600; ++i) {
    std::string s;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int j = 0; j < count; ++j) s += pieces[random() % pieces.size()];
    inputs.push_back(s);
  }
  for (int i = 0; i < 400; ++i) {  // raw random bytes, NUL excluded
    std::string s;
    const int count = 1 + static_cast<int>(random() % 12);
    // The values run from 1 to 255, since a NUL would end the conversion early.
    for (int j = 0; j < count; ++j) s += static_cast<char>(1 + random() % 255);
    inputs.push_back(s);
  }
  return inputs;
}

// The loop variable is unsigned so that a byte such as 0x80 prints as "80"; a sign-extended one
// would not fit in two digits.
std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// Four lowercase digits per unit with single spaces between them, so U+1F600 becomes "d83d de00".
// The oracle's lines are compared with this text as they stand, so both must keep the same form.
std::string unitsText(const std::u16string& units) {
  std::string out;
  char digits[6];
  for (char16_t u : units) {
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(u));
    if (!out.empty()) out += ' ';
    out += digits;
  }
  return out;
}

// Writes one line of hex per input to a temporary file, runs the Python script over it and
// compares its output line by line. The two sides are matched by position alone, so the script
// must print exactly one line per input, in the same order.
TEST(Utf8Test, AgreesWithPythonReplaceDecoder) {
  const std::vector<std::string> inputs = generatedInputs();
  char path[] = "/tmp/utf8-oracle-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string lines;
  // Hex keeps newline bytes inside an input from breaking it into several lines.
  for (const std::string& s : inputs) lines += hex(s) + "\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);

  const std::string command = std::string("python3 ") + UTF8_ORACLE_SCRIPT + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // A script that exits with an error stops the test here, before its partial output is compared.
  ASSERT_EQ(pclose(pipe), 0);
  unlink(path);

  size_t start = 0;
  for (const std::string& s : inputs) {
    const size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "oracle output ended early";
    const std::string expected = output.substr(start, end - start);
    start = end + 1;
    EXPECT_EQ(unitsText(decode(s)), expected) << "input " << hex(s);
    // Strict mode agrees on validity.
    const bool valid = expected.find("fffd") == std::string::npos;
    // Validity is read from the presence of U+FFFD in the expected text. A well-formed EF BF BD
    // would look invalid here although strict mode accepts it, so it must not be added to the
    // generator's pieces.
    EXPECT_EQ(Utf8ToUtf16Strict(s.data(), static_cast<int>(s.size()), nullptr, 0) != kUtf8Invalid,
              valid)
        << "input " << hex(s);
  }
}

}  // namespace
