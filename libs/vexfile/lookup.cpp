// Look-ups in a parsed connection file: values, enumerations and the server
// section.
#include "libs/vexfile/internal.h"

#include "libs/logging/logging.h"

#include "common/initext/encoding.h"

namespace {

// The 8-bit name's conversion is bounded by this many UTF-16 units.
constexpr int kNameUnits = 2048;

// A section entry's value is itself a KeyedTable holding that section's keys, hence the cast. A
// null file, a null name and an unknown section all come back as null.
const KeyedTable* keysOf(const VEXFile* file, const char16_t* section) {
  if (file == nullptr || section == nullptr) return nullptr;
  const KeyedTableEntry* entry = KeyedTable_find(file->sections, KeyedTable_hash(section), section);
  return entry ? static_cast<const KeyedTable*>(entry->value) : nullptr;
}

}  // namespace

extern "C" {

const char16_t* VEXFile_ReadParameter(const VEXFile* file, const char16_t* section,
                                      const char16_t* key) {
  const KeyedTable* keys = keysOf(file, section);
  if (keys == nullptr || key == nullptr) return nullptr;
  const KeyedTableEntry* entry = KeyedTable_find(keys, KeyedTable_hash(key), key);
  return entry ? static_cast<const char16_t*>(entry->value) : nullptr;
}

// The iterator must start zeroed. Its index is the next position to read, and the end puts it back
// to 0, so a further call starts over.
int32_t VEXFile_EnumerateSections(const VEXFile* file, VEXFileIterator* iterator) {
  if (file == nullptr || iterator == nullptr) return 0;
  const KeyedTableEntry* entry = KeyedTable_item(file->sections, iterator->index);
  if (entry == nullptr) {
    iterator->index = 0;
    return 0;
  }
  iterator->name = entry->name;
  iterator->value = entry->value;
  // This is the table of sections, not of keys. VEXFile_EnumerateKeys walks whatever table it
  // finds in `cached`, so it needs an iterator of its own.
  iterator->cached = file->sections;
  ++iterator->index;
  return 1;
}

int32_t VEXFile_EnumerateKeys(const VEXFile* file, const char16_t* section,
                              VEXFileIterator* iterator) {
  if (iterator == nullptr) return 0;
  // The section is looked up only while nothing is cached; later calls of the same walk ignore
  // `section`. The end clears the cache, so the iterator can then serve another section.
  if (iterator->cached == nullptr)
    iterator->cached = const_cast<KeyedTable*>(keysOf(file, section));
  const KeyedTableEntry* entry =
      iterator->cached
          ? KeyedTable_item(static_cast<const KeyedTable*>(iterator->cached), iterator->index)
          : nullptr;
  if (entry == nullptr) {
    iterator->index = 0;
    iterator->cached = nullptr;
    return 0;
  }
  iterator->name = entry->name;
  iterator->value = entry->value;
  ++iterator->index;
  return 1;
}

const char16_t* VEXFile_ServerSectionName(const VEXFile* file) {
  return file ? file->serverSection : nullptr;
}

int32_t VEXFile_SetServerSectionName(VEXFile* file, const char16_t* name) {
  const KeyedTableEntry* server = vexfile::findServer(file, name);
  if (server == nullptr) return VEXCLIENT_NO_SERVER_SECTION;
  // Keeps the matched entry's name, not the caller's pointer, so the caller's string may go away
  // afterwards.
  file->serverSection = server->name;
  return 0;
}

int32_t VEXFile_SetServerSectionNameA(VEXFile* file, const char* name) {
  char16_t wide[kNameUnits];
  // A conversion result of 0 counts as a name that is not listed, and the look-up is skipped.
  if (name == nullptr || Ansi_toUtf16(name, wide, kNameUnits) == 0)
    return VEXCLIENT_NO_SERVER_SECTION;
  return VEXFile_SetServerSectionName(file, wide);
}

}  // extern "C"
