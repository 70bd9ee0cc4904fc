// The configuration's registry store: round trip of every stored field, the
// backup list, the machine key fall-backs, the boxed-value type rule, the
// session-option overrides and the one-time proxy decision.
#include "support.h"

#include "agent/portal/registry_store.h"
#include "agent/runtime/services.h"

#include <cstring>

namespace kvl::testing {
namespace {

// Checks that the agent's settings survive a trip through the registry, and how damaged, missing
// or competing values are treated. Some tests fill config_, write it and read into the separate
// read_, so that a result has to come from the stored values; others plant raw values first and
// then read. Two tables of fields with their accessors drive the loops over value names. Several
// tests read repeatedly into the same read_, which also shows what a later read clears or keeps.
// The proxy tests depend on a decision that outlives a single read, so their fixture forgets it
// before and after.
OptionList* List(std::initializer_list<uint32_t> codes, uint32_t selection) {
  auto* list = New<OptionList>();
  // Points at the link to fill next, first the list head and then the last node's next, so the
  // first node needs no special case and the order of the codes is kept.
  OptionNode** tail = &list->nodes;
  for (uint32_t code : codes) {
    *tail = New<OptionNode>();
    (*tail)->code = code;
    tail = &(*tail)->next;
  }
  // The selection is boxed apart from the nodes and need not be one of the codes: List({1}, 2)
  // selects a code that the list lacks.
  list->selection = Box(selection);
  return list;
}

std::vector<uint8_t> Binary(const std::vector<std::string>& addresses) {
  std::vector<uint8_t> data;
  for (const std::string& address : addresses) {
    data.insert(data.end(), address.begin(), address.end());
    data.push_back(0);
  }
  return data;
}

class RegistryStoreTest : public PortalTest {
 protected:
  // Releases what the reads put into read_; it runs before the PortalTest part of the object is
  // destroyed.
  ~RegistryStoreTest() override { ResetAgentConfig(&read_); }
  // Must start value-initialised, because a read looks at what the struct already holds, such as
  // onBackupServer.
  AgentConfig read_{};
};

// String fields with their value names.
struct StringField {
  // The registry value name, also used to make the field's test text and to label failures.
  const char* value;
  // Accessor functions reach nested members such as startMenuRootFolder.value, which a single
  // pointer to member cannot name.
  char* (*get)(const AgentConfig&);
  void (*set)(AgentConfig&, const char*);
};
// A row here has its field written, read back and deleted by the round-trip test; a stored text
// field without a row goes unchecked.
const StringField kStringFields[] = {
    {"Config URL", [](const AgentConfig& c) { return c.configUrl; },
     [](AgentConfig& c, const char* t) { c.configUrl = Text(t); }},
    {"Enum URL", [](const AgentConfig& c) { return c.enumUrl; },
     [](AgentConfig& c, const char* t) { c.enumUrl = Text(t); }},
    {"Enum_Smartcard URL", [](const AgentConfig& c) { return c.enumSmartcardUrl; },
     [](AgentConfig& c, const char* t) { c.enumSmartcardUrl = Text(t); }},
    {"Enum_Integrated URL", [](const AgentConfig& c) { return c.enumIntegratedUrl; },
     [](AgentConfig& c, const char* t) { c.enumIntegratedUrl = Text(t); }},
    {"Launch URL", [](const AgentConfig& c) { return c.launchUrl; },
     [](AgentConfig& c, const char* t) { c.launchUrl = Text(t); }},
    {"Launch_Smartcard URL", [](const AgentConfig& c) { return c.launchSmartcardUrl; },
     [](AgentConfig& c, const char* t) { c.launchSmartcardUrl = Text(t); }},
    {"Launch_Integrated URL", [](const AgentConfig& c) { return c.launchIntegratedUrl; },
     [](AgentConfig& c, const char* t) { c.launchIntegratedUrl = Text(t); }},
    {"Reconnect URL", [](const AgentConfig& c) { return c.reconnectUrl; },
     [](AgentConfig& c, const char* t) { c.reconnectUrl = Text(t); }},
    {"Reconnect_Smartcard URL", [](const AgentConfig& c) { return c.reconnectSmartcardUrl; },
     [](AgentConfig& c, const char* t) { c.reconnectSmartcardUrl = Text(t); }},
    {"Reconnect_Integrated URL", [](const AgentConfig& c) { return c.reconnectIntegratedUrl; },
     [](AgentConfig& c, const char* t) { c.reconnectIntegratedUrl = Text(t); }},
    {"StartMenu Root", [](const AgentConfig& c) { return c.startMenuRootFolder.value; },
     [](AgentConfig& c, const char* t) { c.startMenuRootFolder.value = Text(t); }},
    {"Desktop Icon Name", [](const AgentConfig& c) { return c.desktopIconName.value; },
     [](AgentConfig& c, const char* t) { c.desktopIconName.value = Text(t); }},
    {"Desktop Icon Location", [](const AgentConfig& c) { return c.desktopIconLocation; },
     [](AgentConfig& c, const char* t) { c.desktopIconLocation = Text(t); }},
};

// A numeric setting held through a pointer, where null means that the setting is absent and not
// that it is zero.
struct BoxedField {
  const char* value;
  // Returns the address of the pointer, so that one accessor serves both to put a box in and to
  // look at the one that was read.
  uint32_t** (*slot)(AgentConfig&);
};
// Drives the round-trip test as well as the type rule, so a new row is checked against wrong types
// and sizes too.
const BoxedField kBoxedFields[] = {
    {"Display StartMenu", [](AgentConfig& c) { return &c.startMenuEnabled.value; }},
    {"Display Desktop", [](AgentConfig& c) { return &c.desktopEnabled.value; }},
    {"Display SystemTray", [](AgentConfig& c) { return &c.systemTrayEnabled.value; }},
    {"Application Startup Refresh",
     [](AgentConfig& c) { return &c.refreshOnApplicationStart.value; }},
    {"Launch Refresh", [](AgentConfig& c) { return &c.refreshOnResourceRequest.value; }},
    {"Hourset Poll", [](AgentConfig& c) { return &c.refreshPoll.value; }},
    {"Refresh Interval Hours", [](AgentConfig& c) { return &c.refreshPollPeriod; }},
    {"Login Option", [](AgentConfig& c) { return &c.logon.logonMethod; }},
    {"Reconnect Logon Discon", [](AgentConfig& c) { return &c.reconnectFromLogon.disconnected; }},
    {"Reconnect Logon Active", [](AgentConfig& c) { return &c.reconnectFromLogon.active; }},
    {"Reconnect Button Discon", [](AgentConfig& c) { return &c.reconnectFromButton.disconnected; }},
    {"Reconnect Button Active", [](AgentConfig& c) { return &c.reconnectFromButton.active; }},
    {"Reconnect withLaunch", [](AgentConfig& c) { return &c.reconnectWithLaunch; }},
};

// Writes a full configuration, reads it back, then empties it and writes again. The order matters:
// the deletions at the end can only be seen because the first write created the values.
TEST_F(RegistryStoreTest, EveryStoredFieldRoundTrips) {
  for (const StringField& field : kStringFields) {
    field.set(config_, (std::string("http://portal/") + field.value).c_str());
  }
  uint32_t n = 10;
  // Gives the 13 fields the distinct numbers 10 to 22, so a mix-up between two value names shows
  // as a wrong number.
  for (const BoxedField& field : kBoxedFields) *field.slot(config_) = Box(n++);
  config_.logon.smartcardRoaming = 1;
  config_.logon.smartcardRoamingAttribute = 2;
  config_.backupLocations = Backups({"http://b1/", "https://b2:8443/x"});
  // Starts at 0 so that the 1 expected after the write shows that Cfgenum_RegWriteConfiguration
  // changes the caller's struct and does not just store "Program Folder".
  config_.startMenuRootIsPrograms = 0;
  // Settings that only the document gives are not stored.
  config_.configUrlForceDefault = 1;
  config_.showServerSettings = 1;
  config_.configPollPeriod = 5;
  ASSERT_EQ(Cfgenum_RegWriteConfiguration(&config_), ce::ERROR_SUCCESS);
  EXPECT_EQ(config_.startMenuRootIsPrograms, 1u);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Program Folder"), 1u);

  Cfgenum_RegReadConfiguration(&read_);
  for (const StringField& field : kStringFields) {
    ASSERT_NE(field.get(read_), nullptr) << field.value;
    EXPECT_STREQ(field.get(read_), field.get(config_)) << field.value;
  }
  for (const BoxedField& field : kBoxedFields) {
    uint32_t* value = *field.slot(read_);
    // Stops here when a box is missing, because the next line dereferences it.
    ASSERT_NE(value, nullptr) << field.value;
    EXPECT_EQ(*value, **field.slot(config_)) << field.value;
  }
  EXPECT_EQ(read_.logon.smartcardRoaming, 1u);
  EXPECT_EQ(read_.logon.smartcardRoamingAttribute, 2u);
  EXPECT_EQ(read_.startMenuRootIsPrograms, 1u);
  EXPECT_EQ(BackupAddresses(read_.backupLocations),
            (std::vector<std::string>{"http://b1/", "https://b2:8443/x"}));
  // Set to nonzero values in config_ before the write, so zeros here mean that they did not travel
  // through the registry.
  EXPECT_EQ(read_.configUrlForceDefault, 0u);
  EXPECT_EQ(read_.showServerSettings, 0u);
  EXPECT_EQ(read_.configPollPeriod, 0u);

  // Absent fields delete their values.
  ResetAgentConfig(&config_);
  ASSERT_EQ(Cfgenum_RegWriteConfiguration(&config_), ce::ERROR_SUCCESS);
  for (const StringField& field : kStringFields) {
    EXPECT_FALSE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, field.value)) << field.value;
  }
  for (const BoxedField& field : kBoxedFields) {
    EXPECT_FALSE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, field.value)) << field.value;
  }
  // An empty list leaves the stored backup list in place.
  EXPECT_TRUE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Backup Locations"));
}

