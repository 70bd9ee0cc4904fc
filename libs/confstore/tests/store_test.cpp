// The layered parameter store behind the manager's getters and setter:
// precedence of the sources, profiles that override or refuse values, the
// codes of a refused configuration, and the caller's values.
#include "libs/confstore/tests/manager_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace {

using namespace confstore_testing;
using ce::HKEY_CURRENT_USER;
using ce::HKEY_LOCAL_MACHINE;
using logging_testing::lastErrorCode;
using logging_testing::lastErrorText;

// Runs the configuration manager against registry profiles, settings and connection-file text that
// the tests set up. A test typically writes its profiles, calls build to get a manager from the
// text, and reads the outcome through get, the ConfigurationManager calls or the thread's last
// error. Some tests go through manager->store to the ParameterStore functions, where a value set
// with setCallerValue needs validate before lookup. All Regions profiles are in place before
// build, while a named region is loaded later by setRegionProfile.
class StoreTest : public ManagerFixture {};

// A value that the constraint accepts, as a connection file would write it.
std::u16string acceptedValue(const ValueConstraint* constraint) {
  // A key without a constraint gets an empty text. Where any value goes, a text list gets words
  // and the other kinds get "1", which reads both as an integer and as a boolean.
  if (constraint == nullptr) return u"";
  if (constraint->any) return constraint->kind == kConstraintTextList ? u"some text" : u"1";
  TypedValue first{};
  EXPECT_EQ(ValueConstraint_firstValue(constraint, &first), 0);
  // A text is preferred, and a number is written in decimal: the range 65536-70000 has 65536 as
  // its first value and gives "65536".
  if (first.flags & kTypedValueText) return first.text;
  if (first.flags & kTypedValueInteger) return ce::utf8ToWide(std::to_string(first.integer));
  return first.boolean ? u"true" : u"false";
}

TEST_F(StoreTest, EveryKeyOfTheAllRegionsProfileStaysValid) {
  std::unique_ptr<LockdownProfile, void (*)(LockdownProfile*)> profile(
      LockdownProfile_load(nullptr, u"", kProfileSourceBuiltin), LockdownProfile_release);
  ASSERT_TRUE(profile);
  const KeyedTable* constraints = LockdownProfile_constraints(profile.get());
  // Guards against a nearly empty table, with which the loops below would check little or nothing.
  ASSERT_GT(KeyedTable_count(constraints), 100);
  std::string server;
  std::vector<std::pair<std::string, std::string>> written;
  for (int32_t i = 0; i < KeyedTable_count(constraints); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(constraints, i);
    std::string value =
        ce::wideToUtf8(acceptedValue(static_cast<const ValueConstraint*>(entry->value)));
    // The selective-trust switch would start identification; it has tests of
    // its own.
    if (utf8(entry->name) == "EnableClientSelectiveTrust") value = "false";
    written.emplace_back(utf8(entry->name), value);
    server += utf8(entry->name) + "=" + value + "\r\n";
  }
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile(server), manager), 0) << lastErrorText();
  for (const auto& [name, value] : written)
    EXPECT_EQ(get(manager.get(), "Server", name.c_str()), value) << name;
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 1);
}

