// The constraint language: integer ranges, boolean sets, text lists with
// escapes and globs, and the glob matcher checked against Python's fnmatch.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// unique_ptr does not call its deleter for a null pointer, so when a parse returns null the
// ASSERT_TRUE reports it and ValueConstraint_release is not reached.
struct ConstraintDeleter {
  void operator()(ValueConstraint* c) const { ValueConstraint_release(c); }
};
using ConstraintPointer = std::unique_ptr<ValueConstraint, ConstraintDeleter>;

std::string utf8(const std::u16string& text) { return ce::wideToUtf8(text); }

// These two build values whose flags announce a single reading and whose text is null, so a text
// list has no original spelling to compare and must work from the number or the boolean.
TypedValue integerOnly(int32_t value) { return TypedValue{kTypedValueInteger, nullptr, value, 0}; }
TypedValue booleanOnly(int32_t value) { return TypedValue{kTypedValueBoolean, nullptr, 0, value}; }

TEST(ValueConstraintTest, MatchesValuesAsTheLanguageSays) {
  struct Case {
    const char16_t* constraint;
    const char16_t* value;  // read as a TypedValue
    int accepted;
  };
  // One kind is chosen for the whole constraint, not per item. "True" is a boolean set and accepts
  // "yes", but "True,1" mixes kinds and becomes a text list that compares spellings, so "yes"
  // fails. For the same reason "0x10" rejects "16". In the wrapped range, 19 nines are 10^19 - 1,
  // whose low 32 bits are 0x89E7FFFF, or 2313682943.
  constexpr Case kCases[] = {
      // Integer ranges.
      {u"1-5,10", u"1", 1},
      {u"1-5,10", u"5", 1},
      {u"1-5,10", u"3", 1},
      {u"1-5,10", u"10", 1},
      {u"1-5,10", u"6", 0},
      {u"1-5,10", u"0", 0},
      {u"1-5,10", u"0x3", 1},  // any value that reads as an integer
      {u"1-5,10", u"abc", 0},
      {u"1-5,10", u"true", 0},  // a boolean without an integer reading
      {u"7-", u"7", 1},
      {u"7-", u"4294967295", 0},  // reads as -1
      {u"7-", u"2147483647", 1},
      {u"7-", u"6", 0},
      {u"-", u"0", 1},
      {u"-", u"2147483648", 1},  // INT32_MIN
      {u"-5", u"0", 1},          // every integer up to 5
      {u"-5", u"5", 1},
      {u"-5", u"6", 0},
      {u"5-1", u"3", 0},            // an empty range
      {u"3,,4", u"2147483648", 1},  // an empty item is the smallest integer
      {u"0-2-3", u"0", 1},          // a high part that is no integer counts 0
      {u"0-2-3", u"1", 0},
      {u"00000000000000000000000000009", u"0", 1},  // parts cut to 19 characters
      {u"99999999999999999999", u"2313682943", 1},  // 19 nines, wrapped
      // Boolean sets.
      {u"True", u"true", 1},
      {u"True", u"1", 1},
      {u"True", u"yes", 1},
      {u"True", u"false", 0},
      {u"True", u"7", 0},
      {u"TRUE,false", u"no", 1},
      {u"true,false", u"on", 1},
      {u"False", u"0", 1},
      {u"False", u"on", 0},
      // Text lists.
      {u"True,1", u"True", 1},
      {u"True,1", u"1", 1},
      {u"True,1", u"yes", 0},
      {u"0x10", u"0X10", 1},
      {u"0x10", u"16", 0},
      {u"a*,b\\,c", u"a", 1},
      {u"a*,b\\,c", u"Abc", 1},
      {u"a*,b\\,c", u"b,c", 1},
      {u"a*,b\\,c", u"B,C", 1},
      {u"a*,b\\,c", u"b", 0},
      {u"a*,b\\,c", u"c", 0},
      {u"a*,b\\,c", u"xa", 0},
      {u"one\\\\two", u"one\\two", 1},
      {u"one\\\\two", u"one\\\\two", 0},
      {u"x\\y", u"x\\y", 1},  // a backslash before another character stays
      {u"x\\", u"x\\", 1},    // ... and at the end
      {u"\\\\,", u"\\", 1},   // an escaped backslash, then an empty item
      {u"\\\\,", u"", 1},
      {u"a,,b", u"", 1},
      {u"TCP/IP", u"tcp/ip", 1},
      {u"VEX 3.0", u"vex 3.0", 1},
      {u"Auto", u"Automatic", 0},
      {u"*.korvel.test", u"Gateway.KORVEL.test", 1},
      {u"*.korvel.test", u"korvel.test", 0},
      {u"a?c", u"abc", 0},  // "?" is no wildcard
      {u"a?c", u"a?c", 1},
      {u"[ab]", u"a", 0},
      {u"[ab]", u"[AB]", 1},
      // "Any" constraints.
      {u"*", u"abc", 0},
      {u"*", u"0x10", 1},
      {u"*", u"yes", 1},
      {u"*", u"", 1},
      {u"", u"abc", 1},
      {u"", u"", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.constraint) + " with " + utf8(c.value));
    ConstraintPointer constraint(ValueConstraint_parseCopy(c.constraint));
    ASSERT_TRUE(constraint);
    TypedValue value{};
    // One text can carry several readings at once: "1" passes both as an integer in "1-5,10" and
    // as a boolean in "True".
    TypedValue_fromText(c.value, &value);
    // The result is compared with exactly 0 or 1, so another nonzero value for a match would fail
    // here.
    EXPECT_EQ(ValueConstraint_match(constraint.get(), &value), c.accepted);
  }
}

