// The published settings read back from the agent key: the switch table, the
// option lists with their numbering, display depth and cap, the display size
// chosen from them, the logon method chosen, and the defaults.
#include "agent/portal/session_options.h"
#include "agent/runtime/probes.h"
#include "agent/shell/config/config.h"
#include "support.h"

#include <ce/testing/device.h>

#include <memory>

namespace kvl::testing {
namespace {

// An absent value comes back as an empty optional, not as 0. The tests rely on that difference:
// EXPECT_FALSE on the result means nothing was written, while a comparison with 0u needs a stored
// zero.
std::optional<uint32_t> agentDword(const char* name) {
  return GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, name);
}
std::optional<std::string> agentString(const char* name) {
  return GetString(ce::HKEY_CURRENT_USER, kAgentKeyPath, name);
}

// Walks the codes backwards and puts each node in front of the last, so the finished chain has the
// order of the vector: {75, 100} gives 75, then 100. That order matters because window sizes are
// numbered by position. No codes give a null head.
OptionNode* nodes(const std::vector<uint32_t>& codes) {
  OptionNode* head = nullptr;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    auto* node = New<OptionNode>();
    node->code = *it;
    node->next = head;
    head = node;
  }
  return head;
}

// Chained from the back like nodes(), so the first pair of width and height heads the list.
DimensionNode* dimensions(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  DimensionNode* head = nullptr;
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    auto* node = New<DimensionNode>();
    node->width = it->first;
    node->height = it->second;
    node->next = head;
    head = node;
  }
  return head;
}

OptionList* list(const std::vector<uint32_t>& codes) {
  auto* l = New<OptionList>();
  l->nodes = nodes(codes);
  return l;
}

// Gives each test a device of the chosen colour depth, the registered config resources, a fresh
// agent state and an existing but empty agent key. Tests fill the configuration through the
// accessors, then call the publishing functions on the state.
class PublishedTest : public ::testing::Test {
 protected:
  explicit PublishedTest(ce::DWORD bits = 16)
      : device_([bits](ce::device::Profile& p) { p.bitsPerPixel = bits; }) {
    ForgetPlatformProbes();
    const AgentResourcePart* parts[] = {&kConfigResources};
    EXPECT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, 1));
    state_ = std::make_unique<AgentState>();
    state_->context.moduleInstance = ce::GetModuleHandleW(nullptr);
    CreateKey(ce::HKEY_CURRENT_USER, kAgentKeyPath);
  }
  // This body runs before the members are destroyed, so the configuration it resets still exists.
  // The state then goes before the device, being declared after it.
  ~PublishedTest() override { ResetAgentConfig(&config()); }
  AgentConfig& config() { return state_->context.configuration; }
  // Made on first use, as display() does for its part. A test that never asks for them adds no
  // session options, which is how the logon tests publish.
  SessionOptions& options() {
    if (!config().sessionOptions) config().sessionOptions = New<SessionOptions>();
    return *config().sessionOptions;
  }
  DisplayOptions& display() {
    if (!options().display) options().display = New<DisplayOptions>();
    return *options().display;
  }
  // Declared ahead of state_ so that the device is set up first and torn down last.
  ce::testing::TempDevice device_;
  std::unique_ptr<AgentState> state_;
};

