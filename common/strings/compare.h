// Case-insensitive compares of 8-bit text in the device's ANSI code page.
// Only ASCII letters fold; the trail bytes of a double-byte character are
// compared exactly, so two different double-byte characters never compare
// equal because one trail byte happens to be an ASCII capital.
#pragma once

#include <cstddef>

// 0 when equal, else the first differing pair of compared byte values (folded
// where folding applied) as unsigned bytes, first minus second. A null string
// equals only another null string.
int StrICmpMb(const char* a, const char* b);

// As StrICmpMb over at most n bytes (trail bytes count); 0 when n is 0. Both
// strings must be non-null.
int StrNICmpMb(const char* a, const char* b, size_t n);
