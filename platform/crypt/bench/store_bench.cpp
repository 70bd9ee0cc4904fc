// Opening the user's "ROOT" store with 0, 150 and 300 roots in its folder:
// unchanged since the last open, after one file changed, and after every
// file changed (what each open cost when every open read the whole folder).
#include <ce/crypt.h>
#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include "test_ca.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ce;

// Two sets of roots, so that every file can be given other bytes.
struct Roots {
  ce::testing::TempDevice device;
  std::vector<std::string> first, second;  // PEM texts
  Roots() {
    for (int i = 0; i < 300; ++i) {
      first.push_back(testca::makeSelfSigned(testca::rootTemplate("Root " + std::to_string(i)))
                          .certificatePem());
      second.push_back(testca::makeSelfSigned(testca::rootTemplate("Root " + std::to_string(i)))
                           .certificatePem());
    }
  }
};

Roots& roots() {
  static Roots instance;
  return instance;
}

std::filesystem::path fileOf(size_t i) {
  return crypt::systemStoreFolder(false, "ROOT") / ("root-" + std::to_string(i) + ".pem");
}

// Writes the folder with `count` roots of the first set.
void fillFolder(size_t count) {
  // The device first: the store's folder lies in it.
  const Roots& made = roots();
  std::filesystem::path folder = crypt::systemStoreFolder(false, "ROOT");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (size_t i = 0; i < count; ++i) testca::writeText(fileOf(i), made.first[i]);
}

void openAndClose() {
  std::u16string name = u"ROOT";
  HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      name.c_str());
  benchmark::DoNotOptimize(store);
  CertCloseStore(store, 0);
}

enum Changed { kNone, kOne, kAll };

void BM_OpenUserRootStore(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto changed = static_cast<Changed>(state.range(1));
  fillFolder(count);
  openAndClose();
  bool second = false;
  for (auto _ : state) {
    if (changed != kNone && count > 0) {
      state.PauseTiming();
      second = !second;
      const std::vector<std::string>& set = second ? roots().second : roots().first;
      for (size_t i = 0; i < (changed == kAll ? count : 1); ++i)
        testca::writeText(fileOf(i), set[i]);
      state.ResumeTiming();
    }
    openAndClose();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenUserRootStore)
    ->ArgNames({"roots", "changed"})
    ->ArgsProduct({{0, 150, 300}, {kNone, kOne, kAll}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
