// Requests through KVLHTTP against the test portal, openssl s_server and
// tinyproxy: results, bodies, headers, dialogs, resends and certificates.
#include "http_fixture.h"

#include <ce/crypt.h>
#include <ce/heap.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace kvl::testing {
namespace {

// Each row is one rule for the portal and what the callback must then receive. An empty body
// counts as a failure whatever the server's status was: a 200 and a 500 without a body both arrive
// as status 2, and only the DVErrorId header tells them apart.
TEST_F(HttpTest, GetResultsAsTheRequestersSeeThem) {
  struct Case {
    const char* name;
    // One JSON rule object without its list brackets. The loop adds them, so an empty text becomes
    // "[]", a portal with no rules.
    const char* rule;  // empty: none
    const char* path;
    const char* headerName;
    // The server's own status if a whole, non-empty body arrived, otherwise 2.
    uint32_t status;
    const char* body;  // null: no body
    const char* errorId;
    // Empty both when no header was asked for and when the one asked for is absent or ignored; the
    // result does not tell these apart.
    const char* headerValue;
  };
  // The slash and 99 letters make 100 characters, the length for which SplitHttpUrl reports 101
  // bytes needed in ReportsTheSizesNeeded. The string must outlive kCases, which keeps only its
  // c_str().
  const std::string longPath = "/" + std::string(99, 'p');
  const Case kCases[] = {
      {"200 with a body", R"({"path": "/a", "body": "hello"})", "/a", nullptr, 200, "hello",
       nullptr, ""},
      {"200 with an empty body", R"({"path": "/a", "headers": [["DVErrorId", "NO-APPS"]]})", "/a",
       nullptr, 2, nullptr, "NO-APPS", ""},
      {"404 with its body", R"({"path": "/a", "status": 404, "body": "missing"})", "/a", nullptr,
       404, "missing", nullptr, ""},
      {"no Content-Length", R"({"path": "/a", "body": "to the end", "content_length": false})",
       "/a", nullptr, 200, "to the end", nullptr, ""},
      {"empty-bodied error with DVErrorId",
       R"({"path": "/a", "status": 500, "headers": [["DVErrorId", "E-1"]]})", "/a", nullptr, 2,
       nullptr, "E-1", ""},
      {"long DVErrorId grows its buffer",
       R"({"path": "/a", "headers": [["DVErrorId", "E-0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"]]})",
       "/a", nullptr, 2, nullptr,
       "E-"
       "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
       "123456789012345678901234567890123456789",
       ""},
      {"custom header cut to 11",
       R"({"path": "/a", "body": "x", "headers": [["X-Session", "0123456789ABCDEF"]]})", "/a",
       "X-Session", 200, "x", nullptr, "0123456789A"},
      {"custom header absent", R"({"path": "/a", "body": "x"})", "/a", "X-Session", 200, "x",
       nullptr, ""},
      {"header name of 12 characters ignored",
       R"({"path": "/a", "body": "x", "headers": [["X-TwelveChar", "v"]]})", "/a", "X-TwelveChar",
       200, "x", nullptr, ""},
      {"cut mid-body", R"({"path": "/a", "body": "0123456789", "drop": "mid_body"})", "/a", nullptr,
       2, nullptr, nullptr, ""},
      {"shorter than its Content-Length",
       R"({"path": "/a", "body": "short", "content_length": 50})", "/a", nullptr, 2, nullptr,
       nullptr, ""},
      {"the same Content-Length twice",
       R"({"path": "/a", "body": "0123456789", "headers": [["Content-Length", "10"]]})", "/a",
       nullptr, 200, "0123456789", nullptr, ""},
      {"Content-Length with leading zeros",
       R"({"path": "/a", "body": "0123456789", "headers": [["Content-Length", "0000000000010"]], "content_length": false})",
       "/a", nullptr, 200, "0123456789", nullptr, ""},
      {"path of 100 characters", "", longPath.c_str(), nullptr, 2, nullptr, nullptr, ""},
  };
  for (const Case& c : kCases) {
    portal.setRules(std::string("[") + c.rule + "]");
    Captured r = get(portal.url(c.path), c.headerName);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.bodyNull, c.body == nullptr) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.name;
      // The size counts the terminating NUL, so "hello" is reported as 6.
      EXPECT_EQ(r.size, std::strlen(c.body) + 1) << c.name;
      EXPECT_FALSE(r.requestNull) << c.name;
    } else {
      // Without a body the size is 0, not 1: there is no lone terminator to count, and the request
      // pointer is null as well.
      EXPECT_EQ(r.size, 0u) << c.name;
      EXPECT_TRUE(r.requestNull) << c.name;
    }
    // Both sides map "no identifier" to the same text, so an identifier that is present but empty
    // would not pass for an absent one.
    EXPECT_EQ(r.errorId.value_or("(none)"), c.errorId != nullptr ? c.errorId : "(none)") << c.name;
    EXPECT_EQ(r.headerValue, c.headerValue) << c.name;
    EXPECT_EQ(r.threadId, mainThreadId) << c.name << ": completion off the main dispatcher thread";
    EXPECT_NE(r.handle, nullptr) << c.name;
  }
}

