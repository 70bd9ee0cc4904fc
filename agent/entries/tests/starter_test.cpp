// The pieces of an entry: the icon images made from the portal's icon text,
// starter copies (stamped, recorded, never overwritten, none without a
// source), marker extensions and types (a failing type leaves nothing
// behind), and launch files (desktop ones kept, others replaced; the cookie
// only from a node of the agent's list).
#include "enumeration_double.h"
#include "entries_support.h"

#include "agent/entries/internal.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"

#include <ce/file.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <random>
#include <regex>

namespace kvl::testing {
namespace {

// Pixel (x, y) of a 4-bit image stored bottom row first, rows of side / 2 bytes.
int pixelAt(const uint8_t* image, int side, int x, int y) {
  const uint8_t byte = image[(side - 1 - y) * (side / 2) + x / 2];
  return x % 2 == 0 ? byte >> 4 : byte & 0xF;
}
// Mask bit (x, y) of a mask stored bottom row first, rows of 4 bytes.
int maskAt(const uint8_t* mask, int side, int x, int y) {
  return (mask[(side - 1 - y) * 4 + x / 8] >> (7 - x % 8)) & 1;
}

// An icon text: colour letter c(x, y) for each pixel, mask letters m(i).
template <typename Colour, typename Mask>
std::string iconText(Colour c, Mask m) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += m(i);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) text += c(x, y);
  return text;
}

TEST(IconImageTest, LettersBecomePixelsTopRowLastWithTheGreysExchanged) {
  // Pixel (x, y) gets index (x + 3y) mod 16; mask bit set where x == y.
  const std::string text = iconText([](int x, int y) { return char('A' + (x + 3 * y) % 16); },
                                    [](int i) {
                                      const int y = i / 8, nibble = i % 8;
                                      // bits of the nibble cover x = 4 * nibble .. + 3
                                      int value = 0;
                                      for (int b = 0; b < 4; ++b)
                                        if (4 * nibble + b == y) value |= 8 >> b;
                                      return char('A' + value);
                                    });
  for (bool exchange : {true, false}) {
    const IconImage image = DecodeIconImage(text.c_str(), exchange);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        int expected = (x + 3 * y) % 16;
        if (exchange && (expected == 7 || expected == 8)) expected = 15 - expected;
        ASSERT_EQ(pixelAt(image.data(), 32, x, y), expected) << x << "," << y << " " << exchange;
        ASSERT_EQ(maskAt(image.data() + 512, 32, x, y), x == y ? 1 : 0) << x << "," << y;
      }
  }
}

TEST(IconImageTest, AllLettersAOrMissingLettersGiveKnownBytes) {
  const IconImage black = DecodeIconImage(std::string(1280, 'A').c_str(), true);
  EXPECT_EQ(black, IconImage{}) << "colour 0 everywhere, every pixel opaque";
  const IconImage missing = DecodeIconImage("", true);
  for (uint8_t byte : missing) ASSERT_EQ(byte, 175);  // NUL letters
  const IconImage none = DecodeIconImage(nullptr, true);
  EXPECT_EQ(none, missing);
  // Letters past the 1280th are never read.
  EXPECT_EQ(DecodeIconImage((std::string(1280, 'A') + "PPPP").c_str(), true), black);
}

TEST(IconImageTest, SmallImageTakesRowsZeroOneFourFiveAndEveryOtherPixel) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    IconImage large;
    for (uint8_t& byte : large) byte = static_cast<uint8_t>(random());
    const SmallIconImage small = ShrinkIconImage(large);
    // In memory order: small row k is large row 4 (k / 2) + k % 2; with the
    // rows stored bottom first, small y (from the top) maps as follows.
    for (int k = 0; k < 16; ++k) {
      const int source = 4 * (k / 2) + k % 2;
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(pixelAt(small.data(), 16, x, 15 - k),
                  pixelAt(large.data(), 32, 2 * x, 31 - source))
            << k << "," << x;
    }
    // Mask: small row k is large row 2k, every other bit; two zero bytes end
    // each row.
    for (int k = 0; k < 16; ++k) {
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(maskAt(small.data() + 128, 16, x, 15 - k),
                  maskAt(large.data() + 512, 32, 2 * x, 31 - 2 * k))
            << k << "," << x;
      EXPECT_EQ(small[128 + 4 * k + 2], 0);
      EXPECT_EQ(small[128 + 4 * k + 3], 0);
    }
  }
}

