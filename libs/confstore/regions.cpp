// Regions: classes of servers with their own lockdown profile, the moves
// allowed between them, and the identification of a server's region from its
// trust evidence.
#include "libs/confstore/internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Reads the region definitions, decides which moves between regions are allowed, and places a
// server in a region by its evidence. RegionTable_readBuiltin fills the tables in the
// configuration, and RegionTable_enabledList derives from them the list of regions that can be
// entered. A RegionIdentifier starts in All Regions; each added piece of evidence reruns
// RegionIdentifier_identify, and RegionIdentifier_commit settles on the candidate even if evidence
// is still lacking. Region names are passed around as pointers into the configuration's tables or
// to the two constants here, so the configuration must outlive its identifiers.
const char16_t kAllRegionsName[] = u"All Regions";
const char16_t kUnknownRegionName[] = u"Unknown Region";

namespace {

constexpr char16_t kRegionsFile[] = u"regions.ini";
constexpr char16_t kEvidenceSuffix[] = u"\\Evidence";
constexpr char16_t kEnableRegion[] = u"EnableRegion";
constexpr char16_t kTransitionTo[] = u"TransitionTo";
constexpr char16_t kLockdownProfile[] = u"LockdownProfile";
constexpr char16_t kPriority[] = u"Priority";
// Region names longer than this have no evidence part looked for.
constexpr size_t kLongestRegionName = 1014;

const KeyedTableEntry* find(const KeyedTable* table, const char16_t* name) {
  // A null table finds nothing, so lookups made before the definitions are loaded simply come back
  // empty.
  if (table == nullptr) return nullptr;
  return KeyedTable_find(table, KeyedTable_hash(name), name);
}

// A value of a region, or null.
const char16_t* regionValue(const StaticConfiguration* configuration, const char16_t* region,
                            const char16_t* name) {
  const KeyedTableEntry* values = find(configuration->regionValues, region);
  if (values == nullptr) return nullptr;
  const KeyedTableEntry* value = find(static_cast<const KeyedTable*>(values->value), name);
  return value != nullptr ? static_cast<const char16_t*>(value->value) : nullptr;
}

bool same(const char16_t* a, const char16_t* b) { return Utf16_compare(a, b) == 0; }

bool isEnabled(StaticConfiguration* configuration, const char16_t* region) {
  const char16_t** names = nullptr;
  int32_t count = 0;
  RegionTable_enabledList(configuration, &names, &count);
  for (int32_t i = 0; i < count; ++i)
    if (same(names[i], region)) return true;
  return false;
}

}  // namespace

int32_t RegionTable_readBuiltin(StaticConfiguration* configuration) {
  // The tables are released before the text they were parsed from, which makes a repeated read
  // possible.
  RegionTables_release(configuration);
  std::free(configuration->regionsText);
  configuration->regionsText = nullptr;
  if (int32_t status = ConfigFile_load(nullptr, kRegionsFile, &configuration->regionValues,
                                       &configuration->regionsText);
      status != kConfstoreOk)
    return status;
  configuration->regionRequirements = KeyedTable_create();
  if (configuration->regionRequirements == nullptr) return kConfstoreOutOfMemory;
  const KeyedTable* sections = configuration->regionValues;
  for (int32_t i = 0; i < KeyedTable_count(sections); ++i) {
    const KeyedTableEntry* region = KeyedTable_item(sections, i);
    std::u16string_view name(region->name);
    // Evidence sections sit in the same file as the regions they describe, so they must not be
    // taken for regions themselves.
    if (name.find(kEvidenceSuffix) != std::u16string_view::npos || name.size() > kLongestRegionName)
      continue;
    std::u16string evidenceName = std::u16string(name) + kEvidenceSuffix;
    const KeyedTableEntry* evidence = find(sections, evidenceName.c_str());
    // A region without an evidence section gets no requirements entry. The enabled list is built
    // from those entries, so such a region can never be entered.
    if (evidence == nullptr) continue;
    KeyedTable* requirements = nullptr;
    int32_t status =
        RegionRequirements_parse(static_cast<const KeyedTable*>(evidence->value), &requirements);
    // Reuses the hash and name of the region's own section, so both tables are searched with the
    // same key.
    KeyedTableEntry entry{region->hash, region->name, requirements};
    if (status != kConfstoreOk || !KeyedTable_add(configuration->regionRequirements, &entry)) {
      ConstraintTable_release(requirements);
      return kConfstoreOutOfMemory;
    }
  }
  KeyedTable_sort(configuration->regionRequirements);
  return kConfstoreOk;
}

