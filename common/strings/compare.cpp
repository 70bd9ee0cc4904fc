// StrICmpMb and StrNICmpMb.
#include "common/strings/compare.h"

#include "common/strings/codepage.h"

#include <cstdint>

namespace {

// Only 'A'..'Z' fold (to lower case); every other byte is itself.
unsigned foldByte(unsigned char byte) { return (byte >= 'A' && byte <= 'Z') ? byte + 32u : byte; }

int compareMb(const char* a, const char* b, size_t limit) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  size_t i = 0;
  while (i < limit) {
    unsigned fa = foldByte(x[i]);
    unsigned fb = foldByte(y[i]);
    if (fa != fb || fa == 0) return static_cast<int>(fa) - static_cast<int>(fb);
    // Equal and not NUL: the rest of this character (its trail bytes) is
    // compared exactly.
    size_t length = x[i] < 0x80 ? 1 : korvel::strings::ansiCharacterLength(a + i);
    ++i;
    for (size_t k = 1; k < length && i < limit; ++k, ++i) {
      if (x[i] != y[i] || x[i] == 0) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
    }
  }
  return 0;
}

}  // namespace

int StrICmpMb(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;
  }
  return compareMb(a, b, SIZE_MAX);
}

int StrNICmpMb(const char* a, const char* b, size_t n) { return compareMb(a, b, n); }
