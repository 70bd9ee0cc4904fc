// Windows and messages between two processes of one device: look-ups by
// class, WM_COPYDATA copied with its kind and bytes, a sender that answers
// what is sent to it while it waits, the sender's process, refusals of
// pointer messages, time-outs and windows that die.
#include "../../kernel/protocol/wire.h"
#include <ce/kernel.h>
#include <ce/process.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace ce {
namespace {

using kernel::testing::HelperProcess;

constexpr UINT kAskBack = WM_USER + 1;
constexpr UINT kBackValue = WM_USER + 2;
constexpr UINT kWhoSent = WM_USER + 3;
constexpr UINT kBlock = WM_USER + 4;
constexpr UINT kRegistered = WM_USER + 6;
constexpr UINT kPostBack = WM_USER + 7;
constexpr UINT kNotified = WM_USER + 8;

std::atomic<int> gBackCalls{0};

LRESULT backProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kBackValue) {
    ++gBackCalls;
    return static_cast<LRESULT>(wParam * 2);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<HelperProcess>(std::vector<std::string>{"serve"});
    std::string line = peer_->readLine();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    peerWindow_ = hwndFromValue(static_cast<uint32_t>(std::stoul(line.substr(6))));
  }
  void TearDown() override {
    if (peer_ && IsWindow(peerWindow_)) PostMessageW(peerWindow_, WM_CLOSE, 0, 0);
    if (peer_) peer_->wait();
  }
  testing::TempDevice device_;
  std::unique_ptr<HelperProcess> peer_;
  HWND peerWindow_ = nullptr;
};

TEST_F(CrossProcessTest, FindsTheWindowByClassAndSendsCopyDataWithKindAndBytes) {
  HWND found = FindWindowW(u"peerwindowclass", nullptr);
  EXPECT_EQ(found, peerWindow_);
  EXPECT_EQ(FindWindowW(u"PeerWindowClass", u"Peer"), peerWindow_);
  EXPECT_EQ(FindWindowW(nullptr, u"Peer"), peerWindow_);
  EXPECT_EQ(FindWindowW(u"PeerWindowClass", u"Other"), nullptr);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(found, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(peer_->pid()));
  char16_t name[64];
  EXPECT_EQ(GetClassNameW(found, name, 64), 15);
  EXPECT_EQ(std::u16string(name), u"PeerWindowClass");
  EXPECT_EQ(GetWindowTextW(found, name, 64), 4);

  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  COPYDATASTRUCT record{3, sizeof bytes, bytes};
  // The peer answers kind * 1000000 + count * 1000 + the bytes' sum.
  EXPECT_EQ(SendMessageW(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)), 3008036);
  COPYDATASTRUCT empty{6, 0, nullptr};
  EXPECT_EQ(SendMessageW(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 6000000);
}

TEST_F(CrossProcessTest, WhileWaitingForTheBusyPeerItsOwnWindowIsServed) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = backProc;
  wc.lpszClassName = u"BackClass";
  RegisterClassW(&wc);
  HWND mine = CreateWindowW(u"BackClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  gBackCalls = 0;
  // The peer, while handling this, sends 21 to `mine` and adds one to 42.
  EXPECT_EQ(SendMessageW(peerWindow_, kAskBack, hwndValue(mine), 0), 43);
  EXPECT_EQ(gBackCalls.load(), 1);
  DestroyWindow(mine);
  UnregisterClassW(u"BackClass", nullptr);
}

TEST_F(CrossProcessTest, TheReceiverLearnsTheSendersProcess) {
  EXPECT_EQ(SendMessageW(peerWindow_, kWhoSent, 0, 0), static_cast<LRESULT>(::getpid()));
  EXPECT_EQ(SendMessageW(peerWindow_, kRegistered, 0, 0),
            static_cast<LRESULT>(RegisterWindowMessageW(u"PEER SHARED MESSAGE")));
}

TEST_F(CrossProcessTest, MessagesWhosePointersCannotCrossAreRefused) {
  struct Case {
    const char* name;
    UINT message;
    bool post;
  };
  constexpr Case kCases[] = {
      {"send WM_SETTEXT", WM_SETTEXT, false}, {"send WM_GETTEXT", WM_GETTEXT, false},
      {"send WM_NOTIFY", WM_NOTIFY, false},   {"post WM_COPYDATA", WM_COPYDATA, true},
      {"post WM_SETTEXT", WM_SETTEXT, true},
  };
  char16_t text[] = u"x";
  for (const Case& c : kCases) {
    SetLastError(0);
    if (c.post) {
      EXPECT_FALSE(PostMessageW(peerWindow_, c.message, 8, reinterpret_cast<LPARAM>(text)))
          << c.name;
    } else {
      EXPECT_EQ(SendMessageW(peerWindow_, c.message, 8, reinterpret_cast<LPARAM>(text)), 0)
          << c.name;
    }
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  // An integer message still goes.
  EXPECT_EQ(SendMessageW(peerWindow_, kWhoSent, 0, 0), static_cast<LRESULT>(::getpid()));
}

TEST_F(CrossProcessTest, SendTimeoutIsBoundedAndTheLateReplyIsIgnored) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"PeerRelease");
  ULONG_PTR result = 1234;
  EXPECT_EQ(SendMessageTimeoutW(peerWindow_, kBlock, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(peer_->readLine(), "blocked");
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 1234u);
  SetEvent(release);
  // The late answer of the first send is not taken for this one.
  EXPECT_EQ(SendMessageTimeoutW(peerWindow_, kWhoSent, 0, 0, SMTO_NORMAL, 10000, &result), 1);
  EXPECT_EQ(result, static_cast<ULONG_PTR>(::getpid()));
  CloseHandle(release);
}