// A result pool that has room only for blocks of the error id's first size:
// the body cannot be allocated, so the request ends with status 1.
int allocateOnlyErrorIdBlocks(MemoryPool*, size_t size, void** block) {
  // Refusing every size but 128 lets the error id's buffer through and fails the body's, which for
  // "hello" has another size. If the id's first size changes in the service, this number must
  // change with it.
  if (size != 128) return RT_INVALID;
  *block = std::malloc(size);
  return *block != nullptr ? RT_OK : RT_INVALID;
}
// Growing is refused too. "E-7" fits in the first block, so the test does not need it.
int reallocateNothing(MemoryPool*, size_t, void**) { return RT_INVALID; }
int freeBlock(MemoryPool*, void* block) {
  std::free(block);
  return RT_OK;
}

// A failed body allocation must not cost the caller the error id: the status is 1, which sets it
// apart from the 2 of a failed exchange, and the identifier still arrives.
TEST_F(HttpTest, ErrorIdIsReadWhenTheBodyCannotBeAllocated) {
  portal.setRules(R"([{"path": "/a", "body": "hello", "headers": [["DVErrorId", "E-7"]]}])");
  // Static: the worker frees the result's blocks after the callback returns.
  static MemoryPool pool = {allocateOnlyErrorIdBlocks, reallocateNothing, freeBlock,
                            allocateOnlyErrorIdBlocks};
  HttpHandle* handle = nullptr;
  // The pool is handed over when the handle is created, and results delivered through that handle
  // take their blocks from it.
  ASSERT_EQ(http()->Http_create(kMainThread, nullptr, poolIdOf(&pool), &handle), HTTP_OK);
  Capture capture;
  ASSERT_EQ(http()->Http_get(handle, portal.url("/a").c_str(), &capture, captureResult, nullptr),
            HTTP_OK);
  runMain();
  ASSERT_EQ(capture.results.size(), 1u);
  EXPECT_EQ(capture.results[0].status, 1u);
  EXPECT_TRUE(capture.results[0].bodyNull);
  EXPECT_EQ(capture.results[0].errorId.value_or("(none)"), "E-7");
}

// The same 100 KiB are fetched twice, once with an announced length and once without, because the
// limit has to be noticed in two different places: in the header, or while the body is being read.
TEST_F(HttpTest, LargeBodiesAndTheBodyLimit) {
  portal.addFixture("big.bin", std::string(100 * 1024, 'b'));
  // Despite its path, this answer is not chunked. It merely lacks a Content-Length, so the body
  // ends where the connection closes.
  portal.setRules(R"([{"path": "/chunked", "body_file": "big.bin", "content_length": false}])");
  Captured sized = get(portal.url("/big.bin"));
  EXPECT_EQ(sized.status, 200u);
  EXPECT_EQ(sized.body.size(), 100u * 1024);
  Captured unsized = get(portal.url("/chunked"));
  EXPECT_EQ(unsized.status, 200u);
  EXPECT_EQ(unsized.body, std::string(100 * 1024, 'b'));

  // 65536 bytes against bodies of 102400. The setting belongs to no handle, so it has to come
  // after the two fetches that are meant to succeed.
  HttpSetMaxBodySize(64 * 1024);
  EXPECT_EQ(get(portal.url("/big.bin")).status, 2u) << "announced over the limit";
  EXPECT_EQ(get(portal.url("/chunked")).status, 2u) << "grew over the limit";
}

// A result pool over the process heap that counts the body's moves: each
// resize of a block, and the bytes it had to carry along.
struct MoveCount {
  // Atomic because the pool's functions run on the handle's worker while the test's thread resets
  // and reads the counts.
  std::atomic<int> resizes{0};
  std::atomic<size_t> bytesMoved{0};
};
// Global because the pool's functions are handed nothing but the pool itself.
MoveCount gMoves;
int countingAlloc(MemoryPool*, size_t size, void** block) {
  *block = ce::HeapAlloc(ce::GetProcessHeap(), 0, size);
  return *block != nullptr ? RT_OK : RT_NO_MEMORY;
}
int countingCalloc(MemoryPool*, size_t size, void** block) {
  *block = ce::HeapAlloc(ce::GetProcessHeap(), ce::HEAP_ZERO_MEMORY, size);
  return *block != nullptr ? RT_OK : RT_NO_MEMORY;
}
int countingRealloc(MemoryPool*, size_t size, void** block) {
  ++gMoves.resizes;
  // The old size has to be read before the resize, after which the old block may no longer exist.
  // The whole block is counted, filled or not, and even if the heap could extend it in place, so
  // the sum is an upper bound of the bytes really copied.
  gMoves.bytesMoved += ce::HeapSize(ce::GetProcessHeap(), 0, *block);
  void* resized = ce::HeapReAlloc(ce::GetProcessHeap(), 0, *block, size);
  // A failed HeapReAlloc leaves the old block valid, so *block keeps pointing to it and the caller
  // can still free it.
  if (resized == nullptr) return RT_NO_MEMORY;
  *block = resized;
  return RT_OK;
}
int countingFree(MemoryPool*, void* block) {
  ce::HeapFree(ce::GetProcessHeap(), 0, block);
  return RT_OK;
}

