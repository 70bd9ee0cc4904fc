// What the agent leaves on the device and how it takes it away: the
// application entries (launch files, starter copies, marker files with their
// file types, menu and desktop folders, terminal-client entries), the records
// of where each application's entries lie and their removal (shortcut
// cleanup), the uninstall records, the per-application file types with
// their backups and restore, and the terminal-client connection
// registrations, the Programs shortcut and the removal of every entry.
//
// Paths and names are the agent's 8-bit ANSI text. Texts the portal sends
// (names, folders, file types) are checked before they become a path or a
// registry key: a text that could leave its folder or key makes nothing.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/config.h"
#include "agent/portal/responses.h"
#include "common/starter_icon/starter_icon.h"

#include <ce/registry.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvl {

// --- Shortcut records ---------------------------------------------------------------

constexpr size_t kEntryTextSize = 1041;
constexpr size_t kCookieTextSize = 1027;  // at most 1026 characters

// Where one application's entries lie; an empty path means no entry there.
// Pool-1 blocks; the list that holds a record owns it.
struct AppShortcutRecord {
  char entryName[kEntryTextSize];
  char startMenuPath[kEntryTextSize];
  char programFolderPath[kEntryTextSize];
  char desktopFolderPath[kEntryTextSize];
  char desktopPath[kEntryTextSize];
  uint32_t disabled;
  char inName[kEntryTextSize];
  char cookie[kCookieTextSize];
  AppShortcutRecord* next;
};

// The folders recorded for one uninstall root.
struct UninstallRootPaths {
  char appCacheFolder[kEntryTextSize];
  char rootFolder[kEntryTextSize];
  char desktopFolder[kEntryTextSize];
  char startMenuFolder[kEntryTextSize];
  char programsFolder[kEntryTextSize];
};

// On the caller's stack while a list is filled.
struct ShortcutListBuilder {
  const char* desktopFolderName;  // desktopIconName, or null
  const char* rootFolderName;     // startMenuRootFolder, or null
  uint32_t programsFlag;          // startMenuRootIsPrograms
  AppShortcutRecord* head;
  AppShortcutRecord* tail;
  const UninstallRootPaths* root;  // uninstall listings only
};

// A launch file found under the desktop or Quick Launch tree (process heap).
struct FoundLaunchFile {
  char path[kEntryTextSize];
  char displayName[kEntryTextSize];
  FoundLaunchFile* next;
};

// Appends a zero-filled record; the list is unchanged when out of memory.
AppShortcutRecord* Appcln_AppendRecord(ShortcutListBuilder* builder);
// AppDataCallbacks: the builder is the context; 0 always.
int Appcln_RecordAppPaths(void* builder, void* descriptor, PortalError* error);
int Appcln_RecordUninstallAppPaths(void* builder, void* descriptor, PortalError* error);
void Appcln_AppendDesktopIconRecord(ShortcutListBuilder* builder);
AppShortcutRecord* Appcln_ListCachedApps(const char* desktopFolderName, const char* rootFolderName,
                                         uint32_t programsFlag);
AppShortcutRecord* Appcln_ListFolderApps(const UninstallRootPaths* root,
                                         const char* desktopFolderName, const char* rootFolderName,
                                         uint32_t programsFlag);
void Appcln_ForgetEntryPath(AppShortcutRecord* list, const char* entryName, const char* folder);
AppNameNode* FindAppNameNode(AgentContext* context, const char* name);
void Appcln_FreeList(AppShortcutRecord* list);

FoundLaunchFile* Appcln_EnumerateAppsInFolder(const char* folder, FoundLaunchFile* list,
                                              uint32_t depth);
void Appcln_FreeFoundFiles(FoundLaunchFile* list);
// Replaces the old cookie by the new one in each found file of that display
// name; a file is replaced whole, never rewritten in place.
void Appcln_UpdateLaunchFileCookies(const char* newCookie, const char* oldCookie, const char* name,
                                    const FoundLaunchFile* found);
