// Test support for the server-address dialog and the properties sheet: the
// agent's resource parts registered, configurations built in code, a dialog or sheet run modally
// on a UI thread of its own while the test answers it through the device
// screen, and the agent key read back.
#pragma once

#include "agent/dialogs/dialogs.h"
#include "agent/portal/config.h"
#include "agent/shell/config/config.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/resource_parts.h"

#include <ce/kernel.h>
#include <ce/registry.h>
#include <ce/screen.h>
#include <ce/testing/device.h>
#include <ce/testing/screen.h>
#include <ce/user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvl::testing {

constexpr char16_t kAgentKeyPath[] = u"SOFTWARE\\KORVEL\\Program Quadrel Agent";
constexpr char16_t kSheetCaption[] = u"Program Quadrel Agent Properties";
constexpr ce::WORD kSheetTabs = 0x3020;  // the platform sheet's row of page titles

// The dialogs' part, and the configuration cycle's, which holds the error
// caption and the logon-method and session-option texts.
inline void registerDialogResources() {
  static const AgentResourcePart* const kParts[] = {&kDialogResources, &kConfigResources};
  ASSERT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), kParts, 2));
}

inline void* programInstance() { return ce::GetModuleHandleW(nullptr); }

inline uint32_t* boxed(uint32_t value) {
  uint32_t* slot = nullptr;
  CopyBoxedValue(&slot, &value);
  return slot;
}

inline OptionNode* optionNodes(const std::vector<uint32_t>& codes) {
  OptionNode* head = nullptr;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    void* block = nullptr;
    RuntimeCalloc(sizeof(OptionNode), &block);
    auto* node = static_cast<OptionNode*>(block);
    node->code = *it;
    node->next = head;
    head = node;
  }
  return head;
}

inline BackupLocation* backupList(const std::vector<std::string>& addresses) {
  BackupLocation* head = nullptr;
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    void* block = nullptr;
    RuntimeCalloc(sizeof(BackupLocation), &block);
    auto* node = static_cast<BackupLocation*>(block);
    node->address = DuplicateConfigString(it->c_str());
    node->next = head;
    head = node;
  }
  return head;
}

inline std::vector<std::string> addressesOf(const BackupLocation* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->address ? list->address : "");
  return out;
}

inline std::optional<uint32_t> agentDword(const char16_t* name) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, 0, &key) != ce::ERROR_SUCCESS)
    return {};
  uint32_t value = 0;
  ce::DWORD size = sizeof value, type = 0;
  const bool ok =
      ce::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<ce::BYTE*>(&value), &size) ==
      ce::ERROR_SUCCESS;
  ce::RegCloseKey(key);
  return ok ? std::optional<uint32_t>(value) : std::nullopt;
}

inline bool agentValueExists(const char16_t* name) {
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, 0, &key) != ce::ERROR_SUCCESS)
    return false;
  ce::DWORD size = 0, type = 0;
  const bool ok =
      ce::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ce::ERROR_SUCCESS;
  ce::RegCloseKey(key);
  return ok;
}

inline void setAgentDword(const char16_t* name, uint32_t value) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, nullptr, 0, 0, nullptr,
                                &key, nullptr),
            ce::ERROR_SUCCESS);
  ce::RegSetValueExW(key, name, 0, ce::REG_DWORD, reinterpret_cast<const ce::BYTE*>(&value),
                     sizeof value);
  ce::RegCloseKey(key);
}

inline void setAgentString(const char16_t* name, const std::u16string& text) {
  ce::HKEY key = nullptr;
  ASSERT_EQ(ce::RegCreateKeyExW(ce::HKEY_CURRENT_USER, kAgentKeyPath, 0, nullptr, 0, 0, nullptr,
                                &key, nullptr),
            ce::ERROR_SUCCESS);
  ce::RegSetValueExW(key, name, 0, ce::REG_SZ, reinterpret_cast<const ce::BYTE*>(text.c_str()),
                     static_cast<ce::DWORD>((text.size() + 1) * 2));
  ce::RegCloseKey(key);
}