// A body whose length the server does not announce (it closes the
// connection at its end) grows its buffer geometrically: the bytes moved
// while growing stay below twice the body, so reading it costs time linear
// in its size. Bodies around the first buffer's size arrive whole.
TEST_F(HttpTest, UnannouncedBodyGrowsItsBufferGeometrically) {
  static MemoryPool pool = {countingAlloc, countingRealloc, countingFree, countingCalloc};
  // The sizes straddle 8192 and one doubling of it, then go well beyond. The 1-byte body is the
  // strictest: its allowance is 2 bytes, so moving even one ordinary buffer would fail it.
  const size_t kSizes[] = {1, 8191, 8192, 8193, 16384, 100 * 1024, 4u << 20};
  for (const size_t size : kSizes) {
    std::string body(size, 'x');
    // Marks the start of each 4 KiB with its own letter, 'a' at 0, 'b' at 4096, 'c' at 8192, so
    // that a block lost, repeated or swapped while the buffer moves changes the body. Plain filler
    // would hide a swap.
    for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    portal.addFixture("unsized.bin", body);
    portal.setRules(
        R"([{"path": "/unsized", "body_file": "unsized.bin", "content_length": false}])");
    // Cleared for each size, since the bound below holds for one body and not for the sum of them.
    gMoves.resizes = 0;
    gMoves.bytesMoved = 0;
    HttpHandle* handle = nullptr;
    ASSERT_EQ(http()->Http_create(kMainThread, nullptr, poolIdOf(&pool), &handle), HTTP_OK);
    Capture capture;
    ASSERT_EQ(
        http()->Http_get(handle, portal.url("/unsized").c_str(), &capture, captureResult, nullptr),
        HTTP_OK);
    runMain();
    ASSERT_EQ(capture.results.size(), 1u) << size;
    EXPECT_EQ(capture.results[0].status, 200u) << size;
    // Compared with == inside EXPECT_TRUE so that a failure does not print two bodies of up to 4
    // MiB.
    EXPECT_TRUE(capture.results[0].body == body) << size << " bytes arrived changed";
    // For 100 KiB the bound is 204800. Doubling from 8192 moves 8192 + 16384 + 32768 + 65536 =
    // 122880 bytes and passes; growing by a fixed 8192 would take 12 moves, 8192 * 78 = 638976
    // bytes, and fail.
    EXPECT_LE(gMoves.bytesMoved.load(), 2 * size)
        << size << " bytes, " << gMoves.resizes.load() << " resizes";
  }
  // A limit below the first buffer's size still holds.
  portal.addFixture("unsized.bin", std::string(5000, 'x'));
  // The 5000 bytes fit in the first buffer, so a limit checked only when the buffer grows would
  // miss them. The rule set in the loop's last round is still in force and now serves the shorter
  // fixture.
  HttpSetMaxBodySize(1000);
  EXPECT_EQ(get(portal.url("/unsized")).status, 2u);
  EXPECT_EQ(get(portal.url("/unsized.bin")).status, 2u) << "announced over the limit";
}

// A connection that is refused and a URL that cannot be split end alike, as a delivered result
// with status 2, so a requester needs only one failure path. Port 99999 lies above 65535, the
// largest there is.
TEST_F(HttpTest, RefusedPortAndUnreadableUrls) {
  std::string refused = "http://localhost:" + std::to_string(portal::refusedPort()) + "/x";
  Captured r = get(refused);
  EXPECT_EQ(r.status, 2u);
  EXPECT_NE(r.handle, nullptr);
  EXPECT_EQ(get("not a url").status, 2u);
  EXPECT_EQ(get("http://localhost:99999/").status, 2u);
}

TEST_F(HttpTest, SchemeIsReadAtTheStartInAnyCase) {
  portal.setRules(R"([{"path": "/a", "body": "ok"}])");
  std::string upper = "HTTP://localhost:" + std::to_string(portal.httpPort()) + "/a";
  EXPECT_EQ(get(upper).status, 200u);
  // A URL in the query never names the host.
  std::string carried = portal.url("/a?next=http://localhost:1/elsewhere");
  Captured r = get(carried);
  EXPECT_EQ(r.status, 200u);
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1, because the request with the capital scheme is already in the portal's log at index
  // 0.
  EXPECT_EQ(requests[1].target, "/a?next=http://localhost:1/elsewhere");
}

