// Canonicalizer: the one canonical name of a (section, key) pair, from the
// registry's map or the built-in "canonicalization.ini".
#include "libs/confstore/internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char16_t kCanonicalizationFile[] = u"canonicalization.ini";
constexpr char16_t kEveryKey[] = u"*";
constexpr char16_t kUnknownPrefix[] = u"Unknown";

// The caller of KeyedTable_find supplies the hash, which must be that of the same name.
const KeyedTableEntry* find(const KeyedTable* table, const char16_t* name) {
  return KeyedTable_find(table, KeyedTable_hash(name), name);
}

size_t lengthOf(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

}  // namespace

// The null directory makes ConfigFile_load take the built-in text instead of a file on disk.
// Returns null when memory runs out or the text does not load.
Canonicalizer* Canonicalizer_loadBuiltin(StaticConfiguration*) {
  auto* map = static_cast<Canonicalizer*>(std::calloc(1, sizeof(Canonicalizer)));
  if (map == nullptr) return nullptr;
  map->arena = StringArena_create();
  if (map->arena == nullptr ||
      ConfigFile_load(nullptr, kCanonicalizationFile, &map->sections, &map->text) != kConfstoreOk) {
    Canonicalizer_release(map);
    return nullptr;
  }
  return map;
}

// A map still null after the registry read is the sign to fall back.
Canonicalizer* Canonicalizer_load(StaticConfiguration* configuration) {
  Canonicalizer* map = nullptr;
  Canonicalizer_readRegistry(configuration, &map);
  return map != nullptr ? map : Canonicalizer_loadBuiltin(configuration);
}

// Empty means no name. The result may be the caller's own key pointer or a string inside the map,
// so it must not outlive either. A key's own entry wins over "*=*".
const char16_t* Canonicalizer_lookup(const Canonicalizer* map, const char16_t* section,
                                     const char16_t* key) {
  const KeyedTableEntry* found = find(map->sections, section);
  if (found == nullptr) return u"";
  const auto* keys = static_cast<const KeyedTable*>(found->value);
  if (const KeyedTableEntry* entry = find(keys, key); entry != nullptr)
    return static_cast<const char16_t*>(entry->value);
  // "*=*" (exactly) makes every other key of the section its own name.
  const KeyedTableEntry* every = find(keys, kEveryKey);
  if (every != nullptr && Utf16_compare(static_cast<const char16_t*>(every->value), kEveryKey) == 0)
    return key;
  return u"";
}

// Falls back to "Unknown/section/key", built in the map's arena and so valid until
// Canonicalizer_release. Null only when that allocation fails.
const char16_t* Canonicalizer_name(Canonicalizer* map, const char16_t* section,
                                   const char16_t* key) {
  const char16_t* name = Canonicalizer_lookup(map, section, key);
  if (name[0] != 0) return name;
  size_t prefix = lengthOf(kUnknownPrefix);
  size_t sectionLength = lengthOf(section);
  size_t keyLength = lengthOf(key);
  // Three more for two slashes and the terminator: "Unknown/TCP/IP/Foo" takes 7 + 6 + 3 + 3 = 19
  // units.
  size_t units = prefix + sectionLength + keyLength + 3;
  auto* built = static_cast<char16_t*>(StringArena_alloc(map->arena, units * sizeof(char16_t)));
  if (built == nullptr) return nullptr;
  char16_t* at = built;
  std::memcpy(at, kUnknownPrefix, prefix * sizeof(char16_t));
  at += prefix;
  *at++ = u'/';
  std::memcpy(at, section, sectionLength * sizeof(char16_t));
  at += sectionLength;
  *at++ = u'/';
  // The extra unit copies the key's terminator.
  std::memcpy(at, key, (keyLength + 1) * sizeof(char16_t));
  return built;
}

void Canonicalizer_release(Canonicalizer* map) {
  if (map == nullptr) return;
  // A text is present only when the sections came from ConfigFile_load; registry tables have a
  // different release function.
  if (map->text != nullptr)
    ConfigFile_release(map->sections, map->text);
  else
    RegistryReader_freeTables(map->sections);
  StringArena_release(map->arena);
  std::free(map);
}
