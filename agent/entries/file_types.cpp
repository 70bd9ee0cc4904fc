// Per-application file types: documents of a published application's types
// open through the agent. Every change to the device's associations is
// backed up first and remembered in the pending-restore list, which lives in
// the registry beside the key backups, so the device's own associations come
// back after logoff, exit, "-clean" or a crash and restart. Keys the agent
// created are removed again.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/cache.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"
#include "common/narrow/narrow.h"
#include "common/strings/codepage.h"
#include "common/strings/compare.h"

#include <ce/kernel.h>
#include <ce/registry.h>
#include <ce/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

constexpr const char* kKeyBackups = "Software\\Korvel\\KeyBackups";
constexpr const char* kPendingRestore = "Software\\Korvel\\PendingRestore";
constexpr const char* kMachineClasses = "Software\\Classes";
constexpr const char* kOpenCommand = "shell\\open\\command";
constexpr const char* kOpenDocCommand = "shell\\OpenDoc\\command";
constexpr const char* kBackupOpenCommand = "shell_backup\\open\\command";
constexpr const char* kAgentFileClass = "DockvaneFile";
constexpr size_t kExtensionPartChars = 9;
constexpr uint32_t kMarkerBytes = 1040;

// Keys that a local viewer keeps while the agent owns its extension.
struct KeyBackupRow {
  const char* extension;
  const char* keys[2];
};
constexpr KeyBackupRow kKeyBackupTable[] = {
    {"PDF",
     {"CLSID\\{B801CA65-A1FC-11D0-85AD-444553540000}",
      "MIME\\Database\\Content Type\\application/pdf"}},
};

// A pending-restore node: the HKCR key name, its marker, and whether the
// key's backups inside the registry are whole. Until they are, the agent has
// changed nothing of the key, and a restore leaves the key as it is.
struct PendingNode {
  unsigned sequence = 0;  // the node's key below kPendingRestore, zero-padded
  std::string keyName;
  std::string marker;
  bool backedUp = false;
};

// Written 0 before the node's other values, 1 once the backups are whole. A
// node without it was written by an earlier agent, which made its backups
// before it changed anything.
constexpr const char* kBackedUpValue = "Backed up";

// The list is one journal for every process of the device (the running
// agent, a "-clean" given on the command line) and every thread of one (the
// enumeration's callbacks, the controller's restore): one at a time reads
// and changes it, each for a short step (one application's types, or a
// slice of a restore), so that no holder keeps the others waiting long.
DeviceLock journalLock{u"KorvelPendingRestoreJournal"};
// A restore gives the lock up after this long and takes it again for the
// rest; the nodes it read are checked again at each node.
constexpr ce::DWORD kRestoreSliceMs = 50;

bool isExtension(const std::string& keyName) { return !keyName.empty() && keyName[0] == '.'; }

bool keyExists(ce::HKEY root, const std::string& path) {
  RegKey key;
  return AnsiRegOpenKeyEx(root, path.c_str(), 0, ce::KEY_READ, key.out()) == ce::ERROR_SUCCESS;
}

std::optional<std::string> readDefault(ce::HKEY root, const std::string& path) {
  RegKey key;
  if (AnsiRegOpenKeyEx(root, path.c_str(), 0, ce::KEY_READ, key.out()) != ce::ERROR_SUCCESS)
    return std::nullopt;
  return portal::ReadStringValue(key.get(), "", kMarkerBytes * 2);
}

std::string nodePath(unsigned sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "%010u", sequence);
  return std::string(kPendingRestore) + "\\" + name;
}

// A key name as StrICmpMb compares it: ASCII letters folded, the trail bytes
// of double-byte characters kept.
std::string foldedName(const std::string& name) {
  std::string folded = name;
  for (size_t i = 0; i < folded.size();) {
    const auto byte = static_cast<unsigned char>(folded[i]);
    if (byte >= 'A' && byte <= 'Z') folded[i] = static_cast<char>(byte + 32);
    i += byte < 0x80 ? 1 : korvel::strings::ansiCharacterLength(folded.c_str() + i);
  }
  return folded;
}

// The pending-restore list in memory, with the registry as its journal: read
// once, each node written when it is appended and deleted when it has been
// dealt with, so that a restarted agent finds what a crash left behind.
class PendingList {
 public:
  using Nodes = std::list<PendingNode>;

