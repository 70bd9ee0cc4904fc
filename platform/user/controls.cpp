// The built-in controls: static text, edit (and password edit), buttons
// (push, default, check box, radio button, group box), combo box, list box
// and the property sheet's tab row. Each is a window procedure answering
// the standard messages and notifying its parent with WM_COMMAND.
#include "internal.h"

#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>

namespace ce::user::detail {
namespace {

// Implements the built-in controls as window procedures that keep their state in the shared Window
// record. Each one with state of its own first looks the record up with ownWindow and returns 0
// when there is none; messages it does not answer go on to DefWindowProcW. Lists, combo boxes and
// tab rows share one handler, which is told which family of message numbers to use. Clicks, focus
// changes and new edit text are reported by a synchronous send, so the parent's code runs before
// the control's procedure returns.
constexpr int kDefaultEditLimit = 30000;

// Packs the control's id into the low word and the notification code into the high word, as
// WM_COMMAND expects. A control without a parent notifies no one.
void notifyParent(const Window& control, UINT code) {
  if (!control.parent) return;
  SendMessageW(control.parent, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(control.id), code),
               reinterpret_cast<LPARAM>(handleOf(control)));
}

DWORD buttonType(const Window& w) { return w.style & BS_TYPEMASK; }

// Unchecks the other radio buttons of the group (the siblings between the
// group marks around this one).
void uncheckGroup(const Window& button) {
  auto parent = findWindow(button.parent);
  if (!parent) return;
  auto& siblings = parent->children;
  auto self = std::find(siblings.begin(), siblings.end(), handleOf(button));
  if (self == siblings.end()) return;
  auto isRadio = [](const Window& w) {
    return w.control == ControlKind::Button &&
           (buttonType(w) == BS_RADIOBUTTON || buttonType(w) == BS_AUTORADIOBUTTON);
  };
  // Walks back to the nearest sibling with a group mark, which may be the button itself, or to the
  // first child if there is none. With children 0 to 4, marks on 0 and 3 and a click on 2, the
  // walk stops at 0; the loop below then clears radio buttons 0 and 1 and ends at 3.
  auto first = self;
  while (first != siblings.begin()) {
    auto w = findWindow(*first);
    if (w && (w->style & WS_GROUP)) break;
    --first;
  }
  for (auto it = first; it != siblings.end(); ++it) {
    auto w = findWindow(*it);
    if (!w) continue;
    // The first window may carry the mark that opens this group, so only a later mark ends it.
    if (it != first && (w->style & WS_GROUP)) break;
    if (it != self && isRadio(*w)) w->check = BST_UNCHECKED;
  }
}

// Answers both families of list messages: the flag picks the CB_ or LB_ numbers once and the code
// below is common. The selection is an index into the items, or -1 for none, and insertions and
// removals shift it so that it stays on the same item. A combo box also copies the text of the
// item chosen into its window text. Nothing here notifies the parent.
LRESULT listMessage(const std::shared_ptr<Window>& w, UINT msg, WPARAM wParam, LPARAM lParam,
                    bool combo) {
  auto& items = w->items;
  auto valid = [&](WPARAM index) { return index < items.size(); };
  const LRESULT error = combo ? CB_ERR : LB_ERR;
  UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING;
  UINT insert = combo ? CB_INSERTSTRING : LB_INSERTSTRING;
  UINT remove = combo ? CB_DELETESTRING : LB_DELETESTRING;
  UINT reset = combo ? CB_RESETCONTENT : LB_RESETCONTENT;
  UINT setSel = combo ? CB_SETCURSEL : LB_SETCURSEL;
  UINT getSel = combo ? CB_GETCURSEL : LB_GETCURSEL;
  UINT getText = combo ? CB_GETLBTEXT : LB_GETTEXT;
  UINT getTextLen = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
  UINT getCount = combo ? CB_GETCOUNT : LB_GETCOUNT;
  UINT getData = combo ? CB_GETITEMDATA : LB_GETITEMDATA;
  UINT setData = combo ? CB_SETITEMDATA : LB_SETITEMDATA;
  if (msg == add) {
    items.push_back({textOf(reinterpret_cast<LPCWSTR>(lParam)), 0});
    return static_cast<LRESULT>(items.size() - 1);
  }
  if (msg == insert) {
    // A negative index, or one past the end, appends. wParam is unsigned, so -1 shows as negative
    // only after the cast.
    size_t at = static_cast<intptr_t>(wParam) < 0 || wParam > items.size() ? items.size() : wParam;
    items.insert(items.begin() + static_cast<ptrdiff_t>(at),
                 {textOf(reinterpret_cast<LPCWSTR>(lParam)), 0});
    // An item inserted at or before the selected one pushes it up: with selection 2, an insert at
    // 1 makes it 3. With no selection, -1 is below any position and stays.
    if (w->selection >= static_cast<int>(at)) ++w->selection;
    return static_cast<LRESULT>(at);
  }
  if (msg == remove) {
    if (!valid(wParam)) return error;
    items.erase(items.begin() + static_cast<ptrdiff_t>(wParam));
    // Removing the selected item leaves no selection; removing an earlier one moves the index
    // down, so selection 3 becomes 2 when item 1 goes.
    if (w->selection == static_cast<int>(wParam))
      w->selection = -1;
    else if (w->selection > static_cast<int>(wParam))
      --w->selection;
    return static_cast<LRESULT>(items.size());
  }
  if (msg == reset) {
    items.clear();
    w->selection = -1;
    if (combo) w->text.clear();
    return 0;
  }
  if (msg == setSel) {
    // An index of -1 is the usual way to clear the selection, so the error value is also the
    // answer to a deliberate clear.
    if (!valid(wParam)) {
      w->selection = -1;
      if (combo) w->text.clear();
      return error;
    }
    w->selection = static_cast<int>(wParam);
    if (combo) w->text = items[wParam].text;
    return static_cast<LRESULT>(wParam);
  }
  if (msg == getSel) return w->selection >= 0 ? w->selection : error;
  if (msg == getText) {
    if (!valid(wParam) || !lParam) return error;
    const auto& text = items[wParam].text;
    auto* out = reinterpret_cast<LPWSTR>(lParam);
    // The message carries no buffer size. The caller must provide room for the text and its
    // terminator, which the length message does not count.
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = u'\0';
    return static_cast<LRESULT>(text.size());
  }
  if (msg == getTextLen)
    return valid(wParam) ? static_cast<LRESULT>(items[wParam].text.size()) : error;
  if (msg == getCount) return static_cast<LRESULT>(items.size());
  if (msg == getData) return valid(wParam) ? items[wParam].data : error;
  if (msg == setData) {
    if (!valid(wParam)) return error;
    items[wParam].data = lParam;
    return TRUE;
  }
  if (combo && msg == CB_FINDSTRINGEXACT) {
    std::u16string wanted = textOf(reinterpret_cast<LPCWSTR>(lParam));
    // The search begins after the given index and wraps round, reaching that item last: with four
    // items and index 2 the order is 3, 0, 1, 2. A negative index starts at 0. An empty list never
    // enters the loop, so the remainder is not taken by zero.
    size_t start = static_cast<intptr_t>(wParam) < 0 ? 0 : wParam + 1;
    for (size_t pass = 0; pass < items.size(); ++pass) {
      size_t i = (start + pass) % items.size();
      if (equalsNoCase(items[i].text, wanted)) return static_cast<LRESULT>(i);
    }
    return CB_ERR;
  }
  return DefWindowProcW(handleOf(*w), msg, wParam, lParam);
}

}  // namespace

