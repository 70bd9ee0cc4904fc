// Message queues: one per thread, made when the thread first needs one.
// Posted messages, messages sent by other threads (of this process, or of
// other processes through the device kernel's mailbox), WM_QUIT, timers, and
// the message-aware wait.
//
// A queue is ready to be looked at when its epoll descriptor polls readable:
// it joins the queue's own eventfd (raised for local posts, sends and
// replies), the eventfd the kernel raises when the thread's mailbox holds
// records, and a timerfd armed for the earliest timer.
#include "internal.h"

#include <ce/device.h>
#include <ce/kernel.h>
#include <ce/process.h>

#include <algorithm>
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
namespace {

using kernel::CallResult;
using kernel::MessageReader;
using kernel::MessageWriter;
using kernel::Request;

constexpr uint32_t kRecordMessage = 1;
constexpr uint32_t kRecordReply = 2;
constexpr uint32_t kModePost = 0;
constexpr uint32_t kModeSend = 1;
constexpr uint32_t kModeNotify = 2;
constexpr uint32_t kMaxRecordBytes = 60000;
// A thread's queue holds at most this many posted messages, as on the device.
constexpr size_t kMaxPosted = 10000;

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void raiseFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

// Makes the descriptor not readable; true when it was.
bool drainFd(int fd) {
  uint64_t value;
  bool was = false;
  while (::read(fd, &value, sizeof value) > 0) was = true;
  return was;
}

struct Posted {
  MSG msg{};
  DWORD senderPid = 0;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  int64_t intervalNs = 0;
  int64_t dueNs = 0;
  TIMERPROC proc = nullptr;
};

class MessageQueue;

// A message sent to a window of another thread and waiting to be handled.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD senderPid = 0;
  std::vector<uint8_t> data;  // bytes carried across processes
  bool notify = false;        // nobody waits for the result
  uint32_t remoteId = 0;      // a send from another process: the kernel's id
  std::weak_ptr<MessageQueue> replyTo;
  // The answer, under the sender queue's lock.
  bool done = false;
  SendResult answer;
};

DWORD currentPid() { return GetCurrentProcessId(); }

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  explicit MessageQueue(DWORD thread) : threadId(thread) {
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
  ~MessageQueue() {
    for (int fd : {localFd, kernelFd, timerFd, epollFd})
      if (fd >= 0) ::close(fd);
  }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool valid() const { return localFd >= 0 && kernelFd >= 0 && timerFd >= 0 && epollFd >= 0; }

  const DWORD threadId;
  int localFd = -1;
  int kernelFd = -1;
  int timerFd = -1;
  int epollFd = -1;

  std::mutex lock;
  std::deque<Posted> posted;
  std::deque<std::shared_ptr<SentMessage>> incoming;
  bool quit = false;
  int quitCode = 0;
  bool dead = false;
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimer = 1;
  // Sends this thread made to other processes, by the kernel's id.
  std::map<uint32_t, std::shared_ptr<SentMessage>> awaiting;
  uint64_t registeredGeneration = 0;  // the kernel connection that knows the mailbox
};

std::mutex& registryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<DWORD, std::weak_ptr<MessageQueue>>& registry() {
  static auto* queues = new std::map<DWORD, std::weak_ptr<MessageQueue>>;
  return *queues;
}

std::shared_ptr<MessageQueue> queueOfThread(DWORD thread) {
  std::lock_guard guard(registryLock());
  auto it = registry().find(thread);
  return it == registry().end() ? nullptr : it->second.lock();
}

void finishSend(const std::shared_ptr<SentMessage>& sent, SendResult answer);

// Ends the thread's queue: sends waiting for it fail, its windows go.
struct QueueOwner {
  std::shared_ptr<MessageQueue> queue;
  ~QueueOwner() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard guard(queue->lock);
      queue->dead = true;
      pending.swap(queue->incoming);
    }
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
    if (queue->registeredGeneration != 0) {
      MessageWriter out;
      out.u32(queue->threadId);
      kernel::call(Request::DropQueue, out, queue->registeredGeneration);
    }
  }
};

thread_local QueueOwner tQueue;
thread_local DWORD tSenderPid = 0;
thread_local DWORD tLastRetrievedSender = 0;

// The calling thread's queue, made when missing (null when it cannot be).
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