// Moves DesiredColor up the sources one at a time: the profile prefers 8, the file then says 16
// and the caller 24. Each new value must hide the lower ones, which are still present.
TEST_F(StoreTest, CallerOverFileOverPreferenceAndRefusedValuesGiveWay) {
  // A machine All Regions profile that prefers a colour and lets the
  // built-in profile judge everything else.
  writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {}, {}, {{u"DesiredColor", u"8"}});
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0) << lastErrorText();
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "8");
  ASSERT_EQ(build(connectionFile("DesiredColor=16\r\n"), manager), 0);
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "16");
  EXPECT_EQ(ConfigurationManager_GetInt(manager.get(), "Server", "DesiredColor", 0), 16);
  EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Server", "DesiredColor", "24"), 0);
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "24");

  // The built-in "*" wants an integer or a boolean: refused, and the caller's
  // earlier value stays in force.
  EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Server", "DesiredColor", "abc"), 2316);
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "24");
  EXPECT_EQ(lastErrorCode(), 0) << "an overriding profile stores no report";

  // Once the caller's value is marked invalid, the file's value shows.
  ParameterStore* store = manager->store;
  // setCallerValue takes the text that SetString has just refused and returns 0, replacing 24.
  // validate then checks it against the constraints and marks it, so lookup falls through to the
  // file's 16 and does not go back to 24.
  ASSERT_EQ(ParameterStore_setCallerValue(store, u"Server", u"DesiredColor", u"abc"), 0);
  ASSERT_EQ(ParameterStore_validate(store), 0);
  const TypedValue* effective = ParameterStore_lookup(store, u"Server", u"DesiredColor");
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(utf8(effective->text), "16");

  // A file value the profile refuses, with nothing else present, reads as
  // absent; so does a key no profile lists.
  ASSERT_EQ(build(connectionFile("ScreenPercent=abc\r\nNoSuchKey=1\r\n"), manager), 0);
  EXPECT_EQ(get(manager.get(), "Server", "ScreenPercent"), "<none>");
  EXPECT_EQ(get(manager.get(), "Server", "NoSuchKey"), "<none>");
}

TEST_F(StoreTest, RefusedConfigurationsReportTheirCodes) {
  struct Case {
    const char* name;
    Switches machine;
    Pairs machineConstraints;
    bool withUser;
    Pairs userConstraints;
    std::string server;
    int32_t code;
    std::string report;
  };
  const Switches strict{1, 1, 0, 0};
  const Switches strictKnown{1, 1, 0, 1};
  const Switches overriding{1, 1, 1, 1};
  // In the last case each profile forces the first value of its own list, 50 for the machine and
  // 75 for the user, and neither list admits the other's value. The conflict gives 2320 although
  // the case adds no ScreenPercent to the file.
  const Case cases[] = {
      {"unlisted parameter",
       strict,
       {{u"Address", u""}},
       false,
       {},
       "Unlisted=1\r\n",
       2315,
       "Unlisted"},
      {"value outside its constraint",
       strictKnown,
       {{u"DesiredColor", u"4,8"}},
       false,
       {},
       "DesiredColor=16\r\n",
       2316,
       "DesiredColor"},
      {"forced value refused by another profile",
       overriding,
       {{u"ScreenPercent", u"50"}},
       true,
       {{u"ScreenPercent", u"75"}},
       "",
       2320,
       "ScreenPercent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error left by the case before, which could otherwise satisfy the checks on code
    // and text.
    VEXClientError_setThreadErrorMessage(nullptr);
    // Both roots are cleared so that a case meets only its own constraints, not the Address entry
    // of the first case or a leftover user profile.
    for (ce::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      ce::RegDeleteKeyW(key(root, kProfiles), u"All Regions");
    writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", c.machine, c.machineConstraints);
    if (c.withUser) writeProfile(HKEY_CURRENT_USER, u"All Regions", overriding, c.userConstraints);
    ManagerPointer manager;
    EXPECT_EQ(build(connectionFile(c.server), manager), c.code);
    EXPECT_EQ(lastErrorCode(), c.code);
    EXPECT_NE(lastErrorText().find(c.report), std::string::npos) << lastErrorText();
  }
}

// The second switch is 0, which forbids connecting. build still returns 0: the denial comes from
// AuthoriseConnection, as a result of 0 with 2317 as the thread's error.
TEST_F(StoreTest, DeniedConnectionIsReported) {
  writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {1, 0, 1, 1}, {});
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0);
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), 0);
  EXPECT_EQ(lastErrorCode(), 2317);
  std::string text = lastErrorText();
  EXPECT_NE(text.find("Unknown"), std::string::npos) << text;
  EXPECT_NE(text.find("All Regions"), std::string::npos) << text;
}