// A boxed setting needs both the right type and the right size; anything else reads as absent,
// without conversion or truncation.
TEST_F(RegistryStoreTest, BoxedValuesAreTakenOnlyAsFourByteDwords) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    bool taken;
  };
  // The bytes 7, 0, 0, 0 appear as a dword, as binary and, with the character '7', as a string, so
  // those cases differ from the accepted one in their type. The other cases keep the type and vary
  // the size.
  const Case kCases[] = {
      {"dword", ce::REG_DWORD, {7, 0, 0, 0}, true},
      {"short dword", ce::REG_DWORD, {7, 0}, false},
      {"empty dword", ce::REG_DWORD, {}, false},
      {"long dword", ce::REG_DWORD, {7, 0, 0, 0, 0, 0, 0, 0}, false},
      {"binary of four bytes", ce::REG_BINARY, {7, 0, 0, 0}, false},
      {"string", ce::REG_SZ, {'7', 0, 0, 0}, false},
  };
  // The first case leaves boxes in read_, so the nulls expected from the second also show that a
  // read drops what an earlier one had filled in.
  for (const Case& c : kCases) {
    for (const BoxedField& field : kBoxedFields) {
      SetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, field.value, c.type, c.data);
    }
    Cfgenum_RegReadConfiguration(&read_);
    for (const BoxedField& field : kBoxedFields) {
      EXPECT_EQ(*field.slot(read_) != nullptr, c.taken) << c.name << ": " << field.value;
    }
  }
}

