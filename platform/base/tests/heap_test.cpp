/*
 * Checks allocation, resizing and release in the process heap and the local heap. Blocks are
 * filled, resized and compared to show which bytes survive. When the address sanitizer is on,
 * death tests also release blocks through the wrong family.
 */
#include <ce/heap.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ce {
namespace {

TEST(HeapTest, ZeroedAllocationAndSize) {
  auto* p = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, p), 64u);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

TEST(HeapTest, ReallocKeepsContentAndZeroesGrowth) {
  auto* p = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 4));
  std::memcpy(p, "abcd", 4);
  auto* q = static_cast<char*>(HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, p, 8));
  ASSERT_NE(q, nullptr);
  // The four old bytes are copied, and only bytes 4 to 7 are zeroed.
  EXPECT_EQ(std::memcmp(q, "abcd\0\0\0\0", 8), 0);
  HeapFree(GetProcessHeap(), 0, q);
}

TEST(HeapTest, FailedReallocLeavesBlock) {
  auto* p = static_cast<char*>(LocalAlloc(LPTR, 4));
  std::memcpy(p, "wxyz", 4);
  // 2^62 exceeds the 2^40 cap, so nothing is allocated and p still has to be freed.
  EXPECT_EQ(LocalReAlloc(p, size_t{1} << 62, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::memcmp(p, "wxyz", 4), 0);
  EXPECT_EQ(LocalFree(p), nullptr);
}

TEST(HeapTest, OnlyTheProcessHeapIsAHeap) {
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x99), 0, 4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace ce

#if defined(__SANITIZE_ADDRESS__)
namespace ce {
namespace {

// Memory freed through the wrong heap family corrupts the device's heap; here
// the sanitizer must catch it.
TEST(HeapDeathTest, WrongFamilyFreeIsCaught) {
  EXPECT_DEATH(LocalFree(HeapAlloc(GetProcessHeap(), 0, 16)), "alloc-dealloc-mismatch");
  EXPECT_DEATH(HeapFree(GetProcessHeap(), 0, LocalAlloc(LPTR, 16)), "alloc-dealloc-mismatch");
  // The block begins 16 bytes past its allocation, after the header, so free() gets an address
  // that no allocation returned.
  EXPECT_DEATH(std::free(LocalAlloc(LPTR, 16)), "");
}

}  // namespace
}  // namespace ce
#endif
