// The templates of the server-address dialog and the property pages, and
// their strings.
#include "agent/dialogs/pages.h"

#include "agent/runtime/resource_parts.h"

#include <iterator>

namespace kvl {
namespace {

using namespace ce;
using namespace dialogs;

// Holds the dialogs as constant data: each control array is wrapped by dialogOf into a template,
// kResources lists the templates by id, and kDialogResources hands them out together with the
// strings. The page procedures find their controls by the ids used here, and the sheet finds
// templates and titles by number. A new page therefore needs a control array, a template, an entry
// in kResources, a title string and a row in the sheet's page table.
constexpr WORD kLabel = 0xFFFF;
constexpr DWORD kEdit = WS_TABSTOP | ES_AUTOHSCROLL;
// An auto check box toggles itself before its parent hears of the click, which is why the command
// steps read the state instead of flipping it.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// The user can pick from such a list but not type into it.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_TABSTOP;
// DS_CENTER places the dialog, so the zero position that dialogOf fills in does not matter here.
constexpr DWORD kDialogFrame = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFOREGROUND | DS_CENTER;
// A page is a child window inside the sheet, so it has no caption or frame of its own.
constexpr DWORD kPageFrame = WS_CHILD;

// Takes the control count from the array type, so adding a row cannot leave it out of step. The
// template refers to the array and does not copy it, so the array must live as long as the
// template, as the ones at namespace scope do.
template <size_t N>
constexpr DialogTemplate dialogOf(DWORD style, LPCWSTR title, short cx, short cy,
                                  const DialogItemTemplate (&items)[N], WORD id) {
  return {style, title, 0, 0, cx, cy, items, static_cast<WORD>(N), id};
}

// Order is tab order, and a label's mnemonic moves the focus to the control after it, so each
// label stays directly before its field. The warning starts empty and has room for several lines:
// it spans 34 to 74, above the buttons that run from 78 to 92 in a dialog 96 high.
constexpr DialogItemTemplate kServerAddressItems[] = {
    {u"STATIC", u"&Server URL", kUrlLabel, SS_LEFT, 4, 6, 150, 10},
    {u"EDIT", u"", kUrlEdit, kEdit, 4, 18, 150, 12},
    {u"STATIC", u"", kUrlWarning, SS_LEFT, 4, 34, 150, 40},
    {u"BUTTON", u"Update", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 30, 78, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 86, 78, 50, 14},
};

// The submenu label has the shared kLabel id because no step looks it up; controls that a page
// reads or changes need an id of their own.
constexpr DialogItemTemplate kAppDisplayItems[] = {
    {u"BUTTON", u"Show applications in programs &menu", kStartMenuBox, kCheck, 4, 4, 180, 10},
    {u"STATIC", u"&Additional submenu:", kLabel, SS_LEFT, 14, 18, 170, 10},
    {u"EDIT", u"", kStartMenuFolderEdit, kEdit, 14, 30, 170, 12},
    {u"BUTTON", u"Show applications in des&ktop folder ", kDesktopBox, kCheck, 4, 48, 180, 10},
    {u"EDIT", u"", kDesktopNameEdit, kEdit, 14, 62, 170, 12},
    {u"BUTTON", u"Display applications in System &Tray", kSystemTrayBox, kCheck, 4, 80, 180, 10},
};

// A drop-down's height includes its opened list, so the logon list may run from 64 to 124 although
// the password box sits at 82. The URL controls share their ids with the server-address dialog,
// which is fine because ids are looked up within one window.
constexpr DialogItemTemplate kServerPageItems[] = {
    {u"STATIC", u"Server &URL", kUrlLabel, SS_LEFT, 4, 4, 170, 10},
    {u"EDIT", u"", kUrlEdit, kEdit, 4, 16, 170, 12},
    {u"BUTTON", u"Cha&nge...", kChangeButton, BS_PUSHBUTTON | WS_TABSTOP, 124, 32, 50, 14},
    {u"STATIC", u"&Logon mode", kLogonLabel, SS_LEFT, 4, 52, 170, 10},
    {u"COMBOBOX", nullptr, kLogonList, kList, 4, 64, 170, 60},
    {u"BUTTON", u"&Save password", kSavePasswordBox, kCheck, 4, 82, 170, 10},
};

// The hours field has no digits-only style; refreshPageCommand filters what is typed.
constexpr DialogItemTemplate kAppRefreshItems[] = {
    {u"BUTTON", u"Refresh list when &QDAgent starts", kRefreshOnStartBox, kCheck, 4, 4, 180, 10},
    {u"BUTTON", u"Refresh list when remote application lau&nches", kRefreshOnLaunchBox, kCheck, 4,
     18, 180, 10},
    {u"BUTTON", u"Refresh list on ho&urly interval", kRefreshPollBox, kCheck, 4, 32, 180, 10},
    {u"EDIT", u"", kRefreshHoursEdit, kEdit, 14, 46, 40, 12},
};

constexpr DialogItemTemplate kNoConfigItems[] = {
    {u"STATIC", u"User Configuration Disabled", kLabel, SS_LEFT, 4, 4, 170, 10},
};

// The group box spans 2 to 68 and so frames the window size and colour rows; the key and sound
// rows lie below it.
constexpr DialogItemTemplate kSessionOptionsItems[] = {
    {u"BUTTON", u"Display", kLabel, BS_GROUPBOX, 2, 2, 180, 66},
    {u"STATIC", u"&Window Size", kLabel, SS_LEFT, 8, 12, 80, 10},
    {u"COMBOBOX", nullptr, kWindowSizeList, kList, 90, 12, 88, 60},
    {u"STATIC", u"Color De&pth", kLabel, SS_LEFT, 8, 40, 80, 10},
    {u"COMBOBOX", nullptr, kColourList, kList, 90, 40, 88, 60},
    {u"STATIC", u"Apply Windows ke&y combinations (e.g. Alt + Tab)", kLabel, SS_LEFT, 4, 74, 180,
     10},
    {u"COMBOBOX", nullptr, kKeyList, kList, 4, 86, 174, 60},
    {u"STATIC", u"So&und Quality", kLabel, SS_LEFT, 4, 104, 80, 10},
    {u"COMBOBOX", nullptr, kSoundList, kList, 90, 104, 88, 60},
};

// An auto radio button clears the others in its group, and a group runs from one WS_GROUP to the
// next. The flag on the first radio of each pair and on the second check box keeps the two pairs
// independent. The radio with the higher id comes first on the page, which does no harm because
// the page selects by id and not by position.
constexpr DialogItemTemplate kReconnectItems[] = {
    {u"BUTTON", u"Enable automatic reconnection at &logon", kLogonReconnectBox, kCheck, 4, 4, 180,
     10},
    {u"BUTTON", u"Connect to &active and disconnected sessions", kLogonActiveAndDisconnected,
     BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 18, 170, 10},
    {u"BUTTON", u"Connect to &disconnected sessions only", kLogonDisconnectedOnly,
     BS_AUTORADIOBUTTON, 14, 30, 170, 10},
    {u"BUTTON", u"Enable automatic reconnection from Reconnect &button", kButtonReconnectBox,
     kCheck | WS_GROUP, 4, 48, 180, 10},
    {u"BUTTON", u"Connect to a&ctive and disconnected sessions", kButtonActiveAndDisconnected,
     BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 62, 170, 10},
    {u"BUTTON", u"Connect to d&isconnected sessions only", kButtonDisconnectedOnly,
     BS_AUTORADIOBUTTON, 14, 74, 170, 10},
};

constexpr DialogTemplate kServerAddress = dialogOf(kDialogFrame, u"QDAgent Configuration", 160, 96,
                                                   kServerAddressItems, kServerAddressTemplate);
// The page templates share one size, 190 by 120, so switching tabs does not change the space
// needed. Their titles here are not what the tabs show: the sheet sets PSP_USETITLE and loads the
// tab titles from the string table.
constexpr DialogTemplate kAppDisplay =
    dialogOf(kPageFrame, u"Application Display", 190, 120, kAppDisplayItems, kAppDisplayTemplate);
constexpr DialogTemplate kServerPage =
    dialogOf(kPageFrame, u"Server", 190, 120, kServerPageItems, kServerPageTemplate);
constexpr DialogTemplate kAppRefresh =
    dialogOf(kPageFrame, u"Application Refresh", 190, 120, kAppRefreshItems, kAppRefreshTemplate);
constexpr DialogTemplate kNoConfig =
    dialogOf(kPageFrame, u"No Configuration Allowed", 190, 120, kNoConfigItems, kNoConfigTemplate);
constexpr DialogTemplate kSessionOptions = dialogOf(kPageFrame, u"Session Options", 190, 120,
                                                    kSessionOptionsItems, kSessionOptionsTemplate);
constexpr DialogTemplate kReconnect =
    dialogOf(kPageFrame, u"Reconnect Options", 190, 120, kReconnectItems, kReconnectTemplate);

constexpr UINT kDialogType = 5;

// The size is that of the template struct alone; its controls are reached through the struct and
// are not counted. The ids must match those the page table and the server-address dialog ask for.
constexpr ResourceEntry kResources[] = {
    {kDialogType, kServerAddressTemplate, LANG_NEUTRAL, &kServerAddress, sizeof kServerAddress},
    {kDialogType, kAppDisplayTemplate, LANG_NEUTRAL, &kAppDisplay, sizeof kAppDisplay},
    {kDialogType, kServerPageTemplate, LANG_NEUTRAL, &kServerPage, sizeof kServerPage},
    {kDialogType, kAppRefreshTemplate, LANG_NEUTRAL, &kAppRefresh, sizeof kAppRefresh},
    {kDialogType, kNoConfigTemplate, LANG_NEUTRAL, &kNoConfig, sizeof kNoConfig},
    {kDialogType, kSessionOptionsTemplate, LANG_NEUTRAL, &kSessionOptions, sizeof kSessionOptions},
    {kDialogType, kReconnectTemplate, LANG_NEUTRAL, &kReconnect, sizeof kReconnect},
};

// The sheet asks for its titles by bare number, so renumbering a row here means changing the page
// table too: the server page asks for 124 and gets "Server". Titles and the sheet caption are
// loaded into buffers of kSheetTextChars, and a longer text is cut.
constexpr StringEntry kStrings[] = {
    {121, LANG_NEUTRAL, u"Program Quadrel Agent Properties"},
    {123, LANG_NEUTRAL, u"Application Display"},
    {124, LANG_NEUTRAL, u"Server"},
    {125, LANG_NEUTRAL, u"Application Refresh"},
    {140, LANG_NEUTRAL,
     u"Unable to update configuration information. The remote server may be down, the "
     u"configuration file location may be invalid, or the configuration file may contain errors."},
    {148, LANG_NEUTRAL, u"No Configuration Allowed"},
    {154, LANG_NEUTRAL, u"Session Options"},
    {193, LANG_NEUTRAL, u"Program Quadrel Agent Input Error"},
    {194, LANG_NEUTRAL, u"Submenu name must be fewer than 256 characters"},
    {195, LANG_NEUTRAL, u"Desktop folder name must be fewer than 256 characters"},
    {206, LANG_NEUTRAL, u"Reconnect Options"},
    {226, LANG_NEUTRAL,
     u"Warning: The server you specify here can be used to remotely configure Program Quadrel "
     u"Agent settings. Only specify the URL of a trusted server."},
    {231, LANG_NEUTRAL, u"Korvel Program Quadrel Agent configuration"},
    {232, LANG_NEUTRAL, u"Paths containing '..' are not allowed.  New values ignored."},
    {233, LANG_NEUTRAL, u"Paths containing '..' are not allowed.  New values will be ignored."},
};

}  // namespace

// The counts come from the arrays, so new rows are picked up without a change here. The tables are
// private to this namespace and have static storage, so the pointers stay valid for the life of
// the module.
const AgentResourcePart kDialogResources{kResources, std::size(kResources), kStrings,
                                         std::size(kStrings)};

}  // namespace kvl
