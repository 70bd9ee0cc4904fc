// Sessions, connections and request handles, their options and closing; the
// error dialog's policy.
#include "internal.h"

#include <ce/registry.h>
#include <ce/utf16.h>

#include <cstring>
#include <deque>

namespace ce {
namespace inet::detail {

// The object's own value wins, then the nearest ancestor's, then the default. Zero means "not
// set", so a request with 0 under a connection with 0 under a session with 5000 yields 5000, and
// storing 0 on an object makes it inherit again.
DWORD InternetObject::effectiveConnectTimeout() const {
  for (const InternetObject* o = this; o != nullptr; o = o->parent()) {
    if (DWORD t = o->connectTimeout.load()) return t;
  }
  return kDefaultConnectTimeout;
}

DWORD InternetObject::effectiveReceiveTimeout() const {
  for (const InternetObject* o = this; o != nullptr; o = o->parent()) {
    if (DWORD t = o->receiveTimeout.load()) return t;
  }
  return kDefaultReceiveTimeout;
}

// The share handle lets transfers of one session reuse connections, name lookups and TLS sessions.
// A constructor returns no status, so a failed curl_share_init shows only as a null share, which
// InternetOpenA tests before it publishes the session.
Session::Session() : InternetObject(Type::Session, nullptr) {
  // libcurl's global set-up runs once, before any transfer of the process.
  static std::once_flag initialised;
  // Threads that open their first sessions at the same time wait here until the set-up has
  // finished, so none of them reaches curl_share_init too early.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share = curl_share_init();
  // libcurl does no locking of its own for a share, so both callbacks must be in place before
  // transfers on different threads use it.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlockShare);
  // The callbacks are static and find their session through this pointer, so the session has to
  // stay at one address while the share exists.
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Runs before the members are destroyed, so the mutexes still exist if libcurl locks during the
// clean-up. libcurl refuses to free a share that a transfer handle still uses, so those must be
// detached first.
Session::~Session() { curl_share_cleanup(share); }

// Each kind of shared data has its own mutex, indexed by libcurl's enum value, so a name lookup
// does not hold up the connection cache. The access argument is ignored: readers take the lock
// exclusively too.
void Session::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Session*>(self)->shareLocks_[static_cast<size_t>(data)].lock();
}

void Session::unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Session*>(self)->shareLocks_[static_cast<size_t>(data)].unlock();
}

// The bytes are read as unsigned char because a signed char would make UTF-8 bytes negative and
// thus below 0x20. So 0xC3 (195) passes, while tab (9), CR (13) and DEL (127) are found.
bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The returned reference keeps the object alive for the caller even if another thread closes the
// handle meanwhile. The dynamic cast turns away handles of the same general kind that belong to
// something else; the last error is touched only on failure.
std::shared_ptr<InternetObject> lookup(HINTERNET handle) {
  auto object = std::dynamic_pointer_cast<InternetObject>(
      lookupHandle(static_cast<HANDLE>(handle), ObjectKind::Other));
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Sets the last error itself, so the opening functions can return its result directly, null
// included.
HINTERNET registerObject(std::shared_ptr<InternetObject> object) {
  HANDLE handle = registerHandle(std::move(object));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

namespace {

// Constructing a std::string from a null pointer is undefined, so null is mapped to an empty text
// here.
std::string text(LPCSTR value) { return value != nullptr ? std::string(value) : std::string(); }

// The device's own proxy settings, as the control panel stores them.
ProxySettings preconfiguredProxy() {
  // These initial settings are returned unchanged when the key cannot be opened or the proxy is
  // not enabled.
  ProxySettings settings;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, 0,
                    &key) != ERROR_SUCCESS) {
    return settings;
  }
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  DWORD type = 0;
  // The type and the value are looked at only after a successful read; an enable flag stored as
  // anything but a REG_DWORD counts as off.
  if (RegQueryValueExW(key, u"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && enabled != 0) {
    auto readText = [&](const char16_t* name) {
      char16_t buffer[512] = {};
      // One unit of the zeroed buffer is held back: 1024 bytes less 2 leaves 1022 to fill, so a
      // text stored without a terminator still ends in a NUL.
      DWORD bytes = sizeof buffer - sizeof(char16_t);
      if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
              ERROR_SUCCESS ||
          type != REG_SZ) {
        return std::string();
      }
      // The byte count may include the terminator, so the length is cut at the first NUL:
      // "proxy:8080" stored in 22 bytes gives a limit of 11 units and a length of 10.
      return wideToUtf8(std::u16string_view(buffer, wideLength(buffer, bytes / sizeof(char16_t))));
    };
    settings.proxy = readText(u"ProxyServer");
    settings.bypass = readText(u"ProxyOverride");
    // A bypass list without a server does not switch the access type to a named proxy.
    if (!settings.proxy.empty()) settings.accessType = INTERNET_OPEN_TYPE_PROXY;
  }
  RegCloseKey(key);
  return settings;
}

// The dialog's script and what it was asked.
struct DialogPolicy {
  // Guards both the pending answers and the record of calls, so that each dialog call takes its
  // answer and is recorded in one step.
  std::mutex lock;
  std::deque<DWORD> answers;
  std::vector<ErrorDialogCall> calls;
};

DialogPolicy& dialogPolicy() {
  static DialogPolicy policy;
  return policy;
}

// The error to report and how many more sends are to get it; a count of zero means no injection.
struct InjectedErrors {
  std::mutex lock;
  DWORD error = 0;
  int count = 0;
};

InjectedErrors& injectedErrors() {
  static InjectedErrors injected;
  return injected;
}

}  // namespace

// The settings are copied under the lock and the registry is read after its release, so slow
// registry access does not block other users of the session. The registry is read again on each
// call, so a changed device setting takes effect without reopening the session.
ProxySettings effectiveProxy(Session& session) {
  ProxySettings settings;
  {
    std::lock_guard guard(session.lock);
    settings = session.proxy;
  }
  if (settings.accessType == INTERNET_OPEN_TYPE_PRECONFIG) return preconfiguredProxy();
  return settings;
}

// Uses up one injected failure per call: after failSendsForTest(error, 2) the first two calls
// return the error and the third returns 0, meaning that the send may go ahead.
DWORD takeInjectedSendError() {
  InjectedErrors& injected = injectedErrors();
  std::lock_guard guard(injected.lock);
  if (injected.count <= 0) return 0;
  --injected.count;
  return injected.error;
}

}  // namespace inet::detail