  Nodes& nodes() {
    load();
    return nodes_;
  }

  // The key's node (icon: its "DELQDAICO" node), or null. A node that
  // another process has dealt with and removed since the list was read
  // makes the list read again.
  PendingNode* find(const std::string& keyName, bool icon) {
    PendingNode* node = findLoaded(keyName, icon);
    if (node == nullptr || stillRecorded(*node)) return node;
    reload();
    return findLoaded(keyName, icon);
  }

  // True when the node is still in the registry as this list knows it.
  bool stillRecorded(const PendingNode& node) const {
    RegKey key;
    if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, nodePath(node.sequence).c_str(), 0, ce::KEY_READ,
                         key.out()) != ce::ERROR_SUCCESS)
      return false;
    return portal::ReadStringValue(key.get(), "Key") == node.keyName &&
           portal::ReadStringValue(key.get(), "Marker") == node.marker;
  }

  void reload() {
    forget();
    load();
  }

  PendingNode* append(const std::string& keyName, const std::string& marker, bool backedUp) {
    load();
    unsigned sequence = 0;
    std::string path;
    RegKey node;
    for (ce::DWORD disposition = 0; disposition != ce::REG_CREATED_NEW_KEY;) {
      // A node of that number that another process wrote is never taken
      // over: the next number is tried.
      node.close();
      sequence = next_++;
      path = nodePath(sequence);
      if (AnsiRegCreateKeyEx(ce::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                             ce::KEY_ALL_ACCESS, nullptr, node.out(),
                             &disposition) != ce::ERROR_SUCCESS)
        return nullptr;
    }
    // The key name last: a node without it is no node.
    if (portal::WriteDwordValue(node.get(), kBackedUpValue, backedUp ? 1 : 0) !=
            ce::ERROR_SUCCESS ||
        portal::WriteStringValue(node.get(), "Marker", marker.c_str()) != ce::ERROR_SUCCESS ||
        portal::WriteStringValue(node.get(), "Key", keyName.c_str()) != ce::ERROR_SUCCESS) {
      node.close();
      AnsiRegDeleteKey(ce::HKEY_LOCAL_MACHINE, path.c_str());
      return nullptr;
    }
    return &*add({sequence, keyName, marker, backedUp});
  }

  bool markBackedUp(PendingNode& node) {
    RegKey key;
    if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, nodePath(node.sequence).c_str(), 0,
                         ce::KEY_ALL_ACCESS, key.out()) != ce::ERROR_SUCCESS ||
        portal::WriteDwordValue(key.get(), kBackedUpValue, 1) != ce::ERROR_SUCCESS)
      return false;
    node.backedUp = true;
    return true;
  }

  Nodes::iterator remove(Nodes::iterator node) {
    AnsiRegDeleteKey(ce::HKEY_LOCAL_MACHINE, nodePath(node->sequence).c_str());
    return drop(node);
  }
  // Forgets the node here only: the registry no longer holds it.
  Nodes::iterator drop(Nodes::iterator node) {
    const auto [first, last] = byName_.equal_range(foldedName(node->keyName));
    for (auto it = first; it != last; ++it)
      if (it->second == node) {
        byName_.erase(it);
        break;
      }
    return nodes_.erase(node);
  }
  void remove(const PendingNode* node) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
      if (&*it == node) {
        remove(it);
        return;
      }
  }

  void forget() {
    loaded_ = false;
    next_ = 0;
    nodes_.clear();
    byName_.clear();
  }

 private:
  PendingNode* findLoaded(const std::string& keyName, bool icon) {
    load();
    const auto [first, last] = byName_.equal_range(foldedName(keyName));
    for (auto it = first; it != last; ++it)
      if ((it->second->marker == kIconMarker) == icon) return &*it->second;
    return nullptr;
  }

  Nodes::iterator add(PendingNode node) {
    const std::string folded = foldedName(node.keyName);
    nodes_.push_back(std::move(node));
    const auto it = std::prev(nodes_.end());
    byName_.emplace(folded, it);
    return it;
  }

  // Oldest node first (names are zero-padded sequence numbers).
  void load() {
    if (loaded_) return;
    loaded_ = true;
    RegKey list;
    if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, kPendingRestore, 0, ce::KEY_READ, list.out()) !=
        ce::ERROR_SUCCESS)
      return;
    std::vector<PendingNode> found;
    char name[256];
    for (ce::DWORD i = 0;; ++i) {
      ce::DWORD length = sizeof name;
      if (AnsiRegEnumKeyEx(list.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ce::ERROR_SUCCESS)
        break;
      const auto sequence = static_cast<unsigned>(std::strtoul(name, nullptr, 10));
      next_ = std::max(next_, sequence + 1);
      RegKey node;
      if (AnsiRegOpenKeyEx(list.get(), name, 0, ce::KEY_READ, node.out()) != ce::ERROR_SUCCESS)
        continue;
      // Read back whole, whatever their size: a marker holds a default of
      // up to kMarkerBytes characters, written with its NUL.
      auto keyName = portal::ReadStringValue(node.get(), "Key");
      auto marker = portal::ReadStringValue(node.get(), "Marker");
      const auto backedUp = portal::ReadDwordValue(node.get(), kBackedUpValue);
      if (keyName && marker)
        found.push_back({sequence, *keyName, *marker, !backedUp || *backedUp != 0});
    }
    std::sort(found.begin(), found.end(),
              [](const PendingNode& a, const PendingNode& b) { return a.sequence < b.sequence; });
    for (PendingNode& node : found) add(std::move(node));
  }

  bool loaded_ = false;
  unsigned next_ = 0;
  Nodes nodes_;
  std::unordered_multimap<std::string, Nodes::iterator> byName_;
};

