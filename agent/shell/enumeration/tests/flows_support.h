// A device per test with the flows' strings (and the portal error texts the
// tests expect) registered, a zeroed AgentState whose controller is a test
// window, and the doubles reset.
#pragma once

#include "agent/shell/enumeration/enumeration.h"
#include "doubles.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>

namespace kvl::testing {

// Strings of other areas that the tests' portal errors map to.
extern const AgentResourcePart kTestErrorTexts;

// Registers the flows' strings and the test texts with this module.
void RegisterFlowStrings();

// The state lives on the heap (it is large); its configuration is released
// after the test.
struct StateHolder {
  StateHolder();
  ~StateHolder();
  AgentState* operator->() { return state.get(); }
  std::unique_ptr<AgentState> state;
};

// Counts "needle" in the text.
size_t countOf(const std::string& text, const std::string& needle);

}  // namespace kvl::testing
