// Configuration files: the built-in set (every name, loaded and checked for
// duplicates, and its "Top Level" rows), the opener's join and limit, and
// loading from a directory.
#include "libs/confstore/internal.h"

#include "libs/logging/logging.h"
#include "libs/logging/tests/last_error.h"

#include <ce/file.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

// A null text becomes "<null>", so a missing row fails as a readable mismatch and stays distinct
// from a row whose value is empty, which gives "".
std::string utf8(const char16_t* text) { return text ? ce::wideToUtf8(text) : "<null>"; }

// The tables nest: an entry of the outer table holds a section's own KeyedTable as its value. The
// result is borrowed from the loaded file and is valid only until that file is released.
const KeyedTable* sectionOf(const KeyedTable* sections, const char16_t* name) {
  const KeyedTableEntry* e = KeyedTable_find(sections, KeyedTable_hash(name), name);
  return e ? static_cast<const KeyedTable*>(e->value) : nullptr;
}

// Takes a null table, so it can be chained onto sectionOf: a missing section and a missing key
// both come back as null, which utf8 shows as "<null>".
const char16_t* valueOf(const KeyedTable* keys, const char16_t* name) {
  const KeyedTableEntry* e = keys ? KeyedTable_find(keys, KeyedTable_hash(name), name) : nullptr;
  return e ? static_cast<const char16_t*>(e->value) : nullptr;
}

// A loaded file, released with its tables.
struct Loaded {
  KeyedTable* sections = nullptr;
  char16_t* text = nullptr;
  // Runs on the early return of a failed ASSERT too, so a test that stops halfway still gives its
  // tables back. A Loaded must not be copied, since both copies would release the same pointers.
  ~Loaded() { ConfigFile_release(sections, text); }
};

class ConfigFileTest : public ::testing::Test {
 protected:
  // The error is kept per thread and would otherwise carry over from one test to the next; the
  // tests that expect code 0 rely on this reset.
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }
  void TearDown() override { VEXClientError_setThreadErrorMessage(nullptr); }
  // gtest builds a new fixture object for each test, so files written by one test are not seen by
  // another.
  ce::testing::TempDevice device_;
};

TEST_F(ConfigFileTest, EveryBuiltinNameLoadsWithoutDuplicates) {
  struct Case {
    const char16_t* name;
    // The number of sections the text must hold, "Top Level" and empty sections included.
    int32_t sections;
  };
  constexpr Case kCases[] = {
      {u"HARDCODEDALLREGIONS", 37},
      {u"All_Regions.ini", 37},
      {u"regions.ini", 6},
      {u"canonicalization.ini", 5},
      {u"Trusted_Region.ini", 3},
      {u"Untrusted_Region.ini", 3},
      {u"Unknown_region.ini", 2},
      {u"usertemplate\\All_Regions.ini", 35},
      {u"usertemplate\\Trusted_Region.ini", 2},
      {u"usertemplate\\Untrusted_Region.ini", 2},
      {u"usertemplate\\Unknown_Region.ini", 2},
  };
  // Ties the list above to the built-in set: a text added there without a row here stops the test.
  ASSERT_EQ(kBuiltinTextCount, std::size(kCases));
  // Holds addresses, not contents, so its size tells how many separate texts the names lead to.
  std::set<const char16_t*> texts;
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.name));
    Loaded file;
    // A null directory selects the built-in set instead of a file on the device.
    ASSERT_EQ(ConfigFile_load(nullptr, c.name, &file.sections, &file.text), 0);
    EXPECT_EQ(KeyedTable_count(file.sections), c.sections);
    EXPECT_EQ(KeyedTable_findDuplicate(file.sections), nullptr);
    // The check above compares section names only; a key repeated inside a section shows up only
    // when that section's own table is checked.
    for (int32_t i = 0; i < KeyedTable_count(file.sections); ++i) {
      const auto* keys = static_cast<const KeyedTable*>(KeyedTable_item(file.sections, i)->value);
      EXPECT_EQ(KeyedTable_findDuplicate(keys), nullptr)
          << utf8(KeyedTable_item(file.sections, i)->name);
    }
    EXPECT_EQ(logging_testing::lastErrorCode(), 0);
    // Finds the text behind the name without regard to case. Eleven names must leave ten
    // addresses; a separate copy for the shared pair would make it eleven.
    for (size_t i = 0; i < kBuiltinTextCount; ++i)
      if (ce::equalsNoCase(kBuiltinTexts[i].name, c.name)) texts.insert(kBuiltinTexts[i].text);
  }
  EXPECT_EQ(texts.size(), 10u);  // "HARDCODEDALLREGIONS" and "All_Regions.ini" share a text
}