// The limit of five counts accepted addresses, not entries, and the first five in stored order
// win.
TEST_F(RegistryStoreTest, BackupLocationsKeepFiveValidAddresses) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::vector<std::string> expected;
  };
  // In the second case three of nine entries are refused, a to e fill the list and f is left out.
  // The address without a NUL must end where the data ends. The last case has valid bytes under
  // the wrong type and, coming after a list with one address, must leave the list empty.
  const Case kCases[] = {
      {"seven valid",
       ce::REG_BINARY,
       Binary({"http://a/", "http://b/", "http://c/", "http://d/", "http://e/", "http://f/",
               "http://g/"}),
       {"http://a/", "http://b/", "http://c/", "http://d/", "http://e/"}},
      {"invalid ones in between do not count",
       ce::REG_BINARY,
       Binary({"ftp://x/", "http://a/", "bogus", "http://b/", "http://10.0.0.1", "http://c/",
               "http://d/", "http://e/", "http://f/"}),
       {"http://a/", "http://b/", "http://c/", "http://d/", "http://e/"}},
      {"empty address ends the list",
       ce::REG_BINARY,
       Binary({"http://a/", "", "http://b/"}),
       {"http://a/"}},
      {"last address without its NUL",
       ce::REG_BINARY,
       {'h', 't', 't', 'p', ':', '/', '/', 'a', '/'},
       {"http://a/"}},
      {"not binary", ce::REG_SZ, Binary({"http://a/"}), {}},
  };
  for (const Case& c : kCases) {
    SetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Backup Locations", c.type, c.data);
    Cfgenum_RegReadConfiguration(&read_);
    EXPECT_EQ(BackupAddresses(read_.backupLocations), c.expected) << c.name;
  }
}

