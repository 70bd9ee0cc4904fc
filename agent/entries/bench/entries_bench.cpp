// An application set of 1,000 and of 10,000 applications from the test
// portal's generator, walked as the portal code walks it and turned into
// entries on a device (launch files, starter copies, marker files with their
// types, menu and desktop folders), also with each application's file type,
// next to merely writing the same files
// with plain file calls: as the entries write them (launch files written
// through, folders made as their first file comes), into folders made
// beforehand, and without any flag. The agent's enumeration, refresh and
// logoff of 1,000, 5,000 and 10,000 applications, with and without file
// types, are timed pass by pass.
#include "enumeration_double.h"

#include "agent/entries/internal.h"

#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"

#include "portal_testing.h"

#include <benchmark/benchmark.h>
#include <ce/file.h>
#include <ce/host/device.h>
#include <ce/testing/device.h>

#include <ce/testing/helper_process.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kvl;

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The device's files (device path and bytes) other than those listed.
std::map<std::string, std::string> deviceFiles() {
  std::map<std::string, std::string> files;
  const std::filesystem::path root = ce::device::fsRoot();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    std::string device = "\\" + std::filesystem::relative(entry.path(), root).string();
    for (char& c : device)
      if (c == '/') c = '\\';
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files[device] = bytes.str();
  }
  return files;
}

// A device with the stand-in QDIcon and a configuration that gives every
// application a menu folder entry, its own Programs entry and a desktop
// folder entry.
class EntriesDevice {
 public:
  EntriesDevice() {
    detail::resetFolders();
    detail::forgetPendingRestoreList();
    detail::forgetStarterSourceSize();
    SetPocketPcShell(0);
    writeFile(StarterSourcePath(), testing::StandInStarterSource());
    AgentConfig& config = state_.context.configuration;
    config.startMenuEnabled.value = box(1);
    config.desktopEnabled.value = box(1);
    config.desktopIconName.value = DuplicateConfigString("Korvel Apps");
    for (const char* name : {"Desktop", "Programs"}) {
      char folder[300] = "";
      GetFolderByName(name, folder, sizeof folder);
      makeFolders(folder);
    }
    makeFolders(kAgentMenuFolder);
  }
  ~EntriesDevice() {
    clear();
    testing::ReleaseState(state_);
    detail::resetFolders();
    detail::forgetPendingRestoreList();
  }

  AgentState& state() { return state_; }

  // Every entry away, the Programs ones too: the next run starts on a device
  // without entries.
  void clear() {
    RestoreFileTypes();
    RemoveAllAppEntries(&state_, 0);
    Appcln_RemoveAllApps(state_.currentEntries, 1);
    state_.currentEntries = nullptr;
  }

  static void makeFolders(const std::string& path) {
    for (size_t at = path.find('\\', 1);; at = path.find('\\', at + 1)) {
      ce::CreateDirectoryW(wide(path.substr(0, at)).c_str(), nullptr);
      if (at == std::string::npos) break;
    }
  }
  static void writeFile(const std::string& path, const std::string& bytes) {
    makeFolders(path.substr(0, path.rfind('\\')));
    std::filesystem::path host;
    ce::device::resolvePath(wide(path), host);
    std::ofstream(host, std::ios::binary) << bytes;
  }

 private:
  static uint32_t* box(uint32_t value) {
    void* block = nullptr;
    RuntimeCalloc(sizeof(uint32_t), &block);
    *static_cast<uint32_t*>(block) = value;
    return static_cast<uint32_t*>(block);
  }

  ce::testing::TempDevice device_;
  AgentState state_{};
};