PendingList& pendingList() {
  static PendingList list;
  return list;
}

// A type name or extension from the portal as an HKCR key name.
bool isSafeKeyName(const char* text) {
  if (!IsSafeNameText(text)) return false;
  for (const char* c = text; *c; ++c)
    if (*c == '"' || *c == '<' || *c == '>' || *c == '%' || *c == '*' || *c == '?' || *c == '|')
      return false;
  return true;
}

// InName goes into the open command between "<" and ">": the forwarded
// command line is split at those, and "%" would be expanded by the shell.
bool isSafeInName(const char* text) {
  if (!IsSafeNameText(text)) return false;
  for (const char* c = text; *c; ++c)
    if (*c == '"' || *c == '<' || *c == '>' || *c == '%') return false;
  return true;
}

std::string moduleFileName() {
  char path[262] = "";
  AnsiGetModuleFileName(nullptr, path, 261);
  path[261] = 0;
  return path;
}

// Where the association command finds the agent: the folder of the
// registered launch-file command, else the agent's own folder (read once).
std::optional<std::string> commandFolder;

std::string readAgentCommandFolder() {
  {
    if (auto command = readDefault(ce::HKEY_CLASSES_ROOT,
                                   std::string(kAgentFileClass) + "\\Shell\\Open\\Command")) {
      std::string text = command->substr(0, 261);
      const size_t quote = text.rfind('"');
      if (quote != std::string::npos) text.resize(quote);
      const int slash = LastBackslash(text.c_str());
      if (slash >= 0) return text.substr(0, static_cast<size_t>(slash) + 1);
    }
  }
  char program[kEntryTextSize] = "";
  GetProgramFolder(program, sizeof program);
  return std::string(program) + "\\";
}

const std::string& agentCommandFolder() {
  if (!commandFolder) commandFolder = readAgentCommandFolder();
  return *commandFolder;
}

std::string agentProgramName() {
  const std::string path = moduleFileName();
  const int slash = LastBackslash(path.c_str());
  return slash < 0 ? path : path.substr(static_cast<size_t>(slash) + 1);
}

std::string agentIconValue() { return moduleFileName().substr(0, 260) + ",0"; }

bool setOpenCommand(ce::HKEY root, const std::string& key, const std::string& command) {
  bool ok = WriteDefaultValue(root, key + "\\" + kOpenCommand, command);
  if (IsPocketPcShell()) ok = WriteDefaultValue(root, key + "\\" + kOpenDocCommand, command) && ok;
  return ok;
}

// The backup inside the registry that a node's key gets: the source and the
// backup key (an extension's backup holds the default value only).
struct BackupPaths {
  std::string source;
  std::string backup;
};

BackupPaths backupPaths(const PendingNode& node) {
  if (node.marker == kIconMarker)
    return {node.keyName + "\\DefaultIcon", node.keyName + "\\DefaultIcon_backup"};
  if (isExtension(node.keyName)) return {node.keyName, node.keyName + "\\backup"};
  return {node.keyName + "\\shell", node.keyName + "\\shell_backup"};
}

