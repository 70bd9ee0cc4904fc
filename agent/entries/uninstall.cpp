// Uninstall records: each application-data root the agent has put entries
// under, with the names and folders that decide where they lie, so that
// "-clean" can take them away long after, without the configuration.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/cache.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "common/narrow/narrow.h"
#include "common/strings/compare.h"

#include <ce/file.h>
#include <ce/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

constexpr const char* kUninstallKey = "Uninstall";
constexpr const char* kCacheValue = "Cache";
constexpr uint32_t kRecordedTextBytes = 1040;  // texts are written with at most this many bytes

struct RootValue {
  const char* format;
  const char* folderName;  // GetFolderByName's name for the folders, else null
};

constexpr const char* kIconName = "%d_IconName";
constexpr const char* kRootFolder = "%d_RootFolder";
constexpr const char* kRootFolderRoot = "%d_RootFolder_root";
constexpr RootValue kRecordedFolders[] = {
    {"%d_desktop", "desktop"}, {"%d_startmenu", "start menu"}, {"%d_programs", "Programs"}};

std::string valueName(const char* format, int index) {
  char name[64];
  std::snprintf(name, sizeof name, format, index);
  return name;
}

bool openUninstallKey(bool create, RegKey& key) {
  RegKey agent;
  if (portal::OpenMachineAgentKey(create, agent) != ce::ERROR_SUCCESS) return false;
  const ce::LONG result =
      create ? AnsiRegCreateKeyEx(agent.get(), kUninstallKey, 0, nullptr, 0, ce::KEY_ALL_ACCESS,
                                  nullptr, key.out(), nullptr)
             : AnsiRegOpenKeyEx(agent.get(), kUninstallKey, 0, ce::KEY_ALL_ACCESS, key.out());
  return result == ce::ERROR_SUCCESS;
}

// "Cache" as ANSI text: entries each with its NUL, the list's own NUL last.
std::optional<std::string> readCache(ce::HKEY key) {
  ce::DWORD type = 0;
  ce::DWORD size = 0;
  const std::u16string name = detail::ansiToWide(kCacheValue);
  if (ce::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) !=
          ce::ERROR_SUCCESS ||
      type != ce::REG_MULTI_SZ || size < 2)
    return std::nullopt;
  std::u16string wide(size / 2 + 2, u'\0');
  if (ce::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                           reinterpret_cast<ce::BYTE*>(wide.data()), &size) != ce::ERROR_SUCCESS)
    return std::nullopt;
  std::string list;
  for (size_t at = 0; at < wide.size() && wide[at] != 0;) {
    const size_t end = wide.find(u'\0', at);
    list += detail::wideToAnsi(wide.c_str() + at, static_cast<int>(end - at));
    list += '\0';
    at = end + 1;
  }
  if (list.empty()) return std::nullopt;
  list += '\0';
  return list;
}

void writeCache(ce::HKEY key, const std::string& list) {
  std::u16string wide;
  for (size_t at = 0; at < list.size() && list[at] != 0;) {
    const size_t end = list.find('\0', at);
    wide += detail::ansiToWide(list.substr(at, end - at).c_str());
    wide += u'\0';
    at = end + 1;
  }
  wide += u'\0';
  ce::RegSetValueExW(key, detail::ansiToWide(kCacheValue).c_str(), 0, ce::REG_MULTI_SZ,
                     reinterpret_cast<const ce::BYTE*>(wide.data()),
                     static_cast<ce::DWORD>(wide.size() * 2));
}

std::string bounded(const char* text) {
  std::string value = text ? text : "";
  if (value.size() > kRecordedTextBytes - 1) value.resize(kRecordedTextBytes - 1);
  return value;
}

