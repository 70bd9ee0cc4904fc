// Message queues: one per thread, made when the thread first needs one.
// Posted messages, messages sent by other threads of this process (those of
// other processes come through mailbox.cpp), WM_QUIT, and the message-aware
// wait.
#include "../kernel/protocol/mail.h"
#include "queue.h"

#include <ce/host/device.h>
#include <ce/kernel.h>
#include <ce/process.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace ce {
namespace user::detail {

// Deadlines, timer due times and wait lengths are all worked out on this clock. It is monotonic,
// so a change of the wall clock neither shortens nor lengthens a wait.
int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Adds one to the eventfd's counter, so several raises before the next drain merge into a single
// wake. A write broken off by a signal is repeated; another error ends the loop.
void raiseFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

// Makes the descriptor not readable; true when it was.
bool drainFd(int fd) {
  // Eventfd and timerfd reads need an 8-byte buffer. The first read resets the counter and the
  // next one fails at once, which ends the loop; on a blocking descriptor it would hang here.
  uint64_t value;
  bool was = false;
  while (::read(fd, &value, sizeof value) > 0) was = true;
  return was;
}

// Joins three wake sources into one epoll descriptor, so a wait has a single thing to poll. A
// descriptor that could not be made stays negative and is skipped; currentQueue then finds the
// queue not valid() and drops it.
MessageQueue::MessageQueue(DWORD thread) : threadId(thread) {
  localFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  kernelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {localFd, kernelFd, timerFd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (fd >= 0 && epollFd >= 0) ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
  }
}

MessageQueue::~MessageQueue() {
  for (int fd : {localFd, kernelFd, timerFd, epollFd})
    if (fd >= 0) ::close(fd);
}

// A null hwnd accepts messages of any window, and low and high both 0 accept any number. Otherwise
// the range is inclusive: 0x0100 to 0x0109 passes 0x0104 and refuses 0x0113. Only the direct
// parent is compared, so a grandchild's message does not pass.
bool matchesFilter(const MSG& msg, HWND hwnd, UINT low, UINT high) {
  if (hwnd && msg.hwnd != hwnd) {
    // A filter window takes its children's messages too.
    auto window = findWindow(msg.hwnd);
    if (!window || window->parent != hwnd) return false;
  }
  if (low == 0 && high == 0) return true;
  return msg.message >= low && msg.message <= high;
}

namespace {

DWORD currentPid() { return GetCurrentProcessId(); }

// The lock and the map below are allocated once and not destroyed, because QueueOwner destructors
// still use them when threads end during process exit.
std::mutex& registryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<DWORD, std::weak_ptr<MessageQueue>>& registry() {
  static auto* queues = new std::map<DWORD, std::weak_ptr<MessageQueue>>;
  return *queues;
}

}  // namespace

// The registry holds weak pointers, so it does not keep a finished thread's queue alive. The
// shared pointer returned here does, for as long as the caller works with it; the queue's dead
// flag then tells that its thread is gone.
std::shared_ptr<MessageQueue> queueOfThread(DWORD thread) {
  std::lock_guard guard(registryLock());
  auto it = registry().find(thread);
  return it == registry().end() ? nullptr : it->second.lock();
}

namespace {

void finishSend(const std::shared_ptr<SentMessage>& sent, SendResult answer);

// Ends the thread's queue: sends waiting for it fail, its windows go.
struct QueueOwner {
  // The lasting strong reference to the queue; the registry and replyTo hold weak ones.
  std::shared_ptr<MessageQueue> queue;
  ~QueueOwner() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      // Setting dead and emptying incoming under one lock leaves no gap: sendMessage tests dead
      // under the same lock, so a message is either in pending and gets failed below, or is
      // refused at once. Without this a sender with no time-out could wait forever.
      std::lock_guard guard(queue->lock);
      queue->dead = true;
      pending.swap(queue->incoming);
    }
    // Done after the queue's lock is released, since finishSend takes the lock of the sender's
    // queue.
    for (auto& sent : pending) {
      SendResult failed;
      failed.status = ERROR_INVALID_WINDOW_HANDLE;
      finishSend(sent, std::move(failed));
    }
    for (auto& window : windowsOfThread(queue->threadId)) destroyTree(window);
    {
      std::lock_guard guard(registryLock());
      registry().erase(queue->threadId);
    }
    dropMailbox(*queue);
  }
};

