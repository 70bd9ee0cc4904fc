// The lock service (KVLSNC): one platform critical section per lock, in two
// variants. Platforms that export "TryEnterCriticalSection" get the variant
// whose enter can try once without waiting; older ones get the plain variant,
// whose enter always waits.
#include "agent/runtime/internal.h"

#include <ce/kernel.h>
#include <ce/module.h>

#include <atomic>

namespace kvl {

struct SyncLock {
  ce::CRITICAL_SECTION section;
};

namespace {

using TryEnterProc = ce::BOOL (*)(ce::LPCRITICAL_SECTION);

// Resolved once for the process by the try-enter variant.
std::atomic<TryEnterProc> tryEnter{nullptr};

// Whether the core library loads, and the procedure when it exports it.
struct Resolution {
  bool libraryLoaded;
  TryEnterProc proc;
};

Resolution resolveTryEnter() {
  ce::HMODULE core = ce::LoadLibraryW(u"coredll.dll");
  if (!core) return {false, nullptr};
  auto proc = reinterpret_cast<TryEnterProc>(ce::GetProcAddressW(core, u"TryEnterCriticalSection"));
  ce::FreeLibrary(core);
  return {true, proc};
}

int Snc_create(PoolId, SyncLock** lock) {
  void* block = nullptr;
  *lock = nullptr;
  if (RuntimeCalloc(sizeof(SyncLock), &block) != RT_OK) return RT_INVALID;
  *lock = static_cast<SyncLock*>(block);
  ce::InitializeCriticalSection(&(*lock)->section);
  return RT_OK;
}

// Resolves the procedure on first use and keeps it for the process.
int Snc_createTry(PoolId pool, SyncLock** lock) {
  if (!tryEnter.load()) {
    Resolution found = resolveTryEnter();
    if (found.libraryLoaded && !found.proc) {
      *lock = nullptr;
      return RT_INVALID;
    }
    if (found.proc) tryEnter.store(found.proc);
  }
  return Snc_create(pool, lock);
}

int Snc_delete(SyncLock* lock) {
  ce::DeleteCriticalSection(&lock->section);
  return RuntimeFree(lock);
}

int Snc_enter(SyncLock* lock, int) {
  ce::EnterCriticalSection(&lock->section);
  return RT_OK;
}

int Snc_enterTry(SyncLock* lock, int wait) {
  TryEnterProc proc = tryEnter.load();
  if (wait != 0 || !proc) {
    ce::EnterCriticalSection(&lock->section);
    return RT_OK;
  }
  return proc(&lock->section) ? RT_OK : RT_NOT_FOUND;
}

int Snc_leave(SyncLock* lock) {
  ce::LeaveCriticalSection(&lock->section);
  return RT_OK;
}

LockService plainLocks = {Snc_create, Snc_delete, Snc_enter, Snc_leave};
LockService tryLocks = {Snc_createTry, Snc_delete, Snc_enterTry, Snc_leave};

LockService* selected = nullptr;

}  // namespace

LockService* detail::selectLockService() {
  return resolveTryEnter().proc ? &tryLocks : &plainLocks;
}

void detail::setRuntimeLocks(LockService* locks) { selected = locks; }

LockService* RuntimeLocks() { return selected; }

}  // namespace kvl
