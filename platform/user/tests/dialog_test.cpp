// Dialogs, message boxes and property sheets answered through the screen, as
// a person answers them: the helper waits for the dialog, reads it, sets its
// fields and presses its buttons; the dialog's own code sees what a user's
// taps would give it.
#include <ce/kernel.h>
#include <ce/testing/device.h>
#include <ce/testing/screen.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ce {
namespace {

using testing::readTranscript;
using testing::viewOf;
using testing::waitForDialog;

// Each row gives class, text, id, style and then x, y, width and height. The ids tie the table to
// logonProc and to the tests: 1003 is the user name, 1004 the password and 1006 the check box.
constexpr DialogItemTemplate kLogonItems[] = {
    {u"STATIC", u"User name:", 1001, 0, 4, 4, 60, 12},
    {u"EDIT", nullptr, 1003, WS_TABSTOP, 70, 4, 100, 12},
    {u"STATIC", u"Password:", 1002, 0, 4, 20, 60, 12},
    {u"EDIT", nullptr, 1004, WS_TABSTOP | ES_PASSWORD, 70, 20, 100, 12},
    {u"BUTTON", u"Save password", 1006, WS_TABSTOP | BS_AUTOCHECKBOX, 4, 36, 120, 12},
    {u"BUTTON", u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 4, 56, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 60, 56, 50, 14},
};
// The 7 is the number of rows in kLogonItems and has to change with them. The 101 comes back as
// "template 101" in both the view and the transcript.
constexpr DialogTemplate kLogon{
    DS_MODALFRAME | WS_CAPTION, u"Log on", 0, 0, 180, 80, kLogonItems, 7, 101};

// logonProc fills this on the dialog's thread. The tests read it after the join, so it needs no
// lock of its own.
struct LogonAnswer {
  std::u16string user;
  std::u16string password;
  UINT saved = 0;
  std::vector<std::string> notifications;
};

// The answer pointer is looked up again on every call from DWL_USER, where WM_INITDIALOG puts it.
// Code that runs for earlier messages must not use it.
BOOL logonProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* answer = reinterpret_cast<LogonAnswer*>(GetWindowLongW(dlg, DWL_USER));
  switch (msg) {
    case WM_INITDIALOG:
      // This has to come before the text is set: a change notice raised by SetDlgItemTextW
      // re-enters this procedure as WM_COMMAND, which writes through the stored pointer.
      SetWindowLongW(dlg, DWL_USER, lParam);
      SetDlgItemTextW(dlg, 1003, u"guest");
      // The limit turns the 12 characters of "s3cret!!tail" into the 8 of "s3cret!!" that the test
      // expects back.
      SendDlgItemMessageW(dlg, 1004, EM_LIMITTEXT, 8, 0);
      return TRUE;
    case WM_COMMAND: {
      int id = LOWORD(wParam);
      // The low word names the control and the high word the notice. A plain button press has a
      // high word of 0, so it passes both checks and reaches the test for OK and Cancel.
      if (HIWORD(wParam) == EN_CHANGE)
        answer->notifications.push_back("change " + std::to_string(id));
      if (HIWORD(wParam) == EN_SETFOCUS)
        answer->notifications.push_back("focus " + std::to_string(id));
      // Cancel copies the fields just as OK does, so a test can tell from a filled answer that
      // this branch ran. The copying comes before EndDialog, while the controls are still there to
      // be read.
      if (id == IDOK || id == IDCANCEL) {
        char16_t text[64];
        GetDlgItemTextW(dlg, 1003, text, 64);
        answer->user = text;
        GetDlgItemTextW(dlg, 1004, text, 64);
        answer->password = text;
        answer->saved = IsDlgButtonChecked(dlg, 1006);
        EndDialog(dlg, id);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Members are built in order and destroyed in reverse, so the watch for unexpected boxes starts
// after the device exists and stops before it goes.
class DialogTest : public ::testing::Test {
 protected:
  ce::testing::TempDevice device_;
  ce::testing::FailUnexpectedBoxes unexpectedBoxes_;
};

TEST_F(DialogTest, LogonDialogIsReadAndAnsweredAndThePasswordNeverShows) {
  // DialogBoxIndirectParamW does not return until the dialog ends, so it runs on a thread of its
  // own while the test thread plays the user. The locals are captured by reference and must
  // outlive that thread.
  LogonAnswer answer;
  INT_PTR result = 0;
  std::thread ui([&] {
    result = DialogBoxIndirectParamW(nullptr, &kLogon, nullptr, logonProc,
                                     reinterpret_cast<LPARAM>(&answer));
  });
  HWND dialog = waitForDialog(u"Log on");
  ASSERT_NE(dialog, nullptr);
  std::string view = viewOf(dialog);
  EXPECT_NE(view.find("dialog "), std::string::npos) << view;
  EXPECT_NE(view.find("template 101"), std::string::npos) << view;
  EXPECT_NE(view.find("edit 1003 \"guest\""), std::string::npos) << view;
  EXPECT_NE(view.find("edit 1004 password (hidden)"), std::string::npos) << view;
  // The newline is part of the check: the line has to end right after the caption, which shows the
  // box is not checked. Once checked, the same line goes on with " checked".
  EXPECT_NE(view.find("check 1006 \"Save password\"\n"), std::string::npos) << view;
  EXPECT_NE(view.find("button 1 \"OK\" default"), std::string::npos) << view;

  EXPECT_EQ(screen::act(dialog, screen::Action::SetText, 1003, u"alice"), ERROR_SUCCESS);
  // The password edit keeps no more than its limit of 8, as typing would.
  EXPECT_EQ(screen::act(dialog, screen::Action::SetText, 1004, u"s3cret!!tail"), ERROR_SUCCESS);
  EXPECT_EQ(screen::act(dialog, screen::Action::Check, 1006, u"on"), ERROR_SUCCESS);
  view = viewOf(dialog);
  EXPECT_NE(view.find("check 1006 \"Save password\" checked"), std::string::npos) << view;
  // The search is for the first six characters, so it would find the password whether or not the
  // limit had cut it.
  EXPECT_EQ(view.find("s3cret"), std::string::npos) << view;
  // Actions a control does not take, and controls that do not exist.
  EXPECT_EQ(screen::act(dialog, screen::Action::SetText, 1006, u"x"), ERROR_INVALID_PARAMETER);
  // The two refusals differ: a control that exists but cannot take the action gives
  // ERROR_INVALID_PARAMETER, while an id that is in no row of the template gives
  // ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(screen::act(dialog, screen::Action::Press, 4242), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(screen::act(dialog, screen::Action::Press, IDOK), ERROR_SUCCESS);
  // The join orders the dialog thread's writes to result and answer before the reads below.
  ui.join();

  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(answer.user, u"alice");
  EXPECT_EQ(answer.password, u"s3cret!!");
  EXPECT_EQ(answer.saved, BST_CHECKED);
  // Setting text through the screen must raise the same focus and change notices as typing. The
  // list is searched rather than compared whole, because other notices, such as one for the
  // initial "guest", may stand in it too.
  EXPECT_NE(std::find(answer.notifications.begin(), answer.notifications.end(), "focus 1004"),
            answer.notifications.end());
  EXPECT_NE(std::find(answer.notifications.begin(), answer.notifications.end(), "change 1004"),
            answer.notifications.end());
  EXPECT_FALSE(IsWindow(dialog));

  std::string transcript = readTranscript();
  EXPECT_NE(transcript.find("\"Log on\" template 101"), std::string::npos) << transcript;
  // The 1 is IDOK, the value logonProc handed to EndDialog.
  EXPECT_NE(transcript.find("closed \"Log on\" with 1"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("s3cret"), std::string::npos) << transcript;
}

TEST_F(DialogTest, ClosingADialogIsItsCancel) {
  LogonAnswer answer;
  INT_PTR result = 0;
  std::thread ui([&] {
    result = DialogBoxIndirectParamW(nullptr, &kLogon, nullptr, logonProc,
                                     reinterpret_cast<LPARAM>(&answer));
  });
  HWND dialog = waitForDialog(u"Log on");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(screen::act(dialog, screen::Action::Close, 0), ERROR_SUCCESS);
  ui.join();
  EXPECT_EQ(result, IDCANCEL);
  // The user name is copied only in logonProc's branch for OK and Cancel. Finding "guest" here
  // shows that Close reached the procedure as a Cancel command and did not just remove the window.
  EXPECT_EQ(answer.user, u"guest");
}

TEST_F(DialogTest, MessageBoxesShowTheirButtonsAndAnswerWithThePressedOne) {
  // Each row opens one box. The mark is a piece of text its view must contain, and a press of 0
  // can mean "close" because none of the buttons has the id 0.
  struct Case {
    const char* name;
    UINT type;
    int press;  // 0: close the box
    int expected;
    const char* mark;
  };
  // A box with just an OK button has no Cancel to report, so closing it gives IDOK, while closing
  // an OK-Cancel box gives IDCANCEL. In the last row MB_DEFBUTTON2 makes Retry, the second of
  // three buttons, the default.
  constexpr Case kCases[] = {
      {"ok closed", MB_OK | MB_ICONEXCLAMATION, 0, IDOK, "icon exclamation"},
      {"ok-cancel closed", MB_OKCANCEL, 0, IDCANCEL, "button 2 \"Cancel\""},
      {"yes-no no", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST, IDNO, IDNO,
       "icon question topmost foreground"},
      {"abort-retry-ignore retry", MB_ABORTRETRYIGNORE | MB_ICONHAND | MB_DEFBUTTON2, IDRETRY,
       IDRETRY, "button 4 \"Retry\" default"},
  };
  // The boxes share one caption, and waitForDialog looks for the caption. Each round therefore
  // joins its thread before the next box opens, or the wait could find the old one.
  for (const Case& c : kCases) {
    int result = 0;
    std::thread ui([&] { result = MessageBoxW(nullptr, u"Really go on?", u"Question", c.type); });
    HWND box = waitForDialog(u"Question");
    ASSERT_NE(box, nullptr) << c.name;
    std::string view = viewOf(box);
    EXPECT_NE(view.find("message box "), std::string::npos) << c.name << "\n" << view;
    EXPECT_NE(view.find(c.mark), std::string::npos) << c.name << "\n" << view;
    EXPECT_NE(view.find("static 65535 \"Really go on?\""), std::string::npos) << c.name << "\n"
                                                                              << view;
    if (c.press == 0) {
      EXPECT_EQ(screen::act(box, screen::Action::Close, 0), ERROR_SUCCESS) << c.name;
    } else {
      EXPECT_EQ(screen::act(box, screen::Action::Press, c.press), ERROR_SUCCESS) << c.name;
    }
    ui.join();
    EXPECT_EQ(result, c.expected) << c.name;
  }
  std::string transcript = readTranscript();
  // The 7 is IDNO, left in the transcript by the yes-no row.
  EXPECT_NE(transcript.find("closed \"Question\" with 7"), std::string::npos) << transcript;
}

// A box nobody waits for fails the test at once with its caption and text, and
// is closed so the code that showed it goes on.
TEST(UnexpectedBoxTest, FailsTheTestWithItsCaptionAndTextAndIsClosed) {
  // This test does not use DialogTest, whose own watch would span the whole test. The watch here
  // lives inside the lambda, so the failure it reports falls within the statement that expects it.
  ce::testing::TempDevice device;
  int result = -1;
  auto showUnanswered = [&result] {
    ce::testing::FailUnexpectedBoxes watch;
    result = MessageBoxW(nullptr, u"The backup server is unreachable.", u"Failover", MB_OKCANCEL);
  };
  // The plain form of this macro sees failures of the calling thread alone. This one also accepts
  // a failure reported from another thread while MessageBoxW blocks the caller. It wants exactly
  // one failure containing the text.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      showUnanswered(), "unexpected message box \"Failover\": The backup server is unreachable.");
  // The result starts at -1, so IDCANCEL proves that MessageBoxW returned and that closing the box
  // counted as its Cancel.
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_NE(readTranscript().find("closed \"Failover\" with 2"), std::string::npos)
      << readTranscript();
}

// --- Property sheets --------------------------------------------------------------

std::mutex gLogLock;
// The page procedures write here from the sheet's thread and the test reads from its own, so
// access goes through gLogLock. A line is an event and a page number, except "change", which
// carries the message box's answer.
std::vector<std::string> gLog;

void logLine(const std::string& line) {
  std::lock_guard guard(gLogLock);
  gLog.push_back(line);
}

constexpr WORD kChangeButton = 181;
constexpr DialogItemTemplate kPageItems[] = {
    {u"BUTTON", u"Enabled", 100, WS_TABSTOP | BS_AUTOCHECKBOX, 4, 4, 80, 12},
    {u"BUTTON", u"Cha&nge...", kChangeButton, WS_TABSTOP | BS_PUSHBUTTON, 4, 24, 80, 12},
};
// All three pages share this template. They differ in the title, which PSP_USETITLE puts in place
// of "Page", and in the lParam that runSheet gives them.
constexpr DialogTemplate kPageTemplate{0, u"Page", 20, 40, 200, 200, kPageItems, 2, 0};

BOOL pageProc(HWND page, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      // A property page gets its whole PROPSHEETPAGEW as the lParam of WM_INITDIALOG, so the page
      // number has to be taken from inside it. It is kept in DWL_USER because later notifications
      // do not bring it along.
      auto* sheetPage = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
      SetWindowLongW(page, DWL_USER, sheetPage->lParam);
      logLine("create " + std::to_string(sheetPage->lParam));
      return TRUE;
    }
    case WM_COMMAND:
      // MessageBoxW runs its own message loop here, so the log line appears only after the box has
      // been answered.
      if (LOWORD(wParam) == kChangeButton) {
        // A modal dialog over the page.
        int answer = MessageBoxW(page, u"Change the server?", u"Change", MB_OKCANCEL);
        logLine("change " + std::to_string(answer));
      }
      return TRUE;
    case WM_NOTIFY: {
      // A code without a name of its own is logged as "other", so an unexpected notification
      // breaks the exact comparison in the OK test instead of passing unseen.
      auto* header = reinterpret_cast<const NMHDR*>(lParam);
      LONG_PTR id = GetWindowLongW(page, DWL_USER);
      const char* name = header->code == PSN_SETACTIVE    ? "setactive"
                         : header->code == PSN_KILLACTIVE ? "killactive"
                         : header->code == PSN_APPLY      ? "apply"
                         : header->code == PSN_RESET      ? "reset"
                                                          : "other";
      logLine(std::string(name) + " " + std::to_string(id));
      // The TRUE returned below says only that the message was handled. The answer to the
      // notification itself travels in DWL_MSGRESULT, and PSNRET_NOERROR lets the page change or
      // the apply go ahead.
      SetWindowLongW(page, DWL_MSGRESULT, PSNRET_NOERROR);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Blocks until the sheet closes, so the page array can live on this stack. The tests expect 1
// after OK and 0 after Cancel.
INT_PTR runSheet() {
  PROPSHEETPAGEW pages[3]{};
  const char16_t* titles[3] = {u"Server", u"Display", u"Refresh"};
  for (int i = 0; i < 3; ++i) {
    pages[i].dwSize = sizeof(PROPSHEETPAGEW);
    // PSP_DLGINDIRECT makes pResource a template in memory instead of a resource name, and without
    // PSP_USETITLE the pszTitle set below would be ignored.
    pages[i].dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
    pages[i].pResource = &kPageTemplate;
    pages[i].pszTitle = titles[i];
    pages[i].pfnDlgProc = pageProc;
    pages[i].lParam = i;
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  // This flag makes ppsp an array of page records. Without it the same field would be read as an
  // array of page handles.
  header.dwFlags = PSH_PROPSHEETPAGE;
  header.pszCaption = u"Settings";
  header.nPages = 3;
  header.ppsp = pages;
  return PropertySheetW(&header);
}

// gLog is global and outlives a test, so each test starts by clearing it. log() hands back a copy
// made under the lock, which can be examined without holding it.
class PropertySheetTest : public DialogTest {
 protected:
  void SetUp() override {
    std::lock_guard guard(gLogLock);
    gLog.clear();
  }
  std::vector<std::string> log() {
    std::lock_guard guard(gLogLock);
    return gLog;
  }
};

TEST_F(PropertySheetTest, OkAppliesOnlyThePagesThatWereVisited) {
  INT_PTR result = 0;
  std::thread ui([&] { result = runSheet(); });
  HWND sheet = waitForDialog(u"Settings");
  ASSERT_NE(sheet, nullptr);
  std::string view = viewOf(sheet);
  EXPECT_NE(view.find("property sheet "), std::string::npos) << view;
  // The star marks the active page, here page 0, the first in the array.
  EXPECT_NE(view.find("[*0 \"Server\", 1 \"Display\", 2 \"Refresh\"]"), std::string::npos) << view;
  // A modal dialog over the first page, answered first.
  EXPECT_EQ(screen::act(sheet, screen::Action::Press, kChangeButton), ERROR_SUCCESS);
  HWND box = waitForDialog(u"Change");
  ASSERT_NE(box, nullptr);
  EXPECT_NE(viewOf(box).find(" owned"), std::string::npos) << viewOf(box);
  EXPECT_EQ(screen::act(box, screen::Action::Press, IDOK), ERROR_SUCCESS);
  // Then the third page, and OK.
  EXPECT_EQ(screen::act(sheet, screen::Action::Pick, 0x3020, u"Refresh"), ERROR_SUCCESS);
  view = viewOf(sheet);
  EXPECT_NE(view.find("*2 \"Refresh\""), std::string::npos) << view;
  EXPECT_EQ(screen::act(sheet, screen::Action::Press, IDOK), ERROR_SUCCESS);
  ui.join();
  EXPECT_EQ(result, 1);
  // Page 1 is never picked, so it is never created and gets no "apply". The "change 1" is the
  // box's IDOK, not a page number. On OK the active page 2 is first asked to let go, and then the
  // visited pages apply in order.
  std::vector<std::string> expected = {"create 0",     "setactive 0", "change 1",
                                       "killactive 0", "create 2",    "setactive 2",
                                       "killactive 2", "apply 0",     "apply 2"};
  EXPECT_EQ(log(), expected);
}

TEST_F(PropertySheetTest, CancelAppliesNothing) {
  // Starts at a value other than 0, so that the 0 checked below must have come from
  // PropertySheetW.
  INT_PTR result = -5;
  std::thread ui([&] { result = runSheet(); });
  HWND sheet = waitForDialog(u"Settings");
  ASSERT_NE(sheet, nullptr);
  // Pick takes a page's number as well as its title. Twenty nines exceed 64 bits, so the number
  // must be refused and not wrapped round to some page.
  EXPECT_EQ(screen::act(sheet, screen::Action::Pick, 0x3020, u"99999999999999999999"),
            ERROR_INVALID_PARAMETER);
  // The three pages are numbered 0 to 2, which makes 3 the first number out of range.
  EXPECT_EQ(screen::act(sheet, screen::Action::Pick, 0x3020, u"3"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(screen::act(sheet, screen::Action::Pick, 0x3020, u"1"), ERROR_SUCCESS);
  EXPECT_EQ(screen::act(sheet, screen::Action::Press, IDCANCEL), ERROR_SUCCESS);
  ui.join();
  EXPECT_EQ(result, 0);
  std::vector<std::string> lines = log();
  // With a start position of 0, rfind matches only at the beginning of the line, so this is a
  // prefix test.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("apply", 0), std::string::npos) << line;
  // Page 1 exists because it was picked above, so Cancel has to tell it to reset.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "reset 1"), lines.end());
}

// No thread is needed: the sheet is refused before anything is shown, so the calls return at once.
// The header here has no pages, and the second call has no header at all.
TEST_F(PropertySheetTest, ASheetWithoutPagesIsRefused) {
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_PROPSHEETPAGE;
  EXPECT_EQ(PropertySheetW(&header), -1);
  EXPECT_EQ(PropertySheetW(nullptr), -1);
}

// Holds one thread at the start of its next peek until the test lets it go.
struct PeekGate {
  std::mutex lock;
  std::condition_variable changed;
  DWORD thread = 0;  // the thread to hold; 0: nobody
  bool held = false;
  bool released = false;
};
PeekGate gGate;

// Installed as the hook before each peek, this can run on any thread that peeks, and all but the
// chosen one leave at once. Clearing the thread id makes the hold happen once per arming. The wait
// gives up the lock, so the test can set released, and its predicate covers a release that comes
// before the wait.
void holdAtPeek() {
  std::unique_lock guard(gGate.lock);
  if (gGate.thread == 0 || gGate.thread != GetCurrentThreadId()) return;
  gGate.thread = 0;
  gGate.held = true;
  gGate.changed.notify_all();
  gGate.changed.wait(guard, [] { return gGate.released; });
}

// A message that ends a modal loop and arrives just before the loop's peek is
// handled inside the peek; the loop must see the end before it waits.
TEST_F(DialogTest, AnEndingMessageHandledInsideThePeekEndsTheModalLoop) {
  struct Case {
    const char* name;
    const char16_t* title;
    INT_PTR (*run)();
  };
  // Static, so that the lambdas below can use it without capturing. Only a lambda without captures
  // converts to the plain function pointer in run.
  static LogonAnswer answer;
  constexpr Case kCases[] = {
      {"dialog", u"Log on",
       [] {
         return DialogBoxIndirectParamW(nullptr, &kLogon, nullptr, logonProc,
                                        reinterpret_cast<LPARAM>(&answer));
       }},
      {"message box", u"Question",
       [] {
         return static_cast<INT_PTR>(MessageBoxW(nullptr, u"Go on?", u"Question", MB_OKCANCEL));
       }},
      {"property sheet", u"Settings", runSheet},
  };
  // The hook stays in place through all rounds but does nothing until a round puts a thread id
  // into gGate.
  hooks::setBeforePeek(holdAtPeek);
  for (const Case& c : kCases) {
    // A join cannot time out, but a future can be waited on for a limited time, which lets the
    // test report a stuck loop instead of hanging with it.
    std::promise<INT_PTR> result;
    std::future<INT_PTR> returned = result.get_future();
    std::thread ui([&] { result.set_value(c.run()); });
    HWND window = waitForDialog(c.title);
    ASSERT_NE(window, nullptr) << c.name;
    {
      // Clearing released matters from the second round on: left true by the round before, it
      // would let the thread straight through. All three fields change under one lock, so the hook
      // never sees the new thread id with old flags.
      std::lock_guard guard(gGate.lock);
      gGate.held = false;
      gGate.released = false;
      gGate.thread = GetWindowThreadProcessId(window, nullptr);
    }
    // Wakes the loop with a sent message that ends nothing, so it comes round
    // to its peek with nothing posted.
    ASSERT_TRUE(SendNotifyMessageW(window, WM_NULL, 0, 0)) << c.name;
    {
      // Once held is true, the thread stands just before its peek, and whatever is sent now
      // arrives ahead of that peek. The time limit turns a loop that never gets there into a
      // failure.
      std::unique_lock guard(gGate.lock);
      ASSERT_TRUE(gGate.changed.wait_for(guard, std::chrono::seconds(10), [] {
        return gGate.held;
      })) << c.name;
    }
    // SendNotifyMessageW does not wait for a window of another thread, which matters because that
    // thread is being held. IDOK with a high word of 0 reads as a press of OK.
    ASSERT_TRUE(SendNotifyMessageW(window, WM_COMMAND, IDOK, 0)) << c.name;
    {
      std::lock_guard guard(gGate.lock);
      gGate.released = true;
    }
    gGate.changed.notify_all();
    bool ended = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": the modal loop waits with its dialog ended";
    // A stuck loop goes on with the next message it is sent.
    if (!ended) PostMessageW(window, WM_NULL, 0, 0);
    // If the loop was stuck, the message posted above has to come first, or this join could wait
    // for ever.
    ui.join();
    // One value serves all three cases, since IDOK is 1 and a property sheet closed with OK
    // returns 1 as well.
    EXPECT_EQ(returned.get(), IDOK) << c.name;
  }
  hooks::setBeforePeek(nullptr);
}

}  // namespace
}  // namespace ce