TEST(ValueConstraintTest, KindsAndItems) {
  struct Case {
    const char16_t* text;
    int32_t kind;
    int32_t any;
    std::vector<std::u16string> items;  // text lists only
    int32_t count;
  };
  // The lone "*" is stored as integer ranges and the empty text as a text list, both with `any`
  // set and no items. "," still parses as two empty integer items, but in "True," the empty item
  // forces a text list. "**" is an ordinary glob, not an "any".
  const Case kCases[] = {
      {u"", kConstraintTextList, 1, {}, 0},
      {u"*", kConstraintIntegerRanges, 1, {}, 0},
      {u"1-5,10", kConstraintIntegerRanges, 0, {}, 2},
      {u",", kConstraintIntegerRanges, 0, {}, 2},
      {u"True,False,true", kConstraintBooleanSet, 0, {}, 3},
      {u"**", kConstraintTextList, 0, {u"**"}, 1},
      {u"a,b\\,c,,d\\\\e\\f", kConstraintTextList, 0, {u"a", u"b,c", u"", u"d\\e\\f"}, 4},
      {u"True,", kConstraintTextList, 0, {u"True", u""}, 2},
      {u"\\,\\,", kConstraintTextList, 0, {u",,"}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.text));
    std::u16string text(c.text);
    // The parser gets a writable buffer and keeps pointers into it. `text` is declared before
    // `constraint`, so it is destroyed after it and outlives those pointers.
    ConstraintPointer constraint(ValueConstraint_parse(text.data()));
    ASSERT_TRUE(constraint);
    EXPECT_EQ(constraint->kind, c.kind);
    EXPECT_EQ(constraint->any, c.any);
    EXPECT_EQ(constraint->count, c.count);
    EXPECT_EQ(constraint->text, nullptr);  // parsed in place, owns no copy
    // From here on `items.texts` is read, which holds only for text lists; an "any" constraint has
    // no items to compare.
    if (c.kind != kConstraintTextList || c.any) continue;
    ASSERT_EQ(static_cast<size_t>(constraint->count), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(std::u16string(constraint->items.texts[i]), c.items[i]) << i;
      // The items are cut from the text itself.
      EXPECT_GE(constraint->items.texts[i], text.data());
      // The upper bound includes the terminator because a last item may be empty: in "True," the
      // second item starts at offset 5, which is also the size of the text.
      EXPECT_LE(constraint->items.texts[i], text.data() + text.size());
    }
  }
  ConstraintPointer ranges(ValueConstraint_parseCopy(u"-3,7-,4-9,"));
  ASSERT_TRUE(ranges);
  // A missing low end becomes INT32_MIN and a missing high end INT32_MAX. The item after the last
  // comma is empty, which gives the single value INT32_MIN and not an open range.
  const IntegerRange expected[] = {{INT32_MIN, 3}, {7, INT32_MAX}, {4, 9}, {INT32_MIN, INT32_MIN}};
  // The count must be right before the loop reads four ranges, so a mismatch ends the test here.
  ASSERT_EQ(ranges->count, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ranges->items.ranges[i].lowest, expected[i].lowest) << i;
    EXPECT_EQ(ranges->items.ranges[i].highest, expected[i].highest) << i;
  }
}

