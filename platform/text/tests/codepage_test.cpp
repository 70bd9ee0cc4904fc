// Code page conversions: 1252 by our own table, 932 against the host's
// iconv, UTF-8, count mode, short buffers and bad input.
#include <ce/testing/device.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

namespace ce {
namespace {

// The code page that CP_ACP stands for comes from the device profile, so the fixture holds a
// TempDevice for the length of a test. gtest builds the fixture anew for every test.
class CodePageTest : public ::testing::Test {
 protected:
  testing::TempDevice device_;
};

// A device whose ANSI code page is 932.
class CodePage932Test : public ::testing::Test {
 protected:
  testing::TempDevice device_{[](device::Profile& p) { p.ansiCodePage = 932; }};
};

// Makes the usual two calls, size query then conversion, and expects the same count from both. A
// failure comes back as text, such as <error 1113>, so that a test comparing strings shows the
// error code in its message. Empty input also ends there, since length 0 is refused.
std::u16string toWide(UINT page, DWORD flags, std::string_view bytes) {
  int n =
      MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n == 0) return u"<error " + widen(std::to_string(GetLastError())) + u">";
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(n, MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()),
                                   out.data(), n));
  return out;
}

std::string toBytes(UINT page, std::u16string_view text, const char* fallback = nullptr,
                    BOOL* used = nullptr) {
  int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              fallback, used);
  if (n == 0) return "<error " + std::to_string(GetLastError()) + ">";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(n, WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                   n, fallback, used));
  return out;
}

