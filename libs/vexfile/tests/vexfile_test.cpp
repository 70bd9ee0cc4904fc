// VEXFile through its exported interface: encodings, the server section,
// look-ups, enumerations, loading files and the serialized form.
#include "libs/vexfile/vexfile.h"

#include "libs/logging/logging.h"
#include "libs/logging/tests/last_error.h"

#include <ce/file.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using logging_testing::lastErrorCode;
using logging_testing::lastErrorText;

// Lets unique_ptr release handles through the library's own function. A null pointer never reaches
// the deleter.
struct FileDeleter {
  void operator()(VEXFile* f) const { VEXFile_destroy(f); }
};
using FilePtr = std::unique_ptr<VEXFile, FileDeleter>;

// Null becomes "<null>", so a failed look-up cannot be mistaken for a key whose value is empty.
std::string utf8(const char16_t* text) { return text ? ce::wideToUtf8(text) : "<null>"; }

// The last error outlives a single call, so it is emptied before and after each test. Checks that
// expect code 0 rely on this.
class VEXFileTest : public ::testing::Test {
 protected:
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }
  void TearDown() override { VEXClientError_setThreadErrorMessage(nullptr); }

  int32_t create(const std::string& bytes, FilePtr& out) {
    // Starts from a non-null dummy, so the null check after a failure proves that the call itself
    // wrote null. The dummy must never reach the deleter, which is why only a successful call's
    // handle goes into `out`.
    VEXFile* file = reinterpret_cast<VEXFile*>(1);
    int32_t code = VEXFile_create(&file, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (code != 0) {
      EXPECT_EQ(file, nullptr) << "a failing call leaves no handle";
    }
    // Also drops the file that `out` held before, so one FilePtr can serve several calls in a row.
    out.reset(code == 0 ? file : nullptr);
    return code;
  }

  std::string read(const FilePtr& file, const char16_t* section, const char16_t* key) {
    return utf8(VEXFile_ReadParameter(file.get(), section, key));
  }

  // A new device for every test, so files written under its fs() do not carry over.
  ce::testing::TempDevice device_;
};

// Ends inside [App], so a line appended by a test, such as "Value=x", becomes a key of that
// section.
constexpr char kServers[] = "[ApplicationServers]\r\nApp=\r\n[App]\r\nAddress=server\r\n";

struct DetectCase {
  const char* name;
  std::string bytes;  // the file; its "[App]" "Value" shows how it was decoded
  const char* value;  // expected UTF-8 of the value, or null when creation fails with 2303
};

// "\xc3\xa9" is é in UTF-8 and "Ã©" in 1252.
const std::vector<DetectCase>& detectCases() {
  // Where "[Encoding]" is not accepted or its value is not a listed name, the text is read as
  // ANSI. The bytes C3 A9 then become the two characters U+00C3 and U+00A9, which are C3 83 C2 A9
  // in UTF-8. In "UTF-8x" the listed name does match as a prefix, but the "x" after it is neither
  // a blank nor a line end, so that case also falls back to ANSI.
  static const std::vector<DetectCase> cases = {
      {"UTF-8 named",
       std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + kServers + "Value=\xc3\xa9\r\n",
       "\xc3\xa9"},
      {"UTF8 without hyphen, lower case",
       std::string("[Encoding]\nInputEncoding=utf8\n") + kServers + "Value=\xc3\xa9", "\xc3\xa9"},
      {"key in any case, blanks around =",
       std::string("[Encoding]\r\ninputencoding \t= \tUTF-8 \r\n") + kServers + "Value=\xc3\xa9",
       "\xc3\xa9"},
      {"comment lines before the key",
       std::string("[Encoding]\r\n; a comment\r\n\r\n  ; another\r\nInputEncoding=UTF-8\r\n") +
           kServers + "Value=\xc3\xa9",
       "\xc3\xa9"},
      {"blank after the section name",
       std::string("[Encoding] \r\nInputEncoding=UTF-8\r\n") + kServers + "Value=\xc3\xa9",
       "\xc3\x83\xc2\xa9"},
      {"section name in other case",
       std::string("[encoding]\r\nInputEncoding=UTF-8\r\n") + kServers + "Value=\xc3\xa9",
       "\xc3\x83\xc2\xa9"},
      {"UTF-16 is not a name",
       std::string("[Encoding]\r\nInputEncoding=UTF-16\r\n") + kServers + "Value=\xc3\xa9",
       "\xc3\x83\xc2\xa9"},
      {"value with a tail",
       std::string("[Encoding]\r\nInputEncoding=UTF-8x\r\n") + kServers + "Value=\xc3\xa9",
       "\xc3\x83\xc2\xa9"},
      {"value at the end of the text",
       std::string(kServers) + "Value=\xe9\r\n[Encoding]\r\nInputEncoding=ISO8859-1", "\xc3\xa9"},
      {"no encoding section", std::string(kServers) + "Value=\xe9", "\xc3\xa9"},
      {"later section after the first accepted",
       std::string("[Encoding]\r\nOther=1\r\n") + kServers +
           "Value=\xc3\xa9\r\n[Encoding]\r\nInputEncoding=UTF-8\r\n",
       nullptr},  // the second [Encoding] is never examined; the duplicate section fails the parse
      {"not at a line start", std::string("x[Encoding]\r\nInputEncoding=UTF-8\r\n"), nullptr},
      {"byte order mark hides the section",
       std::string("\xef\xbb\xbf[Encoding]\r\nInputEncoding=UTF-8\r\n") + kServers, nullptr},
      {"invalid UTF-8",
       std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + kServers + "Value=\xc3", nullptr},
  };
  return cases;
}