// A line break let through into the request line would end it early and turn the rest of the URL
// into header lines of its own. Such a URL is refused as a whole, not cleaned up and sent.
TEST_F(HttpTest, ControlCharactersInAUrlNeverReachTheWire) {
  portal.setRules(R"([{"path": "/cfg", "body": "ok"}])");
  // As a configuration document's "&#13;&#10;" hands them over.
  constexpr const char* kHostile[] = {
      "/cfg?x=1\r\nX-Injected: yes",
      "/cfg\r\nX-Injected: yes\r\n\r\n",
      "/cfg?x=1\nX-Injected: yes",
      "/cfg?x=\t1",
      "/cfg?x=\x7f",
  };
  for (const char* path : kHostile) {
    Captured r = get(portal.url(path));
    EXPECT_EQ(r.status, 2u) << path;
    EXPECT_TRUE(r.bodyNull) << path;
  }
  // Runs ahead of the check for an empty log so that, if something did get out, the failure shows
  // which request it was and what it carried.
  for (const portal::Request& request : portal.requests()) {
    EXPECT_FALSE(request.header("X-Injected").has_value()) << request.headers;
    EXPECT_EQ(request.target.find_first_of("\r\n\t\x7f"), std::string::npos) << request.target;
  }
  EXPECT_TRUE(portal.requests().empty());

  // A blank is sent percent-encoded: the request line stays three words.
  Captured r = get(portal.url("/cfg?x=1 y&z= 2"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
  auto requests = portal.requests();
  // One request in all: the refused URLs above left no trace in the log.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/cfg?x=1%20y&z=%202");
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
}

TEST_F(HttpTest, PostSendsTheFormBody) {
  portal.setRules(R"([{"path": "/apps.jsp", "echo_body": true}])");
  const char* body = "xmlDocument=%3CRequest%3E%3CUser%3Eann%3C%2FUser%3E%3C%2FRequest%3E";
  Captured r = post(portal.url("/apps.jsp"), body);
  EXPECT_EQ(r.status, 200u);
  // The echo shows that the body went out byte for byte, still percent-encoded; the portal's
  // decoded xmlDocument field is checked separately below.
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.threadId, mainThreadId) << "completion off the main dispatcher thread";
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
  EXPECT_EQ(requests[0].xml.value_or(""), "<Request><User>ann</User></Request>");
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
}

// The error dialog decides what happens to a 401. The first rule is used up after one answer, so
// the resend meets the second one and its 200.
TEST_F(HttpTest, UnauthorizedIsSentAgainWhenTheDialogSaysRetry) {
  portal.setRules(R"([{"path": "/auth", "times": 1, "status": 401, "body": "who?"},
                      {"path": "/auth", "body": "welcome"}])");
  ce::inet::scriptErrorDialog({ce::ERROR_INTERNET_FORCE_RETRY});
  Captured r = get(portal.url("/auth"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "welcome");
  EXPECT_EQ(portal.requests().size(), 2u);
  auto calls = ce::inet::errorDialogCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, 7u);
  EXPECT_EQ(calls[0].parent, ce::GetDesktopWindow());

  // By default the dialog cancels: the 401 is the answer.
  portal.setRules(R"([{"path": "/auth", "status": 401, "body": "who?"}])");
  Captured refused = get(portal.url("/auth"));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "who?");
}

TEST_F(HttpTest, ResendLoopsAreBounded) {
  // A dialog that always says retry against a server that always says 401.
  portal.setRules(R"([{"path": "/auth", "status": 407, "body": "proxy auth"}])");
  // Twenty replies, so that it is the service's own bound that stops the loop and not the script
  // running out. A kMaxSendAttempts above 21 would need a longer script.
  ce::inet::scriptErrorDialog(std::vector<ce::DWORD>(20, ce::ERROR_INTERNET_FORCE_RETRY));
  Captured r = get(portal.url("/auth"));
  // When the attempts are used up the last answer is delivered as it is, with its 407, not turned
  // into a failure.
  EXPECT_EQ(r.status, 407u);
  EXPECT_EQ(portal.requests().size(), static_cast<size_t>(kMaxSendAttempts));

  // A link that keeps cancelling: reconnects, then gives up.
  ce::inet::failSendsForTest(ce::ERROR_INTERNET_OPERATION_CANCELLED, 100);
  EXPECT_EQ(get(portal.url("/auth")).status, 2u);
  // Two cancellations are survived.
  ce::inet::failSendsForTest(ce::ERROR_INTERNET_OPERATION_CANCELLED, 2);
  portal.setRules(R"([{"path": "/ok", "body": "through"}])");
  EXPECT_EQ(get(portal.url("/ok")).status, 200u);
}

