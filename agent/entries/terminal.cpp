// The entries outside the entry folders: the connection registrations that
// a terminal client's connection manager lists, the Programs shortcut that
// starts appshelf, and the removal side: starter copies (with the orphan
// list of copies in use), the agent's launch files, registrations and
// folders.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/cache.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "agent/runtime/services.h"
#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"
#include "common/strings/compare.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/user.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

// Registers applications as terminal connections, writes and deletes the appshelf shortcut, and
// takes the agent's entries off the device. RemoveAllAppEntries drives the removal: starter copies
// first, then launch files, the name list and registrations, and last the folders that this has
// emptied. Copies that cannot be deleted move from the starter records to the orphan list, where
// DeleteOrphanFiles tries them again. Registrations and orphans share the root chosen by
// registrationRoot, so writing and removal must run in the same mode to meet.
constexpr const char* kConnections =
    "Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections";
constexpr const char* kVexConnections =
    "TerminalSecurity\\UserAccounts\\Administrator\\VEXConnections";
constexpr const char* kOrphans = "Software\\Korvel\\QDAgent Orphans";
// The same path as in starter.cpp, where recordStarter writes the records that RemoveStarterCopies
// reads; both must change together.
constexpr const char* kStarterCopies = "Uninstall\\QDIcon";
constexpr const char* kShortcutName = "Korvel.lnk";
constexpr const char* kWindowsPrograms = "\\Windows\\Programs\\";
constexpr const char* kWindowsStartMenuPrograms = "\\Windows\\Start Menu\\Programs\\";
constexpr size_t kListTextChars = 1040;

// Used for writing and for removal alike. A caller that picked its own root would leave keys that
// the removal does not find.
ce::HKEY registrationRoot() { return IsWbtMode() ? ce::HKEY_LOCAL_MACHINE : ce::HKEY_CURRENT_USER; }

bool createKey(ce::HKEY root, const std::string& path, RegKey& key) {
  return AnsiRegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr,
                            key.out(), nullptr) == ce::ERROR_SUCCESS;
}

// A registration name or internal name from the portal: one key name
// without quotes, so it can neither reach another key nor break the
// argument it becomes.
bool isSafeRegistrationName(const char* text) {
  return IsSafeNameText(text) && std::strchr(text, '"') == nullptr;
}

// The registration of that name exists and is not the agent's.
bool isForeignRegistration(ce::HKEY root, const std::string& name) {
  RegKey key;
  // A key that cannot be opened counts as not foreign, so a name not yet registered can be
  // created.
  if (AnsiRegOpenKeyEx(root, (std::string(kConnections) + "\\" + name).c_str(), 0, ce::KEY_READ,
                       key.out()) != ce::ERROR_SUCCESS)
    return false;
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  // The inName value is the ownership mark that RegisterWbtConnection writes. Just its presence is
  // asked, without a data buffer, so its type and text do not matter.
  return AnsiRegQueryValueEx(key.get(), "inName", nullptr, &type, nullptr, &size) !=
         ce::ERROR_SUCCESS;
}

// Decides whether a connection starts the application's own starter copy. A terminal outside
// desktop mode says no; elsewhere major version 4 or later says yes, and so does a failed version
// query.
bool startsWithStarterCopy() {
  if (IsWbtMode() && !IsDesktopMode()) return false;
  AnsiVersionInfo version{};
  // The version call requires the structure's size to be filled in beforehand.
  version.dwOSVersionInfoSize = sizeof version;
  return !AnsiGetVersionEx(&version) || version.dwMajorVersion >= 4;
}

// String values of a key: name and text, at most kListTextChars each.
std::vector<std::pair<std::string, std::string>> stringValues(ce::HKEY key) {
  std::vector<std::pair<std::string, std::string>> values;
  for (ce::DWORD i = 0;; ++i) {
    char name[kListTextChars + 1];
    ce::BYTE data[2 * (kListTextChars + 1)];
    // Both lengths are reset on each pass because the call overwrites them with what it returned.
    ce::DWORD nameLength = sizeof name;
    ce::DWORD size = sizeof data;
    ce::DWORD type = 0;
    const ce::LONG result =
        AnsiRegEnumValue(key, i, name, &nameLength, nullptr, &type, data, &size);
    // A value too long for the buffers is skipped, and the enumeration goes on; any other failure,
    // the end of the values included, stops it.
    if (result == ce::ERROR_MORE_DATA) continue;
    if (result != ce::ERROR_SUCCESS) break;
    if (type != ce::REG_SZ) continue;
    values.emplace_back(std::string(name, nameLength),
                        std::string(reinterpret_cast<const char*>(data), size));
  }
  return values;
}

