// Conversion speed of the device's code pages, both directions, on a text of
// about a kilobyte (the size of a request document line or a file name list).
#include <ce/text.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times the text conversions with Google Benchmark. The sample builder repeats a short phrase in
// the requested code page until it reaches 1024 bytes; whole phrases keep multi-byte characters
// uncut, so 932's 15-byte phrase gives 1035 bytes. Both conversion benchmarks take the page from
// their registered argument and prepare text and buffers before the timed loop. A third benchmark
// times a system message lookup.
std::string sampleText(ce::UINT page) {
  std::string unit;
  switch (page) {
    case 1252:
      unit = "Caf\xE9 \x80 r\xE9sum\xE9 na\xEFve ";
      break;  // accented Latin
    case 932:
      unit = "\x93\xFA\x96\x7B\x8C\xEA abc \xB1\xB2\xB3 ";
      break;  // kanji, ASCII, half-width kana
    default:
      unit = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC abc \xF0\x9F\x98\x80 ";
      break;  // UTF-8
  }
  std::string text;
  while (text.size() < 1024) text += unit;
  return text;
}

void BM_MultiByteToWideChar(benchmark::State& state) {
  auto page = static_cast<ce::UINT>(state.range(0));
  std::string text = sampleText(page);
  // One unit per input byte is enough: even a four-byte UTF-8 sequence becomes only two UTF-16
  // units.
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    int n = ce::MultiByteToWideChar(page, ce::MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), out.data(),
                                    static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MultiByteToWideChar)->Arg(1252)->Arg(932)->Arg(ce::CP_UTF8);

void BM_WideCharToMultiByte(benchmark::State& state) {
  auto page = static_cast<ce::UINT>(state.range(0));
  std::string text = sampleText(page);
  std::vector<char16_t> wide(text.size());
  // Untimed setup. Only the returned count is encoded later, since multi-byte pages leave the end
  // of the buffer as zeros: 22 UTF-8 bytes make 15 units.
  int units = ce::MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()),
                                      wide.data(), static_cast<int>(wide.size()));
  std::vector<char> out(text.size() * 2);
  for (auto _ : state) {
    int n = ce::WideCharToMultiByte(page, 0, wide.data(), units, out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  // Counts the code page's bytes, not the UTF-16 input, so rates compare with the opposite
  // direction.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WideCharToMultiByte)->Arg(1252)->Arg(932)->Arg(ce::CP_UTF8);

void BM_FormatMessageSystemText(benchmark::State& state) {
  char16_t buffer[512];
  for (auto _ : state) {
    // No argument array is passed, so inserts must stay unexpanded.
    ce::DWORD n =
        ce::FormatMessageW(ce::FORMAT_MESSAGE_FROM_SYSTEM | ce::FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, 12029, 0, buffer, 512, nullptr);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatMessageSystemText);

}  // namespace

BENCHMARK_MAIN();
