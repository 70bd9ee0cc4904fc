// The command-line parser: seslaunch's four options as the agent and a
// user write them, and the generic table with every value type, the parse
// flags and the result bits.
#include "launchers/seslaunch/seslaunch.h"

#include "common/timebase/timebase.h"

#include <ce/testing/device.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace seslaunch;

// Runs whole command lines through parseLaunchOptions and compares the four fields it fills. The
// parser's own result is not looked at here, so a refusal shows only in what is missing: with
// "/startSCD:-5 /gvLaunchHwnd:12" the window stays 0 because parsing ended at the refused stamp,
// before the window was reached.
TEST(LaunchOptionsTest, SesLaunchTableReadsTheAgentsOptions) {
  struct Case {
    const char* name;
    const char16_t* line;
    // Values in the order window, startSCD, gvvexStartSCD, gvvexEndVFDCD; 0 stands for a field
    // that was not given or was refused.
    LaunchOptions expected;
  };
  // An error keeps what was stored before it and drops what follows. In the repeat case startSCD
  // is 1 from the first option, the second is refused and the window after it stays 0. Text after
  // leading digits is no error, so "12ab" gives 12, while "ab" has no digit and ends parsing.
  const Case kCases[] = {
      {"value after ':'", u"/startSCD:1234 \\temp\\a.vex", {0, 1234, 0, 0}},
      {"'-', capitals, value as next argument", u"-STARTSCD 1234", {0, 1234, 0, 0}},
      {"window with 0x", u"/gvLaunchHwnd:0x1A2B x.vex", {0x1A2B, 0, 0, 0}},
      {"window without 0x, lower case", u"/gvLaunchHwnd:1a2b x.vex", {0x1A2B, 0, 0, 0}},
      {"all four",
       u"/gvLaunchHwnd:ff /startSCD:1 /gvvexStartSCD:2 /gvvexEndVFDCD:3 \"\\a b.vex\"",
       {0xFF, 1, 2, 3}},
      {"largest stamp", u"/startSCD:18446744073709551615", {0, UINT64_MAX, 0, 0}},
      {"negative stamp refused and parsing ends", u"/startSCD:-5 /gvLaunchHwnd:12", {0, 0, 0, 0}},
      {"option followed by an option has no value", u"/startSCD /gvLaunchHwnd:12", {0, 0, 0, 0}},
      {"an option after the file is not read", u"\\temp\\a.vex /startSCD:9", {0, 0, 0, 0}},
      {"stamp too large for 64 bits",
       u"/startSCD:18446744073709551616 /gvLaunchHwnd:1",
       {0, 0, 0, 0}},
      {"window too large for 32 bits", u"/gvLaunchHwnd:0x100000000 /startSCD:1", {0, 0, 0, 0}},
      {"unknown option ends parsing", u"/fromseslau /startSCD:4", {0, 0, 0, 0}},
      {"prefix of an option name is unknown", u"/start:4 /startSCD:5", {0, 0, 0, 0}},
      {"longer name is unknown", u"/startSCDx:4", {0, 0, 0, 0}},
      {"empty line", u"", {0, 0, 0, 0}},
      {"blanks only", u"   \t ", {0, 0, 0, 0}},
      {"digits then text stop the number", u"/startSCD:12ab", {0, 12, 0, 0}},
      {"no digits at all", u"/startSCD:ab /gvLaunchHwnd:1", {0, 0, 0, 0}},
      {"plus sign", u"/startSCD:+7", {0, 7, 0, 0}},
      {"empty value after ':'", u"/startSCD: /gvLaunchHwnd:1", {0, 0, 0, 0}},
      {"the file as the value of a bare option is refused",
       u"/startSCD \\temp\\a.vex",
       {0, 0, 0, 0}},
      {"repeated option ends parsing at the repeat",
       u"/startSCD:1 /startSCD:2 /gvLaunchHwnd:3",
       {0, 1, 0, 0}},
  };
  for (const Case& c : kCases) {
    // Zeroed anew for each case, so a value from the case before cannot pass for one just parsed.
    LaunchOptions options{};
    parseLaunchOptions(c.line, options);
    EXPECT_EQ(options.launcherWindow, c.expected.launcherWindow) << c.name;
    EXPECT_EQ(options.startSCD, c.expected.startSCD) << c.name;
    EXPECT_EQ(options.gvvexStartSCD, c.expected.gvvexStartSCD) << c.name;
    EXPECT_EQ(options.gvvexEndVFDCD, c.expected.gvvexEndVFDCD) << c.name;
  }
}

