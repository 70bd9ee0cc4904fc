// Drawing, recorded and not rendered: device contexts remember their window,
// and the texts drawn into a window are what the screen shows for it.
// Brushes, bitmaps and cursors are objects of the handle table; metrics and
// colour depth come from the device profile.
#include "internal.h"

#include <ce/host/device.h>
#include <ce/host/object.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

namespace ce {
namespace user::detail {
// Answers the drawing calls without producing pixels: text drawn through a window's device context
// is appended to that window's drawn list, while colours, modes and selections are just stored on
// the context. Contexts, brushes, bitmaps, cursors, icons and fonts share one handle-table class
// and are told apart by its type tag. BeginPaint empties the list and hands out a context, the
// text calls add to it, and EndPaint closes that context. The list is reached only through
// ownWindow, so drawing from another thread leaves it alone.
const void* resourceBytes(HINSTANCE instance, LPCWSTR name, LPCWSTR type, DWORD& size);
namespace {

// Every system font cell is this size.
constexpr LONG kCharWidth = 6;
constexpr LONG kCharHeight = 13;

// One class serves all the drawing handles. The handle table sees the same kind for each, so the
// constant type member is what keeps a brush from being accepted as a device context.
class DrawingObject : public Object {
 public:
  enum class Type { DeviceContext, Brush, Bitmap, Cursor, Icon, Font };
  explicit DrawingObject(Type t) : type(t) {}
  ObjectKind kind() const override { return ObjectKind::Other; }
  const Type type;
  // Device contexts.
  HWND window = nullptr;
  // Null until the first SelectObject. This is a plain handle, so selecting an object does not
  // keep it alive.
  HGDIOBJ selected = nullptr;
  COLORREF textColor = 0;
  COLORREF backColor = 0xFFFFFF;
  int backMode = OPAQUE;
  // Brushes.
  COLORREF color = 0;
  // Bitmaps.
  LONG width = 0;
  LONG height = 0;
  WORD bitsPerPixel = 0;
  bool stock = false;
};

// Gives the object only if the handle has the wanted type. Otherwise it sets ERROR_INVALID_HANDLE
// and returns null, so callers can simply return their own failure value.
std::shared_ptr<DrawingObject> drawingObject(HANDLE handle, DrawingObject::Type type) {
  auto object = std::dynamic_pointer_cast<DrawingObject>(lookupHandle(handle, ObjectKind::Other));
  if (!object || object->type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

HANDLE make(DrawingObject::Type type, const std::function<void(DrawingObject&)>& fill = {}) {
  auto object = std::make_shared<DrawingObject>(type);
  // The fields are filled before the handle is registered, so nobody can look up a half-made
  // object.
  if (fill) fill(*object);
  return registerHandle(object);
}

// Stock objects are made once and never go.
HANDLE stockObject(int index, DrawingObject::Type type) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, HANDLE> made;
  // Held across both the lookup and the creation, so two threads asking for the same object get
  // one handle.
  std::lock_guard guard(lock);
  auto key = std::make_pair(static_cast<int>(type), index);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  HANDLE handle = make(type, [&](DrawingObject& o) { o.stock = true; });
  made[key] = handle;
  return handle;
}

void record(HDC hdc, std::u16string text) {
  auto dc = drawingObject(hdc, DrawingObject::Type::DeviceContext);
  // A context from CreateCompatibleDC has no window, so text drawn into it is accepted but kept
  // nowhere.
  if (!dc || !dc->window) return;
  if (auto window = ownWindow(dc->window)) window->drawn.push_back(std::move(text));
}

struct Metric {
  int index;
  int value;
};

// The device's fixed metrics; the screen size comes from the profile.
constexpr Metric kMetrics[] = {
    {SM_CXVSCROLL, 13}, {SM_CYHSCROLL, 13}, {SM_CYCAPTION, 26}, {SM_CXBORDER, 1},
    {SM_CYBORDER, 1},   {SM_CXDLGFRAME, 3}, {SM_CYDLGFRAME, 3}, {SM_CXICON, 32},
    {SM_CYICON, 32},    {SM_CXSMICON, 16},  {SM_CYSMICON, 16},
};

}  // namespace
}  // namespace user::detail

using namespace user::detail;

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR lpCursorName) {
  return stockObject(static_cast<int>(reinterpret_cast<uintptr_t>(lpCursorName) & 0xFFFF),
                     DrawingObject::Type::Cursor);
}

HCURSOR SetCursor(HCURSOR hCursor) {
  // One cursor for the whole process, not one per thread. The exchange stores the new handle and
  // fetches the previous one in a single step; the first call returns null.
  static std::atomic<HCURSOR> current{nullptr};
  return current.exchange(hCursor);
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
  DWORD size = 0;
  // A group icon is tried first, then a single icon; either one is enough. With a null instance no
  // resource is looked up and the call goes straight to making a handle.
  if (hInstance && !resourceBytes(hInstance, lpIconName, RT_GROUP_ICON, size) &&
      !resourceBytes(hInstance, lpIconName, RT_ICON, size)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return make(DrawingObject::Type::Icon);
}

BOOL MessageBeep(UINT) { return TRUE; }

int GetSystemMetrics(int nIndex) {
  const auto& profile = device::profile();
  if (nIndex == SM_CXSCREEN) return static_cast<int>(profile.screenWidth);
  if (nIndex == SM_CYSCREEN) return static_cast<int>(profile.screenHeight);
  for (const auto& m : kMetrics)
    if (m.index == nIndex) return m.value;
  return 0;
}

int GetDeviceCaps(HDC, int nIndex) {
  const auto& profile = device::profile();
  switch (nIndex) {
    case BITSPIXEL:
      return static_cast<int>(profile.bitsPerPixel);
    case PLANES:
      return 1;
    case HORZRES:
      return static_cast<int>(profile.screenWidth);
    case VERTRES:
      return static_cast<int>(profile.screenHeight);
    case LOGPIXELSX:
    case LOGPIXELSY:
      return 96;
    default:
      return 0;
  }
}

HDC GetDC(HWND hWnd) {
  if (hWnd && !findWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A null window is allowed and gives a context whose text is not recorded. Each call makes a new
  // context with default colours, so settings do not carry over from an earlier one.
  return make(DrawingObject::Type::DeviceContext, [&](DrawingObject& o) { o.window = hWnd; });
}

int ReleaseDC(HWND, HDC hDC) {
  if (!drawingObject(hDC, DrawingObject::Type::DeviceContext)) return 0;
  CloseHandle(hDC);
  return 1;
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint) {
  auto window = ownWindow(hWnd);
  if (!window || !lpPaint) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A paint draws the window afresh.
  window->drawn.clear();
  window->needsPaint = false;
  std::memset(lpPaint, 0, sizeof *lpPaint);
  lpPaint->hdc = GetDC(hWnd);
  GetClientRect(hWnd, &lpPaint->rcPaint);
  return lpPaint->hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* lpPaint) {
  // Closes the context that BeginPaint got from GetDC. Without this call its handle would stay in
  // the table.
  if (lpPaint && lpPaint->hdc) CloseHandle(lpPaint->hdc);
  return TRUE;
}

HDC CreateCompatibleDC(HDC) { return make(DrawingObject::Type::DeviceContext); }

BOOL DeleteDC(HDC hdc) {
  if (!drawingObject(hdc, DrawingObject::Type::DeviceContext)) return FALSE;
  return CloseHandle(hdc);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  auto dc = drawingObject(hdc, DrawingObject::Type::DeviceContext);
  if (!dc || !lookupHandle(h, ObjectKind::Other)) return nullptr;
  // A fresh context reports the stock bitmap as its old selection, so the usual pattern of saving
  // the result and selecting it back later works from the first call.
  HGDIOBJ old = dc->selected ? dc->selected : stockObject(0, DrawingObject::Type::Bitmap);
  dc->selected = h;
  return old;
}

BOOL DeleteObject(HGDIOBJ ho) {
  auto object = std::dynamic_pointer_cast<DrawingObject>(lookupHandle(ho, ObjectKind::Other));
  if (!object) return FALSE;
  // Reports success but leaves the handle open, because stockObject will hand the same one out
  // again.
  if (object->stock) return TRUE;
  return CloseHandle(ho);
}

HGDIOBJ GetStockObject(int i) {
  return stockObject(i, i == SYSTEM_FONT ? DrawingObject::Type::Font : DrawingObject::Type::Brush);
}

HBRUSH GetSysColorBrush(int nIndex) {
  // The offset keeps system colours apart from the GetStockObject brushes, which share the same
  // map and type: colour 5 is stored under 105, not under stock index 5.
  return stockObject(100 + nIndex, DrawingObject::Type::Brush);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  return make(DrawingObject::Type::Brush, [&](DrawingObject& o) { o.color = color; });
}

int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  auto dc = drawingObject(hDC, DrawingObject::Type::DeviceContext);
  if (!dc || !lprc || !drawingObject(hbr, DrawingObject::Type::Brush)) return 0;
  // Filling a window's whole area erases what was drawn there.
  if (auto window = ownWindow(dc->window)) {
    RECT client;
    GetClientRect(dc->window, &client);
    // The rectangle may be larger than the client area but not smaller. For a client area of 240
    // by 320, a fill from 0,0 to 240,320 clears the texts, while one ending at 319 keeps them all.
    if (lprc->left <= client.left && lprc->top <= client.top && lprc->right >= client.right &&
        lprc->bottom >= client.bottom)
      window->drawn.clear();
  }
  return 1;
}

int SetBkMode(HDC hdc, int mode) {
  auto dc = drawingObject(hdc, DrawingObject::Type::DeviceContext);
  if (!dc) return 0;
  int old = dc->backMode;
  dc->backMode = mode;
  return old;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  auto dc = drawingObject(hdc, DrawingObject::Type::DeviceContext);
  if (!dc) return 0xFFFFFFFF;
  COLORREF old = dc->textColor;
  dc->textColor = color;
  return old;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
  auto dc = drawingObject(hdc, DrawingObject::Type::DeviceContext);
  if (!dc) return 0xFFFFFFFF;
  COLORREF old = dc->backColor;
  dc->backColor = color;
  return old;
}

int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, RECT* lprc, UINT format) {
  if (!lpchText || !drawingObject(hdc, DrawingObject::Type::DeviceContext)) return 0;
  std::u16string text =
      cchText < 0 ? textOf(lpchText) : std::u16string(lpchText, static_cast<size_t>(cchText));
  int lines = 1;
  // Only line feeds start a new line; long text is not wrapped to the rectangle. "ab\ncde" counts
  // as 2 lines, so the height is 26.
  for (char16_t c : text) lines += c == u'\n' ? 1 : 0;
  int height = lines * kCharHeight;
  // Measuring only: the rectangle is resized from its left and top corner and nothing is recorded.
  // For "ab\ncde" the longest line is 3 characters, so right becomes left + 18 and bottom becomes
  // top + 26.
  if (format & DT_CALCRECT) {
    if (lprc) {
      size_t longest = 0, current = 0;
      for (char16_t c : text) {
        current = c == u'\n' ? 0 : current + 1;
        longest = std::max(longest, current);
      }
      lprc->right = lprc->left + static_cast<LONG>(longest) * kCharWidth;
      lprc->bottom = lprc->top + height;
    }
    return height;
  }
  record(hdc, std::move(text));
  return height;
}

BOOL ExtTextOutW(HDC hdc, int, int, UINT, const RECT*, LPCWSTR lpString, UINT c, const int*) {
  if (!drawingObject(hdc, DrawingObject::Type::DeviceContext)) return FALSE;
  // An empty or null string still succeeds but adds no entry to the window's texts.
  if (lpString && c > 0) record(hdc, std::u16string(lpString, c));
  return TRUE;
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl) {
  if (!psizl || c < 0 || (c > 0 && !lpString) ||
      !drawingObject(hdc, DrawingObject::Type::DeviceContext)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each character counts as one cell and line feeds are not treated specially, unlike in
  // DrawTextW: 5 characters measure 30 by 13.
  psizl->cx = c * kCharWidth;
  psizl->cy = kCharHeight;
  return TRUE;
}

BOOL GetTextExtentPointW(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl) {
  return GetTextExtentPoint32W(hdc, lpString, c, psizl);
}

HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
  DWORD size = 0;
  auto* bytes =
      static_cast<const uint8_t*>(resourceBytes(hInstance, lpBitmapName, RT_BITMAP, size));
  if (!bytes) return nullptr;
  // A file image starts with its 14-byte file header; the information
  // header follows (width at 4, height at 8, bits per pixel at 14).
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    if (size < 14) return nullptr;
    bytes += 14;
    size -= 14;
  }
  // The last field read, bits per pixel, ends at byte 16, so anything shorter would be read past
  // its end. The check comes after the file header is skipped, because size then counts from the
  // information header.
  if (size < 16) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  int32_t width, height;
  uint16_t bits;
  // Copied byte by byte because the resource data may not be aligned for these types.
  std::memcpy(&width, bytes + 4, 4);
  std::memcpy(&height, bytes + 8, 4);
  std::memcpy(&bits, bytes + 14, 2);
  return make(DrawingObject::Type::Bitmap, [&](DrawingObject& o) {
    o.width = width;
    // A negative height marks a bitmap stored top row first; only the size is kept, so -320
    // becomes 320.
    o.height = height < 0 ? -height : height;
    o.bitsPerPixel = bits;
  });
}

