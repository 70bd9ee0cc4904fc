// The built-in controls as a dialog's code drives them: combo and list
// boxes, edits, buttons, radio groups and the dialog item helpers.
#include <ce/kernel.h>
#include <ce/testing/device.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ce {
namespace {

// Creates one dialog with eight controls for each test, drives them by messages and dialog
// helpers, and checks both their state and the notifications they send. The dialog procedure
// records each WM_COMMAND as "id:code" through a global pointer to the fixture's list. The pointer
// is set only after the dialog exists and cleared before it is destroyed, so a test sees just the
// notifications from its own steps.
constexpr DialogItemTemplate kItems[] = {
    {u"COMBOBOX", nullptr, 150, CBS_DROPDOWNLIST | WS_TABSTOP, 0, 0, 80, 60},
    {u"LISTBOX", nullptr, 151, WS_TABSTOP, 0, 20, 80, 60},
    {u"EDIT", u"12", 152, WS_TABSTOP, 0, 40, 80, 12},
    {u"BUTTON", u"A", 160, BS_AUTORADIOBUTTON | WS_GROUP, 0, 60, 40, 12},
    {u"BUTTON", u"B", 161, BS_AUTORADIOBUTTON, 0, 72, 40, 12},
    {u"BUTTON", u"C", 162, BS_AUTORADIOBUTTON, 0, 84, 40, 12},
    {u"BUTTON", u"Other group", 163, BS_AUTORADIOBUTTON | WS_GROUP, 0, 96, 40, 12},
    {u"BUTTON", u"Box", 164, BS_AUTOCHECKBOX, 0, 108, 40, 12},
};
// The 8 is the number of rows in kItems and must change with them.
constexpr DialogTemplate kTemplate{WS_CAPTION, u"Controls", 0, 0, 100, 140, kItems, 8, 0};

// The dialog procedure is a plain function without access to the fixture, so it finds the list
// here; null means that nothing is recorded.
std::vector<std::string>* gCommands = nullptr;

BOOL recordingProc(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_COMMAND && gCommands)
    gCommands->push_back(std::to_string(LOWORD(wParam)) + ":" + std::to_string(HIWORD(wParam)));
  // True only for WM_INITDIALOG; a recorded command is still reported as not handled.
  return msg == WM_INITDIALOG;
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_ = CreateDialogIndirectParamW(nullptr, &kTemplate, nullptr, recordingProc, 0);
    ASSERT_NE(dialog_, nullptr);
    gCommands = &commands_;
  }
  void TearDown() override {
    gCommands = nullptr;
    DestroyWindow(dialog_);
  }
  LRESULT send(int id, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendDlgItemMessageW(dialog_, id, msg, wParam, lParam);
  }
  // As a member it exists before SetUp creates the dialog and outlives the DestroyWindow in
  // TearDown.
  testing::TempDevice device_;
  HWND dialog_ = nullptr;
  std::vector<std::string> commands_;
};

TEST_F(ControlsTest, ComboAndListBoxesKeepEntriesSelectionAndData) {
  // Combo and list boxes use different message numbers for the same operations, so one row of
  // numbers per box lets both run through the same steps.
  struct Box {
    int id;
    UINT add, insert, remove, setSel, getSel, getText, count, setData, getData;
  };
  constexpr Box kBoxes[] = {
      {150, CB_ADDSTRING, CB_INSERTSTRING, CB_DELETESTRING, CB_SETCURSEL, CB_GETCURSEL,
       CB_GETLBTEXT, CB_GETCOUNT, CB_SETITEMDATA, CB_GETITEMDATA},
      {151, LB_ADDSTRING, LB_INSERTSTRING, LB_DELETESTRING, LB_SETCURSEL, LB_GETCURSEL, LB_GETTEXT,
       LB_GETCOUNT, LB_SETITEMDATA, LB_GETITEMDATA},
  };
  for (const Box& b : kBoxes) {
    EXPECT_EQ(send(b.id, b.add, 0, reinterpret_cast<LPARAM>(u"Default")), 0) << b.id;
    EXPECT_EQ(send(b.id, b.add, 0, reinterpret_cast<LPARAM>(u"256")), 1) << b.id;
    // Inserting at 0 moves the others up: First, Default, 256.
    EXPECT_EQ(send(b.id, b.insert, 0, reinterpret_cast<LPARAM>(u"First")), 0) << b.id;
    EXPECT_EQ(send(b.id, b.count), 3) << b.id;
    EXPECT_EQ(send(b.id, b.getSel), -1) << b.id;
    EXPECT_EQ(send(b.id, b.setSel, 2), 2) << b.id;
    // An index past the end fails and also clears the selection, which is why index 2 is selected
    // again below.
    EXPECT_EQ(send(b.id, b.setSel, 7), -1) << b.id;
    EXPECT_EQ(send(b.id, b.getSel), -1) << b.id;
    EXPECT_EQ(send(b.id, b.setSel, 2), 2) << b.id;
    char16_t text[16];
    // The returned length, 3 for "256", leaves out the terminator.
    EXPECT_EQ(send(b.id, b.getText, 2, reinterpret_cast<LPARAM>(text)), 3) << b.id;
    EXPECT_EQ(std::u16string(text), u"256") << b.id;
    EXPECT_EQ(send(b.id, b.setData, 1, 4242), TRUE) << b.id;
    EXPECT_EQ(send(b.id, b.getData, 1), 4242) << b.id;
    // Removing an entry before the selection keeps the selected entry.
    EXPECT_EQ(send(b.id, b.remove, 0), 2) << b.id;
    EXPECT_EQ(send(b.id, b.getSel), 1) << b.id;
    EXPECT_EQ(send(b.id, b.remove, 9), -1) << b.id;
  }
  // A start of -1 searches from the first entry. With First removed, Default stands at 0, and it
  // is found in spite of the different case.
  EXPECT_EQ(
      send(150, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"DEFAULT")),
      0);
  EXPECT_EQ(
      send(150, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"none")),
      CB_ERR);
  char16_t shown[16];
  // A combo box's window text is its selected entry.
  EXPECT_EQ(GetDlgItemTextW(dialog_, 150, shown, 16), 3);
  EXPECT_EQ(std::u16string(shown), u"256");
  // Selecting from code sends no notification.
  EXPECT_TRUE(commands_.empty());
}

