// Character lengths in the device's ANSI code page.
#include "common/strings/codepage.h"

#include <ce/text.h>

namespace korvel::strings {

size_t ansiCharacterLength(const char* text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80 || !ce::IsDBCSLeadByte(lead) || text[1] == '\0') return 1;
  // The converter decides: a lead byte before a byte that is no trail byte
  // is a character of its own, and the next byte is read anew.
  char16_t units[2];
  return ce::MultiByteToWideChar(ce::CP_ACP, 0, text, 2, units, 2) == 1 ? 2 : 1;
}

}  // namespace korvel::strings
