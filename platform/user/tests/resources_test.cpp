// Compiled-in resources by module and language, and what the drawing calls
// record for the screen.
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ce {
namespace {

// Checks string, dialog and bitmap look-ups and popup painting against a small constexpr table.
// ResourcesTest registers that table for the test program's own module before each test and takes
// it away afterwards; the two derived fixtures differ only in the device profile, so the same
// look-up can run for different user languages. The load helper wraps LoadStringW for the string
// tests, while the dialog and popup tests read back screen::view, a text description of the
// window.
constexpr WORD kGerman = 0x0407;

// Each id covers one step of the language choice: 100 exists in two languages, 101 in German alone
// and 102 only as neutral.
constexpr StringEntry kStrings[] = {
    {100, LANG_ENGLISH_US, u"Hello"},
    {100, kGerman, u"Hallo"},
    {101, kGerman, u"Nur deutsch"},
    {102, LANG_NEUTRAL, u"Neutral"},
};

// A 2x3 bitmap of 24 bits per pixel: information header only, and with a
// file header before it.
constexpr uint8_t kBitmapInfo[40] = {40, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 24, 0};
constexpr uint8_t kBitmapFile[14 + 16] = {'B', 'M', 0,    0,    0,    0,    0, 0, 0, 0,
                                          54,  0,   0,    0,    40,   0,    0, 0, 7, 0,
                                          0,   0,   0xFB, 0xFF, 0xFF, 0xFF, 1, 0, 8, 0};

constexpr DialogItemTemplate kItems[] = {{u"STATIC", u"Text", 10, 0, 0, 0, 10, 10}};
constexpr DialogTemplate kDialog{WS_CAPTION, u"From a resource", 0, 0, 100, 50, kItems, 1, 120};

// The first number is the resource type; 120 is looked up below as RT_DIALOG. Entries point at the
// constants themselves, so these must outlive the registration.
constexpr ResourceEntry kResources[] = {
    {2, 130, LANG_NEUTRAL, kBitmapInfo, sizeof kBitmapInfo},
    {2, 131, LANG_NEUTRAL, kBitmapFile, sizeof kBitmapFile},
    {5, 120, LANG_ENGLISH_US, &kDialog, sizeof kDialog},
};

// The counts 3 and 4 are written by hand and must follow the two arrays when entries are added.
constexpr ResourceTable kTable{kResources, 3, kStrings, 4};

HMODULE self() { return GetModuleHandleW(nullptr); }

class ResourcesTest : public ::testing::Test {
 protected:
  // The derived fixtures' device_ member is built before SetUp runs and outlives TearDown, so the
  // table is registered and removed while the device exists.
  void SetUp() override { RegisterModuleResources(self(), &kTable); }
  void TearDown() override { RegisterModuleResources(self(), nullptr); }
};

// Sets no language, so its tests rely on the default profile being US English.
class EnglishDevice : public ResourcesTest {
 protected:
  testing::TempDevice device_;
};

class GermanDevice : public ResourcesTest {
 protected:
  // The lambda edits the profile that the device is made from; the screen values are read back
  // through GetSystemMetrics and GetDeviceCaps.
  testing::TempDevice device_{[](device::Profile& p) {
    p.userLanguage = kGerman;
    p.screenWidth = 480;
    p.screenHeight = 640;
    p.bitsPerPixel = 24;
  }};
};

// The capacity must not exceed the 64 units of the local buffer. Besides returning the text, it
// checks that the returned count equals the length up to the terminator.
std::u16string load(UINT id, int capacity = 64) {
  char16_t buffer[64];
  // Marks the buffer as not empty, so an empty result has to come from the call itself.
  buffer[0] = u'?';
  int n = LoadStringW(self(), id, buffer, capacity);
  EXPECT_EQ(n, static_cast<int>(wideLength(buffer)));
  return buffer;
}

TEST_F(EnglishDevice, StringsComeInTheUsersLanguageThenEnglishThenAny) {
  EXPECT_EQ(load(100), u"Hello");
  EXPECT_EQ(load(101), u"Nur deutsch");
  EXPECT_EQ(load(102), u"Neutral");
  // A missing id gives an empty text.
  EXPECT_EQ(load(999), u"");
  // Capacity counts the terminator: 3 units leave room for two letters, and the count returned is
  // 2.
  EXPECT_EQ(load(100, 3), u"He");
  char16_t buffer[16];
  // LoadStringExW takes exactly the language asked for: 101 has only German text, so English gives
  // 0 here, although load(101) found the German one.
  EXPECT_EQ(LoadStringExW(self(), 101, LANG_ENGLISH_US, buffer, 16), 0);
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(LoadStringExW(self(), 100, kGerman, buffer, 16), 5);
  EXPECT_EQ(std::u16string(buffer), u"Hallo");
  // A module without resources.
  EXPECT_EQ(LoadStringW(reinterpret_cast<HMODULE>(0x1234), 100, buffer, 16), 0);
  // The buffer still held "Hallo" from the call before, so this shows that a failed load also
  // empties it.
  EXPECT_EQ(buffer[0], u'\0');
}

TEST_F(GermanDevice, TheUsersDefaultLanguageWins) {
  EXPECT_EQ(load(100), u"Hallo");
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 480);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 640);
  EXPECT_EQ(GetSystemMetrics(SM_CXDLGFRAME), 3);
  EXPECT_EQ(GetSystemMetrics(SM_CYDLGFRAME), 3);
  HDC dc = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 24);
  ReleaseDC(nullptr, dc);
}

