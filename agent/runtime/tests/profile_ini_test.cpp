// INI emulation: one small fixture per rule, registry images of the settings
// files, and written files read back by Python's configparser.
#include "agent/runtime/profile_ini.h"

#include "agent/runtime/probes.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kvl {
namespace {

// The section cache and the probe answers outlive a single test, so they are reset on both sides
// of it. device_ is a member, which means it exists before SetUp and is still there during
// TearDown.
class ProfileIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::resetProfileCache();
    detail::resetPlatformProbes();
    ASSERT_TRUE(ce::CreateDirectoryW(u"\\Temp", nullptr));
  }
  void TearDown() override {
    detail::resetProfileCache();
    detail::resetPlatformProbes();
  }

  // The bytes go out exactly as given, with no line-break conversion, and an existing file is
  // replaced. The path is widened character by character, which is right only for ASCII names.
  static void writeFile(const char* path, const std::string& text) {
    std::u16string wide(path, path + std::strlen(path));
    ce::HANDLE h =
        ce::CreateFileW(wide.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, ce::INVALID_HANDLE_VALUE) << path;
    ce::DWORD written = 0;
    ASSERT_TRUE(
        ce::WriteFile(h, text.data(), static_cast<ce::DWORD>(text.size()), &written, nullptr));
    ce::CloseHandle(h);
  }

  // Reads the file directly rather than through ReadProfileString, so the section cache cannot
  // hide what is on disk. A file that cannot be opened gives "<missing>", which lets tests check
  // for absence with an ordinary comparison.
  static std::string readFile(const char* path) {
    std::u16string wide(path, path + std::strlen(path));
    ce::HANDLE h =
        ce::CreateFileW(wide.c_str(), ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING, 0, nullptr);
    if (h == ce::INVALID_HANDLE_VALUE) return "<missing>";
    std::string text(ce::GetFileSize(h, nullptr), '\0');
    ce::DWORD got = 0;
    ce::ReadFile(h, text.data(), static_cast<ce::DWORD>(text.size()), &got, nullptr);
    ce::CloseHandle(h);
    return text;
  }

  // wbt changes both the root and the path: the machine's WBT key or the user's settings key. It
  // does not turn the mode on by itself with a separate step; the test creates the mode key first.
  static void setRegistryValue(const char16_t* section, const char16_t* name,
                               const std::u16string& value, bool wbt = false) {
    std::u16string path = wbt ? u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global\\"
                              : u"Software\\Korvel\\VEXShell\\UISettings\\Global\\";
    path += section;
    ce::HKEY key = nullptr;
    ASSERT_EQ(ce::RegCreateKeyExW(wbt ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER,
                                  path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ce::ERROR_SUCCESS);
    ce::RegSetValueExW(key, name, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(value.c_str()),
                       static_cast<ce::DWORD>((value.size() + 1) * 2));
    ce::RegCloseKey(key);
  }

  // A result of "dflt" means that the key was not found, while an empty string means that it was
  // found without a value. The returned text ends at the first NUL, so section listings, which
  // contain several, must call ReadProfileString directly.
  static std::string read(const char* section, const char* key, const char* file,
                          int* length = nullptr) {
    char buffer[512];
    const int n = ReadProfileString(section, key, "dflt", buffer, sizeof buffer, file);
    if (length) *length = n;
    return buffer;
  }

  ce::testing::TempDevice device_;
};

