// The configuration manager's pieces below its exported interface: typed
// values, the static configuration and its log switches, the registry
// readers and keys, lockdown profiles and value constraints, the string arena
// and canonical names, and the configuration files with the built-in set.
// Everything here is hidden inside the library.
#pragma once

#include "common/initext/keyed_table.h"
#include "libs/confstore/confstore.h"

#include <ce/registry.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// --- Result codes -------------------------------------------------------------

// The library's codes of Logging's range, and the registry's statuses that
// the readers pass on.
constexpr int32_t kConfstoreOk = 0;
constexpr int32_t kConfstoreOutOfMemory = 2302;
constexpr int32_t kConfstoreNotABoolean = 2304;
constexpr int32_t kConfstoreNotAnInteger = 2305;
constexpr int32_t kConfstoreFileNotFound = 2306;
constexpr int32_t kConfstoreParameterNotAllowed = 2315;
constexpr int32_t kConfstoreValueNotAllowed = 2316;
constexpr int32_t kConfstoreConnectionDenied = 2317;
constexpr int32_t kConfstoreProfileNotLoaded = 2318;
constexpr int32_t kConfstoreProfileCorrupt = 2319;
constexpr int32_t kConfstoreBadArgument = 2319;
constexpr int32_t kConfstoreNoValidValue = 2320;
constexpr int32_t kConfstoreVersionTooLow = 2321;
// Outside Logging's range and without a message: a region may not follow the
// current region.
constexpr int32_t kConfstoreRegionRefused = 2400;
constexpr int32_t kRegistryNotEnoughMemory = 8;
constexpr int32_t kRegistryWrongType = 11;
constexpr int32_t kRegistryNoMoreItems = 259;

// The client version that lockdown profiles are checked against.
constexpr uint32_t kClientVersion = 11005;

// Reader buffers: names in characters with the NUL, data in bytes.
constexpr uint32_t kReaderNameCharacters = 2048;
constexpr uint32_t kReaderDataBytes = 4096;

// --- Typed values -------------------------------------------------------------

constexpr uint32_t kTypedValueText = 1;
constexpr uint32_t kTypedValueBoolean = 2;
constexpr uint32_t kTypedValueInteger = 4;

// The one typed reading of a text: the text itself, and an integer and a
// boolean when it reads as one. The text is borrowed from its owner.
struct TypedValue {
  uint32_t flags;
  const char16_t* text;
  int32_t integer;
  int32_t boolean;
};

// 0, or 2305: decimal, or hexadecimal after "0x"; no sign; wraps in 32 bits.
int32_t TypedValue_parseInteger(const char16_t* text, int32_t* out);
// 0, or 2304: True/Yes/On, False/No/Off without case, or the integers 0 and 1.
int32_t TypedValue_parseBoolean(const char16_t* text, int32_t* out);
// Always 0: the text with every reading that applies.
int32_t TypedValue_fromText(const char16_t* text, TypedValue* out);

// Converts to the device's ANSI code page into `size` bytes; the last byte is
// always NUL. The bytes written with the NUL, or 0 on failure (including a
// text that does not fit).
int Utf16_toAnsi(const char16_t* text, char* buffer, int size);
// 0 when equal after upper-casing each character, else the difference of the
// first differing upper-cased characters.
int Ansi_compareTextNoCase(const char* a, const char* b);
// 0, -1 or 1 by the first differing code unit.
int Utf16_compare(const char16_t* a, const char16_t* b);

// --- String arena ------------------------------------------------------------

struct StringArenaBlock;
struct StringArena {
  StringArenaBlock* newest;
};

StringArena* StringArena_create();
// `size` bytes that live as long as the arena, or null when out of memory.
void* StringArena_alloc(StringArena* arena, size_t size);
void StringArena_release(StringArena* arena);
// A copy of a NUL-terminated text in the arena, or null when out of memory.
char16_t* StringArena_copy(StringArena* arena, const char16_t* text);

