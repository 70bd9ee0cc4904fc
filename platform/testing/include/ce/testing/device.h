// Test support: every test gets a device of its own, so tests never share
// state. TempDevice makes a fresh device folder, points KORVEL_DEVICE_ROOT at
// it for this process (and the processes it starts), and removes it after.
//
// Every folder made here goes with the object that made it, or, when that
// object is never destroyed (a fixture kept for a whole run), when the
// process that made it ends normally (exit or a return from main). A test or
// benchmark program run on its own leaves nothing in its temporary folder.
#pragma once

#include <ce/host/device.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ce::testing {

class TempDevice {
 public:
  // `adjust` may change the profile before the device is first used.
  explicit TempDevice(const std::function<void(device::Profile&)>& adjust = {});
  ~TempDevice();
  TempDevice(const TempDevice&) = delete;
  TempDevice& operator=(const TempDevice&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path fs() const { return folder_ / "fs"; }

 private:
  std::filesystem::path folder_;
};

// Points TMPDIR at a fresh folder for its lifetime, then back, and removes
// the folder with all it holds. What a process started meanwhile makes in
// its temporary folder goes with it, also when that process ends without
// cleaning up (a death test's child that ends as the device does, at once).
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> previous_;
};

}  // namespace ce::testing