// Both files hold the same text, so the differing answers come from the file name alone. The
// registry wins key by key: Color is taken from it, while Depth, which it lacks, still comes from
// the file.
TEST_F(ProfileIniTest, RegistryImageWinsForTheSettingsFiles) {
  const std::string text = "[Thinwire3.0]\r\nColor=1\r\nDepth=8\r\n";
  writeFile("\\Temp\\GVCLIENT.INI", text);
  writeFile("\\Temp\\conn.ini", text);
  setRegistryValue(u"Thinwire3.0", u"Color", u"2");
  EXPECT_EQ(read("Thinwire3.0", "Color", "\\Temp\\GVCLIENT.INI"), "2");
  EXPECT_EQ(read("Thinwire3.0", "Depth", "\\Temp\\GVCLIENT.INI"), "8");
  EXPECT_EQ(read("Thinwire3.0", "Color", "\\Temp\\conn.ini"), "1");
  // Any of the three names, in any case, with or without a folder.
  EXPECT_EQ(read("Thinwire3.0", "Color", "appsrv.ini"), "2");
  // No file exists at this path; the value comes from the registry image alone.
  EXPECT_EQ(read("Thinwire3.0", "Color", "\\x\\Module.Ini"), "2");
  EXPECT_EQ(IsRegistryIniFile("\\a\\MODULE.INI"), 1);
  // The whole last component must match, so a name that merely begins with a registry-backed one
  // is an ordinary file.
  EXPECT_EQ(IsRegistryIniFile("\\a\\MODULE.INI.bak"), 0);
}

// Under code page 932 the file's name starts after its last separator
// character: a name whose first character has the trail byte 0x5C (0x95 0x5C
// is U+8868) is not one of the registry-backed names.
TEST(ProfileIniNames, UnderCodePage932TheNameStartsAfterTheLastSeparatorCharacter) {
  // This is a plain TEST because it needs a device with another code page, where the fixture would
  // already have built one with the default.
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  struct Case {
    const char* file;
    int registry;
  };
  // In the first two rows 0x5C is the second half of a character, so that character belongs to the
  // name and no match is found. In the third row the character ends the folder, and the real
  // separator after it starts the name. The second literal is split because the "A" of APPSRV is a
  // hexadecimal digit and would otherwise be taken into the escape.
  constexpr Case kCases[] = {
      {"\\a\\\x95\x5CMODULE.INI", 0},
      {"\x95\x5C"
       "APPSRV.INI",
       0},
      {"\\a\x95\x5C\\MODULE.INI", 1},
      {"\\a\\GVCLIENT.INI", 1},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsRegistryIniFile(c.file), c.registry) << c.file;
}

TEST_F(ProfileIniTest, RegistryImageInWbtMode) {
  // The mode key must exist before the first probe, since the probe's answer is kept until it is
  // reset.
  ce::HKEY key = nullptr;
  ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX", 0, nullptr, 0, 0,
                      nullptr, &key, nullptr);
  ce::RegCloseKey(key);
  setRegistryValue(u"Net", u"Port", u"1494", true);
  setRegistryValue(u"Net", u"Port", u"9999", false);  // not the image in this mode
  EXPECT_STREQ(GlobalSettingsPath(), "Global");
  EXPECT_EQ(read("Net", "Port", "GVCLIENT.INI"), "1494");
}

TEST_F(ProfileIniTest, MissingSettingsFileStillServesTheRegistry) {
  setRegistryValue(u"Net", u"Port", u"1494");
  EXPECT_EQ(read("Net", "Port", "\\Nowhere\\GVCLIENT.INI"), "1494");
  // A registry section without strings falls back to the default.
  ce::HKEY key = nullptr;
  ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER,
                      u"Software\\Korvel\\VEXShell\\UISettings\\Global\\Numbers", 0, nullptr, 0, 0,
                      nullptr, &key, nullptr);
  const ce::DWORD number = 5;
  // A number is not part of the image, which takes strings only, so the section counts as empty
  // here. The length 4 checked below is that of "dflt", not the size of this value.
  ce::RegSetValueExW(key, u"Count", 0, ce::REG_DWORD, reinterpret_cast<const ce::BYTE*>(&number),
                     4);
  ce::RegCloseKey(key);
  int length = 0;
  EXPECT_EQ(read("Numbers", "Count", "GVCLIENT.INI", &length), "dflt");
  EXPECT_EQ(length, 4);
}

