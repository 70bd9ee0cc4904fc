// The server-address dialog against the test portal, run on a UI thread of
// its own while this thread is the agent's main thread (where the download
// completes) and a driver answers the dialog through the device screen: a
// bare host reaches the portal completed, a failed download keeps the dialog
// open with message 140, Cancel and the close box do nothing while a slow
// download runs, a dialog torn down mid-download leaves the controller window
// alone, the configuration download's own dialog, and the server page's
// "Change..." inside the properties sheet with the change bits it leads to.
#include "agent/runtime/tests/http_fixture.h"

#include "dialog_testing.h"

#include "agent/portal/download.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/folders.h"

#include <ce/shell.h>

#include <atomic>
#include <memory>

namespace kvl::testing {
namespace {

using ce::screen::Action;

// The portal serves this path through the fixture SetUp registers (same path, no leading slash).
// It is both the request target the tests expect and the tail that a typed bare host must gain in
// the stored address.
constexpr char kDocumentPath[] = "/Korvel/QDAgent/config.xml";

// Builds the smallest document these tests use: its own address, then the enumeration and launch
// addresses. `more` lands just before the closing root tag, so it has to be made of complete
// elements. Neither argument is escaped, so a `&` or `<` in configUrl would break the XML.
std::string configDocument(const std::string& configUrl, const std::string& more = "") {
  return "<QDAgent_Configuration><ConfigurationFile><Location>" + configUrl +
         "</Location></ConfigurationFile><Request><Enumeration><Location>http://portal/enum"
         "</Location></Enumeration><Resource><Location>http://portal/launch</Location></Resource>"
         "</Request>" +
         more + "</QDAgent_Configuration>";
}

// Widens one byte to one UTF-16 unit, which is right for ASCII only; the hosts, paths and typed
// texts here are ASCII.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A window on a thread of its own that records the messages it is sent.
class RecordingWindow {
 public:
  RecordingWindow() {
    // The window has to be created on the thread that pumps its messages. The thread starts in the
    // constructor's body, not in an initializer, because thread_ is declared first and the lambda
    // writes members declared after it.
    thread_ = std::thread([this] {
      ce::WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = &RecordingWindow::procedure;
      windowClass.lpszClassName = u"DialogTestController";
      ce::RegisterClassW(&windowClass);
      window_ = ce::CreateWindowExW(0, u"DialogTestController", u"", 0, 0, 0, 0, 0, nullptr,
                                    nullptr, nullptr, nullptr);
      threadId_ = ce::GetCurrentThreadId();
      // Stored after window_ and threadId_ are written: the constructor spins on this flag, and
      // seeing it true also makes those two plain fields visible to the constructing thread.
      ready_.store(true);
      ce::MSG message;
      while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) ce::DispatchMessageW(&message);
      // A window can be destroyed only by the thread that created it, so this happens here after
      // the loop and not in the destructor.
      ce::DestroyWindow(window_);
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  // WM_QUIT makes GetMessageW return 0 and so ends the loop. The join then waits until the window
  // is destroyed, before the members the thread uses go away.
  ~RecordingWindow() {
    ce::PostThreadMessageW(threadId_, ce::WM_QUIT, 0, 0);
    thread_.join();
  }
  ce::HWND window() const { return window_; }
  // The counts belong to the process, not to one window, and are not cleared between tests. A
  // check for zero therefore covers earlier tests in the same process too, and a check for an
  // exact higher number would depend on what ran before.
  static int received(ce::UINT message) { return counts()[message & 0xFFFF].load(); }

 private:
  // One slot for each 16-bit message number, zero at the start because the table is static; atomic
  // because the window's thread counts while a test thread reads.
  static std::atomic<int>* counts() {
    static std::atomic<int> table[0x10000];
    return table;
  }
  // A window procedure gets no object pointer, which is why it is static and counts into the
  // shared table. Default handling still follows, so window creation succeeds.
  static ce::LRESULT procedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                               ce::LPARAM lParam) {
    counts()[message & 0xFFFF].fetch_add(1);
    return ce::DefWindowProcW(window, message, wParam, lParam);
  }
  std::thread thread_;
  std::atomic<bool> ready_{false};
  ce::HWND window_ = nullptr;
  ce::DWORD threadId_ = 0;
};

class ServerDialogTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    registerDialogResources();
    detail::resetPlatformProbes();
    detail::resetFolders();
    detail::ForgetProxyDecision();
    agent_ = std::make_unique<AgentContext>();
    agent_->idle = 1;
    agent_->moduleInstance = programInstance();
    agent_->controllerWindow = controller_.window();
    portal.addFixture("Korvel/QDAgent/config.xml", configDocument("http://elsewhere/config.xml"));
  }
  // The server-address dialog hook and the Pocket PC setting are changed by single tests and are
  // put back here for the next one. The configurations are reset while agent_ still exists, since
  // it goes only with the fixture.
  void TearDown() override {
    SetServerAddressDialog(nullptr);
    SetPocketPcShell(0);
    ResetAgentConfig(&agent_->configuration);
    ResetAgentConfig(&agent_->editCopy);
    HttpTest::TearDown();
    detail::resetFolders();
  }
  AgentConfig& config() { return agent_->configuration; }
  std::string host() const { return "localhost:" + std::to_string(portal.httpPort()); }

