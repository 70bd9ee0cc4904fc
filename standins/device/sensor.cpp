// device sensor: shows the orientation sensor's tilt (X, Y, Z), or tilts the
// device. Each value is a signed 16-bit number.
#include "tool.h"

#include <ce/host/device.h>

#include <charconv>
#include <cstdio>

namespace device_tool {
namespace {

bool parseTiltValue(const std::string& text, int16_t& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < -32768 || value > 32767)
    return false;
  out = static_cast<int16_t>(value);
  return true;
}

}  // namespace

int runSensor(const Args& args) {
  if (!args.empty()) {
    if (args.size() != 3) return complain(kWrongUse, "sensor takes x y z");
    ce::device::Tilt tilt;
    int16_t* fields[] = {&tilt.x, &tilt.y, &tilt.z};
    for (size_t i = 0; i < 3; ++i) {
      if (!parseTiltValue(args[i], *fields[i]))
        return complain(kWrongUse, "\"" + args[i] + "\" is not a tilt from -32768 to 32767");
    }
    std::string error;
    if (!ce::device::setTilt(tilt, &error)) return complain(kFailed, error);
  }
  ce::device::Tilt tilt = ce::device::currentTilt();
  std::printf("x = %d\ny = %d\nz = %d\n", tilt.x, tilt.y, tilt.z);
  return kDone;
}

}  // namespace device_tool
