// What starting a program of the device costs: CreateProcessW of a program
// that ends at once, a wait for its end and its exit code.
#include <ce/process.h>
#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

void BM_StartAndWait(benchmark::State& state) {
  ce::testing::TempDevice device;
  std::filesystem::create_directories(device.fs() / "Windows");
  std::filesystem::copy_file(CE_TEST_CHILD_PROGRAM, device.fs() / "Windows" / "child.exe");
  for (auto _ : state) {
    std::u16string line = u"/exit=3";
    ce::PROCESS_INFORMATION info;
    if (!ce::CreateProcessW(u"child", line.data(), nullptr, nullptr, ce::FALSE, 0, nullptr, nullptr,
                            nullptr, &info)) {
      state.SkipWithError("CreateProcessW failed");
      break;
    }
    ce::WaitForSingleObject(info.hProcess, ce::INFINITE);
    ce::DWORD code = 0;
    ce::GetExitCodeProcess(info.hProcess, &code);
    benchmark::DoNotOptimize(code);
    ce::CloseHandle(info.hProcess);
    ce::CloseHandle(info.hThread);
  }
}
BENCHMARK(BM_StartAndWait)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
