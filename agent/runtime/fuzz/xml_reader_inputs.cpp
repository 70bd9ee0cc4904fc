// Generated inputs for the XML reader's fuzz target: variants of the seed
// documents named by the arguments and of a small one of its own, cut, with
// bytes changed, markup fragments inserted and runs removed.
#include "fuzz/replay.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int KorvelFuzzGenerate(int argc, char** argv, KorvelFuzzRun run) {
  std::vector<std::string> seeds;
  for (int i = 0; i < argc; ++i) {
    seeds.push_back(readFile(argv[i]));
    if (seeds.back().empty()) {
      std::fprintf(stderr, "no seed document in %s\n", argv[i]);
      return 0;
    }
  }
  seeds.push_back("<A x='1'><B>b<C y=\"2\">c&#65;&amp;</C></B><B/><B>&#x41</B></A>");
  const std::vector<std::string> fragments = {
      "<",  ">",   "/", "'",  "\"", "=",   "<!--", "-->",  "<?",   "?>",    "<!DOCTYPE",
      "&#", "&#x", ";", "</", "/>", "<A>", "<B ",  "\x01", "\x02", "&amp;", " "};
  std::mt19937 random(20261217);
  constexpr int kInputs = 3000;
  for (int n = 0; n < kInputs; ++n) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      switch (random() % 4) {
        case 0:
          input.resize(at);
          break;
        case 1:
          input[at] = static_cast<char>(random());
          break;
        case 2:
          input.insert(at, fragments[random() % fragments.size()]);
          break;
        case 3:
          input.erase(at, random() % 16);
          break;
      }
    }
    input.insert(input.begin(), static_cast<char>(n));
    run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return kInputs;
}
