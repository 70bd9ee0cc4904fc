// The configuration keys: lockdown profile keys, the engine configuration
// key, the engine settings root with its one-time terminal probe, and the
// reads of the region definitions and the canonical-name map.
#include "libs/confstore/internal.h"

#include <atomic>
#include <cstdlib>

using namespace ce;
using confstore::OpenKey;

namespace {

// Parent of kTerminalSettingsPath: the probe asks only whether this key exists, and the settings
// are then read from Global below it.
constexpr char16_t kTerminalProbePath[] = u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX";
constexpr char16_t kTerminalSettingsPath[] =
    u"Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Global";
constexpr char16_t kSettingsPath[] = u"Software\\Korvel\\VEXShell\\UISettings\\Global";
constexpr char16_t kEngineConfigurationPath[] =
    u"Software\\Korvel\\VEX Client\\Engine\\Configuration";
constexpr char16_t kCanonicalizationPath[] = u"Advanced\\Canonicalization";
constexpr char16_t kRegionsPath[] =
    u"Software\\Korvel\\VEX Client\\Engine\\Configuration\\Region Identification";
constexpr char16_t kProfilesPath[] = u"Software\\Korvel\\VEX Client\\Engine\\Lockdown Profiles";
constexpr char16_t kPolicyProfilesPath[] =
    u"Software\\Policies\\Korvel\\VEX Client\\Engine\\Lockdown Profiles";
constexpr char16_t kEvidence[] = u"Evidence";
constexpr char16_t kVersionMaximum[] = u"Version Maximum";

// Whether the device is a terminal: probed once per process and kept.
enum TerminalProbe : int { kNotProbed, kTerminal, kNotTerminal };
std::atomic<int> gTerminalProbe{kNotProbed};

// ProfileKey_open's codes for the parent and the profile's own key.
constexpr int32_t kProfilesKeyMissing = 3;
constexpr int32_t kProfileKeyMissing = 2;

}  // namespace

// On success the caller owns the key in `out` and closes it; on failure `out` is null. A source
// other than the user's is looked up under HKEY_LOCAL_MACHINE, and only the policies source takes
// the policies path.
int32_t ProfileKey_open(HKEY* out, const char16_t* profileName, int32_t source) {
  *out = nullptr;
  HKEY root = source == kProfileSourceUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const char16_t* path = source == kProfileSourcePolicies ? kPolicyProfilesPath : kProfilesPath;
  OpenKey parent;
  // Any failure to open, not just a missing key, becomes 3 here and 2 for the profile below, so
  // the registry's own status does not reach the caller.
  if (RegOpenKeyExW(root, path, 0, KEY_READ, parent.out()) != ERROR_SUCCESS)
    return kProfilesKeyMissing;
  if (RegOpenKeyExW(parent.get(), profileName, 0, KEY_READ, out) != ERROR_SUCCESS) {
    *out = nullptr;
    return kProfileKeyMissing;
  }
  return ERROR_SUCCESS;
}

int32_t EngineConfigurationKey_open(HKEY* out) {
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEngineConfigurationPath, 0, KEY_READ, out);
  // Only a missing machine key leads on to the user's key. Another failure, such as access denied
  // (5), is returned as it is, so a machine configuration that exists but cannot be read is not
  // replaced by the user's.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
    status = RegOpenKeyExW(HKEY_CURRENT_USER, kEngineConfigurationPath, 0, KEY_READ, out);
  if (status != ERROR_SUCCESS) *out = nullptr;
  return status;
}

// Best effort: the result is 0 even when the profile is missing, cannot be opened for writing, or
// the write fails, so callers learn nothing from it. The profile's key is opened, never created.
int32_t ProfileKey_raiseVersionMaximum(const char16_t* profileName, int32_t source) {
  HKEY root = source == kProfileSourceUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  OpenKey parent;
  OpenKey profile;
  if (RegOpenKeyExW(root, kProfilesPath, 0, KEY_READ, parent.out()) != ERROR_SUCCESS ||
      RegOpenKeyExW(parent.get(), profileName, 0, KEY_WRITE, profile.out()) != ERROR_SUCCESS)
    return kConfstoreOk;
  // Stores 11005 as a DWORD without reading the value already there.
  DWORD version = kClientVersion;
  RegSetValueExW(profile.get(), kVersionMaximum, 0, REG_DWORD, reinterpret_cast<BYTE*>(&version),
                 sizeof version);
  return kConfstoreOk;
}

int32_t GlobalSettingsKey_open(HKEY* out) {
  // Threads that arrive together may each probe, which is harmless as each stores its own finding.
  // Once stored, the answer stays for the process, so a key added later goes unnoticed.
  if (gTerminalProbe.load() == kNotProbed) {
    OpenKey probe;
    // Requests no access rights, since only the success of the open matters; any failure counts as
    // not a terminal.
    bool terminal =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTerminalProbePath, 0, 0, probe.out()) == ERROR_SUCCESS;
    gTerminalProbe.store(terminal ? kTerminal : kNotTerminal);
  }
  LONG status = gTerminalProbe.load() == kTerminal
                    ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTerminalSettingsPath, 0, KEY_READ, out)
                    : RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsPath, 0, KEY_READ, out);
  if (status != ERROR_SUCCESS) *out = nullptr;
  return status;
}

