// The kernel's request handlers, driven directly: malformed payloads, handles
// of one client used by another, and what a client's departure releases.
#include "../server/objects.h"
#include "../server/server.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace ce::kernel::server {
namespace {

// Passes encoded requests straight to dispatch, with no socket or separate kernel process, and
// checks the status and reply bytes. send wraps one request in a context; create and acquire
// encode common requests, go through send and decode the answer. The objects live outside the
// fixture, so they are reset before and after each test. alice_ and bob_ act as two clients whose
// handles are separate even when they name the same object, and clientGone plays the departure of
// one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { objects::reset(); }
  void TearDown() override { objects::reset(); }

  // Holds its own copy of the reply, since the writer that produced it ends with send.
  struct Answer {
    DWORD status;
    std::vector<uint8_t> payload;
  };

  // A caller gives up passedFd here: a descriptor still in the context after dispatch is closed,
  // and one that a handler has taken belongs to the kernel.
  Answer send(Client& client, Request type, const MessageWriter& request, int passedFd = -1) {
    MessageReader in(request.bytes());
    MessageWriter out;
    RequestContext context{client, in, out, passedFd};
    DWORD status = dispatch(static_cast<uint32_t>(type), context);
    if (context.passedFd >= 0) ::close(context.passedFd);
    return {status, out.bytes()};
  }

  // The two numbers go before the name. For an event they are manual reset and initial state, for
  // a mutex the calling thread and whether it wants ownership.
  uint32_t create(Client& client, Request type, const std::u16string& name, uint32_t first = 0,
                  uint32_t second = 0) {
    MessageWriter w;
    w.u32(first);
    w.u32(second);
    w.str(name);
    Answer a = send(client, type, w);
    EXPECT_EQ(a.status, ERROR_SUCCESS);
    MessageReader r(a.payload);
    return r.u32();
  }

  // Acquire on one handle: the result, or the status when it failed.
  DWORD acquire(Client& client, uint32_t thread, uint32_t handle) {
    // The fourth word counts the handles that follow. The third is 0 for a plain try; the watch
    // test sends 1 there.
    MessageWriter w;
    for (uint32_t v : {thread, 1u, 0u, 1u, handle}) w.u32(v);
    Answer a = send(client, Request::Acquire, w);
    // Statuses and wait results share one return value, so a caller can expect
    // ERROR_INVALID_HANDLE or WAIT_TIMEOUT from the same call.
    if (a.status != ERROR_SUCCESS) return a.status;
    MessageReader r(a.payload);
    uint32_t index = r.u32();
    DWORD result = r.u32();
    return index == kNoIndex ? WAIT_TIMEOUT : result;
  }

