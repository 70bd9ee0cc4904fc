// StrDup and DebugPrint.
#include "common/strings/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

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

}  // namespace
