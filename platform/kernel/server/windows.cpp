// Windows of the device's processes as the kernel knows them, the atom table
// of registered messages, and the mailboxes through which a message reaches
// a thread of another process.
//
// A window's messages are handled by the thread that created it. A process
// posts or sends a message for another process's window here; the kernel
// queues a record in the owning thread's mailbox and raises the descriptor
// that thread registered, and the thread fetches its records. A send gets an
// id; the receiver answers with Reply, which the kernel routes back to the
// sender's mailbox. When a receiver goes away, each send still waiting for it
// is answered with a failure, so no sender waits for a dead window.
#include "windows.h"

#include <ce/user.h>
#include <ce/utf16.h>

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ce::kernel::server::windows {
namespace {

constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxTitleLength = 1024;
// Guards against a runaway process: windows per client, records per mailbox.
constexpr size_t kMaxWindowsPerClient = 4096;
constexpr size_t kMaxMailboxRecords = 10000;
constexpr uint32_t kFirstWindow = 0x00010000;
constexpr uint32_t kFirstAtom = 0xC000;
constexpr uint32_t kLastAtom = 0xFFFF;

struct WindowRecord {
  uint64_t client = 0;
  uint32_t pid = 0;
  uint32_t thread = 0;
  uint32_t parent = 0;
  bool visible = false;
  std::u16string className;
  std::u16string title;
};

struct Mailbox {
  int fd = -1;
  std::deque<MailRecord> records;
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() {
    if (fd >= 0) ::close(fd);
  }
};

using ThreadKey = std::pair<uint64_t, uint32_t>;  // client, thread

struct PendingSend {
  ThreadKey sender;
  ThreadKey receiver;
};

struct State {
  std::map<uint32_t, WindowRecord> windows;
  uint32_t nextWindow = kFirstWindow;
  std::map<ThreadKey, std::unique_ptr<Mailbox>> mailboxes;
  std::map<uint32_t, PendingSend> pending;
  uint32_t nextSend = 1;
  std::map<std::u16string, uint32_t> atoms;  // by folded name
};

State& state() {
  static State* instance = new State;  // lives until exit, on purpose
  return *instance;
}

void raise(Mailbox& box) {
  uint64_t one = 1;
  while (::write(box.fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

Mailbox* mailboxOf(const ThreadKey& key) {
  auto it = state().mailboxes.find(key);
  return it == state().mailboxes.end() ? nullptr : it->second.get();
}

Mailbox* mailboxOfThread(uint32_t thread, ThreadKey& key) {
  for (auto& [k, box] : state().mailboxes) {
    if (k.second == thread) {
      key = k;
      return box.get();
    }
  }
  return nullptr;
}

DWORD deliver(Mailbox& box, MailRecord record) {
  if (box.records.size() >= kMaxMailboxRecords) return ERROR_NOT_ENOUGH_QUOTA;
  box.records.push_back(std::move(record));
  raise(box);
  return ERROR_SUCCESS;
}

// Answers a send that will never be handled.
void failSend(uint32_t id, const PendingSend& send) {
  Mailbox* box = mailboxOf(send.sender);
  if (!box) return;
  MailRecord record;
  record.type = kRecordReply;
  record.id = id;
  record.status = ERROR_INVALID_WINDOW_HANDLE;
  box->records.push_back(std::move(record));
  raise(*box);
}

// Drops what belongs to one thread (or to every thread of the client, when
// `thread` is 0): its windows, its mailbox, and the sends waiting for it.
void dropThread(uint64_t client, uint32_t thread) {
  State& s = state();
  std::erase_if(s.windows, [&](const auto& entry) {
    return entry.second.client == client && (thread == 0 || entry.second.thread == thread);
  });
  auto belongs = [&](const ThreadKey& key) {
    return key.first == client && (thread == 0 || key.second == thread);
  };
  std::erase_if(s.mailboxes, [&](const auto& entry) { return belongs(entry.first); });
  std::vector<std::pair<uint32_t, PendingSend>> failed;
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (belongs(it->second.receiver)) {
      failed.emplace_back(it->first, it->second);
      it = s.pending.erase(it);
    } else if (belongs(it->second.sender)) {
      it = s.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, send] : failed) failSend(id, send);
}

void writeWindow(MessageWriter& out, uint32_t hwnd, const WindowRecord& w) {
  out.u32(hwnd);
  out.u32(w.pid);
  out.u32(w.thread);
  out.u32(w.parent);
  out.u32(w.visible ? 1 : 0);
  out.str(w.className);
  out.str(w.title);
}

}  // namespace

DWORD createWindow(RequestContext& context) {
  uint32_t thread = context.in.u32();
  uint32_t parent = context.in.u32();
  uint32_t visible = context.in.u32();
  std::u16string className = context.in.str(kMaxNameLength);
  std::u16string title = context.in.str(kMaxTitleLength);
  if (!context.in.done() || thread == 0) return ERROR_INVALID_PARAMETER;
  State& s = state();
  size_t mine = 0;
  for (const auto& [hwnd, w] : s.windows) mine += w.client == context.client.id ? 1 : 0;
  if (mine >= kMaxWindowsPerClient) return ERROR_NOT_ENOUGH_MEMORY;
  // Handles are even 32-bit values that are not reused while the kernel runs
  // (until the counter wraps, when taken ones are skipped).
  uint32_t hwnd;
  do {
    hwnd = s.nextWindow;
    s.nextWindow += 2;
    if (s.nextWindow < kFirstWindow) s.nextWindow = kFirstWindow;
  } while (s.windows.count(hwnd) != 0);
  WindowRecord record;
  record.client = context.client.id;
  record.pid = static_cast<uint32_t>(context.client.pid);
  record.thread = thread;
  record.parent = parent;
  record.visible = visible != 0;
  record.className = std::move(className);
  record.title = std::move(title);
  s.windows.emplace(hwnd, std::move(record));
  context.out.u32(hwnd);
  return ERROR_SUCCESS;
}

DWORD destroyWindow(RequestContext& context) {
  uint32_t hwnd = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto it = state().windows.find(hwnd);
  if (it == state().windows.end() || it->second.client != context.client.id)
    return ERROR_INVALID_WINDOW_HANDLE;
  state().windows.erase(it);
  return ERROR_SUCCESS;
}

DWORD setWindowInfo(RequestContext& context) {
  uint32_t hwnd = context.in.u32();
  uint32_t visible = context.in.u32();
  std::u16string title = context.in.str(kMaxTitleLength);
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto it = state().windows.find(hwnd);
  if (it == state().windows.end() || it->second.client != context.client.id)
    return ERROR_INVALID_WINDOW_HANDLE;
  it->second.visible = visible != 0;
  it->second.title = std::move(title);
  return ERROR_SUCCESS;
}

DWORD findWindow(RequestContext& context) {
  uint32_t hasClass = context.in.u32();
  uint32_t hasTitle = context.in.u32();
  std::u16string className = context.in.str(kMaxNameLength);
  std::u16string title = context.in.str(kMaxTitleLength);
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  // The newest matching top-level window.
  const auto& windows = state().windows;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const WindowRecord& w = it->second;
    if (w.parent != 0) continue;
    if (hasClass && !equalsNoCase(w.className, className)) continue;
    if (hasTitle && w.title != title) continue;
    context.out.u32(it->first);
    return ERROR_SUCCESS;
  }
  context.out.u32(0);
  return ERROR_SUCCESS;
}

DWORD enumWindows(RequestContext& context) {
  uint32_t after = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  // Top-level windows newest first; `after` continues a listing that did not
  // fit one record.
  MessageWriter list;
  uint32_t count = 0;
  bool more = false;
  const auto& windows = state().windows;
  auto it = windows.rbegin();
  if (after != 0) {
    while (it != windows.rend() && it->first >= after) ++it;
  }
  for (; it != windows.rend(); ++it) {
    if (it->second.parent != 0) continue;
    if (list.bytes().size() > kMaxMessageBytes - 8 * 1024) {
      more = true;
      break;
    }
    writeWindow(list, it->first, it->second);
    ++count;
  }
  context.out.u32(count);
  context.out.raw(list.bytes().data(), list.bytes().size());
  context.out.u32(more ? 1 : 0);
  return ERROR_SUCCESS;
}

DWORD windowInfo(RequestContext& context) {
  uint32_t hwnd = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  auto it = state().windows.find(hwnd);
  if (it == state().windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
  const WindowRecord& w = it->second;
  context.out.u32(w.pid);
  context.out.u32(w.thread);
  context.out.u32(w.parent);
  context.out.u32(w.visible ? 1 : 0);
  context.out.str(w.className);
  context.out.str(w.title);
  return ERROR_SUCCESS;
}

DWORD registerMessage(RequestContext& context) {
  std::u16string name = context.in.str(kMaxNameLength);
  if (!context.in.done() || name.empty()) return ERROR_INVALID_PARAMETER;
  State& s = state();
  std::u16string key = foldedCopy(name);
  auto it = s.atoms.find(key);
  if (it == s.atoms.end()) {
    uint32_t number = kFirstAtom + static_cast<uint32_t>(s.atoms.size());
    if (number > kLastAtom) return ERROR_NOT_ENOUGH_MEMORY;
    it = s.atoms.emplace(std::move(key), number).first;
  }
  context.out.u32(it->second);
  return ERROR_SUCCESS;
}

DWORD registerQueue(RequestContext& context) {
  uint32_t thread = context.in.u32();
  if (!context.in.done() || thread == 0 || !isEventFd(context.passedFd))
    return ERROR_INVALID_PARAMETER;
  auto& slot = state().mailboxes[{context.client.id, thread}];
  if (!slot) slot = std::make_unique<Mailbox>();
  if (slot->fd >= 0) ::close(slot->fd);
  slot->fd = context.passedFd;
  context.passedFd = -1;
  if (!slot->records.empty()) raise(*slot);
  return ERROR_SUCCESS;
}

DWORD dropQueue(RequestContext& context) {
  uint32_t thread = context.in.u32();
  if (!context.in.done() || thread == 0) return ERROR_INVALID_PARAMETER;
  dropThread(context.client.id, thread);
  return ERROR_SUCCESS;
}

DWORD postRecord(RequestContext& context) {
  MailRecord record;
  uint32_t targetThread = 0;
  if (!readPost(context.in, record, targetThread)) return ERROR_INVALID_PARAMETER;
  record.senderPid = static_cast<uint32_t>(context.client.pid);
  State& s = state();
  ThreadKey target;
  Mailbox* box = nullptr;
  if (record.hwnd != 0) {
    auto it = s.windows.find(record.hwnd);
    if (it == s.windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
    target = {it->second.client, it->second.thread};
    box = mailboxOf(target);
    if (!box) return ERROR_INVALID_WINDOW_HANDLE;
  } else {
    // A message to a thread; sends go to windows only.
    box = mailboxOfThread(targetThread, target);
    if (!box || record.mode != kModePost) return ERROR_INVALID_THREAD_ID;
  }
  ThreadKey sender{context.client.id, record.senderThread};
  if (record.mode == kModeSend) {
    // The sender must be able to receive the reply.
    if (!mailboxOf(sender)) return ERROR_INVALID_PARAMETER;
    do {
      record.id = s.nextSend++;
    } while (record.id == 0 || s.pending.count(record.id) != 0);
  }
  uint32_t id = record.id;
  DWORD status = deliver(*box, std::move(record));
  if (status != ERROR_SUCCESS) return status;
  if (id != 0) s.pending.emplace(id, PendingSend{sender, target});
  context.out.u32(id);
  return ERROR_SUCCESS;
}

DWORD fetchRecords(RequestContext& context) {
  uint32_t thread = context.in.u32();
  if (!context.in.done()) return ERROR_INVALID_PARAMETER;
  Mailbox* box = mailboxOf({context.client.id, thread});
  if (!box) return ERROR_INVALID_THREAD_ID;
  MessageWriter list;
  uint32_t count = 0;
  while (!box->records.empty()) {
    const MailRecord& r = box->records.front();
    // Every record fits one answer on its own.
    if (count > 0 && list.bytes().size() + r.data.size() + 64 > kMaxMessageBytes - 16) break;
    writeMail(list, r);
    ++count;
    box->records.pop_front();
  }
  context.out.u32(count);
  context.out.raw(list.bytes().data(), list.bytes().size());
  context.out.u32(box->records.empty() ? 0 : 1);
  return ERROR_SUCCESS;
}

DWORD reply(RequestContext& context) {
  MailRecord record;
  if (!readReply(context.in, record)) return ERROR_INVALID_PARAMETER;
  State& s = state();
  auto it = s.pending.find(record.id);
  // Only the receiver answers; a send whose sender went away is dropped.
  if (it == s.pending.end() || it->second.receiver.first != context.client.id)
    return ERROR_INVALID_PARAMETER;
  ThreadKey sender = it->second.sender;
  s.pending.erase(it);
  if (Mailbox* box = mailboxOf(sender)) {
    box->records.push_back(std::move(record));  // replies are never refused
    raise(*box);
  }
  return ERROR_SUCCESS;
}

void clientGone(Client& client) { dropThread(client.id, 0); }

void reset() {
  State& s = state();
  s.windows.clear();
  s.mailboxes.clear();
  s.pending.clear();
  s.atoms.clear();
  s.nextWindow = kFirstWindow;
  s.nextSend = 1;
}

}  // namespace ce::kernel::server::windows
