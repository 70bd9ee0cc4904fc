// The narrow wrappers: registry text sizes, conversion failures, find records,
// open modes, DOS date and time, and the shared conversion buffer.
#include "common/narrow/narrow.h"

#include <ce/testing/device.h>
#include <ce/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Gives a test an open registry key on its own TempDevice. The device member is constructed before
// SetUp and destroyed after TearDown, so the registry calls in both run while it exists.
class NarrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Narrow", 0, nullptr, 0, 0,
                                  nullptr, &key, nullptr),
              ce::ERROR_SUCCESS);
  }
  void TearDown() override {
    // The count of forced failures outlives a test, so it is cleared here even when an assertion
    // ended the body early.
    korvel::narrow::failConversionsForTest(0);
    ce::RegCloseKey(key);
    // A wrapper that kept the shared conversion buffer during the test is caught here, even if the
    // body never asked about it.
    EXPECT_FALSE(korvel::narrow::sharedBufferBusyForTest());
  }
  // Writes through the wide call so that the stored bytes do not depend on the wrappers under
  // test. The size is in bytes and counts the NUL if there is one: u"abc" is 4 units, so 8. A
  // failed ASSERT leaves this helper but not the calling test.
  void setWide(const char16_t* name, ce::DWORD type, const void* data, ce::DWORD size) {
    ASSERT_EQ(ce::RegSetValueExW(key, name, 0, type, static_cast<const ce::BYTE*>(data), size),
              ce::ERROR_SUCCESS);
  }

  ce::testing::TempDevice device;
  ce::HKEY key = nullptr;
};

TEST_F(NarrowTest, RegistryTextSizes) {
  setWide(u"text", ce::REG_SZ, u"abc", 8);
  setWide(u"long", ce::REG_SZ, u"abcd", 10);
  setWide(u"accent", ce::REG_SZ, u"caf\u00e9", 10);
  // Four bytes are just the two letters, without a NUL. The query row still expects a size of 3,
  // so the wrapper has to supply the terminator itself.
  setWide(u"unterminated", ce::REG_SZ, u"xy", 4);
  ce::DWORD seven = 7;
  setWide(u"number", ce::REG_DWORD, &seven, 4);

  enum class Op { Query, Enum };
  struct Case {
    const char* name;
    Op op;
    const char* value;
    ce::DWORD buffer;  // 0: no data buffer
    ce::LONG status;
    ce::DWORD type;
    // The expected *size after the call, checked on failure too: 10 stored bytes for the text that
    // does not fit, and the untouched 64 for the missing value.
    ce::DWORD size;
    const char* data;  // expected 8-bit text, or null
  };
  // The two 8-byte rows mark the limit for queries: 8/2 - 1 = 3 characters, so "abc" fits and
  // "abcd", which needs 10 bytes, gives ERROR_MORE_DATA. Enumeration differs: a 3-byte buffer is
  // enough for "abc", and its size leaves out the NUL.
  constexpr Case kCases[] = {
      {"query text: length + 1", Op::Query, "text", 64, 0, ce::REG_SZ, 4, "abc"},
      {"query text: n bytes take n/2 - 1 characters", Op::Query, "text", 8, 0, ce::REG_SZ, 4,
       "abc"},
      {"query text: one character more", Op::Query, "long", 8, ce::ERROR_MORE_DATA, ce::REG_SZ, 10,
       nullptr},
      {"query without buffer reports the stored size", Op::Query, "text", 0, 0, ce::REG_SZ, 8,
       nullptr},
      {"query code-page text", Op::Query, "accent", 64, 0, ce::REG_SZ, 5, "caf\xE9"},
      {"query text stored without its NUL", Op::Query, "unterminated", 64, 0, ce::REG_SZ, 3, "xy"},
      {"query a number unchanged", Op::Query, "number", 4, 0, ce::REG_DWORD, 4, nullptr},
      {"query a missing value", Op::Query, "none", 64, ce::ERROR_FILE_NOT_FOUND, 0, 64, nullptr},
      {"enumerate text: length without NUL", Op::Enum, "text", 64, 0, ce::REG_SZ, 3, "abc"},
      {"enumerate text into exactly its length", Op::Enum, "text", 3, 0, ce::REG_SZ, 3, nullptr},
      {"enumerate code-page text", Op::Enum, "accent", 64, 0, ce::REG_SZ, 4, "caf\xE9"},
      {"enumerate a number", Op::Enum, "number", 64, 0, ce::REG_DWORD, 4, nullptr},
  };
  for (const Case& c : kCases) {
    ce::BYTE data[64];
    std::memset(data, 0x7F, sizeof data);
    // Without a data buffer the size still starts at 64, so the expected 8 can come only from the
    // call.
    ce::DWORD size = c.buffer ? c.buffer : 64;
    ce::DWORD type = 0;
    ce::LONG status;
    if (c.op == Op::Query) {
      status = AnsiRegQueryValueEx(key, c.value, nullptr, &type, c.buffer ? data : nullptr, &size);
    } else {
      status = ce::ERROR_NO_MORE_ITEMS;
      // Enumeration goes by index, so the loop walks the values until the name matches or the
      // items run out. Status, type and size then stay as the matching call left them.
      for (ce::DWORD index = 0;; ++index) {
        char name[32];
        ce::DWORD nameLength = sizeof name;
        // The call overwrites both lengths with results, so each pass must set them back to the
        // capacities.
        size = c.buffer;
        status = AnsiRegEnumValue(key, index, name, &nameLength, nullptr, &type, data, &size);
        if (status == ce::ERROR_NO_MORE_ITEMS) break;
        if (std::strcmp(name, c.value) == 0) {
          EXPECT_EQ(nameLength, std::strlen(c.value)) << c.name;
          break;
        }
      }
    }
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(type, c.type) << c.name;
    }
    EXPECT_EQ(size, c.size) << c.name;
    if (c.data) {
      // Compares just the expected characters, because enumerated text may fill its buffer with no
      // room for a NUL.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), std::strlen(c.data)), c.data) << c.name;
    }
    if (c.type == ce::REG_DWORD && c.status == 0) {
      EXPECT_EQ(data[0], 7) << c.name;
    }
  }
}