// The two Timeout settings differ, 30 and 99, so the value read shows which driver's section the
// Transport alias stood for.
TEST_F(StoreTest, NamesAreCheckedAndTransportNamesTheDriversSection) {
  setSetting(u"TCP/IP", u"Timeout", u"30");
  setSetting(u"IPX", u"Timeout", u"99");
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server.example\r\n"), manager), 0);
  // (TCP/IP, Address) has the canonical name of the server section's key.
  EXPECT_EQ(get(manager.get(), "Transport", "Address"), "server.example");
  EXPECT_EQ(get(manager.get(), "Transport", "Timeout"), "30");
  EXPECT_EQ(get(manager.get(), "transport", "Timeout"), "<none>") << "the alias is case-sensitive";
  EXPECT_EQ(ConfigurationManager_GetInt(manager.get(), "Transport", "Timeout", 0), 30);
  // A driver named by the engine's settings.
  setSetting(u"Server", u"TransportDriver", u"IPX");
  EXPECT_EQ(get(manager.get(), "Transport", "Timeout"), "99");

  const std::string longName(2048, 'k');
  char buffer[8] = "keep";
  const std::pair<const char*, const char*> unusable[] = {{nullptr, "Address"},
                                                          {"Server", nullptr},
                                                          {longName.c_str(), "Address"},
                                                          {"Server", longName.c_str()}};
  // An unusable name is treated differently from a missing key: the getters return -1 in place of
  // the defaults "d", 5 and 1, and the buffer keeps its old text. The setter reports 2319.
  for (const auto& [section, key] : unusable) {
    EXPECT_EQ(ConfigurationManager_GetString(manager.get(), section, key, "d", buffer, 8), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(ConfigurationManager_GetInt(manager.get(), section, key, 5), -1);
    EXPECT_EQ(ConfigurationManager_GetBool(manager.get(), section, key, 1), -1);
    EXPECT_EQ(ConfigurationManager_SetString(manager.get(), section, key, "v"), 2319);
  }
  // One character shorter than longName, the key is accepted and merely not found, so the default
  // "d" is copied and its length, 1, returned.
  const std::string longest(2047, 'k');
  EXPECT_EQ(
      ConfigurationManager_GetString(manager.get(), "Server", longest.c_str(), "d", buffer, 8), 1);
}

// Reads texts, a number and defaults with a range of sizes. A result counts the characters without
// the NUL, so "server.example", 14 characters, needs a size of 15.
TEST_F(StoreTest, BuffersThatAreTooSmallStayEmptyAndTerminated) {
  // A forced value that is only a number.
  writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {}, {{u"ScreenPercent", u"65536-70000"}});
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server.example\r\nDesiredColor=65536\r\n"), manager), 0);
  struct Case {
    const char* key;
    const char* defaultValue;
    int32_t size;
    int32_t result;
    std::string text;
  };
  // With a size of 4 the text 65536 gives 0 and an empty buffer, while the number gives 3 and
  // "655". The long default has 32 characters and a NUL, one byte more than the buffer, so it
  // would overrun if INT32_MIN were taken for a large size.
  const Case cases[] = {
      {"Address", nullptr, 15, 14, "server.example"},
      {"Address", nullptr, 14, 0, ""},  // the text and its NUL do not fit
      {"Address", nullptr, 1, 0, ""},
      {"DesiredColor", nullptr, 6, 5, "65536"},
      {"DesiredColor", nullptr, 4, 0, ""},  // a text is never cut
      {"ScreenPercent", nullptr, 6, 5, "65536"},
      {"ScreenPercent", nullptr, 4, 3, "655"},  // a number is
      {"Missing", "default", 8, 7, "default"},
      {"Missing", "default", 7, 0, ""},
      {"Missing", nullptr, 7, 0, ""},
      // A size of nothing or less writes nothing.
      {"Missing", "default", 0, 0, ""},
      {"Missing", "default", -1, 0, ""},
      {"Missing", "a default longer than the buffer", INT32_MIN, 0, ""},
      {"Address", nullptr, -1, 0, ""},
      {"ScreenPercent", nullptr, -1, 0, ""},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ConfigurationManager_GetString(manager.get(), "Server", c.key, c.defaultValue, buffer,
                                             c.size),
              c.result)
        << c.key << " " << c.size;
    // With a size of 0 or less the buffer has no NUL, and building a string from it would read
    // past its end.
    if (c.size > 0) {
      EXPECT_EQ(std::string(buffer), c.text) << c.key << " " << c.size;
    }
    // Bytes from size onwards must keep the filler; max turns a negative size into a start at 0.
    for (int32_t i = std::max(c.size, 0); i < 32; ++i)
      EXPECT_EQ(buffer[i], '#') << c.key << " " << c.size << " " << i;
  }
  char untouched = '#';
  EXPECT_EQ(ConfigurationManager_GetString(manager.get(), "Server", "Address", "d", &untouched, 0),
            0);
  EXPECT_EQ(untouched, '#');
}