// The host's iconv decoding of bytes to UTF-16, or nothing when it refuses.
std::optional<std::u16string> iconvDecode(const char* from, std::string_view bytes) {
  // Naming the byte order keeps iconv from putting a byte order mark in front of the result, which
  // would look like an extra character.
  iconv_t cd = iconv_open("UTF-16LE", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char out[16];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out;
  size_t outLeft = sizeof out;
  size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv returns -1 both for bytes it cannot decode and for a sequence cut short; a lone lead
  // byte is of the second kind.
  if (rc == static_cast<size_t>(-1) || inLeft) return std::nullopt;
  std::u16string result;
  // Puts each unit together from its low and high byte, so the host's byte order does not matter:
  // AC 20 becomes 0x20AC. Without the unsigned char casts a negative char would set the high bits.
  for (char* p = out; p + 1 < o; p += 2)
    result += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
  return result;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

TEST_F(CodePageTest, EveryByteOf1252RoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::u16string wide = toWide(1252, MB_ERR_INVALID_CHARS, all);
  ASSERT_EQ(wide.size(), 256u);
  // Starts as TRUE so that the check below passes only if the conversion writes FALSE.
  BOOL used = TRUE;
  EXPECT_EQ(toBytes(1252, wide, nullptr, &used), all);
  EXPECT_FALSE(used);
  EXPECT_EQ(toWide(CP_ACP, 0, all), wide) << "CP_ACP is 1252 by default";
}

TEST_F(CodePageTest, Table1252AgreesWithIconvOnDefinedBytes) {
  int defined = 0;
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    std::u16string ours = toWide(1252, 0, byte);
    ASSERT_EQ(ours.size(), 1u) << "byte " << b;
    auto reference = iconvDecode("CP1252", byte);
    if (reference) {
      ++defined;
      EXPECT_EQ(ours, *reference) << "byte " << b;
    } else {
      // Bytes 1252 leaves undefined map to the C1 control of the same value.
      EXPECT_EQ(ours[0], static_cast<char16_t>(b)) << "byte " << b;
    }
  }
  // At most 256 - 251 = 5 bytes may lack a definition in iconv. An iconv that defines those as
  // well only raises the count, which is why this is a lower bound.
  EXPECT_GE(defined, 251);
}

TEST_F(CodePageTest, CharactersOutside1252UseTheDefaultCharacter) {
  struct Case {
    const char* name;
    std::u16string_view text;
    const char* fallback;
    std::string_view expected;
    bool usedDefault;
  };
  // The literal with the lone high surrogate is split in two because "\xD800b" would be read as
  // one longer hex escape. The last two rows show that a lone surrogate and a complete pair each
  // cost one default character.
  const Case kCases[] = {
      {"all mapped", u"A\u20AC\u00FF", nullptr, "A\x80\xFF", false},
      {"snowman", u"A\u2603B", nullptr, "A?B", true},
      {"own default", u"\u2603", "*", "*", true},
      {"lone high surrogate",
       u"a\xD800"
       "b",
       nullptr, "a?b", true},
      {"lone low surrogate", u"\xDC00", nullptr, "?", true},
      {"pair is one character", u"\xD83D\xDE00", nullptr, "?", true},
  };
  for (const Case& c : kCases) {
    // -1 is neither TRUE nor FALSE, so a flag left unwritten fails the comparison.
    BOOL used = -1;
    EXPECT_EQ(toBytes(1252, c.text, c.fallback, &used), c.expected) << c.name;
    EXPECT_EQ(used, c.usedDefault ? TRUE : FALSE) << c.name;
  }
}

TEST_F(CodePage932Test, DecodingAgreesWithIconvOnAllSinglesAndPairs) {
  ASSERT_EQ(GetACP(), 932u);
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  // Lead bytes are 0x81 to 0x9F and 0xE0 to 0xFC, trail bytes 0x40 to 0xFC without 0x7F. That
  // makes 31 + 29 = 60 leads times 188 trails, 11,280 pairs, next to the 256 single bytes.
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      inputs.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  int agreed = 0;
  for (const std::string& in : inputs) {
    auto reference = iconvDecode("CP932", in);
    char16_t out[4] = {};
    SetLastError(0);
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, in.data(),
                                static_cast<int>(in.size()), out, 4);
    if (reference && reference->size() == 1) {
      ASSERT_EQ(n, 1) << hex(in);
      ASSERT_EQ(out[0], (*reference)[0]) << hex(in);
      // What decodes encodes back to a sequence that decodes the same way.
      std::string back = toBytes(CP_ACP, std::u16string_view(out, 1));
      // Compared by decoding again and not by bytes, because some 932 characters have two byte
      // forms and the encoder can give only one of them.
      ASSERT_EQ(toWide(CP_ACP, MB_ERR_INVALID_CHARS, back), std::u16string(out, 1)) << hex(in);
      ++agreed;
    } else if (in.size() == 1 && IsDBCSLeadByte(static_cast<BYTE>(in[0]))) {
      ASSERT_EQ(n, 0) << "a lone lead byte " << hex(in);
    } else {
      ASSERT_EQ(n, 0) << hex(in);
      ASSERT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << hex(in);
    }
  }
  EXPECT_GT(agreed, 7000);
}