// --- Static configuration ------------------------------------------------------

constexpr int32_t kSettingsFromRegistry = 1;
constexpr int32_t kRegionScopeMachine = 2;
constexpr int32_t kProfileSourcesAll = 7;

struct StaticConfiguration {
  int32_t source;
  const char16_t** enabledRegions;  // made on first use; null until then
  int32_t enabledCount;
  KeyedTable* regionRequirements;  // region -> (evidence -> ValueConstraint)
  KeyedTable* regionValues;        // region -> (value name -> text)
  char16_t* regionsText;           // the built-in text the values point into
  StringArena* arena;
  int32_t regionScope;
  int32_t profileSources;
};

// 0, or 2302.
int32_t StaticConfiguration_create(StaticConfiguration** out);
// 0, or the error of the region load.
int32_t StaticConfiguration_loadRegions(StaticConfiguration* configuration);
// Reads a text of the engine's settings: 0 with *length characters copied
// with their NUL (0: not found), or -1 when the value is no text or does not
// fit the buffer or the reader's (*length then says how many are needed).
int32_t StaticConfiguration_readSetting(StaticConfiguration* configuration, const char16_t* section,
                                        const char16_t* key, char16_t* buffer, uint32_t* length);
void StaticConfiguration_destroy(StaticConfiguration* configuration);
// Releases the region tables (each region's evidence constraints with them).
void RegionTables_release(StaticConfiguration* configuration);

// --- Diagnostic log ------------------------------------------------------------

struct ConfigurationManager;

// 0 off, 1 "true", 2 "verbose".
int LogSwitch_level(ConfigurationManager* manager, StaticConfiguration* configuration,
                    const char* switchName);
// The log file opened for appending, or null when the switch is off or the
// file cannot be opened.
std::FILE* LogFile_open(ConfigurationManager* manager, StaticConfiguration* configuration,
                        const char* switchName);

// Names of keys and evidence that hold credentials or tickets (ending, in
// any case, in "Password", "Ticket" or "SharingKey"): the log shows their
// values masked.
bool Secrets_isSecretName(std::u16string_view name);
// The text with the user information of every address in it, and the values
// of query parameters with secret names, masked: for the log and messages.
std::string Secrets_mask(std::string_view text);
std::u16string Secrets_mask(std::u16string_view text);
// The value of a key or evidence as the log shows it: the mask when the name
// is secret, else the value masked as above.
std::string Secrets_maskValue(std::u16string_view name, std::string_view value);

// --- Registry readers and keys ------------------------------------------------

namespace confstore {

// A key opened by the library, closed when the scope ends.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) ce::RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ce::HKEY* out() { return &key_; }
  ce::HKEY get() const { return key_; }
  // Hands the key over to the caller, who closes it.
  ce::HKEY release() {
    ce::HKEY key = key_;
    key_ = nullptr;
    return key;
  }

 private:
  ce::HKEY key_ = nullptr;
};

}  // namespace confstore

using RegistrySubkeyCallback = int32_t (*)(ce::HKEY key, const char16_t* name, void* context);
using RegistryValueCallback = int32_t (*)(ce::HKEY key, uint32_t type, const char16_t* name,
                                          const void* data, uint32_t size, void* context);

int32_t RegistryReader_readValues(ce::HKEY key, const char16_t* subkey, KeyedTable** out,
                                  StringArena* arena);
int32_t RegistryReader_readSubkeys(ce::HKEY key, const char16_t* path, KeyedTable** out,
                                   StringArena* arena);
int32_t RegistryReader_walkSubkeys(ce::HKEY key, RegistrySubkeyCallback callback, void* context);
int32_t RegistryReader_walkValues(ce::HKEY key, RegistryValueCallback callback, void* context);
int32_t RegistryReader_readDword(ce::HKEY key, const char16_t* name, uint32_t* value);
int32_t RegistryReader_readString(ce::HKEY key, const char16_t* name, StringArena* arena,
                                  const char16_t** text, int* isText, uint32_t* type);
