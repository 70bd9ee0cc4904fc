// Joining the agent's resource parts into the module's one table.
#include "agent/runtime/resource_parts.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace kvl {
namespace {

// Copies the entries of several resource parts into two contiguous arrays, refuses the set if two
// entries share a key, and gives the platform a table pointing into those arrays. The table holds
// raw pointers, so neither vector may change once it is filled in.
struct JoinedTable {
  std::vector<ce::ResourceEntry> resources;
  std::vector<ce::StringEntry> strings;
  ce::ResourceTable table{};
};

// Every table ever registered stays alive: the platform may hand out
// pointers into it until exit, and registrations are few.
std::mutex gLock;
// A heap map that is not deleted, so no static destructor frees the tables at exit.
std::map<ce::HMODULE, std::vector<std::unique_ptr<JoinedTable>>>* gTables =
    new std::map<ce::HMODULE, std::vector<std::unique_ptr<JoinedTable>>>;

// Sorts a copy of the keys, so the entries keep their order and equal keys become neighbours:
// (5,9), (7,9), (5,9) sorts to (5,9), (5,9), (7,9) and fails. The same id in two languages passes.
template <typename Entry, typename Key>
bool unique(const std::vector<Entry>& entries, Key key) {
  std::vector<decltype(key(entries[0]))> keys;
  keys.reserve(entries.size());
  for (const Entry& e : entries) keys.push_back(key(e));
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

bool RegisterAgentResources(ce::HMODULE module, const AgentResourcePart* const* parts,
                            size_t count) {
  auto joined = std::make_unique<JoinedTable>();
  for (size_t i = 0; i < count; ++i) {
    const AgentResourcePart& part = *parts[i];
    joined->resources.insert(joined->resources.end(), part.resources,
                             part.resources + part.resourceCount);
    joined->strings.insert(joined->strings.end(), part.strings, part.strings + part.stringCount);
  }
  bool distinct =
      unique(joined->strings,
             [](const ce::StringEntry& s) { return std::make_tuple(s.id, s.language); }) &&
      unique(joined->resources,
             [](const ce::ResourceEntry& r) { return std::make_tuple(r.type, r.id, r.language); });
  // Nothing has been registered yet, so a refused set leaves the module as it was.
  if (!distinct) return false;
  joined->table = {joined->resources.data(), joined->resources.size(), joined->strings.data(),
                   joined->strings.size()};
  std::lock_guard guard(gLock);
  // The address stays valid after the move below, which transfers the pointer and not the
  // JoinedTable itself.
  ce::RegisterModuleResources(module, &joined->table);
  (*gTables)[module].push_back(std::move(joined));
  return true;
}

}  // namespace kvl