  // Runs the main dispatcher loop here while drive runs on a thread of its
  // own; the loop ends when drive has.
  void withMainLoop(const std::function<void()>& drive) {
    std::atomic<bool> loopEnded{false};
    std::thread driver([&] {
      drive();
      // Stopping is repeated until the loop reports its end, because drive may finish before the
      // loop has begun and a single early stop could be lost.
      while (!loopEnded.load()) {
        StopMainDispatchLoop();
        ThreadsTable()->Thrd_wake(kMainThread);
        std::this_thread::yield();
      }
    });
    RunMainDispatchLoop(instance);
    loopEnded.store(true);
    driver.join();
  }

  // Opens dialog 120 on a UI thread; its result goes to *result.
  std::unique_ptr<UiThread> openDialog(std::atomic<intptr_t>* result,
                                       std::atomic<ce::DWORD>* threadId = nullptr) {
    // Only the pointers are copied into the thread, so the atomics must outlive the UiThread;
    // callers declare them outside the drive lambda or block that holds it.
    return std::make_unique<UiThread>([this, result, threadId] {
      // Published before the dialog opens, since the next call returns only when the dialog has
      // closed. A driver that has seen the dialog can rely on the id.
      if (threadId) threadId->store(ce::GetCurrentThreadId());
      result->store(ShowServerAddressDialog(agent_.get()));
    });
  }

  static ce::HWND waitForAddressDialog() {
    return ce::testing::waitForDialogTemplate(kServerAddressTemplate, 20000);
  }

  static void type(ce::HWND dialog, const std::string& text) {
    EXPECT_EQ(ce::screen::act(dialog, Action::SetText, 111, wide(text)), ce::ERROR_SUCCESS);
  }

  // Declared before agent_ and therefore destroyed after it, so the window handle held by the
  // agent context stays valid for that context's whole life.
  RecordingWindow controller_;
  std::unique_ptr<AgentContext> agent_;
};

TEST_F(ServerDialogTest, BareHostReachesThePortalCompletedAndBecomesTheAddress) {
  // -9 is neither of the results expected in these tests (0 and 1), so a dialog whose result was
  // not stored cannot pass for a closed one.
  std::atomic<intptr_t> result{-9};
  withMainLoop([&] {
    auto ui = openDialog(&result);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    const std::string shown = view(dialog);
    EXPECT_TRUE(has(shown, "Warning: The server you specify here")) << shown;
    type(dialog, "  " + host() + "  ");
    EXPECT_EQ(ce::screen::act(dialog, Action::Press, ce::IDOK), ce::ERROR_SUCCESS);
    // Nothing more is pressed; the dialog closes itself when the download succeeds. Leaving drive
    // without this join would stop the main loop the completion needs.
    ui->join();
  });
  EXPECT_EQ(result.load(), 1);
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].target, kDocumentPath);
  ASSERT_NE(config().configUrl, nullptr);
  EXPECT_EQ(std::string(config().configUrl), "http://" + host() + kDocumentPath);
  EXPECT_EQ(agent_->controllerWindow, controller_.window());
  EXPECT_EQ(agent_->busy, 0u);
  EXPECT_EQ(agent_->idle, 1u) << "the agent's idle flag is as it was";
  EXPECT_EQ(RecordingWindow::received(WM_CONFIG_DOWNLOAD_DONE), 0);
}

