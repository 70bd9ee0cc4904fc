// The properties sheet: the idle gate, the snapshot and the edit copy, the
// pages the configuration allows, the registry written only when the sheet
// applied, and the change bits the controller acts on.
#include "agent/dialogs/pages.h"

#include "agent/portal/agent_key.h"
#include "agent/portal/config_url.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"
#include "common/strings/compare.h"

#include <cstring>

namespace kvl {

namespace {

// Runs the properties sheet from start to finish and reports what the user changed. ShowProperties
// admits one run at a time, snapshots the configuration, gives the pages an edit copy and
// afterwards compares the configuration with the snapshot to get the change bits.
// BuildPropertySheet turns the rows of kPages into page descriptions inside the context and shows
// them; an applied page copies its edits into the configuration, which goes to the registry when
// the sheet reports success. The last functions keep the save-password choice in the registry and
// serve the page shown when no other is offered.
constexpr ce::UINT kSheetCaptionString = 121;
constexpr const char* kLastSavePassword = "lastSavePassword";
constexpr const char* kBackupLocationsValue = "Backup Locations";

// Desktop mode wins over WBT mode: the two pages are refused only when WBT mode is on and desktop
// mode is off.
bool displayAndRefreshOffered() { return IsDesktopMode() || !IsWbtMode(); }

// A missing logon method does not hide the page; only one that is present and anonymous does. One
// modifiable group is enough to offer it.
bool reconnectOffered(const AgentConfig& config) {
  const uint32_t* method = config.logon.logonMethod;
  return config.showReconnectSettings == 1 &&
         (config.reconnectFromLogon.modifiable || config.reconnectFromButton.modifiable) &&
         !(method != nullptr && *method == kLogonAnonymous);
}

struct PageRow {
  ce::UINT templateId;
  ce::UINT titleId;
  ce::DLGPROC procedure;
  bool (*offered)(const AgentConfig& config);
};

// The conditional pages in the order the sheet shows them.
constexpr PageRow kPages[] = {
    {kServerPageTemplate, 124, ServerPageProc,
     [](const AgentConfig& c) { return c.showServerSettings == 1; }},
    {kAppDisplayTemplate, 123, AppDisplayPageProc,
     [](const AgentConfig& c) {
       return displayAndRefreshOffered() && c.showFolderDisplaySettings == 1;
     }},
    {kAppRefreshTemplate, 125, AppRefreshPageProc,
     [](const AgentConfig& c) { return displayAndRefreshOffered() && c.showRefreshSettings == 1; }},
    {kSessionOptionsTemplate, 154, SessionOptionsPageProc,
     [](const AgentConfig& c) { return c.sessionOptions != nullptr; }},
    {kReconnectTemplate, 206, ReconnectPageProc, reconnectOffered},
};
// Kept out of kPages because its offered pointer is null and the loop over kPages calls that
// pointer without a test.
constexpr PageRow kNoConfigPage = {kNoConfigTemplate, 148, NoConfigPageProc, nullptr};

// Compares the values alone, not the modifiable flags. An absent value differs from a present 0,
// so boxing a 0 where there was nothing counts as a change.
bool boxedDiffers(const BoxedSetting& a, const BoxedSetting& b) {
  if ((a.value == nullptr) != (b.value == nullptr)) return true;
  return a.value != nullptr && *a.value != *b.value;
}

// Texts count only when both sides have one.
bool textDiffers(const char* a, const char* b) {
  return a != nullptr && b != nullptr && StrICmpMb(a, b) != 0;
}

bool displaySettingsChanged(const AgentConfig& now, const AgentConfig& before) {
  return boxedDiffers(now.startMenuEnabled, before.startMenuEnabled) ||
         boxedDiffers(now.desktopEnabled, before.desktopEnabled) ||
         boxedDiffers(now.systemTrayEnabled, before.systemTrayEnabled) ||
         now.startMenuRootIsPrograms != before.startMenuRootIsPrograms ||
         textDiffers(now.startMenuRootFolder.value, before.startMenuRootFolder.value) ||
         textDiffers(now.desktopIconName.value, before.desktopIconName.value);
}

void deleteStoredBackupLocations() {
  portal::RegKey key;
  if (portal::OpenAgentKey(true, key) != ce::ERROR_SUCCESS) return;
  portal::DeleteValue(key.get(), kBackupLocationsValue);
}

// The snapshot holds a copy of the user's credentials: wiped, not only reset.
void releaseSnapshot(AgentConfig* snapshot) {
  // The reset comes first, as it works from the pointers that the wipe turns to zero.
  ResetAgentConfig(snapshot);
  // Through volatile the writes must happen; plain writes to a local about to go out of scope
  // could be optimised away.
  volatile char* bytes = reinterpret_cast<volatile char*>(snapshot);
  for (size_t i = 0; i < sizeof *snapshot; ++i) bytes[i] = 0;
}

// The fields a sheet run borrows: ShowProperties replaces the two instances and BuildPropertySheet
// replaces the window, so all three are put back afterwards.
struct SavedContextFields {
  void* moduleInstance;
  void* moduleInstanceCopy;
  void* window;
};

}  // namespace

int ShowProperties(void* moduleInstance, ce::HWND owner, AgentContext* context) {
  // Zero also means "nothing changed", so a refused call looks to the caller like a cancelled
  // sheet. Clearing idle turns away a second call made while the modal sheet is pumping messages.
  if (context == nullptr || !context->idle) return 0;
  context->idle = 0;
  context->propertiesSheetHold = 1;
  AgentConfig& current = context->configuration;

  AgentConfig snapshot{};
  // The order matters: the snapshot takes the backup locations before they are freed, to give them
  // back if the URL stays, while the edit copy is taken after and starts without them.
  CopyAgentConfig(&snapshot, &current);
  FreeBackupLocations(&current.backupLocations);
  CopyAgentConfig(&context->editCopy, &current);

  const SavedContextFields saved{context->moduleInstance, context->moduleInstanceCopy,
                                 context->controllerWindow};
  context->moduleInstance = moduleInstance;
  context->moduleInstanceCopy = moduleInstance;
  BuildPropertySheet(owner, context);
  context->moduleInstance = saved.moduleInstance;
  context->moduleInstanceCopy = saved.moduleInstanceCopy;
  context->controllerWindow = saved.window;

  // Compares with the configuration, not the edit copy, so edits dropped by Cancel leave the
  // result 0. A new desktop icon name together with a new URL gives both bits.
  int bits = displaySettingsChanged(current, snapshot) ? kDisplaySettingsChanged : 0;
  // If either URL is absent this is false, and the backup locations are restored as for an
  // unchanged URL.
  if (textDiffers(current.configUrl, snapshot.configUrl)) {
    bits |= kConfigUrlChanged;
    current.backupIndex = 0;
    // The list was freed before the sheet ran, so null here means none arrived with the new URL
    // and the stored one belongs to the old. A list that did arrive leaves the stored value alone;
    // just the copy in memory is released.
    if (current.backupLocations == nullptr) deleteStoredBackupLocations();
    FreeBackupLocations(&current.backupLocations);
  } else {
    CopyBackupLocations(&current.backupLocations, snapshot.backupLocations,
                        IsHttpsUrl(current.configUrl));
  }

  context->idle = 1;
  context->propertiesSheetHold = 0;
  // Normalised after the comparison, so a rewrite made here does not count as a change by the
  // user.
  Cfgenum_NormalizeConfigUrlSlot(&current.configUrl);
  releaseSnapshot(&snapshot);
  return bits;
}

void AddPropertyPage(AgentContext* context, int* pageCount, ce::UINT templateId, ce::UINT titleId,
                     ce::DLGPROC procedure, int flag) {
  // A refused page leaves the count as it is, so accepted pages stay packed: with only the server
  // and reconnect pages offered, they take slots 0 and 1. The bounds keep the index inside the
  // context's arrays.
  if (flag != 1 || *pageCount < 0 || *pageCount >= kSheetPages) return;
  const size_t index = static_cast<size_t>(*pageCount);
  // The title lives in the context because the description keeps a pointer to it, which the sheet
  // reads after this function has returned.
  char16_t* title = context->pageTitles[index];
  ce::LoadStringW(dialogs::InstanceOf(context), titleId, title, kSheetTextChars);
  ce::PROPSHEETPAGEW& page = context->pageDescriptions[index];
  page = {};
  page.dwSize = sizeof page;
  page.dwFlags = ce::PSP_USETITLE;
  page.hInstance = dialogs::InstanceOf(context);
  page.pszTemplate = ce::MAKEINTRESOURCEW(templateId);
  page.pszTitle = title;
  page.pfnDlgProc = procedure;
  // RunPage reads the context back from here at WM_INITDIALOG.
  page.lParam = reinterpret_cast<ce::LPARAM>(context);
  ++*pageCount;
}

void BuildPropertySheet(ce::HWND owner, AgentContext* context) {
  context->controllerWindow = owner;
  for (ce::PROPSHEETPAGEW& page : context->pageDescriptions) page = {};
  context->sheetHeader = {};

  int count = 0;
  for (const PageRow& row : kPages)
    AddPropertyPage(context, &count, row.templateId, row.titleId, row.procedure,
                    row.offered(context->configuration) ? 1 : 0);
  if (count == 0)
    AddPropertyPage(context, &count, kNoConfigPage.templateId, kNoConfigPage.titleId,
                    kNoConfigPage.procedure, 1);

  ce::LoadStringW(dialogs::InstanceOf(context), kSheetCaptionString, context->sheetCaption,
                  kSheetTextChars);
  ce::PROPSHEETHEADERW& header = context->sheetHeader;
  header.dwSize = sizeof header;
  // Tells the sheet that ppsp is an array of descriptions, not of page handles.
  header.dwFlags = ce::PSH_PROPSHEETPAGE;
  header.hwndParent = owner;
  header.hInstance = dialogs::InstanceOf(context);
  header.pszCaption = context->sheetCaption;
  header.nPages = static_cast<ce::UINT>(count);
  header.nStartPage = 0;
  header.ppsp = context->pageDescriptions;
  // Windows of an earlier sheet must not use up the limited slots, since RegisterWindow drops
  // whatever does not fit.
  context->registeredWindowCount = 0;

  // The call is modal, so the pages have applied and gone when it returns. Cancel gives 0 and
  // failure -1, and neither writes to the registry.
  if (ce::PropertySheetW(&header) > 0) {
    Cfgenum_RegWriteConfiguration(&context->configuration);
    ce::SetFocus(owner);
  }
  ResetAgentConfig(&context->editCopy);
}

// Reads into a local first, so *value keeps the caller's default when the key or the value cannot
// be read.
ce::LONG ReadSavePasswordChoice(uint32_t* value) {
  portal::RegKey key;
  ce::LONG result = portal::OpenAgentKey(false, key);
  if (result != ce::ERROR_SUCCESS) return result;
  ce::DWORD type = 0;
  uint32_t read = 0;
  ce::DWORD size = sizeof read;
  result = AnsiRegQueryValueEx(key.get(), kLastSavePassword, nullptr, &type,
                               reinterpret_cast<ce::BYTE*>(&read), &size);
  if (result == ce::ERROR_SUCCESS) *value = read;
  return result;
}

ce::LONG WriteSavePasswordChoice(uint32_t value) {
  portal::RegKey key;
  ce::LONG result = portal::OpenAgentKey(false, key);
  if (result != ce::ERROR_SUCCESS) return result;
  return portal::WriteDwordValue(key.get(), kLastSavePassword, value);
}

namespace {
AgentContext* gNoConfigPageContext = nullptr;
// With every step null, RunPage just registers and places the page; without an apply step it also
// lets the sheet leave the page unasked.
constexpr dialogs::PageKind kNoConfigKind{
    &gNoConfigPageContext, nullptr, nullptr, nullptr, nullptr, false};
}  // namespace

ce::BOOL NoConfigPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam) {
  return dialogs::RunPage(kNoConfigKind, page, message, wParam, lParam);
}

}  // namespace kvl
