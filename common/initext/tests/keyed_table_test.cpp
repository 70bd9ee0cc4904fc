// KeyedTable: hashes, sorting, look-ups without case, duplicates and growth.
#include "common/initext/keyed_table.h"

#include "common/initext/tests/plain_keyed_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives KeyedTable through its C interface and checks its contents and look-ups against fixed
// expectations and two simpler searches. A test adds entries whose hash is computed from the name,
// usually sorts them, then looks names up, removes them or asks for a duplicate. Sorting matters
// to the outcome: it orders by hash but has to keep entries of one hash in the order they were
// added, because a look-up must return the first entry of a name. The randomized and threaded
// tests take their expected positions from PlainKeyedTable, and the duplicate test takes them from
// a pairwise scan. The smart pointer built on this deleter frees the table even when an assertion
// ends a test early.
struct TableDeleter {
  void operator()(KeyedTable* t) const { KeyedTable_free(t); }
};
using TablePtr = std::unique_ptr<KeyedTable, TableDeleter>;

// The hash is computed here, so an entry's hash and name cannot disagree. A failed ASSERT_EQ
// leaves only this helper; the calling test carries on.
void add(KeyedTable* table, const char16_t* name, void* value = nullptr) {
  KeyedTableEntry entry{KeyedTable_hash(name), name, value};
  ASSERT_EQ(KeyedTable_add(table, &entry), 1);
}

struct HashCase {
  const char* name;
  const char16_t* text;
  uint32_t hash;
};

// Characters are upper-cased and shifted in from the right, so a short name gives a small number:
// "Ab" is 0x41, then 0x41 << 8 | 0x42 = 0x4142. Seven bits of the first character keep a
// four-character hash below 0x80000000, so the sign of a 32-bit difference of two hashes orders
// them correctly.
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
  // Both spellings reduce to the letters APPL, 0x4150504C; what follows the fourth character does
  // not count.
  EXPECT_EQ(KeyedTable_hash(u"applicationservers"), KeyedTable_hash(u"ApplicationServers"));
}

TEST(KeyedTableTest, FindsWithoutCaseAfterSorting) {
  TablePtr table(KeyedTable_create());
  ASSERT_NE(table, nullptr);
  int a = 1, b = 2, c = 3;
  // Added against hash order: ENCO (0x454E434F) comes before the two APPL entries (0x4150504C), so
  // the sort has something to move. The value addresses tell later which entry was found.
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
  // "Applic" has the APPL hash of two entries but is only a prefix of their names, so a matching
  // hash alone must not count as found. "zzz" has a hash that no entry has.
  EXPECT_EQ(KeyedTable_find(table.get(), KeyedTable_hash(u"Applic"), u"Applic"), nullptr);
  EXPECT_EQ(KeyedTable_find(table.get(), KeyedTable_hash(u"zzz"), u"zzz"), nullptr);
}

TEST(KeyedTableTest, SortsByHashAscending) {
  TablePtr table(KeyedTable_create());
  // Short names have small hashes, so the sorted order is B (0x42), mid (0x4D4944), the two ALPH
  // names, then zeta. The ALPH pair ties, which is why neighbours are compared with less-or-equal.
  for (const char16_t* name : {u"zeta", u"Alpha", u"mid", u"B", u"alpha2"}) add(table.get(), name);
  KeyedTable_sort(table.get());
  for (int32_t i = 1; i < KeyedTable_count(table.get()); ++i) {
    EXPECT_LE(KeyedTable_item(table.get(), i - 1)->hash, KeyedTable_item(table.get(), i)->hash);
  }
  // An index equal to the count and a negative index both give null rather than an entry.
  EXPECT_EQ(KeyedTable_item(table.get(), KeyedTable_count(table.get())), nullptr);
  EXPECT_EQ(KeyedTable_item(table.get(), -1), nullptr);
}