void Appcln_DeleteFoundLaunchFiles(const char* name, const FoundLaunchFile* found);
void Appcln_RemoveLaunchFile(const char* folder, const char* name);
void Appcln_HideQuickLaunchFile(const char* name, const char* quickLaunchFolder);
void Appcln_RemoveUnpublishedApps(AgentContext* context, AppShortcutRecord* current,
                                  AppShortcutRecord* fresh, int removeFlag);
void Appcln_RemoveAllApps(AppShortcutRecord* list, int removeFlag);
// Removes the folder and its parents while they are empty, never the
// Desktop or Start Menu folders themselves.
void RemoveEmptyFolders(const char* folder);
// The same, never at or above `root` either.
void RemoveEmptyFoldersBelow(const char* folder, const char* root);

// --- Checks of texts from outside ------------------------------------------------

// A folder text that names folders below the one it is joined to: no name
// in it is "." or "..", and none holds a control character.
bool IsSafeFolderText(const char* text);
// One file or key name: non-empty, no separator, not "." or "..", no
// control character.
bool IsSafeNameText(const char* text);
// A name the agent makes files with: launch files, marker files, the desktop
// folder's icon file.
bool IsLaunchFileName(const char* fileName);
// The marker suffix (the hex digits after ".qdaapp") of a file name, or null.
const char* MarkerSuffix(const char* fileName);
bool IsAgentFileName(const char* fileName);

// --- Uninstall records --------------------------------------------------------------

void RecordUninstallInfo(const AgentConfig* config);
void UninstallCleanup();
int DeleteAppShortcuts(const char* folder, int removeFolder);
// The first entry of a REG_MULTI_SZ list equal to the text (ASCII case
// ignored), or null; the position of the last equal entry, 0 when none.
const char* FindInMultiString(const char* list, size_t length, const char* text);
int IndexInMultiString(const char* list, size_t length, const char* text);

// --- File types ---------------------------------------------------------------------

constexpr int kCreateKeyFailed = 1;
constexpr int kCreateKeyCreated = 2;
constexpr int kCreateKeyExisted = 3;

inline constexpr const char* kCreatedMarker = "DELQDAFTA";
inline constexpr const char* kIconMarker = "DELQDAICO";
// The key existed without the value the agent writes there (a class without
// an open command, an extension without a default value).
inline constexpr const char* kAbsentMarker = "DELQDANUL";
// The key existed with a value that is no string of at most 2080 bytes (an
// expandable string, a number, a long text): its backup alone gives it back.
inline constexpr const char* kBackupOnlyMarker = "DELQDAVAL";

int RegisterAppFileTypes(AppDataRecord* record);
int RestoreFileTypes();
void RegisterQdagentFileType();
int WriteIconFile(const char* iconText, const char* path);
char* BuildAssociationCommand(const char* application, int mailFlag);
int CopyRegKeyTree(ce::HKEY sourceRoot, ce::HKEY destinationRoot, const char* sourcePath,
                   const char* destinationPath);
int CreateKeyState(ce::HKEY root, const char* path);
int RecordPendingRestore(ce::HKEY root, const char* keyName, const char* marker);
// The path of the last icon file written ("" when none).
const char* LastIconFilePath();

namespace detail {
// Test support: read the association command's folder again (once per
// process otherwise).
void forgetAgentCommandFolder();
// Test support: read the pending-restore list from the registry again (once
// per process otherwise), as a restarted agent does.
void forgetPendingRestoreList();
}  // namespace detail

// --- Application entries ----------------------------------------------------------
//
// Each application gets a launch file "<name>.qdagent" (its "AppData" element
// as the portal sent it, and its group's server-preference cookie), a starter
// copy "<name>.exe" of QDIcon with the application's icon stamped in, and in
// menu folders a marker file "<name>.qdaapp<hex><n>" whose file type opens
// QDIcon. Tapping a marker, or a starter copy itself, reaches the launch file
// through the name: QDIcon takes the tapped file's name (the marker's path,
// or its own path when started without one) and opens
// "<agent data folder><name>.qdagent".

