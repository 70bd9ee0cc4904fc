// The connection-file reader: the record's bytes from fixture files, checked
// against a layout written out here offset by offset, and the key reader's
// rules as tables.
#include "launchers/seslaunch/seslaunch.h"

#include <ce/file.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace seslaunch;
namespace fs = std::filesystem;

// The expected record, written at the byte offsets engines rely on.
class ExpectedBytes {
 public:
  // The whole record is expected to be zero except where a test writes a value, so a stray byte in
  // a gap between fields fails too. The size has to equal sizeof(SessionSettingsRecord), because
  // expectRecord compares that many bytes from this buffer.
  ExpectedBytes() : bytes_(4528, 0) {}
  void text(size_t offset, const char* value) {
    // The NUL is not copied: the zero fill supplies it, so each offset should be written once.
    // Nothing checks the range, so the offset plus the text's length must stay within the buffer.
    std::memcpy(&bytes_[offset], value, std::strlen(value));
  }
  void u32(size_t offset, uint32_t value) {
    // Lowest byte first, whatever the host's own order: 600 is 0x258 and becomes 58 02 00 00.
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void u64(size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The first differing offset, for a readable failure.
std::string firstDifference(const std::vector<uint8_t>& expected, const SessionSettingsRecord& r) {
  const auto* actual = reinterpret_cast<const uint8_t*>(&r);
  // Runs only when a comparison has failed, as gtest evaluates the streamed message just then.
  // Bytes are printed as decimal numbers.
  for (size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != actual[i])
      return "offset " + std::to_string(i) + ": expected " + std::to_string(expected[i]) +
             ", got " + std::to_string(actual[i]);
  return "";
}

// gtest builds a new fixture object for each test, so every test starts on its own device and
// cannot see files placed by another.
class ConnectionFileTest : public ::testing::Test {
 protected:
  // Copies a fixture into the device as "\temp\<name>".
  std::u16string place(const char* fixture) {
    fs::create_directories(device_.fs() / "temp");
    fs::copy_file(fs::path(SESLAUNCH_FIXTURES) / fixture, device_.fs() / "temp" / fixture,
                  fs::copy_options::overwrite_existing);
    std::string path = std::string("\\temp\\") + fixture;
    // Widens byte by byte, which is right for ASCII fixture names only.
    return std::u16string(path.begin(), path.end());
  }

  // Reads the fixture into a zeroed record, as seslaunch's records start.
  void expectRecord(const char* fixture, const LaunchOptions& options, const ExpectedBytes& e) {
    SessionSettingsRecord record;
    // Clears padding as well as fields. The memcmp below covers every byte of the record, so
    // leftover stack bytes in a gap would make it fail at random.
    std::memset(&record, 0, sizeof record);
    // A failed ASSERT leaves this helper but not the calling test, so callers should have nothing
    // after it that relies on the record.
    ASSERT_EQ(readConnectionFile(place(fixture).c_str(), &record, options), kReadDone);
    EXPECT_EQ(std::memcmp(e.bytes().data(), &record, sizeof record), 0)
        << firstDifference(e.bytes(), record);
  }

  ce::testing::TempDevice device_;
};

TEST_F(ConnectionFileTest, GoldenRecordFromAFileWithEveryKey) {
  ExpectedBytes e;
  e.text(12, "alice");   // "username" in lower case; "Username =" does not match
  e.text(268, "LATER");  // the later line, in another section, wins
  e.text(524, "s3cret");
  e.text(1036, "gw.example.test:443");
  e.text(1548, "EncRC5-128");
  e.text(1804, "4-Notepad");
  // Slots are 65 bytes apart, 64 characters and a NUL. Sixteen of them from 2252 end at 3292,
  // where the protocol text starts. Slot 0 is not written here and so must stay zero.
  e.text(2252 + 65 * 1, "10.0.0.1:80");
  // slot 2 is "-----": empty
  e.text(2252 + 65 * 3, "10.0.0.3");
  for (int slot = 4; slot <= 15; ++slot) e.text(2252 + 65 * slot, "vex");
  e.text(3292, "HTTPonTCP");
  e.text(3548, "#Notepad");
  e.u32(4060, 1);   // SLXMode On
  e.u32(4064, 1);   // ClientAudio yes
  e.u32(4068, 1);   // SSLEnable TRUE
  e.u32(4072, 24);  // DesiredColor 8
  e.u32(4076, 600);
  e.u32(4080, 800);
  e.u32(4084, 0);
  e.u32(4088, 65535);
  e.u32(4092, 0);  // SLXDisableSessionSharing off
  e.u32(4096, 1);  // TempVexFile 1
  // The timing block starts on an 8-byte boundary for its 64-bit values. The flag before it ends
  // at 4100, so bytes 4100 to 4103 are expected to be zero.
  const size_t t = 4104;
  e.u64(t + 24, 1234);  // options
  e.u64(t + 32, 5678);
  e.u64(t + 40, 1288000000100ull);
  e.u64(t + 56, 1288000000200ull);  // the key, not the option
  // Steps are stored plus one so that 0 can mean the key was absent. Step n is at t + 72 + 4 * n,
  // which puts RECD, step 3, at 4188.
  e.u32(t + 72, 11);                // CFDCD 10 + 1
  e.u32(t + 72 + 4 * 3, 121);       // RECD 120 + 1
  e.u32(t + 104, 3);
  e.text(t + 376, "QD");

  expectRecord("all-keys.vex", LaunchOptions{0x1F, 1234, 5678, 999}, e);
}

TEST_F(ConnectionFileTest, GoldenRecordOfDefaults) {
  ExpectedBytes e;
  e.text(1036, "*");
  e.text(1548, "Basic");
  e.text(1804, "rIpKeN");
  for (int slot = 1; slot <= 15; ++slot) e.text(2252 + 65 * slot, "vex");
  e.text(3292, "UDP");
  e.u32(4072, 4);
  e.u32(4076, 768);
  e.u32(4080, 1024);
  e.u32(4084, 75);
  e.u32(4088, 1);
  e.text(4104 + 376, "-");  // no startSCD option

  // The 777 must not show up anywhere: with 0 as the first option member, the expected bytes at
  // 4104 + 56 stay zero.
  expectRecord("no-keys.vex", LaunchOptions{0, 0, 0, 777}, e);
}

TEST_F(ConnectionFileTest, FileThatCannotBeReadLeavesTheRecordAlone) {
  SessionSettingsRecord record;
  // A nonzero pattern makes any clearing or filling visible. Byte 100 lies inside the first text
  // field, which a successful read would overwrite.
  std::memset(&record, 0xA5, sizeof record);
  EXPECT_EQ(readConnectionFile(u"\\temp\\missing.vex", &record, LaunchOptions{}), kReadCannotOpen);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[100], 0xA5);

  // Held open without sharing by another user of the file.
  std::u16string path = place("no-keys.vex");
  // Share mode 0 refuses every other open while this handle lives, so the file exists but the
  // reader's own open fails.
  ce::HANDLE held =
      ce::CreateFileW(path.c_str(), ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, ce::INVALID_HANDLE_VALUE);
  EXPECT_EQ(readConnectionFile(path.c_str(), &record, LaunchOptions{}), kReadCannotOpen);
  // Has to come before the last check: once the file can be opened again, the null record is the
  // only thing wrong with that call.
  ce::CloseHandle(held);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[100], 0xA5);

  EXPECT_EQ(readConnectionFile(path.c_str(), nullptr, LaunchOptions{}), kReadNoRecord);
}

TEST(ConnectionKeyTest, KeyRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    // Size of the output buffer with its NUL, so 4 keeps "abc" of "abcdef".
    size_t size;
    int result;
    std::string value;
  };
  // 1104 characters in all. Reading stops at 1023, which leaves 1019 after "Key="; the case's
  // 2048-byte buffer is large enough not to be the limit.
  const std::string longLine = "Key=" + std::string(1100, 'v');
  // The row with a NUL inside gives its length, 5 + 10 = 15, since a string built from the bare
  // literal would end at that NUL and never hold the second key.
  const Case kCases[] = {
      {"any case, any section", "[a]\r\nusername=x\r\n", "Username", 256, kKeyFound, "x"},
      {"the last line wins", "[a]\nUsername=x\n[b]\nUSERNAME=y\n", "Username", 256, kKeyFound, "y"},
      {"blank before '=' does not match", "Username =x\n", "Username", 256, kKeyDefaulted, "d"},
      {"leading blanks and tabs skipped", " \t Username=x", "Username", 256, kKeyFound, "x"},
      {"value not trimmed", "Username= x \r\n", "Username", 256, kKeyFound, " x "},
      {"last line without an end", "a=1\rUsername=z", "Username", 256, kKeyFound, "z"},
      {"CR alone ends a line", "Username=a\rb=c", "Username", 256, kKeyFound, "a"},
      {"empty value", "Username=\n", "Username", 256, kKeyFound, ""},
      {"longer key is another key", "UsernameX=1\n", "Username", 256, kKeyDefaulted, "d"},
      {"prefix of the key is another key", "User=1\n", "Username", 256, kKeyDefaulted, "d"},
      {"value cut to the field", "Username=abcdef\n", "Username", 4, kKeyFound, "abc"},
      {"default cut to the field", "", "Username", 2, kKeyDefaulted, "d"},
      {"a line is read to 1023 characters", longLine, "Key", 2048, kKeyFound,
       std::string(1023 - 4, 'v')},
      {"key beyond 1023 characters of its line is not seen", std::string(1030, 'x') + "Username=1",
       "Username", 256, kKeyDefaulted, "d"},
      {"the text ends at its NUL", std::string("a=1\n\0Username=2", 15), "Username", 256,
       kKeyDefaulted, "d"},
  };
  for (const Case& c : kCases) {
    // The filler holds no NUL, so the string read back below ends correctly only if the reader
    // wrote its own terminator, even for an empty value.
    std::vector<char> value(c.size, '#');
    EXPECT_EQ(findConnectionKey(c.text.c_str(), c.key, value.data(), c.size, "d"), c.result)
        << c.name;
    EXPECT_EQ(std::string(value.data()), c.value) << c.name;
  }
  char value[8];
  // Each call spoils one argument and keeps the others valid, so every check is exercised by
  // itself.
  EXPECT_EQ(findConnectionKey(nullptr, "k", value, sizeof value, ""), kKeyBadArgument);
  EXPECT_EQ(findConnectionKey("k=1", nullptr, value, sizeof value, ""), kKeyBadArgument);
  EXPECT_EQ(findConnectionKey("k=1", "k", nullptr, sizeof value, ""), kKeyBadArgument);
  EXPECT_EQ(findConnectionKey("k=1", "k", value, 0, ""), kKeyBadArgument);
}

