// StrDup, StrRChrMb and DebugPrint.
#include "common/strings/helpers.h"

#include <cstdlib>
#include <cstring>

char* StrDup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, bytes);
  return copy;
}

int DebugPrint(const char* /*format*/, ...) {
  return 0;
}
