// ValueConstraint: the constraint language of lockdown profiles and region
// evidence (integer ranges, boolean sets, text lists with globs), and the
// glob matcher.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <new>
#include <string>

namespace {

// A range part longer than this is cut before it is read.
constexpr size_t kRangePartCharacters = 19;

size_t lengthOf(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// Empty items count too, so the result is one more than the number of commas and at least 1: "1,2"
// gives 2, "1,2," gives 3. The parsing loop below relies on this count to visit each item once.
int32_t countItems(const char16_t* text) {
  int32_t count = 1;
  for (const char16_t* at = text; *at != 0; ++at)
    if (*at == u',') ++count;
  return count;
}

// The end of the item that starts at `at`: the next comma or the end.
const char16_t* itemEnd(const char16_t* at) {
  while (*at != 0 && *at != u',') ++at;
  return at;
}

// One part of a range, cut to kRangePartCharacters and read as an integer;
// a part that does not read as one counts 0.
int32_t rangePart(const char16_t* begin, const char16_t* end) {
  char16_t part[kRangePartCharacters + 1];
  // The cut comes before the copy so that an item of any length fits the array, whose extra
  // element holds the NUL.
  size_t length = std::min(static_cast<size_t>(end - begin), kRangePartCharacters);
  std::memcpy(part, begin, length * sizeof(char16_t));
  part[length] = 0;
  TypedValue value{};
  TypedValue_fromText(part, &value);
  return (value.flags & kTypedValueInteger) ? value.integer : 0;
}

// A word of a boolean set and the code stored for it. Neither code may be 0, because the parser
// takes 0 for a word it did not recognise.
struct BooleanItem {
  const char16_t* word;
  int32_t value;
};
constexpr BooleanItem kBooleanItems[] = {
    {u"True", kConstraintBooleanTrue},
    {u"False", kConstraintBooleanFalse},
};

// Integer ranges or a boolean set: 0, kConfstoreProfileCorrupt when the text
// is neither, kConfstoreOutOfMemory.
int32_t parseRangesOrBooleans(const char16_t* text, ValueConstraint* constraint) {
  int32_t count = countItems(text);
  // The characters alone decide the form: only digits, commas and dashes make ranges. "1, 2" has a
  // blank, so it is tried as booleans, fails there and ends up as a text list.
  bool digitsOnly = true;
  for (const char16_t* at = text; *at != 0 && digitsOnly; ++at)
    digitsOnly = *at == u',' || *at == u'-' || (*at >= u'0' && *at <= u'9');
  if (!digitsOnly) {
    // The zeroes from calloc mark items that no word has matched yet.
    auto* booleans = static_cast<int32_t*>(std::calloc(count, sizeof(int32_t)));
    if (booleans == nullptr) return kConfstoreOutOfMemory;
    const char16_t* at = text;
    for (int32_t i = 0; i < count; ++i) {
      const char16_t* end = itemEnd(at);
      size_t length = static_cast<size_t>(end - at);
      // The lengths must agree before the words are compared, otherwise the item "Tru" would pass
      // as a prefix of "True".
      for (const auto& word : kBooleanItems)
        if (length == lengthOf(word.word) && ce::_wcsnicmp(at, word.word, length) == 0)
          booleans[i] = word.value;
      // One unknown word rejects the whole set. Neither the text nor the constraint has been
      // changed by then, so the caller can still read the same text as a list.
      if (booleans[i] == 0) {
        std::free(booleans);
        return kConfstoreProfileCorrupt;
      }
      // Steps over the comma but never over the final NUL, so `at` stays inside the text after the
      // last item.
      at = *end != 0 ? end + 1 : end;
    }
    constraint->kind = kConstraintBooleanSet;
    constraint->count = count;
    constraint->items.booleans = booleans;
    return kConfstoreOk;
  }
  auto* ranges = static_cast<IntegerRange*>(std::calloc(count, sizeof(IntegerRange)));
  if (ranges == nullptr) return kConfstoreOutOfMemory;
  const char16_t* at = text;
  for (int32_t i = 0; i < count; ++i) {
    const char16_t* end = itemEnd(at);
    const char16_t* dash = at;
    while (dash < end && *dash != u'-') ++dash;
    // A missing bound leaves that side open, and a leading dash is such an open side, not a minus
    // sign. "10-20" gives 10 to 20, "-5" gives INT32_MIN to 5, "5-" gives 5 to INT32_MAX, and "7"
    // gives 7 to 7.
    ranges[i].lowest = dash == at ? INT32_MIN : rangePart(at, dash);
    if (dash == end)
      ranges[i].highest = ranges[i].lowest;
    else
      ranges[i].highest = dash + 1 == end ? INT32_MAX : rangePart(dash + 1, end);
    at = *end != 0 ? end + 1 : end;
  }
  constraint->kind = kConstraintIntegerRanges;
  constraint->count = count;
  constraint->items.ranges = ranges;
  return kConfstoreOk;
}

// A text list, unescaped over itself: "\," is a comma inside an item and
// "\\" one backslash; any other backslash stays with the character after it.
int32_t parseTextList(char16_t* text, ValueConstraint* constraint) {
  int32_t count = 1;
  // Writing over the input works because no step writes more units than it reads, so `write` never
  // passes `read`. The text "a\,b,c" becomes "a,b", NUL, "c", with a count of 2.
  char16_t* write = text;
  for (const char16_t* read = text; *read != 0;) {
    if (read[0] == u'\\' && (read[1] == u',' || read[1] == u'\\')) {
      *write++ = read[1];
      read += 2;
    } else if (read[0] == u'\\') {
      *write++ = *read++;
      // The check keeps a backslash at the very end of the text from carrying the loop past the
      // NUL.
      if (*read != 0) *write++ = *read++;
    } else if (read[0] == u',') {
      *write++ = 0;
      ++read;
      ++count;
    } else {
      *write++ = *read++;
    }
  }
  *write = 0;
  // Only the array of pointers is allocated. The items stay in the caller's buffer, which must
  // therefore live as long as the constraint.
  auto* texts = static_cast<const char16_t**>(std::calloc(count, sizeof(char16_t*)));
  if (texts == nullptr) return kConfstoreOutOfMemory;
  const char16_t* item = text;
  for (int32_t i = 0; i < count; ++i) {
    texts[i] = item;
    // Each comma that split items became a NUL, so the next item starts right after this one's
    // end.
    item += lengthOf(item) + 1;
  }
  constraint->kind = kConstraintTextList;
  constraint->count = count;
  constraint->items.texts = texts;
  return kConfstoreOk;
}

bool sameFolded(char16_t a, char16_t b) { return ce::foldCase(a) == ce::foldCase(b); }

bool equalFolded(const char16_t* a, const char16_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (!sameFolded(a[i], b[i])) return false;
  return true;
}

// The end of the first occurrence of `segment` (folded comparison) in
// text[from, to), or SIZE_MAX: Knuth-Morris-Pratt over `fallback`, a table of
// at least `length` entries, so the search is linear in both lengths.
size_t findSegment(const char16_t* text, size_t from, size_t to, const char16_t* segment,
                   size_t length, size_t* fallback) {
  // fallback[i] is the length of the longest proper prefix of the segment that also ends at i; for
  // "abab" the table is 0, 0, 1, 2. `length` must be at least 1, since the first entry is written
  // unconditionally.
  fallback[0] = 0;
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && !sameFolded(segment[i], segment[k])) k = fallback[k - 1];
    if (sameFolded(segment[i], segment[k])) ++k;
    fallback[i] = k;
  }
  for (size_t i = from, k = 0; i < to; ++i) {
    while (k > 0 && !sameFolded(text[i], segment[k])) k = fallback[k - 1];
    if (sameFolded(text[i], segment[k])) ++k;
    // Returning the end, not the start, lets the next piece be searched from there without
    // overlapping this one.
    if (k == length) return i + 1;
  }
  return SIZE_MAX;
}

}  // namespace

