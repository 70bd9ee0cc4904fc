// The device profile: a text file of "key = value" lines in the device folder.
#include "state.h"

#include <ce/utf16.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace ce::device {
namespace fs = std::filesystem;

namespace {

// A carriage return counts as blank, so lines ending in CR LF read the same as those ending in LF.
std::string trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t\r");
  return std::string(text.substr(b, e - b + 1));
}

// Changes `out` only when the whole text is a number that fits T, so a bad value keeps the default
// already there. "0x409" is read in base 16 as 1033; "12a" and an empty text are refused.
template <typename T>
void parseNumber(const std::string& text, T& out) {
  T value{};
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) out = value;
}

void parseScale(const std::string& text, double& out) {
  try {
    size_t used = 0;
    double value = std::stod(text, &used);
    // The clock divides by the scale, so zero and negatives are refused; NaN fails the comparisons
    // too. Text that stod cannot read throws, and `out` again keeps its value.
    if (used == text.size() && value > 0.0 && value <= 1000.0) out = value;
  } catch (...) {}
}

void parseVersion(const std::string& text, VersionRecord& out) {
  // "major.minor.build"
  std::istringstream in(text);
  std::string part;
  // Each part is parsed by itself: "5.2" sets major and minor and leaves build at its default, and
  // a malformed part does not stop those after it.
  DWORD* fields[] = {&out.major, &out.minor, &out.build};
  for (DWORD* field : fields) {
    if (!std::getline(in, part, '.')) break;
    parseNumber(trim(part), *field);
  }
}

bool isOrientation(DWORD degrees) {
  return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270;
}

void parseOrientation(const std::string& text, DWORD& out) {
  // Starts at 1, which is no orientation, so text that fails to parse is refused below. Starting
  // at 0 would turn it into a valid upright display.
  DWORD value = 1;
  parseNumber(text, value);
  if (isOrientation(value)) out = value;
}

void splitList(const std::string& text, std::vector<std::string>& out) {
  // The list is replaced, not extended, so an empty value clears it. "a, ,b" gives two items,
  // since blank ones are dropped.
  out.clear();
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
}

// Begins with the defaults and overrides them key by key, so a missing file or key is no error.
// When a key is repeated, the last usable value wins. Unknown keys are skipped and, like comments,
// do not survive a rewrite by updateProfile.
Profile readProfile(const fs::path& folder) {
  Profile p;
  std::ifstream in(folder / "profile");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign divides the line; the value may contain more.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key == "platform")
      p.platformType = value;
    else if (key == "version")
      parseVersion(value, p.version);
    else if (key == "platformId")
      parseNumber(value, p.version.platformId);
    else if (key == "servicePack")
      p.version.servicePack = utf8ToWide(value);
    else if (key == "bitsPerPixel")
      parseNumber(value, p.bitsPerPixel);
    else if (key == "screenWidth")
      parseNumber(value, p.screenWidth);
    else if (key == "screenHeight")
      parseNumber(value, p.screenHeight);
    else if (key == "keyboardLayout")
      parseNumber(value, p.keyboardLayout);
    else if (key == "keyboardLayoutName")
      p.keyboardLayoutName = value;
    else if (key == "userLanguage")
      parseNumber(value, p.userLanguage);
    else if (key == "locale")
      p.locale = value;
    else if (key == "codePage")
      parseNumber(value, p.ansiCodePage);
    else if (key == "hostName")
      p.hostName = value;
    else if (key == "hostAddress")
      p.hostAddress = value;
    else if (key == "tickOffset")
      parseNumber(value, p.tickOffset);
    else if (key == "timeScale")
      parseScale(value, p.timeScale);
    else if (key == "orientation")
      parseOrientation(value, p.orientation);
    else if (key == "missing")
      splitList(value, p.missing);
  }
  return p;
}

