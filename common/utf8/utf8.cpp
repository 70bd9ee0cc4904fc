// UTF-8 <-> UTF-16 converters with a bounded, replacing decoder.
#include "common/utf8/utf8.h"

#include <cstdint>
#include <cstring>

namespace {

// Well-formed sequences by lead byte: the number of continuation bytes and the
// range the first continuation byte must lie in (the later ones are always
// 0x80..0xBF). The narrowed ranges exclude overlong forms, surrogates and code
// points above U+10FFFF.
struct LeadRow {
  uint8_t first, last;  // lead byte range
  uint8_t trail;        // continuation bytes that follow
  uint8_t secondLow, secondHigh;
  // Keeps the code point bits of the lead byte: five for a two-byte sequence, four for three
  // bytes, three for four.
  uint8_t payloadMask;
};

// Bytes 80 to C1 and F5 to FF are in no row, so they can never start a sequence.
constexpr LeadRow kLeadRows[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF, 0x1F}, {0xE0, 0xE0, 2, 0xA0, 0xBF, 0x0F},
    {0xE1, 0xEC, 2, 0x80, 0xBF, 0x0F}, {0xED, 0xED, 2, 0x80, 0x9F, 0x0F},
    {0xEE, 0xEF, 2, 0x80, 0xBF, 0x0F}, {0xF0, 0xF0, 3, 0x90, 0xBF, 0x07},
    {0xF1, 0xF3, 3, 0x80, 0xBF, 0x07}, {0xF4, 0xF4, 3, 0x80, 0x8F, 0x07},
};

const LeadRow* findLead(uint8_t byte) {
  for (const LeadRow& row : kLeadRows)
    if (byte >= row.first && byte <= row.last) return &row;
  return nullptr;
}

// A negative length requires a terminating NUL. Otherwise the search stays within the length, and
// the text needs no terminator.
size_t boundedLength(const char* text, int length) {
  if (length < 0) return std::strlen(text);
  const void* nul = std::memchr(text, 0, static_cast<size_t>(length));
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text)
             : static_cast<size_t>(length);
}

