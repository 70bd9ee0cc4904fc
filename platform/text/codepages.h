// The code pages behind the conversions: byte tables for 1252 and 932 and
// the UTF-8 codec. Internal to the text area.
#pragma once

#include <ce/base.h>

#include <array>
#include <cstddef>
#include <vector>

namespace ce::text {

// A single byte or byte pair that maps to no character.
constexpr char16_t kUndefined = 0xFFFF;
// A character that the code page cannot represent.
constexpr uint16_t kUnmapped = 0xFFFF;

// A byte code page with at most two bytes per character.
struct ByteCodePage {
  UINT id = 0;
  std::array<char16_t, 256> single{};  // kUndefined for lead bytes and undefined bytes
  std::array<bool, 256> lead{};        // begins a two-byte character
  std::vector<char16_t> pairs;         // (lead << 8 | trail) -> unit, or kUndefined
  std::vector<uint16_t> encode;        // unit -> byte (< 0x100) or lead << 8 | trail, or kUnmapped
  // The character a malformed or undefined sequence becomes when invalid
  // input is tolerated.
  char16_t replacement = u'?';

  char16_t pair(BYTE leadByte, BYTE trail) const {
    return pairs.empty() ? kUndefined : pairs[static_cast<size_t>(leadByte) << 8 | trail];
  }
};

// The tables of code page 1252 or 932, or null when the code page is not
// offered (or 932's tables cannot be made on this host).
const ByteCodePage* byteCodePage(UINT codePage);

// Whether a byte can follow a lead byte in 932.
bool isTrailByte932(BYTE byte);

// Decodes one UTF-8 sequence at `bytes` (at most `available` bytes). Returns
// the code point, or -1 for a malformed, overlong, surrogate or out-of-range
// sequence; `used` is the bytes the sequence took (at least 1), so a caller
// that tolerates bad input replaces them with one U+FFFD.
long decodeUtf8(const unsigned char* bytes, size_t available, size_t& used);

}  // namespace ce::text