using namespace inet::detail;

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD) {
  if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
      dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A named proxy needs a server text; for the other access types the proxy arguments are ignored
  // rather than refused.
  if (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (lpszProxy == nullptr || *lpszProxy == '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  if (session->share == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // No lock is taken for these fields because no other thread can reach the session until
  // registerObject gives it a handle.
  session->agent = text(lpszAgent);
  session->proxy.accessType = dwAccessType;
  if (dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
    session->proxy.proxy = text(lpszProxy);
    session->proxy.bypass = text(lpszProxyBypass);
  }
  return registerObject(std::move(session));
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
  auto object = lookup(hInternet);
  if (object == nullptr) return FALSE;
  // The object is closed while its handle is still valid, and the local reference keeps it alive
  // through both calls. Other threads may hold references from lookup, so dropping the handle
  // alone would not tell them that it is closed.
  object->close();
  return CloseHandle(static_cast<HANDLE>(hInternet));
}

// Timeouts can be set on a handle of any type; the proxy and the user agent belong to sessions
// only. Each value is copied out of the caller's buffer, which can be reused after the call.
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength) {
  auto object = lookup(hInternet);
  if (object == nullptr) return FALSE;
  if (lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT: {
      if (dwBufferLength < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      // Copied bytewise since the caller's buffer need not be aligned for a DWORD.
      DWORD value;
      std::memcpy(&value, lpBuffer, sizeof value);
      (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT ? object->connectTimeout
                                                   : object->receiveTimeout) = value;
      return TRUE;
    }
    case INTERNET_OPTION_PROXY:
    case INTERNET_OPTION_USER_AGENT:
      break;
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
  // Only the proxy and user agent options get this far, and the static cast below relies on this
  // type check.
  if (object->type() != InternetObject::Type::Session) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return FALSE;
  }
  auto& session = static_cast<Session&>(*object);
  if (dwOption == INTERNET_OPTION_USER_AGENT) {
    // The length counts characters; the text need not end within it.
    const char* value = static_cast<const char*>(lpBuffer);
    std::lock_guard guard(session.lock);
    // Stops at a NUL or at the given length, whichever comes first: "abc" with length 2 stores
    // "ab", with length 10 "abc".
    session.agent.assign(value, strnlen(value, dwBufferLength));
    return TRUE;
  }
  if (dwBufferLength < sizeof(INTERNET_PROXY_INFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  INTERNET_PROXY_INFO info;
  std::memcpy(&info, lpBuffer, sizeof info);
  // The new settings are built and checked apart from the session, so a refused call leaves the
  // old proxy in force and readers see either the old set or the new one.
  ProxySettings settings;
  settings.accessType = info.dwAccessType;
  if (info.dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
    settings.proxy = text(info.lpszProxy);
    settings.bypass = text(info.lpszProxyBypass);
    if (settings.proxy.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  } else if (info.dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
             info.dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(session.lock);
  session.proxy = settings;
  return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                          DWORD* lpdwBufferLength) {
  auto object = lookup(hInternet);
  if (object == nullptr) return FALSE;
  if (lpdwBufferLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // On a null or short buffer the needed size is written back, so a caller can ask for the size
  // first and then call again with enough room.
  auto fits = [&](size_t needed) {
    if (lpBuffer != nullptr && *lpdwBufferLength >= needed) return true;
    *lpdwBufferLength = static_cast<DWORD>(needed);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  };
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT: {
      if (!fits(sizeof(DWORD))) return FALSE;
      // Reports the value in effect, which may come from a parent or the default, not just what
      // was set on this handle.
      DWORD value = dwOption == INTERNET_OPTION_CONNECT_TIMEOUT ? object->effectiveConnectTimeout()
                                                                : object->effectiveReceiveTimeout();
      std::memcpy(lpBuffer, &value, sizeof value);
      *lpdwBufferLength = sizeof value;
      return TRUE;
    }
    case INTERNET_OPTION_PROXY:
    case INTERNET_OPTION_USER_AGENT:
      break;
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
  if (object->type() != InternetObject::Type::Session) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return FALSE;
  }
  auto& session = static_cast<Session&>(*object);
  // Held through both the size check and the copy, so the text cannot grow between them.
  std::lock_guard guard(session.lock);
  if (dwOption == INTERNET_OPTION_USER_AGENT) {
    // Room for the terminator is required but not counted in the reported length: agent "abc"
    // needs 4 bytes and reports 3.
    if (!fits(session.agent.size() + 1)) return FALSE;
    std::memcpy(lpBuffer, session.agent.c_str(), session.agent.size() + 1);
    *lpdwBufferLength = static_cast<DWORD>(session.agent.size());
    return TRUE;
  }
  // The texts follow the structure in the caller's buffer.
  const ProxySettings& proxy = session.proxy;
  // Both terminators are counted even for empty texts: a 4-character proxy with no bypass needs
  // the structure plus 5 plus 1 bytes. Unlike the user agent, the reported length includes them.
  size_t needed = sizeof(INTERNET_PROXY_INFO) + proxy.proxy.size() + 1 + proxy.bypass.size() + 1;
  if (!fits(needed)) return FALSE;
  char* texts = static_cast<char*>(lpBuffer) + sizeof(INTERNET_PROXY_INFO);
  std::memcpy(texts, proxy.proxy.c_str(), proxy.proxy.size() + 1);
  char* bypass = texts + proxy.proxy.size() + 1;
  std::memcpy(bypass, proxy.bypass.c_str(), proxy.bypass.size() + 1);
  // The pointers lead into the caller's own buffer, so they hold only while that buffer stays in
  // place. An empty text is reported as a null pointer.
  INTERNET_PROXY_INFO info{proxy.accessType, proxy.proxy.empty() ? nullptr : texts,
                           proxy.bypass.empty() ? nullptr : bypass};
  std::memcpy(lpBuffer, &info, sizeof info);
  *lpdwBufferLength = static_cast<DWORD>(needed);
  return TRUE;
}

HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR, LPCSTR, DWORD dwService, DWORD, DWORD_PTR) {
  auto object = lookup(hInternet);
  if (object == nullptr) return nullptr;
  if (object->type() != InternetObject::Type::Session) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // Only the HTTP service is supported; the credentials, flags and context arguments are accepted
  // and ignored.
  if (lpszServerName == nullptr || *lpszServerName == '\0' || dwService != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return registerObject(
      std::make_shared<Connection>(std::move(object), lpszServerName, nServerPort));
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName,
                           LPCSTR lpszVersion, LPCSTR, LPCSTR*, DWORD dwFlags, DWORD_PTR) {
  auto object = lookup(hConnect);
  if (object == nullptr) return nullptr;
  if (object->type() != InternetObject::Type::Connection) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // Null and empty arguments both select the default, here and for the target and version below.
  std::string verb = lpszVerb != nullptr && *lpszVerb != '\0' ? lpszVerb : "GET";
  std::string target = lpszObjectName != nullptr && *lpszObjectName != '\0' ? lpszObjectName : "/";
  std::string version = lpszVersion != nullptr && *lpszVersion != '\0' ? lpszVersion : "HTTP/1.1";
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A line break in the target would end the request line early, so it is refused before a request
  // exists.
  if (hasControlCharacter(target)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  return registerObject(std::make_shared<Request>(std::move(object), std::move(verb),
                                                  std::move(target), std::move(version), dwFlags));
}

// Shows no dialog: it takes the oldest scripted answer, or ERROR_CANCELLED once the script is used
// up. With one scripted answer, the second call is therefore cancelled.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET, DWORD dwError, DWORD dwFlags, void**) {
  DialogPolicy& policy = dialogPolicy();
  std::lock_guard guard(policy.lock);
  DWORD answer = ERROR_CANCELLED;
  if (!policy.answers.empty()) {
    answer = policy.answers.front();
    policy.answers.pop_front();
  }
  // Recorded for unscripted calls too, together with the answer given.
  policy.calls.push_back({hWnd, dwError, dwFlags, answer});
  return answer;
}

namespace inet {

// Appends to answers not yet used, so a test that needs a fresh script calls
// clearErrorDialogScript first.
void scriptErrorDialog(const std::vector<DWORD>& answers) {
  DialogPolicy& policy = dialogPolicy();
  std::lock_guard guard(policy.lock);
  policy.answers.insert(policy.answers.end(), answers.begin(), answers.end());
}

void clearErrorDialogScript() {
  DialogPolicy& policy = dialogPolicy();
  std::lock_guard guard(policy.lock);
  policy.answers.clear();
  policy.calls.clear();
}

// Returns a copy made under the lock, which later dialog calls do not change.
std::vector<ErrorDialogCall> errorDialogCalls() {
  DialogPolicy& policy = dialogPolicy();
  std::lock_guard guard(policy.lock);
  return policy.calls;
}

// Replaces any earlier injection rather than adding to it; a count of 0 switches it off.
void failSendsForTest(DWORD error, int count) {
  InjectedErrors& injected = injectedErrors();
  std::lock_guard guard(injected.lock);
  injected.error = error;
  injected.count = count;
}

}  // namespace inet
}  // namespace ce
