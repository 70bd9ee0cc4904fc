// Runs a fuzz target's entry point without libFuzzer, so the normal build's
// tests exercise the same checks:
//   <replay> <folder>...           every seed of the folders and every prefix
//                                  of each seed (cut-off input);
//   <replay> --generated [arg...]  the inputs the target's generator makes
//                                  (fuzz/replay.h), given the arguments.
// A target that needs set-up (its own device) defines LLVMFuzzerInitialize;
// the others need not. Fails when no input ran.
#include "fuzz/replay.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int KorvelFuzzGenerate(int argc, char** argv, KorvelFuzzRun run);

namespace {

void runOne(const uint8_t* data, size_t size) { LLVMFuzzerTestOneInput(data, size); }

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1 && std::strcmp(argv[1], "--generated") == 0) {
    if (KorvelFuzzGenerate == nullptr) {
      std::fprintf(stderr, "this target has no input generator\n");
      return 1;
    }
    int inputs = KorvelFuzzGenerate(argc - 2, argv + 2, runOne);
    std::printf("%d generated inputs run\n", inputs);
    return inputs > 0 ? 0 : 1;
  }
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      for (size_t length = 0; length <= bytes.size(); ++length) {
        std::vector<uint8_t> prefix(bytes.begin(),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(length));
        LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
        ++inputs;
      }
    }
  }
  std::printf("%zu inputs replayed\n", inputs);
  return inputs > 0 ? 0 : 1;
}
