// Registry change notifications of the Pocket PC shell. The registry is one
// store shared by the device's processes, so a process learns of another's
// writes by looking: one watcher thread per process reads every watched
// value a few times per host tick and posts the window's message when it
// changed.
#include <ce/shell.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ce {
namespace {

// How often the watcher looks, in host time: a change reaches the window
// within about this long whatever the device clock's scale.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A value as last seen: absent, or its type and bytes.
struct Snapshot {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const Snapshot&) const = default;
};

struct Notification {
  HKEY base = nullptr;  // a root constant, or the notification's own handle
  std::u16string subKey;
  std::u16string valueName;
  HWND window = nullptr;
  UINT message = 0;
  DWORD userData = 0;
  Snapshot last;
};

struct Watcher {
  // Held while a poll reads and posts, so a closed notification posts no more.
  std::mutex lock;
  std::condition_variable wake;
  std::map<uintptr_t, std::unique_ptr<Notification>> notifications;
  uintptr_t next = 0x7e0001;
  bool running = false;
};

Watcher& watcher() {
  static Watcher* instance = new Watcher;  // lives until exit, on purpose
  return *instance;
}

Snapshot readValue(const Notification& n) {
  Snapshot snapshot;
  HKEY key = nullptr;
  if (RegOpenKeyExW(n.base, n.subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return snapshot;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, n.valueName.c_str(), nullptr, &snapshot.type, nullptr, &size);
  // A value rewritten larger between the two reads is read again.
  while (rc == ERROR_SUCCESS || rc == static_cast<LONG>(ERROR_MORE_DATA)) {
    snapshot.data.resize(size);
    rc = RegQueryValueExW(key, n.valueName.c_str(), nullptr, &snapshot.type,
                          snapshot.data.empty() ? nullptr : snapshot.data.data(), &size);
    if (rc == ERROR_SUCCESS) {
      snapshot.data.resize(size);
      snapshot.present = true;
      break;
    }
  }
  RegCloseKey(key);
  if (!snapshot.present) snapshot = Snapshot{};
  return snapshot;
}

LPARAM messageValue(const Snapshot& snapshot) {
  if (!snapshot.present || snapshot.type != REG_DWORD || snapshot.data.size() < sizeof(DWORD))
    return 0;
  DWORD value = static_cast<DWORD>(snapshot.data[0]) | (static_cast<DWORD>(snapshot.data[1]) << 8) |
                (static_cast<DWORD>(snapshot.data[2]) << 16) |
                (static_cast<DWORD>(snapshot.data[3]) << 24);
  return static_cast<LPARAM>(value);
}

void watch() {
  Watcher& w = watcher();
  std::unique_lock guard(w.lock);
  while (!w.notifications.empty()) {
    for (auto& [handle, n] : w.notifications) {
      Snapshot now = readValue(*n);
      if (now == n->last) continue;
      n->last = std::move(now);
      PostMessageW(n->window, n->message, n->userData, messageValue(n->last));
    }
    w.wake.wait_for(guard, kPollInterval);
  }
  w.running = false;
}

}  // namespace

HRESULT RegistryNotifyWindow(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, HWND hWnd,
                             UINT msg, DWORD dwUserData, NOTIFICATIONCONDITION* pCondition,
                             HREGNOTIFY* phNotify) {
  if (pCondition) return SHELL_E_NOTIMPL;
  if (!pszValueName || !phNotify || !IsWindow(hWnd)) return SHELL_E_INVALIDARG;
  auto n = std::make_unique<Notification>();
  // The caller may close its key; the notification keeps a reference of its own.
  if (RegOpenKeyExW(hKey, nullptr, 0, KEY_NOTIFY, &n->base) != ERROR_SUCCESS)
    return SHELL_E_INVALIDARG;
  if (pszSubKey) n->subKey = pszSubKey;
  n->valueName = pszValueName;
  n->window = hWnd;
  n->message = msg;
  n->userData = dwUserData;
  n->last = readValue(*n);

  Watcher& w = watcher();
  std::lock_guard guard(w.lock);
  uintptr_t handle = w.next++;
  w.notifications.emplace(handle, std::move(n));
  if (!w.running) {
    w.running = true;
    std::thread(watch).detach();
  }
  *phNotify = reinterpret_cast<HREGNOTIFY>(handle);
  return S_OK;
}

HRESULT RegistryCloseNotification(HREGNOTIFY hNotify) {
  Watcher& w = watcher();
  std::unique_ptr<Notification> closed;
  {
    std::lock_guard guard(w.lock);
    auto it = w.notifications.find(reinterpret_cast<uintptr_t>(hNotify));
    if (it == w.notifications.end()) return SHELL_E_INVALIDARG;
    closed = std::move(it->second);
    w.notifications.erase(it);
    w.wake.notify_all();
  }
  RegCloseKey(closed->base);
  return S_OK;
}

BOOL ShellInitialize() { return TRUE; }

}  // namespace ce
