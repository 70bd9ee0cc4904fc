// Fixes the time base on the device named by KORVEL_DEVICE_ROOT and prints
// the boot moment and the request time stamp.
#include "common/timebase/timebase.h"

#include <cstdio>

int main() {
  long status = InitTimeBase();
  std::printf("%ld %llu %llu\n", status, static_cast<unsigned long long>(GetBootMoment()),
              static_cast<unsigned long long>(GetRequestTimeStamp()));
  return 0;
}
