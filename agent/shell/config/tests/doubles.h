// Doubles for what the configuration cycle calls in the agent's other areas:
// each records its call, in order, and answers as the test sets it up.
#pragma once

#include "agent/portal/agent_state.h"

#include <functional>
#include <string>
#include <vector>

namespace kvl::testing {

struct NeedsLog {
  std::vector<std::string> calls;
  int skipNextLogon = 0;
  int openLaunchResult = 1;
  int propertiesResult = 0;
  bool pocketPc = false;
  std::vector<unsigned long> sipStates;
  std::function<void(AgentState*)> onEnumerate;
  std::function<int(AgentContext*)> onProperties;
  std::function<int(AgentContext*)> onOpenLaunch;
  // Called after every recorded call, outside the log's lock.
  std::function<void(const std::string&)> onCall;

  bool called(const std::string& call) const;
  // The calls that start with the prefix, in order.
  std::vector<std::string> matching(const std::string& prefix) const;
};

// Fresh for each test (reset by the fixtures).
NeedsLog& needs();
void resetNeeds();

}  // namespace kvl::testing
