// Dialogs from templates defined in code, their modal loop, the dialog item
// helpers, message boxes (dialogs made from a template built on the spot)
// and property sheets (a dialog with a row of page titles, OK and Cancel,
// whose pages are child dialogs made when first shown).
#include "internal.h"

#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace ce {
namespace user::detail {

// Builds dialogs as windows with child controls and runs the modal ones in a nested message loop.
// createDialog makes the window and its items and sends WM_INITDIALOG; runModal then loops until
// EndDialog has marked the shared Window record, destroys the tree and returns the stored result.
// Message boxes and property sheets are layers over these two, each with a dialog procedure of its
// own. A sheet's state hangs on its frame's record, and its pages are child dialogs that report
// their answers through messageResult.
struct PropertySheetState {
  std::vector<PROPSHEETPAGEW> pages;
  // Runs parallel to the pages; an entry stays null until its page is first selected.
  std::vector<HWND> pageWindows;
  std::vector<std::u16string> titles;
  // Index of the page selected, or -1 before the first selection, when there is no page to ask for
  // leave.
  int current = -1;
  HWND tab = nullptr;
};

namespace {

constexpr WORD kSheetTabId = 0x3020;
// Id of the message box's text. messageBoxProc excludes it, so a command from the text cannot end
// the box.
constexpr WORD kMessageTextId = 0xFFFF;

struct PageNotify {
  // Must stay the first member: the receiver of WM_NOTIFY reads lParam as a pointer to an NMHDR.
  NMHDR hdr;
  LPARAM lParam;
};

// The first enabled control that takes the focus (an edit before anything else).
HWND firstFocusable(const Window& dialog) {
  // The first tab stop is only remembered, because an edit further on in the child order still
  // wins over it.
  HWND fallback = nullptr;
  for (HWND child : dialog.children) {
    auto w = findWindow(child);
    if (!w || !w->visible || !w->enabled) continue;
    if (w->control == ControlKind::Edit) return child;
    if (!fallback && (w->style & WS_TABSTOP)) fallback = child;
  }
  return fallback;
}

void endedLine(const Window& dialog, INT_PTR result) {
  std::string line =
      "closed \"" + wideToUtf8(dialog.text) + "\" with " + std::to_string(result) + "\n\n";
  appendTranscript(line);
}

// The message box's own procedure: any of its buttons ends it with that
// button's id; closing a box that has no Cancel ends it with its only button.
BOOL messageBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  int id = LOWORD(wParam);
  // Only an id that the box really contains ends it. Escape in a Yes/No box sends IDCANCEL, finds
  // no such button and goes on to the test below.
  if (id != kMessageTextId && GetDlgItem(hwnd, id)) {
    EndDialog(hwnd, id);
    return TRUE;
  }
  if (id == IDCANCEL) {
    auto dialog = ownWindow(hwnd);
    // A box with just OK treats a cancel as OK. Other boxes without a Cancel button swallow the
    // command and stay open until one of their buttons is pressed.
    if (dialog && (dialog->boxType & MB_TYPEMASK) == MB_OK) EndDialog(hwnd, IDOK);
    return TRUE;
  }
  return FALSE;
}

struct BoxButtons {
  UINT type;
  // Unused places hold 0, which ends the row when the buttons are laid out; the labels run
  // parallel.
  int ids[3];
  const char16_t* labels[3];
};

constexpr BoxButtons kBoxButtons[] = {
    {MB_OK, {IDOK, 0, 0}, {u"OK", nullptr, nullptr}},
    {MB_OKCANCEL, {IDOK, IDCANCEL, 0}, {u"OK", u"Cancel", nullptr}},
    {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}, {u"Abort", u"Retry", u"Ignore"}},
    {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, {u"Yes", u"No", u"Cancel"}},
    {MB_YESNO, {IDYES, IDNO, 0}, {u"Yes", u"No", nullptr}},
    {MB_RETRYCANCEL, {IDRETRY, IDCANCEL, 0}, {u"Retry", u"Cancel", nullptr}},
};

// Sends a notification to one page and returns the page's answer from messageResult. A page that
// was never made, or is gone, answers 0, which the callers take as consent.
LONG_PTR notifyPage(HWND sheet, HWND page, UINT code) {
  auto w = ownWindow(page);
  if (!w) return 0;
  // Cleared first so that an answer left from an earlier notification is not taken for this one.
  w->messageResult = 0;
  PageNotify notify{{sheet, 0, code}, 0};
  SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
  return w->messageResult;
}