int GetObjectW(HGDIOBJ h, int c, void* pv) {
  auto object = std::dynamic_pointer_cast<DrawingObject>(lookupHandle(h, ObjectKind::Other));
  if (!object || object->type != DrawingObject::Type::Bitmap) return 0;
  // A null buffer asks for the size needed. A buffer smaller than BITMAP gets nothing and the call
  // returns 0.
  if (!pv) return sizeof(BITMAP);
  if (c < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm{};
  bm.bmWidth = object->width;
  bm.bmHeight = object->height;
  bm.bmBitsPixel = object->bitsPerPixel;
  bm.bmPlanes = 1;
  // Rows are rounded up to whole 16-bit words: 5 pixels at 24 bits are 120 bits, which makes 8
  // words or 16 bytes.
  bm.bmWidthBytes = ((object->width * object->bitsPerPixel + 15) / 16) * 2;
  std::memcpy(pv, &bm, sizeof bm);
  return sizeof(BITMAP);
}

// Copies nothing and only checks that both handles are device contexts, so a null source fails
// whatever the raster operation is.
BOOL StretchBlt(HDC hdcDest, int, int, int, int, HDC hdcSrc, int, int, int, int, DWORD) {
  return drawingObject(hdcDest, DrawingObject::Type::DeviceContext) &&
                 drawingObject(hdcSrc, DrawingObject::Type::DeviceContext)
             ? TRUE
             : FALSE;
}

BOOL BitBlt(HDC hdc, int, int, int, int, HDC hdcSrc, int, int, DWORD) {
  // The zeros lose nothing, since StretchBlt ignores positions and sizes; only the two context
  // handles matter.
  return StretchBlt(hdc, 0, 0, 0, 0, hdcSrc, 0, 0, 0, 0, SRCCOPY);
}

}  // namespace ce