TEST(KeyedTableTest, GrowsFrom64To128OnThe65thAdd) {
  TablePtr table(KeyedTable_create());
  std::vector<std::u16string> names;
  // Neighbouring third characters can be two cases of one letter, such as U+0100 and U+0101; the
  // second letter differs between them, so all 200 names stay distinct without case. The vector is
  // filled before the first add because entries are given c_str() pointers, which a later
  // push_back could invalidate.
  for (int i = 0; i < 200; ++i)
    names.push_back(u"k" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                    std::u16string(1, static_cast<char16_t>(0x100 + i)));
  for (int i = 0; i < 64; ++i) add(table.get(), names[i].c_str());
  EXPECT_EQ(table->capacity, 64);
  add(table.get(), names[64].c_str());
  EXPECT_EQ(table->capacity, 128);
  EXPECT_EQ(KeyedTable_count(table.get()), 65);
  for (int i = 65; i < 200; ++i) add(table.get(), names[i].c_str());
  // 200 entries do not fit in 128, so the capacity has doubled once more.
  EXPECT_EQ(table->capacity, 256);
  KeyedTable_sort(table.get());
  // Each name must still be found, which shows that no entry was lost when the storage grew.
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
        // Folds ASCII letters only, which is enough because the duplicate cases use ASCII names.
        auto up = [](char16_t c) {
          return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
        };
        if (up(a[k]) != up(b[k])) same = false;
      }
      // Returns the pointer held by the entry, not a copy of the text, so the caller can compare
      // addresses.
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
  // Makes Parama to Paramz, then Paramax to Paramnx: 40 different names that all hash as PARA and
  // so form one run.
  for (int i = 0; i < 40; ++i)
    longRun.push_back(u"Param" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                      (i >= 26 ? u"x" : u""));
  std::vector<std::u16string> longRunWithTwo = longRun;
  // The repeat of Paramc is added before the repeat of Paramb, yet Paramb is expected: what counts
  // is the position of the earlier entry of a pair, and Paramb stands ahead of Paramc.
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
    // Names equal without case have equal hashes, so sorting brings them into the same run before
    // duplicates are sought.
    KeyedTable_sort(table.get());
    const char16_t* found = KeyedTable_findDuplicate(table.get());
    const char16_t* oracle = firstDuplicateByBruteForce(table.get());
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(std::u16string(found), c.expected) << c.name;
    }
    // Compares pointers, so with "k" and "K" in the table it also checks that the earlier entry
    // was reported. Without a duplicate both are null.
    EXPECT_EQ(found, oracle) << c.name;
  }
}

// Adds, sorts, look-ups and removals in a random order over names that share
// their first four characters (long runs of one hash), differ only in case,
// ASCII or not (duplicates), or differ in their hash; the table must agree
// with the plain list after every step: small tables searched through, large
// unsorted ones and long runs through the name index, which adds keep up and
// sorting and removal drop.
TEST(KeyedTableTest, AgreesWithAPlainListThroughAddsSortsAndRemovals) {
  const std::vector<std::u16string> pool = keyedTableNamePool(40);
  // The pool holds 11 groups of 40 names, 440 in all. A limit of 8 uses only its first eight
  // names, so they repeat often; 440 uses the whole pool.
  for (int limit : {8, 40, 180, 440}) {
    SCOPED_TRACE(limit);
    // A fixed seed for each limit makes a failing run repeatable.
    std::mt19937 random(20261218u + static_cast<unsigned>(limit));
    TablePtr table(KeyedTable_create());
    PlainKeyedTable plain;
    for (int step = 0; step < 3000; ++step) {
      const std::u16string& name = pool[random() % static_cast<unsigned>(limit)];
      const uint32_t hash = KeyedTable_hash(name.c_str());
      // Of eight equally likely outcomes three add, one sorts, one removes and three change
      // nothing, so tables tend to grow while look-ups also follow steps without a change.
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
          // The value is the step number plus one: never null and different for each add, so
          // entries of the same name can be told apart.
          KeyedTableEntry entry{hash, name.c_str(),
                                reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1))};
          ASSERT_EQ(KeyedTable_add(table.get(), &entry), 1);
          plain.entries.push_back(entry);
          break;
        }
        case 3:
          KeyedTable_sort(table.get());
          plain.sort();
          break;
        case 4:
          EXPECT_EQ(KeyedTable_remove(table.get(), hash, name.c_str()),
                    plain.remove(hash, name.c_str()) ? 1 : 0);
          break;
        default:
          break;
      }
      ASSERT_EQ(KeyedTable_count(table.get()), static_cast<int32_t>(plain.entries.size())) << step;
      // Comparing values position by position demands a stable sort and a removal that closes the
      // gap without reordering the rest.
      for (size_t i = 0; i < plain.entries.size(); ++i)
        ASSERT_EQ(table->entries[i].value, plain.entries[i].value) << step << " " << i;
      // Every name now and then; between, the step's name and a few others.
      const bool everyName = step % 64 == 0 || limit <= 40;
      // Outside the full checks nine names are asked: the one this step may have changed, then
      // eight random ones.
      for (int probe = 0; probe < (everyName ? limit : 9); ++probe) {
        const char16_t* asked = everyName ? pool[static_cast<size_t>(probe)].c_str()
                                : probe == 0
                                    ? name.c_str()
                                    : pool[random() % static_cast<unsigned>(limit)].c_str();
        const uint32_t askedHash = KeyedTable_hash(asked);
        const KeyedTableEntry* found = KeyedTable_find(table.get(), askedHash, asked);
        // The found pointer is turned into its index, with -1 for null, the form in which the
        // plain list answers. An equal name at a later position would fail.
        ASSERT_EQ(found == nullptr ? -1 : static_cast<int>(found - table->entries),
                  plain.find(askedHash, asked))
            << step << " " << probe;
      }
    }
  }
}