TEST_F(CodePage932Test, EncodingAgreesWithIconv) {
  iconv_t cd = iconv_open("CP932", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int encoded = 0;
  for (unsigned u = 1; u < 0x10000; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    char16_t unit = static_cast<char16_t>(u);
    char ours[4];
    BOOL used = FALSE;
    int n = WideCharToMultiByte(932, 0, &unit, 1, ours, 4, nullptr, &used);
    ASSERT_GT(n, 0) << u;
    // Written low byte first to match the "UTF-16LE" given to iconv_open: U+65E5 becomes E5 65.
    char in[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    char ref[8];
    char* ip = in;
    size_t inLeft = 2;
    char* op = ref;
    size_t outLeft = sizeof ref;
    // The call with null pointers returns the descriptor to its initial state, so that a character
    // iconv refused does not affect the next one; cd is reused for the whole loop.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    bool refOk = iconv(cd, &ip, &inLeft, &op, &outLeft) != static_cast<size_t>(-1);
    std::string reference(ref, op);
    // The flag decides, not the output: U+003F encodes to "?" in the normal way and leaves used
    // clear, so a real question mark is compared with iconv while a default character is not.
    if (used) {
      ASSERT_EQ(std::string(ours, static_cast<size_t>(n)), "?") << u;
      // Only a character iconv cannot encode, or encodes to a look-alike that
      // reads back as another character, falls back.
      if (refOk) {
        ASSERT_NE(iconvDecode("CP932", reference), std::u16string(1, unit)) << u;
      }
    } else {
      ASSERT_TRUE(refOk) << u;
      ASSERT_EQ(std::string(ours, static_cast<size_t>(n)), reference) << u;
      ++encoded;
    }
  }
  iconv_close(cd);
  EXPECT_GT(encoded, 7000);
}

TEST_F(CodePage932Test, InvalidSequencesFailOrBecomeTheReplacement) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::u16string_view tolerated;  // without MB_ERR_INVALID_CHARS
  };
  // The rows turn on how many bytes one replacement covers. "\x85\x40" is a lead with a valid
  // trail, so both bytes go and 'z' remains; in "\x82 x" the space is no trail byte and is kept.
  // The row with a NUL gives its length, as the view would otherwise end at the NUL.
  const Case kCases[] = {
      {"lone lead at the end", "a\x82", u"a\u30FB"},
      {"lead before a non-trail byte", "\x82 x", u"\u30FB x"},
      {"lead before NUL", std::string_view("\x82\0b", 3), std::u16string_view(u"\u30FB\0b", 3)},
      {"undefined pair", "\x85\x40z", u"\u30FBz"},
      {"undefined single byte 0x80", "\x80", u"\u30FB"},
      {"undefined single byte 0xA0", "\xA0", u"\u30FB"},
      {"undefined single byte 0xFD", "q\xFD", u"q\u30FB"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(toWide(CP_ACP, 0, c.bytes), c.tolerated) << c.name;
    char16_t out[8];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), out, 8),
              0)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
    SetLastError(0);
    // Count mode must fail too: a size returned here would promise a conversion that then fails.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0)
        << c.name << " (count mode)";
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
  }
}

// The default "\x81\x45" starts with a lead byte, so WideCharToMultiByte takes two bytes of it.
// One mapped character and one default then make 2 + 2 = 4 bytes.
TEST_F(CodePage932Test, DoubleByteDefaultCharacter) {
  BOOL used = FALSE;
  // U+2603 is not in 932; the default given is the double-byte middle dot.
  EXPECT_EQ(toBytes(CP_ACP, u"\u65E5\u2603", "\x81\x45", &used), "\x93\xFA\x81\x45");
  EXPECT_TRUE(used);
}

TEST_F(CodePage932Test, LeadBytesFollowTheAnsiCodePage) {
  struct Case {
    BYTE byte;
    bool lead;
  };
  // The values sit at the edges of the ranges: 0x81 and 0x9F, then 0xE0 and 0xFC, are the first
  // and last lead bytes, and the value just outside each edge is tested as well.
  constexpr Case kCases[] = {{0x41, false}, {0x80, false}, {0x81, true}, {0x9F, true},
                             {0xA0, false}, {0xDF, false}, {0xE0, true}, {0xFC, true},
                             {0xFD, false}, {0xFF, false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(IsDBCSLeadByte(c.byte), c.lead ? TRUE : FALSE) << int(c.byte);
    EXPECT_EQ(IsDBCSLeadByteEx(932, c.byte), c.lead ? TRUE : FALSE) << int(c.byte);
    EXPECT_FALSE(IsDBCSLeadByteEx(1252, c.byte)) << int(c.byte);
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, c.byte)) << int(c.byte);
  }
}

TEST_F(CodePageTest, AnsiCodePageIs1252UnlessThe932IsChosen) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_FALSE(IsDBCSLeadByte(0x82));
  SetLastError(0);
  EXPECT_FALSE(IsDBCSLeadByteEx(437, 0x82));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Needs a profile that neither fixture sets up, so it makes its own device. GetACP returns 932
// only for exactly 932, and CP_UTF8 therefore ends up as 1252.
TEST(AnsiCodePage, Utf8IsNeverTheAnsiCodePage) {
  testing::TempDevice device([](device::Profile& p) { p.ansiCodePage = CP_UTF8; });
  EXPECT_EQ(GetACP(), 1252u);
}

