// Walking an application-set answer into records: 1,000 and 10,000
// applications made by the test portal's fixture generator (the walk should
// grow linearly), and libxml2 parsing the same bytes in the same run; and
// one application with 1,000 to 100,000 file types, and 5,000 to 40,000
// applications among filler elements (linear as well).
#include "agent/portal/responses.h"

#include "portal_testing.h"

#include <benchmark/benchmark.h>

#include <string>

#ifdef KORVEL_BENCH_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

int countRecord(void* context, void* descriptor, kvl::PortalError*) {
  if (descriptor != nullptr) ++*static_cast<int64_t*>(context);
  return 0;
}

// Walks a fresh copy of the answer each iteration (the walk consumes its
// copy); what the callback counted over all of them.
int64_t walkCopies(benchmark::State& state, const std::string& document,
                   kvl::XmlWalkCallback callback) {
  int64_t counted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = document;
    state.ResumeTiming();
    kvl::AppDataWalkContext walk{
        {text.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &counted, callback}, 0, nullptr};
    kvl::WalkAppDataResponse(&walk.walk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(document.size()) * state.iterations());
  return counted;
}

void BM_WalkAppDataResponse(benchmark::State& state) {
  const std::string& document = ::portal::generatedAppSet(static_cast<int>(state.range(0)));
  if (document.empty()) {
    state.SkipWithError("the fixture generator gave nothing");
    return;
  }
  const int64_t records = walkCopies(state, document, countRecord);
  if (records != state.range(0) * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("records missing");
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_WalkAppDataResponse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One application with `count` file types, as a hostile portal may send it:
// the walk must stay linear in the answer's size.
std::string fileTypeSet(int count) {
  std::string text =
      "<TarnelProtocol><ResponseAppData><AppDataSet><AppData><InName>Word</InName>"
      "<ClientType>vex30</ClientType><Details><Settings><Folder>Office</Folder></Settings>";
  for (int i = 0; i < count; ++i) {
    text += "<FileType name=\"Type " + std::to_string(i) + "\"><FileExtension>.e" +
            std::to_string(i) + "</FileExtension><FileExtension>.x</FileExtension></FileType>";
  }
  return text +
         "<Icon>AAAB</Icon></Details></AppData></AppDataSet></ResponseAppData></TarnelProtocol>";
}

int countFileTypes(void* context, void* descriptor, kvl::PortalError*) {
  if (descriptor == nullptr) return 0;
  const auto* record = static_cast<const kvl::AppDataRecord*>(
      static_cast<kvl::AppDataDescriptor*>(descriptor)->record);
  for (const kvl::FileTypeLink* link = record->fileTypes.next; link != &record->fileTypes;
       link = link->next)
    ++*static_cast<int64_t*>(context);
  return 0;
}

void BM_WalkFileTypes(benchmark::State& state) {
  const std::string document = fileTypeSet(static_cast<int>(state.range(0)));
  const int64_t types = walkCopies(state, document, countFileTypes);
  if (types != state.range(0) * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("file types missing");
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(types);
}
BENCHMARK(BM_WalkFileTypes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A hostile application set: `count` small applications with a filler
// element ("<b/>") before each of them (range 1 = 0), or all the fillers
// before the first application (range 1 = 1). The walk must stay linear in
// the answer's size whatever else the answer holds.
std::string fillerSet(int count, bool fillerFirst) {
  std::string text = "<TarnelProtocol><ResponseAppData><AppDataSet>";
  if (fillerFirst)
    for (int i = 0; i < count; ++i) text += "<b/>";
  for (int i = 0; i < count; ++i) {
    if (!fillerFirst) text += "<b/>";
    text += "<AppData><InName>App " + std::to_string(i) +
            "</InName><ClientType>vex30</ClientType></AppData>";
  }
  return text + "</AppDataSet></ResponseAppData></TarnelProtocol>";
}

void BM_WalkWithFiller(benchmark::State& state) {
  const std::string document = fillerSet(static_cast<int>(state.range(0)), state.range(1) != 0);
  const int64_t records = walkCopies(state, document, countRecord);
  if (records != state.range(0) * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("records missing");
  state.SetComplexityN(static_cast<int64_t>(document.size()));
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_WalkWithFiller)
    ->ArgNames({"apps", "fillerFirst"})
    ->ArgsProduct({{5000, 20000, 40000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

#ifdef KORVEL_BENCH_LIBXML2
void BM_Libxml2ParseSameBytes(benchmark::State& state) {
  const std::string& document = ::portal::generatedAppSet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr parsed =
        xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, 0);
    benchmark::DoNotOptimize(parsed);
    xmlFreeDoc(parsed);
  }
  state.SetItemsProcessed(state.range(0) * static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(document.size()) * state.iterations());
}
BENCHMARK(BM_Libxml2ParseSameBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