// A table with a row of every type over one set of destinations.
struct Destinations {
  // The start values differ from 0 and from empty text, so a test can tell a destination that was
  // cleared from one that was never touched.
  int32_t setOne = -1;
  int8_t int8 = -1;
  char character = '?';
  // Room for seven characters and the NUL, which is why "abcdefghij" comes out as "abcdefg".
  char text[8] = "xxxxxxx";
  int16_t int16 = -1;
  uint16_t uint16 = 1;
  int32_t int32 = -1;
  uint32_t uint32 = 1;
  uint16_t hex16 = 1;
  uint32_t hex32 = 1;
  char path[8] = "xxxxxxx";
  // The parser stores an address here and copies no text, so the value lives only as long as the
  // argument it points into.
  const char* pointer = nullptr;
  uint64_t uint64 = 1;
  char first[8] = "xxxxxxx";
  // "two three" takes 10 bytes with its NUL. Adding " four" would need 15, more than the 12 here,
  // so that word is refused whole and the earlier text stays.
  char rest[12] = "xxxxxxxxxxx";
};

// Keeps the arguments together with the results, because d.pointer may point into words. Copying a
// Parsed would leave the copy's pointer aimed at the original's words.
struct Parsed {
  unsigned result = 0;
  Destinations d;
  std::vector<std::string> words;
};

// Held on the heap, so the type 13 pointer into the words stays valid.
std::unique_ptr<Parsed> parseInto(const std::vector<std::string>& words, unsigned flags,
                                  Destinations start) {
  // Allocated before anything takes an address, since both the argument pointers and the table's
  // destinations refer to this object.
  auto held = std::make_unique<Parsed>();
  Parsed& p = *held;
  p.d = start;
  // The words must be in their final place before their data pointers are collected below;
  // changing the vector or a string afterwards could leave those pointers dangling.
  p.words = words;
  std::vector<char*> arguments;
  // There is no program name in front: the first word is already an argument to parse. With no
  // words the count is 0 and the array pointer may be null.
  for (auto& w : p.words) arguments.push_back(w.data());
  Destinations& d = p.d;
  // Rows whose names start with '/' are options; "first" and "rest" take the plain words in table
  // order. The sizes tell the parser how much room each destination has, and the row with a null
  // name ends the table. Only /u64 is required, so most cases pass it to keep the missing-row bit
  // out of their result. The table is built anew on each call, so no row state passes between
  // parses.
  CommandLineOption table[] = {
      {"/s", 0, kOptionSwitch, 0, nullptr},
      {"/one", 0, kOptionSetOne, 4, &d.setOne},
      {"/i8", 0, kOptionInt8, 1, &d.int8},
      {"/c", 0, kOptionChar, 1, &d.character},
      {"/t", 0, kOptionText, sizeof d.text, d.text},
      {"/i16", 0, kOptionInt16, 2, &d.int16},
      {"/u16", 0, kOptionUint16, 2, &d.uint16},
      {"/i32", 0, kOptionInt32, 4, &d.int32},
      {"/u32", 0, kOptionUint32, 4, &d.uint32},
      {"/h16", 0, kOptionHex16, 2, &d.hex16},
      {"/h32", 0, kOptionHex32, 4, &d.hex32},
      {"/p", 0, kOptionTextPath, sizeof d.path, d.path},
      {"/ptr", 0, kOptionTextPointer, sizeof d.pointer, &d.pointer},
      {"/u64", kOptionRequired, kOptionUint64, 8, &d.uint64},
      {"first", 0, kOptionText, sizeof d.first, d.first},
      {"rest", 0, kOptionTextRest, sizeof d.rest, d.rest},
      {nullptr, 0, 0, 0, nullptr},
  };
  p.result = parseOptions(static_cast<int>(arguments.size()), arguments.data(), table, flags);
  // Only the owning pointer moves to the caller; the Parsed stays at its address, and d.pointer
  // with it.
  return held;
}

