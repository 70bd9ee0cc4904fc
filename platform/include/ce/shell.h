// The device shell: special folders, the device's text shortcut files,
// opening files, programs and web addresses (ShellExecuteEx), the input
// panel and menu-bar procedures of the Pocket PC shell, and the common
// controls' initialisation.
#pragma once

#include <ce/base.h>
#include <ce/registry.h>
#include <ce/user.h>

#include <string>

namespace ce {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;

// An unknown folder id (the same value as the other areas' invalid-argument result).
constexpr HRESULT SHELL_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Special folder ids.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FAVORITES = 0x0006;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_RECENT = 0x0008;
constexpr int CSIDL_STARTMENU = 0x000B;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_FONTS = 0x0014;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;

// The device path of a special folder ("\Windows\Start Menu\Programs") in a
// buffer of MAX_PATH characters; with fCreate the folder is made when
// missing. FALSE for an unknown id.
BOOL SHGetSpecialFolderPath(HWND hwndOwner, LPWSTR lpszPath, int nFolder, BOOL fCreate);

// An item list names a folder. The lists this shell gives stay valid for the
// process's life (one per folder), so they are never freed.
struct ITEMIDLIST {
  WORD cb;
  char16_t path[MAX_PATH];
};
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
HRESULT SHGetSpecialFolderLocation(HWND hwndOwner, int nFolder, LPITEMIDLIST* ppidl);
BOOL SHGetPathFromIDList(LPCITEMIDLIST pidl, LPWSTR pszPath);

// Shortcut files: 8-bit text (the device code page) holding a decimal count,
// '#', then the command: the target, quoted when it holds a blank, and its
// arguments. SHCreateShortcut writes the command's length as the count; a
// reader takes any count. The target out holds at most cbMax characters.
BOOL SHCreateShortcut(LPWSTR szShortcut, LPWSTR szTarget);
BOOL SHGetShortcutTarget(LPCWSTR szShortcut, LPWSTR szTarget, int cbMax);

namespace shell {
// A shortcut split into its target (unquoted) and its arguments.
struct Shortcut {
  std::u16string target;
  std::u16string arguments;
};
// The text of a shortcut file, already in UTF-16; false when it is not one.
bool parseShortcut(std::u16string_view text, Shortcut& shortcut);
DWORD readShortcut(std::u16string_view path, Shortcut& shortcut);
DWORD writeShortcut(std::u16string_view path, const Shortcut& shortcut);
}  // namespace shell

// ShellExecuteEx.
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
// hInstApp's answers: above 32 on success.
constexpr UINT_PTR SE_ERR_FNF = 2;
constexpr UINT_PTR SE_ERR_PNF = 3;
constexpr UINT_PTR SE_ERR_ACCESSDENIED = 5;
constexpr UINT_PTR SE_ERR_NOASSOC = 31;
constexpr UINT_PTR SE_SUCCESS = 33;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

struct SHELLEXECUTEINFO {
  DWORD cbSize;  // sizeof(SHELLEXECUTEINFO), or 60 as the device's own layout counts it
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;  // null or "open"
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;  // out: SE_SUCCESS or an SE_ERR_ code
  void* lpIDList;
  LPCWSTR lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;  // out, with SEE_MASK_NOCLOSEPROCESS
};
using LPSHELLEXECUTEINFO = SHELLEXECUTEINFO*;

// Opens what lpFile names, as the device shell does when it is tapped:
// - an "http://" or "https://" address: the program registered for the
//   scheme in HKCR "<scheme>\Shell\Open\Command", else the URL opener
//   "\Windows\urlopen.exe", with "%1" replaced by the address;
// - a program (".exe"): started with lpParameters as its command line;
// - a shortcut (".lnk"): its target with its arguments;
// - any other file: the class named by HKCR "<.ext>" and its
//   "Shell\Open\Command", with "%1" replaced by the file's full device path
//   (appended in quotes when the command has no "%1").
// Errors: ERROR_FILE_NOT_FOUND, ERROR_NO_ASSOCIATION, ERROR_INVALID_PARAMETER,
// and CreateProcessW's.
BOOL ShellExecuteEx(LPSHELLEXECUTEINFO lpExecInfo);

// The Pocket PC shell's input panel and menu bar. Nothing is shown here:
// each call is recorded (shell::recordedCalls) and succeeds.
constexpr DWORD SIP_UP = 0;
constexpr DWORD SIP_DOWN = 1;
constexpr DWORD SIP_FORCEDOWN = 2;
constexpr DWORD SIP_UNCHANGED = 3;
BOOL SHSipPreference(HWND hwnd, DWORD st);

struct SHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;
  HINSTANCE hInstRes;
  int nBmpId;
  int cBmpImages;
  HWND hwndMB;  // out
  COLORREF clrBk;
};
BOOL SHCreateMenuBar(SHMENUBARINFO* pmbi);
BOOL SHDoneButton(HWND hwndRequester, DWORD dwState);
struct SIPINFO {
  DWORD cbSize;
  DWORD fdwFlags;
  RECT rcVisibleDesktop;
  RECT rcSipRect;
  DWORD dwImDataSize;
  void* pvImData;
};
BOOL SHSipInfo(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);

namespace shell {
// The input-panel and menu-bar calls this process made, oldest first
// ("SHSipPreference 0"), one a line.
std::string recordedCalls();
}  // namespace shell

// Common controls: nothing to initialise here.
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
void InitCommonControls();
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* lpInitCtrls);

// --- Registry change notifications of the Pocket PC shell -------------------------

// The shell exports these by ordinal only; programs import them by these
// numbers.
constexpr WORD kShellInitializeOrdinal = 9;
constexpr WORD kRegistryNotifyWindowOrdinal = 500;
constexpr WORD kRegistryCloseNotificationOrdinal = 501;

constexpr HRESULT SHELL_E_NOTIMPL = static_cast<HRESULT>(0x80004001u);

struct OpaqueRegistryNotification;
using HREGNOTIFY = OpaqueRegistryNotification*;

// A condition on the new value. This shell notifies on every change only, so
// callers pass null.
struct NOTIFICATIONCONDITION;

// Posts `msg` to hWnd whenever the value `pszValueName` of the key
// hKey\pszSubKey changes, from any process of the device: it is written with
// other data or another type, appears or is deleted (with its key, too).
// wParam is dwUserData; lParam is the new value when it is a REG_DWORD,
// otherwise 0. The key need not exist yet. hKey is a root or an open key
// (the notification keeps its own reference). S_OK with the handle in
// *phNotify; SHELL_E_INVALIDARG for a null value name, handle pointer or a
// window that does not exist, SHELL_E_NOTIMPL for a condition.
HRESULT RegistryNotifyWindow(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, HWND hWnd,
                             UINT msg, DWORD dwUserData, NOTIFICATIONCONDITION* pCondition,
                             HREGNOTIFY* phNotify);

// Ends a notification; no message of it is posted after this returns.
// SHELL_E_INVALIDARG for a handle RegistryNotifyWindow did not give (or closed).
HRESULT RegistryCloseNotification(HREGNOTIFY hNotify);

// The shell's initialisation for a thread that creates its windows; made once
// before them. Always succeeds.
BOOL ShellInitialize();

}  // namespace ce
