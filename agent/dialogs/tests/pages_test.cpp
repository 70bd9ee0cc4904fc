// The property pages through the device screen: folder names with ".." kept
// out, names of 256 characters refused while their entries are on, the
// digits-only hours field, the session option lists (colour depths by the
// display's depth, window sizes by device, the same numbering at init and
// apply, unmatched selections dropped at once) and the reconnect groups.
#include "dialog_testing.h"

#include <ce/host/device.h>

namespace kvl::testing {
namespace {

using ce::screen::Action;

constexpr char16_t kPathCaption[] = u"Korvel Program Quadrel Agent configuration";
constexpr char16_t kInputCaption[] = u"Program Quadrel Agent Input Error";

// Base for the page tests, which work through control numbers: 104 and 106 are the boxes that
// switch the submenu and desktop entries on, and 105 and 107 are the edits for their names.
class PagesTest : public SheetTest {
 protected:
  // Gives both folder names a known starting value, "Old" and "Desk", with both entries on and
  // modifiable, so a test can tell a name that was kept from one that was replaced. It has to
  // follow ResetAgentConfig and come before the sheet opens.
  void displayPageOnly() {
    config().showFolderDisplaySettings = 1;
    config().startMenuRootIsPrograms = 1;
    SetConfigString(&config().startMenuRootFolder.value, "Old");
    config().startMenuRootFolder.modifiable = 1;
    SetConfigString(&config().desktopIconName.value, "Desk");
    config().desktopIconName.modifiable = 1;
    config().startMenuEnabled.value = boxed(1);
    config().startMenuEnabled.modifiable = 1;
    config().desktopEnabled.value = boxed(1);
    config().desktopEnabled.modifiable = 1;
  }
  // Each char is widened to one char16_t without any decoding, so the text must be plain ASCII.
  static void type(ce::HWND sheet, int id, const std::string& text) {
    EXPECT_EQ(ce::screen::act(sheet, Action::SetText, id, std::u16string(text.begin(), text.end())),
              ce::ERROR_SUCCESS);
  }
};

// Focus moves with whatever was last clicked or shown, so lines are compared without it.
std::string withoutFocus(std::string text) {
  // The search starts again from the front after every erase; 8 is the length of " focused" with
  // its leading space.
  for (size_t at = text.find(" focused"); at != std::string::npos; at = text.find(" focused"))
    text.erase(at, 8);
  return text;
}

// Returns the quoted text of the first static numbered 65535, or "" when the view has none. The
// prefix is 14 characters long including the opening quote, so the text starts right after it and
// runs to the next quote; a message that itself held a quote would be cut there.
std::string textOfBox(const std::string& view) {
  const size_t at = view.find("static 65535 \"");
  if (at == std::string::npos) return "";
  const size_t start = at + 14;
  return view.substr(start, view.find('"', start) - start);
}

// Each name is judged on its own. In the first row the submenu is refused and "Old" stays while
// "New desk" is stored; in the second "Sub" is stored and "a..b" is refused, although its dots are
// no path step. The third row shows that outer blanks are trimmed and that an empty desktop name
// is accepted and stored as an empty string, not as null.
TEST_F(PagesTest, FolderNamesWithTwoDotsAreWarnedAboutAndKeptOut) {
  struct Case {
    const char* submenu;
    const char* desktop;
    std::vector<std::string> boxes;  // text and icon of each box, in order
    const char* keptSubmenu;
    const char* keptDesktop;
  };
  const std::string climbs = "Paths containing '..' are not allowed.  New values ignored.";
  // Differs from the text above only by "will be". A refused desktop name gets this wording in its
  // first box, a refused submenu the other one, and both end with the same stop box.
  const std::string willClimb =
      "Paths containing '..' are not allowed.  New values will be ignored.";
  const std::vector<Case> cases = {
      {"..\\Windows", "New desk", {climbs + " exclamation", climbs + " stop"}, "Old", "New desk"},
      {"Sub", "a..b", {willClimb + " exclamation", climbs + " stop"}, "Sub", "Desk"},
      {"  Sub  ", "", {}, "Sub", ""},
  };
  for (const Case& c : cases) {
    // Every row starts from "Old" and "Desk" again; otherwise names stored by the row before would
    // decide what counts as kept.
    ResetAgentConfig(&config());
    displayPageOnly();
    std::vector<std::string> boxes;
    const int bits = runSheet([&](ce::HWND sheet) {
      type(sheet, 105, c.submenu);
      type(sheet, 107, c.desktop);
      press(sheet, ce::IDOK);
      // One press of OK can raise two boxes in a row, so they are answered until the sheet has
      // closed, and their order is part of the check.
      for (const std::string& box : answerBoxesUntilClosed(sheet, kPathCaption))
        boxes.push_back(textOfBox(box) + (has(box, "icon stop") ? " stop" : " exclamation"));
    });
    EXPECT_EQ(boxes, c.boxes) << c.submenu << "|" << c.desktop;
    EXPECT_STREQ(config().startMenuRootFolder.value, c.keptSubmenu);
    EXPECT_STREQ(config().desktopIconName.value, c.keptDesktop);
    // One accepted name is enough to report a change: the first row keeps "Old" but stores "New
    // desk", so the bit is expected even though a name was refused.
    EXPECT_EQ(bits, std::string(c.keptSubmenu) != "Old" || std::string(c.keptDesktop) != "Desk"
                        ? kDisplaySettingsChanged
                        : 0);
  }
}

// The limit lies between 255, which is stored whole, and 256, which is refused. With the entry
// switched off the length is not checked at all, and even 300 characters are stored unchanged.
TEST_F(PagesTest, NamesOf256CharactersAreRefusedOnlyWhileTheirEntryIsOn) {
  struct Case {
    int box, edit;
    bool on;
    size_t length;
    const char* refusal;  // null: accepted
  };
  const std::vector<Case> cases = {
      {104, 105, true, 256, "Submenu name must be fewer than 256 characters"},
      {104, 105, true, 255, nullptr},
      {104, 105, false, 300, nullptr},
      {106, 107, true, 256, "Desktop folder name must be fewer than 256 characters"},
      {106, 107, false, 256, nullptr},
  };
  for (const Case& c : cases) {
    ResetAgentConfig(&config());
    displayPageOnly();
    const std::string name(c.length, 'n');
    std::string box, afterRefusal;
    runSheet([&](ce::HWND sheet) {
      type(sheet, c.edit, name);  // typed while the entry is on: its edit is enabled
      if (!c.on) ce::screen::act(sheet, Action::Check, c.box, u"off");
      press(sheet, ce::IDOK);
      if (c.refusal != nullptr) {
        // The sheet stays open behind the refusal, so the box is found by its own caption.
        ce::HWND refusal = ce::testing::waitForDialog(kInputCaption, 20000);
        // ASSERT leaves just this lambda, not the test body, and it compiles only because the
        // lambda returns void.
        ASSERT_NE(refusal, nullptr);
        // The view is taken before OK is pressed, since the box is gone afterwards.
        box = view(refusal);
        ce::screen::act(refusal, Action::Press, ce::IDOK);
        // Waits up to 4000 times 5 ms, about 20 seconds, for the box to go away, so that the
        // following view shows the sheet after the refusal was dealt with.
        for (int i = 0; i < 4000 && ce::IsWindow(refusal); ++i) ce::Sleep(5);
        EXPECT_TRUE(waitForView(sheet, "\" focused"));
        afterRefusal = view(sheet);
        // A refused name keeps the sheet open, so a valid one must be entered before the second OK
        // can close it and let runSheet return.
        type(sheet, c.edit, "short");
        press(sheet, ce::IDOK);
      }
    });
    const char* stored =
        c.edit == 105 ? config().startMenuRootFolder.value : config().desktopIconName.value;
    if (c.refusal != nullptr) {
      EXPECT_TRUE(has(box, c.refusal)) << box;
      EXPECT_TRUE(has(box, "icon exclamation")) << box;
      EXPECT_TRUE(has(afterRefusal, std::to_string(c.edit) + " \"" + name + "\" focused"))
          << "the sheet stays on the page with the name to correct\n"
          << afterRefusal;
      EXPECT_STREQ(stored, "short");
    } else {
      EXPECT_EQ(std::string(stored), name) << c.box << " " << c.length;
    }
  }
}

// Characters other than digits are removed and the rest is joined: "1a2b" becomes "12" and is
// stored as 12, and "-3" loses its sign and becomes 3. Text without a digit leaves the field
// empty, and the old value of 6 does not survive: 0 is read back.
TEST_F(PagesTest, HoursFieldKeepsDigitsOnly) {
  struct Case {
    const char* typed;
    const char* shown;
    uint32_t stored;
  };
  constexpr Case kCases[] = {
      {"48", "48", 48}, {"1a2b", "12", 12}, {"x", "", 0}, {"", "", 0}, {"-3", "3", 3}};
  for (const Case& c : kCases) {
    ResetAgentConfig(&config());
    config().showRefreshSettings = 1;
    config().refreshPoll.value = boxed(1);
    config().refreshPoll.modifiable = 1;
    config().refreshPollPeriod = boxed(6);
    std::string shown;
    runSheet([&](ce::HWND sheet) {
      // Proves that the page started from the configured 6, so whatever is read later comes from
      // the typed text.
      EXPECT_TRUE(has(view(sheet), "edit 115 \"6\"")) << view(sheet);
      ce::screen::act(sheet, Action::SetText, 115,
                      std::u16string(c.typed, c.typed + std::strlen(c.typed)));
      // Read before OK, while the edit still exists; this checks the filtering in the field
      // separately from the value stored on apply.
      shown = lineOf(view(sheet), "edit 115");
      press(sheet, ce::IDOK);
    });
    EXPECT_EQ(shown, std::string("edit 115 \"") + c.shown + "\" focused") << c.typed;
    // valueOf gives 0 for an absent value as well, so the rows with 0 do not tell a stored zero
    // from a missing one.
    EXPECT_EQ(valueOf(config().refreshPollPeriod), c.stored) << c.typed;
  }
}

// --- Session options ------------------------------------------------------------------

struct OptionsSetup {
  // A list left empty is left out of the options. The tests name just the members they need, and
  // designated initializers must follow this order of declaration.
  std::vector<uint32_t> percents = {};
  std::vector<std::pair<uint32_t, uint32_t>> dimensions = {};
  std::vector<uint32_t> modes = {};
  std::vector<uint32_t> colours = {};
  std::vector<uint32_t> sounds = {};
  std::vector<uint32_t> keys = {};
};

// Builds the options from zeroed blocks, so every pointer not set here is null, including all
// selections. The display part exists only if at least one percent, dimension or mode is given; a
// test that reads display->selection has to give one of them.
SessionOptions* makeOptions(const OptionsSetup& setup) {
  auto allocate = [](size_t size) {
    void* block = nullptr;
    RuntimeCalloc(size, &block);
    return block;
  };
  auto* options = static_cast<SessionOptions*>(allocate(sizeof(SessionOptions)));
  if (!setup.percents.empty() || !setup.dimensions.empty() || !setup.modes.empty()) {
    auto* display = static_cast<DisplayOptions*>(allocate(sizeof(DisplayOptions)));
    display->percents = optionNodes(setup.percents);
    display->modes = optionNodes(setup.modes);
    // The tail pointer always addresses the link to fill next, which appends nodes in the order
    // given. That order decides the entry numbers in the size list; the last link is null because
    // the block was zeroed.
    DimensionNode** tail = &display->dimensions;
    for (const auto& [width, height] : setup.dimensions) {
      auto* node = static_cast<DimensionNode*>(allocate(sizeof(DimensionNode)));
      node->width = width;
      node->height = height;
      *tail = node;
      tail = &node->next;
    }
    options->display = display;
  }
  auto list = [&](const std::vector<uint32_t>& codes) -> OptionList* {
    // No codes means no list at all rather than a list without nodes, so a test may touch colour,
    // audio or keyPassthrough only if it gave codes for it.
    if (codes.empty()) return nullptr;
    auto* made = static_cast<OptionList*>(allocate(sizeof(OptionList)));
    made->nodes = optionNodes(codes);
    return made;
  };
  options->colour = list(setup.colours);
  options->audio = list(setup.sounds);
  options->keyPassthrough = list(setup.keys);
  return options;
}

std::u16string indexText(int index) {
  const std::string text = std::to_string(index);
  return std::u16string(text.begin(), text.end());
}

class SessionOptionsTest : public PagesTest {
 protected:
  // Shows the page, reads list `control`, picks `pick` (-1: none), applies.
  ListLine runPage(int control, int pick, bool ok = true) {
    ListLine list;
    // The options pass to the configuration before the sheet opens, and session_ is cleared so
    // that they have a single holder. The old pointer is overwritten without being released, which
    // is why the loops call ResetAgentConfig first.
    config().sessionOptions = session_;
    session_ = nullptr;
    runSheet([&](ce::HWND sheet) {
      list = parseList(lineOf(view(sheet), "combo " + std::to_string(control)));
      if (pick >= 0) {
        EXPECT_EQ(ce::screen::act(sheet, Action::Pick, control, indexText(pick)),
                  ce::ERROR_SUCCESS);
      }
      press(sheet, ok ? ce::IDOK : ce::IDCANCEL);
    });
    return list;
  }
  // Set by the test before runPage, which takes it over; afterwards the options are reached
  // through config().
  SessionOptions* session_ = nullptr;
};

// The codes are given as 4, 2, 1, 3 and listed in that order behind "Default". At 16 bits code 4,
// true colour, is left out, so selection 2 stands at index 1 and picking index 2 stores code 1. A
// selection of 4 has no entry there: "Default" is shown and the selection ends up null. At 8 bits
// code 3 is left out too.
TEST_F(SessionOptionsTest, ColourDepthsListedByTheDisplaysDepth) {
  struct Case {
    uint32_t bits;
    uint32_t selection;
    std::vector<std::string> entries;
    int selected;
    int pick;
    uint32_t stored;  // 0: none
  };
  const std::vector<Case> cases = {
      {16, 2, {"Default", "256 Color", "16 Color", "High Color (16 bit)"}, 1, 2, 1},
      {16, 4, {"Default", "256 Color", "16 Color", "High Color (16 bit)"}, 0, -1, 0},
      {24,
       2,
       {"Default", "True Color (24 bit)", "256 Color", "16 Color", "High Color (16 bit)"},
       2,
       -1,
       2},
      {8, 3, {"Default", "256 Color", "16 Color"}, 0, 1, 2},
  };
  for (const Case& c : cases) {
    ce::device::updateProfile([&](ce::device::Profile& p) { p.bitsPerPixel = c.bits; });
    ResetAgentConfig(&config());
    session_ = makeOptions({.colours = {4, 2, 1, 3}});
    session_->colour->selection = boxed(c.selection);
    const ListLine list = runPage(150, c.pick);
    EXPECT_EQ(list.entries, c.entries) << c.bits;
    EXPECT_EQ(list.selected, c.selected) << c.bits;
    EXPECT_EQ(valueOf(config().sessionOptions->colour->selection), c.stored) << c.bits;
    // A dropped selection must be a null pointer; the value alone would not show the difference
    // from a stored 0.
    EXPECT_EQ(config().sessionOptions->colour->selection == nullptr, c.stored == 0) << c.bits;
  }
}

// The index counts through "Default", then percents, dimensions and modes. With the shared sizes,
// index 2 is 75 percent, 3 is 640 by 480 and 5 is mode 2, while 0 stores nothing. A terminal lists
// no percents and offers "Full Screen" even though only mode 1 was given; without seamless windows
// that is the sole entry and the list is disabled.
TEST_F(SessionOptionsTest, WindowSizesNumberedAlikeAtInitAndApply) {
  struct Case {
    const char* name;
    bool terminal, seamless;
    OptionsSetup setup;
    // Left empty where the list was already checked by the "percent" row, which uses the same
    // sizes.
    std::vector<std::string> entries;
    bool enabled;
    int pick;
    DisplaySelection stored;  // kind 0: none
  };
  const OptionsSetup sizes{.percents = {50, 75}, .dimensions = {{640, 480}}, .modes = {1, 2}};
  const std::vector<Case> cases = {
      {"percent",
       false,
       false,
       sizes,
       {"Default", "50 Percent", "75 Percent", "640 X 480", "Seamless", "Full Screen"},
       true,
       2,
       {kDisplayPercent, 75, 0}},
      {"dimension", false, false, sizes, {}, true, 3, {kDisplayDimension, 640, 480}},
      {"mode", false, false, sizes, {}, true, 5, {kDisplayMode, 2, 0}},
      {"default", false, false, sizes, {}, true, 0, {0, 0, 0}},
      {"terminal with seamless windows",
       true,
       true,
       {.percents = {50}, .modes = {1}},
       {"Default", "Seamless", "Full Screen"},
       true,
       2,
       {kDisplayMode, 2, 0}},
      {"terminal without seamless windows",
       true,
       false,
       {.percents = {50}, .modes = {1}},
       {"Full Screen"},
       false,
       -1,
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The terminal setting outlives a sheet, so it is cleared for each row and once more after the
    // loop.
    clearTerminalClient();
    if (c.terminal) makeTerminalClient(false, c.seamless);
    ResetAgentConfig(&config());
    session_ = makeOptions(c.setup);
    const ListLine list = runPage(152, c.pick);
    if (!c.entries.empty()) {
      EXPECT_EQ(list.entries, c.entries) << c.name;
    }
    EXPECT_EQ(!list.disabled, c.enabled) << c.name;
    const DisplaySelection* stored = config().sessionOptions->display->selection;
    if (c.stored.kind == 0) {
      EXPECT_EQ(stored, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(stored, nullptr) << c.name;
    EXPECT_EQ(stored->kind, c.stored.kind) << c.name;
    EXPECT_EQ(stored->value, c.stored.value) << c.name;
    EXPECT_EQ(stored->height, c.stored.height) << c.name;
  }
  clearTerminalClient();
}

// Audio code 9 is not among 1 and 2, and the 100 percent size has no entry because only a mode is
// given, so both go. Key code 3 is the second code and is found at index 2, behind "Default". The
// sheet is cancelled on purpose: whatever is missing afterwards was dropped on opening, not by an
// apply.
TEST_F(SessionOptionsTest, SelectionsNoEntryMatchesAreDroppedWhenThePageOpens) {
  session_ = makeOptions({.modes = {1}, .sounds = {1, 2}, .keys = {2, 3}});
  session_->audio->selection = boxed(9);
  session_->keyPassthrough->selection = boxed(3);
  void* block = nullptr;
  // Allocated like the options themselves, because the code under test releases a selection it
  // drops.
  RuntimeCalloc(sizeof(DisplaySelection), &block);
  session_->display->selection = static_cast<DisplaySelection*>(block);
  *session_->display->selection = {kDisplayPercent, 100, 0};
  const ListLine keys = runPage(405, -1, false);
  EXPECT_EQ(keys.entries, (std::vector<std::string>{"Default", "On the remote desktop",
                                                    "In full screen desktops only"}));
  EXPECT_EQ(keys.selected, 2);
  EXPECT_EQ(config().sessionOptions->audio->selection, nullptr) << "released although cancelled";
  EXPECT_EQ(config().sessionOptions->display->selection, nullptr);
  EXPECT_EQ(valueOf(config().sessionOptions->keyPassthrough->selection), 3u);
}

// --- Reconnect options -------------------------------------------------------------------

TEST_F(PagesTest, ReconnectGroupsShowAndApplyTheirValues) {
  struct Case {
    const char* name;
    int disconnected, active;  // -1: absent
    uint32_t modifiable;
    std::vector<std::pair<int, bool>> clicks;  // control, on
    std::vector<std::string> shown;            // lines after the clicks
    uint32_t storedDisconnected, storedActive;
  };
  const std::vector<Case> cases = {
      {"both off, switched on",
       0,
       0,
       1,
       {{197, true}},
       {"check 197 \"Enable automatic reconnection at &logon\" checked",
        "radio 200 \"Connect to &active and disconnected sessions\" checked"},
       1,
       1},
      {"both off stays off",
       -1,
       -1,
       1,
       {},
       {"radio 199 \"Connect to &disconnected sessions only\" disabled"},
       0,
       0},
      {"active only",
       0,
       1,
       1,
       {},
       {"check 197 \"Enable automatic reconnection at &logon\" checked",
        "radio 200 \"Connect to &active and disconnected sessions\" checked"},
       0,
       1},
      {"switched off",
       1,
       1,
       1,
       {{197, false}},
       {"radio 200 \"Connect to &active and disconnected sessions\" checked disabled"},
       0,
       0},
      {"disconnected only, then both", 1, 0, 1, {{200, true}}, {}, 1, 1},
      {"both, then disconnected only", 1, 1, 1, {{199, true}}, {}, 1, 0},
      {"not modifiable",
       1,
       0,
       0,
       {},
       {"check 197 \"Enable automatic reconnection at &logon\" checked disabled",
        "radio 199 \"Connect to &disconnected sessions only\" checked disabled"},
       1,
       0},
  };
  for (const Case& c : cases) {
    ResetAgentConfig(&config());
    config().showReconnectSettings = 1;
    // The button group stays modifiable in every row, so the page is offered even where the logon
    // group is locked.
    config().reconnectFromButton.modifiable = 1;
    config().reconnectFromLogon.modifiable = c.modifiable;
    if (c.disconnected >= 0) config().reconnectFromLogon.disconnected = boxed(c.disconnected);
    if (c.active >= 0) config().reconnectFromLogon.active = boxed(c.active);
    std::string shown;
    runSheet([&](ce::HWND sheet) {
      for (const auto& [control, on] : c.clicks)
        EXPECT_EQ(ce::screen::act(sheet, Action::Check, control, on ? u"on" : u"off"),
                  ce::ERROR_SUCCESS);
      // The clicks reach the page as posted commands: a view sent after them
      // is answered once they were handled.
      for (int i = 0; i < 4000; ++i) {
        shown = withoutFocus(view(sheet));
        bool all = true;
        // The line end is part of the match, so a line ending in "checked" does not match one that
        // goes on with "disabled". This is also why the focus mark is removed first.
        for (const std::string& line : c.shown) all = all && has(shown, line + "\n");
        if (all) break;
        ce::Sleep(5);
      }
      press(sheet, ce::IDOK);
    });
    for (const std::string& line : c.shown)
      EXPECT_TRUE(has(shown, line + "\n")) << c.name << "\n" << shown;
    EXPECT_EQ(valueOf(config().reconnectFromLogon.disconnected), c.storedDisconnected) << c.name;
    EXPECT_EQ(valueOf(config().reconnectFromLogon.active), c.storedActive) << c.name;
    // The clicks touch the logon group; this catches values that end up in the button group
    // instead.
    EXPECT_EQ(valueOf(config().reconnectFromButton.active), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kvl::testing
