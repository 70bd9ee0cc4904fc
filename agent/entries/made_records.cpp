// What the agent made outside its data folder: the marker files of its menu
// entries and the folders it created for its entries. Each is recorded under
// the uninstall record before it is made, and its record goes once it is
// gone, so that a removal takes only what the agent made (a user's folder or
// file of the same kind stays) and a crash at any point leaves a record that
// a later removal or "-clean" finds.
//
// The records are shared with other processes: "-clean" reads and removes
// them while the agent may still be writing them. A record goes only when no
// other agent runs, since a running agent records a thing before it makes it
// (and makes a marker's type after its file): what "-clean" found missing or
// took away may be made next, and its record must still be there for the
// "-clean" after that agent's end.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/portal/controller_messages.h"
#include "agent/runtime/ansi_text.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>
#include <ce/process.h>
#include <ce/registry.h>
#include <ce/user.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

// Opened as it is when it exists (a read), made only when missing.
bool openRecords(MadeKind kind, bool create, RegKey& key) {
  for (const bool making : {false, true}) {
    if (making && !create) return false;
    RegKey agent;
    if (portal::OpenMachineAgentKey(making, agent) != ce::ERROR_SUCCESS) continue;
    const ce::LONG result =
        making
            ? AnsiRegCreateKeyEx(agent.get(), MadeRecordsKey(kind), 0, nullptr, 0,
                                 ce::KEY_ALL_ACCESS, nullptr, key.out(), nullptr)
            : AnsiRegOpenKeyEx(agent.get(), MadeRecordsKey(kind), 0, ce::KEY_ALL_ACCESS, key.out());
    if (result == ce::ERROR_SUCCESS) return true;
  }
  return false;
}

// A record's name: the path in one spelling ("." and ".." resolved, one
// separator between names, none at the end). The registry compares names
// without case, as the file system compares paths.
std::u16string recordName(const std::string& path) {
  return detail::ansiToWide(NormalFolder(path.c_str()).c_str());
}

