// What the server-address dialog, the properties sheet and its pages share
// inside the dialogs library: control ids, the frame every page procedure
// runs in, and small helpers over the agent context and boxed values.
#pragma once

#include "agent/dialogs/dialogs.h"

#include <cstdint>

namespace kvl::dialogs {

// Controls of dialog 120 and the server page.
constexpr int kUrlLabel = 100;
constexpr int kUrlEdit = 111;
constexpr int kUrlWarning = 227;
constexpr int kChangeButton = 181;
constexpr int kLogonLabel = 101;
constexpr int kLogonList = 116;
constexpr int kSavePasswordBox = 192;

// Application display page.
constexpr int kStartMenuBox = 104;
constexpr int kStartMenuFolderEdit = 105;
constexpr int kDesktopBox = 106;
constexpr int kDesktopNameEdit = 107;
constexpr int kSystemTrayBox = 108;

// Application refresh page.
constexpr int kRefreshOnStartBox = 112;
constexpr int kRefreshOnLaunchBox = 113;
constexpr int kRefreshPollBox = 114;
constexpr int kRefreshHoursEdit = 115;

// Session options page.
constexpr int kColourList = 150;
constexpr int kSoundList = 151;
constexpr int kWindowSizeList = 152;
constexpr int kKeyList = 405;

// Reconnect options page.
constexpr int kLogonReconnectBox = 197;
constexpr int kLogonDisconnectedOnly = 199;
constexpr int kLogonActiveAndDisconnected = 200;
constexpr int kButtonReconnectBox = 198;
constexpr int kButtonDisconnectedOnly = 201;
constexpr int kButtonActiveAndDisconnected = 202;

// Where every page sits within the sheet.
constexpr int kPageX = 20;
constexpr int kPageY = 40;

// One kind of page: the process-wide pointer to its agent context (set at
// WM_INITDIALOG, the only message that carries it) and its steps; a null
// step is not handled.
struct PageKind {
  AgentContext** context;
  void (*init)(ce::HWND page, AgentContext* context);
  void (*command)(ce::HWND page, AgentContext* context, ce::WPARAM wParam);
  void (*apply)(ce::HWND page, AgentContext* context);
  // Fills *answer (which starts as 1) and returns 1 when the page's values
  // are acceptable; null: the page always answers 1.
  ce::BOOL (*mark)(ce::HWND page, AgentContext* context, uint32_t* answer);
  bool initAgainOnReinit;
};

// The behaviour all pages share: registration, position, wait cursor, the
// apply step on PSN_APPLY, WM_PAGE_MARK (asked when the page is left) and
// WM_PAGE_REINIT.
ce::BOOL RunPage(const PageKind& kind, ce::HWND page, ce::UINT message, ce::WPARAM wParam,
                 ce::LPARAM lParam);

// Enters a window into the context's registered windows (at most 7; a
// further one is not recorded) and takes it out again.
void RegisterWindow(AgentContext* context, ce::HWND window);
void UnregisterWindow(AgentContext* context, ce::HWND window);
// Shows the wait cursor while a download of dialog 120 runs; true when shown.
bool ShowWaitCursorWhenBusy(const AgentContext* context);

// Loads template 120 and runs the server-address dialog modally over the
// owner (null: none); the dialog's result, -1 when it cannot be shown.
ce::INT_PTR RunServerAddressDialog(AgentContext* context, ce::HWND owner);

inline ce::HINSTANCE InstanceOf(const AgentContext* context) {
  return static_cast<ce::HINSTANCE>(context->moduleInstance);
}

// A boxed value's value, 0 when absent; and a value boxed into the slot.
inline uint32_t BoxedValue(const uint32_t* slot) { return slot ? *slot : 0; }
inline void SetBoxedValue(uint32_t** slot, uint32_t value) { CopyBoxedValue(slot, &value); }

// Strings loaded narrow from the module's table.
constexpr ce::UINT kErrorCaption = 139;
constexpr ce::UINT kUpdateFailedText = 140;

}  // namespace kvl::dialogs
