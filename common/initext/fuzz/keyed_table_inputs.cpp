// Generated inputs for the keyed table's fuzz target: long runs of operations,
// mostly adds, over a few names or many, so that tables grow past the size
// where look-ups go through the name index, with runs of one hash, duplicates,
// sorts and removals among them.
#include "fuzz/replay.h"

#include <cstdint>
#include <random>
#include <vector>

extern "C" int KorvelFuzzGenerate(int, char**, KorvelFuzzRun run) {
  std::mt19937 random(20261218);
  constexpr int kInputs = 120;
  for (int n = 0; n < kInputs; ++n) {
    // How many names of the pool this input uses, and how often it sorts or
    // removes.
    const unsigned names = 1u + random() % (n % 3 == 0 ? 12u : 440u);
    const unsigned sortEvery = 4u + random() % 400u;
    std::vector<uint8_t> input;
    const size_t ops = random() % 1500;
    for (size_t k = 0; k < ops; ++k) {
      unsigned name = random() % names;
      // 0 to 3 add, 4 sorts, 5 removes, 6 looks up.
      unsigned kind = random() % sortEvery == 0 ? 4u
                      : random() % 10 == 0      ? 5u
                      : random() % 10 == 0      ? 6u
                                                : random() % 4;
      input.push_back(static_cast<uint8_t>(((name >> 8) << 3) | kind));
      input.push_back(static_cast<uint8_t>(name & 0xFF));
    }
    run(input.data(), input.size());
  }
  return kInputs;
}
