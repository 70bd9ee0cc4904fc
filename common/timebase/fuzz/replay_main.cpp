// Runs the stamp fuzz target without libFuzzer: over the files named on the
// command line, or, with none, over generated lines rich in "/T=", digits and
// blanks, so the build's own tests exercise it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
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
  static const char* const kPieces[] = {"/T=", "/T", "T=", "/", "1", "0", "99999999999999999999", " ",
                                        "\t", "x", "hubagent", "\\Temp\\a.qda", "\"", "\xFF", "/t="};
  std::mt19937 random(20261217);
  constexpr int kInputs = 5000;
  for (int n = 0; n < kInputs; ++n) {
    std::string line;
    size_t pieces = random() % 12;
    for (size_t p = 0; p < pieces; ++p) line += kPieces[random() % std::size(kPieces)];
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