TEST(ConnectionKeyTest, FlagsNumbersAndColours) {
  struct Flag {
    const char* value;
    int expected;
  };
  // The whole value must be one of the four words in any case. "on " fails because values keep
  // their trailing blanks.
  for (const Flag& f :
       {Flag{"on", 1}, Flag{"YES", 1}, Flag{"True", 1}, Flag{"1", 1}, Flag{"off", 0}, Flag{"2", 0},
        Flag{"on ", 0}, Flag{"", 0}, Flag{"yess", 0}}) {
    std::string text = std::string("SLXMode=") + f.value;
    EXPECT_EQ(readConnectionFlag(text.c_str(), "SLXMode", "FALSE"), f.expected) << f.value;
  }
  // The default is text read by the same rule as a value from the file, hence "TRUE" gives 1.
  EXPECT_EQ(readConnectionFlag("", "SLXMode", "TRUE"), 1);

  struct Record {
    const char* name;
    const char* text;
    size_t offset;
    uint32_t expected;
  };
  // Colour codes 1, 2, 4, 8 and 16 become 4, 8, 16, 24 and 32 bits; anything else, text included,
  // falls back to 4. Numbers take their leading digits and are held at the signed 32-bit limit.
  const Record kRecords[] = {
      {"colour 1", "DesiredColor=1", 4072, 4},
      {"colour 2", "DesiredColor=2", 4072, 8},
      {"colour 4", "DesiredColor=4", 4072, 16},
      {"colour 8", "DesiredColor=8", 4072, 24},
      {"colour 16", "DesiredColor=16", 4072, 32},
      {"colour 3", "DesiredColor=3", 4072, 4},
      {"colour 0", "DesiredColor=0", 4072, 4},
      {"colour text", "DesiredColor=high", 4072, 4},
      {"leading digits", "DesiredVRES=480px", 4076, 480},
      {"negative", "ScreenPercent=-5", 4084, static_cast<uint32_t>(-5)},
      {"held at the 32-bit range", "DesiredHRES=99999999999", 4080, 2147483647},
      {"RECD plus one", "RECD=120", 4104 + 72 + 12, 121},
      {"missing RECD", "", 4104 + 72 + 12, 0},
      {"LPWD is the last step", "LPWD=7", 4104 + 72 + 28, 8},
      {"RemoveVEXFile", "RemoveVEXFile=on", 4096, 1},
      {"TempVexFile", "TempVexFile=TRUE", 4096, 1},
      {"neither", "RemoveVEXFile=off\nTempVexFile=0", 4096, 0},
  };
  for (const Record& r : kRecords) {
    SessionSettingsRecord record{};
    fillSessionSettings(r.text, record, LaunchOptions{});
    uint32_t value = 0;
    // Reads by offset rather than by member name, so a field that moved would fail here even if it
    // were filled correctly.
    std::memcpy(&value, reinterpret_cast<const char*>(&record) + r.offset, 4);
    EXPECT_EQ(value, r.expected) << r.name;
  }

  SessionSettingsRecord record{};
  // Values are parsed as signed: 2^64 - 1 is held at 2^63 - 1, while -1 is in range and turns into
  // all ones when stored unsigned.
  fillSessionSettings("startVFDCD=18446744073709551615\nendVFDCD=-1", record, LaunchOptions{});
  EXPECT_EQ(record.timing.startVFDCD, uint64_t{INT64_MAX}) << "held at the signed 64-bit range";
  EXPECT_EQ(record.timing.endVFDCD, UINT64_MAX);
}

