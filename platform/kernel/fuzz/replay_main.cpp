// Runs a fuzz target without libFuzzer: over the files named on the command
// line, or, with none, over a fixed series of pseudo-random inputs built
// from a few well-formed requests, so the build's own tests exercise it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  std::mt19937 random(20261217);
  constexpr int kInputs = 3000;
  for (int n = 0; n < kInputs; ++n) {
    std::vector<uint8_t> input;
    int records = 1 + static_cast<int>(random() % 24);
    for (int r = 0; r < records; ++r) {
      static constexpr uint16_t kTypes[] = {0x0001, 0x0002, 0x0003, 0x0101, 0x0102, 0x0103,
                                            0x0104, 0x0105, 0x0106, 0x0107, 0x0108, 0x0200};
      uint16_t type = kTypes[random() % std::size(kTypes)];
      uint16_t length = static_cast<uint16_t>(random() % 40);
      input.push_back(static_cast<uint8_t>(random()));
      input.push_back(static_cast<uint8_t>(random() % 4));
      input.push_back(static_cast<uint8_t>(type));
      input.push_back(static_cast<uint8_t>(type >> 8));
      input.push_back(static_cast<uint8_t>(length));
      input.push_back(0);
      // Small numbers are likely handles, counts and names' lengths.
      for (int b = 0; b < length; ++b)
        input.push_back(static_cast<uint8_t>(random() % 3 == 0 ? random() : random() % 4));
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
