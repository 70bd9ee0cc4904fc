// TextEncoding_toUtf16 and the ANSI, UTF-16 and Japanese helpers.
#include "common/initext/encoding.h"

#include "common/utf8/utf8.h"

#include <ce/text.h>
#include <ce/utf16.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

char16_t* utf8ToUtf16Alloc(const char* text) {
  int units = Utf8ToUtf16Strict(text, -1, nullptr, 0);
  // Text that is not well-formed fails, so the caller reports a bad encoding
  // instead of reading a cut or altered file.
  if (units < 0) return nullptr;
  auto* out = static_cast<char16_t*>(std::calloc(static_cast<size_t>(units) + 1, sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  if (units > 0 && Utf8ToUtf16Strict(text, -1, out, units) != units) {
    std::free(out);
    return nullptr;
  }
  return out;
}

char16_t* eucJpToUtf16Alloc(const char* text) {
  size_t length = std::strlen(text);
  auto* shiftJis = static_cast<unsigned char*>(std::calloc(length + 1, 1));
  if (shiftJis == nullptr) return nullptr;
  EucJp_toShiftJis(reinterpret_cast<const unsigned char*>(text), length + 1, shiftJis);
  char16_t* out = Ansi_toUtf16Alloc(reinterpret_cast<const char*>(shiftJis));
  std::free(shiftJis);
  return out;
}

bool isEucByte(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

unsigned char upperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

}  // namespace

char16_t* TextEncoding_toUtf16(int encoding, const char* bytes) {
  if (bytes == nullptr) return nullptr;
  switch (encoding) {
    case TEXT_ENCODING_ANSI:
    case TEXT_ENCODING_ANSI_DEFAULT:
    case TEXT_ENCODING_ISO8859_1:
    case TEXT_ENCODING_SHIFT_JIS:
      return Ansi_toUtf16Alloc(bytes);
    case TEXT_ENCODING_UTF8:
      return utf8ToUtf16Alloc(bytes);
    case TEXT_ENCODING_EUC_JP:
      return eucJpToUtf16Alloc(bytes);
    default:
      return nullptr;
  }
}

char16_t* Ansi_toUtf16Alloc(const char* text) {
  if (text == nullptr) return nullptr;
  int units = ce::MultiByteToWideChar(ce::CP_ACP, ce::MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) return nullptr;  // counts the NUL, so 0 means invalid text
  auto* out = static_cast<char16_t*>(std::malloc(static_cast<size_t>(units) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  if (ce::MultiByteToWideChar(ce::CP_ACP, ce::MB_ERR_INVALID_CHARS, text, -1, out, units) != units) {
    std::free(out);
    return nullptr;
  }
  out[units - 1] = 0;
  return out;
}

int Ansi_toUtf16(const char* text, char16_t* buffer, int capacity) {
  if (text == nullptr || buffer == nullptr || capacity <= 0) return 0;
  int units = ce::MultiByteToWideChar(ce::CP_ACP, ce::MB_ERR_INVALID_CHARS, text, -1, buffer, capacity);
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
