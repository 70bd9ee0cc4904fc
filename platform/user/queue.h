// What the message queue's files share. queue.cpp keeps each thread's queue
// and the messages between threads of this process, mailbox.cpp carries
// messages to and from other processes through the device kernel's
// mailboxes, timers.cpp keeps the timers.
//
// A queue is ready to be looked at when its epoll descriptor polls readable:
// it joins the queue's own eventfd (raised for local posts, sends and
// replies), the eventfd the kernel raises when the thread's mailbox holds
// records, and a timerfd armed for the earliest timer.
#pragma once

#include "internal.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ce::user::detail {

// A thread's queue holds at most this many posted messages, as on the device.
constexpr size_t kMaxPosted = 10000;

// The host's monotonic clock in nanoseconds.
int64_t nowNs();
// Makes an eventfd readable.
void raiseFd(int fd);
// Makes the descriptor not readable; true when it was.
bool drainFd(int fd);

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

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  explicit MessageQueue(DWORD thread);
  ~MessageQueue();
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

// The queue of a thread of this process, or null.
std::shared_ptr<MessageQueue> queueOfThread(DWORD thread);
// The calling thread's queue, made when missing (null when it cannot be).
MessageQueue* currentQueue();

// Whether a message (of a window's children too) passes a GetMessage filter.
bool matchesFilter(const MSG& msg, HWND hwnd, UINT low, UINT high);

// Mailbox: messages to and from other processes.

// Moves the records of the thread's kernel mailbox into its queue.
void fetchKernelRecords(MessageQueue& queue);
// Tells the kernel the thread's mailbox goes.
void dropMailbox(const MessageQueue& queue);
// Answers a send that came from another process.
void replyToProcess(uint32_t id, SendResult answer);
// Whether a message may travel to another process as it is: its
// parameters are plain integers (or window handles).
bool crossesAsIntegers(UINT message, LPARAM lParam);
// Builds the bytes that carry a message to another process, or fails.
DWORD encodeForProcess(UINT message, LPARAM lParam, const std::vector<uint8_t>& data,
                       std::vector<uint8_t>& bytes);
// Posts or sends (by `mode`) a message to another process's window, or to
// one of its threads when `hwnd` is null; `id` is a send's reply id.
DWORD postToProcess(HWND hwnd, DWORD thread, UINT message, WPARAM wParam, LPARAM lParam,
                    uint32_t mode, std::vector<uint8_t> bytes, uint32_t& id);

// Timers. Under the queue's lock.

// Arms the queue's timerfd for its earliest timer.
void armTimer(MessageQueue& queue);
// Whether a timer of the queue is due.
bool timerDue(const MessageQueue& queue, int64_t now);
// Takes the WM_TIMER of the first due timer that passes the filter; with
// `remove` the timer's next time comes.
bool takeTimer(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove);
// Whether the calling thread has the timer (window, id) with that procedure:
// only then is a WM_TIMER's lParam a procedure to call. A WM_TIMER that a
// program posts itself carries its own data there.
bool isTimerProcedure(HWND hwnd, UINT_PTR id, LPARAM procedure);

}  // namespace ce::user::detail
