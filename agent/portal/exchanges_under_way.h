// The portal exchanges under way (configuration, application set, reconnect,
// resource, desktop icon), so that the agent's end can stop them all.
//
// An exchange is listed just before its request is queued, and its
// completion claims it before touching anything. Cancelling the list stops
// every exchange whose completion has not started: its handle is destroyed
// (which stops its transfer wherever it waits and drops its completion) and
// what it holds is released by its own release function. An exchange whose
// request is still being queued is stopped the same way by its sending
// thread, once the queueing has returned. A completion that already runs
// finishes; the agent's end waits for it. Once cancelled, the list takes no
// new exchange: nothing more is sent.
//
// The list's lock is held only to read and change the list: never across
// the queueing of a request (it may wait up to a minute for the connection
// manager), while a handle is destroyed, a release function runs or a
// completion is waited for. Nothing called under it takes it again.
#pragma once

#include "agent/runtime/http.h"

#include <cstdint>
#include <functional>

namespace kvl {

// A completion as the HTTP service calls it that first claims its exchange:
// it does nothing when the exchange was cancelled.
template <void (*Completion)(void* context, HttpResult* result)>
void ClaimedCompletion(void* context, HttpResult* result);

// Releases what a cancelled exchange holds (its context and anything it
// owes its requester); runs on the cancelling thread (on the sending thread
// when the cancel came while the request was being queued), never together
// with the exchange's completion.
using ExchangeRelease = void (*)(void* context);

// Lists the exchange and queues its request with `send` (true when queued,
// as Http_get and Http_post report it). False when it was not queued: `send`
// failed (the service then destroyed the handle), or the exchanges are
// cancelled (nothing is sent, and the handle is destroyed here as a failed
// send would have); the caller then releases what it made. True when it was
// queued: the exchange is then the list's, and may already be completed or,
// when a cancel came while `send` ran, stopped and released.
bool SendListedExchange(HttpHandle* handle, void* context, ExchangeRelease release,
                        const std::function<bool()>& send);

// The first step of a completion: true when the completion is to run (it
// then runs until FinishExchangeCompletion); false when the exchange was
// cancelled, or was never listed: the completion then touches nothing of
// the exchange, not even its context.
bool StartExchangeCompletion(HttpHandle* handle);
// The last step of a completion that started.
void FinishExchangeCompletion(HttpHandle* handle);

// Cancels every exchange whose completion has not started, and every later
// one. Does not wait.
void CancelPortalExchanges();
// Returns once no completion of a listed exchange runs on another thread (a
// completion on the calling thread is further up its own stack). A
// completion that waits for the user is not waited for.
void WaitForRunningExchanges();
// The same, waiting at most boundMs; true when none runs any more.
bool WaitForRunningExchangesFor(uint32_t boundMs);

// Held by a completion while it waits for the user (a message box): the
// agent's end does not wait for it. When the end cancelled the exchanges
// meanwhile, the hook set with SetEndedWhileAwaitingUser runs once the user
// answers; it ends the process unless the completion may go on.
class AwaitingUser {
 public:
  AwaitingUser();
  ~AwaitingUser();
  AwaitingUser(const AwaitingUser&) = delete;
  AwaitingUser& operator=(const AwaitingUser&) = delete;

 private:
  HttpHandle* handle_;
};
void SetEndedWhileAwaitingUser(void (*hook)());
// Whether the exchanges are cancelled: the agent is ending.
bool PortalExchangesCancelled();

template <void (*Completion)(void* context, HttpResult* result)>
void ClaimedCompletion(void* context, HttpResult* result) {
  HttpHandle* handle = result->handle;
  if (!StartExchangeCompletion(handle)) return;
  Completion(context, result);
  // The handle's memory lives until the service's worker is past this call,
  // whatever the completion did with it.
  FinishExchangeCompletion(handle);
}

namespace detail {
// Tests: the list open again and empty.
void reopenPortalExchanges();
// Tests: how many exchanges are listed.
size_t listedPortalExchanges();
}  // namespace detail

}  // namespace kvl
