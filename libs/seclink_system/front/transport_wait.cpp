// The pause of a loop that waits on the caller's transport.
#include "front.h"

#include <ce/kernel.h>

#include <algorithm>

namespace seclink {

void TransportWait::after(bool delivered) {
  if (delivered) {
    pause_ = kFirstPauseMs;
    return;
  }
  ce::Sleep(pause_);
  pause_ = std::min(pause_ * 2, kLongestPauseMs);
}

}  // namespace seclink
