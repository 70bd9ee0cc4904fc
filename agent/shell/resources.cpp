// Every area's part of the agent's resources, registered together on the
// program's module at start-up. An area adds its part here when it joins.
#include "agent/shell/shell.h"

#include "agent/dialogs/dialogs.h"
#include "agent/launch/launch.h"
#include "agent/shell/config/config.h"
#include "agent/shell/enumeration/enumeration.h"

#include <iterator>

namespace kvl {

namespace {

const AgentResourcePart* const kAgentResourceParts[] = {
    &kShellResources, &kConfigResources,      &kDialogResources,
    &kLogonResources, &kEnumerationResources, &kLaunchResources,
};

}  // namespace

bool RegisterAllAgentResources(ce::HMODULE module) {
  return RegisterAgentResources(module, kAgentResourceParts, std::size(kAgentResourceParts));
}

}  // namespace kvl