TEST_F(ConfigFileTest, ProfilesTopLevelRows) {
  struct Case {
    const char16_t* name;
    const char16_t* enable;
    const char16_t* allow;
    const char16_t* override;
    const char16_t* unrecognised;
  };
  constexpr Case kCases[] = {
      {u"HARDCODEDALLREGIONS", u"true", u"true", u"true", u"false"},
      {u"usertemplate\\All_Regions.ini", u"true", u"true", u"true", u"true"},
      {u"Trusted_Region.ini", u"true", u"true", u"true", u"true"},
      {u"Untrusted_Region.ini", u"true", u"false", u"true", u"true"},
      {u"Unknown_region.ini", u"true", u"false", u"true", u"false"},
      {u"usertemplate\\Trusted_Region.ini", u"false", u"true", u"true", u"true"},
      {u"usertemplate\\Untrusted_Region.ini", u"false", u"true", u"true", u"true"},
      {u"usertemplate\\Unknown_Region.ini", u"true", u"false", u"true", u"true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.name));
    Loaded file;
    ASSERT_EQ(BuiltinDefaults_get(c.name, &file.sections, &file.text), 0);
    const KeyedTable* top = sectionOf(file.sections, u"Top Level");
    ASSERT_NE(top, nullptr);
    // Six rows are the two version limits and the four columns of the case, so a row added to a
    // profile fails here even if the others are right.
    EXPECT_EQ(KeyedTable_count(top), 6);
    EXPECT_EQ(utf8(valueOf(top, u"Version Minimum")), "10000");
    EXPECT_EQ(utf8(valueOf(top, u"Version Maximum")), "10000");
    EXPECT_EQ(utf8(valueOf(top, u"EnableLockdown")), utf8(c.enable));
    EXPECT_EQ(utf8(valueOf(top, u"AllowConnection")), utf8(c.allow));
    EXPECT_EQ(utf8(valueOf(top, u"OverrideInvalidVEXParameters")), utf8(c.override));
    EXPECT_EQ(utf8(valueOf(top, u"AllowUnrecognisedVEXParameters")), utf8(c.unrecognised));
    // The section has to be present yet empty; the null check keeps a missing section from passing
    // as an empty one.
    const KeyedTable* preferences = sectionOf(file.sections, u"Preferences");
    ASSERT_NE(preferences, nullptr);
    EXPECT_EQ(KeyedTable_count(preferences), 0);
  }
}

// The user template differs from the All Regions profile only where listed.
TEST_F(ConfigFileTest, UserTemplateDiffersOnlyWhereListed) {
  Loaded all, user;
  ASSERT_EQ(BuiltinDefaults_get(u"All_Regions.ini", &all.sections, &all.text), 0);
  ASSERT_EQ(BuiltinDefaults_get(u"usertemplate\\All_Regions.ini", &user.sections, &user.text), 0);
  std::map<std::string, std::string> onlyInAll, onlyInUser;
  // Turns the two levels of tables into one map from "section/key" to value, so that two files can
  // be compared row by row.
  auto flatten = [](const KeyedTable* sections) {
    std::map<std::string, std::string> out;
    for (int32_t s = 0; s < KeyedTable_count(sections); ++s) {
      const KeyedTableEntry* section = KeyedTable_item(sections, s);
      // These rows differ between the two files, for example AllowUnrecognisedVEXParameters is
      // false in one and true in the other, and ProfilesTopLevelRows checks them.
      if (ce::equalsNoCase(section->name, u"Top Level")) continue;
      const auto* keys = static_cast<const KeyedTable*>(section->value);
      // An entry for the section itself, so that a section present in just one file is noticed
      // even when it has no keys.
      out["[" + utf8(section->name) + "]"] = "";
      for (int32_t k = 0; k < KeyedTable_count(keys); ++k) {
        const KeyedTableEntry* key = KeyedTable_item(keys, k);
        out[utf8(section->name) + "/" + utf8(key->name)] =
            utf8(static_cast<const char16_t*>(key->value));
      }
    }
    return out;
  };
  auto a = flatten(all.sections), u = flatten(user.sections);
  std::set<std::string> differences;
  // count has to be asked first: u[k] on a missing key would insert an empty row, which the second
  // loop would then report as a difference of its own.
  for (const auto& [k, v] : a)
    if (!u.count(k) || u[k] != v) differences.insert("-" + k + "=" + v);
  // A row whose value changed is reported by both loops: PersistentCacheEnabled appears as
  // "-...=*" and as "+...=false".
  for (const auto& [k, v] : u)
    if (!a.count(k) || a[k] != v) differences.insert("+" + k + "=" + v);
  // The two bracketed entries account for the section counts tested above: 37 in All Regions less
  // 2 gives 35 in the user template.
  const std::set<std::string> expected = {
      "-Client Engine/Title=",
      "-Client Engine/PanningPosition=*",
      "-Client Engine/ScaleFactor=*",
      "-Client Engine/PanCustomX=*",
      "-Client Engine/PanCustomY=*",
      "-Client Engine\\Session Sharing/EnableIPCSessionControl=*",
      "-[Network\\Compression]=",
      "-Network\\Compression/Compress=*",
      "-[Virtual Channels\\End User Experience]=",
      "-Virtual Channels\\End User Experience/startSCD=",
      "-Virtual Channels\\End User Experience/qdStartSCD=",
      "-Virtual Channels\\End User Experience/startVFDCD=",
      "-Virtual Channels\\End User Experience/endVFDCD=",
      "-Virtual Channels\\End User Experience/CFDCD=",
      "-Virtual Channels\\End User Experience/COCD=",
      "-Virtual Channels\\End User Experience/AECD=",
      "-Virtual Channels\\End User Experience/RECD=",
      "-Virtual Channels\\End User Experience/REWD=",
      "-Virtual Channels\\End User Experience/NRWD=",
      "-Virtual Channels\\End User Experience/TRWD=",
      "-Virtual Channels\\End User Experience/LPWD=",
      "-Virtual Channels\\End User Experience/BUCC=",
      "-Virtual Channels\\Audio/EnableAudioInputMode=",
      "-Virtual Channels\\Keyboard/TransparentKeyPassthrough=",
      "-Virtual Channels\\Drovan Graphics/PersistentCacheEnabled=*",
      "+Virtual Channels\\Drovan Graphics/PersistentCacheEnabled=false",
      "-Virtual Channels\\Drovan Graphics/PersistentCachePath=",
  };
  EXPECT_EQ(differences, expected);
}

TEST_F(ConfigFileTest, RegionsAndCanonicalMapRows) {
  Loaded regions;
  // The upper-case name must find "regions.ini", as names in the built-in set are matched without
  // regard to case.
  ASSERT_EQ(BuiltinDefaults_get(u"REGIONS.INI", &regions.sections, &regions.text), 0);
  const KeyedTable* trusted = sectionOf(regions.sections, u"Trusted Region");
  EXPECT_EQ(utf8(valueOf(trusted, u"Description")),
            "This region maps the Internet Explorer \"Trusted Zone\"");
  EXPECT_EQ(utf8(valueOf(trusted, u"Priority")), "3");
  // A backslash in a section name does not nest anything: "Trusted Region\Evidence" is an entry
  // beside "Trusted Region" in the same table.
  EXPECT_EQ(utf8(valueOf(sectionOf(regions.sections, u"Trusted Region\\Evidence"),
                         u"InternetExplorerZone")),
            "Trusted,Unsupported");
  EXPECT_EQ(KeyedTable_count(sectionOf(regions.sections, u"Untrusted Region\\Evidence")), 0);
  EXPECT_EQ(utf8(valueOf(sectionOf(regions.sections, u"All Regions"), u"EnableRegion")), "0");
  EXPECT_EQ(utf8(valueOf(sectionOf(regions.sections, u"Untrusted Region"), u"TransitionTo")),
            "Untrusted Region,Trusted Region");
  // The row exists with an empty value; if it were missing, the text would be "<null>".
  EXPECT_EQ(utf8(valueOf(sectionOf(regions.sections, u"Unknown Region"), u"Sandbox")), "");

  Loaded map;
  ASSERT_EQ(BuiltinDefaults_get(u"canonicalization.ini", &map.sections, &map.text), 0);
  EXPECT_EQ(KeyedTable_count(sectionOf(map.sections, u"TCP/IP")), 12);
  EXPECT_EQ(KeyedTable_count(sectionOf(map.sections, u"Drovan3.0")), 6);
  EXPECT_EQ(KeyedTable_count(sectionOf(map.sections, u"ClientDrive")), 2);
  // The row that keeps a key's own name for the whole section, which is why the canonicalizer test
  // gets "Width" for GvClient/Width.
  EXPECT_EQ(utf8(valueOf(sectionOf(map.sections, u"GVClient"), u"*")), "*");
}

TEST_F(ConfigFileTest, NamesOutsideTheSet) {
  Loaded file;
  EXPECT_EQ(BuiltinDefaults_get(u"Unknown_Region.ini", &file.sections, &file.text), 0);
  EXPECT_NE(sectionOf(file.sections, u"Top Level"), nullptr);
  // Near misses: apart from case a name must match exactly, so a forward slash, a trailing space
  // or a missing extension finds nothing.
  for (const char16_t* name :
       {u"nothing.ini", u"usertemplate/All_Regions.ini", u"regions.ini ", u"", u"All Regions"}) {
    // Starting from a value that is not null, the checks below pass only if a failing call clears
    // both outputs. Plain pointers are used because a Loaded would try to release these values.
    KeyedTable* sections = reinterpret_cast<KeyedTable*>(1);
    char16_t* text = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(BuiltinDefaults_get(name, &sections, &text), -2) << utf8(name);
    EXPECT_EQ(ConfigFile_load(nullptr, name, &sections, &text), -2) << utf8(name);
    EXPECT_EQ(sections, nullptr);
    EXPECT_EQ(text, nullptr);
  }
}

// --- Files on the device -----------------------------------------------------------

class ConfigFileDiskTest : public ConfigFileTest {
 protected:
  // Binary mode keeps line ends and bytes above 0x7F as given. The stream is a temporary, so the
  // file is closed before the next statement opens it.
  void write(const std::string& relative, const std::string& content) {
    std::ofstream(device_.fs() / relative, std::ios::binary) << content;
  }
};

// No separator is added: "\conf" and "a.ini" name "\confa.ini". Both files exist with different
// contents, so the text read tells which path was opened.
TEST_F(ConfigFileDiskTest, OpenJoinsDirectoryAndNameAsTheyStand) {
  ASSERT_TRUE(ce::CreateDirectoryW(u"\\conf", nullptr));
  write("conf/a.ini", "in folder");
  write("confa.ini", "run together");
  auto contentOf = [](std::FILE* file) {
    char line[64] = {};
    if (file == nullptr) return std::string("<none>");
    std::fgets(line, sizeof line, file);
    std::fclose(file);
    return std::string(line);
  };
  EXPECT_EQ(contentOf(ConfigFile_open(u"\\conf\\", u"a.ini", "r")), "in folder");
  EXPECT_EQ(contentOf(ConfigFile_open(u"\\conf", u"a.ini", "r")), "run together");
  // With an empty directory the name alone is the whole path.
  EXPECT_EQ(contentOf(ConfigFile_open(u"", u"\\conf\\a.ini", "r")), "in folder");
}

TEST_F(ConfigFileDiskTest, OpenLimitAndReports) {
  // 255 bytes joined (256 with the NUL) is tried: a missing file is
  // reported with its path.
  std::u16string directory = u"\\" + std::u16string(200, u'd') + u"\\";
  // The directory has 1 + 200 + 1 = 202 characters, which leaves 53 for the name.
  std::u16string name(255 - directory.size(), u'n');
  EXPECT_EQ(ConfigFile_open(directory.c_str(), name.c_str(), "r"), nullptr);
  EXPECT_EQ(logging_testing::lastErrorCode(), 2306);
  EXPECT_NE(logging_testing::lastErrorText().find(ce::wideToUtf8(directory + name)),
            std::string::npos);
  // 256 bytes and more: not opened and not reported.
  VEXClientError_setThreadErrorMessage(nullptr);
  // The joined lengths are 256, 257 and 555 bytes, so the first is just one past the limit.
  for (size_t extra : {1u, 2u, 300u}) {
    std::u16string longer = name + std::u16string(extra, u'n');
    EXPECT_EQ(ConfigFile_open(directory.c_str(), longer.c_str(), "r"), nullptr) << extra;
    EXPECT_EQ(logging_testing::lastErrorCode(), 0) << extra;
  }
  // A character the code page cannot hold would name another file: refused.
  write("x?.ini", "other");
  // "x?.ini" exists, so replacing the character with a question mark would open it and return a
  // file.
  EXPECT_EQ(ConfigFile_open(u"\\", u"x\u4e00.ini", "r"), nullptr);
  EXPECT_EQ(logging_testing::lastErrorCode(), 0);
}

TEST_F(ConfigFileDiskTest, LoadFromADirectory) {
  // Mixes a comment, CRLF line ends and the single byte 0xE9, which has to arrive as U+00E9 in the
  // section name.
  write("profile.ini", "; comment\r\n[Top Level]\r\nEnableLockdown=true\r\n[Caf\xE9]\r\nk=v\r\n");
  Loaded file;
  ASSERT_EQ(ConfigFile_load(u"\\", u"profile.ini", &file.sections, &file.text), 0);
  // Asked in lower case on purpose: section lookup ignores case.
  EXPECT_EQ(utf8(valueOf(sectionOf(file.sections, u"top level"), u"EnableLockdown")), "true");
  EXPECT_EQ(utf8(valueOf(sectionOf(file.sections, u"Caf\u00e9"), u"k")), "v");

  KeyedTable* sections = nullptr;
  char16_t* text = nullptr;
  // A missing file comes back as the same code that the opener reports for the thread.
  EXPECT_EQ(ConfigFile_load(u"\\", u"missing.ini", &sections, &text), 2306);
  EXPECT_EQ(sections, nullptr);
  write("broken.ini", "[A]\nk=1\n[A]\n");
  // Section A is named twice, which refuses the whole file: the rows already read are not handed
  // out, and both outputs are null.
  EXPECT_EQ(ConfigFile_load(u"\\", u"broken.ini", &sections, &text), 2313);
  EXPECT_EQ(sections, nullptr);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(logging_testing::lastErrorCode(), 2313);
}

}  // namespace
