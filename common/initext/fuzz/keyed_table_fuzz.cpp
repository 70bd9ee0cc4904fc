// KeyedTable against a plain list, driven by bytes: each pair of bytes adds,
// sorts, removes or looks up a name of a pool rich in shared prefixes, case
// variants (ASCII and not) and colliding hashes. Entry order and every
// look-up must agree with the list's, through searches, binary searches and
// the name index alike.
#include "common/initext/keyed_table.h"
#include "common/initext/tests/plain_keyed_table.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::u16string>& pool() {
  static const std::vector<std::u16string> names = keyedTableNamePool(40);
  return names;
}

void agreeOn(const KeyedTable* table, const PlainKeyedTable& plain, const std::u16string& name) {
  const uint32_t hash = KeyedTable_hash(name.c_str());
  const KeyedTableEntry* found = KeyedTable_find(table, hash, name.c_str());
  int at = plain.find(hash, name.c_str());
  if ((found == nullptr ? -1 : static_cast<int>(found - table->entries)) != at) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::u16string>& names = pool();
  KeyedTable* table = KeyedTable_create();
  if (table == nullptr) return 0;
  PlainKeyedTable plain;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i];
    const std::u16string& name = names[((op >> 3) * 256u + data[i + 1]) % names.size()];
    const uint32_t hash = KeyedTable_hash(name.c_str());
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        KeyedTableEntry entry{hash, name.c_str(), reinterpret_cast<void*>(i + 1)};
        if (KeyedTable_add(table, &entry) != 1) std::abort();
        plain.entries.push_back(entry);
        break;
      }
      case 4:
        KeyedTable_sort(table);
        plain.sort();
        break;
      case 5:
        if (KeyedTable_remove(table, hash, name.c_str()) !=
            (plain.remove(hash, name.c_str()) ? 1 : 0))
          std::abort();
        break;
      default:
        break;
    }
    if (KeyedTable_count(table) != static_cast<int32_t>(plain.entries.size())) std::abort();
    for (size_t k = 0; k < plain.entries.size(); ++k)
      if (table->entries[k].value != plain.entries[k].value) std::abort();
    agreeOn(table, plain, name);
  }
  for (const std::u16string& name : names) agreeOn(table, plain, name);
  KeyedTable_free(table);
  return 0;
}
