// Registry change notifications: a window hears of every change of a
// watched value, from this process or another, and nothing after the
// notification is closed. The procedures are reached by ordinal, as
// programs import them.
#include <ce/kernel.h>
#include <ce/module.h>
#include <ce/registry.h>
#include <ce/shell.h>
#include <ce/testing/device.h>
#include <ce/testing/helper_process.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ce {
namespace {

using kernel::testing::HelperProcess;

// Checks the registry watcher from the outside: a value is changed, and the test waits for the
// message that should reach its window. The fixture loads the two procedures from aygshell.dll and
// provides a temporary device, a window and an open key to write through. The watcher polls on its
// own thread, so tests wait in nextHeard instead of expecting a message at once. Where silence or
// survival is to be shown, a second, sentinel notification gives the test something to wait for,
// which saves a fixed delay.
constexpr UINT kWatched = WM_USER + 40;
constexpr char16_t kKey[] = u"Software\\Watched";

struct Heard {
  WPARAM id;
  LPARAM value;
};

// Waits for the next kWatched message to the window (host bound).
std::optional<Heard> nextHeard(HWND window) {
  // The deadline is generous because it matters only on failure; a message normally ends the wait
  // much sooner. After it passes, the result is empty and the caller's ASSERT_TRUE reports it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    // Empties the queue before waiting. Other messages are dispatched as a normal message loop
    // would do, and each kWatched message is returned singly, with later ones left queued for the
    // next call.
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
      if (msg.message == kWatched) return Heard{msg.wParam, msg.lParam};
      DispatchMessageW(&msg);
    }
    // Sleeps until input arrives or 20 ms pass, so the deadline is checked again even when nothing
    // comes.
    MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0);
  }
  return std::nullopt;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE shell = LoadLibraryW(u"aygshell.dll");
    ASSERT_NE(shell, nullptr);
    // An ordinal is passed as a small integer in place of the name pointer, the usual
    // GetProcAddress convention.
    notify_ = reinterpret_cast<decltype(notify_)>(
        GetProcAddressA(shell, reinterpret_cast<LPCSTR>(uintptr_t{kRegistryNotifyWindowOrdinal})));
    close_ = reinterpret_cast<decltype(close_)>(GetProcAddressA(
        shell, reinterpret_cast<LPCSTR>(uintptr_t{kRegistryCloseNotificationOrdinal})));
    ASSERT_TRUE(notify_ && close_);
    // Ordinal-only procedures have no name.
    EXPECT_EQ(GetProcAddressA(shell, ""), nullptr);
    window_ =
        CreateWindowW(u"STATIC", u"watcher", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  // GoogleTest runs this even after an assertion in SetUp has failed, so either handle may still
  // be null.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    if (window_) DestroyWindow(window_);
  }

  // An ASSERT in a helper returns from the helper alone. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a failed write ends the test too.
  void setDword(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }

  // Registers the fixture's window for a value under kKey. The id comes back as the message's
  // wParam, which tells several notifications on one window apart. The null argument is the
  // condition; any other value is answered with SHELL_E_NOTIMPL.
  HREGNOTIFY watch(const char16_t* name, DWORD id) {
    HREGNOTIFY handle = nullptr;
    EXPECT_EQ(notify_(HKEY_LOCAL_MACHINE, kKey, name, window_, kWatched, id, nullptr, &handle),
              S_OK);
    return handle;
  }

  // As a member it exists before SetUp first touches the registry and is destroyed after TearDown
  // has closed the key.
  testing::TempDevice device_;
  decltype(&RegistryNotifyWindow) notify_ = nullptr;
  decltype(&RegistryCloseNotification) close_ = nullptr;
  HWND window_ = nullptr;
  HKEY key_ = nullptr;
};

TEST_F(NotifyTest, EveryKindOfChangeIsHeardWithTheNewDword) {
  HREGNOTIFY handle = watch(u"Level", 7);
  ASSERT_NE(handle, nullptr);
  struct Case {
    const char* name;
    void (*change)(HKEY key);
    LPARAM value;
  };
  static const Case kCases[] = {
      {"a new DWORD",
       [](HKEY key) {
         DWORD v = 5;
         RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       },
       5},
      {"a DWORD with the top bit",
       [](HKEY key) {
         // Both the watcher and the expected value convert from an unsigned DWORD, so the top bit
         // isn't spread as a sign if LPARAM is wider than 32 bits.
         DWORD v = 0xFFFFFFF3u;
         RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       },
       static_cast<LPARAM>(0xFFFFFFF3u)},
      {"another type",
       [](HKEY key) {
         // The text and its terminator are 4 bytes, as many as a DWORD has, so the type check
         // alone makes the result 0. Read as a number, the bytes 35 00 00 00 would give 53.
         RegSetValueExW(key, u"Level", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"5"), 4);
       },
       0},
      {"deleted", [](HKEY key) { RegDeleteValueW(key, u"Level"); }, 0},
      {"written again",
       [](HKEY key) {
         // Puts the value back so that deleting the key next is a change. Straight after the
         // deletion above, the value would be absent before and after, and no message would come.
         DWORD v = 1;
         RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       },
       1},
      {"its key deleted", [](HKEY) { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey); }, 0},
  };
  // The order of the cases counts, as each starts from the state the previous one left. Waiting
  // for every message before the next change also keeps two changes from falling between two
  // polls, where they would be seen as one.
  for (const Case& c : kCases) {
    c.change(key_);
    std::optional<Heard> heard = nextHeard(window_);
    ASSERT_TRUE(heard) << c.name;
    EXPECT_EQ(heard->id, 7u) << c.name;
    EXPECT_EQ(heard->value, c.value) << c.name;
  }
  EXPECT_EQ(close_(handle), S_OK);
  // The first close removed the handle from the watcher's map, so the second finds nothing.
  EXPECT_EQ(close_(handle), SHELL_E_INVALIDARG);
}

