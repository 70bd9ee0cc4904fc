// Window classes and windows: creation with a device-wide handle from the
// device kernel, destruction, the default procedure, window values and
// texts, and the device-wide look-ups (FindWindowW, EnumWindows ...).
#include "internal.h"

#include <ce/process.h>
#include <ce/utf16.h>

#include <algorithm>
#include <climits>

namespace ce {
namespace user::detail {
namespace {

using kernel::CallResult;
using kernel::MessageReader;
using kernel::MessageWriter;
using kernel::Request;

// Keeps this process's windows and registered classes in one locked table, while the device kernel
// gives out the handles and knows the windows of all processes. Creation asks the kernel for a
// handle, enters the window in the table and then sends WM_CREATE; destroyTree undoes this in a
// fixed order. Look-ups try the local table first and ask the kernel only for windows not found
// there. Functions that change a window mostly go through ownWindow, which accepts only the
// calling thread's windows. The table's mutex is not recursive, so it must be free whenever
// findWindow or a window procedure is called.
constexpr size_t kMaxClassName = 256;
// Counted in UTF-16 units. Local texts are cut to this length before they are stored or sent, and
// replies are read with the same limit.
constexpr size_t kMaxTitle = 1024;

// Also the form in which lookupClass returns a built-in control; classes a program registers have
// ControlKind::None.
struct WindowClass {
  std::u16string name;
  WNDPROC proc = nullptr;
  ControlKind control = ControlKind::None;
};

struct ControlClass {
  const char16_t* name;
  WNDPROC proc;
  ControlKind control;
};

constexpr ControlClass kControlClasses[] = {
    {u"STATIC", staticProc, ControlKind::Static},
    {u"EDIT", editProc, ControlKind::Edit},
    {u"BUTTON", buttonProc, ControlKind::Button},
    {u"COMBOBOX", comboProc, ControlKind::ComboBox},
    {u"LISTBOX", listProc, ControlKind::ListBox},
    {u"SysTabControl32", tabProc, ControlKind::Tab},
    {u"#32770", dialogWindowProc, ControlKind::Dialog},
};

// The lock guards the map, the class list and the foreground handle, but not the fields inside a
// Window. The map holds shared pointers, so a window someone is still using survives its removal.
struct Table {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<Window>> windows;
  std::vector<WindowClass> classes;
  HWND foreground = nullptr;
};

Table& table() {
  // Never deleted, so threads still running during exit and static destructors do not meet a
  // destroyed mutex or map.
  static Table* instance = new Table;  // lives until exit, on purpose
  return *instance;
}

// Copies the class out, so the caller needs no lock afterwards. Built-in controls come first and
// need no lock, as their array is constant; a program's class with the same name is not reached.
bool lookupClass(const std::u16string& name, WindowClass& found) {
  for (const auto& c : kControlClasses) {
    if (equalsNoCase(c.name, name)) {
      // Takes the spelling from the array, so a window made as "edit" reports its class as "EDIT".
      found = {c.name, c.proc, c.control};
      return true;
    }
  }
  std::lock_guard guard(table().lock);
  for (const auto& c : table().classes) {
    if (equalsNoCase(c.name, name)) {
      found = c;
      return true;
    }
  }
  return false;
}

// What the kernel knows of a window of any process.
struct RemoteInfo {
  DWORD pid = 0;
  DWORD thread = 0;
  uint32_t parent = 0;
  bool visible = false;
  std::u16string className;
  std::u16string title;
};

// Asks the kernel about one handle. The fields must be read in exactly the order of the reply, and
// info counts only when true is returned: a short or overlong reply may have filled part of it.
bool remoteInfo(HWND hwnd, RemoteInfo& info) {
  if (!hwnd) return false;
  MessageWriter out;
  out.u32(hwndValue(hwnd));
  CallResult r = kernel::call(Request::WindowInfo, out);
  if (r.status != ERROR_SUCCESS) return false;
  MessageReader in(r.payload);
  info.pid = in.u32();
  info.thread = in.u32();
  info.parent = in.u32();
  info.visible = in.u32() != 0;
  info.className = in.str(kMaxClassName);
  info.title = in.str(kMaxTitle);
  return in.done();
}

}  // namespace

// Finds windows of this process only, of whichever thread. The shared pointer keeps the Window
// alive after the lock is released, even if it is destroyed meanwhile, so callers that care must
// check destroyed.
std::shared_ptr<Window> findWindow(HWND hwnd) {
  std::lock_guard guard(table().lock);
  auto it = table().windows.find(hwndValue(hwnd));
  if (it == table().windows.end() || !hwnd) return nullptr;
  return it->second;
}

// Null stands for both an unknown handle and another thread's window; DestroyWindow calls
// findWindow as well to tell the two apart.
std::shared_ptr<Window> ownWindow(HWND hwnd) {
  auto window = findWindow(hwnd);
  if (!window || window->threadId != GetCurrentThreadId()) return nullptr;
  return window;
}

// Returns a snapshot, so the caller can destroy windows while walking it, without the lock.
std::vector<std::shared_ptr<Window>> windowsOfThread(DWORD threadId) {
  std::vector<std::shared_ptr<Window>> found;
  std::lock_guard guard(table().lock);
  for (auto& [handle, window] : table().windows)
    if (window->threadId == threadId) found.push_back(window);
  return found;
}

HWND handleOf(const Window& window) { return hwndFromValue(window.handle); }

std::u16string textOf(LPCWSTR text) {
  if (!text) return {};
  return std::u16string(text, wideLength(text));
}

// Capacity includes the terminator: "Hello" with capacity 3 copies min(5, 2) = 2 units, ends the
// text after "He" and returns 2. Without a buffer or room nothing is written.
int copyText(const std::u16string& text, LPWSTR buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

// Returns a reference to the calling thread's own variable, so callers both read and assign
// through it; focus on other threads is untouched.
HWND& threadFocus() {
  thread_local HWND focus = nullptr;
  return focus;
}

// Sends visibility and title to the kernel after a change. Child windows return early, so later
// changes to them stay within this process.
void publishWindow(const Window& window) {
  if (window.parent) return;
  MessageWriter out;
  out.u32(window.handle);
  out.u32(window.visible ? 1 : 0);
  out.str(std::u16string_view(window.text).substr(0, kMaxTitle));
  windowCall(Request::SetWindowInfo, out);
}

// Takes a window down with its children; it must hold no table lock while calling out. The order
// is flag, WM_DESTROY, children, timers, focus, table, parent's list, kernel, so the procedure and
// the children still find the window in the table.
void destroyTree(const std::shared_ptr<Window>& window) {
  if (window->destroyed) return;
  // Set before any message goes out: a WM_DESTROY handler that calls DestroyWindow again returns
  // at the check above instead of recursing.
  window->destroyed = true;
  HWND hwnd = handleOf(*window);
  // A procedure runs only on the thread that owns its window; from another thread the message is
  // left out.
  if (window->threadId == GetCurrentThreadId())
    callProcedure(window, WM_DESTROY, 0, 0, GetCurrentProcessId());
  // Walks a copy, because each destroyed child erases itself from this window's children list.
  for (HWND child : std::vector<HWND>(window->children)) {
    if (auto c = findWindow(child)) destroyTree(c);
  }
  // Must come before the erase below, since it finds the queue by looking the window up.
  dropTimersOf(hwnd);
  if (threadFocus() == hwnd) threadFocus() = nullptr;
  {
    // The block ends before findWindow is called for the parent; that takes the same mutex and
    // would deadlock.
    std::lock_guard guard(table().lock);
    table().windows.erase(window->handle);
    if (table().foreground == hwnd) table().foreground = nullptr;
  }
  if (window->parent) {
    if (auto parent = findWindow(window->parent)) std::erase(parent->children, hwnd);
  }
  MessageWriter out;
  out.u32(window->handle);
  windowCall(Request::DestroyWindow, out);
}

}  // namespace user::detail

using namespace user::detail;

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc ||
      IS_INTRESOURCE(lpWndClass->lpszClassName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name = textOf(lpWndClass->lpszClassName);
  // The longest name accepted is 255 units, one below kMaxClassName.
  if (name.empty() || name.size() >= kMaxClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The duplicate check and the insertion share one lock, so two threads cannot both register the
  // same name.
  std::lock_guard guard(table().lock);
  for (const auto& c : table().classes) {
    if (equalsNoCase(c.name, name)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  table().classes.push_back({name, lpWndClass->lpfnWndProc, ControlKind::None});
  return static_cast<ATOM>(0xC000 + table().classes.size());
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  std::u16string name = textOf(lpClassName);
  std::lock_guard guard(table().lock);
  // Existing windows keep working, since each took its own copy of the class name and procedure at
  // creation.
  size_t removed = std::erase_if(table().classes,
                                 [&](const WindowClass& c) { return equalsNoCase(c.name, name); });
  if (removed == 0) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  return TRUE;
}

// Builds the Window, gets its handle from the kernel, enters it in the table and sends WM_CREATE
// last. Before the kernel call a failure has nothing to undo; after it destroyTree has to clean
// up.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, void* lpParam) {
  if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  WindowClass windowClass;
  if (!lookupClass(textOf(lpClassName), windowClass)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  std::shared_ptr<Window> parent;
  if (hWndParent && (dwStyle & WS_CHILD)) {
    // A child's parent must belong to the calling thread, because its children list is changed
    // below without a lock.
    parent = ownWindow(hWndParent);
    if (!parent) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  auto window = std::make_shared<Window>();
  window->threadId = GetCurrentThreadId();
  window->className = windowClass.name;
  window->control = windowClass.control;
  window->proc = windowClass.proc;
  window->parent = (dwStyle & WS_CHILD) ? hWndParent : nullptr;
  // The same argument is the parent of a WS_CHILD window and the owner of any other.
  window->owner = (dwStyle & WS_CHILD) ? nullptr : hWndParent;
  // For a child window the menu argument carries the control id; a top-level window gets id 0.
  window->id = (dwStyle & WS_CHILD) ? static_cast<int>(reinterpret_cast<uintptr_t>(hMenu)) : 0;
  window->style = dwStyle;
  window->exStyle = dwExStyle;
  window->visible = (dwStyle & WS_VISIBLE) != 0;
  window->enabled = (dwStyle & WS_DISABLED) == 0;
  window->text = textOf(lpWindowName).substr(0, kMaxTitle);
  // CW_USEDEFAULT becomes 0 before the sums, which would otherwise start from a huge negative
  // number. The right and bottom edges are position plus size.
  auto coordinate = [](int v) { return v == CW_USEDEFAULT ? 0 : v; };
  window->rect = {coordinate(X), coordinate(Y), coordinate(X) + coordinate(nWidth),
                  coordinate(Y) + coordinate(nHeight)};

  MessageWriter out;
  out.u32(window->threadId);
  out.u32(hwndValue(window->parent));
  out.u32(window->visible ? 1 : 0);
  out.str(window->className);
  out.str(window->text);
  CallResult r = windowCall(Request::CreateWindow, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return nullptr;
  }
  MessageReader in(r.payload);
  window->handle = in.u32();
  HWND hwnd = hwndFromValue(window->handle);
  {
    // The window must be in the table before WM_CREATE, as the procedure may already use its
    // handle, for example to store GWL_USERDATA.
    std::lock_guard guard(table().lock);
    table().windows[window->handle] = window;
  }
  if (window->parent && parent) parent->children.push_back(hwnd);
  // A window created visible gets no WM_SHOWWINDOW here; it is only marked, and a later paint
  // draws it.
  if (window->visible) window->needsPaint = true;

  // Filled by position in the order of CREATESTRUCTW, which has height before width and Y before
  // X. The values are the caller's raw arguments, so CW_USEDEFAULT and an uncut title reach the
  // procedure.
  CREATESTRUCTW create{lpParam,
                       hInstance,
                       hMenu,
                       hWndParent,
                       nHeight,
                       nWidth,
                       Y,
                       X,
                       static_cast<LONG>(dwStyle),
                       lpWindowName,
                       lpClassName,
                       dwExStyle};
  if (callProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create),
                    GetCurrentProcessId()) == -1) {
    // Refusal by the procedure undoes everything, the kernel's entry included; the procedure still
    // gets WM_DESTROY.
    destroyTree(window);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

HWND CreateWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                   int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                   void* lpParam) {
  return CreateWindowExW(0, lpClassName, lpWindowName, dwStyle, X, Y, nWidth, nHeight, hWndParent,
                         hMenu, hInstance, lpParam);
}

BOOL DestroyWindow(HWND hWnd) {
  auto window = ownWindow(hWnd);
  if (!window) {
    // A window of another thread in this process gives access denied. One of another process is
    // not in the table and counts as an invalid handle.
    SetLastError(findWindow(hWnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  destroyTree(window);
  return TRUE;
}

// Works on the calling thread's own windows and answers 0 for others. The text messages here are
// what SetWindowTextW and GetWindowTextW rely on, so a procedure that does not pass them on has to
// answer them itself.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = ownWindow(hWnd);
  if (!window) return 0;
  switch (Msg) {
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_SETTEXT:
      window->text = textOf(reinterpret_cast<LPCWSTR>(lParam)).substr(0, kMaxTitle);
      publishWindow(*window);
      // SetWindowTextW turns this result into its own return value, so 0 would read as failure.
      return TRUE;
    case WM_GETTEXT:
      // wParam is the buffer size with the terminator, and the result is the count without it.
      return copyText(window->text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(window->text.size());
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(hWnd, &paint);
      EndPaint(hWnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    default:
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// A stored 0 and a failure look alike; only the failure sets the last error, and success does not
// clear it, so a caller who must know clears it first.
LONG_PTR GetWindowLongW(HWND hWnd, int nIndex) {
  auto window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The DWL_ indices are valid for dialogs only; on other windows they fall through to the invalid
  // parameter error.
  bool dialog = window->control == ControlKind::Dialog;
  switch (nIndex) {
    case GWL_WNDPROC:
      return reinterpret_cast<LONG_PTR>(window->proc);
    case GWL_ID:
      return window->id;
    case GWL_STYLE:
      return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(window->exStyle);
    case GWL_USERDATA:
      return window->userData;
    default:
      break;
  }
  if (dialog && nIndex == DWL_MSGRESULT) return window->messageResult;
  if (dialog && nIndex == DWL_DLGPROC) return reinterpret_cast<LONG_PTR>(window->dialogProc);
  if (dialog && nIndex == DWL_USER) return window->dialogUser;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Returns the old value, which is also how subclassing works: the old GWL_WNDPROC is kept and
// later given to CallWindowProcW. As with the getter, an old value of 0 needs the last error to
// tell it from failure.
LONG_PTR SetWindowLongW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  bool dialog = window->control == ControlKind::Dialog;
  switch (nIndex) {
    case GWL_WNDPROC: {
      auto old = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      return old;
    }
    case GWL_ID: {
      LONG_PTR old = window->id;
      window->id = static_cast<int>(dwNewLong);
      return old;
    }
    case GWL_STYLE: {
      LONG_PTR old = window->style;
      // Changes the style word alone. Visibility and the enabled state live in separate fields,
      // which ShowWindow and EnableWindow keep in step with their style bits.
      window->style = static_cast<DWORD>(dwNewLong);
      return old;
    }
    case GWL_EXSTYLE: {
      LONG_PTR old = window->exStyle;
      window->exStyle = static_cast<DWORD>(dwNewLong);
      return old;
    }
    case GWL_USERDATA: {
      LONG_PTR old = window->userData;
      window->userData = dwNewLong;
      return old;
    }
    default:
      break;
  }
  if (dialog && nIndex == DWL_MSGRESULT) {
    LONG_PTR old = window->messageResult;
    window->messageResult = dwNewLong;
    return old;
  }
  if (dialog && nIndex == DWL_DLGPROC) {
    auto old = reinterpret_cast<LONG_PTR>(window->dialogProc);
    window->dialogProc = reinterpret_cast<DLGPROC>(dwNewLong);
    return old;
  }
  if (dialog && nIndex == DWL_USER) {
    LONG_PTR old = window->dialogUser;
    window->dialogUser = dwNewLong;
    return old;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (!findWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Sent as a message so that the window's own procedure stores the text and can react to it.
  // Windows of other processes were refused above.
  return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

// For a window of this process the procedure is asked and may answer with a text of its own; for
// any other window the kernel's copy of the title is used and no message is sent.
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (findWindow(hWnd))
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, nMaxCount, reinterpret_cast<LPARAM>(lpString)));
  // Another process's window: its title as the kernel knows it.
  RemoteInfo info;
  if (!remoteInfo(hWnd, info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    // Leaves an empty, terminated text in the caller's buffer on failure.
    copyText({}, lpString, nMaxCount);
    return 0;
  }
  return copyText(info.title, lpString, nMaxCount);
}

int GetWindowTextLengthW(HWND hWnd) {
  if (findWindow(hWnd)) return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
  RemoteInfo info;
  if (!remoteInfo(hWnd, info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(info.title.size());
}

// Returns whether the window was visible before, not whether the call worked. Nothing is sent or
// published when the state stays the same.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  auto window = ownWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  BOOL wasVisible = window->visible.load() ? TRUE : FALSE;
  // Minimizing counts as hiding; all other commands show the window.
  bool show = nCmdShow != SW_HIDE && nCmdShow != SW_MINIMIZE;
  if (show != window->visible) {
    window->visible = show;
    if (show) {
      window->style |= WS_VISIBLE;
      window->needsPaint = true;
    } else {
      window->style &= ~WS_VISIBLE;
    }
    // The flags are set before the message, so the procedure already sees the new state; the
    // kernel hears of it after the procedure returns.
    callProcedure(window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0, GetCurrentProcessId());
    publishWindow(*window);
  }
  return wasVisible;
}

BOOL UpdateWindow(HWND hWnd) {
  auto window = ownWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Paints at once, without the queue, and only if a paint is pending. A hidden window keeps its
  // mark until it is shown.
  if (window->needsPaint && window->visible) {
    callProcedure(window, WM_PAINT, 0, 0, GetCurrentProcessId());
    window->needsPaint = false;
  }
  return TRUE;
}

// The rectangle and the erase flag are ignored: the whole window is marked. Nothing is drawn until
// UpdateWindow or the message loop brings WM_PAINT.
BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL) {
  auto window = ownWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  window->needsPaint = true;
  return TRUE;
}

BOOL SetForegroundWindow(HWND hWnd) {
  // Has to come before the lock, because IsWindow takes the same mutex through findWindow.
  if (!IsWindow(hWnd)) return FALSE;
  std::lock_guard guard(table().lock);
  table().foreground = hWnd;
  return TRUE;
}

// Reports what SetForegroundWindow stored in this process's table, or null after that window was
// destroyed.
HWND GetForegroundWindow() {
  std::lock_guard guard(table().lock);
  return table().foreground;
}

// The desktop is one fixed handle that no window of a process takes.
HWND GetDesktopWindow() { return hwndFromValue(0x00000010); }

BOOL IsWindow(HWND hWnd) {
  if (!hWnd) return FALSE;
  if (hWnd == GetDesktopWindow()) return TRUE;
  // While WM_DESTROY is being handled the window is still in the table, but it no longer counts as
  // a window.
  if (auto window = findWindow(hWnd)) return window->destroyed ? FALSE : TRUE;
  RemoteInfo info;
  return remoteInfo(hWnd, info) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
  if (auto window = findWindow(hWnd)) return window->visible ? TRUE : FALSE;
  RemoteInfo info;
  return remoteInfo(hWnd, info) && info.visible ? TRUE : FALSE;
}

// The kernel's reply has no enabled state, so a window of another process reads as not enabled.
BOOL IsWindowEnabled(HWND hWnd) {
  auto window = findWindow(hWnd);
  return window && window->enabled ? TRUE : FALSE;
}

// Returns TRUE if the window was disabled before, so 0 can mean either that it was enabled or that
// the handle is not one of this thread's.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  auto window = ownWindow(hWnd);
  if (!window) return FALSE;
  BOOL wasDisabled = window->enabled.load() ? FALSE : TRUE;
  window->enabled = bEnable != FALSE;
  if (bEnable) {
    window->style &= ~WS_DISABLED;
  } else {
    window->style |= WS_DISABLED;
  }
  callProcedure(window, WM_ENABLE, bEnable, 0, GetCurrentProcessId());
  return wasDisabled;
}

// Returns the previous focus. Null may mean that no window had it or that the call failed; only
// failure sets the last error.
HWND SetFocus(HWND hWnd) {
  HWND old = threadFocus();
  if (hWnd && !ownWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (old == hWnd) return old;
  // Changed before the messages go out, so GetFocus inside either handler gives the new window.
  threadFocus() = hWnd;
  if (auto previous = ownWindow(old))
    callProcedure(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0, GetCurrentProcessId());
  // Looked up only now, as the WM_KILLFOCUS handler may have destroyed the window. A null handle
  // finds nothing, so clearing the focus sends no WM_SETFOCUS.
  if (auto next = ownWindow(hWnd))
    callProcedure(next, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0, GetCurrentProcessId());
  return old;
}

HWND GetFocus() { return threadFocus(); }

HWND GetParent(HWND hWnd) {
  auto window = findWindow(hWnd);
  return window ? window->parent : nullptr;
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  auto window = ownWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Moving keeps the size and must precede sizing, which builds on the new corner: {0, 0, 10, 10}
  // moved to 5, 5 is {5, 5, 15, 15}, and size 20 by 20 then makes it {5, 5, 25, 25}.
  if (!(uFlags & SWP_NOMOVE)) {
    LONG w = window->rect.right - window->rect.left;
    LONG h = window->rect.bottom - window->rect.top;
    window->rect = {X, Y, X + w, Y + h};
  }
  if (!(uFlags & SWP_NOSIZE)) {
    window->rect.right = window->rect.left + cx;
    window->rect.bottom = window->rect.top + cy;
  }
  // Of the z-order only the topmost style bit is kept; any other hWndInsertAfter value changes
  // nothing.
  if (!(uFlags & SWP_NOZORDER)) {
    if (hWndInsertAfter == HWND_TOPMOST) window->exStyle |= WS_EX_TOPMOST;
    if (hWndInsertAfter == HWND_NOTOPMOST) window->exStyle &= ~WS_EX_TOPMOST;
  }
  // Goes through ShowWindow so that the message, the style bit and the kernel's copy follow.
  if (uFlags & SWP_SHOWWINDOW) ShowWindow(hWnd, SW_SHOW);
  if (uFlags & SWP_HIDEWINDOW) ShowWindow(hWnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  // SWP_NOZORDER keeps the null hWndInsertAfter from being looked at.
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER);
}

BOOL GetWindowRect(HWND hWnd, RECT* lpRect) {
  auto window = findWindow(hWnd);
  if (!window || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = window->rect;
  return TRUE;
}

// No border or caption is taken off: a window of 200 by 40 gives {0, 0, 200, 40}.
BOOL GetClientRect(HWND hWnd, RECT* lpRect) {
  auto window = findWindow(hWnd);
  if (!window || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = {0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top};
  return TRUE;
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The list is taken first, so the callback may create or destroy windows.
  std::vector<uint32_t> handles;
  // The kernel answers in pages; each request names the last handle already received, and 0 starts
  // from the beginning.
  uint32_t after = 0;
  for (;;) {
    MessageWriter out;
    out.u32(after);
    CallResult r = kernel::call(Request::EnumWindows, out);
    if (r.status != ERROR_SUCCESS) {
      SetLastError(r.status);
      return FALSE;
    }
    MessageReader in(r.payload);
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
      handles.push_back(in.u32());
      // The four numbers and two strings are not needed but must be read, or the next handle would
      // be taken from the wrong place.
      in.u32();
      in.u32();
      in.u32();
      in.u32();
      in.str(kMaxClassName);
      in.str(kMaxTitle);
    }
    bool more = in.u32() != 0;
    // Stops on a malformed reply or the last page; the empty check also protects back() below.
    if (!in.done() || !more || handles.empty()) break;
    after = handles.back();
  }
  // No lock is held during the callbacks, and a handle from the list may have been destroyed by
  // the time its turn comes.
  for (uint32_t handle : handles)
    if (!lpEnumFunc(hwndFromValue(handle), lParam)) break;
  return TRUE;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  if (lpClassName && IS_INTRESOURCE(lpClassName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  MessageWriter out;
  // The two flags tell the kernel whether a name was given, since a null and an empty string would
  // otherwise both arrive as empty text.
  out.u32(lpClassName ? 1 : 0);
  out.u32(lpWindowName ? 1 : 0);
  // The view points into a temporary string, which lives until the end of this statement; keeping
  // the view in a variable would leave it dangling.
  out.str(std::u16string_view(textOf(lpClassName)).substr(0, kMaxClassName));
  out.str(std::u16string_view(textOf(lpWindowName)).substr(0, kMaxTitle));
  CallResult r = kernel::call(Request::FindWindow, out);
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return nullptr;
  }
  MessageReader in(r.payload);
  uint32_t hwnd = in.u32();
  // The call itself succeeded but nothing matched; the null handle returned below then comes with
  // a last error.
  if (hwnd == 0) SetLastError(ERROR_FILE_NOT_FOUND);
  return hwndFromValue(hwnd);
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  if (auto window = findWindow(hWnd)) return copyText(window->className, lpClassName, nMaxCount);
  RemoteInfo info;
  if (!remoteInfo(hWnd, info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return copyText(info.className, lpClassName, nMaxCount);
}

// Answers from the table for this process's windows and asks the kernel for others. If both fail,
// the process id is set to 0 as well, so the caller does not read a stale value.
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  if (auto window = findWindow(hWnd)) {
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return window->threadId;
  }
  RemoteInfo info;
  if (!remoteInfo(hWnd, info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    if (lpdwProcessId) *lpdwProcessId = 0;
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = info.pid;
  return info.thread;
}

}  // namespace ce
