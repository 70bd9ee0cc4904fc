/*
 * Prepares what a flow test stands on: the string parts registered with the running module, and an
 * AgentState that starts idle so that the flows accept work. Strings have to be registered before
 * a flow shows a box. The state's lists and both configurations are released explicitly when the
 * holder goes.
 */
#include "flows_support.h"

#include "agent/entries/entries.h"

#include <ce/kernel.h>

namespace kvl::testing {
namespace {

constexpr ce::StringEntry kTexts[] = {
    {300, ce::LANG_NEUTRAL, u"The credentials supplied were invalid."},
    {301, ce::LANG_NEUTRAL, u"No server is available."},
    {335, ce::LANG_NEUTRAL, u"The servers reported another error."},
};

}  // namespace

const AgentResourcePart kTestErrorTexts{nullptr, 0, kTexts, std::size(kTexts)};

void RegisterFlowStrings() {
  const AgentResourcePart* parts[] = {&kEnumerationResources, &kTestErrorTexts};
  ASSERT_TRUE(RegisterAgentResources(ce::GetModuleHandleW(nullptr), parts, std::size(parts)));
}

StateHolder::StateHolder() : state(std::make_unique<AgentState>()) {
  state->moduleInstance = ce::GetModuleHandleW(nullptr);
  state->moduleInstanceForStrings = state->moduleInstance;
  state->context.idle = 1;
}

StateHolder::~StateHolder() {
  FreeAppNameList(state.get());
  Appcln_FreeList(state->currentEntries);
  Appcln_FreeList(state->newEntries);
  ResetAgentConfig(&state->context.configuration);
  ResetAgentConfig(&state->context.previousConfiguration);
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace kvl::testing
