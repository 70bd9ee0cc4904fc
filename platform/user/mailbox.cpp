// Messages between processes: the calling thread's mailbox at the device
// kernel, posts and sends to another process's windows and threads, the
// replies routed back, and the device-wide registered messages.
#include "../kernel/protocol/mail.h"
#include "queue.h"

#include <ce/host/device.h>
#include <ce/kernel.h>

#include <algorithm>
#include <cstring>

namespace ce {
namespace user::detail {
namespace {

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

// Makes sure the kernel knows the thread's mailbox on the current connection.
DWORD registerMailbox(MessageQueue& queue) {
  kernel::MessageWriter out;
  out.u32(queue.threadId);
  kernel::CallResult r = kernel::call(kernel::Request::RegisterQueue, out, 0, queue.kernelFd);
  if (r.status != ERROR_SUCCESS) return r.status;
  queue.registeredGeneration = r.generation;
  return ERROR_SUCCESS;
}

// A kernel request made for the calling thread, its mailbox registered first
// on the connection that serves it.
kernel::CallResult kernelCall(kernel::Request type, const kernel::MessageWriter& payload) {
  MessageQueue* queue = currentQueue();
  kernel::CallResult r;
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

// Puts one fetched record where it belongs: a reply with the send that
// waits for it, a post with the posted messages, a send with the incoming.
// Under the queue's lock.
void takeRecord(MessageQueue& queue, kernel::MailRecord&& record) {
  if (record.type == kernel::kRecordReply) {
    auto it = queue.awaiting.find(record.id);
    if (it == queue.awaiting.end()) return;  // a send that timed out
    it->second->answer.status = record.status;
    it->second->answer.result = static_cast<LRESULT>(record.lParam);
    it->second->answer.data = std::move(record.data);
    it->second->done = true;
    queue.awaiting.erase(it);
  } else if (record.type == kernel::kRecordMessage && record.mode == kernel::kModePost) {
    Posted posted;
    posted.msg.hwnd = hwndFromValue(record.hwnd);
    posted.msg.message = record.message;
    posted.msg.wParam = static_cast<WPARAM>(record.wParam);
    posted.msg.lParam = static_cast<LPARAM>(record.lParam);
    posted.msg.time = static_cast<DWORD>(device::elapsedMs());
    posted.senderPid = record.senderPid;
    queue.posted.push_back(posted);
  } else if (record.type == kernel::kRecordMessage) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwndFromValue(record.hwnd);
    sent->message = record.message;
    sent->wParam = static_cast<WPARAM>(record.wParam);
    sent->lParam = static_cast<LPARAM>(record.lParam);
    sent->senderPid = record.senderPid;
    sent->data = std::move(record.data);
    sent->notify = record.mode == kernel::kModeNotify;
    sent->remoteId = record.mode == kernel::kModeSend ? record.id : 0;
    queue.incoming.push_back(std::move(sent));
  }
}

}  // namespace

void fetchKernelRecords(MessageQueue& queue) {
  // The kernel raises the descriptor for every record it queues, so an
  // unraised descriptor means an empty mailbox: no request is needed.
  if (!drainFd(queue.kernelFd) || queue.registeredGeneration == 0) return;
  for (;;) {
    kernel::MessageWriter out;
    out.u32(queue.threadId);
    kernel::CallResult r =
        kernel::call(kernel::Request::FetchRecords, out, queue.registeredGeneration);
    if (r.status != ERROR_SUCCESS) return;
    kernel::MessageReader in(r.payload);
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
      kernel::MailRecord record;
      if (!kernel::readMail(in, record)) break;
      std::lock_guard guard(queue.lock);
      takeRecord(queue, std::move(record));
    }
    if (in.u32() == 0) return;
  }
}

void dropMailbox(const MessageQueue& queue) {
  if (queue.registeredGeneration == 0) return;
  kernel::MessageWriter out;
  out.u32(queue.threadId);
  kernel::call(kernel::Request::DropQueue, out, queue.registeredGeneration);
}

void replyToProcess(uint32_t id, SendResult answer) {
  kernel::MailRecord reply;
  reply.type = kernel::kRecordReply;
  reply.id = id;
  reply.status = answer.status;
  reply.lParam = static_cast<uint64_t>(answer.result);
  reply.data = std::move(answer.data);
  if (reply.data.size() > kernel::kMaxRecordBytes) reply.data.resize(kernel::kMaxRecordBytes);
  kernel::MessageWriter out;
  kernel::writeReply(out, reply);
  kernel::call(kernel::Request::Reply, out);
}

bool crossesAsIntegers(UINT message, LPARAM lParam) {
  if (message >= WM_USER) return true;
  if (message == WM_TIMER) return lParam == 0;  // a timer procedure is an address
  return std::find(std::begin(kIntegerMessages), std::end(kIntegerMessages), message) !=
         std::end(kIntegerMessages);
}

DWORD encodeForProcess(UINT message, LPARAM lParam, const std::vector<uint8_t>& data,
                       std::vector<uint8_t>& bytes) {
  if (message == kScreenView || message == kScreenAct) {
    bytes = data;
    return ERROR_SUCCESS;
  }
  if (message == WM_COPYDATA) {
    auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!record || (record->cbData > 0 && !record->lpData) ||
        record->cbData > kernel::kMaxRecordBytes - 8)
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
                    uint32_t mode, std::vector<uint8_t> bytes, uint32_t& id) {
  kernel::MailRecord record;
  record.senderThread = GetCurrentThreadId();
  record.hwnd = hwndValue(hwnd);
  record.message = message;
  record.wParam = static_cast<uint64_t>(wParam);
  record.lParam = static_cast<uint64_t>(lParam);
  record.mode = mode;
  record.data = std::move(bytes);
  kernel::MessageWriter out;
  kernel::writePost(out, record, thread);
  kernel::CallResult r = kernelCall(kernel::Request::PostRecord, out);
  if (r.status != ERROR_SUCCESS) return r.status;
  kernel::MessageReader in(r.payload);
  id = in.u32();
  return ERROR_SUCCESS;
}

// The calling thread's kernel link for window requests.
kernel::CallResult windowCall(kernel::Request type, const kernel::MessageWriter& payload) {
  return kernelCall(type, payload);
}

}  // namespace user::detail

using namespace user::detail;

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  std::u16string name = textOf(lpString);
  if (name.empty() || name.size() > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  kernel::MessageWriter out;
  out.str(name);
  kernel::CallResult r = kernel::call(kernel::Request::RegisterMessage, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return 0;
  }
  kernel::MessageReader in(r.payload);
  return in.u32();
}

}  // namespace ce
