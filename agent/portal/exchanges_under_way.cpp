// The list of portal exchanges under way, and their cancellation.
#include "agent/portal/exchanges_under_way.h"

#include "agent/portal/download.h"

#include <ce/kernel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvl {
namespace {

struct Listed {
  void* context;
  ExchangeRelease release;
  // Its request is being queued (the send may wait for the connection
  // manager): its completion cannot claim it yet, and a cancel meanwhile is
  // carried out by the sending thread once the send has returned.
  bool sending;
  bool cancelledWhileSending;
  bool running;      // its completion has started
  ce::DWORD thread;  // the thread its completion runs on
  bool awaitingUser = false;
};

struct ExchangeList {
  std::mutex lock;
  std::condition_variable finished;
  std::unordered_map<HttpHandle*, Listed> exchanges;
  bool cancelled = false;
};

// Never destroyed: a worker may still finish a completion while the process
// ends.
ExchangeList& list() {
  static ExchangeList* made = new ExchangeList;
  return *made;
}

std::atomic<void (*)()> endedWhileAwaitingUser{nullptr};

// Whether a completion the end waits for runs on another thread.
bool othersRunning(const ExchangeList& l, ce::DWORD self) {
  for (const auto& [handle, exchange] : l.exchanges)
    if (exchange.running && !exchange.awaitingUser && exchange.thread != self) return true;
  return false;
}

void destroyHandle(HttpHandle* handle) {
  if (HttpService* http = PortalHttpService()) http->Http_destroy(handle);
}

}  // namespace

bool SendListedExchange(HttpHandle* handle, void* context, ExchangeRelease release,
                        const std::function<bool()>& send) {
  ExchangeList& l = list();
  bool listed = false;
  {
    // Listed before it is sent: a cancel comes either before (nothing is
    // sent) or during or after the send (the exchange is stopped). The send
    // runs without the lock, as it may wait for the connection manager.
    std::lock_guard guard(l.lock);
    if (!l.cancelled) {
      l.exchanges[handle] = Listed{context, release, true, false, false, 0};
      listed = true;
    }
  }
  if (!listed) {
    destroyHandle(handle);
    return false;
  }
  const bool sent = send();
  bool stop = false;
  {
    std::lock_guard guard(l.lock);
    auto found = l.exchanges.find(handle);
    if (found != l.exchanges.end()) {
      if (!sent || found->second.cancelledWhileSending) {
        stop = sent;
        l.exchanges.erase(found);
      } else {
        found->second.sending = false;
      }
    }
  }
  // A completion that came before the send returned looks again.
  l.finished.notify_all();
  if (stop) {
    // Cancelled while it was sent: stopped here, as the cancel would have.
    destroyHandle(handle);
    if (release) release(context);
  }
  return sent;
}

bool StartExchangeCompletion(HttpHandle* handle) {
  ExchangeList& l = list();
  std::unique_lock guard(l.lock);
  // The request may be answered before its send has returned: the
  // completion waits for that return (only the rest of the send is left).
  auto found = l.exchanges.find(handle);
  while (found != l.exchanges.end() && found->second.sending) {
    l.finished.wait(guard);
    found = l.exchanges.find(handle);
  }
  if (found == l.exchanges.end() || found->second.running) return false;
  found->second.running = true;
  found->second.thread = ce::GetCurrentThreadId();
  return true;
}

void FinishExchangeCompletion(HttpHandle* handle) {
  ExchangeList& l = list();
  {
    std::lock_guard guard(l.lock);
    l.exchanges.erase(handle);
  }
  l.finished.notify_all();
}

void CancelPortalExchanges() {
  ExchangeList& l = list();
  std::vector<std::pair<HttpHandle*, Listed>> stopped;
  {
    std::lock_guard guard(l.lock);
    l.cancelled = true;
    for (auto it = l.exchanges.begin(); it != l.exchanges.end();) {
      if (it->second.sending) {
        // Its sending thread still uses the handle: it stops the exchange
        // once its send has returned.
        it->second.cancelledWhileSending = true;
        ++it;
        continue;
      }
      if (it->second.running) {
        ++it;
        continue;
      }
      stopped.emplace_back(*it);
      it = l.exchanges.erase(it);
    }
  }
  // Each handle's completion can no longer claim its exchange: once the
  // handle is destroyed, no completion of it starts either.
  for (auto& [handle, exchange] : stopped) {
    destroyHandle(handle);
    if (exchange.release) exchange.release(exchange.context);
  }
  l.finished.notify_all();
}

void WaitForRunningExchanges() {
  ExchangeList& l = list();
  const ce::DWORD self = ce::GetCurrentThreadId();
  std::unique_lock guard(l.lock);
  l.finished.wait(guard, [&] { return !othersRunning(l, self); });
}

bool WaitForRunningExchangesFor(uint32_t boundMs) {
  ExchangeList& l = list();
  const ce::DWORD self = ce::GetCurrentThreadId();
  std::unique_lock guard(l.lock);
  return l.finished.wait_for(guard, std::chrono::milliseconds(boundMs),
                             [&] { return !othersRunning(l, self); });
}

AwaitingUser::AwaitingUser() : handle_(nullptr) {
  ExchangeList& l = list();
  const ce::DWORD self = ce::GetCurrentThreadId();
  {
    std::lock_guard guard(l.lock);
    for (auto& [handle, exchange] : l.exchanges) {
      if (!exchange.running || exchange.awaitingUser || exchange.thread != self) continue;
      exchange.awaitingUser = true;
      handle_ = handle;
      break;
    }
  }
  if (handle_) l.finished.notify_all();
}

AwaitingUser::~AwaitingUser() {
  if (!handle_) return;
  ExchangeList& l = list();
  {
    std::lock_guard guard(l.lock);
    // Cancelled meanwhile: the completion stays out of the end's wait, as
    // it goes no further.
    if (!l.cancelled) {
      auto found = l.exchanges.find(handle_);
      if (found != l.exchanges.end()) found->second.awaitingUser = false;
      return;
    }
  }
  if (void (*hook)() = endedWhileAwaitingUser.load()) hook();
}

void SetEndedWhileAwaitingUser(void (*hook)()) { endedWhileAwaitingUser = hook; }

bool PortalExchangesCancelled() {
  ExchangeList& l = list();
  std::lock_guard guard(l.lock);
  return l.cancelled;
}

namespace detail {

void reopenPortalExchanges() {
  ExchangeList& l = list();
  std::lock_guard guard(l.lock);
  l.cancelled = false;
  l.exchanges.clear();
}

size_t listedPortalExchanges() {
  ExchangeList& l = list();
  std::lock_guard guard(l.lock);
  return l.exchanges.size();
}

}  // namespace detail
}  // namespace kvl