std::vector<std::string> entriesOf(const std::string& list) {
  std::vector<std::string> entries;
  for (size_t at = 0; at < list.size() && list[at] != 0;) {
    const size_t end = list.find('\0', at);
    entries.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

}  // namespace

const char* FindInMultiString(const char* list, size_t length, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  for (size_t at = 0; at < length && list[at] != 0;) {
    const char* entry = list + at;
    if (StrICmpMb(entry, text) == 0) return entry;
    at += std::strlen(entry) + 1;
  }
  return nullptr;
}

int IndexInMultiString(const char* list, size_t length, const char* text) {
  if (list == nullptr || text == nullptr) return 0;
  int index = 0;
  int found = 0;
  for (size_t at = 0; at < length && list[at] != 0; ++index) {
    const char* entry = list + at;
    if (StrICmpMb(entry, text) == 0) found = index;
    at += std::strlen(entry) + 1;
  }
  return found;
}

namespace {

// The application cache of a recorded root: below "<root>\Korvel", or, where
// the cache code keeps it (the "AppData" folder followed by
// "\QDAgent\AppCache"), below the root itself; the one that holds the
// cached application set.
std::string appCacheOf(const std::string& root) {
  const std::string below = root + "\\Korvel\\QDAgent\\AppCache";
  const std::string direct = root + "\\QDAgent\\AppCache";
  const auto holdsAppSet = [](const std::string& folder) {
    return ce::GetFileAttributesW(
               detail::ansiToWide((folder + "\\" + kAppDataCacheName).c_str()).c_str()) !=
           ce::INVALID_FILE_ATTRIBUTES;
  };
  return !holdsAppSet(below) && holdsAppSet(direct) ? direct : below;
}

// Deletes the marker files of the tree with their types; a folder below the
// given one that had markers goes when they leave it empty and the agent
// made it, and the given one too when `removeFolder` is set. 1 when a marker
// file was deleted.
int deleteMarkerTree(const std::string& folder, bool removeFolder) {
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((folder + "\\*").c_str(), &data);
  if (find == ce::INVALID_HANDLE_VALUE || find == nullptr) return 0;
  int deleted = 0;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0 &&
          deleteMarkerTree(folder + "\\" + data.cFileName, true))
        deleted = 1;
      continue;
    }
    if (DeleteMarkerFile(folder, data.cFileName)) deleted = 1;
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
  if (deleted && removeFolder) RemoveMadeFolder(folder);
  return deleted;
}

// Every marker the agent recorded below one of the entry roots, with its
// type: menu entries that no cached set shows any more (logoff keeps them,
// and the set goes when the agent ends), and types whose file a crash took
// already. A file named like a marker that the agent did not record is not
// touched. The records are writable by any process of the device, so one
// that names a place outside the roots, or a path not in the form the agent
// writes (".." steps), is no marker of the agent's and its file stays. Once
// every root is known, `forgetOutside` forgets the records outside them.
void deleteRecordedMarkers(const std::vector<std::string>& roots, bool forgetOutside) {
  for (const std::string& marker : RecordedMade(MadeKind::Marker)) {
    const int slash = LastBackslash(marker.c_str());
    if (slash < 0 || MarkerSuffix(marker.c_str()) == nullptr) {
      ForgetMade(MadeKind::Marker, marker);
      continue;
    }
    // Not the agent's form: forgetting it would name another record.
    if (NormalFolder(marker.c_str()) != marker) continue;
    const std::string folder = marker.substr(0, static_cast<size_t>(slash));
    const bool underARoot = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return IsAtOrBelow(folder, root);
    });
    if (forgetOutside) {
      if (!underARoot) ForgetMade(MadeKind::Marker, marker);
    } else if (underARoot) {
      DeleteMarkerFile(folder, marker.c_str() + slash + 1);
    }
  }
}

// Every folder the agent recorded that is empty now, the deepest first, with
// its empty parents that the agent made too.
void removeRecordedFolders() {
  std::vector<std::string> folders = RecordedMade(MadeKind::Folder);
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders) RemoveEmptyFolders(folder.c_str());
}

}  // namespace

void RecordUninstallInfo(const AgentConfig* config) {
  const std::string root = bounded(Folder("AppData").c_str());
  RegKey key;
  if (!openUninstallKey(true, key)) return;
  int index = 0;
  std::optional<std::string> list = readCache(key.get());
  if (!list) {
    writeCache(key.get(), root + '\0' + '\0');
  } else if (FindInMultiString(list->data(), list->size(), root.c_str()) == nullptr) {
    index = static_cast<int>(entriesOf(*list).size());
    list->insert(list->size() - 1, root + '\0');
    writeCache(key.get(), *list);
  } else {
    index = IndexInMultiString(list->data(), list->size(), root.c_str());
  }

  const char* iconName = config ? config->desktopIconName.value : nullptr;
  const char* rootFolder = config ? config->startMenuRootFolder.value : nullptr;
  portal::WriteStringValue(key.get(), valueName(kIconName, index).c_str(),
                           bounded(iconName).c_str());
  portal::WriteStringValue(key.get(), valueName(kRootFolder, index).c_str(),
                           bounded(rootFolder).c_str());
  portal::WriteDwordValue(key.get(), valueName(kRootFolderRoot, index).c_str(),
                          config ? config->startMenuRootIsPrograms : 0);
  for (const RootValue& value : kRecordedFolders)
    portal::WriteStringValue(key.get(), valueName(value.format, index).c_str(),
                             bounded(Folder(value.folderName).c_str()).c_str());
}