class StarterTest : public EntriesTest {
 protected:
  StarterTest() {
    detail::forgetStarterSourceSize();
    SetPocketPcShell(0);
    char module[300] = "";
    GetModuleDirectory(module);
    data_ = std::string(module) + "QDAgent";
    MakeDeviceFolder(data_);
  }
  ~StarterTest() override {
    ReleaseState(state_);
    detail::forgetStarterSourceSize();
  }
  AgentState state_{};
  std::string data_;
};

TEST_F(StarterTest, StarterCopyIsStampedRecordedAndNeverOverwritten) {
  const std::string icon(1280, 'C');
  WriteDeviceFile(StarterSourcePath(), StandInStarterSource());
  const std::string target = data_ + "\\Sales.exe";
  EXPECT_EQ(MakeIconStarter(icon.c_str(), target.c_str()), 1);
  const std::string copy = *ReadDeviceFile(target);
  EXPECT_EQ(copy.size(), StandInStarterSource().size());
  const IconImage large = DecodeIconImage(icon.c_str(), true);
  EXPECT_NE(copy.find(std::string(large.begin(), large.end())), std::string::npos);
  const std::string largeTemplate(kLargeIconTemplate.begin(), kLargeIconTemplate.end());
  EXPECT_EQ(copy.find(largeTemplate), std::string::npos);
  EXPECT_EQ(
      GetString(ce::HKEY_CURRENT_USER,
                (std::u16string(kAgentKeyPath) + u"\\Uninstall\\QDIcon").c_str(), target.c_str()),
      target);

  // A second copy to the same place leaves the first as it is.
  EXPECT_EQ(MakeIconStarter(std::string(1280, 'D').c_str(), target.c_str()), 0);
  EXPECT_EQ(*ReadDeviceFile(target), copy);
}

// A copy that cannot be made whole (its source cannot be read) is neither
// left on the device nor recorded; a copy that exists already keeps its
// record.
TEST_F(StarterTest, ACopyCutShortIsRemovedWithItsRecord) {
  WriteDeviceFile(StarterSourcePath(), StandInStarterSource());
  const std::u16string copies = std::u16string(kAgentKeyPath) + u"\\Uninstall\\QDIcon";
  const std::string kept = data_ + "\\Kept.exe";
  ASSERT_EQ(MakeIconStarter(std::string(1280, 'B').c_str(), kept.c_str()), 1);
  ASSERT_EQ(GetString(ce::HKEY_CURRENT_USER, copies.c_str(), kept.c_str()), kept);

  ASSERT_TRUE(ce::faults::setReadFailure(ce::utf8ToWide(StarterSourcePath()).c_str(),
                                         ce::ERROR_READ_FAULT));
  const std::string target = data_ + "\\Sales.exe";
  EXPECT_EQ(MakeIconStarter(std::string(1280, 'C').c_str(), target.c_str()), 0);
  EXPECT_FALSE(DeviceFileExists(target));
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, copies.c_str(), target.c_str()), std::nullopt);
  // The existing copy is not made again and stays recorded.
  EXPECT_EQ(MakeIconStarter(std::string(1280, 'C').c_str(), kept.c_str()), 0);
  EXPECT_EQ(GetString(ce::HKEY_CURRENT_USER, copies.c_str(), kept.c_str()), kept);
  ce::faults::clearAll();
}

TEST_F(StarterTest, ImageWhoseTemplateIsMissingStaysTheSourcesOwn) {
  // A source that holds only the large template: the small image is not found.
  std::string source = StandInStarterSource();
  const std::string smallTemplate(kSmallIconTemplate.begin(), kSmallIconTemplate.end());
  source.replace(source.find(smallTemplate), smallTemplate.size(), std::string(192, 'x'));
  WriteDeviceFile(StarterSourcePath(), source);
  const std::string target = data_ + "\\Sales.exe";
  ASSERT_EQ(MakeIconStarter(std::string(1280, 'B').c_str(), target.c_str()), 1);
  const std::string copy = *ReadDeviceFile(target);
  EXPECT_NE(copy.find(std::string(192, 'x')), std::string::npos);
  EXPECT_NE(copy, source);
  // A source without either template is copied byte for byte.
  detail::forgetStarterSourceSize();
  WriteDeviceFile(StarterSourcePath(), "plain program bytes");
  ASSERT_EQ(MakeIconStarter(std::string(1280, 'B').c_str(), (data_ + "\\Plain.exe").c_str()), 1);
  EXPECT_EQ(*ReadDeviceFile(data_ + "\\Plain.exe"), "plain program bytes");
}