// The fall-back works value by value: a user key that exists but lacks the list still lets the
// machine's list through.
TEST_F(RegistryStoreTest, UserKeyBeforeMachineKey) {
  const char16_t* machine = kAgentKeyPath;
  SetRaw(ce::HKEY_LOCAL_MACHINE, machine, "Backup Locations", ce::REG_BINARY,
         Binary({"http://machine/"}));
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(BackupAddresses(read_.backupLocations), std::vector<std::string>{"http://machine/"})
      << "no agent key";

  // Creates the user key with an unrelated value, which separates "no key" from "key without this
  // value".
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Enum URL", "http://e/");
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(BackupAddresses(read_.backupLocations), std::vector<std::string>{"http://machine/"})
      << "no user list";

  SetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Backup Locations", ce::REG_BINARY,
         Binary({"http://user/"}));
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(BackupAddresses(read_.backupLocations), std::vector<std::string>{"http://user/"});

  SetString(ce::HKEY_LOCAL_MACHINE, machine, "Config URL", "http://machine/config.xml");
  char url[64];
  // Returns 1 when an address was found and fits the buffer, which is tried here with the machine
  // value alone and then with both.
  ASSERT_EQ(ReadConfigUrlFromRegistry(url, sizeof url), 1);
  EXPECT_STREQ(url, "http://machine/config.xml");
  SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", "http://user/config.xml");
  ASSERT_EQ(ReadConfigUrlFromRegistry(url, sizeof url), 1);
  EXPECT_STREQ(url, "http://user/config.xml");
  // Filling the buffer first proves that the zero checked below was written by the call. The
  // stored addresses need 23 and 26 bytes with their NUL, so neither fits 10, and the buffer must
  // still end in a NUL after the failure.
  std::memset(url, 'x', sizeof url);
  EXPECT_EQ(ReadConfigUrlFromRegistry(url, 10), 0) << "neither key's value fits";
  EXPECT_EQ(url[9], 0);
}