void UninstallCleanup() {
  // The file types go with the entries: the device's own associations come
  // back and the keys the agent made are removed.
  RestoreFileTypes();
  std::vector<std::string> roots = EntryRoots();
  deleteRecordedMarkers(roots, false);
  {
    RegKey key;
    if (!openUninstallKey(false, key)) return;
    const std::optional<std::string> list = readCache(key.get());
    std::string iconName;
    std::string rootFolder;
    uint32_t programsFlag = 0;
    std::string folders[std::size(kRecordedFolders)];
    int index = 0;
    for (const std::string& root : list ? entriesOf(*list) : std::vector<std::string>{}) {
      // A value that cannot be read keeps what the previous root had.
      if (auto text = portal::ReadStringValue(key.get(), valueName(kIconName, index).c_str(),
                                              kEntryTextSize * 2))
        iconName = *text;
      if (auto text = portal::ReadStringValue(key.get(), valueName(kRootFolder, index).c_str(),
                                              kEntryTextSize * 2))
        rootFolder = *text;
      if (auto word = portal::ReadDwordValue(key.get(), valueName(kRootFolderRoot, index).c_str()))
        programsFlag = *word;
      for (size_t i = 0; i < std::size(kRecordedFolders); ++i)
        if (auto text = portal::ReadStringValue(
                key.get(), valueName(kRecordedFolders[i].format, index).c_str(),
                kEntryTextSize * 2))
          folders[i] = *text;
      ++index;

      UninstallRootPaths paths{};
      CopyBounded(paths.appCacheFolder, sizeof paths.appCacheFolder, appCacheOf(root));
      CopyBounded(paths.rootFolder, sizeof paths.rootFolder, root);
      CopyBounded(paths.desktopFolder, sizeof paths.desktopFolder, folders[0]);
      CopyBounded(paths.startMenuFolder, sizeof paths.startMenuFolder, folders[1]);
      CopyBounded(paths.programsFolder, sizeof paths.programsFolder, folders[2]);
      ScopedUninstallRoots scoped(paths);
      const std::vector<std::string> rootsOfThis = EntryRoots();
      roots.insert(roots.end(), rootsOfThis.begin(), rootsOfThis.end());
      deleteRecordedMarkers(rootsOfThis, false);
      Appcln_RemoveAllApps(
          Appcln_ListFolderApps(&paths, iconName.c_str(), rootFolder.c_str(), programsFlag), 1);
      DeleteAppShortcuts((root + "\\Korvel\\QDAgent").c_str(), 1);
      if (IsSafeFolderText(iconName.c_str())) DeleteAgentFile(folders[0], iconName + ".lnk2");
      // The folders the agent made below the root's folders, emptied of the
      // entries above (the desktop folder the configuration named among
      // them, when the agent made it).
      removeRecordedFolders();
      ForgetMarkerIndex();
      AnsiRemoveDirectory((root + "\\Korvel").c_str());
    }
    removeRecordedFolders();
    deleteRecordedMarkers(roots, true);
    // The roots handled here go, unless a running agent may still add to
    // what lies under them or has added a root since they were read: a
    // later "-clean" then finds them again.
    if (list && !AnotherAgentRuns() && readCache(key.get()) == list) {
      for (int handled = 0; handled < index; ++handled) {
        for (const char* format : {kIconName, kRootFolder, kRootFolderRoot})
          AnsiRegDeleteValue(key.get(), valueName(format, handled).c_str());
        for (const RootValue& value : kRecordedFolders)
          AnsiRegDeleteValue(key.get(), valueName(value.format, handled).c_str());
      }
      AnsiRegDeleteValue(key.get(), kCacheValue);
    }
  }
  // The agent's menu folder, when nothing is left in it.
  AnsiRemoveDirectory(kAgentMenuFolder);
  // Only what is empty goes: a record this pass kept, or one a running agent
  // wrote after it was read, stays with its key.
  RegKey agent;
  if (portal::OpenMachineAgentKey(false, agent) != ce::ERROR_SUCCESS) return;
  for (const char* records :
       {MadeRecordsKey(MadeKind::Marker), MadeRecordsKey(MadeKind::Folder), kUninstallKey})
    if (KeyIsEmpty(agent.get(), records)) AnsiRegDeleteKey(agent.get(), records);
}

bool DeleteMarkerFile(const std::string& folder, const char* fileName) {
  const char* suffix = MarkerSuffix(fileName);
  if (suffix == nullptr) return false;
  AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, (std::string(".qdaapp") + suffix).c_str());
  AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, MarkerClassName(suffix).c_str());
  const std::string path = folder + "\\" + fileName;
  const bool deleted = AnsiDeleteFile(path.c_str());
  const ce::DWORD error = deleted ? 0 : ce::GetLastError();
  ForgetMarkerIndex();
  // A file that stays (in use) keeps its record for a later removal.
  if (deleted || error == ce::ERROR_FILE_NOT_FOUND || error == ce::ERROR_PATH_NOT_FOUND)
    ForgetMade(MadeKind::Marker, path);
  return deleted;
}

int DeleteAppShortcuts(const char* folder, int removeFolder) {
  return deleteMarkerTree(folder, removeFolder != 0);
}

}  // namespace kvl
