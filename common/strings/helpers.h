// Small 8-bit string helpers of the agent: duplicate, last character in a
// double-byte-aware way, and the trace entry.
#pragma once

// A copy from the C heap (release it with free), or null for null or when out
// of memory.
char* StrDup(const char* text);

// The last occurrence of the single-byte character `character` (its low byte)
// in `text`, never a trail byte of a double-byte character; null when absent,
// or when the text has 255 or more characters.
char* StrRChrMb(const char* text, int character);

// The agent's trace entry: accepts a format and arguments and produces no
// output. Returns 0.
int DebugPrint(const char* format, ...);