TEST_F(ProfileIniTest, HeadersMatchWithoutCaseAndCommentsAreSkipped) {
  // Within [gvclient] the search for "a" has to pass a commented-out A=9 and a line without "=",
  // then trim the blanks around both key and value. The A=0 in [other] must not be taken.
  writeFile("\\Temp\\a.ini",
            "; comment\r\n[other]\r\nA=0\r\n[gvclient]\r\n;A=9\r\nnoequals\r\n  A = 1 "
            "\r\n[next]\r\nB=2\r\n");
  EXPECT_EQ(read("GvClient", "a", "\\Temp\\a.ini"), "1");
  // B exists only in [next]: the search ends at the following header instead of running on through
  // the file.
  EXPECT_EQ(read("GvClient", "B", "\\Temp\\a.ini"), "dflt");
  EXPECT_EQ(read("Missing", "A", "\\Temp\\a.ini"), "dflt");
  EXPECT_EQ(read("GvClient", "A", "\\Temp\\none.ini"), "dflt");
  // An empty section name matches nothing and gives the default.
  EXPECT_EQ(read("", "A", "\\Temp\\a.ini"), "dflt");
}

TEST_F(ProfileIniTest, SectionListing) {
  writeFile("\\Temp\\list.ini", "[S]\nA=1\nBee=22\nEmpty=\nC=333\n");
  char buffer[64];
  const int n = ReadProfileString("S", nullptr, "", buffer, sizeof buffer, "\\Temp\\list.ini");
  // The listing holds each line with its NUL, then one more: 4 + 7 + 6 + 6 + 1 = 24. A key without
  // a value is listed without its "=". The length is passed explicitly because the literal
  // contains NULs.
  const std::string expected("A=1\0Bee=22\0Empty\0C=333\0\0", 24);
  EXPECT_EQ(n, 24);  // the image's size, final NUL included
  EXPECT_EQ(std::string(buffer, 24), expected);

  detail::resetProfileCache();
  char small[16];
  // The filler proves that both closing NULs are written by the call. A 16-byte buffer leaves room
  // for 14 characters, so the listing is cut in the middle of "Empty" and the result is the buffer
  // size less two.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(ReadProfileString("S", nullptr, "", small, sizeof small, "\\Temp\\list.ini"), 14);
  EXPECT_EQ(small[14], 0);
  EXPECT_EQ(small[15], 0);
  EXPECT_EQ(std::string(small, 14), std::string("A=1\0Bee=22\0Emp", 14));
}

TEST_F(ProfileIniTest, LineLongerThanOneReadIsTakenInPieces) {
  const std::string longValue(300, 'v');
  writeFile("\\Temp\\long.ini", "[S]\r\nKey=" + longValue + "\r\nNext=1\r\n");
  // The first piece holds 269 characters: "Key=" and 265 of the value; the
  // rest of the line, without "=", is no key.
  EXPECT_EQ(read("S", "Key", "\\Temp\\long.ini"), longValue.substr(0, 265));
  // The 35 characters left over from the long value are skipped as a line of their own and do not
  // disturb the key after them.
  EXPECT_EQ(read("S", "Next", "\\Temp\\long.ini"), "1");
}

TEST_F(ProfileIniTest, EmptyValueIsReturnedAsEmpty) {
  writeFile("\\Temp\\e.ini", "[S]\r\nKey=\r\n");
  // Starting at -1 shows that the 0 was really returned. The default is not used, because the key
  // is present.
  int length = -1;
  EXPECT_EQ(read("S", "Key", "\\Temp\\e.ini", &length), "");
  EXPECT_EQ(length, 0);
}

