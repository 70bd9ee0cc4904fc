// Generated inputs for the address check's and the INI emulation's fuzz
// targets: fragments that matter to addresses and INI text, strung together.
#include "fuzz/replay.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Each input is one to twelve fragments drawn with repetition and joined without separators, then
// handed to the callback. Neighbours can therefore form tokens that are not in the list: "%7"
// followed by "1" reads as the escape "%71", and "A=" followed by "256" as an INI entry.
extern "C" int KorvelFuzzGenerate(int, char**, KorvelFuzzRun run) {
  // Draws index this list modulo its size, so adding or removing an entry changes the inputs
  // generated from it. The run of 280 characters exceeds the 269 at which the INI reader splits a
  // line.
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
  // The constant seed, with plain modulo instead of a library distribution, gives the same inputs
  // on every run, so a failure can be repeated.
  std::mt19937 random(20261217);
  constexpr int kInputs = 500;
  for (int n = 0; n < kInputs; ++n) {
    std::string input;
    // A remainder of 0 gives one piece and 11 gives twelve, so no input is empty.
    const int pieces = 1 + static_cast<int>(random() % 12);
    for (int p = 0; p < pieces; ++p) input += fragments[random() % fragments.size()];
    // The bytes belong to this pass's string, so the pointer is good only until the call returns.
    run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return kInputs;
}