TEST_F(CodePageTest, Utf8MalformedInput) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::u16string_view tolerated;
  };
  // The number of U+FFFD follows from how far a sequence is valid. After E0 the byte 80 cannot
  // follow, so E0, 80 and 80 are each replaced: three marks. E3 81 is a good beginning that merely
  // stops, so the two bytes share one mark, and an 'x' after them is kept.
  const Case kCases[] = {
      {"overlong two bytes", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated", "\xE3\x81", u"\uFFFD"},
      {"truncated before ASCII", "\xE3\x81x", u"\uFFFDx"},
      {"lone continuation",
       "a\x80"
       "b",
       u"a\uFFFDb"},
      {"byte FF", "\xFF", u"\uFFFD"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(toWide(CP_UTF8, 0, c.bytes), c.tolerated) << c.name;
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
  }
}

TEST_F(CodePageTest, Utf8RoundTripsEveryPlane) {
  // Covers each UTF-8 length: 1 + 2 + 3 + 3 + 4 + 4 = 17 bytes. U+FFFD is a valid character that
  // strict decoding must accept, although it is also the replacement; DBFF DFFF is U+10FFFF, the
  // highest code point.
  const std::u16string text = u"a\u00E9\u20AC\uFFFD\xD83D\xDE00\xDBFF\xDFFF";
  std::string utf8 = toBytes(CP_UTF8, text);
  EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(toWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8), text);
  // A lone surrogate becomes U+FFFD, or fails when asked to.
  const char16_t lone[] = u"x\xD800";
  EXPECT_EQ(toBytes(CP_UTF8, std::u16string_view(lone, 2)), "x\xEF\xBF\xBD");
  char out[8];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, out, 8, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Count mode, exact buffers and one unit short, both directions.
TEST(CodePageSizes, CountModeAndShortBuffers) {
  testing::TempDevice device([](device::Profile& p) { p.ansiCodePage = 932; });
  struct Case {
    const char* name;
    UINT page;
    std::string_view bytes;  // as passed; "-1" cases take the terminator
    bool terminated;
    int units;  // UTF-16 units, terminator included when terminated
  };
  // Units are counted after decoding: four bytes of 932 make 2 units, F0 9F 98 80 makes a
  // surrogate pair, also 2, and a terminated row adds one for the NUL. No row has fewer than 2
  // units or 3 bytes, so the sizes below that are one short stay above 0, which would mean count
  // mode.
  const Case kCases[] = {
      {"1252 plain", 1252, "abc", false, 3},
      {"1252 terminated", 1252, "abc", true, 4},
      {"932 double-byte", 932, "\x93\xFA\x96\x7B", false, 2},
      {"932 terminated", 932,
       "\x93\xFA"
       "a",
       true, 3},
      {"UTF-8 supplementary", CP_UTF8, "\xF0\x9F\x98\x80", false, 2},
      {"UTF-8 terminated", CP_UTF8, "\xC3\xA9", true, 2},
  };
  for (const Case& c : kCases) {
    int inLength = c.terminated ? -1 : static_cast<int>(c.bytes.size());
    std::string source(c.bytes);  // NUL-terminated copy
    EXPECT_EQ(MultiByteToWideChar(c.page, 0, source.c_str(), inLength, nullptr, 0), c.units)
        << c.name;
    // One unit more than the size passed, to act as a guard: the '#' there must survive.
    std::vector<char16_t> wide(static_cast<size_t>(c.units) + 1, u'#');
    EXPECT_EQ(MultiByteToWideChar(c.page, 0, source.c_str(), inLength, wide.data(), c.units),
              c.units)
        << c.name;
    EXPECT_EQ(wide[static_cast<size_t>(c.units)], u'#') << c.name << ": wrote past the size given";
    if (c.terminated) {
      EXPECT_EQ(wide[static_cast<size_t>(c.units) - 1], u'\0') << c.name;
    }
    SetLastError(0);
    // The failed call writes only units equal to those already in wide, so the way back below
    // still reads the full text.
    EXPECT_EQ(MultiByteToWideChar(c.page, 0, source.c_str(), inLength, wide.data(), c.units - 1), 0)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.name;

    // And back: the bytes needed are the input's bytes.
    int bytes = static_cast<int>(c.bytes.size()) + (c.terminated ? 1 : 0);
    int wideLength = c.terminated ? -1 : c.units;
    EXPECT_EQ(WideCharToMultiByte(c.page, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr),
              bytes)
        << c.name;
    std::vector<char> narrow(static_cast<size_t>(bytes) + 1, '#');
    EXPECT_EQ(WideCharToMultiByte(c.page, 0, wide.data(), wideLength, narrow.data(), bytes, nullptr,
                                  nullptr),
              bytes)
        << c.name;
    EXPECT_EQ(std::string(narrow.data(), c.bytes.size()), std::string(c.bytes)) << c.name;
    EXPECT_EQ(narrow[static_cast<size_t>(bytes)], '#') << c.name << ": wrote past the size given";
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.page, 0, wide.data(), wideLength, narrow.data(), bytes - 1,
                                  nullptr, nullptr),
              0)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.name;
  }
}

