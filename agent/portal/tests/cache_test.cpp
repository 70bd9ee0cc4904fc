// Cache folders and files: defaults written back and created, stored folders
// taken as they are, terminal-mode defaults, fresh tick-count names, the
// application-set cache replaced whole and walked like the live answer.
#include "support.h"

#include "agent/portal/cache.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/folders.h"

#include <ce/file.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kvl::testing {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream file(std::string(PROTOCOL_FIXTURES) + "/responses/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Widens byte by byte, which gives the right characters for ASCII text only.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool isDirectory(const std::string& path) {
  const ce::DWORD attributes = ce::GetFileAttributesW(wide(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so without the first
  // comparison a missing path would pass for a directory.
  return attributes != ce::INVALID_FILE_ATTRIBUTES &&
         (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string applicationCache() {
  char folder[kCacheFolderChars];
  GetApplicationCacheFolder(folder, sizeof folder);
  return folder;
}

std::string resourceCache() {
  char folder[kCacheFolderChars];
  GetResourceCacheFolder(folder, sizeof folder);
  return folder;
}

std::string appDataFolder() {
  char folder[kCacheFolderChars] = "";
  GetFolderByName("AppData", folder, sizeof folder);
  return folder;
}

// The names in a device folder.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  ce::WIN32_FIND_DATAW data{};
  ce::HANDLE find = ce::FindFirstFileW(wide(folder + "\\*").c_str(), &data);
  if (find == ce::INVALID_HANDLE_VALUE) return names;
  do {
    std::string name;
    // Narrowing to char keeps ASCII names intact; the names expected by these tests are all ASCII.
    for (const char16_t* c = data.cFileName; *c; ++c) name += static_cast<char>(*c);
    if (name != "." && name != "..") names.insert(name);
  } while (ce::FindNextFileW(find, &data));
  ce::FindClose(find);
  return names;
}

class CacheTest : public PortalTest {
 protected:
  // Folder state is reset on both sides of a test, so that one test's folders do not carry over
  // into the next.
  CacheTest() { detail::resetFolders(); }
  ~CacheTest() override { detail::resetFolders(); }
};

TEST_F(CacheTest, MissingFolderValuesTakeTheDefaultsWriteThemBackAndCreateThem) {
  const std::string app = applicationCache();
  EXPECT_EQ(app, appDataFolder() + "\\QDAgent\\AppCache");
  // The lookup above is what stores the default, so the registry is read after it.
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Application Cache"), app);
  EXPECT_TRUE(isDirectory(app));
  const std::string resource = resourceCache();
  EXPECT_EQ(resource, appDataFolder() + "\\QDAgent\\ResourceCache");
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Resource Cache"), resource);
  EXPECT_TRUE(isDirectory(resource));
}

TEST_F(CacheTest, StoredFolderIsTakenAndCreatedWithItsParents) {
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Application Cache", "\\My Cache\\deep\\apps");
  EXPECT_EQ(applicationCache(), "\\My Cache\\deep\\apps");
  EXPECT_TRUE(isDirectory("\\My Cache\\deep\\apps"));
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Application Cache"),
            "\\My Cache\\deep\\apps");
}

TEST_F(CacheTest, TerminalModeUsesTheAppDataFolderAndTheTempFolder) {
  MakeTerminalDevice();
  // The constructor's reset ran before the device became a terminal, so the folders are reset
  // again before the first lookup.
  detail::resetFolders();
  EXPECT_EQ(resourceCache(), "\\temp");
  EXPECT_TRUE(isDirectory("\\temp"));
  EXPECT_EQ(applicationCache(), appDataFolder());
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "Resource Cache"), "\\temp");
}

TEST_F(CacheTest, CacheFileNamesAreTheTickCountWithTheExtension) {
  const std::string app = applicationCache();
  char name[kCacheFolderChars];
  MakeCacheFileName(name, "ico", sizeof name);
  const std::string text = name;
  // rfind with position 0 is a prefix test. It is an ASSERT because the substr below cuts off
  // exactly this prefix.
  ASSERT_EQ(text.rfind(app + "\\", 0), 0u) << text;
  const std::string file = text.substr(app.size() + 1);
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(file.substr(file.size() - 4), ".ico");
  // The first character that is neither a digit nor a minus must be the dot. For "-123.ico" the
  // size is 8 and the dot is at 4, which is 8 - 4.
  EXPECT_EQ(file.find_first_not_of("-0123456789"), file.size() - 4) << file;
  // Without an extension there is no dot, so the whole name must consist of digits.
  MakeResourceCacheFileName(name, nullptr, sizeof name);
  const std::string resource = name;
  EXPECT_EQ(resource.substr(resourceCache().size() + 1).find_first_not_of("0123456789"),
            std::string::npos)
      << resource;
}

