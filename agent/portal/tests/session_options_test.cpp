// SessionOptions: deep copy with node reuse, selection carry-over and the
// removal of stale selections.
#include "support.h"

#include "agent/portal/session_options.h"
#include "agent/runtime/services.h"

#include <vector>

namespace kvl::testing {
namespace {

// Builds the list in the order of the codes. tail always points at the link to fill next, first
// head and then the last node's next, so the first node needs no special case. New gives zeroed
// blocks, which is why the last next is already null; an empty vector gives a null list.
OptionNode* Nodes(const std::vector<uint32_t>& codes) {
  OptionNode* head = nullptr;
  OptionNode** tail = &head;
  for (uint32_t code : codes) {
    *tail = New<OptionNode>();
    (*tail)->code = code;
    tail = &(*tail)->next;
  }
  return head;
}

// Links the nodes through a tail pointer as Nodes does, so the sizes keep their order and an empty
// vector gives null.
DimensionNode* Dimensions(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  DimensionNode* head = nullptr;
  DimensionNode** tail = &head;
  for (auto [width, height] : sizes) {
    *tail = New<DimensionNode>();
    (*tail)->width = width;
    (*tail)->height = height;
    tail = &(*tail)->next;
  }
  return head;
}

// Without a selection the pointer stays null from the zeroed block. That is a different state from
// a boxed 0, which would be a choice of code 0.
OptionList* List(const std::vector<uint32_t>& codes, std::optional<uint32_t> selection = {}) {
  auto* list = New<OptionList>();
  list->nodes = Nodes(codes);
  if (selection) list->selection = Box(*selection);
  return list;
}

std::vector<uint32_t> Codes(const OptionNode* node) {
  std::vector<uint32_t> codes;
  for (; node; node = node->next) codes.push_back(node->code);
  return codes;
}

// The height takes part only for kDisplayDimension, where value holds the width; percent and mode
// selections leave it at 0.
DisplaySelection* Selection(uint32_t kind, uint32_t value, uint32_t height = 0) {
  auto* selection = New<DisplaySelection>();
  *selection = {kind, value, height};
  return selection;
}

TEST_F(PortalTest, CopyMakesTheDestinationEqualReusingAndTrimmingNodes) {
  SessionOptions* source = New<SessionOptions>();
  source->colour = List({4, 3}, 3);
  source->audio = List({1});
  source->display = New<DisplayOptions>();
  source->display->percents = Nodes({50, 100});
  source->display->dimensions = Dimensions({{640, 480}});
  source->display->selection = Selection(kDisplayDimension, 640, 480);
  source->templateFile = Text("template.vex");

  SessionOptions* destination = New<SessionOptions>();
  destination->colour = List({1, 2, 3, 4});  // longer: surplus nodes go
  // Remembered before the copy, so that the check afterwards can tell a refilled node from a newly
  // allocated one.
  OptionNode* reused = destination->colour->nodes;
  destination->keyPassthrough = List({1}, 1);  // absent in the source: released
  destination->templateFile = Text("old");

  CopySessionOptions(&destination, source);
  // The source goes before the checks, so they read only what the destination owns; a node or
  // string still shared with the source would be dangling by now.
  FreeSessionOptions(&source);
  EXPECT_EQ(source, nullptr);

  ASSERT_NE(destination->colour, nullptr);
  EXPECT_EQ(destination->colour->nodes, reused);
  // The old codes 1, 2, 3, 4 must become 4, 3, with the list ending after the second node.
  EXPECT_EQ(Codes(destination->colour->nodes), (std::vector<uint32_t>{4, 3}));
  ASSERT_NE(destination->colour->selection, nullptr);
  EXPECT_EQ(*destination->colour->selection, 3u);
  ASSERT_NE(destination->audio, nullptr);
  // The source list had no selection, and that must arrive as null rather than as a boxed 0.
  EXPECT_EQ(destination->audio->selection, nullptr);
  EXPECT_EQ(destination->keyPassthrough, nullptr);
  ASSERT_NE(destination->display, nullptr);
  EXPECT_EQ(Codes(destination->display->percents), (std::vector<uint32_t>{50, 100}));
  ASSERT_NE(destination->display->dimensions, nullptr);
  EXPECT_EQ(destination->display->dimensions->height, 480u);
  ASSERT_NE(destination->display->selection, nullptr);
  EXPECT_EQ(destination->display->selection->value, 640u);
  EXPECT_STREQ(destination->templateFile, "template.vex");

  // A null source stands for no options at all: the destination is released and its pointer
  // cleared, so nothing is left to free here.
  CopySessionOptions(&destination, nullptr);
  EXPECT_EQ(destination, nullptr);
}

// CopySelection works on an untyped slot and a byte count, so one slot is taken through its three
// states: null to a new block, an existing block overwritten in place, and back to null.
TEST_F(PortalTest, CopySelectionCreatesOverwritesAndReleases) {
  void* slot = nullptr;
  const DisplaySelection first{kDisplayPercent, 75, 0};
  CopySelection(&slot, &first, sizeof first);
  ASSERT_NE(slot, nullptr);
  // Kept to prove that the second copy writes into the same block instead of allocating another.
  void* block = slot;
  const DisplaySelection second{kDisplayMode, kModeFullscreen, 0};
  CopySelection(&slot, &second, sizeof second);
  EXPECT_EQ(slot, block);
  EXPECT_EQ(static_cast<DisplaySelection*>(slot)->kind, kDisplayMode);
  CopySelection(&slot, nullptr, sizeof second);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(PortalTest, TemplateStringIgnoresEmptyText) {
  char* slot = Text("old");
  // Empty text counts as no text: the old string is dropped and the slot becomes null, not a
  // pointer to "".
  SetTemplateString(&slot, "");
  EXPECT_EQ(slot, nullptr);
  SetTemplateString(&slot, "new");
  EXPECT_STREQ(slot, "new");
  FreeAndClearSlot(reinterpret_cast<void**>(&slot));
  EXPECT_EQ(slot, nullptr);
}

// One table row, filled by position: the sizes and modes on offer, the selection made earlier, and
// whether it must survive. The name only labels a failure.
struct DropCase {
  const char* name;
  bool terminal;
  std::vector<uint32_t> percents;
  std::vector<std::pair<uint32_t, uint32_t>> dimensions;
  std::vector<uint32_t> modes;
  DisplaySelection selection;
  bool kept;
};

// A selection survives when its own list offers it. The terminal rows add one exception: mode 2 is
// also kept when percents or dimensions are offered, even if the modes list lacks it. So percents
// {50} with modes {1} keep mode 2, while modes {1} without sizes drop it. The exception does not
// reach modes 1 or 3.
TEST(DropStaleSelections, DisplaySelectionTable) {
  const DropCase kCases[] = {
      {"offered percent", false, {50, 75}, {}, {}, {kDisplayPercent, 75, 0}, true},
      {"withdrawn percent", false, {50}, {}, {}, {kDisplayPercent, 75, 0}, false},
      {"offered dimension", false, {}, {{640, 480}}, {}, {kDisplayDimension, 640, 480}, true},
      {"dimension with another height",
       false,
       {},
       {{640, 480}},
       {},
       {kDisplayDimension, 640, 400},
       false},
      {"percent value matching a mode only", false, {}, {}, {2}, {kDisplayPercent, 2, 0}, false},
      {"offered mode", false, {}, {}, {1, 2}, {kDisplayMode, 2, 0}, true},
      {"full screen on a handheld", false, {50}, {}, {}, {kDisplayMode, 2, 0}, false},
      {"full screen on a terminal with sizes only", true, {50}, {}, {}, {kDisplayMode, 2, 0}, true},
      {"full screen on a terminal with dimensions only",
       true,
       {},
       {{640, 480}},
       {},
       {kDisplayMode, 2, 0},
       true},
      {"seamless on a terminal", true, {50}, {}, {}, {kDisplayMode, 1, 0}, false},
      {"terminal offering sizes and seamless only",
       true,
       {50},
       {},
       {1},
       {kDisplayMode, 2, 0},
       true},
      {"terminal offering full screen among modes",
       true,
       {50},
       {},
       {1, 2},
       {kDisplayMode, 3, 0},
       false},
      {"terminal offering no sizes", true, {}, {}, {1}, {kDisplayMode, 2, 0}, false},
  };
  for (const DropCase& c : kCases) {
    // Each row gets a fresh device, so the registration key of a terminal row cannot carry over.
    // The cached platform answers belong to the process, not the device, and must be dropped as
    // well before the row starts.
    ce::testing::TempDevice device;
    ForgetPlatformProbes();
    if (c.terminal) MakeTerminalDevice();
    AgentConfig config{};
    config.sessionOptions = New<SessionOptions>();
    DisplayOptions* display = config.sessionOptions->display = New<DisplayOptions>();
    display->percents = Nodes(c.percents);
    display->dimensions = Dimensions(c.dimensions);
    display->modes = Nodes(c.modes);
    display->selection = Selection(c.selection.kind, c.selection.value, c.selection.height);
    DropStaleSessionSelections(&config);
    // display points into the record, so this check has to come before the reset below.
    EXPECT_EQ(display->selection != nullptr, c.kept) << c.name;
    ResetAgentConfig(&config);
  }
}

// Colour 3 is not among the offered {4} and goes; audio 2 is in {1, 2} and stays; key passthrough
// keeps 3 although only 1 is offered.
TEST_F(PortalTest, ColourAndAudioDropWithdrawnChoicesKeyPassthroughNever) {
  config_.sessionOptions = New<SessionOptions>();
  config_.sessionOptions->colour = List({4}, 3);          // "4" withdrawn
  config_.sessionOptions->audio = List({1, 2}, 2);        // still offered
  config_.sessionOptions->keyPassthrough = List({1}, 3);  // never dropped
  DropStaleSessionSelections(&config_);
  EXPECT_EQ(config_.sessionOptions->colour->selection, nullptr);
  ASSERT_NE(config_.sessionOptions->audio->selection, nullptr);
  ASSERT_NE(config_.sessionOptions->keyPassthrough->selection, nullptr);
  EXPECT_EQ(*config_.sessionOptions->keyPassthrough->selection, 3u);

  // The call must also accept a record without session options, and must not create them.
  AgentConfig empty{};
  DropStaleSessionSelections(&empty);  // no lists: nothing to do
  EXPECT_EQ(empty.sessionOptions, nullptr);
}

}  // namespace
}  // namespace kvl::testing