TEST_F(ServerDialogTest, AddressStaysAsPublishedWhenItMayNotBeChanged) {
  // Replaces the document from SetUp. With modifiable="false" the address inside the document must
  // win over the host that was typed to reach it.
  portal.addFixture(
      "Korvel/QDAgent/config.xml",
      "<QDAgent_Configuration><ConfigurationFile><Location modifiable=\"false\">"
      "http://published/config.xml</Location></ConfigurationFile><Request><Enumeration>"
      "<Location>http://portal/enum</Location></Enumeration><Resource><Location>"
      "http://portal/launch</Location></Resource></Request></QDAgent_Configuration>");
  std::atomic<intptr_t> result{-9};
  withMainLoop([&] {
    auto ui = openDialog(&result);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    type(dialog, host());
    ce::screen::act(dialog, Action::Press, ce::IDOK);
    ui->join();
  });
  EXPECT_EQ(result.load(), 1);
  ASSERT_NE(config().configUrl, nullptr);
  EXPECT_STREQ(config().configUrl, "http://published/config.xml");
}

TEST_F(ServerDialogTest, FailedDownloadKeepsTheDialogOpenWithMessage140) {
  portal.setRules(R"([{"path": "/Korvel/QDAgent/config.xml", "status": 500}])");
  // A portal that fails, and an address no server can have.
  for (const std::string& typed : {host(), std::string(5000, 'a')}) {
    // Each typed text gets a new dialog and result; the 5000-letter one must end in the same
    // message as the status 500.
    std::atomic<intptr_t> result{-9};
    std::string box, afterBox;
    withMainLoop([&] {
      auto ui = openDialog(&result);
      ce::HWND dialog = waitForAddressDialog();
      ASSERT_NE(dialog, nullptr);
      type(dialog, typed);
      ce::screen::act(dialog, Action::Press, ce::IDOK);
      ce::HWND message = ce::testing::waitForDialog(u"Korvel Talvane Error", 20000);
      ASSERT_NE(message, nullptr);
      box = view(message);
      ce::screen::act(message, Action::Press, ce::IDOK);
      // The newline after "default" matters: a button's state words follow its caption, so this
      // matches only once "disabled" is gone. Reading the view earlier could catch the dialog
      // still locked.
      EXPECT_TRUE(waitForView(dialog, "button 1 \"Update\" default\n"));
      afterBox = view(dialog);
      // The same Cancel that is refused during a download works again now and gives the result 0.
      ce::screen::act(dialog, Action::Press, ce::IDCANCEL);
      ui->join();
    });
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(
        has(box, "Unable to update configuration information. The remote server may be down"))
        << box;
    EXPECT_TRUE(has(box, "icon exclamation topmost foreground")) << box;
    EXPECT_TRUE(has(afterBox, "edit 111 \"" + typed + "\"")) << afterBox;
    EXPECT_FALSE(has(afterBox, "disabled")) << afterBox;
    EXPECT_EQ(agent_->controllerWindow, controller_.window());
    EXPECT_EQ(agent_->busy, 0u);
  }
}

TEST_F(ServerDialogTest, CancelAndTheCloseBoxDoNothingWhileASlowDownloadRuns) {
  portal.setRules(R"([{"path": "/Korvel/QDAgent/config.xml", "delay_ms": 3000,
                       "body_file": "Korvel/QDAgent/config.xml"}])");
  std::atomic<intptr_t> result{-9};
  bool openAfterClose = false;
  ce::LRESULT cursorAnswer = 0;
  ce::HCURSOR cursor = nullptr;
  withMainLoop([&] {
    auto ui = openDialog(&result);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    type(dialog, host());
    ce::screen::act(dialog, Action::Press, ce::IDOK);
    // Cancel being disabled is the sign that the download has begun; the 3000 ms delay leaves time
    // for the steps below to run during it.
    EXPECT_TRUE(waitForView(dialog, "button 2 \"Cancel\" disabled"));
    EXPECT_EQ(ce::screen::act(dialog, Action::Press, ce::IDCANCEL), ce::ERROR_ACCESS_DENIED);
    // The screen refuses to press a disabled button, so these messages go straight to the dialog
    // to test its own handling of Cancel and close.
    ce::SendMessageW(dialog, ce::WM_COMMAND, ce::IDCANCEL, 0);
    ce::SendMessageW(dialog, ce::WM_CLOSE, 0, 0);
    openAfterClose = has(view(dialog), "template 120");
    // Cleared first, so that the cursor found afterwards can only come from the WM_SETCURSOR
    // answer. SetCursor returns the previous cursor, which is how it is read back.
    ce::SetCursor(nullptr);
    cursorAnswer = ce::SendMessageW(dialog, ce::WM_SETCURSOR, 0, 0);
    cursor = ce::SetCursor(nullptr);
    ui->join();
  });
  EXPECT_TRUE(openAfterClose);
  EXPECT_EQ(cursorAnswer, 1);
  EXPECT_EQ(cursor, ce::LoadCursorW(nullptr, ce::IDC_WAIT));
  EXPECT_EQ(result.load(), 1) << "the download's result still closes the dialog";
  EXPECT_FALSE(has(ce::testing::readTranscript(), "closed \"QDAgent Configuration\" with 0"));
}

