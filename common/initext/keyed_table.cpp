// KeyedTable: the hash-sorted name table of the INI-text toolkit.
#include "common/initext/keyed_table.h"

#include <ce/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <set>
#include <vector>

namespace {

constexpr int32_t kInitialCapacity = 64;
// A doubling whose byte size (entries of three 32-bit words on the device)
// would not fit in 32 bits fails.
constexpr uint64_t kDeviceEntryBytes = 12;
constexpr uint64_t kMaxTableBytes = 0xFFFFFFFFull;
// Runs of equal hashes up to this length are searched pairwise for
// duplicates; longer ones are sorted by name first, so a file of many names
// with one prefix stays fast.
constexpr int32_t kPairwiseRunLimit = 16;
// Tables up to this many entries are sorted in place by insertion.
constexpr int32_t kInsertionSortLimit = 32;
// Tables up to this many entries are searched through; larger ones keep a
// look-up tree.
constexpr int32_t kSearchThroughLimit = 16;

// The platform's case table, with ASCII (nearly every name) folded inline.
inline char16_t fold(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  return ce::foldCase(unit);
}

bool namesEqual(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
    if (*a == 0) return true;
  }
}

// Orders names as namesEqual compares them: by their folded characters.
int compareNames(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = fold(*a);
    char16_t y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (*a == 0) return 0;
  }
}

// Entries in hash order, as the table sorts them.
bool hashBefore(const KeyedTableEntry& a, const KeyedTableEntry& b) {
  // Hashes are below 2^31, so comparing them equals comparing their signed
  // 32-bit difference.
  return static_cast<int32_t>(a.hash - b.hash) < 0;
}

