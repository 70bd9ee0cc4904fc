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
#include "common/strings/compare.h"

#include <ce/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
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

// A pending-restore node: the HKCR key name and its marker.
struct PendingNode {
  std::string subkey;  // the node's key below kPendingRestore
  std::string keyName;
  std::string marker;
};

std::recursive_mutex listLock;  // enumeration callbacks and the controller's restore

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

// The pending-restore list, oldest node first (the platform lists subkeys in
// creation order; names are zero-padded sequence numbers as well).
std::vector<PendingNode> readPending() {
  std::vector<PendingNode> nodes;
  RegKey list;
  if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, kPendingRestore, 0, ce::KEY_READ, list.out()) !=
      ce::ERROR_SUCCESS)
    return nodes;
  char name[256];
  for (ce::DWORD i = 0;; ++i) {
    ce::DWORD length = sizeof name;
    if (AnsiRegEnumKeyEx(list.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ce::ERROR_SUCCESS)
      break;
    RegKey node;
    if (AnsiRegOpenKeyEx(list.get(), name, 0, ce::KEY_READ, node.out()) != ce::ERROR_SUCCESS)
      continue;
    auto keyName = portal::ReadStringValue(node.get(), "Key", kMarkerBytes * 2);
    auto marker = portal::ReadStringValue(node.get(), "Marker", kMarkerBytes * 2);
    if (keyName && marker) nodes.push_back({name, *keyName, *marker});
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const PendingNode& a, const PendingNode& b) { return a.subkey < b.subkey; });
  return nodes;
}

bool appendPending(const std::string& keyName, const std::string& marker) {
  unsigned next = 0;
  for (const PendingNode& node : readPending())
    next =
        std::max(next, static_cast<unsigned>(std::strtoul(node.subkey.c_str(), nullptr, 10)) + 1);
  char name[32];
  std::snprintf(name, sizeof name, "%010u", next);
  RegKey node;
  if (AnsiRegCreateKeyEx(ce::HKEY_LOCAL_MACHINE,
                         (std::string(kPendingRestore) + "\\" + name).c_str(), 0, nullptr, 0,
                         ce::KEY_ALL_ACCESS, nullptr, node.out(), nullptr) != ce::ERROR_SUCCESS)
    return false;
  // The marker first: a node without its key name is no node.
  return portal::WriteStringValue(node.get(), "Marker", marker.c_str()) == ce::ERROR_SUCCESS &&
         portal::WriteStringValue(node.get(), "Key", keyName.c_str()) == ce::ERROR_SUCCESS;
}

void removePending(const PendingNode& node) {
  AnsiRegDeleteKey(ce::HKEY_LOCAL_MACHINE,
                   (std::string(kPendingRestore) + "\\" + node.subkey).c_str());
}

bool hasPending(const std::string& keyName, const char* marker) {
  for (const PendingNode& node : readPending())
    if (StrICmpMb(node.keyName.c_str(), keyName.c_str()) == 0 &&
        (marker == nullptr || node.marker == marker))
      return true;
  return false;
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
      const size_t slash = text.rfind('\\');
      if (slash != std::string::npos) return text.substr(0, slash + 1);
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
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string agentIconValue() { return moduleFileName().substr(0, 260) + ",0"; }

bool setOpenCommand(ce::HKEY root, const std::string& key, const std::string& command) {
  bool ok = WriteDefaultValue(root, key + "\\" + kOpenCommand, command);
  if (IsPocketPcShell()) ok = WriteDefaultValue(root, key + "\\" + kOpenDocCommand, command) && ok;
  return ok;
}

void backupClassKey(ce::HKEY root, const std::string& keyName) {
  if (isExtension(keyName)) {
    if (keyExists(root, keyName + "\\backup")) return;
    if (auto target = readDefault(root, keyName))
      WriteDefaultValue(root, keyName + "\\backup", *target);
    return;
  }
  if (keyExists(root, keyName + "\\shell") && !keyExists(root, keyName + "\\shell_backup"))
    CopyRegKeyTree(root, root, (keyName + "\\shell").c_str(), (keyName + "\\shell_backup").c_str());
}

int setAgentDefaultIcon(const std::string& type) {
  const std::string icon = type + "\\DefaultIcon";
  const std::string backup = type + "\\DefaultIcon_backup";
  const int state = CreateKeyState(ce::HKEY_CLASSES_ROOT, icon.c_str());
  if (state == kCreateKeyFailed) return 1;
  if (state == kCreateKeyExisted) {
    if (keyExists(ce::HKEY_CLASSES_ROOT, backup)) return 1;
    if (!CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_CLASSES_ROOT, icon.c_str(), backup.c_str()))
      return 1;
  }
  return WriteDefaultValue(ce::HKEY_CLASSES_ROOT, icon, agentIconValue()) ? 0 : 1;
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

bool restoreClassKey(const std::string& keyName) {
  if (isExtension(keyName)) {
    const auto target = readDefault(ce::HKEY_CLASSES_ROOT, keyName + "\\backup");
    if (!target) return false;
    if (!WriteDefaultValue(ce::HKEY_CLASSES_ROOT, keyName, *target)) return false;
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, (keyName + "\\backup").c_str());
    return true;
  }
  const std::string backup = keyName + "\\shell_backup";
  if (!keyExists(ce::HKEY_CLASSES_ROOT, backup)) return false;
  // The agent's commands go first, so nothing of them stays beside the
  // device's own.
  AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, (keyName + "\\shell").c_str());
  return CopyRegKeyTree(ce::HKEY_CLASSES_ROOT, ce::HKEY_CLASSES_ROOT, backup.c_str(),
                        (keyName + "\\shell").c_str()) == 1;
}

