// The enumeration and reconnect exchanges.
#include "agent/portal/exchanges.h"

#include "agent/portal/cache.h"
#include "agent/portal/config.h"
#include "agent/portal/download.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/protocol_support.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/session_options.h"
#include "agent/runtime/encoding.h"

#include <cstring>

namespace kvl {
namespace {

// Sends the application-set and reconnect requests as XML posts and passes the answers to the
// requester's callbacks. Each request function writes its document into pool memory, fills a
// context and posts it; the matching completion converts the body, walks it, tells the requester,
// releases the context and destroys the handle. Once a post is queued, the context belongs to the
// exchange, and either the completion or the cancel function releases it. A request function that
// returns 0 has cleaned up itself and called none of the requester's callbacks. Reconnect also
// shares the configuration's backup cursor and can move on to another server.
const XmlDocHeader kHeader{1, kTarnelDocumentType};

// The failed exchange as the requester sees it: code 1 with the
// "DVErrorId" header's text.
void reportHttpFailure(void* userContext, AppDataCallback callback, const HttpResult* result) {
  // The record starts zeroed and at most its size less one is copied, so the text stays terminated
  // and is empty when the header is missing. It lives on the stack: the callback must copy what it
  // wants to keep.
  PortalError error{};
  error.code = kPortalErrorHttp;
  if (result->errorId != nullptr) {
    const size_t length = strnlen(result->errorId, sizeof error.errorId - 1);
    std::memcpy(error.errorId, result->errorId, length);
  }
  if (callback) callback(userContext, nullptr, &error);
}

void freeText(char** slot) { FreeAndClearSlot(reinterpret_cast<void**>(slot)); }

// Works for both context types because they share these field names. The context goes last, since
// its fields, the pool among them, are needed to free the rest.
template <typename Context>
void releaseContext(Context* context) {
  FreeBuffer(context->body);
  freeText(&context->address);
  portal::PoolFree(context->pool, context->document);
  portal::PoolFree(context->pool, context);
}

// Posts the body: true when queued. The service destroys the handle of a
// post it could not queue (and so does a cancelled list); a body that cannot
// be made leaves it to us.
bool post(HttpService* http, HttpHandle* handle, const char* address, const char* document,
          void* context, HttpCallback callback, ExchangeRelease release, const char* headerName,
          char** body) {
  *body = EncodeRequestBody(document, address);
  // On every false return the handle is used up, so the caller must not destroy it again and needs
  // a new one for another try.
  if (*body == nullptr) {
    http->Http_destroy(handle);
    return false;
  }
  if (SendListedExchange(handle, context, release, [&] {
        return http->Http_post(handle, address, *body, context, callback, headerName) == HTTP_OK;
      }))
    return true;
  // Cleared as well as freed, because the context's body field is what body points to, and
  // releaseContext or a further try will look at it again.
  FreeBuffer(*body);
  *body = nullptr;
  return false;
}

// A cancelled application-set request: its requester learns that nothing
// will come (the cancelled code, which calls for no message), and the
// request is released.
void cancelAppData(void* c) {
  auto* context = static_cast<EnumRequestContext*>(c);
  PortalError error{};
  error.code = kPortalErrorCancelled;
  // Only the callback is told; the exchange completion is not called for a cancelled request.
  if (context->callback) context->callback(context->userContext, nullptr, &error);
  releaseContext(context);
}

// Nothing waits for a reconnect answer: a cancelled one is only released.
void cancelReconnect(void* c) { releaseContext(static_cast<ReconnectRequestContext*>(c)); }

}  // namespace

int Appenum_RequestAppData(DispatchThread* callbackThread, PoolId pool, const char* address,
                           const AppDataRequestParams* params, AgentContext* agent,
                           void* userContext, AppDataCallback callback,
                           ExchangeCompletion completion, uintptr_t serverPreference,
                           CookieCallback cookieCallback) {
  HttpService* http = PortalHttpService();
  if (http == nullptr || address == nullptr || params == nullptr || agent == nullptr) return 0;
  // The size is worked out from the same parameters and header that WriteAppDataRequest uses
  // later, so they must not change in between.
  const size_t size = AppDataRequestSize(params, &kHeader);
  auto* document = static_cast<char*>(portal::PoolCalloc(pool, size));
  auto* context =
      static_cast<EnumRequestContext*>(portal::PoolCalloc(pool, sizeof(EnumRequestContext)));
  HttpHandle* handle = nullptr;
  if (document == nullptr || context == nullptr ||
      http->Http_create(callbackThread, PortalProxyRecord(), pool, &handle) != HTTP_OK) {
    // Either block may be null here; PoolFree ignores that, so one exit serves all three failures.
    portal::PoolFree(pool, document);
    portal::PoolFree(pool, context);
    return 0;
  }
  WriteAppDataRequest(document, params, &kHeader);
  *context = {document,
              userContext,
              callback,
              completion,
              serverPreference,
              cookieCallback,
              pool,
              handle,
              agent,
              nullptr,
              DuplicateConfigString(address)};
  if (agent->timing.timingFlag) agent->timing.enumRequestSent = portal::NowMs();
  // The body goes straight into the context's field, so whoever ends the exchange finds it there
  // and frees it.
  if (post(http, handle, address, document, context, ClaimedCompletion<Appenum_HttpCallback>,
           cancelAppData, nullptr, &context->body))
    return 1;
  releaseContext(context);
  return 0;
}

void Appenum_HttpCallback(void* c, HttpResult* result) {
  auto* context = static_cast<EnumRequestContext*>(c);
  AgentContext* agent = context->agent;
  // Only the status decides between completion and error report: with 200 the completion runs even
  // if the body could not be converted. The idle flag is set here only on failure.
  if (result->status == 200) {
    if (agent->timing.timingFlag) agent->timing.enumResponse = portal::NowMs();
    if (char* text = Utf8ToAnsiAlloc(reinterpret_cast<const char*>(result->body))) {
      // The cache receives the whole converted answer, whatever the walk then makes of it.
      SaveAppDataCache(text);
      AppDataWalkContext walk{{text, kAppDataSetPath, context->userContext, context->callback},
                              context->serverPreference,
                              context->cookieCallback};
      WalkAppDataResponse(&walk.walk);
      FreeBuffer(text);
    }
    if (context->completion) context->completion(context->userContext);
  } else {
    reportHttpFailure(context->userContext, context->callback, result);
    agent->idle = 1;
  }
  releaseContext(context);
  if (HttpService* http = PortalHttpService()) http->Http_destroy(result->handle);
}

int ReconnectSessions(DispatchThread* callbackThread, PoolId pool, const char* address,
                      const ReconnectRequestParams* params, AgentContext* agent, void* userContext,
                      AppDataCallback callback, ExchangeCompletion completion) {
  HttpService* http = PortalHttpService();
  if (http == nullptr || address == nullptr || params == nullptr || agent == nullptr) return 0;
  const size_t size = ReconnectRequestSize(params, &kHeader);
  auto* document = static_cast<char*>(portal::PoolCalloc(pool, size));
  auto* context = static_cast<ReconnectRequestContext*>(
      portal::PoolCalloc(pool, sizeof(ReconnectRequestContext)));
  if (document == nullptr || context == nullptr) {
    portal::PoolFree(pool, document);
    portal::PoolFree(pool, context);
    return 0;
  }
  *context = {document, userContext, callback, completion, pool, nullptr, agent, nullptr, nullptr};
  const uint64_t now = portal::NowMs();
  agent->timing.startOfRequest = now;
  agent->timing.pendingTimeStamp = now;
  // The handle is made only after the context exists, so this failure can leave through
  // releaseContext, document included.
  if (http->Http_create(callbackThread, PortalProxyRecord(), pool, &context->handle) != HTTP_OK) {
    releaseContext(context);
    return 0;
  }
  WriteReconnectRequest(document, params, &kHeader);

  AgentConfig* config = &agent->configuration;
  // Another server is tried only when a post cannot be queued; an answer with a failing status
  // does not come back here. With two backups and the cursor at the start, the loop tries the
  // given address, backup 1, backup 2 and the given address again, then gives up.
  for (;;) {
    // The cursor is read anew each time round. If it stands on no usable backup, the given address
    // is used.
    char* backup = config->backupIndex > 0 ? Cfgenum_GetBackupServerUrl(config, address) : nullptr;
    const char* target = backup ? backup : address;
    agent->timing.reconnectRequestSent = portal::NowMs();
    // Kept before the post: once queued, the context is the exchange's.
    context->address = backup ? backup : DuplicateConfigString(address);
    if (post(http, context->handle, target, document, context,
             ClaimedCompletion<ReconnectHttpCallback>, cancelReconnect, "REWD", &context->body))
      return 1;
    freeText(&context->address);
    // The failed post has used up the handle, so the stale pointer is dropped before a new one is
    // made.
    context->handle = nullptr;
    // The list is tested first because the failover step returns 1 for an empty one, which would
    // keep this loop going for ever.
    if (config->backupLocations == nullptr ||
        !Cfgenum_NextBackupServer(config, nullptr, &agent->timing.backupServerSwitches))
      break;
    if (http->Http_create(callbackThread, PortalProxyRecord(), pool, &context->handle) != HTTP_OK)
      break;
  }
  releaseContext(context);
  return 0;
}

void ReconnectHttpCallback(void* c, HttpResult* result) {
  auto* context = static_cast<ReconnectRequestContext*>(c);
  AgentContext* agent = context->agent;
  if (result->status == 200) {
    agent->timing.reconnectResponse = portal::NowMs();
    // At most 11 characters of "REWD" are kept.
    char* header = agent->timing.reconnectHeader;
    const size_t length = strnlen(result->headerValue, sizeof agent->timing.reconnectHeader - 1);
    std::memcpy(header, result->headerValue, length);
    header[length] = 0;
    if (char* text = Utf8ToAnsiAlloc(reinterpret_cast<const char*>(result->body))) {
      // The walk context is the one used for application sets, here with server preference 0 and
      // no cookie callback.
      AppDataWalkContext walk{
          {text, kReconnectSetPath, context->userContext, context->callback}, 0, nullptr};
      WalkReconnectResponse(&walk.walk);
      FreeBuffer(text);
    }
    if (context->completion) context->completion(context->userContext);
  } else {
    reportHttpFailure(context->userContext, context->callback, result);
  }
  // Set after success and failure alike, unlike in the application-set completion, which sets it
  // only on failure.
  agent->idle = 1;
  releaseContext(context);
  if (HttpService* http = PortalHttpService()) http->Http_destroy(result->handle);
}

}  // namespace kvl