TEST_F(ControlsTest, EditsAndTheirNumbers) {
  struct Case {
    const char16_t* text;
    BOOL isSigned;
    UINT value;
    BOOL translated;
  };
  // Surrounding spaces are accepted, but trailing letters, an empty text and a minus sign in an
  // unsigned read are not. The large numbers sit at the limits: 4294967295 is the highest unsigned
  // value and one more fails, while 2147483648 is one above the signed maximum.
  constexpr Case kCases[] = {
      {u"12", FALSE, 12, TRUE},
      {u" 7 ", FALSE, 7, TRUE},
      {u"-5", TRUE, static_cast<UINT>(-5), TRUE},
      {u"-5", FALSE, 0, FALSE},
      {u"4294967295", FALSE, 4294967295u, TRUE},
      {u"4294967296", FALSE, 0, FALSE},
      {u"2147483648", TRUE, 0, FALSE},
      {u"12a", FALSE, 0, FALSE},
      {u"", FALSE, 0, FALSE},
  };
  for (const Case& c : kCases) {
    SetDlgItemTextW(dialog_, 152, c.text);
    // 2 is neither TRUE nor FALSE, so a call that leaves the flag unwritten fails the check below.
    BOOL translated = 2;
    std::string name = "\"" + wideToUtf8(c.text) + (c.isSigned ? "\" signed" : "\" unsigned");
    EXPECT_EQ(GetDlgItemInt(dialog_, 152, &translated, c.isSigned), c.value) << name;
    EXPECT_EQ(translated, c.translated) << name;
  }
  SetDlgItemInt(dialog_, 152, static_cast<UINT>(-42), TRUE);
  BOOL translated = FALSE;
  EXPECT_EQ(static_cast<int>(GetDlgItemInt(dialog_, 152, &translated, TRUE)), -42);
  // Each change of text is announced once; setting the same text is not a change.
  commands_.clear();
  SetDlgItemTextW(dialog_, 152, u"x");
  SetDlgItemTextW(dialog_, 152, u"x");
  // 768 is EN_CHANGE, sent for the first call only.
  EXPECT_EQ(commands_, std::vector<std::string>{"152:768"});
  // 0 to -1 selects the whole text, which is the single character "x", so the range read back is 0
  // to 1.
  send(152, EM_SETSEL, 0, -1);
  DWORD start = 9, end = 9;
  send(152, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 1u);
  send(152, EM_LIMITTEXT, 4);
  EXPECT_EQ(send(152, EM_GETLIMITTEXT), 4);
}

TEST_F(ControlsTest, RadioButtonsTakeTurnsWithinTheirGroup) {
  // Checks 161 within the range 160 to 162. It adds no command, as the final list shows.
  EXPECT_TRUE(CheckRadioButton(dialog_, 160, 162, 161));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 161), BST_CHECKED);
  SendMessageW(GetDlgItem(dialog_, 163), BM_CLICK, 0, 0);
  // A tap in another group leaves this group alone.
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 161), BST_CHECKED);
  // 162 belongs to the group that starts at 160, so this click clears 161 but leaves 163 checked.
  SendMessageW(GetDlgItem(dialog_, 162), BM_CLICK, 0, 0);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 161), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 162), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 163), BST_CHECKED);
  SendMessageW(GetDlgItem(dialog_, 164), BM_CLICK, 0, 0);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 164), BST_CHECKED);
  EnableWindow(GetDlgItem(dialog_, 164), FALSE);
  // A disabled box ignores the click: it stays checked and adds no second "164:0".
  SendMessageW(GetDlgItem(dialog_, 164), BM_CLICK, 0, 0);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 164), BST_CHECKED);
  // Code 0 is BN_CLICKED, recorded once for each click on an enabled button, in click order.
  EXPECT_EQ(commands_, (std::vector<std::string>{"163:0", "162:0", "164:0"}));
}

TEST_F(ControlsTest, IsDialogMessageTakesTheDialogsMessagesAndTurnsEnterAndEscapeIntoCommands) {
  HWND edit = GetDlgItem(dialog_, 152);
  // The keys, Enter and then Escape, go to the edit and not to the dialog, so this also shows that
  // messages for a child count as the dialog's.
  PostMessageW(edit, WM_KEYDOWN, 0x0D, 0);
  PostMessageW(edit, WM_KEYDOWN, 0x1B, 0);
  // A thread message has no window, so the dialog must leave it: this is the one counted in left.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 50, 0, 0);
  MSG msg;
  int taken = 0, left = 0;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    bool paint = msg.message == WM_PAINT;  // the shown controls paint first
    if (IsDialogMessageW(dialog_, &msg)) {
      // Paint messages are taken by the dialog too, but their number is not what is tested, so
      // they are not counted.
      if (paint) continue;
      ++taken;
    } else {
      ++left;
    }
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(left, 1);
  // Enter arrives as IDOK (1) and Escape as IDCANCEL (2), both with code 0, though the dialog has
  // no buttons with these ids.
  EXPECT_EQ(commands_, (std::vector<std::string>{"1:0", "2:0"}));
}

}  // namespace
}  // namespace ce
