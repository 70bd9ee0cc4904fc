// LockdownProfile: a named set of switches, constraints and preferred values,
// loaded from the built-in text, from a machine or user registry key, or from
// a policy key.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ce;
using confstore::OpenKey;

// Loads a lockdown profile from the built-in text or the registry into one shape, then answers
// questions about its switches, constraints and preferred values. LockdownProfile_load allocates
// the struct through newProfile and has loadText or loadRegistry fill it; a failed load releases
// whatever was built so far. Both table getters first ask LockdownProfile_switch about
// EnableLockdown and hand out the empty table when it is off. Tables and strings given to callers
// stay owned by the profile, so they must not be used after LockdownProfile_release.
struct LockdownProfile {
  // Also settles ownership: in the text form the preferences belong to the sections, in the
  // registry form they are a table of their own.
  bool textForm;
  // Turns the default of a missing switch from off to on.
  bool policy;
  KeyedTable* topLevel;  // text form: the "Top Level" section
  HKEY key;              // registry form; null for a policy profile without a key
  KeyedTable* constraints;
  KeyedTable* preferences;
  // Registry form only: holds the copied names and texts behind the constraint entries, so it has
  // to outlive them.
  StringArena* arena;
  char16_t* name;
  // Present in every loaded profile, so the table getters have something to return instead of
  // null.
  KeyedTable* emptyTable;
  KeyedTable* sections;  // text form: the parsed file and its text
  char16_t* text;
};

