// What the launch calls in other areas of the agent, declared here by the
// names those areas give them.
#pragma once

namespace kvl {

struct WaitObject;

// Provided by the agent shell (start-up): the runtime-event callback that
// stops the main dispatcher loop, so the process ends. Run only through a
// runtime event on the main thread.
void StopMainDispatcher(void* argument, WaitObject* event);

}  // namespace kvl