// True when no file is left at the path, whether deleted now or gone before. A file in use gives
// false, which callers take as a reason to try again later.
bool deletedOrMissing(const std::string& path) {
  ForgetMarkerIndex();
  if (AnsiDeleteFile(path.c_str())) return true;
  // Read straight after the failed delete, before another call can replace the error code.
  const ce::DWORD error = ce::GetLastError();
  return error == ce::ERROR_FILE_NOT_FOUND || error == ce::ERROR_PATH_NOT_FOUND;
}

// Names the value after the path without its backslashes: \Windows\Mail.exe is stored as
// WindowsMail.exe. Recording a path twice therefore keeps one value. The full path is the value's
// text, and that is what DeleteOrphanFiles uses.
void addOrphan(const std::string& path) {
  RegKey key;
  if (!createKey(registrationRoot(), kOrphans, key)) return;
  std::string name;
  for (char c : path)
    if (c != '\\') name += c;
  portal::WriteStringValue(key.get(), name.c_str(), path.c_str());
}

std::string programsShortcutFolder() {
  // One separator after the folder: the root "\\" has its own already.
  std::string folder = Folder("Programs");
  if (!EndsWithBackslash(folder.c_str())) folder += "\\";
  return folder;
}

// Posted rather than sent, so the caller does not wait for the desktop to paint.
void repaintDesktop() { ce::PostMessageW(ce::GetDesktopWindow(), ce::WM_PAINT, 0, 0); }

// Removes an entry folder when it is empty; never one of the device's own
// folders nor a folder outside those where the agent places entries.
void removeEntryFolder(const char* path, std::initializer_list<const char*> spared) {
  if (path == nullptr || *path == 0) return;
  // The spared folders are checked before the roots, since a device folder may itself lie below
  // one of them.
  for (const char* name : spared)
    if (StrICmpMb(path, Folder(name).c_str()) == 0) return;
  for (const std::string& root : EntryRoots())
    if (IsAtOrBelow(path, root) && StrICmpMb(path, root.c_str()) != 0) {
      // With its empty parents up to the root: the desktop folder the agent
      // made goes with the application folders in it.
      RemoveEmptyFolders(path);
      return;
    }
}

}  // namespace

void RegisterWbtConnection(const char* displayName, const AppDataRecord* record,
                           const char* starterPath) {
  // The names are checked before any key path is built from them, and a rejected one leaves the
  // registry untouched.
  if (record == nullptr || !isSafeRegistrationName(displayName) ||
      !isSafeRegistrationName(record->inName))
    return;
  const ce::HKEY root = registrationRoot();
  const std::string name = displayName;
  // A registration that someone else made keeps its keys.
  if (isForeignRegistration(root, name)) return;
  {
    RegKey key;
    if (createKey(root, std::string(kConnections) + "\\" + name, key)) {
      // A null starterPath falls back to the launcher, which also keeps the null out of the string
      // built from it below.
      const bool starter = startsWithStarterCopy() && starterPath != nullptr;
      // For the display name Mail the launcher form is StartExe GVLAUNCH with the argument "Mail"
      // in quotes; the starter form is the copy's path with /ignore.
      const std::string quotedName = "\"" + name + "\"";
      const std::pair<const char*, std::string> values[] = {
          {"Description", name},
          {"inName", record->inName},
          {"StartExe", starter ? starterPath : "GVLAUNCH"},
          {"StartCmdLineArgs", starter ? "/ignore" : quotedName},
          {"PropertiesExe", "CEVEXMGR"},
          {"PropertiesCmdLineArgs", "/I"},
          {"DeleteExe", "CEVEXMGR"},
          {"DeleteCmdLineArgs", "/Q"},
      };
      for (const auto& [valueName, text] : values)
        portal::WriteStringValue(key.get(), valueName, text.c_str());
      portal::WriteDwordValue(key.get(), "QDAgentConnection", 1);
    }
  }
  RegKey key;
  if (!createKey(root, std::string(kVexConnections) + "\\" + name, key)) return;
  portal::WriteDwordValue(key.get(), "Priority", 1);
  portal::WriteStringValue(key.get(), "ClientType", "VEX");
  portal::WriteStringValue(key.get(), "EnableAutoConnect", "No");
}

