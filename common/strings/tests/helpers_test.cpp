// StrDup, StrRChrMb and DebugPrint.
#include "common/strings/helpers.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks a string copy that the caller releases with free, a debug print that must write nothing,
// and a search for the last occurrence of a character in multibyte text. The search depends on the
// device's ANSI code page, so its tests create a temporary device first and keep it alive during
// the calls.
TEST(HelpersTest, StrDupCopiesIntoItsOwnBlock) {
  const char text[] = "copy me";
  char* copy = StrDup(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  std::free(copy);
  EXPECT_EQ(StrDup(nullptr), nullptr);
}

TEST(HelpersTest, DebugPrintIsSilent) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(DebugPrint("%s %ld", "x", 5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The offset counts bytes from the start of text, and codePage selects the device under which the
// row runs.
struct RChrCase {
  const char* name;
  unsigned codePage;
  const char* text;
  char character;
  long offset;  // -1: not found
};

// 0x95 0x5C is one double-byte character in code page 932 whose trail byte
// is the backslash.
constexpr RChrCase kRChrCases[] = {
    {"last separator of a path", 1252, "\\Windows\\Start Menu\\app.lnk", '\\', 19},
    {"first character", 1252, "xabc", 'x', 0},
    {"absent", 1252, "abc", 'z', -1},
    {"the terminating NUL", 1252, "abc", '\0', 3},
    {"case matters", 1252, "abc", 'A', -1},
    {"high single byte", 1252, "caf\xE9!", '\xE9', 3},
    {"trail byte is not the character", 932,
     "a\x95\x5C"
     "b",
     '\\', -1},
    {"separator after a double-byte character", 932, "\x95\x5C\\x\x95\x5C", '\\', 2},
    {"offset counts double-byte characters as two bytes", 932, "\x83\x41\x83\x41z", 'z', 4},
    {"a lone lead byte is no character", 932, "abc", '\x83', -1},
    {"undecodable bytes count one each", 932, "\x80\x80\x80\x80\\", '\\', 4},
    {"a lead byte before a byte that is no trail", 932, "\x82/x/", '/', 3},
    {"a lead byte taken alone before the character", 932, "a\x82/", '/', 2},
    {"a lead byte at the end", 932, "ab\x82", 'b', 1},
    {"an undefined pair counts two bytes", 932, "\x85\x40x", 'x', 2},
    {"a lead byte is never matched on its own", 932, "a\x82/", '\x82', -1},
};

TEST(HelpersTest, StrRChrMbFindsTheLastWholeCharacter) {
  // A row with a code page missing from this list would be skipped without any failure.
  for (unsigned codePage : {1252u, 932u}) {
    ce::testing::TempDevice device([&](ce::device::Profile& p) { p.ansiCodePage = codePage; });
    for (const RChrCase& c : kRChrCases) {
      if (c.codePage != codePage) continue;
      // In 95 5C 5C 78 95 5C under 932, a bytewise search would stop at offset 5, inside the last
      // pair. The whole-character answer is 2.
      char* found = StrRChrMb(c.text, c.character);
      long offset = found ? found - c.text : -1;
      EXPECT_EQ(offset, c.offset) << c.name;
    }
  }
}

// The limit is on length: 254 characters are searched and the match at index 253 is found, while
// 255 give null although the separator is there.
TEST(HelpersTest, StrRChrMbRefusesTextsOf255Characters) {
  ce::testing::TempDevice device;
  std::string fits(254, 'a');
  fits.back() = '\\';
  EXPECT_EQ(StrRChrMb(fits.c_str(), '\\'), fits.c_str() + 253);
  std::string tooLong(255, 'a');
  tooLong.back() = '\\';
  EXPECT_EQ(StrRChrMb(tooLong.c_str(), '\\'), nullptr);
}

}  // namespace
