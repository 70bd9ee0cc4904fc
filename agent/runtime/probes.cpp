// Platform probes, the registry flush and the connection-manager binding.
#include "agent/runtime/probes.h"

#include "agent/runtime/ansi_text.h"

#include <ce/connmgr.h>
#include <ce/module.h>
#include <ce/sysinfo.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace kvl {
namespace {

// Answers questions about the platform from the registry and from procedures found at run time,
// and keeps the answers for later calls. The mode and keyboard probes store their results in
// atomics, where a negative value means not yet computed; library handles and procedure pointers
// sit in one ConnectionManager behind its lock. IsWbtMode steers the rest: it picks the registry
// paths of other probes and decides whether FlushRegKey does anything. A handle from
// ConnMgrConnect goes back through ConnMgrRelease, and resetPlatformProbes returns everything to
// the uncomputed state.
constexpr const char16_t* kWbtKey = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr const char16_t* kDesktopKey = u"Software\\Korvel\\Program Quadrel Agent\\Desktop";
constexpr const char16_t* kWbtSeamlessKey =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global\\Drovan3.0";
constexpr const char16_t* kSeamlessKey =
    u"SOFTWARE\\Korvel\\VEXShell\\UISettings\\Global\\Drovan3.0";
constexpr const char16_t* kShellSettingsKey = u"Software\\Korvel\\VEXShell\\UISettings";
constexpr const char16_t* kCoreLibrary = u"\\Windows\\coredll.dll";
constexpr const char16_t* kCellCoreLibrary = u"\\windows\\cellcore.dll";

// -1 until computed.
std::atomic<int> wbtMode{-1};
std::atomic<int> desktopMode{-1};
std::atomic<int> seamless{-1};
std::atomic<int64_t> keyboard{-1};  // language id << 32 | layout id

bool keyOpens(ce::HKEY root, const char16_t* path) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(root, path, 0, 0, &key) != ce::ERROR_SUCCESS) return false;
  ce::RegCloseKey(key);
  return true;
}

// The compute function must not return a negative value, or the slot would look empty and be
// computed again on the next call. Two threads may both compute at first use; each then stores its
// own finished result.
int cached(std::atomic<int>& slot, int (*compute)()) {
  int value = slot.load();
  if (value < 0) {
    value = compute();
    slot.store(value);
  }
  return value;
}

constexpr KeyboardRecord kKeyboardRecords[] = {
    {0x0409, 0x00000409},
    {0x0411, 0xE0010411},
    {0x0412, 0xE0010412},
};

struct LanguageMapping {
  uint16_t from, to;
};

constexpr LanguageMapping kLanguageMap[] = {
    {0x002D, 0x0409}, {0x042D, 0x0409}, {0x0003, 0x0409}, {0x0403, 0x0409}, {0x0C09, 0x0409},
    {0x2809, 0x0409}, {0x2409, 0x0409}, {0x2009, 0x0409}, {0x1409, 0x0409}, {0x1C09, 0x0409},
    {0x2C09, 0x0409}, {0x1809, 0x0809}, {0x140C, 0x040C}, {0x0C07, 0x0407}, {0x1407, 0x0407},
    {0x1007, 0x0407}, {0x0810, 0x0410}, {0x0814, 0x0414}, {0x2C0A, 0x040A}, {0x400A, 0x040A},
    {0x340A, 0x040A}, {0x240A, 0x040A}, {0x140A, 0x040A}, {0x1C0A, 0x040A}, {0x300A, 0x040A},
    {0x440A, 0x040A}, {0x100A, 0x040A}, {0x480A, 0x040A}, {0x080A, 0x040A}, {0x0C0A, 0x040A},
    {0x4C0A, 0x040A}, {0x180A, 0x040A}, {0x3C0A, 0x040A}, {0x280A, 0x040A}, {0x500A, 0x040A},
    {0x380A, 0x040A}, {0x200A, 0x040A}, {0x081D, 0x041D},
};

