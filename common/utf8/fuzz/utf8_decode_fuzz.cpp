// Fuzz target for the UTF-8 decoder: bounded reads, counting agreeing with
// converting, strict mode agreeing with the replacing mode, and re-encoding
// of well-formed input giving the same bytes.
#include "common/utf8/utf8.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
void check(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact-size copy without a NUL: the length alone must bound the reads.
  std::vector<char> bytes(data, data + size);
  const int length = static_cast<int>(size);
  const char* text = bytes.data();
  const int needed = Utf8ToUtf16(text, length, nullptr, 0);
  std::vector<char16_t> out(static_cast<size_t>(needed) + 1, u'#');
  check(Utf8ToUtf16(text, length, out.data(), needed) == needed);
  check(out[static_cast<size_t>(needed)] == u'#');

  const int strict = Utf8ToUtf16Strict(text, length, nullptr, 0);
  check(strict == kUtf8Invalid || strict == needed);
  if (strict != kUtf8Invalid && std::memchr(text, 0, size) == nullptr) {
    const int back = Utf16ToUtf8(out.data(), needed, nullptr, 0);
    std::vector<char> encoded(static_cast<size_t>(back) + 1);
    check(Utf16ToUtf8(out.data(), needed, encoded.data(), back) == back);
    check(back == length && std::memcmp(encoded.data(), text, size) == 0);
  }

  size_t position = 0;
  while (position < size && text[position] != 0) {
    char16_t unit;
    const size_t used = Utf8CharToUtf16(&unit, text + position, size - position);
    check(used >= 1 && used <= 4 && position + used <= size);
    check(unit < 0xD800 || unit > 0xDFFF);
    position += used;
  }

  // Small output buffers: never written past.
  for (int capacity = 1; capacity < 4 && capacity <= needed; ++capacity) {
    std::vector<char16_t> small(static_cast<size_t>(capacity) + 1, u'#');
    check(Utf8ToUtf16(text, length, small.data(), capacity) <= capacity);
    check(small[static_cast<size_t>(capacity)] == u'#');
  }
  return 0;
}
