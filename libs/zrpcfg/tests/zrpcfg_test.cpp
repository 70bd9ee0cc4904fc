// The record's port as the engine sets and reads it. The record is one per
// process, so the order of the steps below matters and they share one test.
#include "zrpcfg.h"

#include <gtest/gtest.h>

namespace {

TEST(ZrpcfgTest, PortKeepsLow16BitsAndReadsBackSigned) {
  // Nothing set yet: the record starts zeroed.
  EXPECT_EQ(ZRPGetBrPort(), 0);
  EXPECT_EQ(g_ZRPconfig.reserved, 0u);

  struct Case {
    const char* name;
    int32_t set;
    int32_t expected;
  };
  constexpr Case kCases[] = {
      {"plain port", 443, 443},
      {"wraps modulo 65536", 70000, 4464},
      {"above 32767 reads negative", 40000, -25536},
      {"largest positive", 32767, 32767},
      {"32768 is the smallest negative", 32768, -32768},
      {"negative argument keeps low bits", -1, -1},
      {"high bits only reads 0", 0x10000, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ZRPSetBrPort(c.set), 0) << c.name;
    EXPECT_EQ(ZRPGetBrPort(), c.expected) << c.name;
    EXPECT_EQ(g_ZRPconfig.BrPort, static_cast<int16_t>(c.expected)) << c.name;
    EXPECT_EQ(g_ZRPconfig.reserved, 0u) << c.name;
  }
}

}  // namespace
