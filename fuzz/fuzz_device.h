// A device of its own for a fuzz target: the parsers convert error texts
// through the device's code page, which the device profile names.
#pragma once

#include <ce/testing/device.h>

inline void useFuzzDevice() { static ce::testing::TempDevice device; }
