// The application entries: which entries an application gets (by the
// configuration's menu and desktop choices and the application's own
// wishes), where each lies, and the launch file, starter copy and marker file
// that make it. Names and folders from the portal or the configuration
// document are checked one by one before anything is written: a text that
// could leave its folder makes no entry.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>

#include <cstring>
#include <string>
#include <string_view>

namespace kvl {
namespace {

using EntryMaker = void (*)(AgentState*, AppDataRecord*, const AppDataDescriptor*);

// One row of the entry choice: the configuration's switch and integration
// setting, the application's wish, and the two entries they choose between.
struct EntryChoice {
  BoxedSetting AgentConfig::*enabled;
  uint32_t AgentConfig::*integration;
  uint32_t AppDataRecord::*wish;
  EntryMaker folderEntry;  // in the configured folder
  EntryMaker ownEntry;     // where the application asks for one
};

constexpr EntryChoice kMenuChoice{&AgentConfig::startMenuEnabled,
                                  &AgentConfig::startMenuIntegration, &AppDataRecord::inStartMenu,
                                  CreateStartMenuFolderEntry, CreateStartMenuEntry};
constexpr EntryChoice kDesktopChoice{&AgentConfig::desktopEnabled, &AgentConfig::desktopIntegration,
                                     &AppDataRecord::onDesktop, CreateDesktopFolderEntry,
                                     CreateDesktopEntry};

void chooseEntries(const EntryChoice& choice, AgentState* state, AppDataRecord* record,
                   const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr) return;
  const AgentConfig& config = state->context.configuration;
  const BoxedSetting& enabled = config.*choice.enabled;
  const uint32_t integration = config.*choice.integration;
  const bool wish = record->*choice.wish != 0;
  const bool own = integration != kIntegrationIgnore && wish;
  if (enabled.value != nullptr && *enabled.value == 1) {
    if (integration == kIntegrationReplace && wish) {
      choice.ownEntry(state, record, descriptor);
      return;
    }
    choice.folderEntry(state, record, descriptor);
  }
  if (own) choice.ownEntry(state, record, descriptor);
}

bool isTerminalOnly() { return IsWbtMode() && !IsDesktopMode(); }

const char* textOf(const StringSetting& setting) {
  return setting.value != nullptr ? setting.value : "";
}

// A display name that can become a file name: one component, and no
// wildcard that would make the marker search find another application's.
bool isEntryName(const char* name) {
  return IsSafeNameText(name) && std::strpbrk(name, "*?") == nullptr;
}

// Where an entry lies: its folder and the file name its files take.
struct Place {
  std::string folder;
  std::string name;
};

// Places the entry of the application's display name; false (nothing to
// make) when a part could leave its folder or the path cannot be built.
bool placeEntry(const std::string& root, const char* subfolder, const AppDataRecord* record,
                Place& place) {
  if (!isEntryName(record->fName) || !IsSafeFolderText(subfolder)) return false;
  char folder[kEntryTextSize];
  char name[kEntryTextSize];
  if (!BuildLaunchFilePath(root.c_str(), subfolder, record->fName, folder, sizeof folder, name,
                           sizeof name))
    return false;
  place.folder = folder;
  place.name = name;
  return true;
}

// Takes the place out of the previous entries, so that committing the new
// list spares it; the folder is compared in the form the records keep.
void forgetPlace(AgentState* state, const AppDataRecord* record, const std::string& folder) {
  char recorded[kEntryTextSize];
  CopyBounded(recorded, sizeof recorded, folder);
  TrimSpaces(recorded);
  StripTrailingBackslash(recorded);
  Appcln_ForgetEntryPath(state->currentEntries, record->fName, recorded);
}

std::string agentDataFolder(int flag) {
  char folder[kEntryTextSize] = "";
  GetAgentDataFolder(folder, flag);
  return folder;
}

// The agent data folder's starter copy and the icon location naming it.
std::string starterIn(const std::string& dataFolder, const Place& place) {
  return dataFolder + place.name + ".exe";
}

// The folder text of the configuration, or "" when it could leave its folder.
std::string checkedFolder(const char* text) { return IsSafeFolderText(text) ? text : ""; }

// The application's own folder, made tidy in the record: no blanks around
// it, no trailing and no leading backslashes.
void tidyFolder(AppDataRecord* record) {
  TrimSpaces(record->folder);
  StripTrailingBackslash(record->folder);
  StripLeadingBackslashes(record->folder);
}

// The launch file's text: the application's element and, when its
// publishing group has one, the group's cookie.
const AppNameNode* nodeOf(const AppDataRecord* record, const AgentState* state) {
  const auto* node = reinterpret_cast<const AppNameNode*>(record->serverPreference);
  if (node == nullptr || state == nullptr) return node;
  for (const AppNameNode* known = state->context.applicationNames; known; known = known->next)
    if (known == node) return node;
  return nullptr;  // not a node of this agent's list
}

bool writeAll(ce::HANDLE file, const char* bytes, size_t length) {
  while (length > 0) {
    ce::DWORD written = 0;
    const ce::DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<ce::DWORD>(length);
    if (!ce::WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

// True when the file holds the two texts one after the other and nothing
// else.
bool holdsExactly(const char* path, std::string_view first, std::string_view second) {
  const std::optional<std::string> held = ReadWholeFile(path);
  return held && held->size() == first.size() + second.size() &&
         held->compare(0, first.size(), first) == 0 &&
         held->compare(first.size(), second.size(), second) == 0;
}

// A menu entry: the marker file in its folder, the starter copy and the
// launch file in the agent data folder of `dataFlag`, the marker's type.
void makeMarkedEntry(AgentState* state, AppDataRecord* record, const AppDataDescriptor* descriptor,
                     const std::string& root, const char* subfolder, int dataFlag) {
  Place place;
  if (!placeEntry(root, subfolder, record, place)) return;
  MakeEntryFolder(place.folder);
  forgetPlace(state, record, place.folder);

  const std::string data = agentDataFolder(dataFlag);
  CreateDirectoryPath(data.c_str());
  const std::string starter = starterIn(data, place);
  MakeIconStarter(record->icon, starter.c_str());
  WriteLaunchFile((data + place.name + ".qdagent").c_str(), kLaunchFileReplace, descriptor, record,
                  state);
  MakeMarkerExtension(place.folder.c_str(), (starter + ",0").c_str(), place.name.c_str());
}

}  // namespace

void WriteLaunchFile(const char* path, uint32_t disposition, const AppDataDescriptor* descriptor,
                     const AppDataRecord* record, const AgentState* state) {
  if (path == nullptr || descriptor == nullptr || record == nullptr) return;
  const std::string_view element(descriptor->elementStart, descriptor->elementLength);
  const AppNameNode* node = nodeOf(record, state);
  const std::string_view cookie =
      node != nullptr && node->cookieText ? std::string_view(node->cookieText) : std::string_view();
  // A launch file that already holds exactly this text is left as it is: an
  // application with two menu entries, and every refresh of an unchanged
  // set, would otherwise write it through to storage again for nothing.
  if (disposition == kLaunchFileReplace && holdsExactly(path, element, cookie)) return;
  ce::HANDLE file = AnsiCreateFile(path, ce::GENERIC_WRITE, 0, nullptr, disposition,
                                   ce::FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return;
  writeAll(file, element.data(), element.size());
  if (!cookie.empty()) writeAll(file, cookie.data(), cookie.size());
  ce::CloseHandle(file);
}

void CreateMenuEntries(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor) {
  chooseEntries(kMenuChoice, state, record, descriptor);
}

void CreateDesktopEntries(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor) {
  chooseEntries(kDesktopChoice, state, record, descriptor);
}

void CreateStartMenuFolderEntry(AgentState* state, AppDataRecord* record,
                                const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr) return;
  const AgentConfig& config = state->context.configuration;
  std::string root = kAgentMenuFolder;
  std::string subfolder;
  if (IsWbtMode()) {
    root = Folder(config.startMenuRootIsPrograms ? "Programs" : "Start Menu");
    if (IsDesktopMode()) subfolder = checkedFolder(textOf(config.startMenuRootFolder));
  }
  if (record->folder[0] != 0 && !isTerminalOnly()) {
    tidyFolder(record);
    if (!IsSafeFolderText(record->folder)) return;
    if (record->folder[0] != 0)
      subfolder += (subfolder.empty() ? "" : "\\") + std::string(record->folder);
  }
  makeMarkedEntry(state, record, descriptor, root, subfolder.c_str(), 0);
}

void CreateStartMenuEntry(AgentState* state, AppDataRecord* record,
                          const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr) return;
  std::string root;
  if (record->startMenuRootIsPrograms == 1)
    root = Folder("Programs");
  else if (IsWbtMode())
    root = Folder("Start Menu");
  else
    return;
  makeMarkedEntry(state, record, descriptor, root, record->startMenuFolder, 1);
}

void CreateDesktopFolderEntry(AgentState* state, AppDataRecord* record,
                              const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr) return;
  const char* iconName = textOf(state->context.configuration.desktopIconName);
  if (!IsSafeFolderText(iconName)) return;
  const std::string desktop = Folder("Desktop");
  std::string root = desktop;
  if (*iconName != 0) {
    root += std::string("\\") + iconName;
    // The desktop folder's own icon file stays while the folder has entries.
    Appcln_ForgetEntryPath(state->currentEntries, (std::string(iconName) + ".lnk2").c_str(),
                           desktop.c_str());
  }
  Place place;
  if (!placeEntry(root, record->folder, record, place)) return;
  MakeEntryFolder(place.folder);
  forgetPlace(state, record, place.folder);

  const bool separated = EndsWithBackslash(place.folder.c_str()) != 0;
  MakeIconStarter(record->icon,
                  (place.folder + (separated ? "" : "\\") + place.name + ".exe").c_str());
  const std::string data = agentDataFolder(0);
  CreateDirectoryPath(data.c_str());
  WriteLaunchFile((data + place.name + ".qdagent").c_str(), kLaunchFileIfNew, descriptor, record,
                  state);
}

void CreateDesktopEntry(AgentState* state, AppDataRecord* record,
                        const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr) return;
  Place place;
  if (!placeEntry(Folder("Desktop"), nullptr, record, place)) return;
  forgetPlace(state, record, place.folder);
  MakeIconStarter(record->icon, (place.folder + "\\" + place.name + ".exe").c_str());
  const std::string data = agentDataFolder(0);
  CreateDirectoryPath(data.c_str());
  WriteLaunchFile((data + place.name + ".qdagent").c_str(), kLaunchFileIfNew, descriptor, record,
                  state);
}

void CreateWbtAppEntry(AgentState* state, AppDataRecord* record,
                       const AppDataDescriptor* descriptor) {
  if (state == nullptr || record == nullptr || !isEntryName(record->fName)) return;
  Appcln_ForgetEntryPath(state->currentEntries, record->fName, "\\");
  const std::string starter = std::string("\\") + record->fName + ".exe";
  MakeIconStarter(record->icon, starter.c_str());
  RegisterWbtConnection(record->fName, record, starter.c_str());
  WriteLaunchFile((std::string("\\") + record->fName + ".qdagent").c_str(), kLaunchFileReplace,
                  descriptor, record, state);
}

}  // namespace kvl
