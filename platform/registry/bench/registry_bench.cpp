// Registry reads and writes per second through the Reg* calls, next to raw
// SQLite statements doing the same work on the same database file.
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ce;

constexpr int kNames = 64;

// One device for the whole run, with a key holding kNames DWORD values.
struct Fixture {
  ce::testing::TempDevice device;
  HKEY key = nullptr;
  std::vector<std::u16string> names;
  std::vector<std::u16string> foldedNames;
  int64_t keyId = 0;

  Fixture() {
    RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvel\\Bench", 0, nullptr, 0, 0, nullptr, &key,
                    nullptr);
    for (int i = 0; i < kNames; ++i) {
      names.push_back(widen("Value" + std::to_string(i)));
      foldedNames.push_back(foldedCopy(names.back()));
      DWORD value = static_cast<DWORD>(i);
      RegSetValueExW(key, names.back().c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    }
    // Past the log's first checkpoint (1,000 pages, one page per write here)
    // the log file keeps its size and later commits write over it; before it,
    // every commit also grows the file, which only the write benchmark that
    // ran first used to pay for.
    for (DWORD value = 0; value < 1100; ++value) {
      RegSetValueExW(key, names[value % kNames].c_str(), 0, REG_DWORD,
                     reinterpret_cast<BYTE*>(&value), 4);
    }
  }
  ~Fixture() { RegCloseKey(key); }
};

Fixture& fixture() {
  static Fixture instance;  // kept to the end of the run, then its device goes
  return instance;
}

// A separate connection, set up as the registry sets up its own.
struct RawConnection {
  sqlite3* db = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  int64_t keyId = 0;

  explicit RawConnection(const char* synchronous) {
    std::string file = (fixture().device.folder() / "registry.db").string();
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, synchronous, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 4000", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2", -1, &read,
                       nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO vals(key, name, folded, type, data) VALUES (?1, ?2, ?3, 4, ?4) "
        "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
        -1, &write, nullptr);
    // The benchmark key's row: the only key whose values are named "Value0".
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT key FROM vals WHERE folded = ?1", -1, &find, nullptr);
    const auto& folded = fixture().foldedNames[0];
    sqlite3_bind_blob(find, 1, folded.data(), static_cast<int>(folded.size() * 2), SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW) keyId = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
  }
  ~RawConnection() {
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    sqlite3_close_v2(db);
  }
};

