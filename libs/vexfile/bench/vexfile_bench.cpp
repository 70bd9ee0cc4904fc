// Parsing a 1 MB connection file: VEXFile_create (detection, conversion to
// UTF-16, parse, server section), the INI-text parser alone on the UTF-16
// text, and inih on the same 8-bit text as the reference; repeated calls, and
// the first call of a fresh process. Look-ups in that file, and parsing and
// look-ups in hostile files of 8,000 to 64,000 keys or sections whose names
// share their first four characters.
#include "libs/vexfile/vexfile.h"

#include "common/initext/encoding.h"
#include "common/initext/ini_text.h"

#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <benchmark/benchmark.h>
#include <ini.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// A connection file of about `bytes` bytes: a server list, then application
// sections with the keys an engine reads, values of realistic length.
std::string connectionFile(size_t bytes, bool utf8) {
  static const char* kKeys[] = {
      "Address",         "BrowserProtocol",   "ClientAudio",       "CompressionEnable",
      "DesiredColor",    "DesiredHRES",       "DesiredVRES",       "DoNotUseDefaultCSL",
      "EncryptionLevel", "FontSmoothingType", "InitialProgram",    "LongCommandLine",
      "ProxyType",       "SSLEnable",         "SessionsharingKey", "TWIMode",
      "TransportDriver", "Username",          "WinStationDriver",  "ZLKeyboardMode"};
  std::string text;
  if (utf8) text += "[Encoding]\r\nInputEncoding=UTF-8\r\n\r\n";
  text += "[ApplicationServers]\r\n";
  int sections = 0;
  std::string body;
  while (text.size() + body.size() < bytes) {
    std::string name = "Published Application " + std::to_string(sections++);
    text += name + "=\r\n";
    body += "\r\n[" + name + "]\r\n";
    for (const char* key : kKeys) {
      body += key;
      body += "=value-of-" + std::string(key) + "-" + std::to_string(sections) + "\r\n";
    }
  }
  return text + body;
}

struct Fixture {
  ce::testing::TempDevice device;
  std::string ansi = connectionFile(1 << 20, false);
  std::string utf8 = connectionFile(1 << 20, true);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VEXFile_create_Ansi(benchmark::State& state) {
  const std::string& text = fixture().ansi;
  for (auto _ : state) {
    VEXFile* file = nullptr;
    if (VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())) != 0)
      state.SkipWithError("parse");
    VEXFile_destroy(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VEXFile_create_Ansi)->Unit(benchmark::kMillisecond);

void BM_VEXFile_create_Utf8(benchmark::State& state) {
  const std::string& text = fixture().utf8;
  for (auto _ : state) {
    VEXFile* file = nullptr;
    if (VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())) != 0)
      state.SkipWithError("parse");
    VEXFile_destroy(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VEXFile_create_Utf8)->Unit(benchmark::kMillisecond);

// The parser alone: the UTF-16 text is copied back before each parse, as the
// parser cuts it up.
void BM_IniText_parse(benchmark::State& state) {
  const std::string& text = fixture().ansi;
  char16_t* wide = TextEncoding_toUtf16(TEXT_ENCODING_ANSI_DEFAULT, text.c_str());
  size_t units = std::char_traits<char16_t>::length(wide) + 1;
  std::vector<char16_t> work(units);
  for (auto _ : state) {
    std::memcpy(work.data(), wide, units * sizeof(char16_t));
    KeyedTable* sections = nullptr;
    if (IniText_parse(&sections, work.data(), nullptr) != 0) state.SkipWithError("parse");
    IniText_free(&sections);
  }
  std::free(wide);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IniText_parse)->Unit(benchmark::kMillisecond);

// 1,000 values read by section and key, over every section of the 1 MB file
// (whose section names all begin "Publ", a run of 1,100 equal hashes).
void BM_VEXFile_ReadParameter(benchmark::State& state) {
  std::string text = fixture().ansi;
  VEXFile* file = nullptr;
  if (VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())) != 0)
    state.SkipWithError("parse");
  std::vector<std::u16string> sections;
  VEXFileIterator iterator{};
  while (VEXFile_EnumerateSections(file, &iterator) == 1) sections.emplace_back(iterator.name);
  const std::u16string keys[] = {u"Address", u"desiredcolor", u"TransportDriver",
                                 u"ZLKeyboardMode"};
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < 1000; ++i)
      found += VEXFile_ReadParameter(file, sections[i * 7 % sections.size()].c_str(),
                                     keys[i % std::size(keys)].c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  VEXFile_destroy(file);
}
BENCHMARK(BM_VEXFile_ReadParameter)->Unit(benchmark::kMicrosecond);

// A hostile file of n names: 0, n keys of one section whose names differ in
// their first four characters; 1, n keys sharing them ("Parm"); 2, n
// sections sharing them, one key each. Each name is returned with its
// section.
struct HostileFile {
  std::string text;
  std::vector<std::pair<std::u16string, std::u16string>> names;  // section, key
};

