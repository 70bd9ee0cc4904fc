// The one place where the string routines ask the device about its ANSI code
// page (internal to common/strings).
#pragma once

#include <cstddef>

namespace korvel::strings {

// Bytes of the character that begins at `text` in the device's ANSI code page,
// as the device's converter reads it: 2 for a lead byte followed by a trail
// byte, else 1. `text` is not at a NUL.
size_t ansiCharacterLength(const char* text);

}  // namespace korvel::strings
