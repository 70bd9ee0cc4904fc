// Pool-1 blocks of the session option records, shared by the document reader
// and the copy, merge and free routines.
#pragma once

#include "agent/runtime/services.h"

namespace kvl::portal {

// A zeroed block for one T, or null when the pool is out of memory.
template <typename T>
T* allocate() {
  void* block = nullptr;
  return RuntimeCalloc(sizeof(T), &block) == RT_OK ? static_cast<T*>(block) : nullptr;
}

// Frees a list of nodes and empties its head.
template <typename Node>
void freeNodes(Node** head) {
  Node* node = *head;
  while (node) {
    Node* next = node->next;
    RuntimeFree(node);
    node = next;
  }
  *head = nullptr;
}

}  // namespace kvl::portal
