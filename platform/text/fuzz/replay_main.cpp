// Runs the conversion fuzz target without libFuzzer: over the files named on
// the command line, or, with none, over a fixed series of generated inputs
// rich in lead bytes, UTF-8 prefixes and surrogates, so the build's own tests
// exercise it.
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
  static constexpr uint8_t kInteresting[] = {0x00, 0x41, 0x5C, 0x7F, 0x80, 0x81, 0x82, 0x9F, 0xA0, 0xC2,
                                             0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xFC, 0xFD, 0xD8, 0xDC};
  std::mt19937 random(20261217);
  constexpr int kInputs = 4000;
  for (int n = 0; n < kInputs; ++n) {
    std::vector<uint8_t> input;
    input.push_back(static_cast<uint8_t>(n % 3));
    size_t length = 1 + random() % 64;
    for (size_t b = 0; b < length; ++b)
      input.push_back(random() % 2 ? kInteresting[random() % std::size(kInteresting)]
                                   : static_cast<uint8_t>(random()));
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
