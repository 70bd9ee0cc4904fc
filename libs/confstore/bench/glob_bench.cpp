// TextGlob_match against texts of 1k, 10k and 100k characters with patterns
// of many stars whose pieces are found late or never: the cases that make a
// backtracking matcher slow down with the text times the pattern. A plain
// backtracking matcher runs beside it on the same inputs for comparison.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

// The usual two-pointer matcher that backtracks to the last star: correct,
// but its time grows with text length times pattern length here.
int backtrackingMatch(const char16_t* text, const char16_t* pattern) {
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*text != 0) {
    if (*pattern == u'*') {
      star = pattern++;
      resume = text;
    } else if (*pattern != 0 && ce::foldCase(*pattern) == ce::foldCase(*text)) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == u'*') ++pattern;
  return *pattern == 0;
}

// "a" repeated, against "*a*a*...*a*b*": every "a" piece is found at once,
// the "b" piece never.
std::u16string manyStars() {
  std::u16string pattern;
  for (int i = 0; i < 100; ++i) pattern += u"*a";
  return pattern + u"*b*";
}

// A piece of "a"s and a "b", a hundredth of the text long, that almost
// matches everywhere in a text of "a"s ending in "b", between runs of stars:
// the backtracking matcher's time grows with the square of the text here.
std::u16string nearMiss(size_t textLength) {
  return u"*****" + std::u16string(textLength / 100, u'a') + u"b*****";
}

template <int (*Match)(const char16_t*, const char16_t*)>
void run(benchmark::State& state, const std::u16string& pattern, bool endsInB) {
  size_t length = static_cast<size_t>(state.range(0));
  state.counters["stars"] = static_cast<double>(std::count(pattern.begin(), pattern.end(), u'*'));
  std::u16string text(length, u'a');
  if (endsInB) text.back() = u'b';
  for (auto _ : state) benchmark::DoNotOptimize(Match(text.c_str(), pattern.c_str()));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(length * sizeof(char16_t)));
}

void BM_Glob_ManyStars(benchmark::State& state) { run<TextGlob_match>(state, manyStars(), false); }
void BM_Backtracking_ManyStars(benchmark::State& state) {
  run<backtrackingMatch>(state, manyStars(), false);
}
void BM_Glob_NearMiss(benchmark::State& state) {
  run<TextGlob_match>(state, nearMiss(state.range(0)), true);
}
void BM_Backtracking_NearMiss(benchmark::State& state) {
  run<backtrackingMatch>(state, nearMiss(state.range(0)), true);
}

BENCHMARK(BM_Glob_ManyStars)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_Backtracking_ManyStars)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_Glob_NearMiss)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_Backtracking_NearMiss)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