TEST_F(StoreTest, FailingConstructorsLeaveNoManager) {
  // A profile that refuses the file's unlisted key makes construction fail.
  writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {1, 1, 0, 0}, {{u"Address", u""}});
  const std::string text = connectionFile("Unlisted=1\r\n");
  VEXFile* file = nullptr;
  ASSERT_EQ(VEXFile_create(&file, text.data(), static_cast<uint32_t>(text.size())), 0);
  FilePointer owned(file);
  const uint8_t junk[40] = {'C', 'o', 'n', 'f'};
  struct Case {
    const char* name;
    int32_t (*call)(ConfigurationManager** out, VEXFile* file, const uint8_t* junk);
    int32_t code;
  };
  const Case cases[] = {
      {"new without a file",
       [](ConfigurationManager** out, VEXFile*, const uint8_t*) {
         return ConfigurationManager_new(out, nullptr);
       },
       2319},
      {"new refused by a profile",
       [](ConfigurationManager** out, VEXFile* f, const uint8_t*) {
         return ConfigurationManager_new(out, f);
       },
       2315},
      {"deserialize without data",
       [](ConfigurationManager** out, VEXFile*, const uint8_t*) {
         return ConfigurationManager_Deserialize(out, nullptr, 40);
       },
       2319},
      {"deserialize of junk",
       [](ConfigurationManager** out, VEXFile*, const uint8_t* j) {
         return ConfigurationManager_Deserialize(out, j, 40);
       },
       2319},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value that is not a usable address, so the null check proves that the
    // failing call wrote to it.
    auto* made = reinterpret_cast<ConfigurationManager*>(1);
    EXPECT_EQ(c.call(&made, file, junk), c.code) << c.name;
    EXPECT_EQ(made, nullptr) << c.name;
  }
}

// build succeeds in each case, even when the profile cannot be read whole; the effect shows in
// AuthoriseConnection. An allowing profile grants the connection only if it was read completely.
TEST_F(StoreTest, ProfilesThatCannotBeReadWholeRefuseTheConnection) {
  struct Case {
    const char* name;
    int depth;  // groups below "Lockdown" down to the deepest constraint
    std::u16string deepest;
    ce::DWORD allowConnection;
    int32_t granted;
  };
  // At a depth of 32 the answer follows the switch, while at 40 it is 0 whichever way the switch
  // is set. The last case fails through the length of its constraint, at a depth of 1.
  const Case cases[] = {
      {"readable, allowing", 32, u"", 1, 1},
      {"readable, refusing", 32, u"", 0, 0},
      {"groups too deep, refusing", 40, u"", 0, 0},
      {"groups too deep, allowing", 40, u"", 1, 0},
      {"a constraint too long to read", 1, std::u16string(2048, u'x'), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole profile tree, since the deep groups of one case would otherwise still be
    // there in the next.
    ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProfiles);
    writeProfile(HKEY_LOCAL_MACHINE, u"All Regions", {1, c.allowConnection, 1, 1}, {});
    std::u16string path = std::u16string(kProfiles) + u"\\All Regions\\Lockdown";
    for (int i = 0; i < c.depth; ++i) path += u"\\g";
    setString(HKEY_LOCAL_MACHINE, path, u"Deepest", c.deepest);
    ManagerPointer manager;
    ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0);
    EXPECT_EQ(ConfigurationManager_AuthoriseConnection(manager.get(), u"connect"), c.granted);
  }
}

