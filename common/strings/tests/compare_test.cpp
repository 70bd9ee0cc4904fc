// StrICmpMb and StrNICmpMb in a single-byte and a double-byte code page.
#include "common/strings/compare.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Runs one table of compare cases under a single-byte and a double-byte code page, then checks
// null against text separately. This constant in a row's `n` selects StrICmpMb; any other value
// goes to StrNICmpMb as its byte limit.
constexpr size_t kWhole = static_cast<size_t>(-1);  // StrICmpMb

// `expected` is the exact return value, not just its sign, so a change in folding shows up even
// where the order stays the same.
struct Case {
  const char* name;
  unsigned codePage;
  const char* a;
  const char* b;
  size_t n;
  int expected;
};

// The same bytes appear under both pages on purpose. In 1252, 0x83 stands alone and the following
// 'A' folds, giving 0; in 932 the two bytes form one character, and the exact compare gives 'A' -
// 'a' = -32. "abc" against "ABCd" ends at the NUL, giving 0 - 'd' = -100.
constexpr Case kCases[] = {
    {"letters differ only in case", 1252, "Launch", "LAUNCH", kWhole, 0},
    {"folded a minus folded b", 1252, "a", "B", kWhole, -1},
    {"folded B minus a", 1252, "B", "a", kWhole, 1},
    {"shorter string ends first", 1252, "abc", "ABCd", kWhole, -'d'},
    {"both null", 1252, nullptr, nullptr, kWhole, 0},
    {"punctuation is not folded", 1252, "[", "{", kWhole, '[' - '{'},
    {"accented capitals are not folded", 1252, "\xC9", "\xE9", kWhole, 0xC9 - 0xE9},
    {"single-byte page folds what follows 0x83", 1252,
     "\x83"
     "A",
     "\x83"
     "a",
     kWhole, 0},
    {"trail byte compared exactly", 932,
     "\x83"
     "A",
     "\x83"
     "a",
     kWhole, 'A' - 'a'},
    {"folding resumes after a double-byte character", 932,
     "\x83"
     "AX",
     "\x83"
     "Ax",
     kWhole, 0},
    {"half-width katakana is single-byte", 932,
     "\xB1"
     "A",
     "\xB1"
     "a",
     kWhole, 0},
    {"lead byte before the NUL", 932, "\x83", "\x83", kWhole, 0},
    {"n stops before the difference", 1252, "ABCx", "abcy", 3, 0},
    {"n reaches the difference", 1252, "ABCx", "abcy", 4, 'x' - 'y'},
    {"n of 0", 1252, "a", "b", 0, 0},
    {"n ends between lead and trail byte", 932,
     "\x83"
     "A",
     "\x83"
     "a",
     1, 0},
    {"trail bytes count towards n", 932,
     "\x83"
     "AB",
     "\x83"
     "Ab",
     2, 0},
    {"n beyond both strings", 1252, "abc", "ABC", 100, 0},
};

TEST(CompareTest, CasesInTheirCodePage) {
  for (unsigned codePage : {1252u, 932u}) {
    // The device lives for one pass of this loop, so each code page gets its own.
    ce::testing::TempDevice device([&](ce::device::Profile& p) { p.ansiCodePage = codePage; });
    for (const Case& c : kCases) {
      if (c.codePage != codePage) continue;
      int got = c.n == kWhole ? StrICmpMb(c.a, c.b) : StrNICmpMb(c.a, c.b, c.n);
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(CompareTest, NullAgainstTextIsUnequalBothWays) {
  ce::testing::TempDevice device;
  EXPECT_NE(StrICmpMb(nullptr, "a"), 0);
  EXPECT_NE(StrICmpMb("a", nullptr), 0);
  // A null string is not an empty one, even though neither holds a character.
  EXPECT_NE(StrICmpMb(nullptr, ""), 0);
}

}  // namespace
