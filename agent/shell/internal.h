// What the shell's own files share beyond shell.h.
#pragma once

#include <ce/user.h>

#include <vector>

namespace kvl::shell_detail {

// Copy 1 of the agent's three state events, opened before a resident agent
// is started and awaited until it reports: manual-reset, so that its one
// report releases every instance that waits (the agent opens them as they
// are). Each handle is closed by the caller.
std::vector<ce::HANDLE> OpenAgentStateWaiters();

// Releases the single-instance mutex once the controller window exists (the
// window is findable from its creation on), if this thread holds it.
void ReleaseStartMutex();

// Tells the user that an application was not launched (the launch error
// message); returns once it is answered.
void TellLaunchFailed(ce::HINSTANCE instance);

}  // namespace kvl::shell_detail