HostileFile hostileFile(int64_t n, int64_t shape) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  HostileFile file;
  file.text = "[ApplicationServers]\r\nApp=\r\n[App]\r\nAddress=farm.example\r\n";
  for (int64_t i = 0; i < n; ++i) {
    std::string name = "Parm" + std::to_string(i);
    if (shape == 0) {
      name.clear();
      for (int64_t rest = i, k = 0; k < 4; ++k, rest /= 36) name += kDigits[rest % 36];
      name += "Param";
    }
    if (shape == 2) {
      file.text += "[" + name + "]\r\nKey=" + std::to_string(i) + "\r\n";
      file.names.emplace_back(ce::widen(name), u"Key");
    } else {
      file.text += name + "=" + std::to_string(i) + "\r\n";
      file.names.emplace_back(u"App", ce::widen(name));
    }
  }
  return file;
}

void BM_VEXFile_create_Hostile(benchmark::State& state) {
  const HostileFile file = hostileFile(state.range(0), state.range(1));
  for (auto _ : state) {
    VEXFile* parsed = nullptr;
    if (VEXFile_create(&parsed, file.text.data(), static_cast<uint32_t>(file.text.size())) != 0)
      state.SkipWithError("parse");
    VEXFile_destroy(parsed);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VEXFile_create_Hostile)
    ->ArgsProduct({{8000, 32000, 64000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// 1,000 look-ups of names spread over the hostile file (the file parsed
// outside the timing).
void BM_VEXFile_ReadParameter_Hostile(benchmark::State& state) {
  HostileFile file = hostileFile(state.range(0), state.range(1));
  VEXFile* parsed = nullptr;
  if (VEXFile_create(&parsed, file.text.data(), static_cast<uint32_t>(file.text.size())) != 0)
    state.SkipWithError("parse");
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < 1000; ++i) {
      const auto& [section, key] = file.names[i * 7919 % file.names.size()];
      found += VEXFile_ReadParameter(parsed, section.c_str(), key.c_str()) != nullptr;
    }
    if (found != 1000) state.SkipWithError("not found");
  }
  VEXFile_destroy(parsed);
}
BENCHMARK(BM_VEXFile_ReadParameter_Hostile)
    ->ArgsProduct({{8000, 32000, 64000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

int countPair(void* user, const char*, const char*, const char*) {
  ++*static_cast<size_t*>(user);
  return 1;
}

// inih calls a handler per key and keeps nothing; the handler only counts.
void BM_inih_parse(benchmark::State& state) {
  const std::string& text = fixture().ansi;
  for (auto _ : state) {
    size_t pairs = 0;
    if (ini_parse_string(text.c_str(), &countPair, &pairs) != 0) state.SkipWithError("parse");
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_inih_parse)->Unit(benchmark::kMillisecond);

// --- First calls ----------------------------------------------------------------
//
// Each iteration starts this program again (see main) to make one call in a
// fresh process: its memory has not yet been faulted in, as for an engine
// that opens one connection file. The child reads the file as VEXFile_load
// would, makes one small call first so that the code is loaded and bound, and
// reports the time of the one large call; that time is the iteration's.

const char* gProgram = nullptr;
char gTextFile[] = "/tmp/vexfile-bench-XXXXXX";

// The 8-bit connection file, written once and removed when the program ends.
const char* textFile() {
  static const bool written = [] {
    const int descriptor = mkstemp(gTextFile);
    if (descriptor >= 0) close(descriptor);
    std::ofstream(gTextFile, std::ios::binary) << fixture().ansi;
    std::atexit([] { std::remove(gTextFile); });
    return true;
  }();
  return written ? gTextFile : nullptr;
}

void firstCall(benchmark::State& state, const char* parser) {
  const std::string command =
      std::string("'") + gProgram + "' --first-call " + parser + " '" + textFile() + "'";
  for (auto _ : state) {
    std::FILE* child = popen(command.c_str(), "r");
    double seconds = 0;
    if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1) state.SkipWithError("child");
    if (child != nullptr) pclose(child);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().ansi.size()));
}

void BM_VEXFile_create_FirstCall(benchmark::State& state) { firstCall(state, "vexfile"); }
BENCHMARK(BM_VEXFile_create_FirstCall)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_inih_parse_FirstCall(benchmark::State& state) { firstCall(state, "inih"); }
BENCHMARK(BM_inih_parse_FirstCall)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The child's side: prints the seconds the one call took.
int firstCallChild(const std::string& parser, const char* path) {
  ce::testing::TempDevice device;
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const bool vexfile = parser == "vexfile";
  const auto parse = [vexfile](const std::string& bytes) {
    if (vexfile) {
      VEXFile* file = nullptr;
      const int32_t code = VEXFile_create(&file, bytes.data(), static_cast<uint32_t>(bytes.size()));
      VEXFile_destroy(file);
      return code == 0;
    }
    size_t pairs = 0;
    return ini_parse_string(bytes.c_str(), &countPair, &pairs) == 0;
  };
  if (!parse("[ApplicationServers]\r\nserver=\r\n[server]\r\nAddress=host\r\n")) return 1;
  const auto start = std::chrono::steady_clock::now();
  const bool parsed = parse(text);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!parsed) return 1;
  std::printf("%.9f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--first-call") == 0)
    return firstCallChild(argv[2], argv[3]);
  gProgram = argv[0];
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