BOOL sheetProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  auto sheet = ownWindow(hwnd);
  // The state is attached only after createDialog has returned, so messages that arrive during
  // creation, WM_INITDIALOG among them, are declined here.
  if (!sheet || !sheet->sheet) return FALSE;
  switch (msg) {
    case WM_INITDIALOG:
      return FALSE;
    case WM_COMMAND:
      sheetCommand(sheet, wParam);
      return TRUE;
    case PSM_SETCURSEL:
      sheetSelect(sheet, static_cast<int>(wParam));
      return TRUE;
    case PSM_PRESSBUTTON:
      // Posted, not sent, so a page that presses a button from its own handler returns from it
      // before the sheet acts. Any button other than OK counts as Cancel.
      PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(wParam == PSBTN_OK ? IDOK : IDCANCEL, BN_CLICKED),
                   0);
      return TRUE;
    case PSM_CHANGED:
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

HWND createDialog(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent,
                  DLGPROC proc, LPARAM initParam, bool child) {
  // A template without items may leave the item pointer null.
  if (!dialogTemplate || (dialogTemplate->count > 0 && !dialogTemplate->items)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Visibility is held back until the items exist and WM_INITDIALOG has run. Whether the window is
  // a child or a popup follows the argument, not the template.
  DWORD style =
      (dialogTemplate->style & ~(WS_VISIBLE | WS_CHILD | WS_POPUP)) | (child ? WS_CHILD : WS_POPUP);
  HWND hwnd = CreateWindowExW(0, u"#32770", dialogTemplate->title, style, dialogTemplate->x,
                              dialogTemplate->y, dialogTemplate->cx, dialogTemplate->cy, parent,
                              nullptr, instance, nullptr);
  if (!hwnd) return nullptr;
  auto dialog = ownWindow(hwnd);
  // Set only once the window exists, so messages sent while it is being created go to DefDlgProcW
  // and not to the caller's procedure.
  dialog->dialogProc = proc;
  dialog->templateId = dialogTemplate->resourceId;
  for (WORD i = 0; i < dialogTemplate->count; ++i) {
    const DialogItemTemplate& item = dialogTemplate->items[i];
    HWND control = CreateWindowExW(
        0, item.className, item.text, item.style | WS_CHILD | WS_VISIBLE, item.x, item.y, item.cx,
        item.cy, hwnd, reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), instance, nullptr);
    if (!control) {
      // Destroying the half-built tree may change the last error, so the one from the failed
      // control is saved and put back.
      DWORD error = GetLastError();
      destroyTree(dialog);
      SetLastError(error);
      return nullptr;
    }
  }
  HWND focus = firstFocusable(*dialog);
  // A nonzero answer to WM_INITDIALOG asks for the default focus; zero means that the procedure
  // has dealt with it. The control is looked up again because that procedure may have destroyed
  // it.
  if (callProcedure(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), initParam,
                    GetCurrentProcessId()) &&
      focus && ownWindow(focus))
    SetFocus(focus);
  if ((dialogTemplate->style & WS_VISIBLE) && ownWindow(hwnd)) ShowWindow(hwnd, SW_SHOW);
  // The procedure may have destroyed the dialog while it was being initialised; the caller then
  // gets null and not a dead handle.
  return ownWindow(hwnd) ? hwnd : nullptr;
}

// Shows the dialog, disables its owner and handles this thread's messages until the dialog is
// ended or destroyed, or WM_QUIT arrives. The shared pointer keeps the record readable after the
// window is gone, which the loop test and the result need.
INT_PTR runModal(const std::shared_ptr<Window>& dialog, HWND owner) {
  HWND hwnd = handleOf(*dialog);
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  // Only an owner that was enabled is enabled again at the end, so a nested dialog does not wake a
  // window that an outer one has disabled.
  bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  {
    std::vector<uint8_t> view = describeForScreen(hwnd);
    appendTranscript(std::string(view.begin(), view.end()));
  }
  bool quit = false;
  int quitCode = 0;
  while (!dialog->dialogEnded && !dialog->destroyed) {
    handleSentMessages();
    // A sent message may have ended the dialog; without this test one more posted message would be
    // taken from the queue.
    if (dialog->dialogEnded || dialog->destroyed) break;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        quitCode = static_cast<int>(msg.wParam);
        break;
      }
      // Messages for the dialog and its descendants are dispatched inside this call; only those
      // for other windows of the thread are dispatched here.
      if (!IsDialogMessageW(hwnd, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      continue;
    }
    // The peek handles messages sent meanwhile; one of them may have ended
    // the dialog, and nothing would wake the wait after it.
    if (dialog->dialogEnded || dialog->destroyed) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0);
  }
  // A dialog that was destroyed, or left through WM_QUIT, without EndDialog gives -1.
  INT_PTR result = dialog->dialogEnded ? dialog->dialogResult : -1;
  // The owner is enabled before the dialog is destroyed, so that it can take activation back when
  // the dialog goes.
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  endedLine(*dialog, result);
  if (!dialog->destroyed) destroyTree(dialog);
  // A WM_QUIT taken by the dialog's loop is left for the caller's loop.
  if (quit) PostQuitMessage(quitCode);
  return result;
}

