// System information as the profile describes the device.
#include <ce/sysinfo.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ce {
namespace {

// Compares what the system calls report with a profile the test chose itself. Each TempDevice
// applies its callback to a profile, writes it and resets the device cache, so calls made while it
// lives see those values; the tables therefore build one device per row. Output buffers are filled
// with a marker first, which exposes fields left unwritten and writes beyond the end. Where an
// error code is checked, the last error is cleared beforehand so that a stale one cannot match.
TEST(SysInfoTest, VersionRecordComesFromTheProfile) {
  testing::TempDevice device([](device::Profile& p) {
    p.version = {5, 1, 2600, 3, u"Service Pack 2"};
  });
  OSVERSIONINFOW info;
  std::memset(&info, 0xAB, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  // Five 4-byte fields and 128 two-byte characters: 20 + 256 = 276.
  EXPECT_EQ(info.dwOSVersionInfoSize, 276u);
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 2600u);
  EXPECT_EQ(info.dwPlatformId, 3u);
  EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 2");
  // The text fills units 0 to 13, and the 0xAB filling would still be here if the rest were not
  // zeroed.
  EXPECT_EQ(info.szCSDVersion[127], u'\0');
}

TEST(SysInfoTest, VersionRecordSizeRules) {
  testing::TempDevice device(
      [](device::Profile& p) { p.version.servicePack = std::u16string(300, u'x'); });
  OSVERSIONINFOW info{};
  // One byte under the full record is the largest size that must be refused.
  info.dwOSVersionInfoSize = sizeof info - 1;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(info.dwMajorVersion, 0u) << "nothing filled";
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A service-pack text longer than the record is cut, never overrun.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  // Of the 300 characters 127 remain, which leaves the last of the 128 units for the terminator.
  EXPECT_EQ(std::u16string(info.szCSDVersion), std::u16string(127, u'x'));
}

TEST(SysInfoTest, PlatformTypeAndItsBufferSize) {
  struct Case {
    const char* name;
    const char* type;
    UINT size;  // bytes
    bool ok;
  };
  // Sizes count bytes with the terminator: "pocketpc" needs (8 + 1) * 2 = 18, so 17 fails, and
  // "SmartPhone" needs (10 + 1) * 2 = 22.
  constexpr Case kCases[] = {
      {"as the system asks", "pocketpc", 256, true}, {"exact fit", "pocketpc", 18, true},
      {"one byte short", "pocketpc", 17, false},     {"no room", "pocketpc", 0, false},
      {"another type", "PocketPC", 256, true},       {"smartphone", "SmartPhone", 22, true},
  };
  for (const Case& c : kCases) {
    testing::TempDevice device([&](device::Profile& p) { p.platformType = c.type; });
    char16_t buffer[128];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0);
    BOOL ok = SystemParametersInfoW(SPI_GETPLATFORMTYPE, c.size, buffer, 0);
    EXPECT_EQ(ok, c.ok ? TRUE : FALSE) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::u16string(buffer), widen(c.type)) << c.name;
      // The first unit after the terminator, index 9 for "pocketpc", must keep its marker.
      EXPECT_EQ(buffer[std::strlen(c.type) + 1], u'#') << c.name << ": wrote past the text";
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.name;
    }
  }
}

TEST(SysInfoTest, OtherParametersAreRefused) {
  testing::TempDevice device;
  char16_t buffer[128];
  SetLastError(0);
  // The buffer is good here and the action is not; the second call turns this round, so each
  // refusal has a single cause.
  EXPECT_FALSE(SystemParametersInfoW(258, sizeof buffer, buffer, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETPLATFORMTYPE, sizeof buffer, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SysInfoTest, KeyboardLayoutAndLanguage) {
  struct Case {
    const char* name;
    DWORD layout;
    const char* layoutName;
    WORD language;
    std::u16string_view expectedName;
  };
  // A profile name is used only if it has one to eight hexadecimal digits. "0000040C0" has nine
  // and "en-US" has other characters, so both give way to the id, padded with zeros: 0x0409
  // becomes "00000409".
  constexpr Case kCases[] = {
      {"US English", 0x04090409, "00000409", 0x0409, u"00000409"},
      {"Japanese input method", 0xE0010411, "E0010411", 0x0411, u"E0010411"},
      {"no layout reported", 0, "", 0x0C0A, u"00000000"},
      {"name missing: from the id", 0x04070407, "", 0x0407, u"04070407"},
      {"name too long: from the id", 0x040C040C, "0000040C0", 0x040C, u"040C040C"},
      {"name not hexadecimal: from the id", 0x0409, "en-US", 0x0409, u"00000409"},
  };
  for (const Case& c : kCases) {
    testing::TempDevice device([&](device::Profile& p) {
      p.keyboardLayout = c.layout;
      p.keyboardLayoutName = c.layoutName;
      p.userLanguage = c.language;
    });
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetKeyboardLayout(0)), c.layout) << c.name;
    // The spare units lie beyond what a caller must provide, so an overrun shows as a lost marker
    // instead of damaging the stack.
    char16_t name[KL_NAMELENGTH + 4];
    std::fill(std::begin(name), std::end(name), u'#');
    ASSERT_TRUE(GetKeyboardLayoutNameW(name)) << c.name;
    EXPECT_EQ(std::u16string(name), c.expectedName) << c.name;
    EXPECT_EQ(name[KL_NAMELENGTH], u'#') << c.name << ": wrote past KL_NAMELENGTH";
    EXPECT_EQ(GetUserDefaultLangID(), c.language) << c.name;
    // Both language calls read the profile's one userLanguage field.
    EXPECT_EQ(GetSystemDefaultLangID(), c.language) << c.name;
  }
  SetLastError(0);
  EXPECT_FALSE(GetKeyboardLayoutNameW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ce
