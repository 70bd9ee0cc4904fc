// KeyedTable: names and values found by a hash of the name's first four
// characters. Entries are appended unsorted and sorted by hash on request.
// A look-up in a sorted table binary-searches the hash and compares names
// (without case) over its run of equal hashes; a small unsorted table is
// searched through. A large unsorted table, or a long run of one hash, is
// searched through an index of whole names that the first such look-up makes,
// so look-ups stay fast however many names share a hash, sorted or not. The
// table owns neither names nor values.
#pragma once

#include <cstdint>

struct KeyedTableEntry {
  uint32_t hash;
  const char16_t* name;
  void* value;
};

struct KeyedTableIndex;

struct KeyedTable {
  int32_t count;
  int32_t capacity;
  KeyedTableEntry* entries;
  // 1 while the entries stand in hash order: set by sorting, kept by adds
  // that do not break the order.
  int32_t sorted;
  // The index of whole names: null until a look-up needs it, and again after
  // sorting or removal moved entries.
  KeyedTableIndex* index;
};

// A new empty table with room for 64 entries, or null when out of memory.
KeyedTable* KeyedTable_create();

// Releases the entry array and the table (not the names and values).
void KeyedTable_free(KeyedTable* table);

// Appends an entry, doubling the capacity when full. 1, or 0 when the table
// cannot grow.
int KeyedTable_add(KeyedTable* table, const KeyedTableEntry* entry);

// Sorts the entries by hash, ascending; entries of equal hash keep their
// order of addition. A sorted table is left as it is.
void KeyedTable_sort(KeyedTable* table);

// The entry of the hash whose name equals `name` without case (the first in
// table order when several do), or null. The table need not be sorted.
// Look-ups may run side by side on a table that nothing changes meanwhile.
KeyedTableEntry* KeyedTable_find(const KeyedTable* table, uint32_t hash, const char16_t* name);

// In a sorted table, the name of the first entry whose name occurs again
// (without case), or null.
const char16_t* KeyedTable_findDuplicate(const KeyedTable* table);

// Removes the entry that KeyedTable_find gives, keeping the order of the
// rest. 1 when an entry was removed, else 0.
int KeyedTable_remove(KeyedTable* table, uint32_t hash, const char16_t* name);

int32_t KeyedTable_count(const KeyedTable* table);
// The entry at `index`, or null beyond the end.
KeyedTableEntry* KeyedTable_item(const KeyedTable* table, int32_t index);

// The hash of a name: its first four characters (fewer for a shorter name),
// each upper-cased by the platform's case table, packed most significant
// first, the first contributing its low 7 bits and each later one its low 8
// bits. Names that differ only in case have the same hash.
uint32_t KeyedTable_hash(const char16_t* name);
