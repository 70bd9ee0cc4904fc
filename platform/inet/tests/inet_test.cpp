// The internet library against real peers on loopback: the test portal
// (scripted answers), openssl s_server (certificates) and tinyproxy (a named
// proxy).
#include <ce/crypt.h>
#include <ce/inet.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include "portal_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ce {
namespace {

// Sends real requests through the WinINet-style calls to servers on loopback and compares what the
// calls return, the error left behind and what the server recorded. Tests script a server, then go
// through exchange or open the session, connection and request handles themselves. A failed send
// gives no status or body; a successful one may still fail while the body is read, so Outcome
// keeps the two errors apart. Options set on the fixture's session stay in force for the rest of
// that test.
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_UI;
constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";

// Closes a handle of the library at the end of a scope.
struct Handle {
  HINTERNET value = nullptr;
  // Not explicit, so that the result of an open call can initialise a Handle directly; a null
  // result is kept as it is and the caller checks value.
  Handle(HINTERNET v = nullptr) : value(v) {}
  ~Handle() {
    if (value != nullptr) InternetCloseHandle(value);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HINTERNET() const { return value; }
};

// The defaults describe a request that got nothing: after a failed send just sendError is filled
// in, so the tables expect status 0, an empty body, readOk true and readError 0 there.
struct Outcome {
  bool sent = false;
  DWORD sendError = 0;
  DWORD status = 0;
  std::string body;
  bool readOk = true;
  DWORD readError = 0;
};

// Reads the whole body (in small pieces, as a careful caller does).
void readAll(HINTERNET request, Outcome& out) {
  char buffer[1000];
  while (true) {
    DWORD got = 0;
    // Bytes of earlier reads stay in the body when a later read fails. A body cut halfway can thus
    // be checked for both its length so far, such as 51200 of 102400 bytes, and its error.
    if (!InternetReadFile(request, buffer, sizeof buffer, &got)) {
      out.readOk = false;
      out.readError = GetLastError();
      return;
    }
    // Success with 0 bytes is the end of the body.
    if (got == 0) return;
    out.body.append(buffer, got);
  }
}

DWORD statusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  // With the number flag the code is written as a DWORD and not as text. A failed query gives 0,
  // which is no HTTP status, so a missing answer shows up in a comparison.
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                      nullptr))
    return 0;
  return status;
}

// Gives each test its own temporary device, portal and direct session. Members are destroyed in
// reverse order, so the session closes before the portal is destroyed and the device goes last.
class InetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so tests need not check this portal
    // again.
    ASSERT_TRUE(portal.started());
    // The dialog script lives outside the fixture, so building a new fixture does not empty it.
    inet::clearErrorDialogScript();
    inet::failSendsForTest(0, 0);
  }

  // One request as the agent makes it: connect, open, send, read.
  Outcome exchange(HINTERNET session, const std::string& host, INTERNET_PORT port, const char* verb,
                   const std::string& path, const std::string& body = {},
                   DWORD flags = kRequestFlags) {
    Outcome out;
    Handle connection(InternetConnectA(session, host.c_str(), port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0));
    // A fatal assertion needs a function that returns void, so the handles are checked with EXPECT
    // here.
    EXPECT_NE(connection.value, nullptr);
    Handle request(
        HttpOpenRequestA(connection, verb, path.c_str(), "HTTP/1.0", nullptr, nullptr, flags, 0));
    EXPECT_NE(request.value, nullptr);
    // An empty body goes as a null pointer with length 0. The const_cast is there because the
    // parameter is not const.
    out.sent = HttpSendRequestA(request, kFormHeader, static_cast<DWORD>(std::strlen(kFormHeader)),
                                body.empty() ? nullptr : const_cast<char*>(body.data()),
                                static_cast<DWORD>(body.size())) != FALSE;
    if (!out.sent) {
      // Taken before the return, because the two Handle destructors then call the library and may
      // change the last error.
      out.sendError = GetLastError();
      return out;
    }
    out.status = statusOf(request);
    readAll(request, out);
    return out;
  }

  // A default argument cannot name a member, so null stands for the fixture's direct session.
  Outcome get(const std::string& path, HINTERNET session = nullptr) {
    return exchange(session != nullptr ? session : direct.value, "localhost", portal.httpPort(),
                    "GET", path);
  }

  testing::TempDevice device;
  portal::Portal portal;
  Handle direct{InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
};

TEST_F(InetTest, GetReturnsStatusBodyAndHeaders) {
  portal.setRules(R"([{"path": "/doc", "body": "hello portal", "headers": [["DVErrorId", "E-42"],
                      ["X-Long", "abcdefghijklmnopqrstuvwxyz"]]}])");
  Handle connection(InternetConnectA(direct, "localhost", portal.httpPort(), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  Handle request(HttpOpenRequestA(connection, "GET", "/doc?x=1", "HTTP/1.0", nullptr, nullptr,
                                  kRequestFlags, 0));
  // A header length of -1 means that the text ends at its NUL.
  ASSERT_TRUE(HttpSendRequestA(request, kFormHeader, static_cast<DWORD>(-1), nullptr, 0));
  EXPECT_EQ(statusOf(request), 200u);

  DWORD length = 0;
  DWORD size = sizeof length;
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length,
                             &size, nullptr));
  EXPECT_EQ(length, 12u);

  // The custom query takes the name in the buffer.
  char value[12] = "DVErrorId";
  // The size goes in as the room in the buffer, 12, and comes back as the length of the value
  // without its NUL, 4 for E-42.
  size = sizeof value;
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, value, &size, nullptr));
  EXPECT_STREQ(value, "E-42");
  EXPECT_EQ(size, 4u);

  // Too small a buffer: 122 and the size needed, NUL included.
  char small[12] = "X-Long";
  size = sizeof small;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, small, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // X-Long has 26 letters, so 27 with the NUL, against a buffer of 12.
  EXPECT_EQ(size, 27u);

  char missing[32] = "X-Absent";
  size = sizeof missing;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, missing, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);

  Outcome out;
  readAll(request, out);
  EXPECT_TRUE(out.readOk);
  EXPECT_EQ(out.body, "hello portal");

  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The rule names /doc alone and still matches, while the recorded target keeps its query.
  EXPECT_EQ(requests[0].target, "/doc?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
}

