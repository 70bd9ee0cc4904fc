// A device program that does what the agent does with a launch file given to
// a first instance, without the rest of the agent: it brings the runtime up,
// makes a free-standing agent context whose launch address is the first word
// of its command line, opens the launch file named by the rest, and runs the
// main dispatcher until the launch ends the process.
//
//   launchdrv <launch address> <launch file>
#include "agent/launch/launch.h"
#include "agent/launch/needs.h"

#include "agent/portal/config.h"
#include "agent/runtime/events.h"
#include "agent/runtime/http.h"
#include "agent/runtime/internal.h"
#include "agent/runtime/threads.h"
#include "common/timebase/timebase.h"

#include <ce/module.h>
#include <ce/process.h>
#include <ce/utf16.h>

#include <memory>
#include <string>

namespace kvl {

namespace {

WaitObject* stopEvent = nullptr;

void stopMainDispatcher(void* /*argument*/, WaitObject* event) {
  stopEvent = event;
  StopMainDispatchLoop();
  ThreadsTable()->Thrd_wake(kMainThread);
}

}  // namespace

// As the agent shell posts its stop, for a launch of a one-launch process.
void PostStopMainDispatcher() {
  RuntimeEvent* event = nullptr;
  if (EventsTable()->Evt_create(kMainThread, stopMainDispatcher, nullptr, &event) == RT_OK)
    EventsTable()->Evt_signal(event);
}

}  // namespace kvl

int main() {
  using namespace kvl;
  const std::string line = ce::wideToUtf8(ce::GetCommandLineW());
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return 2;
  const std::string address = line.substr(0, blank);
  const std::string file = line.substr(blank + 1);

  InitTimeBase();
  RuntimeInstance* instance = nullptr;
  if (RuntimeInit(&instance) != RT_OK || ThreadsInit() != RT_OK) return 3;
  EventsInit();
  if (Http_register() != HTTP_OK) return 3;
  const AgentResourcePart* parts[] = {&kLaunchResources};
  RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, 1);

  auto agent = std::make_unique<AgentContext>();
  agent->moduleInstance = ce::GetModuleHandleW(nullptr);
  agent->exitAfterLaunch = 1;
  agent->configuration.launchUrl = DuplicateConfigString(address.c_str());
  static uint32_t anonymous = kLogonAnonymous;
  agent->configuration.logon.logonMethod = &anonymous;
  agent->timing.startOfRequest = GetNowMs();

  const int opened = Applnch_OpenLaunchFile(file.c_str(), agent.get());
  if (opened) RunMainDispatchLoop(instance);

  // What the launch leaves behind (the stop event, the names of the
  // application list) goes before the runtime does.
  if (stopEvent) EventsTable()->Evt_destroy(&stopEvent);
  for (AppNameNode* node = agent->applicationNames; node != nullptr;) {
    AppNameNode* next = node->next;
    RuntimeFree(node->cookieText);
    RuntimeFree(node);
    node = next;
  }
  agent->configuration.logon.logonMethod = nullptr;
  FreeAgentConfig(&agent->configuration);
  // The request's worker ends on its own once its handle is gone.
  detail::waitForDispatchThreadsToEnd(20000);
  ThreadsTerm();
  RuntimeTerm(&instance);
  return opened ? 0 : 4;
}
