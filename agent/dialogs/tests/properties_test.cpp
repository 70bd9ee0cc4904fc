// The properties sheet on a test device, answered through the device screen:
// the idle gate, the pages the configuration and the device mode allow,
// only visited pages applied, the registry written only when the sheet
// applied, the backup list put back (https only for an https address), the
// logon list and its mapping back, the stored save-password choice, and the
// wait cursor while a download runs.
#include "dialog_testing.h"

#include "agent/dialogs/pages.h"
#include "agent/portal/agent_state.h"

namespace kvl::testing {
namespace {

using ce::screen::Action;

class PropertiesTest : public SheetTest {};

// The empty transcript shows that no dialog was opened, not merely that 0 was returned, and the
// refused call must leave both idle and the hold count as they were.
TEST_F(PropertiesTest, NothingIsShownWhileTheAgentIsBusy) {
  agent_->idle = 0;
  EXPECT_EQ(ShowProperties(programInstance(), nullptr, agent_.get()), 0);
  EXPECT_EQ(ce::testing::readTranscript(), "");
  EXPECT_EQ(agent_->idle, 0u);
  EXPECT_EQ(agent_->propertiesSheetHold, 0u);
}

// On a terminal client outside desktop mode the display and refresh pages are withheld even though
// the configuration asks for them; desktop mode brings them back. The reconnect page also needs a
// modifiable group and a logon method other than anonymous, and a missing method does not hide it.
// If no page is left, a single page saying so takes their place.
TEST_F(PropertiesTest, PagesFollowTheConfigurationAndTheDeviceMode) {
  struct Case {
    const char* name;
    bool terminal, desktopMode;
    uint32_t server, folders, refresh, reconnect;
    bool options;
    int method;  // -1: none
    uint32_t logonGroupModifiable;
    std::vector<std::string> pages;
  };
  const std::vector<Case> cases = {
      {"everything off a terminal",
       false,
       false,
       1,
       1,
       1,
       1,
       true,
       0,
       1,
       {"Server", "Application Display", "Application Refresh", "Session Options",
        "Reconnect Options"}},
      {"nothing offered", false, false, 0, 0, 0, 0, false, 0, 1, {"No Configuration Allowed"}},
      {"terminal client", true, false, 1, 1, 1, 0, false, 0, 1, {"Server"}},
      {"terminal client in desktop mode",
       true,
       true,
       1,
       1,
       1,
       0,
       false,
       0,
       1,
       {"Server", "Application Display", "Application Refresh"}},
      {"anonymous logon has no reconnect page",
       false,
       false,
       0,
       0,
       0,
       1,
       false,
       1,
       1,
       {"No Configuration Allowed"}},
      {"no reconnect group modifiable",
       false,
       false,
       0,
       0,
       0,
       1,
       false,
       0,
       0,
       {"No Configuration Allowed"}},
      {"no logon method still reconnects",
       false,
       false,
       0,
       0,
       0,
       1,
       false,
       -1,
       1,
       {"Reconnect Options"}},
      {"session options alone", false, false, 0, 0, 0, 0, true, 0, 1, {"Session Options"}},
  };
  for (const Case& c : cases) {
    clearTerminalClient();
    if (c.terminal) makeTerminalClient(c.desktopMode);
    ResetAgentConfig(&config());
    config().showServerSettings = c.server;
    config().showFolderDisplaySettings = c.folders;
    config().showRefreshSettings = c.refresh;
    config().showReconnectSettings = c.reconnect;
    config().reconnectFromLogon.modifiable = c.logonGroupModifiable;
    // With -1 the method stays a null pointer, which is a different case from method 0.
    if (c.method >= 0) config().logon.logonMethod = boxed(static_cast<uint32_t>(c.method));
    if (c.options) {
      // A zeroed block without a single option list is enough: the page depends on the options
      // being present, not on their content.
      void* block = nullptr;
      RuntimeCalloc(sizeof(SessionOptions), &block);
      config().sessionOptions = static_cast<SessionOptions*>(block);
    }
    std::string shown;
    const int bits = runSheet([&](ce::HWND sheet) {
      shown = view(sheet);
      // Cancelled, so that no row applies anything and the returned bits must be 0.
      press(sheet, ce::IDCANCEL);
    });
    EXPECT_EQ(bits, 0) << c.name;
    EXPECT_EQ(parseList(lineOf(shown, "pages ")).entries, c.pages) << c.name << "\n" << shown;
    if (c.pages.front() == "No Configuration Allowed") {
      EXPECT_TRUE(has(shown, "\"User Configuration Disabled\"")) << shown;
    }
    // Both must be back at their resting values after each sheet. If idle stayed 0, ShowProperties
    // would show nothing for the next row.
    EXPECT_EQ(agent_->idle, 1u);
    EXPECT_EQ(agent_->propertiesSheetHold, 0u);
  }
}

// The tray value falls to 0 only if the display page was visited, and the poll period appears only
// if the refresh page was. With no extra page visited, OK still writes the registry but returns 0;
// visiting the refresh page sets the period and returns 0 as well, so the bits report display
// changes, not every change. The last row visits both pages and cancels, and nothing is kept.
TEST_F(PropertiesTest, OnlyVisitedPagesApplyAndOnlyAnAppliedSheetIsStored) {
  struct Case {
    bool visitDisplay, visitRefresh, ok;
    bool trayOff, periodSet, stored;
    int bits;
  };
  constexpr Case kCases[] = {
      {false, false, true, false, false, true, 0}, {true, false, true, true, false, true, 1},
      {false, true, true, false, true, true, 0},   {true, true, true, true, true, true, 1},
      {true, true, false, false, false, false, 0},
  };
  for (const Case& c : kCases) {
    // The registry outlives a row, so without this a "Program Folder" value written earlier would
    // make the cancelled row look stored.
    ce::RegDeleteKeyW(ce::HKEY_CURRENT_USER, kAgentKeyPath);
    ResetAgentConfig(&config());
    config().showServerSettings = 1;
    config().showFolderDisplaySettings = 1;
    config().showRefreshSettings = 1;
    config().logon.allowPrompt = 1;
    config().startMenuRootIsPrograms = 1;  // as every stored configuration has it
    config().systemTrayEnabled.value = boxed(1);
    config().systemTrayEnabled.modifiable = 1;
    const int bits = runSheet([&](ce::HWND sheet) {
      if (c.visitDisplay) showPage(sheet, u"Application Display");
      if (c.visitRefresh) showPage(sheet, u"Application Refresh");
      press(sheet, c.ok ? ce::IDOK : ce::IDCANCEL);
    });
    // Three digits for display, refresh and OK: "101" is the row that visits the display page and
    // presses OK.
    const std::string label =
        std::to_string(c.visitDisplay) + std::to_string(c.visitRefresh) + std::to_string(c.ok);
    EXPECT_EQ(bits, c.bits) << label;
    EXPECT_EQ(valueOf(config().systemTrayEnabled.value), c.trayOff ? 0u : 1u) << label;
    EXPECT_EQ(config().refreshPollPeriod != nullptr, c.periodSet) << label;
    EXPECT_EQ(agentValueExists(u"Program Folder"), c.stored) << label;
    EXPECT_EQ(agent_->editCopy.configUrl, nullptr) << "the edit copy is released";
  }
}

TEST_F(PropertiesTest, BackupListComesBackHttpsOnlyForAnHttpsAddress) {
  struct Case {
    const char* configUrl;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"https://portal/Korvel/QDAgent/config.xml", {"https://b1/"}},
      {"http://portal/Korvel/QDAgent/config.xml", {"https://b1/", "http://b2/"}},
      {nullptr, {"https://b1/", "http://b2/"}},
  };
  for (const Case& c : cases) {
    ResetAgentConfig(&config());
    SetConfigString(&config().configUrl, c.configUrl);
    config().startMenuRootIsPrograms = 1;
    config().backupLocations = backupList({"https://b1/", "http://b2/"});
    config().backupIndex = 2;
    // Starts with a dummy entry, so the check for an empty list fails if the lambda never ran.
    std::vector<std::string> duringSheet = {"x"};
    const int bits = runSheet([&](ce::HWND sheet) {
      duringSheet = addressesOf(config().backupLocations);
      press(sheet, ce::IDOK);
    });
    EXPECT_EQ(bits, 0);
    EXPECT_TRUE(duringSheet.empty()) << "the list stays empty while the sheet runs";
    EXPECT_EQ(addressesOf(config().backupLocations), c.kept) << (c.configUrl ? c.configUrl : "-");
    EXPECT_EQ(config().backupIndex, 2);
  }
}

// A method without an entry of its own is added at the end as another "Prompt user" and selected:
// method 2 with both kinds allowed gives index 2, and an absent method behind "Anonymous logon"
// gives index 1. The list is enabled only if it is modifiable and has more than one entry. OK
// stores a method even where none was set, as the "neither allowed" row shows.
TEST_F(PropertiesTest, LogonListShowsTheAllowedMethodsAndMapsTheChoiceBack) {
  struct Case {
    const char* name;
    uint32_t allowPrompt, allowAnonymous, modifiable;
    int method;  // -1: none
    std::vector<std::string> entries;
    int selected;
    bool enabled;
    int pick;  // -1: none
    uint32_t stored;
  };
  const std::vector<Case> cases = {
      {"both allowed", 1, 1, 1, 1, {"Prompt user", "Anonymous logon"}, 1, true, 0, kLogonPrompt},
      {"anonymous only", 0, 1, 1, 1, {"Anonymous logon"}, 0, false, -1, kLogonAnonymous},
      {"neither allowed", 0, 0, 1, -1, {"Prompt user"}, 0, false, -1, kLogonPrompt},
      {"method not listed",
       1,
       1,
       1,
       2,
       {"Prompt user", "Anonymous logon", "Prompt user"},
       2,
       true,
       1,
       kLogonAnonymous},
      {"method out of range", 1, 0, 1, 9, {"Prompt user", "Prompt user"}, 1, true, 0, kLogonPrompt},
      {"anonymous allowed, no method",
       0,
       1,
       1,
       -1,
       {"Anonymous logon", "Prompt user"},
       1,
       true,
       0,
       kLogonAnonymous},
      {"not modifiable",
       1,
       1,
       0,
       0,
       {"Prompt user", "Anonymous logon"},
       0,
       false,
       -1,
       kLogonPrompt},
  };
  for (const Case& c : cases) {
    ResetAgentConfig(&config());
    config().showServerSettings = 1;
    config().logon.allowPrompt = c.allowPrompt;
    config().logon.allowAnonymous = c.allowAnonymous;
    config().logon.modifiable = c.modifiable;
    if (c.method >= 0) config().logon.logonMethod = boxed(static_cast<uint32_t>(c.method));
    ListLine list;
    runSheet([&](ce::HWND sheet) {
      list = parseList(lineOf(view(sheet), "combo 116"));
      if (c.pick >= 0) {
        // The pick is sent as a single digit, which is enough for indexes 0 to 9.
        EXPECT_EQ(ce::screen::act(sheet, Action::Pick, 116,
                                  std::u16string(1, static_cast<char16_t>(u'0' + c.pick))),
                  ce::ERROR_SUCCESS);
      }
      press(sheet, ce::IDOK);
    });
    EXPECT_EQ(list.entries, c.entries) << c.name;
    EXPECT_EQ(list.selected, c.selected) << c.name;
    EXPECT_EQ(!list.disabled, c.enabled) << c.name;
    // ASSERT rather than EXPECT, because the next line reads through the pointer.
    ASSERT_NE(config().logon.logonMethod, nullptr) << c.name;
    EXPECT_EQ(*config().logon.logonMethod, c.stored) << c.name;
  }
}

TEST_F(PropertiesTest, SavePasswordFollowsTheStoredChoiceAndIsWrittenForPrompt) {
  // Written before the sheet opens, since the box takes its first state from it. It also makes
  // sure the agent key exists, without which the choice could not be written on OK.
  setAgentDword(u"lastSavePassword", 1);
  config().showServerSettings = 1;
  config().logon.allowPrompt = 1;
  config().logon.allowAnonymous = 1;
  config().logon.modifiable = 1;
  config().logon.enableSavePassword = 1;
  config().logon.logonMethod = boxed(kLogonPrompt);
  std::string atStart, onAnonymous;
  runSheet([&](ce::HWND sheet) {
    atStart = lineOf(view(sheet), "check 192");
    ce::screen::act(sheet, Action::Pick, 116, u"Anonymous logon");
    // Anonymous logon disables the box but leaves it checked, so the choice is still there when
    // the user goes back to the prompt.
    EXPECT_TRUE(waitForView(sheet, "\"&Save password\" checked disabled"));
    onAnonymous = lineOf(view(sheet), "check 192");
    ce::screen::act(sheet, Action::Pick, 116, u"Prompt user");
    // The line end after "checked" rules out "checked disabled": the box has to be enabled again
    // before it is switched off.
    EXPECT_TRUE(waitForView(sheet, "\"&Save password\" checked\n"));
    EXPECT_EQ(ce::screen::act(sheet, Action::Check, 192, u"off"), ce::ERROR_SUCCESS);
    press(sheet, ce::IDOK);
  });
  EXPECT_EQ(atStart, "check 192 \"&Save password\" checked");
  EXPECT_EQ(onAnonymous, "check 192 \"&Save password\" checked disabled");
  EXPECT_EQ(agentDword(u"lastSavePassword"), 0u);
}

// enableSavePassword is left unset here. The view is also checked for the disabled "Change"
// button, which shows that the server page itself was there and only the box was missing.
TEST_F(PropertiesTest, SavePasswordBoxIsHiddenWhenSavingIsNotAllowed) {
  config().showServerSettings = 1;
  config().logon.allowPrompt = 1;
  std::string shown;
  runSheet([&](ce::HWND sheet) {
    shown = view(sheet);
    press(sheet, ce::IDCANCEL);
  });
  EXPECT_FALSE(has(shown, "check 192")) << shown;
  EXPECT_TRUE(has(shown, "button 181 \"Cha&nge...\" disabled")) << shown;
}

TEST_F(PropertiesTest, SavePasswordChoiceIsWrittenOnlyIntoAnExistingKey) {
  // 7 is neither of the values used for the choice, so it shows that a failed read leaves the
  // caller's variable alone.
  uint32_t value = 7;
  EXPECT_NE(WriteSavePasswordChoice(1), ce::ERROR_SUCCESS);
  EXPECT_NE(ReadSavePasswordChoice(&value), ce::ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  ce::HKEY key = nullptr;
  EXPECT_NE(ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, 0, &key), ce::ERROR_SUCCESS)
      << "the key is not created";
  // Writing an unrelated value creates the key; after that the same two calls succeed and 1 is
  // read back.
  setAgentDword(u"other", 0);
  EXPECT_EQ(WriteSavePasswordChoice(1), ce::ERROR_SUCCESS);
  EXPECT_EQ(ReadSavePasswordChoice(&value), ce::ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(PropertiesTest, PagesShowTheWaitCursorOnlyWhileADownloadRuns) {
  config().showServerSettings = 1;
  config().logon.allowPrompt = 1;
  runSheet([&](ce::HWND sheet) {
    // Guards the access to the first registered window below, which is the page the messages go
    // to.
    ASSERT_GE(agent_->registeredWindowCount, 1u);
    auto page = static_cast<ce::HWND>(agent_->registeredWindows[0]);
    const ce::HCURSOR wait = ce::LoadCursorW(nullptr, ce::IDC_WAIT);
    // SetCursor returns the cursor it replaces, so setting null both reads the current cursor and
    // clears it for the next step.
    ce::SetCursor(nullptr);
    // While nothing is running the page answers 0 and leaves the cursor alone; during a download
    // it answers 1, meaning handled, and sets the wait cursor itself.
    EXPECT_EQ(ce::SendMessageW(page, ce::WM_SETCURSOR, 0, 0), 0);
    EXPECT_EQ(ce::SetCursor(nullptr), nullptr);
    agent_->busy = 1;
    EXPECT_EQ(ce::SendMessageW(page, ce::WM_SETCURSOR, 0, 0), 1);
    EXPECT_EQ(ce::SetCursor(nullptr), wait);
    agent_->busy = 0;
    press(sheet, ce::IDCANCEL);
  });
}

// The handles are made from plain numbers and no windows exist. Of nine registrations the first
// seven are kept and 8 and 9 are ignored. Removing 3 moves 4 to 7 down one slot, so the order is
// kept without a gap and the freed last slot is null; removing 8 changes nothing.
TEST_F(PropertiesTest, SeventhRegisteredWindowIsTheLastAndAClosedDialogFreesItsSlot) {
  for (uintptr_t i = 1; i <= 9; ++i) dialogs::RegisterWindow(agent_.get(), ce::hwndFromValue(i));
  EXPECT_EQ(agent_->registeredWindowCount, 7u);
  dialogs::UnregisterWindow(agent_.get(), ce::hwndFromValue(3));
  dialogs::UnregisterWindow(agent_.get(), ce::hwndFromValue(8));  // never recorded
  // The loop below relies on six filled slots, so a wrong count ends the test here.
  ASSERT_EQ(agent_->registeredWindowCount, 6u);
  const uint32_t kept[] = {1, 2, 4, 5, 6, 7};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(ce::hwndValue(static_cast<ce::HWND>(agent_->registeredWindows[i])), kept[i]);
  EXPECT_EQ(agent_->registeredWindows[6], nullptr);
}

}  // namespace
}  // namespace kvl::testing