TEST_F(RegistryStoreTest, StoredConfigAddressIsCompletedOnRead) {
  struct Case {
    const char* stored;
    const char* read;
  };
  constexpr Case kCases[] = {
      {"portal", "http://portal/Korvel/QDAgent/config.xml"},
      {"  portal:8080/ ", "http://portal:8080/Korvel/QDAgent/config.xml"},
      {"HTTPS://portal", "HTTPS://portal/Korvel/QDAgent/config.xml"},
      {"https://portal/custom/config.xml", "https://portal/custom/config.xml"},
      {"", ""},  // an empty address switches the agent off: it stays empty
      {"   ", ""},
  };
  for (const Case& c : kCases) {
    SetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Config URL", c.stored);
    Cfgenum_RegReadConfiguration(&read_);
    // An empty stored address must come back as an empty string and not as a null pointer.
    ASSERT_NE(read_.configUrl, nullptr) << c.stored;
    EXPECT_STREQ(read_.configUrl, c.read) << c.stored;
  }
}

// The read takes the failover state from the struct it fills: the index is kept while
// onBackupServer is set and goes back to 0 otherwise.
TEST_F(RegistryStoreTest, FailoverPositionSurvivesOnlyOnABackupServer) {
  read_.onBackupServer = 1;
  read_.backupIndex = 3;
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(read_.onBackupServer, 1u);
  EXPECT_EQ(read_.backupIndex, 3);
  read_.onBackupServer = 0;
  // Set again so that the 0 expected below does not depend on what the first read left.
  read_.backupIndex = 3;
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(read_.backupIndex, 0);
}

// Stored user selections replace the published ones only where the published list still offers
// them, with key passthrough as the exception.
TEST_F(RegistryStoreTest, SessionSelectionsRoundTripAndStaleOnesAreDropped) {
  config_.sessionOptions = New<SessionOptions>();
  config_.sessionOptions->colour = List({4, 3}, 3);
  config_.sessionOptions->audio = List({1, 2}, 2);
  // Selects 2 although the list offers only 1, to show that the write stores the selection without
  // checking it against the list.
  config_.sessionOptions->keyPassthrough = List({1}, 2);
  config_.sessionOptions->display = New<DisplayOptions>();
  config_.sessionOptions->display->dimensions = New<DimensionNode>();
  *config_.sessionOptions->display->dimensions = {800, 600, nullptr};
  config_.sessionOptions->display->selection = New<DisplaySelection>();
  *config_.sessionOptions->display->selection = {kDisplayDimension, 800, 600};
  ASSERT_EQ(Cfgenum_RegWriteConfiguration(&config_), ce::ERROR_SUCCESS);
  // A dimension takes three values: "Window Size" tells the kind, and the other two hold the width
  // and the height.
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Window Size"), 2u);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Window Width"), 800u);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Window Height"), 600u);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Color Depth"), 3u);

  // The published lists: colour no longer offers "4"; key passthrough is
  // never dropped.
  read_.sessionOptions = New<SessionOptions>();
  // The published list has code 4 but not 3, the stored selection, so the stored one no longer
  // applies.
  read_.sessionOptions->colour = List({4}, 1);
  read_.sessionOptions->audio = List({1, 2}, 1);
  read_.sessionOptions->keyPassthrough = List({1}, 1);
  read_.sessionOptions->display = New<DisplayOptions>();
  read_.sessionOptions->display->dimensions = New<DimensionNode>();
  *read_.sessionOptions->display->dimensions = {800, 600, nullptr};
  Cfgenum_RegReadSessionOverrides(&read_);
  // The selection ends up null; it does not fall back to the 1 that the published list came with.
  EXPECT_EQ(read_.sessionOptions->colour->selection, nullptr);
  ASSERT_NE(read_.sessionOptions->audio->selection, nullptr);
  // The stored 2 is in the list and replaces the published 1.
  EXPECT_EQ(*read_.sessionOptions->audio->selection, 2u);
  ASSERT_NE(read_.sessionOptions->keyPassthrough->selection, nullptr);
  EXPECT_EQ(*read_.sessionOptions->keyPassthrough->selection, 2u);
  // No selection was set on the published display options, so the read has to create one from the
  // three stored values, whose 800 by 600 is among the published dimensions.
  ASSERT_NE(read_.sessionOptions->display->selection, nullptr);
  EXPECT_EQ(read_.sessionOptions->display->selection->kind, kDisplayDimension);
  EXPECT_EQ(read_.sessionOptions->display->selection->value, 800u);
  EXPECT_EQ(read_.sessionOptions->display->selection->height, 600u);

  // A list without a selection deletes its value; no display selection
  // leaves "Window Size" 0.
  FreeAndClearSlot(reinterpret_cast<void**>(&config_.sessionOptions->audio->selection));
  FreeAndClearSlot(reinterpret_cast<void**>(&config_.sessionOptions->display->selection));
  ASSERT_EQ(Cfgenum_RegWriteConfiguration(&config_), ce::ERROR_SUCCESS);
  EXPECT_FALSE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Audio Quality"));
  // A reader has to look at "Window Size" first: it is now 0, while the old width stays in its
  // value.
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Window Size"), 0u);
  EXPECT_EQ(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Window Width"), 800u)
      << "kept as stored";
}