// A peer that sends one byte now and then keeps every read alive, so the
// per-read time-out never ends the exchange: its deadline does, wherever the
// drip is. An answer that comes slowly but within the deadline is whole.
TEST_F(HttpTest, AnExchangeEndsAtItsDeadlineWhateverThePeerDrips) {
  struct Case {
    const char* name;
    bool post;
    std::string rule;
    uint32_t status;
  };
  // At one byte per step the first rule needs 40 * 100 = 4000 ms for its body alone. In the
  // second, at least 100 bytes are left after offset 200, which is 6000 ms or more. Both are far
  // beyond the 1500 ms allowed.
  const Case kCases[] = {
      {"dripped from the status line", false,
       R"({"path": "/d", "body": "0123456789012345678901234567890123456789", "drip_ms": 100})", 2},
      {"dripped inside the body", false,
       R"({"path": "/d", "body": ")" + std::string(300, 'b') +
           R"(", "drip_ms": 60, "drip_from": 200})",
       2},
      {"a post dripped", true, R"({"path": "/d", "body": "answer", "drip_ms": 100})", 2},
      {"slow but within the deadline", false, R"({"path": "/d", "body": "whole", "drip_ms": 2})",
       200},
  };
  constexpr uint32_t kDeadlineMs = 1500;
  HttpSetExchangeDeadline(kDeadlineMs);
  for (const Case& c : kCases) {
    portal.setRules(std::string("[") + c.rule + "]");
    // The steady clock, because an adjustment of the system's time during the exchange would
    // distort the measurement.
    const auto start = std::chrono::steady_clock::now();
    Captured r = c.post ? post(portal.url("/d"), "form=1") : get(portal.url("/d"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A body cut off by the deadline is withheld entirely, even if part of it had already arrived.
    EXPECT_EQ(r.bodyNull, c.status != 200) << c.name;
    // The whole drip would take several times the deadline.
    EXPECT_LT(took.count(), kDeadlineMs + 3000) << c.name;
  }
}

// A connection that closes before any status line gives no sign that the request was answered, so
// it is sent once more, and only once.
TEST_F(HttpTest, InvalidServerResponseIsRetriedOnce) {
  portal.setRules(
      R"([{"path": "/flaky", "times": 1, "drop": "before_response"}, {"path": "/flaky", "body": "ok"}])");
  EXPECT_EQ(get(portal.url("/flaky")).status, 200u);
  portal.setRules(R"([{"path": "/dead", "drop": "before_response"}])");
  EXPECT_EQ(get(portal.url("/dead")).status, 2u);
  auto requests = portal.requests();
  // The log survives setRules: 2 requests for /flaky and 2 for /dead, the dropped ones included.
  EXPECT_EQ(requests.size(), 4u) << "one retry each";
}

// An answer whose status line came but whose header block cannot be read,
// or whose body's end cannot be known from it, was still given by the
// server: the request was handled there and is not sent a second time. It
// ends as one failure, never with part of its body; what came before the
// fault is kept.
TEST_F(HttpTest, AnAnswerWithAFaultyHeaderBlockIsNotSentAgain) {
  struct Case {
    const char* name;
    const char* rule;
    const char* errorId;  // null: none
  };
  const Case kCases[] = {
      {"a header line without a colon",
       R"({"path": "/r", "status": 404, "body": "gone", "headers": [["DVErrorId", "E-9"], ["X-A", "b\nc"]]})",
       "E-9"},
      {"a NUL in a header",
       R"({"path": "/r", "status": 404, "body": "gone", "headers": [["DVErrorId", "E-9"], ["X-A", "b\u0000c"]]})",
       "E-9"},
      {"an unreadable Content-Length",
       R"({"path": "/r", "status": 404, "body": "gone", "headers": [["Content-Length", "-1"]], "content_length": false})",
       nullptr},
      {"a line break in the reason phrase",
       R"({"path": "/r", "status": 404, "reason": "Not\r\nFound", "body": "gone"})", nullptr},
      // Where the body ends cannot be known: none of it is taken as the whole.
      {"a letter inside the length",
       R"({"path": "/r", "body": "0123456789", "headers": [["DVErrorId", "E-9"], ["Content-Length", "1x0"]], "content_length": false})",
       "E-9"},
      {"two lengths that disagree",
       R"({"path": "/r", "body": "0123456789", "headers": [["DVErrorId", "E-9"], ["Content-Length", "4"], ["Content-Length", "10"]], "content_length": false})",
       "E-9"},
      {"a length past 64 bits",
       R"({"path": "/r", "body": "0123456789", "headers": [["Content-Length", "184467440737095516160"]], "content_length": false})",
       nullptr},
      {"chunked and a length",
       R"({"path": "/r", "body": "a\r\n0123456789\r\n0\r\n\r\n", "headers": [["DVErrorId", "E-9"], ["Transfer-Encoding", "chunked"], ["Content-Length", "4"]], "content_length": false})",
       "E-9"},
  };
  for (const Case& c : kCases) {
    portal.setRules(std::string("[") + c.rule + "]");
    // The log keeps the requests of earlier cases, so each case counts only what it adds.
    const size_t before = portal.requests().size();
    // A POST, where sending again does the most harm: the server may already have acted on the
    // form.
    Captured r = post(portal.url("/r"), "xmlDocument=%3CRequest%2F%3E");
    EXPECT_EQ(portal.requests().size() - before, 1u) << c.name;
    EXPECT_EQ(r.status, 2u) << c.name;
    EXPECT_TRUE(r.bodyNull) << c.name;
    // The identifier survives only because its header comes before the faulty one; in the rows
    // that send no DVErrorId there is nothing to keep.
    EXPECT_EQ(r.errorId.value_or("(none)"), c.errorId != nullptr ? c.errorId : "(none)") << c.name;
  }
}

// A redirect whose body's end cannot be known is the answer, as a final one
// would be: it is not followed, the exchange fails with the hop's error
// identifier, nothing more is asked on its connection (whose next bytes
// could be an answer forged into the body; the server here gives it to a
// next request too), and nothing is sent again. A sound redirect is
// followed.
TEST_F(HttpTest, ARedirectWhoseBodysEndIsUnknownIsNotFollowed) {
  // 44 bytes: 17 for the status line, 19 for the length field, 2 for the blank line and 6 of body.
  // A client that believed the second length, 0, would find these bytes waiting on the connection
  // and take them for the answer to its next request.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  const std::string n = std::to_string(forged.size());
  const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
  // Each entry in fields must bring its own CRLF, as only the blank line that ends the header is
  // added here. DVErrorId stands before them so that it has been read by the time a faulty length
  // is met.
  const auto hop = [](const std::string& to, const std::string& fields, const std::string& body) {
    return "HTTP/1.1 302 Found\r\nDVErrorId: E-9\r\nLocation: " + to + "\r\n" + fields + "\r\n" +
           body;
  };
  struct Case {
    std::string name;
    // Keyed by request target, each value being the exact bytes sent back, which allows answers
    // that contradict themselves.
    std::map<std::string, std::string> answers;
    uint32_t status;
    const char* body;     // null: none
    const char* errorId;  // null: none
    std::string seen;     // "<connection>:<target>" of each request
  };
  const Case kCases[] = {
      {"two lengths, the last 0",
       {{"/r", hop("/next", "Content-Length: " + n + "\r\nContent-Length: 0\r\n", forged)},
        {"/next", forged}},
       2,
       nullptr,
       "E-9",
       "0:/r"},
      {"a letter inside the length",
       {{"/r", hop("/next", "Content-Length: 1x0\r\n", "X" + forged)}, {"/next", forged}},
       2,
       nullptr,
       "E-9",
       "0:/r"},
      {"chunked and a length",
       {{"/r", hop("/next", "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n",
                   "0\r\n\r\n" + forged)},
        {"/next", forged}},
       2,
       nullptr,
       "E-9",
       "0:/r"},
      {"the second of two redirects",
       {{"/r", hop("/b", "Content-Length: 0\r\n", "")},
        {"/b", hop("/next", "Content-Length: " + n + "\r\nContent-Length: 0\r\n", forged)},
        {"/next", forged}},
       2,
       nullptr,
       "E-9",
       "0:/r 0:/b"},
      {"a sound redirect",
       {{"/r", hop("/next", "Content-Length: 5\r\n", "moved")}, {"/next", real}},
       200,
       "real",
       nullptr,
       "0:/r 0:/next"},
  };
  for (const Case& c : kCases) {
    // A new server for each case, so connection numbers start at 0 again and the summary holds
    // this case's requests only.
    portal::RawServer server;
    ASSERT_TRUE(server.started());
    server.setAnswers(c.answers);
    Captured r = post(server.url("/r"), "xmlDocument=%3CRequest%2F%3E");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.bodyNull, c.body == nullptr) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // In the sound case the hop's E-9 must be gone: a redirect that is followed leaves no
    // identifier behind for the final answer.
    EXPECT_EQ(r.errorId.value_or("(none)"), c.errorId != nullptr ? c.errorId : "(none)") << c.name;
    EXPECT_EQ(server.summary(), c.seen) << c.name;
    if (c.status == 2) {
      // The last request is the one that got the faulty hop. Its connection has to be closed
      // rather than reused, as unread bytes may still be on it.
      EXPECT_TRUE(server.waitForClose(server.requests().back().connection)) << c.name;
    }
  }
}

