// XML reader: look-ups checked against xmllint's XPath on the same fixtures,
// value readers, entities, removal, the handler walk, and every prefix of each
// fixture under the sanitizers.
#include "agent/runtime/xml_reader.h"

#include <ce/testing/device.h>
#include <ce/text.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kvl {
namespace {

// SERVICES_TEST_DATA has to be a string the build supplies. The result goes unquoted into the
// shell command of xmllintValue, so the directory must hold no blanks or shell characters.
std::string fixturePath(const char* name) { return std::string(SERVICES_TEST_DATA) + "/" + name; }

// Binary mode keeps line breaks byte for byte, which the length and prefix checks rely on. A file
// that can't be opened gives an empty string, not an error.
std::string readFixture(const char* name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class XmlReaderTest : public ::testing::Test {
 protected:
  // Built anew for each test before its body runs. The entity table's single-byte results, such as
  // E9 for an accented e, depend on this device's default code page.
  ce::testing::TempDevice device_;
};

// The return value of XmlGetValue is ignored, so a missing value and an empty one both come back
// as "". Tests that must tell them apart call the reader directly.
std::string value(const std::string& document, const char* path, int index = 0) {
  char buffer[2048];
  XmlGetValue(document.c_str(), path, index, buffer, sizeof buffer);
  return buffer;
}

// The XPath of one of our paths: every component is the first of its name, or
// the index-th for a component ending in "[", and "#a" is the attribute a.
std::string toXPath(const std::string& path, int index) {
  std::string xpath, component;
  std::string attribute;
  std::string rest = path;
  // The attribute comes off before the split at apostrophes, so the last component is left clean.
  // "A'B[#x" with index 1 becomes attribute "x" and rest "A'B[", and ends as
  // string(/A[1]/B[2]/@x).
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    attribute = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find('\'', start);
    component = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int position = 1;
    // The "[" is only a mark and must not reach the XPath. Our index counts from 0 and XPath
    // positions from 1, hence the + 1; unmarked components stay at position 1 whatever the index.
    if (!component.empty() && component.back() == '[') {
      component.pop_back();
      position = index + 1;
    }
    xpath += "/" + component + "[" + std::to_string(position) + "]";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty name after "#" adds no attribute step, so such a path would ask for the element's
  // text instead. That is why the empty-attribute case sits in kOwnRules and not in kOracle.
  if (!attribute.empty()) xpath += "/@" + attribute;
  // string() turns a node set into the text of its first node, and an empty set into "". A missing
  // node therefore gives an empty answer, matching what value() returns for it.
  return "string(" + xpath + ")";
}

// xmllint's answer, as ANSI text (xmllint prints UTF-8).
std::string xmllintValue(const char* fixture, const std::string& xpath) {
  // The XPath can stand in single quotes because toXPath has turned the path's own apostrophes
  // into slashes. Error output is dropped, so a failed run shows up only as an empty answer.
  const std::string command =
      "xmllint --xpath '" + xpath + "' " + fixturePath(fixture) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string utf8;
  char buffer[4096];
  size_t got;
  while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) utf8.append(buffer, got);
  if (pipe) pclose(pipe);
  // Only one line break is taken off; any others belong to the value and have to stay for the
  // comparison.
  if (!utf8.empty() && utf8.back() == '\n')
    utf8.pop_back();  // xmllint ends its answer with a line break
  if (utf8.empty()) return {};
  // One UTF-8 byte never yields more than one UTF-16 unit, so the byte count is enough room for
  // the wide text.
  std::u16string wide(utf8.size() + 1, u'\0');
  const int units =
      ce::MultiByteToWideChar(ce::CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                              wide.data(), static_cast<int>(wide.size()));
  std::string ansi(utf8.size() + 1, '\0');
  // The reader's values are in the device's ANSI code page, so the answer is converted to the same
  // one before the two are compared.
  const int bytes = ce::WideCharToMultiByte(ce::CP_ACP, 0, wide.data(), units, ansi.data(),
                                            static_cast<int>(ansi.size()), nullptr, nullptr);
  // The lengths were passed explicitly, so the count returned covers text only, with no
  // terminator, and the unused tail of the buffer is cut off here.
  ansi.resize(static_cast<size_t>(bytes));
  return ansi;
}

// One look-up whose expected value is worked out by xmllint at run time. The index counts from 0
// and matters only when a component of the path ends in "[".
struct OracleCase {
  const char* fixture;
  const char* path;
  int index;
};

// Ends without "[" so that callers choose: adding "'InName" stays in the first AppData, while
// adding "['Spaced" makes the index pick which AppData is meant.
constexpr const char kApp[] = "TarnelProtocol'ResponseAppData'AppDataSet'AppData";

// The position of "[" decides what the index counts. "FileType['FileExtension" takes the first
// extension of the index-th FileType, "FileType'FileExtension[" the index-th extension of the
// first FileType. EveryPrefixOfEachFixtureIsSafe reuses this table with a 128-byte buffer, so a
// new case's value should stay below 128 characters to be compared there.
constexpr OracleCase kOracle[] = {
    {"portal-response.xml", "TarnelProtocol#version", 0},
    {"portal-response.xml", "TarnelProtocol#note", 0},
    {"portal-response.xml", "TarnelProtocol#missing", 0},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData'InName", 0},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['InName", 1},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['InName", 2},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['InName", 3},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType[#name", 0},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType[#name", 1},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType[#kind", 1},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType[#kind", 0},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType['FileExtension", 0},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'FileType'FileExtension[", 1},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'Settings'Description", 0},
    {"portal-response.xml",
     "TarnelProtocol'ResponseAppData'AppDataSet'AppData'Details'Settings'Folder", 0},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['Empty", 1},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['Blank", 1},
    {"portal-response.xml", "TarnelProtocol'ResponseAppData'AppDataSet'AppData['Spaced", 2},
    {"portal-response.xml", "TarnelProtocol'Logon'EnableSavePassword", 0},
    {"portal-response.xml", "Other'ResponseAppData", 0},
    {"locations.xml", "Options'Location[", 0},
    {"locations.xml", "Options'Location[", 2},
    {"locations.xml", "Options'Location[", 5},
    {"locations.xml", "Options'Location[#id", 0},
    {"locations.xml", "Options'Dimension['Height", 0},
    {"locations.xml", "Options'Dimension['Height", 1},
    {"locations.xml", "Options'Dimension['Width", 1},
    {"locations.xml", "Options'Tail#a", 0},
    {"locations.xml", "Options'Tail#b", 0},
};

// No expected value is written down here: both sides are computed from the same fixture. xmllint
// has to be installed, since without it every answer is empty and the cases with a value fail.
TEST_F(XmlReaderTest, LookUpsAgreeWithXPath) {
  for (const OracleCase& c : kOracle) {
    const std::string document = readFixture(c.fixture);
    EXPECT_EQ(value(document, c.path, c.index), xmllintValue(c.fixture, toXPath(c.path, c.index)))
        << c.fixture << " " << c.path << " [" << c.index << "]";
  }
}

// For results that XPath can't confirm, so the expected text is written out by hand. The name
// serves only to identify a failing row.
struct ValueCase {
  const char* name;
  const char* path;
  int index;
  const char* expected;
};

// Where the reader's own rules differ from XPath's.
constexpr ValueCase kOwnRules[] = {
    // Inner text is the raw text, child markup included.
    {"raw-inner", "Options'Location[", 1, "<Location>nested</Location>"},
    // An attribute written with blanks around its "=" is not found by name.
    {"spaced-equals", "Options'Location[#id", 2, ""},
    {"empty-attribute-name", "Options'Location[#", 0, ""},
    // A path through an empty element finds no child.
    {"below-empty", "Options'Tail'Options", 0, ""},
};

// The raw-inner row shows the difference: the reader returns the nested tags with their text,
// whereas XPath's string() would return only "nested".
TEST_F(XmlReaderTest, ReaderRules) {
  const std::string document = readFixture("locations.xml");
  for (const ValueCase& c : kOwnRules)
    EXPECT_EQ(value(document, c.path, c.index), c.expected) << c.name;
}

// Both entry points must answer a null document with null. Only the returned pointer is checked,
// not what becomes of the buffer.
TEST_F(XmlReaderTest, NullDocumentGivesNull) {
  char buffer[8] = "x";
  EXPECT_EQ(XmlGetValue(nullptr, "a", 0, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(XmlFind(nullptr, "a", 0), nullptr);
}

struct EntityCase {
  const char* name;
  const char* text;
  const char* decoded;
};

// A reference that can't be decoded stays in the text unchanged: zero, surrogates, anything above
// 0x10FFFF, or no digits. Decimal references may lack the semicolon, hexadecimal ones may not. A
// valid character with no form in the code page becomes "?" and is never cut to its low byte: 295
// is 0x127, whose low byte 0x27 is an apostrophe.
constexpr EntityCase kEntities[] = {
    {"decimal", "&#65;", "A"},
    {"hexadecimal", "&#x41;", "A"},
    {"hexadecimal-upper", "&#X4a;", "J"},
    {"named", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
    {"decodes-once", "&amp;lt;", "&lt;"},
    {"unknown-name", "&nbsp;&copy", "&nbsp;&copy"},
    {"decimal-without-semicolon", "&#65 x", "A x"},
    {"decimal-keeps-next", "&#65x", "Ax"},
    {"hex-without-semicolon", "&#x41", "&#x41"},
    {"no-digits", "&#;&#x;", "&#;&#x;"},
    {"latin-letter", "caf&#233;", "caf\xE9"},
    {"euro-in-1252", "&#8364;", "\x80"},
    // The low 8 bits would be a NUL, an apostrophe (the path separator) and a
    // '<'; the character has no form in 1252.
    {"no-nul", "a&#256;b", "a?b"},
    {"no-apostrophe", "&#295;", "?"},
    {"no-less-than", "&#x13C;", "?"},
    {"nul-reference", "a&#0;b", "a&#0;b"},
    {"beyond-unicode", "&#x110000;", "&#x110000;"},
    {"huge", "&#99999999999999999999;", "&#99999999999999999999;"},
    {"surrogate", "&#xD800;", "&#xD800;"},
    {"lone-ampersand", "a & b &", "a & b &"},
};

TEST_F(XmlReaderTest, EntityDecoding) {
  for (const EntityCase& c : kEntities) {
    // Decoding happens in place, so the literal is copied to writable memory. The block has no
    // spare room, so output longer than its source would run past the end where the sanitizer sees
    // it.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    const size_t length = XmlDecodeEntities(text.data(), text.size() - 1);
    // Compared by the returned length, so the check doesn't depend on where the terminator ends
    // up.
    EXPECT_EQ(std::string(text.data(), length), c.decoded) << c.name;
  }
}

TEST_F(XmlReaderTest, EntityDecodingUnderDoubleByteCodePage) {
  // Replaces the fixture's device for this test only. The cache is reset after the new profile is
  // in place and before anything is decoded, so that no earlier code page is used.
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  ce::device::resetCache();
  char text[] = "&#26085;&#x672C;";  // two kanji, two bytes each in 932
  const size_t length = XmlDecodeEntities(text, std::strlen(text));
  // Each reference becomes two bytes, 93 FA and then 96 7B, so the returned length has to be 4.
  // The first reference is decimal and the second hexadecimal, which covers both forms.
  EXPECT_EQ(std::string(text, length), "\x93\xFA\x96\x7B");
}

TEST_F(XmlReaderTest, StringBoolAndIntReaders) {
  const std::string document = readFixture("portal-response.xml");
  const char* doc = document.c_str();
  const std::string spaced = std::string(kApp) + "['Spaced";
  char buffer[64];
  // In and out parameter: the room in the buffer, terminator included, on the way in, and the
  // length of a value that doesn't fit on the way out.
  size_t size = sizeof buffer;
  int found = 0;
  EXPECT_EQ(XmlGetString(doc, spaced.c_str(), 2, buffer, &size, &found), 1);
  EXPECT_STREQ(buffer, "yes");
  EXPECT_EQ(found, 1);

  // 7 is neither 0 nor 1, so it shows whether the call wrote the flag. The value here is "yes",
  // which counts as found but reads as false: the return value tells presence, the flag tells
  // truth.
  int flag = 7;
  EXPECT_NE(XmlGetBool(doc, spaced.c_str(), 2, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_NE(XmlGetBool(doc, (std::string(kApp) + "['Enabled").c_str(), 1, &flag), 0);
  EXPECT_EQ(flag, 1);
  // Set back to 7 so the check after the next two calls proves that neither a blank nor a missing
  // value touches the flag.
  flag = 7;
  EXPECT_EQ(XmlGetBool(doc, (std::string(kApp) + "['Blank").c_str(), 1, &flag), 0);
  EXPECT_EQ(XmlGetBool(doc, (std::string(kApp) + "['Missing").c_str(), 1, &flag), 0);
  EXPECT_EQ(flag, 7);

  int number = 0;
  // Cleared because the string look-up above left it at 1, which would hide a call that doesn't
  // set it.
  found = 0;
  EXPECT_EQ(XmlGetInt(doc, (std::string(kApp) + "['Count").c_str(), 1, &number, &found), 1);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(found, 1);
  // The found pointer is optional, and a blank element is no number, so the result is 0.
  EXPECT_EQ(XmlGetInt(doc, (std::string(kApp) + "['Blank").c_str(), 1, &number, nullptr), 0);

  // A value whose length is not below *size reports the length.
  const std::string tenCharacters = "<A><B>0123456789</B></A>";
  // Ten characters need eleven bytes with the terminator, so a size of 10 is refused and 11 is the
  // smallest that works.
  size = 10;
  EXPECT_EQ(XmlGetString(tenCharacters.c_str(), "A'B", 0, buffer, &size, nullptr), 0);
  EXPECT_EQ(size, 10u);
  size = 11;
  EXPECT_EQ(XmlGetString(tenCharacters.c_str(), "A'B", 0, buffer, &size, nullptr), 1);
  EXPECT_STREQ(buffer, "0123456789");

  // Text made only of blanks counts as a value and reads as "" with result 1, while an element
  // with no text at all gives 0. Both leave the caller with nothing to show, so only the return
  // value separates them.
  const std::string blanks = "<A><B> \t\r\n</B><C></C></A>";
  size = 16;
  EXPECT_EQ(XmlGetString(blanks.c_str(), "A'B", 0, buffer, &size, nullptr), 1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(XmlGetString(blanks.c_str(), "A'C", 0, buffer, &size, nullptr), 0);
}

TEST_F(XmlReaderTest, InnerTextAndEndOfElement) {
  const std::string document = "<A x='1'><B>b<C/>c</B><D/></A>";
  // XmlFind returns a pointer to the element's name, one past its "<". The removal test further
  // down relies on this when it steps back by one to reach the start of the tag.
  const char* b = XmlFind(document.c_str(), "A'B", 0);
  ASSERT_NE(b, nullptr);
  char buffer[32];
  const char* end = XmlGetInnerText(b, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "b<C/>c");
  ASSERT_NE(end, nullptr);
  // The returned pointer stands on the slash of the closing tag, again one past the "<". A caller
  // still has to look for the ">" to get past the element.
  EXPECT_EQ(std::string(end, 3), "/B>");
  const char* d = XmlFind(document.c_str(), "A'D", 0);
  // An element that closes itself has no closing tag, so its end is the slash inside its own tag.
  // Its inner text is empty but the call still returns a pointer, unlike a failure.
  EXPECT_EQ(std::string(XmlEndOfElement(d), 2), "/>");
  EXPECT_NE(XmlGetInnerText(d, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "");
  // Cut to the buffer.
  XmlGetInnerText(b, buffer, 4);
  // A size of 4 holds three characters and the terminator, so the cut may fall in the middle of a
  // tag.
  EXPECT_STREQ(buffer, "b<C");
  EXPECT_EQ(XmlEndOfElement(XmlFind("<A><B>unclosed", "A'B", 0)), nullptr);
  // Closing-tag names are not compared: the first closing tag ends B.
  const char* mismatched = "<A><B>text</A>";
  // In "<A><B>text</A>" the text takes offsets 6 to 9 and the "<" offset 10, so the slash is at
  // 11.
  EXPECT_EQ(XmlEndOfElement(XmlFind(mismatched, "A'B", 0)), mismatched + 11);
}

TEST_F(XmlReaderTest, MalformedMarkupFindsNothing) {
  // Two rows hide a well-formed B inside a comment or processing instruction that never ends, so a
  // reader that gave up on the construct and went on would wrongly find it. The others break off,
  // or leave a quote open, inside B's own tag.
  const char* kMalformed[] = {"<A><B x='1>v</B></A>", "<A><!-- never closed <B>v</B></A>",
                              "<A><B x=", "<A><B", "<A><?pi <B>v</B></A>"};
  for (const char* text : kMalformed) EXPECT_EQ(value(text, "A'B"), "") << text;
}

TEST_F(XmlReaderTest, RemovedElementsStayOutOfLaterLookUps) {
  std::string document = readFixture("portal-response.xml");
  // Removal writes into the text, so it works on a terminated copy and the original stays
  // available for the length check at the end.
  std::vector<char> text(document.begin(), document.end());
  text.push_back(0);
  const std::string first = std::string(kApp) + "'InName";
  const char* expected[] = {"Word & Excel", "Calc", "Paint"};
  // The path names the first AppData every time. Each removal must therefore make the next one the
  // first, which gives the three names in document order.
  for (const char* name : expected) {
    EXPECT_EQ(value(text.data(), first.c_str()), name);
    EXPECT_GT(XmlRemoveElement(text.data(), kApp, 0), 0u);
  }
  EXPECT_EQ(value(text.data(), first.c_str()), "");
  EXPECT_EQ(XmlRemoveElement(text.data(), kApp, 0), 0u);
  // The set now holds only its processing instruction; its text keeps no
  // trace of the removed elements.
  char buffer[256];
  XmlGetValue(text.data(), "TarnelProtocol'ResponseAppData'AppDataSet", 0, buffer, sizeof buffer);
  std::string inner = buffer;
  // 15 is the length of the instruction being cut out. If it were missing, find would return npos
  // and erase would throw, so its presence is tested as well.
  inner.erase(inner.find("<?portal hint?>"), 15);
  EXPECT_EQ(inner.find_first_not_of(" \r\n"), std::string::npos) << buffer;
  // Removal overwrites in place: nothing moves up, and no zero byte may be left that would end the
  // text early. Pointers to later elements stay valid because of this.
  EXPECT_EQ(std::strlen(text.data()), document.size());
}

// The items take only 8 to 10 characters each, so there is little room to leave a record of the
// removal. After every step the look-up must pass over all the earlier ones and land on the next
// number. ASSERT ends the loop at the first failure, since later rounds build on it.
TEST_F(XmlReaderTest, RemovingShortElementsOneByOne) {
  std::string document = "<L>";
  for (int i = 0; i < 200; ++i) document += "<I>" + std::to_string(i) + "</I>\n";
  document += "<End/></L>";
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(value(document, "L'I"), std::to_string(i));
    ASSERT_GT(XmlRemoveElement(document.data(), "L'I", 0), 0u);
  }
  EXPECT_EQ(value(document, "L'I"), "");
  // End directly follows the last item, so finding it shows that the removals didn't run on into
  // their neighbour.
  EXPECT_NE(XmlFind(document.c_str(), "L'End", 0), nullptr);
}

// Removing each element by its span and going on among its following
// siblings visits the elements in order, whatever lies between them, and
// leaves the text as removal by path does for later look-ups.
TEST_F(XmlReaderTest, RemovingByTheSpanFoundThenTakingTheNextSibling) {
  // The shapes vary what a removal has to work with: items too short to hold much, siblings in
  // between that must survive, and items with plenty of room.
  const struct {
    const char* shape;
    std::string filler;
    std::string item;  // "%" stands for the item's number
  } kCases[] = {
      {"short items, no filler", "", "<I>%</I>\n"},
      {"short items among filler", "<b/>", "<I>%</I>"},
      {"long items among filler", "<b x='1'>t</b>\n", "<I a='long enough for a marker'>%</I>"},
  };
  for (const auto& c : kCases) {
    std::string document = "<L>";
    for (int i = 0; i < 50; ++i) {
      std::string item = c.item;
      item.replace(item.find('%'), 1, std::to_string(i));
      document += c.filler + item;
    }
    document += c.filler + "<End/></L>";
    int seen = 0;
    for (const char* found = XmlFind(document.data(), "L'I", 0); found != nullptr; ++seen) {
      char buffer[16];
      XmlGetInnerText(found, buffer, sizeof buffer);
      ASSERT_EQ(std::string(buffer), std::to_string(seen)) << c.shape;
      const char* end = XmlEndOfElement(found);
      ASSERT_NE(end, nullptr) << c.shape;
      char* start = const_cast<char*>(found - 1);
      // found is one past the "<" and end is on the closing slash, so the span runs from found - 1
      // to just after the next ">". For "<I>7</I>" at offset 0, found is 1, end is 5, the ">" is
      // at 7 and the length is 8.
      const size_t length = static_cast<size_t>(std::strchr(end, '>') + 1 - start);
      ASSERT_EQ(XmlRemoveElementAt(document.data(), start, length), length) << c.shape;
      // The text keeps its length, so start + length still points just behind the removed element.
      // Searching from there avoids going over the removed part again, and index 0 then means the
      // next I.
      found = XmlFindChild(start + length, "I", 0);
    }
    EXPECT_EQ(seen, 50) << c.shape;
    // Looks from the top of the document again, to show that the walk by siblings left nothing
    // that a look-up by path would still find.
    EXPECT_EQ(value(document, "L'I"), "") << c.shape;
    EXPECT_NE(XmlFind(document.c_str(), "L'End", 0), nullptr) << c.shape;
  }
  std::string text = "<A><B/></A>";
  // A null start or a zero length is refused with 0, and the text must be unchanged afterwards.
  EXPECT_EQ(XmlRemoveElementAt(text.data(), nullptr, 4), 0u);
  EXPECT_EQ(XmlRemoveElementAt(text.data(), text.data() + 3, 0), 0u);
  EXPECT_EQ(text, "<A><B/></A>");
}

// The literal is split after \x01 because a hexadecimal escape takes in every hex digit that
// follows it, so the zeros would otherwise become part of the same character.
TEST_F(XmlReaderTest, MarkerLookalikeIsPlainText) {
  // Text shaped like a removal marker, claiming a length far past the end:
  // it must not be stepped over.
  std::string document =
      "<A>\x01"
      "00010000"
      "0123456789abcdef"
      "<B>v</B></A>";
  std::vector<char> exact(document.begin(), document.end());
  exact.push_back(0);
  EXPECT_EQ(value(exact.data(), "A'B"), "v");
}

// --- The walk --------------------------------------------------------------------------------

struct WalkRecord {
  // Must stay the first member: recordStart and recordEnd receive a pointer to it and cast that
  // pointer to the whole WalkRecord.
  XmlWalkContext walk;
  std::vector<std::string> calls;
  int callbacks = 0;
  // 0 means the start handler succeeds; any other value is reported as its error code.
  uint32_t failWith = 0;
};

// Returns 0 even when it reports a failure, so the walk has to notice the error through
// error->code. The call is logged first, so a failing handler still appears in the record.
int recordStart(XmlWalkContext* walk, const char* fullPath, PortalError* error) {
  auto* record = reinterpret_cast<WalkRecord*>(walk);
  record->calls.push_back(std::string("start ") + fullPath);
  if (record->failWith != 0) {
    error->code = record->failWith;
    error->source = "TarnelProtocol";
  }
  return 0;
}

int recordEnd(XmlWalkContext* walk, const char* fullPath) {
  auto* record = reinterpret_cast<WalkRecord*>(walk);
  record->calls.push_back(std::string("end ") + fullPath);
  return 0;
}

// Receives the record through the context pointer stored in the walk, not through a cast of the
// walk itself as the two handlers do. No descriptor was supplied, so null is expected.
int recordCallback(void* context, void* descriptor, PortalError* error) {
  auto* record = static_cast<WalkRecord*>(context);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_NE(error, nullptr);
  ++record->callbacks;
  return 0;
}

// The tables are declared from the innermost outwards because each row points to its child table
// and gives the number of its rows. Only this last level records its end and only the outer two
// record their start, so the log shows which handler ran at which level.
constexpr ElementHandler kSetRow[] = {
    {"AppDataSet", XmlNoStart, recordEnd, nullptr, 0, "TarnelProtocol'ResponseAppData'AppDataSet"}};
constexpr ElementHandler kResponseRow[] = {
    {"ResponseAppData", recordStart, XmlNoEnd, kSetRow, 1, "TarnelProtocol'ResponseAppData"}};
constexpr ElementHandler kTopRow[] = {
    {"TarnelProtocol", recordStart, XmlNoEnd, kResponseRow, 1, "TarnelProtocol"}};

TEST_F(XmlReaderTest, WalkCallsHandlersAlongThePath) {
  std::string document = readFixture("portal-response.xml");
  WalkRecord record;
  record.walk = {document.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &record,
                 recordCallback};
  EXPECT_EQ(XmlDispatch(&record.walk, kTopRow, 1), 0);
  // The outer elements have no end entries because their rows use XmlNoEnd. A walk without errors
  // must not use the callback.
  const std::vector<std::string> expected = {"start TarnelProtocol",
                                             "start TarnelProtocol'ResponseAppData",
                                             "end TarnelProtocol'ResponseAppData'AppDataSet"};
  EXPECT_EQ(record.calls, expected);
  EXPECT_EQ(record.callbacks, 0);
}

TEST_F(XmlReaderTest, WalkEndsAtTheFirstErrorWithOneCallback) {
  std::string document = readFixture("portal-response.xml");
  WalkRecord record;
  record.failWith = 2007;
  record.walk = {document.data(), "TarnelProtocol'ResponseAppData'AppDataSet", &record,
                 recordCallback};
  XmlDispatch(&record.walk, kTopRow, 1);
  // The failure at the top element must keep the walk from reaching ResponseAppData, and the error
  // is handed over exactly once.
  EXPECT_EQ(record.calls, std::vector<std::string>{"start TarnelProtocol"});
  EXPECT_EQ(record.callbacks, 1);
}

// The top row matches and its start handler runs, but ResponseReconnect has no row below it, so
// nothing deeper may be called.
TEST_F(XmlReaderTest, WalkStopsAtAnUnknownComponent) {
  std::string document = readFixture("portal-response.xml");
  WalkRecord record;
  record.walk = {document.data(), "TarnelProtocol'ResponseReconnect'AppDataSet", &record,
                 recordCallback};
  XmlDispatch(&record.walk, kTopRow, 1);
  EXPECT_EQ(record.calls, std::vector<std::string>{"start TarnelProtocol"});
}

// Every prefix of every fixture, each in a heap block of its exact size (so
// the sanitizer build sees any read past the end), run through the look-ups
// and removals. A prefix gives each value either whole, as the whole fixture
// gives it, or not at all, and once a prefix holds a value every longer one
// does too; a removal either leaves the prefix as it was or overwrites the
// same characters as in the whole fixture and nothing else.
TEST_F(XmlReaderTest, EveryPrefixOfEachFixtureIsSafe) {
  struct Removal {
    const char* fixture;
    const char* path;
    int index;
  };
  constexpr Removal kRemovals[] = {
      {"portal-response.xml", kApp, 0},
      {"portal-response.xml", kApp, 2},
      {"locations.xml", "Options'Location[", 1},
  };
  struct Fixture {
    const char* name;
    const char* top;  // its top element
  };
  constexpr Fixture kFixtures[] = {{"portal-response.xml", "TarnelProtocol"},
                                   {"locations.xml", "Options"}};
  for (const Fixture& f : kFixtures) {
    const char* fixture = f.name;
    const std::string document = readFixture(fixture);
    // Holds pointers into the constant table; whole has the matching values at the same positions,
    // taken once from the full text as the reference for every prefix.
    std::vector<const OracleCase*> cases;
    std::vector<std::string> whole;
    for (const OracleCase& c : kOracle) {
      if (std::strcmp(c.fixture, fixture) != 0) continue;
      cases.push_back(&c);
      whole.push_back(value(document, c.path, c.index));
    }
    // What each removal overwrites in the whole fixture (the element and the
    // blanks before it that its marker takes in), and the count it returns.
    struct Span {
      const Removal* removal;
      size_t start;
      size_t stop;
      size_t count;
    };
    std::vector<Span> removals;
    for (const Removal& r : kRemovals) {
      if (std::strcmp(r.fixture, fixture) != 0) continue;
      std::string copy = document;
      const size_t count = XmlRemoveElement(copy.data(), r.path, r.index);
      ASSERT_GT(count, 0u) << fixture << " " << r.path;
      // Compares the copy with the original from the front for the first changed character, and
      // below from the back for the end of the last one. If "ab<I/>cd" changes only within the
      // element, start is 2 and stop is 8 - 2 = 6. This works because removal keeps the length.
      const size_t start = static_cast<size_t>(
          std::mismatch(copy.begin(), copy.end(), document.begin()).first - copy.begin());
      const size_t stop =
          copy.size() -
          static_cast<size_t>(std::mismatch(copy.rbegin(), copy.rend(), document.rbegin()).first -
                              copy.rbegin());
      removals.push_back({&r, start, stop, count});
    }
    // These flags only ever go from false to true: once a value or removal has worked at some
    // length, failing at a longer one is an error.
    std::vector<bool> found(cases.size(), false);
    std::vector<bool> removedOnce(removals.size(), false);
    // Runs from the empty text up to and including the whole document, so the last round repeats
    // the full case.
    for (size_t length = 0; length <= document.size(); ++length) {
      auto text = std::make_unique<char[]>(length + 1);
      std::memcpy(text.get(), document.data(), length);
      text[length] = 0;
      for (size_t i = 0; i < cases.size(); ++i) {
        char buffer[128];
        XmlGetValue(text.get(), cases[i]->path, cases[i]->index, buffer, sizeof buffer);
        const std::string got = buffer;
        // An empty result is accepted only while the value has not been seen yet. If the whole
        // fixture has no value either, the comparison below applies, so a prefix can't invent one.
        // A value "Calc" must never come back as "Cal".
        if (got.empty() && !whole[i].empty()) {
          ASSERT_FALSE(found[i]) << fixture << " " << cases[i]->path << " [" << cases[i]->index
                                 << "] lost at length " << length;
          continue;
        }
        ASSERT_EQ(got, whole[i]) << fixture << " " << cases[i]->path << " [" << cases[i]->index
                                 << "] at length " << length;
        found[i] = true;
      }
      // Short prefixes don't contain the top element yet, so XmlEndOfElement is also handed a null
      // pointer here and has to cope with it.
      const char* top = XmlFind(text.get(), f.top, 0);
      const char* end = XmlEndOfElement(top);
      if (end != nullptr) {
        ASSERT_GE(end, text.get()) << fixture << " at length " << length;
        // Strictly less, so the end must be a real character of the prefix and not its terminator.
        ASSERT_LT(end, text.get() + length) << fixture << " at length " << length;
      }
      for (size_t i = 0; i < removals.size(); ++i) {
        const Span& span = removals[i];
        const std::string before(text.get(), length);
        // Each removal gets a fresh block, so they don't affect each other and the prefix stays
        // intact for the next one.
        auto block = std::make_unique<char[]>(length + 1);
        std::memcpy(block.get(), text.get(), length + 1);
        const size_t count = XmlRemoveElement(block.get(), span.removal->path, span.removal->index);
        const std::string copy(block.get(), length);
        if (count == 0) {
          ASSERT_EQ(copy, before) << fixture << " at length " << length;
          ASSERT_FALSE(removedOnce[i])
              << fixture << " " << span.removal->path << " not removed at length " << length;
          continue;
        }
        ASSERT_EQ(count, span.count) << fixture << " " << span.removal->path << " at " << length;
        // A removal may succeed only once its whole span lies within the prefix. The check also
        // has to come before the substr calls below, which throw for a start beyond the end.
        ASSERT_LE(span.stop, length) << fixture << " " << span.removal->path;
        ASSERT_EQ(copy.substr(0, span.start), before.substr(0, span.start)) << fixture;
        ASSERT_EQ(copy.substr(span.stop), before.substr(span.stop)) << fixture;
        ASSERT_NE(copy.substr(span.start, span.stop - span.start),
                  before.substr(span.start, span.stop - span.start))
            << fixture;
        removedOnce[i] = true;
      }
    }
    // Without this, a removal that never succeeded at any length would pass every check above.
    for (size_t i = 0; i < removals.size(); ++i)
      EXPECT_TRUE(removedOnce[i]) << fixture << " " << removals[i].removal->path;
  }
}

}  // namespace
}  // namespace kvl