TEST_F(EnglishDevice, StringTablesAreBlocksOfSixteenCountedStrings) {
  // Ids 96..111 are block 7; 100 is its fifth string, 101 and 102 follow.
  HRSRC english = FindResourceExW(self(), RT_STRING, MAKEINTRESOURCEW(7), LANG_ENGLISH_US);
  ASSERT_NE(english, nullptr);
  auto* units = static_cast<const char16_t*>(LockResource(LoadResource(self(), english)));
  // All sixteen strings carry a length unit, even the empty ones: 16 lengths plus the 5 letters of
  // "Hello" are 21 units, or 42 bytes.
  EXPECT_EQ(SizeofResource(self(), english), (16 + 5) * 2u);
  // Ids 96 to 99 are empty, one zero length each, which puts the length of 100 at index 4 and its
  // letters at 5 to 9.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(units[i], 0) << i;
  EXPECT_EQ(std::u16string(units + 5, units[4]), u"Hello");
  EXPECT_EQ(units[10], 0);  // 101 has no English text
  HRSRC german = FindResourceExW(self(), RT_STRING, MAKEINTRESOURCEW(7), kGerman);
  ASSERT_NE(german, nullptr);
  units = static_cast<const char16_t*>(LockResource(LoadResource(self(), german)));
  EXPECT_EQ(std::u16string(units + 5, units[4]), u"Hallo");
  // "Hallo" also has five letters, so the length of 101 is at index 10 and its text starts at 11.
  EXPECT_EQ(std::u16string(units + 11, units[10]), u"Nur deutsch");
  // Block 8 would hold ids 112 to 127; with no string among them there is no block to find.
  EXPECT_EQ(FindResourceExW(self(), RT_STRING, MAKEINTRESOURCEW(8), LANG_ENGLISH_US), nullptr);
}

TEST_F(EnglishDevice, ResourcesAreFoundSizedAndLoaded) {
  HRSRC found = FindResourceW(self(), MAKEINTRESOURCEW(120), RT_DIALOG);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(self(), found), sizeof(DialogTemplate));
  // Locking gives the address of the registered object, not of a copy.
  EXPECT_EQ(LockResource(LoadResource(self(), found)), &kDialog);
  // The dialog is registered as US English, and the Ex look-up does not fall back from German to
  // it.
  EXPECT_EQ(FindResourceExW(self(), RT_DIALOG, MAKEINTRESOURCEW(120), kGerman), nullptr);
  EXPECT_EQ(FindResourceW(self(), MAKEINTRESOURCEW(121), RT_DIALOG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);

  struct Case {
    UINT id;
    LONG width;
    LONG height;
    WORD bits;
  };
  // Both layouts must load, the bare information header (130) and the one behind a file header
  // (131).
  constexpr Case kCases[] = {{130, 2, 3, 24}, {131, 7, 5, 8}};
  for (const Case& c : kCases) {
    HBITMAP bitmap = LoadBitmapW(self(), MAKEINTRESOURCEW(c.id));
    ASSERT_NE(bitmap, nullptr) << c.id;
    BITMAP info{};
    EXPECT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof info)) << c.id;
    EXPECT_EQ(info.bmWidth, c.width) << c.id;
    EXPECT_EQ(info.bmHeight, c.height) << c.id;
    EXPECT_EQ(info.bmBitsPixel, c.bits) << c.id;
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, bitmap);
    EXPECT_NE(old, nullptr);
    HDC screen = GetDC(nullptr);
    EXPECT_TRUE(StretchBlt(screen, 0, 0, 10, 10, memory, 0, 0, c.width, c.height, SRCCOPY));
    // The bitmap is taken out of the memory DC before either is deleted, since GDI does not delete
    // a bitmap that is still selected.
    SelectObject(memory, old);
    ReleaseDC(nullptr, screen);
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_TRUE(DeleteObject(bitmap));
  }
}

