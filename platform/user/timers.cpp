// Timers: a thread's timers and its windows' timers, kept in its queue and
// delivered as WM_TIMER when due; the queue's timerfd is armed for the
// earliest.
#include "queue.h"

#include <ce/host/device.h>

#include <algorithm>
#include <sys/timerfd.h>

namespace ce {
namespace user::detail {

// Keeps a list of timers in each message queue and one timerfd armed for whichever is due first.
// SetTimer and KillTimer pick the queue, that of the window's thread for a window timer and the
// caller's own for a thread timer, then change the list under queue.lock and re-arm the fd.
// takeTimer turns a due entry into a WM_TIMER message and moves its due time forward. Any change
// to the list or to a due time has to be followed by armTimer, or the fd keeps the old time.
void armTimer(MessageQueue& queue) {
  // Zero means no timer, and a zeroed spec disarms the fd, so an empty list needs no branch of its
  // own.
  int64_t earliest = 0;
  for (const Timer& t : queue.timers)
    if (earliest == 0 || t.dueNs < earliest) earliest = t.dueNs;
  itimerspec spec{};
  if (earliest != 0) {
    // timerfd_settime refuses negative times; 1 ns is long past, so the fd fires at once.
    if (earliest <= 0) earliest = 1;
    spec.it_value.tv_sec = earliest / 1000000000;
    spec.it_value.tv_nsec = earliest % 1000000000;
  }
  ::timerfd_settime(queue.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

bool timerDue(const MessageQueue& queue, int64_t now) {
  return std::any_of(queue.timers.begin(), queue.timers.end(),
                     [now](const Timer& t) { return t.dueNs <= now; });
}

// Takes no lock itself, so the caller must hold queue.lock. Of several due timers the first in
// list order that passes the filter wins, not the one due longest.
bool takeTimer(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove) {
  int64_t now = nowNs();
  for (Timer& t : queue.timers) {
    if (t.dueNs > now) continue;
    MSG timerMsg{};
    timerMsg.hwnd = t.hwnd;
    timerMsg.message = WM_TIMER;
    timerMsg.wParam = t.id;
    timerMsg.lParam = reinterpret_cast<LPARAM>(t.proc);
    timerMsg.time = static_cast<DWORD>(device::elapsedMs());
    if (!matchesFilter(timerMsg, hwnd, low, high)) continue;
    *out = timerMsg;
    if (remove) {
      // Counted from now, not from the old due time, so a slow thread gets one message for several
      // missed intervals. With remove false the timer stays due.
      t.dueNs = now + t.intervalNs;
      armTimer(queue);
    }
    return true;
  }
  return false;
}

// Tells a real timer's WM_TIMER from one a program posted with its own data in lParam: window, id
// and procedure must all match a timer in the calling thread's queue.
bool isTimerProcedure(HWND hwnd, UINT_PTR id, LPARAM procedure) {
  MessageQueue* queue = currentQueue();
  if (!queue || procedure == 0) return false;
  std::lock_guard guard(queue->lock);
  return std::any_of(queue->timers.begin(), queue->timers.end(), [&](const Timer& t) {
    return t.hwnd == hwnd && t.id == id && reinterpret_cast<LPARAM>(t.proc) == procedure;
  });
}

// Finds the queue through the window, so it must run while the window is still in the table;
// destroyTree keeps that order.
void dropTimersOf(HWND hwnd) {
  auto window = findWindow(hwnd);
  if (!window) return;
  auto queue = queueOfThread(window->threadId);
  if (!queue) return;
  std::lock_guard guard(queue->lock);
  std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  armTimer(*queue);
}

}  // namespace user::detail

using namespace user::detail;

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  MessageQueue* queue = nullptr;
  // Holds a reference so that the queue of another thread stays alive while the raw pointer is
  // used.
  std::shared_ptr<MessageQueue> other;
  if (hWnd) {
    auto window = findWindow(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    other = queueOfThread(window->threadId);
    queue = other.get();
  } else {
    queue = currentQueue();
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The device raises intervals below 10 ms to 10 ms.
  UINT elapse = std::max<UINT>(uElapse, 10);
  UINT_PTR id;
  {
    std::lock_guard guard(queue->lock);
    if (hWnd) {
      id = nIDEvent;
      // Setting a window timer again under the same id replaces it and restarts its interval.
      std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == id; });
    } else {
      // A thread timer with a known id is replaced; otherwise a fresh id.
      auto it = std::find_if(queue->timers.begin(), queue->timers.end(), [&](const Timer& t) {
        return !t.hwnd && nIDEvent != 0 && t.id == nIDEvent;
      });
      if (it != queue->timers.end()) {
        id = it->id;
        queue->timers.erase(it);
      } else {
        // Skips 0, which means failure to the caller, and ids still in use should the counter
        // wrap.
        do {
          id = queue->nextThreadTimer++;
        } while (id == 0 || std::any_of(queue->timers.begin(), queue->timers.end(),
                                        [&](const Timer& t) { return !t.hwnd && t.id == id; }));
      }
    }
    Timer timer;
    timer.hwnd = hWnd;
    timer.id = id;
    timer.intervalNs = device::hostNanoseconds(elapse);
    timer.dueNs = nowNs() + timer.intervalNs;
    timer.proc = lpTimerFunc;
    queue->timers.push_back(timer);
    armTimer(*queue);
  }
  raiseFd(queue->localFd);
  return id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<MessageQueue> other;
  MessageQueue* queue = nullptr;
  if (hWnd) {
    auto window = findWindow(hWnd);
    // A destroyed window is no longer found, which leaves the queue null and ends in the invalid
    // handle error.
    if (window) other = queueOfThread(window->threadId);
    queue = other.get();
  } else {
    queue = currentQueue();
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(queue->lock);
  size_t removed = std::erase_if(
      queue->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  armTimer(*queue);
  if (removed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // namespace ce
