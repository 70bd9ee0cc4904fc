// The agent's resource parts joined into one module table.
#include "agent/runtime/resource_parts.h"

#include <ce/testing/device.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ce;

// Checks that string and dialog entries from separate parts end up in one table that the ordinary
// resource calls can read, and that a refused registration leaves the previous table in force.
// Each test gathers part pointers in an array, registers them for the running module, and reads
// the outcome back with LoadStringW or FindResourceW.
constexpr StringEntry kShellStrings[] = {{139, LANG_NEUTRAL, u"Korvel Talvane Error"}};
// Id 139 is in kShellStrings too, but there it is language neutral and here it is 0x411, so both
// parts can be registered together.
constexpr StringEntry kDialogStrings[] = {{140, LANG_NEUTRAL, u"Unable to update"},
                                          {139, 0x411, u"Japanese caption"}};
// Shares both id and language with the first entry of kDialogStrings; that makes the two parts
// clash, whatever their texts.
constexpr StringEntry kClashing[] = {{140, LANG_NEUTRAL, u"Another text"}};
constexpr DialogTemplate kDialog{0, u"Server", 0, 0, 10, 10, nullptr, 0, 120};
constexpr ResourceEntry kTemplates[] = {{5, 120, LANG_NEUTRAL, &kDialog, sizeof(kDialog)}};

constexpr kvl::AgentResourcePart kShell{nullptr, 0, kShellStrings, 1};
constexpr kvl::AgentResourcePart kDialogs{kTemplates, 1, kDialogStrings, 2};
constexpr kvl::AgentResourcePart kClash{nullptr, 0, kClashing, 1};

std::u16string load(UINT id) {
  char16_t buffer[64] = {};
  LoadStringW(GetModuleHandleW(nullptr), id, buffer, 64);
  return buffer;
}

TEST(ResourcePartsTest, PartsJoinIntoOneTableOfTheModule) {
  ce::testing::TempDevice device;
  const kvl::AgentResourcePart* parts[] = {&kShell, &kDialogs};
  ASSERT_TRUE(kvl::RegisterAgentResources(GetModuleHandleW(nullptr), parts, 2));
  EXPECT_EQ(load(139), u"Korvel Talvane Error");
  EXPECT_EQ(load(140), u"Unable to update");
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(120), RT_DIALOG), nullptr);
}

TEST(ResourcePartsTest, AClashBetweenPartsIsRefusedAndTheOldTableStays) {
  ce::testing::TempDevice device;
  const kvl::AgentResourcePart* good[] = {&kShell, &kDialogs};
  ASSERT_TRUE(kvl::RegisterAgentResources(GetModuleHandleW(nullptr), good, 2));
  const kvl::AgentResourcePart* clashing[] = {&kDialogs, &kClash};
  EXPECT_FALSE(kvl::RegisterAgentResources(GetModuleHandleW(nullptr), clashing, 2));
  EXPECT_EQ(load(140), u"Unable to update");
  EXPECT_EQ(load(139), u"Korvel Talvane Error");
}

}  // namespace
