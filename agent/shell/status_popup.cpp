// The status popup: a captioned pop-up window in the bottom right corner of
// the usable screen that shows a title and a body for 5000 ms, on a thread of
// its own. A newer request while one is shown replaces its texts and starts
// its time again.
#include "agent/shell/shell.h"

#include "common/narrow/windows.h"

#include <ce/kernel.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kvl {
namespace {

// One popup request with its texts already loaded, so the popup thread needs no access to the
// controller's state. Each heap copy has one owner at a time: ShowStatusPopup, then the popup
// thread, then the window that shows it.
struct PopupRecord {
  ce::HINSTANCE instance;
  char title[kMessageChars];
  char body[kMessageChars];
};

// The process-wide record; two requests from different threads take turns.
std::mutex popupLock;
// Filled and copied under popupLock; popup threads read only their own heap copy, so a later
// request cannot change texts being drawn.
PopupRecord popupRecord;
// Each request runs on a new thread, but the window class is registered once for the process.
std::once_flag classOnce;

constexpr int kPopupMargin = 5;

ce::LRESULT StatusPopupWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                                  ce::LPARAM lParam);

PopupRecord* recordOf(ce::HWND window) {
  return reinterpret_cast<PopupRecord*>(ce::GetWindowLongW(window, ce::GWL_USERDATA));
}

// Sets the caption again on each paint, because a record adopted since creation may carry another
// title. The window keeps the size measured for its first record.
void paint(ce::HWND window) {
  PopupRecord* record = recordOf(window);
  if (!record) return;
  AnsiSetWindowText(window, record->title);
  ce::PAINTSTRUCT paint{};
  ce::HDC dc = ce::BeginPaint(window, &paint);
  ce::RECT client{};
  ce::GetClientRect(window, &client);
  ce::FillRect(dc, &client, ce::GetSysColorBrush(ce::COLOR_BTNFACE));
  ce::RECT text = client;
  // DT_CALCRECT draws nothing; it only changes the rectangle to the size the wrapped body needs.
  AnsiDrawText(dc, record->body, -1, &text, ce::DT_CALCRECT | ce::DT_CENTER | ce::DT_WORDBREAK);
  int width = text.right - text.left;
  int height = text.bottom - text.top;
  int clientWidth = client.right - client.left;
  int clientHeight = client.bottom - client.top;
  // Centres the body in whichever direction has room. In a 200 by 60 client area, a 120 by 20 text
  // gets left 40, top 20, right 160 and bottom 40. A text too large in one direction starts at
  // that edge and is cut to the client size.
  if (width < clientWidth || height < clientHeight) {
    text.left = client.left + std::max(0, (clientWidth - width) / 2);
    text.top = client.top + std::max(0, (clientHeight - height) / 2);
    text.right = text.left + std::min(width, clientWidth);
    text.bottom = text.top + std::min(height, clientHeight);
  }
  ce::SetBkMode(dc, ce::TRANSPARENT);
  AnsiDrawText(dc, record->body, -1, &text, ce::DT_CENTER | ce::DT_WORDBREAK);
  ce::EndPaint(window, &paint);
}

// Takes the record handed over with a message (the window's own copy from
// then on).
void adopt(ce::HWND window, PopupRecord* handed) {
  delete recordOf(window);
  ce::SetWindowLongW(window, ce::GWL_USERDATA, reinterpret_cast<ce::LONG_PTR>(handed));
}

ce::LRESULT StatusPopupWindowProc(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                                  ce::LPARAM lParam) {
  switch (message) {
    case ce::WM_CREATE: {
      auto* create = reinterpret_cast<const ce::CREATESTRUCTW*>(lParam);
      adopt(window, static_cast<PopupRecord*>(create->lpCreateParams));
      ce::PostMessageW(window, ce::WM_PAINT, 0, 0);
      ce::SetTimer(window, kStatusPopupTimer, kStatusPopupMs, nullptr);
      return 0;
    }
    case ce::WM_PAINT:
      paint(window);
      return 0;
    case ce::WM_TIMER:
      // A nonzero lParam marks a record posted by StatusPopupThread; the window's own timer has no
      // callback and arrives with 0. Setting the timer again under the same id replaces the
      // running one, so a request 3000 ms into the display keeps the popup up until about 8000 ms.
      if (lParam != 0) {
        adopt(window, reinterpret_cast<PopupRecord*>(lParam));
        ce::SetTimer(window, kStatusPopupTimer, kStatusPopupMs, nullptr);
        ce::ShowWindow(window, ce::SW_SHOW);
        ce::SetForegroundWindow(window);
        ce::PostMessageW(window, ce::WM_PAINT, 0, 0);
        return 0;
      }
      if (wParam != kStatusPopupTimer) return 0;
      ce::ShowWindow(window, ce::SW_HIDE);
      ce::KillTimer(window, kStatusPopupTimer);
      // Ends the message loop in StatusPopupThread, which then destroys the window; WM_DESTROY
      // frees the last record.
      ce::PostQuitMessage(0);
      return 0;
    case ce::WM_DESTROY:
      adopt(window, nullptr);
      return 0;
    default:
      return ce::DefWindowProcW(window, message, wParam, lParam);
  }
}

