// Runs the URL fuzz target without libFuzzer: over the files named on the
// command line, or over generated variants of typical portal addresses.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The fuzz target linked into this program defines both functions; main only feeds it. Named files
// go in unchanged, while without arguments each input starts from a seed address, takes one to six
// random edits and is passed on. Results are not examined, so a problem shows only when the target
// itself stops the program.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the first input and before argc is read, since it receives pointers to both and
  // may change them.
  LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      run({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  const std::vector<std::string> seeds = {
      "http://portal.example.com/Citrix/PNAgent/config.xml",
      "HTTPS://portal:8443/apps.jsp?user=ann&next=http://elsewhere/x",
      "https://[::1]:443/a/./b/../c?x=%20y#frag",
      "gopher://h:70/",
      "/relative/path?u=https://x",
  };
  const std::vector<std::string> fragments = {"://", ":", "/", "?", "#", "@", "%", "%2", "..", ".", "[", "]",
                                              "99999", "0", "http://", "HTTPS://", " ", "\t", "\x80", "\xff"};
  // A fixed seed makes mt19937 yield the same sequence on every run, so a failing input comes up
  // again.
  std::mt19937 random(20261217);
  constexpr int kInputs = 20000;
  for (int n = 0; n < kInputs; ++n) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    // An earlier cut or erase can leave nothing, and random() % 0 would be undefined.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      switch (random() % 4) {
        case 0: input.resize(at); break;
        case 1: input[at] = static_cast<char>(random()); break;
        case 2: input.insert(at, fragments[random() % fragments.size()]); break;
        case 3: input.erase(at, random() % 16); break;
      }
    }
    // Done after the edits, so the long tail survives them.
    if (n % 7 == 0) input.append(200, 'x');
    run(input);
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
