// The stand-in engine's own bookkeeping, which every ZrpCore test relies on:
// buffer accounting, the pipe and its cut, and the controlled clock.
#include "standins/engine/engine.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

namespace {

using standin::Engine;
using standin::EngineSession;

class EngineStandinTest : public ::testing::Test {
 protected:
  // Sessions belong to the engine, which is reached by reference and not built for each test, so
  // they are destroyed after every one.
  void TearDown() override { engine.destroyAll(); }
  ce::testing::TempDevice device;
  Engine& engine = Engine::get();
};

TEST_F(EngineStandinTest, BuffersAreCountedAndASecondFreeIsCaught) {
  // The counters are compared with their values at the start, not with zero, so buffers handled
  // earlier in the same process do not matter.
  const size_t outstanding = engine.outstandingBuffers();
  const size_t bad = engine.badFrees();
  ZrpUserProgramTable& table = engine.table();
  ZrpBuffer* buffer = nullptr;
  ASSERT_EQ(table.UPAllocateBuffer(nullptr, ZRP_BUFFER_KIND_STORAGE, 32, &buffer),
            ZRP_STATUS_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->storageEnd - buffer->storageStart, 32);
  EXPECT_EQ(engine.outstandingBuffers(), outstanding + 1);
  EXPECT_EQ(table.UPFreeBuffer(nullptr, buffer), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.outstandingBuffers(), outstanding);
  // The same pointer again: the engine has to answer with an error status and add one to badFrees.
  EXPECT_NE(table.UPFreeBuffer(nullptr, buffer), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.badFrees(), bad + 1);

  ZrpBuffer* descriptor = nullptr;
  ASSERT_EQ(table.UPAllocateBuffer(nullptr, ZRP_BUFFER_KIND_DESCRIPTOR, 0, &descriptor),
            ZRP_STATUS_SUCCESS);
  // A descriptor is allocated with size 0 and gets its storage pointer from the caller. Freeing it
  // with that pointer still set succeeds, but is counted.
  uint8_t borrowed[4] = {};
  descriptor->storageStart = borrowed;
  const size_t storageFrees = engine.descriptorStorageFrees();
  EXPECT_EQ(table.UPFreeBuffer(nullptr, descriptor), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(engine.descriptorStorageFrees(), storageFrees + 1);

  // The limit is a field of the shared engine, so it has to be lifted again once the refusal has
  // been seen.
  engine.allocationsLeft = 0;
  EXPECT_TRUE(ZrpFailed(table.UPAllocateBuffer(nullptr, ZRP_BUFFER_KIND_STORAGE, 8, &buffer)));
  engine.allocationsLeft = SIZE_MAX;
}

TEST_F(EngineStandinTest, ThePipeCarriesBytesUntilItsCut) {
  EngineSession& a = engine.create(ZRP_SESSION_KIND_CLIENT);
  EngineSession& b = engine.create(ZRP_SESSION_KIND_SERVER);
  engine.connect(a, b);
  // Set before the open, because ZrpOpenSession sends at once: the 10 bytes are in b's inbox
  // before any pump, while a.sent keeps the whole message.
  b.cutAfter = 10;
  ASSERT_EQ(engine.core().ZrpOpenSession(a.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            ZRP_STATUS_SUCCESS);
  EXPECT_EQ(b.inbox.size(), 10u);
  EXPECT_EQ(b.carried, 10u);
  EXPECT_GT(a.sent.size(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(a.sent.begin(), a.sent.begin() + 10), b.inbox);
  b.chunk = 3;
  engine.pump();
  EXPECT_TRUE(b.inbox.empty());
  EXPECT_EQ(b.arrivalStatuses.size(), 4u);  // 3 + 3 + 3 + 1 bytes
}

TEST_F(EngineStandinTest, TimersFireInDeadlineOrderOnlyWhenTheClockMoves) {
  ZrpCreateSessionParameters shortOpen = {0, 100, 0};
  ZrpCreateSessionParameters longOpen = {0, 300, 0};
  // The longer deadline is created and opened first, so firing in order of creation would fail the
  // test.
  EngineSession& late = engine.create(ZRP_SESSION_KIND_CLIENT, &longOpen);
  EngineSession& early = engine.create(ZRP_SESSION_KIND_CLIENT, &shortOpen);
  ASSERT_EQ(
      engine.core().ZrpOpenSession(late.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
      ZRP_STATUS_SUCCESS);
  ASSERT_EQ(
      engine.core().ZrpOpenSession(early.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
      ZRP_STATUS_SUCCESS);
  const uint64_t start = engine.now();
  EXPECT_EQ(engine.armedTimers(early), 1u);
  // One short of the deadline at 100; the next step of 1 reaches it and leaves the other timer 200
  // away.
  engine.advance(99);
  EXPECT_TRUE(early.timerStatuses.empty());
  engine.advance(1);
  EXPECT_EQ(early.timerStatuses.size(), 1u);
  EXPECT_TRUE(late.timerStatuses.empty());
  // The clock moves by the full step, to 99 + 1 + 1000 = 1100, and does not stop at the last
  // deadline, 300.
  engine.advance(1000);
  EXPECT_EQ(late.timerStatuses.size(), 1u);
  EXPECT_EQ(engine.now(), start + 1100);
  EXPECT_EQ(engine.armedTimers(early), 0u);
}

}  // namespace