// Cuts at either kind of slash, so device and host paths both work: `\Windows\a.dll` gives
// `a.dll`.
std::string baseName(std::string_view name) {
  size_t cut = name.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Folds only a to z, independent of the locale; bytes outside ASCII must match exactly.
bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Profile& profile() {
  auto& s = detail::state();
  {
    // Asked on every ANSI conversion (the code page): once read, the
    // profile is handed out without copying the device folder's path.
    std::lock_guard guard(s.lock);
    if (s.profileRead) return s.profile;
  }
  // root() takes the state lock itself, so it is called, and the file read, with the lock
  // released.
  const fs::path folder = root();
  Profile read = folder.empty() ? Profile{} : readProfile(folder);
  std::lock_guard guard(s.lock);
  // Two threads may both have read the file; the first to get here stores its copy and the other's
  // is discarded.
  if (!s.profileRead) {
    s.profile = std::move(read);
    s.profileRead = true;
  }
  return s.profile;
}

bool writeProfile(const fs::path& folder, const Profile& p, std::string* error) {
  std::ostringstream out;
  // The format has to stay readable by readProfile: the 0x prefix selects base 16 there, and
  // std::dec after each hexadecimal value keeps the later numbers decimal.
  out << "# Device profile\n"
      << "platform = " << p.platformType << "\n"
      << "version = " << p.version.major << '.' << p.version.minor << '.' << p.version.build << "\n"
      << "platformId = " << p.version.platformId << "\n"
      << "servicePack = " << wideToUtf8(p.version.servicePack) << "\n"
      << "bitsPerPixel = " << p.bitsPerPixel << "\n"
      << "screenWidth = " << p.screenWidth << "\n"
      << "screenHeight = " << p.screenHeight << "\n"
      << "keyboardLayout = 0x" << std::hex << p.keyboardLayout << std::dec << "\n"
      << "keyboardLayoutName = " << p.keyboardLayoutName << "\n"
      << "userLanguage = 0x" << std::hex << p.userLanguage << std::dec << "\n"
      << "locale = " << p.locale << "\n"
      << "codePage = " << p.ansiCodePage << "\n"
      << "hostName = " << p.hostName << "\n"
      << "hostAddress = " << p.hostAddress << "\n"
      << "tickOffset = " << p.tickOffset << "\n"
      << "timeScale = " << p.timeScale << "\n"
      << "orientation = " << p.orientation << "\n"
      << "missing = ";
  for (size_t i = 0; i < p.missing.size(); ++i) out << (i ? "," : "") << p.missing[i];
  out << "\n";
  // Written beside and renamed, so a reader never sees half a profile.
  fs::path target = folder / "profile";
  // The process number keeps writers in different processes off each other's temporary file. Being
  // in the same folder, it can be renamed over the target in one step.
  fs::path temp = folder / ("profile.new." + std::to_string(::getpid()));
  {
    std::ofstream file(temp, std::ios::trunc);
    file << out.str();
    // The flush brings out a failed open or write before the rename, so the old profile stays in
    // place. The file is closed at the end of this block, ahead of the rename.
    if (!file.flush()) {
      if (error) *error = "cannot write " + temp.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    if (error) *error = "cannot replace " + target.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Reads the file on every call, so it sees changes made by other processes, which profile() does
// not notice while its cached copy stands.
Profile currentProfile() {
  const fs::path& folder = root();
  return folder.empty() ? Profile{} : readProfile(folder);
}

// Locks a file of its own because writeProfile replaces the profile by renaming: a lock on the
// profile would stay with the replaced file, and the next process would lock the new one without
// waiting.
ProfileLock::ProfileLock() {
  const fs::path& folder = root();
  if (folder.empty()) return;
  fd_ = ::open((folder / "profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // A signal can interrupt the wait, which is then taken up again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// `change` runs with the file lock held, so it must not call updateProfile or
// setDisplayOrientation. Each opens its own descriptor, and flock would make it wait for the lock
// its own caller holds.
bool updateProfile(const std::function<void(Profile&)>& change, std::string* error) {
  const fs::path& folder = root();
  if (folder.empty()) {
    if (error) *error = "no device";
    return false;
  }
  bool written = false;
  {
    ProfileLock lock;
    // Read from the file under the lock, not from the cache, so that a change another process has
    // just made is kept.
    Profile p = readProfile(folder);
    change(p);
    written = writeProfile(folder, p, error);
  }
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  // Only marks the cache stale; the next call of profile() reads the file again.
  s.profileRead = false;
  return written;
}

// --- The display --------------------------------------------------------------

namespace {
fs::path displayLogPath() { return root() / "display.log"; }
}  // namespace

bool setDisplayOrientation(DWORD degrees, std::string* error) {
  if (!isOrientation(degrees)) {
    if (error) *error = "no such orientation";
    return false;
  }
  const fs::path& folder = root();
  if (folder.empty()) {
    if (error) *error = "no device";
    return false;
  }
  // The moment is the call's, before any wait for the lock. The log line and
  // the profile change are made under one lock, so the log keeps the order in
  // which the display turned; the line comes first, so a reader who sees the
  // new orientation finds its line.
  uint64_t moment = elapsedMs();
  // The profile is written directly below, since updateProfile would take this lock a second time
  // and never get it.
  ProfileLock lock;
  {
    std::ofstream log(displayLogPath(), std::ios::app);
    log << moment << ' ' << degrees << '\n';
    // Without its log line the turn is given up, and the profile keeps the old orientation.
    if (!log.flush()) {
      if (error) *error = "cannot write the display log";
      return false;
    }
  }
  Profile p = readProfile(folder);
  p.orientation = degrees;
  if (!writeProfile(folder, p, error)) return false;
  auto& s = detail::state();
  std::lock_guard guard(s.lock);
  s.profileRead = false;
  return true;
}

// Gives the turns in the order they were logged: a line "1500 90" means 90 degrees at 1500 ms of
// device time. Reading stops at the first line that does not parse, and no log gives an empty
// list.
std::vector<OrientationChange> orientationChanges() {
  std::vector<OrientationChange> changes;
  if (root().empty()) return changes;
  std::ifstream log(displayLogPath());
  OrientationChange change;
  while (log >> change.elapsedMs >> change.degrees) changes.push_back(change);
  return changes;
}

// --- The orientation sensor -----------------------------------------------------

namespace {
fs::path sensorPath() { return root() / "sensor"; }
std::atomic<uint64_t> gTiltReads{0};

// With no device, no record or one that is too short, the result is a default Tilt.
Tilt readTilt() {
  Tilt tilt;
  if (root().empty()) return tilt;
  std::ifstream in(sensorPath(), std::ios::binary);
  unsigned char record[kSensorRecordSize] = {};
  in.read(reinterpret_cast<char*>(record), sizeof record);
  if (in.gcount() != static_cast<std::streamsize>(sizeof record)) return tilt;
  auto at = [&](size_t offset) {
    // Low byte first, then taken as signed: the bytes 0x18 0xFC make 0xFC18, which is -1000.
    return static_cast<int16_t>(static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8)));
  };
  tilt.x = at(0);
  tilt.y = at(2);
  tilt.z = at(4);
  return tilt;
}
}  // namespace

// Counts the calls of currentTilt in this process only; setTilt does not add to it.
uint64_t tiltReadCount() { return gTiltReads.load(); }

void encodeSensorRecord(const Tilt& tilt, BYTE (&record)[kSensorRecordSize]) {
  // Bytes past the three values are written as zero, so the whole record is defined. The layout
  // must match the offsets 0, 2 and 4 in readTilt.
  std::fill(std::begin(record), std::end(record), BYTE{0});
  const int16_t values[] = {tilt.x, tilt.y, tilt.z};
  for (size_t i = 0; i < 3; ++i) {
    auto bits = static_cast<uint16_t>(values[i]);
    record[i * 2] = static_cast<BYTE>(bits & 0xFF);
    record[i * 2 + 1] = static_cast<BYTE>(bits >> 8);
  }
}

// Needs no file lock: the record is replaced whole and nothing of the old one is carried over.
bool setTilt(const Tilt& tilt, std::string* error) {
  const fs::path& folder = root();
  if (folder.empty()) {
    if (error) *error = "no device";
    return false;
  }
  BYTE record[kSensorRecordSize];
  encodeSensorRecord(tilt, record);
  // Written beside and renamed: a reader sees the old tilt or the new one.
  fs::path temp = folder / ("sensor.new." + std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(record), sizeof record);
    if (!out.flush()) {
      if (error) *error = "cannot write " + temp.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, sensorPath(), ec);
  if (ec) {
    if (error) *error = "cannot replace the sensor record: " + ec.message();
    return false;
  }
  return true;
}

Tilt currentTilt() {
  Tilt tilt = readTilt();
  // Counted once the value is taken: a test that sees the count grow may
  // tilt the device without changing what that read found.
  ++gTiltReads;
  return tilt;
}

// An entry is either a module, "a.dll", or one procedure of it, "a.dll!Open". Modules are compared
// by base name without regard to ASCII case, procedures exactly. With an empty `procedure`, only
// an entry for the whole module matches.
bool isMarkedMissing(std::string_view module, std::string_view procedure) {
  std::string wanted = baseName(module);
  for (const std::string& entry : profile().missing) {
    size_t bang = entry.find('!');
    // Without a `!` the position is npos, and substr then takes the whole entry as the module.
    std::string entryModule = baseName(std::string_view(entry).substr(0, bang));
    if (!equalsAsciiNoCase(entryModule, wanted)) continue;
    if (bang == std::string::npos) return true;  // the whole module
    if (!procedure.empty() && std::string_view(entry).substr(bang + 1) == procedure) return true;
  }
  return false;
}

}  // namespace ce::device
