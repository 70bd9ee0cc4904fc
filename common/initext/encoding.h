// Conversions of 8-bit text to UTF-16 by encoding number, and the small ANSI
// routines shared by the connection-file library and the configuration
// manager.
#pragma once

#include <cstddef>
#include <cstdint>

// Encoding numbers of connection files and configuration files.
enum TextEncoding : int {
  TEXT_ENCODING_ANSI = 0,          // the configuration manager's own files
  TEXT_ENCODING_ANSI_DEFAULT = 1,  // connection files without an encoding
  TEXT_ENCODING_UTF8 = 2,
  TEXT_ENCODING_ISO8859_1 = 3,  // read through the ANSI code page
  TEXT_ENCODING_SHIFT_JIS = 4,  // read through the ANSI code page
  TEXT_ENCODING_EUC_JP = 5,     // to Shift-JIS, then as 4
};

// A new NUL-terminated UTF-16 text (release with free), or null for a number
// above 5, text invalid in its encoding, or no memory.
char16_t* TextEncoding_toUtf16(int encoding, const char* bytes);

// As TextEncoding_toUtf16 over the first `length` bytes, which hold no NUL
// (the bytes need not be terminated).
char16_t* TextEncoding_toUtf16N(int encoding, const char* bytes, size_t length);

// As TextEncoding_toUtf16N into a new buffer of `capacity` units (at least
// length + 1; the units past the text's NUL are left as they come), with the
// units converted, without the NUL, in *units.
char16_t* TextEncoding_toUtf16Buffer(int encoding, const char* bytes, size_t length,
                                     size_t capacity, size_t* units);

// A new UTF-16 copy through the device's ANSI code page, or null when the
// text holds a character invalid in the code page or memory runs out.
char16_t* Ansi_toUtf16Alloc(const char* text);

// Converts into `buffer` of `capacity` units; the last unit is always NUL.
// Returns the units written with the NUL, or 0 on failure (text invalid in the
// code page or longer than the buffer).
int Ansi_toUtf16(const char* text, char16_t* buffer, int capacity);

// 0 when the first n characters agree (or both texts end together before
// that) after upper-casing ASCII letters; else the difference of the first
// upper-cased pair that differs.
int Ansi_compareNoCase(const char* a, const char* b, size_t n);

// The platform's case-insensitive compare of UTF-16 texts.
int Utf16_compareNoCase(const char16_t* a, const char16_t* b);

// Converts `count` EUC-JP bytes to Shift-JIS in `out`, which needs `count`
// bytes (the result is never longer). Returns the bytes written.
size_t EucJp_toShiftJis(const unsigned char* in, size_t count, unsigned char* out);

// Turns a JIS X 0208 row and cell (0x21 to 0x7E each) into the two Shift-JIS
// bytes, in place.
void Jis_toShiftJis(unsigned char* row, unsigned char* cell);