TEST_F(ProfileIniTest, SectionsAreReadOncePerProcess) {
  writeFile("\\Temp\\c.ini", "[S]\r\nA=old\r\n");
  EXPECT_EQ(read("S", "A", "\\Temp\\c.ini"), "old");
  // The write reaches the file but leaves the cached section alone, so a reader in the same
  // process keeps seeing the old value until the cache is dropped.
  EXPECT_EQ(WriteProfileString("S", "A", "new", "\\Temp\\c.ini"), kProfileOk);
  EXPECT_EQ(read("S", "A", "\\Temp\\c.ini"), "old");
  detail::resetProfileCache();
  EXPECT_EQ(read("S", "A", "\\Temp\\c.ini"), "new");
}

TEST_F(ProfileIniTest, ReleasingAFileDropsOnlyItsCachedSections) {
  writeFile("\\Temp\\one.vex", "[S]\r\nA=old\r\n[T]\r\nB=old\r\n");
  writeFile("\\Temp\\two.vex", "[S]\r\nA=old\r\n");
  EXPECT_EQ(read("S", "A", "\\Temp\\one.vex"), "old");
  EXPECT_EQ(read("T", "B", "\\Temp\\one.vex"), "old");
  EXPECT_EQ(read("S", "A", "\\Temp\\two.vex"), "old");
  // Both files change behind the cache, so "new" can appear only where the cached section was
  // dropped, and "old" only where it was kept.
  writeFile("\\Temp\\one.vex", "[S]\r\nA=new\r\n[T]\r\nB=new\r\n");
  writeFile("\\Temp\\two.vex", "[S]\r\nA=new\r\n");
  ReleaseProfileFile("\\TEMP\\ONE.VEX");  // names compare without case
  // Null is accepted and must drop nothing; the last check below would fail if it cleared the
  // whole cache.
  ReleaseProfileFile(nullptr);
  EXPECT_EQ(read("S", "A", "\\Temp\\one.vex"), "new");
  EXPECT_EQ(read("T", "B", "\\Temp\\one.vex"), "new");
  EXPECT_EQ(read("S", "A", "\\Temp\\two.vex"), "old") << "another file keeps its cache";
}

TEST_F(ProfileIniTest, AFileReleasedAfterUseLeavesNothingCached) {
  // A resident agent reads a fresh connection file per launch; what it is
  // done with must not stay for the process's life.
  for (int i = 0; i < 2000; ++i) {
    const std::string path = "\\Temp\\launch" + std::to_string(i) + ".vex";
    writeFile(path.c_str(), "[ApplicationServers]\r\nApp=\r\n");
    char names[260];
    // The listing itself is not used. The call is there to put a section into the cache under a
    // path that occurs only once, so without the release the cache would grow with each round.
    ReadProfileString("ApplicationServers", nullptr, "", names, sizeof names, path.c_str());
    ReleaseProfileFile(path.c_str());
  }
  EXPECT_EQ(detail::profileCacheSize(), 0u);
}

// before and after are whole file contents, compared byte for byte, so a row also fixes what
// happens to the lines that are not being written.
struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

