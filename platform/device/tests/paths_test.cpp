#include <ce/host/device.h>
#include <ce/testing/device.h>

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
  ASSERT_EQ(device::resolvePath(u"\\application data\\KORVEL\\New File.txt", host), ERROR_SUCCESS);
  EXPECT_EQ(host, dev.fs() / "Application Data" / "Korvel" / "New File.txt");
  EXPECT_EQ(device::resolvePath(u"\\missing\\file", host), ERROR_PATH_NOT_FOUND);
  auto back = device::devicePathOf(dev.fs() / "Application Data" / "Korvel" / "AppData.xml");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u"\\Application Data\\Korvel\\AppData.xml");
  EXPECT_FALSE(device::devicePathOf("/etc/passwd").has_value());
}

TEST(DevicePathTest, LinksOutOfTheDeviceAreNotFollowed) {
  testing::TempDevice dev;
  fs::create_directory_symlink("/etc", dev.fs() / "etc");
  fs::path host;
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