// Makes sure the kernel knows the thread's mailbox on the current connection.
DWORD registerMailbox(MessageQueue& queue) {
  MessageWriter out;
  out.u32(queue.threadId);
  CallResult r = kernel::call(Request::RegisterQueue, out, 0, queue.kernelFd);
  if (r.status != ERROR_SUCCESS) return r.status;
  queue.registeredGeneration = r.generation;
  return ERROR_SUCCESS;
}

// A kernel request made for the calling thread, its mailbox registered first
// on the connection that serves it.
CallResult kernelCall(Request type, const MessageWriter& payload) {
  MessageQueue* queue = currentQueue();
  CallResult r;
  if (!queue) {
    r.status = ERROR_NOT_ENOUGH_MEMORY;
    return r;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (queue->registeredGeneration == 0) {
      DWORD status = registerMailbox(*queue);
      if (status != ERROR_SUCCESS) {
        r.status = status;
        return r;
      }
    }
    r = kernel::call(type, payload, queue->registeredGeneration);
    // A new kernel connection: register again and retry once.
    if (r.status == ERROR_INVALID_HANDLE && r.generation == 0) {
      queue->registeredGeneration = 0;
      continue;
    }
    return r;
  }
  return r;
}

void finishSend(const std::shared_ptr<SentMessage>& sent, SendResult answer) {
  if (sent->notify) return;
  if (sent->remoteId != 0) {
    MessageWriter out;
    out.u32(sent->remoteId);
    out.u32(answer.status);
    out.u64(static_cast<uint64_t>(answer.result));
    out.blob(answer.data.data(), std::min<size_t>(answer.data.size(), kMaxRecordBytes));
    kernel::call(Request::Reply, out);
    return;
  }
  auto sender = sent->replyTo.lock();
  if (!sender) return;
  {
    std::lock_guard guard(sender->lock);
    sent->answer = std::move(answer);
    sent->done = true;
  }
  raiseFd(sender->localFd);
}

// Moves the records of the thread's kernel mailbox into its queue.
void fetchKernelRecords(MessageQueue& queue) {
  // The kernel raises the descriptor for every record it queues, so an
  // unraised descriptor means an empty mailbox: no request is needed.
  if (!drainFd(queue.kernelFd) || queue.registeredGeneration == 0) return;
  for (;;) {
    MessageWriter out;
    out.u32(queue.threadId);
    CallResult r = kernel::call(Request::FetchRecords, out, queue.registeredGeneration);
    if (r.status != ERROR_SUCCESS) return;
    MessageReader in(r.payload);
    uint32_t count = in.u32();
    std::vector<std::shared_ptr<SentMessage>> replies;
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
      uint32_t type = in.u32();
      uint32_t id = in.u32();
      uint32_t hwnd = in.u32();
      uint32_t message = in.u32();
      uint64_t wParam = in.u64();
      uint64_t lParam = in.u64();
      uint32_t mode = in.u32();
      uint32_t senderPid = in.u32();
      in.u32();  // the sender's thread
      uint32_t status = in.u32();
      std::vector<uint8_t> data = in.blob(kMaxRecordBytes);
      if (!in.ok()) break;
      std::lock_guard guard(queue.lock);
      if (type == kRecordReply) {
        auto it = queue.awaiting.find(id);
        if (it == queue.awaiting.end()) continue;  // a send that timed out
        it->second->answer.status = status;
        it->second->answer.result = static_cast<LRESULT>(lParam);
        it->second->answer.data = std::move(data);
        it->second->done = true;
        queue.awaiting.erase(it);
      } else if (type == kRecordMessage && mode == kModePost) {
        Posted posted;
        posted.msg.hwnd = hwndFromValue(hwnd);
        posted.msg.message = message;
        posted.msg.wParam = static_cast<WPARAM>(wParam);
        posted.msg.lParam = static_cast<LPARAM>(lParam);
        posted.msg.time = static_cast<DWORD>(device::elapsedMs());
        posted.senderPid = senderPid;
        queue.posted.push_back(posted);
      } else if (type == kRecordMessage) {
        auto sent = std::make_shared<SentMessage>();
        sent->hwnd = hwndFromValue(hwnd);
        sent->message = message;
        sent->wParam = static_cast<WPARAM>(wParam);
        sent->lParam = static_cast<LPARAM>(lParam);
        sent->senderPid = senderPid;
        sent->data = std::move(data);
        sent->notify = mode == kModeNotify;
        sent->remoteId = mode == kModeSend ? id : 0;
        queue.incoming.push_back(std::move(sent));
      }
    }
    if (in.u32() == 0) return;
  }
}