// A backup that a crash or a failure cut short. The agent changes a key only
// once its node is marked backed up, so the source is still the device's
// own and whole; the partial backup goes.
void dropUnfinishedBackup(ce::HKEY root, const PendingNode& node) {
  const BackupPaths paths = backupPaths(node);
  if (keyExists(root, paths.source)) AnsiRegDeleteKey(root, paths.backup.c_str());
}

// Makes the backups of the node's key (none when the backup key exists
// already) and marks the node backed up once they are whole; only then does
// a moved source go. False, with the node not marked, when the backup could
// not be made whole.
bool backUpKey(ce::HKEY root, PendingNode& node) {
  const BackupPaths paths = backupPaths(node);
  bool moved = false;
  if (keyExists(root, paths.source) && !keyExists(root, paths.backup)) {
    if (isExtension(node.keyName)) {
      // The default value as it is, whatever its type and size.
      const auto value = ReadRegValue(root, paths.source, "");
      if (value && !WriteRegValue(root, paths.backup, "", *value)) {
        dropUnfinishedBackup(root, node);
        return false;
      }
    } else {
      if (!DuplicateRegKeyTree(root, root, paths.source.c_str(), paths.backup.c_str())) {
        dropUnfinishedBackup(root, node);
        return false;
      }
      moved = true;
    }
  }
  if (!pendingList().markBackedUp(node)) return false;
  if (moved) AnsiRegDeleteKey(root, paths.source.c_str());
  return true;
}

// The agent's icon for the class, its own icon key backed up first; 1 when
// nothing was changed (an icon backup exists already, or a failure).
int setAgentDefaultIcon(PendingNode& node) {
  const BackupPaths paths = backupPaths(node);
  if (keyExists(ce::HKEY_CLASSES_ROOT, paths.source) &&
      keyExists(ce::HKEY_CLASSES_ROOT, paths.backup))
    return 1;
  if (!backUpKey(ce::HKEY_CLASSES_ROOT, node)) return 1;
  return WriteDefaultValue(ce::HKEY_CLASSES_ROOT, paths.source, agentIconValue()) ? 0 : 1;
}

void restoreDefaultIcon(const std::string& type) {
  const std::string icon = type + "\\DefaultIcon";
  const std::string backup = type + "\\DefaultIcon_backup";
  if (keyExists(ce::HKEY_CLASSES_ROOT, backup)) {
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, icon.c_str());
    CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_CLASSES_ROOT, backup.c_str(), icon.c_str());
    return;
  }
  // An icon key the agent made in a class that had none goes again.
  if (readDefault(ce::HKEY_CLASSES_ROOT, icon) == agentIconValue())
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, icon.c_str());
}

enum class ClassRestore { Restored, NoBackup, Failed };

ClassRestore restoreClassKey(const std::string& keyName) {
  if (isExtension(keyName)) {
    const auto value = ReadRegValue(ce::HKEY_CLASSES_ROOT, keyName + "\\backup", "");
    if (!value) return ClassRestore::NoBackup;
    if (!WriteRegValue(ce::HKEY_CLASSES_ROOT, keyName, "", *value)) return ClassRestore::Failed;
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, (keyName + "\\backup").c_str());
    return ClassRestore::Restored;
  }
  const std::string backup = keyName + "\\shell_backup";
  if (!keyExists(ce::HKEY_CLASSES_ROOT, backup)) return ClassRestore::NoBackup;
  // The agent's commands go first, so nothing of them stays beside the
  // device's own. The backup goes only once it was copied back whole.
  AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, (keyName + "\\shell").c_str());
  return CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_CLASSES_ROOT, backup.c_str(),
                        (keyName + "\\shell").c_str()) == 1
             ? ClassRestore::Restored
             : ClassRestore::Failed;
}

void deleteDefaultValue(const std::string& path) {
  RegKey key;
  if (AnsiRegOpenKeyEx(ce::HKEY_CLASSES_ROOT, path.c_str(), 0, ce::KEY_ALL_ACCESS, key.out()) ==
      ce::ERROR_SUCCESS)
    portal::DeleteValue(key.get(), "");
}

