// TextEncoding_toUtf16 and the ANSI, UTF-16 and Japanese helpers.
#include "common/initext/encoding.h"

#include "common/utf8/utf8.h"

#include <ce/text.h>
#include <ce/utf16.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Copies the longest run of ASCII bytes at the start of the text as UTF-16
// and returns its length. ASCII is the same character in every encoding of
// connection files (1252, 932, UTF-8), and the run ends on a character
// boundary, so the rest converts on its own; most files are ASCII throughout.
size_t widenAsciiPrefix(const char* text, size_t length, char16_t* out) {
  size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step while none has its top bit set.
  const __m128i zero = _mm_setzero_si128();
  for (; length - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    if (_mm_movemask_epi8(bytes) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 8), _mm_unpackhi_epi8(bytes, zero));
  }
#endif
  while (at < length && static_cast<unsigned char>(text[at]) < 0x80) {
    out[at] = static_cast<char16_t>(text[at]);
    ++at;
  }
  return at;
}

// A buffer of `capacity` units (at least one) whose first unit is NUL.
char16_t* newBuffer(size_t capacity) {
  auto* out = static_cast<char16_t*>(std::malloc(capacity * sizeof(char16_t)));
  if (out != nullptr) out[0] = 0;
  return out;
}

// UTF-8 never needs more UTF-16 units than it has bytes, so one pass into a
// buffer of that size does.
char16_t* utf8ToUtf16Alloc(const char* text, size_t length, size_t capacity, size_t* converted) {
  *converted = 0;
  if (length == 0) return newBuffer(capacity);
  if (length > static_cast<size_t>(INT_MAX)) return nullptr;
  auto* out = newBuffer(capacity);
  if (out == nullptr) return nullptr;
  size_t ascii = widenAsciiPrefix(text, length, out);
  int units = ascii == length ? 0
                              : Utf8ToUtf16Strict(text + ascii, static_cast<int>(length - ascii),
                                                  out + ascii, static_cast<int>(length - ascii));
  // Text that is not well-formed fails, so the caller reports a bad encoding
  // instead of reading a cut or altered file.
  if (units < 0) {
    std::free(out);
    return nullptr;
  }
  *converted = ascii + static_cast<size_t>(units);
  out[*converted] = 0;
  return out;
}

// The device's code pages (1252, 932) make at most one unit of each byte, so
// one conversion into a buffer of the byte count does.
char16_t* ansiToUtf16Alloc(const char* text, size_t length, size_t capacity, size_t* converted) {
  *converted = 0;
  if (length == 0) return newBuffer(capacity);
  if (length > static_cast<size_t>(INT_MAX)) return nullptr;
  auto* out = newBuffer(capacity);
  if (out == nullptr) return nullptr;
  size_t ascii = widenAsciiPrefix(text, length, out);
  int units = 0;
  if (ascii < length) {
    units = ce::MultiByteToWideChar(ce::CP_ACP, ce::MB_ERR_INVALID_CHARS, text + ascii,
                                    static_cast<int>(length - ascii), out + ascii,
                                    static_cast<int>(length - ascii));
    if (units <= 0) {  // a character invalid in the code page
      std::free(out);
      return nullptr;
    }
  }
  *converted = ascii + static_cast<size_t>(units);
  out[*converted] = 0;
  return out;
}

char16_t* eucJpToUtf16Alloc(const char* text, size_t length, size_t capacity, size_t* converted) {
  auto* shiftJis = static_cast<unsigned char*>(std::malloc(length + 1));
  if (shiftJis == nullptr) return nullptr;
  size_t shiftJisLength =
      EucJp_toShiftJis(reinterpret_cast<const unsigned char*>(text), length, shiftJis);
  char16_t* out = ansiToUtf16Alloc(reinterpret_cast<const char*>(shiftJis), shiftJisLength,
                                   capacity, converted);
  std::free(shiftJis);
  return out;
}

