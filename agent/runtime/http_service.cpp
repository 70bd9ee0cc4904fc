// The HTTP client service's handles: registration, creation and destruction,
// the request queue on each handle's worker, and the proxy and user-agent
// settings.
#include "agent/runtime/http_internal.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"

#include <ce/heap.h>
#include <ce/module.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace kvl {
namespace http {

// The one procedure table of the process, built zeroed on first use, so an entry stays null until
// Http_register fills it, and for good if the library lacks that name. Callers therefore test the
// entries they need before calling through them.
Procedures& procedures() {
  static Procedures table{};
  return table;
}

// The line is cut at 255 characters and its terminator, so a long argument shortens the trace and
// never overruns the buffer.
void trace(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  DebugTrace(line);
}

namespace {

// --- Procedures -------------------------------------------------------------------

struct ProcedureRow {
  // The name serves as the lookup key for GetProcAddressA, so it must match the library's export
  // exactly, the trailing A included.
  const char* name;
  void (*assign)(Procedures& table, ce::FARPROC address);
};

// One instance per member: the member pointer is a template argument, so each instance is a plain
// function that fits the row's `assign` pointer and still casts to that member's exact type.
template <auto Member>
void assignProcedure(Procedures& table, ce::FARPROC address) {
  table.*Member = reinterpret_cast<std::remove_reference_t<decltype(table.*Member)>>(address);
}

// Each row binds a name to its member directly, so the rows' order does not matter, but a wrong
// pairing would compile and later call through the wrong signature. A member without a row would
// stay null.
constexpr ProcedureRow kProcedures[] = {
    {"InternetOpenUrlA", &assignProcedure<&Procedures::InternetOpenUrlA>},
    {"InternetCheckConnectionA", &assignProcedure<&Procedures::InternetCheckConnectionA>},
    {"InternetOpenA", &assignProcedure<&Procedures::InternetOpenA>},
    {"InternetCloseHandle", &assignProcedure<&Procedures::InternetCloseHandle>},
    {"InternetSetOptionA", &assignProcedure<&Procedures::InternetSetOptionA>},
    {"InternetQueryOptionA", &assignProcedure<&Procedures::InternetQueryOptionA>},
    {"InternetConnectA", &assignProcedure<&Procedures::InternetConnectA>},
    {"HttpSendRequestA", &assignProcedure<&Procedures::HttpSendRequestA>},
    {"InternetReadFile", &assignProcedure<&Procedures::InternetReadFile>},
    {"HttpQueryInfoA", &assignProcedure<&Procedures::HttpQueryInfoA>},
    {"HttpOpenRequestA", &assignProcedure<&Procedures::HttpOpenRequestA>},
    {"InternetErrorDlg", &assignProcedure<&Procedures::InternetErrorDlg>},
    {"InternetCanonicalizeUrlA", &assignProcedure<&Procedures::InternetCanonicalizeUrlA>},
};

// Null until the library has been loaded; Http_register takes a non-null value as the sign that
// the table is filled and does not load again.
ce::HMODULE library = nullptr;

// --- The request queue -------------------------------------------------------------

LockService* locks() { return RuntimeLocks(); }

// Accepts a half-built request, as queueRequest passes one when a copy fails. The headerName is
// left alone because the request does not own it.
void releaseRequest(HttpRequest* request) {
  if (request == nullptr) return;
  if (request->url != nullptr) RuntimeFree(request->url);
  if (request->body != nullptr) RuntimeFree(request->body);
  RuntimeFree(request);
}

char* copyText(const char* text) {
  void* block = nullptr;
  size_t length = std::strlen(text);
  // One byte more than the text is asked for and only the text is copied, so the terminator is the
  // zero the block came with: "abc" takes 4 bytes and copies 3.
  if (RuntimeCalloc(length + 1, &block) != RT_OK) return nullptr;
  std::memcpy(block, text, length);
  return static_cast<char*>(block);
}

// Runs on the worker when its dispatcher meets a pending slot.
void slotCallback(void* arg, WaitObject* object) {
  auto* queue = static_cast<RequestQueue*>(arg);
  // The dispatcher hands back only the wait object. The cast works because `object` is the first
  // member of Slot and so shares its address; it must stay first.
  auto* slot = reinterpret_cast<Slot*>(object);
  locks()->Snc_enter(queue->lock, 1);
  // Http_destroy may have emptied the slot between its signal and this call. Its request is
  // already released then, so the payload must not be touched.
  if (queue->closed || !slot->pending) {
    locks()->Snc_leave(queue->lock);
    return;
  }
  // Copied out because the slot goes back on the free list below, and a post from another thread
  // may overwrite its payload as soon as the lock is left.
  Payload payload = slot->payload;
  Slot** link = &queue->pendingSlots;
  while (*link != nullptr && *link != slot) link = &(*link)->next;
  if (*link == slot) *link = slot->next;
  slot->pending = false;
  slot->next = queue->freeSlots;
  queue->freeSlots = slot;
  // The lock is left before the request runs: an exchange can take long, and its callback may
  // queue another request or destroy the handle, both of which enter this lock.
  locks()->Snc_leave(queue->lock);
  queue->runner(queue->context, &payload);
  // The request left the pending list above, so Http_destroy can no longer release it; this is its
  // one release on this path.
  payload.release(payload.request);
}

// A block of `count` slots, each linked to the worker and put on the free list.
bool addSlots(RequestQueue* queue, uint32_t count) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(SlotBlock), &block) != RT_OK) return false;
  auto* slots = static_cast<SlotBlock*>(block);
  void* array = nullptr;
  if (RuntimeCalloc(sizeof(Slot) * count, &array) != RT_OK) {
    RuntimeFree(block);
    return false;
  }
  slots->slots = static_cast<Slot*>(array);
  slots->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    Slot* slot = new (&slots->slots[i]) Slot{};
    WaitObjectInit(&slot->object, queue->thread);
    WaitObjectSetCallback(&slot->object, slotCallback, queue);
    slot->queue = queue;
    if (ThreadsTable()->Thrd_addWaitObject(queue->thread, &slot->object) != RT_OK) {
      // Only slots 0 to i-1 were linked to the worker. They are unlinked before the array is
      // freed, or the dispatcher would keep pointers into freed memory.
      for (uint32_t k = 0; k < i; ++k)
        ThreadsTable()->Thrd_removeWaitObject(queue->thread, &slots->slots[k].object);
      RuntimeFree(array);
      RuntimeFree(block);
      return false;
    }
  }
  // The slots reach the free list only once all of them are linked, so the failure path above
  // never has to take any back. With a count of 2, slot 1 ends up on top.
  for (uint32_t i = 0; i < count; ++i) {
    slots->slots[i].next = queue->freeSlots;
    queue->freeSlots = &slots->slots[i];
  }
  slots->next = queue->blocks;
  queue->blocks = slots;
  return true;
}