int writeMachineClassValue(const std::string& keyName, const std::string& text) {
  const std::string machineKey = std::string(kMachineClasses) + "\\" + keyName;
  if (isExtension(keyName))
    return WriteDefaultValue(ce::HKEY_LOCAL_MACHINE, machineKey, text) ? 0 : 1;
  if (CreateKeyState(ce::HKEY_CLASSES_ROOT, keyName.c_str()) == kCreateKeyFailed) return 1;
  return setOpenCommand(ce::HKEY_LOCAL_MACHINE, machineKey, text) ? 0 : 1;
}

// Records the key before it is changed (or created), so that a crash at
// any point leaves a node that undoes what was done.
int recordAndCreate(const std::string& keyName) {
  const bool existed = keyExists(ce::HKEY_CLASSES_ROOT, keyName);
  RecordPendingRestore(ce::HKEY_CLASSES_ROOT, keyName.c_str(), existed ? "" : kCreatedMarker);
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
  if (iconWritten && !hasPending(type, kIconMarker)) {
    if (appendPending(type, kIconMarker) && setAgentDefaultIcon(type) != 0) {
      for (const PendingNode& node : readPending())
        if (node.keyName == type && node.marker == kIconMarker) removePending(node);
    }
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

}  // namespace

int RecordPendingRestore(ce::HKEY root, const char* keyName, const char* marker) {
  if (keyName == nullptr || marker == nullptr || *keyName == 0) return 1;
  std::lock_guard guard(listLock);
  if (hasPending(keyName, nullptr)) return 0;
  const std::string name = keyName;
  std::string recorded = marker;
  if (recorded.empty()) {
    // The key existed: remember what it said before anything changes.
    std::optional<std::string> text;
    if (isExtension(name)) {
      text = readDefault(root, name);
    } else {
      const char* command =
          keyExists(root, name + "\\shell_backup") ? kBackupOpenCommand : kOpenCommand;
      text = readDefault(root, name + "\\" + command);
    }
    if (!text) return 1;
    recorded = *text;
  }
  if (!appendPending(name, recorded)) return 1;
  backupClassKey(root, name);
  return 0;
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
  std::lock_guard guard(listLock);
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

int RestoreFileTypes() {
  std::lock_guard guard(listLock);
  int result = 0;
  for (const PendingNode& node : readPending()) {
    if (node.marker == kIconMarker) {
      restoreDefaultIcon(node.keyName);
    } else if (!restoreClassKey(node.keyName)) {
      if (node.marker == kCreatedMarker) {
        // The agent made this key: it goes with the agent's entries.
        AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, node.keyName.c_str());
      } else if (writeMachineClassValue(node.keyName, node.marker) != 0) {
        result = 1;
      }
    }
    removePending(node);
  }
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
}  // namespace detail

}  // namespace kvl
