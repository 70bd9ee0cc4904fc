// A stand-in for the terminal client's task manager: a window of the class
// "WBTTaskmanWindow" that says "READY" once it exists and, for each message
// it is sent, "MESSAGE <number> <wParam> <lParam>"; it ends after message
// 2051.
#include <ce/module.h>
#include <ce/user.h>

#include <cstdio>

namespace {

ce::LRESULT windowProcedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                            ce::LPARAM lParam) {
  if (message >= ce::WM_USER) {
    std::printf("MESSAGE %u %lu %ld\n", message, static_cast<unsigned long>(wParam),
                static_cast<long>(lParam));
    std::fflush(stdout);
    if (message == 2051) ce::PostQuitMessage(0);
    return 0;
  }
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main() {
  ce::WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = ce::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = u"WBTTaskmanWindow";
  if (!ce::RegisterClassW(&windowClass)) return 2;
  ce::HWND window = ce::CreateWindowExW(0, u"WBTTaskmanWindow", u"", 0, 0, 0, 0, 0, nullptr,
                                        nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 3;
  std::printf("READY\n");
  std::fflush(stdout);
  ce::MSG message{};
  while (ce::GetMessageW(&message, nullptr, 0, 0) > 0) ce::DispatchMessageW(&message);
  return 0;
}
