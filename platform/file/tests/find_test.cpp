// Searches: wildcards as the device matches them, listed entries with their
// attributes, times and sizes, and what a search never follows.
#include "helpers.h"

#include <ce/host/device.h>

#include <filesystem>
#include <unistd.h>
#include <vector>

namespace ce::filetest {
namespace {

namespace stdfs = std::filesystem;

// Calls the matcher directly, without files or a search, so a failure here points at the matching
// rules. A pattern must cover the whole name: "abc" doesn't match "abcd".
TEST(WildcardTest, MatchesAsTheDevice) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool matches;
  };
  // A star must be able to take more than the shortest run: in "*.gz" against "file.tar.gz" it has
  // to pass the first dot and take "file.tar". The emoji row holds a character of two UTF-16
  // units, so "?" must consume the pair, not one unit.
  constexpr Case kCases[] = {
      {u"*", u"abc", true},
      {u"*", u"", true},
      {u"*.*", u"abc", true},  // a name without a dot too
      {u"*.*", u"a.b.c", true},
      {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},
      {u"a?c", u"abbc", false},
      {u"?", u"", false},
      {u"ABC", u"abc", true},
      {u"abc", u"abcd", false},
      {u"*.qdaapp", u"Mail.QDAAPP", true},
      {u"*.qdaapp", u"mail.qdaapp1", false},
      {u"Mail.qdaapp*", u"mail.QDAAPP12", true},
      {u"*.txt", u"a.txt.bak", false},
      {u"*.gz", u"file.tar.gz", true},
      {u"file.*.gz", u"FILE.TAR.GZ", true},
      {u"a*b*c", u"aXXbYYc", true},
      {u"a*b*c", u"aXXbYY", false},
      {u"*a*", u"bbb", false},
      {u"\u00e9t\u00e9*", u"\u00c9T\u00c9.txt", true},  // case folds beyond ASCII too
      {u"?.txt", u"\U0001F600.txt", true},              // "?" is one character
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.matches)
        << wideToUtf8(c.pattern) << " against " << wideToUtf8(c.name);
  }
}

// Collects the names a search yields, in its own order. When `error` is given it receives the
// reason the listing stopped: the code of FindFirstFileW if nothing was opened, otherwise that of
// the FindNextFileW call that ended the loop. An empty result alone doesn't tell these apart.
std::vector<std::string> names(const char16_t* pattern, DWORD* error = nullptr) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern, &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return out;
  }
  // FindFirstFileW has already filled `data` with the first entry, so it is stored before the next
  // one is asked for.
  do out.push_back(wideToUtf8(data.cFileName));
  while (FindNextFileW(h, &data));
  // Taken before FindClose, which could replace the last error.
  if (error) *error = GetLastError();
  EXPECT_TRUE(FindClose(h));
  return out;
}

// Gives each test the same small tree. The names mix upper and lower case, and README has no dot,
// so case rules and "*.*" can both be checked on real entries; each file holds 5 bytes.
class FindTest : public FileTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(u"\\Menu", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Menu\\Sub", nullptr));
    for (const char* name : {"\\Menu\\Alpha.txt", "\\Menu\\beta.TXT", "\\Menu\\gamma.dat",
                             "\\Menu\\Mail.qdaapp", "\\Menu\\README"})
      ASSERT_TRUE(writeDeviceFile(name, "12345"));
  }
};

// The expected order ignores case: "beta.TXT" and "gamma.dat" come before "Mail.qdaapp", where a
// plain comparison of character codes would put the capital M first. Names come back as they are
// stored, whatever spelling the pattern uses.
TEST_F(FindTest, ListsMatchingEntriesInNameOrder) {
  using List = std::vector<std::string>;
  struct Case {
    const char16_t* pattern;
    List expected;
  };
  const Case kCases[] = {
      {u"\\Menu\\*",
       {".", "..", "Alpha.txt", "beta.TXT", "gamma.dat", "Mail.qdaapp", "README", "Sub"}},
      {u"\\menu\\*.*",
       {".", "..", "Alpha.txt", "beta.TXT", "gamma.dat", "Mail.qdaapp", "README", "Sub"}},
      {u"\\MENU\\*.txt", {"Alpha.txt", "beta.TXT"}},
      {u"\\Menu\\B?TA.*", {"beta.TXT"}},
      {u"\\Menu\\*.QDAAPP*", {"Mail.qdaapp"}},
      {u"\\Menu\\readme", {"README"}},
      {u"\\Menu\\s*", {"Sub"}},
      {u"\\*", {"Menu"}},  // no "." and ".." in the root
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(wideToUtf8(c.pattern));
    DWORD end = 0;
    EXPECT_EQ(names(c.pattern, &end), c.expected);
    // Shows that the list ended because the entries ran out, and not through some other failure
    // halfway.
    EXPECT_EQ(end, ERROR_NO_MORE_FILES);
  }
}

TEST_F(FindTest, RelativePatternUsesCurrentFolder) {
  device::setCurrentDirectory(u"\\menu");
  EXPECT_EQ(names(u"*.dat"), std::vector<std::string>{"gamma.dat"});
  // Sub is empty, so only the two dot entries remain. The folder part is found without regard to
  // case, relative to the current folder.
  EXPECT_EQ(names(u"sub\\*.*"), (std::vector<std::string>{".", ".."}));
  device::setCurrentDirectory(u"\\");
}

