// The screen as text: views of windows, actions on their controls, the
// device-wide window list and the screen transcript. Views and actions run
// on the thread that owns the window (asked through an internal message),
// so they see the window as its own code does.
#include <ce/screen.h>

#include "internal.h"

#include <ce/host/device.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace ce {
namespace user::detail {
namespace {

using kernel::MessageReader;
using kernel::MessageWriter;

// Turns a window into indented text, carries out one requested action on one of its controls,
// lists the device's windows and appends to a transcript file. view and act send an internal
// message to the window's thread, where describeForScreen and actForScreen are meant to run; their
// answers travel back as bytes or as an error code. Both work directly on that thread's Window
// objects, following child handles through findWindow and skipping handles that no longer resolve.
// The request written by act must keep the field order that actForScreen reads.
struct ButtonName {
  DWORD type;
  const char* name;
};

constexpr ButtonName kButtonNames[] = {
    {BS_PUSHBUTTON, "button"},  {BS_DEFPUSHBUTTON, "button"}, {BS_CHECKBOX, "check"},
    {BS_AUTOCHECKBOX, "check"}, {BS_RADIOBUTTON, "radio"},    {BS_AUTORADIOBUTTON, "radio"},
    {BS_GROUPBOX, "group"},
};

struct IconName {
  UINT icon;
  const char* name;
};

constexpr IconName kIconNames[] = {
    {MB_ICONHAND, "stop"},
    {MB_ICONQUESTION, "question"},
    {MB_ICONEXCLAMATION, "exclamation"},
    {MB_ICONASTERISK, "information"},
};

// Keeps a text on one output line, so that a line break in a title cannot look like a new entry. A
// quote or backslash gets a backslash before it, a line feed becomes \n and a carriage return is
// dropped. Working on single bytes is sound because UTF-8 never uses these ASCII values inside a
// longer character.
std::string quote(const std::u16string& text) {
  std::string out = "\"";
  for (char c : wideToUtf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

std::string hex(uint32_t value) {
  // The result is ten characters and a terminator, so 16 bytes hold every 32-bit value.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", value);
  return buffer;
}

// The kind is tested first because the low style bits mean different things for different
// controls.
bool isPassword(const Window& w) {
  return w.control == ControlKind::Edit && (w.style & ES_PASSWORD);
}

// Lists entries as index and text with a star before the selected one, as in [0 "A", *1 "B"]. A
// selection of -1 matches no index, so nothing is starred.
std::string itemList(const Window& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.items.size(); ++i) {
    if (i > 0) out += ", ";
    if (static_cast<int>(i) == w.selection) out += "*";
    out += std::to_string(i) + " " + quote(w.items[i].text);
  }
  return out + "]";
}

// Appends one line for the control, then one line for each text it has drawn, indented two spaces
// deeper. The focus test compares with the calling thread's focus, so it is only right on the
// thread that owns the window.
void describeControl(const Window& w, const std::string& indent, std::string& out) {
  std::string line = indent;
  switch (w.control) {
    case ControlKind::Static:
      line += "static " + std::to_string(w.id) + " " + quote(w.text);
      break;
    case ControlKind::Edit:
      line += "edit " + std::to_string(w.id);
      // The text of a password edit must not reach the output, so only its presence is told.
      line += isPassword(w) ? " password (hidden)" : " " + quote(w.text);
      break;
    case ControlKind::Button: {
      // Button types without a row in the table keep this general name.
      const char* name = "button";
      for (const auto& row : kButtonNames)
        if (row.type == (w.style & BS_TYPEMASK)) name = row.name;
      line += std::string(name) + " " + std::to_string(w.id) + " " + quote(w.text);
      // Plain and default push buttons share one name in the table, so this word tells them apart.
      if ((w.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) line += " default";
      if (w.check == BST_CHECKED) line += " checked";
      break;
    }
    case ControlKind::ComboBox:
      line += "combo " + std::to_string(w.id) + " " + quote(w.text) + " " + itemList(w);
      break;
    case ControlKind::ListBox:
      line += "list " + std::to_string(w.id) + " " + itemList(w);
      break;
    case ControlKind::Tab:
      line += "pages " + std::to_string(w.id) + " " + itemList(w);
      break;
    case ControlKind::Dialog:
      line += "page " + quote(w.text);
      break;
    case ControlKind::None:
      line += "window " + std::to_string(w.id) + " " + quote(w.text);
      break;
  }
  if (!w.enabled) line += " disabled";
  if (threadFocus() == handleOf(w)) line += " focused";
  out += line + "\n";
  for (const auto& text : w.drawn) out += indent + "  draws " + quote(text) + "\n";
}

// Walks the tree depth first in stored child order. A hidden child is skipped with its whole
// subtree, so the controls of a page that is not shown do not appear.
void describeChildren(const Window& parent, const std::string& indent, std::string& out) {
  for (HWND child : parent.children) {
    auto w = findWindow(child);
    if (!w || !w->visible) continue;
    describeControl(*w, indent, out);
    if (!w->children.empty()) describeChildren(*w, indent + "  ", out);
  }
}

// A control of the window (or of a shown page) by id; visible ones first.
std::shared_ptr<Window> findControl(const Window& root, int id) {
  // The first hidden match is only a fallback: the search goes on, since a visible control with
  // the same id may come later, for example on another page.
  std::shared_ptr<Window> hidden;
  std::vector<HWND> pending(root.children.begin(), root.children.end());
  while (!pending.empty()) {
    auto w = findWindow(pending.front());
    // Taking from the front and adding children at the back searches level by level, so a control
    // nearer the root wins over a deeper one.
    pending.erase(pending.begin());
    if (!w) continue;
    if (w->id == id && w->control != ControlKind::Dialog) {
      if (w->visible) return w;
      if (!hidden) hidden = w;
    }
    // Children of a hidden window are never queued. A nested dialog cannot match by its own id,
    // but its children are still searched while it is visible.
    if (w->visible) pending.insert(pending.end(), w->children.begin(), w->children.end());
  }
  return hidden;
}

// Clears the other radio buttons in the button's group and leaves the button itself to the caller.
// A group runs from a control with WS_GROUP up to the next one: with A (group), B, C, D (group), a
// call for C walks back to A, clears A and B, and stops at D.
void uncheckRadioGroup(const Window& button) {
  auto parent = findWindow(button.parent);
  if (!parent) return;
  auto& siblings = parent->children;
  auto self = std::find(siblings.begin(), siblings.end(), handleOf(button));
  if (self == siblings.end()) return;
  auto first = self;
  while (first != siblings.begin()) {
    auto w = findWindow(*first);
    // The button itself is tested first, so one that carries WS_GROUP starts its own group.
    if (w && (w->style & WS_GROUP)) break;
    --first;
  }
  for (auto it = first; it != siblings.end(); ++it) {
    auto w = findWindow(*it);
    if (!w) continue;
    // The first control may carry WS_GROUP itself, so only a later one ends the group.
    if (it != first && (w->style & WS_GROUP)) break;
    DWORD type = w->style & BS_TYPEMASK;
    if (it != self && w->control == ControlKind::Button &&
        (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON))
      w->check = BST_UNCHECKED;
  }
}

// Tells the direct parent what happened, with the id in the low word and the code in the high
// word: id 150 with CBN_SELCHANGE (1) gives 0x00010096. It is posted, so the parent's handler runs
// after the action has been answered.
void postCommand(const Window& control, UINT code) {
  PostMessageW(control.parent, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(control.id), code),
               reinterpret_cast<LPARAM>(handleOf(control)));
}

}  // namespace

// An empty result means that the window was not found here, and view relies on this. Every window
// that is found yields at least its heading line.
std::vector<uint8_t> describeForScreen(HWND hwnd) {
  std::string out;
  auto w = ownWindow(hwnd);
  if (!w) return {};
  if (w->messageBox) {
    out = "message box " + hex(w->handle) + " " + quote(w->text);
    for (const auto& row : kIconNames)
      if (row.icon == (w->boxType & MB_ICONMASK)) out += std::string(" icon ") + row.name;
    if (w->boxType & MB_TOPMOST) out += " topmost";
    if (w->boxType & MB_SETFOREGROUND) out += " foreground";
    if (w->owner) out += " owned";
  } else if (w->control == ControlKind::Dialog) {
    out = (w->sheet ? "property sheet " : "dialog ") + hex(w->handle) + " " + quote(w->text);
    if (w->templateId != 0) out += " template " + std::to_string(w->templateId);
  } else {
    out = "window " + hex(w->handle) + " " + quote(w->text) + " class " + quote(w->className);
  }
  if (!w->visible) out += " hidden";
  out += " process " + std::to_string(GetCurrentProcessId()) + "\n";
  for (const auto& text : w->drawn) out += "  draws " + quote(text) + "\n";
  describeChildren(*w, "  ", out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

LRESULT actForScreen(HWND hwnd, const std::vector<uint8_t>& request) {
  auto root = ownWindow(hwnd);
  if (!root) return ERROR_INVALID_WINDOW_HANDLE;
  MessageReader in(request);
  // These reads mirror the writes in act: action, control id, argument. The reader is checked once
  // after all three, before any value is used.
  auto action = static_cast<screen::Action>(in.u32());
  int id = static_cast<int>(in.u32());
  std::u16string argument = in.str(32767);
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  // Closing concerns the window itself, so it comes before the control look-up and ignores the id.
  if (action == screen::Action::Close) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return ERROR_SUCCESS;
  }
  auto control = findControl(*root, id);
  if (!control) return ERROR_INVALID_WINDOW_HANDLE;
  if (!control->enabled) return ERROR_ACCESS_DENIED;
  HWND target = handleOf(*control);
  switch (action) {
    case screen::Action::SetText: {
      if (control->control != ControlKind::Edit) return ERROR_INVALID_PARAMETER;
      // As typed: the edit gets the focus and keeps no more than its limit.
      SetFocus(target);
      auto limit = static_cast<size_t>(SendMessageW(target, EM_GETLIMITTEXT, 0, 0));
      // The limit counts UTF-16 units: with a limit of 4, "12345" becomes "1234".
      std::u16string text = argument.substr(0, limit);
      SendMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      return ERROR_SUCCESS;
    }
    case screen::Action::Check: {
      DWORD type = control->style & BS_TYPEMASK;
      bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
      bool box = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX;
      // Anything but exactly "off" means on, including an empty argument.
      bool on = argument != u"off";
      // A radio button cannot be switched off by itself; it is cleared by choosing another one in
      // its group.
      if (control->control != ControlKind::Button || !(radio || box) || (radio && !on))
        return ERROR_INVALID_PARAMETER;
      if (radio) uncheckRadioGroup(*control);
      // The state is written directly instead of through a click, so the notification is posted by
      // hand below.
      control->check = on ? BST_CHECKED : BST_UNCHECKED;
      postCommand(*control, BN_CLICKED);
      return ERROR_SUCCESS;
    }
    case screen::Action::Pick: {
      bool combo = control->control == ControlKind::ComboBox;
      if (!combo && control->control != ControlKind::ListBox &&
          control->control != ControlKind::Tab)
        return ERROR_INVALID_PARAMETER;
      int index = -1;
      // Text is tried before index, so an entry reading "2" is picked by its text wherever it
      // stands. With duplicate texts the last one wins.
      for (size_t i = 0; i < control->items.size(); ++i)
        if (control->items[i].text == argument) index = static_cast<int>(i);
      // Else an index: a few digits (more can name no entry).
      if (index < 0 && !argument.empty() && argument.size() <= 6 &&
          std::all_of(argument.begin(), argument.end(),
                      [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        index = 0;
        // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12. Six digits reach
        // at most 999999, so the int cannot overflow.
        for (char16_t c : argument) index = index * 10 + (c - u'0');
      }
      // Catches an unmatched text, still at -1, as well as an index past the end or an empty list.
      if (index < 0 || index >= static_cast<int>(control->items.size()))
        return ERROR_INVALID_PARAMETER;
      // Selecting by message does not notify the parent, hence the post that follows.
      SendMessageW(target, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(index), 0);
      postCommand(*control, combo ? CBN_SELCHANGE : LBN_SELCHANGE);
      return ERROR_SUCCESS;
    }
    case screen::Action::Press:
      if (control->control != ControlKind::Button) return ERROR_INVALID_PARAMETER;
      // Posted, so a button that opens another dialog does not hold the answer.
      PostMessageW(target, BM_CLICK, 0, 0);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Does nothing when there is no device root or the file cannot be opened; the caller is not told.
void appendTranscript(const std::string& text) {
  std::filesystem::path path = screen::transcriptPath();
  if (path.empty()) return;
  // O_APPEND makes each write start at the current end of the file, even when other processes
  // write too.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per entry, so entries of several processes never interleave.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace user::detail

namespace screen {

using namespace user::detail;

// Fetches the list in pages, each request naming the last handle received so far. If a later call
// fails, the windows already gathered are returned.
std::vector<WindowSummary> listWindows() {
  std::vector<WindowSummary> list;
  uint32_t after = 0;
  for (;;) {
    MessageWriter out;
    out.u32(after);
    kernel::CallResult r = kernel::call(kernel::Request::EnumWindows, out);
    if (r.status != ERROR_SUCCESS) return list;
    MessageReader in(r.payload);
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
      WindowSummary s;
      s.hwnd = hwndFromValue(in.u32());
      s.processId = in.u32();
      s.threadId = in.u32();
      // This field is not used, but it must be read to reach the ones after it.
      in.u32();
      s.visible = in.u32() != 0;
      s.className = in.str(256);
      s.title = in.str(1024);
      if (in.ok()) list.push_back(std::move(s));
    }
    bool more = in.u32() != 0;
    // An empty list has no last handle to continue from, so it ends the loop too.
    if (!in.done() || !more || list.empty()) return list;
    after = hwndValue(list.back().hwnd);
  }
}

// The text is only changed on success.
DWORD view(HWND hwnd, std::string& text, DWORD timeoutMs) {
  SendResult r = sendMessage(hwnd, kScreenView, 0, 0, {}, timeoutMs, false);
  if (r.status != ERROR_SUCCESS) return r.status;
  if (r.data.empty()) return ERROR_INVALID_WINDOW_HANDLE;
  text.assign(r.data.begin(), r.data.end());
  return ERROR_SUCCESS;
}

DWORD act(HWND hwnd, Action action, int controlId, std::u16string_view argument, DWORD timeoutMs) {
  MessageWriter request;
  request.u32(static_cast<uint32_t>(action));
  request.u32(static_cast<uint32_t>(controlId));
  // Cut to the same length that actForScreen accepts.
  request.str(argument.substr(0, 32767));
  SendResult r = sendMessage(hwnd, kScreenAct, 0, 0, request.bytes(), timeoutMs, false);
  // A failed delivery is reported first; otherwise the result is the error code that actForScreen
  // chose.
  if (r.status != ERROR_SUCCESS) return r.status;
  return static_cast<DWORD>(r.result);
}

// An empty path stands for no device root, and appendTranscript then writes nothing.
std::filesystem::path transcriptPath() {
  const auto& root = device::root();
  return root.empty() ? std::filesystem::path() : root / "screen-transcript.txt";
}

}  // namespace screen
}  // namespace ce
