// The service registry, the instance, memory and lock services, and the
// runtime's bring-up.
#include "agent/runtime/internal.h"
#include "agent/runtime/services.h"

#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kvl {
namespace {

// Exercises the service registry and the service tables found through it: instance information,
// memory pools and locks. The fixture starts the runtime before each test and ends it afterwards;
// a test looks a service up by name and calls the function pointers in the returned table. The
// registry is reached without the instance, so names a test registers are removed again before it
// ends. Failures are provoked by a countdown on pool allocations and by marking a platform
// function as missing before a restart.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RuntimeInit(&instance), RT_OK); }
  void TearDown() override {
    // RuntimeTerm sets the pointer to null, so the check passes over a runtime that did not start,
    // such as after a failed restart inside a test.
    if (instance) RuntimeTerm(&instance);
    // Undoes the marking made by the plain-lock test, which would otherwise carry over into the
    // start-up of later tests.
    ce::module::clearMissingForTest();
  }
  ServiceRegistry* registry() { return GetServiceRegistry(); }
  // The cast is unchecked, so T has to be the table type that belongs to the name. A failed
  // look-up is reported but does not stop the test.
  template <typename T>
  T* lookup(const char* name) {
    void* table = nullptr;
    EXPECT_EQ(registry()->Svc_lookup(name, nullptr, &table), RT_OK) << name;
    return static_cast<T*>(table);
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so the runtime
  // starts and ends while the device exists.
  ce::testing::TempDevice device;
  RuntimeInstance* instance = nullptr;
};

// The values of these two do not matter; their addresses serve as two distinguishable service
// tables.
int tableA = 1;
int tableB = 2;
int notifications = 0;
// Adds the reason instead of counting calls, so a total of 1 rules out a second call with reason 1
// as well as a single call with another reason.
void countNotify(int reason) { notifications += reason; }

TEST_F(RuntimeTest, RegistryOperations) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers, which lets the whole
    // case table be constexpr. A case that also checks outputs folds them into its result, with 99
    // for a mismatch.
    int (*run)(ServiceRegistry*);
    int expected;
  };
  // Each case starts from the three start-up services plus "TESTA" (tableA).
  constexpr Case kCases[] = {
      {"look-up ignores ASCII case",
       [](ServiceRegistry* r) {
         void* t = nullptr;
         int rc = r->Svc_lookup("kvlmem", nullptr, &t);
         return rc == RT_OK && t != nullptr ? 0 : 99;
       },
       0},
      {"look-up without a place for the table",
       [](ServiceRegistry* r) { return r->Svc_lookup("TESTA", nullptr, nullptr); }, RT_UNSUPPORTED},
      {"look-up of an unknown name clears the version",
       [](ServiceRegistry* r) {
         // Starts at 77 so that a 0 afterwards must have been written by the failed look-up.
         uint32_t version = 77;
         void* t = nullptr;
         int rc = r->Svc_lookup("NOPE", &version, &t);
         return version == 0 ? rc : 99;
       },
       RT_NOT_FOUND},
      {"release of an unknown table", [](ServiceRegistry* r) { return r->Svc_release(&tableB); },
       RT_NOT_FOUND},
      {"release of a looked-up table", [](ServiceRegistry* r) { return r->Svc_release(&tableA); },
       RT_OK},
      {"unregister of an unknown name",
       [](ServiceRegistry* r) { return r->Svc_unregister("NOPE"); }, RT_NOT_FOUND},
      {"query of an unknown name",
       [](ServiceRegistry* r) { return r->Svc_query("NOPE", nullptr, nullptr, nullptr); },
       RT_NOT_FOUND},
      {"update of an unknown name",
       [](ServiceRegistry* r) { return r->Svc_update("NOPE", 0, nullptr, nullptr); }, RT_NOT_FOUND},
      {"query with no outputs",
       [](ServiceRegistry* r) { return r->Svc_query("testa", nullptr, nullptr, nullptr); }, RT_OK},
      {"update then query sees the new fields",
       [](ServiceRegistry* r) {
         // Replaces version, table and callback of the existing entry but not its name, so the
         // loop's unregister by name still finds it.
         r->Svc_update("TESTA", 9, &tableB, countNotify);
         uint32_t version = 0;
         void* t = nullptr;
         ServiceNotify n = nullptr;
         r->Svc_query("TESTA", &version, &t, &n);
         return version == 9 && t == &tableB && n == countNotify ? 0 : 99;
       },
       0},
  };
  // Registering afresh for each case keeps one case's changes, such as the update to version 9,
  // from reaching the next.
  for (const Case& c : kCases) {
    ASSERT_EQ(registry()->Svc_register("TESTA", 3, &tableA, nullptr), RT_OK);
    EXPECT_EQ(c.run(registry()), c.expected) << c.name;
    EXPECT_EQ(registry()->Svc_unregister("TESTA"), RT_OK) << c.name;
  }
}