// For REG_SZ the stored size comes from the text, (length + 1) * 2: "abc" gives 8 although the
// caller says 1, and the empty text gives 2 although the caller says 99. Binary data keeps the
// caller's 3 bytes.
TEST_F(NarrowTest, SetStoresTextAsUtf16WithItsOwnSize) {
  struct Case {
    const char* name;
    ce::DWORD type;
    const char* data;
    ce::DWORD size;    // the caller's size argument
    ce::DWORD stored;  // bytes the registry holds
  };
  constexpr Case kCases[] = {
      {"text with a wrong size", ce::REG_SZ, "abc", 1, 8},
      {"empty text", ce::REG_SZ, "", 99, 2},
      {"code-page text", ce::REG_SZ, "caf\xE9", 5, 10},
      {"binary keeps the caller's size", ce::REG_BINARY, "abc", 3, 3},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(AnsiRegSetValueEx(key, "value", 0, c.type, reinterpret_cast<const ce::BYTE*>(c.data),
                                c.size),
              ce::ERROR_SUCCESS)
        << c.name;
    ce::DWORD size = 0;
    // A null data pointer asks for the stored byte count alone. Using the wide call shows what the
    // registry holds before any conversion back to 8-bit text.
    ASSERT_EQ(ce::RegQueryValueExW(key, u"value", nullptr, nullptr, nullptr, &size),
              ce::ERROR_SUCCESS);
    EXPECT_EQ(size, c.stored) << c.name;
    char back[32] = {};
    ce::DWORD backSize = sizeof back;
    ASSERT_EQ(AnsiRegQueryValueEx(key, "value", nullptr, nullptr, reinterpret_cast<ce::BYTE*>(back),
                                  &backSize),
              ce::ERROR_SUCCESS);
    EXPECT_EQ(std::string(back, std::strlen(c.data)), c.data) << c.name;
  }
}

