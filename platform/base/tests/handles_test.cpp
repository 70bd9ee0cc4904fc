/*
 * Checks the handle table from registration through lookup to closing, and the last error kept per
 * thread. The registered object reports its closing through a counter that the test owns, so the
 * count can still be read after the object is gone. Refusals are checked by both the return value
 * and the last error.
 */
#include <ce/host/object.h>

#include <gtest/gtest.h>

#include <thread>

namespace ce {
namespace {

struct Probe : Object {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  ObjectKind kind() const override { return ObjectKind::Other; }
  void onHandleClosed() override { ++*closed; }
};

TEST(HandleTest, LookupByKindAndClose) {
  int closed = 0;
  HANDLE h = registerHandle(std::make_shared<Probe>(&closed));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_NE(lookupHandle(h, ObjectKind::Other), nullptr);
  EXPECT_EQ(lookupHandle(h, ObjectKind::File), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closed, 1);
  // The first close erased the entry, so this one fails at the table.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(HandleTest, MadeUpValuesAreRefused) {
  const HANDLE bogus[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(1),
                          reinterpret_cast<HANDLE>(0x12345)};
  for (HANDLE h : bogus) {
    // Cleared each round so an earlier failure's code cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << h;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
  }
}

TEST(HandleTest, PseudoHandlesCloseAsNoOps) {
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(intptr_t{-2})));
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(intptr_t{-3})));
}

TEST(HandleTest, ObjectOutlivesHandleWhileReferenced) {
  int closed = 0;
  HANDLE h = registerHandle(std::make_shared<Probe>(&closed));
  auto held = lookupHandle(h);
  ASSERT_TRUE(CloseHandle(h));
  // The table's reference is gone, leaving only this one.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(LastErrorTest, IsPerThread) {
  SetLastError(42);
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  // Starting from 1, a zero proves the thread stored its own value.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 42u);
}

}  // namespace
}  // namespace ce
