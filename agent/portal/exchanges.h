// The application-set request ("enumeration") and the reconnect request:
// each writes its request document, posts it to the portal and, in its
// completion, walks the answer into the requester's callback. The
// application-set answer is also kept as "appdata.xml".
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/requests.h"
#include "agent/portal/responses.h"
#include "agent/runtime/http.h"

#include <cstdint>

namespace kvl {

using ExchangeCompletion = void (*)(void* userContext);

struct EnumRequestContext {
  char* document;
  void* userContext;
  AppDataCallback callback;
  ExchangeCompletion completion;
  uintptr_t serverPreference;
  CookieCallback cookieCallback;
  PoolId pool;
  HttpHandle* handle;
  AgentContext* agent;
  char* body;
  char* address;
};

struct ReconnectRequestContext {
  char* document;
  void* userContext;
  AppDataCallback callback;
  ExchangeCompletion completion;
  PoolId pool;
  HttpHandle* handle;
  AgentContext* agent;
  char* body;
  char* address;
};

// 1 when the request was posted; 0 otherwise, and nothing is called back.
int Appenum_RequestAppData(DispatchThread* callbackThread, PoolId pool, const char* address,
                           const AppDataRequestParams* params, AgentContext* agent,
                           void* userContext, AppDataCallback callback,
                           ExchangeCompletion completion, uintptr_t serverPreference,
                           CookieCallback cookieCallback);
void Appenum_HttpCallback(void* context, HttpResult* result);

// 1 when posted (to the given address or, after posts that could not be
// queued, to the next backup server); 0 otherwise.
int ReconnectSessions(DispatchThread* callbackThread, PoolId pool, const char* address,
                      const ReconnectRequestParams* params, AgentContext* agent, void* userContext,
                      AppDataCallback callback, ExchangeCompletion completion);
void ReconnectHttpCallback(void* context, HttpResult* result);

}  // namespace kvl
