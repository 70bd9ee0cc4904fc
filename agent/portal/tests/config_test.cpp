// AgentConfig: the merge rule and its exceptions, reset, deep copy and the
// string and boxed-value slots.
#include "support.h"

#include "agent/portal/config.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace kvl::testing {
namespace {

// Checks how a downloaded AgentConfig is merged into the current one, then how configs are reset
// and copied and how their string and boxed slots behave. Target objects hide the differences
// between boxed numbers, strings and pointer fields behind four callbacks, so one table of sixteen
// flag and presence cases can be run over each setting that follows the merge rule. Outcome names
// what the table expects: the current value survives, the published one takes its place, or the
// setting ends up absent. The merge tests share config_ as the destination and downloaded_ as the
// source, and loops reset both before each case. Later tests cover the exceptions one at a time
// with literal configs.
enum class Outcome { Kept, Replaced, Cleared };

// The two values must differ, or a kept setting could not be told from a replaced one. They must
// also be real logon methods, because the logonMethod target runs through the same table and a
// number that is no method would not be kept.
constexpr uint32_t kCurrentValue = 1;  // also kLogonAnonymous
constexpr uint32_t kNewValue = 2;      // also kLogonSson

// One setting that follows the merge rule: how to set its flags (on the
// downloaded record), its value, and read it back as a number.
struct Target {
  const char* name;
  // The table test calls this on both configs, with opposite flags on the current one.
  std::function<void(AgentConfig&, uint32_t forceDefault, uint32_t modifiable)> setFlags;
  std::function<void(AgentConfig&, uint32_t value)> setValue;
  // An empty optional means the pointer behind the setting is null, which is different from a
  // stored 0. The Cleared cases depend on that difference.
  std::function<std::optional<uint32_t>(const AgentConfig&)> value;
  std::function<std::pair<uint32_t, uint32_t>(const AgentConfig&)> flags;
};

// The member pointer is captured by value, so each lambda can apply it to whichever config it is
// given. One Target therefore serves config_ and downloaded_ alike.
Target boxed(const char* name, BoxedSetting AgentConfig::*setting) {
  return {name,
          [setting](AgentConfig& c, uint32_t f, uint32_t m) {
            (c.*setting).forceDefault = f;
            (c.*setting).modifiable = m;
          },
          [setting](AgentConfig& c, uint32_t v) { (c.*setting).value = Box(v); },
          [setting](const AgentConfig& c) -> std::optional<uint32_t> {
            if ((c.*setting).value == nullptr) return {};
            return *(c.*setting).value;
          },
          [setting](const AgentConfig& c) {
            return std::pair{(c.*setting).forceDefault, (c.*setting).modifiable};
          }};
}

// Strings join the numeric table by being stored as decimal text: 2 is written as "2" and parsed
// back with std::stoul. Text that does not start with a number would make stoul throw, so values
// must come from setValue.
Target text(const char* name, StringSetting AgentConfig::*setting) {
  return {name,
          [setting](AgentConfig& c, uint32_t f, uint32_t m) {
            (c.*setting).forceDefault = f;
            (c.*setting).modifiable = m;
          },
          [setting](AgentConfig& c, uint32_t v) {
            (c.*setting).value = Text(std::to_string(v).c_str());
          },
          [setting](const AgentConfig& c) -> std::optional<uint32_t> {
            if ((c.*setting).value == nullptr) return {};
            return static_cast<uint32_t>(std::stoul((c.*setting).value));
          },
          [setting](const AgentConfig& c) {
            return std::pair{(c.*setting).forceDefault, (c.*setting).modifiable};
          }};
}

// Two member pointers are needed: group picks the ReconnectSettings inside the config and field
// picks one of its boxed values. The flags belong to the group, so disconnected and active share
// one pair, yet each is tested as a setting of its own.
Target reconnect(const char* name, ReconnectSettings AgentConfig::*group,
                 uint32_t* ReconnectSettings::*field) {
  return {name,
          [group](AgentConfig& c, uint32_t f, uint32_t m) {
            (c.*group).forceDefault = f;
            (c.*group).modifiable = m;
          },
          [group, field](AgentConfig& c, uint32_t v) { (c.*group).*field = Box(v); },
          [group, field](const AgentConfig& c) -> std::optional<uint32_t> {
            if ((c.*group).*field == nullptr) return {};
            return *((c.*group).*field);
          },
          [group](const AgentConfig& c) {
            return std::pair{(c.*group).forceDefault, (c.*group).modifiable};
          }};
}

// Gives 15 targets: six boxed, two text, four reconnect and three written out because their flags
// or value sit elsewhere in the config. With 16 cases each, the table test performs 240 merges. A
// new setting that follows the plain rule only needs an entry here.
std::vector<Target> ruleTargets() {
  return {
      boxed("startMenuEnabled", &AgentConfig::startMenuEnabled),
      boxed("desktopEnabled", &AgentConfig::desktopEnabled),
      boxed("systemTrayEnabled", &AgentConfig::systemTrayEnabled),
      boxed("refreshOnResourceRequest", &AgentConfig::refreshOnResourceRequest),
      boxed("refreshOnApplicationStart", &AgentConfig::refreshOnApplicationStart),
      boxed("refreshPoll", &AgentConfig::refreshPoll),
      text("startMenuRootFolder", &AgentConfig::startMenuRootFolder),
      text("desktopIconName", &AgentConfig::desktopIconName),
      reconnect("reconnectFromLogon.disconnected", &AgentConfig::reconnectFromLogon,
                &ReconnectSettings::disconnected),
      reconnect("reconnectFromLogon.active", &AgentConfig::reconnectFromLogon,
                &ReconnectSettings::active),
      reconnect("reconnectFromButton.disconnected", &AgentConfig::reconnectFromButton,
                &ReconnectSettings::disconnected),
      reconnect("reconnectFromButton.active", &AgentConfig::reconnectFromButton,
                &ReconnectSettings::active),
      {"refreshPollPeriod (flags of refreshPoll)",
       [](AgentConfig& c, uint32_t f, uint32_t m) {
         // The period has no flags of its own, so the flags of refreshPoll are set and read in
         // their place.
         c.refreshPoll.forceDefault = f;
         c.refreshPoll.modifiable = m;
       },
       [](AgentConfig& c, uint32_t v) { c.refreshPollPeriod = Box(v); },
       [](const AgentConfig& c) -> std::optional<uint32_t> {
         if (!c.refreshPollPeriod) return {};
         return *c.refreshPollPeriod;
       },
       [](const AgentConfig& c) {
         return std::pair{c.refreshPoll.forceDefault, c.refreshPoll.modifiable};
       }},
      {"configUrl without redirect",
       [](AgentConfig& c, uint32_t f, uint32_t m) {
         // The address keeps its flags in separate fields beside the pointer instead of in a
         // StringSetting. redirectNow stays 0 after the reset, so the ordinary rule applies here;
         // the redirect exception has its own test.
         c.configUrlForceDefault = f;
         c.configUrlModifiable = m;
       },
       [](AgentConfig& c, uint32_t v) { c.configUrl = Text(std::to_string(v).c_str()); },
       [](const AgentConfig& c) -> std::optional<uint32_t> {
         if (!c.configUrl) return {};
         return static_cast<uint32_t>(std::stoul(c.configUrl));
       },
       [](const AgentConfig& c) {
         return std::pair{c.configUrlForceDefault, c.configUrlModifiable};
       }},
      {"logonMethod (both methods allowed)",
       [](AgentConfig& c, uint32_t f, uint32_t m) {
         c.logon.forceDefault = f;
         c.logon.modifiable = m;
         // Methods 1 and 2 are both allowed so that the allowed-method check cannot interfere.
         // Without this, a current value of 1 would be dropped in the cases that expect it to be
         // kept.
         c.logon.allowAnonymous = 1;
         c.logon.allowSson = 1;
       },
       [](AgentConfig& c, uint32_t v) { c.logon.logonMethod = Box(v); },
       [](const AgentConfig& c) -> std::optional<uint32_t> {
         if (!c.logon.logonMethod) return {};
         return *c.logon.logonMethod;
       },
       [](const AgentConfig& c) {
         return std::pair{c.logon.forceDefault, c.logon.modifiable};
       }},
  };
}

class MergeTest : public PortalTest {
 protected:
  // Releases the blocks the test put into downloaded_.
  ~MergeTest() override { ResetAgentConfig(&downloaded_); }
  // The braces zero the record, so the first ResetAgentConfig finds null pointers rather than
  // garbage to release.
  AgentConfig downloaded_{};
};

TEST_F(MergeTest, RuleOverForceDefaultModifiableAndPresence) {
  struct Case {
    uint32_t forceDefault;
    uint32_t modifiable;
    bool currentPresent;
    bool newPresent;
    Outcome outcome;
  };
  // Covers the full set of 2 x 2 x 2 x 2 combinations. The current value survives only with
  // forceDefault 0, modifiable 1 and a current value present, which is the first row pair.
  // Otherwise the published side decides, and its absence clears the setting: with flags 1 and 1,
  // a current 1 and nothing published, the result is absent.
  constexpr Case kCases[] = {
      {0, 1, true, true, Outcome::Kept},      {0, 1, true, false, Outcome::Kept},
      {0, 1, false, true, Outcome::Replaced}, {0, 1, false, false, Outcome::Cleared},
      {1, 1, true, true, Outcome::Replaced},  {1, 1, true, false, Outcome::Cleared},
      {1, 1, false, true, Outcome::Replaced}, {1, 1, false, false, Outcome::Cleared},
      {0, 0, true, true, Outcome::Replaced},  {0, 0, true, false, Outcome::Cleared},
      {0, 0, false, true, Outcome::Replaced}, {0, 0, false, false, Outcome::Cleared},
      {1, 0, true, true, Outcome::Replaced},  {1, 0, true, false, Outcome::Cleared},
      {1, 0, false, true, Outcome::Replaced}, {1, 0, false, false, Outcome::Cleared},
  };
  for (const Target& target : ruleTargets()) {
    for (const Case& c : kCases) {
      const std::string label = std::string(target.name) + " fd=" + std::to_string(c.forceDefault) +
                                " mod=" + std::to_string(c.modifiable) +
                                " current=" + (c.currentPresent ? "y" : "n") +
                                " new=" + (c.newPresent ? "y" : "n");
      // Both sides start empty for each case. A value left from the previous case would make a
      // setting look present where the table says it is absent.
      ResetAgentConfig(&config_);
      ResetAgentConfig(&downloaded_);
      // The current config gets the opposite flags, for example 1 and 0 when the published ones
      // are 0 and 1. A merge that consulted the current flags would then give the wrong outcome,
      // and the flag check below could not pass by coincidence.
      target.setFlags(config_, 1 - c.forceDefault, 1 - c.modifiable);
      target.setFlags(downloaded_, c.forceDefault, c.modifiable);
      if (c.currentPresent) target.setValue(config_, kCurrentValue);
      if (c.newPresent) target.setValue(downloaded_, kNewValue);
      MergeAgentConfig(&config_, &downloaded_);
      const std::optional<uint32_t> merged = target.value(config_);
      switch (c.outcome) {
        case Outcome::Kept:
          EXPECT_EQ(merged, kCurrentValue) << label;
          break;
        case Outcome::Replaced:
          EXPECT_EQ(merged, kNewValue) << label;
          break;
        case Outcome::Cleared:
          EXPECT_EQ(merged, std::nullopt) << label;
          break;
      }
      // The published flags are expected in every case, including those where the current value is
      // kept.
      EXPECT_EQ(target.flags(config_), (std::pair{c.forceDefault, c.modifiable}))
          << label << ": flags taken";
    }
  }
}

// The programs flag has no merge flags of its own and must follow the folder's outcome. Mixing
// "Mine" with the published flag 1 would describe a folder neither side configured.
TEST_F(MergeTest, RootFolderAndItsProgramsFlagStayOrGoTogether) {
  config_.startMenuRootFolder.value = Text("Mine");
  config_.startMenuRootIsPrograms = 0;
  // With forceDefault 0 and modifiable 1 the present folder is kept, so the differing flag 1 must
  // not come through either.
  downloaded_.startMenuRootFolder = {Text("Theirs"), 0, 1};
  downloaded_.startMenuRootIsPrograms = 1;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.startMenuRootFolder.value, "Mine");
  EXPECT_EQ(config_.startMenuRootIsPrograms, 0u);

