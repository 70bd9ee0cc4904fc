// Only blocks handed over may be taken back, each once.
#include "agent/portal/outstanding_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Registers and takes back plain addresses: taking removes the registration and reports whether it
// was there, so a second take fails until the address is registered again, and both calls refuse
// null.
TEST(OutstandingBlocksTest, ABlockIsTakenOnceAndOnlyWhenRegistered) {
  int block = 0, other = 0;
  EXPECT_FALSE(kvl::TakeOutstandingBlock(&block));
  EXPECT_TRUE(kvl::RegisterOutstandingBlock(&block));
  EXPECT_FALSE(kvl::RegisterOutstandingBlock(&block));
  EXPECT_FALSE(kvl::TakeOutstandingBlock(&other));
  EXPECT_FALSE(kvl::TakeOutstandingBlock(nullptr));
  EXPECT_FALSE(kvl::RegisterOutstandingBlock(nullptr));
  EXPECT_TRUE(kvl::TakeOutstandingBlock(&block));
  EXPECT_FALSE(kvl::TakeOutstandingBlock(&block));
}

TEST(OutstandingBlocksTest, RacingTakersReleaseABlockExactlyOnce) {
  int block = 0;
  ASSERT_TRUE(kvl::RegisterOutstandingBlock(&block));
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  // Eight threads race for one registration and each true result adds 1, so a sum of 2 would mean
  // that two takers had found the same entry.
  for (int i = 0; i < 8; ++i)
    takers.emplace_back([&] { taken += kvl::TakeOutstandingBlock(&block) ? 1 : 0; });
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