// Only the value 1 turns a settings page on, so showServerSettings = 2 publishes 0. The
// save-password setting is passed on as it stands (7 stays 7). A list that is present makes its
// setting modifiable: audio publishes 1, the absent colour and size lists 0.
TEST_F(PublishedTest, SwitchesFollowTheConfigurationAndOnlyOneCountsAsShown) {
  config().showServerSettings = 2;
  config().logon.enableSavePassword = 7;
  config().refreshPoll.modifiable = 1;
  config().reconnectFromLogon.active = Box(1);
  config().reconnectFromButton.disconnected = Box(0);
  options().audio = list({4});
  PublishLockdownSettings(state_.get());
  EXPECT_EQ(config().propertiesAvailable, 1u);
  const std::pair<const char*, uint32_t> expected[] = {
      {"ServerSettings", 0},         {"FolderSettings", 0},
      {"RefreshSettings", 0},        {"VEXOptions", 1},
      {"EnableSavePassword", 7},     {"RefreshPollModifiable", 1},
      {"AudioQualityModifiable", 1}, {"ColorDepthModifiable", 0},
      {"WindowSizeModifiable", 0},   {"ReconnectAtLogon", 1},
      {"ReconnectButtonEnable", 0},  {"QDAgentUIEnabled", 1},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(agentDword(name), value) << name;
  // Labels and numbers alternate line by line. The single audio item carries its code, 4, not its
  // position.
  EXPECT_EQ(agentString("AudioQualityControl"), "Default\n0\nHigh Quality\n4\n");
  EXPECT_FALSE(agentString("TransparentKeyPassthroughControl"));
}

TEST_F(PublishedTest, TerminalClientOutsideDesktopModePublishesNothing) {
  MakeTerminalDevice();
  config().showFolderDisplaySettings = 1;
  PublishLockdownSettings(state_.get());
  EXPECT_EQ(config().propertiesAvailable, 1u);
  // Looks under both keys, so a value written to the wrong one would also fail the test.
  EXPECT_FALSE(GetDword(ce::HKEY_LOCAL_MACHINE, kWbtAgentKeyPath, "FolderSettings"));
  EXPECT_FALSE(agentDword("FolderSettings"));
}

// Positions count from 1 through percents, then dimensions, then modes: 75 percent is 1, 100
// percent 2, 640 X 480 3, seamless 4, full screen 5. The entries for 75 percent and seamless are
// left out of the text but still use up their numbers, hence the gaps.
TEST_F(PublishedTest, WindowSizesAreNumberedByPositionAndTheChoiceSelectsOne) {
  display().percents = nodes({75, 100});
  display().dimensions = dimensions({{640, 480}});
  display().modes = nodes({kModeSeamless, kModeFullscreen});
  PublishOptionLists(&state_->context);
  EXPECT_EQ(agentString("WindowSizeControl"),
            "Default\n0\n100 Percent\n2\n640 X 480\n3\nFull Screen\n5\n");

  struct Case {
    std::optional<uint32_t> chosen;
    DisplaySelection expected;  // kind 0: none
  };
  // Number 1 still selects 75 percent although the list does not show it. The 0 case follows one
  // that made a selection, so it proves that "Default" clears it; 9 lies past the last position
  // and selects nothing.
  const Case cases[] = {
      {2, {kDisplayPercent, 100, 0}},
      {1, {kDisplayPercent, 75, 0}},
      {3, {kDisplayDimension, 640, 480}},
      {5, {kDisplayMode, kModeFullscreen, 0}},
      {0, {0, 0, 0}},
      {9, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "WindowSizeControlValue", *c.chosen);
    SelectWindowSizeOption(&state_->context);
    if (c.expected.kind == 0) {
      EXPECT_EQ(display().selection, nullptr) << *c.chosen;
      continue;
    }
    ASSERT_NE(display().selection, nullptr) << *c.chosen;
    EXPECT_EQ(display().selection->kind, c.expected.kind) << *c.chosen;
    EXPECT_EQ(display().selection->value, c.expected.value) << *c.chosen;
    EXPECT_EQ(display().selection->height, c.expected.height) << *c.chosen;
  }
}

// No WindowSizeControlValue is stored here. That differs from a stored 0, which clears the
// selection.
TEST_F(PublishedTest, MissingChoiceKeepsTheSelection) {
  display().percents = nodes({100});
  display().selection = New<DisplaySelection>();
  *display().selection = {kDisplayPercent, 100, 0};
  SelectWindowSizeOption(&state_->context);
  ASSERT_NE(display().selection, nullptr);
  EXPECT_EQ(display().selection->value, 100u);
}

TEST_F(PublishedTest, ListsStopAtTheirCapAndKeepWholeItems) {
  std::vector<std::pair<uint32_t, uint32_t>> many(10000, {1024, 768});
  display().dimensions = dimensions(many);
  options().keyPassthrough = list({1, 2, 3});
  PublishOptionLists(&state_->context);
  const std::string sizes = agentString("WindowSizeControl").value_or("");
  EXPECT_LE(sizes.size(), kOptionListChars);
  // The longest item, "1024 X 768" with a five-digit number and two line ends, takes 17
  // characters. With 24 or more left, another would have fitted.
  EXPECT_GT(sizes.size(), kOptionListChars - 24) << "filled up to the last whole item";
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), '\n');
  std::vector<std::string> lines;
  for (size_t at = 0; at < sizes.size();) {
    const size_t end = sizes.find('\n', at);
    lines.push_back(sizes.substr(at, end - at));
    at = end + 1;
  }
  // An odd count would mean a label was kept without its number.
  ASSERT_EQ(lines.size() % 2, 0u);
  EXPECT_EQ(lines[lines.size() - 2], "1024 X 768");
  // "Default" is pair 0, so six lines make three pairs and the last number is 2.
  EXPECT_EQ(lines.back(), std::to_string(lines.size() / 2 - 1)) << "numbered by position";
  // The cap applies to each list separately: the full size list takes nothing from this one.
  EXPECT_EQ(agentString("TransparentKeyPassthroughControl"),
            "Default\n0\nOn the local desktop\n1\nOn the remote desktop\n2\n"
            "In full screen desktops only\n3\n");
}