// Ids without a row come back unchanged, so 0x0C0A becomes 0x040A while 0x0407 stays as it is.
uint16_t mapUserLanguage(uint16_t language) {
  for (const LanguageMapping& m : kLanguageMap)
    if (m.from == language) return m.to;
  return language;
}

using GetLayoutProc = ce::HKL (*)(ce::DWORD);
using GetLayoutNameProc = ce::BOOL (*)(ce::LPWSTR);

// Asks for the layout value first and, if that is missing or zero, parses the layout name as
// hexadecimal. Returns 0 when neither way gives a layout, which sends computeKeyboard to the
// user's language instead.
uint32_t platformLayout() {
  ce::HMODULE core = ce::LoadLibraryW(kCoreLibrary);
  if (core == nullptr) return 0;
  uint32_t layout = 0;
  if (auto get = reinterpret_cast<GetLayoutProc>(ce::GetProcAddressA(core, "GetKeyboardLayout")))
    layout = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get(0)));
  if (layout == 0) {
    auto name =
        reinterpret_cast<GetLayoutNameProc>(ce::GetProcAddressA(core, "GetKeyboardLayoutName"));
    if (name == nullptr)
      name =
          reinterpret_cast<GetLayoutNameProc>(ce::GetProcAddressA(core, "GetKeyboardLayoutNameW"));
    char16_t text[ce::KL_NAMELENGTH + 1] = {};
    if (name != nullptr && name(text)) {
      // Each digit shifts the earlier ones up by four bits, so "00000411" gives 0x411. A character
      // that is not a hexadecimal digit ends the number and keeps what was read so far.
      for (int i = 0; i < ce::KL_NAMELENGTH && text[i] != 0; ++i) {
        const char16_t c = text[i];
        int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
        if (digit < 0) break;
        layout = layout << 4 | static_cast<uint32_t>(digit);
      }
    }
  }
  ce::FreeLibrary(core);
  return layout;
}

// The low 16 bits of the layout are the language, and a reported layout overrides the one in the
// table. Layout 0xE0010412 gives language 0x0412 and keeps that layout. With no layout and user
// language 0x0C09, the map gives 0x0409 and the table row supplies 0x00000409. A language without
// a row uses its own id as the layout.
KeyboardRecord computeKeyboard() {
  const uint32_t layout = platformLayout();
  uint16_t language = static_cast<uint16_t>(layout & 0xFFFF);
  if (language == 0) language = mapUserLanguage(ce::GetUserDefaultLangID());
  KeyboardRecord record{language, language};  // the spare record
  for (const KeyboardRecord& row : kKeyboardRecords)
    if (row.languageId == language) record = row;
  if (layout != 0) record.layoutId = layout;
  return record;
}

// The libraries and procedures the probes resolve at run time, once.
using MapUrlProc = ce::HRESULT (*)(ce::LPCWSTR, ce::GUID*, ce::DWORD*);
using EstablishProc = ce::HRESULT (*)(ce::CONNMGR_CONNECTIONINFO*, ce::HANDLE*, ce::DWORD,
                                      ce::DWORD*);
using ReleaseProc = ce::HRESULT (*)(ce::HANDLE, ce::LONG);

// Holds two independent sets, the connection procedures and the flush procedure, each with its own
// flag for having been tried.
struct ConnectionManager {
  std::mutex lock;
  bool loaded = false;
  ce::HMODULE library = nullptr;
  MapUrlProc map = nullptr;
  EstablishProc establish = nullptr;
  ReleaseProc release = nullptr;
  // "RegFlushKey" of the core library, also resolved once.
  bool coreLoaded = false;
  ce::HMODULE core = nullptr;
  ce::LONG (*flush)(ce::HKEY) = nullptr;
};

ConnectionManager& connectionManager() {
  // Never deleted, so no destructor runs at process exit while another thread may still use the
  // lock or the pointers.
  static ConnectionManager* manager = new ConnectionManager;  // kept for the process
  return *manager;
}