// Releases a table of tables read by the readers (not the arena's texts).
void RegistryReader_freeTables(KeyedTable* table);

constexpr int32_t kProfileSourceMachine = 0;
constexpr int32_t kProfileSourceUser = 1;
constexpr int32_t kProfileSourceBuiltin = 2;
constexpr int32_t kProfileSourcePolicies = 3;

int32_t ProfileKey_open(ce::HKEY* out, const char16_t* profileName, int32_t source);
int32_t EngineConfigurationKey_open(ce::HKEY* out);
int32_t ProfileKey_raiseVersionMaximum(const char16_t* profileName, int32_t source);
int32_t GlobalSettingsKey_open(ce::HKEY* out);
int32_t RegionTable_readRegistry(StaticConfiguration* configuration);
// A region's evidence values (name to constraint text) parsed into a new
// table of name to ValueConstraint. 0 or 2302.
int32_t RegionRequirements_parse(const KeyedTable* evidence, KeyedTable** out);
// Fills the region tables from the built-in region definitions.
int32_t RegionTable_readBuiltin(StaticConfiguration* configuration);

// --- Value constraints ---------------------------------------------------------

constexpr int32_t kConstraintIntegerRanges = 0;
constexpr int32_t kConstraintBooleanSet = 2;
constexpr int32_t kConstraintTextList = 3;
constexpr int32_t kConstraintBooleanTrue = 2;
constexpr int32_t kConstraintBooleanFalse = 1;

struct IntegerRange {
  int32_t lowest;
  int32_t highest;
};

struct ValueConstraint {
  int32_t kind;
  int32_t any;
  char16_t* text;  // owned copy the items point into, or null
  int32_t count;
  union {
    IntegerRange* ranges;
    int32_t* booleans;
    const char16_t** texts;
  } items;
};

// A new constraint over `text`, which text-list items are cut from in place;
// null when out of memory.
ValueConstraint* ValueConstraint_parse(char16_t* text);
ValueConstraint* ValueConstraint_parseCopy(const char16_t* text);
int ValueConstraint_match(const ValueConstraint* constraint, const TypedValue* value);
int32_t ValueConstraint_firstValue(const ValueConstraint* constraint, TypedValue* out);
void ValueConstraint_release(ValueConstraint* constraint);
// Releases a table of name to constraint with its constraints.
void ConstraintTable_release(KeyedTable* table);
// 1 when the whole text matches the pattern, where "*" matches any run and
// every other character itself without case. Linear in both lengths.
int TextGlob_match(const char16_t* text, const char16_t* pattern);

// --- Lockdown profiles ---------------------------------------------------------

struct LockdownProfile;

// The profile, or null. `unreadable`, when given, tells a profile that is
// there but could not be read whole (groups nested too deep, a value that
// cannot be read, no memory) from one that is absent or refused by its
// version.
LockdownProfile* LockdownProfile_load(StaticConfiguration* configuration,
                                      const char16_t* profileName, int32_t source,
                                      bool* unreadable = nullptr);
int LockdownProfile_switch(const LockdownProfile* profile, const char16_t* switchName);
KeyedTable* LockdownProfile_preferences(const LockdownProfile* profile);
KeyedTable* LockdownProfile_constraints(const LockdownProfile* profile);
const ValueConstraint* LockdownProfile_constraintFor(const LockdownProfile* profile,
                                                     const char16_t* canonicalName);
void LockdownProfile_release(LockdownProfile* profile);
const char16_t* LockdownProfile_name(const LockdownProfile* profile);

// --- Canonical names -----------------------------------------------------------

struct Canonicalizer {
  char16_t* text;
  StringArena* arena;
  KeyedTable* sections;
};