void registerClass(ce::HINSTANCE instance) {
  std::call_once(classOnce, [instance] {
    ce::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = StatusPopupWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kStatusPopupClass;
    ce::RegisterClassW(&windowClass);
  });
}

ce::DWORD StatusPopupThread(void* arg) {
  std::unique_ptr<PopupRecord> record(static_cast<PopupRecord*>(arg));
  registerClass(record->instance);
  // With a popup already up, this thread only passes its record on and ends. Ownership moves only
  // if the post succeeds; otherwise the record is freed here on return.
  if (ce::HWND shown = ce::FindWindowW(kStatusPopupClass, nullptr)) {
    if (ce::PostMessageW(shown, ce::WM_TIMER, 0, reinterpret_cast<ce::LPARAM>(record.get())))
      record.release();
    return 0;
  }
  int screenWidth = ce::GetSystemMetrics(ce::SM_CXSCREEN);
  int caption = ce::GetSystemMetrics(ce::SM_CYCAPTION);
  // Two caption heights are kept free at the bottom: a 320 pixel screen with a 24 pixel caption
  // leaves 272.
  int usable = ce::GetSystemMetrics(ce::SM_CYSCREEN) - 2 * caption;
  ce::HDC dc = ce::GetDC(nullptr);
  ce::RECT title{0, 0, screenWidth, usable};
  AnsiDrawText(dc, record->title, -1, &title, ce::DT_CALCRECT);
  ce::RECT body{0, 0, screenWidth, usable};
  AnsiDrawText(dc, record->body, -1, &body, ce::DT_CALCRECT | ce::DT_CENTER | ce::DT_WORDBREAK);
  ce::ReleaseDC(nullptr, dc);
  int width = std::max(title.right - title.left, body.right - body.left) +
              2 * (ce::GetSystemMetrics(ce::SM_CXDLGFRAME) + kPopupMargin);
  int height = (body.bottom - body.top) + caption +
               2 * (ce::GetSystemMetrics(ce::SM_CYDLGFRAME) + kPopupMargin);
  int x = 0;
  if (width > screenWidth)
    width = screenWidth;
  else
    x = screenWidth - width;
  // The window's bottom edge always lies at the usable height. With 272 usable, a height of 80
  // gives y 192, while a height of 300 gives y 0 and a window cut to 272.
  int y = height > usable ? 0 : usable - height;
  ce::HINSTANCE instance = record->instance;
  ce::HWND window = AnsiCreateWindowEx(0, "KorvelSystemTrayMessage", record->title,
                                       ce::WS_POPUP | ce::WS_VISIBLE | ce::WS_CAPTION, x, y, width,
                                       usable - y, nullptr, nullptr, instance, record.get());
  if (!window) return 0;
  record.release();  // the window's own copy now
  ce::UpdateWindow(window);
  ce::MSG message{};
  while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ce::TranslateMessage(&message);
    ce::DispatchMessageW(&message);
  }
  // The window goes with its thread, as on the device: a later request finds
  // no popup and makes a new one.
  ce::DestroyWindow(window);
  return 0;
}

}  // namespace

// Returns without waiting for the popup. An empty body shows nothing, and an empty title becomes a
// single space.
void ShowStatusPopup(AgentState* state, ce::UINT titleId, ce::UINT bodyId) {
  auto copy = std::make_unique<PopupRecord>();
  {
    std::lock_guard guard(popupLock);
    popupRecord.instance = static_cast<ce::HINSTANCE>(state->moduleInstanceForStrings);
    AnsiLoadString(popupRecord.instance, titleId, popupRecord.title, kMessageChars);
    AnsiLoadString(popupRecord.instance, bodyId, popupRecord.body, kMessageChars);
    if (!popupRecord.body[0]) return;
    if (!popupRecord.title[0]) std::strcpy(popupRecord.title, " ");
    *copy = popupRecord;
  }
  ce::HANDLE thread = ce::CreateThread(nullptr, 0, StatusPopupThread, copy.get(), 0, nullptr);
  if (!thread) return;
  // Released only once the thread exists, since that thread now frees the record; if creation
  // fails, the copy is freed here.
  copy.release();
  ce::CloseHandle(thread);
}

}  // namespace kvl
