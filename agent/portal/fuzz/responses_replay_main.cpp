// Runs the response fuzz target without libFuzzer: over the files named on
// the command line, or, with none, over inputs made from the response
// fixtures by cutting, splicing, flipping and repeating bytes.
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

// A file that cannot be opened yields an empty string, and main then runs it as an empty input.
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
    // A failed check aborts the process, so the count below is printed only when each input has
    // passed.
    for (int i = 1; i < argc; ++i) run(readFile(argv[i]));
    std::printf("%d inputs replayed\n", argc - 1);
    return 0;
  }
  std::vector<std::string> seeds;
  for (const char* name : {"remote.xml", "content.xml", "sets-cookies.xml", "reconnect.xml", "unterminated-app.xml"})
    seeds.push_back(readFile(std::string(PROTOCOL_FIXTURES) + "/responses/" + name));
  // Each fixture is run as prefixes of 0, 7, 14 and so on bytes, so that a document may stop
  // inside a tag, a name or a text.
  for (const std::string& seed : seeds)
    for (size_t cut = 0; cut <= seed.size(); cut += 7) run(seed.substr(0, cut));
  static const char* const kSplices[] = {"<", ">", "/>", "</", "'", "\"", "&", "&#x41;", "<AppData>", "</AppData>",
                                         "<ClientCookie name=\"ServerPreferenceInfo\">", "</ClientCookie>",
                                         "<FileType name=\"t\">", "<ClientType>vex30</ClientType>", "<!--", "\xff"};
  // The fixed seed gives the same sequence on each run, so a failing generated input comes back
  // when the program is run again.
  std::mt19937 random(20261217);
  constexpr int kInputs = 600;
  for (int n = 0; n < kInputs; ++n) {
    std::string text = seeds[n % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    // An earlier cut at position 0 may leave nothing; the edits then stop, as the remainder by a
    // size of zero below would be undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text.resize(at); break;
        case 1: text.insert(at, kSplices[random() % std::size(kSplices)]); break;
        case 2: text[at] = static_cast<char>(random()); break;
        // substr stops at the end of the text: at position 10 of 50 bytes, a drawn length of 299
        // repeats 40. It returns a copy, so inserting into the same string does not disturb it.
        default: text.insert(at, text.substr(at, random() % 300)); break;
      }
    }
    run(text);
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