// Its destructor runs at the end of the thread and closes down the queue.
thread_local QueueOwner tQueue;
// The process whose message is being handled, 0 outside a call. It is saved and restored around
// each call, so a nested message does not change what the outer procedure sees.
thread_local DWORD tSenderPid = 0;
// MSG has no field for the sender, so takeMessage leaves it here for DispatchMessageW to pick up.
thread_local DWORD tLastRetrievedSender = 0;

}  // namespace

// The raw pointer stays good until the calling thread ends, as tQueue owns the queue. Registering
// it is what lets other threads find it through queueOfThread, so a thread that has not come
// through here cannot be posted to locally.
MessageQueue* currentQueue() {
  if (!tQueue.queue) {
    auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    if (!queue->valid()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::lock_guard guard(registryLock());
    registry()[queue->threadId] = queue;
    tQueue.queue = std::move(queue);
  }
  return tQueue.queue.get();
}

namespace {

// Delivers an answer by one of three ways: none for a notification, the kernel for a send from
// another process, or the sender's own queue. If that queue is gone, the answer is dropped.
void finishSend(const std::shared_ptr<SentMessage>& sent, SendResult answer) {
  if (sent->notify) return;
  if (sent->remoteId != 0) {
    replyToProcess(sent->remoteId, std::move(answer));
    return;
  }
  auto sender = sent->replyTo.lock();
  if (!sender) return;
  {
    // awaitAnswer reads done and answer under this same lock, so it cannot see done without the
    // full answer. The raise comes afterwards, so the woken sender finds both.
    std::lock_guard guard(sender->lock);
    sent->answer = std::move(answer);
    sent->done = true;
  }
  raiseFd(sender->localFd);
}

// Handles one message sent to this thread: its window's procedure, or the
// screen's questions. WM_COPYDATA from another process gets a record that
// points to the carried bytes for the call's duration.
void handleSent(const std::shared_ptr<SentMessage>& sent) {
  SendResult answer;
  // The window may have been destroyed while the message waited, so it is looked up again now. The
  // sender still gets an answer, with an error status, instead of waiting on.
  auto window = ownWindow(sent->hwnd);
  if (!window) {
    answer.status = ERROR_INVALID_WINDOW_HANDLE;
    finishSend(sent, std::move(answer));
    return;
  }
  DWORD saved = tSenderPid;
  tSenderPid = sent->senderPid;
  if (sent->message == kScreenView) {
    answer.data = describeForScreen(sent->hwnd);
  } else if (sent->message == kScreenAct) {
    answer.result = actForScreen(sent->hwnd, sent->data);
  } else if (sent->remoteId != 0 || (sent->notify && !sent->data.empty())) {
    if (sent->message == WM_COPYDATA) {
      COPYDATASTRUCT record{};
      uint64_t kind = 0;
      // The first 8 bytes are dwData and the rest is the payload: 20 bytes give cbData 12 with
      // lpData at offset 8. Exactly 8 bytes give an empty payload and a null lpData; fewer leave
      // dwData 0 as well.
      if (sent->data.size() >= 8) std::memcpy(&kind, sent->data.data(), 8);
      record.dwData = static_cast<ULONG_PTR>(kind);
      record.cbData = static_cast<DWORD>(sent->data.size() >= 8 ? sent->data.size() - 8 : 0);
      record.lpData = record.cbData > 0 ? sent->data.data() + 8 : nullptr;
      answer.result = callProcedure(window, sent->message, sent->wParam,
                                    reinterpret_cast<LPARAM>(&record), sent->senderPid);
    } else {
      answer.result =
          callProcedure(window, sent->message, sent->wParam, sent->lParam, sent->senderPid);
    }
  } else {
    answer.result =
        callProcedure(window, sent->message, sent->wParam, sent->lParam, sent->senderPid);
  }
  tSenderPid = saved;
  finishSend(sent, std::move(answer));
}

// Sorts a message number into its QS_ bit. The order of tests matters little, as the ranges do not
// overlap: WM_MOUSEMOVE (0x0200) lies just below WM_LBUTTONDOWN (0x0201). Whatever matches no test
// counts as an ordinary posted message.
UINT statusBitOf(UINT message) {
  if (message >= WM_KEYDOWN && message <= 0x0109) return QS_KEY;
  if (message == WM_MOUSEMOVE) return QS_MOUSEMOVE;
  if (message >= WM_LBUTTONDOWN && message <= 0x0209) return QS_MOUSEBUTTON;
  if (message == WM_TIMER) return QS_TIMER;
  if (message == WM_PAINT) return QS_PAINT;
  return QS_POSTMESSAGE;
}

// A window of the thread that needs painting (matching the filter), or null.
HWND windowNeedingPaint(HWND filter) {
  // Paint requests are not queued: they are a flag on the window, so many requests lead to one
  // WM_PAINT. The first match in the thread's window list wins.
  for (auto& window : windowsOfThread(GetCurrentThreadId())) {
    if (!window->needsPaint || window->destroyed) continue;
    HWND hwnd = handleOf(*window);
    if (filter && hwnd != filter && window->parent != filter) continue;
    return hwnd;
  }
  return nullptr;
}

// Looks at the queue once: the status bits of what it holds.
UINT queueStatus(MessageQueue& queue) {
  // Draining comes before looking. Something that arrives after the drain raises the descriptor
  // again and ends the next wait; draining after the look could wipe out the signal of a message
  // that was not seen.
  drainFd(queue.localFd);
  fetchKernelRecords(queue);
  drainFd(queue.timerFd);
  UINT bits = 0;
  int64_t now = nowNs();
  {
    // Sent messages are only counted here, not handled, and posted ones stay in place, so the same
    // bits show again until a retrieval call takes the messages.
    std::lock_guard guard(queue.lock);
    if (!queue.incoming.empty()) bits |= QS_SENDMESSAGE;
    for (const Posted& p : queue.posted) bits |= statusBitOf(p.msg.message);
    if (queue.quit) bits |= QS_POSTMESSAGE;
    if (timerDue(queue, now)) bits |= QS_TIMER;
  }
  if (windowNeedingPaint(nullptr)) bits |= QS_PAINT;
  return bits;
}

// Takes the next message for GetMessage/PeekMessage: posted messages in
// order, then WM_QUIT, then a due timer, then a window to paint.
bool takeMessage(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove) {
  // WM_PAINT is 0x000F, so a filter of 0x0100 to 0x0109 leaves painting out while 0 to 0x0010 lets
  // it in.
  bool paintWanted = (low == 0 && high == 0) || (WM_PAINT >= low && WM_PAINT <= high);
  {
    std::lock_guard guard(queue.lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
      if (!matchesFilter(it->msg, hwnd, low, high)) continue;
      *out = it->msg;
      // Read before the erase, which destroys the entry. The iterator is not used again, as the
      // method returns right after.
      tLastRetrievedSender = it->senderPid;
      if (remove) queue.posted.erase(it);
      return true;
    }
    // WM_QUIT waits until no posted message passes the filter, and it comes only without a message
    // range. A window filter does not hold it back. A peek without remove leaves the flag set, so
    // it is reported again.
    if (queue.quit && (low == 0 && high == 0)) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(queue.quitCode);
      tLastRetrievedSender = currentPid();
      if (remove) queue.quit = false;
      return true;
    }
    // takeTimer must run under the queue's lock, which is still held here.
    if (takeTimer(queue, out, hwnd, low, high, remove)) {
      tLastRetrievedSender = currentPid();
      return true;
    }
  }
  if (paintWanted) {
    // The lock is released by now. The window keeps its needsPaint flag whatever `remove` says;
    // DispatchMessageW clears it, so a WM_PAINT that is taken but not dispatched comes back.
    if (HWND target = windowNeedingPaint(hwnd)) {
      *out = MSG{};
      out->hwnd = target;
      out->message = WM_PAINT;
      tLastRetrievedSender = currentPid();
      return true;
    }
  }
  return false;
}

// Takes one message at a time and lets go of the lock before running its procedure. The procedure
// may post, send or read messages on this same queue, and the mutex is not recursive. As the
// message is removed first, such a nested call goes on with the next one and does not handle this
// one twice.
void handleAllSent(MessageQueue& queue) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard guard(queue.lock);
      if (queue.incoming.empty()) return;
      sent = std::move(queue.incoming.front());
      queue.incoming.pop_front();
    }
    handleSent(sent);
  }
}