TEST_F(InetTest, ResponsesAsTheServerSendsThem) {
  struct Case {
    const char* name;
    // One rule as a JSON object, put in brackets below to make a list; without a path it also
    // matches /case.
    const char* rule;
    // A fault after the final status line leaves the send successful and shows up in readError; a
    // fault before one makes the send fail. That is why a bad line after a 404 gives status 404
    // and a bad line after a 100 gives none.
    bool sent;
    DWORD sendError;
    DWORD status;
    // The cut body delivers half of its 100 KB, and the one that promises 100 bytes delivers its
    // 5; both end in a reset error, not in a normal end of body.
    size_t bodySize;
    bool readOk;
    DWORD readError;
  };
  constexpr Case kCases[] = {
      {"404 with a body", R"({"status": 404, "body": "no such page"})", true, 0, 404, 12, true, 0},
      {"200 with an empty body", R"({"status": 200})", true, 0, 200, 0, true, 0},
      {"no Content-Length", R"({"body": "until the end", "content_length": false})", true, 0, 200,
       13, true, 0},
      {"100 KB", R"({"body_file": "big.bin"})", true, 0, 200, 100 * 1024, true, 0},
      {"cut mid-body", R"({"body_file": "big.bin", "drop": "mid_body"})", true, 0, 200, 50 * 1024,
       false, ERROR_INTERNET_CONNECTION_RESET},
      {"shorter than its length", R"({"body": "short", "content_length": 100})", true, 0, 200, 5,
       false, ERROR_INTERNET_CONNECTION_RESET},
      {"dropped before answering", R"({"drop": "before_response"})", false,
       ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, 0, true, 0},
      // The status line came, then a header line libcurl will not take: the
      // answer is the server's, only its body cannot be read.
      {"a header line without a colon",
       R"({"status": 404, "body": "gone", "headers": [["X-A", "b\nc"]]})", true, 0, 404, 0, false,
       ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"a NUL in a header", R"({"status": 404, "body": "gone", "headers": [["X-A", "b\u0000c"]]})",
       true, 0, 404, 0, false, ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"an unreadable Content-Length",
       R"({"status": 404, "body": "gone", "headers": [["Content-Length", "abc"]], "content_length": false})",
       true, 0, 404, 0, false, ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"a line break in the reason phrase",
       R"({"status": 404, "reason": "Not\r\nFound", "body": "gone"})", true, 0, 404, 0, false,
       ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"an interim answer, then a faulty line",
       R"({"status": 100, "reason": "Go\r\non", "body": "gone"})", false,
       ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, 0, true, 0},
  };
  portal.addFixture("big.bin", std::string(100 * 1024, 'x'));
  for (const Case& c : kCases) {
    portal.setRules(std::string("[") + c.rule + "]");
    Outcome out = get("/case");
    EXPECT_EQ(out.sent, c.sent) << c.name;
    EXPECT_EQ(out.sendError, c.sendError) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body.size(), c.bodySize) << c.name;
    EXPECT_EQ(out.readOk, c.readOk) << c.name;
    EXPECT_EQ(out.readError, c.readError) << c.name;
  }
}

// How long the body is, as the headers state it. A length that cannot be
// read, or two that disagree, leave the body's end unknown: the answer came
// (it is sent, with its status), but no part of its body is taken, and the
// length query gives nothing a reader could trust. Every answer here carries
// the 10 bytes "0123456789" (chunk-encoded where it says chunked) and closes
// its connection after them.
TEST_F(InetTest, BodyLengthsAsTheServerStatesThem) {
  struct Case {
    const char* name;
    const char* headers;  // the rule's header list
    const char* body;
    // The type is wider than the DWORD the query fills, so -1 cannot be mistaken for a length.
    int64_t length;  // what the length query gives; -1: it fails
    size_t bodySize;
    DWORD readError;  // 0: the whole body is read
  };
  constexpr DWORD kInvalid = ERROR_HTTP_INVALID_SERVER_RESPONSE;
  constexpr char kTen[] = "0123456789";
  // The backslashes are doubled so that the JSON text carries the escapes and the portal's parser
  // makes the line breaks. The first chunk's size is a, hexadecimal for 10, then come the ten
  // digits and the chunk of size 0 that ends the body.
  constexpr char kChunked[] = "a\\r\\n0123456789\\r\\n0\\r\\n\\r\\n";
  // The accepted lengths agree as numbers: 10 twice, or 0000000000010. 184467440737095516160 is
  // ten times 2^64 and would wrap to 0 in 64 bits; 9223372036854775808 is 2^63, one more than a
  // signed 64-bit value holds. In the case that is just chunked the length query fails but the
  // body is read, since the chunks themselves mark its end.
  const Case kCases[] = {
      {"one length", R"([["Content-Length", "10"]])", kTen, 10, 10, 0},
      {"two equal lengths", R"([["Content-Length", "10"], ["Content-Length", "10"]])", kTen, 10, 10,
       0},
      {"one field listing the same length twice", R"([["Content-Length", "10, 10"]])", kTen, 10, 10,
       0},
      {"blanks around the length", R"([["Content-Length", " \t10 "]])", kTen, 10, 10, 0},
      {"leading zeros", R"([["Content-Length", "0000000000010"]])", kTen, 10, 10, 0},
      {"chunked without a length", R"([["Transfer-Encoding", "chunked"]])", kChunked, -1, 10, 0},
      {"a letter inside the length", R"([["Content-Length", "1x0"]])", kTen, -1, 0, kInvalid},
      {"a blank inside the length", R"([["Content-Length", "1 0"]])", kTen, -1, 0, kInvalid},
      {"two lengths, the larger first", R"([["Content-Length", "10"], ["Content-Length", "4"]])",
       kTen, -1, 0, kInvalid},
      {"two lengths, the smaller first", R"([["Content-Length", "4"], ["Content-Length", "10"]])",
       kTen, -1, 0, kInvalid},
      {"one field listing two lengths", R"([["Content-Length", "4, 10"]])", kTen, -1, 0, kInvalid},
      {"past 64 bits", R"([["Content-Length", "184467440737095516160"]])", kTen, -1, 0, kInvalid},
      {"past the signed 64-bit range", R"([["Content-Length", "9223372036854775808"]])", kTen, -1,
       0, kInvalid},
      {"negative", R"([["Content-Length", "-10"]])", kTen, -1, 0, kInvalid},
      {"with a sign", R"([["Content-Length", "+10"]])", kTen, -1, 0, kInvalid},
      {"empty", R"([["Content-Length", ""]])", kTen, -1, 0, kInvalid},
      {"chunked and a length", R"([["Transfer-Encoding", "chunked"], ["Content-Length", "4"]])",
       kChunked, -1, 0, kInvalid},
      {"a length and chunked", R"([["Content-Length", "10"], ["Transfer-Encoding", "chunked"]])",
       kChunked, -1, 0, kInvalid},
  };
  for (const Case& c : kCases) {
    // Turning off content_length keeps the portal from adding a length of its own, so the listed
    // headers are the sole statement.
    portal.setRules(std::string(R"([{"status": 200, "content_length": false, "body": ")") + c.body +
                    R"(", "headers": )" + c.headers + "}]");
    Handle connection(InternetConnectA(direct, "localhost", portal.httpPort(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0));
    Handle request(HttpOpenRequestA(connection, "GET", "/length", "HTTP/1.0", nullptr, nullptr,
                                    kRequestFlags, 0));
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << c.name;
    EXPECT_EQ(statusOf(request), 200u) << c.name;
    DWORD length = 0;
    DWORD size = sizeof length;
    const bool known = HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                      &length, &size, nullptr) != FALSE;
    EXPECT_EQ(known ? static_cast<int64_t>(length) : -1, c.length) << c.name;
    Outcome out;
    readAll(request, out);
    EXPECT_EQ(out.body.size(), c.bodySize) << c.name << ": " << out.body;
    EXPECT_EQ(out.readOk, c.readError == 0) << c.name;
    EXPECT_EQ(out.readError, c.readError) << c.name;
  }
  // Each was asked once: an answer that came is never asked for again.
  EXPECT_EQ(portal.requests().size(), std::size(kCases));
}