TEST_F(NotifyTest, AChangeInAnotherProcessReachesTheWindow) {
  HREGNOTIFY handle = watch(u"Level", 3);
  // The notification is registered before the tool runs, so its first snapshot lacks the value and
  // the tool's write counts as a change. The tool writes 0x2a, which arrives as 42.
  HelperProcess tool(DEVICE_TOOL,
                     {"reg", "set", "HKLM", "Software\\Watched", "Level", "REG_DWORD", "0x2a"});
  EXPECT_EQ(tool.wait(), 0);
  std::optional<Heard> heard = nextHeard(window_);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->id, 3u);
  EXPECT_EQ(heard->value, 42);
  EXPECT_EQ(close_(handle), S_OK);
}

TEST_F(NotifyTest, NothingIsHeardAfterClose) {
  HREGNOTIFY closed = watch(u"Closed", 1);
  HREGNOTIFY sentinel = watch(u"Sentinel", 2);
  // Closed before either write, so from here on the watcher no longer holds this entry.
  ASSERT_EQ(close_(closed), S_OK);
  ASSERT_NO_FATAL_FAILURE(setDword(u"Closed", 9));
  ASSERT_NO_FATAL_FAILURE(setDword(u"Sentinel", 10));
  // The sentinel was written last; whatever the closed one would have posted
  // comes before it.
  std::optional<Heard> heard = nextHeard(window_);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->id, 2u);
  EXPECT_EQ(close_(sentinel), S_OK);
}

TEST_F(NotifyTest, AWindowThatWentAwayIsPassedOver) {
  HWND gone = CreateWindowW(u"STATIC", u"gone", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  HREGNOTIFY orphan = nullptr;
  ASSERT_EQ(notify_(HKEY_LOCAL_MACHINE, kKey, u"Orphan", gone, kWatched, 1, nullptr, &orphan),
            S_OK);
  HREGNOTIFY sentinel = watch(u"Sentinel", 2);
  // The window must exist at registration, which checks it with IsWindow, and is destroyed only
  // afterwards. The watcher still sees the orphan's value change and posts to a window that is
  // gone; the sentinel's message shows that its thread carries on.
  ASSERT_TRUE(DestroyWindow(gone));
  ASSERT_NO_FATAL_FAILURE(setDword(u"Orphan", 1));
  ASSERT_NO_FATAL_FAILURE(setDword(u"Sentinel", 1));
  std::optional<Heard> heard = nextHeard(window_);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->id, 2u);
  EXPECT_EQ(close_(orphan), S_OK);
  EXPECT_EQ(close_(sentinel), S_OK);
}

// Covers a missing value name, a missing place for the handle and a window value that belongs to
// no window. A null handle can't be closed either, since the watcher's handles count up from a
// nonzero start.
TEST_F(NotifyTest, RefusesWhatItCannotWatch) {
  HREGNOTIFY handle = nullptr;
  EXPECT_EQ(notify_(HKEY_LOCAL_MACHINE, kKey, nullptr, window_, kWatched, 0, nullptr, &handle),
            SHELL_E_INVALIDARG);
  EXPECT_EQ(notify_(HKEY_LOCAL_MACHINE, kKey, u"v", window_, kWatched, 0, nullptr, nullptr),
            SHELL_E_INVALIDARG);
  EXPECT_EQ(
      notify_(HKEY_LOCAL_MACHINE, kKey, u"v", hwndFromValue(0x7777), kWatched, 0, nullptr, &handle),
      SHELL_E_INVALIDARG);
  EXPECT_EQ(close_(nullptr), SHELL_E_INVALIDARG);
}

TEST_F(NotifyTest, AKeyThatAppearsLaterIsWatchedAndTheCallersKeyMayClose) {
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, 0, &parent), ERROR_SUCCESS);
  HREGNOTIFY handle = nullptr;
  // The subkey doesn't exist yet, and registration still succeeds: the value is simply recorded as
  // absent, and each poll tries to open the key anew.
  ASSERT_EQ(notify_(parent, u"Later\\Deeper", u"Value", window_, kWatched, 4, nullptr, &handle),
            S_OK);
  // Registration opened its own handle on the parent, so the relative path "Later\Deeper" still
  // resolves after this one is closed.
  RegCloseKey(parent);
  HKEY later = nullptr;
  // Creating the key alone posts nothing, because the value is still absent, as in the last
  // snapshot. The first message therefore belongs to the write below and carries 11.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Later\\Deeper", 0, nullptr, 0, 0,
                            nullptr, &later, nullptr),
            ERROR_SUCCESS);
  DWORD value = 11;
  ASSERT_EQ(RegSetValueExW(later, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(later);
  std::optional<Heard> heard = nextHeard(window_);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->id, 4u);
  EXPECT_EQ(heard->value, 11);
  EXPECT_EQ(close_(handle), S_OK);
}

}  // namespace
}  // namespace ce
