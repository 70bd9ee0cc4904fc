// A throw-away device folder for one test.
#include <ce/testing/device.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ce::testing {
namespace fs = std::filesystem;

TempDevice::TempDevice(const std::function<void(device::Profile&)>& adjust) {
  std::string pattern = (fs::temp_directory_path() / "korvel-device-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a device folder");
  folder_ = pattern;
  std::string error;
  if (!device::create(folder_, &error)) throw std::runtime_error(error);
  if (adjust) {
    device::Profile profile;
    adjust(profile);
    if (!device::writeProfile(folder_, profile, &error)) throw std::runtime_error(error);
  }
  ::setenv("KORVEL_DEVICE_ROOT", folder_.c_str(), 1);
  device::resetCache();
}

TempDevice::~TempDevice() {
  ::unsetenv("KORVEL_DEVICE_ROOT");
  device::resetCache();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace ce::testing
