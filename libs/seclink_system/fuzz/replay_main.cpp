// Runs a fuzz target over built-in seeds and over the files named on the
// command line, for compilers without libFuzzer (and as a test).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A TLS 1.3 ServerHello with supported_versions, then cut at every length.
const uint8_t kServerHello[] = {
    22, 3, 3, 0, 58, 2, 0, 0, 54, 3, 3,
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    0,           // session id length
    0x13, 0x02,  // TLS_AES_256_GCM_SHA384
    0,           // compression
    0, 12,       // extensions
    0, 43, 0, 2, 3, 4,
    0, 51, 0, 2, 0, 29,
};

}  // namespace

int main(int argc, char** argv) {
  for (size_t cut = 0; cut <= sizeof kServerHello; ++cut) LLVMFuzzerTestOneInput(kServerHello, cut);
  // Lengths that claim more than is there.
  uint8_t lying[sizeof kServerHello];
  for (size_t at = 3; at < sizeof kServerHello; ++at) {
    std::copy(std::begin(kServerHello), std::end(kServerHello), lying);
    lying[at] = 0xFF;
    LLVMFuzzerTestOneInput(lying, sizeof lying);
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %d file(s) and the built-in seeds\n", argc - 1);
  return 0;
}