// A 3xx that is no redirect (300, 305) is the answer the callback gets,
// with its own body and header, even when it names a Location; a 302 is
// followed.
TEST_F(HttpTest, AThreeHundredThatIsNoRedirectIsTheAnswer) {
  const struct {
    uint32_t status;
    const char* body;
    const char* header;
    const char* seen;
  } kCases[] = {{300, "choices", "own", "0:/r"},
                {305, "choices", "own", "0:/r"},
                {302, "next", "next", "0:/r 0:/next"}};
  for (const auto& c : kCases) {
    portal::RawServer server;
    ASSERT_TRUE(server.started());
    server.setAnswers(
        {{"/r", "HTTP/1.1 " + std::to_string(c.status) +
                    " Other\r\nLocation: /next\r\nX-From: own\r\n"
                    "Content-Length: 7\r\n\r\nchoices"},
         {"/next", "HTTP/1.1 200 OK\r\nX-From: next\r\nContent-Length: 4\r\n\r\nnext"}});
    Captured r = get(server.url("/r"), "X-From");
    // For the 302 the callback sees the target's 200; the redirect's own status is not reported.
    EXPECT_EQ(r.status, c.status == 302 ? 200u : c.status);
    EXPECT_EQ(r.body, c.body) << c.status;
    EXPECT_EQ(r.headerValue, c.header) << c.status;
    EXPECT_EQ(server.summary(), c.seen) << c.status;
  }
}