// The first four numbers and method go into the logon configuration; list is the text expected in
// the key, and selected the method expected after publishing.
struct LogonModeCase {
  const char* name;
  uint32_t prompt, anonymous, force, first;
  std::optional<uint32_t> method;
  std::string list;
  uint32_t selected;
};

TEST_F(PublishedTest, LogonModesFollowWhatIsAllowedAndForced) {
  // Forcing lists only the first listed method and selects it: with first 1, method 0 becomes 1.
  // Without forcing, an allowed method stays, while method 2 falls back to prompt (0) and drops
  // anonymous from the list.
  const LogonModeCase cases[] = {
      {"both allowed", 1, 1, 0, 0, 0u, "Prompt user\n0\nAnonymous logon\n1\n", 0},
      {"forced anonymous", 1, 1, 1, 1, 0u, "Anonymous logon\n1\n", 1},
      {"forced prompt", 1, 1, 1, 0, 1u, "Prompt user\n0\n", 0},
      {"sson not listed", 1, 1, 0, 0, 2u, "Prompt user\n0\n", 0},
      {"anonymous only", 0, 1, 0, 0, 1u, "Anonymous logon\n1\n", 1},
  };
  for (const LogonModeCase& c : cases) {
    config().logon.allowPrompt = c.prompt;
    config().logon.allowAnonymous = c.anonymous;
    config().logon.forceDefault = c.force;
    config().logon.firstListedMethod = c.first;
    // Set again for each case, since publishing may have replaced the method in the shared
    // configuration.
    CopyBoxedValue(&config().logon.logonMethod, c.method ? &*c.method : nullptr);
    PublishOptionLists(&state_->context);
    EXPECT_EQ(agentString("LogonModeControl"), c.list) << c.name;
    ASSERT_NE(config().logon.logonMethod, nullptr) << c.name;
    EXPECT_EQ(*config().logon.logonMethod, c.selected) << c.name;
  }
}

class ShallowDisplayTest : public PublishedTest {
 protected:
  ShallowDisplayTest() : PublishedTest(8) {}
};

// At 16 bits per pixel code 4 is dropped and codes 1 to 3 remain.
TEST_F(PublishedTest, ColoursTheDisplayCanShowAreListed) {
  options().colour = list({1, 2, 3, 4});
  PublishOptionLists(&state_->context);
  EXPECT_EQ(agentString("ColorDepthControl"),
            "Default\n0\n16 Color\n1\n256 Color\n2\nHigh Color (16 bit)\n3\n");
}

