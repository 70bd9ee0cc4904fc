// The checks of texts from outside and the names of the agent's own files,
// under the default code page and under 932, where a backslash byte can be
// the second half of a character.
#include "entries_support.h"

#include "agent/runtime/probes.h"

namespace kvl::testing {
namespace {

struct NameCase {
  const char* text;
  bool folder;  // IsSafeFolderText
  bool name;    // IsSafeNameText
};

constexpr NameCase kCommonCases[] = {
    {"Office", true, true},
    {"Office\\Tools", true, false},
    {"Office/Tools", true, false},
    {"..\\..\\Windows\\x", false, false},
    {"a\\..\\..\\b", false, false},
    {"a\\..\\b", false, false},
    {"\\..\\x", false, false},
    {"..", false, false},
    {".", false, false},
    {".\\Office", false, false},
    {"Office\\.", false, false},
    {"Office/./Tools", false, false},
    {"...", true, true},
    {"a..b\\.c", true, false},
    {"", true, false},
    {"tab\tname", false, false},
    {"Report.v2", true, true},
};

TEST(NamesTest, FolderAndNameChecksUnderTheDefaultCodePage) {
  ce::testing::TempDevice device;
  for (const NameCase& c : kCommonCases) {
    EXPECT_EQ(IsSafeFolderText(c.text), c.folder) << c.text;
    EXPECT_EQ(IsSafeNameText(c.text), c.name) << c.text;
  }
}

TEST(NamesTest, UnderCodePage932ATrailBackslashStaysInsideItsCharacter) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  for (const NameCase& c : kCommonCases) {
    EXPECT_EQ(IsSafeFolderText(c.text), c.folder) << c.text;
    EXPECT_EQ(IsSafeNameText(c.text), c.name) << c.text;
  }
  // 0x95 0x5C is one character whose second byte is a backslash.
  EXPECT_TRUE(IsSafeNameText("\x95\x5C"));
  EXPECT_TRUE(IsSafeNameText("\x95\x5C.."));
  // A lead byte before a byte that is no trail byte stands alone: the '/'
  // after it is a separator and the climb is seen.
  EXPECT_FALSE(IsSafeFolderText("\x81/../../x"));
  EXPECT_FALSE(IsSafeNameText("\x81/x"));
}

TEST(NamesTest, TheAgentsOwnFileNames) {
  struct Case {
    const char* name;
    const char* suffix;  // MarkerSuffix, or null
    bool agents;
  };
  const Case cases[] = {
      {"Sales.qdagent", nullptr, true},      {"Sales.QDAGENT", nullptr, true},
      {"Sales.qdagent.txt", nullptr, false}, {"Sales.qdaapp1a2B", "1a2B", true},
      {"Sales.QDAAPPff", "ff", true},        {"Sales.qdaapp", nullptr, false},
      {"Sales.qdaappxyz", nullptr, false},   {"Sales.qdaapp12.txt", nullptr, false},
      {"a.qdaapp1.qdaapp2", "2", true},      {"Apps.lnk2", nullptr, true},
      {"notes.txt", nullptr, false},
  };
  for (const Case& c : cases) {
    const char* suffix = MarkerSuffix(c.name);
    if (c.suffix == nullptr) {
      EXPECT_EQ(suffix, nullptr) << c.name;
    } else {
      ASSERT_NE(suffix, nullptr) << c.name;
      EXPECT_STREQ(suffix, c.suffix) << c.name;
    }
    EXPECT_EQ(IsAgentFileName(c.name), c.agents) << c.name;
  }
}

}  // namespace
}  // namespace kvl::testing
