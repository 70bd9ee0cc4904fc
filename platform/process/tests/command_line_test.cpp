// How a command line travels to a started program and how host arguments
// become one.
#include "../process_internal.h"

#include <gtest/gtest.h>

#include <random>

// Round-trips command lines through their text form, feeds the decoder malformed text, and checks
// how host arguments are joined into one line. The fuzz target declared here is also called
// directly with generated inputs, so its property is checked in an ordinary test run. It aborts
// the whole test program when the property fails, so its return value is 0 whenever it returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ce::process::detail {
namespace {

TEST(CommandLineTest, EncodingKeepsEveryUnit) {
  const std::u16string kLines[] = {
      u"",
      u"/T=123 \"\\Application Data\\x.qdagent\"",
      std::u16string(u"\xD800\xDC00 \xDFFF") + char16_t(0) + u"\uFFFF",
  };
  for (const std::u16string& line : kLines) {
    std::optional<std::u16string> back = decodeCommandLine(encodeCommandLine(line));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, line);
  }
}

TEST(CommandLineTest, MalformedEncodingIsRefused) {
  // The first two have one and five digits, not a multiple of four; the last two have the right
  // length but contain characters that are not hexadecimal digits.
  const char* kBad[] = {"0", "00410", "00g1", "zzzz"};
  for (const char* bad : kBad) EXPECT_FALSE(decodeCommandLine(bad).has_value()) << bad;
}

TEST(CommandLineTest, HostArgumentsAreJoinedAsOnTheDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::u16string expected;
  };
  const Case kCases[] = {
      {"none", {}, u""},
      {"plain words", {"-config", "/T=123"}, u"-config /T=123"},
      {"blank inside",
       {"\\Application Data\\My App.qdagent"},
       u"\"\\Application Data\\My App.qdagent\""},
      {"tab inside", {"a\tb"}, u"\"a\tb\""},
      {"empty argument", {"a", "", "b"}, u"a \"\" b"},
      {"UTF-8 text",
       {"Gr\xC3\xBC\xC3\x9F"
        "e"},
       u"Gr\u00fc\u00dfe"},
  };
  for (const Case& c : kCases) EXPECT_EQ(joinArguments(c.arguments), c.expected) << c.name;
}

TEST(CommandLineTest, FuzzTargetHoldsOnGeneratedInputs) {
  // Mostly hexadecimal digits, so that many inputs decode.
  static constexpr char kAlphabet[] = "0123456789abcdefABCDEF0000dD8fFxg ";
  // The fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::mt19937 random(20261217);
  for (int n = 0; n < 3000; ++n) {
    std::string input(random() % 40, '\0');
    // The array's size counts its terminating NUL, which the subtraction keeps out of the choice.
    for (char& c : input) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
              0);
  }
}

}  // namespace
}  // namespace ce::process::detail