TEST_F(ServerDialogTest, DialogTornDownMidDownloadLeavesTheControllerWindowAlone) {
  portal.setRules(R"([{"path": "/Korvel/QDAgent/config.xml", "delay_ms": 1500,
                       "body_file": "Korvel/QDAgent/config.xml"}])");
  std::atomic<intptr_t> result{-9};
  std::atomic<ce::DWORD> uiThread{0};
  withMainLoop([&] {
    auto ui = openDialog(&result, &uiThread);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    type(dialog, host());
    ce::screen::act(dialog, Action::Press, ce::IDOK);
    EXPECT_TRUE(waitForView(dialog, "button 2 \"Cancel\" disabled"));
    // WM_QUIT ends the dialog's message loop from outside while the request is still delayed at
    // the portal, so the completion finds no dialog.
    ce::PostThreadMessageW(uiThread.load(), ce::WM_QUIT, 0, 0);
    ui->join();
    // The download completes after the dialog went: its registry write shows it.
    for (int i = 0; i < 4000 && !agentValueExists(u"Enum URL"); ++i) ce::Sleep(5);
  });
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(agentValueExists(u"Enum URL"));
  EXPECT_EQ(agent_->controllerWindow, controller_.window());
  EXPECT_EQ(agent_->busy, 0u);
  EXPECT_EQ(RecordingWindow::received(WM_CONFIG_DOWNLOAD_DONE), 0)
      << "a late completion never reaches the controller (whose 1030 ends the agent)";
}

TEST_F(ServerDialogTest, EditStartsWithTheBackupAddressWhenNoneIsStored) {
  struct Case {
    std::optional<std::u16string> stored;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "edit 111 \"backup.example\""},
      {u"", "edit 111 \"backup.example\""},
      {u"http://stored/config.xml", "edit 111 \"\""},
  };
  for (const Case& c : cases) {
    // Clears what the previous case stored; without it the first kind of case, with no "Config
    // URL" at all, could not be told from a leftover value.
    ce::RegDeleteKeyW(ce::HKEY_CURRENT_USER, kAgentKeyPath);
    setAgentString(u"Config URL Backup", u"backup.example");
    if (c.stored) setAgentString(u"Config URL", *c.stored);
    std::atomic<intptr_t> result{-9};
    std::string shown;
    {
      // No main loop is needed, as no download starts. The checks after this block count on the
      // UiThread's end waiting for the dialog to return.
      auto ui = openDialog(&result);
      ce::HWND dialog = waitForAddressDialog();
      ASSERT_NE(dialog, nullptr);
      shown = view(dialog);
      ce::screen::act(dialog, Action::Press, ce::IDCANCEL);
    }
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(has(shown, c.shown)) << shown;
  }
}

TEST_F(ServerDialogTest, InputPanelFollowsTheAddressOnAPocketPc) {
  SetPocketPcShell(1);
  // The record keeps growing, so its length before the dialog marks where this test's own calls
  // begin.
  const std::string before = ce::shell::recordedCalls();
  std::atomic<intptr_t> result{-9};
  {
    auto ui = openDialog(&result);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    type(dialog, "x");
    ce::screen::act(dialog, Action::Press, ce::IDCANCEL);
  }
  EXPECT_EQ(result.load(), 0);
  // Another thread's calls land in the same record; the typed focus raised
  // it and Cancel forced it down.
  const std::string calls = ce::shell::recordedCalls().substr(before.size());
  EXPECT_TRUE(has(calls, "SHSipPreference 0\n")) << calls;
  EXPECT_TRUE(has(calls, "SHSipPreference 2\n")) << calls;
}

