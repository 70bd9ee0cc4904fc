// The process's handle table and the per-thread last error.
#include <ce/host/object.h>

#include <mutex>
#include <unordered_map>

namespace ce {
namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

// Handle values are multiples of 4 starting high above small integers, so a
// zero, a -1 or a small number passed by mistake never names an object.
constexpr uintptr_t kFirstHandle = 0x10000;
constexpr uintptr_t kHandleStep = 4;
constexpr size_t kMaxHandles = 1 << 20;

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  uintptr_t next = kFirstHandle;
};

HandleTable& table() {
  static HandleTable* instance = new HandleTable;  // lives until exit, on purpose
  return *instance;
}

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

HANDLE registerHandle(std::shared_ptr<Object> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& t = table();
  std::lock_guard guard(t.lock);
  if (t.objects.size() >= kMaxHandles) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  uintptr_t value;
  do {
    value = t.next;
    t.next += kHandleStep;
    if (t.next < kFirstHandle || t.next > UINTPTR_MAX / 2) t.next = kFirstHandle;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> lookupHandle(HANDLE handle) {
  HandleTable& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<Object> lookupHandle(HANDLE handle, ObjectKind kind) {
  auto object = lookupHandle(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

BOOL CloseHandle(HANDLE handle) {
  // The pseudo handles of the current thread (-2) and process (-3) need no
  // closing; closing them succeeds and does nothing, as on the device.
  auto value = reinterpret_cast<intptr_t>(handle);
  if (value == -2 || value == -3) return TRUE;
  std::shared_ptr<Object> object;
  {
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  // Outside the table's lock: closing may talk to the device kernel.
  object->onHandleClosed();
  return TRUE;
}

}  // namespace ce
