// The registry readers, the configuration keys and the engine settings: value
// types, empty values, data and names that do not fit, the fall-backs between
// roots, the terminal probe, and every handle closed again.
#include "libs/confstore/tests/registry_fixture.h"

#include "libs/logging/logging.h"
#include "libs/logging/tests/last_error.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace confstore_testing;
using ce::HKEY;
using ce::HKEY_CURRENT_USER;
using ce::HKEY_LOCAL_MACHINE;

struct ArenaDeleter {
  void operator()(StringArena* arena) const { StringArena_release(arena); }
};
using ArenaPointer = std::unique_ptr<StringArena, ArenaDeleter>;

// readSubkeys returns a table whose values are tables themselves, so it has to go back through
// RegistryReader_freeTables. The one-level results of readValues are given to KeyedTable_free in
// these tests.
struct TablesDeleter {
  void operator()(KeyedTable* table) const { RegistryReader_freeTables(table); }
};
using TablesPointer = std::unique_ptr<KeyedTable, TablesDeleter>;

struct ConfigurationDeleter {
  void operator()(StaticConfiguration* c) const { StaticConfiguration_destroy(c); }
};
using ConfigurationPointer = std::unique_ptr<StaticConfiguration, ConfigurationDeleter>;

// Gives null for a name that is not in the table and a pointer to a NUL for an empty text, so the
// tests can tell "left out" from "read as empty". Use it only on tables whose values are texts;
// the outer table of readSubkeys holds tables, and the cast would not notice.
const char16_t* textOf(const KeyedTable* table, const char16_t* name) {
  const KeyedTableEntry* entry = KeyedTable_find(table, KeyedTable_hash(name), name);
  return entry ? static_cast<const char16_t*>(entry->value) : nullptr;
}

class RegistryReaderTest : public RegistryFixture {
 protected:
  const std::u16string path_ = u"Software\\Test";
  // The texts handed back by the readers are never freed one by one; the tests only release the
  // arena passed to each call. As a fixture member it outlives the locals of a test body, so
  // tables are freed before it.
  ArenaPointer arena_{StringArena_create()};
};

TEST_F(RegistryReaderTest, ValuesKeepOnlyTextsAndReadEmptyOnesAsEmpty) {
  const std::u16string sub = path_ + u"\\Values";
  // Three units and no NUL, 6 bytes in all. The reader must end the text itself, and the check
  // below expects exactly "abc".
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  const char16_t multi[] = u"x\0y\0";
  ce::DWORD number = 7;
  setString(HKEY_LOCAL_MACHINE, sub, u"Text", u"value");
  setString(HKEY_LOCAL_MACHINE, sub, u"Empty", u"");
  setBytes(HKEY_LOCAL_MACHINE, sub, u"NoBytes", ce::REG_SZ, nullptr, 0);
  setBytes(HKEY_LOCAL_MACHINE, sub, u"Unterminated", ce::REG_SZ, unterminated, sizeof unterminated);
  // The 8 bytes are the three characters and their NUL. The type alone keeps this value out of the
  // table, not its form.
  setBytes(HKEY_LOCAL_MACHINE, sub, u"Expand", ce::REG_EXPAND_SZ, u"%x%", 8);
  setBytes(HKEY_LOCAL_MACHINE, sub, u"Number", ce::REG_DWORD, &number, sizeof number);
  setBytes(HKEY_LOCAL_MACHINE, sub, u"Multi", ce::REG_MULTI_SZ, multi, sizeof multi);
  setBytes(HKEY_LOCAL_MACHINE, sub, u"Binary", ce::REG_BINARY, "\1\2", 2);
  KeyedTable* read = nullptr;
  ASSERT_EQ(RegistryReader_readValues(HKEY_LOCAL_MACHINE, sub.c_str(), &read, arena_.get()), 0);
  TablesPointer owner(nullptr);
  ASSERT_NE(read, nullptr);
  // Text, Empty, NoBytes and Unterminated are the four REG_SZ values. The expandable, multi,
  // number and binary ones are left out without failing the read, which still returns 0.
  EXPECT_EQ(KeyedTable_count(read), 4);
  // The value was stored as "Text". Finding it as "TEXT" needs both KeyedTable_hash and the
  // comparison in KeyedTable_find to ignore case, since a hash that kept case could miss the
  // entry.
  EXPECT_EQ(utf8(textOf(read, u"TEXT")), "value");
  EXPECT_EQ(utf8(textOf(read, u"Empty")), "");
  EXPECT_EQ(utf8(textOf(read, u"NoBytes")), "");
  EXPECT_EQ(utf8(textOf(read, u"Unterminated")), "abc");
  EXPECT_EQ(textOf(read, u"Expand"), nullptr);
  EXPECT_EQ(textOf(read, u"Multi"), nullptr);
  KeyedTable_free(read);

  // A non-null start value shows that the reader clears the output itself when the key is missing.
  // A caller may therefore test the pointer after a failure.
  read = reinterpret_cast<KeyedTable*>(1);
  EXPECT_EQ(
      RegistryReader_readValues(HKEY_LOCAL_MACHINE, u"Software\\Missing", &read, arena_.get()), 2);
  EXPECT_EQ(read, nullptr);
}