TEST_F(ServerDialogTest, ConfigurationDownloadAsksTheDialogForAMissingAddress) {
  // Lets the download open the dialog when no address is configured, as here, where the
  // configuration is still empty; TearDown removes it again.
  ConnectServerAddressDialog();
  // Collects each callback result, so comparing with {1} also shows that the completion was
  // reported exactly once.
  struct Outcome {
    std::vector<int> results;
  } outcome;
  std::atomic<int> started{-9};
  withMainLoop([&] {
    UiThread ui([&] {
      started.store(Cfgenum_DownloadConfiguration(
          programInstance(), nullptr, kMainThread, kPool1, nullptr, agent_.get(), &outcome,
          [](void* context, int result) {
            static_cast<Outcome*>(context)->results.push_back(result);
          },
          1, 0));
    });
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    type(dialog, host());
    ce::screen::act(dialog, Action::Press, ce::IDOK);
  });
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(outcome.results, (std::vector<int>{1}));
  EXPECT_EQ(std::string(config().configUrl), "http://" + host() + kDocumentPath);
}

// --- "Change..." inside the properties sheet ----------------------------------------

class SheetChangeTest : public ServerDialogTest {
 protected:
  // Opens the sheet, presses "Change...", types the address and updates;
  // then answers the sheet with `finish`. The change bits.
  int changeAddress(const std::string& typed, const std::string& shown, int finish,
                    std::string* pageAfter) {
    std::atomic<int> bits{-9};
    withMainLoop([&] {
      UiThread ui([&] { bits.store(ShowProperties(programInstance(), nullptr, agent_.get())); });
      ce::HWND sheet = ce::testing::waitForDialog(kSheetCaption, 20000);
      ASSERT_NE(sheet, nullptr);
      ce::screen::act(sheet, Action::Press, 181);
      ce::HWND dialog = waitForAddressDialog();
      ASSERT_NE(dialog, nullptr);
      type(dialog, typed);
      ce::screen::act(dialog, Action::Press, ce::IDOK);
      // The sheet's page shows the new address only after the download was taken in, so waiting
      // for it keeps `finish` from being pressed too early.
      EXPECT_TRUE(waitForView(sheet, "edit 111 \"" + shown + "\" disabled"));
      *pageAfter = view(sheet);
      ce::screen::act(sheet, Action::Press, finish);
    });
    return bits.load();
  }

  void startWith(const std::string& address) {
    SetConfigString(&config().configUrl, address.c_str());
    config().configUrlModifiable = 1;
    config().showServerSettings = 1;
    config().startMenuRootIsPrograms = 1;
    config().logon.allowPrompt = 1;
    // Two addresses and index 1 are chosen so that both a kept list and a dropped one (null, index
    // 0) can be recognised. The registry value is checked only for being there, so its text need
    // not match.
    config().backupLocations = backupList({"https://b1/", "http://b2/"});
    config().backupIndex = 1;
    setAgentString(u"Backup Locations", u"stored");
  }
};

TEST_F(SheetChangeTest, AddressChangedOnlyInLetterCaseKeepsTheBackupList) {
  startWith("http://" + host() + kDocumentPath);
  // Only the scheme and host change case; the path keeps its spelling.
  const std::string typed = "HTTP://LOCALHOST:" + std::to_string(portal.httpPort()) + kDocumentPath;
  std::string page;
  // The new document's display settings may differ; the address does not.
  const int bits = changeAddress(typed, typed, ce::IDOK, &page);
  EXPECT_EQ(bits & kConfigUrlChanged, 0);
  // The typed spelling is stored although the change bit stays clear: the comparison ignores case,
  // the stored text does not.
  EXPECT_STREQ(config().configUrl, typed.c_str());
  EXPECT_EQ(addressesOf(config().backupLocations),
            (std::vector<std::string>{"https://b1/", "http://b2/"}));
  EXPECT_TRUE(agentValueExists(u"Backup Locations"));
  EXPECT_TRUE(has(page, "edit 111 \"" + typed + "\" disabled")) << page;
}

