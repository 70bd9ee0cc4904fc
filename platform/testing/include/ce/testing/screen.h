// Test support for the device's screen: wait for a dialog or message box
// to be shown (in this or any other process of the device), read it as text
// and answer it through ce/screen.h, as a person does with the device tool.
#pragma once

#include <ce/screen.h>

#include <string>
#include <string_view>

namespace ce::testing {

// The shown dialog or message box with this title, or null after the bound
// (device milliseconds). It waits on the screen transcript, which every
// dialog is written to when it shows.
HWND waitForDialog(std::u16string_view title, DWORD boundMs = 10000);
// The same by the dialog template's resource id.
HWND waitForDialogTemplate(WORD templateId, DWORD boundMs = 10000);
// The window's text view ("" when it is gone).
std::string viewOf(HWND hwnd);
// The whole screen transcript so far.
std::string readTranscript();

// While one lives, a message box of this process that nobody waits for
// (through waitForDialog with its title) and that is still showing a moment
// after it appeared fails the running test with its caption and text, and is
// closed, so the code that showed it goes on and the test ends instead of
// waiting for its time-out.
class FailUnexpectedBoxes {
 public:
  FailUnexpectedBoxes();
  ~FailUnexpectedBoxes();
  FailUnexpectedBoxes(const FailUnexpectedBoxes&) = delete;
  FailUnexpectedBoxes& operator=(const FailUnexpectedBoxes&) = delete;
};

}  // namespace ce::testing