// Sleeps until the queue's descriptor polls readable or the deadline passes
// (INT64_MAX: none).
void waitForQueue(MessageQueue& queue, int64_t deadline) {
  // The result of ppoll is ignored: after a signal or an early wake the callers look at the queue
  // again and, if need be, wait again.
  pollfd fd{queue.epollFd, POLLIN, 0};
  if (deadline == INT64_MAX) {
    ::ppoll(&fd, 1, nullptr, nullptr);
    return;
  }
  int64_t left = deadline - nowNs();
  if (left <= 0) return;
  // Splits the rest into seconds and nanoseconds: 2,500,000,000 becomes 2 s and 500,000,000 ns.
  timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  ::ppoll(&fd, 1, &timeout, nullptr);
}
// The dead test, the limit and the push share one lock, so concurrent posters cannot exceed
// kMaxPosted: with 10000 messages held, the next is refused. The time is stamped here, replacing
// what the caller put in. The raise follows the push, so a woken thread finds the message.
DWORD postLocal(MessageQueue& queue, const MSG& msg) {
  {
    std::lock_guard guard(queue.lock);
    if (queue.dead) return ERROR_INVALID_THREAD_ID;
    if (queue.posted.size() >= kMaxPosted) return ERROR_NOT_ENOUGH_QUOTA;
    Posted posted;
    posted.msg = msg;
    posted.msg.time = static_cast<DWORD>(device::elapsedMs());
    posted.senderPid = currentPid();
    queue.posted.push_back(posted);
  }
  raiseFd(queue.localFd);
  return ERROR_SUCCESS;
}