// Keeps each result until the program ends, so a test can hold several references at once. When
// the vector grows it moves the owning pointers, not the objects they own.
const Parsed& parse(const std::vector<std::string>& words, unsigned flags,
                    Destinations start = {}) {
  static std::vector<std::unique_ptr<Parsed>> kept;
  kept.push_back(parseInto(words, flags, start));
  return *kept.back();
}

TEST(CommandLineParserTest, ValuesOfEveryTypeAndTheirLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    unsigned result;
    // A plain function pointer, enough for lambdas without captures; null where the result bits
    // alone settle the case.
    void (*check)(const Parsed&);
  };
  // Destinations are cleared before parsing, so a refused value leaves 0 and not the start value:
  // "/i8:128" ends with 0, not -1. With no arguments at all the parser returns before clearing,
  // and -1 remains. An error that ends parsing also skips the check for required rows: "/s:1" in
  // front of "/u64:1" gives only kParseBadOption although /u64 was never read.
  const Case kCases[] = {
      {"type 1 stores 1", {"/u64:1", "/one"}, 0, [](const Parsed& p) { EXPECT_EQ(p.d.setOne, 1); }},
      {"type 1 takes no value after ':'",
       {"/u64:1", "/one:5"},
       kParseBadOption,
       [](const Parsed& p) { EXPECT_EQ(p.d.setOne, 0); }},
      {"int8 range", {"/u64:1", "/i8:-128"}, 0, [](const Parsed& p) { EXPECT_EQ(p.d.int8, -128); }},
      {"int8 beyond range",
       {"/u64:1", "/i8:128"},
       kParseBadOption,
       [](const Parsed& p) { EXPECT_EQ(p.d.int8, 0); }},
      {"first character",
       {"/u64:1", "/c:xyz"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.character, 'x'); }},
      {"no empty character", {"/u64:1", "/c:"}, kParseBadOption, nullptr},
      {"text cut to its field",
       {"/u64:1", "/t:abcdefghij"},
       0,
       [](const Parsed& p) { EXPECT_STREQ(p.d.text, "abcdefg"); }},
      {"text without a value is empty",
       {"/t", "/u64:1"},
       0,
       [](const Parsed& p) { EXPECT_STREQ(p.d.text, ""); }},
      {"int16 lowest",
       {"/u64:1", "/i16:-32768"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.int16, -32768); }},
      {"uint16 refuses '-'", {"/u64:1", "/u16:-0"}, kParseBadOption, nullptr},
      {"uint16 largest",
       {"/u64:1", "/u16:65535"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.uint16, 65535); }},
      {"int32 lowest",
       {"/u64:1", "/i32:-2147483648"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.int32, INT32_MIN); }},
      {"int32 beyond", {"/u64:1", "/i32:2147483648"}, kParseBadOption, nullptr},
      {"uint32 largest",
       {"/u64:1", "/u32:4294967295"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.uint32, UINT32_MAX); }},
      {"hex16 with 0X",
       {"/u64:1", "/h16:0XfFfF"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.hex16, 0xFFFF); }},
      {"hex16 beyond", {"/u64:1", "/h16:10000"}, kParseBadOption, nullptr},
      {"hex32 refuses '-'", {"/u64:1", "/h32:-1"}, kParseBadOption, nullptr},
      {"hex stops at a non-digit",
       {"/u64:1", "/h32:12g4"},
       0,
       [](const Parsed& p) { EXPECT_EQ(p.d.hex32, 0x12u); }},
      {"path drops one backslash",
       {"/u64:1", "/p:\\\\ab"},
       0,
       [](const Parsed& p) { EXPECT_STREQ(p.d.path, "\\ab"); }},
      {"pointer into the argument",
       {"/u64:1", "/ptr:value"},
       0,
       [](const Parsed& p) {
         // A failed ASSERT leaves only this lambda; the loop still goes on to the next case.
         ASSERT_NE(p.d.pointer, nullptr);
         EXPECT_STREQ(p.d.pointer, "value");
         // Compares addresses, not text: 5 skips "/ptr:" in the second word, which shows that the
         // value was not copied.
         EXPECT_EQ(p.d.pointer, p.words[1].c_str() + 5);
       }},
      {"pointer without a value: the option's end",
       {"/u64:1", "/ptr"},
       0,
       [](const Parsed& p) {
         ASSERT_NE(p.d.pointer, nullptr);
         // Offset 4 is the NUL that ends "/ptr", so a missing value reads as empty text and not as
         // a null pointer.
         EXPECT_EQ(p.d.pointer, p.words[1].c_str() + 4);
       }},
      {"switch sets only its seen flag", {"/s", "/u64:1"}, 0, nullptr},
      {"switch refuses a value", {"/s:1", "/u64:1"}, kParseBadOption, nullptr},
      {"positional rows in order, rest appended",
       {"/u64:1", "one", "two", "three"},
       0,
       [](const Parsed& p) {
         EXPECT_STREQ(p.d.first, "one");
         EXPECT_STREQ(p.d.rest, "two three");
       }},
      {"appended text that does not fit",
       {"/u64:1", "one", "two", "three", "four"},
       kParseNoRoom,
       [](const Parsed& p) { EXPECT_STREQ(p.d.rest, "two three"); }},
      {"required row missing",
       {"/i32:5"},
       kParseRequiredMissing,
       [](const Parsed& p) { EXPECT_EQ(p.d.int32, 5); }},
      {"no arguments",
       {},
       kParseNoArguments,
       [](const Parsed& p) { EXPECT_EQ(p.d.int32, -1) << "destinations untouched"; }},
      {"destinations cleared first",
       {"/u64:1"},
       0,
       [](const Parsed& p) {
         EXPECT_EQ(p.d.int32, 0);
         EXPECT_STREQ(p.d.text, "");
       }},
  };
  for (const Case& c : kCases) {
    // The lambdas do not know which case they serve; the trace adds its name to their failures.
    SCOPED_TRACE(c.name);
    const Parsed& p = parse(c.words, 0);
    EXPECT_EQ(p.result, c.result);
    if (c.check) c.check(p);
  }
}