// A 64-bit hash of the whole folded name (FNV-1a), so names of one long run
// can be grouped without comparing their text.
uint64_t fullHash(const char16_t* name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (; *name != 0; ++name) {
    hash ^= fold(*name);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

const KeyedTableEntry* firstDuplicatePairwise(const KeyedTableEntry* begin,
                                              const KeyedTableEntry* end) {
  for (const KeyedTableEntry* a = begin; a != end; ++a) {
    for (const KeyedTableEntry* b = a + 1; b != end; ++b) {
      if (namesEqual(a->name, b->name)) return a;
    }
  }
  return nullptr;
}

// The first entry of a run [begin, end) whose name occurs again in the run.
const KeyedTableEntry* firstDuplicateInRun(const KeyedTableEntry* begin,
                                           const KeyedTableEntry* end) {
  auto length = end - begin;
  if (length <= kPairwiseRunLimit) return firstDuplicatePairwise(begin, end);
  // Order the run by (full hash, position); equal names then stand next to
  // each other, the earliest first, and the earliest member of any group of
  // two or more is a candidate.
  struct Slot {
    uint64_t hash;
    int32_t position;
  };
  auto* slots = static_cast<Slot*>(std::malloc(sizeof(Slot) * static_cast<size_t>(length)));
  if (slots == nullptr) return firstDuplicatePairwise(begin, end);
  for (int32_t i = 0; i < length; ++i) slots[i] = {fullHash(begin[i].name), i};
  std::sort(slots, slots + length, [](const Slot& x, const Slot& y) {
    return x.hash != y.hash ? x.hash < y.hash : x.position < y.position;
  });
  int32_t best = -1;
  for (int32_t i = 0; i < length;) {
    int32_t j = i + 1;
    while (j < length && slots[j].hash == slots[i].hash) ++j;
    // Within one full hash, a name equal to an earlier one of the group.
    for (int32_t a = i; a < j; ++a) {
      if (best >= 0 && slots[a].position > best) break;
      for (int32_t b = a + 1; b < j; ++b) {
        if (namesEqual(begin[slots[a].position].name, begin[slots[b].position].name)) {
          best = slots[a].position;
          break;
        }
      }
      if (best == slots[a].position) break;
    }
    i = j;
  }
  std::free(slots);
  return best < 0 ? nullptr : begin + best;
}

// One entry in the look-up tree: its hash, its name and where it stands in
// the table. Entries of one name (a table may hold duplicates until they are
// looked for) follow in table order, so the first is found first; sorting and
// removal keep that order, so they only renumber the positions.
struct IndexSlot {
  uint32_t hash;
  const char16_t* name;
  mutable int32_t position;
};

struct SlotOrder {
  bool operator()(const IndexSlot& a, const IndexSlot& b) const {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (int order = compareNames(a.name, b.name); order != 0) return order < 0;
    return a.position < b.position;
  }
};

}  // namespace

struct KeyedTableIndex {
  std::set<IndexSlot, SlotOrder> slots;
};

namespace {

void dropIndex(KeyedTable* table) {
  delete table->index;
  table->index = nullptr;
}

// Makes the look-up tree of a table that has none; without memory the table
// stays without one and is searched through.
void buildIndex(KeyedTable* table) {
  try {
    auto* index = new KeyedTableIndex;
    table->index = index;
    for (int32_t i = 0; i < table->count; ++i)
      index->slots.insert({table->entries[i].hash, table->entries[i].name, i});
  } catch (const std::bad_alloc&) {
    dropIndex(table);
  }
}

// The first entry of the hash and name in table order, searched through.
KeyedTableEntry* searchThrough(const KeyedTable* table, uint32_t hash, const char16_t* name) {
  for (int32_t i = 0; i < table->count; ++i) {
    KeyedTableEntry* entry = table->entries + i;
    if (entry->hash == hash && namesEqual(entry->name, name)) return entry;
  }
  return nullptr;
}

// The tree's slot for the first entry of the hash and name, or its end.
std::set<IndexSlot, SlotOrder>::iterator findSlot(const KeyedTable* table, uint32_t hash,
                                                  const char16_t* name) {
  auto& slots = table->index->slots;
  auto at = slots.lower_bound({hash, name, -1});
  if (at == slots.end() || at->hash != hash || !namesEqual(at->name, name)) return slots.end();
  return at;
}

}  // namespace

KeyedTable* KeyedTable_create() {
  auto* table = static_cast<KeyedTable*>(std::malloc(sizeof(KeyedTable)));
  if (table == nullptr) return nullptr;
  table->entries =
      static_cast<KeyedTableEntry*>(std::malloc(sizeof(KeyedTableEntry) * kInitialCapacity));
  if (table->entries == nullptr) {
    std::free(table);
    return nullptr;
  }
  table->count = 0;
  table->capacity = kInitialCapacity;
  table->index = nullptr;
  return table;
}

void KeyedTable_free(KeyedTable* table) {
  if (table == nullptr) return;
  dropIndex(table);
  std::free(table->entries);
  std::free(table);
}

int KeyedTable_add(KeyedTable* table, const KeyedTableEntry* entry) {
  if (table->count == table->capacity) {
    uint64_t grown = static_cast<uint64_t>(table->capacity) * 2;
    if (grown * kDeviceEntryBytes > kMaxTableBytes) return 0;
    auto* entries = static_cast<KeyedTableEntry*>(
        std::realloc(table->entries, sizeof(KeyedTableEntry) * static_cast<size_t>(grown)));
    if (entries == nullptr) return 0;
    table->entries = entries;
    table->capacity = static_cast<int32_t>(grown);
  }
  int32_t position = table->count;
  table->entries[table->count++] = *entry;
  if (table->index != nullptr) {
    try {
      table->index->slots.insert({entry->hash, entry->name, position});
    } catch (const std::bad_alloc&) {
      --table->count;
      return 0;
    }
  } else if (table->count > kSearchThroughLimit) {
    buildIndex(table);
  }
  return 1;
}

namespace {

// Sorts the entries in place, as stable as the tree needs.
void sortEntries(KeyedTable* table) {
  KeyedTableEntry* begin = table->entries;
  KeyedTableEntry* end = begin + table->count;
  if (table->count > kInsertionSortLimit) {
    std::stable_sort(begin, end, hashBefore);
    return;
  }
  // A section's few keys: insertion sort, as stable and without the merge
  // sort's work buffer.
  for (KeyedTableEntry* next = begin + 1; next < end; ++next) {
    const KeyedTableEntry entry = *next;
    KeyedTableEntry* at = next;
    for (; at != begin && hashBefore(entry, at[-1]); --at) *at = at[-1];
    *at = entry;
  }
}

// Sorts the entries of a table with a tree and renumbers the tree's slots.
bool sortIndexed(KeyedTable* table) {
  try {
    std::vector<int32_t> order(static_cast<size_t>(table->count));
    std::iota(order.begin(), order.end(), 0);
    const KeyedTableEntry* entries = table->entries;
    std::stable_sort(order.begin(), order.end(), [entries](int32_t a, int32_t b) {
      return hashBefore(entries[a], entries[b]);
    });
    std::vector<KeyedTableEntry> sorted(static_cast<size_t>(table->count));
    std::vector<int32_t> newPosition(static_cast<size_t>(table->count));
    for (int32_t i = 0; i < table->count; ++i) {
      sorted[static_cast<size_t>(i)] = entries[order[static_cast<size_t>(i)]];
      newPosition[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
    }
    std::copy(sorted.begin(), sorted.end(), table->entries);
    for (const IndexSlot& slot : table->index->slots)
      slot.position = newPosition[static_cast<size_t>(slot.position)];
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void KeyedTable_sort(KeyedTable* table) {
  KeyedTableEntry* begin = table->entries;
  if (std::is_sorted(begin, begin + table->count, hashBefore)) return;
  if (table->index != nullptr && sortIndexed(table)) return;
  // Without memory for the renumbering the tree goes; it is made again by
  // the next add.
  dropIndex(table);
  sortEntries(table);
}

KeyedTableEntry* KeyedTable_find(const KeyedTable* table, uint32_t hash, const char16_t* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  if (table->index == nullptr) return searchThrough(table, hash, name);
  auto slot = findSlot(table, hash, name);
  return slot == table->index->slots.end() ? nullptr : table->entries + slot->position;
}

const char16_t* KeyedTable_findDuplicate(const KeyedTable* table) {
  if (table == nullptr) return nullptr;
  const KeyedTableEntry* begin = table->entries;
  const KeyedTableEntry* end = begin + table->count;
  const KeyedTableEntry* first = nullptr;
  for (const KeyedTableEntry* run = begin; run != end;) {
    const KeyedTableEntry* runEnd = run + 1;
    while (runEnd != end && runEnd->hash == run->hash) ++runEnd;
    if (const KeyedTableEntry* found = firstDuplicateInRun(run, runEnd)) {
      if (first == nullptr || found < first) first = found;
      break;  // runs are in table order: the first run with a duplicate wins
    }
    run = runEnd;
  }
  return first ? first->name : nullptr;
}

int KeyedTable_remove(KeyedTable* table, uint32_t hash, const char16_t* name) {
  KeyedTableEntry* found = KeyedTable_find(table, hash, name);
  if (found == nullptr) return 0;
  auto position = static_cast<int32_t>(found - table->entries);
  KeyedTableEntry* end = table->entries + table->count;
  std::memmove(found, found + 1, static_cast<size_t>(end - found - 1) * sizeof(KeyedTableEntry));
  --table->count;
  if (table->index != nullptr) {
    table->index->slots.erase(findSlot(table, hash, name));
    for (const IndexSlot& slot : table->index->slots)
      if (slot.position > position) --slot.position;
  }
  return 1;
}

int32_t KeyedTable_count(const KeyedTable* table) { return table->count; }

KeyedTableEntry* KeyedTable_item(const KeyedTable* table, int32_t index) {
  if (index < 0 || index >= table->count) return nullptr;
  return table->entries + index;
}

uint32_t KeyedTable_hash(const char16_t* name) {
  uint32_t hash = 0;
  for (int i = 0; i < 4 && name[i] != 0; ++i) {
    uint32_t unit = fold(name[i]);
    hash = (hash << 8) | (unit & (i == 0 ? 0x7Fu : 0xFFu));
  }
  return hash;
}