// Handles one message sent to this thread: its window's procedure, or the
// screen's questions. WM_COPYDATA from another process gets a record that
// points to the carried bytes for the call's duration.
void handleSent(const std::shared_ptr<SentMessage>& sent) {
  SendResult answer;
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

bool matchesFilter(const MSG& msg, HWND hwnd, UINT low, UINT high) {
  if (hwnd && msg.hwnd != hwnd) {
    // A filter window takes its children's messages too.
    auto window = findWindow(msg.hwnd);
    if (!window || window->parent != hwnd) return false;
  }
  if (low == 0 && high == 0) return true;
  return msg.message >= low && msg.message <= high;
}

UINT statusBitOf(UINT message) {
  if (message >= WM_KEYDOWN && message <= 0x0109) return QS_KEY;
  if (message == WM_MOUSEMOVE) return QS_MOUSEMOVE;
  if (message >= WM_LBUTTONDOWN && message <= 0x0209) return QS_MOUSEBUTTON;
  if (message == WM_TIMER) return QS_TIMER;
  if (message == WM_PAINT) return QS_PAINT;
  return QS_POSTMESSAGE;
}

void armTimer(MessageQueue& queue) {
  // Under the queue's lock.
  int64_t earliest = 0;
  for (const Timer& t : queue.timers)
    if (earliest == 0 || t.dueNs < earliest) earliest = t.dueNs;
  itimerspec spec{};
  if (earliest != 0) {
    if (earliest <= 0) earliest = 1;
    spec.it_value.tv_sec = earliest / 1000000000;
    spec.it_value.tv_nsec = earliest % 1000000000;
  }
  ::timerfd_settime(queue.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// A window of the thread that needs painting (matching the filter), or null.
HWND windowNeedingPaint(HWND filter) {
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
  drainFd(queue.localFd);
  fetchKernelRecords(queue);
  drainFd(queue.timerFd);
  UINT bits = 0;
  int64_t now = nowNs();
  {
    std::lock_guard guard(queue.lock);
    if (!queue.incoming.empty()) bits |= QS_SENDMESSAGE;
    for (const Posted& p : queue.posted) bits |= statusBitOf(p.msg.message);
    if (queue.quit) bits |= QS_POSTMESSAGE;
    for (const Timer& t : queue.timers)
      if (t.dueNs <= now) bits |= QS_TIMER;
  }
  if (windowNeedingPaint(nullptr)) bits |= QS_PAINT;
  return bits;
}

// Takes the next message for GetMessage/PeekMessage: posted messages in
// order, then WM_QUIT, then a due timer, then a window to paint.
bool takeMessage(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove) {
  bool paintWanted = (low == 0 && high == 0) || (WM_PAINT >= low && WM_PAINT <= high);
  {
    std::lock_guard guard(queue.lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
      if (!matchesFilter(it->msg, hwnd, low, high)) continue;
      *out = it->msg;
      tLastRetrievedSender = it->senderPid;
      if (remove) queue.posted.erase(it);
      return true;
    }
    if (queue.quit && (low == 0 && high == 0)) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(queue.quitCode);
      tLastRetrievedSender = currentPid();
      if (remove) queue.quit = false;
      return true;
    }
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
      tLastRetrievedSender = currentPid();
      if (remove) {
        t.dueNs = now + t.intervalNs;
        armTimer(queue);
      }
      return true;
    }
  }
  if (paintWanted) {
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
  pollfd fd{queue.epollFd, POLLIN, 0};
  if (deadline == INT64_MAX) {
    ::ppoll(&fd, 1, nullptr, nullptr);
    return;
  }
  int64_t left = deadline - nowNs();
  if (left <= 0) return;
  timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  ::ppoll(&fd, 1, &timeout, nullptr);
}

// System messages whose parameters are plain integers (or window handles):
// the only ones below WM_USER that may go to another process, besides
// WM_COPYDATA, which is copied.
constexpr UINT kIntegerMessages[] = {
    WM_NULL,       WM_DESTROY,      WM_MOVE,          WM_SIZE,         WM_ACTIVATE, WM_SETFOCUS,
    WM_KILLFOCUS,  WM_ENABLE,       WM_GETTEXTLENGTH, WM_PAINT,        WM_CLOSE,    WM_QUIT,
    WM_SHOWWINDOW, WM_KEYDOWN,      WM_KEYUP,         WM_CHAR,         WM_COMMAND,  WM_SYSCOMMAND,
    WM_MOUSEMOVE,  WM_LBUTTONDOWN,  WM_LBUTTONUP,     BM_GETCHECK,     BM_SETCHECK, BM_GETSTATE,
    BM_SETSTATE,   BM_CLICK,        EM_SETSEL,        EM_LIMITTEXT,    CB_GETCOUNT, CB_GETCURSEL,
    CB_SETCURSEL,  CB_GETLBTEXTLEN, CB_DELETESTRING,  CB_RESETCONTENT, LB_GETCOUNT, LB_GETCURSEL,
    LB_SETCURSEL,  LB_GETTEXTLEN,   LB_DELETESTRING,  LB_RESETCONTENT,
};

bool crossesAsIntegers(UINT message, LPARAM lParam) {
  if (message >= WM_USER) return true;
  if (message == WM_TIMER) return lParam == 0;  // a timer procedure is an address
  return std::find(std::begin(kIntegerMessages), std::end(kIntegerMessages), message) !=
         std::end(kIntegerMessages);
}

// Builds the bytes that carry a message to another process, or fails.
DWORD encodeForProcess(UINT message, LPARAM lParam, const std::vector<uint8_t>& data,
                       std::vector<uint8_t>& bytes) {
  if (message == kScreenView || message == kScreenAct) {
    bytes = data;
    return ERROR_SUCCESS;
  }
  if (message == WM_COPYDATA) {
    auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!record || (record->cbData > 0 && !record->lpData) || record->cbData > kMaxRecordBytes - 8)
      return ERROR_INVALID_PARAMETER;
    uint64_t kind = record->dwData;
    bytes.resize(8 + record->cbData);
    std::memcpy(bytes.data(), &kind, 8);
    if (record->cbData > 0) std::memcpy(bytes.data() + 8, record->lpData, record->cbData);
    return ERROR_SUCCESS;
  }
  if (!crossesAsIntegers(message, lParam)) return ERROR_INVALID_PARAMETER;
  bytes.clear();
  return ERROR_SUCCESS;
}

DWORD postToProcess(HWND hwnd, DWORD thread, UINT message, WPARAM wParam, LPARAM lParam,
                    uint32_t mode, const std::vector<uint8_t>& bytes, uint32_t& id) {
  MessageWriter out;
  out.u32(GetCurrentThreadId());
  out.u32(hwndValue(hwnd));
  out.u32(thread);
  out.u32(message);
  out.u64(static_cast<uint64_t>(wParam));
  out.u64(static_cast<uint64_t>(lParam));
  out.u32(mode);
  out.blob(bytes.data(), bytes.size());
  CallResult r = kernelCall(Request::PostRecord, out);
  if (r.status != ERROR_SUCCESS) return r.status;
  MessageReader in(r.payload);
  id = in.u32();
  return ERROR_SUCCESS;
}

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
  if (timeoutMs == INFINITE) return INT64_MAX;
  return nowNs() + device::hostNanoseconds(timeoutMs);
}

}  // namespace

