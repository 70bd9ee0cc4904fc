// XML request writer: escaping, the sizing pass against the writing pass, the
// header, and output checked by a real parser (xmllint).
#include "agent/runtime/xml_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvl {
namespace {

// Checks the XML writers by running them on fixed inputs and comparing both the text and the size
// promised for it. Each writer returns the new end of the text, so calls chain by passing that
// pointer on, and this helper turns the start and end into a string after checking the terminator.
// The last test builds a whole request twice, first summing sizes and then writing into a buffer
// of that size, and lets xmllint decode the result.
std::string written(char* start, char* end) {
  EXPECT_EQ(*end, '\0');
  return std::string(start, end);
}

TEST(XmlWriterTest, EscapesTextAndAttributeValues) {
  char buffer[128];
  EXPECT_EQ(written(buffer, XmlWriteEscaped(buffer, "a&b", 0)), "a&amp;b");
  // One character, five for the entity and one more: 1 + 5 + 1 = 7. The terminator is not counted.
  EXPECT_EQ(XmlSizeEscaped("a&b"), 7u);
  EXPECT_EQ(written(buffer, XmlWriteEscaped(buffer, "<x y=\"1\" z='2'>", 0)),
            "&lt;x y=&quot;1&quot; z=&apos;2&apos;&gt;");
  // A length of 3 stops after "abc"; the 0 in the other calls takes the whole string.
  EXPECT_EQ(written(buffer, XmlWriteEscaped(buffer, "abcdef", 3)), "abc");
  // Null must leave the buffer untouched, without even a terminator, so known text is put there
  // first. The empty string below does write its terminator over the "k".
  std::strcpy(buffer, "keep");
  EXPECT_EQ(XmlWriteEscaped(buffer, nullptr, 0), buffer);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(written(buffer, XmlWriteEscaped(buffer, "", 0)), "");
  EXPECT_EQ(XmlSizeEscaped(nullptr), 0u);
}

TEST(XmlWriterTest, ElementSteps) {
  char buffer[256];
  EXPECT_EQ(written(buffer, XmlWriteElement(buffer, "", "a")), "<a></a>");
  EXPECT_EQ(XmlSizeElement("", "a"), 7u);
  EXPECT_EQ(written(buffer, XmlWriteStartTag(buffer, "Logonxyz", 5)), "<Logon>");
  EXPECT_EQ(written(buffer, XmlWriteEmptyTag(buffer, "Br", 0)), "<Br/>");
  EXPECT_EQ(written(buffer, XmlWriteEndTag(buffer, "Logon", 0)), "</Logon>");
  EXPECT_EQ(written(buffer, XmlWriteNested(buffer, "1&2", "In", "Out")),
            "<Out><In>1&amp;2</In></Out>");
  EXPECT_EQ(written(buffer, XmlWriteElementAttr(buffer, "type", "a\"b", "t<", "Id")),
            "<Id type=\"a&quot;b\">t&lt;</Id>");
  // 40000 lies above the signed 16-bit maximum of 32767, so a narrowed number would show here.
  EXPECT_EQ(written(buffer, XmlWriteIntElement(buffer, 40000, "N")), "<N>40000</N>");
  EXPECT_EQ(written(buffer, XmlWriteIntElement(buffer, -7, "N")), "<N>-7</N>");
  EXPECT_EQ(written(buffer, XmlWriteAttribute(buffer, "a", nullptr)), " a=\"\"");
}

TEST(XmlWriterTest, InsertedAttributesStayInsideTheTag) {
  char buffer[128];
  char* p = XmlWriteStartTag(buffer, "Request", 0);
  // p stands just past the ">", so the attribute goes in before the bracket, and the returned
  // pointer is again just past it. That is why a second insertion works the same way.
  p = XmlInsertAttribute(p, "first", "1");
  p = XmlInsertAttribute(p, "second", "x&y");
  EXPECT_EQ(written(buffer, p), "<Request first=\"1\" second=\"x&amp;y\">");
  EXPECT_EQ(XmlSizeAttribute("second", "x&y"), std::strlen(" second=\"x&amp;y\""));
}

TEST(XmlWriterTest, ElementListWritesUntilTheEmptyString) {
  char buffer[128];
  const char list[] = "one\0t&o\0\0";
  EXPECT_EQ(written(buffer, XmlWriteElementList(buffer, list, "S")), "<S>one</S><S>t&amp;o</S>");
  EXPECT_EQ(XmlSizeElementList(list, "S"), std::strlen("<S>one</S><S>t&amp;o</S>"));
  // The first string is written even when it is empty, giving one empty element of 7 characters;
  // "after" is not reached.
  const char emptyFirst[] = "\0after\0\0";
  EXPECT_EQ(written(buffer, XmlWriteElementList(buffer, emptyFirst, "S")), "<S></S>");
  EXPECT_EQ(XmlSizeElementList(emptyFirst, "S"), 7u);
}

struct HeaderCase {
  const char* name;
  XmlDocHeader header;
  const char* expected;
};

const HeaderCase kHeaders[] = {
    {"utf8", {1, nullptr}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
    {"utf7", {0, nullptr}, "<?xml version=\"1.0\" encoding=\"UTF-7\"?>"},
    {"doctype",
     {1, "TarnelProtocol SYSTEM \"tarnel.dtd\""},
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE TarnelProtocol SYSTEM \"tarnel.dtd\">"},
};

TEST(XmlWriterTest, Header) {
  for (const HeaderCase& c : kHeaders) {
    char buffer[256];
    EXPECT_EQ(written(buffer, XmlWriteHeader(buffer, c.header)), c.expected) << c.name;
    EXPECT_EQ(XmlSizeHeader(c.header), std::strlen(c.expected)) << c.name;
  }
  // A literal count, independent of the strlen comparison above.
  EXPECT_EQ(XmlSizeHeader({1, nullptr}), 38u);
}

// A request built as the builders do: once sizing, once writing.
struct Request {
  const char* user;
  const char* domain;
  const char* list;
  const char* cookie;  // markup handed over as markup
  int number;
};

// Must name the same pieces with the same arguments as writeRequest, or the totals part. The sum
// leaves out the terminator.
size_t sizeRequest(const Request& r) {
  const XmlDocHeader header{1, "TarnelProtocol"};
  return XmlSizeHeader(header) + std::strlen("<TarnelProtocol>") +
         XmlSizeAttribute("version", "2.0") + XmlSizeNested(r.user, "UserName", "Credentials") +
         XmlSizeElementAttr("type", r.domain, r.domain, "Domain") +
         XmlSizeElementList(r.list, "App") + XmlSizeIntElement(r.number, "Count") +
         XmlSizeRaw(r.cookie, 0) + XmlSizeElement(nullptr, "Empty") +
         std::strlen("</TarnelProtocol>");
}

char* writeRequest(char* p, const Request& r) {
  p = XmlWriteHeader(p, {1, "TarnelProtocol"});
  p = XmlWriteStartTag(p, "TarnelProtocol", 0);
  // Has to follow the start tag directly, while p is still just behind its ">".
  p = XmlInsertAttribute(p, "version", "2.0");
  p = XmlWriteNested(p, r.user, "UserName", "Credentials");
  p = XmlWriteElementAttr(p, "type", r.domain, r.domain, "Domain");
  p = XmlWriteElementList(p, r.list, "App");
  p = XmlWriteIntElement(p, r.number, "Count");
  p = XmlWriteRaw(p, r.cookie, 0);
  p = XmlWriteElement(p, nullptr, "Empty");
  return XmlWriteEndTag(p, "TarnelProtocol", 0);
}

// The second user name holds all five escaped characters, and the last two numbers are the limits
// of a 32-bit int.
const Request kRequests[] = {
    {"plain", "CORP", "a\0b\0\0", "", 7},
    {"o<b&c\"d'e>", "x&y", "&\0<\0\0",
     "<ClientCookie name=\"ServerPreferenceInfo\">s=1</ClientCookie>", -40000},
    {"", "", "\0\0", nullptr, 2147483647},
    {"&&&&", "''", "\"\0\0", "", -2147483647 - 1},
};

// A command that fails yields text starting with "<failed", which matches none of the expected
// answers.
std::string runCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = pipe ? pclose(pipe) : -1;
  if (!output.empty() && output.back() == '\n')
    output.pop_back();  // xmllint ends its answer with a line break
  return status == 0 ? output : "<failed " + std::to_string(status) + ">" + output;
}

TEST(XmlWriterTest, SizingEqualsWritingAndARealParserReadsTheTextBack) {
  for (const Request& r : kRequests) {
    const size_t size = sizeRequest(r);
    // One byte more than the size, for the terminator.
    std::vector<char> buffer(size + 1, '#');
    char* end = writeRequest(buffer.data(), r);
    ASSERT_EQ(static_cast<size_t>(end - buffer.data()), size) << r.user;

    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/xml-writer-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, buffer.data(), size), static_cast<ssize_t>(size));
    close(fd);
    // With --noout a well-formed file prints nothing; 2>&1 brings parser messages into the
    // compared text.
    EXPECT_EQ(runCommand(std::string("xmllint --noout ") + path + " 2>&1"), "") << buffer.data();
    // XPath string() returns decoded text, so it must equal the unescaped input.
    EXPECT_EQ(
        runCommand(std::string("xmllint --xpath 'string(/TarnelProtocol/Credentials/UserName)' ") +
                   path),
        r.user);
    EXPECT_EQ(
        runCommand(std::string("xmllint --xpath 'string(/TarnelProtocol/Domain/@type)' ") + path),
        r.domain);
    if (r.cookie && *r.cookie) {
      EXPECT_EQ(
          runCommand(std::string("xmllint --xpath 'string(/TarnelProtocol/ClientCookie/@name)' ") +
                     path),
          "ServerPreferenceInfo");
    }
    // A failed EXPECT does not leave the loop, so the file is still removed.
    unlink(path);
  }
}

}  // namespace
}  // namespace kvl
