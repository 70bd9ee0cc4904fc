// The INI-text parser over a table of texts, and the file reader's limits and
// failures. The toolkit stores no error itself; its failures are reported here
// as its callers report them (libs/logging/report.h), so each description is
// checked down to the message it gives.
#include "common/initext/ini_text.h"

#include "libs/logging/logging.h"
#include "libs/logging/report.h"
#include "libs/logging/tests/last_error.h"

#include <ce/file.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using logging_testing::lastErrorCode;
using logging_testing::lastErrorText;

// Checks that the toolkit left the last error alone and described the failure
// under the code it returned, then reports it as the toolkit's callers do.
int reportFailure(int code, const IniTextFault& fault) {
  // Holds only if the last error was cleared before the toolkit ran, because the report below
  // stores one that would still be there at the next call. SetUp clears it for each test, and
  // loops over several cases clear it again on each round.
  EXPECT_EQ(lastErrorCode(), 0) << "the toolkit stores no error itself";
  if (code == 0) return code;
  EXPECT_EQ(fault.code, code);
  return logging::reportIniText(fault);
}

// Parses texts into a section table whose names and values point into text_, so text_ must stay
// unchanged for as long as sections_ is in use. TearDown frees the table while the text still
// exists.
class IniTextTest : public ::testing::Test {
 protected:
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }
  void TearDown() override { IniText_free(&sections_); }

  int parse(const std::u16string& text) {
    // The old table goes first, since its entries point into the text that the next line
    // overwrites.
    IniText_free(&sections_);
    text_.assign(text.begin(), text.end());
    // assign copies the units without a terminator, and the parser is given only a pointer, so the
    // end has to be marked here.
    text_.push_back(0);
    IniTextFault fault;
    int code = IniText_parse(&sections_, text_.data(), &fault);
    return reportFailure(code, fault);
  }

  // The value of section/key, or "<missing>".
  std::u16string value(const char16_t* section, const char16_t* key) const {
    // Two look-ups in a row: the value of a section's entry is itself a KeyedTable, that of its
    // keys. Hash and comparison both fold case, so "s" and "S" give the hash 0x53 and find the
    // same section. A null sections_ also ends as "<missing>", because KeyedTable_find accepts a
    // null table.
    KeyedTableEntry* s = KeyedTable_find(sections_, KeyedTable_hash(section), section);
    if (s == nullptr) return u"<missing>";
    auto* keys = static_cast<KeyedTable*>(s->value);
    KeyedTableEntry* k = KeyedTable_find(keys, KeyedTable_hash(key), key);
    if (k == nullptr) return u"<missing>";
    return static_cast<const char16_t*>(k->value);
  }

  ce::testing::TempDevice device_;
  std::vector<char16_t> text_;
  KeyedTable* sections_ = nullptr;
};

struct Lookup {
  const char16_t* section;
  const char16_t* key;
  const char16_t* value;  // "<missing>" when absent
};

struct ParseCase {
  const char* name;
  const char16_t* text;
  int code;
  const char* message;  // the last error's text, for a failing case
  std::vector<Lookup> lookups;
};