TEST(ValueConstraintTest, ValuesWithoutTextMatchTextListsByTheirRendering) {
  // "-12" and "4*" keep this from being a boolean set, so "true" is compared as text. The integer
  // 42 is rendered "42" and fits "4*", 3 fits no item, and the boolean 0 does not render as
  // "true".
  ConstraintPointer list(ValueConstraint_parseCopy(u"-12,true,4*"));
  ASSERT_TRUE(list);
  TypedValue minusTwelve = integerOnly(-12);
  TypedValue fortyTwo = integerOnly(42);
  TypedValue three = integerOnly(3);
  TypedValue yes = booleanOnly(1);
  TypedValue no = booleanOnly(0);
  // With no flag set the value has no reading at all, although its integer and boolean fields hold
  // 0.
  TypedValue nothing{0, nullptr, 0, 0};
  EXPECT_EQ(ValueConstraint_match(list.get(), &minusTwelve), 1);
  EXPECT_EQ(ValueConstraint_match(list.get(), &fortyTwo), 1);
  EXPECT_EQ(ValueConstraint_match(list.get(), &three), 0);
  EXPECT_EQ(ValueConstraint_match(list.get(), &yes), 1);
  EXPECT_EQ(ValueConstraint_match(list.get(), &no), 0);
  EXPECT_EQ(ValueConstraint_match(list.get(), &nothing), 0);
  // A boolean-only value reaches an "any" of kind 0, a value without any
  // reading does not.
  ConstraintPointer star(ValueConstraint_parseCopy(u"*"));
  EXPECT_EQ(ValueConstraint_match(star.get(), &no), 1);
  EXPECT_EQ(ValueConstraint_match(star.get(), &nothing), 0);
}

TEST(ValueConstraintTest, FirstValues) {
  struct Case {
    const char16_t* text;
    int32_t code;
    uint32_t flags;
    int32_t integer;
    int32_t boolean;
    const char16_t* itemText;
  };
  // The first item in written order counts, not the smallest: "5-9,1" gives 5. A range with an
  // open low end gives its high end, so "-9" yields 9 and "-" yields INT32_MAX. An "any"
  // constraint has no item to offer and returns 2315.
  constexpr Case kCases[] = {
      {u"5-9,1", 0, kTypedValueInteger, 5, 0, nullptr},
      {u"-9", 0, kTypedValueInteger, 9, 0, nullptr},
      {u"-", 0, kTypedValueInteger, INT32_MAX, 0, nullptr},
      {u"True,False", 0, kTypedValueBoolean, 0, 1, nullptr},
      {u"false", 0, kTypedValueBoolean, 0, 0, nullptr},
      {u"b\\,x,a", 0, kTypedValueText, 0, 0, u"b,x"},
      {u"1,True", 0, kTypedValueText, 0, 0, u"1"},
      {u"*", 2315, 0, 0, 0, nullptr},
      {u"", 2315, 0, 0, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.text));
    ConstraintPointer constraint(ValueConstraint_parseCopy(c.text));
    ASSERT_TRUE(constraint);
    // The fields start at 99 so that one left unwritten shows up: a boolean result must also have
    // set `integer` to 0, and an integer result `boolean` to 0.
    TypedValue value{99, nullptr, 99, 99};
    ASSERT_EQ(ValueConstraint_firstValue(constraint.get(), &value), c.code);
    // After a failure the value is not examined, so this test sets no rule for what the output
    // holds then.
    if (c.code != 0) continue;
    EXPECT_EQ(value.flags, c.flags);
    if (c.flags == kTypedValueText) {
      EXPECT_EQ(std::u16string(value.text), c.itemText);
    } else {
      EXPECT_EQ(value.integer, c.integer);
      EXPECT_EQ(value.boolean, c.boolean);
    }
    // The first value satisfies its own constraint.
    EXPECT_EQ(ValueConstraint_match(constraint.get(), &value), 1);
  }
}

TEST(TextGlobTest, Table) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    int matches;
  };
  // A star may stand for nothing, but the literal parts must fit in order without sharing
  // characters. "a*aa" therefore needs at least three characters and rejects "aa". In
  // "mississippi" the part "issip" occurs only at offset 4, which leaves "pi" with no "ss" for
  // "m*issip*ss*".
  constexpr Case kCases[] = {
      {u"", u"", 1},
      {u"", u"*", 1},
      {u"", u"**", 1},
      {u"a", u"", 0},
      {u"abc", u"ABC", 1},
      {u"abc", u"ab", 0},
      {u"ab", u"abc", 0},
      {u"abc", u"a*", 1},
      {u"abc", u"*c", 1},
      {u"abc", u"*b*", 1},
      {u"abc", u"a*b*c", 1},
      {u"ac", u"a*b*c", 0},
      {u"aXbYc", u"a*b*c", 1},
      {u"abcbc", u"a*bc", 1},  // the tail matches the end, not the first "bc"
      {u"aaa", u"a*aa", 1},
      {u"aa", u"a*aa", 0},  // head and tail may not overlap
      {u"abab", u"*ab*ab*", 1},
      {u"aba", u"*ab*ab*", 0},
      {u"mississippi", u"m*iss*ppi", 1},
      {u"mississippi", u"m*issip*ss*", 0},
      {u"\u00e9t\u00e9", u"\u00c9*", 1},  // the device's case table
      {u"\u044f", u"\u042f", 1},
      {u"a*c", u"a\\*c", 0},  // no escape
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TextGlob_match(c.text, c.pattern), c.matches)
        << utf8(c.text) << " against " << utf8(c.pattern);
  }
}

