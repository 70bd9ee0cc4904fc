// KeyedTable: hashes, sorting, look-ups without case, duplicates and growth.
#include "common/initext/keyed_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct TableDeleter {
  void operator()(KeyedTable* t) const { KeyedTable_free(t); }
};
using TablePtr = std::unique_ptr<KeyedTable, TableDeleter>;

void add(KeyedTable* table, const char16_t* name, void* value = nullptr) {
  KeyedTableEntry entry{KeyedTable_hash(name), name, value};
  ASSERT_EQ(KeyedTable_add(table, &entry), 1);
}

struct HashCase {
  const char* name;
  const char16_t* text;
  uint32_t hash;
};

constexpr HashCase kHashCases[] = {
    {"empty", u"", 0},
    {"one letter", u"a", 0x41},
    {"two letters", u"Ab", 0x4142},
    {"four letters", u"abcd", 0x41424344},
    {"only four count", u"abcdefgh", 0x41424344},
    {"first keeps seven bits", u"\u00e9bcd", 0x49424344},  // E9 upper-cases to C9, low 7 bits 49
    {"later keep eight bits", u"a\u0101cd", 0x41004344},   // U+0101 upper-cases to U+0100
    {"Latin-1 later", u"a\u00e9", 0x41C9},
    {"digits and signs", u"1=;x", 0x313D3B58},
};

TEST(KeyedTableTest, HashOfFirstFourCharactersUpperCased) {
  for (const HashCase& c : kHashCases) {
    EXPECT_EQ(KeyedTable_hash(c.text), c.hash) << c.name;
  }
  EXPECT_EQ(KeyedTable_hash(u"applicationservers"), KeyedTable_hash(u"ApplicationServers"));
}

TEST(KeyedTableTest, FindsWithoutCaseAfterSorting) {
  TablePtr table(KeyedTable_create());
  ASSERT_NE(table, nullptr);
  int a = 1, b = 2, c = 3;
  add(table.get(), u"Encoding", &a);
  add(table.get(), u"ApplicationServers", &b);
  add(table.get(), u"Application", &c);  // same hash as ApplicationServers
  KeyedTable_sort(table.get());

  KeyedTableEntry* found =
      KeyedTable_find(table.get(), KeyedTable_hash(u"applicationservers"), u"applicationservers");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, &b);
  EXPECT_EQ(std::u16string(found->name), u"ApplicationServers");
  found = KeyedTable_find(table.get(), KeyedTable_hash(u"APPLICATION"), u"APPLICATION");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, &c);
  EXPECT_EQ(KeyedTable_find(table.get(), KeyedTable_hash(u"Applic"), u"Applic"), nullptr);
  EXPECT_EQ(KeyedTable_find(table.get(), KeyedTable_hash(u"zzz"), u"zzz"), nullptr);
}

TEST(KeyedTableTest, SortsByHashAscending) {
  TablePtr table(KeyedTable_create());
  for (const char16_t* name : {u"zeta", u"Alpha", u"mid", u"B", u"alpha2"}) add(table.get(), name);
  KeyedTable_sort(table.get());
  for (int32_t i = 1; i < KeyedTable_count(table.get()); ++i) {
    EXPECT_LE(KeyedTable_item(table.get(), i - 1)->hash, KeyedTable_item(table.get(), i)->hash);
  }
  EXPECT_EQ(KeyedTable_item(table.get(), KeyedTable_count(table.get())), nullptr);
  EXPECT_EQ(KeyedTable_item(table.get(), -1), nullptr);
}

TEST(KeyedTableTest, GrowsFrom64To128OnThe65thAdd) {
  TablePtr table(KeyedTable_create());
  std::vector<std::u16string> names;
  for (int i = 0; i < 200; ++i)
    names.push_back(u"k" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                    std::u16string(1, static_cast<char16_t>(0x100 + i)));
  for (int i = 0; i < 64; ++i) add(table.get(), names[i].c_str());
  EXPECT_EQ(table->capacity, 64);
  add(table.get(), names[64].c_str());
  EXPECT_EQ(table->capacity, 128);
  EXPECT_EQ(KeyedTable_count(table.get()), 65);
  for (int i = 65; i < 200; ++i) add(table.get(), names[i].c_str());
  EXPECT_EQ(table->capacity, 256);
  KeyedTable_sort(table.get());
  for (const auto& name : names) {
    KeyedTableEntry* found =
        KeyedTable_find(table.get(), KeyedTable_hash(name.c_str()), name.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::u16string(found->name), name);
  }
}

// The first entry (in table order) whose name occurs again, by brute force.
const char16_t* firstDuplicateByBruteForce(const KeyedTable* table) {
  for (int32_t i = 0; i < table->count; ++i) {
    for (int32_t j = i + 1; j < table->count; ++j) {
      std::u16string a = table->entries[i].name, b = table->entries[j].name;
      if (a.size() != b.size()) continue;
      bool same = true;
      for (size_t k = 0; k < a.size(); ++k) {
        auto up = [](char16_t c) {
          return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
        };
        if (up(a[k]) != up(b[k])) same = false;
      }
      if (same) return table->entries[i].name;
    }
  }
  return nullptr;
}

