// C-runtime streams on device paths.
#include "helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ce::filetest {
namespace {

// Opens C streams by device path and drives them with the ordinary stdio functions, to check
// modes, refusals, file permissions and path encoding. A refused open gives a null stream and a
// reason in errno, not in the platform's last error. Results are confirmed by closing the stream
// and reading the file again, so what counts is what reached the file. Tables reuse one path or
// setup for their rows, and a refused open must leave the file's content alone.
TEST_F(FileTest, StreamModes) {
  struct Case {
    const char* name;
    const char16_t* mode;
    const char* before;  // null: no file
    const char* write;   // written after the open, when not null
    const char* after;   // the file afterwards; null: the open fails
    int error;           // errno of a failed open
  };
  // Writing "N" over "old" with r+ gives "Nld", since the file is neither truncated nor extended;
  // w would leave just the new text and a would add it after "old".
  constexpr Case kCases[] = {
      {"r reads", u"r", "old", nullptr, "old", 0},
      {"r of a missing file", u"r", nullptr, nullptr, nullptr, ENOENT},
      {"rb reads", u"rb", "old", nullptr, "old", 0},
      {"r refuses writes", u"r", "old", "new", "old", 0},
      {"r+ overwrites in place", u"r+", "old", "N", "Nld", 0},
      {"r+b overwrites in place", u"r+b", "old", "N", "Nld", 0},
      {"w truncates", u"w", "old", "new", "new", 0},
      {"wb creates", u"wb", nullptr, "new", "new", 0},
      {"w+t creates", u"w+t", nullptr, "x", "x", 0},
      {"a appends", u"a", "old", "new", "oldnew", 0},
      {"a+ appends", u"a+", "old", "new", "oldnew", 0},
      {"a+ creates", u"a+", nullptr, "line\n", "line\n", 0},
      {"empty mode", u"", "old", nullptr, nullptr, EINVAL},
      {"unknown letter", u"x", "old", nullptr, nullptr, EINVAL},
      {"two letters", u"rw", "old", nullptr, nullptr, EINVAL},
      {"doubled plus", u"r++", "old", nullptr, nullptr, EINVAL},
      {"binary and text", u"rbt", "old", nullptr, nullptr, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the file. The result is ignored because there may be nothing to
    // delete.
    DeleteFileW(u"\\log.txt");
    if (c.before) {
      ASSERT_TRUE(writeDeviceFile("\\log.txt", c.before));
    }
    // A successful call need not clear errno, so a value left by an earlier row could pass for
    // this one's.
    errno = 0;
    // The upper-case name must reach the log.txt made above, not create a second file beside it.
    std::FILE* f = _wfopen(u"\\LOG.TXT", c.mode);
    if (!c.after) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, c.error);
      // A refused open must neither create the file nor truncate it; "<missing>" is what
      // readDeviceFile gives for an absent file.
      EXPECT_EQ(readDeviceFile("\\log.txt"), c.before ? c.before : "<missing>");
      if (f) std::fclose(f);
      continue;
    }
    ASSERT_NE(f, nullptr);
    if (c.write) {
      // The result is not checked because the read-only row expects this write to fail; the
      // content read back decides.
      std::fputs(c.write, f);
      std::fflush(f);
    }
    std::fclose(f);
    EXPECT_EQ(readDeviceFile("\\log.txt"), c.after);
  }
}

TEST_F(FileTest, StreamAppendReadsFromAnywhere) {
  ASSERT_TRUE(writeDeviceFile("\\log.txt", "one\n"));
  std::FILE* f = _wfopen(u"\\log.txt", u"a+");
  ASSERT_NE(f, nullptr);
  std::fputs("two\n", f);
  // Besides going back to the first line, this is the repositioning that stdio requires between
  // writing and reading on one stream.
  std::rewind(f);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  std::fputs("three\n", f);  // still at the end
  std::fclose(f);
  EXPECT_EQ(readDeviceFile("\\log.txt"), "one\ntwo\nthree\n");
}

