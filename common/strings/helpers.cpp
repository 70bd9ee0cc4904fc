// StrDup, StrRChrMb and DebugPrint.
#include "common/strings/helpers.h"

#include <ce/text.h>

#include <cstdlib>
#include <cstring>

namespace {

// StrRChrMb works on at most this many UTF-16 units, the NUL included.
constexpr int kSearchUnits = 255;

}  // namespace

char* StrDup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, bytes);
  return copy;
}

// Searching the UTF-16 form keeps a trail byte that equals the character from
// being taken for it; the match's offset in the 8-bit text is the byte length
// of the text before it.
char* StrRChrMb(const char* text, int character) {
  if (text == nullptr) return nullptr;
  char single = static_cast<char>(character & 0xFF);
  char16_t wanted = 0;
  if (ce::MultiByteToWideChar(ce::CP_ACP, 0, &single, 1, &wanted, 1) != 1) return nullptr;
  char16_t wide[kSearchUnits];
  int units = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, wide, kSearchUnits);
  if (units <= 0) return nullptr;
  for (int i = units - 1; i >= 0; --i) {
    if (wide[i] != wanted) continue;
    if (i == 0) return const_cast<char*>(text);
    char narrow[2 * kSearchUnits];
    int bytes =
        ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, i, narrow, sizeof narrow, nullptr, nullptr);
    if (bytes <= 0) return nullptr;
    return const_cast<char*>(text) + bytes;
  }
  return nullptr;
}

int DebugPrint(const char* /*format*/, ...) { return 0; }