// At 8 bits codes 4 and 3 are dropped. The rest keep their configured order and their own codes as
// numbers, so 2 comes before 1.
TEST_F(ShallowDisplayTest, ColoursTheDisplayCanShowAreListed) {
  options().colour = list({4, 3, 2, 1});
  PublishOptionLists(&state_->context);
  EXPECT_EQ(agentString("ColorDepthControl"), "Default\n0\n256 Color\n2\n16 Color\n1\n");
}

// A stored 0 counts as readable and survives. A value that exists but cannot be read as a number
// is replaced by the default, just as a missing one is filled in.
TEST_F(PublishedTest, DefaultsAreWrittenOnlyWhereNothingCanBeRead) {
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ServerSettings", 0);
  SetRaw(ce::HKEY_CURRENT_USER, kAgentKeyPath, "Program Folder", ce::REG_BINARY,
         {1, 2, 3, 4, 5, 6});
  WriteSettingsDefaults();
  EXPECT_EQ(agentDword("QDAgentUIEnabled"), 1u);
  EXPECT_EQ(agentDword("ServerSettings"), 0u);
  EXPECT_EQ(agentDword("ServerLocationModifiable"), 1u);
  EXPECT_EQ(agentDword("Program Folder"), 1u) << "six bytes cannot be read as a word";
}

// Does without the fixture, which would create the agent key. The second half creates the key, so
// there only the terminal client can account for the missing value.
TEST(PublishedDefaultsTest, NothingWithoutTheAgentKeyOrOnATerminalClient) {
  ce::testing::TempDevice device;
  ForgetPlatformProbes();
  WriteSettingsDefaults();
  EXPECT_FALSE(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ServerSettings"));
  MakeTerminalDevice();
  CreateKey(ce::HKEY_CURRENT_USER, kAgentKeyPath);
  WriteSettingsDefaults();
  EXPECT_FALSE(GetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "ServerSettings"));
}

// An empty chosen leaves LogonMode unwritten, and an empty loginOption expects no "Login Option"
// value. The changed field is the expected return of ReadLogonMode.
struct LogonChoiceCase {
  const char* name;
  std::optional<uint32_t> chosen;
  std::optional<uint32_t> method;
  int changed;
  std::optional<uint32_t> loginOption;
};

TEST_F(PublishedTest, ChosenLogonMethodReplacesTheConfiguredOne) {
  // A missing choice replaces method 1 with 0 and reports a change, yet writes no "Login Option".
  // With no configured method there is nothing to replace, so 0 is returned, though the choice is
  // still written as "Login Option".
  const LogonChoiceCase cases[] = {
      {"missing choice reads as prompt", std::nullopt, 1u, 1, std::nullopt},
      {"same method", 1u, 1u, 0, 1u},
      {"another method", 1u, 0u, 1, 1u},
      {"no configured method", 1u, std::nullopt, 0, 1u},
  };
  for (const LogonChoiceCase& c : cases) {
    // Starting from an empty key keeps LogonMode and "Login Option" of the previous case from
    // leaking into this one.
    ce::RegDeleteKeyW(ce::HKEY_CURRENT_USER, kAgentKeyPath);
    CreateKey(ce::HKEY_CURRENT_USER, kAgentKeyPath);
    if (c.chosen) SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "LogonMode", *c.chosen);
    CopyBoxedValue(&config().logon.logonMethod, c.method ? &*c.method : nullptr);
    EXPECT_EQ(ReadLogonMode(&config()), c.changed) << c.name;
    if (c.method) {
      EXPECT_EQ(*config().logon.logonMethod, c.chosen.value_or(0)) << c.name;
    }
    EXPECT_EQ(agentDword("Login Option"), c.loginOption) << c.name;
  }
}

TEST_F(PublishedTest, AgentSwitchReadsZeroWhenMissing) {
  EXPECT_EQ(GetAgentEnabled(), 0u);
  SetDword(ce::HKEY_CURRENT_USER, kAgentKeyPath, "QDAgent Enabled", 1);
  EXPECT_EQ(GetAgentEnabled(), 1u);
}

}  // namespace
}  // namespace kvl::testing