// Answers written byte for byte, some with a header block whose body length
// cannot be known (unreadable, stated twice with different values, or beside
// a transfer coding). Each is followed by the bytes of a whole answer, which
// the server also gives to a next request on that connection: a client that
// frames the body its own way and asks again there reads "forged". Every
// header block that is not an interim answer, a redirect's included, is held
// to the same rules: such an answer is the one the request gets, its body
// cannot be read (12152), nothing more is asked on its connection and the
// connection is closed. A sound hop is followed, on the same connection.
TEST_F(InetTest, EveryAnswerIsFramedByTheSameLengthRules) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  // forged is 44 bytes long, so n is 44: a length that covers it exactly.
  const std::string n = std::to_string(forged.size());
  const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
  // Two readings of the same bytes: by the first length the body is the 44 bytes of forged, by the
  // second it is empty and those bytes look like the next answer.
  const std::string two = "Content-Length: " + n + "\r\nContent-Length: 0\r\n";
  // Ends the status line and adds the blank line itself, so each entry of fields must bring its
  // own line end, and no fields at all is an empty string.
  const auto answer = [](const std::string& status, const std::string& fields,
                         const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n" + body;
  };
  const auto hop = [&](const std::string& status, const std::string& to, const std::string& fields,
                       const std::string& body) {
    return answer(status, "Location: " + to + "\r\n" + fields, body);
  };
  constexpr DWORD kInvalid = ERROR_HTTP_INVALID_SERVER_RESPONSE;
  struct Case {
    std::string name;
    const char* verb;
    // Maps a request target to the exact bytes sent for it. The other server's port is known once
    // it runs, hence the placeholder.
    std::map<std::string, std::string> a;  // "{B}" stands for the other server
    std::map<std::string, std::string> b;
    DWORD status;
    std::string body;
    DWORD readError;    // 0: the body is read whole
    // Connections are counted from 0 for each server. So 0:/a 0:/b means that the second request
    // reused the first one's connection, and a target missing here was not asked for.
    std::string seenA;  // what each server was asked, "<connection>:<target>"
    std::string seenB;
    bool endsOnB;  // the last answer came from the other server
  };
  // The first case traced: /a is sound and leads to /b on connection 0. The answer of /b states
  // lengths 44 and 0, so its 302 becomes the result, with no body and error 12152, and /c is not
  // asked for. The sound cases further down make sure that ordinary hops, chunked ones included,
  // are not refused by the same rules.
  std::vector<Case> cases = {
      {"the second of three hops",
       "GET",
       {{"/a", hop("301 Moved", "/b", "Content-Length: 0\r\n", "")},
        {"/b", hop("302 Found", "/c", two, forged)},
        {"/c", forged}},
       {},
       302,
       "",
       kInvalid,
       "0:/a 0:/b",
       "",
       false},
      {"a sound hop to another port, then a faulty one",
       "GET",
       {{"/a", hop("302 Found", "{B}/b", "Content-Length: 0\r\n", "")}},
       {{"/b", hop("307 Temporary", "/c", two, forged)}, {"/c", forged}},
       307,
       "",
       kInvalid,
       "0:/a",
       "0:/b",
       true},
      {"a faulty hop to another port",
       "GET",
       {{"/a", hop("302 Found", "{B}/b", two, forged)}},
       {{"/b", forged}},
       302,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"a faulty hop of a HEAD request",
       "HEAD",
       {{"/a", hop("302 Found", "/next", two, forged)}, {"/next", forged}},
       {},
       302,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"a faulty 303 to a POST",
       "POST",
       {{"/a", hop("303 See Other", "/next", two, forged)}, {"/next", forged}},
       {},
       303,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"an interim answer, then a faulty hop",
       "GET",
       {{"/a", "HTTP/1.1 100 Continue\r\n\r\n" + hop("302 Found", "/next", two, forged)},
        {"/next", forged}},
       {},
       302,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"an interim answer, then a faulty final answer",
       "GET",
       {{"/a", "HTTP/1.1 100 Continue\r\n\r\n" + answer("200 OK", two, forged)}},
       {},
       200,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"a 304 with two lengths",
       "GET",
       {{"/a", answer("304 Not Modified", two, forged)}},
       {},
       304,
       "",
       kInvalid,
       "0:/a",
       "",
       false},
      {"a 204 with two lengths",
       "GET",
       {{"/a", answer("204 No Content", two, forged)}},
       {},
       204,
       "",
       kInvalid,
       "0:/a",
       "",
       false},

      {"a sound hop",
       "GET",
       {{"/a", hop("302 Found", "/next", "Content-Length: 5\r\n", "moved")}, {"/next", real}},
       {},
       200,
       "real",
       0,
       "0:/a 0:/next",
       "",
       false},
      {"a chunked hop",
       "GET",
       {{"/a",
         hop("302 Found", "/next", "Transfer-Encoding: chunked\r\n", "5\r\nmoved\r\n0\r\n\r\n")},
        {"/next", real}},
       {},
       200,
       "real",
       0,
       "0:/a 0:/next",
       "",
       false},
      {"a hop with blanks around its length and two equal ones in odd case",
       "GET",
       {{"/a", hop("302 Found", "/next", "content-length:  5 \r\nCONTENT-LENGTH: 05\r\n", "moved")},
        {"/next", real}},
       {},
       200,
       "real",
       0,
       "0:/a 0:/next",
       "",
       false},
      {"sound hops to another port",
       "GET",
       {{"/a", hop("301 Moved", "/b", "Content-Length: 0\r\n", "")},
        {"/b", hop("308 Permanent", "{B}/c", "Content-Length: 5\r\n", "moved")}},
       {{"/c", real}},
       200,
       "real",
       0,
       "0:/a 0:/b",
       "0:/c",
       true},
      {"a sound hop of a HEAD request",
       "HEAD",
       {{"/a", hop("302 Found", "/next", "Content-Length: 10\r\n", "")},
        {"/next", answer("200 OK", "Content-Length: 4\r\n", "")}},
       {},
       200,
       "",
       0,
       "0:/a 0:/next",
       "",
       false},
      {"a 304 with a length",
       "GET",
       {{"/a", answer("304 Not Modified", "Content-Length: 10\r\n", "")}},
       {},
       304,
       "",
       0,
       "0:/a",
       "",
       false},
      {"a 204 with a length of 0",
       "GET",
       {{"/a", answer("204 No Content", "Content-Length: 0\r\n", "")}},
       {},
       204,
       "",
       0,
       "0:/a",
       "",
       false},
      {"an interim answer with an unreadable length, then a sound answer",
       "GET",
       {{"/a", "HTTP/1.1 100 Continue\r\nContent-Length: 1x0\r\n\r\n" + real}},
       {},
       200,
       "real",
       0,
       "0:/a",
       "",
       false},
  };
  // The plainest chain, GET /a and a redirect to /next, with each fault of
  // a hop's fields (and the body a client framing it its own way takes),
  // then the one fault on every redirect status that is followed.
  const struct {
    const char* name;
    std::string status;
    std::string fields;
    // Laid out so that a lenient reading of fields ends just before forged. With 1x0 read as 1 the
    // body is the single X; with chunked framing it is the closing chunk, 0 and two line ends;
    // with a length of 0 it is nothing.
    std::string body;
  } kFaults[] = {
      {"two lengths, the last 0", "302 Found", two, forged},
      {"a letter inside the length", "302 Found", "Content-Length: 1x0\r\n", "X" + forged},
      {"chunked and a length", "302 Found",
       "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n", "0\r\n\r\n" + forged},
      {"a length, then chunked", "302 Found",
       "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + forged},
      {"chunked, then another coding", "302 Found", "Transfer-Encoding: chunked, identity\r\n",
       "0\r\n\r\n" + forged},
      {"chunked twice", "302 Found", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + forged},
      {"a length past 64 bits", "302 Found", "Content-Length: 184467440737095516160\r\n", forged},
      {"a length with a sign", "302 Found", "Content-Length: +0\r\n", forged},
      {"a blank before a length's colon", "302 Found",
       "Content-Length : " + n + "\r\nContent-Length: 0\r\n", forged},
      {"lengths named in odd case", "302 Found",
       "CONTENT-length: " + n + "\r\ncontent-LENGTH: 0\r\n", forged},
      {"a length folded onto a second line", "302 Found", "Content-Length: 0\r\n " + n + "\r\n",
       forged},
      {"two lengths, a 301", "301 Moved", two, forged},
      {"two lengths, a 303", "303 See Other", two, forged},
      {"two lengths, a 307", "307 Temporary", two, forged},
      {"two lengths, a 308", "308 Permanent", two, forged},
  };
  for (const auto& fault : kFaults) {
    // atoi stops at the blank, so 302 Found gives 302. The expected result is the redirect itself:
    // /next must not be seen by the server.
    cases.push_back(
        {std::string("a hop with ") + fault.name,
         "GET",
         {{"/a", hop(fault.status, "/next", fault.fields, fault.body)}, {"/next", forged}},
         {},
         static_cast<DWORD>(std::atoi(fault.status.c_str())),
         "",
         kInvalid,
         "0:/a",
         "",
         false});
  }

  const std::string again = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";
  for (const Case& c : cases) {
    portal::RawServer a;
    portal::RawServer b;
    ASSERT_TRUE(a.started() && b.started());
    // The map comes by value, so the table keeps its placeholders. Both servers also get /again,
    // which the reuse check below asks for.
    const auto withB = [&](std::map<std::string, std::string> answers) {
      for (auto& [target, bytes] : answers) {
        // Searches from the start after each replacement and ends when none is left; the inserted
        // URL must not hold {B} itself, or this would not end.
        for (size_t at; (at = bytes.find("{B}")) != std::string::npos;)
          bytes.replace(at, 3, b.url(""));
      }
      answers["/again"] = again;
      return answers;
    };
    a.setAnswers(withB(c.a));
    b.setAnswers(withB(c.b));
    // A session of its own, whose connections no other case shares; the
    // bound keeps a client that waits for a body's end from waiting long.
    Handle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    DWORD timeout = 10000;
    ASSERT_TRUE(
        InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    const std::string body = std::string(c.verb) == "POST" ? "a=1" : "";
    Outcome out = exchange(session, "localhost", a.port(), c.verb, "/a", body);
    // Also expected of the faulty answers: the send succeeds with their status, and the error
    // comes from reading the body.
    EXPECT_TRUE(out.sent) << c.name << ": " << out.sendError;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body, c.body) << c.name;
    EXPECT_EQ(out.readError, c.readError) << c.name;
    EXPECT_EQ(a.summary(), c.seenA) << c.name;
    EXPECT_EQ(b.summary(), c.seenB) << c.name;

    // The connection of the last answer: a sound one is used again by the
    // session's next request, a refused one never, and it was closed.
    portal::RawServer& last = c.endsOnB ? b : a;
    const auto before = last.requests();
    // Without a recorded request there is no connection to compare, and back() on an empty list is
    // undefined.
    if (before.empty()) continue;
    const int connection = before.back().connection;
    // It has to be the same session: a new one would open its own connection and prove nothing
    // about the last.
    Outcome next = exchange(session, "localhost", last.port(), "GET", "/again");
    EXPECT_EQ(next.body, "again") << c.name;
    const auto after = last.requests();
    ASSERT_EQ(after.size(), before.size() + 1) << c.name;
    if (c.readError == 0) {
      EXPECT_EQ(after.back().connection, connection) << c.name << ": " << last.summary();
    } else {
      EXPECT_GT(after.back().connection, connection) << c.name << ": " << last.summary();
      // EXPECT_GT does not stop the test. If the old connection was reused after all, waiting for
      // it to close would be pointless.
      if (after.back().connection > connection) {
        EXPECT_TRUE(last.waitForClose(connection)) << c.name;
      }
    }
  }
}