LRESULT dialogWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto dialog = ownWindow(hwnd);
  if (!dialog) return 0;
  if (dialog->dialogProc) {
    BOOL handled = dialog->dialogProc(hwnd, msg, wParam, lParam);
    // The answer is passed on as it is, zero included, because createDialog decides about the
    // focus by it.
    if (msg == WM_INITDIALOG) return handled;
    // A handled notification returns the value the procedure left in messageResult; other handled
    // messages return the procedure's own BOOL.
    if (handled) return msg == WM_NOTIFY ? dialog->messageResult : handled;
  }
  return DefDlgProcW(hwnd, msg, wParam, lParam);
}

void sheetSelect(const std::shared_ptr<Window>& sheet, int page) {
  PropertySheetState& state = *sheet->sheet;
  HWND hwnd = handleOf(*sheet);
  // Nothing to switch to, but the tab row may already show another choice, so it is set back to
  // the current page.
  if (page < 0 || page >= static_cast<int>(state.pages.size()) || page == state.current) {
    SendMessageW(state.tab, LB_SETCURSEL, static_cast<WPARAM>(state.current), 0);
    return;
  }
  if (state.current >= 0) {
    HWND old = state.pageWindows[static_cast<size_t>(state.current)];
    if (notifyPage(hwnd, old, PSN_KILLACTIVE) != 0) {
      SendMessageW(state.tab, LB_SETCURSEL, static_cast<WPARAM>(state.current), 0);
      return;  // the page keeps the focus until its values are right
    }
    ShowWindow(old, SW_HIDE);
  }
  size_t index = static_cast<size_t>(page);
  // Pages are made on first selection and kept, hidden, afterwards, so their controls hold their
  // values while other pages show. WM_INITDIALOG receives the address of the page's entry in the
  // state, so that vector must not be resized while the sheet lives.
  if (!state.pageWindows[index]) {
    const PROPSHEETPAGEW& p = state.pages[index];
    const DialogTemplate* t = (p.dwFlags & PSP_DLGINDIRECT)
                                  ? p.pResource
                                  : findDialogTemplate(p.hInstance, p.pszTemplate);
    state.pageWindows[index] =
        createDialog(p.hInstance, t, hwnd, p.pfnDlgProc, reinterpret_cast<LPARAM>(&p), true);
  }
  state.current = page;
  SendMessageW(state.tab, LB_SETCURSEL, index, 0);
  if (HWND created = state.pageWindows[index]) {
    // Sent while the page is still hidden, so it can fill its controls before it appears.
    notifyPage(hwnd, created, PSN_SETACTIVE);
    ShowWindow(created, SW_SHOW);
  }
}