// The star is the only wildcard and may stand for nothing. Case is ignored throughout, and a
// pattern without a star must equal the whole text.
int TextGlob_match(const char16_t* text, const char16_t* pattern) {
  size_t textLength = lengthOf(text);
  size_t patternLength = lengthOf(pattern);
  const char16_t* firstStar = std::char_traits<char16_t>::find(pattern, patternLength, u'*');
  if (firstStar == nullptr)
    return textLength == patternLength && equalFolded(text, pattern, textLength);
  // The pattern is head*middle*...*tail: the head must start the text and
  // the tail end it; each middle piece is then found leftmost, in order,
  // between them. Taking the leftmost occurrence never loses a match, since
  // a star absorbs whatever lies between pieces.
  size_t headLength = static_cast<size_t>(firstStar - pattern);
  const char16_t* lastStar = firstStar;
  for (const char16_t* at = firstStar; at < pattern + patternLength; ++at)
    if (*at == u'*') lastStar = at;
  size_t tailLength = static_cast<size_t>(pattern + patternLength - lastStar - 1);
  // This has to precede the comparisons: it keeps them inside the text and stops head and tail
  // from sharing characters. "ab*ba" refuses "aba", because 2 + 2 is more than 3.
  if (headLength + tailLength > textLength) return 0;
  if (!equalFolded(text, pattern, headLength)) return 0;
  if (!equalFolded(text + textLength - tailLength, lastStar + 1, tailLength)) return 0;
  size_t from = headLength;
  size_t to = textLength - tailLength;
  // One fallback table serves every middle piece.
  size_t longest = 0;
  // With a single star both star pointers are equal and neither loop over the middle pieces runs.
  // The inner scan needs no test for NUL, as it stops at the last star at the latest.
  for (const char16_t* at = firstStar + 1; at < lastStar;) {
    const char16_t* end = at;
    while (*end != u'*') ++end;
    longest = std::max(longest, static_cast<size_t>(end - at));
    at = end + 1;
  }
  size_t small[64];
  std::unique_ptr<size_t[]> large;
  size_t* fallback = small;
  if (longest > std::size(small)) {
    large.reset(new (std::nothrow) size_t[longest]);
    // Running out of memory is reported as no match.
    if (!large) return 0;
    fallback = large.get();
  }
  for (const char16_t* at = firstStar + 1; at < lastStar;) {
    const char16_t* end = at;
    while (*end != u'*') ++end;
    size_t length = static_cast<size_t>(end - at);
    // Neighbouring stars enclose an empty piece, which fits anywhere and which findSegment cannot
    // take.
    if (length > 0) {
      // For "a*bc*d" and "aXbcYd" the search covers positions 1 to 4, finds "bc" at 2 and moves
      // `from` to 4.
      from = findSegment(text, from, to, at, length, fallback);
      if (from == SIZE_MAX) return 0;
    }
    at = end + 1;
  }
  return 1;
}

