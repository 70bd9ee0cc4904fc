// Form encoding, request bodies (checked by Python's form parser), response
// text conversion and the portal address check.
#include "agent/runtime/encoding.h"

#include <ce/testing/device.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace kvl {
namespace {

// Checks the text conversions on the way to and from the portal, and the check of its address.
// Form encoding is compared byte for byte, while whole request bodies go through Python's own form
// parser, so the encoder is not judged by its own rules. Response text and addresses are compared
// with fixed expected values. Each test gets a fresh temporary device from the fixture.
class EncodingTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
};

TEST_F(EncodingTest, FormEncodeEscapesOnlyTheFormCharacters) {
  const char* text = "a=b c&d+e%f\x01\xE9<";
  // A null buffer of size 0 only measures. The text has 14 characters, the NUL makes 15, and four
  // escapes add two each, which gives 23.
  const int n = FormEncode(text, -1, nullptr, 0);
  std::string out(static_cast<size_t>(n), '?');
  ASSERT_EQ(FormEncode(text, -1, out.data(), n), n);
  // length -1 takes the NUL along, copied unchanged.
  EXPECT_EQ(out, std::string("a%3Db+c%26d%2Be%25f\x01\xE9<\0", 23));
  // The first 11 characters end at the f and hold all four escapes: 11 + 8 = 19, with no NUL
  // counted.
  EXPECT_EQ(FormEncode(text, 11, nullptr, 0), 19);
}

