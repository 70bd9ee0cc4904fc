// The agent's runtime services: the process-wide registry of named service
// tables, the runtime instance (KVLVP), the memory pools (KVLMEM) and the lock
// service (KVLSNC), with the bring-up and tear-down of these three. Callers
// reach every facility through a table looked up by name, never by symbol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

// --- Result codes --------------------------------------------------------------
// One family for the whole runtime; each operation documents which it returns.
constexpr int RT_OK = 0;
constexpr int RT_INVALID =
    1;  // null instance or output, invalid pool, no memory (threads, events, timers)
constexpr int RT_NO_MEMORY = 2;  // registry entry or pool out of memory; a free that failed
constexpr int RT_UNSUPPORTED =
    3;  // no place for the table; unsupported or read-only id; main thread exists
constexpr int RT_NOT_FOUND = 4;      // unregistered name or table; wrong size; lock busy
constexpr int RT_CREATE_FAILED = 6;  // platform event or thread not created; runaway main thread

// --- Service registry ------------------------------------------------------------

// Service names. A name is referenced by its entry, not copied.
inline constexpr const char* kServiceInstance = "KVLVP";
inline constexpr const char* kServiceMemory = "KVLMEM";
inline constexpr const char* kServiceLocks = "KVLSNC";
inline constexpr const char* kServiceThreads = "KVLTHRD";
inline constexpr const char* kServiceEvents = "KVLEVT";
inline constexpr const char* kServiceTimers = "KVLTMR";
inline constexpr const char* kServiceHttp = "KVLHTTP";

using ServiceNotify = void (*)(int reason);

// The registry's operations, in slot order. Names compare without ASCII case;
// a name registered twice has two entries and look-ups find the first.
struct ServiceRegistry {
  int (*Svc_register)(const char* name, uint32_t version, void* table, ServiceNotify notify);
  int (*Svc_unregister)(const char* name);
  int (*Svc_lookup)(const char* name, uint32_t* version, void** table);
  int (*Svc_release)(void* table);
  int (*Svc_query)(const char* name, uint32_t* version, void** table, ServiceNotify* notify);
  int (*Svc_update)(const char* name, uint32_t version, void* table, ServiceNotify notify);
};

// The registry's table (valid from RuntimeInit on).
ServiceRegistry* GetServiceRegistry();

// --- Memory pools (KVLMEM) ---------------------------------------------------------

// A caller-supplied pool: each operation receives the pool itself first.
struct MemoryPool {
  int (*alloc)(MemoryPool* pool, size_t size, void** block);
  int (*realloc)(MemoryPool* pool, size_t size, void** block);
  int (*free)(MemoryPool* pool, void* block);
  int (*calloc)(MemoryPool* pool, size_t size, void** block);
};

// A pool identifier: 1 and 2 are the built-in pools, 0 is invalid, any other
// value is the address of a caller's MemoryPool.
using PoolId = uintptr_t;
constexpr PoolId kPool1 = 1;
constexpr PoolId kPool2 = 2;
inline PoolId poolIdOf(MemoryPool* pool) { return reinterpret_cast<PoolId>(pool); }

struct MemoryService {
  // *block is null first; RT_INVALID for pool 0 or a missing operation,
  // RT_NO_MEMORY when out of memory.
  int (*Mem_alloc)(PoolId pool, size_t size, void** block);
  // A failing resize returns RT_NO_MEMORY and leaves *block as it was (the
  // caller still owns the old block).
  int (*Mem_realloc)(PoolId pool, size_t size, void** block);
  int (*Mem_free)(PoolId pool, void* block);
  int (*Mem_calloc)(PoolId pool, size_t size, void** block);
};

// The runtime's own shorthands for pool 1: a zero-filled block (RT_OK, or
// RT_INVALID on any failure) and its release (RT_OK, or RT_NO_MEMORY when
// the free fails).
int RuntimeCalloc(size_t size, void** block);
int RuntimeFree(void* block);

// --- Runtime instance (KVLVP) ------------------------------------------------------

// The process's start-up information. Handles and the command line are
// pointer-sized; the other words are 32-bit.
struct RuntimeInfo {
  void* instance;           // id 2001, first
  void* previousInstance;   // id 2001, second
  const char* commandLine;  // id 2002: the caller's text, not copied
  uint32_t showCommand;     // id 2003
  uint32_t spare[3];        // ids 2004..2006
};

// Information id 3: the agent executable's directory entry.
struct ModuleInformation {
  uint16_t dosDate;
  uint16_t dosTime;
  uint32_t fileSize;  // low 32 bits
  char path[260];
};

struct InstanceService;

struct RuntimeInstance {
  RuntimeInfo* info;
  uint32_t exitCode;
  uint32_t pair[2];  // information id 2
  MemoryService* memory;
  ServiceRegistry* registry;
  InstanceService* instanceTable;
};

constexpr uint32_t kInfoPair = 2;
constexpr uint32_t kInfoModule = 3;
constexpr uint32_t kInfoInstances = 2001;
constexpr uint32_t kInfoCommandLine = 2002;
constexpr uint32_t kInfoShowCommand = 2003;
constexpr uint32_t kInfoSpareFirst = 2004;
constexpr uint32_t kInfoSpareLast = 2006;

struct InstanceService {
  int (*Vp_getInstance)(RuntimeInstance** instance);
  void* reserved;  // an empty slot
  int (*Vp_setInfo)(RuntimeInstance* instance, uint32_t id, const void* data, size_t size);
  int (*Vp_getInfo)(RuntimeInstance* instance, uint32_t id, void* buffer, size_t size);
  int (*Vp_setExitCode)(RuntimeInstance* instance, uint32_t code);
  int (*Vp_getExitCode)(RuntimeInstance* instance, uint32_t* code);
};

// --- Locks (KVLSNC) ------------------------------------------------------------------

struct SyncLock;

struct LockService {
  // RT_INVALID when the lock cannot be made (the pool argument is not used:
  // locks come from pool 1).
  int (*Snc_create)(PoolId pool, SyncLock** lock);
  int (*Snc_delete)(SyncLock* lock);  // RT_NO_MEMORY when the block cannot be freed
  // wait 0 tries once (try-enter variant): RT_NOT_FOUND when another thread
  // holds the lock. The plain variant always waits.
  int (*Snc_enter)(SyncLock* lock, int wait);
  int (*Snc_leave)(SyncLock* lock);
};

// The lock service the runtime selected at RuntimeInit, for its own use.
LockService* RuntimeLocks();

// --- Bring-up and tear-down ------------------------------------------------------------

// Builds the pools, publishes the registry, registers "KVLMEM", "KVLVP" and
// "KVLSNC" and allocates the RuntimeInfo block. RT_OK, or RT_INVALID when the
// RuntimeInfo block cannot be allocated (nothing is left registered then).
int RuntimeInit(RuntimeInstance** instance);
// Frees the RuntimeInfo block, unregisters "KVLSNC", "KVLMEM" and "KVLVP" and
// clears *instance.
int RuntimeTerm(RuntimeInstance** instance);

}  // namespace kvl
