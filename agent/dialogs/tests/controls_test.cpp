// Message boxes by string id and the control helpers, on a real dialog of a
// test device.
#include "agent/dialogs/dialogs.h"

#include <ce/kernel.h>
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/testing/screen.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace ce;

constexpr StringEntry kStrings[] = {
    {139, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {140, LANG_NEUTRAL, u"Unable to update configuration information."},
    {150, LANG_NEUTRAL, u"Display in Start Menu"},
};
constexpr ResourceTable kTable{nullptr, 0, kStrings, std::size(kStrings)};

// Control 150 is the list, 152 the edit and 164 the check box. String 150 in kStrings is
// unrelated, as control ids and string ids are separate.
constexpr DialogItemTemplate kItems[] = {
    {u"COMBOBOX", nullptr, 150, CBS_DROPDOWNLIST, 0, 0, 80, 60},
    {u"EDIT", u"", 152, 0, 0, 40, 80, 12},
    {u"BUTTON", u"Box", 164, BS_AUTOCHECKBOX, 0, 108, 40, 12},
};
constexpr DialogTemplate kTemplate{WS_CAPTION, u"Helpers", 0, 0, 100, 140, kItems, 3, 0};

// Returns nonzero for WM_INITDIALOG alone and leaves other messages to the default dialog
// handling, so the tests see the helpers' effects and no handler's.
BOOL quietProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

class DialogHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModuleResources(GetModuleHandleW(nullptr), &kTable);
    // A modeless dialog returns at once, so the test body can work on its controls from the same
    // thread.
    dialog_ = CreateDialogIndirectParamW(nullptr, &kTemplate, nullptr, quietProc, 0);
    ASSERT_NE(dialog_, nullptr);
  }
  void TearDown() override { DestroyWindow(dialog_); }
  bool enabled(int id) { return IsWindowEnabled(GetDlgItem(dialog_, id)) != 0; }
  std::u16string text(int id) {
    char16_t buffer[2048] = {};
    GetDlgItemTextW(dialog_, id, buffer, 2048);
    return buffer;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the device outlasts the
  // dialog.
  ce::testing::TempDevice device_;
  HWND dialog_ = nullptr;
};

TEST_F(DialogHelpersTest, MessageBoxShowsCaptionAndTextFromTheStringTable) {
  int answer = 0;
  // The message box blocks its caller until it is answered, so it runs on a second thread while
  // this one finds it and presses No.
  std::thread shower(
      [&] { answer = MessageBoxIds(GetModuleHandleW(nullptr), nullptr, 139, 140, MB_YESNO); });
  HWND box = ce::testing::waitForDialog(u"Korvel Talvane Error");
  ASSERT_NE(box, nullptr);
  std::string view = ce::testing::viewOf(box);
  EXPECT_NE(view.find("Unable to update configuration information."), std::string::npos) << view;
  EXPECT_EQ(screen::act(box, screen::Action::Press, IDNO), ERROR_SUCCESS);
  // The join has to come before answer is read: it makes sure the other thread has written it.
  shower.join();
  EXPECT_EQ(answer, IDNO);
}

TEST_F(DialogHelpersTest, CheckAndEnableFollowValueAndPermission) {
  struct Case {
    uint32_t value;
    int allowed;
    bool checked, dependentEnabled;
  };
  // The row with value 2 shows that 1 alone counts as checked. The row {1, 0} shows that a missing
  // permission disables the edit without clearing the box.
  constexpr Case kCases[] = {
      {1, 1, true, true}, {1, 0, true, false}, {0, 1, false, false}, {2, 1, false, false}};
  for (const Case& c : kCases) {
    SetCheckAndEnable(dialog_, c.value, 164, 152, c.allowed);
    EXPECT_EQ(IsChecked(dialog_, 164), c.checked ? 1 : 0) << c.value << "/" << c.allowed;
    EXPECT_EQ(enabled(152), c.dependentEnabled) << c.value << "/" << c.allowed;
    // The result is the state of the box, not of the edit: for {1, 0} it is 1 although the edit
    // stays disabled.
    EXPECT_EQ(EnableIfChecked(dialog_, 164, 152, c.allowed), c.checked ? 1 : 0);
    EXPECT_EQ(enabled(152), c.dependentEnabled) << c.value << "/" << c.allowed;
  }
}

TEST_F(DialogHelpersTest, ItemTextIsReadIntoAFreshBlockOfItsSize) {
  SetItemTextEnabled(dialog_, nullptr, 152, 0);
  EXPECT_FALSE(enabled(152));
  char* slot = nullptr;
  // An empty edit gives length 0 but still a block holding an empty string, so a null slot is not
  // the sign of empty text.
  EXPECT_EQ(GetItemTextAlloc(dialog_, &slot, 152), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "");
  std::string longText(5000, 'x');
  SetItemTextEnabled(dialog_, longText.c_str(), 152, 1);
  EXPECT_TRUE(enabled(152));
  // The length excludes the terminator, and 5000 characters arrive whole, so the read is not bound
  // to the size limit seen for list entries.
  EXPECT_EQ(GetItemTextAlloc(dialog_, &slot, 152), 5000);
  EXPECT_EQ(std::strlen(slot), 5000u);
  kvl::RuntimeFree(slot);
}

TEST_F(DialogHelpersTest, DigitsOnlyStripsEverythingElse) {
  struct Case {
    const char16_t* typed;
    const char16_t* kept;
    int removed;
  };
  // The sign goes too, so "-1" becomes "1". U+0663 is a digit in Unicode but not one of 0 to 9,
  // and it is removed.
  constexpr Case kCases[] = {
      {u"24", u"24", 0}, {u"2a4", u"24", 1}, {u"-1", u"1", 1}, {u"", u"", 0}, {u"\u0663", u"", 1}};
  for (const Case& c : kCases) {
    std::u16string text = c.typed;
    EXPECT_EQ(StripNonDigits(text.data()), c.removed);
    // The text is shortened in place while the string object keeps its old size. Going through
    // c_str() stops at the new terminator, so "2a4" compares as "24".
    EXPECT_EQ(std::u16string(text.c_str()), c.kept);
    SetDlgItemTextW(dialog_, 152, c.typed);
    KeepDigitsOnly(dialog_, 152);
    EXPECT_EQ(this->text(152), c.kept);
  }
}

TEST_F(DialogHelpersTest, ComboEntriesComeFromTextsAndStringIdsAndLongOnesAreCut) {
  AddComboText(dialog_, 150, "640 x 480");
  AddComboStringId(GetModuleHandleW(nullptr), dialog_, 150, 150);
  AddComboText(dialog_, 150, std::string(3000, 'y').c_str());
  AddComboText(dialog_, 150, nullptr);
  // The null text counts as well: it adds an entry, which makes four.
  EXPECT_EQ(SendDlgItemMessageW(dialog_, 150, CB_GETCOUNT, 0, 0), 4);
  char16_t entry[4096] = {};
  SendDlgItemMessageW(dialog_, 150, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(entry));
  EXPECT_EQ(std::u16string(entry), u"Display in Start Menu");
  EXPECT_EQ(SendDlgItemMessageW(dialog_, 150, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(entry)),
            1040);
  SetComboSel(dialog_, 150, 1);
  EXPECT_EQ(GetComboSel(dialog_, 150), 1);
  // Index 9 lies outside the entries 0 to 3. It clears the earlier selection of 1 instead of
  // keeping it, hence -1.
  SetComboSel(dialog_, 150, 9);
  EXPECT_EQ(GetComboSel(dialog_, 150), -1);
}

}  // namespace