TEST(ConnectionKeyTest, BrowserAddressesFollowTheProtocol) {
  struct Case {
    const char* name;
    const char* text;
    const char* slot1;
    const char* slot2;
    const char* slot15;
  };
  // The protocol picks both the key family and the text of a slot without a key: "vex" for TCP and
  // HTTP, empty for NETBIOS, SPX and IPX. The first slot's key has no number, and "-----" empties
  // a slot.
  const Case kCases[] = {
      {"TCP by default", "LocTcpBrowserAddress=a\nLocTcpBrowserAddress2=-----", "a", "", "vex"},
      {"HTTP", "BrowserProtocol=httpontcp\nLocHttpBrowserAddress15=z", "vex", "vex", "z"},
      {"NETBIOS", "BrowserProtocol=NETBIOS\nLocNetBiosBrowserAddress2=n\nLocTcpBrowserAddress2=t",
       "", "n", ""},
      {"SPX", "BrowserProtocol=spx\nLocIpxBrowserAddress=i", "i", "", ""},
      {"IPX", "BrowserProtocol=IPX\nLocIpxBrowserAddress2=i", "", "i", ""},
      {"other protocol reads TCP", "BrowserProtocol=TCP/IP\nLocTcpBrowserAddress=t", "t", "vex",
       "vex"},
      {"address cut to its slot",
       "LocTcpBrowserAddress="
       "0123456789012345678901234567890123456789012345678901234567890123456789",
       "0123456789012345678901234567890123456789012345678901234567890123", "vex", "vex"},
  };
  for (const Case& c : kCases) {
    SessionSettingsRecord record{};
    fillSessionSettings(c.text, record, LaunchOptions{});
    // browserAddressesMatch also starts at slot 1, so a text in slot 0 would never be compared.
    EXPECT_STREQ(record.browserAddresses[0], "") << c.name << ": slot 0 is reserved";
    EXPECT_STREQ(record.browserAddresses[1], c.slot1) << c.name;
    EXPECT_STREQ(record.browserAddresses[2], c.slot2) << c.name;
    EXPECT_STREQ(record.browserAddresses[15], c.slot15) << c.name;
  }
}

