// Marker files: a menu entry is a small text file with an extension of its
// own, whose file type shows the application's icon (from its starter copy)
// and opens QDIcon with the marker's path.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/agent_key.h"
#include "agent/runtime/folders.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>
#include <ce/process.h>
#include <ce/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvl {
namespace {

using portal::RegKey;

std::atomic<uint32_t> markerCounter{0};

bool isFindHandle(ce::HANDLE find) { return find != ce::INVALID_HANDLE_VALUE && find != nullptr; }

bool isAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The file names of one folder (ASCII letter case folded), each filed by
// what the marker searches ask: its marker suffix, and each name that a
// ".qdaapp" in it follows.
struct FolderMarkers {
  std::unordered_map<std::string, std::vector<std::string>> bySuffix;  // suffix -> file names
  std::unordered_map<std::string, size_t> markedNames;  // "<name>" of "<name>.qdaapp*"
  std::unordered_set<std::string> seen;

  void add(const std::string& fileName) {
    const std::string name = folded(fileName);
    if (!seen.insert(name).second) return;
    if (const char* suffix = MarkerSuffix(name.c_str())) bySuffix[suffix].push_back(fileName);
    for (size_t at = name.find(".qdaapp"); at != std::string::npos;
         at = name.find(".qdaapp", at + 1))
      ++markedNames[name.substr(0, at)];
  }
};

// The folders that the entries of one enumeration touched, each listed once,
// so that placing an application's marker does not search its whole folder
// again: ten thousand applications in one folder stay linear. Kept up to date
// by the marker code; every removal of the agent's files or folders forgets
// it, and so does every start of an enumeration. Folders and names outside
// ASCII are searched directly, as the platform compares them.
std::mutex indexLock;
std::unordered_map<std::string, FolderMarkers> markerIndex;

FolderMarkers& listed(const std::string& folder) {
  auto [found, added] = markerIndex.try_emplace(folded(folder));
  if (added) {
    AnsiFindData data{};
    ce::HANDLE find = AnsiFindFirstFile((folder + "\\*").c_str(), &data);
    if (isFindHandle(find)) {
      do {
        if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0)
          found->second.add(data.cFileName);
      } while (AnsiFindNextFile(find, &data));
      ce::FindClose(find);
    }
  }
  return found->second;
}

// Every file the pattern finds, deleted.
void deleteMatching(const std::string& folder, const std::string& pattern) {
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((folder + "\\" + pattern).c_str(), &data);
  if (!isFindHandle(find)) return;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0)
      AnsiDeleteFile((folder + "\\" + data.cFileName).c_str());
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
}

// Deletes every file of the folder whose name ends in the extension.
void deleteWithExtension(const std::string& folder, const std::string& extension) {
  if (!isAscii(folder)) return deleteMatching(folder, "*" + extension);
  std::vector<std::string> stale;
  {
    std::lock_guard guard(indexLock);
    FolderMarkers& markers = listed(folder);
    const auto found = markers.bySuffix.find(folded(extension.substr(7)));
    if (found == markers.bySuffix.end()) return;
    stale = found->second;
  }
  for (const std::string& name : stale) AnsiDeleteFile((folder + "\\" + name).c_str());
  ForgetMarkerIndex();
}

// A file of the folder that is a marker of the name: "<name>.qdaapp*".
bool holdsMarkerOf(const std::string& folder, const std::string& name) {
  if (isAscii(folder) && isAscii(name)) {
    std::lock_guard guard(indexLock);
    return listed(folder).markedNames.count(folded(name)) != 0;
  }
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((folder + "\\" + name + ".qdaapp*").c_str(), &data);
  if (!isFindHandle(find)) return false;
  bool found = false;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0) found = true;
  } while (!found && AnsiFindNextFile(find, &data));
  ce::FindClose(find);
  return found;
}

void noteMarker(const std::string& folder, const std::string& fileName) {
  std::lock_guard guard(indexLock);
  const auto found = markerIndex.find(folded(folder));
  if (found != markerIndex.end()) found->second.add(fileName);
}

bool writeMarkerFile(const std::string& path) {
  ce::HANDLE file = AnsiCreateFile(path.c_str(), ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS,
                                   ce::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return false;
  ce::DWORD written = 0;
  const ce::DWORD length = static_cast<ce::DWORD>(std::strlen(kMarkerText));
  const bool whole =
      ce::WriteFile(file, kMarkerText, length, &written, nullptr) && written == length;
  ce::CloseHandle(file);
  return whole;
}

}  // namespace

void ForgetMarkerIndex() {
  std::lock_guard guard(indexLock);
  markerIndex.clear();
}

std::string NewMarkerExtension() {
  const uint32_t value =
      (ce::GetTickCount() * 64u & 0xFFFF0000u) | (ce::GetCurrentProcessId() & 0xFFFFu);
  char extension[32];
  std::snprintf(extension, sizeof extension, ".qdaapp%08x%u", value, ++markerCounter);
  return extension;
}

int RegisterMarkerType(char* extension, const char* iconLocation) {
  if (extension == nullptr || MarkerSuffix(extension) == nullptr || iconLocation == nullptr)
    return 0;
  const std::string key = extension;
  const std::string className = key.substr(1) + "file";
  bool made = false;
  {
    RegKey type;
    if (AnsiRegCreateKeyEx(ce::HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, ce::KEY_ALL_ACCESS,
                           nullptr, type.out(), nullptr) == ce::ERROR_SUCCESS) {
      made =
          portal::WriteStringValue(type.get(), "Content Type", "text/plain") == ce::ERROR_SUCCESS &&
          portal::WriteStringValue(type.get(), "", className.c_str()) == ce::ERROR_SUCCESS;
    }
  }
  if (made) {
    char program[kEntryTextSize] = "";
    GetModuleDirectory(program);
    made = WriteDefaultValue(ce::HKEY_CLASSES_ROOT, className + "\\DefaultIcon", iconLocation) &&
           WriteDefaultValue(ce::HKEY_CLASSES_ROOT, className + "\\Shell\\Open\\Command",
                             std::string("\"") + program + "qdicon.exe\" %1");
  }
  if (!made) {
    // No half-made type stays behind.
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, className.c_str());
    AnsiRegDeleteKey(ce::HKEY_CLASSES_ROOT, key.c_str());
  }
  return made ? 1 : 0;
}

void MakeMarkerExtension(const char* folder, const char* iconLocation, const char* name) {
  if (folder == nullptr || name == nullptr || !IsSafeNameText(name)) return;
  std::string extension = NewMarkerExtension();
  const std::string base = std::string(folder) + "\\";
  deleteWithExtension(folder, extension);
  if (holdsMarkerOf(folder, name)) return;  // the existing marker and its type stay
  if (!RegisterMarkerType(extension.data(), iconLocation)) return;
  if (writeMarkerFile(base + name + extension)) noteMarker(folder, name + extension);
}

}  // namespace kvl