TEST_F(HttpTest, CertificatesAreCheckedAndRefusalsAreNeverWaived) {
  portal::Certificates certificates;
  ASSERT_TRUE(certificates.made);
  auto roots = ce::crypt::systemStoreFolder(true, "ROOT");
  std::filesystem::create_directories(roots);
  // The root has to be in place before the first secure request. copy_file reports an error if the
  // target exists, so the store must not already hold a file of this name.
  std::filesystem::copy_file(certificates.caCertificate, roots / "portal-ca.pem");

  portal::Portal secure({.http = false,
                         .https = true,
                         .certificate = certificates.valid.certificate,
                         .key = certificates.valid.key});
  ASSERT_TRUE(secure.started());
  secure.setRules(R"([{"path": "/config.xml", "body": "<Config/>"}])");
  // The good certificate goes first: it proves that the root is found, so the refusals below come
  // from each certificate's own fault and not from an empty store.
  Captured ok = get(secure.secureUrl("/config.xml"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "<Config/>");

  struct Case {
    const char* name;
    const portal::Certificates::Server* server;
    ce::DWORD error;
    bool userAccepts;
  };
  const Case kCases[] = {
      {"expired", &certificates.expired, ce::ERROR_INTERNET_SEC_CERT_DATE_INVALID, false},
      {"wrong name", &certificates.wrongName, ce::ERROR_INTERNET_SEC_CERT_CN_INVALID, false},
      {"unknown issuer", &certificates.unknownIssuer, ce::ERROR_INTERNET_INVALID_CA, false},
      {"unknown issuer, accepted in the dialog", &certificates.unknownIssuer,
       ce::ERROR_INTERNET_INVALID_CA, true},
  };
  for (const Case& c : kCases) {
    // The calls are counted for each case and read from index 0, so nothing of the previous case
    // may remain.
    ce::inet::clearErrorDialogScript();
    // ERROR_SUCCESS stands for a user who accepts. The request is then tried again but checked
    // just as strictly, so accepting does not get the answer through.
    if (c.userAccepts) ce::inet::scriptErrorDialog(std::vector<ce::DWORD>(20, ce::ERROR_SUCCESS));
    portal::TlsServer server(*c.server);
    ASSERT_TRUE(server.started()) << c.name;
    Captured r = get(server.url("/"));
    EXPECT_EQ(r.status, 2u) << c.name;
    auto calls = ce::inet::errorDialogCalls();
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls[0].error, c.error) << c.name;
    EXPECT_EQ(calls[0].flags, 5u) << c.name;
    // A cancelled dialog ends the request after one call. An accepted one comes back after each
    // failed attempt except the last, which has no further attempt to ask about.
    EXPECT_EQ(calls.size(), c.userAccepts ? static_cast<size_t>(kMaxSendAttempts - 1) : 1u)
        << c.name;
  }
}

TEST_F(HttpTest, NamedProxyAndDirectMode) {
  portal::Proxy proxy;
  ASSERT_TRUE(proxy.started()) << "tinyproxy did not start";
  // A rule without a path matches any target, so it serves both /through and /direct.
  portal.setRules(R"([{"body": "ok"}])");
  std::string address = proxy.address();
  // The record only points to the text, so address has to stay alive and unchanged while the
  // record is in use.
  TestProxyRecord named{address.c_str(), {0, 0}};

  Capture capture;
  HttpHandle* viaProxy = create(asProxyRecord(&named));
  ASSERT_NE(viaProxy, nullptr);
  ASSERT_EQ(
      http()->Http_get(viaProxy, portal.url("/through").c_str(), &capture, captureResult, nullptr),
      HTTP_OK);
  runMain();
  EXPECT_EQ(get(portal.url("/direct")).status, 200u);

  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/through");
  // A proxy adds a Via header to what it forwards. Its presence on the first request and absence
  // on the second show which way each one went.
  EXPECT_NE(requests[0].header("Via").value_or("").find("tinyproxy"), std::string::npos)
      << requests[0].headers;
  EXPECT_FALSE(requests[1].header("Via").has_value()) << requests[1].headers;
}

