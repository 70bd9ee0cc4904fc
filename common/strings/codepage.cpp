// Character lengths in the device's ANSI code page.
#include "common/strings/codepage.h"

#include <ce/device.h>

namespace korvel::strings {

namespace {

// Lead-byte ranges of code page 932; the single-byte code pages have none.
bool isLeadByte932(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

}  // namespace

size_t ansiCharacterLength(const char* text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  if (ce::device::profile().ansiCodePage != 932) return 1;
  return (isLeadByte932(lead) && text[1] != '\0') ? 2 : 1;
}

}  // namespace korvel::strings
