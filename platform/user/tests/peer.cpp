// Another process of the device for the user area's tests. Modes:
//   serve   - a window of class "PeerWindowClass" that answers WM_COPYDATA,
//             asks back, reports the sender's process, blocks on request;
//             prints "ready <hwnd>" and serves until WM_CLOSE.
//   dialog  - a dialog with user name, password, check box, OK and Cancel;
//             prints "shown" when it shows and then what it was answered.
#include <ce/kernel.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace ce;

// A sender in another process has to use these same numbers, so changing one here changes what the
// peer understands.
constexpr UINT kAskBack = WM_USER + 1;
constexpr UINT kWhoSent = WM_USER + 3;
constexpr UINT kBlock = WM_USER + 4;
constexpr UINT kRegistered = WM_USER + 6;
constexpr UINT kBackValue = WM_USER + 2;
constexpr UINT kPostBack = WM_USER + 7;
constexpr UINT kNotified = WM_USER + 8;

// Each request is answered through the return value, which goes back to the process that sent it,
// or through a message posted to the window or thread the sender names.
LRESULT serveProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA: {
      auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      unsigned sum = 0;
      for (DWORD i = 0; i < record->cbData; ++i)
        sum += static_cast<const unsigned char*>(record->lpData)[i];
      // Packs three facts into one number the sender can check. With dwData 2 and the bytes 1, 2,
      // 3 the result is 2000000 + 3000 + 6 = 2003006. The remainder keeps the sum within the last
      // three digits.
      return static_cast<LRESULT>(record->dwData * 1000000 + record->cbData * 1000 + sum % 1000);
    }
    case kAskBack: {
      // Asks the sender's own window while the sender waits for this answer.
      LRESULT back = SendMessageW(hwndFromValue(static_cast<uint32_t>(wParam)), kBackValue, 21, 0);
      // The added 1 shows that the value passed through this process: if the asker's window
      // answers 42, the asker gets 43.
      return back + 1;
    }
    case kWhoSent:
      return static_cast<LRESULT>(GetMessageSenderProcessId());
    case kBlock: {
      // The event has a name so that another process can open and set it. It is created before
      // "blocked" is printed, so whoever reads that line finds it in place.
      HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"PeerRelease");
      std::printf("blocked\n");
      // Output to a pipe is held in a buffer, and this thread is about to wait, so without the
      // flush the reader would not see the line.
      std::fflush(stdout);
      WaitForSingleObject(release, INFINITE);
      CloseHandle(release);
      return 9;
    }
    case kPostBack:
      // Posts to the asker's window and to its thread.
      PostMessageW(hwndFromValue(static_cast<uint32_t>(wParam)), WM_USER + 9, 77, 0);
      PostThreadMessageW(static_cast<DWORD>(lParam), WM_USER + 10, 78, 0);
      return 1;
    case kNotified:
      // SendNotifyMessageW gives its sender no result, so a posted message is what can show that
      // this one was handled.
      PostMessageW(hwndFromValue(static_cast<uint32_t>(wParam)), WM_USER + 11, 79, 0);
      return 0;
    case kRegistered:
      // Returns the number this process got for the name, which the sender can compare with its
      // own.
      return static_cast<LRESULT>(RegisterWindowMessageW(u"Peer Shared Message"));
    case WM_DESTROY:
      // Ends the loop in serve: GetMessageW returns 0 for the quit message, and the process then
      // exits with 0.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

int serve() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = serveProc;
  wc.lpszClassName = u"PeerWindowClass";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowW(u"PeerWindowClass", u"Peer", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                            nullptr);
  if (!hwnd) return 1;
  // Printed once the window exists, so a reader can send to the number straight away.
  std::printf("ready %u\n", hwndValue(hwnd));
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

constexpr DialogItemTemplate kLogonItems[] = {
    {u"STATIC", u"User name:", 1001, 0, 4, 4, 60, 12},
    {u"EDIT", nullptr, 1003, WS_TABSTOP, 70, 4, 100, 12},
    {u"STATIC", u"Password:", 1002, 0, 4, 20, 60, 12},
    {u"EDIT", nullptr, 1004, WS_TABSTOP | ES_PASSWORD, 70, 20, 100, 12},
    {u"BUTTON", u"Save password", 1006, WS_TABSTOP | BS_AUTOCHECKBOX, 4, 36, 120, 12},
    {u"BUTTON", u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 4, 56, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 60, 56, 50, 14},
};
// The 7 has to match the number of rows in kLogonItems.
constexpr DialogTemplate kLogon{
    DS_MODALFRAME | WS_CAPTION, u"Log on", 0, 0, 180, 80, kLogonItems, 7, 101};

// There is no answer record here, since the results leave the process as printed lines. Commands
// other than OK and Cancel are reported as not handled.
BOOL logonProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    SetDlgItemTextW(dlg, 1003, u"guest");
    std::printf("shown\n");
    std::fflush(stdout);
    return TRUE;
  }
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    char16_t user[64], password[64];
    GetDlgItemTextW(dlg, 1003, user, 64);
    GetDlgItemTextW(dlg, 1004, password, 64);
    // Runs for Cancel as well as OK, and before EndDialog, while the controls can still be read.
    // The flush in dialog() sends this line out together with the result.
    std::printf("user=%s password=%s saved=%u\n", wideToUtf8(user).c_str(),
                wideToUtf8(password).c_str(), IsDlgButtonChecked(dlg, 1006));
    EndDialog(dlg, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

int dialog() {
  INT_PTR result = DialogBoxIndirectParamW(nullptr, &kLogon, nullptr, logonProc, 0);
  std::printf("result=%ld\n", static_cast<long>(result));
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The exit code tells the outcomes apart: 0 for a mode that ran to its end, 1 when serve could not
// create its window, and 2 for a missing or unknown mode.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc >= 2 && std::strcmp(argv[1], "dialog") == 0) return dialog();
  return 2;
}
