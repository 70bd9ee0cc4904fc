// Runs the path fuzz target without libFuzzer: over the files named on the
// command line, or, with none, over generated paths and patterns built from
// separators, dots, wildcards, names of the test device, bad characters and
// lone surrogates, so the build's own tests exercise it.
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
  static const std::u16string kTokens[] = {
      u"\\", u"/", u".", u"..", u"*", u"?", u"*.*", u"|", u"Menu", u"menu", u"MENU", u"Sub", u"Link",
      u"secret", u"Alpha.txt", u"*.qdaapp*", u"x", u":", u"\"", u" ", u"\u00e9", u"\u00c9", u"\xD800", u"\xDC00",
      u"\U0001F600", std::u16string(300, u'a')};
  std::mt19937 random(20261217);
  constexpr int kInputs = 3000;
  for (int n = 0; n < kInputs; ++n) {
    std::u16string text;
    size_t tokens = 1 + random() % 8;
    for (size_t t = 0; t < tokens; ++t) text += kTokens[random() % std::size(kTokens)];
    std::vector<uint8_t> input{static_cast<uint8_t>(n % 4)};
    for (char16_t unit : text) {
      input.push_back(static_cast<uint8_t>(unit & 0xFF));
      input.push_back(static_cast<uint8_t>(unit >> 8));
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
