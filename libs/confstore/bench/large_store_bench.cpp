// A manager built from a hostile connection file of 8,000 to 64,000 server
// keys (spread over many name hashes, or all sharing their first four
// characters), and one restored from a serialized form holding as many caller
// values and as many evidence records. Each should grow as n log n. Look-ups
// in such a manager should cost the same whatever its size.
#include "libs/confstore/confstore.h"

#include <ce/testing/device.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A key name: its first four characters spread the names over many hashes,
// or all names share the prefix "Parm".
std::string keyName(int64_t index, bool sharedPrefix) {
  if (sharedPrefix) return "Parm" + std::to_string(index);
  std::string name;
  for (int i = 0; i < 4; ++i, index /= 36) name += kDigits[index % 36];
  return name + "Param";
}

std::string connectionFile(int64_t keys, bool sharedPrefix) {
  std::string text = "[ApplicationServers]\r\nApp=\r\n[App]\r\nAddress=farm.example\r\n";
  for (int64_t i = 0; i < keys; ++i)
    text += keyName(i, sharedPrefix) + "=" + std::to_string(i) + "\r\n";
  return text;
}

void putWord(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void putText(std::vector<uint8_t>* out, const std::string& text) {
  for (char c : text) {
    out->push_back(static_cast<uint8_t>(c));
    out->push_back(0);
  }
  out->push_back(0);
  out->push_back(0);
}

// A serialized manager over a small file with `count` caller values and
// `count` evidence records (names sharing their first four characters when
// asked).
std::vector<uint8_t> serializedForm(int64_t count, bool sharedPrefix) {
  const std::string file = "[ApplicationServers]\r\nApp=\r\n[App]\r\nAddress=farm.example\r\n";
  VEXFile* parsed = nullptr;
  std::string text = file;
  VEXFile_create(&parsed, text.data(), static_cast<uint32_t>(text.size()));
  ConfigurationManager* manager = nullptr;
  ConfigurationManager_new(&manager, parsed);
  ConfigurationManagerSerializeData* data = nullptr;
  uint32_t length = 0;
  ConfigurationManager_Serialize(manager, &data, &length);
  uint32_t fileLength = 0;
  std::memcpy(&fileLength, data + 26, 4);
  std::vector<uint8_t> blob(data, data + 30 + fileLength);
  ConfigurationManager_FreeSerializeData(data);
  ConfigurationManager_destroy(manager);
  VEXFile_destroy(parsed);

  std::vector<uint8_t> caller;
  for (int64_t i = 0; i < count; ++i) {
    putText(&caller, keyName(i, sharedPrefix));
    putText(&caller, std::to_string(i));
  }
  putWord(&blob, static_cast<uint32_t>(caller.size()));
  blob.insert(blob.end(), caller.begin(), caller.end());
  putText(&blob, "All Regions");
  putWord(&blob, static_cast<uint32_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    putText(&blob, "E" + keyName(i, sharedPrefix));
    putWord(&blob, 1);  // a text record
    for (int word = 0; word < 3; ++word) putWord(&blob, 0);
    putText(&blob, "x");
  }
  putWord(&blob, 0);
  putWord(&blob, 0);
  return blob;
}

// 0: keys over many hashes; 1: keys sharing their first four characters.
void BM_ManagerFromLargeFile(benchmark::State& state) {
  ce::testing::TempDevice device;
  std::string text = connectionFile(state.range(0), state.range(1) == 1);
  VEXFile* file = nullptr;
  if (VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())) != 0)
    state.SkipWithError("file refused");
  for (auto _ : state) {
    ConfigurationManager* manager = nullptr;
    if (ConfigurationManager_new(&manager, file) != 0) state.SkipWithError("new failed");
    char buffer[32];
    benchmark::DoNotOptimize(
        ConfigurationManager_GetString(manager, "Server", "Address", "", buffer, sizeof buffer));
    ConfigurationManager_destroy(manager);
  }
  VEXFile_destroy(file);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManagerFromLargeFile)
    ->ArgsProduct({{8000, 32000, 64000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// 1,000 look-ups of keys spread over the file in a manager built from it
// (built outside the timing). No built-in profile lists these keys, so the
// store finds each record, sees its file value refused and goes on to the
// engine's settings, which lack it: the default comes back.
void BM_LookupsInLargeManager(benchmark::State& state) {
  ce::testing::TempDevice device;
  const bool sharedPrefix = state.range(1) == 1;
  std::string text = connectionFile(state.range(0), sharedPrefix);
  VEXFile* file = nullptr;
  ConfigurationManager* manager = nullptr;
  if (VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())) != 0 ||
      ConfigurationManager_new(&manager, file) != 0)
    state.SkipWithError("manager refused");
  std::vector<std::string> keys;
  for (int64_t i = 0; i < 1000; ++i)
    keys.push_back(keyName(i * 7919 % state.range(0), sharedPrefix));
  for (auto _ : state) {
    char buffer[32];
    int32_t bytes = 0;
    for (const std::string& key : keys)
      bytes += ConfigurationManager_GetString(manager, "Server", key.c_str(), "-", buffer,
                                              sizeof buffer);
    if (bytes == 0) state.SkipWithError("nothing read");
  }
  ConfigurationManager_destroy(manager);
  VEXFile_destroy(file);
}
BENCHMARK(BM_LookupsInLargeManager)
    ->ArgsProduct({{8000, 32000, 64000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_ManagerFromLargeSerializedForm(benchmark::State& state) {
  ce::testing::TempDevice device;
  std::vector<uint8_t> blob = serializedForm(state.range(0), state.range(1) == 1);
  for (auto _ : state) {
    ConfigurationManager* manager = nullptr;
    if (ConfigurationManager_Deserialize(&manager, blob.data(),
                                         static_cast<uint32_t>(blob.size())) != 0)
      state.SkipWithError("deserialize failed");
    ConfigurationManager_destroy(manager);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManagerFromLargeSerializedForm)
    ->ArgsProduct({{8000, 32000, 64000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