// Each failing row fixes both the code and the name put into its message. For duplicates that is
// the first spelling in the text: k=1 before K=2 reports k. The last two rows hold two errors each
// and fix which one wins: a repeated section is reported even where a line without an equals sign
// or a repeated key comes after it.
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = {
      {"CRLF lines with blanks and an empty value",
       u"[S]\r\n  A = 1 \r\nb=\r\n",
       0,
       nullptr,
       {{u"S", u"A", u"1"}, {u"S", u"b", u""}, {u"s", u"a", u"1"}}},
      {"LF lines", u"[S]\nA=1\nB=2\n", 0, nullptr, {{u"S", u"A", u"1"}, {u"S", u"B", u"2"}}},
      {"CR lines", u"[S]\rA=1\rB=2\r", 0, nullptr, {{u"S", u"A", u"1"}, {u"S", u"B", u"2"}}},
      {"last line without an end", u"[S]\r\nA=1\r\nB=last", 0, nullptr, {{u"S", u"B", u"last"}}},
      {"mixed ends and blank lines",
       u"\r\n[S]\n\r\nA=1\r\r\n[T]\rB=2",
       0,
       nullptr,
       {{u"S", u"A", u"1"}, {u"T", u"B", u"2"}}},
      {"tabs trimmed", u"[\tS \t]\t\nA\t=\tx y\t\n", 0, nullptr, {{u"S", u"A", u"x y"}}},
      {"comments outside and inside",
       u"; top\n  ; indented\n[S] ; note\n;A=1\nB=2\n",
       0,
       nullptr,
       {{u"S", u"A", u"<missing>"}, {u"S", u"B", u"2"}}},
      {"semicolon in a value", u"[S]\nA=x;y ; z\n", 0, nullptr, {{u"S", u"A", u"x;y ; z"}}},
      {"first equals splits", u"[S]\nA=b=c\n", 0, nullptr, {{u"S", u"A", u"b=c"}}},
      {"blank key name", u"[S]\n = v\n", 0, nullptr, {{u"S", u"", u"v"}}},
      {"indented header", u"  [S]\nA=1\n", 0, nullptr, {{u"S", u"A", u"1"}}},
      {"empty section",
       u"[S]\n[T]\nA=1",
       0,
       nullptr,
       {{u"S", u"A", u"<missing>"}, {u"T", u"A", u"1"}}},
      {"empty text", u"", 0, nullptr, {}},
      {"key before any section",
       u"A=1\n[S]\n",
       2311,
       "The VEX Client received a corrupt VEX File.  The name (A=1) is not allowed for a section.",
       {}},
      {"empty section name",
       u"[]\nA=1\n",
       2311,
       "The VEX Client received a corrupt VEX File.  The name ([]) is not allowed for a section.",
       {}},
      {"blank section name",
       u"[ \t ]\n",
       2311,
       "The VEX Client received a corrupt VEX File.  The name ([]) is not allowed for a section.",
       {}},
      {"text after a header",
       u"[S] x\nA=1\n",
       2310,
       "The VEX Client received a corrupt VEX File.  There is invalid data following the section "
       "named (S).",
       {}},
      {"header without bracket",
       u"[S]\nA=1\n[Broken\nB=2\n",
       2309,
       "The VEX Client received a corrupt VEX File.  The section named ([Broken) is not correctly "
       "terminated.",
       {}},
      {"line without equals",
       u"[S]\nA=1\n  novalue \n",
       2308,
       "The VEX Client received a corrupt VEX File.  The key (novalue) has no associated value.",
       {}},
      {"duplicate key without case",
       u"[S]\nk=1\nK=2\n",
       2314,
       "The VEX Client received a corrupt VEX File.  VEX File section S contains duplicate keys "
       "named (k)",
       {}},
      {"duplicate section without case",
       u"[S]\nA=1\n[s]\nB=2\n",
       2313,
       "The VEX Client received a corrupt VEX File.  The VEX file contains duplicate sections "
       "named (S).",
       {}},
      {"duplicate section replaces a later error",
       u"[S]\n[s]\nbroken\n",
       2313,
       "The VEX Client received a corrupt VEX File.  The VEX file contains duplicate sections "
       "named (S).",
       {}},
      {"duplicate section replaces a duplicate key",
       u"[S]\n[s]\nk=1\nk=2\n",
       2313,
       "The VEX Client received a corrupt VEX File.  The VEX file contains duplicate sections "
       "named (S).",
       {}},
  };
  return cases;
}

