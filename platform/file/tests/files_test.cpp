// File handles: dispositions, case, positions, access, share modes, bad input
// and the read-failure fault.
#include "helpers.h"

#include <ce/host/device.h>

#include <filesystem>

namespace ce::filetest {
namespace {

namespace stdfs = std::filesystem;

// Every row starts from a known state: the file is deleted, then rewritten as "old" when the row
// wants it to exist. One open with the row's disposition follows, and the handle, the last error
// and the remaining content are checked separately, since they don't move together. CREATE_ALWAYS
// on an existing file, for instance, opens, still reports ERROR_ALREADY_EXISTS, and leaves the
// file empty.
TEST_F(FileTest, CreateDispositions) {
  struct Case {
    const char* name;
    bool exists;
    DWORD disposition;
    bool opens;
    DWORD lastError;
    // "<missing>" is what readDeviceFile returns when it can't open the file, so an absent file
    // stays distinct from an empty one ("").
    const char* contentAfter;  // after the open (and close)
  };
  // Valid dispositions run from 1 (CREATE_NEW) to 5 (TRUNCATE_EXISTING), so 0 and 6 probe both
  // edges. Those rows start with an existing file to show that a refused call leaves "old" in
  // place.
  constexpr Case kCases[] = {
      {"create new, missing", false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"create new, existing", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {"create always, missing", false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"create always, existing", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"open existing, existing", true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {"open always, missing", false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"open always, existing", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND,
       "<missing>"},
      {"truncate existing, existing", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {"disposition 0", true, 0, false, ERROR_INVALID_PARAMETER, "old"},
      {"disposition 6", true, 6, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is ignored because the file may not be there; on the first row even its folder is
    // missing. The folder then stays for later rows, which is why ERROR_ALREADY_EXISTS is accepted
    // below.
    DeleteFileW(u"\\temp\\d.txt");
    ASSERT_TRUE(CreateDirectoryW(u"\\temp", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    if (c.exists) {
      ASSERT_TRUE(writeDeviceFile("\\temp\\d.txt", "old"));
    }
    // No row expects this value, so the rows with ERROR_SUCCESS prove that a successful open
    // resets the last error instead of leaving it alone.
    SetLastError(12345);
    HANDLE h = CreateFileW(u"\\temp\\d.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           c.disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    // Read straight after the open, before CloseHandle or the read-back can replace the value.
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (h != INVALID_HANDLE_VALUE) {
      // The handle shares nothing, so it must be closed before readDeviceFile opens the file
      // again; otherwise that open would be refused and the content would read as "<missing>".
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(readDeviceFile("\\temp\\d.txt"), c.contentAfter);
  }
}

TEST_F(FileTest, LookupsIgnoreCaseAndCreationKeepsIt) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Application Data", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\Application Data\\ReadMe.TXT", "first"));
  EXPECT_EQ(readDeviceFile("\\APPLICATION DATA\\readme.txt"), "first");
  // Replacing under another spelling rewrites the same file, never a second one.
  ASSERT_TRUE(writeDeviceFile("\\application data\\README.txt", "second"));
  // Reading through the host with the first spelling shows that the replacement went into the
  // original file. A second file named README.txt would leave "first" here on a host that tells
  // case apart, and would make the count below 2.
  EXPECT_EQ(readHostFile(fs() / "Application Data" / "ReadMe.TXT"), "second");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(fs() / "Application Data"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FileTest, RelativePathsResolveAgainstCurrentFolder) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Application Data", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"\\Application Data\\keystore", nullptr));
  device::setCurrentDirectory(u"\\Application Data");
  ASSERT_TRUE(writeDeviceFile("keystore\\root.pem", "pem"));
  // The current folder is moved away before the check, and the check uses a full host path, so it
  // shows where the file really landed when it was written.
  device::setCurrentDirectory(u"\\");
  EXPECT_EQ(readHostFile(fs() / "Application Data" / "keystore" / "root.pem"), "pem");
}

// One handle is followed through the whole test, so each expected position depends on the calls
// before it. The file starts with 11 bytes: a seek to 6 and a read of 5 reach the end at 11, then
// -5 from there gives 6, and -3 from the end gives 8.
TEST_F(FileTest, PositionsReadsAndSizes) {
  ASSERT_TRUE(writeDeviceFile("\\f.bin", "hello world"));
  HANDLE h =
      CreateFileW(u"\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD n = 0;

  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  ASSERT_TRUE(ReadFile(h, buffer, 5, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "world");
  // At the end a read succeeds with nothing read.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), 6u);
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 8u);

  // Before the start: refused, position kept.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);
  // The move methods are 0 to 2 (FILE_BEGIN, FILE_CURRENT, FILE_END), so 7 must be refused as a
  // parameter error, unlike the negative target above.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A 64-bit position through the high half; the file grows sparse to it.
  LONG high = 1;
  // With a high half given, the two parts form one 64-bit distance: 1 * 2^32 + 10 = 4294967306.
  // The low half is returned and the high half is written back through the pointer, so `high` is
  // both input and output.
  EXPECT_EQ(SetFilePointer(h, 10, &high, FILE_BEGIN), 10u);
  EXPECT_EQ(high, 1);
  // The size is set to the current position, so the seek has to come first. GetFileSize then
  // reports the same halves, 10 and 1.
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 10u);
  EXPECT_EQ(sizeHigh, 1u);
  // A low half of all ones is a position, not a failure.
  high = 0;
  // The result below equals INVALID_SET_FILE_POINTER, so only the last error tells success from
  // failure. Starting from 77 shows that the call itself sets ERROR_SUCCESS. With a high half of
  // 0, the low -1 means 4294967295 and not one byte backwards.
  SetLastError(77);
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // Cutting the file at 5 drops both the sparse tail and " world", which leaves the "hello" read
  // back at the end.
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 5u);
  EXPECT_EQ(sizeHigh, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(readDeviceFile("\\f.bin"), "hello");
}

TEST_F(FileTest, AccessRightsAreKept) {
  ASSERT_TRUE(writeDeviceFile("\\f.txt", "abc"));
  // Both handles share reading and writing, so they can be open together, and the refusals below
  // come from each handle's own access rights, not from a sharing conflict.
  HANDLE reader = CreateFileW(u"\\f.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  HANDLE writer = CreateFileW(u"\\f.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buffer[4];
  // A non-zero start shows that the refused write sets the count to 0 itself.
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_EQ(readDeviceFile("\\f.txt"), "abc");
}

// Sharing is checked in both directions: the second open's access must be allowed by the first
// handle's share mode, and the first handle's access by the second's. In "reader must share the
// writer's write" the writer allows reading, but the reader shares only reads while a write handle
// is open, so the open fails.
TEST_F(FileTest, ShareModesBetweenHandles) {
  struct Case {
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  // A constant named W would hide the helper W() from helpers.h inside this test.
  constexpr DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  constexpr Case kCases[] = {
      {"no sharing refuses a reader", R, 0, R, SR | SW, false},
      {"readers sharing reads", R, SR, R, SR, true},
      {"reader refuses a writer it does not share with", R, SR, Wr, SR, false},
      {"writer sharing reads takes a reader", Wr, SR, R, SR | SW, true},
      {"reader must share the writer's write", Wr, SR, R, SR, false},
      {"query-only open conflicts with nothing", 0, 0, R | Wr, 0, true},
  };
  ASSERT_TRUE(writeDeviceFile("\\s.txt", "abc"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HANDLE first =
        CreateFileW(u"\\s.txt", c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The other spelling shows that the conflict belongs to the file and not to the text of its
    // path.
    HANDLE second =
        CreateFileW(u"\\S.TXT", c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second != INVALID_HANDLE_VALUE)
      CloseHandle(second);
    else
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Closed in each round, because a first handle left open would add its share mode to the next
    // row.
    CloseHandle(first);
  }
  // Once closed, the file is free again.
  HANDLE again = CreateFileW(u"\\s.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(FileTest, BadInputGivesClearErrors) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
  // A backslash plus MAX_PATH letters is one unit more than MAX_PATH. The string must outlive the
  // table, which keeps a pointer into it.
  std::u16string tooLong = u"\\" + std::u16string(MAX_PATH, u'a');
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD error;
  };
  const Case kCases[] = {
      {"null path", nullptr, ERROR_INVALID_PARAMETER},
      {"empty path", u"", ERROR_PATH_NOT_FOUND},
      {"wildcard in name", u"\\a*.txt", ERROR_INVALID_NAME},
      {"colon in name", u"\\a:b", ERROR_INVALID_NAME},
      {"path over MAX_PATH", tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {"missing folder", u"\\nowhere\\x.txt", ERROR_PATH_NOT_FOUND},
      {"a folder", u"\\Windows", ERROR_ACCESS_DENIED},
  };
  // OPEN_ALWAYS creates a file that is merely absent, so these errors must come from the path
  // itself. The checks after the loop confirm that no missing folder was created and that the
  // existing one is still a folder.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HANDLE h =
        CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(fs() / "nowhere"));
  EXPECT_TRUE(stdfs::is_directory(fs() / "Windows"));

  // Calls on handles that are not open files.
  HANDLE search = nullptr;
  WIN32_FIND_DATAW data;
  // The search handle is open and valid but of another kind, so file calls must check the kind of
  // a handle too. The \Windows folder made above gives the search something to find.
  search = FindFirstFileW(u"\\*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD n = 0;
  for (HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), search}) {
    EXPECT_FALSE(ReadFile(bad, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  FindClose(search);

  HANDLE h =
      CreateFileW(u"\\x.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A null buffer with a non-zero count must be refused as a bad parameter, even though the handle
  // is good.
  EXPECT_FALSE(ReadFile(h, nullptr, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The buffer only lends its address here, to pass a non-null OVERLAPPED pointer, which the call
  // must refuse.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, reinterpret_cast<LPOVERLAPPED>(buffer)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(h));
  // The value was valid one line earlier; a second close must report an invalid handle.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Host permission bits don't stop a superuser, so the refusal must come from the device's
// read-only attribute for this test to pass under such an account. The helper can still write
// "keep" because its handle is the one that creates the file.
TEST_F(FileTest, ReadOnlyFileRefusesWritesEvenToTheHostSuperuser) {
  ASSERT_TRUE(writeDeviceFile("\\ro.txt", "keep", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"\\ro.txt"), FILE_ATTRIBUTE_READONLY);
  // Two of these dispositions empty the file, so the attribute must be checked before the host
  // file is touched; the final read would show "" otherwise.
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    EXPECT_EQ(CreateFileW(u"\\ro.txt", GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(readDeviceFile("\\ro.txt"), "keep");
}

TEST_F(FileTest, ReadFailureFaultHitsReadsAfterTheOpen) {
  ASSERT_TRUE(writeDeviceFile("\\cfg.ini", "data"));
  // The fault is set under another spelling than the file's, so its lookup must ignore case. It is
  // in place before the open, which must still succeed.
  ASSERT_TRUE(faults::setReadFailure(u"\\CFG.INI", ERROR_READ_FAULT));
  HANDLE h = CreateFileW(u"\\cfg.ini", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD n = 5;
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_EQ(n, 0u);
  // Code 0 lifts the fault. The same handle then reads "data" from the first byte, so the failed
  // read must not have moved the position.
  ASSERT_TRUE(faults::setReadFailure(u"\\cfg.ini", 0));
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "data");
  CloseHandle(h);
}

TEST_F(FileTest, FileTimesFollowWrites) {
  ASSERT_TRUE(writeDeviceFile("\\t.txt", "x"));
  HANDLE h = CreateFileW(u"\\t.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME created{}, accessed{}, written{};
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  // Joins the two 32-bit halves so that times compare as single numbers.
  auto value = [](FILETIME t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  auto mtime = stdfs::last_write_time(fs() / "t.txt");
  auto unixNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                    .count();
  // FILETIME counts 100 ns steps from 1601, while the host time counts nanoseconds from 1970.
  // Dividing by 100 matches the unit and the constant shifts the start: one second after 1970
  // becomes 10000000 plus the constant.
  EXPECT_EQ(value(written), static_cast<uint64_t>(unixNs / 100) + 116444736000000000ULL);
  EXPECT_LE(value(created), value(written));
}

}  // namespace
}  // namespace ce::filetest