// The time per application, beside the time per iteration.
void reportPerApplication(benchmark::State& state, int count) {
  state.counters["per_app"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// A row whose generated answer is empty has nothing to measure.
bool skippedWithoutAnswer(benchmark::State& state, const std::string& answer) {
  if (!answer.empty()) return false;
  state.SkipWithError("the fixture generator gave nothing");
  return true;
}

// The entries alone, or with each application's file type (the generator
// gives every application one, with one extension of its own).
void entriesFromAnswer(benchmark::State& state, bool fileTypes) {
  const int count = static_cast<int>(state.range(0));
  const std::string& answer = ::portal::generatedAppSet(count);
  if (skippedWithoutAnswer(state, answer)) return;
  EntriesDevice device;
  const size_t before = deviceFiles().size();
  for (auto _ : state) {
    state.PauseTiming();
    device.clear();
    state.ResumeTiming();
    testing::MakeEntriesFromAnswer(device.state(), answer, fileTypes);
  }
  // Five files an application: launch file, starter copy, two markers and
  // the desktop folder's starter copy; with file types its icon file too.
  if (deviceFiles().size() != before + (fileTypes ? 6 : 5) * static_cast<size_t>(count))
    state.SkipWithError("entries missing");
  reportPerApplication(state, count);
}

void BM_EntriesFromAnswer(benchmark::State& state) { entriesFromAnswer(state, false); }
void BM_EntriesWithFileTypes(benchmark::State& state) { entriesFromAnswer(state, true); }

// Wall and CPU seconds of one call.
struct Took {
  double wall = 0;
  double cpu = 0;
};
template <typename Work>
Took timed(Work&& work) {
  auto cpuNow = [] {
    timespec at{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
  };
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = cpuNow();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(),
          cpuNow() - cpuStart};
}

// The agent's three passes over an application set, each timed on its own:
// the enumeration on a device without entries, a refresh of the same set on
// the device with its entries (the file types restored, every entry removed
// and made again, as the agent's enumeration does), and the logoff (every
// entry removed, the file types restored). Each pass is a counter in seconds
// per iteration; the row's time is the three together.
void BM_EntriesCycle(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool fileTypes = state.range(1) != 0;
  const std::string& answer = ::portal::generatedAppSet(count);
  if (skippedWithoutAnswer(state, answer)) return;
  EntriesDevice device;
  AgentState& agent = device.state();
  const size_t before = deviceFiles().size();
  const size_t withEntries = before + (fileTypes ? 6 : 5) * static_cast<size_t>(count);
  // The icon files of the file types are the application cache's: the
  // logoff leaves them.
  const size_t afterLogoff = before + (fileTypes ? static_cast<size_t>(count) : 0);
  Took enumeration, refresh, logoff;
  auto add = [](Took& sum, const Took& one) {
    sum.wall += one.wall;
    sum.cpu += one.cpu;
  };
  for (auto _ : state) {
    const Took made = timed([&] { testing::MakeEntriesFromAnswer(agent, answer, fileTypes); });
    if (deviceFiles().size() != withEntries) state.SkipWithError("entries missing");
    const Took again = timed([&] {
      if (fileTypes) RestoreFileTypes();
      testing::EnumerateFromAnswer(agent, answer, fileTypes);
    });
    if (deviceFiles().size() != withEntries) state.SkipWithError("entries missing after refresh");
    const Took gone = timed([&] {
      RemoveAllAppEntries(&agent, 0);
      Appcln_RemoveAllApps(agent.currentEntries, 1);
      agent.currentEntries = agent.newEntries;
      agent.newEntries = nullptr;
      RestoreFileTypes();
    });
    if (deviceFiles().size() != afterLogoff) state.SkipWithError("entries left after logoff");
    state.SetIterationTime(made.wall + again.wall + gone.wall);
    add(enumeration, made);
    add(refresh, again);
    add(logoff, gone);
  }
  const auto perIteration = benchmark::Counter::kAvgIterations;
  state.counters["enumerate_s"] = benchmark::Counter(enumeration.wall, perIteration);
  state.counters["refresh_s"] = benchmark::Counter(refresh.wall, perIteration);
  state.counters["logoff_s"] = benchmark::Counter(logoff.wall, perIteration);
  state.counters["enumerate_cpu_s"] = benchmark::Counter(enumeration.cpu, perIteration);
  state.counters["refresh_cpu_s"] = benchmark::Counter(refresh.cpu, perIteration);
  state.counters["logoff_cpu_s"] = benchmark::Counter(logoff.cpu, perIteration);
}

// How the plain writes write: launch files written through as the entries
// write them, or without any flag; the folders the entries make made in the
// timed part (each when its first file comes, as a device without entries
// needs them) or beforehand.
enum class Flags { WriteThroughLaunchFiles, None };
enum class Folders { MadeAsFilesCome, MadeBeforehand };

// The same files, written with plain create, write and close calls.
void plainWrites(benchmark::State& state, Flags flags, Folders made) {
  const int count = static_cast<int>(state.range(0));
  const std::string& answer = ::portal::generatedAppSet(count);
  if (skippedWithoutAnswer(state, answer)) return;
  EntriesDevice device;
  const std::map<std::string, std::string> starting = deviceFiles();
  testing::MakeEntriesFromAnswer(device.state(), answer, false);
  struct PlainFile {
    std::u16string path;
    std::string bytes;
    std::vector<std::u16string> foldersFirst;  // made before it, parents first
    ce::DWORD flags = 0;
  };
  std::vector<PlainFile> files;
  for (auto& [path, bytes] : deviceFiles())
    if (!starting.count(path)) files.push_back({wide(path), bytes, {}, 0});
  // In the order the entries make them: application by application.
  auto application = [](const std::u16string& path) {
    const size_t at = path.find(u"Application ");
    return at == std::u16string::npos ? path : path.substr(at, 17);
  };
  std::stable_sort(files.begin(), files.end(), [&](const PlainFile& a, const PlainFile& b) {
    return application(a.path) < application(b.path);
  });
  device.clear();
  // The folders the entries made: those not on the device without entries.
  std::vector<std::u16string> folders;
  std::set<std::u16string> seen;
  for (PlainFile& file : files) {
    const std::u16string& path = file.path;
    for (size_t at = path.find(u'\\', 1); at != std::u16string::npos;
         at = path.find(u'\\', at + 1)) {
      const std::u16string folder = path.substr(0, at);
      if (!seen.insert(folder).second ||
          ce::GetFileAttributesW(folder.c_str()) != ce::INVALID_FILE_ATTRIBUTES)
        continue;
      folders.push_back(folder);
      if (made == Folders::MadeAsFilesCome) file.foldersFirst.push_back(folder);
    }
    const bool launchFile = path.size() > 8 && path.compare(path.size() - 8, 8, u".qdagent") == 0;
    if (flags == Flags::WriteThroughLaunchFiles && launchFile)
      file.flags = ce::FILE_FLAG_WRITE_THROUGH;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const PlainFile& file : files) ce::DeleteFileW(file.path.c_str());
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      ce::RemoveDirectoryW(folder->c_str());
    if (made == Folders::MadeBeforehand)
      for (const std::u16string& folder : folders) ce::CreateDirectoryW(folder.c_str(), nullptr);
    state.ResumeTiming();
    for (const PlainFile& file : files) {
      for (const std::u16string& folder : file.foldersFirst)
        ce::CreateDirectoryW(folder.c_str(), nullptr);
      ce::HANDLE handle = ce::CreateFileW(file.path.c_str(), ce::GENERIC_WRITE, 0, nullptr,
                                          ce::CREATE_ALWAYS, file.flags, nullptr);
      ce::DWORD written = 0;
      ce::WriteFile(handle, file.bytes.data(), static_cast<ce::DWORD>(file.bytes.size()), &written,
                    nullptr);
      ce::CloseHandle(handle);
    }
  }
  if (files.size() != 5 * static_cast<size_t>(count)) state.SkipWithError("files missing");
  reportPerApplication(state, count);
}

void BM_PlainWritesLikeEntries(benchmark::State& state) {
  plainWrites(state, Flags::WriteThroughLaunchFiles, Folders::MadeAsFilesCome);
}
void BM_PlainWritesFoldersReady(benchmark::State& state) {
  plainWrites(state, Flags::WriteThroughLaunchFiles, Folders::MadeBeforehand);
}
void BM_PlainWritesNoFlags(benchmark::State& state) {
  plainWrites(state, Flags::None, Folders::MadeAsFilesCome);
}

// Another process that takes the pending-restore journal's device-wide lock
// again and again, as another holder's short steps do: the longest it had
// to wait is about the longest time any other holder kept the lock.
class JournalWatcher {
 public:
  JournalWatcher() : peer_(FILE_TYPES_PEER, {"contend", "0"}) {
    ready_ = peer_.readLine() == "contending";
  }
  // The longest wait, in milliseconds, or -1 when the watcher failed.
  double longestMs() {
    peer_.closeInput();
    const std::string line = peer_.readLine(600000);
    peer_.wait();
    const std::string prefix = "longest wait ";
    if (!ready_ || line.rfind(prefix, 0) != 0) return -1;
    return std::atof(line.c_str() + prefix.size());
  }

 private:
  ce::kernel::testing::HelperProcess peer_;
  bool ready_ = false;
};

// The longest time the agent's own steps keep the journal's lock while it
// makes the entries with file types (one application's types a step) and
// while it restores them (as "-logoff" and "-clean" do), with another
// holder taking it in between; the counters are milliseconds.
void BM_JournalLongestHold(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& answer = ::portal::generatedAppSet(count);
  if (skippedWithoutAnswer(state, answer)) return;
  EntriesDevice device;
  double making = 0;
  double restoring = 0;
  for (auto _ : state) {
    {
      JournalWatcher watcher;
      testing::MakeEntriesFromAnswer(device.state(), answer, true);
      making = std::max(making, watcher.longestMs());
    }
    JournalWatcher watcher;
    const int restored = RestoreFileTypes();
    restoring = std::max(restoring, watcher.longestMs());
    if (restored != 0 || making < 0 || restoring < 0) state.SkipWithError("no measure");
    state.PauseTiming();
    device.clear();
    state.ResumeTiming();
  }
  state.counters["making_hold_ms"] = making;
  state.counters["restore_hold_ms"] = restoring;
}

}  // namespace

BENCHMARK(BM_JournalLongestHold)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EntriesFromAnswer)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EntriesWithFileTypes)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Applications, then without (0) or with (1) file types. The brief check
// runs the 1,000 rows only.
BENCHMARK(BM_EntriesCycle)
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_PlainWritesLikeEntries)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainWritesFoldersReady)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainWritesNoFlags)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