LRESULT callProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                      LPARAM lParam, DWORD senderPid) {
  DWORD saved = tSenderPid;
  tSenderPid = senderPid;
  WNDPROC proc = window->proc;
  LRESULT result = proc ? proc(handleOf(*window), message, wParam, lParam) : 0;
  tSenderPid = saved;
  return result;
}

void handleSentMessages() {
  MessageQueue* queue = currentQueue();
  if (!queue) return;
  fetchKernelRecords(*queue);
  handleAllSent(*queue);
}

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
      std::lock_guard guard(target->lock);
      if (target->dead) {
        result.status = ERROR_INVALID_WINDOW_HANDLE;
        return result;
      }
      target->incoming.push_back(sent);
    }
    raiseFd(target->localFd);
    if (notify) return result;
    int64_t deadline = deadlineAfter(timeoutMs);
    for (;;) {
      {
        std::lock_guard guard(mine->lock);
        if (sent->done) return std::move(sent->answer);
      }
      // While it waits, the caller answers what is sent to it.
      drainFd(mine->localFd);
      fetchKernelRecords(*mine);
      handleAllSent(*mine);
      {
        std::lock_guard guard(mine->lock);
        if (sent->done) return std::move(sent->answer);
      }
      if (nowNs() >= deadline) {
        result.status = ERROR_TIMEOUT;
        return result;
      }
      waitForQueue(*mine, deadline);
    }
  }

  // Another process's window, through the kernel.
  std::vector<uint8_t> bytes;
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
      postToProcess(hwnd, 0, message, wParam, carried, notify ? kModeNotify : kModeSend, bytes, id);
  if (result.status != ERROR_SUCCESS || notify) return result;
  auto sent = std::make_shared<SentMessage>();
  {
    std::lock_guard guard(mine->lock);
    mine->awaiting[id] = sent;
  }
  int64_t deadline = deadlineAfter(timeoutMs);
  for (;;) {
    drainFd(mine->localFd);
    fetchKernelRecords(*mine);
    {
      std::lock_guard guard(mine->lock);
      if (sent->done) return std::move(sent->answer);
    }
    handleAllSent(*mine);
    {
      std::lock_guard guard(mine->lock);
      if (sent->done) return std::move(sent->answer);
      if (nowNs() >= deadline) {
        mine->awaiting.erase(id);
        result.status = ERROR_TIMEOUT;
        return result;
      }
    }
    waitForQueue(*mine, deadline);
  }
}

}  // namespace user::detail

