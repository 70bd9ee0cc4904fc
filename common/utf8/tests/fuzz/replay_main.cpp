// Runs the UTF-8 fuzz target without libFuzzer: over the files named on the
// command line, or over generated inputs rich in lead and continuation bytes.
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
      // The extra parentheses around the first iterator keep this line from being parsed as a
      // function declaration. A file that cannot be opened gives an empty vector and is still
      // counted in the total.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  static constexpr uint8_t kInteresting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEE,
                                             0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(20261217);
  constexpr int kInputs = 20000;
  for (int n = 0; n < kInputs; ++n) {
    // Lengths run from 0 to 15. About two bytes in three come from the table and the rest take any
    // value.
    std::vector<uint8_t> input(random() % 16);
    for (uint8_t& b : input)
      b = random() % 3 ? kInteresting[random() % sizeof kInteresting]
                       : static_cast<uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
