// The orientation sensor library: handles of the tilt sensor and readings of
// the device's tilt.
#include <ce/host/device.h>
#include <ce/sensor.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace ce {
namespace {

// Each open gets a fresh handle value, so a closed handle never reads again.
struct Sensors {
  std::mutex lock;
  std::set<uintptr_t> open;
  uintptr_t next = 0x5e0001;
};

Sensors& sensors() {
  static Sensors* instance = new Sensors;  // lives until exit, on purpose
  return *instance;
}

bool isOpen(HANDLE sensor) {
  Sensors& s = sensors();
  std::lock_guard guard(s.lock);
  return s.open.count(reinterpret_cast<uintptr_t>(sensor)) != 0;
}

}  // namespace

HANDLE HTCSensorOpen(DWORD sensorType) {
  if (sensorType != SENSOR_TILT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Sensors& s = sensors();
  std::lock_guard guard(s.lock);
  uintptr_t value = s.next++;
  s.open.insert(value);
  return reinterpret_cast<HANDLE>(value);
}

DWORD HTCSensorGetDataOutput(HANDLE sensor, void* data) {
  if (!isOpen(sensor)) return ERROR_INVALID_HANDLE;
  if (!data) return ERROR_INVALID_PARAMETER;
  BYTE record[device::kSensorRecordSize];
  device::encodeSensorRecord(device::currentTilt(), record);
  std::memcpy(data, record, sizeof record);
  return ERROR_SUCCESS;
}

DWORD HTCSensorClose(HANDLE sensor) {
  Sensors& s = sensors();
  std::lock_guard guard(s.lock);
  return s.open.erase(reinterpret_cast<uintptr_t>(sensor)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace ce
