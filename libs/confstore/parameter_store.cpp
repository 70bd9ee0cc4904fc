// ParameterStore: every value the sources offer for a canonical parameter
// name, one layer per source, and the lockdown profiles that judge them. The
// effective value is the first present layer that no profile marked invalid.
#include "libs/confstore/internal.h"

#include "libs/logging/report.h"

#include <ce/utf16.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using logging::report;

constexpr char16_t kServerSection[] = u"Server";
constexpr char16_t kClientSection[] = u"GvClient";
constexpr char16_t kEnableLockdown[] = u"EnableLockdown";
constexpr char16_t kAllowUnrecognised[] = u"AllowUnrecognisedVEXParameters";
constexpr char16_t kOverrideInvalid[] = u"OverrideInvalidVEXParameters";
constexpr char16_t kAllowConnection[] = u"AllowConnection";

// A slot's preference and forced layers.
struct SlotLayers {
  int preference;
  int forced;
};
// The index is the slot that slotOf returns. A lookup takes the first valid layer, so a lower
// number wins: the preference of a user's region profile, slot 5 with layer 2, comes before that
// of the machine's All Regions profile, slot 0 with layer 6. All forced layers lie behind all
// preferences.
constexpr SlotLayers kSlotLayers[kProfileSlots] = {{6, 13}, {3, 12}, {7, 14},
                                                   {5, 11}, {4, 10}, {2, 9}};

// The slot of a profile by its name and source.
int slotOf(const char16_t* profileName, int32_t source) {
  // The name is compared without regard to case. It matters for the machine, user and built-in
  // sources; every other source has the single slot 3, whatever the profile is called.
  bool allRegions = ce::equalsNoCase(profileName, kAllRegionsName);
  switch (source) {
    case kProfileSourceMachine:
      return allRegions ? 0 : 4;
    case kProfileSourceUser:
      return allRegions ? 1 : 5;
    case kProfileSourceBuiltin:
      return allRegions ? 1 : 2;
    default:
      return 3;
  }
}

ValueRecord* findRecord(const KeyedTable* values, const char16_t* name) {
  // The table holds untyped pointers. Every entry of the store's value table is a ValueRecord,
  // which is what makes the cast valid.
  const KeyedTableEntry* entry = KeyedTable_find(values, KeyedTable_hash(name), name);
  return entry != nullptr ? static_cast<ValueRecord*>(entry->value) : nullptr;
}

// The bit of each profile source in the static configuration's mask.
struct SourceBit {
  int32_t source;
  int32_t bit;
};
// A mask of 6 takes in the machine and the policies but not the user. The built-in profile has no
// bit, so sourcesInclude gives false for it, and ParameterStore_create loads it by a rule of its
// own.
constexpr SourceBit kSourceBits[] = {
    {kProfileSourceMachine, 2}, {kProfileSourceUser, 1}, {kProfileSourcePolicies, 4}};

bool sourcesInclude(const ParameterStore* store, int32_t source) {
  for (const SourceBit& row : kSourceBits)
    if (row.source == source) return (store->configuration->profileSources & row.bit) != 0;
  return false;
}

// Empties a layer in every record.
void clearLayer(KeyedTable* values, int layer) {
  // Just the presence is reset. The records stay in the table with their other layers, and a
  // record left with no layer at all is treated by lookups as not found.
  for (int32_t i = 0; i < KeyedTable_count(values); ++i)
    static_cast<ValueRecord*>(KeyedTable_item(values, i)->value)->layers[layer].present = 0;
}

int32_t setText(ParameterStore* store, const char16_t* name, const char16_t* text, int layer) {
  // Callers pass the canonicalizer's result straight in, and a null name is taken as its memory
  // running out.
  if (name == nullptr) return kConfstoreOutOfMemory;
  TypedValue value{};
  TypedValue_fromText(text, &value);
  return ValueRecord_set(store->arena, store->values, name, &value, layer);
}

// Marks invalid every present, still valid layer that the constraint does
// not accept (all of them without a constraint).
void markRefused(ValueRecord* record, const ValueConstraint* constraint) {
  // Layers already marked are passed over, so the refusals of several profiles add up: a value
  // must satisfy each profile that judges it. The marks are cleared at the start of each
  // validation.
  for (LayerValue& layer : record->layers)
    if (layer.present && !layer.invalid &&
        (constraint == nullptr || !ValueConstraint_match(constraint, &layer.value)))
      layer.invalid = 1;
}