int32_t Canonicalizer_readRegistry(StaticConfiguration* configuration, Canonicalizer** out);
Canonicalizer* Canonicalizer_loadBuiltin(StaticConfiguration* configuration);
// The registry's map, else the built-in one; null when neither can be made.
Canonicalizer* Canonicalizer_load(StaticConfiguration* configuration);
const char16_t* Canonicalizer_lookup(const Canonicalizer* map, const char16_t* section,
                                     const char16_t* key);
const char16_t* Canonicalizer_name(Canonicalizer* map, const char16_t* section,
                                   const char16_t* key);
void Canonicalizer_release(Canonicalizer* map);

// --- Configuration files -------------------------------------------------------

// The largest joined path, in bytes with its NUL.
constexpr size_t kConfigPathBytes = 256;

int32_t ConfigFile_load(const char16_t* directory, const char16_t* name, KeyedTable** sections,
                        char16_t** text);
// 0, -1 when the text cannot be allocated, -2 for a name outside the set.
int32_t BuiltinDefaults_get(const char16_t* name, KeyedTable** sections, char16_t** text);
std::FILE* ConfigFile_open(const char16_t* directory, const char16_t* name, const char* mode);
// Releases a loaded file's tables and text together.
void ConfigFile_release(KeyedTable* sections, char16_t* text);

// The built-in set: a name (compared without case) and its text.
struct BuiltinText {
  const char16_t* name;
  const char16_t* text;
};
extern const BuiltinText kBuiltinTexts[];
extern const size_t kBuiltinTextCount;

// --- Layered parameter store ------------------------------------------------------

// Layers, highest precedence first: 0 the caller, 1 the connection file, 2 to
// 7 the profiles' preferences, 8 reserved, 9 to 14 the profiles' constraint
// values (the forced layers).
constexpr int kParameterLayers = 15;
constexpr int kCallerLayer = 0;
constexpr int kConnectionFileLayer = 1;
constexpr int kFirstForcedLayer = 9;
constexpr int kProfileSlots = 6;

struct LayerValue {
  int32_t present;
  int32_t invalid;
  TypedValue value;
};

struct ValueRecord {
  LayerValue layers[kParameterLayers];
};

struct ParameterStore {
  int32_t failed;
  StaticConfiguration* configuration;  // not owned
  const char16_t* regionProfileName;   // arena copy, or null
  LockdownProfile* slots[kProfileSlots];
  Canonicalizer* canonicalizer;
  StringArena* arena;
  KeyedTable* values;  // canonical name (arena copy) -> ValueRecord
};

ParameterStore* ParameterStore_create(StaticConfiguration* configuration);
void ParameterStore_release(ParameterStore* store);
int32_t ParameterStore_loadProfile(ParameterStore* store, const char16_t* profileName,
                                   int32_t source);
int32_t ParameterStore_setRegionProfile(ParameterStore* store, const char16_t* profileName);
int32_t ParameterStore_applyConnectionFile(ParameterStore* store, const VEXFile* file);
int32_t ParameterStore_setCallerValue(ParameterStore* store, const char16_t* section,
                                      const char16_t* key, const char16_t* value);
const TypedValue* ParameterStore_lookup(const ParameterStore* store, const char16_t* section,
                                        const char16_t* key);
int32_t ParameterStore_validate(ParameterStore* store);
int ParameterStore_isConnectionAllowed(const ParameterStore* store);
// A new block (release with free) of name/value pairs of layer 0.
int32_t ParameterStore_writeCallerValues(const ParameterStore* store, uint8_t** block,
                                         uint32_t* length);
int32_t ParameterStore_readCallerValues(ParameterStore* store, const uint8_t* block,
                                        uint32_t length);
// Sets a layer of the record of `name`, making the record (its name copied
// into `arena`) when there is none. 0 or 2302.
int32_t ValueRecord_set(StringArena* arena, KeyedTable* values, const char16_t* name,
                        const TypedValue* value, int layer);
