// Character lengths in the device's ANSI code page.
#include "common/strings/codepage.h"

#include <ce/text.h>

namespace korvel::strings {

size_t ansiCharacterLength(const char* text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  return (ce::IsDBCSLeadByte(lead) && text[1] != '\0') ? 2 : 1;
}

}  // namespace korvel::strings
