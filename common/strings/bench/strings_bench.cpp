// Speed of the compares (single- and double-byte code pages) and the
// formatter, against the C library where it does the same job.
#include "common/strings/compare.h"
#include "common/strings/format.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <strings.h>

namespace {

// Times StrICmpMb and FormatStringN beside strcasecmp and snprintf on matching input. The compares
// walk a pair of texts that differ only in case, so no call stops early. The device is set up
// before the timed loop and stays out of the measurement.
void BM_StrICmpMb(benchmark::State& state) {
  unsigned codePage = static_cast<unsigned>(state.range(0));
  ce::testing::TempDevice device([&](ce::device::Profile& p) { p.ansiCodePage = codePage; });
  const char* a = "HKEY_LOCAL_MACHINE\\Software\\Korvel\\VEX Client\\DetectRunawayThread";
  const char* b = "hkey_local_machine\\software\\korvel\\vex client\\detectrunawaythread";
  for (auto _ : state) benchmark::DoNotOptimize(StrICmpMb(a, b));
}
// All bytes of the two texts are below 0x80, so the compare never asks for a character length and
// both code pages run the same path.
BENCHMARK(BM_StrICmpMb)->Arg(1252)->Arg(932);

void BM_strcasecmp(benchmark::State& state) {
  const char* a = "HKEY_LOCAL_MACHINE\\Software\\Korvel\\VEX Client\\DetectRunawayThread";
  const char* b = "hkey_local_machine\\software\\korvel\\vex client\\detectrunawaythread";
  for (auto _ : state) benchmark::DoNotOptimize(strcasecmp(a, b));
}
BENCHMARK(BM_strcasecmp);

void BM_FormatString(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // The 'l' matters here: a plain %d is 16-bit and would print 40000 as -25536.
    benchmark::DoNotOptimize(FormatStringN(buffer, sizeof buffer, "/T=%I64u %s %ld %08x",
                                           1288000000123ull, "\\Temp\\app.qda", 40000u, 0xBEEFu));
  }
}
BENCHMARK(BM_FormatString);

void BM_snprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // The directives differ from those above, but the text produced is the same.
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "/T=%llu %s %d %08x",
                                           1288000000123ull, "\\Temp\\app.qda", 40000, 0xBEEFu));
  }
}
BENCHMARK(BM_snprintf);

}  // namespace

BENCHMARK_MAIN();