bool loadConnectionManager(ConnectionManager& m) {
  std::lock_guard guard(m.lock);
  if (!m.loaded) {
    // Set before the load, so a missing library is not looked for again until resetPlatformProbes
    // clears the flag.
    m.loaded = true;
    m.library = ce::LoadLibraryW(kCellCoreLibrary);
    if (m.library != nullptr) {
      m.map = reinterpret_cast<MapUrlProc>(ce::GetProcAddressA(m.library, "ConnMgrMapURL"));
      m.establish = reinterpret_cast<EstablishProc>(
          ce::GetProcAddressA(m.library, "ConnMgrEstablishConnectionSync"));
      m.release =
          reinterpret_cast<ReleaseProc>(ce::GetProcAddressA(m.library, "ConnMgrReleaseConnection"));
    }
  }
  // All three procedures are needed; a library that lacks one counts as unavailable.
  return m.map && m.establish && m.release;
}

bool connectionManagerEnabled() {
  ce::HKEY key = nullptr;
  const char16_t* path = IsWbtMode() ? kWbtKey : kShellSettingsKey;
  if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, path, 0, ce::KEY_ALL_ACCESS, &key) !=
      ce::ERROR_SUCCESS)
    return false;
  // Room for three characters and a terminator. Longer data makes the query fail, which counts as
  // not enabled.
  char16_t value[4] = u"Off";
  ce::DWORD size = sizeof value;
  // Read by its bytes, whatever registry type it carries.
  const ce::LONG status = ce::RegQueryValueExW(key, u"EnableConnMgr", nullptr, nullptr,
                                               reinterpret_cast<ce::BYTE*>(value), &size);
  ce::RegCloseKey(key);
  if (status != ce::ERROR_SUCCESS) return false;
  // Registry text may come without a terminator. "On" stored as four bytes puts the zero at index
  // 2; with its terminator it is six bytes and the zero goes to index 3. The cap at 3 keeps a full
  // eight-byte read inside the array.
  value[size / sizeof(char16_t) < 4 ? size / sizeof(char16_t) : 3] =
      0;  // as many units as were read
  return std::u16string_view(value) == u"On";
}

}  // namespace

int IsWbtMode() {
  return cached(wbtMode, [] { return keyOpens(ce::HKEY_LOCAL_MACHINE, kWbtKey) ? 1 : 0; });
}

int IsDesktopMode() {
  return cached(desktopMode, [] { return keyOpens(ce::HKEY_LOCAL_MACHINE, kDesktopKey) ? 1 : 0; });
}

int IsSeamlessAvailable() {
  return cached(seamless, [] {
    ce::HKEY key = nullptr;
    // Both the root and the path depend on the mode, so they must be switched together.
    const ce::HKEY root = IsWbtMode() ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER;
    if (ce::RegOpenKeyExW(root, IsWbtMode() ? kWbtSeamlessKey : kSeamlessKey, 0, 0, &key) !=
        ce::ERROR_SUCCESS)
      return 0;
    // Read by its bytes, whatever registry type it carries.
    ce::DWORD value = 0, size = sizeof value;
    // Data longer than four bytes fails the query and gives 0; shorter data leaves the remaining
    // bytes of value at zero.
    const ce::LONG status = ce::RegQueryValueExW(key, u"SeamlessAvailable", nullptr, nullptr,
                                                 reinterpret_cast<ce::BYTE*>(&value), &size);
    ce::RegCloseKey(key);
    return status == ce::ERROR_SUCCESS && value != 0 ? 1 : 0;
  });
}

