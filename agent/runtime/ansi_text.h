// Conversions between the device's ANSI code page and UTF-16 for the agent's
// platform services (probes, folders, INI emulation, encodings).
#pragma once

#include <string>

namespace kvl::detail {

// The ANSI text as UTF-16; empty for a null text or a failed conversion.
std::u16string ansiToWide(const char* text);
// The UTF-16 text (length units, -1: up to its NUL) as ANSI.
std::string wideToAnsi(const char16_t* text, int length = -1);

}  // namespace kvl::detail