// A key that existed without what the agent wrote there: a class loses the
// agent's open commands, and the keys that held only them; an extension
// loses its default value. Everything else of the key stays.
void removeAgentValues(const std::string& keyName) {
  if (isExtension(keyName)) return deleteDefaultValue(keyName);
  for (const char* command : {kOpenCommand, kOpenDocCommand}) {
    std::string path = keyName + "\\" + command;
    deleteDefaultValue(path);
    // "command", then its verb, then "shell", each only when nothing is left.
    for (int level = 0; level < 3 && KeyIsEmpty(ce::HKEY_CLASSES_ROOT, path); ++level) {
      AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, path.c_str());
      path.resize(path.rfind('\\'));
    }
  }
}

int writeMachineClassValue(const std::string& keyName, const std::string& text) {
  const std::string machineKey = std::string(kMachineClasses) + "\\" + keyName;
  if (isExtension(keyName))
    return WriteDefaultValue(ce::HKEY_LOCAL_MACHINE, machineKey, text) ? 0 : 1;
  if (CreateKeyState(ce::HKEY_CLASSES_ROOT, keyName.c_str()) == kCreateKeyFailed) return 1;
  return setOpenCommand(ce::HKEY_LOCAL_MACHINE, machineKey, text) ? 0 : 1;
}

// Records the key before it is changed (or created), so that a crash at
// any point leaves a node that undoes what was done; nothing is changed
// when it cannot be recorded.
int recordAndCreate(const std::string& keyName) {
  const bool existed = keyExists(ce::HKEY_CLASSES_ROOT, keyName);
  if (RecordPendingRestore(ce::HKEY_CLASSES_ROOT, keyName.c_str(), existed ? "" : kCreatedMarker) !=
      0)
    return 1;
  return CreateKeyState(ce::HKEY_CLASSES_ROOT, keyName.c_str()) == kCreateKeyFailed ? 1 : 0;
}

// The extension keys of an extension text: split at '.', each part cut to
// nine characters, with its dot.
std::vector<std::string> extensionKeys(const std::string& extensions) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (at <= extensions.size()) {
    size_t end = extensions.find('.', at);
    if (end == std::string::npos) end = extensions.size();
    std::string part = extensions.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part.size() > kExtensionPartChars) part.resize(kExtensionPartChars);
    keys.push_back("." + part);
  }
  return keys;
}

int registerExtensions(const std::string& extensions, const std::string& type) {
  for (const std::string& key : extensionKeys(extensions)) {
    if (recordAndCreate(key) != 0) return 1;
    if (!WriteDefaultValue(ce::HKEY_CLASSES_ROOT, key, type)) return 1;
  }
  return 0;
}

// Every name a file type would make is checked before anything is made.
bool isSafeFileType(const FileTypeEntry* entry) {
  if (entry->typeName[0] == 0 || !isSafeKeyName(entry->typeName)) return false;
  for (const std::string& key : extensionKeys(entry->extensions))
    if (!isSafeKeyName(key.c_str())) return false;
  return true;
}

int associateFileType(const std::string& type, const std::string& command,
                      const std::string& extensions, bool iconWritten) {
  if (recordAndCreate(type) != 0) return 1;
  setOpenCommand(ce::HKEY_CLASSES_ROOT, type, command);
  if (registerExtensions(extensions, type) != 0) return 1;
  PendingList& pending = pendingList();
  if (iconWritten && pending.find(type, true) == nullptr) {
    PendingNode* node = pending.append(type, kIconMarker, false);
    // A node whose backup was made stays: the icon key was moved.
    if (node != nullptr && setAgentDefaultIcon(*node) != 0 && !node->backedUp) pending.remove(node);
  }
  return 0;
}

void backupKeysForExtension(const char* extension) {
  for (const KeyBackupRow& row : kKeyBackupTable) {
    if (StrICmpMb(row.extension, extension) != 0) continue;
    for (const char* key : row.keys)
      CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_LOCAL_MACHINE, key,
                     (std::string(kKeyBackups) + "\\" + key).c_str());
  }
}

std::string lastIconFile;

int writeAppIconFile(const AppDataRecord* record) {
  char folder[kCacheFolderChars] = "";
  GetApplicationCacheFolder(folder, sizeof folder);
  const size_t folderLength = std::strlen(folder) + 1;
  if (folderLength >= 260 || std::strlen(record->inName) > 256 - folderLength) return 0;
  const std::string path = std::string(folder) + "\\" + record->inName + ".ico";
  if (!WriteIconFile(record->icon, path.c_str())) return 0;
  lastIconFile = path;
  return 1;
}

