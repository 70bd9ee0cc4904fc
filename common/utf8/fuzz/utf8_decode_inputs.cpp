// Generated inputs for the UTF-8 decoder's fuzz target: short runs rich in
// lead and continuation bytes.
#include "fuzz/replay.h"

#include <cstdint>
#include <random>
#include <vector>

extern "C" int KorvelFuzzGenerate(int, char**, KorvelFuzzRun run) {
  static constexpr uint8_t kInteresting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEE,
                                             0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::mt19937 random(20261217);
  constexpr int kInputs = 20000;
  for (int n = 0; n < kInputs; ++n) {
    std::vector<uint8_t> input(random() % 16);
    for (uint8_t& b : input)
      b = random() % 3 ? kInteresting[random() % sizeof kInteresting]
                       : static_cast<uint8_t>(random());
    run(input.data(), input.size());
  }
  return kInputs;
}