// The readers take names of 2047 characters and data of 4096 bytes whole;
// anything longer ends the read with the registry's 234 instead of being cut.
TEST_F(RegistryReaderTest, LimitsRefuseRatherThanCut) {
  // The name limit counts characters without the NUL, while the data limit counts bytes with it:
  // 2047 characters and a NUL are 2048 units, or 4096 bytes. One more character makes 4098 bytes
  // and must give 234.
  const std::u16string longest(2047, u'n');
  const std::u16string fullData(2047, u'd');  // 4096 bytes with the NUL
  struct Case {
    const char* name;
    std::u16string valueName;
    std::u16string data;
    int32_t status;
  };
  const Case kCases[] = {
      {"name and data at their limits", longest, fullData, 0},
      {"name one too long", longest + u"n", u"x", 234},
      {"data one character too long", u"v", fullData + u"d", 234},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has a key of its own, named after the case. In a shared key the values of earlier
    // cases would remain, breaking the count of 1 and the expected status.
    const std::u16string sub = path_ + u"\\" + ce::widen(c.name);
    setString(HKEY_LOCAL_MACHINE, sub, c.valueName, c.data);
    KeyedTable* read = nullptr;
    EXPECT_EQ(RegistryReader_readValues(HKEY_LOCAL_MACHINE, sub.c_str(), &read, arena_.get()),
              c.status);
    if (c.status != 0) {
      EXPECT_EQ(read, nullptr);
      // The walk and the string reader refuse the same way.
      HKEY opened = key(HKEY_LOCAL_MACHINE, sub);
      // The callback answers 0 every time, so a status of 234 can only come from the walk itself
      // and not from the visitor.
      EXPECT_EQ(RegistryReader_walkValues(
                    opened,
                    [](HKEY, uint32_t, const char16_t*, const void*, uint32_t, void*) { return 0; },
                    nullptr),
                c.status);
      continue;
    }
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(KeyedTable_count(read), 1);
    EXPECT_EQ(std::u16string(KeyedTable_item(read, 0)->name), c.valueName);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(KeyedTable_item(read, 0)->value)),
              c.data);
    KeyedTable_free(read);
  }
}

