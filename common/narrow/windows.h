// The narrow wrappers over windows, dialogs, message boxes, strings and
// resources, and the dispatcher's message peek. Built when the platform has
// its windows area.
#pragma once

#include <ce/user.h>

// The caller's 8-bit window class record, in the platform's field order.
struct AnsiWndClass {
  ce::UINT style;
  ce::WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  ce::HINSTANCE hInstance;
  ce::HICON hIcon;
  ce::HCURSOR hCursor;
  ce::HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

// 0 when the text cannot be converted; a caption that cannot be converted is
// left out.
int AnsiMessageBox(ce::HWND window, const char* text, const char* caption, ce::UINT type);
// The extended style is always 0; null when the class is null.
ce::HWND AnsiCreateWindowEx(ce::DWORD extendedStyle, const char* className, const char* title,
                            ce::DWORD style, int x, int y, int width, int height, ce::HWND parent,
                            ce::HMENU menu, ce::HINSTANCE instance, void* parameter);
ce::ATOM AnsiRegisterClass(const AnsiWndClass* windowClass);
int AnsiDrawText(ce::HDC dc, const char* text, int count, ce::RECT* rect, ce::UINT format);
// The platform's character count; a missing string yields an empty text.
int AnsiLoadString(ce::HINSTANCE instance, ce::UINT id, char* buffer, int capacity);
// Null when the class is null or a text cannot be converted.
ce::HWND AnsiFindWindow(const char* className, const char* title);
int AnsiGetWindowText(ce::HWND window, char* buffer, int capacity);
ce::BOOL AnsiSetDlgItemText(ce::HWND dialog, int item, const char* text);
ce::BOOL AnsiSetWindowText(ce::HWND window, const char* text);
// A name or type below 0x10000 is a resource number and passes unchanged.
ce::HRSRC AnsiFindResource(ce::HMODULE module, const char* name, const char* type);
// The platform's message peek: 1 when a message was retrieved, else 0.
int PeekMessageWithPaint(ce::MSG* message, ce::HWND window, ce::UINT first, ce::UINT last,
                         ce::UINT remove);