// Creation dispositions of WriteLaunchFile.
constexpr uint32_t kLaunchFileReplace = 2;  // CREATE_ALWAYS: menu and terminal entries
constexpr uint32_t kLaunchFileIfNew = 1;    // CREATE_NEW: desktop entries keep the first

// The portal's descriptor of one application, as the walk hands it over.
void CreateMenuEntries(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);
void CreateDesktopEntries(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor);
void CreateStartMenuFolderEntry(AgentState* state, AppDataRecord* record,
                                const AppDataDescriptor* descriptor);
void CreateStartMenuEntry(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor);
void CreateDesktopFolderEntry(AgentState* state, AppDataRecord* record,
                              const AppDataDescriptor* descriptor);
void CreateDesktopEntry(AgentState* state, AppDataRecord* record,
                        const AppDataDescriptor* descriptor);
void CreateWbtAppEntry(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor);

// Writes the launch file; nothing when it cannot be created. The record's
// server preference is its AppNameList node (or 0), as the walks' cookie
// callback leaves it; state, when given, is searched for that node first.
void WriteLaunchFile(const char* path, uint32_t disposition, const AppDataDescriptor* descriptor,
                     const AppDataRecord* record, const AgentState* state = nullptr);

// QDIcon's default icon images as its pixel data holds them (the starter
// icon's one definition); a starter copy has the application's images in
// their places.
constexpr size_t kLargeIconImageSize = korvel::starter_icon::kLargeTemplateBytes;
constexpr size_t kSmallIconImageSize = korvel::starter_icon::kSmallTemplateBytes;
inline constexpr const std::array<uint8_t, kLargeIconImageSize>& kLargeIconTemplate =
    korvel::starter_icon::kLargeTemplate;
inline constexpr const std::array<uint8_t, kSmallIconImageSize>& kSmallIconTemplate =
    korvel::starter_icon::kSmallTemplate;
// Where a starter copy's bytes come from: "QDIcon.exe" in the agent's
// program folder.
std::string StarterSourcePath();
// Writes the starter copy (only when the target does not exist yet) and
// records it under "<agent key>\Uninstall\QDIcon"; 1 when written.
int MakeIconStarter(const char* iconText, const char* target);

// Makes the marker file <folder>\<name><extension> and its file type,
// unless the folder already holds a marker of that name.
void MakeMarkerExtension(const char* folder, const char* iconLocation, const char* name);
// Registers the marker type in HKCR, or removes it again when a step fails;
// 1 when registered. The extension text is the caller's and is left as it was.
int RegisterMarkerType(char* extension, const char* iconLocation);
// ".qdaapp%08x%u": the tick count times 64 with the process id in its low 16
// bits, and a process-wide counter.
std::string NewMarkerExtension();
inline constexpr const char* kMarkerText = "Please do not delete or rename this file.";

namespace detail {
// Test support: find the starter source's size again (once per process
// otherwise).
void forgetStarterSourceSize();
}  // namespace detail

// --- Terminal connections, Programs shortcut and entry removal ---------------------

void RegisterWbtConnection(const char* displayName, const AppDataRecord* record,
                           const char* starterPath);
void RemoveWbtConnections();
void CreateAppShelfShortcut();
void DeleteAppShelfShortcut();
void RemoveStarterCopies();
void DeleteOrphanFiles();
// keepTerminalRegistrations: the skip-next-logon start flag ("-nologon").
void RemoveAllAppEntries(AgentState* state, int keepTerminalRegistrations);
void FreeAppNameList(AgentState* state);

// The task manager's window class on terminal clients and the message that
// tells it the registrations changed.
inline constexpr const char* kTaskManagerClass = "WBTTaskmanWindow";
constexpr uint32_t kTaskManagerRefresh = 2051;

}  // namespace kvl