// Removes both keys that RegisterWbtConnection makes for a name. When the connections key cannot
// be opened it returns at once, without the flush or the refresh.
void RemoveWbtConnections() {
  const ce::HKEY root = registrationRoot();
  {
    RegKey connections;
    if (AnsiRegOpenKeyEx(root, kConnections, 0, ce::KEY_ALL_ACCESS, connections.out()) !=
        ce::ERROR_SUCCESS)
      return;
    // Stays 0 if the query fails, so the loop below then does nothing.
    ce::DWORD count = 0;
    AnsiRegQueryInfoKey(connections.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // Runs from the last index down, because deleting a key moves the later ones forward. Counting
    // up, deleting index 0 would bring the next key to 0 and the loop would step over it.
    for (ce::DWORD i = count; i-- > 0;) {
      char name[260];
      ce::DWORD length = sizeof name;
      if (AnsiRegEnumKeyEx(connections.get(), i, name, &length, nullptr, nullptr, nullptr,
                           nullptr) != ce::ERROR_SUCCESS)
        continue;
      // A foreign registration keeps its key under kVexConnections too.
      if (isForeignRegistration(root, name)) continue;
      AnsiRegDeleteKey(connections.get(), name);
      AnsiRegDeleteKey(root, (std::string(kVexConnections) + "\\" + name).c_str());
    }
  }
  FlushRegKey(root);
  if (ce::HWND taskManager = AnsiFindWindow(kTaskManagerClass, nullptr))
    ce::SendNotifyMessageW(taskManager, kTaskManagerRefresh, 0, 0);
  if (IsDesktopMode()) repaintDesktop();
}

// Writes one shortcut: the fixed Windows folder is tried when the file cannot be created in the
// Programs folder, and the first file that opens ends the loop.
void CreateAppShelfShortcut() {
  char program[kEntryTextSize] = "";
  GetModuleDirectory(program);
  const std::string text = std::string("01#\"") + program + "appshelf.exe\"";
  for (const std::string& path :
       {programsShortcutFolder() + kShortcutName, std::string(kWindowsPrograms) + kShortcutName}) {
    ce::HANDLE file = AnsiCreateFile(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS,
                                     ce::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) continue;
    ce::DWORD written = 0;
    ce::WriteFile(file, text.data(), static_cast<ce::DWORD>(text.size()), &written, nullptr);
    ce::SetEndOfFile(file);
    ce::CloseHandle(file);
    return;
  }
}

// Tries every place, since the shortcut may lie in either folder that CreateAppShelfShortcut uses;
// the Start Menu path is cleared as well. A missing file is no error here.
void DeleteAppShelfShortcut() {
  for (const std::string& path :
       {programsShortcutFolder() + kShortcutName, std::string(kWindowsPrograms) + kShortcutName,
        std::string(kWindowsStartMenuPrograms) + kShortcutName})
    AnsiDeleteFile(path.c_str());
}

void RemoveStarterCopies() {
  {
    RegKey agent;
    if (portal::OpenAgentKey(false, agent) == ce::ERROR_SUCCESS) {
      RegKey copies;
      if (AnsiRegOpenKeyEx(agent.get(), kStarterCopies, 0, ce::KEY_ALL_ACCESS, copies.out()) ==
          ce::ERROR_SUCCESS) {
        // Another agent that runs records a copy before it writes it: its
        // records stay for a later removal, even of copies missing now.
        const bool keepRecords = AnotherAgentRuns();
        for (const auto& [name, path] : stringValues(copies.get())) {
          // The orphan entry is made before the record is dropped, so a copy in use passes from
          // one list to the other.
          if (!deletedOrMissing(path)) addOrphan(path);
          if (!keepRecords) AnsiRegDeleteValue(copies.get(), name.c_str());
        }
        // The handle is closed before the key it refers to is checked and deleted.
        copies.close();
        // Records kept for another agent leave the key non-empty, and so do values that
        // stringValues skipped; the key then stays.
        if (KeyIsEmpty(agent.get(), kStarterCopies)) AnsiRegDeleteKey(agent.get(), kStarterCopies);
      }
    }
  }
  // In terminal mode the removal ends with the copies; the menu and appshelf shortcuts below are
  // not touched.
  if (IsWbtMode()) return;
  RegKey agent;
  // Opened just to learn whether the agent's key exists: without it the shortcuts are left alone.
  if (portal::OpenAgentKey(false, agent) != ce::ERROR_SUCCESS) return;
  DeleteAppShortcuts(kAgentMenuFolder, 0);
  DeleteAppShelfShortcut();
  agent.close();
  FlushRegKey(ce::HKEY_CLASSES_ROOT);
}

// Drops the record of a file that is gone and keeps that of a file still in use, so the call can
// be repeated until the list is empty.
void DeleteOrphanFiles() {
  RegKey key;
  if (AnsiRegOpenKeyEx(registrationRoot(), kOrphans, 0, ce::KEY_ALL_ACCESS, key.out()) !=
      ce::ERROR_SUCCESS)
    return;
  // Every value present now is visited once, whatever the deletes do to the
  // enumeration order.
  for (const auto& [name, path] : stringValues(key.get()))
    if (deletedOrMissing(path)) AnsiRegDeleteValue(key.get(), name.c_str());
}

void FreeAppNameList(AgentState* state) {
  if (state == nullptr) return;
  AppNameNode* node = state->context.applicationNames;
  while (node != nullptr) {
    // The link is read before the node is freed; the entries in the inner loop are handled the
    // same way.
    AppNameNode* next = node->next;
    for (AppNameEntry* entry = node->names; entry != nullptr;) {
      AppNameEntry* following = entry->next;
      RuntimeFree(entry);
      entry = following;
    }
    if (node->cookieText != nullptr) RuntimeFree(node->cookieText);
    RuntimeFree(node);
    node = next;
  }
  // Clearing the head makes a second call harmless and leaves no pointer to freed nodes.
  state->context.applicationNames = nullptr;
}

// A null state still removes files, records and registrations; just the folder cleanup, which
// needs the state's records, is left out.
void RemoveAllAppEntries(AgentState* state, int keepTerminalRegistrations) {
  ForgetMarkerIndex();  // an enumeration starts: its folders are listed afresh
  RemoveStarterCopies();
  // Launch files lie in the root folder on a terminal outside desktop mode, and in QDAgent below
  // the module folder elsewhere. The choice must match where they were written.
  if (IsWbtMode() && !IsDesktopMode()) {
    DeleteMatchingFiles("", "\\*.qdagent");
  } else {
    char program[kEntryTextSize] = "";
    GetModuleDirectory(program);
    DeleteMatchingFiles((std::string(program) + "QDAgent").c_str(), "\\*.qdagent");
  }
  FreeAppNameList(state);
  if (IsWbtMode() && !keepTerminalRegistrations) RemoveWbtConnections();
  if (state == nullptr) return;

  // The entries being removed were placed under the previous configuration, so its folder names
  // are used here rather than the current ones.
  const AgentConfig& previous = state->context.previousConfiguration;
  const char* iconName = previous.desktopIconName.value;
  if (state->currentEntries != nullptr) {
    std::string desktopErrors = Folder("AppData") + kAgentDesktopSubfolder + "\\";
    // The icon name becomes a path component, so an unsafe one is left out and the plain errors
    // folder is cleaned instead.
    if (iconName != nullptr && *iconName != 0 && IsSafeFolderText(iconName))
      desktopErrors += std::string(iconName) + "\\" + kApplicationErrorsName;
    else
      desktopErrors += kApplicationErrorsName;
    const std::string errors = std::string("\\") + kApplicationErrorsName;
    for (const std::string& folder :
         {desktopErrors, Folder("StartMenu") + errors, Folder("Programs") + errors,
          Folder("Desktop") + errors, std::string(kAgentMenuFolder) + errors})
      CleanErrorFolder(folder.c_str());
  } else {
    // Without entries in memory the list comes from the cache. It is stored in the state, so it
    // remains there after this call.
    state->currentEntries = Appcln_ListCachedApps(iconName, previous.startMenuRootFolder.value,
                                                  previous.startMenuRootIsPrograms);
  }
  // Runs after the files are deleted, because just empty folders are removed. Unset paths are
  // skipped by removeEntryFolder, and the device's own Desktop, StartMenu and Programs folders are
  // spared.
  for (const AppShortcutRecord* record = state->currentEntries; record != nullptr;
       record = record->next) {
    removeEntryFolder(record->desktopFolderPath, {"Desktop"});
    removeEntryFolder(record->desktopPath, {"Desktop"});
    removeEntryFolder(record->startMenuPath, {"StartMenu", "Programs"});
    removeEntryFolder(record->programFolderPath, {"StartMenu", "Programs"});
  }
  repaintDesktop();
}

}  // namespace kvl
