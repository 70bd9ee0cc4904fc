// What the launch calls in other areas of the agent, declared here by the
// names those areas give them.
#pragma once

namespace kvl {

// Provided by the agent shell (start-up): posts the stop of the main
// dispatcher to the main thread (a runtime event that runs
// StopMainDispatcher), so a process that exists for one launch ends.
void PostStopMainDispatcher();

}  // namespace kvl