TEST_F(IniTextTest, TableOfTexts) {
  for (const ParseCase& c : parseCases()) {
    // A failing case leaves its error stored, which would break the check in reportFailure for the
    // next case.
    VEXClientError_setThreadErrorMessage(nullptr);
    int code = parse(c.text);
    EXPECT_EQ(code, c.code) << c.name;
    // The look-ups below need a table, and a failed parse must leave one too, which the caller
    // then has to free.
    ASSERT_NE(sections_, nullptr) << c.name << ": the table is made even on failure";
    if (c.code != 0) {
      EXPECT_EQ(lastErrorCode(), c.code) << c.name;
      EXPECT_EQ(lastErrorText(), c.message) << c.name;
    } else {
      EXPECT_EQ(lastErrorCode(), 0) << c.name << ": success stores nothing";
    }
    // The same result when the caller wants no description.
    std::u16string again(c.text);
    // This parse gets its own table and its own copy of the text, so sections_ and text_ still
    // hold the first result when the look-ups below read them.
    KeyedTable* other = nullptr;
    EXPECT_EQ(IniText_parse(&other, again.data(), nullptr), c.code) << c.name;
    IniText_free(&other);
    for (const Lookup& l : c.lookups) {
      EXPECT_EQ(ce::wideToUtf8(value(l.section, l.key)), ce::wideToUtf8(l.value))
          << c.name << ": " << ce::wideToUtf8(l.section) << "/" << ce::wideToUtf8(l.key);
    }
  }
}

TEST_F(IniTextTest, NamesAndValuesPointIntoTheText) {
  ASSERT_EQ(parse(u"[Sec]\nKey = Val\n"), 0);
  KeyedTableEntry* s = KeyedTable_find(sections_, KeyedTable_hash(u"Sec"), u"Sec");
  ASSERT_NE(s, nullptr);
  // Offsets into "[Sec]\nKey = Val\n": the bracket is unit 0 and Sec starts at 1; the line end is
  // 5 and Key starts at 6; the equals sign is 10 and, with the blank after it skipped, Val starts
  // at 12.
  EXPECT_EQ(s->name, text_.data() + 1);
  auto* keys = static_cast<KeyedTable*>(s->value);
  EXPECT_EQ(keys->entries[0].name, text_.data() + 6);
  EXPECT_EQ(static_cast<const char16_t*>(keys->entries[0].value), text_.data() + 12);
}

TEST_F(IniTextTest, ManySectionsAndKeysGrowTheirTables) {
  // Both counts exceed the 64 entries a new table has room for. The section names also share their
  // first four characters and so one hash; a run of 100 is beyond the 16 that are walked, so
  // finding a section goes through the name index.
  std::u16string text;
  for (int s = 0; s < 100; ++s) {
    text += u"[Section" + ce::widen(std::to_string(s)) + u"]\r\n";
    for (int k = 0; k < 70; ++k)
      text +=
          u"Key" + ce::widen(std::to_string(k)) + u"=" + ce::widen(std::to_string(s * k)) + u"\r\n";
  }
  ASSERT_EQ(parse(text), 0);
  EXPECT_EQ(KeyedTable_count(sections_), 100);
  // The last key of the last section, asked for in lower case, shows that entries added after a
  // table grew are found; its value is 6831.
  EXPECT_EQ(value(u"section99", u"key69"), ce::widen(std::to_string(99 * 69)));
  EXPECT_EQ(value(u"Section0", u"Key0"), u"0");
  KeyedTableEntry* s = KeyedTable_find(sections_, KeyedTable_hash(u"Section5"), u"Section5");
  ASSERT_NE(s, nullptr);
  // 70 keys pass the initial 64 once, and one doubling gives 128.
  EXPECT_EQ(static_cast<KeyedTable*>(s->value)->capacity, 128);
}

TEST_F(IniTextTest, FreeClearsThePointer) {
  ASSERT_EQ(parse(u"[S]\nA=1\n[T]\n"), 0);
  // Clearing the caller's pointer is what makes a repeated free harmless, including the one in
  // TearDown.
  IniText_free(&sections_);
  EXPECT_EQ(sections_, nullptr);
  IniText_free(&sections_);  // again: nothing to do
}

