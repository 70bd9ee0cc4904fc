// The small doubly linked list of the gateway libraries (services, channels,
// capability records) and the growing byte buffer. Items are never owned by
// the list.
#pragma once

#include "common/gateway/status.h"

#include <cstddef>
#include <cstdint>

namespace korvel::gateway {

struct ListNode {
  ListNode* next;
  ListNode* previous;
  void* item;
};

struct List {
  ListNode* head;
  ListNode* tail;
  uint16_t count;
};

// Creates an empty list in *list (ZRP_STATUS_OUT_OF_MEMORY on failure).
ZrpStatus listCreate(List** list);
ZrpStatus listAppend(List* list, void* item);
// *found tells whether the item was in the list (may be null).
ZrpStatus listRemove(List* list, void* item, bool* found);
// Frees the nodes and the header, never the items.
ZrpStatus listDestroy(List* list);

// Appends count bytes to the block (*bytes, *length): a new block of the
// sum's size receives the old and the new bytes, and the old one is freed.
ZrpStatus bytesAppend(uint8_t** bytes, uint16_t* length, const uint8_t* data, uint16_t count);

}  // namespace korvel::gateway
