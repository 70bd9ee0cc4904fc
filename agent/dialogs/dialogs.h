// The agent's dialogs: the server-address dialog, the properties sheet and
// its pages, the logon dialog, and the message boxes by string id and small
// control helpers they share.
#pragma once

#include <agent/portal/agent_state.h>
#include <agent/runtime/services.h>
#include <ce/user.h>

#include <cstdint>

// --- Server-address dialog and properties sheet ------------------------------------

namespace kvl {

struct AgentResourcePart;

// Private messages. WM_CONFIG_DOWNLOAD_DONE goes to the server-address dialog
// (wParam the agent context, lParam non-zero when a configuration was
// received). WM_PAGE_MARK asks a page whether its values are acceptable
// (lParam points to a 32-bit answer, 1 when they are); the sheet asks the
// page that is being left, by the sheet's tabs or by OK, and keeps it when
// the answer is 0. WM_PAGE_REINIT tells the pages that the edit copy was
// replaced by a freshly downloaded configuration.
constexpr ce::UINT WM_CONFIG_DOWNLOAD_DONE = 1030;
constexpr ce::UINT WM_PAGE_MARK = 1032;
constexpr ce::UINT WM_PAGE_REINIT = 1033;

// Templates of the dialog and the pages.
constexpr ce::UINT kServerAddressTemplate = 120;
constexpr ce::UINT kAppDisplayTemplate = 129;
constexpr ce::UINT kServerPageTemplate = 130;
constexpr ce::UINT kAppRefreshTemplate = 131;
constexpr ce::UINT kNoConfigTemplate = 147;
constexpr ce::UINT kSessionOptionsTemplate = 153;
constexpr ce::UINT kReconnectTemplate = 205;

// ShowProperties' change bits.
constexpr int kDisplaySettingsChanged = 1;
constexpr int kConfigUrlChanged = 16;

// Dialog 120: asks for the configuration address and downloads it while it
// stays open. Ends with 1 once a configuration was received and applied, 0
// on Cancel. Its parameter is the agent context.
ce::BOOL ServerUrlDlgProc(ce::HWND dialog, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
// The download's completion (main thread): hands the result to the dialog
// that started the download and waits until the dialog has handled it.
// Nothing is sent once that dialog is gone.
void ServerUrlDownloadDone(void* context, int result);
// Runs dialog 120 modally without an owner: 1 when a configuration was
// received and applied, else 0. The agent's idle flag is as before when it
// returns. It is the configuration download's dialog for a missing address,
// and what the controller opens for a dormant agent (no configuration address,
// nothing running) on "-config" and the properties request.
intptr_t ShowServerAddressDialog(AgentContext* context);
// Installs ShowServerAddressDialog as the configuration download's dialog.
void ConnectServerAddressDialog();
// Ends every open dialog of the agent (the logon dialog, the server-address
// dialog, the properties sheet) as its "Cancel" would, the last opened
// first, on the dialogs' thread: nothing typed into them is kept. False when
// none was open.
bool CancelOpenDialogs();

// Runs the properties sheet when the agent is idle. Returns the change bits
// (kDisplaySettingsChanged, kConfigUrlChanged), 0 when nothing changed or the
// agent was busy.
int ShowProperties(void* moduleInstance, ce::HWND owner, AgentContext* context);
// Adds the pages the configuration allows, runs the sheet and writes the
// configuration to the agent key when the sheet applied.
void BuildPropertySheet(ce::HWND owner, AgentContext* context);
// Fills the next page record and counts it when flag is 1; otherwise nothing.
void AddPropertyPage(AgentContext* context, int* pageCount, ce::UINT templateId, ce::UINT titleId,
                     ce::DLGPROC procedure, int flag);
// "lastSavePassword" of the agent key: the registry result.
ce::LONG ReadSavePasswordChoice(uint32_t* value);
// Writes it into an existing agent key (a missing key is not created).
ce::LONG WriteSavePasswordChoice(uint32_t value);

ce::BOOL ServerPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
ce::BOOL NoConfigPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
ce::BOOL AppDisplayPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
ce::BOOL AppRefreshPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
ce::BOOL SessionOptionsPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam,
                                ce::LPARAM lParam);
ce::BOOL ReconnectPageProc(ce::HWND page, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);

// Templates 120 and the pages with the strings only they use. The texts of
// the logon methods and session options (126, 127, 158 to 169, 406 to 409)
// and caption 139 are the configuration cycle's (kConfigResources), which
// lists the same choices in the published settings.
extern const AgentResourcePart kDialogResources;

}  // namespace kvl

// --- Message boxes and control helpers ---------------------------------------------