// The marker of a key that existed, from the default value of the path
// (the extension, or the class's open command): the text of a string that
// fits, "DELQDANUL" when there is no value, and "DELQDAVAL" for any other
// value, which only the key's backup can give back.
std::string markerOf(ce::HKEY root, const std::string& path) {
  const std::optional<RegValue> value = ReadRegValue(root, path, "");
  if (!value) return kAbsentMarker;
  if (value->type == ce::REG_SZ)
    if (const auto text = readDefault(root, path)) return *text;
  return kBackupOnlyMarker;
}

}  // namespace

int RecordPendingRestore(ce::HKEY root, const char* keyName, const char* marker) {
  if (keyName == nullptr || marker == nullptr || *keyName == 0) return 1;
  DeviceLockStep step(journalLock);
  // Another holder hangs: nothing is changed that the journal would not hold.
  if (!step.held()) return 1;
  PendingList& pending = pendingList();
  const std::string name = keyName;
  if (PendingNode* node = pending.find(name, false)) {
    if (node->backedUp) return 0;
    // A backup cut short before this agent started: made again whole.
    dropUnfinishedBackup(root, *node);
    return backUpKey(root, *node) ? 0 : 1;
  }
  std::string recorded = marker;
  if (recorded.empty()) {
    // The key existed: remember what it said before anything changes, or
    // that it said nothing.
    if (!keyExists(root, name)) return 1;
    std::string path = name;
    if (!isExtension(name))
      path += std::string("\\") +
              (keyExists(root, name + "\\shell_backup") ? kBackupOpenCommand : kOpenCommand);
    recorded = markerOf(root, path);
  }
  // A key the agent is about to create has nothing to back up.
  const bool created = recorded == kCreatedMarker;
  PendingNode* node = pending.append(name, recorded, created);
  if (node == nullptr) return 1;
  return created || backUpKey(root, *node) ? 0 : 1;
}

char* BuildAssociationCommand(const char* application, int mailFlag) {
  if (application == nullptr) return nullptr;
  const std::string& folder = agentCommandFolder();
  std::string command = folder.empty() || folder[0] != '"' ? "\"" : "";
  command += folder + agentProgramName() + "\" /launch " + application;
  if (mailFlag)
    command += " /param:\" -c IPM.Note /m \"%1\"\"";
  else
    command += " /param:\"\\\\Client\\C$%1\"";
  void* block = nullptr;
  if (RuntimeCalloc(command.size() + 1, &block) != RT_OK) return nullptr;
  std::memcpy(block, command.c_str(), command.size() + 1);
  return static_cast<char*>(block);
}

int RegisterAppFileTypes(AppDataRecord* record) {
  const FileTypeLink* head = &record->fileTypes;
  const bool anyType = head->next != nullptr && head->next != head;
  // Nothing is made for an application whose name would change the
  // command or the icon file's path.
  if (!isSafeInName(record->inName)) return anyType ? 1 : 0;
  DeviceLockStep step(journalLock);
  if (!step.held()) return anyType ? 1 : 0;
  const bool iconWritten = writeAppIconFile(record) != 0;
  if (!anyType) return 0;
  for (const FileTypeLink* link = head->next; link != head; link = link->next) {
    const auto* entry = reinterpret_cast<const FileTypeEntry*>(link);
    if (!isSafeFileType(entry)) return 1;
    const std::string application = std::string("<") + record->inName + ">";
    char* command = BuildAssociationCommand(application.c_str(),
                                            StrICmpMb(entry->typeName, "mailto") == 0 ? 1 : 0);
    if (command == nullptr) return 1;
    const int result = associateFileType(entry->typeName, command, entry->extensions, iconWritten);
    RuntimeFree(command);
    if (result != 0) return 1;
    if (entry->extensions[0] != 0) backupKeysForExtension(entry->extensions + 1);
  }
  return 0;
}

