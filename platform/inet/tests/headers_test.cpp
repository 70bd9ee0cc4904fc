// Which block of header lines is the answer: interim responses and followed
// redirects are passed over; the status line and fields of the final one
// are kept.
#include "../internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ce::inet::detail {
namespace {

// Feeds header lines one at a time to ResponseHeaders::take, then checks what the object kept.
// Tests that depend on redirects set follow before the first line. The later tests read fields
// through find, which counts repeats of a name from 0, the stored text through raw and the stated
// body length through bodyLength. Each scenario has an object of its own, since the state builds
// up from line to line.
TEST(InetHeadersTest, FinalResponseIsKept) {
  struct Case {
    const char* name;
    bool follow;
    std::vector<const char*> lines;
    // False means that more is expected: either the block has no blank line yet, or it was a
    // redirect whose target's answer should follow.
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
    // In the chain from 301 to 200 the object must start afresh at the second status line: it ends
    // with status 200, text Fine and no location, though the 301 had one.
    EXPECT_EQ(headers.status, c.status) << c.name;
    EXPECT_EQ(headers.statusText, c.statusText) << c.name;
    // The name is asked in lower case while the lines say Location, so this also checks that case
    // does not matter. The text (none) keeps an absent field apart from an empty one.
    EXPECT_EQ(headers.find("location", 0).value_or("(none)"),
              c.location != nullptr ? c.location : "(none)")
        << c.name;
  }
}

// Which lines end the header block of an answer whose body follows: an
// interim answer's end does not, a followed redirect's does as the final
// answer's, and the blank line after a body's trailer lines does not.
TEST(InetHeadersTest, EachAnswersEndIsToldOnce) {
  ResponseHeaders headers;
  headers.follow = true;
  std::string ends;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n",
                           "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Transfer-Encoding: chunked\r\n", "\r\n", "X-Trailer: 1\r\n", "\r\n"}) {
    ends += headers.take(line) ? '1' : '0';
  }
  // Ten lines give ten digits. The ones are the fifth line, the blank after the 302, and the
  // eighth, the blank after the 200.
  EXPECT_EQ(ends, "0000100100");
  EXPECT_TRUE(headers.complete);
  EXPECT_EQ(headers.status, 200);
}

TEST(InetHeadersTest, RepeatedFieldsAndRawLines) {
  ResponseHeaders headers;
  for (const char* line : {"HTTP/1.1 200 OK\r\n", "X-A: one \r\n", "x-a:two\r\n", "  and more\r\n",
                           "Broken line\r\n", "\r\n"}) {
    headers.take(line);
  }
  EXPECT_EQ(headers.find("X-A", 0).value_or(""), "one");
  // The folded line is joined to the value before it with a single blank, its own two leading
  // blanks dropped.
  EXPECT_EQ(headers.find("X-A", 1).value_or(""), "two and more");
  EXPECT_FALSE(headers.find("X-A", 2).has_value());
  // The raw text keeps every line in order, the one without a colon and the closing blank line
  // included, but blanks at a line's ends are gone: the first field loses its trailing blank and
  // the folded line its leading two.
  EXPECT_EQ(headers.raw,
            "HTTP/1.1 200 OK\r\nX-A: one\r\nx-a:two\r\nand more\r\nBroken line\r\n\r\n");
}

