// Device-wide locks over state that several processes of the device change:
// the running agent, a "-clean" given on the command line, a restarted
// agent. Each is a named mutex, held for one short step at a time.
#include "agent/entries/internal.h"

#include <ce/kernel.h>

namespace kvl {
namespace {

// How long a step waits for another holder's step to end. Steps are short:
// a holder that keeps the lock this long hangs.
constexpr ce::DWORD kStepBoundMs = 60000;

bool take(DeviceLock& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (lock.handle == nullptr) lock.handle = ce::CreateMutexW(nullptr, ce::FALSE, lock.name);
    if (lock.handle == nullptr) return false;
    const ce::DWORD result = ce::WaitForSingleObject(lock.handle, kStepBoundMs);
    // An abandoned lock is whole: every step leaves the state it guards
    // sound at each of its writes.
    if (result == ce::WAIT_OBJECT_0 || result == ce::WAIT_ABANDONED) return true;
    if (result != ce::WAIT_FAILED) return false;
    // The handle is no longer usable: opened again once.
    ce::CloseHandle(lock.handle);
    lock.handle = nullptr;
  }
  return false;
}

}  // namespace

DeviceLockStep::DeviceLockStep(DeviceLock& lock) : lock_(lock), local_(lock.local) {
  if (lock_.depth++ == 0) lock_.held = take(lock_);
}

DeviceLockStep::~DeviceLockStep() {
  if (--lock_.depth == 0 && lock_.held) {
    ce::ReleaseMutex(lock_.handle);
    lock_.held = false;
  }
}

void ForgetDeviceLock(DeviceLock& lock) {
  std::lock_guard guard(lock.local);
  if (lock.handle != nullptr) ce::CloseHandle(lock.handle);
  lock.handle = nullptr;
}

}  // namespace kvl
