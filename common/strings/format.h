// The system's own printf-style formatter. Its directive set is small and its
// integer sizes are not printf's: d and i without a size prefix are 16-bit,
// 'l' is 32-bit, "I64" is 64-bit, and 'p' prints a pointer as its high and
// low halves ("0000007F:12345678"). So it carries no printf format attribute.
//
// Directives: % [# - 0 width .precision h l L I I64]* conversion, with the
// conversions d i u x X c s S p; any other character prints itself. Output
// stops when one byte is left for the NUL; the result counts the characters
// stored, the NUL not counted.
#pragma once

#include <cstdarg>
#include <cstddef>

int FormatString(char* buffer, size_t size, const char* format, va_list args);
int FormatStringN(char* buffer, size_t size, const char* format, ...);

// The unbounded formatting call of the callers, given the real buffer size here.
int SPrintf(char* buffer, size_t size, const char* format, ...);
