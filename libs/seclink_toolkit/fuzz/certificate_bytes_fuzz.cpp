// Fuzz target: the reading of a trusted certificate's bytes as a key-store
// file or registry value holds them (PEM with a Base64 body, or DER).
#include "keystore.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> der = seclink::toolkit::certificateDer(std::span<const uint8_t>(data, size));
  constexpr size_t kHeader = 28;  // the BEGIN line and the byte after it
  bool pem = size >= kHeader && std::memcmp(data, "-----BEGIN CERTIFICATE-----", 27) == 0;
  if (!pem && (der.size() != size || (size > 0 && std::memcmp(der.data(), data, size) != 0))) {
    __builtin_trap();
  }
  // Four Base64 characters never give more than three bytes.
  if (pem && der.size() > (size - kHeader) / 4 * 3 + 2) __builtin_trap();
  return 0;
}
