// How the configuration document's values are read: each through a 256-byte
// buffer and trimmed; an empty value, a missing element and a value of 256 or
// more characters all count as absent.
#pragma once

#include "agent/runtime/xml_reader.h"
#include "common/strings/compare.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace kvl::portal {

constexpr size_t kDocumentValueBytes = 256;

inline std::optional<std::string> ReadDocumentValue(const char* document, const std::string& path,
                                                    int index = 0) {
  char buffer[kDocumentValueBytes];
  size_t size = sizeof buffer;
  if (XmlGetString(document, path.c_str(), index, buffer, &size, nullptr) != 1 || buffer[0] == 0)
    return {};
  return std::string(buffer);
}

// "true" in any letter case is 1, any other text 0.
inline uint32_t BooleanOf(const std::string& text) {
  return StrICmpMb(text.c_str(), "true") == 0 ? 1 : 0;
}

// Leading blanks, an optional sign and the leading decimal digits; 0 when the
// text does not begin with a number. Out-of-range numbers are clamped.
inline uint32_t NumberOf(const std::string& text) {
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  const long long clamped = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number;
  return static_cast<uint32_t>(static_cast<int32_t>(clamped));
}

}  // namespace kvl::portal