TEST_F(RuntimeTest, RegisterNotifiesOnceAndDuplicatesStack) {
  // The counter is a global, so it is reset here before the exact totals are compared.
  notifications = 0;
  ASSERT_EQ(registry()->Svc_register("DUP", 1, &tableA, countNotify), RT_OK);
  EXPECT_EQ(notifications, 1);
  // Names match without regard to case, so this is a second entry under the same name, queued
  // behind the first instead of replacing it.
  ASSERT_EQ(registry()->Svc_register("dup", 2, &tableB, nullptr), RT_OK);
  uint32_t version = 0;
  void* table = nullptr;
  ASSERT_EQ(registry()->Svc_lookup("DUP", &version, &table), RT_OK);
  EXPECT_EQ(table, &tableA);  // the first registration wins
  EXPECT_EQ(version, 1u);
  // Unregistering ignores the use count; then the second entry is found.
  ASSERT_EQ(registry()->Svc_unregister("DUP"), RT_OK);
  ASSERT_EQ(registry()->Svc_lookup("DUP", &version, &table), RT_OK);
  EXPECT_EQ(table, &tableB);
  ASSERT_EQ(registry()->Svc_unregister("DUP"), RT_OK);
  // Two registrations need two removals; a third finding nothing shows that no entry was left
  // over.
  EXPECT_EQ(registry()->Svc_unregister("DUP"), RT_NOT_FOUND);
  EXPECT_EQ(notifications, 1);  // neither update nor unregister notify
  // Removing the tail keeps appending working.
  ASSERT_EQ(registry()->Svc_register("AFTER", 0, &tableA, nullptr), RT_OK);
  EXPECT_EQ(registry()->Svc_query("AFTER", nullptr, nullptr, nullptr), RT_OK);
  registry()->Svc_unregister("AFTER");
}

TEST_F(RuntimeTest, RegistryEntryAllocationFailure) {
  // The argument is the number of allocations that still succeed, so 0 makes the very next one
  // fail, here the one for the registry entry.
  detail::failPoolAllocationAfter(0);
  EXPECT_EQ(registry()->Svc_register("X", 0, &tableA, nullptr), RT_NO_MEMORY);
  // A failed registration must not leave a half-made entry that can be found by name.
  EXPECT_EQ(registry()->Svc_query("X", nullptr, nullptr, nullptr), RT_NOT_FOUND);
}

