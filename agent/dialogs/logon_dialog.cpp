// The logon dialog: user name, password (a password control, never shown in
// the clear) and domain, the "Save Password" box when saving is allowed, on
// terminal clients a banner drawn to fit its area, kept in front by a timer.
#include "agent/dialogs/dialogs.h"
#include "agent/dialogs/logon_needs.h"
#include "agent/dialogs/open_dialogs.h"

#include "agent/runtime/probes.h"
#include "common/narrow/windows.h"

#include <ce/heap.h>
#include <ce/kernel.h>
#include <ce/text.h>

#include <cstring>

namespace {

using namespace ce;

constexpr UINT_PTR kForegroundTimer = 1;
constexpr UINT kForegroundMs = 1000;
constexpr int kFieldChars = 256;  // wide characters read from or put into an edit
// Every password the dialog hands out can be encoded and sent.
static_assert(kFieldChars <= static_cast<int>(kvl::kLongestPasswordChars));
constexpr WORD kJapanese = 0x411;
constexpr DWORD kSipUp = 0;
constexpr DWORD kSipDown = 2;

// Banner bitmaps: deep displays, shallow displays, and the Japanese pair.
constexpr UINT kBannerDeep = 174;
constexpr UINT kBannerShallow = 178;
constexpr UINT kBannerDeepJapanese = 234;
constexpr UINT kBannerShallowJapanese = 235;

// The dialog's state, kept on ShowLogonDialog's stack. The texts are borrowed from the prompt,
// which must stay valid until the modal call returns.
struct LogonDialogBlock {
  const char* caption;
  uint32_t saveAllowed;
  const char* userName;
  const char* password;
  const char* domain;
  uint32_t saveChecked;
  LogonResult** result;
  // The banner (terminal clients only).
  HBITMAP bitmap;
  HDC memory;
  HGDIOBJ previous;
  bool measured;
  RECT drawn;
  LONG width;
  LONG height;
};

// Null for messages that arrive before initDialog has stored the block, so the dialog procedure
// tests it before use.
LogonDialogBlock* blockOf(HWND dialog) {
  return reinterpret_cast<LogonDialogBlock*>(GetWindowLongW(dialog, DWL_USER));
}

void putText(HWND dialog, int id, const char* text) {
  char16_t wide[kFieldChars + 1] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, kFieldChars);
  // The conversion is given 256 places of the 257, so this one ends the text even when a longer
  // text makes the call fail.
  wide[kFieldChars] = 0;
  SetDlgItemTextW(dialog, id, wide);
}

// The edit's text as a process-heap 8-bit copy, or null.
char* takeText(HWND dialog, int id) {
  char16_t wide[kFieldChars + 1] = {};
  GetDlgItemTextW(dialog, id, wide, kFieldChars + 1);
  // The count includes the terminator, so an empty field gives an empty string; null is left for a
  // failed conversion or allocation.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return nullptr;
  auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  if (text) WideCharToMultiByte(CP_ACP, 0, wide, -1, text, bytes, nullptr, nullptr);
  return text;
}

UINT bannerId() {
  HDC screen = GetDC(nullptr);
  const int bits = GetDeviceCaps(screen, BITSPIXEL);
  ReleaseDC(nullptr, screen);
  return LogonBannerId(bits, kvl::DetectKeyboardLayout().languageId);
}

void measureBanner(LogonDialogBlock* block, HWND control) {
  BITMAP info{};
  GetObjectW(block->bitmap, sizeof info, &info);
  RECT client{};
  GetClientRect(control, &client);
  block->width = info.bmWidth;
  block->height = info.bmHeight;
  block->drawn = FitLogonBanner(info.bmWidth, info.bmHeight, client.right, client.bottom);
  block->measured = true;
}

void paintBanner(LogonDialogBlock* block, HWND dialog) {
  HWND control = GetDlgItem(dialog, kLogonBanner);
  if (!block->bitmap || !control) return;
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(control, &paint);
  // Done on the first paint only. The object that the bitmap replaces in the memory context is
  // kept for releaseBanner.
  if (!block->measured) {
    measureBanner(block, control);
    block->memory = CreateCompatibleDC(dc);
    block->previous = SelectObject(block->memory, block->bitmap);
  }
  RECT client{};
  GetClientRect(control, &client);
  // White covers what the fitted bitmap leaves free beside or below it.
  FillRect(dc, &client, GetStockObject(WHITE_BRUSH));
  const RECT& d = block->drawn;
  StretchBlt(dc, d.left, d.top, d.right - d.left, d.bottom - d.top, block->memory, 0, 0,
             block->width - 1, block->height - 1, SRCCOPY);
  EndPaint(control, &paint);
}