// Python's fnmatchcase is the oracle: the texts are upper-cased with the
// device's case table first (the matcher ignores case by that table), and
// "[" and "?" are escaped in the pattern (the matcher has no other
// wildcard than "*").
TEST(TextGlobTest, AgreesWithPythonFnmatch) {
  // The fixed seed makes a failure repeatable with the same build. Draws are reduced with "%"
  // because the standard fixes the engine's sequence but not the results of its distributions.
  std::mt19937 random(20261217);
  // A small alphabet with both cases of each letter makes chance matches likely. "]" needs no
  // escape for Python, since outside a bracket set it stands for itself.
  const std::u16string alphabet = u"aAbB*?[]\u00e9\u00c9.";
  auto randomText = [&](size_t maxLength, bool stars) {
    std::u16string text;
    size_t length = random() % (maxLength + 1);
    while (text.size() < length) {
      char16_t c = alphabet[random() % alphabet.size()];
      // A rejected star does not count towards the length, so the text still reaches the length
      // drawn, which may be zero.
      if (c == u'*' && !stars) continue;
      text.push_back(c);
    }
    return text;
  };
  std::vector<std::pair<std::u16string, std::u16string>> cases;
  for (int i = 0; i < 4000; ++i) cases.emplace_back(randomText(12, false), randomText(8, true));
  // Texts made to match, so the answers are not mostly "no".
  for (int i = 0; i < 1000; ++i) {
    std::u16string text = randomText(16, false);
    std::u16string pattern;
    for (char16_t c : text) {
      // Roll 0 puts a star before the character, roll 1 leaves the character out and roll 2 folds
      // it. A left-out character matches only if a star covers it: for "ab", rolls 1 and 0 give
      // "*b", which matches, while rolls 0 and 1 give "*a", which does not.
      int roll = random() % 6;
      if (roll == 0) pattern += u'*';
      if (roll != 1) pattern.push_back(roll == 2 ? ce::foldCase(c) : c);
    }
    cases.emplace_back(text, pattern);
  }

  // The process id keeps test processes that run at the same time out of each other's files.
  auto folder =
      std::filesystem::temp_directory_path() / ("confstore-glob-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // Both streams live in this block so that they are flushed and closed before the shell command
    // reads the files.
    std::ofstream input(folder / "cases.txt", std::ios::binary);
    auto hex = [](const std::string& bytes) {
      std::string out;
      char pair[3];
      // The bytes must be unsigned: a negative char such as 0xc3 would be widened and print as
      // "ffffffc3", of which the buffer would keep only "ff".
      for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
      }
      return out;
    };
    for (const auto& [text, pattern] : cases)
      input << hex(utf8(ce::foldedCopy(text))) << ' ' << hex(utf8(ce::foldedCopy(pattern))) << '\n';
    std::ofstream script(folder / "oracle.py");
    // Splitting on a single space keeps an empty text as an empty first field. "[" must be
    // replaced before "?", because the second replacement adds brackets of its own: in the other
    // order "?" would become "[[]?]", which asks for "[", any character and "]".
    script << "import fnmatch, sys\n"
              "for line in open(sys.argv[1]):\n"
              "    parts = line.split(' ')\n"
              "    text = bytes.fromhex(parts[0]).decode('utf-8')\n"
              "    pattern = bytes.fromhex(parts[1].strip()).decode('utf-8')\n"
              "    pattern = pattern.replace('[', '[[]').replace('?', '[?]')\n"
              "    print(1 if fnmatch.fnmatchcase(text, pattern) else 0)\n";
  }
  std::string command = "python3 " + (folder / "oracle.py").string() + " " +
                        (folder / "cases.txt").string() + " > " + (folder / "answers.txt").string();
  // A missing interpreter or a script error gives a nonzero status and stops the test before any
  // answers are read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream answers(folder / "answers.txt");
  size_t agreed = 0, matched = 0;
  for (const auto& [text, pattern] : cases) {
    int expected = -1;
    // The script prints one answer for each case in file order, so the answers pair up with
    // `cases` by position. Running out of them ends the test.
    ASSERT_TRUE(answers >> expected);
    // The matcher gets the unfolded strings, unlike the oracle, so its own case folding is tested
    // too.
    int got = TextGlob_match(text.c_str(), pattern.c_str());
    EXPECT_EQ(got, expected) << utf8(text) << " against " << utf8(pattern);
    agreed += got == expected;
    matched += expected;
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(agreed, cases.size());
  EXPECT_GT(matched, cases.size() / 10);  // the oracle saw real matches
}

}  // namespace
