// List and growing byte buffer of the gateway libraries.
#include "common/gateway/list.h"

#include <cstdlib>
#include <cstring>

namespace korvel::gateway {

// Keeps a doubly linked list of borrowed item pointers and a byte buffer that moves to a larger
// block on each append. Header and nodes are zeroed on allocation, so a new list has null ends and
// a zero count, and append and remove keep head, tail and count in step. When an append cannot
// allocate, the list or buffer stays as it was.
ZrpStatus listCreate(List** list) {
  if (list == nullptr) return ZRP_STATUS_FATAL_NO_LIST;
  auto* created = static_cast<List*>(std::calloc(1, sizeof(List)));
  *list = created;
  return created == nullptr ? ZRP_STATUS_OUT_OF_MEMORY : ZRP_STATUS_SUCCESS;
}

ZrpStatus listAppend(List* list, void* item) {
  if (list == nullptr) return ZRP_STATUS_FATAL_NO_LIST;
  auto* node = static_cast<ListNode*>(std::calloc(1, sizeof(ListNode)));
  if (node == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  node->item = item;
  node->previous = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  ++list->count;
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus listRemove(List* list, void* item, bool* found) {
  if (found != nullptr) *found = false;
  if (list == nullptr) return ZRP_STATUS_FATAL_NO_LIST;
  for (ListNode* node = list->head; node != nullptr; node = node->next) {
    // Items match by pointer; only the first match from the head goes, so an item appended twice
    // stays once.
    if (node->item != item) continue;
    (node->previous != nullptr ? node->previous->next : list->head) = node->next;
    (node->next != nullptr ? node->next->previous : list->tail) = node->previous;
    --list->count;
    std::free(node);
    if (found != nullptr) *found = true;
    break;
  }
  // An absent item is also a success; only *found tells the two apart.
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus listDestroy(List* list) {
  if (list == nullptr) return ZRP_STATUS_FATAL_NO_LIST;
  ListNode* node = list->head;
  while (node != nullptr) {
    // Read before the free, since the node's memory is gone afterwards.
    ListNode* next = node->next;
    std::free(node);
    node = next;
  }
  std::free(list);
  return ZRP_STATUS_SUCCESS;
}

ZrpStatus bytesAppend(uint8_t** bytes, uint16_t* length, const uint8_t* data, uint16_t count) {
  size_t total = static_cast<size_t>(*length) + count;
  // The length is a 16-bit field: a sum that does not fit is refused rather
  // than wrapped.
  if (total > UINT16_MAX) return ZRP_STATUS_OUT_OF_MEMORY;
  // malloc(0) may return null, which would pass for out of memory, so an empty sum still asks for
  // one byte.
  auto* grown = static_cast<uint8_t*>(std::malloc(total == 0 ? 1 : total));
  if (grown == nullptr) return ZRP_STATUS_OUT_OF_MEMORY;
  if (*length != 0) std::memcpy(grown, *bytes, *length);
  if (count != 0) std::memcpy(grown + *length, data, count);
  // Freed only after both copies, so data may point into the old block.
  std::free(*bytes);
  *bytes = grown;
  *length = static_cast<uint16_t>(total);
  return ZRP_STATUS_SUCCESS;
}

}  // namespace korvel::gateway