// A bitmap cannot be deleted while it is selected into a device context, so the previous object
// goes back first. If the banner was never painted, only the bitmap is there to delete.
void releaseBanner(LogonDialogBlock* block) {
  if (block->memory) {
    SelectObject(block->memory, block->previous);
    DeleteDC(block->memory);
    block->memory = nullptr;
  }
  if (block->bitmap) {
    DeleteObject(block->bitmap);
    block->bitmap = nullptr;
  }
}

void sip(HWND dialog, DWORD state) {
  if (LogonIsPocketPc()) LogonSipPreference(dialog, state);
}

bool filled(const char* text) { return text && *text; }

BOOL initDialog(HWND dialog, LogonDialogBlock* block) {
  // Stored before anything else, because setting texts and the focus below sends notifications
  // that re-enter LogonDlgProc.
  SetWindowLongW(dialog, DWL_USER, reinterpret_cast<LONG_PTR>(block));
  if (kvl::IsWbtMode())
    block->bitmap = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(bannerId()));
  if (block->caption) AnsiSetWindowText(dialog, block->caption);
  // The focus goes to the first field still to be typed: the password when a user name is given,
  // otherwise the user name.
  int focus = kLogonUserEdit;
  if (filled(block->userName)) {
    putText(dialog, kLogonUserEdit, block->userName);
    focus = kLogonPasswordEdit;
  }
  if (filled(block->domain)) putText(dialog, kLogonDomainEdit, block->domain);
  if (filled(block->password)) putText(dialog, kLogonPasswordEdit, block->password);
  SetFocus(GetDlgItem(dialog, focus));
  ShowWindow(GetDlgItem(dialog, kLogonSaveBox), block->saveAllowed ? SW_SHOW : SW_HIDE);
  SetCheck(dialog, block->saveAllowed && block->saveChecked ? 1 : 0, kLogonSaveBox);
  SetForegroundWindow(dialog);
  SetTimer(dialog, kForegroundTimer, kForegroundMs, nullptr);
  return FALSE;  // the focus set here stays
}

void confirm(HWND dialog, LogonDialogBlock* block) {
  sip(dialog, kSipDown);
  auto* result =
      static_cast<LogonResult*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(LogonResult)));
  if (result) {
    result->kind = 2;
    result->userName = takeText(dialog, kLogonUserEdit);
    result->password = takeText(dialog, kLogonPasswordEdit);
    result->domain = takeText(dialog, kLogonDomainEdit);
    // A hidden box is never counted as checked.
    result->saveChecked = block->saveAllowed && IsChecked(dialog, kLogonSaveBox) ? 1 : 0;
  }
  // The caller's slot takes ownership, to be released with FreeLogonResult. Without a slot, which
  // ShowLogonDialog accepts when further is non-zero, the block is freed here.
  if (block->result)
    *block->result = result;
  else
    FreeLogonResult(result);
  sip(dialog, kSipDown);
  EndDialog(dialog, kLogonConfirmed);
}

// "Cancel", and the agent's end while the dialog is open: nothing is handed out.
void cancel(HWND dialog) {
  sip(dialog, kSipDown);
  EndDialog(dialog, kLogonCancelled);
}

}  // namespace

// Depths up to 8 bits count as shallow: 16 bits with the Japanese layout give 234, 8 bits with
// another layout 178.
UINT LogonBannerId(int bitsPerPixel, WORD language) {
  const bool japanese = language == kJapanese;
  if (bitsPerPixel > 8) return japanese ? kBannerDeepJapanese : kBannerDeep;
  return japanese ? kBannerShallowJapanese : kBannerShallow;
}

