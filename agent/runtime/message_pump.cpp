// The dispatcher's message seam filled by the platform's windows area: the
// message-aware wait, the peek, the dialog check, quit and dispatch.
#include "agent/runtime/threads.h"

#include <ce/user.h>

namespace kvl {
namespace {

ce::DWORD waitForHandlesOrMessages(ce::DWORD count, const ce::HANDLE* handles, ce::DWORD timeout) {
  return ce::MsgWaitForMultipleObjectsEx(count, handles, timeout, kQueueWakeMask, 0);
}

// PeekMessageWithPaint: the plain peek with remove.
int peekMessage(PumpMessage* message) {
  ce::MSG msg{};
  if (!ce::PeekMessageW(&msg, nullptr, 0, 0, ce::PM_REMOVE)) return 0;
  *message = {msg.hwnd, msg.message, msg.wParam, msg.lParam};
  return 1;
}

ce::MSG toMsg(const PumpMessage* message) {
  ce::MSG msg{};
  msg.hwnd = static_cast<ce::HWND>(message->window);
  msg.message = message->message;
  msg.wParam = message->wParam;
  msg.lParam = message->lParam;
  return msg;
}

int isDialogMessage(void* dialog, PumpMessage* message) {
  ce::MSG msg = toMsg(message);
  return ce::IsDialogMessageW(static_cast<ce::HWND>(dialog), &msg) ? 1 : 0;
}

void postQuit(int exitCode) { ce::PostQuitMessage(exitCode); }

void translateAndDispatch(const PumpMessage* message) {
  ce::MSG msg = toMsg(message);
  ce::TranslateMessage(&msg);
  ce::DispatchMessageW(&msg);
}

constexpr MessagePump kPlatformPump = {waitForHandlesOrMessages, peekMessage, isDialogMessage,
                                       postQuit, translateAndDispatch};

}  // namespace

const MessagePump* PlatformMessagePump() { return &kPlatformPump; }

}  // namespace kvl
