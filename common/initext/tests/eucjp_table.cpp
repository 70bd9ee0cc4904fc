// Prints the Shift-JIS bytes that EucJp_toShiftJis makes of every two-byte
// EUC-JP character (JIS X 0208 cells and half-width katakana), one per line
// as "EUC SJIS" in hexadecimal, for the Python codecs oracle.
#include "common/initext/encoding.h"

#include <cstdio>

int main() {
  auto print = [](unsigned first, unsigned second) {
    unsigned char in[2] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
    unsigned char out[2];
    size_t n = EucJp_toShiftJis(in, 2, out);
    std::printf("%02X%02X ", first, second);
    for (size_t i = 0; i < n; ++i) std::printf("%02X", out[i]);
    std::printf("\n");
  };
  for (unsigned first = 0xA1; first <= 0xFE; ++first) {
    for (unsigned second = 0xA1; second <= 0xFE; ++second) print(first, second);
  }
  for (unsigned second = 0xA1; second <= 0xDF; ++second) print(0x8E, second);
  return 0;
}