struct DuplicateCase {
  const char* name;
  std::vector<std::u16string> names;
  const char16_t* expected;  // null: none
};

TEST(KeyedTableTest, FirstDuplicateWithoutCase) {
  std::vector<std::u16string> longRun;
  for (int i = 0; i < 40; ++i)
    longRun.push_back(u"Param" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                      (i >= 26 ? u"x" : u""));
  std::vector<std::u16string> longRunWithTwo = longRun;
  longRunWithTwo.push_back(u"PARAMC");
  longRunWithTwo.push_back(u"paramb");
  const std::vector<DuplicateCase> cases = {
      {"none", {u"a", u"b", u"c"}, nullptr},
      {"two spellings", {u"k", u"x", u"K"}, u"k"},
      {"same hash different names", {u"Server1", u"Server2"}, nullptr},
      {"long run without duplicate", longRun, nullptr},
      {"long run, earlier entry wins", longRunWithTwo, u"Paramb"},
  };
  for (const DuplicateCase& c : cases) {
    TablePtr table(KeyedTable_create());
    for (const auto& name : c.names) add(table.get(), name.c_str());
    KeyedTable_sort(table.get());
    const char16_t* found = KeyedTable_findDuplicate(table.get());
    const char16_t* oracle = firstDuplicateByBruteForce(table.get());
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(std::u16string(found), c.expected) << c.name;
    }
    EXPECT_EQ(found, oracle) << c.name;
  }
}

// A plain list doing what the table promises: appends, a stable sort by
// hash, the first entry of a name (without case), removal of that entry.
struct PlainTable {
  std::vector<KeyedTableEntry> entries;
  static bool sameName(const char16_t* a, const char16_t* b) {
    std::u16string x = a, y = b;
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    std::transform(x.begin(), x.end(), x.begin(), up);
    std::transform(y.begin(), y.end(), y.begin(), up);
    return x == y;
  }
  int find(const char16_t* name) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].hash == KeyedTable_hash(name) && sameName(entries[i].name, name))
        return static_cast<int>(i);
    return -1;
  }
  void sort() {
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const KeyedTableEntry& a, const KeyedTableEntry& b) { return a.hash < b.hash; });
  }
};

// Adds, sorts, look-ups and removals in a random order over names that share
// their first four characters (long runs of one hash), differ only in case
// (duplicates) or differ in their hash; the table must agree with the plain
// list after every step, with its look-up tree and without (small tables).
TEST(KeyedTableTest, AgreesWithAPlainListThroughAddsSortsAndRemovals) {
  std::vector<std::u16string> pool;
  for (int i = 0; i < 60; ++i) {
    std::u16string digits;
    for (int n = i; n > 0 || digits.empty(); n /= 10) digits.insert(digits.begin(), u'0' + n % 10);
    pool.push_back(u"Parm" + digits);
    pool.push_back(u"pARM" + digits);
    pool.push_back(digits + u"key");
  }
  for (int limit : {8, 40, 180}) {
    SCOPED_TRACE(limit);
    std::mt19937 random(20261218u + static_cast<unsigned>(limit));
    TablePtr table(KeyedTable_create());
    PlainTable plain;
    for (int step = 0; step < 3000; ++step) {
      const std::u16string& name = pool[random() % static_cast<unsigned>(limit)];
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
          KeyedTableEntry entry{KeyedTable_hash(name.c_str()), name.c_str(),
                                reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1))};
          ASSERT_EQ(KeyedTable_add(table.get(), &entry), 1);
          plain.entries.push_back(entry);
          break;
        }
        case 3:
          KeyedTable_sort(table.get());
          plain.sort();
          break;
        case 4: {
          int at = plain.find(name.c_str());
          EXPECT_EQ(KeyedTable_remove(table.get(), KeyedTable_hash(name.c_str()), name.c_str()),
                    at >= 0 ? 1 : 0);
          if (at >= 0) plain.entries.erase(plain.entries.begin() + at);
          break;
        }
        default:
          break;
      }
      ASSERT_EQ(KeyedTable_count(table.get()), static_cast<int32_t>(plain.entries.size())) << step;
      for (size_t i = 0; i < plain.entries.size(); ++i)
        ASSERT_EQ(table->entries[i].value, plain.entries[i].value) << step << " " << i;
      for (int probe = 0; probe < limit; ++probe) {
        const char16_t* asked = pool[static_cast<size_t>(probe)].c_str();
        const KeyedTableEntry* found = KeyedTable_find(table.get(), KeyedTable_hash(asked), asked);
        int at = plain.find(asked);
        ASSERT_EQ(found == nullptr ? -1 : static_cast<int>(found - table->entries), at)
            << step << " " << probe;
      }
    }
  }
}

}  // namespace