TEST_F(StarterTest, WithoutTheSourceTheMenuEntryAndLaunchFileAreStillMade) {
  AgentConfig& config = state_.context.configuration;
  config.startMenuEnabled.value = Box(1);
  const std::string element = "<AppData><InName>sales</InName></AppData>";
  AppDataRecord record{};
  std::snprintf(record.fName, sizeof record.fName, "Sales");
  AppDataDescriptor descriptor{element.c_str(), element.size(), &record, kAppDataRecordSize};
  EXPECT_EQ(MakeIconStarter("", (data_ + "\\Other.exe").c_str()), 0);
  CreateMenuEntries(&state_, &record, &descriptor);
  EXPECT_FALSE(DeviceFileExists(data_ + "\\Sales.exe"));
  EXPECT_EQ(ReadDeviceFile(data_ + "\\Sales.qdagent"), element);
  int markers = 0;
  for (const auto& [path, bytes] : SnapshotFiles())
    if (path.rfind(std::string(kAgentMenuFolder) + "\\Sales.qdaapp", 0) == 0) ++markers;
  EXPECT_EQ(markers, 1);
}

TEST_F(StarterTest, MarkerExtensionCarriesTheProcessAndACounter) {
  static const std::regex form(R"(\.qdaapp([0-9a-f]{8})([0-9]+))");
  std::smatch first, second;
  const std::string a = NewMarkerExtension();
  const std::string b = NewMarkerExtension();
  ASSERT_TRUE(std::regex_match(a, first, form)) << a;
  ASSERT_TRUE(std::regex_match(b, second, form)) << b;
  EXPECT_EQ(std::stoul(first[1], nullptr, 16) & 0xFFFF, ce::GetCurrentProcessId() & 0xFFFF);
  EXPECT_EQ(std::stoul(second[2]), std::stoul(first[2]) + 1);
  EXPECT_NE(MarkerSuffix(a.c_str()), nullptr);
}

TEST_F(StarterTest, SecondMarkerOfTheSameNameMakesNoNewFileOrType) {
  const std::string folder = std::string(kAgentMenuFolder) + "\\Office";
  MakeDeviceFolder(folder);
  auto markerTypes = [] {
    int count = 0;
    for (const auto& [name, value] : SnapshotRegistry())
      if (name.rfind("HKLM\\Software\\Classes\\.qdaapp", 0) == 0 &&
          name.find('|') == std::string::npos)
        ++count;
    return count;
  };
  MakeMarkerExtension(folder.c_str(), "\\x\\Sales.exe,0", "Sales");
  const FileTree once = SnapshotFiles();
  EXPECT_EQ(markerTypes(), 1);
  MakeMarkerExtension(folder.c_str(), "\\x\\Sales.exe,0", "Sales");
  EXPECT_EQ(SnapshotFiles(), once);
  EXPECT_EQ(markerTypes(), 1);
  // Another name in the same folder gets its own.
  MakeMarkerExtension(folder.c_str(), "\\x\\Ledger.exe,0", "Ledger");
  EXPECT_EQ(markerTypes(), 2);
}

// A marker that went away between two enumerations (deleted by hand) is made
// again by the next one.
TEST_F(StarterTest, MarkerDeletedBetweenEnumerationsIsMadeAgain) {
  const std::string folder = DeviceFolder("Programs") + "\\Office";
  MakeDeviceFolder(folder);
  auto markers = [&] {
    std::vector<std::string> found;
    for (const auto& [path, bytes] : SnapshotFiles())
      if (path.rfind(folder + "\\Sales.qdaapp", 0) == 0) found.push_back(path);
    return found;
  };
  MakeMarkerExtension(folder.c_str(), "\\x\\Sales.exe,0", "Sales");
  const std::vector<std::string> first = markers();
  ASSERT_EQ(first.size(), 1u);
  ce::DeleteFileW(std::u16string(first[0].begin(), first[0].end()).c_str());
  RemoveAllAppEntries(&state_, 0);  // the next enumeration starts
  MakeMarkerExtension(folder.c_str(), "\\x\\Sales.exe,0", "Sales");
  EXPECT_EQ(markers().size(), 1u);
}

TEST_F(StarterTest, MarkerTypeThatCannotBeMadeWholeLeavesNothing) {
  // The class key's name is past the registry's limit while the extension's
  // is not: the extension key made first goes again.
  std::string extension = ".qdaapp" + std::string(246, 'a');
  const std::string copy = extension;
  const RegistryTree before = SnapshotRegistry();
  EXPECT_EQ(RegisterMarkerType(extension.data(), "\\x.exe,0"), 0);
  EXPECT_EQ(extension, copy);
  EXPECT_EQ(SnapshotRegistry(), before);
  // Texts that are no marker extension never become a key.
  for (const char* text : {".exe", ".qdaapp", "..\\qdaapp12", ".qdaappxyz", ""}) {
    std::string other = text;
    EXPECT_EQ(RegisterMarkerType(other.data(), "\\x.exe,0"), 0) << text;
  }
  EXPECT_EQ(SnapshotRegistry(), before);
  std::string good = NewMarkerExtension();
  EXPECT_EQ(RegisterMarkerType(good.data(), "\\x.exe,0"), 1);
}