LRESULT staticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT editProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = ownWindow(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_SETTEXT: {
      std::u16string text = textOf(reinterpret_cast<LPCWSTR>(lParam));
      // Setting the same text is no change and sends no EN_CHANGE, so a parent that writes the
      // same text back from its handler does not recurse.
      if (text == w->text) return TRUE;
      w->text = std::move(text);
      // The old offsets could lie beyond the new text. They are reset before the parent is told,
      // because it may query the control at once.
      w->selStart = w->selEnd = 0;
      notifyParent(*w, EN_CHANGE);
      return TRUE;
    }
    case WM_SETFOCUS:
      notifyParent(*w, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      notifyParent(*w, EN_KILLFOCUS);
      return 0;
    case EM_LIMITTEXT:
      // Zero asks for the largest limit. Larger values are cut to it too, so that the cast to int
      // cannot turn negative.
      w->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFE));
      return 0;
    case EM_GETLIMITTEXT:
      // A stored 0 means that no limit was set. EM_LIMITTEXT stores a request for 0 as the
      // maximum, so the two do not mix.
      return w->limit == 0 ? kDefaultEditLimit : w->limit;
    case EM_SETSEL: {
      auto length = static_cast<intptr_t>(w->text.size());
      auto start = static_cast<intptr_t>(wParam);
      auto end = static_cast<intptr_t>(lParam);
      if (start < 0) {
        w->selStart = w->selEnd = static_cast<DWORD>(length);  // no selection
        return 0;
      }
      // An end of -1 means the end of the text: for five characters, 0 and -1 select 0 to 5.
      // Offsets given in reverse, such as 4 and 1, are stored as 1 and 4.
      if (end < 0 || end > length) end = length;
      start = std::min(start, length);
      w->selStart = static_cast<DWORD>(std::min(start, end));
      w->selEnd = static_cast<DWORD>(std::max(start, end));
      return 0;
    }
    case EM_GETSEL:
      if (wParam) *reinterpret_cast<DWORD*>(wParam) = w->selStart;
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = w->selEnd;
      // Both offsets are packed into 16 bits each, so 2 and 5 give 0x00050002. Offsets above 65535
      // come back whole only through the pointers.
      return static_cast<LRESULT>((w->selStart & 0xFFFF) | ((w->selEnd & 0xFFFF) << 16));
    case EM_SETPASSWORDCHAR:
      // Only whether there is a password character is kept, as a style bit, not the character
      // itself.
      if (wParam) {
        w->style |= ES_PASSWORD;
      } else {
        w->style &= ~ES_PASSWORD;
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

LRESULT buttonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = ownWindow(hwnd);
  if (!w) return 0;
  switch (msg) {
    case BM_GETCHECK:
      return w->check;
    case BM_SETCHECK:
      w->check = static_cast<UINT>(wParam);
      return 0;
    case BM_GETSTATE:
      return w->check;
    case BM_SETSTYLE:
      // Only the low 16 bits, where the button type lies, are replaced; the window styles above
      // them, such as WS_GROUP and WS_TABSTOP, stay.
      w->style = (w->style & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFF);
      return 0;
    case BM_CLICK:
      if (!w->enabled) return 0;
      switch (buttonType(*w)) {
        case BS_AUTOCHECKBOX:
          w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
          break;
        case BS_AUTORADIOBUTTON:
          // This leaves the button itself alone, so its own check is set afterwards.
          uncheckGroup(*w);
          w->check = BST_CHECKED;
          break;
        default:
          break;
      }
      // Sent after the check has changed, so a parent that asks for the state in its handler gets
      // the new one. Types without automatic behaviour reach this with their check untouched.
      notifyParent(*w, BN_CLICKED);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

LRESULT comboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = ownWindow(hwnd);
  if (!w) return 0;
  // Messages inside this range that listMessage does not know still end in DefWindowProcW, through
  // its last line.
  if (msg >= CB_ADDSTRING && msg <= CB_FINDSTRINGEXACT)
    return listMessage(w, msg, wParam, lParam, true);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT listProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = ownWindow(hwnd);
  if (!w) return 0;
  if (msg >= LB_ADDSTRING && msg <= LB_SETITEMDATA)
    return listMessage(w, msg, wParam, lParam, false);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The property sheet's row of page titles: a list whose selection change
// the sheet hears as a command.
LRESULT tabProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = ownWindow(hwnd);
  if (!w) return 0;
  if (msg >= LB_ADDSTRING && msg <= LB_SETITEMDATA)
    return listMessage(w, msg, wParam, lParam, false);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace ce::user::detail