// Reading a missing value returns the default and also stores it in the machine key. The getter
// therefore runs before the stored value is checked, and the 3 set afterwards shows that a present
// value wins.
TEST_F(RegistryStoreTest, MachineKeyValuesGetTheirDefaultsWritten) {
  struct Case {
    const char* name;
    uint32_t (*get)();
    uint32_t fallback;
  };
  const Case kCases[] = {
      {"DirectoryDepth", GetDirectoryDepth, 255},
      {"PersistentDesktopIcons", GetPersistentDesktopIcons, 0},
      {"DeleteBasedOnFilenamesOnly", GetDeleteBasedOnFilenamesOnly, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.get(), c.fallback) << c.name;
    EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, c.name), c.fallback) << c.name;
    SetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, c.name, 3);
    EXPECT_EQ(c.get(), 3u) << c.name;
  }
}

// On a terminal device the configuration, the enabled switch and the written defaults go to the
// machine's kWbtAgentKeyPath, and the user key stays untouched.
TEST_F(RegistryStoreTest, TerminalModeUsesTheMachineAgentKey) {
  // Has to come before the first write, as the kind of device decides which key is used.
  MakeTerminalDevice();
  config_.enumUrl = Text("http://e/");
  ASSERT_EQ(Cfgenum_RegWriteConfiguration(&config_), ce::ERROR_SUCCESS);
  EXPECT_EQ(GetString(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "Enum URL"), "http://e/");
  EXPECT_FALSE(GetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Enum URL"));
  SetAgentEnabled(1);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "QDAgent Enabled"), 1u);
  EXPECT_EQ(GetDirectoryDepth(), 255u);
  EXPECT_EQ(GetDword(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "DirectoryDepth"), 255u);
}

// The length is an upper bound in bytes with the NUL counted, so at most length - 1 characters are
// stored, and fewer when the text ends earlier.
TEST_F(RegistryStoreTest, AgentStringIsWrittenWithTheLengthGiven) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t length;  // bytes, the NUL included
    const char* stored;
  };
  // The text is never read past its NUL nor past the length.
  static const char kUnterminated[4] = {'w', 'x', 'y', 'z'};
  // "\Cache" has six characters, so a length of 7 keeps it whole and cuts "\Cache\Old" to the same
  // text. A length of 4 leaves room for three characters of the unterminated array.
  const Case kCases[] = {
      {"whole", "\\Cache", 7, "\\Cache"},
      {"cut to the length", "\\Cache\\Old", 7, "\\Cache"},
      {"one byte is the NUL alone", "abc", 1, ""},
      {"longer than the text", "ab", 50, "ab"},
      {"no NUL within the length", kUnterminated, 4, "wxy"},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(WriteAgentString("Application Cache", c.text, c.length), 1) << c.name;
    char text[64] = {};
    ASSERT_EQ(ReadAgentValue("Application Cache", text, sizeof text), 1) << c.name;
    EXPECT_STREQ(text, c.stored) << c.name;
  }
}

