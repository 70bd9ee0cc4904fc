// The process-wide service registry: a list of named tables in registration
// order. It has no lock: it is used only while one thread runs (start-up and
// shut-down).
#include "agent/runtime/internal.h"

#include "common/strings/compare.h"

namespace kvl {
namespace {

// Keeps a singly linked list of services that callers reach through the function table returned at
// the end of the file. Names are matched without case by a linear search, so with duplicate names
// the earliest registration answers until it is removed. Lookup and release keep a use count,
// while query reads an entry without counting. Head and tail are either both null or both set, and
// each change to the list has to keep that.
struct ServiceEntry {
  ServiceEntry* next;
  const char* name;  // referenced, not copied
  uint32_t version;
  void* table;
  ServiceNotify notify;
  int32_t useCount;
};

ServiceEntry* head = nullptr;
ServiceEntry* tail = nullptr;

// The first entry of that name and its predecessor (null at the head).
ServiceEntry* find(const char* name, ServiceEntry** previous = nullptr) {
  ServiceEntry* before = nullptr;
  for (ServiceEntry* entry = head; entry != nullptr; before = entry, entry = entry->next) {
    if (StrICmpMb(entry->name, name) == 0) {
      if (previous) *previous = before;
      return entry;
    }
  }
  return nullptr;
}

int Svc_register(const char* name, uint32_t version, void* table, ServiceNotify notify) {
  void* block = nullptr;
  // next and useCount are not assigned below, so the block has to arrive zeroed.
  if (RuntimeCalloc(sizeof(ServiceEntry), &block) != RT_OK) return RT_NO_MEMORY;
  auto* entry = static_cast<ServiceEntry*>(block);
  entry->name = name;
  entry->version = version;
  entry->table = table;
  entry->notify = notify;
  if (tail) {
    tail->next = entry;
  } else {
    head = entry;
  }
  tail = entry;
  // Called after linking, so the callback can already find the entry by name.
  if (notify) notify(1);
  return RT_OK;
}

int Svc_unregister(const char* name) {
  ServiceEntry* previous = nullptr;
  ServiceEntry* entry = find(name, &previous);
  if (!entry) return RT_NOT_FOUND;
  if (previous) {
    previous->next = entry->next;
  } else {
    head = entry->next;
  }
  // Removing the only entry leaves previous null, so tail becomes null along with head and the
  // next registration starts a new list.
  if (tail == entry) tail = previous;
  RuntimeFree(entry);
  return RT_OK;
}

int Svc_lookup(const char* name, uint32_t* version, void** table) {
  if (!table) return RT_UNSUPPORTED;
  // Cleared before the search: a miss reports version 0 but leaves *table untouched.
  if (version) *version = 0;
  ServiceEntry* entry = find(name);
  if (!entry) return RT_NOT_FOUND;
  if (version) *version = entry->version;
  *table = entry->table;
  ++entry->useCount;
  return RT_OK;
}

int Svc_release(void* table) {
  for (ServiceEntry* entry = head; entry != nullptr; entry = entry->next) {
    if (entry->table == table) {
      --entry->useCount;
      return RT_OK;
    }
  }
  return RT_NOT_FOUND;
}

int Svc_query(const char* name, uint32_t* version, void** table, ServiceNotify* notify) {
  ServiceEntry* entry = find(name);
  if (!entry) return RT_NOT_FOUND;
  if (version) *version = entry->version;
  if (table) *table = entry->table;
  if (notify) *notify = entry->notify;
  return RT_OK;
}

// Changes the entry in place, keeping its position and use count and calling no callback. Release
// matches by pointer, so it needs the new table from here on.
int Svc_update(const char* name, uint32_t version, void* table, ServiceNotify notify) {
  ServiceEntry* entry = find(name);
  if (!entry) return RT_NOT_FOUND;
  entry->version = version;
  entry->table = table;
  entry->notify = notify;
  return RT_OK;
}

ServiceRegistry registry = {Svc_register, Svc_unregister, Svc_lookup,
                            Svc_release,  Svc_query,      Svc_update};

}  // namespace

ServiceRegistry* detail::registryTable() { return &registry; }

}  // namespace kvl
