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
  // "<name>" of "<name>.qdaapp*" -> file names
  std::unordered_map<std::string, std::vector<std::string>> markedNames;
  std::unordered_set<std::string> seen;

  void add(const std::string& fileName) {
    const std::string name = folded(fileName);
    if (!seen.insert(name).second) return;
    if (const char* suffix = MarkerSuffix(name.c_str())) bySuffix[suffix].push_back(fileName);
    for (size_t at = name.find(".qdaapp"); at != std::string::npos;
         at = name.find(".qdaapp", at + 1))
      markedNames[name.substr(0, at)].push_back(fileName);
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

// The files of the folder that are markers of the name: "<name>.qdaapp*".
std::vector<std::string> markersOf(const std::string& folder, const std::string& name) {
  if (isAscii(folder) && isAscii(name)) {
    std::lock_guard guard(indexLock);
    const FolderMarkers& markers = listed(folder);
    const auto found = markers.markedNames.find(folded(name));
    return found == markers.markedNames.end() ? std::vector<std::string>() : found->second;
  }
  std::vector<std::string> files;
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((folder + "\\" + name + ".qdaapp*").c_str(), &data);
  if (!isFindHandle(find)) return files;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0)
      files.push_back(data.cFileName);
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
  return files;
}

// True when the marker's file type is whole. Its command is written last,
// and the registry keeps the order of its commits across a crash of the
// host, so a type whose command is there has all the rest; a crash can leave
// a marker file whose type was never made whole.
bool typeIsWhole(const std::string& fileName) {
  const char* suffix = MarkerSuffix(fileName.c_str());
  if (suffix == nullptr) return false;
  RegKey command;
  if (AnsiRegOpenKeyEx(ce::HKEY_CLASSES_ROOT,
                       (MarkerClassName(suffix) + "\\Shell\\Open\\Command").c_str(), 0,
                       ce::KEY_READ, command.out()) != ce::ERROR_SUCCESS)
    return false;
  return portal::ReadStringValue(command.get(), "").has_value();
}

// True when the folder holds a marker of the name whose type opens it. The
// name's own markers ("<name>.qdaapp<hex>") without a whole type are deleted;
// those with one are the application's and are recorded as the agent's (a
// marker made before markers were recorded is recorded from now on).
bool holdsMarkerOf(const std::string& folder, const std::string& name) {
  bool held = false;
  for (const std::string& marker : markersOf(folder, name)) {
    const bool own = MarkerSuffix(marker.c_str()) == marker.c_str() + name.size() + 7;
    if (typeIsWhole(marker)) {
      held = true;
      const std::string path = folder + "\\" + marker;
      if (own && !WasMade(MadeKind::Marker, path)) RecordMade(MadeKind::Marker, path);
    } else if (own) {
      DeleteMarkerFile(folder, marker.c_str());
    }
  }
  return held;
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
  // The record first, then the file, then its type: a type is made only for
  // a file that exists, and a crash at any point leaves a record that the
  // removals and "-clean" find (a file without a type is made again by the
  // next enumeration). Nothing is made that cannot be recorded.
  const std::string path = base + name + extension;
  if (!IsFolder(folder) || !RecordMade(MadeKind::Marker, path)) return;
  if (!writeMarkerFile(path) || !RegisterMarkerType(extension.data(), iconLocation)) {
    AnsiDeleteFile(path.c_str());
    ForgetMade(MadeKind::Marker, path);
    ForgetMarkerIndex();
    return;
  }
  noteMarker(folder, name + extension);
}

}  // namespace kvl
