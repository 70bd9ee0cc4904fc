// Converters between UTF-8 and UTF-16, built into hubagent, VEXFile and
// confstore. Decoding is bounded: it never reads past the given length or the
// terminating NUL. An invalid, overlong, surrogate or truncated sequence
// becomes U+FFFD, one per maximal ill-formed subpart (the usual practice, and
// what other decoders with a replacement policy produce). The converters
// never add a terminating NUL.
#pragma once

#include <cstddef>

constexpr char16_t kUtf8Replacement = 0xFFFD;

// Result of Utf8ToUtf16Strict for input that is not well-formed UTF-8.
constexpr int kUtf8Invalid = -1;

// One decoded sequence: the code point (U+FFFD when ill-formed), the bytes it
// occupies (at least 1 when any byte was available) and whether it was
// well-formed.
struct Utf8Sequence {
  char32_t codePoint;
  size_t length;
  bool valid;
};

// Decodes the sequence that starts at bytes, looking at no more than available
// bytes and never past a NUL. With available 0 the result has length 0.
Utf8Sequence Utf8DecodeSequence(const char* bytes, size_t available);

// Decodes one sequence of NUL-terminated text into one UTF-16 unit (out may be
// null). A character beyond the BMP cannot be held by one unit and gives
// U+FFFD. Returns the number of bytes the sequence occupies (0 at the NUL).
size_t Utf8CharToUtf16(char16_t* out, const char* bytes);

// As above over at most available bytes.
size_t Utf8CharToUtf16(char16_t* out, const char* bytes, size_t available);

// Converts UTF-8 text of length bytes (-1: up to the terminating NUL; the
// conversion stops at a NUL in any case). Without a buffer returns the units
// needed; with one writes at most capacity units and returns the units
// written. A character beyond the BMP becomes a surrogate pair; a pair that
// does not fit whole ends the conversion.
int Utf8ToUtf16(const char* text, int length, char16_t* out, int capacity);

// As Utf8ToUtf16, but input that is not well-formed UTF-8 gives kUtf8Invalid
// (and, with a buffer, leaves what was written before the fault).
int Utf8ToUtf16Strict(const char* text, int length, char16_t* out, int capacity);

// Encodes one UTF-16 unit. A surrogate cannot be encoded on its own and gives
// the encoding of U+FFFD. Returns the bytes written (out non-null) or needed
// (out null); 0 when the encoding is longer than capacity.
int Utf16CharToUtf8(char16_t unit, char* out, int capacity);

// Converts UTF-16 text of length units (-1: up to the terminating NUL; stops
// at a NUL in any case). A surrogate pair becomes one four-byte sequence, a
// lone surrogate U+FFFD. With a buffer, the buffer's capacity bytes are
// cleared first, and a character whose encoding does not fit in the space
// left is skipped and the next one tried. Returns the bytes written or needed.
int Utf16ToUtf8(const char16_t* text, int length, char* out, int capacity);