TEST_F(VEXFileTest, EncodingDetection) {
  for (const DetectCase& c : detectCases()) {
    FilePtr file;
    int32_t code = create(c.bytes, file);
    if (c.value == nullptr) {
      // Only a non-zero code is asked for, because these cases fail at different stages: bad UTF-8
      // fails in the conversion, a repeated section in the parser.
      EXPECT_NE(code, 0) << c.name;
      continue;
    }
    ASSERT_EQ(code, 0) << c.name << ": " << lastErrorText();
    EXPECT_EQ(read(file, u"App", u"Value"), c.value) << c.name;
  }
}

TEST_F(VEXFileTest, InvalidUtf8FailsWith2303) {
  FilePtr file;
  // FF can occur nowhere in UTF-8. The "b" is a separate literal because it is a hex digit and
  // would otherwise be taken into the \xff escape.
  std::string bytes =
      std::string("[Encoding]\r\nInputEncoding=UTF-8\r\n") + kServers + "Value=a\xff" + "b\r\n";
  EXPECT_EQ(create(bytes, file), 2303);
  EXPECT_EQ(lastErrorText(),
            "The VEX Client received an VEX File that has an invalid character encoding.");
}

TEST_F(VEXFileTest, TextInvalidInTheCodePageFailsWith2303) {
  // Texts without an [Encoding] section use the device's ANSI code page, which this second device
  // sets to 932. There 88 opens a two-byte character, so on its own it cannot be converted.
  ce::testing::TempDevice japanese([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  FilePtr file;
  EXPECT_EQ(create(std::string(kServers) + "Value=\x88", file), 2303)
      << "a lead byte without its trail byte";
  EXPECT_EQ(lastErrorCode(), 2303);
  ASSERT_EQ(create(kServers, file), 0);
  // The 8-bit name fails in the conversion, before any look-up, and gives the same code as a name
  // that is not listed.
  EXPECT_EQ(VEXFile_SetServerSectionNameA(file.get(), "\x88"), 2312) << "does not convert";
}

TEST_F(VEXFileTest, JapaneseEncodingsWithCodePage932) {
  ce::testing::TempDevice japanese([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  FilePtr file;
  // B0 A1 is one two-byte EUC-JP character, and 8E B1 is a half-width katakana introduced by 8E.
  ASSERT_EQ(create(std::string("[Encoding]\r\nInputEncoding=EUC-JP\r\n") + kServers +
                       "Value=\xb0\xa1\x8e\xb1",
                   file),
            0);
  EXPECT_EQ(read(file, u"App", u"Value"), "\xe4\xba\x9c\xef\xbd\xb1");  // U+4E9C U+FF71
  // The same character as B0 A1 above, now in its Shift-JIS bytes, so both encodings must lead to
  // the same UTF-8.
  ASSERT_EQ(
      create(std::string("[Encoding]\r\nInputEncoding=SJIS\r\n") + kServers + "Value=\x88\x9f",
             file),
      0);
  EXPECT_EQ(read(file, u"App", u"Value"), "\xe4\xba\x9c");
}

TEST_F(VEXFileTest, ServerSectionFollowsTextOrderNotHashOrder) {
  // "B" hashes above "A", and "Zeta" above both; the first key in the text wins.
  struct Case {
    const char* name;
    const char* list;
    const char* expected;
  };
  constexpr Case cases[] = {
      {"B before A", "B=\r\nA=\r\n", "B"},
      {"A before B", "A=\r\nB=\r\n", "A"},
      {"Zeta first", "Zeta=\r\nAlpha=\r\nMid=\r\n", "Zeta"},
      {"same hash prefix", "ServerTwo=\r\nServerOne=\r\n", "ServerTwo"},
  };
  for (const Case& c : cases) {
    FilePtr file;
    // The listed servers have no sections of their own here; the key list alone is enough for
    // creation to succeed.
    ASSERT_EQ(create(std::string("[ApplicationServers]\r\n") + c.list, file), 0) << c.name;
    EXPECT_EQ(utf8(VEXFile_ServerSectionName(file.get())), c.expected) << c.name;
  }
}

TEST_F(VEXFileTest, SetServerSectionNameTakesOnlyListedNames) {
  FilePtr file;
  ASSERT_EQ(create("[ApplicationServers]\r\nB=\r\nA=\r\n[A]\r\nAddress=a\r\n", file), 0);
  // The match ignores case, but the name kept is the one spelled in the file, so "a" reads back as
  // "A".
  EXPECT_EQ(VEXFile_SetServerSectionName(file.get(), u"a"), 0);
  EXPECT_EQ(utf8(VEXFile_ServerSectionName(file.get())), "A");
  EXPECT_EQ(VEXFile_SetServerSectionNameA(file.get(), "b"), 0);
  EXPECT_EQ(utf8(VEXFile_ServerSectionName(file.get())), "B");

  EXPECT_EQ(VEXFile_SetServerSectionName(file.get(), u"C"), 2312);
  // 3000 characters exceed the 2048 units that the conversion may fill.
  EXPECT_EQ(VEXFile_SetServerSectionNameA(file.get(), std::string(3000, 'A').c_str()), 2312)
      << "too long";
  // The setter returns its code without storing an error, so the slot is still as SetUp left it.
  EXPECT_EQ(lastErrorCode(), 0) << "2312 from these calls is not stored";
  // A refused name leaves the earlier choice in place.
  EXPECT_EQ(utf8(VEXFile_ServerSectionName(file.get())), "B");
}

TEST_F(VEXFileTest, FileWithoutUsableServerListGives2312) {
  // Three ways to have no server: the section is absent, it is there without keys, or the text is
  // empty.
  const char* texts[] = {"[App]\r\nA=1\r\n", "[ApplicationServers]\r\n[App]\r\nA=1\r\n", ""};
  for (const char* text : texts) {
    FilePtr file;
    EXPECT_EQ(create(text, file), 2312) << text;
    // Creation does store its 2312, unlike VEXFile_SetServerSectionName, which only returns it.
    EXPECT_EQ(lastErrorText(),
              "The VEX Client received a corrupt VEX File.  The VEX File has no "
              "[ApplicationServer] section.")
        << text;
  }
}

TEST_F(VEXFileTest, ParserCodesComeBackUnchanged) {
  FilePtr file;
  // A line without "=" inside a section gives 2308.
  EXPECT_EQ(create(std::string(kServers) + "broken\r\n", file), 2308);
  EXPECT_EQ(lastErrorCode(), 2308);
  // "[app]" repeats "[App]", since section names ignore case, and gives 2313. The new error
  // replaces the 2308 stored just before.
  EXPECT_EQ(create(std::string(kServers) + "[app]\r\n", file), 2313);
  EXPECT_EQ(lastErrorCode(), 2313);
}

TEST_F(VEXFileTest, CallerBytesStayIntactAndTheLastByteCounts) {
  // The value runs up to the final byte, so a reader that relied on a line end or a terminator
  // would lose the "z" or read past the buffer.
  std::string bytes = std::string(kServers) + "Last=xyz";  // no line end, no NUL
  std::string before = bytes;
  FilePtr file;
  ASSERT_EQ(create(bytes, file), 0);
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(read(file, u"App", u"Last"), "xyz");
  // The NUL is added as a one-character string because appending a plain literal would stop at it.
  // The size passed still covers "cd", so it is the text handling, not the length, that cuts the
  // value to "ab".
  EXPECT_EQ(create(std::string(kServers) + "Cut=ab" + std::string(1, '\0') + "cd", file), 0);
  EXPECT_EQ(read(file, u"App", u"Cut"), "ab") << "the text ends at its first NUL";

  // An empty buffer is an empty text, with nothing written before it.
  VEXFile* none = reinterpret_cast<VEXFile*>(1);
  EXPECT_EQ(VEXFile_create(&none, nullptr, 0), 2312);
  EXPECT_EQ(none, nullptr);
  // The buffer holds an "x", but with size 0 it must not count, so the result matches the null
  // buffer's.
  const char empty[1] = {'x'};
  EXPECT_EQ(VEXFile_create(&none, empty, 0), 2312);
}

TEST_F(VEXFileTest, LookupsIgnoreCase) {
  FilePtr file;
  ASSERT_EQ(create(std::string(kServers) + "Port=1494\r\n", file), 0);
  EXPECT_EQ(read(file, u"app", u"PORT"), "1494");
  // A missing key and a missing section give the same null, so a caller cannot tell them apart by
  // the result.
  EXPECT_EQ(read(file, u"App", u"Missing"), "<null>");
  EXPECT_EQ(read(file, u"Nowhere", u"Port"), "<null>");
}

TEST_F(VEXFileTest, EnumeratesSectionsAndKeys) {
  FilePtr file;
  // [Other] has no keys, yet it must still be listed among the sections.
  ASSERT_EQ(
      create("[ApplicationServers]\r\nApp=\r\n[App]\r\nA=1\r\nB=2\r\nC=3\r\n[Other]\r\n", file), 0);
  VEXFileIterator it{};
  // A set, so the order in which sections come back is left open. The keys further down are
  // compared as a sequence.
  std::set<std::string> sections;
  while (VEXFile_EnumerateSections(file.get(), &it)) {
    sections.insert(utf8(it.name));
    EXPECT_NE(it.value, nullptr);
    EXPECT_NE(it.cached, nullptr);
  }
  EXPECT_EQ(sections, (std::set<std::string>{"ApplicationServers", "App", "Other"}));
  // The call that found no more sections has reset the index, so the iterator could start again.
  EXPECT_EQ(it.index, 0);

  VEXFileIterator keys{};
  std::vector<std::string> seen;
  while (VEXFile_EnumerateKeys(file.get(), u"app", &keys))
    seen.push_back(utf8(keys.name) + "=" + utf8(static_cast<const char16_t*>(keys.value)));
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(keys.index, 0);
  EXPECT_EQ(keys.cached, nullptr);

  VEXFileIterator none{};
  // For an unknown section there is no table to cache, and the first call already ends the walk.
  EXPECT_EQ(VEXFile_EnumerateKeys(file.get(), u"Missing", &none), 0);
  EXPECT_EQ(none.cached, nullptr);
  VEXFileIterator empty{};
  // Here the table exists but its first position is empty, which ends the walk just as an unknown
  // section does.
  EXPECT_EQ(VEXFile_EnumerateKeys(file.get(), u"Other", &empty), 0);
}

TEST_F(VEXFileTest, SerializeAndDeserializeRoundTrip) {
  FilePtr file;
  std::string text =
      "[ApplicationServers]\r\nB=\r\nA=\r\n[A]\r\nAddress=a\r\n[B]\r\nAddress=b\r\nPort=1494\r\n";
  ASSERT_EQ(create(text, file), 0);
  // "B" stands first and is the default, so choosing "A" makes the restored name prove that the
  // blob carries the choice.
  ASSERT_EQ(VEXFile_SetServerSectionName(file.get(), u"A"), 0);

  VEXFileSerializeData* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(VEXFile_Serialize(file.get(), &blob, &length), 0);
  // The whole text, a NUL, the server name, a NUL, as little-endian units.
  ASSERT_EQ(length, (text.size() + 1 + 2) * 2);
  // The text is plain ASCII, so each unit is the character's byte followed by a zero byte, low
  // byte first.
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_EQ(blob[2 * i], static_cast<uint8_t>(text[i]));
    ASSERT_EQ(blob[2 * i + 1], 0);
  }
  // The text's NUL takes the two bytes at 2 * size, so the server name starts two bytes later.
  EXPECT_EQ(blob[2 * text.size() + 2], 'A');
  EXPECT_EQ(blob[length - 1], 0);

  VEXFile* copy = nullptr;
  ASSERT_EQ(VEXFile_Deserialize(&copy, blob, length), 0);
  FilePtr restored(copy);
  // Freed before the restored file is read, so the checks below also show that the file does not
  // point into the blob.
  VEXFile_FreeSerializeData(blob);
  EXPECT_EQ(utf8(VEXFile_ServerSectionName(restored.get())), "A");
  EXPECT_EQ(read(restored, u"B", u"Port"), "1494");
  EXPECT_EQ(read(restored, u"A", u"Address"), "a");
  // The copy serializes to the same blob.
  VEXFileSerializeData* again = nullptr;
  uint32_t againLength = 0;
  ASSERT_EQ(VEXFile_Serialize(restored.get(), &again, &againLength), 0);
  EXPECT_EQ(againLength, length);
  VEXFile_FreeSerializeData(again);
}

TEST_F(VEXFileTest, DeserializeFailures) {
  // Builds the layout that VEXFile_Serialize writes: text, NUL, server name, NUL, each unit low
  // byte first.
  auto blobOf = [](const std::u16string& text, const std::u16string& server) {
    std::vector<uint8_t> bytes;
    for (char16_t u : text + u'\0' + server + u'\0') {
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
  };
  VEXFile* out = reinterpret_cast<VEXFile*>(1);

  // Puts a known 2300 in the slot, so the checks below can tell a call that stores nothing from
  // one that replaces the error. The slot's error stays readable after the test destroys its own
  // handle.
  VEXClientError* marker = VEXClientError_create(2300, 0);
  VEXClientError_setThreadErrorMessage(marker);
  VEXClientError_destroy(marker);
  // One byte over the limit of 10240000. The length is checked before the contents, so zeros will
  // do.
  std::vector<uint8_t> big(10240001, 0);
  EXPECT_EQ(VEXFile_Deserialize(&out, big.data(), static_cast<uint32_t>(big.size())), 2301);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastErrorCode(), 2300) << "2301 here is not stored";

  // The text parses, but "Z" is not a key of its server list. The code comes from
  // VEXFile_SetServerSectionName, and the file already parsed is destroyed again.
  auto unknown = blobOf(u"[ApplicationServers]\r\nA=\r\n", u"Z");
  EXPECT_EQ(VEXFile_Deserialize(&out, unknown.data(), static_cast<uint32_t>(unknown.size())), 2312);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastErrorCode(), 2300) << "2312 here is not stored";

  // This failure arises in the parser, which does store its code, so 2308 takes the place of the
  // 2300 marker.
  auto corrupt = blobOf(u"[A]\r\nnovalue\r\n", u"A");
  EXPECT_EQ(VEXFile_Deserialize(&out, corrupt.data(), static_cast<uint32_t>(corrupt.size())), 2308);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastErrorCode(), 2308);

  // Seven bytes make three units, "[A]", and the odd "x" is dropped. The two zero units that
  // VEXFile_Deserialize adds end the text and stand for an empty server name. With no server list
  // in the text, the result is 2312.
  std::vector<uint8_t> noNul = {'[', 0, 'A', 0, ']', 0, 'x'};
  EXPECT_EQ(VEXFile_Deserialize(&out, noNul.data(), static_cast<uint32_t>(noNul.size())), 2312);
}

TEST_F(VEXFileTest, LoadsADeviceFile) {
  {
    // The inner block closes the stream, and so flushes it, before the file is loaded.
    std::ofstream out(device_.fs() / "Conn.vex", std::ios::binary);
    out << "[Encoding]\r\nInputEncoding=UTF-8\r\n" << kServers << "Value=\xc3\xa9";
  }
  VEXFile* file = nullptr;
  // The file was written as "Conn.vex", so this also shows that device paths ignore case.
  ASSERT_EQ(VEXFile_load(&file, "\\conn.vex"), 0);
  FilePtr loaded(file);
  EXPECT_EQ(read(loaded, u"App", u"Value"), "\xc3\xa9");
  EXPECT_EQ(utf8(VEXFile_ServerSectionName(loaded.get())), "App");
}

TEST_F(VEXFileTest, LoadFailures) {
  VEXFile* file = reinterpret_cast<VEXFile*>(1);
  EXPECT_EQ(VEXFile_load(&file, "\\missing.vex"), 2306);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(lastErrorText(),
            "VEX Client Configuration Manager:  Could not find the file named (\\missing.vex).  "
            "Please check "
            "your installation, or contact your administrator.");

  {
    std::ofstream out(device_.fs() / "bad.vex", std::ios::binary);
    out << kServers;
  }
  // The file exists and only reading it fails, which must give 2307 and not the 2306 of a missing
  // file.
  ASSERT_TRUE(ce::faults::setReadFailure(u"\\bad.vex", ce::ERROR_READ_FAULT));
  EXPECT_EQ(VEXFile_load(&file, "\\bad.vex"), 2307);
  EXPECT_EQ(lastErrorCode(), 2307);
  // Faults stay set until cleared and must not reach the next load.
  ce::faults::clearAll();

  {
    std::ofstream out(device_.fs() / "noservers.vex", std::ios::binary);
    out << "[App]\r\nA=1\r\n";
  }
  // The file is read without trouble and then refused for its contents, with the same code that
  // VEXFile_create gives for such a text.
  EXPECT_EQ(VEXFile_load(&file, "\\noservers.vex"), 2312);
  EXPECT_EQ(file, nullptr);
}

}  // namespace