void BM_RegQueryValue(benchmark::State& state) {
  Fixture& f = fixture();
  int i = 0;
  for (auto _ : state) {
    DWORD value = 0, size = 4, type = 0;
    LONG rc = RegQueryValueExW(f.key, f.names[i++ % kNames].c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegQueryValue)->UseRealTime();

void BM_RegOpenQueryClose(benchmark::State& state) {
  Fixture& f = fixture();
  int i = 0;
  for (auto _ : state) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\korvel\\bench", 0, 0, &key);
    DWORD value = 0, size = 4;
    LONG rc = RegQueryValueExW(key, f.names[i++ % kNames].c_str(), nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegOpenQueryClose)->UseRealTime();

// Writes a DWORD per iteration; with `flush`, each write is made to survive
// a crash of the host at once.
void setValues(benchmark::State& state, bool flush) {
  Fixture& f = fixture();
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    LONG rc = RegSetValueExW(f.key, f.names[value % kNames].c_str(), 0, REG_DWORD,
                             reinterpret_cast<BYTE*>(&value), 4);
    benchmark::DoNotOptimize(rc);
    if (flush) benchmark::DoNotOptimize(RegFlushKey(f.key));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RegSetValue(benchmark::State& state) { setValues(state, false); }
BENCHMARK(BM_RegSetValue)->UseRealTime();

void BM_RegSetValueFlushed(benchmark::State& state) { setValues(state, true); }
BENCHMARK(BM_RegSetValueFlushed)->UseRealTime();

void BM_RawSqliteRead(benchmark::State& state) {
  Fixture& f = fixture();
  RawConnection raw("PRAGMA synchronous = NORMAL");
  int i = 0;
  for (auto _ : state) {
    const auto& folded = f.foldedNames[i++ % kNames];
    sqlite3_bind_int64(raw.read, 1, raw.keyId);
    sqlite3_bind_blob(raw.read, 2, folded.data(), static_cast<int>(folded.size() * 2),
                      SQLITE_STATIC);
    int rc = sqlite3_step(raw.read);
    benchmark::DoNotOptimize(sqlite3_column_blob(raw.read, 1));
    sqlite3_reset(raw.read);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteRead)->UseRealTime();

void rawWrite(benchmark::State& state, const char* synchronous) {
  Fixture& f = fixture();
  RawConnection raw(synchronous);
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    const auto& name = f.names[value % kNames];
    const auto& folded = f.foldedNames[value % kNames];
    sqlite3_bind_int64(raw.write, 1, raw.keyId);
    sqlite3_bind_blob(raw.write, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_STATIC);
    sqlite3_bind_blob(raw.write, 3, folded.data(), static_cast<int>(folded.size() * 2),
                      SQLITE_STATIC);
    sqlite3_bind_blob(raw.write, 4, &value, 4, SQLITE_STATIC);
    int rc = sqlite3_step(raw.write);
    sqlite3_reset(raw.write);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same commit per write as the registry makes: into the log, which
// reaches storage at a flush or a checkpoint.
void BM_RawSqliteWrite(benchmark::State& state) { rawWrite(state, "PRAGMA synchronous = NORMAL"); }
BENCHMARK(BM_RawSqliteWrite)->UseRealTime();

// For scale only: every commit synced to storage.
void BM_RawSqliteWriteSynced(benchmark::State& state) {
  rawWrite(state, "PRAGMA synchronous = FULL");
}
BENCHMARK(BM_RawSqliteWriteSynced)->UseRealTime();

// --- Walking a key's children by index -------------------------------------------------

// The sizes of the walks.
constexpr int kWalkSizes[] = {1000, 16000};

// A key under "Walk" with `count` subkeys and as many DWORD values.
struct Children {
  HKEY key = nullptr;
  int64_t keyId = 0;
};

std::u16string childName(int count, int i) {
  return widen("C" + std::to_string(count) + "_" + std::to_string(100000 + i));
}

// The keys of every size, made on first use, so that each row reads the same
// store; the log is then checkpointed into the database, as it is after any
// 4 MB of writes.
Children& children(int count) {
  static std::map<int, Children> made = [] {
    std::map<int, Children> all;
    Fixture& f = fixture();
    RawConnection raw("PRAGMA synchronous = NORMAL");
    for (int size : kWalkSizes) {
      Children& c = all[size];
      const std::u16string path = widen("Walk\\" + std::to_string(size));
      RegCreateKeyExW(f.key, path.c_str(), 0, nullptr, 0, 0, nullptr, &c.key, nullptr);
      for (int i = 0; i < size; ++i) {
        const std::u16string name = childName(size, i);
        HKEY child = nullptr;
        RegCreateKeyExW(c.key, name.c_str(), 0, nullptr, 0, 0, nullptr, &child, nullptr);
        RegCloseKey(child);
        DWORD value = static_cast<DWORD>(i);
        RegSetValueExW(c.key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
      }
      // The key's row: the key of its first value, a name no other key has.
      sqlite3_stmt* find = nullptr;
      sqlite3_prepare_v2(raw.db, "SELECT key FROM vals WHERE folded = ?1", -1, &find, nullptr);
      const std::u16string first = foldedCopy(childName(size, 0));
      sqlite3_bind_blob(find, 1, first.data(), static_cast<int>(first.size() * 2), SQLITE_STATIC);
      if (sqlite3_step(find) == SQLITE_ROW) c.keyId = sqlite3_column_int64(find, 0);
      sqlite3_finalize(find);
    }
    sqlite3_exec(raw.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return all;
  }();
  return made.at(count);
}

// Every subkey by index, 0 upwards (or from the last down); one item a child.
void walkSubkeys(benchmark::State& state, bool downwards) {
  const int count = static_cast<int>(state.range(0));
  HKEY key = children(count).key;
  for (auto _ : state) {
    int seen = 0;
    for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
      char16_t name[64];
      DWORD length = 64;
      const DWORD index = downwards ? static_cast<DWORD>(count) - 1 - i : i;
      if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) ==
          ERROR_SUCCESS)
        ++seen;
    }
    if (seen != count) state.SkipWithError("a subkey was not found");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_RegEnumKeyEx(benchmark::State& state) { walkSubkeys(state, false); }
BENCHMARK(BM_RegEnumKeyEx)->Arg(1000)->Arg(16000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RegEnumKeyExDownwards(benchmark::State& state) { walkSubkeys(state, true); }
BENCHMARK(BM_RegEnumKeyExDownwards)
    ->Arg(1000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RegEnumValue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  HKEY key = children(count).key;
  for (auto _ : state) {
    int seen = 0;
    for (DWORD i = 0;; ++i) {
      char16_t name[64];
      DWORD length = 64, type = 0, value = 0, size = 4;
      if (RegEnumValueW(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                        &size) != ERROR_SUCCESS)
        break;
      ++seen;
    }
    if (seen != count) state.SkipWithError("a value was not found");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RegEnumValue)->Arg(1000)->Arg(16000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same rows stepped by one prepared statement on a connection of its own,
// each name (and the value's type and data) copied out as the calls do.
void rawStep(benchmark::State& state, const char* sql, bool values) {
  const int count = static_cast<int>(state.range(0));
  const int64_t keyId = children(count).keyId;
  RawConnection raw("PRAGMA synchronous = NORMAL");
  sqlite3_stmt* walk = nullptr;
  sqlite3_prepare_v2(raw.db, sql, -1, &walk, nullptr);
  for (auto _ : state) {
    int seen = 0;
    sqlite3_bind_int64(walk, 1, keyId);
    while (sqlite3_step(walk) == SQLITE_ROW) {
      char16_t name[64];
      const auto bytes = static_cast<size_t>(sqlite3_column_bytes(walk, 0));
      if (bytes <= sizeof name) std::memcpy(name, sqlite3_column_blob(walk, 0), bytes);
      benchmark::DoNotOptimize(name);
      if (values) {
        DWORD type = static_cast<DWORD>(sqlite3_column_int64(walk, 1)), value = 0;
        if (sqlite3_column_bytes(walk, 2) == 4)
          std::memcpy(&value, sqlite3_column_blob(walk, 2), 4);
        benchmark::DoNotOptimize(type);
        benchmark::DoNotOptimize(value);
      }
      ++seen;
    }
    sqlite3_reset(walk);
    if (seen != count) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(walk);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_RawSqliteStepSubkeys(benchmark::State& state) {
  rawStep(state, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id", false);
}
BENCHMARK(BM_RawSqliteStepSubkeys)
    ->Arg(1000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawSqliteStepValues(benchmark::State& state) {
  rawStep(state, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id", true);
}
BENCHMARK(BM_RawSqliteStepValues)
    ->Arg(1000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The per-call counterpart of the stepping above: each index answered by a
// look-up of its own (and so a read transaction of its own, as any call must
// take to see other processes' commits), one step on from the previous row.
void BM_RawSqliteSeekEachSubkey(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int64_t keyId = children(count).keyId;
  RawConnection raw("PRAGMA synchronous = NORMAL");
  sqlite3_stmt* next = nullptr;
  sqlite3_prepare_v2(raw.db,
                     "SELECT id, name FROM keys WHERE parent = ?1 AND id > ?2 ORDER BY id LIMIT 1",
                     -1, &next, nullptr);
  for (auto _ : state) {
    int seen = 0;
    int64_t after = 0;
    while (true) {
      sqlite3_bind_int64(next, 1, keyId);
      sqlite3_bind_int64(next, 2, after);
      if (sqlite3_step(next) != SQLITE_ROW) break;
      after = sqlite3_column_int64(next, 0);
      char16_t name[64];
      const auto bytes = static_cast<size_t>(sqlite3_column_bytes(next, 1));
      if (bytes <= sizeof name) std::memcpy(name, sqlite3_column_blob(next, 1), bytes);
      benchmark::DoNotOptimize(name);
      sqlite3_reset(next);
      ++seen;
    }
    sqlite3_reset(next);
    if (seen != count) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(next);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RawSqliteSeekEachSubkey)
    ->Arg(1000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Walks that delete as they go ----------------------------------------------------------

// A key of `count` subkeys (or values) made afresh for one walk, under
// "Deleting" (its own row numbers, above every other key's).
HKEY freshChildren(const std::string& name, int count, bool values) {
  HKEY key = nullptr;
  const std::u16string path = widen("Deleting\\" + name);
  RegDeleteKeyW(fixture().key, path.c_str());
  RegCreateKeyExW(fixture().key, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::u16string child = childName(count, i);
    if (values) {
      DWORD value = static_cast<DWORD>(i);
      RegSetValueExW(key, child.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    } else {
      HKEY made = nullptr;
      RegCreateKeyExW(key, child.c_str(), 0, nullptr, 0, 0, nullptr, &made, nullptr);
      RegCloseKey(made);
    }
  }
  return key;
}

// Every subkey read by index and deleted at once: from the last down, or
// always the first (index 0) while any is left.
void deleteSubkeysAsWalked(benchmark::State& state, bool downwards) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    HKEY key = freshChildren("Subkeys", count, false);
    state.ResumeTiming();
    int deleted = 0;
    for (int i = count - 1; i >= 0; --i) {
      char16_t name[64];
      DWORD length = 64;
      const DWORD index = downwards ? static_cast<DWORD>(i) : 0;
      if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      if (RegDeleteKeyW(key, name) == ERROR_SUCCESS) ++deleted;
    }
    RegCloseKey(key);
    if (deleted != count) state.SkipWithError("a subkey was not walked and deleted");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_RegEnumKeyExDeletingDownwards(benchmark::State& state) {
  deleteSubkeysAsWalked(state, true);
}
BENCHMARK(BM_RegEnumKeyExDeletingDownwards)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RegEnumKeyExDeletingFirst(benchmark::State& state) { deleteSubkeysAsWalked(state, false); }
BENCHMARK(BM_RegEnumKeyExDeletingFirst)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every value of one key walked by index while the same process deletes a
// value of another key between each two steps.
void BM_RegEnumValueBesideDeletions(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  HKEY walked = children(count).key;
  for (auto _ : state) {
    state.PauseTiming();
    HKEY other = freshChildren("Values", count, true);
    state.ResumeTiming();
    int seen = 0;
    for (DWORD i = 0;; ++i) {
      char16_t name[64];
      DWORD length = 64, type = 0, value = 0, size = 4;
      if (RegEnumValueW(walked, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                        &size) != ERROR_SUCCESS)
        break;
      ++seen;
      RegDeleteValueW(other, childName(count, static_cast<int>(i)).c_str());
    }
    RegCloseKey(other);
    if (seen != count) state.SkipWithError("a value was not found");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RegEnumValueBesideDeletions)
    ->Arg(1000)
    ->Arg(16000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