TEST_F(CodePageTest, BadArgumentsAreRefused) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to function pointers, so each row can carry a complete call
    // with its own arguments and local buffers.
    int (*call)();
    DWORD error;
  };
  // Each row breaks one rule and keeps the other arguments valid, so that the expected error can
  // be laid to that rule.
  const Case kCases[] = {
      {"null source",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(1252, 0, nullptr, 3, w, 8);
       },
       ERROR_INVALID_PARAMETER},
      {"zero length",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(1252, 0, "abc", 0, w, 8);
       },
       ERROR_INVALID_PARAMETER},
      {"length -2",
       [] {
         char16_t w[8];
         // Of the negative lengths only -1 has a meaning, so -2 must not be taken as a huge size.
         return MultiByteToWideChar(1252, 0, "abc", -2, w, 8);
       },
       ERROR_INVALID_PARAMETER},
      {"null output with a size", [] { return MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 8); },
       ERROR_INVALID_PARAMETER},
      {"negative output size",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(1252, 0, "abc", 3, w, -1);
       },
       ERROR_INVALID_PARAMETER},
      {"overlapping buffers",
       [] {
         char16_t w[8] = {u'a', u'b'};
         // The 4 source bytes start where the 16-byte output does, so the conversion would
         // overwrite its own input.
         return MultiByteToWideChar(1252, 0, reinterpret_cast<const char*>(w), 4, w, 8);
       },
       ERROR_INVALID_PARAMETER},
      {"unknown code page",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(437, 0, "abc", 3, w, 8);
       },
       ERROR_INVALID_PARAMETER},
      {"unknown flag",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(1252, 0x4, "abc", 3, w, 8);
       },
       ERROR_INVALID_FLAGS},
      {"UTF-8 takes no precomposed flag",
       [] {
         char16_t w[8];
         return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 8);
       },
       ERROR_INVALID_FLAGS},
      {"wide null source",
       [] {
         char n[8];
         return WideCharToMultiByte(1252, 0, nullptr, 3, n, 8, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"wide zero length",
       [] {
         char n[8];
         return WideCharToMultiByte(1252, 0, u"abc", 0, n, 8, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"wide null output with a size",
       [] { return WideCharToMultiByte(1252, 0, u"abc", 3, nullptr, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with a default character",
       [] {
         char n[8];
         return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 8, "?", nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with a used-default flag",
       [] {
         char n[8];
         BOOL used;
         return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 8, nullptr, &used);
       },
       ERROR_INVALID_PARAMETER},
      {"invalid-characters flag off UTF-8",
       [] {
         char n[8];
         return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"abc", 3, n, 8, nullptr, nullptr);
       },
       ERROR_INVALID_FLAGS},
  };
  for (const Case& c : kCases) {
    // Cleared for each row, or the error left by the row before could satisfy the check.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ce