// Right and bottom are taken as the last coordinates inside the area, so 159 and 39 mean 160 by
// 40. A size that is not positive gives an empty rectangle and avoids dividing by zero.
RECT FitLogonBanner(LONG width, LONG height, LONG right, LONG bottom) {
  const LONG r = right + 1;
  const LONG b = bottom + 1;
  LONG w = 0, h = 0;
  if (width > 0 && height > 0 && r > 0 && b > 0) {
    // The smaller scale, in thousandths, decides which side is filled. A 160 by 44 bitmap in 160
    // by 40 compares 909 with 1000: the height becomes 40, the width 145, and the rectangle runs
    // from 7 to 152.
    if (b * 1000 / height <= r * 1000 / width) {
      h = b;
      w = width * b / height;
    } else {
      w = r;
      h = height * r / width;
    }
  }
  return {(r - w) / 2, 0, (r - w) / 2 + w, h};
}

BOOL LogonDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // Still null during WM_INITDIALOG, which is why that case takes the block from lParam.
  LogonDialogBlock* block = blockOf(dialog);
  switch (message) {
    case WM_INITDIALOG:
      // Registered with cancel as its way to end, so CancelOpenDialogs can close it; WM_DESTROY
      // takes the entry out again.
      kvl::dialogs::EnterOpenDialog(dialog, cancel);
      return initDialog(dialog, reinterpret_cast<LogonDialogBlock*>(lParam));
    case WM_TIMER:
      SetForegroundWindow(dialog);
      return TRUE;
    case WM_PAINT:
      if (block) paintBanner(block, dialog);
      // paintBanner validates only the banner control. FALSE leaves the dialog's own update region
      // to the default processing, without which WM_PAINT would keep coming.
      return FALSE;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (HIWORD(wParam) == EN_SETFOCUS &&
          (id == kLogonUserEdit || id == kLogonDomainEdit || id == kLogonPasswordEdit))
        sip(dialog, kSipUp);
      if (id == IDOK && block) {
        confirm(dialog, block);
        return TRUE;
      }
      if (id == IDCANCEL) {
        cancel(dialog);
        return TRUE;
      }
      return FALSE;
    }
    // The block is still valid here, since DialogBoxParamW has not yet returned to
    // ShowLogonDialog.
    case WM_DESTROY:
      kvl::dialogs::LeaveOpenDialog(dialog);
      if (block) releaseBanner(block);
      KillTimer(dialog, kForegroundTimer);
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR ShowLogonDialog(const LogonPrompt* prompt, LogonResult** result, const char* ndsTree,
                        uintptr_t further) {
  if (prompt == nullptr || (result == nullptr && further == 0)) return kLogonBadArgument;
  // The tree name is only tested for presence; the dialog does not receive it.
  if ((prompt->flags & kLogonNeedsTree) && !filled(ndsTree)) return kLogonBadArgument;
  LogonDialogBlock block{};
  block.caption = prompt->windowCaption;
  block.saveAllowed = prompt->saveAllowed;
  block.userName = prompt->userName;
  block.password = prompt->password;
  block.domain = prompt->domain;
  block.saveChecked = prompt->saveChecked;
  block.result = result;
  // Cleared first, so the caller finds null after a cancel or a dialog that could not be shown.
  if (result) *result = nullptr;
  // The same test in initDialog loads the bitmap, so the banner and the template holding its
  // control go together.
  const UINT id = kvl::IsWbtMode() ? kTerminalLogonTemplate : kLogonTemplate;
  SetLastError(0);
  const INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), nullptr,
                                         LogonDlgProc, reinterpret_cast<LPARAM>(&block));
  // The dialog itself ends only with the two kLogon values, so 0 and -1 mean it failed to run.
  // Clearing the last error beforehand keeps an old one from being reported, and a missing one
  // becomes ERROR_INVALID_HANDLE, so 0 is never returned.
  if (answer == 0 || answer == -1) {
    const DWORD error = GetLastError();
    return error ? static_cast<INT_PTR>(error) : static_cast<INT_PTR>(ERROR_INVALID_HANDLE);
  }
  return answer;
}

// Accepts null and a partly filled result, as takeText may have left some texts null.
int FreeLogonResult(LogonResult* result) {
  if (result == nullptr) return 0;
  HANDLE heap = GetProcessHeap();
  for (char* text : {result->userName, result->password, result->domain})
    if (text) HeapFree(heap, 0, text);
  HeapFree(heap, 0, result);
  return 0;
}