// The codes separate a folder that was searched without a match (ERROR_FILE_NOT_FOUND) from one
// that can't be entered (ERROR_PATH_NOT_FOUND). Wildcards are accepted only in the last part of a
// path, so "\M*\*" is a bad name even though \Menu would fit.
TEST_F(FindTest, FailuresAreClear) {
  struct Case {
    const char* name;
    const char16_t* pattern;
    DWORD error;
  };
  constexpr Case kCases[] = {
      {"nothing matches", u"\\Menu\\*.exe", ERROR_FILE_NOT_FOUND},
      {"missing folder", u"\\None\\*", ERROR_PATH_NOT_FOUND},
      {"file as folder", u"\\Menu\\README\\*", ERROR_PATH_NOT_FOUND},
      {"empty name", u"\\Menu\\", ERROR_FILE_NOT_FOUND},
      {"wildcard in a folder", u"\\M*\\*", ERROR_INVALID_NAME},
      {"bad character", u"\\Menu\\a|b", ERROR_INVALID_NAME},
      {"null", nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(c.pattern, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(u"\\Menu\\*", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An open file handle is valid but isn't a search, so both search calls must refuse it.
  // FindClose must not close it either; CloseHandle does that at the end.
  HANDLE file = CreateFileW(u"\\Menu\\README", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FindNextFileW(file, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindClose(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(file);
}

TEST_F(FindTest, EntriesCarryAttributesTimesAndSizes) {
  ASSERT_TRUE(
      SetFileAttributesW(u"\\Menu\\gamma.dat", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  // A file past 4 GiB, sparse on the host, shows both halves of its size.
  ASSERT_EQ(::truncate((fs() / "Menu" / "README").c_str(), (int64_t{1} << 32) + 7), 0);

  // Returns the first entry for a pattern. The structure starts zeroed, so a failed search gives
  // zeros to the checks that follow instead of stray memory.
  auto find = [](const char16_t* pattern) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(pattern, &data);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    return data;
  };
  WIN32_FIND_DATAW alpha = find(u"\\Menu\\alpha.txt");
  EXPECT_EQ(alpha.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(alpha.nFileSizeLow, 5u);
  EXPECT_EQ(alpha.nFileSizeHigh, 0u);
  // An open with access 0 is enough to query times. They serve as the reference: the search and
  // the handle must report the same values for one file.
  HANDLE h = CreateFileW(u"\\Menu\\alpha.txt", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  auto same = [](FILETIME a, FILETIME b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
  };
  EXPECT_TRUE(same(alpha.ftLastWriteTime, written));
  EXPECT_TRUE(same(alpha.ftCreationTime, created));
  // Compares only the high half, whose steps are about 429 seconds each. A time left at zero, or a
  // count from 1970 not shifted to 1601, would fall far below this bound.
  EXPECT_GT(alpha.ftLastWriteTime.dwHighDateTime, 0x01D00000u);  // after 2014

  // A hidden file is still found, and FILE_ATTRIBUTE_NORMAL isn't mixed in with other attributes.
  EXPECT_EQ(find(u"\\Menu\\gamma.dat").dwFileAttributes,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  WIN32_FIND_DATAW readme = find(u"\\Menu\\README");
  // The size 2^32 + 7 splits into a high half of 1 and a low half of 7.
  EXPECT_EQ(readme.nFileSizeHigh, 1u);
  EXPECT_EQ(readme.nFileSizeLow, 7u);
  WIN32_FIND_DATAW sub = find(u"\\Menu\\Sub");
  EXPECT_EQ(sub.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(sub.nFileSizeLow, 0u);
  EXPECT_EQ(find(u"\\Menu\\*").dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);  // "."
}

TEST_F(FindTest, LinkedFoldersAreNeitherListedNorFollowed) {
  stdfs::path outside = device_.folder() / "outside";
  // The link's target is a real folder with a real file in it, so the failures below come from the
  // link itself and not from a dangling target.
  writeHostFile(outside / "secret.txt", "secret");
  stdfs::create_directory_symlink(outside, fs() / "Menu" / "Linked");
  auto listed = names(u"\\Menu\\*");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Linked"), 0);
  DWORD error = 0;
  // A search through the link reports the same error as a folder that doesn't exist, and opening a
  // file through it fails as well.
  EXPECT_TRUE(names(u"\\Menu\\Linked\\*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(readDeviceFile("\\Menu\\Linked\\secret.txt"), "<missing>");
}

TEST_F(FindTest, SearchIsASnapshotThatSurvivesChanges) {
  WIN32_FIND_DATAW data;
  // The pattern fits Alpha.txt and beta.TXT, and this call already delivers the first. The next
  // call must still give beta.TXT after both are deleted, so the matches have to be gathered when
  // the search starts and not looked up one by one.
  HANDLE h = FindFirstFileW(u"\\Menu\\*.txt", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Deleting the entries the search lists (as the system's clean-up does).
  EXPECT_TRUE(DeleteFileW(u"\\Menu\\Alpha.txt"));
  EXPECT_TRUE(DeleteFileW(u"\\Menu\\beta.TXT"));
  ASSERT_TRUE(FindNextFileW(h, &data));
  EXPECT_EQ(wideToUtf8(data.cFileName), "beta.TXT");
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
}

}  // namespace
}  // namespace ce::filetest
