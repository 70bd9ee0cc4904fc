// Runs the XML reader's fuzz target without libFuzzer: over the files named on
// the command line, or over generated variants of the test fixtures (cut,
// bytes changed, markup fragments inserted), so the tests exercise it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The linked fuzz target defines these two. Main passes named files to it byte for byte; otherwise
// it edits a seed document one to six times, puts a counter byte in front and passes that. The
// target's return value is ignored.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(readFile(argv[i]));
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  // The fixtures are found through SERVICES_TEST_DATA, which the build must define as a string
  // literal. The third seed needs no file and mixes both quote styles, an empty element and a
  // character reference without its semicolon.
  const std::vector<std::string> seeds = {
      readFile(std::string(SERVICES_TEST_DATA) + "/portal-response.xml"),
      readFile(std::string(SERVICES_TEST_DATA) + "/locations.xml"),
      "<A x='1'><B>b<C y=\"2\">c&#65;&amp;</C></B><B/><B>&#x41</B></A>",
  };
  const std::vector<std::string> fragments = {
      "<",  ">",   "/", "'",  "\"", "=",   "<!--", "-->",  "<?",   "?>",    "<!DOCTYPE",
      "&#", "&#x", ";", "</", "/>", "<A>", "<B ",  "\x01", "\x02", "&amp;", " "};
  std::mt19937 random(20261217);
  constexpr int kInputs = 3000;
  for (int n = 0; n < kInputs; ++n) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    // Stops once an edit has emptied the text, because the position is taken modulo its size.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      switch (random() % 4) {
        case 0:
          // The position is below the size, so a cut removes at least one byte.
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
    // The byte is the low eight bits of n, so it repeats every 256 inputs and each value occurs at
    // least 11 times. Replayed files get no such byte; they must already begin with it.
    input.insert(input.begin(), static_cast<char>(n));
    run(input);
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