TEST_F(EnglishDevice, ADialogFromAResourceShowsItsTemplateId) {
  HWND dialog = CreateDialogParamW(
      self(), MAKEINTRESOURCEW(120), nullptr,
      [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE; }, 0);
  ASSERT_NE(dialog, nullptr);
  std::string view;
  ASSERT_EQ(screen::view(dialog, view), ERROR_SUCCESS);
  // The template has no WS_VISIBLE and nothing shows the dialog, hence "hidden".
  EXPECT_NE(view.find("\"From a resource\" template 120 hidden"), std::string::npos) << view;
  EXPECT_NE(view.find("static 10 \"Text\""), std::string::npos) << view;
  DestroyWindow(dialog);
  // A missing template must give -1 at once instead of entering the modal loop, which nothing here
  // would end.
  EXPECT_EQ(DialogBoxParamW(self(), MAKEINTRESOURCEW(999), nullptr, nullptr, 0), -1);
}

// A status popup: a plain window that draws its text when painted.
LRESULT popupProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT area;
    GetClientRect(hwnd, &area);
    FillRect(dc, &area, GetSysColorBrush(COLOR_WINDOW));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    char16_t text[64];
    // The text is read at paint time, so a later SetWindowTextW shows up with the next WM_PAINT.
    GetWindowTextW(hwnd, text, 64);
    DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(EnglishDevice, TheTextAPlainWindowDrawsIsWhatTheScreenShows) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = popupProc;
  wc.lpszClassName = u"StatusPopup";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND popup = CreateWindowExW(WS_EX_TOPMOST, u"StatusPopup", u"Connecting...", WS_POPUP, 0, 0, 200,
                               40, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(popup, nullptr);
  ShowWindow(popup, SW_SHOW);
  // ShowWindow only marks the popup as needing paint; UpdateWindow runs popupProc with WM_PAINT
  // before the view is read.
  UpdateWindow(popup);
  std::string view;
  ASSERT_EQ(screen::view(popup, view), ERROR_SUCCESS);
  EXPECT_NE(view.find("window "), std::string::npos) << view;
  EXPECT_NE(view.find("draws \"Connecting...\""), std::string::npos) << view;
  // A new text is drawn afresh on the next paint, not added.
  SetWindowTextW(popup, u"Logging on...");
  // Setting the text does not ask for a repaint by itself; this does, and the loop below delivers
  // it.
  InvalidateRect(popup, nullptr, TRUE);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  ASSERT_EQ(screen::view(popup, view), ERROR_SUCCESS);
  EXPECT_EQ(view.find("Connecting"), std::string::npos) << view;
  EXPECT_NE(view.find("draws \"Logging on...\""), std::string::npos) << view;
  HDC dc = GetDC(popup);
  SIZE size{};
  EXPECT_TRUE(GetTextExtentPoint32W(dc, u"abcd", 4, &size));
  // The expected cell is 6 by 13 pixels: four letters give 4 * 6 = 24.
  EXPECT_EQ(size.cx, 24);
  EXPECT_EQ(size.cy, 13);
  ReleaseDC(popup, dc);
  DestroyWindow(popup);
  UnregisterClassW(u"StatusPopup", nullptr);
}

}  // namespace
}  // namespace ce