// Loads caption and text from the module's string table (narrow, 1041 bytes
// each) and shows them with no owner, the given style, foreground and topmost.
int MessageBoxIds(ce::HINSTANCE instance, ce::HWND owner, ce::UINT captionId, ce::UINT textId,
                  ce::UINT style);

// Checks the button when value is 1, else unchecks it.
void SetCheck(ce::HWND dialog, uint32_t value, int controlId);
// 1 when the button is checked, else 0.
int IsChecked(ce::HWND dialog, int controlId);
// Value 1: check the box; the dependent control is enabled only when allowed.
// Any other value: uncheck the box and disable the dependent control.
void SetCheckAndEnable(ce::HWND dialog, uint32_t value, int checkBoxId, int dependentId,
                       int allowed);
// Enables the dependent control when the box is checked and allowed, disables
// it otherwise; returns whether the box is checked.
int EnableIfChecked(ce::HWND dialog, int checkBoxId, int dependentId, int allowed);
// Enables or disables the control, then sets its text (null: empty).
void SetItemTextEnabled(ce::HWND dialog, const char* text, int controlId, int enable);
// Releases the block in *slot (pool 1), allocates length + 1 bytes there and
// reads the control's text narrow. Returns the allocation's error, else the
// read's character count.
int GetItemTextAlloc(ce::HWND dialog, char** slot, int controlId);
// Removes every character outside '0'..'9' in place; 1 when one was removed.
int StripNonDigits(char16_t* text);
// Keeps only digits in the control, with a beep when something went.
void KeepDigitsOnly(ce::HWND dialog, int controlId);
// Appends a narrow text (at most 1040 characters) to a combo box.
void AddComboText(ce::HWND dialog, int controlId, const char* text);
// Appends a string of the module's table (at most 1040 bytes) to a combo box.
void AddComboStringId(ce::HINSTANCE instance, ce::HWND dialog, int controlId, ce::UINT stringId);
void SetComboSel(ce::HWND dialog, int controlId, int index);
int GetComboSel(ce::HWND dialog, int controlId);

// --- The logon dialog -----------------------------------------------------------

// What the logon dialog starts with.
struct LogonPrompt {
  ce::HWND ownerWindow;       // null: the dialog has no owner
  const char* windowCaption;  // title bar text, or null
  uint32_t saveAllowed;       // the "Save Password" box is shown only when set
  uint32_t flags;             // bit 0: an NDS tree must be given
  uint32_t credentialType;
  const char* userName;  // initial texts, or null for an empty field
  const char* password;
  const char* domain;
  uint32_t saveChecked;
};

// What the user confirmed, on the process heap (FreeLogonResult).
struct LogonResult {
  uint32_t kind;  // always 2
  char* userName;
  char* password;
  char* domain;
  uint32_t saveChecked;
};

constexpr uint32_t kLogonNeedsTree = 1;
constexpr ce::INT_PTR kLogonConfirmed = 0x320000;
constexpr ce::INT_PTR kLogonCancelled = 0x320001;
constexpr ce::DWORD kLogonBadArgument = 87;

// The logon dialog's templates, controls and banner bitmaps.
constexpr ce::UINT kLogonTemplate = 101;          // off terminal clients
constexpr ce::UINT kTerminalLogonTemplate = 102;  // on terminal clients, with the banner
constexpr int kLogonUserEdit = 1003;
constexpr int kLogonPasswordEdit = 1004;
constexpr int kLogonDomainEdit = 1005;
constexpr int kLogonSaveBox = 192;
constexpr int kLogonBanner = 97;

// Runs the logon dialog modally: kLogonConfirmed with *result filled,
// kLogonCancelled, 87 for missing arguments or a required tree that is
// missing or empty, or the platform's error when the dialog cannot be shown.
ce::INT_PTR ShowLogonDialog(const LogonPrompt* prompt, LogonResult** result, const char* ndsTree,
                            uintptr_t further);
ce::BOOL LogonDlgProc(ce::HWND dialog, ce::UINT message, ce::WPARAM wParam, ce::LPARAM lParam);
int FreeLogonResult(LogonResult* result);
// The banner bitmap for the display's depth and the keyboard's language.
ce::UINT LogonBannerId(int bitsPerPixel, ce::WORD language);
// Where a bitmap of width by height is drawn in a control whose client area
// ends at right, bottom: as large as fits with its proportions kept, centred
// across, at the top.
ce::RECT FitLogonBanner(ce::LONG width, ce::LONG height, ce::LONG right, ce::LONG bottom);

namespace kvl {
struct AgentResourcePart;
// The logon dialog's templates and banner bitmaps.
extern const AgentResourcePart kLogonResources;
}  // namespace kvl