// One record against one loaded profile: 0, 2315 or 2316 (stored).
int32_t validateValue(const char16_t* name, ValueRecord* record, const LockdownProfile* profile) {
  // A profile without lockdown judges no values, though its preferences still count as layers.
  if (!LockdownProfile_switch(profile, kEnableLockdown)) return kConfstoreOk;
  const ValueConstraint* constraint = LockdownProfile_constraintFor(profile, name);
  // A name the profile does not list passes untouched if the profile allows unrecognised
  // parameters. Otherwise it goes on with a null constraint, which accepts nothing.
  if (constraint == nullptr && LockdownProfile_switch(profile, kAllowUnrecognised))
    return kConfstoreOk;
  // An overriding profile raises no error. Its refused layers are marked, and the lookup falls
  // through to the next valid one, in the end the forced value.
  if (LockdownProfile_switch(profile, kOverrideInvalid)) {
    markRefused(record, constraint);
    return kConfstoreOk;
  }
  if (constraint == nullptr)
    return report(kConfstoreParameterNotAllowed, ERROR_WCSTRING(name),
                  ERROR_WCSTRING(LockdownProfile_name(profile)));
  markRefused(record, constraint);
  // A strict profile raises an error just for what the connection asks for: the caller's value if
  // there is one, else the connection file's. Refused preferences of other profiles are marked
  // without an error. If the caller sets "B", the file says "A" and just "A" is allowed, the
  // result is an error, because the caller's value is the one judged.
  const LayerValue& judged = record->layers[kCallerLayer].present
                                 ? record->layers[kCallerLayer]
                                 : record->layers[kConnectionFileLayer];
  if (judged.present && !ValueConstraint_match(constraint, &judged.value))
    return report(kConfstoreValueNotAllowed, ERROR_WCSTRING(name),
                  ERROR_WCSTRING(LockdownProfile_name(profile)));
  return kConfstoreOk;
}

}  // namespace

int32_t ValueRecord_set(StringArena* arena, KeyedTable* values, const char16_t* name,
                        const TypedValue* value, int layer) {
  // A name has one record, whatever the number of sources. Setting a layer that is already present
  // overwrites its value, so the last one set wins within a layer.
  ValueRecord* record = findRecord(values, name);
  if (record == nullptr) {
    // The name is the store's own copy: profiles that lent it may be
    // released while the record stays.
    char16_t* copy = StringArena_copy(arena, name);
    // The arena hands out texts at even addresses: the record is aligned
    // within an area of its own, whose even size keeps the next text even.
    void* block = StringArena_alloc(arena, sizeof(ValueRecord) + alignof(ValueRecord));
    if (copy == nullptr || block == nullptr) return kConfstoreOutOfMemory;
    auto address = reinterpret_cast<uintptr_t>(block);
    // The address is rounded up to the alignment. With an alignment of 8, a block at 0x1002 gives
    // 0x1009 and, with the low bits cleared, 0x1008. The move is at most 7 bytes, which the extra
    // alignof in the allocation covers.
    address = (address + alignof(ValueRecord) - 1) & ~(uintptr_t{alignof(ValueRecord)} - 1);
    record = reinterpret_cast<ValueRecord*>(address);
    // Zeroed layers are neither present nor invalid, so a new record offers nothing until a layer
    // is set.
    std::memset(record, 0, sizeof *record);
    // The table is sorted when it is walked in order (validation, the
    // caller's values), not after every new record: a file of many keys
    // would otherwise cost the square of their number.
    KeyedTableEntry entry{KeyedTable_hash(copy), copy, record};
    if (!KeyedTable_add(values, &entry)) return kConfstoreOutOfMemory;
  }
  // The invalid mark is left as it was, so a changed value has to be followed by
  // ParameterStore_validate before a lookup can be relied on.
  record->layers[layer].present = 1;
  // This copies the value with its text pointer, not the text behind it. The text must live as
  // long as the layer: in the store's arena, in the loaded profile or in the connection file.
  record->layers[layer].value = *value;
  return kConfstoreOk;
}

const TypedValue* ValueRecord_effective(const KeyedTable* values, const char16_t* name) {
  const ValueRecord* record = findRecord(values, name);
  if (record == nullptr) return nullptr;
  // The layers stand in order of precedence, so the first that is present and valid wins. The
  // pointer returned leads into the record, and a later set of that layer changes what it shows.
  for (const LayerValue& layer : record->layers)
    if (layer.present && !layer.invalid) return &layer.value;
  return nullptr;
}

