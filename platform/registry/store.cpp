// Opening the device's registry database, its schema, the statement cache and
// the per-call transaction.
#include "store.h"

#include <ce/host/device.h>
#include <ce/registry.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ce::registry {
namespace {

static_assert(std::endian::native == std::endian::little,
              "names are stored as the host's UTF-16, which must be little-endian");

// Waits this long for another process's write to finish before giving up.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

// Keys and values keep their names as UTF-16LE bytes exactly as first
// written, and a folded copy (the fixed case table) for look-ups. Ids are
// never reused, so a handle to a deleted key can never name a newer one.
// Enumeration walks the per-parent indexes, which order rows by id: creation
// order, stable while a key is unchanged.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,
  name BLOB NOT NULL,
  folded BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, folded);
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  folded BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, folded);
CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key);
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES (1, NULL, x'', x''), (2, NULL, x'', x'');
)sql";

struct Process {
  std::mutex lock;
  Store store;
  sqlite3* db = nullptr;
  std::filesystem::path openedRoot;
  std::unordered_map<const char*, sqlite3_stmt*> statements;
  uint64_t generation = 0;
  uint64_t connections = 0;  // opened so far
  // Set in a child after fork(): the inherited connection belongs to the
  // parent and must not be used or closed here.
  bool inheritedFromParent = false;
  std::vector<sqlite3*> abandoned;  // kept reachable on purpose
};

Process& process() {
  static Process* instance = [] {
    auto* p = new Process;  // lives until exit, on purpose
    ::pthread_atfork([] { process().lock.lock(); }, [] { process().lock.unlock(); },
                     [] {
                       Process& child = process();
                       child.inheritedFromParent = child.db != nullptr;
                       child.lock.unlock();
                     });
    return p;
  }();
  return *instance;
}

// The test's write fault: how many more changing statements run before it
// strikes (0: none set), and what it does.
std::atomic<unsigned> faultCountdown{0};
std::atomic<faults::RegistryFault> faultKind{faults::RegistryFault::Fail};

// Called after each statement of a writing call that changed the store.
int afterChange(int rc) {
  unsigned left = faultCountdown.load();
  while (left != 0 && !faultCountdown.compare_exchange_weak(left, left - 1)) {}
  if (left != 1) return rc;
  if (faultKind.load() == faults::RegistryFault::Kill) ::kill(::getpid(), SIGKILL);
  return SQLITE_IOERR;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Transaction control runs on every call: kept prepared like the queries.
constexpr const char* kBegin = "BEGIN";
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

int run(Store& store, const char* sql) {
  int rc = SQLITE_OK;
  sqlite3_stmt* statement = store.prepare(sql, &rc);
  if (!statement) return rc;
  rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void closeConnection(Process& p) {
  for (auto& [sql, statement] : p.statements) sqlite3_finalize(statement);
  p.statements.clear();
  if (p.db) sqlite3_close_v2(p.db);
  p.db = nullptr;
}

// "Software\Classes" under the machine root: the store of HKEY_CLASSES_ROOT,
// present on every device.
int createClassesKey(sqlite3* db) {
  static const char16_t kSoftware[] = u"Software";
  static const char16_t kSoftwareFolded[] = u"SOFTWARE";
  static const char16_t kClasses[] = u"Classes";
  static const char16_t kClassesFolded[] = u"CLASSES";
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* insert = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2", -1,
                              &find, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "INSERT INTO keys(parent, name, folded) VALUES (?1, ?2, ?3)", -1,
                            &insert, nullptr);
  int64_t parent = kMachineRootId;
  const std::u16string_view names[2][2] = {{kSoftware, kSoftwareFolded},
                                           {kClasses, kClassesFolded}};
  for (const auto& [name, folded] : names) {
    if (rc != SQLITE_OK) break;
    sqlite3_reset(find);
    sqlite3_bind_int64(find, 1, parent);
    sqlite3_bind_blob(find, 2, folded.data(), static_cast<int>(folded.size() * 2), SQLITE_STATIC);
    rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
      parent = sqlite3_column_int64(find, 0);
      rc = SQLITE_OK;
      continue;
    }
    if (rc != SQLITE_DONE) break;
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, parent);
    sqlite3_bind_blob(insert, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, folded.data(), static_cast<int>(folded.size() * 2), SQLITE_STATIC);
    rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) break;
    parent = sqlite3_last_insert_rowid(db);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(find);
  sqlite3_finalize(insert);
  return rc;
}