// Sections and keys match without case, yet the key is written in the caller's spelling while the
// header keeps its own. Leading blanks are dropped even from lines that are not replaced, as "
// A=1" shows. A new key goes to the end of its section, and a last line without a break gets one
// first. "A =1" is not the key "A" here, though reading trims that blank.
constexpr WriteCase kWrites[] = {
    {"replace-keeps-other-lines", "[S]\r\n  A=1\r\n\tB=2\r\n\r\n[T]\r\nA=3\r\n", "S", "b", "9",
     "[S]\r\nA=1\r\nb=9\r\n[T]\r\nA=3\r\n"},  // the replaced line takes its blank lines along
    {"insert-before-next-header", "[S]\r\nA=1\r\n[T]\r\nC=3\r\n", "S", "B", "2",
     "[S]\r\nA=1\r\nB=2\r\n[T]\r\nC=3\r\n"},
    {"append-section", "[S]\r\nA=1\r\n", "New", "K", "v", "[S]\r\nA=1\r\n[New]\r\nK=v\r\n"},
    {"append-to-last-section", "[S]\r\nA=1\r\n", "s", "B", "2", "[S]\r\nA=1\r\nB=2\r\n"},
    {"whole-name-not-prefix", "[GvClientExtra]\r\nA=1\r\n[GvClient]\r\nB=2\r\n", "GvClient", "A",
     "9", "[GvClientExtra]\r\nA=1\r\n[GvClient]\r\nB=2\r\nA=9\r\n"},
    {"last-line-without-break-in-section", "[S]\r\nA=1", "S", "B", "2", "[S]\r\nA=1\r\nB=2\r\n"},
    {"last-line-without-break-new-section", "[T]\r\nX=1", "S", "B", "2",
     "[T]\r\nX=1\r\n[S]\r\nB=2\r\n"},
    {"replace-last-line-without-break", "[S]\r\nA=1", "S", "A", "2", "[S]\r\nA=2\r\n"},
    {"empty-file", "", "S", "A", "1", "[S]\r\nA=1\r\n"},
    {"key-with-blank-before-equals-is-another-line", "[S]\r\nA =1\r\n", "S", "A", "2",
     "[S]\r\nA =1\r\nA=2\r\n"},
    {"null-value", "[S]\r\n", "S", "A", nullptr, "[S]\r\nA=\r\n"},
    {"repeated-header-ends-the-section", "[S]\r\nB=1\r\n[S]\r\nC=2\r\n", "S", "A", "3",
     "[S]\r\nB=1\r\nA=3\r\n[S]\r\nC=2\r\n"},
};

TEST_F(ProfileIniTest, WriteRules) {
  for (const WriteCase& c : kWrites) {
    writeFile("\\Temp\\w.ini", c.before);
    EXPECT_EQ(WriteProfileString(c.section, c.key, c.value, "\\Temp\\w.ini"), kProfileOk) << c.name;
    EXPECT_EQ(readFile("\\Temp\\w.ini"), c.after) << c.name;
    // Checks two names that a temporary copy might have been left under.
    EXPECT_EQ(readFile("\\Temp\\w.ini.new~"), "<missing>") << c.name;
    EXPECT_EQ(readFile("\\Temp\\w.in~"), "<missing>") << c.name << ": nothing left beside it";
  }
}

TEST_F(ProfileIniTest, WriteErrors) {
  EXPECT_EQ(WriteProfileString(nullptr, "A", "1", "\\Temp\\x.ini"), kProfileBadArgument);
  EXPECT_EQ(WriteProfileString("S", nullptr, "1", "\\Temp\\x.ini"), kProfileBadArgument);
  EXPECT_EQ(WriteProfileString("S", "A", "1", nullptr), kProfileBadArgument);
  // Writing changes an existing file only; a missing one is an error and is not created.
  EXPECT_EQ(WriteProfileString("S", "A", "1", "\\Temp\\missing.ini"), kProfileFileError);
  EXPECT_EQ(readFile("\\Temp\\missing.ini"), "<missing>");

  // A file that cannot be read.
  writeFile("\\Temp\\bad.ini", "[S]\r\nA=1\r\n");
  ASSERT_TRUE(ce::faults::setReadFailure(u"\\Temp\\bad.ini", ce::ERROR_ACCESS_DENIED));
  EXPECT_EQ(WriteProfileString("S", "A", "2", "\\Temp\\bad.ini"), kProfileFileError);
  // The fault has to be cleared before the check, or readFile would run into the same read
  // failure.
  ce::faults::clearAll();
  EXPECT_EQ(readFile("\\Temp\\bad.ini"), "[S]\r\nA=1\r\n");

  // The new file cannot be made (every name it could take is a folder): the
  // old one stays as it was.
  writeFile("\\Temp\\kept.ini", "[S]\r\nA=1\r\n");
  // The replacement file takes the old name with its last character exchanged: kept.ini becomes
  // kept.in~, then the same with $, # and _. With folders on all four, the write has no name left.
  for (const char16_t* taken :
       {u"\\Temp\\kept.in~", u"\\Temp\\kept.in$", u"\\Temp\\kept.in#", u"\\Temp\\kept.in_"})
    ASSERT_TRUE(ce::CreateDirectoryW(taken, nullptr));
  EXPECT_EQ(WriteProfileString("S", "A", "2", "\\Temp\\kept.ini"), kProfileFileError);
  EXPECT_EQ(readFile("\\Temp\\kept.ini"), "[S]\r\nA=1\r\n");
}