TEST_F(SheetChangeTest, ChangedAddressDropsTheBackupListEvenWhenCancelled) {
  startWith("http://old.example/Korvel/QDAgent/config.xml");
  std::string page;
  const std::string completed = "http://" + host() + kDocumentPath;
  // Cancel answers the sheet, not the address dialog. The download has already taken effect by
  // then, so the new address, the dropped list and the change bit must survive it.
  const int bits = changeAddress(host(), completed, ce::IDCANCEL, &page);
  EXPECT_EQ(bits & kConfigUrlChanged, kConfigUrlChanged);
  EXPECT_EQ(std::string(config().configUrl), "http://" + host() + kDocumentPath);
  EXPECT_EQ(config().backupLocations, nullptr);
  EXPECT_EQ(config().backupIndex, 0);
  EXPECT_FALSE(agentValueExists(u"Backup Locations"));
  EXPECT_EQ(agent_->idle, 1u);
  EXPECT_EQ(agent_->propertiesSheetHold, 0u);
}

TEST_F(SheetChangeTest, OpenPagesShowTheReceivedConfigurationAndApplyItsNumbering) {
  portal.addFixture("Korvel/QDAgent/config.xml",
                    configDocument("http://elsewhere/config.xml",
                                   "<VEX_Options><ColorDepth><Options>8</Options><Options>4"
                                   "</Options><Options>1</Options></ColorDepth></VEX_Options>"));
  startWith("http://" + host() + kDocumentPath);
  void* block = nullptr;
  RuntimeCalloc(sizeof(SessionOptions), &block);
  config().sessionOptions = static_cast<SessionOptions*>(block);
  RuntimeCalloc(sizeof(OptionList), &block);
  config().sessionOptions->colour = static_cast<OptionList*>(block);
  // The old document offers just the value 2, shown as "256 Color", so the page's list must
  // visibly change when 8, 4 and 1 arrive.
  config().sessionOptions->colour->nodes = optionNodes({2});
  ListLine before, after;
  withMainLoop([&] {
    UiThread ui([&] { ShowProperties(programInstance(), nullptr, agent_.get()); });
    ce::HWND sheet = ce::testing::waitForDialog(kSheetCaption, 20000);
    ASSERT_NE(sheet, nullptr);
    // Opens this page before the change, so the test covers a page that already exists when the
    // new configuration comes in.
    showSheetPage(sheet, u"Session Options");
    before = parseList(lineOf(view(sheet), "combo 150"));
    showSheetPage(sheet, u"Server");
    ce::screen::act(sheet, Action::Press, 181);
    ce::HWND dialog = waitForAddressDialog();
    ASSERT_NE(dialog, nullptr);
    // Pressed without typing, so the dialog must have opened with an address that reaches the
    // portal.
    ce::screen::act(dialog, Action::Press, ce::IDOK);
    // Waits up to 20 seconds (4000 times 5 ms) for the dialog to go, since the new list can be
    // read only after the download.
    for (int i = 0; i < 4000 && ce::IsWindow(dialog); ++i) ce::Sleep(5);
    showSheetPage(sheet, u"Session Options");
    after = parseList(lineOf(view(sheet), "combo 150"));
    ce::screen::act(sheet, Action::Pick, 150, u"2");
    ce::screen::act(sheet, Action::Press, ce::IDOK);
  });
  EXPECT_EQ(before.entries, (std::vector<std::string>{"Default", "256 Color"}));
  EXPECT_EQ(after.entries, (std::vector<std::string>{"Default", "High Color (16 bit)", "16 Color"}))
      << "the 24-bit depth is left out on this 16-bit display";
  // Read again through config(), because the download may have replaced the options set up above.
  ASSERT_NE(config().sessionOptions, nullptr);
  ASSERT_NE(config().sessionOptions->colour, nullptr);
  // Position 2 was picked from Default (0), High Color (1), 16 Color (2). The document's value for
  // 16 Color is 1, so 1 must be stored: neither the position nor the old list's value 2.
  EXPECT_EQ(valueOf(config().sessionOptions->colour->selection), 1u);
}

}  // namespace
}  // namespace kvl::testing
