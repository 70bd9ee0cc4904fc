// The narrow wrappers over the windows area.
#include "common/narrow/windows.h"

#include "common/narrow/narrow.h"
#include "common/narrow/wide.h"

#include <ce/heap.h>
#include <ce/text.h>

#include <cstdint>

namespace {

using korvel::narrow::detail::Wide;

// Runs a wide call that fills a UTF-16 buffer of `capacity` characters and
// converts the text back into the caller's 8-bit buffer of that capacity.
template <typename Call>
int narrowResult(char* buffer, int capacity, Call call) {
  // Without room for at least the NUL there is nothing to fill, and the later writes to buffer[0]
  // rely on this check.
  if (!buffer || capacity <= 0) return 0;
  // LPTR zeroes the block, so a call that stores nothing leaves an empty text; that is how a
  // missing string becomes "". The extra unit keeps a NUL behind the text even if the call fills
  // all `capacity` units. A capacity of 16 allocates 34 bytes, and the cast comes first so that
  // the addition cannot overflow an int.
  auto* wide =
      static_cast<char16_t*>(ce::LocalAlloc(ce::LPTR, (static_cast<size_t>(capacity) + 1) * 2));
  if (!wide) {
    buffer[0] = '\0';
    return 0;
  }
  // This count is the wide call's own, in UTF-16 units, and is returned as it is; it does not
  // measure the bytes stored in `buffer`.
  int count = call(wide, capacity);
  // The length -1 converts up to and including the NUL. A result of 0 also covers text whose bytes
  // do not fit, possible when a character needs two bytes; the buffer is then emptied so that the
  // caller never reads an unterminated piece.
  if (ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, -1, buffer, capacity, nullptr, nullptr) <= 0) {
    buffer[0] = '\0';
  }
  ce::LocalFree(wide);
  return count;
}

// A resource name or type: a number below 0x10000 passes as it is.
bool isNumber(const char* value) { return reinterpret_cast<uintptr_t>(value) < 0x10000; }

}  // namespace

int AnsiMessageBox(ce::HWND window, const char* text, const char* caption, ce::UINT type) {
  Wide wideText(text);
  // The text is required, so this tests get(); ok() would accept a null text.
  if (!wideText.get()) return 0;
  Wide wideCaption(caption);
  return ce::MessageBoxW(window, wideText.get(), wideCaption.get(), type);
}

ce::HWND AnsiCreateWindowEx(ce::DWORD, const char* className, const char* title, ce::DWORD style,
                            int x, int y, int width, int height, ce::HWND parent, ce::HMENU menu,
                            ce::HINSTANCE instance, void* parameter) {
  if (!className) return nullptr;
  Wide wideClass(className);
  Wide wideTitle(title);
  // Only the class is checked. A title that fails to convert does not stop the creation; the
  // window is then created with a null title.
  if (!wideClass.get()) return nullptr;
  return ce::CreateWindowExW(0, wideClass.get(), wideTitle.get(), style, x, y, width, height,
                             parent, menu, instance, parameter);
}

ce::ATOM AnsiRegisterClass(const AnsiWndClass* windowClass) {
  if (!windowClass) return 0;
  Wide menu(windowClass->lpszMenuName);
  Wide name(windowClass->lpszClassName);
  // The menu name is optional: ok() accepts a null one and rejects only a failed conversion. The
  // class name must be present, hence get().
  if (!menu.ok() || !name.get()) return 0;
  ce::WNDCLASSW wide{};
  wide.style = windowClass->style;
  wide.lpfnWndProc = windowClass->lpfnWndProc;
  wide.cbClsExtra = windowClass->cbClsExtra;
  wide.cbWndExtra = windowClass->cbWndExtra;
  wide.hInstance = windowClass->hInstance;
  wide.hIcon = windowClass->hIcon;
  wide.hCursor = windowClass->hCursor;
  wide.hbrBackground = windowClass->hbrBackground;
  // Both pointers belong to the Wide objects above, which release them on return, so the
  // registration has to happen while those are in scope.
  wide.lpszMenuName = menu.get();
  wide.lpszClassName = name.get();
  return ce::RegisterClassW(&wide);
}

int AnsiDrawText(ce::HDC dc, const char* text, int count, ce::RECT* rect, ce::UINT format) {
  Wide wideText(text);
  if (!wideText.get()) return 0;
  return ce::DrawTextW(dc, wideText.get(), count, rect, format);
}

int AnsiLoadString(ce::HINSTANCE instance, ce::UINT id, char* buffer, int capacity) {
  return narrowResult(buffer, capacity, [&](char16_t* wide, int units) {
    return ce::LoadStringW(instance, id, wide, units);
  });
}

ce::HWND AnsiFindWindow(const char* className, const char* title) {
  if (!className) return nullptr;
  Wide wideClass(className);
  Wide wideTitle(title);
  // A null title matches a window of the class whatever its title. A failed conversion must not
  // turn into that wildcard, so ok() tells the two apart.
  if (!wideClass.get() || !wideTitle.ok()) return nullptr;
  return ce::FindWindowW(wideClass.get(), wideTitle.get());
}

int AnsiGetWindowText(ce::HWND window, char* buffer, int capacity) {
  return narrowResult(buffer, capacity, [&](char16_t* wide, int units) {
    return ce::GetWindowTextW(window, wide, units);
  });
}

ce::BOOL AnsiSetDlgItemText(ce::HWND dialog, int item, const char* text) {
  Wide wideText(text);
  // A null text passes on as null, but a failed conversion stops here and leaves the item's text
  // untouched.
  if (!wideText.ok()) return ce::FALSE;
  return ce::SetDlgItemTextW(dialog, item, wideText.get());
}

ce::BOOL AnsiSetWindowText(ce::HWND window, const char* text) {
  Wide wideText(text);
  if (!wideText.ok()) return ce::FALSE;
  return ce::SetWindowTextW(window, wideText.get());
}

ce::HRSRC AnsiFindResource(ce::HMODULE module, const char* name, const char* type) {
  // A resource number is a pointer-sized value below 0x10000, never text.
  bool nameIsNumber = isNumber(name);
  bool typeIsNumber = isNumber(type);
  // Wide would read a number as an address, so it gets null instead, and the flags rather than the
  // null decide what is passed on.
  Wide wideName(nameIsNumber ? nullptr : name);
  Wide wideType(typeIsNumber ? nullptr : type);
  // Only text has to have a conversion. Name 7 with type 10 skips both checks and goes through as
  // 7 and 10; a null name counts as the number 0 and stays null.
  if ((!nameIsNumber && !wideName.get()) || (!typeIsNumber && !wideType.get())) return nullptr;
  auto pass = [](const char* original, const char16_t* converted, bool number) {
    return number ? reinterpret_cast<const char16_t*>(original) : converted;
  };
  return ce::FindResourceW(module, pass(name, wideName.get(), nameIsNumber),
                           pass(type, wideType.get(), typeIsNumber));
}

int PeekMessageWithPaint(ce::MSG* message, ce::HWND window, ce::UINT first, ce::UINT last,
                         ce::UINT remove) {
  return ce::PeekMessageW(message, window, first, last, remove) ? 1 : 0;
}
