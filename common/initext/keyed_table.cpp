// KeyedTable: the hash-sorted name table of the INI-text toolkit.
#include "common/initext/keyed_table.h"

#include <ce/utf16.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

constexpr int32_t kInitialCapacity = 64;
// A doubling whose byte size (entries of three 32-bit words on the device)
// would not fit in 32 bits fails.
constexpr uint64_t kDeviceEntryBytes = 12;
constexpr uint64_t kMaxTableBytes = 0xFFFFFFFFull;
// Runs of equal hashes up to this length are searched name by name, pairwise
// for duplicates and in turn by look-ups; longer ones go by the hash of the
// whole name (duplicates sorted by it, look-ups through the name index), so a
// file of many names with one prefix stays fast.
constexpr int32_t kShortRunLimit = 16;
// Tables up to this many entries are sorted in place by insertion.
constexpr int32_t kInsertionSortLimit = 32;
// Look-ups search an unsorted table of up to this many entries entry by
// entry; a larger one through the name index.
constexpr int32_t kSearchThroughLimit = 32;

// The platform's case table, with ASCII (nearly every name) folded inline.
inline char16_t fold(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  return ce::foldCase(unit);
}

// Names compare equal when their folded units do; units that are the same
// need no folding.
bool namesEqual(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b && fold(*a) != fold(*b)) return false;
    if (*a == 0) return true;
  }
}

// Entries in hash order, as the table sorts them (a function object, so that
// the sort compares inline). Hashes are below 2^31, so comparing them equals
// comparing their signed 32-bit difference.
constexpr auto hashBefore = [](const KeyedTableEntry& a, const KeyedTableEntry& b) {
  return static_cast<int32_t>(a.hash - b.hash) < 0;
};

// A 64-bit hash of the whole folded name (SipHash-1-3), for grouping the
// names of a long run and for the name index. It is keyed with a random key of
// the process, so that names cannot be chosen to share it.
struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

const SipKey& processKey() {
  static const SipKey key = [] {
    SipKey made{};
    try {
      std::random_device device;
      made.k0 = (uint64_t{device()} << 32) ^ device();
      made.k1 = (uint64_t{device()} << 32) ^ device();
    } catch (...) {
      // No random source: the clock and the key's own address still vary
      // from run to run.
      made.k0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      made.k1 = reinterpret_cast<uintptr_t>(&made) * 0x9E3779B97F4A7C15ull;
    }
    return made;
  }();
  return key;
}