// Builds the queue in steps and undoes the earlier ones when a later one fails, so the caller gets
// either a complete queue or null. The context becomes the runner's first argument, here the
// handle.
RequestQueue* createQueue(DispatchThread* worker, void* context) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(RequestQueue), &block) != RT_OK) return nullptr;
  auto* queue = static_cast<RequestQueue*>(block);
  queue->thread = worker;
  queue->runner = runRequest;
  queue->context = context;
  if (locks()->Snc_create(kPool1, &queue->lock) != RT_OK) {
    RuntimeFree(block);
    return nullptr;
  }
  // Two slots to start with. A slot is free again before its request runs, so one request can run
  // while two wait; a third waiting one makes post add a block of one slot. Blocks are kept until
  // freeQueue.
  if (!addSlots(queue, 2)) {
    locks()->Snc_delete(queue->lock);
    RuntimeFree(block);
    return nullptr;
  }
  return queue;
}

// On the worker: unlinks the slots from it and frees the queue.
void freeQueue(RequestQueue* queue) {
  if (queue == nullptr) return;
  // Payloads are not released here: Http_destroy has emptied the pending list before the worker
  // gets this far.
  for (SlotBlock* block = queue->blocks; block != nullptr;) {
    for (uint32_t i = 0; i < block->count; ++i) {
      ThreadsTable()->Thrd_removeWaitObject(queue->thread, &block->slots[i].object);
    }
    // Read before the block that holds it is freed.
    SlotBlock* next = block->next;
    RuntimeFree(block->slots);
    RuntimeFree(block);
    block = next;
  }
  locks()->Snc_delete(queue->lock);
  RuntimeFree(queue);
}