// On failure `out` may still hold a partly filled table, which the caller must release with
// ConstraintTable_release; it is null only when the table itself could not be made.
int32_t RegionRequirements_parse(const KeyedTable* evidence, KeyedTable** out) {
  *out = KeyedTable_create();
  if (*out == nullptr) return kConfstoreOutOfMemory;
  for (int32_t i = 0; i < KeyedTable_count(evidence); ++i) {
    const KeyedTableEntry* item = KeyedTable_item(evidence, i);
    ValueConstraint* constraint =
        ValueConstraint_parseCopy(static_cast<const char16_t*>(item->value));
    // Reuses the evidence entry's hash and name pointer without copying, so the name's storage
    // must outlive the new table.
    KeyedTableEntry entry{item->hash, item->name, constraint};
    if (constraint == nullptr || !KeyedTable_add(*out, &entry)) {
      // The constraint did not get into the table, so releasing the table would miss it.
      ValueConstraint_release(constraint);
      return kConfstoreOutOfMemory;
    }
  }
  KeyedTable_sort(*out);
  return kConfstoreOk;
}

// Fills regionValues and regionRequirements. An early error return leaves what was filled so far
// in the configuration, for RegionTables_release to free.
int32_t RegionTable_readRegistry(StaticConfiguration* configuration) {
  RegionTables_release(configuration);
  configuration->regionRequirements = KeyedTable_create();
  // An arena that is already there is kept and added to, as the configuration has just one.
  if (configuration->arena == nullptr) configuration->arena = StringArena_create();
  if (configuration->regionRequirements == nullptr || configuration->arena == nullptr)
    return kConfstoreOutOfMemory;
  StringArena* arena = configuration->arena;
  OpenKey regions;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegionsPath, 0, KEY_READ | KEY_ENUMERATE_SUB_KEYS,
                    regions.out()) != ERROR_SUCCESS)
    return kConfstoreFileNotFound;
  if (int32_t status =
          RegistryReader_readSubkeys(regions.get(), nullptr, &configuration->regionValues, arena);
      status != ERROR_SUCCESS)
    return status;
  const KeyedTable* values = configuration->regionValues;
  // Each region is read twice: its own values came with regionValues above, and this pass reads
  // its subkeys to find Evidence.
  for (int32_t i = 0; i < KeyedTable_count(values); ++i) {
    const KeyedTableEntry* region = KeyedTable_item(values, i);
    KeyedTable* subkeys = nullptr;
    if (int32_t status = RegistryReader_readSubkeys(regions.get(), region->name, &subkeys, arena);
        status != ERROR_SUCCESS)
      return status;
    const KeyedTableEntry* evidence =
        KeyedTable_find(subkeys, KeyedTable_hash(kEvidence), kEvidence);
    int32_t status = kConfstoreOk;
    // A region without an Evidence subkey gets no entry in regionRequirements, and that is no
    // error; an empty Evidence subkey gives an entry with an empty table.
    if (evidence != nullptr) {
      KeyedTable* requirements = nullptr;
      status =
          RegionRequirements_parse(static_cast<const KeyedTable*>(evidence->value), &requirements);
      KeyedTableEntry entry{region->hash, region->name, requirements};
      if (requirements != nullptr &&
          (status != kConfstoreOk || !KeyedTable_add(configuration->regionRequirements, &entry))) {
        // A table that did not make it into the configuration is released
        // here; one that did is released with it.
        ConstraintTable_release(requirements);
        status = kConfstoreOutOfMemory;
      }
    }
    // The constraints were parsed from copies and the names live in the arena, so the requirements
    // survive this release.
    RegistryReader_freeTables(subkeys);
    if (status != kConfstoreOk) return status;
  }
  KeyedTable_sort(configuration->regionRequirements);
  return kConfstoreOk;
}

// A result of 0 does not promise a map: running out of memory or failing to read the subkeys also
// gives 0, with `out` null. Callers must test `out`; an error code means only that the engine key
// could not be opened.
int32_t Canonicalizer_readRegistry(StaticConfiguration*, Canonicalizer** out) {
  *out = nullptr;
  OpenKey engine;
  if (int32_t status = EngineConfigurationKey_open(engine.out()); status != ERROR_SUCCESS)
    return status;
  // Zeroed, so that a release after a failed step finds null in the fields not yet set.
  auto* map = static_cast<Canonicalizer*>(std::calloc(1, sizeof(Canonicalizer)));
  if (map == nullptr) return kConfstoreOk;
  map->arena = StringArena_create();
  if (map->arena == nullptr ||
      RegistryReader_readSubkeys(engine.get(), kCanonicalizationPath, &map->sections, map->arena) !=
          ERROR_SUCCESS) {
    Canonicalizer_release(map);
    return kConfstoreOk;
  }
  *out = map;
  return kConfstoreOk;
}
