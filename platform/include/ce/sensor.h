// The orientation sensor library ("HTCSensorSDK.dll"): opens the tilt
// sensor and fills its 20-byte data record, whose first three signed 16-bit
// values are the tilt along X, Y and Z (byte offsets 0, 2 and 4). The tilt is
// the device's (ce::device::setTilt), the same for every process.
#pragma once

#include <ce/base.h>

namespace ce {

// The sensor this library has; HTCSensorOpen refuses any other.
constexpr DWORD SENSOR_TILT = 1;

// A handle for the tilt sensor, or null (ERROR_INVALID_PARAMETER) for another
// sensor type. Each open is closed with HTCSensorClose.
HANDLE HTCSensorOpen(DWORD sensorType);

// Fills the 20-byte record `data` with the current reading. ERROR_SUCCESS, or
// ERROR_INVALID_HANDLE for a handle HTCSensorOpen did not give (or closed),
// ERROR_INVALID_PARAMETER for a null record.
DWORD HTCSensorGetDataOutput(HANDLE sensor, void* data);

// ERROR_SUCCESS, or ERROR_INVALID_HANDLE as above.
DWORD HTCSensorClose(HANDLE sensor);

}  // namespace ce
