// One HTTP request on a handle's worker: the URL split, connection, request
// and send with the platform's dialogs and a bounded set of resends, the
// whole body and a few headers read into an HttpResult, and its delivery on
// the handle's callback thread. Also the HEAD probe and URL canonicalisation.
#include "agent/runtime/http_internal.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/probes.h"

#include <ce/user.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kvl {
namespace {

std::atomic<size_t> maxBodySize{kDefaultMaxBodySize};
std::atomic<uint32_t> exchangeDeadlineMs{kHttpExchangeDeadlineMs};

constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";
constexpr char kErrorIdHeader[] = "DVErrorId";
constexpr uint32_t kErrorIdBuffer = 128;
// A response header's value is never taken beyond this, whatever the server
// claims it needs.
constexpr ce::DWORD kMaxHeaderValue = 64 * 1024;
// A body of unknown length starts in a buffer of this size, which doubles
// whenever it is full (up to the body limit): the bytes moved while it grows
// stay below twice the body, where a fixed step would move them again for
// every step.
constexpr size_t kReadFirstBuffer = 8192;
// HTTP statuses the request reacts to.
constexpr ce::DWORD kStatusOk = 200;
constexpr ce::DWORD kStatusUnauthorized = 401;
constexpr ce::DWORD kStatusProxyAuthenticationRequired = 407;

// Schemes by their marker at the start of the URL, without regard to case.
struct SchemeRow {
  const char* marker;
  int scheme;
  uint16_t defaultPort;
};
constexpr SchemeRow kSchemes[] = {
    {"http://", HTTP_SCHEME_HTTP, ce::INTERNET_DEFAULT_HTTP_PORT},
    {"https://", HTTP_SCHEME_HTTPS, ce::INTERNET_DEFAULT_HTTPS_PORT},
};

bool startsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

MemoryService* memory() { return detail::memoryTable(); }

void freeBlock(PoolId pool, void* block) {
  if (block != nullptr) memory()->Mem_free(pool, block);
}

struct Delivery {
  HttpHandle* handle;
  HttpCallback callback;
  void* context;
  HttpResult* result;
};

// On the callback thread. The handle may have been destroyed while the
// worker waited for this thread: its memory lives on (the worker frees it
// after this returns), but no callback follows a destroy.
void runCallback(void* arg, void*) {
  auto* delivery = static_cast<Delivery*>(arg);
  if (delivery->handle->destroyed.load() != 0) return;
  delivery->callback(delivery->context, delivery->result);
}

// Queries a text header by name into a growing pool block: the value, or
// null. The buffer starts at `initial` bytes and grows once to the size the
// platform asks for.
char* queryHeader(HttpHandle* handle, void* request, const char* name, uint32_t initial) {
  const http::Procedures& p = http::procedures();
  size_t nameSize = std::strlen(name) + 1;
  ce::DWORD capacity = std::max<ce::DWORD>(initial, static_cast<ce::DWORD>(nameSize));
  void* block = nullptr;
  if (memory()->Mem_alloc(handle->pool, capacity, &block) != RT_OK) return nullptr;
  std::memcpy(block, name, nameSize);
  ce::DWORD length = capacity;
  if (p.HttpQueryInfoA(request, ce::HTTP_QUERY_CUSTOM, block, &length, nullptr))
    return static_cast<char*>(block);
  if (ce::GetLastError() == ce::ERROR_INSUFFICIENT_BUFFER && length > capacity &&
      length <= kMaxHeaderValue && memory()->Mem_realloc(handle->pool, length, &block) == RT_OK) {
    capacity = length;
    std::memcpy(block, name, nameSize);
    if (p.HttpQueryInfoA(request, ce::HTTP_QUERY_CUSTOM, block, &length, nullptr))
      return static_cast<char*>(block);
  }
  freeBlock(handle->pool, block);
  return nullptr;
}

// Ends an exchange that outlives its deadline, wherever it waits: at the
// deadline a thread of its own closes the exchange's open connection, which
// makes the call waiting on it fail. The worker closes a connection itself
// only while the deadline has not taken it.
class ExchangeDeadline {
 public:
  explicit ExchangeDeadline(uint32_t milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    try {
      thread_ = std::thread([this, until] { watch(until); });
    } catch (const std::system_error&) {
      // No thread to spare: the exchange keeps the per-read time-out alone.
    }
  }
  ~ExchangeDeadline() {
    {
      std::lock_guard guard(lock_);
      finished_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  // The connection now open; false once the deadline has passed (the caller
  // closes it then).
  bool track(ce::HINTERNET connection) {
    std::lock_guard guard(lock_);
    if (expired_) return false;
    connection_ = connection;
    return true;
  }
  // Before the worker closes the connection: false when the deadline has
  // closed it already.
  bool untrack(ce::HINTERNET connection) {
    std::lock_guard guard(lock_);
    if (connection_ != connection) return false;
    connection_ = nullptr;
    return true;
  }

 private:
  void watch(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(lock_);
    if (changed_.wait_until(lock, until, [this] { return finished_; })) return;
    expired_ = true;
    if (connection_ != nullptr) http::procedures().InternetCloseHandle(connection_);
    connection_ = nullptr;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool expired_ = false;
  ce::HINTERNET connection_ = nullptr;
  std::thread thread_;
};

bool queryNumber(void* request, ce::DWORD level, ce::DWORD& value) {
  ce::DWORD length = sizeof value;
  return http::procedures().HttpQueryInfoA(request, level | ce::HTTP_QUERY_FLAG_NUMBER, &value,
                                           &length, nullptr) != ce::FALSE;
}

}  // namespace

void HttpSetMaxBodySize(size_t bytes) { maxBodySize = bytes; }
void HttpSetExchangeDeadline(uint32_t milliseconds) { exchangeDeadlineMs = milliseconds; }

int SplitHttpUrl(const char* url, char* host, uint32_t* hostSize, char* path, uint32_t* pathSize,
                 uint16_t* port, int* scheme) {
  if (url == nullptr || host == nullptr || hostSize == nullptr || path == nullptr ||
      pathSize == nullptr || port == nullptr || scheme == nullptr) {
    return HTTP_NOT_A_URL;
  }
  // A control character would end the request line and start a header.
  for (const char* c = url; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return HTTP_NOT_A_URL;
  }
  // The scheme is read at the start only: a "http://" further on (in the
  // query) never names the host.
  const char* start = nullptr;
  uint16_t defaultPort = ce::INTERNET_DEFAULT_HTTP_PORT;
  for (const SchemeRow& row : kSchemes) {
    if (startsWithNoCase(url, row.marker)) {
      *scheme = row.scheme;
      start = url + std::strlen(row.marker);
      defaultPort = row.defaultPort;
    }
  }
  if (start == nullptr) {
    // Another scheme name followed by "://".
    const char* name = url;
    while (std::isalnum(static_cast<unsigned char>(*name)) || *name == '+' || *name == '-' ||
           *name == '.')
      ++name;
    if (name == url || std::strncmp(name, "://", 3) != 0) return HTTP_NOT_A_URL;
    *scheme = HTTP_SCHEME_OTHER;
    start = name + 3;
  }
  const char* pathStart = std::strchr(start, '/');
  const char* hostEnd = pathStart != nullptr ? pathStart : start + std::strlen(start);
  const char* colon =
      static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(hostEnd - start)));
  uint32_t portValue = defaultPort;
  if (colon != nullptr) {
    const char* digits = colon + 1;
    if (digits == hostEnd || hostEnd - digits > 5) return HTTP_NOT_A_URL;
    portValue = 0;
    for (const char* d = digits; d < hostEnd; ++d) {
      if (!std::isdigit(static_cast<unsigned char>(*d))) return HTTP_NOT_A_URL;
      portValue = portValue * 10 + static_cast<uint32_t>(*d - '0');
    }
    if (portValue == 0 || portValue > 65535) return HTTP_NOT_A_URL;
    hostEnd = colon;
  }
  size_t hostLength = static_cast<size_t>(hostEnd - start);
  size_t hostNeeded = hostLength + (colon != nullptr ? 2 : 1);
  size_t pathLength = pathStart != nullptr ? std::strlen(pathStart) : 0;
  size_t pathNeeded = pathLength + 1;
  if (hostNeeded > *hostSize || pathNeeded > *pathSize) {
    if (hostNeeded > *hostSize) *hostSize = static_cast<uint32_t>(hostNeeded);
    if (pathNeeded > *pathSize) *pathSize = static_cast<uint32_t>(pathNeeded);
    return HTTP_TOO_SMALL;
  }
  std::memcpy(host, start, hostLength);
  host[hostLength] = '\0';
  if (pathLength != 0) std::memcpy(path, pathStart, pathLength);
  path[pathLength] = '\0';
  *port = static_cast<uint16_t>(portValue);
  return HTTP_OK;
}

int ReadHttpResponse(HttpHandle* handle, void* request, HttpResult* result) {
  const http::Procedures& p = http::procedures();
  ce::DWORD status = 0;
  queryNumber(request, ce::HTTP_QUERY_STATUS_CODE, status);
  result->status = status;
  ce::DWORD contentLength = 0;
  const bool known = queryNumber(request, ce::HTTP_QUERY_CONTENT_LENGTH, contentLength);
  const size_t limit = maxBodySize.load();

  int outcome = HTTP_OK;
  void* block = nullptr;
  size_t got = 0;
  if (p.InternetReadFile == nullptr || (known && contentLength > limit)) {
    outcome = HTTP_FAILED;
  } else {
    size_t capacity =
        known ? static_cast<size_t>(contentLength) + 1 : std::min(kReadFirstBuffer, limit + 1);
    if (memory()->Mem_alloc(handle->pool, capacity, &block) != RT_OK) {
      outcome = HTTP_NO_MEMORY;
      block = nullptr;
    }
    while (outcome == HTTP_OK && !(known && got == contentLength)) {
      if (got + 1 == capacity) {
        if (got >= limit) {
          outcome = HTTP_FAILED;  // larger than the service accepts
          break;
        }
        size_t grown = std::min(capacity * 2, limit + 1);
        if (memory()->Mem_realloc(handle->pool, grown, &block) != RT_OK) {
          outcome = HTTP_NO_MEMORY;
          break;
        }
        capacity = grown;
      }
      size_t room = std::min<size_t>(capacity - 1 - got, 0x7FFFFFFF);
      ce::DWORD read = 0;
      if (!p.InternetReadFile(request, static_cast<char*>(block) + got,
                              static_cast<ce::DWORD>(room), &read)) {
        outcome = HTTP_FAILED;  // a failed read is never taken for the end of the body
        break;
      }
      if (read == 0) {
        if (known && got < contentLength) outcome = HTTP_FAILED;  // shorter than announced
        break;
      }
      got += read;
    }
    if (outcome == HTTP_OK && got == 0) outcome = HTTP_FAILED;  // no body
  }

  if (outcome == HTTP_OK) {
    static_cast<char*>(block)[got] = '\0';
    result->body = static_cast<uint8_t*>(block);
    result->size = static_cast<uint32_t>(got + 1);
    result->handle = handle;
    result->request = request;
    if (result->headerName[0] != '\0') {
      // The library answers ERROR_INSUFFICIENT_BUFFER for a value that does
      // not fit; the service
      // takes the whole value and keeps its first 11 characters.
      std::memset(result->headerValue, 0, sizeof result->headerValue);
      if (char* value =
              queryHeader(handle, request, result->headerName, sizeof result->headerValue)) {
        std::strncpy(result->headerValue, value, sizeof result->headerValue - 1);
        freeBlock(handle->pool, value);
      }
    }
    return HTTP_OK;
  }

  freeBlock(handle->pool, block);
  // Looked for after either failure: when the body found no memory, the
  // small block of the error id may still be had.
  result->errorId = queryHeader(handle, request, kErrorIdHeader, kErrorIdBuffer);
  result->request = nullptr;
  result->body = nullptr;
  result->size = 0;
  result->handle = handle;
  result->status = static_cast<uint32_t>(outcome);
  return outcome;
}

namespace http {

void deliver(HttpHandle* handle, HttpCallback callback, void* context, HttpResult* result) {
  if (handle->destroyed.load() != 0) return;
  Delivery delivery{handle, callback, context, result};
  ThreadsTable()->Thrd_call(handle->callbackThread, runCallback, &delivery, nullptr);
}

void runRequest(void* context, Payload* payload) {
  auto* handle = static_cast<HttpHandle*>(context);
  HttpRequest* request = payload->request;
  // The connection manager is asked here, on the worker, and not by the
  // requester's Http_get or Http_post: its connect may take up to a minute,
  // and the requester is often the controller's thread. Only the worker
  // touches the connection; it is released with the handle.
  if (!handle->connectionAsked) {
    handle->connection = ConnMgrConnect(request->url, 1);
    handle->connectionAsked = true;
  }
  // Destroyed during the connect: dropped as a pending request is.
  if (handle->destroyed.load() != 0) return;
  if (Http_DoCommand(payload->kind, handle, request->url, request->body, request->context,
                     request->callback, request->headerName) == HTTP_OK) {
    return;
  }
  HttpResult result{};
  result.handle = handle;
  result.status = HTTP_FAILED;
  deliver(handle, request->callback, request->context, &result);
}

}  // namespace http

int Http_DoCommand(int kind, HttpHandle* handle, const char* url, const char* body, void* context,
                   HttpCallback callback, const char* headerName) {
  const http::Procedures& p = http::procedures();
  if (p.InternetCloseHandle == nullptr || p.InternetConnectA == nullptr ||
      p.HttpOpenRequestA == nullptr || p.HttpSendRequestA == nullptr ||
      p.InternetErrorDlg == nullptr || p.HttpQueryInfoA == nullptr) {
    return HTTP_FAILED;
  }
  char host[100];
  char path[100];
  uint32_t hostSize = sizeof host;
  uint32_t pathSize = sizeof path;
  uint16_t port = 0;
  int scheme = 0;
  if (SplitHttpUrl(url, host, &hostSize, path, &pathSize, &port, &scheme) != HTTP_OK)
    return HTTP_FAILED;
  ce::DWORD flags =
      ce::INTERNET_FLAG_RELOAD | ce::INTERNET_FLAG_KEEP_CONNECTION | ce::INTERNET_FLAG_NO_UI;
  if (scheme == HTTP_SCHEME_HTTPS) flags |= ce::INTERNET_FLAG_SECURE;
  if (port == 0)
    port = scheme == HTTP_SCHEME_HTTPS ? ce::INTERNET_DEFAULT_HTTPS_PORT
                                       : ce::INTERNET_DEFAULT_HTTP_PORT;
  const char* verb = kind == HTTP_GET ? "GET" : "POST";
  const char* sendBody = kind == HTTP_GET ? nullptr : body;
  const ce::DWORD bodyLength =
      sendBody != nullptr ? static_cast<ce::DWORD>(std::strlen(sendBody)) : 0;

  ce::HINTERNET connection = nullptr;
  ce::HINTERNET request = nullptr;
  std::optional<ExchangeDeadline> deadline;
  deadline.emplace(exchangeDeadlineMs.load());
  auto closeBoth = [&] {
    if (request != nullptr) p.InternetCloseHandle(request);
    if (connection != nullptr && deadline->untrack(connection)) p.InternetCloseHandle(connection);
    request = nullptr;
    connection = nullptr;
  };
  auto open = [&] {
    connection = p.InternetConnectA(handle->session, host, port, nullptr, nullptr,
                                    ce::INTERNET_SERVICE_HTTP, 0, 0);
    if (connection == nullptr) {
      http::trace("Http_DoCommand: InternetConnect Failed. Error=%ld",
                  static_cast<long>(ce::GetLastError()));
      return false;
    }
    if (!deadline->track(connection)) {
      p.InternetCloseHandle(connection);
      connection = nullptr;
      return false;
    }
    request = p.HttpOpenRequestA(connection, verb, path, "HTTP/1.0", nullptr, nullptr, flags, 0);
    if (request == nullptr) {
      http::trace("Http_DoCommand: HttpOpenRequest Failed. Error=%ld",
                  static_cast<long>(ce::GetLastError()));
      closeBoth();
      return false;
    }
    return true;
  };
  if (!open()) return HTTP_FAILED;

  HttpResult result{};
  int sends = 0;
  bool restarted = false;
  while (true) {
    // Send, resending as the platform's answers allow; every resend counts
    // against one bound, so no answer keeps a request going for ever.
    bool sent = false;
    while (!sent) {
      ++sends;
      sent = p.HttpSendRequestA(request, kFormHeader, sizeof kFormHeader - 1,
                                const_cast<char*>(sendBody), bodyLength) != ce::FALSE;
      if (sent) break;
      ce::DWORD error = ce::GetLastError();
      http::trace("Http_DoCommand: HttpSendRequest Failed. Error=%ld", static_cast<long>(error));
      bool retry = false;
      if (sends < kMaxSendAttempts) {
        switch (error) {
          case ce::ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
          case ce::ERROR_INTERNET_SEC_CERT_CN_INVALID:
          case ce::ERROR_INTERNET_INVALID_CA:
          case ce::ERROR_INTERNET_SEC_CERT_DATE_INVALID:
            retry = p.InternetErrorDlg(ce::GetDesktopWindow(), request, error,
                                       ce::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                           ce::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                       nullptr) == ce::ERROR_SUCCESS;
            break;
          case ce::ERROR_INTERNET_OPERATION_CANCELLED:
            closeBoth();
            retry = open();
            break;
          case ce::ERROR_HTTP_INVALID_SERVER_RESPONSE:
            if (!restarted) {
              restarted = true;
              closeBoth();
              retry = open();
            }
            break;
          default:
            break;
        }
      }
      if (!retry) {
        closeBoth();
        return HTTP_FAILED;
      }
    }

    result = HttpResult{};
    if (headerName != nullptr && std::strlen(headerName) < sizeof result.headerName) {
      std::strcpy(result.headerName, headerName);
    }
    ReadHttpResponse(handle, request, &result);
    ce::DWORD status = 0;
    queryNumber(request, ce::HTTP_QUERY_STATUS_CODE, status);
    if ((status == kStatusUnauthorized || status == kStatusProxyAuthenticationRequired) &&
        sends < kMaxSendAttempts) {
      ce::DWORD answer = p.InternetErrorDlg(ce::GetDesktopWindow(), request, ce::GetLastError(),
                                            ce::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                                ce::FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                                ce::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                            nullptr);
      if (answer == ce::ERROR_INTERNET_FORCE_RETRY) {
        freeBlock(handle->pool, result.body);
        freeBlock(handle->pool, result.errorId);
        continue;
      }
    }
    if (status != kStatusOk)
      http::trace("Http_DoCommand: %s request: HTTP status code = %ld", verb,
                  static_cast<long>(status));
    break;
  }
  closeBoth();
  deadline.reset();  // the callback's time is not the exchange's
  http::deliver(handle, callback, context, &result);
  freeBlock(handle->pool, result.body);
  freeBlock(handle->pool, result.errorId);
  return HTTP_OK;
}

namespace http {

int headRequest(const char* url) {
  const Procedures& p = procedures();
  if (p.InternetOpenA == nullptr || p.InternetConnectA == nullptr ||
      p.HttpOpenRequestA == nullptr || p.HttpSendRequestA == nullptr ||
      p.InternetCloseHandle == nullptr) {
    return HTTP_FAILED;
  }
  char host[1024];
  char path[1024];
  uint32_t hostSize = sizeof host;
  uint32_t pathSize = sizeof path;
  uint16_t port = 0;
  int scheme = 0;
  if (SplitHttpUrl(url, host, &hostSize, path, &pathSize, &port, &scheme) != HTTP_OK)
    return HTTP_FAILED;
  ce::HINTERNET session =
      p.InternetOpenA("", ce::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) return HTTP_FAILED;
  int outcome = HTTP_FAILED;
  if (ce::HINTERNET connection =
          p.InternetConnectA(session, host, port, "", "", ce::INTERNET_SERVICE_HTTP, 0, 0)) {
    ce::DWORD flags = ce::INTERNET_FLAG_KEEP_CONNECTION | ce::INTERNET_FLAG_NO_AUTO_REDIRECT |
                      (scheme == HTTP_SCHEME_HTTPS ? ce::INTERNET_FLAG_SECURE : 0);
    if (ce::HINTERNET request =
            p.HttpOpenRequestA(connection, "HEAD", nullptr, nullptr, nullptr, nullptr, flags, 0)) {
      if (p.HttpSendRequestA(request, nullptr, 0, nullptr, 0)) outcome = HTTP_OK;
      p.InternetCloseHandle(request);
    }
    p.InternetCloseHandle(connection);
  }
  p.InternetCloseHandle(session);
  return outcome;
}

int canonicalizeUrl(char* url, uint32_t* length) {
  const Procedures& p = procedures();
  if (url == nullptr || length == nullptr || p.InternetCanonicalizeUrlA == nullptr)
    return HTTP_FAILED;
  ce::DWORD size = *length;
  if (!p.InternetCanonicalizeUrlA(url, url, &size, ce::ICU_NO_ENCODE)) return HTTP_FAILED;
  *length = size;
  return HTTP_OK;
}

}  // namespace http
}  // namespace kvl