  // The same downloaded record is merged a second time, now forced, so folder and flag both
  // switch. This also relies on the first merge having left the text in downloaded_ intact.
  downloaded_.startMenuRootFolder.forceDefault = 1;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.startMenuRootFolder.value, "Theirs");
  EXPECT_EQ(config_.startMenuRootIsPrograms, 1u);
}

TEST_F(MergeTest, PollPeriodFollowsTheRuleOnItsOwn) {
  // The enabled value is absent and replaced; the period is present and kept.
  config_.refreshPollPeriod = Box(6);
  // Both settings use the flags 0 and 1 given here. The enabled value has nothing to keep and
  // becomes 1, while the period keeps 6 instead of taking 24, so presence is judged separately for
  // each.
  downloaded_.refreshPoll = {Box(1), 0, 1};
  downloaded_.refreshPollPeriod = Box(24);
  MergeAgentConfig(&config_, &downloaded_);
  ASSERT_NE(config_.refreshPoll.value, nullptr);
  EXPECT_EQ(*config_.refreshPoll.value, 1u);
  ASSERT_NE(config_.refreshPollPeriod, nullptr);
  EXPECT_EQ(*config_.refreshPollPeriod, 6u);
}

TEST_F(MergeTest, RedirectAlwaysTakesThePublishedConfigurationAddress) {
  config_.configUrl = Text("http://mine/");
  downloaded_.configUrl = Text("http://theirs/");
  // With forceDefault still 0, these flags would normally keep the current address. Only
  // redirectNow below makes the published one win.
  downloaded_.configUrlModifiable = 1;
  downloaded_.redirectNow = 1;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.configUrl, "http://theirs/");
  EXPECT_EQ(config_.redirectNow, 1u);
}