  Client alice_{1, -1, 100};
  Client bob_{2, -1, 200};
};

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  // The type is a raw number, so the table can hold one that is no Request at all.
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> payload;
    DWORD status;
  };
  // Numbers are little-endian 32-bit words: {4, 1, 0, 0} is 4 + 256 = 260, a name of MAX_PATH
  // length. For SetEvent four bytes make the handle, and the fifth is left over.
  const Case kCases[] = {
      {"unknown type", 0x7777, {}, ERROR_INVALID_FUNCTION},
      {"empty create", static_cast<uint32_t>(Request::CreateEvent), {}, ERROR_INVALID_PARAMETER},
      {"string longer than its bytes",
       static_cast<uint32_t>(Request::CreateEvent),
       {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 'a', 0},
       ERROR_INVALID_PARAMETER},
      {"name too long",
       static_cast<uint32_t>(Request::OpenEvent),
       {4, 1, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"trailing bytes",
       static_cast<uint32_t>(Request::SetEvent),
       {1, 0, 0, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"acquire of no objects",
       static_cast<uint32_t>(Request::Acquire),
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"acquire of 65 objects",
       static_cast<uint32_t>(Request::Acquire),
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 65, 0, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"acquire count beyond its handles",
       static_cast<uint32_t>(Request::Acquire),
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"waiter without a descriptor",
       static_cast<uint32_t>(Request::RegisterWaiter),
       {1, 0, 0, 0},
       ERROR_INVALID_PARAMETER},
      {"wrong protocol version",
       static_cast<uint32_t>(Request::Hello),
       {99, 0, 0, 0},
       ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : kCases) {
    MessageReader in(c.payload.data(), c.payload.size());
    MessageWriter out;
    RequestContext context{alice_, in, out, -1};
    EXPECT_EQ(dispatch(c.type, context), c.status) << c.name;
  }
}

TEST_F(ServerTest, HandlesBelongToTheirClient) {
  uint32_t handle = create(alice_, Request::CreateEvent, u"Mine", 0, 1);
  MessageWriter w;
  w.u32(handle);
  EXPECT_EQ(send(bob_, Request::SetEvent, w).status, ERROR_INVALID_HANDLE);
  EXPECT_EQ(acquire(bob_, 7, handle), ERROR_INVALID_HANDLE);
  EXPECT_EQ(send(bob_, Request::CloseObject, w).status, ERROR_INVALID_HANDLE);
  // Alice's event was created set and is still there to take, so Bob's refused acquire and close
  // changed nothing.
  EXPECT_EQ(acquire(alice_, 7, handle), WAIT_OBJECT_0);
}

TEST_F(ServerTest, ObjectGoesWithTheLastClientHoldingIt) {
  uint32_t mine = create(alice_, Request::CreateEvent, u"Shared", 1, 1);
  create(bob_, Request::CreateEvent, u"Shared");
  clientGone(alice_);
  // Bob's handle keeps the set event.
  MessageWriter open;
  open.str(u"Shared");
  // Gives Bob a second handle to the event; his departure has to drop both before the name
  // disappears.
  Answer opened = send(bob_, Request::OpenEvent, open);
  ASSERT_EQ(opened.status, ERROR_SUCCESS);
  clientGone(bob_);
  EXPECT_EQ(send(alice_, Request::OpenEvent, open).status, ERROR_FILE_NOT_FOUND);
  MessageWriter w;
  w.u32(mine);
  // The old handle number stays dead even though the same Client object sends it again.
  EXPECT_EQ(send(alice_, Request::SetEvent, w).status, ERROR_INVALID_HANDLE);
}

TEST_F(ServerTest, MutexOwnershipIsPerThread) {
  uint32_t mutex = create(alice_, Request::CreateMutex, u"Lock", 5, 1);
  // Bob also asks for ownership, for his thread 9, but an existing mutex ignores that.
  uint32_t bobs = create(bob_, Request::CreateMutex, u"Lock", 9, 1);
  EXPECT_EQ(acquire(bob_, 9, bobs), WAIT_TIMEOUT) << "a new name owned by its creator only";
  EXPECT_EQ(acquire(alice_, 6, mutex), WAIT_TIMEOUT) << "another thread of the owner";
  EXPECT_EQ(acquire(alice_, 5, mutex), WAIT_OBJECT_0) << "the owner again";

  MessageWriter byOther;
  byOther.u32(6);
  byOther.u32(mutex);
  EXPECT_EQ(send(alice_, Request::ReleaseMutex, byOther).status, ERROR_NOT_OWNER);

  // Thread 5 now holds the mutex twice, by creation and by the acquire above. Its exit must give
  // up both holds at once.
  MessageWriter exit;
  exit.u32(5);
  EXPECT_EQ(send(alice_, Request::ThreadExit, exit).status, ERROR_SUCCESS);
  EXPECT_EQ(acquire(bob_, 9, bobs), WAIT_ABANDONED);
  EXPECT_EQ(acquire(bob_, 9, bobs), WAIT_OBJECT_0);
}

TEST_F(ServerTest, WaiterDescriptorMustBeAnEventFd) {
  // Only the read end is closed by the test, as send closes the refused write end.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  MessageWriter reg;
  reg.u32(3);
  // A pipe could fill and block the kernel when raised.
  EXPECT_EQ(send(alice_, Request::RegisterWaiter, reg, pipeFds[1]).status, ERROR_INVALID_PARAMETER);
  ::close(pipeFds[0]);
}

TEST_F(ServerTest, WatchRaisesTheWaitersDescriptor) {
  uint32_t event = create(alice_, Request::CreateEvent, u"Watched");
  uint32_t bobs = create(bob_, Request::CreateEvent, u"Watched");
  // Non-blocking, so the read before the set fails at once instead of hanging the test.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  MessageWriter reg;
  reg.u32(3);
  ASSERT_EQ(send(alice_, Request::RegisterWaiter, reg, wake).status, ERROR_SUCCESS);
  // A duplicate shares the eventfd's counter, so the test can see it raised and keeps a valid
  // descriptor whatever the kernel does with its own.
  int seen = ::dup(wake);  // the kernel now owns `wake`
  MessageWriter watch;
  // Thread 3 was registered above, which gives this watch a descriptor to raise.
  for (uint32_t v : {3u, 1u, 1u, 1u, event}) watch.u32(v);
  ASSERT_EQ(send(alice_, Request::Acquire, watch).status, ERROR_SUCCESS);
  uint64_t count = 0;
  EXPECT_LT(::read(seen, &count, sizeof count), 0) << "not raised before a set";

  MessageWriter set;
  set.u32(bobs);
  ASSERT_EQ(send(bob_, Request::SetEvent, set).status, ERROR_SUCCESS);
  EXPECT_EQ(::read(seen, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  // Raising the descriptor only wakes the waiter; the event is still set and has to be acquired
  // separately.
  EXPECT_EQ(acquire(alice_, 3, event), WAIT_OBJECT_0);
  clientGone(alice_);
  ::close(seen);
}

}  // namespace
}  // namespace ce::kernel::server
