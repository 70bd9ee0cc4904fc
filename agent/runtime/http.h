// The HTTP client service (KVLHTTP): client handles with their own worker
// thread and request queue, asynchronous GET and form POST requests whose
// completion runs on a dispatcher thread the requester names, a synchronous
// HEAD probe, URL canonicalisation and proxy settings, over the platform's
// internet library ("wininet.dll", resolved at run time).
#pragma once

#include "agent/runtime/services.h"
#include "agent/runtime/threads.h"

#include <ce/base.h>

#include <cstddef>
#include <cstdint>

namespace kvl {

// --- Result codes of the service -------------------------------------------------
constexpr int HTTP_OK = 0;
constexpr int HTTP_NO_MEMORY = 1;    // the handle (or a body) could not be allocated
constexpr int HTTP_FAILED = 2;       // library, worker, queue, session or request failed
constexpr int HTTP_UNSUPPORTED = 3;  // unsupported information type
constexpr int HTTP_NO_REGISTRY = 5;  // Http_register before the runtime's registry exists

// Request kinds of Http_DoCommand.
constexpr int HTTP_GET = 1;
constexpr int HTTP_POST = 2;

// The schemes SplitHttpUrl reports.
constexpr int HTTP_SCHEME_HTTP = 1;
constexpr int HTTP_SCHEME_HTTPS = 2;
constexpr int HTTP_SCHEME_OTHER = 3;  // another "name://"

// SplitHttpUrl's results besides HTTP_OK.
constexpr int HTTP_NOT_A_URL = 1;
constexpr int HTTP_TOO_SMALL = 4;  // host or path do not fit; the sizes needed are stored

// Information types.
constexpr uint32_t HTTP_PROXY_TYPE = 0;
constexpr uint32_t HTTP_USER_AGENT_TYPE = 1;

// The configuration store's proxy record: its first word points to the
// proxy server text (null: the platform's preconfigured settings); the
// service reads nothing else of it. Defined by the configuration store.
struct ProxyRecord;
// The record's size, three words where the first holds a pointer.
constexpr uint32_t kProxyRecordSize = sizeof(void*) + 2 * sizeof(uint32_t);

struct HttpHandle;

// The completion record. It lives on the worker's stack and is valid only
// while the callback runs; body and error id belong to the service and are
// freed after the callback returns (a callback that keeps them copies them).
struct HttpResult {
  HttpHandle* handle;    // the request's handle; the callback may destroy it
  void* request;         // the platform request, already closed
  uint8_t* body;         // the whole body with a NUL appended, or null
  uint32_t size;         // body bytes + 1, or 0
  uint32_t status;       // the HTTP status; HTTP_NO_MEMORY; HTTP_FAILED (failed or no body)
  char* errorId;         // the "DVErrorId" header when status is HTTP_NO_MEMORY or HTTP_FAILED
  char headerName[12];   // the requested response header's name, or empty
  char headerValue[12];  // its value cut to 11 characters, or empty
};

using HttpCallback = void (*)(void* context, HttpResult* result);

// {data, length} of Http_setInformation and Http_getInformation.
struct HttpInformation {
  void* data;
  uint32_t length;
};

struct HttpService {
  // callback thread (kMainThread for the main one), proxy record or null,
  // pool of the results' bodies, &handle.
  int (*Http_create)(DispatchThread* callbackThread, ProxyRecord* proxy, PoolId pool,
                     HttpHandle** handle);
  // Also from inside the handle's own callback. Pending requests are dropped
  // without their callbacks. A null handle is accepted.
  int (*Http_destroy)(HttpHandle* handle);
  int (*Http_setInformation)(HttpHandle* handle, uint32_t type, HttpInformation* information);
  int (*Http_getInformation)(HttpHandle* handle, uint32_t type, HttpInformation* information);
  // Queued: HTTP_OK. Otherwise HTTP_FAILED, and the handle has been destroyed.
  int (*Http_get)(HttpHandle* handle, const char* url, void* context, HttpCallback callback,
                  const char* headerName);
  int (*Http_post)(HttpHandle* handle, const char* url, const char* body, void* context,
                   HttpCallback callback, const char* headerName);
  int (*Http_head)(const char* url);
  int (*Http_canonicalizeUrl)(char* url, uint32_t* length);
};

// Loads the internet library once, resolves its procedures and registers the
// table as "KVLHTTP": HTTP_OK; HTTP_FAILED when the library cannot be loaded;
// HTTP_NO_REGISTRY without a service registry; otherwise the registration's
// result.
int Http_register();
// The service's table (also without registration).
HttpService* HttpTable();

// Runs one request (HTTP_GET or HTTP_POST) on the calling thread and delivers
// its result through the handle's callback thread: HTTP_OK once delivered,
// HTTP_FAILED when it failed before a result could be delivered.
int Http_DoCommand(int kind, HttpHandle* handle, const char* url, const char* body, void* context,
                   HttpCallback callback, const char* headerName);
// Reads the response of a sent request into the result: HTTP_OK,
// HTTP_NO_MEMORY or HTTP_FAILED (no body, a failed or short read, or a body
// over the limit).
int ReadHttpResponse(HttpHandle* handle, void* request, HttpResult* result);

// Splits an http or https URL: the scheme only at its start, in any case
// (HTTP_SCHEME_HTTP, HTTP_SCHEME_HTTPS, HTTP_SCHEME_OTHER for another
// "name://"), the host, the port (the default when absent) and the path with
// its query. HTTP_OK; HTTP_NOT_A_URL when it is not a URL or holds a control
// character; HTTP_TOO_SMALL when host or path do not fit (the size needed is
// stored).
int SplitHttpUrl(const char* url, char* host, uint32_t* hostSize, char* path, uint32_t* pathSize,
                 uint16_t* port, int* scheme);

// The largest response body the service accepts (a larger one is a failed
// request, status HTTP_FAILED). Large by default.
constexpr size_t kDefaultMaxBodySize = 64u << 20;
void HttpSetMaxBodySize(size_t bytes);

// How long one exchange (connection, send, resends, response and body) may
// take as a whole. Each read has the platform's own time-out, but a peer that
// sends a byte now and then keeps every read alive; at this deadline the
// exchange ends as a failed request (status HTTP_FAILED). Five minutes, the
// agent's default wait for a launch.
constexpr uint32_t kHttpExchangeDeadlineMs = 300000;
void HttpSetExchangeDeadline(uint32_t milliseconds);

// How many times one request is sent at most (the first send, and resends
// after a reconnect, a certificate dialog or an authentication dialog).
constexpr int kMaxSendAttempts = 4;

}  // namespace kvl