// Keeping a current method takes more than the merge rule: it must also be one the downloaded
// record allows. Otherwise the published method is used even though the setting is modifiable.
TEST_F(MergeTest, LogonMethodIsKeptOnlyWhileStillAllowed) {
  struct Case {
    const char* name;
    uint32_t current;
    uint32_t allowAnonymous;
    uint32_t expected;
  };
  // The flags are 0 and 1 in each row, so the plain rule would keep all three current values. Row
  // two loses its method because allowAnonymous is 0. Row three holds 9, which matches no method,
  // so it falls back to the published kLogonPrompt.
  constexpr Case kCases[] = {
      {"still allowed", kLogonAnonymous, 1, kLogonAnonymous},
      {"no longer allowed", kLogonAnonymous, 0, kLogonPrompt},
      {"not a method", 9, 1, kLogonPrompt},
  };
  for (const Case& c : kCases) {
    ResetAgentConfig(&config_);
    ResetAgentConfig(&downloaded_);
    config_.logon.logonMethod = Box(c.current);
    downloaded_.logon.logonMethod = Box(kLogonPrompt);
    downloaded_.logon.modifiable = 1;
    downloaded_.logon.allowPrompt = 1;
    downloaded_.logon.allowAnonymous = c.allowAnonymous;
    MergeAgentConfig(&config_, &downloaded_);
    ASSERT_NE(config_.logon.logonMethod, nullptr) << c.name;
    EXPECT_EQ(*config_.logon.logonMethod, c.expected) << c.name;
  }
}

