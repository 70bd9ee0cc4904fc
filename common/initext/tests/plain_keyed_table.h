// A plain list doing what KeyedTable promises, the oracle of the table's
// tests and fuzz target: appends, a stable sort by hash, the first entry of a
// name (compared by the platform's case table, entry by entry), and removal
// of that entry. Also the names the two are driven with: names sharing their
// first four characters (long runs of one hash), names differing only in
// case, ASCII or not (duplicates), and different names whose hashes agree.
#pragma once

#include "common/initext/keyed_table.h"

#include <ce/utf16.h>

#include <algorithm>
#include <string>
#include <vector>

struct PlainKeyedTable {
  std::vector<KeyedTableEntry> entries;

  // The position of the first entry of the hash and name, or -1.
  int find(uint32_t hash, const char16_t* name) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].hash == hash && ce::equalsNoCase(entries[i].name, name))
        return static_cast<int>(i);
    return -1;
  }
  void sort() {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const KeyedTableEntry& a, const KeyedTableEntry& b) {
                       return static_cast<int32_t>(a.hash - b.hash) < 0;
                     });
  }
  bool remove(uint32_t hash, const char16_t* name) {
    int at = find(hash, name);
    if (at >= 0) entries.erase(entries.begin() + at);
    return at >= 0;
  }
};

// `perGroup` names of each group below, the groups taking turns, so the
// first few names of the pool already hold every group.
inline std::vector<std::u16string> keyedTableNamePool(int perGroup) {
  // Each group: a prefix of at least four characters, or a suffix after the
  // number so that the hash is spread.
  struct Group {
    const char16_t* prefix;
    const char16_t* suffix;
  };
  static const Group kGroups[] = {
      {u"Parm", u""},                      // one hash
      {u"pARM", u""},                      // the same names in other case
      {u"", u"key"},                       // spread hashes
      {u"\u00e9t\u00e9_", u""},            // Latin-1 lower case
      {u"\u00c9T\u00c9_", u""},            // the same upper case
      {u"\u00ff\u0101ab", u""},            // y with diaeresis, a with macron
      {u"\u0178\u0100AB", u""},            // their upper-case forms
      {u"\u0430\u0431\u0432\u0433", u""},  // Cyrillic
      {u"\u0410\u0411\u0412\u0413", u""},  // upper case
      {u"\u4e00x\u0100y", u""},            // outside the case table: the hash keeps
      {u"\u0100x\u4e00y", u""},            // low bits only, so these two share one
  };
  std::vector<std::u16string> pool;
  for (int i = 0; i < perGroup; ++i) {
    std::u16string digits;
    for (int n = i; n > 0 || digits.empty(); n /= 10)
      digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    for (const Group& group : kGroups) pool.push_back(group.prefix + digits + group.suffix);
  }
  return pool;
}