// Creates the tables once per database; several processes may race here.
int prepareSchema(sqlite3* db) {
  int rc = exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  int version = -1;
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    version = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK && version == 0) {
    rc = exec(db, kSchema);
    if (rc == SQLITE_OK) rc = createClassesKey(db);
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA user_version = 1");
  } else if (rc == SQLITE_OK && version != kSchemaVersion) {
    rc = SQLITE_NOTADB;  // a store this layer does not know
  }
  if (rc != SQLITE_OK) {
    exec(db, "ROLLBACK");
    return rc;
  }
  return exec(db, "COMMIT");
}

// WAL lets readers run beside a writer. As on the device, a commit is not
// pushed to storage on its own: it survives a crash of the process (it is in
// the log, which the system keeps), and the log reaches storage at
// RegFlushKey or at the next checkpoint, so a crash of the host loses at most
// the commits since then, never half of one and never one without those
// before it. Rows are small and a commit writes every page it changed to the
// log, so a new store takes small pages; a checkpoint comes every 4 MB of log.
// Switching a new database to WAL can meet another process's lock in a way
// that SQLite reports at once rather than waiting for (to avoid a deadlock
// between two upgrading readers), so the set-up is retried until the busy
// time-out.
int setUp(sqlite3* db) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int rc = exec(db, "PRAGMA page_size = 1024");
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA synchronous = NORMAL");
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA wal_autocheckpoint = 4000");
    if (rc == SQLITE_OK) rc = prepareSchema(db);
    const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

