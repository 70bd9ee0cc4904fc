// Runs the configuration-document fuzz target without libFuzzer: over the
// files named on the command line, or, with none, over inputs made from the
// test fixtures by cutting, splicing and flipping bytes, so the build's own
// tests exercise it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& text) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(readFile(argv[i]));
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  const std::string seeds[] = {readFile(std::string(PORTAL_TEST_DATA) + "/config.xml"),
                               readFile(std::string(PORTAL_TEST_DATA) + "/minimal.xml")};
  static const char* const kSplices[] = {"<", ">", "/>", "</", "'", "\"", "&", "&#x41;", "&#", "<!--", "-->",
                                         "<?", "?>", "<Location>", "</Location>", "#", "[", "\xff", "\0"};
  std::mt19937 random(20261217);
  constexpr int kInputs = 400;
  for (int n = 0; n < kInputs; ++n) {
    std::string text = seeds[n % 2];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text.resize(at);  // cut short
          break;
        case 1:
          text.insert(at, kSplices[random() % std::size(kSplices)]);
          break;
        case 2:
          text[at] = static_cast<char>(random());
          break;
        default:
          text.insert(at, text.substr(at, random() % 200));  // repeat a stretch
          break;
      }
    }
    run(text);
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
