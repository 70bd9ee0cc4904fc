// Parsing a 1 MB connection file: VEXFile_create (detection, conversion to
// UTF-16, parse, server section), the INI-text parser alone on the UTF-16
// text, and inih on the same 8-bit text as the reference.
#include "libs/vexfile/vexfile.h"

#include "common/initext/encoding.h"
#include "common/initext/ini_text.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>
#include <ini.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