TEST(CommandLineParserTest, FlagsChangeWhereParsingStops) {
  // Without flag 1 the first error ends parsing; with it, parsing goes on
  // and the bits add up.
  const Parsed& stopped = parse({"/nope", "/i32:5", "/u64:1"}, 0);
  EXPECT_EQ(stopped.result, unsigned{kParseBadOption});
  // 0 and not -1: the destinations were cleared, but "/i32:5" came after the error and was not
  // read.
  EXPECT_EQ(stopped.d.int32, 0);
  const Parsed& onward = parse(
      {"/nope", "/i32:5", "/i32:6", "/u64:1", "x", "y", "z", "toolongforit"}, kParseGoOnAfterError);
  // "/nope" gives the first bit and the second /i32 the next. "x" fills first, "y z" fits in rest,
  // and appending "toolongforit" would pass its 12 bytes, which gives the last. The required /u64
  // was read, so its bit is absent.
  EXPECT_EQ(onward.result, kParseBadOption | kParseRepeated | kParseNoRoom);
  EXPECT_EQ(onward.d.int32, 6) << "a repeated option stores again when parsing goes on";

  const Parsed& ignoring = parse({"/nope", "/i32:5", "/u64:1"}, kParseIgnoreUnknown);
  // An unknown option under this flag neither sets a bit nor ends parsing, so both options after
  // it are stored.
  EXPECT_EQ(ignoring.result, 0u);
  EXPECT_EQ(ignoring.d.int32, 5);

  const Parsed& first = parse({"/i32:5", "/i16:6"}, kParseStopAfterFirstValue);
  // Parsing ended after "/i32:5" without an error, and unlike an error this way of stopping still
  // leads to the required check, which misses /u64.
  EXPECT_EQ(first.result, unsigned{kParseRequiredMissing}) << "the required row is still checked";
  EXPECT_EQ(first.d.int32, 5);
  EXPECT_EQ(first.d.int16, 0);

  Destinations start;
  const Parsed& kept = parse({"/u64:2"}, kParseKeepDestinations, start);
  EXPECT_EQ(kept.result, 0u);
  // Still the start value, since this flag skips the clearing; only the option given is
  // overwritten, from 1 to 2.
  EXPECT_EQ(kept.d.int32, -1);
  EXPECT_EQ(kept.d.uint64, 2u);

  // Flag 2 counts an option's value too.
  const Parsed& optionFirst = parse({"/u64:1", "a", "b", "c"}, kParseStopAfterFirstValue);
  EXPECT_EQ(optionFirst.result, 0u);
  // The value of /u64 was the first one, so "a" was never reached and first holds only its cleared
  // text.
  EXPECT_STREQ(optionFirst.d.first, "");
}

