// The device kernel's window requests, driven directly as several processes
// would send them: the window registry, the atom table, mailboxes, replies
// routed to their sender, and sends failed when their receiver goes.
#include "../../kernel/server/server.h"
#include "../../kernel/server/windows.h"

#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

namespace ce::kernel::server {
namespace {

// The payload is the raw answer. Callers read it field by field with a MessageReader, in the order
// the request's handler wrote it.
struct Answer {
  DWORD status;
  std::vector<uint8_t> payload;
};

// Calls dispatch directly on the test's thread, so the request is complete on return and tests can
// play several processes in a fixed order.
Answer request(Client& client, Request type, const MessageWriter& payload, int passFd = -1) {
  MessageReader in(payload.bytes());
  MessageWriter out;
  RequestContext context{client, in, out, passFd};
  DWORD status = dispatch(static_cast<uint32_t>(type), context);
  // A descriptor left in the context that is not the one passed in came from the handler. No
  // caller of this helper receives it, so it is closed here.
  if (context.passedFd >= 0 && context.passedFd != passFd) ::close(context.passedFd);
  return {status, out.bytes()};
}

// The window state behind dispatch outlasts a single test, so each test has to hand back its
// clients and reset that state.
class KernelWindowsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // This also covers clients that a test has already sent away, so clientGone must bear being
    // called twice for the same client.
    for (Client& c : clients_) clientGone(c);
    windows::reset();
  }
  // Returns the new window's number. A parent of 0 makes it a top-level window, and the write
  // order below is the request's layout.
  uint32_t create(Client& client, uint32_t thread, const std::u16string& className,
                  const std::u16string& title, uint32_t parent = 0) {
    MessageWriter w;
    w.u32(thread);
    w.u32(parent);
    w.u32(1);
    w.str(className);
    w.str(title);
    Answer a = request(client, Request::CreateWindow, w);
    EXPECT_EQ(a.status, ERROR_SUCCESS);
    MessageReader r(a.payload);
    return r.u32();
  }
  // A null pointer means "do not compare this". The two leading flags carry that, since an empty
  // string alone could not be told from a wish for an empty title. The result is 0 when nothing
  // matches.
  uint32_t find(Client& client, const std::u16string* className, const std::u16string* title) {
    MessageWriter w;
    w.u32(className ? 1 : 0);
    w.u32(title ? 1 : 0);
    w.str(className ? *className : u"");
    w.str(title ? *title : u"");
    Answer a = request(client, Request::FindWindow, w);
    EXPECT_EQ(a.status, ERROR_SUCCESS);
    MessageReader r(a.payload);
    return r.u32();
  }
  // Registers a mailbox; the eventfd stays the test's to poll.
  int mailbox(Client& client, uint32_t thread) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Both descriptors refer to the same event counter. The duplicate goes with the request, and a
    // signal raised through it can be read from fd, which the fixture closes at the end.
    int passed = ::dup(fd);
    MessageWriter w;
    w.u32(thread);
    EXPECT_EQ(request(client, Request::RegisterQueue, w, passed).status, ERROR_SUCCESS);
    fds_.push_back(fd);
    return fd;
  }
  // Reading an eventfd sets its counter back to zero, so each call answers for the time since the
  // last one. The descriptor does not block, so a mailbox that was not raised gives false at once.
  static bool raised(int fd) {
    uint64_t value = 0;
    return ::read(fd, &value, sizeof value) == sizeof value && value > 0;
  }
  // A window is addressed by hwnd and a thread by targetThread, with 0 for the one not used. The
  // id is overwritten on every call, so a test that still needs an earlier one must use it first.
  DWORD post(Client& client, uint32_t thread, uint32_t hwnd, uint32_t targetThread, uint32_t mode,
             uint32_t& id, size_t bytes = 0) {
    MessageWriter w;
    w.u32(thread);
    w.u32(hwnd);
    w.u32(targetThread);
    w.u32(WM_USER + 1);
    w.u64(7);
    w.u64(8);
    w.u32(mode);
    std::vector<uint8_t> data(bytes, 0xAB);
    w.blob(data.data(), data.size());
    Answer a = request(client, Request::PostRecord, w);
    MessageReader r(a.payload);
    id = r.u32();
    return a.status;
  }
  // Each record becomes a row the tests index by number: 0 type, 1 id, 2 hwnd, 3 message, 4 mode,
  // 5 sender's process, 6 status, 7 size of the data. Values that are left out are still read,
  // because the reader has to stay in step with the layout.
  std::vector<std::vector<uint32_t>> fetch(Client& client, uint32_t thread) {
    MessageWriter w;
    w.u32(thread);
    Answer a = request(client, Request::FetchRecords, w);
    EXPECT_EQ(a.status, ERROR_SUCCESS);
    MessageReader r(a.payload);
    std::vector<std::vector<uint32_t>> records;
    uint32_t count = r.u32();
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint32_t> f;
      f.push_back(r.u32());  // type
      f.push_back(r.u32());  // id
      f.push_back(r.u32());  // hwnd
      f.push_back(r.u32());  // message
      r.u64();
      r.u64();
      f.push_back(r.u32());  // mode
      f.push_back(r.u32());  // sender pid
      r.u32();
      f.push_back(r.u32());  // status
      f.push_back(static_cast<uint32_t>(r.blob(kMaxRecordBytes).size()));
      records.push_back(f);
    }
    // One more number follows the records. Reading it lets done() prove that the answer holds
    // nothing beyond the expected layout.
    r.u32();
    EXPECT_TRUE(r.done());
    return records;
  }
  // The destructor runs after TearDown, so the test's descriptors stay open while the clients are
  // let go.
  ~KernelWindowsTest() override {
    for (int fd : fds_) ::close(fd);
  }
  // The third value is the process id that WindowInfo and fetched records report, such as 1001 for
  // the first client.
  Client clients_[3] = {{101, -1, 1001}, {102, -1, 1002}, {103, -1, 1003}};
  std::vector<int> fds_;
};

