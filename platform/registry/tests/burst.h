// The items of a write burst, shared by the writing peer and the test that
// checks what a killed writer left: item i is the value "v<i>" whose bytes are
// derived from i (long enough to span pages), and the key "k<i>\leaf", made
// with its parent in one call.
#pragma once

#include <ce/registry.h>
#include <ce/utf16.h>

#include <string>
#include <vector>

namespace ce::registry::testing {

inline std::u16string burstValueName(uint32_t i) { return widen("v" + std::to_string(i)); }
inline std::u16string burstKeyName(uint32_t i) { return widen("k" + std::to_string(i)); }

inline std::vector<BYTE> burstData(uint32_t i) {
  std::vector<BYTE> data(1500 + (i * 37) % 3000);
  for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<BYTE>(i * 31 + j * 7 + (j >> 8));
  return data;
}

inline LONG writeBurstItem(HKEY key, uint32_t i) {
  std::vector<BYTE> data = burstData(i);
  LONG rc = RegSetValueExW(key, burstValueName(i).c_str(), 0, REG_BINARY, data.data(),
                           static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string path = burstKeyName(i) + u"\\leaf";
  HKEY leaf;
  rc = RegCreateKeyExW(key, path.c_str(), 0, nullptr, 0, 0, nullptr, &leaf, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  return RegCloseKey(leaf);
}

}  // namespace ce::registry::testing