// The device deadline after a time-out in device milliseconds.
int64_t deadlineAfter(DWORD timeoutMs) {
  // INT64_MAX stands for no deadline here, in waitForQueue and in awaitAnswer. A time-out of 0
  // gives a deadline that has passed at once, yet awaitAnswer still looks for the answer before it
  // gives up.
  if (timeoutMs == INFINITE) return INT64_MAX;
  return nowNs() + device::hostNanoseconds(timeoutMs);
}

// Waits until a send of this thread is answered or the deadline passes,
// answering meanwhile what is sent to this thread. `remoteId` is the
// kernel's id of a send to another process (0: to a thread of this one).
SendResult awaitAnswer(MessageQueue& mine, SentMessage& sent, int64_t deadline, uint32_t remoteId) {
  // Handling incoming sends while waiting is what keeps two threads that send to each other from
  // blocking each other. Posted messages are left in the queue. A local send that times out stays
  // with its target and may still be handled; its answer then goes unread.
  for (;;) {
    drainFd(mine.localFd);
    fetchKernelRecords(mine);
    {
      std::lock_guard guard(mine.lock);
      if (sent.done) return std::move(sent.answer);
    }
    handleAllSent(mine);
    {
      // The second look is needed because a procedure run above may itself have sent a message,
      // and that inner wait may have drained the signal of this answer. It also lets an answer
      // that has just come win over the deadline.
      std::lock_guard guard(mine.lock);
      if (sent.done) return std::move(sent.answer);
      if (nowNs() >= deadline) {
        // Forgets the id, so that a late reply has no waiting record here.
        if (remoteId != 0) mine.awaiting.erase(remoteId);
        SendResult timedOut;
        timedOut.status = ERROR_TIMEOUT;
        return timedOut;
      }
    }
    waitForQueue(mine, deadline);
  }
}

}  // namespace

// Runs the window's procedure with senderPid as the current sender, then puts the former one back.
// A window without a procedure answers 0. The shared pointer keeps the Window object alive even if
// the procedure destroys the window.
LRESULT callProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                      LPARAM lParam, DWORD senderPid) {
  DWORD saved = tSenderPid;
  tSenderPid = senderPid;
  WNDPROC proc = window->proc;
  LRESULT result = proc ? proc(handleOf(*window), message, wParam, lParam) : 0;
  tSenderPid = saved;
  return result;
}

// Handles what other threads and processes have sent without taking a posted message. The
// descriptors are not drained here, so a later wait may return early and simply look again.
void handleSentMessages() {
  MessageQueue* queue = currentQueue();
  if (!queue) return;
  fetchKernelRecords(*queue);
  handleAllSent(*queue);
}

