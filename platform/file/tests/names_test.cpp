// Delete, move, replace, copy, folders and attributes.
#include "helpers.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ce::filetest {
namespace {

namespace stdfs = std::filesystem;

// Checks the calls that act on file names by running them on a device folder and looking at the
// result from two sides. A test sets up files with writeDeviceFile, makes the call under test,
// then reads back through a device path, where case does not matter, or through fs() on the host,
// where the stored spelling counts. Refusals are mostly kept in tables whose rows share one setup,
// so a refused call must also leave that setup as it was. The faults hooks bring about conditions,
// such as a failing read, that plain calls would not give on demand.
TEST_F(FileTest, DeleteTellsMissingFromInUseFromDenied) {
  ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\ro.txt", "ro", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(writeDeviceFile("\\open.txt", "open"));
  ASSERT_TRUE(writeDeviceFile("\\hooked.exe", "running"));
  // The share mode leaves out FILE_SHARE_DELETE, which is what makes the later delete a sharing
  // violation. The handle has to stay open until the table has run.
  HANDLE open =
      CreateFileW(u"\\open.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  // No handle is open on this file, so the fault alone causes its refusal. It is set as Hooked.EXE
  // while the file is hooked.exe, so the fault must match names without case.
  ASSERT_TRUE(faults::setDeleteInUse(u"\\Hooked.EXE", true));

  struct Case {
    const char* name;
    const char16_t* path;
    DWORD error;
  };
  constexpr Case kCases[] = {
      {"missing file", u"\\none.txt", ERROR_FILE_NOT_FOUND},
      {"missing folder", u"\\none\\x.txt", ERROR_PATH_NOT_FOUND},
      {"a folder", u"\\dir", ERROR_ACCESS_DENIED},
      {"read-only file", u"\\RO.txt", ERROR_ACCESS_DENIED},
      {"open without delete sharing", u"\\open.txt", ERROR_SHARING_VIOLATION},
      {"marked in use", u"\\hooked.exe", ERROR_SHARING_VIOLATION},
      {"null", nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DeleteFileW(c.path));
    // The last error is per thread and a later platform call may replace it, so it is read
    // straight after the delete.
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Nothing was lost on the way.
  EXPECT_EQ(readDeviceFile("\\ro.txt"), "ro");
  EXPECT_EQ(readDeviceFile("\\open.txt"), "open");
  EXPECT_EQ(readDeviceFile("\\hooked.exe"), "running");
  EXPECT_TRUE(stdfs::is_directory(fs() / "dir"));

  // The open handle was the one obstacle, so the same file can be deleted as soon as it is closed,
  // here under yet another spelling.
  CloseHandle(open);
  EXPECT_TRUE(DeleteFileW(u"\\OPEN.TXT"));
  ASSERT_TRUE(faults::setDeleteInUse(u"\\hooked.exe", false));
  EXPECT_TRUE(DeleteFileW(u"\\hooked.exe"));
  EXPECT_FALSE(stdfs::exists(fs() / "open.txt"));
  EXPECT_FALSE(stdfs::exists(fs() / "hooked.exe"));
}

// A crash right after a delete: the deleting process ends with the file
// gone, once; the fault is then spent.
TEST_F(FileTest, KillAfterDeleteEndsTheDeletingProcessOnce) {
  ASSERT_TRUE(writeDeviceFile("\\marker.txt", "x"));
  ASSERT_TRUE(writeDeviceFile("\\other.txt", "y"));
  ASSERT_TRUE(faults::setKillAfterDelete(u"\\Marker.TXT", true));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Deleting a different file must not set off the fault. Both files being gone afterwards shows
    // that the child got past this call and died at the next one.
    DeleteFileW(u"\\other.txt");
    // The process should end inside this call. If it returns, the child exits with 0 and the
    // signal check in the parent fails.
    DeleteFileW(u"\\marker.txt");
    ::_exit(0);
  }
  int status = 0;
  // Waiting for the child first makes sure its deletes are over before the parent looks at the
  // folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(stdfs::exists(fs() / "marker.txt"));
  EXPECT_FALSE(stdfs::exists(fs() / "other.txt"));
  // The fault was used up in the child, and the parent must see that too. Were it still armed, the
  // next delete would kill the test process itself.
  ASSERT_TRUE(writeDeviceFile("\\marker.txt", "x"));
  EXPECT_TRUE(DeleteFileW(u"\\marker.txt"));
  EXPECT_FALSE(stdfs::exists(fs() / "marker.txt"));
}

TEST_F(FileTest, DeleteOfFileSharedForDeleteSucceeds) {
  ASSERT_TRUE(writeDeviceFile("\\shared.txt", "x"));
  // Unlike the handle in the first delete test, this one grants FILE_SHARE_DELETE, so the delete
  // must succeed while the handle is still open.
  HANDLE h = CreateFileW(u"\\shared.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(u"\\shared.txt"));
  CloseHandle(h);
}

TEST_F(FileTest, InUseFaultHoldsForOtherProcessesOfTheDevice) {
  ASSERT_TRUE(writeDeviceFile("\\hubagent.exe", "program"));
  ASSERT_TRUE(faults::setDeleteInUse(u"\\hubagent.exe", true));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, because a failed expectation recorded in a forked
    // process would not reach the parent's test result. The error is looked at only when the
    // delete failed.
    bool refused = !DeleteFileW(u"\\hubagent.exe") && GetLastError() == ERROR_SHARING_VIOLATION;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a crashed
  // child then counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readDeviceFile("\\hubagent.exe"), "program");
}

TEST_F(FileTest, MoveNeverOverwrites) {
  ASSERT_TRUE(writeDeviceFile("\\a.txt", "a"));
  ASSERT_TRUE(writeDeviceFile("\\b.txt", "b"));
  // The target differs from b.txt in case alone. A plain rename on a case-sensitive host would see
  // no clash and leave two files that are one name to the device.
  EXPECT_FALSE(MoveFileW(u"\\a.txt", u"\\B.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(readDeviceFile("\\a.txt"), "a");
  EXPECT_EQ(readDeviceFile("\\b.txt"), "b");

  EXPECT_TRUE(MoveFileW(u"\\A.txt", u"\\c.txt"));
  EXPECT_EQ(readHostFile(fs() / "c.txt"), "a");
  EXPECT_FALSE(stdfs::exists(fs() / "a.txt"));
  // A change of case of the same name is a rename, not a clash.
  EXPECT_TRUE(MoveFileW(u"\\c.txt", u"\\C.Txt"));
  // Host paths are used because a device path would find the file under either spelling. The pair
  // of checks shows that the stored name really changed from c.txt to C.Txt.
  EXPECT_EQ(readHostFile(fs() / "C.Txt"), "a");
  EXPECT_FALSE(stdfs::exists(fs() / "c.txt"));

  struct Case {
    const char* name;
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  };
  // Two rows use b.txt as a valid source, so their errors can come only from the target.
  constexpr Case kCases[] = {
      {"missing source", u"\\none.txt", u"\\n.txt", ERROR_FILE_NOT_FOUND},
      {"missing target folder", u"\\b.txt", u"\\none\\b.txt", ERROR_PATH_NOT_FOUND},
      {"null target", u"\\b.txt", nullptr, ERROR_INVALID_PARAMETER},
      {"the root", u"\\", u"\\x", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MoveFileW(c.from, c.to));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(readDeviceFile("\\b.txt"), "b");
}

TEST_F(FileTest, MoveTakesFoldersWithTheirContent) {
  ASSERT_TRUE(CreateDirectoryW(u"\\old", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\old\\x.txt", "x"));
  // The source is found without case, while the target's spelling is new. Reading x.txt through
  // the new folder name shows that the content moved along.
  EXPECT_TRUE(MoveFileW(u"\\OLD", u"\\New"));
  EXPECT_EQ(readDeviceFile("\\new\\x.txt"), "x");
}

TEST_F(FileTest, ReplaceRefusals) {
  ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\new.txt", "new"));
  ASSERT_TRUE(writeDeviceFile("\\ro.txt", "ro", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(writeDeviceFile("\\busy.txt", "busy"));
  // Kept open without FILE_SHARE_DELETE for the whole table, so that replacing busy.txt is a
  // sharing violation.
  HANDLE busy =
      CreateFileW(u"\\busy.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    const char16_t* to;
    DWORD flags;
    DWORD error;
  };
  // The unknown flag is tried on a target that does not exist, so nothing but the flag can be at
  // fault. The last row aims at the read-only file without the replace flag and expects
  // ERROR_ALREADY_EXISTS, so the clash is reported ahead of the read-only attribute.
  constexpr Case kCases[] = {
      {"unknown flag", u"\\other.txt", 0x100, ERROR_INVALID_PARAMETER},
      {"onto a folder", u"\\dir", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"onto a read-only file", u"\\ro.txt", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"onto an open file", u"\\busy.txt", MOVEFILE_REPLACE_EXISTING, ERROR_SHARING_VIOLATION},
      {"without the replace flag", u"\\ro.txt", MOVEFILE_COPY_ALLOWED, ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MoveFileExW(u"\\new.txt", c.to, c.flags));
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(busy);
  EXPECT_EQ(readDeviceFile("\\new.txt"), "new");
  EXPECT_EQ(readDeviceFile("\\ro.txt"), "ro");
  EXPECT_EQ(readDeviceFile("\\busy.txt"), "busy");
}

// A reader that keeps opening the file while it is rewritten by "write a new
// file, then replace" always finds one whole version, never none and never a
// mix.
TEST_F(FileTest, ReplaceIsAtomicForReaders) {
  // Each version is 4096 copies of one letter: version 0 is all 'a', version 27 all 'b' and
  // version 200 all 's', since 200 % 26 is 18. Neighbouring versions always differ, so a mix of
  // two shows up as a second letter.
  auto version = [](int i) { return std::string(4096, static_cast<char>('a' + i % 26)); };
  ASSERT_TRUE(writeDeviceFile("\\settings.dat", version(0)));
  constexpr int kRewrites = 200;
  std::atomic<bool> done{false};
  // The reader thread only counts; the main thread judges the counts.
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = readDeviceFile("\\settings.dat");
      // A partly written file fails the size test, and so does the short "<missing>" text that
      // readDeviceFile gives for an absent file. A full-sized mix of two versions fails the letter
      // test.
      if (seen.size() != 4096 || seen.find_first_not_of(seen[0]) != std::string::npos) ++bad;
      ++reads;
    }
  });
  for (int i = 1; i <= kRewrites; ++i) {
    ASSERT_TRUE(writeDeviceFile("\\settings.new", version(i)));
    ASSERT_TRUE(MoveFileExW(u"\\settings.new", u"\\Settings.dat", MOVEFILE_REPLACE_EXISTING))
        << "rewrite " << i << " error " << GetLastError();
  }
  // Let the reader see the final state at least once.
  int before = reads.load();
  while (reads.load() < before + 2) std::this_thread::yield();
  // Two more finished reads were awaited because the first may have begun before the last replace;
  // the second surely began after it.
  done = true;
  // Joining first makes the count of bad reads final before it is checked.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(readDeviceFile("\\settings.dat"), version(kRewrites));
  EXPECT_FALSE(stdfs::exists(fs() / "settings.new"));
}

TEST_F(FileTest, CopyKeepsContentAttributesAndRefusesToClobber) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
  ASSERT_TRUE(writeDeviceFile("\\QDIcon.exe", "program bytes", FILE_ATTRIBUTE_HIDDEN));
  ::chmod((fs() / "QDIcon.exe").c_str(), 0755);
  // TRUE is the fail-if-exists argument; the target is new here, so the copy goes through.
  EXPECT_TRUE(CopyFileW(u"\\qdicon.exe", u"\\Windows\\Mail.exe", TRUE));
  EXPECT_EQ(readDeviceFile("\\windows\\mail.exe"), "program bytes");
  EXPECT_EQ(GetFileAttributesW(u"\\windows\\mail.exe"), FILE_ATTRIBUTE_HIDDEN);
  // A copied program stays startable by the host.
  EXPECT_EQ(::access((fs() / "Windows" / "Mail.exe").c_str(), X_OK), 0);

  // New content in the source tells a refused copy from one that went ahead: the target must still
  // read "program bytes" after the first attempt and "newer" after the second.
  ASSERT_TRUE(writeDeviceFile("\\QDIcon.exe", "newer"));
  EXPECT_FALSE(CopyFileW(u"\\qdicon.exe", u"\\Windows\\MAIL.EXE", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readDeviceFile("\\windows\\mail.exe"), "program bytes");
  EXPECT_TRUE(CopyFileW(u"\\qdicon.exe", u"\\Windows\\MAIL.EXE", FALSE));
  // The overwrite was asked for as MAIL.EXE, yet the host file is still Mail.exe: an existing
  // target keeps its stored spelling.
  EXPECT_EQ(readHostFile(fs() / "Windows" / "Mail.exe"), "newer");

  struct Case {
    const char* name;
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  };
  // The row that copies a file onto itself spells the name in two ways, so the two paths must be
  // recognised as one file before anything is written to it.
  constexpr Case kCases[] = {
      {"missing source", u"\\none.exe", u"\\x.exe", ERROR_FILE_NOT_FOUND},
      {"folder source", u"\\Windows", u"\\x.exe", ERROR_ACCESS_DENIED},
      {"missing target folder", u"\\QDIcon.exe", u"\\none\\x.exe", ERROR_PATH_NOT_FOUND},
      {"onto itself", u"\\QDIcon.exe", u"\\qdicon.EXE", ERROR_SHARING_VIOLATION},
      {"onto a folder", u"\\QDIcon.exe", u"\\windows", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // FALSE allows overwriting, so none of these refusals can come from the fail-if-exists rule.
    EXPECT_FALSE(CopyFileW(c.from, c.to, FALSE));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(fs() / "x.exe"));
}

TEST_F(FileTest, FailedCopyLeavesTheOldTargetAndNoLeftovers) {
  ASSERT_TRUE(writeDeviceFile("\\src.bin", std::string(200000, 's')));
  ASSERT_TRUE(writeDeviceFile("\\dst.bin", "old target"));
  // The source can be found but its content cannot be read, so the copy fails after its names have
  // been accepted.
  ASSERT_TRUE(faults::setReadFailure(u"\\src.bin", ERROR_READ_FAULT));
  EXPECT_FALSE(CopyFileW(u"\\src.bin", u"\\dst.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_EQ(readDeviceFile("\\dst.bin"), "old target");
  // Counting what is in the folder catches a leftover temporary file whatever its name. The two
  // expected entries are src.bin and dst.bin.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(fs())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(FileTest, FoldersCreateAndRemoveOnlyWhenEmpty) {
  EXPECT_TRUE(CreateDirectoryW(u"\\Program Files", nullptr));
  // The parent is named in another case and must be matched to the existing folder, not created a
  // second time beside it.
  EXPECT_TRUE(CreateDirectoryW(u"\\program files\\Korvel", nullptr));
  EXPECT_TRUE(stdfs::is_directory(fs() / "Program Files" / "Korvel"));
  ASSERT_TRUE(writeDeviceFile("\\Program Files\\Korvel\\x.txt", "x"));

  struct Case {
    const char* name;
    // A plain function pointer lets one table drive both the create and the remove calls.
    BOOL (*call)(LPCWSTR);
    const char16_t* path;
    DWORD error;
  };
  auto create = [](LPCWSTR p) { return CreateDirectoryW(p, nullptr); };
  // The unary plus turns the captureless lambda into the function pointer that the table holds.
  // Creating below a missing folder gives ERROR_PATH_NOT_FOUND, whereas removing a missing folder
  // gives ERROR_FILE_NOT_FOUND, because there the parent, the root, does exist.
  const Case kCases[] = {
      {"create existing, other case", +create, u"\\PROGRAM FILES", ERROR_ALREADY_EXISTS},
      {"create over a file", +create, u"\\Program Files\\Korvel\\X.TXT", ERROR_ALREADY_EXISTS},
      {"create in a missing folder", +create, u"\\none\\sub", ERROR_PATH_NOT_FOUND},
      {"create the root", +create, u"\\", ERROR_ALREADY_EXISTS},
      {"remove a folder with content", RemoveDirectoryW, u"\\program files\\korvel",
       ERROR_DIR_NOT_EMPTY},
      {"remove a file", RemoveDirectoryW, u"\\program files\\korvel\\x.txt", ERROR_DIRECTORY},
      {"remove a missing folder", RemoveDirectoryW, u"\\none", ERROR_FILE_NOT_FOUND},
      {"remove the root", RemoveDirectoryW, u"\\", ERROR_ACCESS_DENIED},
      {"remove null", RemoveDirectoryW, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(readDeviceFile("\\Program Files\\Korvel\\x.txt"), "x");
  // The folder must be emptied before the remove that was refused above can succeed.
  ASSERT_TRUE(DeleteFileW(u"\\Program Files\\Korvel\\x.txt"));
  EXPECT_TRUE(RemoveDirectoryW(u"\\PROGRAM FILES\\KORVEL"));
  EXPECT_FALSE(stdfs::exists(fs() / "Program Files" / "Korvel"));
}

TEST_F(FileTest, AttributesRoundTripAsFarAsRepresentable) {
  ASSERT_TRUE(writeDeviceFile("\\f.txt", "x"));
  ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD set;
    DWORD expected;
  };
  constexpr DWORD RO = FILE_ATTRIBUTE_READONLY, H = FILE_ATTRIBUTE_HIDDEN,
                  S = FILE_ATTRIBUTE_SYSTEM, A = FILE_ATTRIBUTE_ARCHIVE,
                  D = FILE_ATTRIBUTE_DIRECTORY;
  // Rows run in order on the same two items, and each set replaces the earlier attributes instead
  // of adding to them. ARCHIVE, TEMPORARY and DIRECTORY set on the file read back as ARCHIVE
  // alone. NORMAL is reported only when a file has nothing else, and a folder reports DIRECTORY
  // whatever was set.
  constexpr Case kCases[] = {
      {"plain file", u"\\f.txt", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {"read-only file", u"\\f.txt", RO, RO},
      {"hidden system file", u"\\F.TXT", H | S, H | S},
      {"everything", u"\\f.txt", RO | H | S | A, RO | H | S | A},
      {"unsupported bits are dropped", u"\\f.txt", A | FILE_ATTRIBUTE_TEMPORARY | D, A},
      {"back to normal", u"\\f.txt", 0, FILE_ATTRIBUTE_NORMAL},
      {"plain folder", u"\\dir", 0, D},
      {"hidden read-only folder", u"\\DIR", H | RO, D | H | RO},
      {"folder cleared", u"\\dir", FILE_ATTRIBUTE_NORMAL, D},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This must also succeed on an item that is read-only from an earlier row, or the attribute
    // could never be cleared.
    EXPECT_TRUE(SetFileAttributesW(c.path, c.set));
    EXPECT_EQ(GetFileAttributesW(c.path), c.expected);
  }
  EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The error tells a missing folder on the way from a missing last name, as in the delete table.
  EXPECT_EQ(GetFileAttributesW(u"\\none\\x.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributesW(u"\\none.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A read-only folder cannot be removed until cleared.
  ASSERT_TRUE(SetFileAttributesW(u"\\dir", RO));
  EXPECT_FALSE(RemoveDirectoryW(u"\\dir"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesW(u"\\dir", 0));
  EXPECT_TRUE(RemoveDirectoryW(u"\\dir"));
}

}  // namespace
}  // namespace ce::filetest