TEST_F(RuntimeTest, InstanceInformationByIdAndSize) {
  auto* vp = lookup<InstanceService>(kServiceInstance);
  RuntimeInstance* self = nullptr;
  ASSERT_EQ(vp->Vp_getInstance(&self), RT_OK);
  ASSERT_EQ(self, instance);
  const char* commandLine = "-nodelay file.qda";
  void* handles[2] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x5678)};
  uint32_t words[2] = {5, 6};

  struct Case {
    const char* name;
    bool set;
    uint32_t id;
    size_t size;
    int expected;
  };
  // With 8-byte pointers the handle pair takes 16 bytes: 15 is refused and 24 accepted, while the
  // command line needs exactly 8. The 4-byte command line case assumes that pointers are wider
  // than 4 bytes.
  constexpr size_t P = sizeof(void*);
  // The order matters: the get cases read what earlier set cases stored, and the checks after the
  // loop rely on those stored values too.
  constexpr Case kCases[] = {
      {"set pair", true, 2, 8, RT_OK},
      {"get pair", false, 2, 8, RT_OK},
      {"set module information is read-only", true, 3, 0, RT_UNSUPPORTED},
      {"set handles too small", true, 2001, 2 * P - 1, RT_NOT_FOUND},
      {"set handles", true, 2001, 2 * P, RT_OK},
      {"get handles too small", false, 2001, 2 * P - 1, RT_NOT_FOUND},
      {"get handles in a larger buffer", false, 2001, 3 * P, RT_OK},
      {"set command line", true, 2002, 0, RT_OK},
      {"get command line needs exactly a pointer", false, 2002, P, RT_OK},
      {"get command line into 4 bytes", false, 2002, 4, RT_NOT_FOUND},
      {"get command line into 16 bytes", false, 2002, 2 * P, RT_NOT_FOUND},
      {"set show command", true, 2003, 4, RT_OK},
      {"get show command", false, 2003, 4, RT_OK},
      {"get show command into 8 bytes", false, 2003, 8, RT_NOT_FOUND},
      {"set spare 2004", true, 2004, 4, RT_OK},
      {"get spare 2006", false, 2006, 4, RT_OK},
      {"get spare 2005 into 2 bytes", false, 2005, 2, RT_NOT_FOUND},
      {"extension id 3001", true, 3001, 4, RT_UNSUPPORTED},
      {"extension id 3998", false, 3998, 4, RT_UNSUPPORTED},
      {"id 2999", true, 2999, 4, RT_UNSUPPORTED},
      {"id 2007", false, 2007, 4, RT_UNSUPPORTED},
      {"id 0", false, 0, 4, RT_UNSUPPORTED},
  };
  for (const Case& c : kCases) {
    // Aligned to 8 because some ids write pointers into it, and larger than the biggest size asked
    // for, 3 * P.
    alignas(8) unsigned char buffer[64] = {};
    int result;
    if (c.set) {
      // The command line is handed over as the string pointer itself, with size 0 in its case. Ids
      // other than 2001 and 2002 get words, so a 4-byte set such as that of spare 2004 stores the
      // first word, 5.
      const void* data = c.id == 2001   ? static_cast<const void*>(handles)
                         : c.id == 2002 ? static_cast<const void*>(commandLine)
                                        : static_cast<const void*>(words);
      result = vp->Vp_setInfo(self, c.id, data, c.size);
    } else {
      result = vp->Vp_getInfo(self, c.id, buffer, c.size);
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }

  // What was stored comes back.
  alignas(8) unsigned char buffer[64] = {};
  ASSERT_EQ(vp->Vp_getInfo(self, 2001, buffer, 2 * P), RT_OK);
  EXPECT_EQ(std::memcmp(buffer, handles, 2 * P), 0);
  const char* line = nullptr;
  ASSERT_EQ(vp->Vp_getInfo(self, 2002, &line, P), RT_OK);
  EXPECT_EQ(line, commandLine);  // the pointer, not a copy
  uint32_t word = 0;
  ASSERT_EQ(vp->Vp_getInfo(self, 2004, &word, 4), RT_OK);
  EXPECT_EQ(word, 5u);
  uint32_t pair[2] = {};
  // The second word is compared because the first alone would not show that all 8 bytes were
  // stored.
  ASSERT_EQ(vp->Vp_getInfo(self, 2, pair, 8), RT_OK);
  EXPECT_EQ(pair[1], 6u);
}