// SetString reports 2316 for a pair without a mapping, yet stores the value. It is found in the
// table under Unknown/Elsewhere/Key, while get does not show it.
TEST_F(StoreTest, CallerValuesOfUnmappedPairsAreKeptButNotSeen) {
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0);
  EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Elsewhere", "Key", "v"), 2316);
  EXPECT_EQ(get(manager.get(), "Elsewhere", "Key"), "<none>");
  EXPECT_NE(KeyedTable_find(manager->store->values, KeyedTable_hash(u"Unknown/Elsewhere/Key"),
                            u"Unknown/Elsewhere/Key"),
            nullptr);
  // An empty value is a value.
  EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Server", "Address", ""), 0);
  EXPECT_EQ(get(manager.get(), "Server", "Address"), "");
}

// A failed region load sets store->failed, and a later good load does not lift the denial. Values
// keep working all the same: the second region's preference is applied.
TEST_F(StoreTest, RegionProfilesReplaceTheirSlotsAndAFailedLoadDeniesForever) {
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0);
  ParameterStore* store = manager->store;
  EXPECT_EQ(ParameterStore_setRegionProfile(store, u"Missing Region"), 2318);
  EXPECT_EQ(store->failed, 1);
  writeProfile(HKEY_LOCAL_MACHINE, u"Later", {}, {}, {{u"DesiredColor", u"4"}});
  writeProfile(HKEY_CURRENT_USER, u"Later", {}, {}, {{u"DesiredColor", u"2"}});
  EXPECT_EQ(ParameterStore_setRegionProfile(store, u"Later"), 0);
  EXPECT_EQ(get(manager.get(), "Server", "DesiredColor"), "2") << "the user's region first";
  EXPECT_EQ(ParameterStore_isConnectionAllowed(store), 0);
  // The name already loaded is not loaded or validated again.
  ce::RegDeleteKeyW(key(HKEY_LOCAL_MACHINE, kProfiles), u"Later\\Preferences");
  EXPECT_EQ(ParameterStore_setRegionProfile(store, u"Later"), 0);
}