// On true the queue owns the request and releases it after running or dropping it; on false it
// still belongs to the caller.
bool post(RequestQueue* queue, const Payload& payload) {
  locks()->Snc_enter(queue->lock, 1);
  if (queue->closed || (queue->freeSlots == nullptr && !addSlots(queue, 1))) {
    locks()->Snc_leave(queue->lock);
    return false;
  }
  Slot* slot = queue->freeSlots;
  queue->freeSlots = slot->next;
  slot->next = queue->pendingSlots;
  queue->pendingSlots = slot;
  slot->payload = payload;
  slot->pending = true;
  // Signalled inside the lock, after the slot is filled. Outside it, Http_destroy could empty and
  // reset the slot first, and a late signal would mark a slot with no request.
  WaitObjectSignal(&slot->object);
  locks()->Snc_leave(queue->lock);
  ThreadsTable()->Thrd_wake(queue->thread);
  return true;
}

// --- Handles ----------------------------------------------------------------------------

void freeHandle(HttpHandle* handle) {
  if (handle->proxyInfo != nullptr) ce::HeapFree(ce::GetProcessHeap(), 0, handle->proxyInfo);
  // The handle was built by placement new in a heap block, so its destructor is called by hand
  // before the block goes back to the same heap.
  handle->~HttpHandle();
  ce::HeapFree(ce::GetProcessHeap(), 0, handle);
}

// The handle's last step, on its own worker, where no request runs any more.
void shutdownCallback(void* arg, WaitObject*) {
  auto* handle = static_cast<HttpHandle*>(arg);
  // Kept in a local because the handle is gone by the time the worker is stopped.
  DispatchThread* worker = handle->worker;
  ConnMgrRelease(handle->connection);
  freeQueue(handle->queue);
  ThreadsTable()->Thrd_removeWaitObject(worker, &handle->shutdown);
  freeHandle(handle);
  ThreadsTable()->Thrd_stop(worker);
}

// The record starts with the pointer to the proxy text. It is copied out bytewise, so the record
// needs no particular type or alignment; null means the record names no proxy.
const char* proxyTextOf(const ProxyRecord* record) {
  const char* text = nullptr;
  std::memcpy(&text, record, sizeof text);
  return text;
}

// Declared ahead because Http_create uses it to undo a partly built handle.
int Http_destroy(HttpHandle* handle);