// The two size limits at their edges: a file read from the device is refused
// from 10240000 bytes on, a serialized blob only above 10240000 bytes. Each
// fixture is a valid connection file padded to the size, so only the limit
// can refuse it.
TEST_F(VEXFileTest, SizeLimitsOfFilesAndBlobsAtTheirEdges) {
  // Ends right after "Pad=", so all the padding becomes one long value and the text stays valid at
  // any size.
  constexpr char kHead[] = "[ApplicationServers]\r\nApp=\r\n[App]\r\nPad=";
  // Leaves out the literal's terminating NUL, which gives 39 bytes.
  constexpr size_t kHeadBytes = sizeof kHead - 1;
  struct Case {
    const char* name;
    bool blob;     // a blob for VEXFile_Deserialize, else a file for VEXFile_load
    size_t bytes;  // the file's or the blob's length
    int32_t code;
  };
  constexpr Case kCases[] = {
      {"file one byte below 10240000", false, 10239999, 0},
      {"file of 10240000", false, 10240000, 2301},
      {"blob of 10240000", true, 10240000, 0},
      {"blob one byte above 10240000", true, 10240001, 2301},
  };
  for (const Case& c : kCases) {
    VEXFile* out = reinterpret_cast<VEXFile*>(1);
    int32_t code = 0;
    size_t padUnits = 0;
    if (c.blob) {
      // The text's units, its NUL, "App" and a NUL; an odd last byte is spare.
      size_t units = c.bytes / 2;
      // One unit for the text's NUL and four for "App" with its own. For 10240000 bytes that is
      // 5120000 - 39 - 1 - 4 = 5119956 units of padding.
      padUnits = units - kHeadBytes - 1 - 4;
      std::u16string all(kHead, kHead + kHeadBytes);
      all.append(padUnits, u'x');
      // The length is given because the literal begins with a NUL and would otherwise count as
      // empty.
      all.append(u"\0App\0", 5);
      ASSERT_EQ(all.size(), units) << c.name;
      std::vector<uint8_t> bytes;
      for (char16_t u : all) {
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
      }
      // Adds the spare byte when the length is odd: 5120000 units fill 10240000 bytes, and the
      // case of 10240001 needs one more.
      bytes.resize(c.bytes, 0);
      code = VEXFile_Deserialize(&out, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
      // The file holds one byte per character and no server name, so everything after the head is
      // padding: 10239999 - 39 = 10239960.
      padUnits = c.bytes - kHeadBytes;
      {
        std::ofstream file(device_.fs() / "big.vex", std::ios::binary);
        file << kHead << std::string(padUnits, 'x');
      }
      ASSERT_EQ(std::filesystem::file_size(device_.fs() / "big.vex"), c.bytes) << c.name;
      code = VEXFile_load(&out, "\\big.vex");
    }
    EXPECT_EQ(code, c.code) << c.name;
    // Only a successful call's handle is owned; otherwise `out` might still be the dummy value 1.
    FilePtr file(code == 0 ? out : nullptr);
    // Tests the actual code as well as the expected one, so an unexpected failure is reported
    // above and the handle is then checked for null, not used.
    if (c.code == 0 && code == 0) {
      ASSERT_NE(out, nullptr) << c.name;
      EXPECT_EQ(utf8(VEXFile_ServerSectionName(file.get())), "App") << c.name;
      const char16_t* pad = VEXFile_ReadParameter(file.get(), u"App", u"Pad");
      ASSERT_NE(pad, nullptr) << c.name;
      // The full length shows that nothing was cut off just below or at the limit.
      EXPECT_EQ(std::char_traits<char16_t>::length(pad), padUnits) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
}