DWORD openStore(Process& p) {
  // Compared as text and copied only when the device changes: every call
  // comes through here.
  const std::filesystem::path& root = device::root();
  if (root.empty()) return ERROR_CANTOPEN;
  if (p.db && p.inheritedFromParent) {
    p.abandoned.push_back(p.db);
    p.statements.clear();  // the parent's; never finalized here
    p.db = nullptr;
  }
  p.inheritedFromParent = false;
  const bool sameRoot = root.native() == p.openedRoot.native();
  if (p.db && sameRoot) return ERROR_SUCCESS;
  if (p.db) closeConnection(p);
  if (!sameRoot) ++p.generation;
  p.openedRoot = root;

  // The store is private to the device's user: make the file 0600 before
  // SQLite opens it (its journal files take the same mode).
  const std::filesystem::path file = root / "registry.db";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_CANTOPEN;
  bool privateFile = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!privateFile) return ERROR_CANTOPEN;

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return statusOf(rc, false) == ERROR_BADDB ? ERROR_BADDB : ERROR_CANTOPEN;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  rc = setUp(db);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    DWORD status = statusOf(rc, true);
    return status == ERROR_BADDB ? ERROR_BADDB : ERROR_CANTOPEN;
  }
  p.db = db;
  ++p.connections;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD statusOf(int sqliteResult, bool writing) {
  struct Mapping {
    int result;
    DWORD status;
  };
  static constexpr Mapping kMappings[] = {
      {SQLITE_OK, ERROR_SUCCESS},        {SQLITE_NOMEM, ERROR_OUTOFMEMORY},
      {SQLITE_FULL, ERROR_OUTOFMEMORY},  {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
      {SQLITE_CORRUPT, ERROR_BADDB},     {SQLITE_NOTADB, ERROR_BADDB},
      {SQLITE_CANTOPEN, ERROR_CANTOPEN},
  };
  const int primary = sqliteResult & 0xFF;
  for (const auto& m : kMappings)
    if (m.result == primary) return m.status;
  return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
}

// --- Query -------------------------------------------------------------------

Query::Query(Store& store, const char* sql) : store_(store) {
  statement_ = store.prepare(sql, &error_);
}

Query::~Query() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Query& Query::bind(int index, int64_t value) {
  if (statement_ && error_ == SQLITE_OK) error_ = sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Query& Query::bindBytes(int index, const void* bytes, size_t size) {
  // A null pointer would bind SQL NULL; an empty value is a zero-length blob.
  static const char kEmpty = 0;
  if (statement_ && error_ == SQLITE_OK)
    error_ = sqlite3_bind_blob64(statement_, index, size ? bytes : &kEmpty, size, SQLITE_STATIC);
  return *this;
}

Query& Query::bindName(int index, std::u16string_view name) {
  return bindBytes(index, name.data(), name.size() * sizeof(char16_t));
}

int Query::step() {
  if (!statement_ || error_ != SQLITE_OK) return error_ == SQLITE_OK ? SQLITE_ERROR : error_;
  int rc = sqlite3_step(statement_);
  if (store_.writing() && (rc == SQLITE_DONE || rc == SQLITE_ROW) &&
      !sqlite3_stmt_readonly(statement_))
    rc = afterChange(rc);
  return rc;
}

int64_t Query::integer(int column) const { return sqlite3_column_int64(statement_, column); }

const void* Query::bytes(int column) const { return sqlite3_column_blob(statement_, column); }

size_t Query::size(int column) const {
  return static_cast<size_t>(sqlite3_column_bytes(statement_, column));
}

std::u16string_view Query::name(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  size_t units = size(column) / sizeof(char16_t);
  if (!data || units == 0) return {};
  return {static_cast<const char16_t*>(data), units};
}

// --- Store and Session ----------------------------------------------------------

sqlite3_stmt* Store::prepare(const char* sql, int* error) {
  Process& p = process();
  auto it = p.statements.find(sql);
  if (it != p.statements.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    *error = rc;
    return nullptr;
  }
  p.statements.emplace(sql, statement);
  return statement;
}

Session::Session(Access access) : lock_(process().lock), writing_(access == Access::Write) {
  Process& p = process();
  status_ = openStore(p);
  if (status_ != ERROR_SUCCESS) return;
  p.store.db_ = p.db;
  p.store.generation_ = p.generation;
  p.store.connection_ = p.connections;
  p.store.writing_ = writing_;
  if (writing_) ++p.store.writes_;
  // Each statement's reset ends its own transaction.
  if (access == Access::ReadStatements) return;
  int rc = run(p.store, writing_ ? kBeginWrite : kBegin);
  if (rc != SQLITE_OK) {
    status_ = statusOf(rc, writing_);
    return;
  }
  open_ = true;
}

Session::~Session() {
  if (open_) run(process().store, kRollback);
}

Store& Session::store() { return process().store; }

DWORD Session::finish(DWORD result) {
  if (!open_) return result;
  open_ = false;
  Store& store = process().store;
  if (writing_ && result != ERROR_SUCCESS) {
    run(store, kRollback);
    return result;
  }
  int rc = run(store, kCommit);
  if (rc != SQLITE_OK) {
    run(store, kRollback);
    return statusOf(rc, writing_);
  }
  return result;
}

int Store::dataVersion(int64_t& version) {
  static constexpr const char* kDataVersion = "PRAGMA data_version";
  int rc = SQLITE_OK;
  sqlite3_stmt* statement = prepare(kDataVersion, &rc);
  if (!statement) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  sqlite3_reset(statement);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void Store::noteRemoval(int64_t parent, bool value, int64_t row) {
  recent_[removals_ % kRemembered] = {parent, row, value};
  ++removals_;
}

bool Store::keptBelow(uint64_t since, int64_t parent, bool value, int64_t row) const {
  if (since > removals_ || removals_ - since > kRemembered) return false;
  for (uint64_t n = since; n < removals_; ++n) {
    const Removal& r = recent_[n % kRemembered];
    if (r.parent == parent && r.value == value && r.row < row) return false;
  }
  return true;
}

int Store::syncLog() {
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return rc;
  // No log open: nothing written since the last checkpoint.
  if (log == nullptr || log->pMethods == nullptr) return SQLITE_OK;
  return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

}  // namespace ce::registry

namespace ce::faults {

void setRegistryWriteFault(unsigned count, RegistryFault fault) {
  registry::faultKind.store(fault);
  registry::faultCountdown.store(count);
}

}  // namespace ce::faults
