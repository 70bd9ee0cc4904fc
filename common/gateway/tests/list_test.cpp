// The gateway list and growing byte buffer.
#include "common/gateway/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Walks the links from head to collect item addresses, so the list tests can compare both
// membership and order. Those tests check status codes and count as they append and remove, while
// the byte test builds one buffer across two calls and frees it itself.
std::vector<void*> items(const korvel::gateway::List* list) {
  std::vector<void*> out;
  for (auto* node = list->head; node != nullptr; node = node->next) out.push_back(node->item);
  return out;
}

TEST(GatewayListTest, AppendKeepsOrderAndRemoveUnlinksAnyPosition) {
  int a = 0, b = 0, c = 0, d = 0;
  korvel::gateway::List* list = nullptr;
  ASSERT_EQ(korvel::gateway::listCreate(&list), ZRP_STATUS_SUCCESS);
  for (int* item : {&a, &b, &c, &d})
    ASSERT_EQ(korvel::gateway::listAppend(list, item), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(list->count, 4);

  bool found = false;
  ASSERT_EQ(korvel::gateway::listRemove(list, &b, &found), ZRP_STATUS_SUCCESS);  // middle
  EXPECT_TRUE(found);
  ASSERT_EQ(korvel::gateway::listRemove(list, &a, &found), ZRP_STATUS_SUCCESS);  // head
  ASSERT_EQ(korvel::gateway::listRemove(list, &d, &found), ZRP_STATUS_SUCCESS);  // tail
  EXPECT_EQ(items(list), std::vector<void*>{&c});
  // Removing the tail must move tail back to the one node left, since the later append has to land
  // after c.
  EXPECT_EQ(list->head, list->tail);
  // The item is already gone: that still counts as success, and found must drop from true to
  // false.
  ASSERT_EQ(korvel::gateway::listRemove(list, &a, &found), ZRP_STATUS_SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_EQ(list->count, 1);
  ASSERT_EQ(korvel::gateway::listAppend(list, &a), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(items(list), (std::vector<void*>{&c, &a}));
  EXPECT_EQ(korvel::gateway::listDestroy(list), ZRP_STATUS_SUCCESS);
}

TEST(GatewayListTest, NoListIsAFatalStatus) {
  int a = 0;
  EXPECT_EQ(korvel::gateway::listAppend(nullptr, &a), ZRP_STATUS_FATAL_NO_LIST);
  EXPECT_EQ(korvel::gateway::listRemove(nullptr, &a, nullptr), ZRP_STATUS_FATAL_NO_LIST);
  EXPECT_EQ(korvel::gateway::listDestroy(nullptr), ZRP_STATUS_FATAL_NO_LIST);
}

TEST(GatewayListTest, BytesAppendGrowsAndKeepsOldBytes) {
  uint8_t* bytes = nullptr;
  // A null buffer with length 0 is the starting state; length then goes from 0 to 3 to 5.
  uint16_t length = 0;
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  ASSERT_EQ(korvel::gateway::bytesAppend(&bytes, &length, first, 3), ZRP_STATUS_SUCCESS);
  ASSERT_EQ(korvel::gateway::bytesAppend(&bytes, &length, second, 2), ZRP_STATUS_SUCCESS);
  // Stops here on a wrong length, because the next line reads that many bytes.
  ASSERT_EQ(length, 5);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  std::free(bytes);
}

}  // namespace
