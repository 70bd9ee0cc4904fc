// Which block of header lines is the answer: interim responses and followed
// redirects are passed over; the status line and fields of the final one
// are kept.
#include "../internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ce::inet::detail {
namespace {

TEST(InetHeadersTest, FinalResponseIsKept) {
  struct Case {
    const char* name;
    bool follow;
    std::vector<const char*> lines;
    bool complete;
    int status;
    const char* statusText;
    const char* location;  // null: absent
  };
  const Case kCases[] = {
      {"plain answer",
       true,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"},
       true,
       200,
       "OK",
       nullptr},
      {"interim answer first",
       true,
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       true,
       404,
       "Not Found",
       nullptr},
      {"followed redirect",
       true,
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"},
       false,
       302,
       "Found",
       "/next"},
      {"redirect then its target",
       true,
       {"HTTP/1.1 301 Moved\r\n", "Location: /n\r\n", "\r\n", "HTTP/1.0 200 Fine\r\n", "\r\n"},
       true,
       200,
       "Fine",
       nullptr},
      {"redirect not followed",
       false,
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"},
       true,
       302,
       "Found",
       "/next"},
      {"redirect without a location is the answer",
       true,
       {"HTTP/1.1 302 Found\r\n", "\r\n"},
       true,
       302,
       "Found",
       nullptr},
      {"headers not finished",
       true,
       {"HTTP/1.1 200 OK\r\n", "X: 1\r\n"},
       false,
       200,
       "OK",
       nullptr},
      {"status line without a text", true, {"HTTP/1.1 204\r\n", "\r\n"}, true, 204, "", nullptr},
  };
  for (const Case& c : kCases) {
    ResponseHeaders headers;
    headers.follow = c.follow;
    for (const char* line : c.lines) headers.take(line);
    EXPECT_EQ(headers.complete, c.complete) << c.name;
    EXPECT_EQ(headers.status, c.status) << c.name;
    EXPECT_EQ(headers.statusText, c.statusText) << c.name;
    EXPECT_EQ(headers.find("location", 0).value_or("(none)"),
              c.location != nullptr ? c.location : "(none)")
        << c.name;
  }
}

TEST(InetHeadersTest, RepeatedFieldsAndRawLines) {
  ResponseHeaders headers;
  for (const char* line :
       {"HTTP/1.1 200 OK\r\n", "X-A: one \r\n", "x-a:two\r\n", "Broken line\r\n", "\r\n"}) {
    headers.take(line);
  }
  EXPECT_EQ(headers.find("X-A", 0).value_or(""), "one");
  EXPECT_EQ(headers.find("X-A", 1).value_or(""), "two");
  EXPECT_FALSE(headers.find("X-A", 2).has_value());
  EXPECT_EQ(headers.raw, "HTTP/1.1 200 OK\r\nX-A: one\r\nx-a:two\r\nBroken line\r\n\r\n");
}

}  // namespace
}  // namespace ce::inet::detail
