// Shared between the HTTP service's files: the internet library's procedures
// as resolved, the handle, its request queue and the delivery of results.
#pragma once

#include "agent/runtime/http.h"

#include <ce/inet.h>

#include <atomic>

namespace kvl::http {

// The 13 procedures Http_register resolves, in its order; null when missing.
struct Procedures {
  decltype(&ce::InternetOpenUrlA) InternetOpenUrlA;
  decltype(&ce::InternetCheckConnectionA) InternetCheckConnectionA;
  decltype(&ce::InternetOpenA) InternetOpenA;
  decltype(&ce::InternetCloseHandle) InternetCloseHandle;
  decltype(&ce::InternetSetOptionA) InternetSetOptionA;
  decltype(&ce::InternetQueryOptionA) InternetQueryOptionA;
  decltype(&ce::InternetConnectA) InternetConnectA;
  decltype(&ce::HttpSendRequestA) HttpSendRequestA;
  decltype(&ce::InternetReadFile) InternetReadFile;
  decltype(&ce::HttpQueryInfoA) HttpQueryInfoA;
  decltype(&ce::HttpOpenRequestA) HttpOpenRequestA;
  decltype(&ce::InternetErrorDlg) InternetErrorDlg;
  decltype(&ce::InternetCanonicalizeUrlA) InternetCanonicalizeUrlA;
};
Procedures& procedures();

// A queued request (pool 1): own copies of url and body.
struct HttpRequest {
  char* url;
  void* context;
  HttpCallback callback;
  char* body;
  const char* headerName;  // the caller's text, not copied
};

struct Payload {
  HttpRequest* request;
  int kind;  // HTTP_GET or HTTP_POST
  HttpHandle* handle;
  void (*release)(HttpRequest* request);
};

struct RequestQueue;

// A wait object of the worker, followed by its payload.
struct Slot {
  WaitObject object;
  Payload payload;
  RequestQueue* queue;
  Slot* next;
  bool pending;
};

struct SlotBlock {
  SlotBlock* next;
  uint32_t count;
  Slot* slots;
};

using Runner = void (*)(void* context, Payload* payload);

struct RequestQueue {
  Slot* freeSlots;
  Slot* pendingSlots;  // newest first
  SlotBlock* blocks;
  SyncLock* lock;
  Runner runner;
  DispatchThread* thread;
  void* context;
  bool closed;  // destroyed: no slot runs any more
};

}  // namespace kvl::http

namespace kvl {

struct HttpHandle {
  ce::HINTERNET session;
  DispatchThread* callbackThread;
  DispatchThread* worker;
  http::RequestQueue* queue;
  PoolId pool;
  ce::HANDLE connection;
  bool connectionAsked;
  // Set by Http_destroy: no callback is delivered afterwards. The handle's
  // memory is freed on its worker, after the request that runs there, so a
  // callback may destroy its own handle.
  std::atomic<int> destroyed;
  WaitObject shutdown;
  char* proxyInfo;  // the last proxy query's answer; the texts handed out live here
};

}  // namespace kvl

namespace kvl::http {

// Runs callback(context, result) on the handle's callback thread, unless the
// handle has been destroyed.
void deliver(HttpHandle* handle, HttpCallback callback, void* context, HttpResult* result);
// The queue's runner: executes one request and delivers its result.
void runRequest(void* context, Payload* payload);
// printf-style trace line through DebugTrace.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvl::http