// A marker type never outlives its file: none is made where the marker
// file cannot be written, and an "Application Errors" folder's markers go
// with their types.
TEST_F(StarterTest, MarkerTypesGoWithTheirFiles) {
  struct Case {
    const char* name;
    std::string folder;
    bool made;
  };
  const Case cases[] = {
      {"folder that does not exist", data_ + "\\Missing", false},
      {"folder text that cannot be a folder", data_ + "\\Sa:les", false},
      {"existing folder", data_, true},
  };
  for (const Case& c : cases) {
    const RegistryTree before = SnapshotRegistry();
    MakeMarkerExtension(c.folder.c_str(), "\\x\\Sales.exe,0", "Sales");
    const RegistryTree after = SnapshotRegistry();
    size_t added = 0;
    for (const auto& [key, value] : after) added += before.count(key) ? 0 : 1;
    EXPECT_EQ(added != 0, c.made) << c.name;
  }

  // The folder and the marker the agent made go with the marker's type and
  // their records (the agent's record keys may stay, empty).
  auto withoutKeysOfTheAgent = [](RegistryTree tree) {
    std::erase_if(tree, [](const auto& entry) {
      return entry.second == "<key>" && entry.first.rfind("HKLM\\Software\\KORVEL", 0) == 0;
    });
    return tree;
  };
  const std::string errors = DeviceFolder("StartMenu") + "\\Application Errors";
  MakeDeviceFolder(DeviceFolder("StartMenu"));
  const RegistryTree before = withoutKeysOfTheAgent(SnapshotRegistry());
  MakeEntryFolder(errors);
  MakeMarkerExtension(errors.c_str(), "\\x\\Sales.exe,0", "Sales");
  ASSERT_NE(withoutKeysOfTheAgent(SnapshotRegistry()), before);
  CleanErrorFolder(errors.c_str());
  EXPECT_FALSE(DeviceFolderExists(errors));
  EXPECT_EQ(withoutKeysOfTheAgent(SnapshotRegistry()), before);
}

TEST_F(StarterTest, DesktopLaunchFileKeepsTheFirstAndMenuLaunchFileIsReplaced) {
  AppDataRecord record{};
  const std::string first = "<AppData><InName>v1</InName></AppData>";
  const std::string second = "<AppData><InName>v2</InName></AppData>";
  AppDataDescriptor one{first.c_str(), first.size(), &record, kAppDataRecordSize};
  AppDataDescriptor two{second.c_str(), second.size(), &record, kAppDataRecordSize};
  const std::string kept = data_ + "\\Kept.qdagent";
  const std::string replaced = data_ + "\\Replaced.qdagent";
  WriteLaunchFile(kept.c_str(), kLaunchFileIfNew, &one, &record);
  WriteLaunchFile(kept.c_str(), kLaunchFileIfNew, &two, &record);
  WriteLaunchFile(replaced.c_str(), kLaunchFileReplace, &two, &record);
  WriteLaunchFile(replaced.c_str(), kLaunchFileReplace, &one, &record);
  EXPECT_EQ(ReadDeviceFile(kept), first);
  EXPECT_EQ(ReadDeviceFile(replaced), first);
}

TEST_F(StarterTest, CookieComesOnlyFromANodeOfTheAgentsList) {
  char cookie[] = "<ClientCookie name=\"ServerPreferenceInfo\">x</ClientCookie>";
  AppNameNode node{};
  node.cookieText = cookie;
  AppNameNode stray{};
  stray.cookieText = cookie;
  state_.context.applicationNames = &node;
  AppDataRecord record{};
  const std::string element = "<AppData/>";
  AppDataDescriptor descriptor{element.c_str(), element.size(), &record, kAppDataRecordSize};
  const std::string path = data_ + "\\App.qdagent";
  const struct {
    uintptr_t preference;
    std::string text;
  } cases[] = {
      {reinterpret_cast<uintptr_t>(&node), element + cookie},
      {reinterpret_cast<uintptr_t>(&stray), element},
      {0, element},
  };
  for (const auto& c : cases) {
    record.serverPreference = c.preference;
    WriteLaunchFile(path.c_str(), kLaunchFileReplace, &descriptor, &record, &state_);
    EXPECT_EQ(ReadDeviceFile(path), c.text);
  }
  state_.context.applicationNames = nullptr;
}

}  // namespace
}  // namespace kvl::testing