TEST_F(MergeTest, NdsTreeOnlyWithNdsSupport) {
  std::strcpy(config_.logon.ndsDefaultTree, "OLD");
  std::strcpy(downloaded_.logon.ndsDefaultTree, "TREE");
  downloaded_.logon.supportNds = 1;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.logon.ndsDefaultTree, "TREE");
  // The downloaded tree name is still "TREE" and the current one was just set to it. With support
  // off, the merge must empty the field rather than copy or keep the name.
  downloaded_.logon.supportNds = 0;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.logon.ndsDefaultTree, "");
}

// The filter looks at the address that results from the merge, not at the published one, so the
// address must be settled before the backups are taken. An https address admits only https
// backups, and an http address admits them all.
TEST_F(MergeTest, BackupsAreFilteredByTheMergedConfigurationAddress) {
  struct Case {
    const char* name;
    const char* current;
    uint32_t forceDefault;
    const char* published;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> backups = {"https://a/", "http://b/", "HTTPS://c/", "httpsx://d/"};
  // In the first row the current address is kept, so the https filter applies although the
  // published address is http, and two of four backups remain. In the second the forced http
  // address lets all four through. In the third the forced https address brings the filter back.
  const Case kCases[] = {
      {"kept https address", "HTTPS://mine/", 0, "http://theirs/", {"https://a/", "HTTPS://c/"}},
      {"forced http address", "https://mine/", 1, "http://theirs/", backups},
      {"forced https address", "http://mine/", 1, "Https://theirs/", {"https://a/", "HTTPS://c/"}},
  };
  for (const Case& c : kCases) {
    ResetAgentConfig(&config_);
    ResetAgentConfig(&downloaded_);
    config_.configUrl = Text(c.current);
    // No expected list contains this entry, so the published backups must replace the old list and
    // not be appended to it.
    config_.backupLocations = Backups({"https://old/"});
    downloaded_.configUrl = Text(c.published);
    downloaded_.configUrlForceDefault = c.forceDefault;
    downloaded_.configUrlModifiable = 1;
    downloaded_.backupLocations = Backups(backups);
    MergeAgentConfig(&config_, &downloaded_);
    EXPECT_EQ(BackupAddresses(config_.backupLocations), c.expected) << c.name;
  }
}

// Covers fields outside the merge rule. Credentials, remoteAccess, reconnectWithLaunch,
// appAccessNotRemote and credentialsEntered keep their current values although the downloaded
// record has them empty or zero. The others are taken as published.
TEST_F(MergeTest, TakenAndUntouchedFields) {
  std::strcpy(config_.userName, "user");
  std::strcpy(config_.password, "secret");
  config_.remoteAccess = 1;
  config_.reconnectWithLaunch = Box(1);
  config_.appAccessNotRemote = 1;
  config_.credentialsEntered = 1;
  // The downloaded record has no enumUrl, and the merged one must become null. This address is
  // taken even when absent, so an old one does not linger.
  config_.enumUrl = Text("http://old/enum");
  downloaded_.enumUrlReplaceServer = 1;
  downloaded_.launchUrl = Text("http://new/launch");
  downloaded_.desktopIconLocation = Text("http://new/icon");
  downloaded_.backupIndex = 2;
  downloaded_.onBackupServer = 1;
  downloaded_.valid = 1;
  downloaded_.cleanupAtExit = 1;
  downloaded_.logon.ssonActive = 1;
  MergeAgentConfig(&config_, &downloaded_);
  EXPECT_STREQ(config_.userName, "user");
  EXPECT_STREQ(config_.password, "secret");
  EXPECT_EQ(config_.remoteAccess, 1u);
  ASSERT_NE(config_.reconnectWithLaunch, nullptr);
  EXPECT_EQ(config_.appAccessNotRemote, 1u);
  EXPECT_EQ(config_.credentialsEntered, 1u);
  EXPECT_EQ(config_.enumUrl, nullptr);
  EXPECT_EQ(config_.enumUrlReplaceServer, 1u);
  EXPECT_STREQ(config_.launchUrl, "http://new/launch");
  EXPECT_STREQ(config_.desktopIconLocation, "http://new/icon");
  EXPECT_EQ(config_.backupIndex, 2);
  EXPECT_EQ(config_.onBackupServer, 1u);
  EXPECT_EQ(config_.valid, 1u);
  EXPECT_EQ(config_.cleanupAtExit, 1u);
  EXPECT_EQ(config_.logon.ssonActive, 1u);
}

TEST_F(PortalTest, ResetKeepsOnlyTheCredentialTexts) {
  // Fills the name up to its last byte, which stays free for the terminator, so a reset that kept
  // only part of the buffer would be noticed.
  std::memset(config_.userName, 'u', sizeof config_.userName - 1);
  std::strcpy(config_.domain, "DOMAIN");
  std::strcpy(config_.password, "p\xe9");
  config_.configUrl = Text("http://portal/");
  config_.startMenuEnabled = {Box(1), 1, 1};
  config_.backupLocations = Backups({"http://b/"});
  config_.onBackupServer = 1;
  config_.backupIndex = 3;
  config_.credentialsEntered = 1;
  config_.logon.logonMethod = Box(2);
  // The type is cleared along with credentialsEntered; only the three text buffers survive a
  // reset.
  config_.credentialDomainType = 2;
  AgentConfig expected;
  // The comparison below covers raw bytes, padding included, so the expected record is zeroed with
  // memset rather than by an initialiser, which need not clear padding.
  std::memset(static_cast<void*>(&expected), 0, sizeof expected);
  std::memcpy(expected.userName, config_.userName, sizeof expected.userName);
  std::memcpy(expected.domain, config_.domain, sizeof expected.domain);
  std::memcpy(expected.password, config_.password, sizeof expected.password);
  ResetAgentConfig(&config_);
  // Comparing the whole struct means a newly added field is checked too, without listing it here.
  // It also requires released pointers to be set to null.
  EXPECT_EQ(std::memcmp(&config_, &expected, sizeof expected), 0);
}

TEST_F(PortalTest, CopyIsDeepAndLeavesOutTheRunStateFields) {
  AgentConfig source{};
  source.configUrl = Text("https://portal/");
  source.startMenuRootFolder = {Text("Root"), 1, 0};
  source.startMenuRootIsPrograms = 1;
  source.desktopIconLocation = Text("http://icon/");
  source.refreshPollPeriod = Box(12);
  source.logon.logonMethod = Box(3);
  source.logon.allowSmartcardPrompt = 1;
  std::strcpy(source.logon.ndsDefaultTree, "TREE");
  source.backupLocations = Backups({"https://a/", "http://b/"});
  // The order is forceDefault, modifiable, disconnected, active. Only disconnected is present, so
  // the copy has to handle a present and an absent box in one group.
  source.reconnectFromButton = {1, 0, Box(1), nullptr};
  source.remoteAccess = 1;
  source.reconnectWithLaunch = Box(1);
  source.appAccessNotRemote = 1;
  source.credentialsEntered = 1;
  source.valid = 1;
  source.backupIndex = 1;
  std::strcpy(source.userName, "user");
  config_.reconnectFromButton.active = Box(1);  // absent in the source: released

  CopyAgentConfig(&config_, &source);
  ResetAgentConfig(&source);  // the copy owns its own blocks

  EXPECT_STREQ(config_.configUrl, "https://portal/");
  EXPECT_STREQ(config_.startMenuRootFolder.value, "Root");
  EXPECT_EQ(config_.startMenuRootFolder.forceDefault, 1u);
  EXPECT_EQ(config_.startMenuRootIsPrograms, 1u);
  EXPECT_STREQ(config_.desktopIconLocation, "http://icon/");
  ASSERT_NE(config_.refreshPollPeriod, nullptr);
  EXPECT_EQ(*config_.refreshPollPeriod, 12u);
  ASSERT_NE(config_.logon.logonMethod, nullptr);
  EXPECT_EQ(*config_.logon.logonMethod, 3u);
  EXPECT_EQ(config_.logon.allowSmartcardPrompt, 1u);
  EXPECT_STREQ(config_.logon.ndsDefaultTree, "TREE");
  EXPECT_EQ(BackupAddresses(config_.backupLocations), std::vector<std::string>{"https://a/"});
  ASSERT_NE(config_.reconnectFromButton.disconnected, nullptr);
  EXPECT_EQ(config_.reconnectFromButton.active, nullptr);
  EXPECT_EQ(config_.reconnectFromButton.forceDefault, 1u);
  // These four were set in the source but must not arrive in the copy. valid, backupIndex and
  // userName do arrive, so a copy differs from a merge, which leaves userName alone.
  EXPECT_EQ(config_.remoteAccess, 0u);
  EXPECT_EQ(config_.reconnectWithLaunch, nullptr);
  EXPECT_EQ(config_.appAccessNotRemote, 0u);
  EXPECT_EQ(config_.credentialsEntered, 0u);
  EXPECT_EQ(config_.valid, 1u);
  EXPECT_EQ(config_.backupIndex, 1);
  EXPECT_STREQ(config_.userName, "user");
}

// Each setter takes the address of the slot because it may have to replace the pointer itself.
// Passing null empties the slot, which also leaves nothing to release at the end of the test.
TEST_F(PortalTest, StringAndBoxedSlots) {
  char* slot = nullptr;
  SetConfigString(&slot, "one");
  EXPECT_STREQ(slot, "one");
  ReplaceHeapString(&slot, "two");
  EXPECT_STREQ(slot, "two");
  SetConfigString(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);

  uint32_t* value = nullptr;
  const uint32_t seven = 7;
  CopyBoxedValue(&value, &seven);
  ASSERT_NE(value, nullptr);
  // Remembers the address so that the second copy can be shown to write 8 into the same block
  // instead of allocating another.
  uint32_t* block = value;
  const uint32_t eight = 8;
  CopyBoxedValue(&value, &eight);
  EXPECT_EQ(value, block) << "an existing block is reused";
  EXPECT_EQ(*value, 8u);
  CopyBoxedValue(&value, nullptr);
  EXPECT_EQ(value, nullptr);
}

TEST(HttpsUrl, RecognisesTheSchemeInAnyCase) {
  struct Case {
    const char* text;
    int expected;
  };
  // The match needs the five letters and the colon, but not the slashes: "hTtPs:" counts, "https"
  // and "https//portal/" do not. Leading blanks are not skipped, and null gives 0 like the empty
  // string.
  constexpr Case kCases[] = {
      {"https://portal/", 1}, {"HTTPS://portal/", 1}, {"hTtPs:", 1},    {"http://portal/", 0},
      {"https", 0},           {"https//portal/", 0},  {" https://", 0}, {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(IsHttpsUrl(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(SsonLogon, NeedsAnActiveSessionAndASsonMethod) {
  struct Case {
    uint32_t ssonActive;
    std::optional<uint32_t> method;
    int expected;
  };
  // Only kLogonSson and kLogonSmartcardSson count, and only while ssonActive is 1. kLogonNtSson
  // gives 0 despite its name, and so does an absent method, which must be tolerated as a null
  // pointer.
  const Case kCases[] = {
      {1, kLogonSson, 1}, {1, kLogonSmartcardSson, 1}, {1, kLogonNtSson, 0},
      {0, kLogonSson, 0}, {1, std::nullopt, 0},        {1, kLogonPrompt, 0},
  };
  for (const Case& c : kCases) {
    AgentConfig config{};
    // logonMethod points at this local variable instead of a heap block, so this config must not
    // be passed to ResetAgentConfig, which releases what its pointers refer to. The fallback 0 is
    // only printed in the failure message; an absent method is passed as null.
    uint32_t method = c.method.value_or(0);
    config.logon.ssonActive = c.ssonActive;
    config.logon.logonMethod = c.method ? &method : nullptr;
    EXPECT_EQ(IsSsonLogon(&config), c.expected) << c.ssonActive << "/" << method;
  }
}

}  // namespace
}  // namespace kvl::testing