// Writes files through the host path of the device's file system and reads them back through the
// device path, so the name given to writeFile must match the one opened with ce::fopen.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }

  // Writes `size` bytes of a repeating pattern to a device file.
  void writeFile(const char* name, size_t size) {
    std::ofstream out(device_.fs() / name, std::ios::binary);
    std::string block(65536, 'x');
    // The pattern restarts with each block: 65536 is no multiple of 26, so byte 65536 is an 'a'
    // again rather than the next letter. The check of the last byte therefore reduces its index by
    // 65536 before 26.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  ce::testing::TempDevice device_;
};

struct SizeCase {
  const char* name;
  size_t size;
  int code;
};

// The limit itself is refused, so the largest file accepted is one byte smaller.
constexpr SizeCase kSizeCases[] = {
    {"empty", 0, 0},
    {"one byte", 1, 0},
    {"one step", 4096, 0},
    {"one step and a byte", 4097, 0},
    {"just under the limit", kIniTextFileLimit - 1, 0},
    {"at the limit", kIniTextFileLimit, 2301},
    {"above the limit", kIniTextFileLimit + 5000, 2301},
};

TEST_F(IniFileTest, SizesUpToTheLimit) {
  for (const SizeCase& c : kSizeCases) {
    VEXClientError_setThreadErrorMessage(nullptr);
    writeFile("f.vex", c.size);
    std::FILE* file = ce::fopen("\\f.vex", "rb");
    ASSERT_NE(file, nullptr) << c.name;
    // Neither start value is one the reader should leave behind, so the checks below show that it
    // sets both results itself, and that it sets the buffer to null on failure.
    char* buffer = reinterpret_cast<char*>(1);
    uint32_t length = 7;
    IniTextFault fault;
    // The fault goes in by reference, so reportFailure sees what IniText_readFile wrote into it
    // within the same expression.
    int code = reportFailure(IniText_readFile(file, &buffer, &length, &fault), fault);
    std::fclose(file);
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) {
      ASSERT_NE(buffer, nullptr) << c.name;
      // The length counts the four zero bytes put after the content: an empty file gives 4, a file
      // of one byte gives 5.
      EXPECT_EQ(length, c.size + 4) << c.name;
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(buffer[c.size + i], 0) << c.name;
      // For an empty file, size - 1 would wrap around to a huge index. With 4097 bytes the last
      // index is 4096, which leaves 14 when divided by 26, so the byte is 'o'.
      if (c.size > 0) {
        EXPECT_EQ(buffer[c.size - 1], static_cast<char>('a' + (c.size - 1) % 65536 % 26)) << c.name;
      }
      // On success the buffer belongs to the caller; on failure there is none to free.
      std::free(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr) << c.name;
      EXPECT_EQ(lastErrorText(),
                "The VEX Client received an VEX File that is larger than 10240k.  The connection "
                "has been "
                "rejected.")
          << c.name;
    }
  }
}

TEST_F(IniFileTest, ReadFailingAfterTheOpenGives2307) {
  writeFile("bad.vex", 10000);
  // The failure is set for reads only: the open below must still succeed, so that the error arises
  // inside IniText_readFile.
  ASSERT_TRUE(ce::faults::setReadFailure(u"\\bad.vex", ce::ERROR_READ_FAULT));
  std::FILE* file = ce::fopen("\\bad.vex", "rb");
  ASSERT_NE(file, nullptr);
  char* buffer = nullptr;
  uint32_t length = 0;
  IniTextFault fault;
  EXPECT_EQ(reportFailure(IniText_readFile(file, &buffer, &length, &fault), fault), 2307);
  std::fclose(file);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(lastErrorCode(), 2307);
  EXPECT_EQ(lastErrorText(),
            "VEX Client Configuration Manager:  A filesystem error occurred while attempting to "
            "load a file.");
  ce::faults::clearAll();
}

}  // namespace
