// The application display page: programs-menu and desktop-folder entries
// with their folder names. Names holding ".." are refused (they would climb
// out of the menu or desktop folder), and names of 256 characters or more
// are not accepted while their entries are on.
#include "agent/dialogs/pages.h"

#include "agent/runtime/folders.h"
#include "common/narrow/windows.h"

#include <cstring>

namespace kvl {
namespace {

using namespace dialogs;

constexpr ce::UINT kInputErrorCaption = 193;
constexpr ce::UINT kSubmenuTooLong = 194;
constexpr ce::UINT kDesktopNameTooLong = 195;
constexpr ce::UINT kPathCaption = 231;
constexpr ce::UINT kPathIgnored = 232;
constexpr ce::UINT kPathWillBeIgnored = 233;
// Folder names must stay below this many characters.
constexpr int kNameChars = 256;
// What the check reads of the submenu and desktop names.
constexpr int kCheckedBytes = 1040;
constexpr int kMessageBytes = 1041;

AgentContext* gDisplayPageContext = nullptr;

bool climbs(const char* text) { return text != nullptr && std::strstr(text, "..") != nullptr; }

// One entry's check box with its folder name.
struct EntryControls {
  BoxedSetting AgentConfig::*enabled;
  StringSetting AgentConfig::*name;
  int box;
  int edit;
  ce::UINT tooLongText;
  ce::UINT climbsText;
};

constexpr EntryControls kStartMenu{&AgentConfig::startMenuEnabled,
                                   &AgentConfig::startMenuRootFolder,
                                   kStartMenuBox,
                                   kStartMenuFolderEdit,
                                   kSubmenuTooLong,
                                   kPathIgnored};
constexpr EntryControls kDesktop{&AgentConfig::desktopEnabled,
                                 &AgentConfig::desktopIconName,
                                 kDesktopBox,
                                 kDesktopNameEdit,
                                 kDesktopNameTooLong,
                                 kPathWillBeIgnored};

void initEntry(ce::HWND page, AgentConfig& edit, const EntryControls& entry) {
  const BoxedSetting& enabled = edit.*entry.enabled;
  const StringSetting& name = edit.*entry.name;
  SetCheckAndEnable(page, BoxedValue(enabled.value), entry.box, entry.edit,
                    name.modifiable ? 1 : 0);
  if (!enabled.modifiable) ce::EnableWindow(ce::GetDlgItem(page, entry.box), 0);
}

void initDisplayPage(ce::HWND page, AgentContext* context) {
  AgentConfig& edit = context->editCopy;
  SetItemTextEnabled(page, edit.startMenuRootFolder.value, kStartMenuFolderEdit,
                     edit.startMenuRootFolder.modifiable ? 1 : 0);
  SetItemTextEnabled(page, edit.desktopIconName.value, kDesktopNameEdit,
                     edit.desktopIconName.modifiable ? 1 : 0);
  initEntry(page, edit, kStartMenu);
  initEntry(page, edit, kDesktop);
  // The tray entries are not offered: applying the page turns them off.
  ce::ShowWindow(ce::GetDlgItem(page, kSystemTrayBox), ce::SW_HIDE);
  edit.systemTrayEnabled.modifiable = 0;
  if (edit.systemTrayEnabled.value != nullptr) *edit.systemTrayEnabled.value = 0;
}

void displayPageCommand(ce::HWND page, AgentContext* context, ce::WPARAM wParam) {
  AgentConfig& edit = context->editCopy;
  switch (ce::LOWORD(wParam)) {
    case kStartMenuBox:
      SetBoxedValue(&edit.startMenuEnabled.value,
                    static_cast<uint32_t>(EnableIfChecked(page, kStartMenuBox, kStartMenuFolderEdit,
                                                          edit.startMenuRootFolder.modifiable)));
      break;
    case kDesktopBox:
      SetBoxedValue(&edit.desktopEnabled.value,
                    static_cast<uint32_t>(EnableIfChecked(page, kDesktopBox, kDesktopNameEdit,
                                                          edit.desktopIconName.modifiable)));
      break;
    case kSystemTrayBox:
      SetBoxedValue(&edit.systemTrayEnabled.value,
                    static_cast<uint32_t>(IsChecked(page, kSystemTrayBox)));
      break;
    default:
      break;
  }
}

// Takes a folder name from its edit into the edit copy, unless it climbs.
void takeName(ce::HWND page, AgentContext* context, int editId, char** slot) {
  char* text = nullptr;
  GetItemTextAlloc(page, &text, editId);
  if (text == nullptr) return;
  TrimSpaces(text);
  if (climbs(text)) {
    MessageBoxIds(InstanceOf(context), page, kPathCaption, kPathIgnored, ce::MB_ICONHAND);
    FreeAndClearSlot(reinterpret_cast<void**>(&text));
    return;
  }
  FreeAndClearSlot(reinterpret_cast<void**>(slot));
  *slot = text;
}

void applyDisplayPage(ce::HWND page, AgentContext* context) {
  AgentConfig& edit = context->editCopy;
  AgentConfig& current = context->configuration;
  takeName(page, context, kDesktopNameEdit, &edit.desktopIconName.value);
  takeName(page, context, kStartMenuFolderEdit, &edit.startMenuRootFolder.value);
  CopyStartMenuDisplaySettings(&current, &edit);
  CopyDesktopDisplaySettings(&current, &edit);
  CopyBoxedSetting(&current.systemTrayEnabled, &edit.systemTrayEnabled);
}

// A name of 256 characters or more in an entry that is on: the user is told
// and the name selected for correction.
bool nameTooLong(ce::HWND page, AgentContext* context, const EntryControls& entry) {
  if (!IsChecked(page, entry.box)) return false;
  ce::HWND edit = ce::GetDlgItem(page, entry.edit);
  if (ce::GetWindowTextLengthW(edit) < kNameChars) return false;
  char caption[kMessageBytes] = {};
  char text[kMessageBytes] = {};
  AnsiLoadString(InstanceOf(context), kInputErrorCaption, caption, kMessageBytes);
  AnsiLoadString(InstanceOf(context), entry.tooLongText, text, kMessageBytes);
  AnsiMessageBox(page, text, caption, ce::MB_ICONEXCLAMATION);
  ce::EnableWindow(edit, 1);
  ce::SetFocus(edit);
  ce::SendMessageW(edit, ce::EM_SETSEL, 0, static_cast<ce::LPARAM>(-1));
  return true;
}

bool nameClimbs(ce::HWND page, AgentContext* context, const EntryControls& entry) {
  char text[kCheckedBytes] = {};
  AnsiGetWindowText(ce::GetDlgItem(page, entry.edit), text, kCheckedBytes);
  if (!climbs(text)) return false;
  MessageBoxIds(InstanceOf(context), page, kPathCaption, entry.climbsText, ce::MB_ICONEXCLAMATION);
  return true;
}

// The answer says whether the sheet may leave the page; the result whether
// every name is right (a name with ".." is only warned about here, the apply
// step keeps the old one).
ce::BOOL markDisplayPage(ce::HWND page, AgentContext* context, uint32_t* answer) {
  for (const EntryControls* entry : {&kStartMenu, &kDesktop}) {
    if (nameTooLong(page, context, *entry)) {
      *answer = 0;
      return 0;
    }
  }
  const bool submenuClimbs = nameClimbs(page, context, kStartMenu);
  if (nameClimbs(page, context, kDesktop)) return 0;
  return submenuClimbs ? 0 : 1;
}

constexpr PageKind kDisplayPage{&gDisplayPageContext, initDisplayPage, displayPageCommand,
                                applyDisplayPage,     markDisplayPage, false};

}  // namespace

ce::BOOL AppDisplayPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  return RunPage(kDisplayPage, page, message, wParam, lParam);
}

}  // namespace kvl