// Rewrites `text` when it is a list and then keeps pointers into it; the buffer remains the
// caller's, since the constraint's own `text` stays null. Any text parses as a list in the end, so
// null means out of memory.
ValueConstraint* ValueConstraint_parse(char16_t* text) {
  auto* constraint = static_cast<ValueConstraint*>(std::calloc(1, sizeof(ValueConstraint)));
  if (constraint == nullptr) return nullptr;
  if (text[0] == 0) {
    constraint->kind = kConstraintTextList;
    constraint->any = 1;
    return constraint;
  }
  // A lone star takes any integer or boolean but refuses a value that is only text, unlike the
  // empty text above, which takes everything.
  if (text[0] == u'*' && text[1] == 0) {
    constraint->kind = kConstraintIntegerRanges;
    constraint->any = 1;
    return constraint;
  }
  int32_t code = parseRangesOrBooleans(text, constraint);
  // Only a text of the wrong form falls through to the list; running out of memory does not.
  if (code == kConfstoreProfileCorrupt) code = parseTextList(text, constraint);
  if (code != kConfstoreOk) {
    ValueConstraint_release(constraint);
    return nullptr;
  }
  return constraint;
}

// For callers whose text is read-only or short-lived: the constraint owns the copy and frees it on
// release.
ValueConstraint* ValueConstraint_parseCopy(const char16_t* text) {
  size_t bytes = (lengthOf(text) + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(std::malloc(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, bytes);
  ValueConstraint* constraint = ValueConstraint_parse(copy);
  // The failed parse never saw the copy as its own, so it is freed here, exactly once.
  if (constraint == nullptr) {
    std::free(copy);
    return nullptr;
  }
  constraint->text = copy;
  return constraint;
}

int ValueConstraint_match(const ValueConstraint* constraint, const TypedValue* value) {
  if (constraint->any) {
    if (constraint->kind == kConstraintTextList) return 1;
    return (value->flags & (kTypedValueInteger | kTypedValueBoolean)) != 0;
  }
  switch (constraint->kind) {
    case kConstraintIntegerRanges:
      if (!(value->flags & kTypedValueInteger)) return 0;
      for (int32_t i = 0; i < constraint->count; ++i) {
        const IntegerRange& range = constraint->items.ranges[i];
        if (value->integer >= range.lowest && value->integer <= range.highest) return 1;
      }
      return 0;
    case kConstraintBooleanSet: {
      if (!(value->flags & kTypedValueBoolean)) return 0;
      int32_t wanted = value->boolean ? kConstraintBooleanTrue : kConstraintBooleanFalse;
      for (int32_t i = 0; i < constraint->count; ++i)
        if (constraint->items.booleans[i] == wanted) return 1;
      return 0;
    }
    case kConstraintTextList: {
      // The longest 32-bit integer, "-2147483648", takes 11 characters and a NUL, so 16 units
      // suffice.
      char16_t rendered[16];
      const char16_t* text = value->text;
      // A value's own text comes first, then its integer in decimal, then its boolean as a word,
      // so a list can also match values that carry no text.
      if (!(value->flags & kTypedValueText)) {
        if (value->flags & kTypedValueInteger) {
          char digits[16];
          int length =
              std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value->integer));
          for (int i = 0; i <= length; ++i) rendered[i] = static_cast<unsigned char>(digits[i]);
          text = rendered;
        } else if (value->flags & kTypedValueBoolean) {
          text = value->boolean ? u"True" : u"False";
        } else {
          return 0;
        }
      }
      for (int32_t i = 0; i < constraint->count; ++i) {
        const char16_t* item = constraint->items.texts[i];
        // A star in an item is a wildcard even after a backslash, because the list parser
        // unescapes only commas and backslashes.
        if (ce::equalsNoCase(text, item) || TextGlob_match(text, item)) return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Picks a concrete value that the constraint names first. A constraint that accepts anything names
// none and gives kConfstoreParameterNotAllowed, leaving *out untouched.
int32_t ValueConstraint_firstValue(const ValueConstraint* constraint, TypedValue* out) {
  if (constraint->any || constraint->count == 0) return kConfstoreParameterNotAllowed;
  switch (constraint->kind) {
    case kConstraintIntegerRanges: {
      // An open lower end is no usable value, so the upper bound is taken: "10-20" gives 10, "-5"
      // gives 5.
      const IntegerRange& first = constraint->items.ranges[0];
      *out = TypedValue{kTypedValueInteger, nullptr,
                        first.lowest == INT32_MIN ? first.highest : first.lowest, 0};
      return kConfstoreOk;
    }
    case kConstraintBooleanSet:
      *out = TypedValue{kTypedValueBoolean, nullptr, 0,
                        constraint->items.booleans[0] == kConstraintBooleanTrue ? 1 : 0};
      return kConfstoreOk;
    // The text is borrowed from the buffer behind the constraint and must not be used after that
    // buffer is freed.
    case kConstraintTextList:
      *out = TypedValue{kTypedValueText, constraint->items.texts[0], 0, 0};
      return kConfstoreOk;
    default:
      return kConfstoreParameterNotAllowed;
  }
}

void ValueConstraint_release(ValueConstraint* constraint) {
  if (constraint == nullptr) return;
  // `kind` tells which array `items` holds. After a failed parse or for an `any` constraint the
  // array is null, which free accepts.
  switch (constraint->kind) {
    case kConstraintIntegerRanges:
      std::free(constraint->items.ranges);
      break;
    case kConstraintBooleanSet:
      std::free(constraint->items.booleans);
      break;
    case kConstraintTextList:
      std::free(static_cast<void*>(constraint->items.texts));
      break;
  }
  // Freed only for constraints made by ValueConstraint_parseCopy; otherwise this is null and the
  // buffer is left to its owner.
  std::free(constraint->text);
  std::free(constraint);
}

// For tables whose values are all constraints. They are released first, while the table can still
// list them.
void ConstraintTable_release(KeyedTable* table) {
  if (table == nullptr) return;
  for (int32_t i = 0; i < KeyedTable_count(table); ++i)
    ValueConstraint_release(static_cast<ValueConstraint*>(KeyedTable_item(table, i)->value));
  KeyedTable_free(table);
}