// Sets up worker, shutdown object, queue and session in that order, as each later failure relies
// on Http_destroy finding the earlier parts in place. The caller's pointer is null on every
// failure.
int Http_create(DispatchThread* callbackThread, ProxyRecord* proxy, PoolId pool, HttpHandle** out) {
  if (out == nullptr) return HTTP_FAILED;
  *out = nullptr;
  void* block = ce::HeapAlloc(ce::GetProcessHeap(), ce::HEAP_ZERO_MEMORY, sizeof(HttpHandle));
  if (block == nullptr) return HTTP_NO_MEMORY;
  auto* handle = new (block) HttpHandle{};
  handle->callbackThread = callbackThread;
  handle->pool = pool;
  const Procedures& p = procedures();
  if (ThreadsTable()->Thrd_create(kThreadNew, &handle->worker) != RT_OK) {
    // There is no worker yet, so Http_destroy frees the handle at once in this thread.
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  WaitObjectInit(&handle->shutdown, handle->worker);
  WaitObjectSetCallback(&handle->shutdown, shutdownCallback, handle);
  if (ThreadsTable()->Thrd_addWaitObject(handle->worker, &handle->shutdown) != RT_OK) {
    // Without its shutdown object the worker could never run shutdownCallback. It is stopped here
    // and cleared, which makes Http_destroy free the handle directly.
    ThreadsTable()->Thrd_stop(handle->worker);
    handle->worker = nullptr;
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  handle->queue = createQueue(handle->worker, handle);
  if (handle->queue == nullptr || p.InternetOpenA == nullptr) {
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  // No record means a direct connection, a record with a text that proxy, and a record with a null
  // text the system's configured settings. Http_setInformation maps its data the same way.
  if (proxy == nullptr) {
    handle->session = p.InternetOpenA("", ce::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  } else if (const char* text = proxyTextOf(proxy)) {
    handle->session = p.InternetOpenA("", ce::INTERNET_OPEN_TYPE_PROXY, text, nullptr, 0);
  } else {
    handle->session = p.InternetOpenA("", ce::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  }
  if (handle->session == nullptr) {
    trace("Http_create: InternetOpen function failed");
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  *out = handle;
  return HTTP_OK;
}

int Http_destroy(HttpHandle* handle) {
  // The exchange lets only the first call through, so the session is closed and the shutdown
  // signalled once.
  if (handle == nullptr || handle->destroyed.exchange(1) != 0) return HTTP_OK;
  const Procedures& p = procedures();
  if (handle->session != nullptr && p.InternetCloseHandle != nullptr)
    p.InternetCloseHandle(handle->session);
  if (RequestQueue* queue = handle->queue) {
    // Pending requests are dropped here, without their callbacks.
    locks()->Snc_enter(queue->lock, 1);
    // Set under the lock: from here post refuses new requests and slotCallback returns without
    // running any. A request the worker has already taken is off the pending list and unaffected
    // by the loop below.
    queue->closed = true;
    for (Slot* slot = queue->pendingSlots; slot != nullptr;) {
      // Taken before the slot is relinked into the free list, which overwrites its `next`.
      Slot* next = slot->next;
      WaitObjectReset(&slot->object);
      slot->pending = false;
      slot->payload.release(slot->payload.request);
      slot->next = queue->freeSlots;
      queue->freeSlots = slot;
      slot = next;
    }
    queue->pendingSlots = nullptr;
    locks()->Snc_leave(queue->lock);
  }
  // The connection is the worker's: it releases it as it frees the handle.
  if (handle->worker == nullptr) {
    // Reached only from a failed Http_create, where neither queue nor session exists yet.
    freeHandle(handle);
    return HTTP_OK;
  }
  // The worker frees the queue and the handle and ends, once the request it
  // may be running (whose callback may be this very call) is over.
  WaitObjectSignal(&handle->shutdown);
  ThreadsTable()->Thrd_wake(handle->worker);
  return HTTP_OK;
}

// Copies the request and hands it to the worker. HTTP_OK means queued, not answered; the answer
// comes through the callback. Every failure on a non-null handle also destroys it, so the caller
// must not use the handle after HTTP_FAILED.
int queueRequest(HttpHandle* handle, int kind, const char* url, const char* body, void* context,
                 HttpCallback callback, const char* headerName) {
  if (handle == nullptr) return HTTP_FAILED;
  if (url == nullptr || callback == nullptr || handle->destroyed.load() != 0) {
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(HttpRequest), &block) != RT_OK) {
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  auto* request = static_cast<HttpRequest*>(block);
  request->context = context;
  request->callback = callback;
  // Only the pointer is kept, so the caller's text must stay valid until the request has run or
  // been dropped.
  request->headerName = headerName;
  request->url = copyText(url);
  // A GET ignores its body, and a POST may go without one. The check below therefore counts a null
  // copy as out of memory only when there was a body to copy.
  request->body = kind == HTTP_POST && body != nullptr ? copyText(body) : nullptr;
  if (request->url == nullptr ||
      (kind == HTTP_POST && body != nullptr && request->body == nullptr) ||
      !post(handle->queue, Payload{request, kind, handle, releaseRequest})) {
    // Covers failed copies as well as a refused post, which leaves the request with this function.
    releaseRequest(request);
    Http_destroy(handle);
    return HTTP_FAILED;
  }
  return HTTP_OK;
}

int Http_get(HttpHandle* handle, const char* url, void* context, HttpCallback callback,
             const char* headerName) {
  return queueRequest(handle, HTTP_GET, url, nullptr, context, callback, headerName);
}

int Http_post(HttpHandle* handle, const char* url, const char* body, void* context,
              HttpCallback callback, const char* headerName) {
  return queueRequest(handle, HTTP_POST, url, body, context, callback, headerName);
}

int Http_setInformation(HttpHandle* handle, uint32_t type, HttpInformation* information) {
  const Procedures& p = procedures();
  if (type == HTTP_USER_AGENT_TYPE) {
    // Its outcome is not reported.
    if (handle != nullptr && information != nullptr && p.InternetSetOptionA != nullptr) {
      p.InternetSetOptionA(handle->session, ce::INTERNET_OPTION_USER_AGENT, information->data,
                           information->length);
    }
    return HTTP_OK;
  }
  if (type != HTTP_PROXY_TYPE) return HTTP_UNSUPPORTED;
  if (handle == nullptr || information == nullptr || information->length < kProxyRecordSize) {
    trace("Http_setInformation: HTTP_PROXY_TYPE wrong buffer size");
    return HTTP_OK;
  }
  // Stays direct when the information carries no data.
  ce::INTERNET_PROXY_INFO info{ce::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr};
  if (information->data != nullptr) {
    const char* text = proxyTextOf(static_cast<ProxyRecord*>(information->data));
    info.dwAccessType =
        text != nullptr ? ce::INTERNET_OPEN_TYPE_PROXY : ce::INTERNET_OPEN_TYPE_PRECONFIG;
    info.lpszProxy = text;
  }
  if (p.InternetSetOptionA == nullptr ||
      !p.InternetSetOptionA(handle->session, ce::INTERNET_OPTION_PROXY, &info, sizeof info)) {
    trace("Http_setInformation: InternetSetOption (INTERNET_OPTION_PROXY) function failed");
    return HTTP_FAILED;
  }
  return HTTP_OK;
}

int Http_getInformation(HttpHandle* handle, uint32_t type, HttpInformation* information) {
  if (type != HTTP_PROXY_TYPE) return HTTP_UNSUPPORTED;
  if (handle == nullptr || information == nullptr || information->data == nullptr ||
      information->length < kProxyRecordSize) {
    trace("Http_setInformation: HTTP_PROXY_TYPE wrong buffer size");
    return HTTP_OK;
  }
  const Procedures& p = procedures();
  // The answer (with its texts) stays with the handle, so the text pointer
  // handed out is valid until the next query or the handle's end.
  ce::DWORD size = 0;
  bool ok = false;
  if (p.InternetQueryOptionA != nullptr) {
    // Asks for the size only: with no buffer the call fails and reports the bytes needed, which
    // cover the structure and the texts it points to.
    p.InternetQueryOptionA(handle->session, ce::INTERNET_OPTION_PROXY, nullptr, &size);
    if (size >= sizeof(ce::INTERNET_PROXY_INFO)) {
      void* block = ce::HeapAlloc(ce::GetProcessHeap(), 0, size);
      if (block != nullptr &&
          p.InternetQueryOptionA(handle->session, ce::INTERNET_OPTION_PROXY, block, &size)) {
        // The previous answer is freed only once the new one has been read, so a failed query
        // leaves the text handed out earlier valid.
        if (handle->proxyInfo != nullptr) ce::HeapFree(ce::GetProcessHeap(), 0, handle->proxyInfo);
        handle->proxyInfo = static_cast<char*>(block);
        ok = true;
      } else if (block != nullptr) {
        ce::HeapFree(ce::GetProcessHeap(), 0, block);
      }
    }
  }
  if (!ok) {
    trace("Http_getInformation: InternetQueryOption (INTERNET_OPTION_PROXY) function failed");
    return HTTP_FAILED;
  }
  ce::INTERNET_PROXY_INFO info;
  std::memcpy(&info, handle->proxyInfo, sizeof info);
  std::memset(information->data, 0, kProxyRecordSize);
  // Only the pointer is handed out, at the record's start where proxyTextOf reads it; the rest of
  // the record is zero.
  std::memcpy(information->data, &info.lpszProxy, sizeof info.lpszProxy);
  return HTTP_OK;
}

}  // namespace

// In http_request.cpp.
int headRequest(const char* url);
// Rewrites the URL in its own buffer. The length is the buffer's size on entry and the result's
// length on return, and is unchanged on failure.
int canonicalizeUrl(char* url, uint32_t* length);

}  // namespace http

// The entries are matched by position, so their order must follow the members of HttpService.
HttpService* HttpTable() {
  static HttpService table = {
      http::Http_create, http::Http_destroy, http::Http_setInformation, http::Http_getInformation,
      http::Http_get,    http::Http_post,    http::headRequest,         http::canonicalizeUrl};
  return &table;
}

int Http_register() {
  if (http::library != nullptr) return HTTP_OK;
  ce::HMODULE library = ce::LoadLibraryW(u"wininet.dll");
  if (library == nullptr) return HTTP_FAILED;
  http::Procedures& table = http::procedures();
  // A name that is not found stores null and does not fail the registration; only the functions
  // that need it fail later.
  for (const auto& row : http::kProcedures)
    row.assign(table, ce::GetProcAddressA(library, row.name));
  http::library = library;
  ServiceRegistry* registry = GetServiceRegistry();
  if (registry == nullptr) return HTTP_NO_REGISTRY;
  return registry->Svc_register(kServiceHttp, 0, HttpTable(), nullptr);
}

}  // namespace kvl