int32_t RegionTable_enabledList(StaticConfiguration* configuration, const char16_t*** names,
                                int32_t* count) {
  // Built once and then kept: a non-null list marks it as done, even when no region is enabled.
  // Without loaded requirements the call still succeeds, with a count of 0.
  if (configuration->enabledRegions == nullptr && configuration->regionRequirements != nullptr) {
    const KeyedTable* requirements = configuration->regionRequirements;
    auto* list = static_cast<const char16_t**>(
        std::calloc(static_cast<size_t>(KeyedTable_count(requirements)) + 1, sizeof(char16_t*)));
    if (list == nullptr) return kConfstoreOutOfMemory;
    int32_t enabled = 0;
    for (int32_t i = 0; i < KeyedTable_count(requirements); ++i) {
      const char16_t* region = KeyedTable_item(requirements, i)->name;
      const char16_t* text = regionValue(configuration, region, kEnableRegion);
      int32_t on = 0;
      // A region has to be switched on explicitly; a missing or unparsable EnableRegion leaves it
      // out.
      if (text != nullptr && TypedValue_parseBoolean(text, &on) == kConfstoreOk && on)
        list[enabled++] = region;
    }
    configuration->enabledRegions = list;
    configuration->enabledCount = enabled;
  }
  *names = configuration->enabledRegions;
  *count = configuration->enabledCount;
  return kConfstoreOk;
}

// Unknown Region can be entered from anywhere but left for no other region. Other moves need an
// enabled target whose name the source's TransitionTo accepts. Staying put gets no exception: a
// region must accept its own name as well.
int32_t RegionTable_mayFollow(StaticConfiguration* configuration, const char16_t* from,
                              const char16_t* to) {
  if (same(to, kUnknownRegionName)) return kConfstoreOk;
  if (same(from, kUnknownRegionName) || !isEnabled(configuration, to))
    return kConfstoreRegionRefused;
  const char16_t* transition = regionValue(configuration, from, kTransitionTo);
  if (transition == nullptr) return kConfstoreRegionRefused;
  // The definition text is needed again for later checks, so a copy is parsed and the constraint
  // lives only for this call.
  ValueConstraint* constraint = ValueConstraint_parseCopy(transition);
  if (constraint == nullptr) return kConfstoreRegionRefused;
  TypedValue target{};
  TypedValue_fromText(to, &target);
  int allowed = ValueConstraint_match(constraint, &target);
  ValueConstraint_release(constraint);
  return allowed ? kConfstoreOk : kConfstoreRegionRefused;
}

const char16_t* RegionTable_profileName(StaticConfiguration* configuration,
                                        const char16_t* region) {
  const char16_t* profile = regionValue(configuration, region, kLockdownProfile);
  // A region that names no profile uses the profile that bears its own name.
  return profile != nullptr ? profile : region;
}

int32_t RegionTable_priority(StaticConfiguration* configuration, const char16_t* region) {
  const char16_t* text = regionValue(configuration, region, kPriority);
  int32_t priority = 0;
  if (text == nullptr || TypedValue_parseInteger(text, &priority) != kConfstoreOk) return 0;
  return priority;
}

