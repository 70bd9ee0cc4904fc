// RuntimeInit and RuntimeTerm: bring-up and tear-down of the registry, the
// memory, instance and lock services.
#include "agent/runtime/internal.h"

namespace kvl {
namespace {

// Brings the runtime's registry and its memory, instance and lock services up, and takes them down
// again. RuntimeInit builds the pools, fills the one shared instance with the service tables,
// registers them and last takes the RuntimeInfo block from pool 1; RuntimeTerm frees that block
// first and then withdraws the services. Both work through the published registry pointer, which
// is null until RuntimeInit sets it, so RuntimeTerm must come after it.
ServiceRegistry* published = nullptr;
LockService* ownLocks = nullptr;

}  // namespace

// Null before the first RuntimeInit; RuntimeTerm leaves it set.
ServiceRegistry* GetServiceRegistry() { return published; }

int RuntimeInit(RuntimeInstance** out) {
  detail::buildPools();
  published = detail::registryTable();
  RuntimeInstance* instance = detail::theInstance();
  instance->memory = detail::memoryTable();
  instance->registry = published;
  instance->instanceTable = detail::instanceTable();

  published->Svc_register(kServiceMemory, 0, instance->memory, nullptr);
  published->Svc_register(kServiceInstance, 0, instance->instanceTable, nullptr);
  published->Svc_register(kServiceLocks, 0, detail::selectLockService(), nullptr);
  void* locks = nullptr;
  // The runtime takes its own lock table by name, as callers do; the Svc_release of ownLocks pairs
  // with this look-up.
  published->Svc_lookup(kServiceLocks, nullptr, &locks);
  ownLocks = static_cast<LockService*>(locks);
  detail::setRuntimeLocks(ownLocks);

  void* info = nullptr;
  if (RuntimeCalloc(sizeof(RuntimeInfo), &info) != RT_OK) {
    // Without the block every later Vp_setInfo would fail; undo and report.
    published->Svc_release(ownLocks);
    published->Svc_unregister(kServiceLocks);
    published->Svc_unregister(kServiceMemory);
    published->Svc_unregister(kServiceInstance);
    detail::setRuntimeLocks(nullptr);
    ownLocks = nullptr;
    if (out) *out = nullptr;
    return RT_INVALID;
  }
  instance->info = static_cast<RuntimeInfo*>(info);
  if (out) *out = instance;
  return RT_OK;
}

int RuntimeTerm(RuntimeInstance** out) {
  RuntimeInstance* instance = detail::theInstance();
  RuntimeFree(instance->info);
  // The instance outlives this call, so it must not keep a pointer to the freed block.
  instance->info = nullptr;
  published->Svc_release(ownLocks);
  published->Svc_unregister(kServiceLocks);
  detail::setRuntimeLocks(nullptr);
  ownLocks = nullptr;
  published->Svc_release(instance->instanceTable);
  published->Svc_release(instance->memory);
  published->Svc_unregister(kServiceMemory);
  published->Svc_unregister(kServiceInstance);
  if (out) *out = nullptr;
  return RT_OK;
}

}  // namespace kvl
