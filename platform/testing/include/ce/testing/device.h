// Test support: every test gets a device of its own, so tests never share
// state. TempDevice makes a fresh device folder, points KORVEL_DEVICE_ROOT at
// it for this process (and the processes it starts), and removes it after.
#pragma once

#include <ce/host/device.h>

#include <filesystem>
#include <functional>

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

}  // namespace ce::testing
