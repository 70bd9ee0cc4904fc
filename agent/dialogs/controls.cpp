// Message boxes by string id and the control helpers of the agent's dialogs
// and property pages.
#include "agent/dialogs/dialogs.h"

#include "agent/portal/exchanges_under_way.h"
#include "common/narrow/windows.h"

#include <ce/text.h>

#include <algorithm>
#include <vector>

namespace {

// Room for a message's caption or text, and for a combo box entry.
constexpr int kMessageBytes = 1041;
constexpr int kComboCharacters = 1040;

}  // namespace

int MessageBoxIds(ce::HINSTANCE instance, ce::HWND /*owner*/, ce::UINT captionId, ce::UINT textId,
                  ce::UINT style) {
  char caption[kMessageBytes] = {};
  char text[kMessageBytes] = {};
  AnsiLoadString(instance, captionId, caption, kMessageBytes);
  AnsiLoadString(instance, textId, text, kMessageBytes);
  // A completion that shows it waits for a person: the agent's end does not.
  kvl::AwaitingUser awaiting;
  // The null owner means the calling dialog is not disabled while the box is open.
  return AnsiMessageBox(nullptr, text, caption, style | ce::MB_SETFOREGROUND | ce::MB_TOPMOST);
}

void SetCheck(ce::HWND dialog, uint32_t value, int controlId) {
  ce::SendDlgItemMessageW(dialog, controlId, ce::BM_SETCHECK,
                          value == 1 ? ce::BST_CHECKED : ce::BST_UNCHECKED, 0);
}

int IsChecked(ce::HWND dialog, int controlId) {
  return ce::SendDlgItemMessageW(dialog, controlId, ce::BM_GETCHECK, 0, 0) == ce::BST_CHECKED ? 1
                                                                                              : 0;
}

// Setting a check by message sends the dialog no click notification, so the dependent control is
// brought in line here.
void SetCheckAndEnable(ce::HWND dialog, uint32_t value, int checkBoxId, int dependentId,
                       int allowed) {
  SetCheck(dialog, value, checkBoxId);
  ce::EnableWindow(ce::GetDlgItem(dialog, dependentId), value == 1 && allowed ? 1 : 0);
}

// The result is the box's state, not the control's: a checked box with allowed 0 returns 1 while
// the control is disabled.
int EnableIfChecked(ce::HWND dialog, int checkBoxId, int dependentId, int allowed) {
  int checked = IsChecked(dialog, checkBoxId);
  ce::EnableWindow(ce::GetDlgItem(dialog, dependentId), checked && allowed ? 1 : 0);
  return checked;
}

void SetItemTextEnabled(ce::HWND dialog, const char* text, int controlId, int enable) {
  ce::EnableWindow(ce::GetDlgItem(dialog, controlId), enable ? 1 : 0);
  AnsiSetDlgItemText(dialog, controlId, text ? text : "");
}

int GetItemTextAlloc(ce::HWND dialog, char** slot, int controlId) {
  if (*slot) {
    // The slot is emptied before the allocation, so a failure leaves null there and no freed
    // block. The return value alone cannot tell an error code from a character count; takeName
    // tests the pointer.
    kvl::RuntimeFree(*slot);
    *slot = nullptr;
  }
  ce::HWND control = ce::GetDlgItem(dialog, controlId);
  // The length leaves out the terminator: 5 characters give a block of 11 bytes, an empty control
  // 1 byte.
  int length = ce::GetWindowTextLengthW(control);
  // A character of the ANSI code page takes at most two bytes.
  size_t size = static_cast<size_t>(std::max(length, 0)) * 2 + 1;
  void* block = nullptr;
  if (int error = kvl::RuntimeCalloc(size, &block); error != kvl::RT_OK) return error;
  *slot = static_cast<char*>(block);
  return AnsiGetWindowText(control, *slot, static_cast<int>(size));
}

int StripNonDigits(char16_t* text) {
  char16_t* out = text;
  for (const char16_t* in = text; *in; ++in)
    if (*in >= u'0' && *in <= u'9') *out++ = *in;
  // When nothing was dropped, out stands on the old terminator, otherwise on a leftover character.
  // "a12" becomes "122" with out on the last 2, so this is read before the new end is written.
  bool removed = *out != 0;
  *out = 0;
  return removed ? 1 : 0;
}

void KeepDigitsOnly(ce::HWND dialog, int controlId) {
  char16_t text[kComboCharacters + 1] = {};
  ce::GetDlgItemTextW(dialog, controlId, text, kComboCharacters + 1);
  // Setting an edit's text raises another change notification; stopping here once only digits
  // remain keeps a change handler that calls this from looping.
  if (!StripNonDigits(text)) return;
  ce::MessageBeep(ce::MB_ICONEXCLAMATION);
  ce::SetDlgItemTextW(dialog, controlId, text);
}

void AddComboText(ce::HWND dialog, int controlId, const char* text) {
  std::vector<char16_t> wide(1, 0);
  if (text) {
    // Null text or a failed count leaves the single zero in place, which adds an empty entry.
    int count = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, nullptr, 0);
    if (count > 0) {
      wide.assign(static_cast<size_t>(count), 0);
      ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, wide.data(), count);
    }
  }
  // The size counts the terminator: with 1040 characters the zero lands on the terminator itself,
  // with 1041 it drops the last character.
  if (wide.size() > kComboCharacters) wide[kComboCharacters] = 0;
  ce::SendDlgItemMessageW(dialog, controlId, ce::CB_ADDSTRING, 0,
                          reinterpret_cast<ce::LPARAM>(wide.data()));
}

void AddComboStringId(ce::HINSTANCE instance, ce::HWND dialog, int controlId, ce::UINT stringId) {
  char text[kComboCharacters] = {};
  AnsiLoadString(instance, stringId, text, kComboCharacters);
  AddComboText(dialog, controlId, text);
}

void SetComboSel(ce::HWND dialog, int controlId, int index) {
  ce::SendDlgItemMessageW(dialog, controlId, ce::CB_SETCURSEL, static_cast<ce::WPARAM>(index), 0);
}

// The result is -1 when no entry is selected.
int GetComboSel(ce::HWND dialog, int controlId) {
  return static_cast<int>(ce::SendDlgItemMessageW(dialog, controlId, ce::CB_GETCURSEL, 0, 0));
}
