// StringArena: a list of blocks, newest first, that hands out bytes from the
// end of the newest block's free area and is released all at once.
#include "libs/confstore/internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

struct StringArenaBlock {
  StringArenaBlock* next;
  size_t size;  // bytes of the data area
  size_t free;  // bytes still free at the start of the data area
};

namespace {

// The smallest data area of a block: one allocation serves many short texts.
constexpr size_t kBlockBytes = 2048;

unsigned char* dataOf(StringArenaBlock* block) {
  return reinterpret_cast<unsigned char*>(block + 1);
}

}  // namespace

StringArena* StringArena_create() {
  return static_cast<StringArena*>(std::calloc(1, sizeof(StringArena)));
}

void* StringArena_alloc(StringArena* arena, size_t size) {
  StringArenaBlock* block = arena->newest;
  if (block == nullptr || block->free < size) {
    size_t area = std::max(kBlockBytes, size);
    if (area > SIZE_MAX - sizeof(StringArenaBlock)) return nullptr;
    block = static_cast<StringArenaBlock*>(std::malloc(sizeof(StringArenaBlock) + area));
    if (block == nullptr) return nullptr;
    *block = StringArenaBlock{arena->newest, area, area};
    arena->newest = block;
  }
  block->free -= size;
  return dataOf(block) + block->free;
}

void StringArena_release(StringArena* arena) {
  if (arena == nullptr) return;
  for (StringArenaBlock* block = arena->newest; block != nullptr;) {
    StringArenaBlock* next = block->next;
    std::free(block);
    block = next;
  }
  std::free(arena);
}

char16_t* StringArena_copy(StringArena* arena, const char16_t* text) {
  size_t length = std::char_traits<char16_t>::length(text);
  auto* copy = static_cast<char16_t*>(StringArena_alloc(arena, (length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
  return copy;
}