// A block is a run of UTF-16 units: a name, a NUL, a value, a NUL, and so on, then a closing NUL.
// An empty store writes that last unit alone, two zero bytes, in memory that the caller frees.
TEST_F(StoreTest, CallerBlocksReadBackAndMalformedOnesAreRefused) {
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=server\r\n"), manager), 0);
  ParameterStore* store = manager->store;
  uint8_t* block = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ParameterStore_writeCallerValues(store, &block, &length), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(block[0] | block[1], 0);
  std::free(block);

  // Lays out each unit low byte first, so 'B' becomes 0x42 0x00.
  auto blockOf = [](std::u16string units) {
    std::string bytes;
    for (char16_t unit : units) {
      bytes.push_back(static_cast<char>(unit & 0xff));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
  };
  // Lengths are explicit because the texts contain NULs. BlockA takes 6 units, a NUL, "one" and a
  // NUL, 11 in all, and is accepted without a closing unit. BlockC ends after 7, before any value,
  // while BlockB has one more NUL and so an empty value.
  const Case cases[] = {
      {"empty", "", 2319},
      {"odd", std::string("\0\0\0", 3), 2319},
      {"only the end", std::string(2, '\0'), 0},
      {"name without value", blockOf(std::u16string(u"Name", 4)), 2319},
      {"pair", blockOf(std::u16string(u"BlockA\0one\0", 11)), 0},
      {"empty value last", blockOf(std::u16string(u"BlockB\0\0", 8)), 0},
      {"name ending the block", blockOf(std::u16string(u"BlockC\0", 7)), 2319},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        ParameterStore_readCallerValues(store, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                        static_cast<uint32_t>(c.bytes.size())),
        c.code)
        << c.name;
  // Both names are present after all the reads, so a later block adds to earlier ones and a
  // refused block does not clear them.
  const TypedValue* a = ValueRecord_effective(store->values, u"BlockA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(utf8(a->text), "one");
  const TypedValue* b = ValueRecord_effective(store->values, u"BlockB");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(utf8(b->text), "");
}

}  // namespace

namespace layers {

// Where a value of the store can come from, highest precedence first. The
// built-in profile's own layers never hold a value (it has no preferences
// and no forced values), so the sources beside them meet directly.
enum Source {
  kCaller,
  kFile,
  kUserRegionPreference,
  kUserAllPreference,
  kMachineRegionPreference,
  kPolicyPreference,
  kMachineAllPreference,
  kUserRegionForced,
  kMachineRegionForced,
  kPolicyForced,
  kUserAllForced,
  kMachineAllForced,
  // Bounds the loop over neighbours and sizes the name table; it is not a source itself.
  kSourceCount
};

constexpr const char* kSourceNames[kSourceCount] = {"caller",
                                                    "connection file",
                                                    "user region preference",
                                                    "user all preference",
                                                    "machine region preference",
                                                    "policy preference",
                                                    "machine all preference",
                                                    "user region forced",
                                                    "machine region forced",
                                                    "policy forced",
                                                    "user all forced",
                                                    "machine all forced"};

// The profile that holds a preference or forced value, by its key.
struct ProfilePlace {
  ce::HKEY root;
  const char16_t* name;
  const char16_t* parent;
};

// A preference and a forced value of one profile share a place. The default is meant for the
// machine's All Regions but would also answer for kCaller and kFile, so callers must leave those
// out.
ProfilePlace placeOf(Source source) {
  switch (source) {
    case kUserRegionPreference:
    case kUserRegionForced:
      return {HKEY_CURRENT_USER, u"Trusted Region", kProfiles};
    case kUserAllPreference:
    case kUserAllForced:
      return {HKEY_CURRENT_USER, u"All Regions", kProfiles};
    case kMachineRegionPreference:
    case kMachineRegionForced:
      return {HKEY_LOCAL_MACHINE, u"Trusted Region", kProfiles};
    case kPolicyPreference:
    case kPolicyForced:
      return {HKEY_LOCAL_MACHINE, u"All Regions", kPolicyProfiles};
    default:
      return {HKEY_LOCAL_MACHINE, u"All Regions", kProfiles};
  }
}

// Relies on the forced sources being last in the enum; a source added after them would count as
// forced.
bool isForced(Source source) { return source >= kUserRegionForced; }

}  // namespace layers

// Every two neighbouring sources hold different values of one parameter; the
// higher one gives the effective value, whichever of the two values it holds.
TEST_F(StoreTest, EachLayerWinsOverTheNextOne) {
  using namespace layers;
  for (int upper = 0; upper + 1 < kSourceCount; ++upper) {
    const auto high = static_cast<Source>(upper);
    const auto low = static_cast<Source>(upper + 1);
    // Swapping 8 and 16 rules out that the larger or the smaller value wins instead of the higher
    // source.
    for (const auto& [highValue, lowValue] : {std::pair{u"8", u"16"}, std::pair{u"16", u"8"}}) {
      SCOPED_TRACE(std::string(kSourceNames[high]) + " over " + kSourceNames[low] + " holding " +
                   utf8(highValue));
      // Leftovers from the previous round would act as extra sources. The policy tree goes too, as
      // it holds a profile of its own.
      for (ce::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        ce::RegDeleteKeyW(key(root, u"Software"), u"Korvel\\VEX Client\\Engine\\Lockdown Profiles");
      ce::RegDeleteKeyW(key(HKEY_LOCAL_MACHINE, u"Software"), u"Policies");
      // Every profile exists, so every slot loads; only the two sources of
      // the case hold the parameter.
      std::map<std::pair<ce::HKEY, std::u16string>, std::pair<std::u16string, std::u16string>>
          profiles;  // (root, key) -> (constraint, preference)
      for (const Source source :
           {kUserRegionPreference, kUserAllPreference, kMachineRegionPreference, kPolicyPreference,
            kMachineAllPreference})
        profiles[{placeOf(source).root,
                  std::u16string(placeOf(source).parent) + u"\\" + placeOf(source).name}] = {};
      // With 8 preferred above and 16 forced below, the forced profile's list is "16,8": its first
      // value is 16, and it still admits the 8 that must win.
      auto give = [&](Source source, const char16_t* value, const char16_t* other) {
        ProfilePlace place = placeOf(source);
        auto& entry = profiles[{place.root, std::u16string(place.parent) + u"\\" + place.name}];
        // A forced value is its constraint's first value; the other value is
        // allowed too, so neither profile refuses the other's value.
        if (isForced(source))
          entry.first = std::u16string(value) + u"," + other;
        else
          entry.second = value;
      };
      for (const auto& [source, value, other] :
           {std::tuple{high, highValue, lowValue}, std::tuple{low, lowValue, highValue}})
        if (source != kCaller && source != kFile) give(source, value, other);
      for (const auto& [where, values] : profiles) {
        const auto& [root, path] = where;
        std::u16string parent = path.substr(0, path.rfind(u'\\'));
        std::u16string name = path.substr(path.rfind(u'\\') + 1);
        Pairs constraints = {{u"DesiredColor", values.first.c_str()}};
        Pairs preferences = {{u"DesiredColor", values.second.c_str()}};
        // An entry with an empty constraint would still list the parameter, so an empty text is
        // written as no entry at all.
        writeProfile(root, name, {}, values.first.empty() ? Pairs{} : constraints,
                     values.second.empty() ? Pairs{} : preferences, parent.c_str());
      }
      std::string server = "Address=server\r\n";
      // The file outranks all the profiles, so it names the colour only when it is one of the two
      // sources.
      for (const auto& [source, value] : {std::pair{high, highValue}, std::pair{low, lowValue}})
        if (source == kFile) server += "DesiredColor=" + utf8(value) + "\r\n";
      ManagerPointer manager;
      ASSERT_EQ(build(connectionFile(server), manager), 0) << lastErrorText();
      ParameterStore* store = manager->store;
      ASSERT_EQ(ParameterStore_setRegionProfile(store, u"Trusted Region"), 0) << lastErrorText();
      if (high == kCaller) {
        ASSERT_EQ(ParameterStore_setCallerValue(store, u"Server", u"DesiredColor", highValue), 0);
      }
      // Runs once the region profiles and the caller's value are in, so that lookup works on the
      // complete set.
      ASSERT_EQ(ParameterStore_validate(store), 0) << lastErrorText();
      const TypedValue* effective = ParameterStore_lookup(store, u"Server", u"DesiredColor");
      ASSERT_NE(effective, nullptr);
      // A forced value may carry just an integer, so it is turned into decimal text before the
      // comparison.
      std::string shown = (effective->flags & kTypedValueText) ? utf8(effective->text)
                                                               : std::to_string(effective->integer);
      EXPECT_EQ(shown, utf8(highValue));
    }
  }
}