ParameterStore* ParameterStore_create(StaticConfiguration* configuration) {
  auto* store = static_cast<ParameterStore*>(std::calloc(1, sizeof(ParameterStore)));
  if (store == nullptr) return nullptr;
  store->configuration = configuration;
  store->values = KeyedTable_create();
  store->arena = StringArena_create();
  store->canonicalizer = Canonicalizer_load(configuration);
  if (store->values == nullptr || store->arena == nullptr || store->canonicalizer == nullptr) {
    ParameterStore_release(store);
    return nullptr;
  }
  // The registry sources are tried in the order machine, user, policies, and a failure ends the
  // series. A source missing from the mask keeps kConfstoreOk and so does not hold up the next
  // one.
  int32_t machine = kConfstoreOk;
  bool machineTried = sourcesInclude(store, kProfileSourceMachine);
  if (machineTried)
    machine = ParameterStore_loadProfile(store, kAllRegionsName, kProfileSourceMachine);
  int32_t user = kConfstoreOk;
  if (machine == kConfstoreOk && sourcesInclude(store, kProfileSourceUser))
    user = ParameterStore_loadProfile(store, kAllRegionsName, kProfileSourceUser);
  if (machine == kConfstoreOk && user == kConfstoreOk &&
      sourcesInclude(store, kProfileSourcePolicies))
    ParameterStore_loadProfile(store, kAllRegionsName, kProfileSourcePolicies);
  // The built-in profile stands in unless a registry All Regions profile
  // restricts the parameter names by itself.
  for (int slot : {0, 1})
    if (store->slots[slot] != nullptr &&
        !LockdownProfile_switch(store->slots[slot], kAllowUnrecognised))
      return store;
  // The store cannot do without the built-in profile once it is called for, so a failure here
  // fails the creation. A registry profile that does not load does not have that effect.
  if (ParameterStore_loadProfile(store, u"", kProfileSourceBuiltin) != kConfstoreOk) {
    ParameterStore_release(store);
    return nullptr;
  }
  return store;
}

void ParameterStore_release(ParameterStore* store) {
  if (store == nullptr) return;
  // Records and their names lie in the arena, and the table points at them, so the arena is
  // released after the table.
  for (LockdownProfile* profile : store->slots) LockdownProfile_release(profile);
  KeyedTable_free(store->values);
  Canonicalizer_release(store->canonicalizer);
  StringArena_release(store->arena);
  std::free(store);
}

int32_t ParameterStore_loadProfile(ParameterStore* store, const char16_t* profileName,
                                   int32_t source) {
  bool unreadable = false;
  LockdownProfile* profile =
      LockdownProfile_load(store->configuration, profileName, source, &unreadable);
  if (profile == nullptr) {
    // A profile read only in part could hide its refusal: it refuses every
    // connection rather than leave the others to decide.
    if (unreadable) store->failed = 1;
    // The slot is left alone on this path: a profile loaded there earlier stays in force together
    // with its layers.
    return kConfstoreProfileNotLoaded;
  }
  int slot = slotOf(profileName, source);
  SlotLayers layers = kSlotLayers[slot];
  // A slot holds one profile, so a new one replaces the old. Both its layers are emptied before
  // the old profile is released, because their values may point at its texts and the new profile
  // need not set the same names.
  if (store->slots[slot] != nullptr) {
    clearLayer(store->values, layers.preference);
    clearLayer(store->values, layers.forced);
    LockdownProfile_release(store->slots[slot]);
  }
  store->slots[slot] = profile;
  int32_t first = kConfstoreOk;
  // The first failure is remembered and the loops go on, so one bad entry does not keep the rest
  // of the profile's values out.
  auto keep = [&first](int32_t status) {
    if (first == kConfstoreOk) first = status;
  };
  const KeyedTable* preferences = LockdownProfile_preferences(profile);
  for (int32_t i = 0; i < KeyedTable_count(preferences); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(preferences, i);
    // Preferences are named as keys of the server section, so they meet the connection file's
    // values under the same canonical name.
    const char16_t* name = Canonicalizer_name(store->canonicalizer, kServerSection, entry->name);
    keep(setText(store, name, static_cast<const char16_t*>(entry->value), layers.preference));
  }
  const KeyedTable* constraints = LockdownProfile_constraints(profile);
  for (int32_t i = 0; i < KeyedTable_count(constraints); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(constraints, i);
    const auto* constraint = static_cast<const ValueConstraint*>(entry->value);
    // A constraint that accepts anything forces nothing, so it gives no forced layer.
    if (constraint == nullptr || constraint->any) continue;
    TypedValue value{};
    // The forced layer takes one value that the constraint itself supplies. It lies behind every
    // other kind of layer and so takes effect when those are absent or refused. The entry's name
    // is used as it is, without the canonicalizer.
    int32_t status = ValueConstraint_firstValue(constraint, &value);
    if (status == kConfstoreOk)
      status = ValueRecord_set(store->arena, store->values, entry->name, &value, layers.forced);
    keep(status);
  }
  return first;
}

