// StrDup, StrRChrMb and DebugPrint.
#include "common/strings/helpers.h"

#include "common/strings/codepage.h"

#include <ce/text.h>

#include <cstdlib>
#include <cstring>

namespace {

// StrRChrMb works on at most this many characters, the NUL included.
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

// The text is walked character by character as the device's converter reads
// it, so a trail byte that equals the character is never taken for it, and
// the offset is one in the caller's bytes.
char* StrRChrMb(const char* text, int character) {
  if (text == nullptr) return nullptr;
  const auto wanted = static_cast<unsigned char>(character & 0xFF);
  // A lead byte is never a character on its own.
  if (wanted >= 0x80 && ce::IsDBCSLeadByte(wanted)) return nullptr;
  const char* found = nullptr;
  int characters = 0;
  for (const char* p = text;; p += korvel::strings::ansiCharacterLength(p)) {
    if (++characters > kSearchUnits) return nullptr;  // the NUL is counted too
    if (static_cast<unsigned char>(*p) == wanted &&
        (*p == '\0' || korvel::strings::ansiCharacterLength(p) == 1)) {
      found = p;
    }
    if (*p == '\0') break;
  }
  return const_cast<char*>(found);
}

int DebugPrint(const char* /*format*/, ...) { return 0; }