TEST_F(RuntimeTest, ModuleInformationOfTheAgentExecutable) {
  auto* vp = lookup<InstanceService>(kServiceInstance);
  // The running program's device path is "\Windows\<its name>"; give it a
  // directory entry there with a known size and write time.
  char self[4096] = {};
  // readlink does not terminate its result; the byte held back from the zero-filled array does.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string name = std::filesystem::path(self).filename().string();
  std::filesystem::create_directories(device.fs() / "Windows");
  std::filesystem::path file = device.fs() / "Windows" / name;
  // The temporary stream is closed at the end of this statement, so the size is final and no late
  // write disturbs the time set below.
  std::ofstream(file) << std::string(1234, 'x');
  std::tm when{};
  when.tm_year = 2010 - 1900;
  // Months count from 0 in tm, so 2 is March; timegm then reads the fields as UTC.
  when.tm_mon = 2;
  when.tm_mday = 13;
  when.tm_hour = 9;
  when.tm_min = 33;
  when.tm_sec = 38;
  // The first element is the access time and the second the modification time.
  timespec times[2] = {{::timegm(&when), 0}, {::timegm(&when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  ModuleInformation info{};
  EXPECT_EQ(vp->Vp_getInfo(instance, kInfoModule, &info, sizeof info - 1), RT_NOT_FOUND);
  ASSERT_EQ(vp->Vp_getInfo(instance, kInfoModule, &info, sizeof info), RT_OK);
  EXPECT_EQ(std::string(info.path), "\\Windows\\" + name);
  EXPECT_EQ(info.fileSize, 1234u);
  // DOS date packing: (2010 - 1980) << 9 is 0x3C00, month 3 << 5 is 0x60 and day 13 is 0x0D,
  // together 0x3C6D.
  EXPECT_EQ(info.dosDate, 0x3C6D);
  // DOS time keeps seconds in steps of two: 9 << 11 is 0x4800, 33 << 5 is 0x420 and 38 / 2 is
  // 0x13, together 0x4C33.
  EXPECT_EQ(info.dosTime, 0x4C33);
  // Kept after the first use.
  std::filesystem::remove(file);
  // The file is gone by now, so the size of 1234 can only come from what the first query kept.
  ModuleInformation again{};
  ASSERT_EQ(vp->Vp_getInfo(instance, kInfoModule, &again, sizeof again), RT_OK);
  EXPECT_EQ(again.fileSize, 1234u);
}

TEST_F(RuntimeTest, ExitCode) {
  auto* vp = lookup<InstanceService>(kServiceInstance);
  // Starts at a value other than 42 so that the final comparison proves the code was written.
  uint32_t code = 1;
  EXPECT_EQ(vp->Vp_setExitCode(nullptr, 3), RT_INVALID);
  EXPECT_EQ(vp->Vp_getExitCode(instance, nullptr), RT_INVALID);
  EXPECT_EQ(vp->Vp_getExitCode(nullptr, &code), RT_INVALID);
  ASSERT_EQ(vp->Vp_setExitCode(instance, 42), RT_OK);
  ASSERT_EQ(vp->Vp_getExitCode(instance, &code), RT_OK);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(vp->Vp_getInstance(nullptr), RT_INVALID);
}

// A caller-supplied pool that counts its calls and can be told to fail the
// way a careless pool does (nulling the caller's pointer).
struct CountingPool {
  // Has to stay the first member: the functions below receive a MemoryPool pointer and cast it
  // back to the CountingPool around it.
  MemoryPool ops;
  int calls = 0;
  bool fail = false;
};

// On failure *block is left as it was, so a null that a caller of Mem_alloc then sees was put
// there by the service.
int countingAlloc(MemoryPool* pool, size_t size, void** block) {
  auto* self = reinterpret_cast<CountingPool*>(pool);
  ++self->calls;
  if (self->fail) return RT_NO_MEMORY;
  *block = std::malloc(size);
  return RT_OK;
}
// The simulated failure nulls the pointer but does not free the old block, which therefore stays
// valid and still has to be freed.
int countingRealloc(MemoryPool* pool, size_t size, void** block) {
  auto* self = reinterpret_cast<CountingPool*>(pool);
  ++self->calls;
  if (self->fail) {
    *block = nullptr;
    return RT_NO_MEMORY;
  }
  *block = std::realloc(*block, size);
  return RT_OK;
}
// Ignores the fail flag, so a block can be given back even while the other operations are
// refusing.
int countingFree(MemoryPool* pool, void* block) {
  ++reinterpret_cast<CountingPool*>(pool)->calls;
  std::free(block);
  return RT_OK;
}

TEST_F(RuntimeTest, MemoryPools) {
  auto* mem = lookup<MemoryService>(kServiceMemory);
  // The null fourth operation is calloc, which gives a pool that can allocate but not hand out
  // zeroed blocks.
  CountingPool counting{{countingAlloc, countingRealloc, countingFree, nullptr}};
  MemoryPool empty{};
  PoolId caller = poolIdOf(&counting.ops);

  struct Case {
    const char* name;
    PoolId pool;
    int allocResult;
    bool blockAfterAlloc;
    int callocResult;
  };
  const Case kCases[] = {
      {"pool 0", 0, RT_INVALID, false, RT_INVALID},
      {"pool 1", kPool1, RT_OK, true, RT_OK},
      {"pool 2", kPool2, RT_OK, true, RT_OK},
      {"caller's pool without calloc", caller, RT_OK, true, RT_INVALID},
      {"pool without operations", poolIdOf(&empty), RT_INVALID, false, RT_INVALID},
  };
  for (const Case& c : kCases) {
    // A non-null start value shows that a refused Mem_alloc clears the caller's pointer.
    void* block = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(mem->Mem_alloc(c.pool, 32, &block), c.allocResult) << c.name;
    EXPECT_EQ(block != nullptr, c.blockAfterAlloc) << c.name;
    if (block) {
      std::memset(block, 0xAB, 32);
      ASSERT_EQ(mem->Mem_realloc(c.pool, 4096, &block), RT_OK) << c.name;
      // Byte 31 is the last one of the original 32, so it shows that the old contents survived
      // growing to 4096.
      EXPECT_EQ(static_cast<unsigned char*>(block)[31], 0xAB) << c.name;
      EXPECT_EQ(mem->Mem_free(c.pool, block), RT_OK) << c.name;
    } else {
      EXPECT_EQ(mem->Mem_realloc(c.pool, 8, &block), RT_INVALID) << c.name;
      EXPECT_EQ(mem->Mem_free(c.pool, nullptr), RT_INVALID) << c.name;
    }
    void* zeroed = reinterpret_cast<void*>(0x1);
    // For the caller's pool this is RT_INVALID: the service does not fall back on the pool's alloc
    // and clear the block itself.
    EXPECT_EQ(mem->Mem_calloc(c.pool, 64, &zeroed), c.callocResult) << c.name;
    if (c.callocResult == RT_OK) {
      for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char*>(zeroed)[i], 0) << c.name;
      mem->Mem_free(c.pool, zeroed);
    } else {
      EXPECT_EQ(zeroed, nullptr) << c.name;
    }
  }
  EXPECT_EQ(counting.calls, 3);  // alloc, realloc and free; it has no calloc
}

TEST_F(RuntimeTest, FailedReallocLeavesTheCallersBlock) {
  auto* mem = lookup<MemoryService>(kServiceMemory);
  // The built-in pool refuses an impossible size.
  void* block = nullptr;
  ASSERT_EQ(mem->Mem_alloc(kPool1, 16, &block), RT_OK);
  void* before = block;
  // Asks for 2 to the power of 50 bytes, and the refusal must leave the 16-byte block with its
  // owner.
  EXPECT_EQ(mem->Mem_realloc(kPool1, size_t{1} << 50, &block), RT_NO_MEMORY);
  EXPECT_EQ(block, before);
  mem->Mem_free(kPool1, block);

  // A caller's pool that nulls the pointer on failure does not lose the block.
  CountingPool counting{{countingAlloc, countingRealloc, countingFree, nullptr}};
  PoolId caller = poolIdOf(&counting.ops);
  ASSERT_EQ(mem->Mem_alloc(caller, 16, &block), RT_OK);
  before = block;
  counting.fail = true;
  EXPECT_EQ(mem->Mem_realloc(caller, 64, &block), RT_NO_MEMORY);
  EXPECT_EQ(block, before);
  EXPECT_EQ(mem->Mem_alloc(caller, 64, &block), RT_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  counting.fail = false;
  // Freed through the saved pointer because the failed Mem_alloc has just cleared block.
  mem->Mem_free(caller, before);
}

// Body of the holder thread. It moves phase from 0 to 1 once it owns the lock and keeps the lock
// until the test sets 2, so the test can act at a moment when the lock is certainly held.
void holdLockUntilReleased(LockService* locks, SyncLock* lock, std::atomic<int>* phase) {
  locks->Snc_enter(lock, 1);
  *phase = 1;
  phase->notify_all();
  int seen = 1;
  while ((seen = phase->load()) == 1) phase->wait(seen);
  locks->Snc_leave(lock);
}

TEST_F(RuntimeTest, TryEnterAnswersBusyWhileAnotherThreadHoldsTheLock) {
  auto* locks = lookup<LockService>(kServiceLocks);
  SyncLock* lock = nullptr;
  ASSERT_EQ(locks->Snc_create(kPool2, &lock), RT_OK);
  // Re-entrant for the owner.
  ASSERT_EQ(locks->Snc_enter(lock, 0), RT_OK);
  ASSERT_EQ(locks->Snc_enter(lock, 0), RT_OK);
  // Two enters need two leaves; with one missing, the holder thread below would wait for the lock
  // forever.
  locks->Snc_leave(lock);
  locks->Snc_leave(lock);

  std::atomic<int> phase{0};
  std::thread holder(holdLockUntilReleased, locks, lock, &phase);
  // Returns once phase is no longer 0, which means that the holder already owns the lock.
  phase.wait(0);
  // Wait 0 asks for a single attempt, and a lock held elsewhere is answered with RT_NOT_FOUND.
  EXPECT_EQ(locks->Snc_enter(lock, 0), RT_NOT_FOUND);
  phase = 2;
  phase.notify_all();
  // Joining first guarantees that the holder has left the lock, so the next attempt cannot find it
  // busy.
  holder.join();
  EXPECT_EQ(locks->Snc_enter(lock, 0), RT_OK);
  locks->Snc_leave(lock);
  EXPECT_EQ(locks->Snc_delete(lock), RT_OK);
}

TEST_F(RuntimeTest, PlainLocksWhenTryEnterIsMissing) {
  auto tryEnter = lookup<LockService>(kServiceLocks)->Snc_enter;
  RuntimeTerm(&instance);
  // Has to come between ending and restarting the runtime, since the enter function is chosen
  // during start-up.
  ce::module::markMissingForTest("coredll.dll", "TryEnterCriticalSection");
  ASSERT_EQ(RuntimeInit(&instance), RT_OK);
  auto* locks = lookup<LockService>(kServiceLocks);
  EXPECT_NE(locks->Snc_enter, tryEnter);
  SyncLock* lock = nullptr;
  ASSERT_EQ(locks->Snc_create(kPool1, &lock), RT_OK);

  // With wait 0 the plain variant still waits for the holder to let go.
  std::atomic<int> phase{0};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    locks->Snc_enter(lock, 1);
    phase = 1;
    phase.notify_all();
    int seen = 1;
    while ((seen = phase.load()) == 1) phase.wait(seen);
    // Set before the lock is left, so whoever enters next is bound to see true; the other way
    // round the waiter could read false.
    released = true;
    locks->Snc_leave(lock);
  });
  // Without this wait the waiter could take the lock before the holder and see released still
  // false.
  phase.wait(0);
  int result = -1;
  bool sawRelease = false;
  std::thread waiter([&] {
    result = locks->Snc_enter(lock, 0);
    sawRelease = released.load();
    locks->Snc_leave(lock);
  });
  // The waiter may not have reached the lock yet, but in either case it gets in no sooner than the
  // holder leaves.
  phase = 2;
  phase.notify_all();
  holder.join();
  waiter.join();
  // Both plain variables are written on the waiter thread; the join above makes reading them here
  // well defined.
  EXPECT_EQ(result, RT_OK);
  EXPECT_TRUE(sawRelease);
  locks->Snc_delete(lock);
}

TEST_F(RuntimeTest, LockCreationFailsWhenItsBlockCannotBeAllocated) {
  auto* locks = lookup<LockService>(kServiceLocks);
  SyncLock* lock = reinterpret_cast<SyncLock*>(0x1);
  detail::failPoolAllocationAfter(0);
  // The failed allocation surfaces as RT_INVALID here, unlike Svc_register, which reports
  // RT_NO_MEMORY.
  EXPECT_EQ(locks->Snc_create(kPool1, &lock), RT_INVALID);
  EXPECT_EQ(lock, nullptr);
}

// Does not use the fixture, because SetUp would already have started the runtime and this test
// needs the first start to fail.
TEST(RuntimeInitTest, FailsWhenTheInfoBlockCannotBeAllocated) {
  ce::testing::TempDevice device;
  RuntimeInstance* instance = reinterpret_cast<RuntimeInstance*>(0x1);
  // Three registry entries succeed; the RuntimeInfo block is the fourth.
  detail::failPoolAllocationAfter(3);
  EXPECT_EQ(RuntimeInit(&instance), RT_INVALID);
  EXPECT_EQ(instance, nullptr);
  // The services were registered before the failing allocation, so these checks show that a failed
  // start takes them out again.
  EXPECT_EQ(GetServiceRegistry()->Svc_query(kServiceMemory, nullptr, nullptr, nullptr),
            RT_NOT_FOUND);
  EXPECT_EQ(GetServiceRegistry()->Svc_query(kServiceLocks, nullptr, nullptr, nullptr),
            RT_NOT_FOUND);
  // And a later start-up works.
  ASSERT_EQ(RuntimeInit(&instance), RT_OK);
  EXPECT_NE(instance->info, nullptr);
  RuntimeTerm(&instance);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(GetServiceRegistry()->Svc_query(kServiceInstance, nullptr, nullptr, nullptr),
            RT_NOT_FOUND);
}

}  // namespace
}  // namespace kvl