TEST_F(ProfileIniTest, WriteKeepsAttributesAndWorksAtTheLongestPaths) {
  // Paths of 255 to 259 characters can be read, so they can be written.
  const std::string folder = "\\Temp\\" + std::string(200, 'd');
  // This folder path is 6 + 200 = 206 characters long.
  ASSERT_TRUE(ce::CreateDirectoryW(std::u16string(folder.begin(), folder.end()).c_str(), nullptr));
  for (size_t length : {255u, 257u, 259u}) {
    // The 5 stands for the separator and ".ini": for 255 the name is 255 - 206 - 5 = 44 letters.
    // The temporary name has to be no longer than the original, since adding a suffix such as
    // ".new~" to 255 characters would give 260, past the longest path of 259.
    const std::string path = folder + "\\" + std::string(length - folder.size() - 5, 'f') + ".ini";
    ASSERT_EQ(path.size(), length);
    writeFile(path.c_str(), "[S]\r\nA=1\r\n");
    EXPECT_EQ(WriteProfileString("S", "A", "2", path.c_str()), kProfileOk) << length;
    EXPECT_EQ(readFile(path.c_str()), "[S]\r\nA=2\r\n") << length;
  }

  // A hidden or system file stays so.
  for (ce::DWORD attributes : {ce::FILE_ATTRIBUTE_HIDDEN, ce::FILE_ATTRIBUTE_SYSTEM,
                               ce::FILE_ATTRIBUTE_HIDDEN | ce::FILE_ATTRIBUTE_ARCHIVE}) {
    writeFile("\\Temp\\hidden.ini", "[S]\r\nA=1\r\n");
    ASSERT_TRUE(ce::SetFileAttributesW(u"\\Temp\\hidden.ini", attributes));
    EXPECT_EQ(WriteProfileString("S", "A", "2", "\\Temp\\hidden.ini"), kProfileOk);
    EXPECT_EQ(readFile("\\Temp\\hidden.ini"), "[S]\r\nA=2\r\n");
    // The attributes must be equal as a whole, so the third case also catches a write that keeps
    // HIDDEN but loses ARCHIVE.
    EXPECT_EQ(ce::GetFileAttributesW(u"\\Temp\\hidden.ini"), attributes);
    // Needed for the next round: CREATE_ALWAYS in writeFile is refused on an existing hidden or
    // system file.
    ASSERT_TRUE(ce::SetFileAttributesW(u"\\Temp\\hidden.ini", ce::FILE_ATTRIBUTE_NORMAL));
  }

  // A read-only file cannot be opened for writing: it stays as it was.
  writeFile("\\Temp\\locked.ini", "[S]\r\nA=1\r\n");
  ASSERT_TRUE(ce::SetFileAttributesW(u"\\Temp\\locked.ini", ce::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(WriteProfileString("S", "A", "2", "\\Temp\\locked.ini"), kProfileFileError);
  EXPECT_EQ(readFile("\\Temp\\locked.ini"), "[S]\r\nA=1\r\n");
  EXPECT_EQ(ce::GetFileAttributesW(u"\\Temp\\locked.ini"), ce::FILE_ATTRIBUTE_READONLY);

  // Files beside it, whatever their names, are left alone.
  writeFile("\\Temp\\s.ini", "[S]\r\nA=1\r\n");
  // The first two are names the replacement file would itself try, so the write has to move on to
  // a free one instead of overwriting or deleting them.
  for (const char* name : {"\\Temp\\s.in~", "\\Temp\\s.in$", "\\Temp\\s.ini.new~"})
    writeFile(name, "mine");
  EXPECT_EQ(WriteProfileString("S", "A", "2", "\\Temp\\s.ini"), kProfileOk);
  EXPECT_EQ(readFile("\\Temp\\s.ini"), "[S]\r\nA=2\r\n");
  for (const char* name : {"\\Temp\\s.in~", "\\Temp\\s.in$", "\\Temp\\s.ini.new~"})
    EXPECT_EQ(readFile(name), "mine") << name;
}

// Both arguments are placed in single quotes for the shell, so neither may contain one; the
// scripts use double quotes inside. Only standard output is returned.
std::string runPython(const std::string& script, const std::string& host) {
  const std::string command = "python3 -c '" + script + "' '" + host + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // A pipe that did not open counts as -1, so it fails here just like a script that ends with an
  // error, such as an exception in the parser.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  return output;
}

TEST_F(ProfileIniTest, WrittenFilesReadBackTheSameThroughConfigparser) {
  writeFile("\\Temp\\conn.ini",
            "[WFClient]\r\nVersion=2\r\n\r\n[ApplicationServers]\r\nWord=\r\n\r\n[Word]\r\n"
            "Address=10.0.0.1\r\n");
  struct Entry {
    const char* section;
    const char* key;
    const char* value;
  };
  // The entries cover a replaced value, new keys in existing sections, a section that does not
  // exist yet and an empty value. "#Word" and "&" check that such characters pass through
  // unchanged.
  const Entry entries[] = {
      {"WFClient", "Version", "3"},          {"WFClient", "ProxyType", "None"},
      {"Word", "Address", "portal.example"}, {"Word", "InitialProgram", "#Word"},
      {"Word", "Title", "Word & Excel"},     {"Excel", "Address", "10.0.0.2"},
      {"ApplicationServers", "Excel", ""},
  };
  for (const Entry& e : entries)
    ASSERT_EQ(WriteProfileString(e.section, e.key, e.value, "\\Temp\\conn.ini"), 0);

  // The file's path on the host, since Python runs outside the emulated device.
  const std::string host = (device_.fs() / "Temp" / "conn.ini").string();
  // strict makes the parser reject a repeated section or key, so a write that added a second line
  // instead of replacing the first would fail. Without interpolation a "%" is ordinary text,
  // optionxform keeps the case of the keys, and latin-1 can decode any byte.
  const std::string dump = runPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None, strict=True)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding=\"latin-1\")\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s):\n"
      "        print(s + \"|\" + k + \"|\" + v)\n",
      host);
  detail::resetProfileCache();
  size_t count = 0;
  for (size_t pos = 0; pos < dump.size();) {
    const size_t end = dump.find('\n', pos);
    const std::string line = dump.substr(pos, end - pos);
    pos = end + 1;
    // Only the first two bars separate fields, so a bar in the value would stay part of it.
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    const std::string section = line.substr(0, a), key = line.substr(a + 1, b - a - 1),
                      value = line.substr(b + 1);
    char buffer[256];
    // The default differs from all the values written, so a key that only the parser finds shows
    // up as a mismatch.
    ReadProfileString(section.c_str(), key.c_str(), "<absent>", buffer, sizeof buffer,
                      "\\Temp\\conn.ini");
    EXPECT_EQ(buffer, value) << section << " " << key;
    ++count;
  }
  // Three keys from the start and five added ones; the two replaced values add nothing. The count
  // also keeps the test from passing when the dump is empty and the loop never runs.
  EXPECT_EQ(
      count,
      8u);  // Version, ProxyType, Word, Excel, Address, InitialProgram, Title, Excel's Address
}

}  // namespace
}  // namespace kvl