const TypedValue* ValueRecord_effective(const KeyedTable* values, const char16_t* name);

// --- Trust evidence ---------------------------------------------------------------

struct EvidenceRecord {
  char16_t* name;
  TypedValue value;
  char16_t* text;  // text records: the value's own text
};

EvidenceRecord* EvidenceRecord_fromText(const char16_t* name, const char16_t* text);
EvidenceRecord* EvidenceRecord_fromInteger(const char16_t* name, int32_t integer);
EvidenceRecord* EvidenceRecord_fromBoolean(const char16_t* name, int32_t boolean);
void EvidenceRecord_release(EvidenceRecord* record);
// Takes the record: 1 stored, 0 out of memory (the record is then released).
int EvidenceTable_put(KeyedTable* table, EvidenceRecord* record);
void EvidenceTable_remove(KeyedTable* table, const char16_t* name);
const EvidenceRecord* EvidenceTable_find(const KeyedTable* table, const char16_t* name);
int EvidenceTable_matches(const EvidenceRecord* record, const ValueConstraint* constraint);
void EvidenceTable_release(KeyedTable* table);
int32_t Evidence_derive(KeyedTable* table);
int32_t Evidence_fromConnectionFile(ConfigurationManager* manager);
// Appends the evidence block to `out`.
int32_t EvidenceTable_write(const KeyedTable* table, std::vector<uint8_t>* out);
int32_t EvidenceTable_read(KeyedTable** out, const uint8_t* block, uint32_t length);
// Little-endian pieces of the serialized form.
void Serialized_putWord(std::vector<uint8_t>* out, uint32_t value);
void Serialized_putText(std::vector<uint8_t>* out, const char16_t* text);
uint32_t Serialized_word(const uint8_t* at);
// A NUL-terminated UTF-16LE text in [at, end): false when no NUL comes before
// the end; else the text and the position after its NUL.
bool Serialized_readText(const uint8_t* at, const uint8_t* end, std::u16string* text,
                         const uint8_t** after);

// --- Regions -----------------------------------------------------------------------

extern const char16_t kAllRegionsName[];
extern const char16_t kUnknownRegionName[];

struct RegionIdentifier {
  StaticConfiguration* configuration;  // not owned
  KeyedTable* evidence;
  const char16_t* current;
  const char16_t* candidate;
};

int32_t RegionTable_enabledList(StaticConfiguration* configuration, const char16_t*** names,
                                int32_t* count);
int32_t RegionTable_mayFollow(StaticConfiguration* configuration, const char16_t* from,
                              const char16_t* to);
const char16_t* RegionTable_profileName(StaticConfiguration* configuration, const char16_t* region);
int32_t RegionTable_priority(StaticConfiguration* configuration, const char16_t* region);
int Evidence_satisfies(const KeyedTable* evidence, const KeyedTable* requirements);
RegionIdentifier* RegionIdentifier_create(StaticConfiguration* configuration);
void RegionIdentifier_release(RegionIdentifier* regions);
int32_t RegionIdentifier_identify(RegionIdentifier* regions);
int32_t RegionIdentifier_addEvidence(RegionIdentifier* regions, const char16_t* name,
                                     const char16_t* value);
const char16_t* RegionIdentifier_commit(RegionIdentifier* regions);
const char16_t* RegionIdentifier_current(const RegionIdentifier* regions);
int32_t RegionIdentifier_write(const RegionIdentifier* regions, std::vector<uint8_t>* out);
int32_t RegionIdentifier_read(RegionIdentifier** out, StaticConfiguration* configuration,
                              const uint8_t* block, uint32_t length);

// --- The manager --------------------------------------------------------------------

struct ConfigurationManager {
  StaticConfiguration* configuration;
  VEXFile* file;
  ParameterStore* store;
  RegionIdentifier* regions;
  bool ownsFile;
};
