// The device: a private folder named by KORVEL_DEVICE_ROOT holding the file
// system (fs/), the registry (registry.db), volatile state (run/), the clock's
// epoch and the device profile. Device paths ("\Windows\x.exe") map to host
// paths under fs/, case-insensitively and case-preserving.
#pragma once

#include <ce/base.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ce::device {

// --- The device folder -----------------------------------------------------

// The device folder, or an empty path when KORVEL_DEVICE_ROOT is not set.
const std::filesystem::path& root();
std::filesystem::path fsRoot();  // root()/fs
std::filesystem::path runDir();  // root()/run, mode 0700

// Makes a device folder (mode 0700) with fs/, run/, a default profile and the
// clock's epoch. An existing device is left as it is. False with a reason on
// failure.
bool create(const std::filesystem::path& folder, std::string* error = nullptr);

// Drops what this process has cached about the device (folder, profile,
// epoch) so that a test can switch to another device.
void resetCache();

// --- The profile -------------------------------------------------------------

struct VersionRecord {
  DWORD major = 5;
  DWORD minor = 2;
  DWORD build = 1235;
  DWORD platformId = 3;  // the platform's "CE" id
  std::u16string servicePack;
};

struct Profile {
  std::string platformType = "pocketpc";  // SystemParametersInfo's platform type
  VersionRecord version;
  DWORD bitsPerPixel = 16;
  DWORD screenWidth = 240;
  DWORD screenHeight = 320;
  DWORD keyboardLayout = 0x04090409;  // GetKeyboardLayout
  std::string keyboardLayoutName = "00000409";
  WORD userLanguage = 0x0409;    // GetUserDefaultLangID
  std::string locale = "en-US";  // long dates
  UINT ansiCodePage = 1252;      // 1252 or 932
  std::string hostName;          // override of the host's name
  std::string hostAddress;       // override of the first IPv4 address
  DWORD tickOffset = 0;          // added to GetTickCount, to test its wrap
  double timeScale = 1.0;        // < 1 makes the device clock run faster
  // Modules or single procedures the device lacks: "aygshell.dll" or
  // "coredll.dll!TryEnterCriticalSection".
  std::vector<std::string> missing;
};

// The device's profile, read once (re-read after resetCache()).
const Profile& profile();

// Writes a profile to the device folder (the device tool and tests use it;
// running processes see it after resetCache()).
bool writeProfile(const std::filesystem::path& folder, const Profile& profile,
                  std::string* error = nullptr);

// True when the profile marks a module ("cellcore.dll") or one of its
// procedures as missing. Names compare without case; folders are ignored.
bool isMarkedMissing(std::string_view module, std::string_view procedure = {});

// --- The device clock ----------------------------------------------------------

// Milliseconds of device time since the device's epoch: the same in every
// process of the device, and faster than host time by the profile's scale.
uint64_t elapsedMs();
// The device's wall clock, milliseconds since 1970-01-01 UTC, advancing with
// elapsedMs() from the epoch.
uint64_t systemTimeMs();
// Which reading of the device clock a clock hook answers.
enum class ClockReading { Elapsed, WallClock };
// Test support: while a hook is set, every reading of the device clock in
// this process (elapsedMs(), so the tick count; systemTimeMs(), so the wall
// clock) is the elapsed device time the hook returns for it, so a test decides
// when the clock moves, even between two readings. Sleeps, waits and timers
// keep host time. An empty hook gives the clock back to the host.
void setClockHook(std::function<uint64_t(ClockReading)> hook);
// The host duration of a device duration (sleeps, waits, timers).
int64_t hostNanoseconds(uint64_t deviceMs);
// The host monotonic time (CLOCK_MONOTONIC, nanoseconds) at which the device
// clock will read `deviceMs` elapsed; for absolute deadlines of waits.
int64_t hostMonotonicAt(uint64_t deviceElapsedMs);

// --- Device paths --------------------------------------------------------------

// The process's current device folder, "\" unless set. Relative device paths
// ("keystore\x") are resolved against it.
std::u16string currentDirectory();
void setCurrentDirectory(std::u16string_view folder);

// Normalises a device path: relative paths are made absolute, '/' becomes
// '\', repeated separators and "." fold away and ".." never climbs above the
// root. Returns ERROR_INVALID_NAME for characters a device name cannot hold
// and ERROR_FILENAME_EXCED_RANGE beyond MAX_PATH - 1 characters.
DWORD normalizePath(std::u16string_view path, std::u16string& absolute);

// Maps a device path to its host path. Existing components are matched
// without case (an exact match first); a missing last component keeps the
// case given, so it can be created. Symbolic links are never followed.
// Returns ERROR_SUCCESS (the last component may or may not exist),
// ERROR_PATH_NOT_FOUND when a folder on the way is missing, or the errors of
// normalizePath.
DWORD resolvePath(std::u16string_view path, std::filesystem::path& host);

// The device path of a host path under fs/, or nothing when it lies outside.
std::optional<std::u16string> devicePathOf(const std::filesystem::path& host);

}  // namespace ce::device