TEST_F(KernelWindowsTest, WindowsAreFoundByClassWithoutCaseAndByExactTitle) {
  uint32_t first = create(clients_[0], 11, u"KorvelDockvaneSystemTray", u"Agent");
  uint32_t child = create(clients_[0], 11, u"KorvelDockvaneSystemTray", u"Child", first);
  uint32_t newer = create(clients_[1], 21, u"korveldockvanesystemtray", u"Other");
  EXPECT_NE(first, newer);
  // Window numbers are even.
  EXPECT_EQ(first % 2, 0u);
  std::u16string cls = u"KORVELDOCKVANESYSTEMTRAY", title = u"Agent", wrongCase = u"agent",
                 childTitle = u"Child";
  EXPECT_EQ(find(clients_[2], &cls, nullptr), newer);  // the newest
  EXPECT_EQ(find(clients_[2], &cls, &title), first);
  EXPECT_EQ(find(clients_[2], nullptr, &wrongCase), 0u);
  EXPECT_EQ(find(clients_[2], nullptr, &childTitle), 0u);  // children are not top-level
  (void)child;

  // The answer begins with the owner's process and thread, here 1001 and 11 as given when the
  // window was created.
  MessageWriter info;
  info.u32(first);
  Answer a = request(clients_[2], Request::WindowInfo, info);
  ASSERT_EQ(a.status, ERROR_SUCCESS);
  MessageReader r(a.payload);
  EXPECT_EQ(r.u32(), 1001u);
  EXPECT_EQ(r.u32(), 11u);

  // Only the owner changes or destroys a window.
  MessageWriter destroy;
  // A client that is not the owner gets the same error as for a window that does not exist.
  destroy.u32(first);
  EXPECT_EQ(request(clients_[1], Request::DestroyWindow, destroy).status,
            ERROR_INVALID_WINDOW_HANDLE);
  MessageWriter rename;
  rename.u32(first);
  rename.u32(1);
  rename.str(u"Renamed");
  EXPECT_EQ(request(clients_[1], Request::SetWindowInfo, rename).status,
            ERROR_INVALID_WINDOW_HANDLE);
  // The very request refused a moment ago now succeeds, so it was the sender that made the
  // difference and not the content.
  EXPECT_EQ(request(clients_[0], Request::SetWindowInfo, rename).status, ERROR_SUCCESS);
  std::u16string renamed = u"Renamed";
  EXPECT_EQ(find(clients_[2], nullptr, &renamed), first);

  MessageWriter list;
  list.u32(0);
  a = request(clients_[2], Request::EnumWindows, list);
  ASSERT_EQ(a.status, ERROR_SUCCESS);
  MessageReader l(a.payload);
  // The count covers the two top-level windows, first and newer. The child is left out, as it was
  // in the search by title.
  EXPECT_EQ(l.u32(), 2u);

  // A client that goes takes its windows with it.
  clientGone(clients_[1]);
  // While it existed, newer hid first in a search by class alone. With its client gone the older
  // window is found again.
  EXPECT_EQ(find(clients_[2], &cls, nullptr), first);
}