int32_t ParameterStore_setRegionProfile(ParameterStore* store, const char16_t* profileName) {
  // The same region again changes nothing and skips the validation too. A caller that has altered
  // values meanwhile must validate by itself, as Deserialize does.
  if (store->regionProfileName != nullptr &&
      Utf16_compare(store->regionProfileName, profileName) == 0)
    return kConfstoreOk;
  for (int32_t source : {kProfileSourceMachine, kProfileSourceUser}) {
    if (!sourcesInclude(store, source)) continue;
    if (int32_t status = ParameterStore_loadProfile(store, profileName, source);
        status != kConfstoreOk) {
      // The mark makes ParameterStore_isConnectionAllowed refuse. The region's name is not
      // recorded on this path, so the next call with the same name tries to load the profile
      // again.
      store->failed = 1;
      return status;
    }
  }
  // The store keeps its own copy, as the name comes from the caller. It is recorded once every
  // included source has loaded, so the early return above stands for a complete load.
  const char16_t* copy = StringArena_copy(store->arena, profileName);
  if (copy == nullptr) return kConfstoreOutOfMemory;
  store->regionProfileName = copy;
  return ParameterStore_validate(store);
}

int32_t ParameterStore_applyConnectionFile(ParameterStore* store, const VEXFile* file) {
  // The client section comes first. Both sections write to the same layer, so where two keys share
  // a canonical name, the server section's value replaces the client's.
  const char16_t* sections[] = {kClientSection, VEXFile_ServerSectionName(file)};
  for (const char16_t* section : sections) {
    if (section == nullptr) continue;
    // The server section's keys are named as if the section were "Server",
    // whatever it is called.
    const char16_t* canonicalSection = section == sections[0] ? kClientSection : kServerSection;
    VEXFileIterator iterator{};
    while (VEXFile_EnumerateKeys(file, section, &iterator) == 1) {
      const char16_t* name =
          Canonicalizer_name(store->canonicalizer, canonicalSection, iterator.name);
      // The values are taken from the file without being copied first, so the file must outlive
      // the store. Nothing is judged here; the caller validates when all values are in.
      if (int32_t status = setText(store, name, static_cast<const char16_t*>(iterator.value),
                                   kConnectionFileLayer);
          status != kConfstoreOk)
        return status;
    }
  }
  return kConfstoreOk;
}

int32_t ParameterStore_setCallerValue(ParameterStore* store, const char16_t* section,
                                      const char16_t* key, const char16_t* value) {
  // The caller's texts may be buffers on its stack, as in ConfigurationManager_SetString, while
  // the layer keeps a pointer to the value. The copies stay in the arena until the store is
  // released, so each call adds to it.
  const char16_t* sectionCopy = StringArena_copy(store->arena, section);
  const char16_t* keyCopy = StringArena_copy(store->arena, key);
  const char16_t* valueCopy = StringArena_copy(store->arena, value);
  if (sectionCopy == nullptr || keyCopy == nullptr || valueCopy == nullptr)
    return kConfstoreOutOfMemory;
  return setText(store, Canonicalizer_name(store->canonicalizer, sectionCopy, keyCopy), valueCopy,
                 kCallerLayer);
}

const TypedValue* ParameterStore_lookup(const ParameterStore* store, const char16_t* section,
                                        const char16_t* key) {
  const char16_t* name = Canonicalizer_lookup(store->canonicalizer, section, key);
  // An empty canonical name means that section and key name no known parameter. The getters then
  // go on to the engine's own settings.
  if (name[0] == 0) return nullptr;
  return ValueRecord_effective(store->values, name);
}