TEST(ConnectionFilePathTest, PathAtTheEndOfTheLine) {
  struct Case {
    const char16_t* line;
    const char16_t* path;
  };
  // A closing quote at the very end is dropped, then the path is what follows the last remaining
  // quote, or the last blank if there is no quote. That is why " trailing" keeps its blank and
  // "a.vex " gives an empty path.
  const Case kCases[] = {
      {u"/startSCD:1 \"\\My Documents\\a b.vex\"", u"\\My Documents\\a b.vex"},
      {u"\\temp\\a.vex", u"\\temp\\a.vex"},
      {u"/gvLaunchHwnd:1f /startSCD:5 \\temp\\a.vex", u"\\temp\\a.vex"},
      {u"\"\\temp\\a.vex\"", u"\\temp\\a.vex"},
      {u"\"\\temp\\a.vex", u"\\temp\\a.vex"},
      {u"/x \"\\a b\\c.vex\" trailing", u" trailing"},
      {u"", u""},
      {u"\"", u""},
      {u"\"\"", u""},
      {u"a.vex ", u""},
  };
  for (const Case& c : kCases) {
    // Starting from "old" shows that an empty result was really assigned and not just left alone.
    std::u16string path = u"old";
    EXPECT_EQ(extractConnectionFilePath(c.line, path), 1);
    EXPECT_EQ(path, c.path) << ce::wideToUtf8(c.line);
  }
  std::u16string path = u"old";
  // A null line is reported as 0, unlike an empty line, which returns 1 with an empty path.
  EXPECT_EQ(extractConnectionFilePath(nullptr, path), 0);
}

}  // namespace