// Marks the device a terminal client (and in desktop mode) through the
// registry keys the probes read.
inline void makeTerminalClient(bool desktopMode, bool seamless = false) {
  auto create = [](const char16_t* path) {
    ce::HKEY key = nullptr;
    ce::RegCreateKeyExW(ce::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr);
    return key;
  };
  ce::RegCloseKey(create(u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX"));
  if (desktopMode) ce::RegCloseKey(create(u"Software\\Korvel\\Program Quadrel Agent\\Desktop"));
  if (seamless) {
    ce::HKEY key =
        create(u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global\\Drovan3.0");
    uint32_t one = 1;
    ce::RegSetValueExW(key, u"SeamlessAvailable", 0, ce::REG_DWORD,
                       reinterpret_cast<const ce::BYTE*>(&one), sizeof one);
    ce::RegCloseKey(key);
  }
  detail::resetPlatformProbes();
}

inline void clearTerminalClient() {
  for (const char16_t* path :
       {u"Software\\Korvel\\Program Quadrel Agent\\Desktop",
        u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global\\Drovan3.0",
        u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global",
        u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX"})
    ce::RegDeleteKeyW(ce::HKEY_LOCAL_MACHINE, path);
  detail::resetPlatformProbes();
}

// Runs body on a thread of its own (the agent's UI thread).
class UiThread {
 public:
  explicit UiThread(std::function<void()> body) : thread_(std::move(body)) {}
  ~UiThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

inline std::string view(ce::HWND window) { return ce::testing::viewOf(window); }

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits until the window's view holds the text (or the bound passes).
inline bool waitForView(ce::HWND window, const std::string& part, int rounds = 4000) {
  for (int i = 0; i < rounds; ++i) {
    if (has(view(window), part)) return true;
    ce::Sleep(5);
  }
  return false;
}

// The line of a view that starts (after its indentation) with the text.
inline std::string lineOf(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t begin = line.find_first_not_of(' ');
    if (begin != std::string::npos && line.compare(begin, start.size(), start) == 0)
      return line.substr(begin);
  }
  return "";
}

inline uint32_t valueOf(const uint32_t* slot) { return slot ? *slot : 0; }

// The quoted entries of a list line: ["a", "b"] with the selected index.
struct ListLine {
  std::vector<std::string> entries;
  int selected = -1;
  bool disabled = false;
};

inline ListLine parseList(const std::string& line) {
  ListLine list;
  const size_t open = line.find('[');
  const size_t close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return list;
  const std::string items = line.substr(open + 1, close - open - 1);
  const std::regex entry(R"((\*?)(\d+) \"([^\"]*)\")");
  for (std::sregex_iterator it(items.begin(), items.end(), entry), end; it != end; ++it) {
    if ((*it)[1] == "*") list.selected = static_cast<int>(list.entries.size());
    list.entries.push_back((*it)[3]);
  }
  list.disabled = line.find(" disabled", close) != std::string::npos;
  return list;
}

// Answers every message box with this caption until the window closes
// (or the bound passes); the boxes' views in order.
inline std::vector<std::string> answerBoxesUntilClosed(ce::HWND window,
                                                       const std::u16string& caption) {
  std::vector<std::string> boxes;
  std::vector<ce::HWND> answered;
  for (int round = 0; round < 4000 && ce::IsWindow(window) && ce::IsWindowVisible(window);
       ++round) {
    ce::HWND box = nullptr;
    for (const auto& w : ce::screen::listWindows()) {
      const bool seen = std::find(answered.begin(), answered.end(), w.hwnd) != answered.end();
      if (w.visible && w.title == caption && !seen) box = w.hwnd;
    }
    const std::string shown = box ? view(box) : std::string();
    if (!has(shown, "message box")) {
      ce::Sleep(5);
      continue;
    }
    answered.push_back(box);
    boxes.push_back(shown);
    ce::screen::act(box, ce::screen::Action::Press, ce::IDOK);
  }
  return boxes;
}

// Shows a page of the sheet by its title.
inline void showSheetPage(ce::HWND sheet, const std::u16string& title) {
  EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Pick, kSheetTabs, title), ce::ERROR_SUCCESS);
  // The page changes when the sheet handles the posted selection.
  EXPECT_TRUE(waitForView(sheet, "page \"" + std::string(title.begin(), title.end()) + "\""));
}

// A properties sheet run on a UI thread of its own and answered here.
class SheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerDialogResources();
    detail::resetPlatformProbes();
    agent_ = std::make_unique<AgentContext>();
    agent_->idle = 1;
  }
  void TearDown() override {
    ResetAgentConfig(&agent_->configuration);
    ResetAgentConfig(&agent_->editCopy);
    detail::resetPlatformProbes();
  }
  AgentConfig& config() { return agent_->configuration; }

  // Runs ShowProperties on a UI thread; drive answers the sheet. The bits.
  int runSheet(const std::function<void(ce::HWND sheet)>& drive) {
    int bits = -1;
    {
      UiThread ui([&] { bits = ShowProperties(programInstance(), nullptr, agent_.get()); });
      ce::HWND sheet = ce::testing::waitForDialog(kSheetCaption);
      EXPECT_NE(sheet, nullptr);
      if (sheet != nullptr) drive(sheet);
    }
    return bits;
  }

  static void press(ce::HWND sheet, int id) {
    EXPECT_EQ(ce::screen::act(sheet, ce::screen::Action::Press, id), ce::ERROR_SUCCESS);
  }
  static void showPage(ce::HWND sheet, const std::u16string& title) { showSheetPage(sheet, title); }

  ce::testing::TempDevice device_;
  std::unique_ptr<AgentContext> agent_;
};

}  // namespace kvl::testing