TEST_F(RegistryReaderTest, SubkeysWithTheirValues) {
  setString(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Beta", u"b", u"2");
  setString(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Alpha", u"a", u"1");
  // A number beside the text in Alpha: it must be missing from the inner table, which is why the
  // count below is 1 and not 2.
  setDword(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Alpha", u"skipped", 1);
  key(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Empty");
  setString(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Alpha\\Deeper", u"c", u"3");
  // The watch spans a good read, a read of a missing key and one that fails on a subkey, so the
  // error paths must close their handles as well.
  HandleWatch watch;
  KeyedTable* read = nullptr;
  ASSERT_EQ(RegistryReader_readSubkeys(HKEY_LOCAL_MACHINE, (path_ + u"\\Tree").c_str(), &read,
                                       arena_.get()),
            0);
  // The owner holds this first table until the end of the test. That leaves the variable free to
  // be overwritten by the failing reads further down, which return no table to release.
  TablesPointer owner(read);
  ASSERT_EQ(KeyedTable_count(read), 3);
  // Each entry of the outer table carries an inner table as its value. Null here means the subkey
  // was not listed at all, whereas a subkey without values, such as Empty, gives a table with a
  // count of 0.
  auto tableOf = [&](const char16_t* name) {
    const KeyedTableEntry* entry = KeyedTable_find(read, KeyedTable_hash(name), name);
    return entry ? static_cast<const KeyedTable*>(entry->value) : nullptr;
  };
  ASSERT_NE(tableOf(u"alpha"), nullptr);
  EXPECT_EQ(KeyedTable_count(tableOf(u"alpha")), 1);  // one level only
  EXPECT_EQ(utf8(textOf(tableOf(u"Alpha"), u"a")), "1");
  EXPECT_EQ(utf8(textOf(tableOf(u"BETA"), u"b")), "2");
  EXPECT_EQ(KeyedTable_count(tableOf(u"Empty")), 0);

  read = reinterpret_cast<KeyedTable*>(1);
  EXPECT_EQ(
      RegistryReader_readSubkeys(HKEY_LOCAL_MACHINE, u"Software\\Missing", &read, arena_.get()), 2);
  EXPECT_EQ(read, nullptr);
  // A subkey whose values do not fit fails the whole read.
  setString(HKEY_LOCAL_MACHINE, path_ + u"\\Tree\\Beta", u"big", std::u16string(2048, u'x'));
  EXPECT_EQ(RegistryReader_readSubkeys(HKEY_LOCAL_MACHINE, (path_ + u"\\Tree").c_str(), &read,
                                       arena_.get()),
            234);
  EXPECT_EQ(read, nullptr);
  EXPECT_TRUE(watch.allClosed());
}

TEST_F(RegistryReaderTest, WalksStopAtTheFirstNonZeroAnswer) {
  // The same three names are made both as subkeys and as values of one key, so a walk that mixed
  // up the two kinds would show in neither count; the two callback types keep them apart.
  for (const char16_t* name : {u"One", u"Two", u"Three"}) {
    setString(HKEY_LOCAL_MACHINE, path_ + u"\\Walk\\" + name, u"v", u"x");
    setString(HKEY_LOCAL_MACHINE, path_ + u"\\Walk", name, u"x");
  }
  HKEY walk = key(HKEY_LOCAL_MACHINE, path_ + u"\\Walk");
  int seen = 0;
  EXPECT_EQ(RegistryReader_walkSubkeys(
                walk,
                [](HKEY, const char16_t*, void* context) {
                  // The count goes up before the comparison, so the second call answers 42. The
                  // walk must pass that number on unchanged and not visit the third subkey. Which
                  // subkey comes second does not matter here.
                  return ++*static_cast<int*>(context) == 2 ? 42 : 0;
                },
                &seen),
            42);
  EXPECT_EQ(seen, 2);
  seen = 0;
  // With an answer of 0 throughout, the walk reaches the end of the values. Running out of them
  // must be turned into 0 and not be returned as an error.
  EXPECT_EQ(RegistryReader_walkValues(
                walk,
                [](HKEY, uint32_t, const char16_t*, const void*, uint32_t, void* context) {
                  ++*static_cast<int*>(context);
                  return 0;
                },
                &seen),
            0);
  EXPECT_EQ(seen, 3);
}

TEST_F(RegistryReaderTest, SingleValuesByType) {
  // The literal holds x, the written NUL and the implied one, 6 bytes together: a list of one
  // text. The lone NUL below is 2 bytes and stands for an empty list, which the string reader
  // treats differently.
  const char16_t multiOne[] = u"x\0";
  const char16_t multiLone[] = {0};
  std::u16string fullText(2047, u'f');  // 4096 bytes with the NUL
  ce::DWORD number = 5;
  ce::WORD shortNumber = 5;
  uint64_t longNumber = 5;
  setDword(HKEY_LOCAL_MACHINE, path_, u"Dword", 11005);
  // The type is right but the data has only 2 of the 4 bytes. readDword must check the size as
  // well as the type, or half of the result would be undefined.
  setBytes(HKEY_LOCAL_MACHINE, path_, u"ShortDword", ce::REG_DWORD, &shortNumber, 2);
  setBytes(HKEY_LOCAL_MACHINE, path_, u"Binary8", ce::REG_BINARY, &longNumber, 8);
  setString(HKEY_LOCAL_MACHINE, path_, u"Text", u"abc");
  setString(HKEY_LOCAL_MACHINE, path_, u"Empty", u"");
  setBytes(HKEY_LOCAL_MACHINE, path_, u"NoBytes", ce::REG_BINARY, nullptr, 0);
  setBytes(HKEY_LOCAL_MACHINE, path_, u"MultiLone", ce::REG_MULTI_SZ, multiLone, 2);
  setBytes(HKEY_LOCAL_MACHINE, path_, u"Multi", ce::REG_MULTI_SZ, multiOne, sizeof multiOne);
  setBytes(HKEY_LOCAL_MACHINE, path_, u"Expand", ce::REG_EXPAND_SZ, u"ab", 6);
  setBytes(HKEY_LOCAL_MACHINE, path_, u"Number", ce::REG_DWORD, &number, sizeof number);
  setString(HKEY_LOCAL_MACHINE, path_, u"Full", fullText);
  setString(HKEY_LOCAL_MACHINE, path_, u"TooLong", fullText + u"x");
  HKEY test = key(HKEY_LOCAL_MACHINE, path_);

  // The expected value is 11005 on success and 99 otherwise. 99 is what the loop puts in before
  // the call, so a failing readDword must leave the caller's variable alone, and a default set
  // beforehand survives.
  struct DwordCase {
    const char16_t* name;
    int32_t status;
    uint32_t value;
  };
  constexpr DwordCase kDwords[] = {
      {u"Dword", 0, 11005}, {u"ShortDword", 11, 99}, {u"Binary8", 11, 99},
      {u"Text", 11, 99},    {u"TooLong", 11, 99},    {u"Missing", 2, 99},
  };
  for (const auto& c : kDwords) {
    uint32_t value = 99;
    EXPECT_EQ(RegistryReader_readDword(test, c.name, &value), c.status) << utf8(c.name);
    EXPECT_EQ(value, c.value) << utf8(c.name);
  }

  // Status 0 does not promise a text. An empty string, data of no bytes and a lone NUL all succeed
  // with a null pointer and isText 0, so callers have to look at isText too. This differs from
  // readValues, which keeps empty texts as "".
  struct StringCase {
    const char16_t* name;
    int32_t status;
    const char* text;  // null: no text
    uint32_t type;
  };
  const StringCase kStrings[] = {
      {u"Text", 0, "abc", ce::REG_SZ},
      {u"Empty", 0, nullptr, ce::REG_SZ},
      {u"NoBytes", 0, nullptr, ce::REG_BINARY},
      {u"MultiLone", 0, nullptr, ce::REG_MULTI_SZ},
      {u"Multi", 11, nullptr, ce::REG_MULTI_SZ},
      {u"Expand", 11, nullptr, ce::REG_EXPAND_SZ},
      {u"Number", 11, nullptr, ce::REG_DWORD},
      {u"TooLong", 234, nullptr, 0},
      {u"Missing", 2, nullptr, 0},
  };
  for (const auto& c : kStrings) {
    SCOPED_TRACE(utf8(c.name));
    // Unlike readDword, readString writes its outputs on failure as well: the pointer becomes null
    // and isText 0, even for a missing value. The odd start values make a forgotten write visible.
    const char16_t* text = u"untouched";
    int isText = 7;
    uint32_t type = 0;
    EXPECT_EQ(RegistryReader_readString(test, c.name, arena_.get(), &text, &isText, &type),
              c.status);
    EXPECT_EQ(isText, c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(utf8(text), c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // Status 11 still reports the type that was found, so a caller can say what was there. For 2
    // and 234 the type is left unchecked.
    if (c.status == 0 || c.status == 11) {
      EXPECT_EQ(type, c.type);
    }
  }
  const char16_t* text = nullptr;
  int isText = 0;
  uint32_t type = 0;
  ASSERT_EQ(RegistryReader_readString(test, u"Full", arena_.get(), &text, &isText, &type), 0);
  EXPECT_EQ(std::u16string(text), fullText);
}

// --- Engine settings -----------------------------------------------------------

class SettingsTest : public RegistryFixture {
 protected:
  // Clearing the thread's error message gives each test a known start. Without it, an error left
  // by an earlier test could be taken for one reported here, as in the log file test, which
  // expects codes of 2306 and 0.
  void SetUp() override {
    VEXClientError_setThreadErrorMessage(nullptr);
    ASSERT_EQ(StaticConfiguration_create(&raw_), 0);
    configuration_.reset(raw_);
  }
  // readSetting into `capacity` characters: its result, and the text or the
  // length it reported.
  int32_t read(const char16_t* section, const char16_t* key, uint32_t capacity,
               std::u16string& text, uint32_t& length) {
    // Eight extra characters of filler follow the capacity, so a write past the end lands in
    // memory the test owns and can inspect. The length goes in as the capacity in characters and
    // comes back as the result's length. Capacity 0 passes a null buffer.
    std::vector<char16_t> buffer(capacity + 8, u'#');
    length = capacity;
    int32_t result = StaticConfiguration_readSetting(configuration_.get(), section, key,
                                                     capacity ? buffer.data() : nullptr, &length);
    // Nothing beyond the caller's capacity is ever written.
    for (size_t i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << i;
    // A missing value succeeds with length 0 and may leave the buffer as pure filler without a
    // NUL. Building a string from it would then run off the end, hence the check of the length
    // first.
    text = result == 0 && length > 0 ? std::u16string(buffer.data()) : u"";
    return result;
  }
  StaticConfiguration* raw_ = nullptr;
  ConfigurationPointer configuration_;
};

TEST_F(SettingsTest, ReadSettingFindsRefusesAndNeverOverruns) {
  const std::u16string logging = std::u16string(kUserSettings) + u"\\Logging";
  const std::u16string full(2047, u'f');
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  setString(HKEY_CURRENT_USER, logging, u"LogStartup", u"Verbose");
  setString(HKEY_CURRENT_USER, logging, u"Full", full);
  setString(HKEY_CURRENT_USER, logging, u"TooLong", full + u"x");
  setString(HKEY_CURRENT_USER, logging, u"Empty", u"");
  setBytes(HKEY_CURRENT_USER, logging, u"Unterminated", ce::REG_SZ, unterminated,
           sizeof unterminated);
  setDword(HKEY_CURRENT_USER, logging, u"Number", 1);
  struct Case {
    const char* name;
    const char16_t* section;
    const char16_t* key;
    uint32_t capacity;
    int32_t result;
    uint32_t length;
    std::u16string text;
  };
  // On success the length counts the NUL: "Verbose" gives 7 + 1 = 8. When the room is too small it
  // is the stored units plus one: 8 + 1 = 9 for "Verbose", 2049 + 1 = 2050 for TooLong, 3 + 1 = 4
  // for Unterminated. An empty text reports 1 and a missing value 0, both with result 0, so only
  // the length tells them apart.
  const Case kCases[] = {
      {"found", u"Logging", u"LogStartup", 2048, 0, 8, u"Verbose"},
      {"names without case", u"LOGGING", u"logstartup", 2048, 0, 8, u"Verbose"},
      {"exactly fits", u"Logging", u"LogStartup", 8, 0, 8, u"Verbose"},
      {"one short", u"Logging", u"LogStartup", 7, -1, 9, u""},
      {"no buffer", u"Logging", u"LogStartup", 0, -1, 9, u""},
      {"a full reader buffer reads whole", u"Logging", u"Full", 2048, 0, 2048, full},
      {"longer than the reader's buffer", u"Logging", u"TooLong", 2048, -1, 2050, u""},
      {"empty text", u"Logging", u"Empty", 2048, 0, 1, u""},
      {"text without its NUL", u"Logging", u"Unterminated", 4, 0, 4, u"abc"},
      {"text without its NUL, no room for one", u"Logging", u"Unterminated", 3, -1, 4, u""},
      {"not a text", u"Logging", u"Number", 2048, -1, 0, u""},
      {"missing value", u"Logging", u"LogFile", 2048, 0, 0, u""},
      {"missing section", u"Nothing", u"LogFile", 2048, 0, 0, u""},
  };
  HandleWatch watch;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    uint32_t length = 0;
    EXPECT_EQ(read(c.section, c.key, c.capacity, text, length), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(watch.allClosed());
}

// Here no settings key exists below either root, and the result is -1. A missing section or value
// below an existing root gives 0 with length 0 instead, as the table of the test before shows.
TEST_F(SettingsTest, NoSettingsRootIsAnError) {
  std::u16string text;
  uint32_t length = 0;
  EXPECT_EQ(read(u"Logging", u"LogStartup", 2048, text, length), -1);
}

// The terminal probe runs once per process, so each device kind is tried in
// a process of its own.
TEST_F(SettingsTest, TerminalDevicesReadSettingsBelowTheMachineRoot) {
  // The threadsafe style starts the test program anew for the child, so the child does not inherit
  // a probe result that an earlier test left in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both roots hold the same setting with different texts, so the text read names the root that
  // was used. The child reports by its exit code, because a failed expectation inside it would not
  // count in the parent.
  EXPECT_EXIT(
      {
        // The settings key lies below the probed key, which marks the device.
        setString(HKEY_LOCAL_MACHINE, std::u16string(kTerminalSettings) + u"\\Logging",
                  u"LogStartup", u"terminal");
        setString(HKEY_CURRENT_USER, std::u16string(kUserSettings) + u"\\Logging", u"LogStartup",
                  u"user");
        std::u16string text;
        uint32_t length = 0;
        read(u"Logging", u"LogStartup", 2048, text, length);
        std::exit(text == u"terminal" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsTest, OtherDevicesReadSettingsBelowTheUserRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two reads in one child: the first runs the probe with no terminal key present, the second
  // follows after that key was made. Both must give "user", so the answer of the first probe has
  // to be kept.
  EXPECT_EXIT(
      {
        setString(HKEY_CURRENT_USER, std::u16string(kUserSettings) + u"\\Logging", u"LogStartup",
                  u"user");
        std::u16string text;
        uint32_t length = 0;
        read(u"Logging", u"LogStartup", 2048, text, length);
        // The probe is not repeated: a terminal key made afterwards changes
        // nothing in this process.
        setString(HKEY_LOCAL_MACHINE, std::u16string(kTerminalSettings) + u"\\Logging",
                  u"LogStartup", u"terminal");
        std::u16string again;
        read(u"Logging", u"LogStartup", 2048, again, length);
        std::exit(text == u"user" && again == u"user" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The level is 1 for "true" and 2 for "verbose", both without regard to case. The other texts, "1"
// and "yes" among them, count as off, and so does a value that is not there.
TEST_F(SettingsTest, LogSwitchLevels) {
  const std::u16string logging = std::u16string(kUserSettings) + u"\\Logging";
  struct Case {
    const char16_t* value;  // null: not set
    int level;
  };
  constexpr Case kCases[] = {
      {u"true", 1}, {u"TRUE", 1},  {u"Verbose", 2}, {u"verbose", 2}, {u"1", 0},
      {u"yes", 0},  {u"false", 0}, {u"", 0},        {nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? utf8(c.value) : "not set");
    // Cases share one value name, so "not set" has to delete what the case before it wrote.
    // Skipping the write would only test the empty text again.
    if (c.value)
      setString(HKEY_CURRENT_USER, logging, u"LogStartup", c.value);
    else
      ce::RegDeleteValueW(key(HKEY_CURRENT_USER, logging), u"LogStartup");
    // The first argument is null, which stands for no manager, so the switch is read through the
    // configuration.
    EXPECT_EQ(LogSwitch_level(nullptr, configuration_.get(), "LogStartup"), c.level);
  }
  // A switch that is not a text reads as off.
  setDword(HKEY_CURRENT_USER, logging, u"LogEvidence", 1);
  EXPECT_EQ(LogSwitch_level(nullptr, configuration_.get(), "LogEvidence"), 0);
  // Through a manager the switches are read with its getter (the log
  // tests of the manager).
}

TEST_F(SettingsTest, LogFileIsPrivateAndAppendedTo) {
  const std::u16string logging = std::u16string(kUserSettings) + u"\\Logging";
  setString(HKEY_CURRENT_USER, logging, u"LogFile", u"\\confstore.log");
  // Off: no file.
  EXPECT_EQ(LogFile_open(nullptr, configuration_.get(), "LogVEXFile"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(device_.fs() / "confstore.log"));

  setString(HKEY_CURRENT_USER, logging, u"LogVEXFile", u"verbose");
  // The file is opened, written and closed twice. The second open must add to the first line and
  // not truncate it, or only "second" would be left.
  for (const char* line : {"first\n", "second\n"}) {
    std::FILE* file = LogFile_open(nullptr, configuration_.get(), "LogVEXFile");
    ASSERT_NE(file, nullptr);
    std::fputs(line, file);
    std::fclose(file);
  }
  std::ifstream written(device_.fs() / "confstore.log");
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "first\nsecond\n");
  struct stat info {};
  ASSERT_EQ(::stat((device_.fs() / "confstore.log").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file that cannot be opened: no log, and the path reported.
  setString(HKEY_CURRENT_USER, logging, u"LogFile", u"\\missing\\confstore.log");
  EXPECT_EQ(LogFile_open(nullptr, configuration_.get(), "LogVEXFile"), nullptr);
  EXPECT_EQ(logging_testing::lastErrorCode(), 2306);
  EXPECT_NE(logging_testing::lastErrorText().find("\\missing\\confstore.log"), std::string::npos);
  // No file named: no log and no report.
  VEXClientError_setThreadErrorMessage(nullptr);
  ce::RegDeleteValueW(key(HKEY_CURRENT_USER, logging), u"LogFile");
  EXPECT_EQ(LogFile_open(nullptr, configuration_.get(), "LogVEXFile"), nullptr);
  EXPECT_EQ(logging_testing::lastErrorCode(), 0);
}

// --- Configuration keys ----------------------------------------------------------

TEST_F(SettingsTest, CanonicalMapFallsBackToTheUserRoot) {
  const std::u16string map = std::u16string(kEngineConfiguration) + u"\\Advanced\\Canonicalization";
  setString(HKEY_CURRENT_USER, map + u"\\Server", u"Address", u"UserAddress");
  HandleWatch watch;
  Canonicalizer* read = nullptr;
  ASSERT_EQ(Canonicalizer_readRegistry(configuration_.get(), &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(utf8(Canonicalizer_lookup(read, u"server", u"address")), "UserAddress");
  Canonicalizer_release(read);

  // With the machine key present, the machine's map is read and the user's
  // is not looked at.
  setString(HKEY_LOCAL_MACHINE, map + u"\\Server", u"Address", u"MachineAddress");
  ASSERT_EQ(Canonicalizer_readRegistry(configuration_.get(), &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(utf8(Canonicalizer_lookup(read, u"Server", u"Address")), "MachineAddress");
  Canonicalizer_release(read);

  // An engine key without a map gives no map, and the built-in one serves.
  ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                    (std::u16string(kEngineConfiguration) + u"\\Advanced").c_str());
  ASSERT_EQ(Canonicalizer_readRegistry(configuration_.get(), &read), 0);
  EXPECT_EQ(read, nullptr);
  // Canonicalizer_load takes "status 0 and no map" as the cue for the built-in definitions. The
  // TCP/IP section was in neither registry map, so the lookup below can only be answered by those.
  Canonicalizer* loaded = Canonicalizer_load(configuration_.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->text, nullptr);
  EXPECT_EQ(utf8(Canonicalizer_lookup(loaded, u"TCP/IP", u"Address")), "Address");
  Canonicalizer_release(loaded);
  EXPECT_TRUE(watch.allClosed());
}

// With no engine key below either root, the status is 2 and both outputs are cleared from their
// non-null start values. Compare the test before, where an engine key without a map gives 0 and a
// null map.
TEST_F(SettingsTest, NoEngineKeyGivesItsStatus) {
  Canonicalizer* read = reinterpret_cast<Canonicalizer*>(1);
  EXPECT_EQ(Canonicalizer_readRegistry(configuration_.get(), &read), 2);
  EXPECT_EQ(read, nullptr);
  ce::HKEY engine = reinterpret_cast<ce::HKEY>(1);
  EXPECT_EQ(EngineConfigurationKey_open(&engine), 2);
  EXPECT_EQ(engine, nullptr);
}

// Inside has evidence with values, Open an Evidence key without any, and Plain no such key. All
// three appear among the values, but only the first two among the requirements, so "no Evidence
// key" and "empty Evidence key" stay distinguishable.
TEST_F(SettingsTest, RegionsWithAndWithoutEvidence) {
  const std::u16string regions(kRegions);
  setString(HKEY_LOCAL_MACHINE, regions + u"\\Inside", u"LockdownProfile", u"Inside");
  setString(HKEY_LOCAL_MACHINE, regions + u"\\Inside\\Evidence", u"Zone", u"Trusted,Intranet");
  setString(HKEY_LOCAL_MACHINE, regions + u"\\Inside\\Evidence", u"Port", u"1-100");
  // A number is skipped among the evidence values too, leaving Zone and Port for the count of 2
  // below.
  setDword(HKEY_LOCAL_MACHINE, regions + u"\\Inside\\Evidence", u"Skipped", 1);
  setString(HKEY_LOCAL_MACHINE, regions + u"\\Open", u"EnableRegion", u"1");
  key(HKEY_LOCAL_MACHINE, regions + u"\\Open\\Evidence");
  setString(HKEY_LOCAL_MACHINE, regions + u"\\Plain", u"EnableRegion", u"0");
  HandleWatch watch;
  ASSERT_EQ(StaticConfiguration_loadRegions(configuration_.get()), 0);
  // Both tables belong to the configuration. The test only borrows them and must not free them.
  const KeyedTable* values = configuration_->regionValues;
  const KeyedTable* requirements = configuration_->regionRequirements;
  ASSERT_NE(values, nullptr);
  ASSERT_NE(requirements, nullptr);
  EXPECT_EQ(KeyedTable_count(values), 3);
  EXPECT_EQ(KeyedTable_count(requirements), 2);  // "Plain" has no evidence entry
  auto requirementsOf = [&](const char16_t* region) {
    const KeyedTableEntry* e = KeyedTable_find(requirements, KeyedTable_hash(region), region);
    return e ? static_cast<const KeyedTable*>(e->value) : nullptr;
  };
  EXPECT_EQ(requirementsOf(u"Plain"), nullptr);
  ASSERT_NE(requirementsOf(u"open"), nullptr);
  EXPECT_EQ(KeyedTable_count(requirementsOf(u"Open")), 0);
  const KeyedTable* inside = requirementsOf(u"Inside");
  ASSERT_NE(inside, nullptr);
  ASSERT_EQ(KeyedTable_count(inside), 2);
  const KeyedTableEntry* zone = KeyedTable_find(inside, KeyedTable_hash(u"zone"), u"zone");
  ASSERT_NE(zone, nullptr);
  // The stored constraint is the list "Trusted,Intranet". Matching its second item, written in
  // capitals, shows that the list is split at the comma and compared without case.
  TypedValue intranet{};
  TypedValue_fromText(u"INTRANET", &intranet);
  EXPECT_EQ(ValueConstraint_match(static_cast<ValueConstraint*>(zone->value), &intranet), 1);
  EXPECT_EQ(utf8(textOf(static_cast<const KeyedTable*>(
                            KeyedTable_find(values, KeyedTable_hash(u"Inside"), u"Inside")->value),
                        u"LockdownProfile")),
            "Inside");
  EXPECT_TRUE(watch.allClosed());
}

TEST_F(SettingsTest, RegionsFallBackWhenTheRegistryHasNone) {
  // The plain registry read reports 2306 when there are no regions, while loadRegions turns the
  // same state into success by using the built-in definitions. Only the lower function lets a
  // caller see the difference.
  EXPECT_EQ(RegionTable_readRegistry(configuration_.get()), 2306);
  // The built-in definitions stand in.
  EXPECT_EQ(StaticConfiguration_loadRegions(configuration_.get()), 0);
  ASSERT_NE(configuration_->regionValues, nullptr);
  EXPECT_NE(KeyedTable_find(configuration_->regionValues, KeyedTable_hash(u"Trusted Region"),
                            u"Trusted Region"),
            nullptr);
  EXPECT_NE(KeyedTable_find(configuration_->regionRequirements,
                            KeyedTable_hash(u"Untrusted Region"), u"Untrusted Region"),
            nullptr);
  // A region key that cannot be read fully is an error of its own.
  setString(HKEY_LOCAL_MACHINE, std::u16string(kRegions) + u"\\Big", u"v",
            std::u16string(2048, u'x'));
  EXPECT_EQ(StaticConfiguration_loadRegions(configuration_.get()), 234);
}

}  // namespace
