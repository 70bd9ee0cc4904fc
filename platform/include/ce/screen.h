// The device's screen as text: the windows of every process, a text view of
// any window (title, controls with their texts and states, the text a plain
// window draws), actions on a dialog's controls as a user would take them,
// and the screen transcript where every dialog and message box shown is
// written. The device tool and the tests' helper both use it.
//
// Views and actions are answered by the thread that owns the window, while
// it handles messages (a dialog always does). A password edit's text is
// never shown: the view and the transcript give "(hidden)" instead.
#pragma once

#include <ce/user.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ce::screen {

struct WindowSummary {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  DWORD threadId = 0;
  bool visible = false;
  std::u16string className;
  std::u16string title;
};

// Every top-level window of the device, newest first.
std::vector<WindowSummary> listWindows();

// The text view of a window of any process; ERROR_SUCCESS, or
// ERROR_INVALID_WINDOW_HANDLE / ERROR_TIMEOUT.
DWORD view(HWND hwnd, std::string& text, DWORD timeoutMs = 10000);

enum class Action : uint32_t {
  SetText = 1,  // type a text into an edit (focus, text, EN_CHANGE)
  Check = 2,    // argument "on" or "off" (a radio button: "on")
  Pick = 3,     // a list, combo or page row entry: its index or its text
  Press = 4,    // a button (as a tap: BN_CLICKED to the dialog)
  Close = 5,    // the window's close box
};

// Acts on control `controlId` of the window (0 for Close). ERROR_SUCCESS,
// ERROR_INVALID_WINDOW_HANDLE (no such window or control), ERROR_INVALID_PARAMETER
// (the control does not take that action) or ERROR_TIMEOUT.
DWORD act(HWND hwnd, Action action, int controlId, std::u16string_view argument = {},
          DWORD timeoutMs = 10000);

// The device's screen transcript: "<device>/screen-transcript.txt".
std::filesystem::path transcriptPath();

}  // namespace ce::screen