using namespace user::detail;

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
  if (auto window = findWindow(hWnd)) {
    auto queue = queueOfThread(window->threadId);
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    DWORD status = queue ? postLocal(*queue, msg) : ERROR_INVALID_WINDOW_HANDLE;
    if (status != ERROR_SUCCESS) {
      SetLastError(status);
      return FALSE;
    }
    return TRUE;
  }
  // Posting cannot copy a record: WM_COPYDATA goes by SendMessage only.
  if (Msg == WM_COPYDATA || !crossesAsIntegers(Msg, lParam)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t id = 0;
  DWORD status = postToProcess(hWnd, 0, Msg, wParam, lParam, kModePost, {}, id);
  if (status != ERROR_SUCCESS) {
    SetLastError(status == ERROR_NOT_SUPPORTED ? ERROR_INVALID_WINDOW_HANDLE : status);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (idThread == GetCurrentThreadId()) currentQueue();
  if (auto queue = queueOfThread(idThread)) {
    MSG msg{};
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    DWORD status = postLocal(*queue, msg);
    if (status != ERROR_SUCCESS) {
      SetLastError(status);
      return FALSE;
    }
    return TRUE;
  }
  if (Msg == WM_COPYDATA || !crossesAsIntegers(Msg, lParam)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t id = 0;
  DWORD status = postToProcess(nullptr, idThread, Msg, wParam, lParam, kModePost, {}, id);
  if (status != ERROR_SUCCESS) {
    SetLastError(status == ERROR_NOT_SUPPORTED ? ERROR_INVALID_THREAD_ID : status);
    return FALSE;
  }
  return TRUE;
}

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
  if (lpdwResult) *lpdwResult = static_cast<ULONG_PTR>(r.result);
  return 1;
}

BOOL SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (Msg == WM_COPYDATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SendResult r = sendMessage(hWnd, Msg, wParam, lParam, {}, INFINITE, true);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return FALSE;
  }
  return TRUE;
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  MessageQueue* queue = currentQueue();
  if (!queue || !lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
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
    return -1;
  }
  for (;;) {
    drainFd(queue->localFd);
    drainFd(queue->timerFd);
    fetchKernelRecords(*queue);
    handleAllSent(*queue);
    if (takeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    waitForQueue(*queue, INT64_MAX);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) return 0;
  DWORD sender = tLastRetrievedSender;
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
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
  return (bits << 16) | bits;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
  MessageQueue* queue = currentQueue();
  if (!queue || nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount > 0 && !pHandles) ||
      (dwFlags & MWMO_WAITALL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return kernel::waitForAny(nCount, pHandles, dwMilliseconds, queue->epollFd, [queue, dwWakeMask] {
    return (queueStatus(*queue) & dwWakeMask) != 0;
  });
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll ? MWMO_WAITALL : 0);
}

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  std::u16string name = textOf(lpString);
  if (name.empty() || name.size() > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MessageWriter out;
  out.str(name);
  CallResult r = kernel::call(Request::RegisterMessage, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return 0;
  }
  MessageReader in(r.payload);
  return in.u32();
}

DWORD GetMessageSenderProcessId() { return tSenderPid; }

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  MessageQueue* queue = nullptr;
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

namespace user::detail {

// The calling thread's kernel link for window requests.
kernel::CallResult windowCall(kernel::Request type, const kernel::MessageWriter& payload) {
  return kernelCall(type, payload);
}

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
}  // namespace ce