namespace {

// Puts the node's key back as it was; false when its backup stays for the
// next restore, with `result` 1.
bool restoreNode(const PendingNode& node, int& result) {
  if (!node.backedUp) {
    // Cut short before the agent changed the key: it stays as it is.
    dropUnfinishedBackup(ce::HKEY_CLASSES_ROOT, node);
    return true;
  }
  if (node.marker == kIconMarker) {
    restoreDefaultIcon(node.keyName);
    return true;
  }
  switch (restoreClassKey(node.keyName)) {
    case ClassRestore::Restored:
      return true;
    case ClassRestore::Failed:
      // The backup stays whole for the next restore.
      result = 1;
      return false;
    case ClassRestore::NoBackup:
      break;
  }
  if (node.marker == kCreatedMarker) {
    // The agent made this key: it goes with the agent's entries.
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, node.keyName.c_str());
  } else if (node.marker == kAbsentMarker) {
    removeAgentValues(node.keyName);
  } else if (node.marker == kBackupOnlyMarker) {
    // The device's value was in the backup alone, and that is gone.
    result = 1;
  } else if (writeMachineClassValue(node.keyName, node.marker) != 0) {
    result = 1;
  }
  return true;
}

// Another holder kept the journal past the bound: the rest is left for a
// later restore.
int journalBusy() {
  DebugTrace("pending-restore journal busy: the rest of the restore is left for a later run");
  return 1;
}

}  // namespace

int RestoreFileTypes() {
  // This process's other threads wait for the whole restore; other
  // processes only for one slice of it.
  std::lock_guard local(journalLock.local);
  PendingList& pending = pendingList();
  {
    DeviceLockStep step(journalLock);
    if (!step.held()) return journalBusy();
    // Another process (a "-clean") may have restored and removed nodes since
    // this one read the list: the registry says what is still to be done.
    pending.reload();
  }
  PendingList::Nodes& nodes = pending.nodes();
  int result = 0;
  for (auto node = nodes.begin(); node != nodes.end();) {
    DeviceLockStep step(journalLock);
    if (!step.held()) return journalBusy();
    const ce::DWORD sliceStart = ce::GetTickCount();
    while (node != nodes.end() && ce::GetTickCount() - sliceStart < kRestoreSliceMs) {
      // Dealt with by another process meanwhile: nothing more to do here.
      if (!pending.stillRecorded(*node)) {
        node = pending.drop(node);
        continue;
      }
      node = restoreNode(*node, result) ? pending.remove(node) : std::next(node);
    }
  }
  DeviceLockStep step(journalLock);
  if (!step.held()) return journalBusy();
  // The list key goes only when no process has added a node to it meanwhile.
  if (KeyIsEmpty(ce::HKEY_LOCAL_MACHINE, kPendingRestore))
    AnsiRegDeleteKey(ce::HKEY_LOCAL_MACHINE, kPendingRestore);
  if (keyExists(ce::HKEY_LOCAL_MACHINE, kKeyBackups))
    CopyRegKeyTree(ce::HKEY_LOCAL_MACHINE, ce::HKEY_CLASSES_ROOT, kKeyBackups, nullptr);
  return result;
}

void RegisterQdagentFileType() {
  {
    RegKey key;
    if (AnsiRegCreateKeyEx(ce::HKEY_CLASSES_ROOT, ".qdagent", 0, nullptr, 0, ce::KEY_ALL_ACCESS,
                           nullptr, key.out(), nullptr) == ce::ERROR_SUCCESS) {
      portal::WriteStringValue(key.get(), "", kAgentFileClass);
      portal::WriteStringValue(key.get(), "Content Type", "text/xml");
    }
  }
  const std::string command = "\"" + moduleFileName() + "\" \"%1\"";
  WriteDefaultValue(ce::HKEY_CLASSES_ROOT, std::string(kAgentFileClass) + "\\Shell\\open\\command",
                    command.substr(0, 1063));
}

bool WriteDefaultValue(ce::HKEY root, const std::string& path, const std::string& text) {
  RegKey key;
  if (AnsiRegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, ce::KEY_ALL_ACCESS, nullptr, key.out(),
                         nullptr) != ce::ERROR_SUCCESS)
    return false;
  return portal::WriteStringValue(key.get(), "", text.c_str()) == ce::ERROR_SUCCESS;
}

const char* LastIconFilePath() { return lastIconFile.c_str(); }

namespace detail {
void forgetAgentCommandFolder() { commandFolder.reset(); }
void forgetPendingRestoreList() {
  std::lock_guard guard(journalLock.local);
  pendingList().forget();
  ForgetDeviceLock(journalLock);
}
}  // namespace detail

}  // namespace kvl