TEST_F(CrossProcessTest, SendsToAWindowThatDiesFailCleanly) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"PeerRelease");
  // The peer dies while this thread waits for its answer.
  std::thread killer([&] {
    // Killed only once the peer holds the send and waits on the event.
    EXPECT_EQ(peer_->readLine(), "blocked");
    peer_->kill(SIGKILL);
  });
  SetLastError(0);
  LRESULT r = SendMessageW(peerWindow_, kBlock, 0, 0);
  killer.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  peer_->wait();
  EXPECT_FALSE(IsWindow(peerWindow_));
  EXPECT_EQ(FindWindowW(u"PeerWindowClass", nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(peerWindow_, kWhoSent, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageW(peerWindow_, kWhoSent, 0, 0));
  CloseHandle(release);
  peer_.reset();
}

struct Received {
  UINT message;
  WPARAM wParam;
  DWORD sender;
};
std::vector<Received> gReceived;

LRESULT receivingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_USER) gReceived.push_back({msg, wParam, GetMessageSenderProcessId()});
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(CrossProcessTest, PostsAndNotificationsCrossWithTheirSender) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = receivingProc;
  wc.lpszClassName = u"ReceivingClass";
  RegisterClassW(&wc);
  HWND mine =
      CreateWindowW(u"ReceivingClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  gReceived.clear();
  EXPECT_EQ(SendMessageW(peerWindow_, kPostBack, hwndValue(mine),
                         static_cast<LPARAM>(GetCurrentThreadId())),
            1);
  EXPECT_TRUE(SendNotifyMessageW(peerWindow_, kNotified, hwndValue(mine), 0));
  std::vector<UINT> threadMessages;
  while (gReceived.size() + threadMessages.size() < 3) {
    ASSERT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10000, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!msg.hwnd) threadMessages.push_back(msg.message);
      DispatchMessageW(&msg);
    }
  }
  EXPECT_EQ(threadMessages, std::vector<UINT>{WM_USER + 10});
  ASSERT_EQ(gReceived.size(), 2u);
  for (const Received& r : gReceived)
    EXPECT_EQ(r.sender, static_cast<DWORD>(peer_->pid())) << r.message;
  EXPECT_EQ(gReceived[0].message, WM_USER + 9u);
  EXPECT_EQ(gReceived[0].wParam, 77u);
  EXPECT_EQ(gReceived[1].message, WM_USER + 11u);
  DestroyWindow(mine);
  UnregisterClassW(u"ReceivingClass", nullptr);
}

TEST_F(CrossProcessTest, EnumWindowsListsThePeersWindow) {
  struct Seen {
    HWND wanted;
    bool found;
  } seen{peerWindow_, false};
  EXPECT_TRUE(EnumWindows(
      [](HWND hwnd, LPARAM lParam) -> BOOL {
        auto* s = reinterpret_cast<Seen*>(lParam);
        if (hwnd == s->wanted) s->found = true;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen)));
  EXPECT_TRUE(seen.found);
}

// A client of the device kernel that leaves with its answer unread: the
// kernel's next read of that connection fails. The kernel must then drop that
// client and nothing else: this thread's mailbox descriptor, the last one
// handed to the kernel, still wakes it for the peer's answers.
TEST_F(CrossProcessTest, AClientLeavingWithItsAnswerUnreadCostsOthersNothing) {
  // This thread's mailbox is registered with the kernel on its first send.
  EXPECT_EQ(SendMessageW(peerWindow_, kWhoSent, 0, 0), static_cast<LRESULT>(::getpid()));

  int leaving = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(leaving, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (device_.folder() / "run" / "kernel.socket").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(leaving, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  kernel::MessageWriter hello;
  kernel::RequestHeader header{static_cast<uint32_t>(kernel::Request::Hello), 1};
  hello.raw(&header, sizeof header);
  hello.u32(kernel::kProtocolVersion);
  ASSERT_EQ(::send(leaving, hello.bytes().data(), hello.bytes().size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.bytes().size()));
  pollfd answered{leaving, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 30000), 1);
  ::close(leaving);
  // The hang-up was pending when the kernel took the first of these requests,
  // so it has been handled once the second is answered.
  for (int i = 0; i < 2; ++i) EXPECT_NE(RegisterWindowMessageW(u"Peer Shared Message"), 0u);

  // The answer reaches this thread only through its mailbox descriptor.
  ULONG_PTR result = 0;
  EXPECT_EQ(SendMessageTimeoutW(peerWindow_, kWhoSent, 0, 0, SMTO_NORMAL, 10000, &result), 1);
  EXPECT_EQ(result, static_cast<ULONG_PTR>(::getpid()));
}

}  // namespace
}  // namespace ce
