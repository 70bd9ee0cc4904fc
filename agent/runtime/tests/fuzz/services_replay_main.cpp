// Runs one of the services' fuzz targets without libFuzzer: over the files
// named on the command line, or over generated inputs made of fragments that
// matter to addresses and INI text, so the tests exercise it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Both functions come from whichever service's fuzz target is linked in, so one driver serves them
// all. There are no seed texts here: each generated input is a chain of fragments, and main passes
// it straight to the target. Initialisation must come before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration. Binary mode
      // preserves "\r\n" and bytes such as 0x1A.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  // Many entries sit at a limit or are cut short: "65536" is one above the highest port, "256" one
  // above the largest byte, and "%7" is "%70" without its last digit. Both cases of "[S]" and all
  // three line endings are there so that they meet in one text.
  const std::vector<std::string> fragments = {"http:",
                                              "HTTPS:",
                                              "//",
                                              "/",
                                              ":",
                                              "8080",
                                              "65536",
                                              "?",
                                              ";",
                                              "%",
                                              "%7",
                                              "%70",
                                              "%2F",
                                              "a",
                                              "-",
                                              ".",
                                              "1",
                                              "255",
                                              "256",
                                              "[S]",
                                              "[s]",
                                              "\r\n",
                                              "\n",
                                              "\r",
                                              "A=",
                                              "=",
                                              "A=1",
                                              " ",
                                              "\t",
                                              ";c",
                                              "[",
                                              "]",
                                              "\x81\x5C",
                                              "\xE9",
                                              "&",
                                              "+",
                                              std::string(280, 'x')};
  // With a constant seed the same 500 inputs are made each time, so a failure can be repeated.
  std::mt19937 random(20261217);
  constexpr int kInputs = 500;
  for (int n = 0; n < kInputs; ++n) {
    std::string input;
    // One to twelve pieces, and no fragment is empty, so a generated input has at least one byte;
    // twelve of the 280-byte fragment give the longest, 3360.
    const int pieces = 1 + static_cast<int>(random() % 12);
    for (int p = 0; p < pieces; ++p) input += fragments[random() % fragments.size()];
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
