// What the shell's own files share beyond shell.h.
#pragma once

#include <ce/user.h>

namespace kvl::shell_detail {

// Releases the single-instance mutex once the controller window exists (the
// window is findable from its creation on), if this thread holds it.
void ReleaseStartMutex();

}  // namespace kvl::shell_detail
