// What the agent made outside its data folder: the marker files of its menu
// entries and the folders it created for its entries. Each is recorded under
// the uninstall record before it is made, and its record goes once it is
// gone, so that a removal takes only what the agent made (a user's folder or
// file of the same kind stays) and a crash at any point leaves a record that
// a later removal or "-clean" finds.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/runtime/ansi_text.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>
#include <ce/registry.h>

#include <string>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

// Below the machine agent key, beside the uninstall roots: "-clean" deletes
// them with the rest of the uninstall record.
const char* recordKey(MadeKind kind) {
  return kind == MadeKind::Marker ? "Uninstall\\Markers" : "Uninstall\\Folders";
}

// Opened as it is when it exists (a read), made only when missing.
bool openRecords(MadeKind kind, bool create, RegKey& key) {
  for (const bool making : {false, true}) {
    if (making && !create) return false;
    RegKey agent;
    if (portal::OpenMachineAgentKey(making, agent) != ce::ERROR_SUCCESS) continue;
    const ce::LONG result =
        making ? AnsiRegCreateKeyEx(agent.get(), recordKey(kind), 0, nullptr, 0, ce::KEY_ALL_ACCESS,
                                    nullptr, key.out(), nullptr)
               : AnsiRegOpenKeyEx(agent.get(), recordKey(kind), 0, ce::KEY_ALL_ACCESS, key.out());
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

}  // namespace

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
    }
  }
}

bool RemoveMadeFolder(const std::string& folder) {
  const std::u16string wide = detail::ansiToWide(folder.c_str());
  if (ce::GetFileAttributesW(wide.c_str()) == ce::INVALID_FILE_ATTRIBUTES) {
    // Gone already (another removal, or the user): its record goes too.
    ForgetMade(MadeKind::Folder, folder);
    return true;
  }
  if (!WasMade(MadeKind::Folder, folder)) return false;
  // Only an empty folder can be removed: one that holds anything stays.
  if (!ce::RemoveDirectoryW(wide.c_str())) return false;
  ForgetMade(MadeKind::Folder, folder);
  ForgetMarkerIndex();
  return true;
}

}  // namespace kvl