int32_t ParameterStore_validate(ParameterStore* store) {
  KeyedTable_sort(store->values);
  for (int32_t i = 0; i < KeyedTable_count(store->values); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(store->values, i);
    auto* record = static_cast<ValueRecord*>(entry->value);
    // The marks are worked out afresh each time, since values or profiles may have changed. This
    // must precede the loop over the profiles, which adds to them. They are complete for all
    // records when the result is kConfstoreOk, because the first refusal ends the walk.
    for (LayerValue& layer : record->layers) layer.invalid = 0;
    for (const LockdownProfile* profile : store->slots) {
      if (profile == nullptr) continue;
      if (int32_t status = validateValue(entry->name, record, profile); status != kConfstoreOk)
        return status;
    }
    bool valid = false;
    bool forced = false;
    for (int layer = 0; layer < kParameterLayers; ++layer) {
      const LayerValue& value = record->layers[layer];
      if (!value.present) continue;
      valid = valid || !value.invalid;
      forced = forced || layer >= kFirstForcedLayer;
    }
    // This catches profiles that contradict each other. If one accepts just "A" and another just
    // "B", each refuses the other's forced value, and no valid layer remains. Without a forced
    // layer the same state is no error: the parameter has no effective value, and the getters fall
    // back to the engine's setting or the default.
    if (!valid && forced) return report(kConfstoreNoValidValue, ERROR_WCSTRING(entry->name));
  }
  return kConfstoreOk;
}

int ParameterStore_isConnectionAllowed(const ParameterStore* store) {
  // The failed mark comes before the switches, so a profile that could not be read outweighs the
  // consent of all the others. Among loaded profiles each one has a veto, and empty slots have no
  // say.
  if (store->failed) return 0;
  for (const LockdownProfile* profile : store->slots)
    if (profile != nullptr && !LockdownProfile_switch(profile, kAllowConnection)) return 0;
  return 1;
}

int32_t ParameterStore_writeCallerValues(const ParameterStore* store, uint8_t** block,
                                         uint32_t* length) {
  std::vector<char16_t> units;
  KeyedTable_sort(store->values);
  for (int32_t i = 0; i < KeyedTable_count(store->values); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(store->values, i);
    const LayerValue& caller = static_cast<const ValueRecord*>(entry->value)->layers[kCallerLayer];
    // Other layers are left out, as Deserialize gets them again from the connection file and the
    // profiles. Each value is written as name, NUL, value, NUL: "Ab" with "1" takes 5 units, or 10
    // bytes.
    if (!caller.present) continue;
    const char16_t* value = caller.value.text != nullptr ? caller.value.text : u"";
    for (const char16_t* text : {entry->name, value})
      units.insert(units.end(), text, text + std::char_traits<char16_t>::length(text) + 1);
  }
  // A store without caller values still writes one zero unit, so the block is never empty; the
  // reader takes a length of 2 as no values.
  if (units.empty()) units.push_back(0);
  *length = static_cast<uint32_t>(units.size() * sizeof(char16_t));
  *block = static_cast<uint8_t*>(std::malloc(*length));
  if (*block == nullptr) return kConfstoreOutOfMemory;
  // Little-endian whatever the host.
  for (size_t i = 0; i < units.size(); ++i) {
    (*block)[2 * i] = static_cast<uint8_t>(units[i]);
    (*block)[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  return kConfstoreOk;
}

int32_t ParameterStore_readCallerValues(ParameterStore* store, const uint8_t* block,
                                        uint32_t length) {
  // The block consists of 16-bit units, so an odd length cannot be a whole one.
  if (length < 2 || length % 2 != 0) return kConfstoreBadArgument;
  if (length == 2) return kConfstoreOk;
  size_t count = length / 2;
  std::vector<char16_t> units(count);
  for (size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(block[2 * i] | (block[2 * i + 1] << 8));
  // The last unit is forced to zero, so that the length counts below end inside the block whatever
  // bytes it holds.
  units[count - 1] = 0;
  size_t at = 0;
  while (at < count - 1) {
    const char16_t* name = units.data() + at;
    size_t valueAt = at + std::char_traits<char16_t>::length(name) + 1;
    // A name must be followed by a value. In the block "Ab", NUL, "1", NUL the name takes units 0
    // to 2, the value starts at 3, and the next position is 5, which ends the loop. A name that
    // ends with the block is refused, but pairs read before it stay set.
    if (valueAt >= count) return kConfstoreBadArgument;
    const char16_t* value = units.data() + valueAt;
    const char16_t* nameCopy = StringArena_copy(store->arena, name);
    const char16_t* valueCopy = StringArena_copy(store->arena, value);
    if (nameCopy == nullptr || valueCopy == nullptr) return kConfstoreOutOfMemory;
    // The names were written in canonical form, so they go straight to setText. The values are not
    // judged here; Deserialize validates the store once the regions are restored.
    if (int32_t status = setText(store, nameCopy, valueCopy, kCallerLayer); status != kConfstoreOk)
      return status;
    at = valueAt + std::char_traits<char16_t>::length(value) + 1;
  }
  return kConfstoreOk;
}