// Picks one of three routes by the window's owner: a direct call for the caller's own thread, the
// target queue's incoming list for another thread, the kernel for another process. The time-out
// has no effect on a direct call. With notify the other two routes return as soon as the message
// is handed over.
SendResult sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                       const std::vector<uint8_t>& data, DWORD timeoutMs, bool notify) {
  SendResult result;
  if (auto window = findWindow(hwnd)) {
    if (window->threadId == GetCurrentThreadId()) {
      // The caller's own window: a direct call.
      if (message == kScreenView) {
        result.data = describeForScreen(hwnd);
      } else if (message == kScreenAct) {
        result.result = actForScreen(hwnd, data);
      } else {
        result.result = callProcedure(window, message, wParam, lParam, currentPid());
      }
      return result;
    }
    auto target = queueOfThread(window->threadId);
    // The sender needs a queue of its own, since the answer is signalled on its localFd.
    MessageQueue* mine = currentQueue();
    if (!target || !mine) {
      result.status = ERROR_INVALID_WINDOW_HANDLE;
      return result;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->senderPid = currentPid();
    sent->data = data;
    sent->notify = notify;
    if (!notify) sent->replyTo = tQueue.queue;
    {
      // Pairs with the QueueOwner destructor: the dead flag is tested and the message added under
      // one lock, so none is left behind in a finished queue.
      std::lock_guard guard(target->lock);
      if (target->dead) {
        result.status = ERROR_INVALID_WINDOW_HANDLE;
        return result;
      }
      target->incoming.push_back(sent);
    }
    raiseFd(target->localFd);
    if (notify) return result;
    return awaitAnswer(*mine, *sent, deadlineAfter(timeoutMs), 0);
  }

  // Another process's window, through the kernel.
  std::vector<uint8_t> bytes;
  // Encoding comes first, so a message that cannot cross is refused before anything reaches the
  // kernel.
  result.status = encodeForProcess(message, lParam, data, bytes);
  if (result.status != ERROR_SUCCESS) return result;
  MessageQueue* mine = currentQueue();
  if (!mine) {
    result.status = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  uint32_t id = 0;
  // The pointer-free form of lParam: WM_COPYDATA's record travels as bytes.
  LPARAM carried = message == WM_COPYDATA ? 0 : lParam;
  result.status =
      postToProcess(hwnd, 0, message, wParam, carried,
                    notify ? kernel::kModeNotify : kernel::kModeSend, std::move(bytes), id);
  if (result.status != ERROR_SUCCESS || notify) return result;
  auto sent = std::make_shared<SentMessage>();
  {
    // The id is known once the post has succeeded, so the record is filed now, before awaitAnswer
    // fetches kernel records and can meet the reply.
    std::lock_guard guard(mine->lock);
    mine->awaiting[id] = sent;
  }
  return awaitAnswer(*mine, *sent, deadlineAfter(timeoutMs), id);
}

}  // namespace user::detail

using namespace user::detail;

namespace {

// Sets the last error unless the status is ERROR_SUCCESS.
BOOL succeeded(DWORD status) {
  if (status == ERROR_SUCCESS) return TRUE;
  SetLastError(status);
  return FALSE;
}

// Posts through the kernel to another process's window, or to its thread
// when `hwnd` is null; `unknown` is the error for a target nobody knows.
BOOL postElsewhere(HWND hwnd, DWORD thread, UINT message, WPARAM wParam, LPARAM lParam,
                   DWORD unknown) {
  // Posting cannot copy a record: WM_COPYDATA goes by SendMessage only.
  if (message == WM_COPYDATA || !crossesAsIntegers(message, lParam))
    return succeeded(ERROR_INVALID_PARAMETER);
  // A post has no reply, so the id is not used afterwards.
  uint32_t id = 0;
  DWORD status = postToProcess(hwnd, thread, message, wParam, lParam, kernel::kModePost, {}, id);
  return succeeded(status == ERROR_NOT_SUPPORTED ? unknown : status);
}

}  // namespace

// Windows of this process are tried first and others go through the kernel. The call returns once
// the message is queued, without waiting for it to be handled.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
  if (auto window = findWindow(hWnd)) {
    auto queue = queueOfThread(window->threadId);
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return succeeded(queue ? postLocal(*queue, msg) : ERROR_INVALID_WINDOW_HANDLE);
  }
  return postElsewhere(hWnd, 0, Msg, wParam, lParam, ERROR_INVALID_WINDOW_HANDLE);
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // Makes the caller's queue if it has none yet, so a thread can post to itself before its first
  // GetMessageW.
  if (idThread == GetCurrentThreadId()) currentQueue();
  if (auto queue = queueOfThread(idThread)) {
    MSG msg{};
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return succeeded(postLocal(*queue, msg));
  }
  return postElsewhere(nullptr, idThread, Msg, wParam, lParam, ERROR_INVALID_THREAD_ID);
}

// A failure and a procedure's own answer of 0 look alike in the return value; for a failure the
// last error is set.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  SendResult r = sendMessage(hWnd, Msg, wParam, lParam, {}, INFINITE, false);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return 0;
  }
  return r.result;
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                            ULONG_PTR* lpdwResult) {
  SendResult r = sendMessage(hWnd, Msg, wParam, lParam, {}, uTimeout, false);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return 0;
  }
  // The return value tells success, so the procedure's answer goes out through lpdwResult, which
  // may be null and is left alone on failure.
  if (lpdwResult) *lpdwResult = static_cast<ULONG_PTR>(r.result);
  return 1;
}

