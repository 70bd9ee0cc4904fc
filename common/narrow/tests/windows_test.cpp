// The narrow wrappers over windows, strings and resources.
#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Takes a window through its narrow life (class, creation, title, search, message peek) and then
// looks up strings and resources in a small table registered for the running module. Each test
// opens a TempDevice before its first platform call. This procedure passes every message to the
// default handler, so the window adds no behaviour of its own.
ce::LRESULT plainProcedure(ce::HWND window, ce::UINT message, ce::WPARAM wParam,
                           ce::LPARAM lParam) {
  return ce::DefWindowProcW(window, message, wParam, lParam);
}

TEST(NarrowWindowsTest, WindowTextsRoundTrip) {
  ce::testing::TempDevice device;
  AnsiWndClass windowClass{};
  windowClass.lpfnWndProc = plainProcedure;
  windowClass.lpszClassName = "NarrowClass";
  ASSERT_NE(AnsiRegisterClass(&windowClass), 0);
  // The byte 0xEA is not ASCII, so the title exercises the code page conversion in both
  // directions.
  ce::HWND window = AnsiCreateWindowEx(0, "NarrowClass", "Fen\xEAtre", 0, 0, 0, 10, 10, nullptr,
                                       nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  char text[32];
  EXPECT_EQ(AnsiGetWindowText(window, text, sizeof text), 7);
  EXPECT_STREQ(text, "Fen\xEAtre");
  EXPECT_EQ(AnsiFindWindow("NarrowClass", nullptr), window);
  EXPECT_EQ(AnsiFindWindow("NarrowClass", "Fen\xEAtre"), window);
  // The title matches, but the wrapper refuses a null class before it asks the platform.
  EXPECT_EQ(AnsiFindWindow(nullptr, "Fen\xEAtre"), nullptr);
  EXPECT_EQ(AnsiCreateWindowEx(0, nullptr, "x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  ASSERT_TRUE(AnsiSetWindowText(window, "neu"));
  EXPECT_EQ(AnsiGetWindowText(window, text, 3), 2);  // capacity counts the NUL
  EXPECT_STREQ(text, "ne");

  ASSERT_TRUE(ce::PostMessageW(window, 0x0400, 1, 2));
  ce::MSG message{};
  // PM_REMOVE takes the posted message off the queue, which is why the second peek reports 0.
  EXPECT_EQ(PeekMessageWithPaint(&message, nullptr, 0, 0, ce::PM_REMOVE), 1);
  EXPECT_EQ(message.message, 0x0400u);
  EXPECT_EQ(PeekMessageWithPaint(&message, nullptr, 0, 0, ce::PM_REMOVE), 0);
  ce::DestroyWindow(window);
}

constexpr char16_t kGreeting[] = u"Gr\u00fc\u00dfe";
constexpr ce::StringEntry kStrings[] = {{101, 0, kGreeting}};
constexpr unsigned char kBytes[] = {1, 2, 3};
// The lookups below match the first number as the type and the second as the name: name 7 with
// type 10 is found, name 8 is not.
constexpr ce::ResourceEntry kResources[] = {{10, 7, 0, kBytes, sizeof kBytes}};
constexpr ce::ResourceTable kTable = {kResources, 1, kStrings, 1};

TEST(NarrowWindowsTest, StringsAndResources) {
  ce::testing::TempDevice device;
  ce::HMODULE self = ce::GetModuleHandleW(nullptr);
  ce::RegisterModuleResources(self, &kTable);
  char text[16];
  EXPECT_EQ(AnsiLoadString(self, 101, text, sizeof text), 5);
  // The literal is split because a hex escape swallows every hex digit after it, and 'e' is one.
  EXPECT_STREQ(text,
               "Gr\xFC\xDF"
               "e");
  std::memset(text, 'Z', sizeof text);
  EXPECT_EQ(AnsiLoadString(self, 999, text, sizeof text), 0);
  EXPECT_STREQ(text, "");  // a missing string yields an empty text
  // Resource numbers pass unchanged.
  auto number = [](uintptr_t value) { return reinterpret_cast<const char*>(value); };
  EXPECT_NE(AnsiFindResource(self, number(7), number(10)), nullptr);
  EXPECT_EQ(AnsiFindResource(self, number(8), number(10)), nullptr);
  // "NAME" is text and needs converting, so the failure must end in null; the numbers above never
  // depend on a conversion.
  korvel::narrow::failConversionsForTest(1);
  EXPECT_EQ(AnsiFindResource(self, "NAME", number(10)), nullptr);
  korvel::narrow::failConversionsForTest(0);
  ce::RegisterModuleResources(self, nullptr);
}

}  // namespace
