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

namespace kvl {
namespace {

using portal::RegKey;

std::atomic<uint32_t> markerCounter{0};

bool isFindHandle(ce::HANDLE find) { return find != ce::INVALID_HANDLE_VALUE && find != nullptr; }

// Every file the pattern finds, deleted.
void deleteMatching(const std::string& pattern) {
  const std::string folder = pattern.substr(0, pattern.rfind('\\'));
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile(pattern.c_str(), &data);
  if (!isFindHandle(find)) return;
  do {
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0)
      AnsiDeleteFile((folder + "\\" + data.cFileName).c_str());
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
}

// A file of the folder that is a marker of the name: "<name>.qdaapp<hex>".
bool holdsMarkerOf(const std::string& folder, const std::string& name) {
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
  deleteMatching(base + "*" + extension);
  if (holdsMarkerOf(folder, name)) return;  // the existing marker and its type stay
  if (!RegisterMarkerType(extension.data(), iconLocation)) return;
  writeMarkerFile(base + name + extension);
}

}  // namespace kvl