namespace {

constexpr char16_t kBuiltinProfileFile[] = u"HARDCODEDALLREGIONS";
constexpr char16_t kTopLevel[] = u"Top Level";
constexpr char16_t kPreferences[] = u"Preferences";
constexpr char16_t kLockdown[] = u"Lockdown";
constexpr char16_t kVersionMinimum[] = u"Version Minimum";
constexpr char16_t kVersionMaximum[] = u"Version Maximum";
constexpr char16_t kEnableLockdown[] = u"EnableLockdown";

// Groups below "Lockdown" nest at most this deep; a deeper key is refused
// rather than followed without end.
constexpr int kMaximumGroupDepth = 32;
constexpr int32_t kGroupsTooDeep = kConfstoreProfileCorrupt;

const KeyedTableEntry* find(const KeyedTable* table, const char16_t* name) {
  return KeyedTable_find(table, KeyedTable_hash(name), name);
}

struct ProfileDeleter {
  void operator()(LockdownProfile* profile) const { LockdownProfile_release(profile); }
};
using ProfilePointer = std::unique_ptr<LockdownProfile, ProfileDeleter>;

ProfilePointer newProfile(const char16_t* name) {
  // Zeroed memory lets the release function take a profile whose loading stopped at any point,
  // because members not yet reached are null.
  ProfilePointer profile(static_cast<LockdownProfile*>(std::calloc(1, sizeof(LockdownProfile))));
  if (!profile) return nullptr;
  size_t bytes = (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t);
  profile->name = static_cast<char16_t*>(std::malloc(bytes));
  profile->emptyTable = KeyedTable_create();
  if (profile->name == nullptr || profile->emptyTable == nullptr) return nullptr;
  std::memcpy(profile->name, name, bytes);
  return profile;
}

// Text form: the built-in All Regions profile. 0, or the code that stops it.
int32_t loadText(LockdownProfile* profile) {
  // Set before anything can fail, since release uses it to choose between freeing the parsed file
  // and freeing a separate preferences table.
  profile->textForm = true;
  if (ConfigFile_load(nullptr, kBuiltinProfileFile, &profile->sections, &profile->text) !=
      kConfstoreOk)
    return kConfstoreFileNotFound;
  const KeyedTableEntry* top = find(profile->sections, kTopLevel);
  if (top == nullptr) return kConfstoreProfileCorrupt;
  profile->topLevel = static_cast<KeyedTable*>(top->value);
  // A missing entry leaves the client's own version in place and so passes the check below, while
  // an entry that does not parse refuses the profile.
  int32_t minimum = kClientVersion;
  if (const KeyedTableEntry* entry = find(profile->topLevel, kVersionMinimum);
      entry != nullptr &&
      TypedValue_parseInteger(static_cast<const char16_t*>(entry->value), &minimum) != kConfstoreOk)
    return kConfstoreVersionTooLow;
  int32_t maximum = kClientVersion;
  if (const KeyedTableEntry* entry = find(profile->topLevel, kVersionMaximum);
      entry != nullptr &&
      TypedValue_parseInteger(static_cast<const char16_t*>(entry->value), &maximum) != kConfstoreOk)
    return kConfstoreVersionTooLow;
  if (minimum > static_cast<int32_t>(kClientVersion)) return kConfstoreVersionTooLow;
  profile->constraints = KeyedTable_create();
  if (profile->constraints == nullptr) return kConfstoreOutOfMemory;
  // All remaining sections are flattened into one constraint table keyed by value name; the
  // section a constraint came from is not kept.
  for (int32_t s = 0; s < KeyedTable_count(profile->sections); ++s) {
    const KeyedTableEntry* section = KeyedTable_item(profile->sections, s);
    if (equalsNoCase(section->name, kPreferences) || equalsNoCase(section->name, kTopLevel)) {
      if (equalsNoCase(section->name, kPreferences))
        profile->preferences = static_cast<KeyedTable*>(section->value);
      continue;
    }
    const auto* keys = static_cast<const KeyedTable*>(section->value);
    for (int32_t k = 0; k < KeyedTable_count(keys); ++k) {
      const KeyedTableEntry* key = KeyedTable_item(keys, k);
      ValueConstraint* constraint = ValueConstraint_parse(static_cast<char16_t*>(key->value));
      KeyedTableEntry entry{key->hash, key->name, constraint};
      // A constraint that did not get into the table is still owned here and must be released;
      // those added earlier go with the profile.
      if (constraint == nullptr || !KeyedTable_add(profile->constraints, &entry)) {
        ValueConstraint_release(constraint);
        return kConfstoreOutOfMemory;
      }
    }
  }
  KeyedTable_sort(profile->constraints);
  return kConfstoreOk;
}

// Shared by both registry callbacks; depth counts the groups already entered above the current
// one.
struct ConstraintWalk {
  LockdownProfile* profile;
  int depth;
};

// One value below "Lockdown": a constraint entry under its name.
int32_t addConstraint(HKEY key, uint32_t, const char16_t* name, const void*, uint32_t,
                      void* context) {
  LockdownProfile* profile = static_cast<ConstraintWalk*>(context)->profile;
  const char16_t* text = nullptr;
  int isText = 0;
  uint32_t type = REG_NONE;
  int32_t status = RegistryReader_readString(key, name, profile->arena, &text, &isText, &type);
  ValueConstraint* constraint = nullptr;
  if (status == ERROR_SUCCESS) {
    // The text is the profile's own arena copy, cut up in place; an empty
    // value accepts everything.
    char16_t empty[1] = {0};
    constraint = ValueConstraint_parse(isText ? const_cast<char16_t*>(text) : empty);
    if (constraint == nullptr) return kConfstoreOutOfMemory;
  } else if (status != kRegistryWrongType) {
    return status;
  }
  // The entry outlives this callback, so it gets an arena copy of the name rather than the
  // walker's pointer.
  char16_t* nameCopy = StringArena_copy(profile->arena, name);
  KeyedTableEntry entry{KeyedTable_hash(name), nameCopy, constraint};
  if (nameCopy == nullptr || !KeyedTable_add(profile->constraints, &entry)) {
    ValueConstraint_release(constraint);
    return kConfstoreOutOfMemory;
  }
  return ERROR_SUCCESS;
}

// One group below "Lockdown": its values, then its own groups.
int32_t addGroup(HKEY key, const char16_t*, void* context) {
  auto* walk = static_cast<ConstraintWalk*>(context);
  // First-level groups arrive with depth 0, so the 32nd level sees 31 and is read, while the 33rd
  // sees 32 and fails the whole load.
  if (walk->depth >= kMaximumGroupDepth) return kGroupsTooDeep;
  if (int32_t status = RegistryReader_walkValues(key, addConstraint, walk); status != ERROR_SUCCESS)
    return status;
  ++walk->depth;
  int32_t status = RegistryReader_walkSubkeys(key, addGroup, walk);
  // Restored on failure as well as success, so that sibling groups start from the same depth.
  --walk->depth;
  return status;
}

bool isAbsent(LONG status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// The constraints below "Lockdown" and the preferences of a registry or
// policy profile whose key is open. A policy profile may lack both subkeys.
// `unreadable` is set when the profile is there but was not read whole.
int32_t loadRegistryTables(LockdownProfile* profile, bool* unreadable) {
  *unreadable = true;
  profile->arena = StringArena_create();
  profile->constraints = KeyedTable_create();
  if (profile->arena == nullptr || profile->constraints == nullptr) return kConfstoreOutOfMemory;
  OpenKey lockdown;
  LONG status = RegOpenKeyExW(profile->key, kLockdown, 0, KEY_READ, lockdown.out());
  if (status == ERROR_SUCCESS) {
    ConstraintWalk walk{profile, 0};
    // Only subkeys are walked here, so values placed directly in the "Lockdown" key itself are not
    // taken as constraints.
    if (int32_t result = RegistryReader_walkSubkeys(lockdown.get(), addGroup, &walk);
        result != ERROR_SUCCESS)
      return result;
  } else if (!profile->policy) {
    *unreadable = !isAbsent(status);
    return status;
  }
  KeyedTable_sort(profile->constraints);
  status =
      RegistryReader_readValues(profile->key, kPreferences, &profile->preferences, profile->arena);
  *unreadable = status != ERROR_SUCCESS && !isAbsent(status);
  if (status == ERROR_SUCCESS) return kConfstoreOk;
  if (profile->policy && isAbsent(status)) return kConfstoreOk;
  return status;
}

int32_t loadRegistry(LockdownProfile* profile, int32_t source, bool* unreadable) {
  profile->policy = source == kProfileSourcePolicies;
  if (int32_t status = ProfileKey_open(&profile->key, profile->name, source);
      status != ERROR_SUCCESS) {
    // A policy profile that does not exist restricts nothing.
    if (!profile->policy) return status;
    // With no key and no preferences, the switches come out on, this table stays empty and the
    // preferences getter falls back to the empty table.
    profile->constraints = KeyedTable_create();
    return profile->constraints != nullptr ? kConfstoreOk : kConfstoreOutOfMemory;
  }
  // Preset to the client's own version because the status of the read is not checked. The
  // comparison is strict, so a minimum equal to the client's version is accepted.
  uint32_t minimum = kClientVersion;
  RegistryReader_readDword(profile->key, kVersionMinimum, &minimum);
  if (minimum > kClientVersion) return kConfstoreVersionTooLow;
  if (!profile->policy) {
    uint32_t maximum = kClientVersion;
    RegistryReader_readDword(profile->key, kVersionMaximum, &maximum);
    // A maximum below the client's version does not refuse the profile: the raise is requested,
    // its outcome is not looked at, and loading goes on.
    if (maximum < kClientVersion) ProfileKey_raiseVersionMaximum(profile->name, source);
  }
  return loadRegistryTables(profile, unreadable);
}

}  // namespace

// The caller owns the result and must pass it to LockdownProfile_release. Null means failure, and
// the optional flag then tells a profile that could not be read whole from one that is absent or
// refused, for example for its version.
LockdownProfile* LockdownProfile_load(StaticConfiguration*, const char16_t* profileName,
                                      int32_t source, bool* unreadable) {
  bool partly = false;
  ProfilePointer profile = newProfile(profileName);
  int32_t status = kConfstoreOutOfMemory;
  if (!profile)
    partly = true;
  else if (source == kProfileSourceBuiltin)
    status = loadText(profile.get());
  else
    status = loadRegistry(profile.get(), source, &partly);
  // Cleared on success too, so the caller need not initialise it.
  if (unreadable != nullptr) *unreadable = status != kConfstoreOk && partly;
  return status == kConfstoreOk ? profile.release() : nullptr;
}

int LockdownProfile_switch(const LockdownProfile* profile, const char16_t* switchName) {
  if (profile->textForm) {
    const KeyedTableEntry* entry = find(profile->topLevel, switchName);
    // Only the word "true", in any case, switches on; "1" or a missing entry counts as off.
    return entry != nullptr && equalsNoCase(static_cast<const char16_t*>(entry->value), u"true");
  }
  // A policy switch is on unless the policy turns it off.
  if (profile->key == nullptr) return profile->policy;
  uint32_t value = 0;
  // Registry switches are read anew on each call, so an answer can change during the profile's
  // life although the loaded tables do not.
  if (RegistryReader_readDword(profile->key, switchName, &value) != ERROR_SUCCESS)
    return profile->policy;
  return value != 0;
}

KeyedTable* LockdownProfile_preferences(const LockdownProfile* profile) {
  if (!LockdownProfile_switch(profile, kEnableLockdown) || profile->preferences == nullptr)
    return profile->emptyTable;
  return profile->preferences;
}

KeyedTable* LockdownProfile_constraints(const LockdownProfile* profile) {
  if (!LockdownProfile_switch(profile, kEnableLockdown) || profile->constraints == nullptr)
    return profile->emptyTable;
  return profile->constraints;
}

// Null has three causes that the caller cannot tell apart: lockdown is off, the name is not
// listed, or its registry value had the wrong type.
const ValueConstraint* LockdownProfile_constraintFor(const LockdownProfile* profile,
                                                     const char16_t* canonicalName) {
  const KeyedTableEntry* entry = find(LockdownProfile_constraints(profile), canonicalName);
  return entry != nullptr ? static_cast<const ValueConstraint*>(entry->value) : nullptr;
}

void LockdownProfile_release(LockdownProfile* profile) {
  if (profile == nullptr) return;
  // Constraints go first, before the text or arena that their strings came from.
  ConstraintTable_release(profile->constraints);
  if (profile->textForm) {
    // This covers the top level and the preferences too, which are tables inside the sections;
    // freeing them separately would free them twice.
    ConfigFile_release(profile->sections, profile->text);
  } else {
    KeyedTable_free(profile->preferences);
  }
  StringArena_release(profile->arena);
  if (profile->key != nullptr) RegCloseKey(profile->key);
  KeyedTable_free(profile->emptyTable);
  std::free(profile->name);
  std::free(profile);
}

const char16_t* LockdownProfile_name(const LockdownProfile* profile) { return profile->name; }
