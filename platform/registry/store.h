// The registry's store: one SQLite database per device ("registry.db" in the
// device folder), opened lazily once per process and shared by its threads.
// Every call runs in one transaction under the process's store lock.
// Internal to the area.
#pragma once

#include <ce/base.h>

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace ce::registry {

// Fixed row ids of the two stored roots; HKEY_CLASSES_ROOT is the key
// "Software\Classes" under the machine root.
constexpr int64_t kMachineRootId = 1;
constexpr int64_t kUserRootId = 2;
// Stands for a key that is known to be empty and absent (HKEY_CLASSES_ROOT
// while "Software\Classes" does not exist): no row has it as parent or owner.
constexpr int64_t kAbsentKeyId = 0;

// Maps an SQLite result to the platform's status code.
DWORD statusOf(int sqliteResult, bool writing);

class Store;

// One prepared statement of the store's cache, reset and unbound when the
// query goes out of scope. Parameters are numbered from 1, columns from 0.
class Query {
 public:
  Query(Store& store, const char* sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, int64_t value);
  Query& bindBytes(int index, const void* bytes, size_t size);
  Query& bindName(int index, std::u16string_view name);

  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();

  int64_t integer(int column) const;
  const void* bytes(int column) const;
  size_t size(int column) const;
  std::u16string_view name(int column) const;

 private:
  Store& store_;
  sqlite3_stmt* statement_ = nullptr;
  int error_ = SQLITE_OK;
};

class Store {
 public:
  sqlite3* db() const { return db_; }
  // A cached statement for `sql` (a string with static storage), or null with
  // *error set.
  sqlite3_stmt* prepare(const char* sql, int* error);
  int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  // Changes when the process switches to another device, so that handles of
  // the previous device are refused.
  uint64_t generation() const { return generation_; }
  // True inside a writing call.
  bool writing() const { return writing_; }
  // Changes whenever the process opens a new connection (another device, or
  // a child after fork()): what one connection reported means nothing to the
  // next.
  uint64_t connection() const { return connection_; }
  // Counts the removals of keys and values this process has made (committed
  // or not); see EnumCursor.
  uint64_t removals() const { return removals_; }
  // Notes that this process is removing child `row` of key `parent`: a value
  // when `value` is set, else a subkey (with its subtree).
  void noteRemoval(int64_t parent, bool value, int64_t row);
  // True when none of this process's removals since removals() was `since`
  // took a child of that kind of `parent` with a row below `row` (so the
  // children below `row` are as they were). False when they are too many
  // to tell.
  bool keptBelow(uint64_t since, int64_t parent, bool value, int64_t row) const;
  // Counts the writing calls this process has made.
  uint64_t writes() const { return writes_; }
  // SQLite's data version of the current transaction's snapshot: it changes
  // when another connection (another process) has committed since the last
  // look, never for this connection's own commits.
  int dataVersion(int64_t& version);
  // Pushes every commit so far (of any process) to storage.
  int syncLog();

 private:
  friend class Session;
  sqlite3* db_ = nullptr;
  uint64_t generation_ = 0;
  uint64_t connection_ = 0;
  uint64_t removals_ = 0;
  // The last removals, removal n at n % kRemembered.
  struct Removal {
    int64_t parent = 0;
    int64_t row = 0;
    bool value = false;
  };
  static constexpr uint64_t kRemembered = 64;
  Removal recent_[kRemembered];
  uint64_t writes_ = 0;
  bool writing_ = false;
};

// How a call uses the store: a read or write transaction around its
// statements, or reads whose statements are each a transaction of their own
// (BEGIN and COMMIT around one look-up cost as much as the look-up), for a
// call whose answer holds without one snapshot.
enum class Access { Read, Write, ReadStatements };

// The process's store, locked and opened for the current device, for the
// duration of one call. The transaction is rolled back unless finish() is
// given a success for a write (a read transaction always just ends).
class Session {
 public:
  explicit Session(Access access);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ERROR_SUCCESS when the store is open and the transaction began.
  DWORD status() const { return status_; }
  Store& store();

  // Ends the transaction: commits a write whose result is ERROR_SUCCESS,
  // rolls back any other write. Returns the result, or the commit's failure.
  DWORD finish(DWORD result);

 private:
  std::unique_lock<std::mutex> lock_;
  bool writing_;
  bool open_ = false;
  DWORD status_ = ERROR_SUCCESS;
};

// Runs `work(Store&)` in one transaction and returns its result.
template <typename Work>
DWORD transact(Access access, Work&& work) {
  Session session(access);
  if (session.status() != ERROR_SUCCESS) return session.status();
  return session.finish(work(session.store()));
}

template <typename Work>
DWORD transact(bool writing, Work&& work) {
  return transact(writing ? Access::Write : Access::Read, std::forward<Work>(work));
}

}  // namespace ce::registry
