// Runs the header fuzz target without libFuzzer: over the files named on the
// command line, or over generated variants of typical responses.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Drives the fuzz entry point from an ordinary process: main runs the initializer once, then hands
// each byte string to the target through run. A named file is read whole, in binary, as one input.
// Without names, each input starts as one of the seeds and takes one to six random edits before it
// is run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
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
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDVErrorId: E-1\r\n\r\n",
      "\x01HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nHTTP/1.0 404 Not Found\r\n\r\n",
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
  };
  const std::vector<std::string> fragments = {"\r\n", "\n", ":", " ", "\t", "HTTP/", "HTTP/1.1 ", "999", "1",
                                              "Location:", "\r\n\r\n", "\x80", "\0"};
  // With a constant seed the generator gives the same sequence on each run, so an input that fails
  // comes up again at the same n.
  std::mt19937 random(20261217);
  constexpr int kInputs = 20000;
  for (int n = 0; n < kInputs; ++n) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    // Cutting at 0 empties the string, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      switch (random() % 4) {
        case 0: input.resize(at); break;
        case 1: input[at] = static_cast<char>(random()); break;
        case 2: input.insert(at, fragments[random() % fragments.size()]); break;
        case 3: input.erase(at, random() % 16); break;
      }
    }
    run(input);
  }
  std::printf("%d generated inputs run\n", kInputs);
  return 0;
}
