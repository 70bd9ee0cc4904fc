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
std::filesystem::path root();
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
  DWORD orientation = 0;         // the display's turn in degrees: 0, 90, 180 or 270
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

// The profile as the file holds it now, never cached: for values that other
// processes change while this one runs (the display orientation).
Profile currentProfile();

// Changes the profile file under the device's profile lock, so that two
// processes changing different lines never lose each other's change. The
// change sees the file as it is now. False with a reason when it cannot be
// written; this process's cached profile is re-read afterwards.
bool updateProfile(const std::function<void(Profile&)>& change, std::string* error = nullptr);

// Holds the device's profile lock (a file lock, across processes) while it
// lives; for a writer that rewrites the profile file itself.
class ProfileLock {
 public:
  ProfileLock();
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  int fd_ = -1;
};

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

// --- The display and the orientation sensor ------------------------------------

// One change of the display orientation, at its moment on the device clock.
struct OrientationChange {
  uint64_t elapsedMs = 0;
  DWORD degrees = 0;
};

// Turns the display (the profile's orientation) and records the change with
// its device time in the device folder's display log. Degrees other than 0,
// 90, 180 and 270 are refused.
bool setDisplayOrientation(DWORD degrees, std::string* error = nullptr);
// The changes made so far, oldest first.
std::vector<OrientationChange> orientationChanges();

// The orientation sensor's data record: 20 bytes beginning with the signed
// 16-bit tilt values X, Y and Z (little-endian, at byte offsets 0, 2 and 4);
// the rest is zero. Kept in the device folder, so a test or the device tool
// tilts the device for every process. A device never tilted reads all zero.
constexpr size_t kSensorRecordSize = 20;
struct Tilt {
  int16_t x = 0;
  int16_t y = 0;
  int16_t z = 0;
};
bool setTilt(const Tilt& tilt, std::string* error = nullptr);
Tilt currentTilt();
// How many reads of the tilt (currentTilt) this process has finished: a test
// waits on it to know that the sensor was read after it tilted the device.
uint64_t tiltReadCount();
// The data record of a tilt.
void encodeSensorRecord(const Tilt& tilt, BYTE (&record)[kSensorRecordSize]);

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
