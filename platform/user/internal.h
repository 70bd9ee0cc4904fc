// What the user area's files share: windows of this process, the per-thread
// message queues, and the link to the device kernel's window registry.
#pragma once

#include "../kernel/protocol/client.h"
#include <ce/user.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ce::user::detail {

// Messages of the layer itself, outside the 16-bit range of real messages:
// the screen's questions to the thread that owns a window.
constexpr UINT kScreenView = 0x7FFF0001;
constexpr UINT kScreenAct = 0x7FFF0002;

enum class ControlKind { None, Static, Edit, Button, ComboBox, ListBox, Tab, Dialog };

struct ListItem {
  std::u16string text;
  LONG_PTR data = 0;
};

struct PropertySheetState;

// A window of this process. Fields are used by the owning thread only,
// except the ones fixed at creation (handle, thread, class, parent, id).
struct Window {
  uint32_t handle = 0;
  DWORD threadId = 0;
  std::u16string className;
  ControlKind control = ControlKind::None;
  WNDPROC proc = nullptr;
  HWND parent = nullptr;
  int id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND owner = nullptr;  // a popup's owner
  // Read by other threads too (IsWindow, IsWindowVisible, IsWindowEnabled).
  std::atomic<bool> visible{false};
  std::atomic<bool> enabled{true};
  std::atomic<bool> destroyed{false};
  bool needsPaint = false;
  RECT rect{};
  LONG_PTR userData = 0;
  std::u16string text;
  std::vector<HWND> children;  // in creation order
  // Controls.
  UINT check = BST_UNCHECKED;
  std::vector<ListItem> items;
  int selection = -1;
  int limit = 0;  // 0: the default
  DWORD selStart = 0;
  DWORD selEnd = 0;
  // Dialogs.
  DLGPROC dialogProc = nullptr;
  LONG_PTR messageResult = 0;
  LONG_PTR dialogUser = 0;
  bool dialogEnded = false;
  INT_PTR dialogResult = 0;
  WORD templateId = 0;
  bool messageBox = false;
  UINT boxType = 0;  // a message box's style
  std::shared_ptr<PropertySheetState> sheet;
  // Drawing: the texts drawn into the window since it was last painted.
  std::vector<std::u16string> drawn;
};

std::shared_ptr<Window> findWindow(HWND hwnd);
// The window when it belongs to the calling thread, else null.
std::shared_ptr<Window> ownWindow(HWND hwnd);
std::vector<std::shared_ptr<Window>> windowsOfThread(DWORD threadId);
HWND handleOf(const Window& window);

// Destroys a window and its children (the calling thread's).
void destroyTree(const std::shared_ptr<Window>& window);

// A window request to the device kernel for the calling thread (its
// mailbox registered first).
kernel::CallResult windowCall(kernel::Request type, const kernel::MessageWriter& payload);
// Drops the timers of a window that goes.
void dropTimersOf(HWND hwnd);

// Tells the kernel a top-level window's title or visibility changed.
void publishWindow(const Window& window);

// Sends with a reply block: internal messages (screen) carry bytes both ways.
struct SendResult {
  DWORD status = ERROR_SUCCESS;
  LRESULT result = 0;
  std::vector<uint8_t> data;
};
SendResult sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                       const std::vector<uint8_t>& data, DWORD timeoutMs, bool notify);

// Runs one window procedure call on the calling thread with the sender's
// process noted for GetMessageSenderProcessId.
LRESULT callProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                      LPARAM lParam, DWORD senderPid);

// Handles every message sent to the calling thread's windows that is waiting.
void handleSentMessages();

// The screen's answers, run on the window's own thread.
std::vector<uint8_t> describeForScreen(HWND hwnd);
LRESULT actForScreen(HWND hwnd, const std::vector<uint8_t>& request);

// Appends to the device's screen transcript (one write per entry).
void appendTranscript(const std::string& text);

// Built-in control procedures.
LRESULT staticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT editProc(HWND, UINT, WPARAM, LPARAM);
LRESULT buttonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT comboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT listProc(HWND, UINT, WPARAM, LPARAM);
LRESULT tabProc(HWND, UINT, WPARAM, LPARAM);
LRESULT dialogWindowProc(HWND, UINT, WPARAM, LPARAM);

// Runs the modal loop of a dialog until EndDialog; returns its result.
INT_PTR runModal(const std::shared_ptr<Window>& dialog, HWND owner);
// Creates a dialog from a template (not yet shown), WM_INITDIALOG sent.
HWND createDialog(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent,
                  DLGPROC proc, LPARAM initParam, bool child);

// Text helpers.
std::u16string textOf(LPCWSTR text);
int copyText(const std::u16string& text, LPWSTR buffer, int capacity);

// The focus of the calling thread.
HWND& threadFocus();

// The template of a dialog resource of a module, or null.
const DialogTemplate* findDialogTemplate(HINSTANCE instance, LPCWSTR name);

// Property sheets: the sheet's handling of its tab and buttons.
LRESULT sheetCommand(const std::shared_ptr<Window>& sheet, WPARAM wParam);
void sheetSelect(const std::shared_ptr<Window>& sheet, int page);

}  // namespace ce::user::detail