TEST_F(NarrowTest, KeysAndClassesComeBackNarrow) {
  ce::HKEY sub = nullptr;
  ce::DWORD disposition = 0;
  ASSERT_EQ(AnsiRegCreateKeyEx(key, "Sub\xE9", 0, nullptr, 0, 0, nullptr, &sub, &disposition),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(disposition, ce::REG_CREATED_NEW_KEY);
  ce::RegCloseKey(sub);
  // Creating the same key again opens the existing one, and a null disposition is accepted. The
  // count of one subkey further down confirms that no second key was made.
  ASSERT_EQ(AnsiRegCreateKeyEx(key, "Sub\xE9", 0, nullptr, 0, 0, nullptr, &sub, nullptr),
            ce::ERROR_SUCCESS);
  ce::RegCloseKey(sub);
  char name[16];
  // Goes in as the capacity, 16, and comes back as the name's length without the NUL, 4.
  ce::DWORD length = sizeof name;
  ASSERT_EQ(AnsiRegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ce::ERROR_SUCCESS);
  EXPECT_STREQ(name, "Sub\xE9");
  EXPECT_EQ(length, 4u);
  ce::DWORD subKeys = 0;
  // Starts as "x" so that the empty class expected below must have been written by the call. SetUp
  // created the key with no class.
  char className[8] = "x";
  ce::DWORD classLength = sizeof className;
  ASSERT_EQ(AnsiRegQueryInfoKey(key, className, &classLength, nullptr, &subKeys, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_STREQ(className, "");
  ce::HKEY opened = nullptr;
  // Key names match without regard to ASCII case, so "SUB" finds "Sub"; the accented byte is the
  // same in both.
  EXPECT_EQ(AnsiRegOpenKeyEx(key, "SUB\xE9", 0, 0, &opened), ce::ERROR_SUCCESS);
  ce::RegCloseKey(opened);
  EXPECT_EQ(AnsiRegDeleteKey(key, "Sub\xE9"), ce::ERROR_SUCCESS);
}

// Each row arms one failure, which the wrapper's first conversion uses up, and checks the failure
// value of that wrapper. These values differ: an error code, FALSE, a null handle or
// INVALID_HANDLE_VALUE.
TEST_F(NarrowTest, TextThatCannotBeConvertedMakesNoCall) {
  setWide(u"text", ce::REG_SZ, u"abc", 8);
  struct Case {
    const char* name;
    bool (*call)(ce::HKEY key);  // true when the wrapper gave its failure value
  };
  constexpr Case kCases[] = {
      {"query",
       [](ce::HKEY k) {
         ce::DWORD size = 0;
         return AnsiRegQueryValueEx(k, "text", nullptr, nullptr, nullptr, &size) ==
                ce::ERROR_OUTOFMEMORY;
       }},
      {"set",
       [](ce::HKEY k) {
         return AnsiRegSetValueEx(k, "text", 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>("x"),
                                  2) == ce::ERROR_OUTOFMEMORY;
       }},
      {"open",
       [](ce::HKEY k) {
         ce::HKEY out = nullptr;
         return AnsiRegOpenKeyEx(k, "x", 0, 0, &out) == ce::ERROR_OUTOFMEMORY;
       }},
      {"create",
       [](ce::HKEY k) {
         ce::HKEY out = nullptr;
         return AnsiRegCreateKeyEx(k, "x", 0, nullptr, 0, 0, nullptr, &out, nullptr) ==
                ce::ERROR_OUTOFMEMORY;
       }},
      {"delete key", [](ce::HKEY k) { return AnsiRegDeleteKey(k, "x") == ce::ERROR_OUTOFMEMORY; }},
      {"delete value",
       [](ce::HKEY k) { return AnsiRegDeleteValue(k, "text") == ce::ERROR_OUTOFMEMORY; }},
      {"create file",
       [](ce::HKEY) {
         // Null, not INVALID_HANDLE_VALUE, shows that the wrapper stopped before trying the open.
         // A caller has to test for both.
         return AnsiCreateFile("\\f", ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING, 0,
                               nullptr) == nullptr;
       }},
      {"find",
       [](ce::HKEY) {
         AnsiFindData data;
         return AnsiFindFirstFile("\\*", &data) == ce::INVALID_HANDLE_VALUE;
       }},
      {"delete file", [](ce::HKEY) { return AnsiDeleteFile("\\f") == ce::FALSE; }},
      {"load library", [](ce::HKEY) { return AnsiLoadLibrary("coredll.dll") == nullptr; }},
      {"create process",
       [](ce::HKEY) {
         return AnsiCreateProcess("\\x.exe", "x", nullptr, nullptr, 0, 0, nullptr, nullptr,
                                  nullptr) == ce::FALSE;
       }},
  };
  for (const Case& c : kCases) {
    korvel::narrow::failConversionsForTest(1);
    EXPECT_TRUE(c.call(key)) << c.name;
    // Disarms a failure the row did not use, so that it cannot spill into the next row.
    korvel::narrow::failConversionsForTest(0);
  }
  // Nothing was written or removed.
  ce::DWORD size = 0;
  // The set and delete-value rows both aimed at this value, so finding it with its original 8
  // bytes shows that neither reached the registry.
  EXPECT_EQ(ce::RegQueryValueExW(key, u"text", nullptr, nullptr, nullptr, &size),
            ce::ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);

  // An event whose name cannot be converted is made without a name.
  korvel::narrow::failConversionsForTest(1);
  ce::HANDLE event = AnsiCreateEvent(nullptr, ce::TRUE, ce::FALSE, "NarrowEvent");
  ASSERT_NE(event, nullptr);
  // Opening by name finds nothing although the event exists, which shows that it was made unnamed.
  EXPECT_EQ(ce::OpenEventW(ce::EVENT_ALL_ACCESS, ce::FALSE, u"NarrowEvent"), nullptr);
  ce::CloseHandle(event);
}

TEST_F(NarrowTest, SecondTextOfACallTakesAHeapBlock) {
  char16_t* first = ToWideTemp("first");
  EXPECT_TRUE(korvel::narrow::sharedBufferBusyForTest());
  char16_t* second = ToWideTemp("second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::u16string(first), u"first");
  EXPECT_EQ(std::u16string(second), u"second");
  // Released in the reverse order on purpose: giving back the heap block must not mark the shared
  // buffer free while the first text still uses it.
  ReleaseWideTemp(second);
  EXPECT_TRUE(korvel::narrow::sharedBufferBusyForTest());
  ReleaseWideTemp(first);
  EXPECT_FALSE(korvel::narrow::sharedBufferBusyForTest());
  // 512 characters do not fit the shared buffer.
  std::string longText(512, 'x');
  char16_t* wide = ToWideTemp(longText.c_str());
  EXPECT_FALSE(korvel::narrow::sharedBufferBusyForTest());
  ReleaseWideTemp(wide);
  EXPECT_EQ(ToWideTemp(nullptr), nullptr);
  // A call with two texts hands both back.
  ce::HANDLE file =
      AnsiCreateFile("\\a.txt", ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
  AnsiCloseHandle(file);
  // Two texts are converted in one call, so one takes the shared buffer and the other a heap
  // block; the next check confirms that the shared one came back.
  EXPECT_TRUE(AnsiMoveFile("\\a.txt", "\\b.txt"));
  EXPECT_FALSE(korvel::narrow::sharedBufferBusyForTest());
  EXPECT_TRUE(AnsiDeleteFile("\\b.txt"));
}

// The short name stays empty for names of up to 12 characters. From 13 on it is the first 12
// characters, so "abcdefghijklm" gives "abcdefghijkl", which fits the 14-byte field with its NUL.
TEST_F(NarrowTest, FindRecordsShortNames) {
  struct Case {
    const char* file;
    const char* shortName;
  };
  constexpr Case kCases[] = {
      {"readme.txt", ""},
      {"abcdefghijkl", ""},
      {"abcdefghijklm", "abcdefghijkl"},
      {"abcdefghijklmnopqrst", "abcdefghijkl"},
  };
  for (const Case& c : kCases) {
    std::string path = std::string("\\") + c.file;
    ce::HANDLE file =
        AnsiCreateFile(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE) << c.file;
    ce::DWORD written = 0;
    ce::WriteFile(file, "12345", 5, &written, nullptr);
    AnsiCloseHandle(file);
    AnsiFindData data;
    // The pattern shows which fields the call writes: an empty short name must be a written NUL,
    // while the reserved word must still read 0x55555555.
    std::memset(&data, 0x55, sizeof data);
    ce::HANDLE search = AnsiFindFirstFile(path.c_str(), &data);
    ASSERT_NE(search, ce::INVALID_HANDLE_VALUE) << c.file;
    EXPECT_STREQ(data.cFileName, c.file);
    EXPECT_STREQ(data.cAlternateFileName, c.shortName) << c.file;
    EXPECT_EQ(data.nFileSizeLow, 5u) << c.file;
    EXPECT_EQ(data.dwReserved0, 0x55555555u) << c.file << ": reserved words are not written";
    // The pattern is a full path without wildcards, so there is no second match.
    EXPECT_FALSE(AnsiFindNextFile(search, &data));
    ce::FindClose(search);
    EXPECT_TRUE(AnsiDeleteFile(path.c_str()));
  }
}

// The low bits of a mode choose the access and the 0x70 bits the sharing. For example, 0x22 is
// OF_READWRITE with OF_SHARE_DENY_WRITE: this handle reads and writes, others may read but not
// write. Compatible mode, 0x00, shares both.
TEST_F(NarrowTest, OpenFileModes) {
  struct Case {
    const char* name;
    ce::UINT mode;
    bool canRead;
    bool canWrite;
    bool othersRead;
    bool othersWrite;
  };
  constexpr Case kCases[] = {
      {"read, compatible", 0x00, true, false, true, true},
      {"write, compatible", 0x01, false, true, true, true},
      {"read and write, deny write", 0x22, true, true, true, false},
      {"read, deny read", 0x30, true, false, false, true},
      {"read, exclusive", 0x10, true, false, false, false},
      {"read and write, deny none", 0x42, true, true, true, true},
  };
  ce::HANDLE made =
      AnsiCreateFile("\\data.bin", ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
  ce::DWORD done = 0;
  ce::WriteFile(made, "abcd", 4, &done, nullptr);
  AnsiCloseHandle(made);
  for (const Case& c : kCases) {
    ce::HANDLE file = AnsiOpenFile("\\data.bin", c.mode);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE) << c.name;
    char byte = 0;
    EXPECT_EQ(ce::ReadFile(file, &byte, 1, &done, nullptr) != ce::FALSE, c.canRead) << c.name;
    // Rewinds after the read so that the write below puts "a" over the "a" already at offset 0.
    // The file therefore stays "abcd" for the later rows.
    EXPECT_EQ(AnsiSetFilePointer(file, 0, ce::FILE_BEGIN), 0u) << c.name;
    EXPECT_EQ(ce::WriteFile(file, "a", 1, &done, nullptr) != ce::FALSE, c.canWrite) << c.name;
    for (bool write : {false, true}) {
      // The second open shares reading and writing itself, so it tolerates whatever access the
      // first handle has. A refusal must then come from the sharing mode of the first handle.
      ce::HANDLE other = ce::CreateFileW(
          u"\\data.bin", write ? ce::GENERIC_WRITE : ce::GENERIC_READ,
          ce::FILE_SHARE_READ | ce::FILE_SHARE_WRITE, nullptr, ce::OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(other != ce::INVALID_HANDLE_VALUE, write ? c.othersWrite : c.othersRead)
          << c.name << (write ? ": another writer" : ": another reader");
      if (other != ce::INVALID_HANDLE_VALUE) ce::CloseHandle(other);
    }
    // The handle must be closed before the next row, since an exclusive one would make the next
    // open fail.
    EXPECT_EQ(AnsiCloseHandle(file), 0) << c.name;
  }
  EXPECT_EQ(AnsiOpenFile("\\missing.bin", 0), ce::INVALID_HANDLE_VALUE);
  EXPECT_EQ(AnsiCloseHandle(ce::INVALID_HANDLE_VALUE), -1);
}

// The date packs (year - 1980) << 9 | month << 5 | day: 2010-03-13 gives 0x3C00 + 0x60 + 0x0D =
// 0x3C6D. The time packs hour << 11 | minute << 5 | second / 2: 9:33:38 gives 0x4800 + 0x420 +
// 0x13 = 0x4C33. Halving the seconds is why 38 and 39 give the same value.
TEST(NarrowDosTimeTest, FileTimeToDosDateAndTime) {
  struct Case {
    const char* name;
    // The third number in each row is the day of the week, which the conversion to a file time
    // ignores, so 0 will do.
    ce::SYSTEMTIME time;
    uint16_t date;
    uint16_t clock;
  };
  constexpr Case kCases[] = {
      {"the documented moment", {2010, 3, 0, 13, 9, 33, 38, 0}, 0x3C6D, 0x4C33},
      {"odd seconds round down", {2010, 3, 0, 13, 9, 33, 39, 0}, 0x3C6D, 0x4C33},
      {"the DOS epoch", {1980, 1, 0, 1, 0, 0, 0, 0}, 0x0021, 0x0000},
      {"last second of a day", {2024, 12, 0, 31, 23, 59, 59, 999}, 0x599F, 0xBF7D},
  };
  ce::testing::TempDevice device;
  for (const Case& c : kCases) {
    ce::FILETIME file{};
    ASSERT_TRUE(ce::SystemTimeToFileTime(&c.time, &file)) << c.name;
    unsigned char date[2] = {};
    unsigned char clock[2] = {};
    ASSERT_EQ(FileTimeToDosTime(&file, date, clock), 1) << c.name;
    // Puts the value together from its bytes, low byte first, so the check does not depend on the
    // byte order of the machine: 0x3C6D is stored as 6D 3C.
    EXPECT_EQ(date[0] | (date[1] << 8), c.date) << c.name;
    EXPECT_EQ(clock[0] | (clock[1] << 8), c.clock) << c.name;
  }
}

TEST(NarrowSmallRoutinesTest, LowerCaseAndZeroFill) {
  EXPECT_EQ(AnsiCharLower('A'), uintptr_t{'a'});
  EXPECT_EQ(AnsiCharLower('z'), uintptr_t{'z'});
  EXPECT_EQ(AnsiCharLower(0xC9), uintptr_t{0xC9});  // only ASCII letters
  char text[] = "MiXeD \xC9";
  // The text has seven characters, so the returned address is that of the NUL at index 7. It must
  // be a writable array because the change is made in place.
  EXPECT_EQ(AnsiCharLower(reinterpret_cast<uintptr_t>(text)),
            reinterpret_cast<uintptr_t>(text + 7));
  EXPECT_STREQ(text, "mixed \xC9");
  char block[4] = {1, 2, 3, 4};
  ZeroFill(block, 3);
  EXPECT_EQ(block[2], 0);
  EXPECT_EQ(block[3], 4);
}

// The size field limits the copy and afterwards holds the number of bytes copied. The narrow block
// is 5 * 4 + 128 = 148 bytes and keeps 148; a claimed 300 comes back as 276, the size of the wide
// record (5 * 4 + 128 * 2).
TEST_F(NarrowTest, VersionCopiesAsManyBytesAsTheBlockSays) {
  AnsiVersionInfo info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(AnsiGetVersionEx(&info));
  EXPECT_EQ(info.dwOSVersionInfoSize, sizeof info);
  EXPECT_EQ(info.dwMajorVersion, ce::device::profile().version.major);
  EXPECT_EQ(info.dwPlatformId, 3u);
  unsigned char big[300];
  std::memset(big, 0x7F, sizeof big);
  ce::DWORD size = sizeof big;
  std::memcpy(big, &size, sizeof size);
  ASSERT_TRUE(AnsiGetVersionEx(reinterpret_cast<AnsiVersionInfo*>(big)));
  std::memcpy(&size, big, sizeof size);
  EXPECT_EQ(size, 276u);
  // Index 276 is the first byte past the copy, so it must keep its fill value although the block
  // claimed 300 bytes.
  EXPECT_EQ(big[276], 0x7F);
}

}  // namespace