// The length is tested before the unit is read, so the unit just past the given length is never
// touched.
size_t boundedLength(const char16_t* text, int length) {
  size_t n = 0;
  while ((length < 0 || n < static_cast<size_t>(length)) && text[n] != 0) ++n;
  return n;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Encodes a scalar value (never a surrogate) into bytes; returns the length.
int encodeScalar(char32_t c, uint8_t bytes[4]) {
  if (c < 0x80) {
    bytes[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    // For U+00E9 the upper bits are 3 and the lower six 0x29, giving C3 A9.
    bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

enum class Mode { Replace, Strict };

int convert8to16(const char* text, int length, char16_t* out, int capacity, Mode mode) {
  if (text == nullptr) return 0;
  const size_t size = boundedLength(text, length);
  // This comes before any decoding, so even strict mode returns 0 here for ill-formed input.
  if (out != nullptr && capacity <= 0) return 0;
  size_t pos = 0;
  int units = 0;
  while (pos < size) {
    const Utf8Sequence seq = Utf8DecodeSequence(text + pos, size - pos);
    if (!seq.valid && mode == Mode::Strict) return kUtf8Invalid;
    const int need = seq.codePoint >= 0x10000 ? 2 : 1;
    if (out != nullptr) {
      // Ending here leaves the rest undecoded, so in strict mode a count of units vouches only for
      // the part that was reached.
      if (units + need > capacity) break;
      if (need == 2) {
        // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
        // give DE00.
        const char32_t v = seq.codePoint - 0x10000;
        out[units] = static_cast<char16_t>(0xD800 | (v >> 10));
        out[units + 1] = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
      } else {
        out[units] = static_cast<char16_t>(seq.codePoint);
      }
    }
    units += need;
    // The length is at least 1 because bytes remain, so the loop always moves forward.
    pos += seq.length;
  }
  return units;
}

}  // namespace

Utf8Sequence Utf8DecodeSequence(const char* bytes, size_t available) {
  if (available == 0) return {kUtf8Replacement, 0, false};
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  const uint8_t lead = p[0];
  // A NUL is also returned as a valid sequence of length 1; stopping at it is left to the callers.
  if (lead < 0x80) return {lead, 1, true};
  const LeadRow* row = findLead(lead);
  if (row == nullptr) return {kUtf8Replacement, 1, false};
  char32_t value = lead & row->payloadMask;
  size_t used = 1;
  for (uint8_t i = 0; i < row->trail; ++i) {
    if (used >= available) return {kUtf8Replacement, used, false};
    const uint8_t b = p[used];  // a NUL fails the range test below, so never passed
    const uint8_t low = i == 0 ? row->secondLow : 0x80;
    const uint8_t high = i == 0 ? row->secondHigh : 0xBF;
    // The offending byte is not counted, so the next call starts on it: E2 82 41 gives U+FFFD with
    // length 2, and then 'A' is decoded normally.
    if (b < low || b > high) return {kUtf8Replacement, used, false};
    // Each step appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
    ++used;
  }
  return {value, used, true};
}

size_t Utf8CharToUtf16(char16_t* out, const char* bytes, size_t available) {
  const Utf8Sequence seq = Utf8DecodeSequence(bytes, available);
  // With no bytes available the length is 0 and the output unit is left as it was.
  if (out != nullptr && seq.length > 0)
    *out = seq.codePoint >= 0x10000 ? kUtf8Replacement : static_cast<char16_t>(seq.codePoint);
  return seq.length;
}

size_t Utf8CharToUtf16(char16_t* out, const char* bytes) {
  // The decoder stops at the first byte outside the expected range, and a NUL
  // is never in range, so the terminator bounds the read.
  return Utf8CharToUtf16(out, bytes, SIZE_MAX);
}

int Utf8ToUtf16(const char* text, int length, char16_t* out, int capacity) {
  return convert8to16(text, length, out, capacity, Mode::Replace);
}

int Utf8ToUtf16Strict(const char* text, int length, char16_t* out, int capacity) {
  return convert8to16(text, length, out, capacity, Mode::Strict);
}

int Utf16CharToUtf8(char16_t unit, char* out, int capacity) {
  uint8_t bytes[4];
  const char32_t c = isHighSurrogate(unit) || isLowSurrogate(unit) ? kUtf8Replacement : unit;
  const int n = encodeScalar(c, bytes);
  if (out == nullptr) return n;
  // The buffer is not touched in this case, so part of a sequence is never left behind.
  if (n > capacity) return 0;
  std::memcpy(out, bytes, static_cast<size_t>(n));
  return n;
}

int Utf16ToUtf8(const char16_t* text, int length, char* out, int capacity) {
  if (text == nullptr) return 0;
  const size_t size = boundedLength(text, length);
  if (out != nullptr) {
    if (capacity <= 0) return 0;
    // Clearing the whole capacity makes the unused tail read as NULs. Output that fills the buffer
    // exactly has no terminator.
    std::memset(out, 0, static_cast<size_t>(capacity));
  }
  int pos = 0;
  for (size_t i = 0; i < size; ++i) {
    char32_t c = text[i];
    // The bound on the next unit keeps a high surrogate at the end of the text from being paired
    // with whatever lies beyond it.
    if (isHighSurrogate(c) && i + 1 < size && isLowSurrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step below keeps the low
      // half from being encoded again by itself.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      c = kUtf8Replacement;
    }
    uint8_t bytes[4];
    const int n = encodeScalar(c, bytes);
    if (out != nullptr) {
      if (pos + n > capacity) continue;  // does not fit: skip it, try the next
      std::memcpy(out + pos, bytes, static_cast<size_t>(n));
    }
    // Reached only for characters written or, without a buffer, counted, so skipped ones leave no
    // gap in the output.
    pos += n;
  }
  return pos;
}
