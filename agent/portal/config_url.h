// The configuration address: its scheme, and the completion of an address
// typed or stored without one ("portal" -> "http://portal/Korvel/QDAgent/config.xml").
// Shared by the registry store, which completes "Config URL" on read, and the
// configuration download.
#pragma once

#include <cstddef>
#include <string>

namespace kvl {

inline constexpr const char* kDefaultConfigPath = "Korvel/QDAgent/config.xml";

// The scheme's length at the text's start ("http://" or "https://" in any
// letter case); 0 without one.
size_t ConfigUrlSchemeLength(const std::string& text);
// The text without leading and trailing blanks.
std::string TrimBlanks(const char* text);

// Completes a typed configuration address in its buffer: "http://" in front
// when it has no scheme, "/Korvel/QDAgent/config.xml" (or without its slash
// after a lone "/") at the end when it has no path. 1 when done; 0 when the
// result would not fit (the text is then only trimmed).
int Cfgenum_NormalizeConfigUrl(char* text, size_t capacity);
// The same for a pool-1 string slot (replaced only when the copy is made).
void Cfgenum_NormalizeConfigUrlSlot(char** slot);

}  // namespace kvl
