// The device's heaps. The process heap, the local heap and the C heap are
// kept apart (each allocates through a different family of the host's
// allocator), so memory freed through the wrong family is caught by the
// address sanitizer, as the device would corrupt its heap.
#pragma once

#include <ce/base.h>

namespace ce {

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HANDLE GetProcessHeap();
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
size_t HeapSize(HANDLE heap, DWORD flags, const void* block);

void* LocalAlloc(UINT flags, size_t bytes);
void* LocalReAlloc(void* block, size_t bytes, UINT flags);
void* LocalFree(void* block);  // null on success, the block on failure
size_t LocalSize(void* block);

}  // namespace ce