// The probe needs no handle and no callback: it reports through its return value, so the main loop
// does not have to run.
TEST_F(HttpTest, HeadProbeAndCanonicalUrls) {
  EXPECT_EQ(http()->Http_head(portal.url("/anything").c_str()), HTTP_OK);
  std::string refused = "http://localhost:" + std::to_string(portal::refusedPort()) + "/";
  EXPECT_EQ(http()->Http_head(refused.c_str()), HTTP_FAILED);
  EXPECT_EQ(http()->Http_head("nothing"), HTTP_FAILED);
  auto requests = portal.requests();
  // Only the first probe reached the portal; the refused port and the unreadable URL failed
  // without a request to it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");

  char url[64] = "HTTP://Portal/a/./b/../c";
  uint32_t length = sizeof url;
  EXPECT_EQ(http()->Http_canonicalizeUrl(url, &length), HTTP_OK);
  // The scheme is put in lower case while the host keeps its capital. "/./" disappears and "b/.."
  // cancels out, so /a/./b/../c becomes /a/c, written back into the same buffer.
  EXPECT_STREQ(url, "http://Portal/a/c");
  EXPECT_EQ(http()->Http_canonicalizeUrl(nullptr, &length), HTTP_FAILED);
  EXPECT_EQ(http()->Http_canonicalizeUrl(url, nullptr), HTTP_FAILED);
  char small[8] = "http://";
  // Set again because the length is passed by pointer and still describes the 64-byte buffer or
  // what was written to it. Too large a value here would allow writing past these 8 bytes.
  length = sizeof small;
  EXPECT_EQ(http()->Http_canonicalizeUrl(small, &length), HTTP_FAILED);
}

// Results are 0 for a split URL and 1 for an unreadable one; schemes are 1 for http, 2 for https
// and 3 for anything else, which gets port 80. The scheme is what stands before the "://" at the
// start, so "xhttp" is another scheme and not http with a stray letter.
TEST(HttpSplitTest, SplitsUrlsSafely) {
  struct Case {
    const char* name;
    const char* url;
    int result;
    int scheme;
    const char* host;
    uint16_t port;
    const char* path;
  };
  constexpr Case kCases[] = {
      {"http", "http://portal/a?b=c", 0, 1, "portal", 80, "/a?b=c"},
      {"https in capitals is secure", "HTTPS://portal/a", 0, 2, "portal", 443, "/a"},
      {"explicit port", "http://portal:8080/a", 0, 1, "portal", 8080, "/a"},
      {"colon in the path", "http://portal/a:b", 0, 1, "portal", 80, "/a:b"},
      {"no path", "https://portal", 0, 2, "portal", 443, ""},
      {"another scheme", "gopher://portal/x", 0, 3, "portal", 80, "/x"},
      {"a URL only in the query", "/local?u=http://elsewhere/x", 1, 0, "", 0, ""},
      {"scheme not at the start", "xhttp://a", 0, 3, "a", 80, ""},
      {"no scheme", "portal/a", 1, 0, "", 0, ""},
      {"port not a number", "http://portal:80x/", 1, 0, "", 0, ""},
      {"port too large", "http://portal:65536/", 1, 0, "", 0, ""},
      {"line break in the query", "http://portal/a?b\r\nX-Injected: yes", 1, 0, "", 0, ""},
      {"tab in the host", "http://por\ttal/a", 1, 0, "", 0, ""},
      {"delete in the path", "http://portal/a\x7f", 1, 0, "", 0, ""},
  };
  for (const Case& c : kCases) {
    char host[100] = {};
    char path[100] = {};
    // The sizes carry the buffer's capacity in and may be overwritten on the way out, so they are
    // set anew for each case.
    uint32_t hostSize = sizeof host;
    uint32_t pathSize = sizeof path;
    uint16_t port = 0;
    int scheme = 0;
    EXPECT_EQ(SplitHttpUrl(c.url, host, &hostSize, path, &pathSize, &port, &scheme), c.result)
        << c.name;
    // The outputs are compared only after a success; in the rows that fail, the remaining columns
    // are fillers.
    if (c.result != 0) continue;
    EXPECT_EQ(scheme, c.scheme) << c.name;
    EXPECT_STREQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_STREQ(path, c.path) << c.name;
  }
}

// Result 4 means that a buffer is too small, and the size variable then holds what would have been
// enough.
TEST(HttpSplitTest, ReportsTheSizesNeeded) {
  char host[100];
  char path[100];
  uint32_t hostSize = sizeof host;
  uint32_t pathSize = sizeof path;
  uint16_t port = 0;
  int scheme = 0;
  std::string longPath = "http://h/" + std::string(99, 'x');  // 100 characters of path
  EXPECT_EQ(SplitHttpUrl(longPath.c_str(), host, &hostSize, path, &pathSize, &port, &scheme), 4);
  // 100 characters and the terminating NUL, one byte more than the buffer has.
  EXPECT_EQ(pathSize, 101u);
  // The call above replaced a size with the one it needed. Passing that on would claim 101 bytes
  // for a buffer of 100.
  hostSize = sizeof host;
  pathSize = sizeof path;
  std::string fits = "http://" + std::string(98, 'h') + ":81/";  // 98 + 2 with a port
  EXPECT_EQ(SplitHttpUrl(fits.c_str(), host, &hostSize, path, &pathSize, &port, &scheme), 0);
  std::string longHost = "http://" + std::string(99, 'h') + ":81/";
  EXPECT_EQ(SplitHttpUrl(longHost.c_str(), host, &hostSize, path, &pathSize, &port, &scheme), 4);
  // 99 characters and the 2 extra bytes a host with a port requires. One letter less, as in the
  // case before, needs exactly 100 and fits.
  EXPECT_EQ(hostSize, 101u);
}

}  // namespace
}  // namespace kvl::testing