TEST_F(EncodingTest, UrlEncodeRefusesASmallBufferAndWritesNothing) {
  char out[8] = "xxxxxxx";
  // The result a%26b needs 5 bytes, so 4 is refused and 5 fits exactly, with no room asked for a
  // NUL.
  EXPECT_EQ(FormEncode("a&b", 3, out, 4), kUrlEncodeTooSmall);
  EXPECT_STREQ(out, "xxxxxxx");
  EXPECT_EQ(FormEncode("a&b", 3, out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "a%26b");
  EXPECT_EQ(FormEncode("", 0, out, 8), 0);
}

// Runs the script with the input's file path as its argument and returns what it prints. The
// script sits in single quotes on the shell's command line, so it must not contain one itself. The
// input travels in a file, which keeps its bytes away from the shell.
std::string runPython(const std::string& script, const std::string& input) {
  char path[] = "/tmp/encoding-oracle-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string command = "python3 -c '" + script + "' " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // A failed assert in the script ends Python with a non-zero status, which fails the test here.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  unlink(path);
  return output;
}

// With form set, the body must be an xmlDocument form field; otherwise it must be the bare UTF-8
// document.
struct BodyCase {
  const char* name;
  const char* address;
  bool form;
};

// Only an address that ends in .jsp, in either case, gets a form; "short" is shorter than that
// ending.
constexpr BodyCase kBodies[] = {
    {"jsp-lower", "http://portal/kvl/agent.jsp", true},
    {"jsp-upper", "http://portal/kvl/AGENT.JSP", true},
    {"jsp-mixed", "https://portal/x.JsP", true},
    {"servlet", "http://portal/kvl/agent", false},
    {"jsp-inside", "http://portal/a.jsp/x", false},
    {"short", "jsp", false},
};

TEST_F(EncodingTest, RequestBodyDecodesBackThroughPythonForms) {
  // An ANSI (1252) document with every form character, blanks, line breaks,
  // markup and non-ASCII letters.
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<Req a='1&2'>x = y + z % 100 &amp; caf\xE9 \x80 \xFC</Req>";
  // The 1252 bytes E9, 80 and FC become C3 A9, E2 82 AC and C3 BC.
  const std::string expectedUtf8 =
      "<?xml version=\"1.0\"?>\r\n<Req a='1&2'>x = y + z % 100 &amp; caf\xC3\xA9 \xE2\x82\xAC "
      "\xC3\xBC</Req>";
  for (const BodyCase& c : kBodies) {
    char* body = EncodeRequestBody(document.c_str(), c.address);
    ASSERT_NE(body, nullptr) << c.name;
    const std::string text = body;
    FreeBuffer(body);
    if (!c.form) {
      EXPECT_EQ(text, expectedUtf8) << c.name;
      continue;
    }
    // A search limited to position 0 matches only a prefix.
    ASSERT_EQ(text.rfind("xmlDocument=", 0), 0u) << c.name;
    // Latin-1 maps each byte to one character and back, so the UTF-8 bytes pass through the parser
    // unchanged. An unescaped & in the document would split it into further fields, which
    // keep_blank_values retains and the assert catches. Hex output keeps line breaks and high
    // bytes intact on the pipe.
    const std::string decoded = runPython(
        "import sys, urllib.parse\n"
        "q = urllib.parse.parse_qs(open(sys.argv[1], \"rb\").read().decode(\"latin-1\"),"
        " keep_blank_values=True, encoding=\"latin-1\")\n"
        "assert list(q) == [\"xmlDocument\"] and len(q[\"xmlDocument\"]) == 1\n"
        "sys.stdout.write(q[\"xmlDocument\"][0].encode(\"latin-1\").hex())\n",
        text);
    std::string expectedHex;
    char digits[3];
    // The unsigned type keeps bytes from 0x80 up at two digits, as in c3, which is all the buffer
    // holds beside its NUL.
    for (unsigned char b : expectedUtf8) {
      std::snprintf(digits, sizeof digits, "%02x", b);
      expectedHex += digits;
    }
    EXPECT_EQ(decoded, expectedHex) << c.name;
  }
}

TEST_F(EncodingTest, Utf8ResponseBecomesAnsiText) {
  // Byte 80 is the euro sign in 1252, so a stray one copied through would read as a euro.
  char* ansi = Utf8ToAnsiAlloc("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x80");
  ASSERT_NE(ansi, nullptr);
  // U+1F600 and the stray byte have no 1252 form; neither becomes a
  // different character of the text.
  EXPECT_EQ(std::string(ansi), "caf\xE9 \x80 ? ?");
  FreeBuffer(ansi);
}

struct UrlCase {
  const char16_t* url;
  uint32_t result;
};

// Many rows sit on either side of a limit: port 65535 passes and 65536 does not, and a plain blank
// passes where a tab fails.
constexpr UrlCase kUrls[] = {
    {u"http://portal/", kUrlValid},
    {u"HTTP://portal:8080/x?y=1", kUrlValid},
    {u"https://a-b.c/", kUrlValid},
    {u"Https://10.0.0.1/path", kUrlValid},
    {u"http://%70ortal/", kUrlValid},
    {u"http://", kUrlValid},
    {u"http://portal", kUrlValid},
    {u"http://portal:65535", kUrlValid},
    {u"http://a.b.c/kvl/x.jsp?a=1&b=2", kUrlValid},
    {u"http://10.0.0.1", kUrlNotValid},
    {u"http://10.0.0.1:80/", kUrlNotValid},
    {u"http://1host/", kUrlNotValid},
    {u"http://host:65536/", kUrlNotValid},
    {u"http://host:/", kUrlNotValid},
    {u"http://host/a;b", kUrlNotValid},
    {u"http://host/a?b?c", kUrlNotValid},
    {u"http://host/a?b;c", kUrlNotValid},
    {u"http://host-/", kUrlNotValid},
    {u"http://host./", kUrlNotValid},
    {u"http://256.0.0.1/", kUrlNotValid},
    {u"http:/portal/", kUrlNotValid},
    {u"http:portal", kUrlNotValid},
    {u"ftp://portal/", kUrlNotValid},
    {u"file://portal/", kUrlNotValid},
    {u"portal/", kUrlNotValid},
    {u"//portal/", kUrlNotValid},
    {u"httpx://portal/", kUrlNotValid},
    {u"", kUrlNotValid},
    // Control characters would end the request line and start a header.
    {u"http://portal/cfg?x=1\r\nX-Injected: yes", kUrlNotValid},
    {u"http://portal/a\nb", kUrlNotValid},
    {u"http://portal/a\tb", kUrlNotValid},
    {u"http://portal/a\x7f", kUrlNotValid},
    {u"http://portal/a%0D%0AX-Injected:%20yes", kUrlNotValid},
    {u"http://portal/a b?c d", kUrlValid},
};

TEST_F(EncodingTest, UrlCheckTable) {
  for (const UrlCase& c : kUrls) {
    const std::u16string url = c.url;
    EXPECT_EQ(IsValidUrl(0, c.url), c.result) << std::string(url.begin(), url.end());
    // The rows are pure ASCII, so narrowing each unit to a char loses nothing and both checks see
    // the same address.
    const std::string ansi(url.begin(), url.end());
    EXPECT_EQ(ValidateUrl(ansi.c_str()), c.result == kUrlValid ? 1 : 0) << ansi;
  }
  // Null has its own code in the wide check, but is simply 0 in the narrow one.
  EXPECT_EQ(IsValidUrl(0, nullptr), kUrlInvalidArgument);
  EXPECT_EQ(ValidateUrl(nullptr), 0);
}

}  // namespace
}  // namespace kvl