// Returns 1 when every requirement is met, 0 when some evidence is missing and -1 when present
// evidence contradicts a requirement. No requirements at all count as met.
int Evidence_satisfies(const KeyedTable* evidence, const KeyedTable* requirements) {
  int result = 1;
  for (int32_t i = 0; requirements != nullptr && i < KeyedTable_count(requirements); ++i) {
    const KeyedTableEntry* requirement = KeyedTable_item(requirements, i);
    const EvidenceRecord* record = EvidenceTable_find(evidence, requirement->name);
    if (record == nullptr) {
      result = 0;
      // The loop goes on after a gap because a later contradiction outweighs it: one missing and
      // one failing requirement give -1, not 0.
      continue;
    }
    const auto* constraint = static_cast<const ValueConstraint*>(requirement->value);
    // A null constraint asks only that the evidence exists, whatever its value.
    if (constraint != nullptr && !EvidenceTable_matches(record, constraint)) return -1;
  }
  return result;
}

RegionIdentifier* RegionIdentifier_create(StaticConfiguration* configuration) {
  auto* regions = static_cast<RegionIdentifier*>(std::calloc(1, sizeof(RegionIdentifier)));
  if (regions == nullptr) return nullptr;
  regions->evidence = KeyedTable_create();
  if (regions->evidence == nullptr) {
    std::free(regions);
    return nullptr;
  }
  // Borrowed: RegionIdentifier_release leaves the configuration alone.
  regions->configuration = configuration;
  regions->current = kAllRegionsName;
  regions->candidate = kAllRegionsName;
  return regions;
}

void RegionIdentifier_release(RegionIdentifier* regions) {
  if (regions == nullptr) return;
  EvidenceTable_release(regions->evidence);
  std::free(regions);
}

// Tests each enabled region reachable from the current one and picks the satisfied one with the
// highest priority. A return of kConfstoreOk does not mean that a known region was found, since a
// move to Unknown Region also succeeds.
int32_t RegionIdentifier_identify(RegionIdentifier* regions) {
  if (int32_t status = Evidence_derive(regions->evidence); status != kConfstoreOk) return status;
  StaticConfiguration* configuration = regions->configuration;
  const char16_t* best = kUnknownRegionName;
  int32_t bestPriority = 0;
  int checked = 0;
  int refused = 0;
  int incomplete = 0;
  const char16_t** names = nullptr;
  int32_t count = 0;
  if (int32_t status = RegionTable_enabledList(configuration, &names, &count);
      status != kConfstoreOk)
    return status;
  for (int32_t i = 0; i < count; ++i) {
    const char16_t* region = names[i];
    // Unreachable regions are left out of the count, so they affect neither the refusal test nor
    // the wait for evidence.
    if (RegionTable_mayFollow(configuration, regions->current, region) != kConfstoreOk) continue;
    ++checked;
    const KeyedTableEntry* requirements = find(configuration->regionRequirements, region);
    int satisfied = Evidence_satisfies(
        regions->evidence,
        requirements != nullptr ? static_cast<const KeyedTable*>(requirements->value) : nullptr);
    if (satisfied < 0) {
      ++refused;
    } else if (satisfied == 0) {
      ++incomplete;
    } else if (int32_t priority = RegionTable_priority(configuration, region);
               priority >= bestPriority) {
      best = region;
      bestPriority = priority;
    }
  }
  // Also true when no region was reachable, since 0 equals 0. With three checked, three refusals
  // give Unknown Region, while two refusals and one incomplete keep the question open.
  if (count == 0 || refused == checked) {
    regions->candidate = kUnknownRegionName;
  } else if (incomplete > 0) {
    // Waiting for more evidence: the current region stays.
    regions->candidate = best;
    return kConfstoreOk;
  } else {
    regions->candidate = best;
  }
  if (RegionTable_mayFollow(configuration, regions->current, regions->candidate) == kConfstoreOk) {
    regions->current = regions->candidate;
    return kConfstoreOk;
  }
  regions->current = kUnknownRegionName;
  regions->candidate = kUnknownRegionName;
  return kConfstoreRegionRefused;
}