TEST_F(CacheTest, FilesMadeInOneMillisecondGetFreshNames) {
  std::set<std::string> paths;
  // Twenty files in a tight loop make it likely that several share one tick count, which is the
  // case where a name built from the tick count alone would repeat.
  for (int i = 0; i < 20; ++i) {
    char path[kCacheFolderChars];
    ce::HANDLE file = CreateResourceCacheFile(path, "VEX", sizeof path);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
    ce::DWORD written = 0;
    ASSERT_TRUE(ce::WriteFile(file, &i, sizeof i, &written, nullptr));
    ce::CloseHandle(file);
    EXPECT_TRUE(paths.insert(path).second) << path;
  }
  // Counting the files in the folder complements the path check: it shows that all twenty exist on
  // the device.
  EXPECT_EQ(namesIn(resourceCache()).size(), 20u) << "no file overwrote another";
}

TEST_F(CacheTest, AppDataCacheIsReplacedWholeAndReadBack) {
  // The first document is longer than the second, so bytes left over from it would show up when
  // the cache is read back.
  SaveAppDataCache("<first>a longer first document</first>");
  SaveAppDataCache("<second/>");
  char* text = ReadAppDataCache();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "<second/>");
  // The caller owns the text returned by ReadAppDataCache and releases it with FreeBuffer.
  FreeBuffer(text);
  EXPECT_EQ(namesIn(applicationCache()), (std::set<std::string>{"appdata.xml"}))
      << "no temporary file is left";
}

TEST_F(CacheTest, MissingCacheFileWalksNothing) {
  int calls = 0;
  // The lambda captures nothing, so that it converts to a plain function pointer; the counter
  // reaches it through the context argument.
  WalkCachedAppData(
      &calls, [](void* c, void*, PortalError*) { return ++*static_cast<int*>(c), 0; }, 0, nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadAppDataCache(), nullptr);
}

int collectNames(void* context, void* descriptor, PortalError*) {
  if (descriptor != nullptr)
    static_cast<std::vector<std::string>*>(context)->push_back(
        static_cast<AppDataRecord*>(static_cast<AppDataDescriptor*>(descriptor)->record)->inName);
  return 0;
}

TEST_F(CacheTest, CachedWalkReportsTheSavedAnswerAndKeepsTheFile) {
  SaveAppDataCache(fixture("remote.xml").c_str());
  std::vector<std::string> names;
  WalkCachedAppData(&names, collectNames, 0, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"Word", "Calc.exe"}));
  // collectNames appends, so the list is emptied before the second walk.
  names.clear();
  WalkAppDataFile(applicationCache().c_str(), &names, collectNames);
  EXPECT_EQ(names, (std::vector<std::string>{"Word", "Calc.exe"})) << "the file stays after a walk";
}

TEST_F(CacheTest, DeleteMatchingFilesLeavesDirectoriesAndOtherFiles) {
  const std::string folder = applicationCache();
  for (const char* name : {"a.ico", "b.ico", "c.xml"}) {
    ce::HANDLE file = ce::CreateFileW(wide(folder + "\\" + name).c_str(), ce::GENERIC_WRITE, 0,
                                      nullptr, ce::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, ce::INVALID_HANDLE_VALUE);
    ce::CloseHandle(file);
  }
  // This directory matches the pattern by name, so its survival shows that matching directories
  // are left alone.
  CreateDirectoryPath((folder + "\\d.ico").c_str());
  DeleteMatchingFiles(folder.c_str(), "\\*.ico");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"c.xml", "d.ico"}));
}

// The folders under the device's root, as host paths (UTF-8, '/').
std::set<std::string> foldersOnDevice(const std::filesystem::path& root) {
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_directory())
      folders.insert(std::filesystem::relative(entry.path(), root).string());
  return folders;
}

// Under code page 932 a double-byte character's second byte may be 0x5C, the
// backslash's byte: the path is split between characters only, so each
// level is made whole and no folder is named after a lone lead byte.
TEST(CreateDirectoryPathTest, UnderCodePage932ATrailBackslashStaysInsideItsName) {
  ce::testing::TempDevice device([](ce::device::Profile& p) { p.ansiCodePage = 932; });
  // 0x95 0x5C is U+8868, "\xE8\xA1\xA8" in UTF-8.
  struct Case {
    const char* path;
    std::set<std::string> made;
  };
  // In the first path the 0x5C after 0x95 completes the character, and the next 0x5C is the
  // separator. Splitting at every 0x5C byte would cut the name after its lead byte.
  const Case kCases[] = {
      {"\\T\x95\x5C\\In\x95\x5C", {"T\xE8\xA1\xA8", "T\xE8\xA1\xA8/In\xE8\xA1\xA8"}},
      {"\\A\\B\x95\x5C\\C", {"A", "A/B\xE8\xA1\xA8", "A/B\xE8\xA1\xA8/C"}},
      {"\\D\x95\x5C\\", {"D\xE8\xA1\xA8"}},
      {"\\\x95\x5C\x95\x5C", {"\xE8\xA1\xA8\xE8\xA1\xA8"}},
  };
  for (const Case& c : kCases) {
    // All cases share one device, so folders made by earlier cases are subtracted. This works
    // because no case expects a folder that an earlier one already made.
    const std::set<std::string> before = foldersOnDevice(device.fs());
    CreateDirectoryPath(c.path);
    std::set<std::string> made;
    for (const std::string& folder : foldersOnDevice(device.fs()))
      if (!before.count(folder)) made.insert(folder);
    EXPECT_EQ(made, c.made) << c.path;
  }
}

}  // namespace
}  // namespace kvl::testing
