// A manager built from a typical connection file answering 1,000 string
// look-ups, next to VEXFile alone reading the same keys from the same file.
#include "libs/confstore/confstore.h"

#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The keys an engine reads from a connection file's server section.
constexpr const char* kKeys[] = {
    "Address",          "BrowserProtocol", "ClientAudio",        "CompressionEnable",
    "DesiredColor",     "DesiredHRES",     "DesiredVRES",        "DoNotUseDefaultCSL",
    "EncryptionLevel",  "InitialProgram",  "LongCommandLine",    "ProxyType",
    "SSLEnable",        "TWIMode",         "TransportDriver",    "Username",
    "WinStationDriver", "ZLKeyboardMode",  "HttpBrowserAddress", "ScreenPercent"};
// Values paired with kKeys by index, so both arrays must keep the same length and order:
// kValues[9], "#Notes", belongs to InitialProgram. connectionFile loops to the size of kKeys and
// would read past the end of a shorter kValues.
constexpr const char* kValues[] = {
    "farm.example.com", "HTTPonTCP", "On",   "On",  "8",  "1024",   "768",     "Off",     "Encrypt",
    "#Notes",           "",          "Auto", "Off", "On", "TCP/IP", "someone", "VEX 3.0", "1",
    "farm.example.com", "90"};
// Look-ups in one timed iteration, so a look-up benchmark reporting 500 microseconds means 500
// nanoseconds each. Twenty keys are read 50 times each; with the seventeen listed ones, 1000 = 58
// * 17 + 14, so the first fourteen are read 59 times and the others 58.
constexpr int kLookups = 1000;
// Keys that no built-in profile lists: the store marks their file values
// invalid, so their look-ups go on to the engine's settings in the registry.
constexpr const char* kUnlisted[] = {"CompressionEnable", "EncryptionLevel", "TWIMode"};

// The name listed under [ApplicationServers], Notes, is also the name of the section that holds
// the keys, so the two must change together.
std::string connectionFile() {
  std::string text = "[ApplicationServers]\r\nNotes=\r\n[Notes]\r\n";
  for (size_t i = 0; i < std::size(kKeys); ++i)
    text += std::string(kKeys[i]) + "=" + kValues[i] + "\r\n";
  text += "[GvClient]\r\nVersion=1\r\nWinStationDriver=VEX 3.0\r\n";
  return text;
}

// Owns the device and the parsed file that the benchmarks share. Members are built in declaration
// order, so device_ exists before the file is parsed; the destructor body frees the file while
// text_ and device_ are still alive.
class Setting {
 public:
  Setting() : text_(connectionFile()) {
    VEXFile_create(&file_, text_.data(), static_cast<uint32_t>(text_.size()));
  }
  ~Setting() { VEXFile_destroy(file_); }
  VEXFile* file() const { return file_; }
  const std::string& text() const { return text_; }

 private:
  ce::testing::TempDevice device_;
  std::string text_;
  VEXFile* file_ = nullptr;
};

// Built on the first call and kept until the program exits, so the benchmarks all use one device
// and one parsed file.
Setting& setting() {
  static Setting instance;
  return instance;
}

// Cycles through the chosen keys by index. The key list is built anew on each call, so that cost
// is timed along with the look-ups.
void lookups(benchmark::State& state, ConfigurationManager* manager, bool listedOnly = false) {
  std::vector<const char*> keys;
  for (const char* key : kKeys)
    if (!listedOnly ||
        std::find_if(std::begin(kUnlisted), std::end(kUnlisted),
                     [key](const char* u) { return std::string(u) == key; }) == std::end(kUnlisted))
      keys.push_back(key);
  char buffer[256];
  int64_t bytes = 0;
  for (int i = 0; i < kLookups; ++i)
    bytes += ConfigurationManager_GetString(manager, "Server", keys[i % keys.size()], "", buffer,
                                            sizeof buffer);
  // The total also serves as a check: zero means that no look-up returned anything, and the timing
  // would say nothing.
  if (bytes == 0) state.SkipWithError("no values read");
  benchmark::DoNotOptimize(bytes);
}

void BM_ManagerBuildAndLookups(benchmark::State& state) {
  for (auto _ : state) {
    ConfigurationManager* manager = nullptr;
    if (ConfigurationManager_new(&manager, setting().file()) != 0)
      state.SkipWithError("new failed");
    lookups(state, manager);
    ConfigurationManager_destroy(manager);
  }
}
BENCHMARK(BM_ManagerBuildAndLookups)->Unit(benchmark::kMicrosecond);

// The difference between BM_ManagerBuildAndLookups and this is roughly the share of the look-ups.
void BM_ManagerBuild(benchmark::State& state) {
  for (auto _ : state) {
    ConfigurationManager* manager = nullptr;
    if (ConfigurationManager_new(&manager, setting().file()) != 0)
      state.SkipWithError("new failed");
    ConfigurationManager_destroy(manager);
  }
}
BENCHMARK(BM_ManagerBuild)->Unit(benchmark::kMicrosecond);

// The manager is built once, outside the timing. Argument 1 drops the kUnlisted keys, so comparing
// the two runs shows what going on to the registry costs.
void BM_ManagerLookups(benchmark::State& state) {
  ConfigurationManager* manager = nullptr;
  if (ConfigurationManager_new(&manager, setting().file()) != 0) state.SkipWithError("new failed");
  for (auto _ : state) lookups(state, manager, state.range(0) == 1);
  ConfigurationManager_destroy(manager);
}
// 0: all twenty keys; 1: the seventeen keys a profile lists.
BENCHMARK(BM_ManagerLookups)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// VEXFile alone: parse the same text and read the same keys (UTF-16 names,
// as VEXFile takes them).
void BM_VEXFileParseAndLookups(benchmark::State& state) {
  // Names are widened before the loop so that the conversion is not timed.
  std::vector<std::u16string> keys;
  for (const char* key : kKeys) keys.push_back(ce::widen(key));
  const std::string& text = setting().text();
  for (auto _ : state) {
    VEXFile* file = nullptr;
    VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size()));
    // Asked again of each new file, because the file of the previous iteration has been destroyed.
    const char16_t* section = VEXFile_ServerSectionName(file);
    size_t found = 0;
    for (int i = 0; i < kLookups; ++i)
      found += VEXFile_ReadParameter(file, section, keys[i % keys.size()].c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
    VEXFile_destroy(file);
  }
}
BENCHMARK(BM_VEXFileParseAndLookups)->Unit(benchmark::kMicrosecond);

// Counterpart of BM_ManagerLookups with argument 0: the same twenty keys in the same order, from a
// file parsed beforehand.
void BM_VEXFileLookups(benchmark::State& state) {
  std::vector<std::u16string> keys;
  for (const char* key : kKeys) keys.push_back(ce::widen(key));
  VEXFile* file = setting().file();
  const char16_t* section = VEXFile_ServerSectionName(file);
  for (auto _ : state) {
    size_t found = 0;
    for (int i = 0; i < kLookups; ++i)
      found += VEXFile_ReadParameter(file, section, keys[i % keys.size()].c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_VEXFileLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