// Two entries of one name (in different case): a look-up finds the first in
// table order, whether the table is searched through, binary-searched or
// searched through its index, and the second once the first is removed.
TEST(KeyedTableTest, TheFirstOfTwoEntriesOfANameIsFoundHoweverTheTableIsSearched) {
  struct Case {
    const char* name;
    int fillers;    // other entries before, between and after the two
    bool sameHash;  // the fillers share the name's first four characters
    bool sort;
  };
  const Case cases[] = {
      {"small, unsorted", 4, true, false},     {"small, sorted", 4, true, true},
      {"large, unsorted", 60, false, false},   {"large, sorted, short run", 60, false, true},
      {"long run, unsorted", 60, true, false}, {"long run, sorted", 60, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> names;
    // The two letters encode the index, so fillers never repeat: 27 gives "bbx", or "Servbbx" with
    // the shared prefix.
    for (int i = 0; i < c.fillers; ++i)
      names.push_back((c.sameHash ? u"Serv" : u"") + std::u16string(1, u'a' + i % 26) +
                      std::u16string(1, u'a' + i / 26) + u"x");
    TablePtr table(KeyedTable_create());
    int first = 1, second = 2, filler = 0;
    for (int i = 0; i < c.fillers; ++i) {
      // With 60 fillers the first spelling goes in before filler 15 and the second before filler
      // 30; with 4, before fillers 1 and 2.
      if (i == c.fillers / 4) add(table.get(), u"ServerName", &first);
      if (i == c.fillers / 2) add(table.get(), u"SERVERNAME", &second);
      add(table.get(), names[static_cast<size_t>(i)].c_str(), &filler);
    }
    if (c.sort) KeyedTable_sort(table.get());
    const uint32_t hash = KeyedTable_hash(u"servername");
    KeyedTableEntry* found = KeyedTable_find(table.get(), hash, u"servername");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, &first);
    // Removal must take the entry that a look-up would find, leaving the second spelling for the
    // next search. After a second removal only the fillers remain.
    ASSERT_EQ(KeyedTable_remove(table.get(), hash, u"servername"), 1);
    found = KeyedTable_find(table.get(), hash, u"servername");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, &second);
    ASSERT_EQ(KeyedTable_remove(table.get(), hash, u"servername"), 1);
    EXPECT_EQ(KeyedTable_find(table.get(), hash, u"servername"), nullptr);
    EXPECT_EQ(KeyedTable_count(table.get()), c.fillers);
  }
}

// Readers of one table that nothing changes may look up side by side, also
// while the first look-ups that need the name index make it.
TEST(KeyedTableTest, LookUpsSideBySideFindWhatOneReaderFinds) {
  const std::vector<std::u16string> pool = keyedTableNamePool(40);
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    TablePtr table(KeyedTable_create());
    for (size_t i = 0; i < pool.size(); ++i)
      add(table.get(), pool[i].c_str(), reinterpret_cast<void*>(i + 1));
    if (sorted) KeyedTable_sort(table.get());
    std::vector<const KeyedTableEntry*> expected;
    PlainKeyedTable plain{
        std::vector<KeyedTableEntry>(table->entries, table->entries + table->count)};
    // Expected results come from the plain list and not from KeyedTable_find, so the table's first
    // look-ups happen inside the threads. The pool holds names in two cases, so the later spelling
    // is expected to lead to the earlier entry.
    for (const auto& name : pool) {
      int at = plain.find(KeyedTable_hash(name.c_str()), name.c_str());
      expected.push_back(at < 0 ? nullptr : table->entries + at);
    }
    std::vector<std::thread> readers;
    // One counter for each reader: no two threads write the same element, so no lock is needed,
    // and the counts are checked only after the joins.
    std::vector<int> wrong(8, 0);
    for (size_t r = 0; r < wrong.size(); ++r) {
      readers.emplace_back([&, r] {
        for (size_t k = 0; k < pool.size(); ++k) {
          // Readers start 37 names apart, reader 1 at 37 and reader 7 at 259, so they ask for
          // different names at the same time while each still covers the whole pool.
          size_t i = (k + r * 37) % pool.size();
          const char16_t* name = pool[i].c_str();
          if (KeyedTable_find(table.get(), KeyedTable_hash(name), name) != expected[i]) ++wrong[r];
        }
      });
    }
    for (auto& reader : readers) reader.join();
    for (size_t r = 0; r < wrong.size(); ++r) EXPECT_EQ(wrong[r], 0) << r;
  }
}

}  // namespace
