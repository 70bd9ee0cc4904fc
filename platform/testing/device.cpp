// Throw-away folders for tests: a device folder for one test, and a
// temporary folder for the processes a test starts.
#include <ce/testing/device.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace ce::testing {
namespace fs = std::filesystem;
namespace {

// The folders made here and not yet removed, with the process that made
// each: a child forked from this process inherits the list, but never
// removes its parent's folders.
struct Made {
  std::mutex lock;
  std::map<fs::path, pid_t> folders;

  static Made& get() {
    // Never destroyed, so it outlives every static that may still own a
    // folder at exit.
    static Made* made = [] {
      auto* m = new Made;
      std::atexit([] { Made::get().removeOwn(); });
      return m;
    }();
    return *made;
  }

  void removeOwn();
};

fs::path makeFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in " + pattern);
  Made& made = Made::get();
  std::lock_guard guard(made.lock);
  made.folders[pattern] = ::getpid();
  return pattern;
}

// Removes a folder made here, when this process made it; a forked child
// that runs the destructors of its parent's objects (an exit() runs those of
// statics) leaves the folder to the parent.
void removeFolder(const fs::path& folder) {
  Made& made = Made::get();
  {
    std::lock_guard guard(made.lock);
    const auto it = made.folders.find(folder);
    if (it == made.folders.end() || it->second != ::getpid()) return;
    made.folders.erase(it);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Made::removeOwn() {
  std::vector<fs::path> all;
  {
    std::lock_guard guard(lock);
    for (const auto& [folder, owner] : folders) all.push_back(folder);
  }
  for (const fs::path& folder : all) removeFolder(folder);
}

}  // namespace

TempDevice::TempDevice(const std::function<void(device::Profile&)>& adjust)
    : folder_(makeFolder("korvel-device-")) {
  std::string error;
  if (!device::create(folder_, &error)) {
    removeFolder(folder_);
    throw std::runtime_error(error);
  }
  if (adjust) {
    device::Profile profile;
    adjust(profile);
    if (!device::writeProfile(folder_, profile, &error)) {
      removeFolder(folder_);
      throw std::runtime_error(error);
    }
  }
  ::setenv("KORVEL_DEVICE_ROOT", folder_.c_str(), 1);
  device::resetCache();
}

TempDevice::~TempDevice() {
  ::unsetenv("KORVEL_DEVICE_ROOT");
  device::resetCache();
  removeFolder(folder_);
}

ScopedTempDir::ScopedTempDir() : folder_(makeFolder("korvel-tmp-")) {
  if (const char* current = std::getenv("TMPDIR")) previous_ = current;
  ::setenv("TMPDIR", folder_.c_str(), 1);
}

ScopedTempDir::~ScopedTempDir() {
  if (previous_.has_value()) {
    ::setenv("TMPDIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  removeFolder(folder_);
}

}  // namespace ce::testing
