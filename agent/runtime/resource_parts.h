// The agent program's resources come in parts: each area of the agent (the
// shell, the configuration cycle, the dialogs, the launch) keeps its own
// strings and templates beside its code, and the program registers them
// together as one module table. Tests register just the parts they use.
#pragma once

#include <ce/user.h>

#include <cstddef>

namespace kvl {

struct AgentResourcePart {
  const ce::ResourceEntry* resources;
  size_t resourceCount;
  const ce::StringEntry* strings;
  size_t stringCount;
};

// Joins the parts into one table and gives it to the module (replacing what
// it had). The table lives until exit; a later call replaces it. Returns
// false when two parts give the same string id and language, or the same
// resource type, id and language: such a clash is a build fault, never
// resolved silently.
bool RegisterAgentResources(ce::HMODULE module, const AgentResourcePart* const* parts,
                            size_t count);

}  // namespace kvl