// ReadAgentValue serves texts and numbers alike: the caller gives a buffer and its size, and gets
// 0 for a missing value or one that does not fit.
TEST_F(RegistryStoreTest, SingleAgentValues) {
  ASSERT_EQ(WriteAgentString("Application Cache", "\\Cache", 7), 1);
  char text[32] = {};
  ASSERT_EQ(ReadAgentValue("Application Cache", text, sizeof text), 1);
  EXPECT_STREQ(text, "\\Cache");
  // The stored text needs 7 bytes with its NUL, so a room of 4 is refused.
  EXPECT_EQ(ReadAgentValue("Application Cache", text, 4), 0) << "does not fit";
  SetAgentEnabled(0);
  // Starts at 9 so that the 0 expected below must come from the registry.
  uint32_t enabled = 9;
  ASSERT_EQ(ReadAgentValue("QDAgent Enabled", &enabled, sizeof enabled), 1);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(ReadAgentValue("Missing", text, sizeof text), 0);
}

class ProxyDecisionTest : public RegistryStoreTest {
 protected:
  // The decision is kept outside the fixture, so it is dropped here for a fresh start and again in
  // the destructor, so that later tests do not inherit it.
  ProxyDecisionTest() { detail::ForgetProxyDecision(); }
  ~ProxyDecisionTest() override { detail::ForgetProxyDecision(); }
};

// The first configuration read fixes the choice; changing "ProxyBypass" afterwards has no effect
// until the decision is forgotten.
TEST_F(ProxyDecisionTest, BypassIsDecidedOnceAtTheFirstRead) {
  EXPECT_EQ(ProxyDecisionMade(), 0);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ProxyBypass", 1);
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(ProxyDecisionMade(), 1);
  EXPECT_EQ(PortalProxyRecord(), nullptr) << "direct connections";
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ProxyBypass", 0);
  Cfgenum_RegReadConfiguration(&read_);
  EXPECT_EQ(PortalProxyRecord(), nullptr) << "still direct";
}

TEST_F(ProxyDecisionTest, SystemProxyUnlessABypassIsSet) {
  struct Case {
    const char* name;
    std::optional<uint32_t> user;
    std::optional<uint32_t> machine;
    bool direct;
  };
  // Empty braces mean that the value is absent. A user value of 0 counts as present and so hides a
  // machine bypass of 1, while the machine's 5 shows that a number other than 1 also turns the
  // bypass on.
  const Case kCases[] = {
      {"no value", {}, {}, false},
      {"user zero", 0u, {}, false},
      {"machine bypass", {}, 5u, true},
      {"user zero before machine bypass", 0u, 1u, false},
  };
  for (const Case& c : kCases) {
    // A new device for each case starts without the previous case's values; "machine bypass"
    // relies on this, as the user's 0 from the case before would hide it. The remembered probes
    // and the proxy decision must be dropped as well, or the first case would decide for the rest.
    ce::testing::TempDevice device;
    ForgetPlatformProbes();
    detail::ForgetProxyDecision();
    if (c.user) SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ProxyBypass", *c.user);
    if (c.machine) SetDword(ce::HKEY_LOCAL_MACHINE, kAgentKeyPath, "ProxyBypass", *c.machine);
    Cfgenum_RegReadConfiguration(&read_);
    if (c.direct) {
      EXPECT_EQ(PortalProxyRecord(), nullptr) << c.name;
    } else {
      ASSERT_NE(PortalProxyRecord(), nullptr) << c.name;
      // With the system proxy a record exists but names no server, whereas direct connections have
      // no record at all.
      EXPECT_EQ(PortalProxyRecord()->proxyServer, nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvl::testing
