/*
 * Checks how device paths turn into host paths, with each test working on its own temporary
 * device. normalizePath tidies the text, resolvePath finds the host entry whatever case the caller
 * used, and devicePathOf goes back the other way. One test first looks up more names than the
 * limit on direct folder reads, so that its later lookups run against kept listings. The last test
 * checks the permissions of the device folder itself.
 */
#include <ce/host/device.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include "../state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace ce {
namespace {
namespace fs = std::filesystem;

TEST(DevicePathTest, NormalizeTable) {
  testing::TempDevice dev;
  struct Case {
    std::u16string input;
    DWORD status;
    std::u16string expected;
  };
  // The last two rows sit on either side of the length limit: a backslash and 258 letters make 259
  // units, which with a closing zero just fill MAX_PATH (260), while one letter more is refused.
  // The row with three ".." parts shows that going up stops at the root.
  const Case kCases[] = {
      {u"\\Windows\\x.exe", ERROR_SUCCESS, u"\\Windows\\x.exe"},
      {u"/Windows//x.exe", ERROR_SUCCESS, u"\\Windows\\x.exe"},
      {u"keystore\\a.pem", ERROR_SUCCESS, u"\\keystore\\a.pem"},
      {u"\\a\\..\\..\\..\\b", ERROR_SUCCESS, u"\\b"},
      {u"\\a\\.\\b\\", ERROR_SUCCESS, u"\\a\\b"},
      {u"\\", ERROR_SUCCESS, u"\\"},
      {u"\\a<b", ERROR_INVALID_NAME, u""},
      {u"\\a:b", ERROR_INVALID_NAME, u""},
      {u"\\a*", ERROR_INVALID_NAME, u""},
      {u"\\" + std::u16string(258, u'x'), ERROR_SUCCESS, u"\\" + std::u16string(258, u'x')},
      {u"\\" + std::u16string(259, u'x'), ERROR_FILENAME_EXCED_RANGE, u""},
  };
  for (const auto& c : kCases) {
    std::u16string out;
    DWORD status = device::normalizePath(c.input, out);
    // Narrowing unit by unit is enough for the message because the inputs are all ASCII.
    EXPECT_EQ(status, c.status) << std::string(c.input.begin(), c.input.end());
    if (status == ERROR_SUCCESS) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(DevicePathTest, RelativePathsFollowCurrentFolder) {
  testing::TempDevice dev;
  device::setCurrentDirectory(u"\\Program Files\\Korvel");
  std::u16string out;
  ASSERT_EQ(device::normalizePath(u"keystore\\a", out), ERROR_SUCCESS);
  EXPECT_EQ(out, u"\\Program Files\\Korvel\\keystore\\a");
}

TEST(DevicePathTest, LookupsIgnoreCaseAndCreationKeepsIt) {
  testing::TempDevice dev;
  fs::create_directories(dev.fs() / "Application Data" / "Korvel");
  std::ofstream(dev.fs() / "Application Data" / "Korvel" / "AppData.xml") << "x";
  fs::path host;
  ASSERT_EQ(device::resolvePath(u"\\APPLICATION DATA\\korvel\\appdata.XML", host), ERROR_SUCCESS);
  EXPECT_EQ(host, dev.fs() / "Application Data" / "Korvel" / "AppData.xml");
  // Only the last part of a path may be missing: existing folders take their stored case and the
  // new name keeps the caller's. A missing folder on the way, as in the next check, is an error.
  ASSERT_EQ(device::resolvePath(u"\\application data\\KORVEL\\New File.txt", host), ERROR_SUCCESS);
  EXPECT_EQ(host, dev.fs() / "Application Data" / "Korvel" / "New File.txt");
  EXPECT_EQ(device::resolvePath(u"\\missing\\file", host), ERROR_PATH_NOT_FOUND);
  auto back = device::devicePathOf(dev.fs() / "Application Data" / "Korvel" / "AppData.xml");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u"\\Application Data\\Korvel\\AppData.xml");
  EXPECT_FALSE(device::devicePathOf("/etc/passwd").has_value());
}

// Once a process has looked up many new names it keeps folder listings;
// they must follow every change another process makes (here the test's own
// host calls, which the device layer does not see), including a folder
// replaced under the same path and more changes than the kernel queues.
TEST(DevicePathTest, LookupsFollowOtherProcessesChangesOfAFolder) {
  testing::TempDevice dev;
  const fs::path data = dev.fs() / "Data";
  fs::create_directories(data);
  fs::path host;
  // The bound is inclusive, so 257 names are looked up against a limit of 256. None of them exists
  // in the folder.
  for (unsigned i = 0; i <= device::detail::kDirectReadsBeforeListing; ++i)
    ASSERT_EQ(device::resolvePath(u"\\data\\new" + utf8ToWide(std::to_string(i)), host),
              ERROR_SUCCESS);
  auto resolved = [&](std::u16string_view path) {
    fs::path out;
    EXPECT_EQ(device::resolvePath(path, out), ERROR_SUCCESS);
    return out;
  };
  EXPECT_EQ(resolved(u"\\data\\report.txt"), data / "report.txt");

  std::ofstream(data / "Report.TXT") << "x";
  EXPECT_EQ(resolved(u"\\data\\report.txt"), data / "Report.TXT");
  fs::rename(data / "Report.TXT", data / "Summary.txt");
  // The old name is gone, so the caller's own spelling comes back; a stale listing would still
  // answer Report.TXT.
  EXPECT_EQ(resolved(u"\\DATA\\REPORT.txt"), data / "REPORT.txt");
  EXPECT_EQ(resolved(u"\\data\\SUMMARY.TXT"), data / "Summary.txt");
  fs::remove(data / "Summary.txt");
  EXPECT_EQ(resolved(u"\\data\\summary.TXT"), data / "summary.TXT");

  // A folder moved away and another made in its place.
  fs::rename(data, dev.fs() / "Old");
  fs::create_directories(data);
  std::ofstream(data / "Fresh.txt") << "x";
  // The path is the same but the folder is a new one, so a listing tied to the old folder would
  // miss Fresh.txt.
  EXPECT_EQ(resolved(u"\\data\\FRESH.TXT"), data / "Fresh.txt");
  EXPECT_EQ(resolved(u"\\old\\new0"), dev.fs() / "Old" / "new0");

  // More changes than are reported while nobody looks.
  for (int i = 0; i < 20000; ++i) std::ofstream(data / ("f" + std::to_string(i)));
  // Made after the flood, so its own notice may be among the lost ones and only a fresh read of
  // the folder is sure to find it.
  std::ofstream(data / "Last.bin") << "x";
  EXPECT_EQ(resolved(u"\\data\\LAST.BIN"), data / "Last.bin");
  EXPECT_EQ(resolved(u"\\data\\F19999"), data / "f19999");
}

TEST(DevicePathTest, LinksOutOfTheDeviceAreNotFollowed) {
  testing::TempDevice dev;
  fs::create_directory_symlink("/etc", dev.fs() / "etc");
  fs::path host;
  // The target exists on a usual host, so the error shows that the link itself is refused.
  EXPECT_EQ(device::resolvePath(u"\\etc\\passwd", host), ERROR_PATH_NOT_FOUND);
}

TEST(DeviceFolderTest, IsPrivate) {
  testing::TempDevice dev;
  for (const fs::path& p : {dev.folder(), dev.folder() / "fs", dev.folder() / "run"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
}  // namespace ce