LRESULT sheetCommand(const std::shared_ptr<Window>& sheet, WPARAM wParam) {
  PropertySheetState& state = *sheet->sheet;
  HWND hwnd = handleOf(*sheet);
  int id = LOWORD(wParam);
  if (id == kSheetTabId && HIWORD(wParam) == LBN_SELCHANGE) {
    // The tab row has already moved by now; sheetSelect moves it back if the current page refuses
    // to be left.
    sheetSelect(sheet, static_cast<int>(SendMessageW(state.tab, LB_GETCURSEL, 0, 0)));
    return 0;
  }
  if (id == IDOK) {
    // The page in view must first agree to be left, as when changing pages. A refusal keeps the
    // sheet open before anything is applied.
    if (state.current >= 0 &&
        notifyPage(hwnd, state.pageWindows[static_cast<size_t>(state.current)], PSN_KILLACTIVE) !=
            0)
      return 0;
    // Only the pages that were shown are applied.
    for (size_t i = 0; i < state.pageWindows.size(); ++i) {
      HWND page = state.pageWindows[i];
      if (!page) continue;
      // The first page that refuses is brought to the front and the sheet stays open. Pages before
      // it have been applied by then and will be asked again at the next OK.
      if (notifyPage(hwnd, page, PSN_APPLY) != PSNRET_NOERROR) {
        sheetSelect(sheet, static_cast<int>(i));
        return 0;
      }
    }
    // Becomes the result of PropertySheetW: 1 for OK and 0 for Cancel.
    EndDialog(hwnd, 1);
    return 0;
  }
  if (id == IDCANCEL) {
    // The pages' answers are ignored, so Cancel cannot be refused.
    for (HWND page : state.pageWindows)
      if (page) notifyPage(hwnd, page, PSN_RESET);
    EndDialog(hwnd, 0);
  }
  return 0;
}

}  // namespace user::detail

using namespace user::detail;

INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATE hDialogTemplate,
                                HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  HWND hwnd =
      createDialog(hInstance, hDialogTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
  auto dialog = ownWindow(hwnd);
  // A dialog that could not be made, or was destroyed during its initialisation, has no record and
  // gives -1.
  if (!dialog) return -1;
  if (dialog->dialogEnded) {  // ended in WM_INITDIALOG
    INT_PTR result = dialog->dialogResult;
    // EndDialog only marks and hides, and the modal loop that would destroy the dialog is skipped
    // here.
    destroyTree(dialog);
    return result;
  }
  return runModal(dialog, hWndParent);
}

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  const DialogTemplate* t = findDialogTemplate(hInstance, lpTemplateName);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return DialogBoxIndirectParamW(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

HWND CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATE lpTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  // Modeless: the caller's own loop must serve the dialog, and EndDialog would only mark and hide
  // it, not destroy it.
  return createDialog(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
}

HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  const DialogTemplate* t = findDialogTemplate(hInstance, lpTemplateName);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return createDialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam, false);
}

// Records the result and hides the dialog without destroying it, so a procedure that calls this
// can still use its controls until it returns. The modal loop sees the mark at its next test and
// does the rest. Handles that are not dialogs are refused.
BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  auto dialog = ownWindow(hDlg);
  if (!dialog || dialog->control != ControlKind::Dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  dialog->dialogEnded = true;
  dialog->dialogResult = nResult;
  ShowWindow(hDlg, SW_HIDE);
  return TRUE;
}

LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto dialog = ownWindow(hDlg);
  if (!dialog) return 0;
  switch (Msg) {
    // The command is sent even when there is no Cancel button; its lParam is then null, and the
    // dialog's procedure decides what closing means.
    case WM_CLOSE:
      // Closing a dialog is its Cancel.
      SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
      return 0;
    // Text messages need the default handling that stores and returns the caption; what is left
    // answers 0.
    case WM_GETTEXT:
    case WM_SETTEXT:
    case WM_GETTEXTLENGTH:
      return DefWindowProcW(hDlg, Msg, wParam, lParam);
    default:
      return 0;
  }
}

// Returns TRUE when the message has been dealt with, dispatch included, so the caller must not
// dispatch it again.
BOOL IsDialogMessageW(HWND hDlg, MSG* lpMsg) {
  if (!hDlg || !lpMsg) return FALSE;
  HWND target = lpMsg->hwnd;
  if (target != hDlg) {
    auto w = findWindow(target);
    // The message belongs to the dialog when it is for one of its descendants.
    while (w && w->parent && handleOf(*w) != hDlg && w->parent != hDlg) w = findWindow(w->parent);
    if (!w || (handleOf(*w) != hDlg && w->parent != hDlg)) return FALSE;
  }
  constexpr WPARAM kReturn = 0x0D;
  constexpr WPARAM kEscape = 0x1B;
  // Enter means OK and Escape means Cancel whichever control has the focus. The key itself is
  // consumed and does not reach that control.
  if (lpMsg->message == WM_KEYDOWN && (lpMsg->wParam == kReturn || lpMsg->wParam == kEscape)) {
    int id = lpMsg->wParam == kReturn ? IDOK : IDCANCEL;
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hDlg, id)));
    return TRUE;
  }
  DispatchMessageW(lpMsg);
  return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  auto dialog = findWindow(hDlg);
  if (!dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Looks at direct children only, not deeper, so the controls of a sheet's page are found through
  // the page and not through the frame. The first match wins if an id is repeated.
  for (HWND child : dialog->children) {
    auto w = findWindow(child);
    if (w && w->id == nIDDlgItem) return child;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
  auto w = findWindow(hWnd);
  return w ? w->id : 0;
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item ? SetWindowTextW(item, lpString) : FALSE;
}

UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  if (!item) {
    // Gives the caller's buffer an empty text when the item is missing; GetDlgItemInt reads its
    // buffer without checking the returned length.
    copyText({}, lpString, cchMax);
    return 0;
  }
  return static_cast<UINT>(GetWindowTextW(item, lpString, cchMax));
}

BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
  // The same bits print differently: 0xFFFFFFFF gives "-1" when signed and "4294967295" when not.
  std::string digits =
      bSigned ? std::to_string(static_cast<int32_t>(uValue)) : std::to_string(uValue);
  std::u16string text = widen(digits);
  return SetDlgItemTextW(hDlg, nIDDlgItem, text.c_str());
}

UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
  // Cleared at the start so that every early return below reports failure. Without this flag a
  // returned 0 could be either a real zero or an error.
  if (lpTranslated) *lpTranslated = FALSE;
  char16_t buffer[64];
  GetDlgItemTextW(hDlg, nIDDlgItem, buffer, 64);
  std::u16string text = buffer;
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (bSigned && i < text.size() && text[i] == u'-') {
    negative = true;
    ++i;
  }
  if (i >= text.size()) return 0;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
    // Tested after each digit, so the value is at most 32 bits wide before the next multiplication
    // and cannot overflow 64. The signed bound is one above the largest int, to let -2147483648
    // through.
    if (value > (bSigned ? 0x80000000ull : 0xFFFFFFFFull)) return 0;  // out of range
  }
  while (i < text.size() && text[i] == u' ') ++i;
  // Anything but spaces after the digits rejects the whole text, so "12a" is not read as 12.
  if (i != text.size()) return 0;
  // 2147483648 passes the test in the loop but is valid only with a minus sign.
  if (bSigned && !negative && value > 0x7FFFFFFF) return 0;
  if (lpTranslated) *lpTranslated = TRUE;
  // A negative number comes back as its 32-bit pattern: "-5" gives 0xFFFFFFFB, which the caller
  // casts to int.
  return negative ? static_cast<UINT>(-static_cast<int64_t>(value)) : static_cast<UINT>(value);
}

LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  // A missing item gives 0, which cannot be told from a control that answered 0.
  return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  HWND item = GetDlgItem(hDlg, nIDButton);
  if (!item) return FALSE;
  SendMessageW(item, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  HWND item = GetDlgItem(hDlg, nIDButton);
  return item ? static_cast<UINT>(SendMessageW(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
  auto dialog = findWindow(hDlg);
  if (!dialog) return FALSE;
  for (HWND child : dialog->children) {
    auto w = findWindow(child);
    // The group is the range of ids, not the WS_GROUP marks that a click goes by. For 10 to 12
    // with 11 chosen, 10 and 12 are unchecked and other ids are left alone.
    if (!w || w->id < nIDFirstButton || w->id > nIDLastButton) continue;
    SendMessageW(child, BM_SETCHECK, w->id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

namespace {
// Atomic because one thread may set the watch while another opens a box; null means that there is
// none.
std::atomic<void (*)(HWND, LPCWSTR, LPCWSTR)> gMessageBoxWatch{nullptr};
}  // namespace

void hooks::setMessageBoxWatch(void (*watch)(HWND box, LPCWSTR caption, LPCWSTR text)) {
  gMessageBoxWatch.store(watch);
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const BoxButtons* buttons = nullptr;
  for (const auto& row : kBoxButtons)
    if (row.type == (uType & MB_TYPEMASK)) buttons = &row;
  if (!buttons) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<DialogItemTemplate> items;
  items.push_back({u"STATIC", lpText ? lpText : u"", kMessageTextId, SS_LEFT, 8, 8, 200, 40});
  // Bits 8 and 9 hold the default button's index: MB_DEFBUTTON2 is 0x100 and gives 1.
  int defaultIndex = static_cast<int>((uType >> 8) & 0x3);
  for (int i = 0; i < 3 && buttons->ids[i] != 0; ++i) {
    DWORD style = (i == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP;
    // The buttons are 60 wide and start 64 apart, at 8, 72 and 136.
    items.push_back({u"BUTTON", buttons->labels[i], static_cast<WORD>(buttons->ids[i]), style,
                     static_cast<short>(8 + 64 * i), 56, 60, 20});
  }
  DialogTemplate box{DS_MODALFRAME | WS_CAPTION,
                     lpCaption ? lpCaption : u"Error",
                     0,
                     0,
                     220,
                     84,
                     items.data(),
                     static_cast<WORD>(items.size()),
                     0};
  // A handle that does not name a window found by ownWindow is dropped, and the box runs without
  // an owner to disable.
  HWND owner = hWnd && IsWindow(hWnd) && ownWindow(hWnd) ? hWnd : nullptr;
  HWND hwnd = createDialog(nullptr, &box, owner, messageBoxProc, 0, false);
  auto dialog = ownWindow(hwnd);
  // Returns 0 for failure, a value that no button in the table uses as its id.
  if (!dialog) return 0;
  dialog->messageBox = true;
  // Set before the loop runs, since messageBoxProc reads it to decide what a cancel means.
  dialog->boxType = uType;
  if (uType & MB_TOPMOST) dialog->exStyle |= WS_EX_TOPMOST;
  // The two bits can hold 3, so the index is kept inside the array. A place without a button has
  // id 0, which no item carries, and the focus chosen by createDialog stays.
  if (HWND button = GetDlgItem(hwnd, buttons->ids[std::min(defaultIndex, 2)]); button)
    SetFocus(button);
  // Called on this thread when the box is complete but its loop has not begun. A watch that ends
  // the box here makes runModal return at once with that result.
  if (auto watch = gMessageBoxWatch.load()) watch(hwnd, box.title, lpText ? lpText : u"");
  return static_cast<int>(runModal(dialog, owner));
}

INT_PTR PropertySheetW(const PROPSHEETHEADERW* lppsph) {
  if (!lppsph || !(lppsph->dwFlags & PSH_PROPSHEETPAGE) || !lppsph->ppsp || lppsph->nPages == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto state = std::make_shared<PropertySheetState>();
  // The page records are copied, but the strings and templates they point to are not, so those
  // must last as long as the sheet.
  state->pages.assign(lppsph->ppsp, lppsph->ppsp + lppsph->nPages);
  state->pageWindows.assign(lppsph->nPages, nullptr);
  for (const PROPSHEETPAGEW& page : state->pages) {
    const DialogTemplate* t = (page.dwFlags & PSP_DLGINDIRECT)
                                  ? page.pResource
                                  : findDialogTemplate(page.hInstance, page.pszTemplate);
    // All pages are checked before any window is made, so one bad page fails the call with nothing
    // to undo.
    if (!t || !page.pfnDlgProc) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    state->titles.push_back(
        textOf((page.dwFlags & PSP_USETITLE) && page.pszTitle ? page.pszTitle : t->title));
  }
  static constexpr DialogItemTemplate kSheetItems[] = {
      {u"SysTabControl32", nullptr, kSheetTabId, WS_TABSTOP, 0, 0, 240, 20},
      {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 120, 290, 50, 20},
      {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 180, 290, 50, 20},
  };
  DialogTemplate frame{DS_MODALFRAME | WS_CAPTION,
                       lppsph->pszCaption ? lppsph->pszCaption : u"",
                       0,
                       0,
                       240,
                       320,
                       kSheetItems,
                       3,
                       0};
  HWND owner = lppsph->hwndParent && ownWindow(lppsph->hwndParent) ? lppsph->hwndParent : nullptr;
  HWND hwnd = createDialog(lppsph->hInstance, &frame, owner, sheetProc, 0, false);
  auto sheet = ownWindow(hwnd);
  if (!sheet) return -1;
  // From here on sheetProc answers; the frame's own handle on the state keeps it alive as well as
  // this function's.
  sheet->sheet = state;
  state->tab = GetDlgItem(hwnd, kSheetTabId);
  for (const auto& title : state->titles)
    SendMessageW(state->tab, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(title.c_str()));
  // A start page out of range falls back to the first.
  UINT start = lppsph->nStartPage < lppsph->nPages ? lppsph->nStartPage : 0;
  // Run before the loop, so the first page is in place when the frame is shown. No page is current
  // yet, so none is asked for leave.
  sheetSelect(sheet, static_cast<int>(start));
  INT_PTR result = runModal(sheet, owner);
  return result < 0 ? -1 : result;
}

}  // namespace ce