BOOL SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The record behind lParam belongs to the sender and may be gone by the time the message is
  // handled, as nobody waits.
  if (Msg == WM_COPYDATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // INFINITE is not put to use: with notify set, sendMessage returns before it would work out a
  // deadline. A window of the calling thread is still called directly, before the return.
  SendResult r = sendMessage(hWnd, Msg, wParam, lParam, {}, INFINITE, true);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return FALSE;
  }
  return TRUE;
}

namespace {
// Null means no hook. Being atomic, it can be set by one thread while another peeks; PeekMessageW
// loads it once, so the pointer it tests is the one it calls.
std::atomic<void (*)()> gBeforePeek{nullptr};
}  // namespace

void hooks::setBeforePeek(void (*hook)()) { gBeforePeek.store(hook); }

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (auto hook = gBeforePeek.load()) hook();
  MessageQueue* queue = currentQueue();
  if (!queue || !lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Drained before the queue is looked at, as in queueStatus. Sent messages are then handled
  // before a posted one is taken, so their procedures run even when the peek returns FALSE.
  drainFd(queue->localFd);
  drainFd(queue->timerFd);
  fetchKernelRecords(*queue);
  handleAllSent(*queue);
  return takeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                     (wRemoveMsg & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  MessageQueue* queue = currentQueue();
  if (!queue || !lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // The error value is nonzero, so a loop that only tests for FALSE takes it for a message.
    return -1;
  }
  for (;;) {
    drainFd(queue->localFd);
    drainFd(queue->timerFd);
    fetchKernelRecords(*queue);
    handleAllSent(*queue);
    if (takeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    // Reached after a full look found nothing. A post or send made since the drain has raised
    // localFd again, so this wait then returns at once.
    waitForQueue(*queue, INT64_MAX);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) return 0;
  DWORD sender = tLastRetrievedSender;
  // When the check fails, the WM_TIMER goes on to the window's procedure below with its lParam as
  // it is.
  if (lpMsg->message == WM_TIMER && isTimerProcedure(lpMsg->hwnd, lpMsg->wParam, lpMsg->lParam)) {
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    DWORD saved = tSenderPid;
    tSenderPid = sender;
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, static_cast<DWORD>(device::elapsedMs()));
    tSenderPid = saved;
    return 0;
  }
  auto window = ownWindow(lpMsg->hwnd);
  if (!window) return 0;
  if (lpMsg->message == WM_PAINT) {
    LRESULT r = callProcedure(window, WM_PAINT, 0, 0, sender);
    window->needsPaint = false;  // painted or not, it is not asked again
    return r;
  }
  return callProcedure(window, lpMsg->message, lpMsg->wParam, lpMsg->lParam, sender);
}

// Sets a flag instead of queueing a message, which is why WM_QUIT comes after the posted ones. A
// second call before it is taken replaces the exit code.
void PostQuitMessage(int nExitCode) {
  MessageQueue* queue = currentQueue();
  if (!queue) return;
  {
    std::lock_guard guard(queue->lock);
    queue->quit = true;
    queue->quitCode = nExitCode;
  }
  raiseFd(queue->localFd);
}

DWORD GetQueueStatus(UINT flags) {
  MessageQueue* queue = currentQueue();
  if (!queue) return 0;
  UINT bits = queueStatus(*queue) & flags;
  // Both halves carry the same bits: with 0x0018 in the queue and flags 0x0010 the result is
  // 0x00100010.
  return (bits << 16) | bits;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
  MessageQueue* queue = currentQueue();
  // One place of MAXIMUM_WAIT_OBJECTS (64) is kept for the queue, so at most 63 handles are
  // accepted.
  if (!queue || nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount > 0 && !pHandles) ||
      (dwFlags & MWMO_WAITALL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The epoll descriptor wakes for any message, so the predicate checks the kinds against the
  // mask. It also drains localFd and timerFd, so a kind outside the mask does not keep them
  // readable.
  return kernel::waitForAny(nCount, pHandles, dwMilliseconds, queue->epollFd, [queue, dwWakeMask] {
    return (queueStatus(*queue) & dwWakeMask) != 0;
  });
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
  // A nonzero fWaitAll therefore ends in WAIT_FAILED, as the call refuses MWMO_WAITALL.
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll ? MWMO_WAITALL : 0);
}

DWORD GetMessageSenderProcessId() { return tSenderPid; }

}  // namespace ce