bool isEucByte(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

unsigned char upperAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

}  // namespace

char16_t* TextEncoding_toUtf16(int encoding, const char* bytes) {
  if (bytes == nullptr) return nullptr;
  return TextEncoding_toUtf16N(encoding, bytes, std::strlen(bytes));
}

char16_t* TextEncoding_toUtf16N(int encoding, const char* bytes, size_t length) {
  size_t units = 0;
  return bytes == nullptr ? nullptr
                          : TextEncoding_toUtf16Buffer(encoding, bytes, length, length + 1, &units);
}

char16_t* TextEncoding_toUtf16Buffer(int encoding, const char* bytes, size_t length,
                                     size_t capacity, size_t* units) {
  *units = 0;
  if (bytes == nullptr || capacity < length + 1) return nullptr;
  switch (encoding) {
    case TEXT_ENCODING_ANSI:
    case TEXT_ENCODING_ANSI_DEFAULT:
    case TEXT_ENCODING_ISO8859_1:
    case TEXT_ENCODING_SHIFT_JIS:
      return ansiToUtf16Alloc(bytes, length, capacity, units);
    case TEXT_ENCODING_UTF8:
      return utf8ToUtf16Alloc(bytes, length, capacity, units);
    case TEXT_ENCODING_EUC_JP:
      return eucJpToUtf16Alloc(bytes, length, capacity, units);
    default:
      return nullptr;
  }
}

char16_t* Ansi_toUtf16Alloc(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  size_t units = 0;
  return ansiToUtf16Alloc(text, length, length + 1, &units);
}

int Ansi_toUtf16(const char* text, char16_t* buffer, int capacity) {
  if (text == nullptr || buffer == nullptr || capacity <= 0) return 0;
  int units =
      ce::MultiByteToWideChar(ce::CP_ACP, ce::MB_ERR_INVALID_CHARS, text, -1, buffer, capacity);
  buffer[capacity - 1] = 0;
  return units;
}

int Ansi_compareNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = upperAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = upperAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return 0;
}

int Utf16_compareNoCase(const char16_t* a, const char16_t* b) {
  return ce::compareNoCase(std::u16string_view(a), std::u16string_view(b));
}

size_t EucJp_toShiftJis(const unsigned char* in, size_t count, unsigned char* out) {
  size_t at = 0;
  size_t written = 0;
  while (at < count) {
    unsigned char first = in[at];
    bool hasSecond = at + 1 < count;
    unsigned char second = hasSecond ? in[at + 1] : 0;
    if (isEucByte(first) && hasSecond && isEucByte(second)) {
      // JIS X 0208: row and cell with the high bit set.
      unsigned char row = static_cast<unsigned char>(first - 0x80);
      unsigned char cell = static_cast<unsigned char>(second - 0x80);
      Jis_toShiftJis(&row, &cell);
      out[written++] = row;
      out[written++] = cell;
      at += 2;
    } else if (first == 0x8E && hasSecond && second >= 0xA1 && second <= 0xDF) {
      // Half-width katakana: the second byte is the same character in Shift-JIS.
      out[written++] = second;
      at += 2;
    } else if ((isEucByte(first) || first == 0x8E) && hasSecond) {
      out[written++] = first;
      out[written++] = second;
      at += 2;
    } else {
      out[written++] = first;
      at += 1;
    }
  }
  return written;
}

void Jis_toShiftJis(unsigned char* row, unsigned char* cell) {
  unsigned r = *row;
  unsigned c = *cell;
  unsigned first = (r + 1) / 2 + (r < 0x5F ? 0x70 : 0xB0);
  unsigned second;
  if (r % 2 == 0) {
    second = c + 0x7E;
  } else {
    second = c + (c >= 0x60 ? 0x20 : 0x1F);
  }
  *row = static_cast<unsigned char>(first);
  *cell = static_cast<unsigned char>(second);
}