// Only 301, 302, 303, 307 and 308 are followed. Any other 3xx that names a
// Location (300, 304, 305, 306, 399) is the answer the request gets: its
// status, its own fields and body, read by its own length on a connection
// used again; the Location is never asked for.
TEST_F(InetTest, OnlyRedirectStatusesAreFollowed) {
  // A 404 with its own DVErrorId and body, so status, field and body each tell whether this answer
  // or the redirecting one was reported.
  const std::string next =
      "HTTP/1.1 404 Not Found\r\nDVErrorId: next\r\nContent-Length: 4\r\n\r\nnext";
  const struct {
    DWORD status;
    bool followed;
  } kCases[] = {{300, false}, {304, false}, {305, false}, {306, false},
                {399, false}, {302, true},  {307, true}};
  for (const auto& c : kCases) {
    const std::string body = c.status == 304 ? "" : "choices";
    portal::RawServer server;
    ASSERT_TRUE(server.started());
    server.setAnswers({{"/a", "HTTP/1.1 " + std::to_string(c.status) +
                                  " Other\r\nLocation: /next\r\nDVErrorId: own\r\n"
                                  "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body},
                       {"/next", next},
                       {"/again", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"}});
    Handle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Handle connection(InternetConnectA(session, "localhost", server.port(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0));
    Handle request(
        HttpOpenRequestA(connection, "GET", "/a", "HTTP/1.0", nullptr, nullptr, kRequestFlags, 0));
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << c.status;
    Outcome out;
    out.status = statusOf(request);
    readAll(request, out);
    char errorId[32] = "DVErrorId";
    DWORD length = sizeof errorId;
    // The buffer holds the name on the way in and the value on the way out, so errorId reads own
    // or next after this call.
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, errorId, &length, nullptr)) << c.status;
    EXPECT_TRUE(out.readOk) << c.status << ": " << out.readError;
    if (c.followed) {
      EXPECT_EQ(out.status, 404u);
      EXPECT_EQ(out.body, "next") << c.status;
      EXPECT_STREQ(errorId, "next") << c.status;
      EXPECT_EQ(server.summary(), "0:/a 0:/next") << c.status;
      continue;
    }
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, body) << c.status;
    EXPECT_STREQ(errorId, "own") << c.status;
    EXPECT_EQ(server.summary(), "0:/a") << c.status;
    // The body was read to its end above, so connection 0 is free for this request, and /next must
    // still be absent from the summary.
    Outcome again = exchange(session, "localhost", server.port(), "GET", "/again");
    EXPECT_EQ(again.body, "again") << c.status;
    EXPECT_EQ(server.summary(), "0:/a 0:/again") << c.status;
  }
}

// A status line with more than one blank (or a tab) before its code: the
// transfer reads the code past them, and so must the status, or a 302
// followed would be reported as status 0 with the next answer's body, a 300
// would be followed, and an interim answer taken for the final one.
TEST_F(InetTest, TheStatusIsReadPastBlanksBeforeTheCode) {
  const std::string next = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnext";
  // Begins with the line end of the status line, so each entry supplies its status line up to the
  // reason. The Location is in all of them, the 200 included, where it must be ignored.
  const std::string own = "\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nown";
  // The codes decide the path: 302 goes on to /next and ends with 404, 300 keeps its own body, and
  // the 100 is passed over for the 200 behind it.
  const struct {
    std::string answer;
    DWORD status;
    const char* body;
    const char* seen;
  } kCases[] = {
      {"HTTP/1.1  302 Found" + own, 404, "next", "0:/a 0:/next"},
      {"HTTP/1.1  300 Multiple Choices" + own, 300, "own", "0:/a"},
      {"HTTP/1.1 \t300 Multiple Choices" + own, 300, "own", "0:/a"},
      {"HTTP/1.1  200 OK" + own, 200, "own", "0:/a"},
      {"HTTP/1.1  100 Continue\r\n\r\nHTTP/1.1 200 OK" + own, 200, "own", "0:/a"},
  };
  for (const auto& c : kCases) {
    portal::RawServer server;
    ASSERT_TRUE(server.started());
    server.setAnswers({{"/a", c.answer}, {"/next", next}});
    Handle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Outcome out = exchange(session, "localhost", server.port(), "GET", "/a");
    EXPECT_TRUE(out.sent && out.readOk) << c.answer;
    EXPECT_EQ(out.status, c.status) << c.answer;
    EXPECT_EQ(out.body, c.body) << c.answer;
    EXPECT_EQ(server.summary(), c.seen) << c.answer;
  }
}

// A redirect cut short anywhere in its header block, the server closing the
// connection, is no answer: its Location is not followed and the send fails
// as for a final answer cut short (12152). One whose block came whole is
// followed on a new connection, even when its body (which is dropped) did
// not.
TEST_F(InetTest, ARedirectCutShortInItsHeaderBlockIsNotFollowed) {
  // 58 bytes, and hop adds 5 of body. Cuts 0 to 57 leave the block unfinished, at 57 by just its
  // last line feed; cuts 58 to 63 have it whole and differ in how much of moved arrives.
  const std::string block = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\n\r\n";
  const std::string hop = block + "moved";
  for (size_t cut = 0; cut <= hop.size(); ++cut) {
    portal::RawServer server;
    ASSERT_TRUE(server.started());
    server.setDelivery(0, true);
    server.setAnswers({{"/a", hop.substr(0, cut)},
                       {"/next", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"}});
    Handle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Outcome out = exchange(session, "localhost", server.port(), "GET", "/a");
    if (cut < block.size()) {
      EXPECT_FALSE(out.sent) << cut << ": " << hop.substr(0, cut);
      EXPECT_EQ(out.sendError, static_cast<DWORD>(ERROR_HTTP_INVALID_SERVER_RESPONSE)) << cut;
      EXPECT_EQ(server.summary(), "0:/a") << cut << ": " << hop.substr(0, cut);
    } else {
      EXPECT_EQ(out.body, "real") << cut;
      // The number 1 shows a new connection, as the server closes the first after its answer, even
      // at cut 63 where nothing is missing.
      EXPECT_EQ(server.summary(), "0:/a 1:/next") << cut;
    }
  }
}

TEST_F(InetTest, PostSendsTheBodyAsGiven) {
  std::string form = "xmlDocument=%3CRequest%3Eapps%3C%2FRequest%3E";
  Outcome out = exchange(direct, "localhost", portal.httpPort(), "POST", "/apps.jsp", form);
  EXPECT_TRUE(out.sent);
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body must arrive byte for byte, still percent-encoded; the text in xml below is the
  // decoded form.
  EXPECT_EQ(requests[0].body, form);
  EXPECT_EQ(requests[0].xml.value_or(""), "<Request>apps</Request>");
  // An Expect header would make the client wait for an interim answer before it sends the body.
  EXPECT_FALSE(requests[0].header("Expect").has_value());
}

TEST_F(InetTest, ConnectionFailuresAndTimeOuts) {
  Outcome refused = exchange(direct, "localhost", portal::refusedPort(), "GET", "/");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.sendError, ERROR_INTERNET_CANNOT_CONNECT);

  // The receive time-out always applies; here it is shortened on the session.
  DWORD timeout = 300;
  // 300 ms against a delay of 3000 ms, so the time-out comes long before the answer. It is set on
  // the session, and the connection that get opens afterwards is bound by it.
  ASSERT_TRUE(
      InternetSetOptionA(direct, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
  portal.setRules(R"([{"body": "late", "delay_ms": 3000}])");
  Outcome late = get("/slow");
  EXPECT_FALSE(late.sent);
  EXPECT_EQ(late.sendError, ERROR_INTERNET_TIMEOUT);
}

TEST_F(InetTest, HostIsOnlyEverAHost) {
  // Text that would name another host or path if pasted into a URL.
  constexpr const char* kHosts[] = {"localhost/evil", "evil@localhost", "localhost:1",
                                    "localhost?x", "local host"};
  // The whole text counts as the name and fails to resolve. In a pasted URL, evil@localhost would
  // turn into a user name and the host localhost, and localhost/evil into a path on it.
  for (const char* host : kHosts) {
    Outcome out = exchange(direct, host, portal.httpPort(), "GET", "/");
    EXPECT_FALSE(out.sent) << host;
    EXPECT_EQ(out.sendError, ERROR_INTERNET_NAME_NOT_RESOLVED) << host;
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(InetTest, RequestTargetNeverCarriesControlCharacters) {
  portal.setRules(R"([{"path": "/cfg", "body": "ok"}])");
  Handle connection(InternetConnectA(direct, "localhost", portal.httpPort(), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  ASSERT_NE(connection.value, nullptr);
  // Line breaks in path, query and fragment, a lone carriage return, a tab, and the control codes
  // 1 and 127. Where X-Injected follows a break, it would become a header of its own if the target
  // went out as given.
  constexpr const char* kHostile[] = {
      "/cfg?x=1\r\nX-Injected: yes",
      "/cfg\r\nX-Injected: yes",
      "/cfg?x=1\nX-Injected: yes",
      "/cfg\rX",
      "/cfg?\t",
      "/cfg?\x01",
      "/cfg\x7f",
      "/cfg#\r\nX-Injected: yes",
  };
  for (const char* target : kHostile) {
    Handle request(HttpOpenRequestA(connection, "GET", target, "HTTP/1.0", nullptr, nullptr,
                                    kRequestFlags, 0));
    // The target may be refused when the request is opened or when it is sent; either way the last
    // error must say so and nothing may reach the portal.
    if (request.value != nullptr) {
      EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << target;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_URL)) << target;
  }
  EXPECT_EQ(
      InternetOpenUrlA(direct, portal.url("/cfg?x=1\r\nX-Injected: yes").c_str(), nullptr, 0, 0, 0),
      nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_URL));
  EXPECT_TRUE(portal.requests().empty());

  // Blanks in path and query are sent percent-encoded.
  Outcome out = get("/c fg?x=1 y");
  EXPECT_TRUE(out.sent);
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The blank becomes %20 in the query too, not a plus sign.
  EXPECT_EQ(requests[0].target, "/c%20fg?x=1%20y");
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
  EXPECT_FALSE(requests[0].header("X-Injected").has_value());
}

TEST_F(InetTest, RequestCanBeSentAgainOnTheSameHandle) {
  // The first rule serves one request and is then used up, so the second send meets the second
  // rule.
  portal.setRules(R"([{"path": "/auth", "times": 1, "status": 401, "body": "who?"},
                      {"path": "/auth", "body": "welcome"}])");
  Handle connection(InternetConnectA(direct, "localhost", portal.httpPort(), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  Handle request(
      HttpOpenRequestA(connection, "GET", "/auth", "HTTP/1.0", nullptr, nullptr, kRequestFlags, 0));
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(statusOf(request), 401u);
  // Sent again with the 401's body unread. The body read at the end must be welcome alone, with
  // nothing of who? before it.
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(statusOf(request), 200u);
  Outcome out;
  readAll(request, out);
  EXPECT_EQ(out.body, "welcome");
}

TEST_F(InetTest, ClosingARequestCancelsItsSend) {
  portal.setRules(R"([{"body": "late", "delay_ms": 5000}])");
  Handle connection(InternetConnectA(direct, "localhost", portal.httpPort(), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  // A bare handle, since the other thread closes it; a Handle would close it again at the end of
  // the test.
  HINTERNET request =
      HttpOpenRequestA(connection, "GET", "/slow", "HTTP/1.0", nullptr, nullptr, kRequestFlags, 0);
  std::thread closer([&] {
    // The portal records the request before it starts its delay.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Closing after the portal has seen the request means that a send under way is cancelled. If
    // none arrives, the deadline lets the thread finish so that join returns.
    while (portal.requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    InternetCloseHandle(request);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  // The last error belongs to the calling thread, so the closer's own calls do not disturb it.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
  closer.join();
  // Shorter than the portal's delay of 5000 ms, so the send cannot have waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(InetTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  portal.setRules(R"([{"path": "/old", "status": 302, "headers": [["Location", "/new"]]},
                      {"path": "/new", "body": "moved here"}])");
  Outcome followed = get("/old");
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, "moved here");

  Outcome kept = exchange(direct, "localhost", portal.httpPort(), "GET", "/old", {},
                          kRequestFlags | INTERNET_FLAG_NO_AUTO_REDIRECT);
  EXPECT_EQ(kept.status, 302u);

  portal::Certificates certificates;
  ASSERT_TRUE(certificates.made);
  // The CA has to be in the device's root store first. Without it the request would fail on the
  // certificate and the redirect would not be reached.
  std::filesystem::create_directories(crypt::systemStoreFolder(true, "ROOT"));
  std::filesystem::copy_file(certificates.caCertificate,
                             crypt::systemStoreFolder(true, "ROOT") / "ca.pem");
  portal::Portal secure({.http = false,
                         .https = true,
                         .certificate = certificates.valid.certificate,
                         .key = certificates.valid.key});
  ASSERT_TRUE(secure.started());
  // The Location is an absolute http URL at the plain portal, so following it would leave TLS.
  secure.setRules("[{\"path\": \"/down\", \"status\": 302, \"headers\": [[\"Location\", \"" +
                  portal.url("/new") + "\"]]}]");
  Outcome downgrade = exchange(direct, "localhost", secure.httpsPort(), "GET", "/down", {},
                               kRequestFlags | INTERNET_FLAG_SECURE);
  EXPECT_FALSE(downgrade.sent);
  EXPECT_EQ(downgrade.sendError, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
  // The plain server never heard of it: only the two requests above.
  EXPECT_EQ(portal.requests().size(), 3u);
}

// A server that redirects for ever: the request ends with the redirect error
// once the bound of 10 redirects is passed, having asked 11 times. The
// redirects do end after 40 (then an answer comes), so a request without a
// bound shows as a success rather than as a hang.
TEST_F(InetTest, RedirectsThatNeverEndStopAtTheBound) {
  struct Case {
    const char* name;
    const char* rules;
  };
  constexpr Case kCases[] = {
      {"to itself",
       R"([{"path": "/loop", "status": 302, "headers": [["Location", "/loop"]], "times": 40},
           {"path": "/loop", "body": "the redirects ended"}])"},
      {"between two paths",
       R"([{"path": "/loop", "status": 301, "headers": [["Location", "/other"]], "times": 20},
           {"path": "/other", "status": 307, "headers": [["Location", "/loop"]], "times": 20},
           {"path": "/loop", "body": "the redirects ended"}])"},
  };
  for (const Case& c : kCases) {
    // A server of its own, since the rules count their uses and the requests are counted from 0.
    portal::Portal server;
    ASSERT_TRUE(server.started()) << c.name;
    server.setRules(c.rules);
    Outcome out = exchange(direct, "localhost", server.httpPort(), "GET", "/loop");
    EXPECT_FALSE(out.sent) << c.name << ": " << out.body;
    EXPECT_EQ(out.sendError, ERROR_HTTP_REDIRECT_FAILED) << c.name;
    // The first request plus ten redirects. Between the two paths that is six times /loop and five
    // times /other, so neither rule's 20 uses run out.
    EXPECT_EQ(server.requests().size(), 11u) << c.name;
  }
}

TEST_F(InetTest, OptionsOfTheSession) {
  const char agent[] = "Agent/1.0 and more";
  // The length 9 covers Agent/1.0 alone; the text after it must not be sent.
  ASSERT_TRUE(InternetSetOptionA(direct, INTERNET_OPTION_USER_AGENT, const_cast<char*>(agent), 9));
  get("/ua");
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].header("User-Agent").value_or(""), "Agent/1.0");

  INTERNET_PROXY_INFO info{INTERNET_OPEN_TYPE_PROXY, "localhost:3128", "<local>"};
  ASSERT_TRUE(InternetSetOptionA(direct, INTERNET_OPTION_PROXY, &info, sizeof info));
  DWORD size = sizeof(INTERNET_PROXY_INFO);
  alignas(INTERNET_PROXY_INFO) char buffer[256];
  // The buffer has 256 bytes, but size admits the bare structure, and it is size that decides.
  EXPECT_FALSE(InternetQueryOptionA(direct, INTERNET_OPTION_PROXY, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The strings are counted with their NULs: localhost:3128 takes 15 bytes and the bypass list 8.
  EXPECT_EQ(size, sizeof(INTERNET_PROXY_INFO) + 15 + 8);
  size = sizeof buffer;
  ASSERT_TRUE(InternetQueryOptionA(direct, INTERNET_OPTION_PROXY, buffer, &size));
  INTERNET_PROXY_INFO read;
  std::memcpy(&read, buffer, sizeof read);
  EXPECT_EQ(read.dwAccessType, INTERNET_OPEN_TYPE_PROXY);
  EXPECT_STREQ(read.lpszProxy, "localhost:3128");
  EXPECT_STREQ(read.lpszProxyBypass, "<local>");

  EXPECT_FALSE(InternetSetOptionA(direct, 9999, &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
  // 4 bytes are too few for the structure, so the call must fail and not read past what it was
  // told it has.
  EXPECT_FALSE(InternetSetOptionA(direct, INTERNET_OPTION_PROXY, &info, 4));
}

TEST_F(InetTest, NamedProxyCarriesTheRequestAndDirectBypassesIt) {
  portal::Proxy proxy;
  ASSERT_TRUE(proxy.started()) << "tinyproxy did not start";
  Handle named(InternetOpenA("", INTERNET_OPEN_TYPE_PROXY, proxy.address().c_str(), nullptr, 0));
  portal.setRules(R"([{"body": "through"}])");
  Outcome viaProxy = get("/p", named);
  EXPECT_EQ(viaProxy.status, 200u);
  EXPECT_EQ(viaProxy.body, "through");
  Outcome straight = get("/d", direct);
  EXPECT_EQ(straight.status, 200u);

  // The device's own settings, for a preconfigured session.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD enable = 1;
  RegSetValueExW(key, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                 sizeof enable);
  std::u16string server = widen(proxy.address());
  // The registry holds UTF-16 text, and its size is given in bytes with the NUL, hence the + 1 and
  // the factor.
  RegSetValueExW(key, u"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                 static_cast<DWORD>((server.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  // Opened after the values are written, so it finds the proxy in the device's settings.
  Handle preconfigured(InternetOpenA("", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  Outcome viaSettings = get("/s", preconfigured);
  EXPECT_EQ(viaSettings.status, 200u);

  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 3u);
  // tinyproxy names itself in a Via header of what it passes on, so this header tells which way a
  // request came. The records are in the order of the three gets: through the named proxy, direct,
  // through the settings.
  EXPECT_NE(requests[0].header("Via").value_or("").find("tinyproxy"), std::string::npos)
      << requests[0].headers;
  EXPECT_FALSE(requests[1].header("Via").has_value()) << requests[1].headers;
  EXPECT_NE(requests[2].header("Via").value_or("").find("tinyproxy"), std::string::npos)
      << requests[2].headers;
}

// Adds a set of test certificates to each test. The root store does not trust their CA until
// trustTestCa puts it there, so a test can also check the untrusted case.
class InetTlsTest : public InetTest {
 protected:
  void trustTestCa() {
    auto folder = crypt::systemStoreFolder(true, "ROOT");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(certificates.caCertificate, folder / "portal-ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }
  portal::Certificates certificates;
};

TEST_F(InetTlsTest, CertificatesAreCheckedAgainstTheDeviceRootStore) {
  ASSERT_TRUE(certificates.made);
  struct Case {
    const char* name;
    const portal::Certificates::Server* server;
    bool trusted;
    DWORD error;  // 0: the request goes through
  };
  // In the expired and wrong name cases the CA is trusted, so the date or the name is what gets
  // them refused.
  const Case kCases[] = {
      {"valid, CA trusted", &certificates.valid, true, 0},
      {"valid, CA not in the store", &certificates.valid, false, ERROR_INTERNET_INVALID_CA},
      {"expired", &certificates.expired, true, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"wrong name", &certificates.wrongName, true, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"unknown issuer", &certificates.unknownIssuer, true, ERROR_INTERNET_INVALID_CA},
  };
  for (const Case& c : kCases) {
    std::error_code ignored;
    // Without this the CA of the first case would still be there in the second, which needs it
    // missing. The error code form keeps a failure from throwing.
    std::filesystem::remove_all(crypt::systemStoreFolder(true, "ROOT"), ignored);
    if (c.trusted) trustTestCa();
    portal::TlsServer server(*c.server);
    ASSERT_TRUE(server.started()) << c.name;
    Outcome out = exchange(direct, "localhost", server.port(), "GET", "/", {},
                           kRequestFlags | INTERNET_FLAG_SECURE);
    EXPECT_EQ(out.sent, c.error == 0) << c.name;
    EXPECT_EQ(out.sendError, c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(out.status, 200u) << c.name;
    }
  }
}

TEST_F(InetTlsTest, PortalOverTlsAndAClientCertificateRequest) {
  ASSERT_TRUE(certificates.made);
  trustTestCa();
  portal::Portal secure({.http = false,
                         .https = true,
                         .certificate = certificates.valid.certificate,
                         .key = certificates.valid.key});
  ASSERT_TRUE(secure.started());
  secure.setRules(R"([{"body": "secret"}])");
  Outcome out = exchange(direct, "localhost", secure.httpsPort(), "POST", "/x", "a=1",
                         kRequestFlags | INTERNET_FLAG_SECURE);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "secret");

  // The -Verify option makes s_server insist on a client certificate. The CA is already trusted,
  // so the failure comes from the missing client certificate and not from the server's.
  portal::TlsServer demanding(certificates.valid, {"-Verify", "1"});
  ASSERT_TRUE(demanding.started());
  Outcome refused = exchange(direct, "localhost", demanding.port(), "GET", "/", {},
                             kRequestFlags | INTERNET_FLAG_SECURE);
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.sendError, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
}

TEST(InetDialogTest, CancelsByDefaultAndAnswersFromItsScript) {
  inet::clearErrorDialogScript();
  HWND parent = GetDesktopWindow();
  EXPECT_EQ(InternetErrorDlg(parent, nullptr, ERROR_INTERNET_INVALID_CA, 5, nullptr),
            ERROR_CANCELLED);
  // Answers are used in order, one per call; after the second the dialog falls back to cancelling.
  inet::scriptErrorDialog({ERROR_INTERNET_FORCE_RETRY, ERROR_SUCCESS});
  EXPECT_EQ(InternetErrorDlg(parent, nullptr, 0, 7, nullptr), ERROR_INTERNET_FORCE_RETRY);
  EXPECT_EQ(InternetErrorDlg(parent, nullptr, ERROR_INTERNET_SEC_CERT_CN_INVALID, 5, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(InternetErrorDlg(parent, nullptr, 0, 7, nullptr), ERROR_CANCELLED);
  auto calls = inet::errorDialogCalls();
  // The unscripted first call is recorded too, and setting the script did not drop it.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].error, ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(calls[0].flags, 5u);
  EXPECT_EQ(calls[1].answer, ERROR_INTERNET_FORCE_RETRY);
}

TEST(InetHandleTest, HandlesAreCheckedAndTyped) {
  // This test does not use the fixture, so it makes the device itself.
  testing::TempDevice device;
  Handle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  ASSERT_NE(session.value, nullptr);
  // A session handle is valid but of the wrong kind here, as a request needs a connection; the
  // error differs from that for no handle at all.
  EXPECT_EQ(HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_EQ(InternetOpenA("", INTERNET_OPEN_TYPE_PROXY, nullptr, nullptr, 0), nullptr);
  int notAHandle = 0;
  // Points at an int and not at a handle; the call must find that out and fail, not treat the
  // memory as its own.
  EXPECT_FALSE(InternetCloseHandle(&notAHandle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HINTERNET closed = InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_TRUE(InternetCloseHandle(closed));
  // A closed handle no longer counts as one, so the second close fails too.
  EXPECT_FALSE(InternetCloseHandle(closed));
}

}  // namespace
}  // namespace ce
