// An inline trusted-certificate source for the toolkit build's slot 27, for
// its tests and its benchmark.
#pragma once

#include <cstdint>
#include <vector>

// ":*", two ignored bytes, the length (least significant byte first), the
// bytes.
inline std::vector<uint8_t> inlineSource(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> entry = {':', '*', 0, 0};
  for (int i = 0; i < 4; ++i) entry.push_back(static_cast<uint8_t>(der.size() >> (8 * i)));
  entry.insert(entry.end(), der.begin(), der.end());
  return entry;
}
