// Process heap and local heap. A block carries a small header with its size
// and family; the process heap allocates with scalar operator new and the
// local heap with array new, so the host's sanitizer reports a block freed
// through the wrong family (or with free()) as an allocation mismatch.
#include <ce/heap.h>

#include <cstring>
#include <new>

namespace ce {
namespace {

constexpr uint32_t kProcessHeapTag = 0x50484541;  // "PHEA"
constexpr uint32_t kLocalHeapTag = 0x4C484541;    // "LHEA"
// Cap on one block: the device never allocates anything near this, and it
// keeps size arithmetic far from overflow.
constexpr size_t kMaxBlock = size_t{1} << 40;

struct alignas(16) BlockHeader {
  size_t size;
  uint32_t tag;
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* headerOf(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        sizeof(BlockHeader));
}

void* allocateBlock(uint32_t tag, size_t bytes, bool zero) {
  if (bytes > kMaxBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t total = sizeof(BlockHeader) + bytes;
  char* raw = tag == kProcessHeapTag ? static_cast<char*>(::operator new(total, std::nothrow))
                                     : new (std::nothrow) char[total];
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = reinterpret_cast<BlockHeader*>(raw);
  header->size = bytes;
  header->tag = tag;
  header->reserved = 0;
  char* block = raw + sizeof(BlockHeader);
  if (zero) std::memset(block, 0, bytes);
  return block;
}

// Releases through the family of the call, not the family recorded in the
// block: a block of another family is then reported by the sanitizer.
void releaseBlock(uint32_t tag, void* block) {
  BlockHeader* header = headerOf(block);
  header->tag = 0;
  if (tag == kProcessHeapTag)
    ::operator delete(static_cast<void*>(header));
  else
    delete[] reinterpret_cast<char*>(header);
}

void* reallocateBlock(uint32_t tag, void* block, size_t bytes, bool zero) {
  if (!block) return allocateBlock(tag, bytes, zero);
  size_t old = headerOf(block)->size;
  void* fresh = allocateBlock(tag, bytes, false);
  if (!fresh) return nullptr;  // the caller's block stays as it was
  std::memcpy(fresh, block, old < bytes ? old : bytes);
  if (zero && bytes > old) std::memset(static_cast<char*>(fresh) + old, 0, bytes - old);
  releaseBlock(tag, block);
  return fresh;
}

HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x50484541));

bool isProcessHeap(HANDLE heap) {
  if (heap == kProcessHeap) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
  if (!isProcessHeap(heap)) return nullptr;
  return allocateBlock(kProcessHeapTag, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t bytes) {
  if (!isProcessHeap(heap)) return nullptr;
  return reallocateBlock(kProcessHeapTag, block, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

BOOL HeapFree(HANDLE heap, DWORD, void* block) {
  if (!isProcessHeap(heap)) return FALSE;
  if (block) releaseBlock(kProcessHeapTag, block);
  return TRUE;
}

size_t HeapSize(HANDLE heap, DWORD, const void* block) {
  if (!isProcessHeap(heap) || !block) return static_cast<size_t>(-1);
  return headerOf(block)->size;
}

void* LocalAlloc(UINT flags, size_t bytes) {
  return allocateBlock(kLocalHeapTag, bytes, (flags & LMEM_ZEROINIT) != 0);
}

void* LocalReAlloc(void* block, size_t bytes, UINT flags) {
  return reallocateBlock(kLocalHeapTag, block, bytes, (flags & LMEM_ZEROINIT) != 0);
}

void* LocalFree(void* block) {
  if (block) releaseBlock(kLocalHeapTag, block);
  return nullptr;
}

size_t LocalSize(void* block) { return block ? headerOf(block)->size : 0; }

}  // namespace ce