TEST(CommandLineParserTest, SeenFlagsAreClearedForEachParse) {
  uint32_t value = 0;
  // One table serves all three parses, unlike in parseInto, so marks left in its rows would show.
  CommandLineOption table[] = {{"/v", kOptionRequired, kOptionUint32, 4, &value},
                               {nullptr, 0, 0, 0, nullptr}};
  std::string word = "/v:1";
  char* arguments[] = {word.data()};
  EXPECT_EQ(parseOptions(1, arguments, table, 0), 0u);
  EXPECT_EQ(parseOptions(1, arguments, table, 0), 0u) << "not a repeat of the earlier parse";
  std::string other = "x";
  char* none[] = {other.data()};
  // The table has no row for plain words, so "x" finds no room. Going on after that error lets the
  // required check run too, and it reports /v as missing although both earlier parses had read it.
  EXPECT_EQ(parseOptions(1, none, table, kParseGoOnAfterError),
            kParseNoRoom | kParseRequiredMissing);
}

TEST(CommandLineParserTest, HexNumbers) {
  EXPECT_EQ(parseHexNumber("0x1A2B"), 0x1A2Bu);
  EXPECT_EQ(parseHexNumber("1a2b"), 0x1A2Bu);
  // A prefix without digits gives 0, as does empty text, so the returned value alone cannot tell
  // "no number" from a real zero.
  EXPECT_EQ(parseHexNumber("0x"), 0u);
  // Sixteen digits fill all 64 bits without overflow.
  EXPECT_EQ(parseHexNumber("ffffffffffffffff"), UINT64_MAX);
  EXPECT_EQ(parseHexNumber(""), 0u);
}

TEST(CommandLineParserTest, StartTimeTokenLeavesTheLine) {
  ce::testing::TempDevice device;
  InitTimeBase();
  std::u16string line = u"/T=1288000000123 /gvLaunchHwnd:1f \\temp\\a.vex";
  // Edits the line in place, removing the token and the blank after it, so that the options
  // parser, which ends at an unknown option, finds /gvLaunchHwnd first. The number is read back
  // through GetRequestTimeStamp.
  takeStartTimeToken(line);
  EXPECT_EQ(line, u"/gvLaunchHwnd:1f \\temp\\a.vex");
  EXPECT_EQ(GetRequestTimeStamp(), 1288000000123ull);
  std::u16string none = u"\\temp\\a.vex";
  // Without a token the line must stay exactly as it was.
  takeStartTimeToken(none);
  EXPECT_EQ(none, u"\\temp\\a.vex");
}

}  // namespace