TEST(InetHeadersTest, BodyLengthAsTheFieldsStateIt) {
  using Kind = ResponseHeaders::BodyLength::Kind;
  struct Case {
    const char* name;
    std::vector<const char*> fields;
    Kind kind;
    // Expected to be 0 unless the kind is Stated, so a caller has to look at the kind first: a
    // stated 0 and a malformed length carry the same number.
    uint64_t bytes;
  };
  // The largest accepted value is 2^63 - 1. The value 18446744073709551617 is 2^64 + 1, which
  // would wrap to 1 in unsigned 64-bit arithmetic, so it must be refused and not reduced. Equal
  // lengths are compared as numbers, 010 with 10. A 0 folded with 10 has a blank inside, while an
  // empty value folded with 10 is plain 10.
  const Case kCases[] = {
      {"none", {"X-A: 1"}, Kind::Unstated, 0},
      {"chunked", {"Transfer-Encoding: chunked"}, Kind::Unstated, 0},
      {"zero", {"Content-Length: 0"}, Kind::Stated, 0},
      {"plain", {"content-length: 10"}, Kind::Stated, 10},
      {"leading zeros", {"Content-Length: 00000000000000000000010"}, Kind::Stated, 10},
      {"blanks and tabs around", {"Content-Length: \t 10 \t"}, Kind::Stated, 10},
      {"repeated, equal", {"Content-Length: 10", "Content-Length: 010"}, Kind::Stated, 10},
      {"listed, equal", {"Content-Length: 10 ,\t10"}, Kind::Stated, 10},
      {"the largest a transfer counts",
       {"Content-Length: 9223372036854775807"},
       Kind::Stated,
       9223372036854775807ull},
      {"one past it", {"Content-Length: 9223372036854775808"}, Kind::Malformed, 0},
      {"past 64 bits", {"Content-Length: 18446744073709551617"}, Kind::Malformed, 0},
      {"empty", {"Content-Length:"}, Kind::Malformed, 0},
      {"a letter", {"Content-Length: 1x0"}, Kind::Malformed, 0},
      {"a blank inside", {"Content-Length: 1 0"}, Kind::Malformed, 0},
      {"hexadecimal", {"Content-Length: 0x10"}, Kind::Malformed, 0},
      {"negative", {"Content-Length: -1"}, Kind::Malformed, 0},
      {"a sign", {"Content-Length: +1"}, Kind::Malformed, 0},
      {"repeated, different", {"Content-Length: 10", "Content-Length: 4"}, Kind::Malformed, 0},
      {"one good, one not", {"Content-Length: 10", "Content-Length: ten"}, Kind::Malformed, 0},
      {"listed, different", {"Content-Length: 10, 4"}, Kind::Malformed, 0},
      {"an empty element", {"Content-Length: 10,"}, Kind::Malformed, 0},
      {"beside a transfer coding",
       {"Content-Length: 10", "Transfer-Encoding: chunked"},
       Kind::Malformed,
       0},
      {"a transfer coding first",
       {"Transfer-Encoding: gzip, chunked", "Content-Length: 10"},
       Kind::Malformed,
       0},
      {"chunked, then another coding",
       {"Transfer-Encoding: chunked, identity"},
       Kind::Malformed,
       0},
      {"chunked in a field before another coding",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"},
       Kind::Malformed,
       0},
      {"chunked twice, an empty element between",
       {"Transfer-Encoding: chunked, , chunked"},
       Kind::Malformed,
       0},
      {"chunked and an empty element", {"Transfer-Encoding: chunked,"}, Kind::Unstated, 0},
      {"chunked twice",
       {"Transfer-Encoding: chunked", "transfer-encoding: CHUNKED"},
       Kind::Malformed,
       0},
      {"chunked after another coding", {"Transfer-Encoding: gzip ,\tChunked"}, Kind::Unstated, 0},
      {"a coding without chunked", {"Transfer-Encoding: gzip"}, Kind::Unstated, 0},
      // A folded line continues the value before it.
      {"a length folded onto a second line", {"Content-Length: 0", " 10"}, Kind::Malformed, 0},
      {"a length folded with a tab", {"Content-Length: 10", "\t10"}, Kind::Malformed, 0},
      {"a length wholly on the folded line", {"Content-Length:", " 10"}, Kind::Stated, 10},
      {"a length folded after another field", {"X-A: 1", " Content-Length: 4"}, Kind::Unstated, 0},
      {"a blank before the colon",
       {"Content-Length : 10", "Content-Length: 0"},
       Kind::Malformed,
       0},
  };
  for (const Case& c : kCases) {
    ResponseHeaders headers;
    headers.take("HTTP/1.1 200 OK\r\n");
    // The table holds bare fields; the line end is added here, so a second entry starting with a
    // blank or a tab arrives as a folded line.
    for (const char* field : c.fields) headers.take(std::string(field) + "\r\n");
    headers.take("\r\n");
    const ResponseHeaders::BodyLength length = headers.bodyLength();
    EXPECT_EQ(length.kind, c.kind) << c.name;
    EXPECT_EQ(length.bytes, c.bytes) << c.name;
  }
  // Only the final answer's fields count: an interim one's are passed over.
  ResponseHeaders headers;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "Content-Length: 1x0\r\n", "\r\n",
                           "HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"}) {
    headers.take(line);
  }
  // Had the interim 1x0 been kept beside the 3, the kind would be Malformed.
  EXPECT_EQ(headers.bodyLength().kind, Kind::Stated);
  EXPECT_EQ(headers.bodyLength().bytes, 3u);
}

}  // namespace
}  // namespace ce::inet::detail
