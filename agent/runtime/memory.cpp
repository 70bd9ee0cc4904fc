// The memory service: two built-in pools over the process heap, and any
// caller-supplied pool, named by a pool identifier.
#include "agent/runtime/internal.h"

#include <ce/heap.h>

#include <atomic>

namespace kvl {
namespace {

// Test support: counts down to one failed allocation.
std::atomic<int> failAfter{-1};

// Returns true for one call after failAfter was set to zero or more. With 2, two calls count it
// down to 1 and 0 and go on normally, the third moves it to -1 and fails, and later calls see -1.
// The compare-exchange reloads left when another thread got in first, so no count is used twice.
bool injectedFailure() {
  int left = failAfter.load();
  while (left >= 0) {
    if (failAfter.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

int heapAlloc(MemoryPool*, size_t size, void** block) {
  if (injectedFailure()) return RT_NO_MEMORY;
  *block = ce::HeapAlloc(ce::GetProcessHeap(), 0, size);
  return *block ? RT_OK : RT_NO_MEMORY;
}

int heapCalloc(MemoryPool*, size_t size, void** block) {
  if (injectedFailure()) return RT_NO_MEMORY;
  *block = ce::HeapAlloc(ce::GetProcessHeap(), ce::HEAP_ZERO_MEMORY, size);
  return *block ? RT_OK : RT_NO_MEMORY;
}

// On failure the old block stays where it was and stays the caller's.
int heapRealloc(MemoryPool* pool, size_t size, void** block) {
  // HeapReAlloc needs an existing block, so null becomes a plain allocation; that is also the one
  // way a resize reaches the injected failure.
  if (*block == nullptr) return heapAlloc(pool, size, block);
  void* resized = ce::HeapReAlloc(ce::GetProcessHeap(), 0, *block, size);
  if (!resized) return RT_NO_MEMORY;
  *block = resized;
  return RT_OK;
}

int heapFree(MemoryPool*, void* block) {
  if (block == nullptr) return RT_OK;
  return ce::HeapFree(ce::GetProcessHeap(), 0, block) ? RT_OK : RT_NO_MEMORY;
}

// Both pools behave alike; they differ only in identity.
MemoryPool pool1 = {heapAlloc, heapRealloc, heapFree, heapCalloc};
MemoryPool pool2 = {heapAlloc, heapRealloc, heapFree, heapCalloc};

// Zero names no pool, two fixed ids name the built-in pools, and another value is taken as the
// address of the caller's MemoryPool, which must stay alive while its id is in use.
MemoryPool* resolve(PoolId id) {
  if (id == 0) return nullptr;
  if (id == kPool1) return &pool1;
  if (id == kPool2) return &pool2;
  return reinterpret_cast<MemoryPool*>(id);
}

int Mem_alloc(PoolId id, size_t size, void** block) {
  *block = nullptr;
  MemoryPool* pool = resolve(id);
  if (!pool || !pool->alloc) return RT_INVALID;
  return pool->alloc(pool, size, block);
}

int Mem_realloc(PoolId id, size_t size, void** block) {
  MemoryPool* pool = resolve(id);
  if (!pool || !pool->realloc) return RT_INVALID;
  void* old = *block;
  int result = pool->realloc(pool, size, block);
  if (result != RT_OK) *block = old;  // the caller keeps its block
  return result;
}

int Mem_free(PoolId id, void* block) {
  MemoryPool* pool = resolve(id);
  if (!pool || !pool->free) return RT_INVALID;
  // The pool's own result is dropped, so RT_OK means that the pool was found and its free was
  // called.
  pool->free(pool, block);
  return RT_OK;
}

int Mem_calloc(PoolId id, size_t size, void** block) {
  *block = nullptr;
  MemoryPool* pool = resolve(id);
  if (!pool || !pool->calloc) return RT_INVALID;
  return pool->calloc(pool, size, block);
}

MemoryService memory = {Mem_alloc, Mem_realloc, Mem_free, Mem_calloc};

}  // namespace

int RuntimeCalloc(size_t size, void** block) {
  *block = nullptr;
  // Any failure becomes RT_INVALID, so callers do not see RT_NO_MEMORY from here.
  return pool1.calloc(&pool1, size, block) == RT_OK ? RT_OK : RT_INVALID;
}

int RuntimeFree(void* block) { return pool1.free(&pool1, block) == RT_OK ? RT_OK : RT_NO_MEMORY; }

MemoryService* detail::memoryTable() { return &memory; }

void detail::failPoolAllocationAfter(int skip) { failAfter.store(skip); }

// Writes the same functions the initialisers hold, so a repeated call leaves existing blocks
// valid.
void detail::buildPools() {
  pool1 = {heapAlloc, heapRealloc, heapFree, heapCalloc};
  pool2 = {heapAlloc, heapRealloc, heapFree, heapCalloc};
}

}  // namespace kvl