TEST_F(KernelWindowsTest, ASendIsAnsweredToItsSenderAndFailedWhenTheReceiverGoes) {
  int senderBox = mailbox(clients_[0], 11);
  int receiverBox = mailbox(clients_[1], 21);
  uint32_t hwnd = create(clients_[1], 21, u"Target", u"");
  uint32_t id = 0;
  ASSERT_EQ(post(clients_[0], 11, hwnd, 0, kModeSend, id, 8), ERROR_SUCCESS);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(raised(receiverBox));
  auto records = fetch(clients_[1], 21);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], kRecordMessage);
  EXPECT_EQ(records[0][1], id);
  EXPECT_EQ(records[0][5], 1001u);  // the sender's process
  EXPECT_EQ(records[0][7], 8u);

  // Only the receiver answers, once.
  MessageWriter reply;
  // The layout is the send's id, a status, the 64-bit result and any data returned. The same bytes
  // go out three times below, so only the client and the moment differ.
  reply.u32(id);
  reply.u32(ERROR_SUCCESS);
  reply.u64(99);
  reply.blob(nullptr, 0);
  EXPECT_EQ(request(clients_[2], Request::Reply, reply).status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(request(clients_[1], Request::Reply, reply).status, ERROR_SUCCESS);
  // The first answer used up the id, so a repeat is refused even from the right receiver.
  EXPECT_EQ(request(clients_[1], Request::Reply, reply).status, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(raised(senderBox));
  records = fetch(clients_[0], 11);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], kRecordReply);

  // A second send, then the receiver's process goes: the sender is answered.
  ASSERT_EQ(post(clients_[0], 11, hwnd, 0, kModeSend, id), ERROR_SUCCESS);
  // The receiver has not fetched the second send yet, so this covers a message still waiting in
  // its mailbox.
  clientGone(clients_[1]);
  EXPECT_TRUE(raised(senderBox));
  records = fetch(clients_[0], 11);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], kRecordReply);
  EXPECT_EQ(records[0][1], id);
  // The sender gets an ordinary reply record with the id of its send. The failure is told by the
  // status field alone.
  EXPECT_EQ(records[0][6], ERROR_INVALID_WINDOW_HANDLE);
  // The window went with its client, so a new send is refused at once instead of being queued for
  // nobody.
  EXPECT_EQ(post(clients_[0], 11, hwnd, 0, kModeSend, id), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(KernelWindowsTest, RecordsAreCheckedAndMailboxesBounded) {
  mailbox(clients_[0], 11);
  mailbox(clients_[1], 21);
  uint32_t hwnd = create(clients_[1], 21, u"Target", u"");
  uint32_t id = 0;
  struct Case {
    const char* name;
    uint32_t hwnd;
    uint32_t thread;
    uint32_t mode;
    size_t bytes;
    DWORD status;
  };
  // The last two rows are accepted and leave two records in the receiver's mailbox, which the
  // fetch after the table counts. The size limit is tried on both sides: kMaxRecordBytes passes
  // and one byte more does not.
  const Case kCases[] = {
      {"unknown window", 0x7FFE, 0, kModePost, 0, ERROR_INVALID_WINDOW_HANDLE},
      {"unknown thread", 0, 999, kModePost, 0, ERROR_INVALID_THREAD_ID},
      {"send to a thread", 0, 21, kModeSend, 0, ERROR_INVALID_THREAD_ID},
      {"unknown mode", hwnd, 0, 7, 0, ERROR_INVALID_PARAMETER},
      {"too many bytes", hwnd, 0, kModePost, kMaxRecordBytes + 1, ERROR_INVALID_PARAMETER},
      {"post to a thread", 0, 21, kModePost, 0, ERROR_SUCCESS},
      {"largest record", hwnd, 0, kModeNotify, kMaxRecordBytes, ERROR_SUCCESS},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(post(clients_[0], 11, c.hwnd, c.thread, c.mode, id, c.bytes), c.status) << c.name;
  // A sender without a mailbox cannot be answered.
  EXPECT_EQ(post(clients_[2], 31, hwnd, 0, kModeSend, id), ERROR_INVALID_PARAMETER);
  // This fetch also empties the mailbox, so the count of accepted posts below starts from zero.
  EXPECT_EQ(fetch(clients_[1], 21).size(), 2u);
  DWORD status = ERROR_SUCCESS;
  int accepted = 0;
  while ((status = post(clients_[0], 11, hwnd, 0, kModePost, id)) == ERROR_SUCCESS) ++accepted;
  EXPECT_EQ(accepted, 10000);
  EXPECT_EQ(status, ERROR_NOT_ENOUGH_QUOTA);
  // Fetching empties it in answers that each fit one record.
  size_t fetched = 0;
  // One answer holds only part of the 10000 records, hence the repeated fetches. The limit of 100
  // rounds ends the loop if a fetch keeps bringing nothing.
  for (int i = 0; i < 100 && fetched < 10000; ++i) fetched += fetch(clients_[1], 21).size();
  EXPECT_EQ(fetched, 10000u);
}

TEST_F(KernelWindowsTest, RegisteredMessagesShareNumbersUntilTheTableIsFull) {
  // Returns the status unchecked, because some calls below are meant to fail.
  auto registerName = [&](const std::u16string& name, uint32_t& number) {
    MessageWriter w;
    w.str(name);
    Answer a = request(clients_[0], Request::RegisterMessage, w);
    MessageReader r(a.payload);
    number = r.u32();
    return a.status;
  };
  uint32_t a = 0, b = 0;
  ASSERT_EQ(registerName(u"GVLaunch IPC Message", a), ERROR_SUCCESS);
  ASSERT_EQ(registerName(u"gvlaunch ipc MESSAGE", b), ERROR_SUCCESS);
  EXPECT_EQ(a, b);
  // Numbers run from 0xC000 to 0xFFFF, which makes 0x4000 or 16384 in all, and the first name
  // registered gets the lowest.
  EXPECT_EQ(a, 0xC000u);
  EXPECT_EQ(registerName(u"", b), ERROR_INVALID_PARAMETER);
  DWORD status = ERROR_SUCCESS;
  uint32_t last = 0, number = 0;
  // One number is already taken, so 16383 of these names fit before the table is full. The bound
  // of 0x5000, or 20480, lies above that and only stops the loop if the table never fills.
  for (int i = 0; status == ERROR_SUCCESS && i < 0x5000; ++i) {
    status = registerName(u"m" + widen(std::to_string(i)), number);
    // Kept on success only, so that last is the highest number really given out when the refusal
    // comes.
    if (status == ERROR_SUCCESS) last = number;
  }
  EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(last, 0xFFFFu);
  // Known names still answer.
  EXPECT_EQ(registerName(u"GVLAUNCH IPC MESSAGE", b), ERROR_SUCCESS);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace ce::kernel::server