bool isFolder(const std::u16string& path) {
  const ce::DWORD attributes = ce::GetFileAttributesW(path.c_str());
  return attributes != ce::INVALID_FILE_ATTRIBUTES &&
         (attributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A folder's identity: its creation time, which a folder made again under
// the same name does not share. A folder record holds the identity of the
// folder the agent made once it is made (a record written before the folder,
// or by an older agent, holds its path).
using FolderIdentity = ce::FILETIME;

std::optional<FolderIdentity> identityOf(const std::u16string& folder) {
  ce::WIN32_FIND_DATAW data{};
  ce::HANDLE find = ce::FindFirstFileW(folder.c_str(), &data);
  if (find == ce::INVALID_HANDLE_VALUE || find == nullptr) return std::nullopt;
  ce::FindClose(find);
  if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  return data.ftCreationTime;
}

bool sameIdentity(const FolderIdentity& a, const FolderIdentity& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The identity a folder record holds: none for a record without one, and no
// record at all when `recorded` comes back false.
std::optional<FolderIdentity> recordedIdentity(ce::HKEY key, const std::u16string& name,
                                               bool& recorded) {
  ce::DWORD type = 0;
  uint8_t data[sizeof(FolderIdentity)] = {};
  ce::DWORD size = sizeof data;
  const ce::LONG result = ce::RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size);
  recorded = result == ce::ERROR_SUCCESS || result == ce::ERROR_MORE_DATA;
  if (result != ce::ERROR_SUCCESS || type != ce::REG_BINARY || size != sizeof data)
    return std::nullopt;
  FolderIdentity identity{};
  std::memcpy(&identity, data, sizeof identity);
  return identity;
}

}  // namespace

const char* MadeRecordsKey(MadeKind kind) {
  return kind == MadeKind::Marker ? "Uninstall\\Markers" : "Uninstall\\Folders";
}

bool AnotherAgentRuns() {
  // The process that owns the controller window is the one agent: once it
  // has seen its own window it asks no more (its removals forget thousands
  // of records).
  static std::atomic<bool> isTheAgent{false};
  if (isTheAgent.load()) return false;
  const ce::HWND window = ce::FindWindowW(kAgentWindowClass, nullptr);
  if (window == nullptr) return false;
  ce::DWORD process = 0;
  ce::GetWindowThreadProcessId(window, &process);
  if (process != ce::GetCurrentProcessId()) return true;
  isTheAgent.store(true);
  return false;
}

bool IsFolder(const std::string& path) { return isFolder(detail::ansiToWide(path.c_str())); }

bool RecordMade(MadeKind kind, const std::string& path) {
  const std::u16string name = recordName(path);
  if (name.empty()) return false;
  RegKey key;
  if (!openRecords(kind, true, key)) return false;
  const std::u16string data = name + u'\0';
  return ce::RegSetValueExW(key.get(), name.c_str(), 0, ce::REG_SZ,
                            reinterpret_cast<const ce::BYTE*>(data.data()),
                            static_cast<ce::DWORD>(data.size() * 2)) == ce::ERROR_SUCCESS;
}

void ForgetMade(MadeKind kind, const std::string& path) {
  if (AnotherAgentRuns()) return;
  RegKey key;
  if (openRecords(kind, false, key)) ce::RegDeleteValueW(key.get(), recordName(path).c_str());
}

bool WasMade(MadeKind kind, const std::string& path) {
  RegKey key;
  if (!openRecords(kind, false, key)) return false;
  ce::DWORD type = 0;
  return ce::RegQueryValueExW(key.get(), recordName(path).c_str(), nullptr, &type, nullptr,
                              nullptr) == ce::ERROR_SUCCESS;
}

std::vector<std::string> RecordedMade(MadeKind kind) {
  std::vector<std::string> paths;
  RegKey key;
  if (!openRecords(kind, false, key)) return paths;
  std::u16string name(ce::REG_MAX_VALUE_NAME + 1, u'\0');
  for (ce::DWORD i = 0;; ++i) {
    ce::DWORD length = static_cast<ce::DWORD>(name.size());
    if (ce::RegEnumValueW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        ce::ERROR_SUCCESS)
      break;
    paths.push_back(detail::wideToAnsi(name.substr(0, length).c_str()));
  }
  return paths;
}

void MakeEntryFolder(const std::string& folder) {
  const std::u16string whole = detail::ansiToWide(NormalFolder(folder.c_str()).c_str());
  if (whole.empty() || isFolder(whole)) return;
  // Every missing folder of the path, from the top: recorded, then made. One
  // that cannot be recorded is not made; one that appeared meanwhile is
  // someone else's.
  std::vector<std::u16string> levels;
  for (size_t at = whole.find(u'\\', 1); at != std::u16string::npos; at = whole.find(u'\\', at + 1))
    levels.push_back(whole.substr(0, at));
  levels.push_back(whole);
  for (const std::u16string& level : levels) {
    if (isFolder(level)) continue;
    const std::string path = detail::wideToAnsi(level.c_str());
    if (!RecordMade(MadeKind::Folder, path)) return;
    if (!ce::CreateDirectoryW(level.c_str(), nullptr)) {
      const ce::DWORD error = ce::GetLastError();
      ForgetMade(MadeKind::Folder, path);
      if (error != ce::ERROR_ALREADY_EXISTS) return;
      continue;
    }
    // The record now names this folder, not any folder of its name.
    const std::optional<FolderIdentity> identity = identityOf(level);
    RegKey key;
    if (identity && openRecords(MadeKind::Folder, false, key))
      ce::RegSetValueExW(key.get(), recordName(path).c_str(), 0, ce::REG_BINARY,
                         reinterpret_cast<const ce::BYTE*>(&*identity), sizeof *identity);
  }
}

bool RemoveMadeFolder(const std::string& folder) {
  const std::u16string wide = detail::ansiToWide(folder.c_str());
  if (ce::GetFileAttributesW(wide.c_str()) == ce::INVALID_FILE_ATTRIBUTES) {
    // Gone already (another removal, or the user): its record goes too.
    ForgetMade(MadeKind::Folder, folder);
    return true;
  }
  RegKey key;
  if (!openRecords(MadeKind::Folder, false, key)) return false;
  bool recorded = false;
  const std::optional<FolderIdentity> identity =
      recordedIdentity(key.get(), recordName(folder), recorded);
  if (!recorded) return false;
  if (identity) {
    const std::optional<FolderIdentity> now = identityOf(recordName(folder));
    if (!now || !sameIdentity(*now, *identity)) {
      // The agent's folder went and this one of its name is someone else's:
      // it stays, and the record of the one that went goes.
      ForgetMade(MadeKind::Folder, folder);
      return false;
    }
  } else if (AnotherAgentRuns()) {
    // Recorded but not yet known: the running agent may be making it.
    return false;
  }
  // Only an empty folder can be removed: one that holds anything stays.
  if (!ce::RemoveDirectoryW(wide.c_str())) return false;
  ForgetMade(MadeKind::Folder, folder);
  ForgetMarkerIndex();
  return true;
}

}  // namespace kvl