inline uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }
  void take(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// SipHash-1-3 of the folded name's UTF-16 units, four to a word.
uint64_t nameHash(const char16_t* name) {
  const SipKey& key = processKey();
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  uint64_t units = 0;
  for (;; name += 4, units += 4) {
    uint64_t word = 0;
    int n = 0;
    for (; n < 4 && name[n] != 0; ++n) word |= uint64_t{fold(name[n])} << (16 * n);
    if (n < 4) {
      s.take(word | ((units + static_cast<uint64_t>(n)) * 2) << 56);
      break;
    }
    s.take(word);
  }
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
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
  if (length <= kShortRunLimit) return firstDuplicatePairwise(begin, end);
  // Order the run by (full hash, position); equal names then stand next to
  // each other, the earliest first, and the earliest member of any group of
  // two or more is a candidate.
  struct Slot {
    uint64_t hash;
    int32_t position;
  };
  auto* slots = static_cast<Slot*>(std::malloc(sizeof(Slot) * static_cast<size_t>(length)));
  if (slots == nullptr) return firstDuplicatePairwise(begin, end);
  for (int32_t i = 0; i < length; ++i) slots[i] = {nameHash(begin[i].name), i};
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

// --- The name index --------------------------------------------------------
//
// A look-up in a sorted table is a binary search for the hash and a walk of
// its run; in an unsorted one a walk of the table. Both are what small
// tables and ordinary runs want. A large unsorted table, or a long run of one
// hash (names sharing their first four characters), is searched through an
// open-addressing index from the whole folded name to the first entry of
// that name instead. The index is made in one pass by the first look-up that
// needs it, kept up to date by adds, and dropped when entries move (sorting,
// removal).

// A slot: 32 bits of the name's hash and the entry's position plus one
// (0: empty).
struct IndexSlot {
  uint32_t hash;
  uint32_t position;
};

}  // namespace

// The slots follow the header in the same block.
struct KeyedTableIndex {
  uint32_t mask;   // slot count - 1, the count a power of two
  uint32_t names;  // slots taken
  IndexSlot* slots() { return reinterpret_cast<IndexSlot*>(this + 1); }
  const IndexSlot* slots() const { return reinterpret_cast<const IndexSlot*>(this + 1); }
};

namespace {

KeyedTableIndex* newIndex(uint32_t slotCount) {
  size_t bytes = sizeof(KeyedTableIndex) + sizeof(IndexSlot) * slotCount;
  auto* index = static_cast<KeyedTableIndex*>(std::calloc(1, bytes));
  if (index != nullptr) index->mask = slotCount - 1;
  return index;
}

// Slots for this many names: at most half of them taken.
uint32_t slotsFor(int64_t names) {
  uint32_t count = 16;
  while (count / 2 < names) count *= 2;
  return count;
}

// Puts the entry at `position` into the index unless an earlier entry of its
// name is there already. The index has room.
void indexPut(KeyedTableIndex* index, const KeyedTableEntry* entries, int32_t position,
              uint32_t hash) {
  const KeyedTableEntry& entry = entries[position];
  for (uint32_t at = hash & index->mask;; at = (at + 1) & index->mask) {
    IndexSlot& slot = index->slots()[at];
    if (slot.position == 0) {
      slot = {hash, static_cast<uint32_t>(position) + 1};
      ++index->names;
      return;
    }
    const KeyedTableEntry& other = entries[slot.position - 1];
    if (slot.hash == hash && other.hash == entry.hash && namesEqual(other.name, entry.name)) return;
  }
}

// The index over every entry, in one pass; null without memory.
KeyedTableIndex* buildIndex(const KeyedTable* table) {
  KeyedTableIndex* index = newIndex(slotsFor(table->count));
  if (index == nullptr) return nullptr;
  for (int32_t i = 0; i < table->count; ++i)
    indexPut(index, table->entries, i, static_cast<uint32_t>(nameHash(table->entries[i].name)));
  return index;
}

// The index a look-up needs: made now when the table has none. Look-ups may
// run side by side on a table nobody changes, so the first index made is
// published once and the others are dropped.
KeyedTableIndex* indexFor(const KeyedTable* table) {
  std::atomic_ref<KeyedTableIndex*> shared(const_cast<KeyedTable*>(table)->index);
  KeyedTableIndex* index = shared.load(std::memory_order_acquire);
  if (index != nullptr) return index;
  KeyedTableIndex* made = buildIndex(table);
  if (made == nullptr) return nullptr;
  if (shared.compare_exchange_strong(index, made, std::memory_order_acq_rel)) return made;
  std::free(made);
  return index;
}

void dropIndex(KeyedTable* table) {
  std::free(table->index);
  table->index = nullptr;
}

KeyedTableEntry* findInIndex(const KeyedTable* table, const KeyedTableIndex* index, uint32_t hash,
                             const char16_t* name) {
  auto full = static_cast<uint32_t>(nameHash(name));
  for (uint32_t at = full & index->mask;; at = (at + 1) & index->mask) {
    const IndexSlot& slot = index->slots()[at];
    if (slot.position == 0) return nullptr;
    KeyedTableEntry* entry = table->entries + (slot.position - 1);
    if (slot.hash == full && entry->hash == hash && namesEqual(entry->name, name)) return entry;
  }
}

// The first entry of the hash and name in [begin, end), searched through.
KeyedTableEntry* searchThrough(KeyedTableEntry* begin, KeyedTableEntry* end, uint32_t hash,
                               const char16_t* name) {
  for (KeyedTableEntry* entry = begin; entry != end; ++entry)
    if (entry->hash == hash && namesEqual(entry->name, name)) return entry;
  return nullptr;
}

// Sorts the entries in place, stable.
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

KeyedTableEntry* inlineEntries(KeyedTable* table) {
  return reinterpret_cast<KeyedTableEntry*>(table + 1);
}

// Doubles the room for entries; false when it cannot.
__attribute__((noinline)) bool grow(KeyedTable* table) {
  uint64_t grown = static_cast<uint64_t>(table->capacity) * 2;
  if (grown * kDeviceEntryBytes > kMaxTableBytes) return false;
  size_t bytes = sizeof(KeyedTableEntry) * static_cast<size_t>(grown);
  KeyedTableEntry* entries;
  if (table->entries == inlineEntries(table)) {
    entries = static_cast<KeyedTableEntry*>(std::malloc(bytes));
    if (entries != nullptr)
      std::memcpy(entries, table->entries,
                  sizeof(KeyedTableEntry) * static_cast<size_t>(table->count));
  } else {
    entries = static_cast<KeyedTableEntry*>(std::realloc(table->entries, bytes));
  }
  if (entries == nullptr) return false;
  table->entries = entries;
  table->capacity = static_cast<int32_t>(grown);
  return true;
}

// Puts the table's last entry into its index, which grows to twice the slots
// when half of them are taken.
__attribute__((noinline)) void indexAdded(KeyedTable* table) {
  KeyedTableIndex* index = table->index;
  if (index->names + 1 > (index->mask + 1) / 2) {
    // The names move by the hash bits their slots keep.
    KeyedTableIndex* grown = newIndex((index->mask + 1) * 2);
    if (grown == nullptr) {
      // Without memory the table goes on without an index; a later look-up
      // makes one again.
      dropIndex(table);
      return;
    }
    for (uint32_t i = 0; i <= index->mask; ++i) {
      const IndexSlot& slot = index->slots()[i];
      if (slot.position == 0) continue;
      uint32_t at = slot.hash & grown->mask;
      while (grown->slots()[at].position != 0) at = (at + 1) & grown->mask;
      grown->slots()[at] = slot;
    }
    grown->names = index->names;
    std::free(index);
    table->index = index = grown;
  }
  int32_t position = table->count - 1;
  indexPut(index, table->entries, position,
           static_cast<uint32_t>(nameHash(table->entries[position].name)));
}

}  // namespace

// A table and its first 64 entries are one block; a table that outgrows them
// moves its entries to a block of their own.
KeyedTable* KeyedTable_create() {
  auto* table = static_cast<KeyedTable*>(
      std::malloc(sizeof(KeyedTable) + sizeof(KeyedTableEntry) * kInitialCapacity));
  if (table == nullptr) return nullptr;
  table->count = 0;
  table->capacity = kInitialCapacity;
  table->entries = inlineEntries(table);
  table->sorted = 1;
  table->index = nullptr;
  return table;
}

void KeyedTable_free(KeyedTable* table) {
  if (table == nullptr) return;
  dropIndex(table);
  if (table->entries != inlineEntries(table)) std::free(table->entries);
  std::free(table);
}

int KeyedTable_add(KeyedTable* table, const KeyedTableEntry* entry) {
  if (table->count == table->capacity && !grow(table)) return 0;
  KeyedTableEntry* at = table->entries + table->count;
  if (table->sorted && table->count > 0 && hashBefore(*entry, at[-1])) table->sorted = 0;
  *at = *entry;
  ++table->count;
  if (table->index != nullptr) indexAdded(table);
  return 1;
}

void KeyedTable_sort(KeyedTable* table) {
  if (table->sorted) return;
  sortEntries(table);
  table->sorted = 1;
  dropIndex(table);
}

KeyedTableEntry* KeyedTable_find(const KeyedTable* table, uint32_t hash, const char16_t* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  KeyedTableEntry* begin = table->entries;
  KeyedTableEntry* end = begin + table->count;
  if (table->sorted) {
    KeyedTableEntry* at = std::lower_bound(
        begin, end, hash,
        [](const KeyedTableEntry& e, uint32_t h) { return static_cast<int32_t>(e.hash - h) < 0; });
    // A short run is walked; a longer one is looked up in the index.
    if (end - at <= kShortRunLimit || at[kShortRunLimit].hash != hash) {
      for (; at != end && at->hash == hash; ++at)
        if (namesEqual(at->name, name)) return at;
      return nullptr;
    }
  } else if (table->count <= kSearchThroughLimit) {
    return searchThrough(begin, end, hash, name);
  }
  if (const KeyedTableIndex* index = indexFor(table)) return findInIndex(table, index, hash, name);
  return searchThrough(begin, end, hash, name);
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
  KeyedTableEntry* end = table->entries + table->count;
  std::memmove(found, found + 1, static_cast<size_t>(end - found - 1) * sizeof(KeyedTableEntry));
  --table->count;
  // The entries after it moved, and a later entry of the name may now be the
  // first: the index is made again when next needed.
  dropIndex(table);
  return 1;
}

int32_t KeyedTable_count(const KeyedTable* table) { return table->count; }

KeyedTableEntry* KeyedTable_item(const KeyedTable* table, int32_t index) {
  if (index < 0 || index >= table->count) return nullptr;
  return table->entries + index;
}

uint32_t KeyedTable_hash(const char16_t* name) {
  if (name[0] == 0) return 0;
  uint32_t hash = fold(name[0]) & 0x7Fu;
  for (int i = 1; i < 4 && name[i] != 0; ++i) hash = (hash << 8) | (fold(name[i]) & 0xFFu);
  return hash;
}