TEST_F(FileTest, StreamRefusals) {
  ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\ro.txt", "keep", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* name;
    const char16_t* path;
    const char16_t* mode;
    int error;
  };
  // The mode letters in the first five rows are valid, so it is the path or its attributes that
  // must cause the refusal. A missing folder gives ENOENT even for w, because opening a file does
  // not create folders.
  constexpr Case kCases[] = {
      {"a folder for reading", u"\\dir", u"r", EACCES},
      {"a folder for writing", u"\\DIR", u"w", EACCES},
      {"read-only for writing", u"\\ro.txt", u"w", EACCES},
      {"read-only for update", u"\\ro.txt", u"r+", EACCES},
      {"missing folder", u"\\none\\x.txt", u"w", ENOENT},
      {"bad name", u"\\a?b", u"w", EINVAL},
      {"null path", nullptr, u"r", EINVAL},
      {"null mode", u"\\ro.txt", nullptr, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(_wfopen(c.path, c.mode), nullptr);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(readDeviceFile("\\ro.txt"), "keep");
  // The read-only attribute blocks writing and update modes, not a plain read.
  std::FILE* f = _wfopen(u"\\RO.TXT", u"rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A new file keeps the case it was first given.
  f = _wfopen(u"\\New.Log", u"w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(std::filesystem::exists(fs() / "New.Log"));
}

// Logs and settings written through streams are the device user's alone; a
// file that already exists keeps its mode.
TEST_F(FileTest, StreamCreatesPrivateFiles) {
  for (const char16_t* mode : {u"w", u"a", u"a+", u"w+b"}) {
    // Each mode has to create the file anew, or the permissions checked would be those left by the
    // previous mode.
    DeleteFileW(u"\\new.log");
    std::FILE* f = _wfopen(u"\\new.log", mode);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat info {};
    ASSERT_EQ(::stat((fs() / "new.log").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << std::string(mode, mode + 3);
  }
  // 0640 differs from the 0600 given to new files, so an open that reset the mode would be
  // noticed.
  ASSERT_EQ(::chmod((fs() / "new.log").c_str(), 0640), 0);
  std::FILE* f = _wfopen(u"\\new.log", u"a");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat info {};
  ASSERT_EQ(::stat((fs() / "new.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileTest, StreamReadFailureFault) {
  ASSERT_TRUE(writeDeviceFile("\\settings.ini", "[Logging]\n"));
  ASSERT_TRUE(faults::setReadFailure(u"\\settings.ini", ERROR_READ_FAULT));
  std::FILE* f = _wfopen(u"\\settings.ini", u"r");
  // The fault does not affect the open; it strikes when data is read.
  ASSERT_NE(f, nullptr);
  char buffer[16];
  // Zero bytes alone could also mean an empty file, so ferror is needed to tell a failed read from
  // the end of the data.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 0u);
  EXPECT_TRUE(std::ferror(f));
  std::fclose(f);
}

// The narrow entry takes the path in the device's ANSI code page (1252 here).
TEST_F(FileTest, NarrowStreamPathsUseTheAnsiCodePage) {
  // The folder is created with a small e-acute and opened below with the capital one, so matching
  // without case must work beyond ASCII.
  ASSERT_TRUE(CreateDirectoryW(u"\\Caf\u00e9", nullptr));
  std::FILE* f = ce::fopen("\\CAF\xC9\\menu.txt", "w");  // 0xC9 is E-acute in 1252
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
  // On the host the folder's name is UTF-8, where the small e-acute is the two bytes C3 A9, and it
  // keeps the spelling it was created with.
  EXPECT_EQ(readHostFile(fs() / "Caf\xC3\xA9" / "menu.txt"), "x");
  errno = 0;
  EXPECT_EQ(ce::fopen(nullptr, "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace ce::filetest