KeyboardRecord DetectKeyboardLayout() {
  int64_t packed = keyboard.load();
  if (packed < 0) {
    const KeyboardRecord record = computeKeyboard();
    // The language takes 16 bits above the 32-bit layout, so a packed record is never negative and
    // cannot be mistaken for the empty mark. Language 0x0411 with layout 0xE0010411 packs to
    // 0x0411E0010411. One atomic value also keeps readers from seeing half a record.
    packed = static_cast<int64_t>(record.languageId) << 32 | record.layoutId;
    keyboard.store(packed);
  }
  return {static_cast<uint16_t>(packed >> 32), static_cast<uint32_t>(packed & 0xFFFFFFFF)};
}

uint32_t GetKeyboardLayoutId() { return DetectKeyboardLayout().layoutId; }

ce::LONG FlushRegKey(ce::HKEY key) {
  // Outside this mode nothing is flushed and the result is 0, the same value returned when
  // RegFlushKey cannot be found.
  if (!IsWbtMode()) return 0;
  ConnectionManager& m = connectionManager();
  ce::LONG (*flush)(ce::HKEY) = nullptr;
  {
    std::lock_guard guard(m.lock);
    if (!m.coreLoaded) {
      m.coreLoaded = true;
      m.core = ce::LoadLibraryW(kCoreLibrary);  // kept loaded
      if (m.core != nullptr)
        m.flush =
            reinterpret_cast<ce::LONG (*)(ce::HKEY)>(ce::GetProcAddressA(m.core, "RegFlushKey"));
    }
    // Copied under the lock and called after its release, so a slow flush does not hold up other
    // users of the manager.
    flush = m.flush;
  }
  return flush ? flush(key) : 0;
}

// Returns null for each failure it handles, without telling them apart. A nonzero check makes the
// registry setting decide first; zero skips it.
ce::HANDLE ConnMgrConnect(const char* url, int check) {
  if (check != 0 && !connectionManagerEnabled()) return nullptr;
  ConnectionManager& m = connectionManager();
  if (!loadConnectionManager(m)) return nullptr;
  std::u16string wide;
  try {
    wide = detail::ansiToWide(url);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ce::CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  info.dwParams = ce::CONNMGR_PARAM_GUIDDESTNET;
  info.dwFlags = 0;
  info.dwPriority = ce::CONNMGR_PRIORITY_USERINTERACTIVE;
  info.bExclusive = 0;
  info.bDisabled = 0;
  ce::DWORD index = 0;
  // Turns the URL into the identifier of its destination network, which the connection request
  // below needs.
  if (m.map(wide.c_str(), &info.guidDestNet, &index) != ce::CONNMGR_S_OK) return nullptr;
  ce::HANDLE connection = nullptr;
  ce::DWORD status = 0;
  // Waits for the connection up to kConnMgrTimeoutMs, so the calling thread can block here.
  if (m.establish(&info, &connection, kConnMgrTimeoutMs, &status) != ce::CONNMGR_S_OK)
    return nullptr;
  return connection;
}

void ConnMgrRelease(ce::HANDLE connection) {
  ConnectionManager& m = connectionManager();
  // Without a loaded release procedure there is nothing to call, so the handle is ignored.
  if (connection == nullptr || m.release == nullptr) return;
  m.release(connection, 1);
}

namespace detail {

// Unloads the libraries and clears their pointers together, so the next use loads them again. Open
// connections must be released first, since ConnMgrRelease does nothing once the pointer is null,
// and no other thread may be inside a library procedure.
void resetPlatformProbes() {
  wbtMode.store(-1);
  desktopMode.store(-1);
  seamless.store(-1);
  keyboard.store(-1);
  ConnectionManager& m = connectionManager();
  std::lock_guard guard(m.lock);
  if (m.library != nullptr) ce::FreeLibrary(m.library);
  if (m.core != nullptr) ce::FreeLibrary(m.core);
  m.loaded = m.coreLoaded = false;
  m.library = m.core = nullptr;
  m.map = nullptr;
  m.establish = nullptr;
  m.release = nullptr;
  m.flush = nullptr;
}

}  // namespace detail
}  // namespace kvl
