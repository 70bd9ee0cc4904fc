// Helpers shared by the entry sources: bounded copies, the device folders by
// name, the folders under which the agent places entries, and deletes that
// touch only the agent's own files.
#pragma once

#include "agent/entries/entries.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvl {

inline constexpr const char* kAgentDesktopSubfolder = "\\Korvel\\QDAgent\\Desktop";
inline constexpr const char* kApplicationErrorsName = "Application Errors";
inline constexpr const char* kAgentMenuFolder = "\\Application Data\\Korvel";
inline constexpr const char* kQuickLaunchSubfolder = "\\Microsoft\\Internet Explorer\\Quick Launch";

// At most size - 1 bytes and a NUL.
void CopyBounded(char* buffer, size_t size, const std::string& text);
// GetFolderByName's folder ("Desktop", "StartMenu", "Programs", "AppData").
std::string Folder(const char* name);

// True when `path` is `root` or lies below it (names compared without case).
bool IsAtOrBelow(const std::string& path, const std::string& root);
// The folders under which the agent places entries; removals of empty
// folders never reach them or anything above. An uninstall adds the folders
// recorded for the root it cleans while it cleans it.
std::vector<std::string> EntryRoots();
class ScopedUninstallRoots {
 public:
  explicit ScopedUninstallRoots(const UninstallRootPaths& root);
  ~ScopedUninstallRoots();
  ScopedUninstallRoots(const ScopedUninstallRoots&) = delete;
  ScopedUninstallRoots& operator=(const ScopedUninstallRoots&) = delete;
};

// Deletes the agent's own files (launch, marker, desktop folder icon) in the
// folder, then removes it and its empty parents.
void CleanErrorFolder(const char* folder);

// The folder in one spelling: "." and ".." resolved, one separator between
// names and none at the end, judged in the UTF-16 form the platform opens.
std::string NormalFolder(const char* folder);

// A lock over state that several processes of the device change, held for
// one short step at a time and waited for with a bound. A step that cannot
// have it (another holder hangs) must leave the state alone. Steps of one
// thread nest: the outermost holds the device-wide mutex.
struct DeviceLock {
  const char16_t* name;
  std::recursive_mutex local{};
  ce::HANDLE handle = nullptr;  // the named mutex, opened once
  int depth = 0;                // steps of the thread that holds `local`
  bool held = false;            // whether the outermost step has the mutex
};
class DeviceLockStep {
 public:
  explicit DeviceLockStep(DeviceLock& lock);
  ~DeviceLockStep();
  DeviceLockStep(const DeviceLockStep&) = delete;
  DeviceLockStep& operator=(const DeviceLockStep&) = delete;
  bool held() const { return lock_.held; }

 private:
  DeviceLock& lock_;
  std::lock_guard<std::recursive_mutex> local_;
};
// Closes the lock's handle (a test's fresh device).
void ForgetDeviceLock(DeviceLock& lock);

// What the agent made outside its data folder, recorded under the uninstall
// record before it is made and forgotten once it is gone: the marker files
// of its menu entries and the folders it created for its entries.
enum class MadeKind { Marker, Folder };
// The key of the records of a kind below the machine agent key, beside the
// uninstall roots.
const char* MadeRecordsKey(MadeKind kind);
// True when the path names an existing folder.
bool IsFolder(const std::string& path);
// True while an agent other than this process runs: the records may be
// ahead of what it has made, so none of them is forgotten meanwhile.
bool AnotherAgentRuns();
// False when the record could not be written: then nothing is to be made.
bool RecordMade(MadeKind kind, const std::string& path);
// Nothing while another agent runs (see AnotherAgentRuns).
void ForgetMade(MadeKind kind, const std::string& path);
bool WasMade(MadeKind kind, const std::string& path);
std::vector<std::string> RecordedMade(MadeKind kind);
// Creates every missing folder of the path, each recorded before it is made.
void MakeEntryFolder(const std::string& folder);
// Removes the folder when the agent made it and it is empty; true when it is
// gone (or was already), false when it stays. A folder of the recorded name
// that is not the one the agent made stays, and its record goes.
bool RemoveMadeFolder(const std::string& folder);
// Forgets the folders listed for placing markers; every removal of the
// agent's files or folders calls it.
void ForgetMarkerIndex();

// The class key of the marker type with the suffix: "qdaapp<suffix>file".
inline std::string MarkerClassName(const char* suffix) {
  return std::string("qdaapp") + suffix + "file";
}

// Deletes the marker file folder\fileName with its file type, the type
// first, so that no crash leaves a type without its file or its record;
// true when the file was deleted. Nothing for a name without a marker
// suffix.
bool DeleteMarkerFile(const std::string& folder, const char* fileName);

// Deletes folder\name when the name is one of the agent's own file names.
void DeleteAgentFile(const std::string& folder, const std::string& name);

// An icon's pixels as they lie in an icon image: the colour bits (4 bits a
// pixel) and then the mask (1 bit a pixel), each bottom row first.
using IconImage = std::array<uint8_t, kLargeIconImageSize>;
using SmallIconImage = std::array<uint8_t, kSmallIconImageSize>;
// The 32 x 32 image of the portal's icon text; exchangeGreys swaps colour
// indices 7 and 8 (letters "H" and "I") for the starter copy's palette.
IconImage DecodeIconImage(const char* iconText, bool exchangeGreys);
// The 16 x 16 image made from the 32 x 32 one.
SmallIconImage ShrinkIconImage(const IconImage& image);

// The file's bytes, when it can be read whole and holds at most 4 MB (a
// launch file's most).
std::optional<std::string> ReadWholeFile(const char* path);

// Copies the tree at sourcePath (values and subkeys) as CopyRegKeyTree does,
// leaving the source in place; false when anything was not copied.
bool DuplicateRegKeyTree(ce::HKEY sourceRoot, ce::HKEY destinationRoot, const char* sourcePath,
                         const char* destinationPath);

// The default value of root\path, the key created when missing.
bool WriteDefaultValue(ce::HKEY root, const std::string& path, const std::string& text);

// A registry value as it is stored: its type and its bytes, whatever their
// number.
struct RegValue {
  ce::DWORD type = 0;
  std::vector<uint8_t> data;
};
// The value `name` ("" for the default) of root\path, or nothing when the
// key or the value is missing.
std::optional<RegValue> ReadRegValue(ce::HKEY root, const std::string& path, const char* name);
// Writes the value as it was read, the key created when missing.
bool WriteRegValue(ce::HKEY root, const std::string& path, const char* name, const RegValue& value);
// True when root\path exists and holds neither values nor subkeys.
bool KeyIsEmpty(ce::HKEY root, const std::string& path);

}  // namespace kvl