// The evidence stays stored whatever identification answers, and the result returned is that of
// the identification.
int32_t RegionIdentifier_addEvidence(RegionIdentifier* regions, const char16_t* name,
                                     const char16_t* value) {
  EvidenceRecord* record = EvidenceRecord_fromText(name, value);
  if (record == nullptr || !EvidenceTable_put(regions->evidence, record))
    return kConfstoreOutOfMemory;
  return RegionIdentifier_identify(regions);
}

// Ends the waiting: if one region is satisfied and another incomplete, identification leaves the
// current region alone, and this call then moves to the satisfied one. With only incomplete
// regions it moves to Unknown Region, from which no later evidence leads out.
const char16_t* RegionIdentifier_commit(RegionIdentifier* regions) {
  RegionIdentifier_identify(regions);
  if (RegionTable_mayFollow(regions->configuration, regions->current, regions->candidate) ==
      kConfstoreOk) {
    regions->current = regions->candidate;
  } else {
    regions->current = kUnknownRegionName;
    regions->candidate = kUnknownRegionName;
  }
  return regions->current;
}

const char16_t* RegionIdentifier_current(const RegionIdentifier* regions) {
  return regions->current;
}

int32_t RegionIdentifier_write(const RegionIdentifier* regions, std::vector<uint8_t>* out) {
  Serialized_putText(out, regions->current);
  if (int32_t status = EvidenceTable_write(regions->evidence, out); status != kConfstoreOk)
    return status;
  // Four closing zero bytes, which RegionIdentifier_read expects and leaves out of the evidence.
  out->insert(out->end(), 4, 0);
  return kConfstoreOk;
}

// Rebuilds an identifier from a block laid out as RegionIdentifier_write does it, then identifies
// again. Once the identifier exists it is stored in the output even if that last step returns an
// error, so the caller must release it whenever the output is not null.
int32_t RegionIdentifier_read(RegionIdentifier** out, StaticConfiguration* configuration,
                              const uint8_t* block, uint32_t length) {
  *out = nullptr;
  if (length < 4) return kConfstoreBadArgument;
  std::vector<uint8_t> copy(block, block + length);
  // Forces the closing zeros on a private copy, so the caller's block stays untouched. The length
  // check above keeps this offset from going below the start.
  std::memset(copy.data() + length - 4, 0, 4);
  const uint8_t* end = copy.data() + copy.size();
  std::u16string name;
  const uint8_t* evidence = nullptr;
  if (!Serialized_readText(copy.data(), end, &name, &evidence)) return kConfstoreBadArgument;
  // Only a name the tables know, in its exact case.
  const char16_t* current = nullptr;
  const char16_t** names = nullptr;
  int32_t count = 0;
  if (int32_t status = RegionTable_enabledList(configuration, &names, &count);
      status != kConfstoreOk)
    return status;
  // Takes the table's pointer rather than the decoded string, which is gone when this function
  // returns.
  for (int32_t i = 0; i < count && current == nullptr; ++i)
    if (name == names[i]) current = names[i];
  // The two built-in names need not be enabled regions, so they are compared separately.
  if (current == nullptr && name == kAllRegionsName) current = kAllRegionsName;
  if (current == nullptr && name == kUnknownRegionName) current = kUnknownRegionName;
  if (current == nullptr) return kConfstoreBadArgument;
  if (end - evidence < 4) return kConfstoreBadArgument;
  KeyedTable* table = nullptr;
  if (int32_t status =
          EvidenceTable_read(&table, evidence, static_cast<uint32_t>(end - evidence - 4));
      status != kConfstoreOk)
    return status;
  RegionIdentifier* regions = RegionIdentifier_create(configuration);
  if (regions == nullptr) {
    EvidenceTable_release(table);
    return kConfstoreOutOfMemory;
  }
  // The new identifier comes with an empty evidence table, which must be released before the one
  // just read takes its place.
  EvidenceTable_release(regions->evidence);
  regions->evidence = table;
  regions->current = current;
  *out = regions;
  return RegionIdentifier_identify(regions);
}
