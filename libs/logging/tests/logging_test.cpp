// Logging: argument records, errors, the last-error slot, message texts and
// the message box.
#include "libs/logging/logging.h"

#include <ce/testing/device.h>
#include <ce/testing/screen.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the logging library through its exported functions, from single argument records up to
// the message box on a test device. Two tables drive the text checks, one with arguments of right,
// wrong and missing types and one with no error at all, and both go through this helper, which
// also checks the reported size. Tests of the last error use a fixture that empties the
// process-wide slot around each of them. Errors are mostly held in ErrorPtr, which gives them back
// to the library.
std::string formatted(const VEXClientError* error, int32_t code = 0) {
  char text[4096];
  uint32_t size = sizeof text;
  EXPECT_EQ(VEXClientError_format(error, code, text, &size), 0);
  EXPECT_EQ(size, std::strlen(text) + 1);
  return text;
}

// Errors are malloc blocks with arguments of their own, so a plain delete would be wrong;
// VEXClientError_destroy frees both.
struct ErrorDeleter {
  void operator()(VEXClientError* e) const { VEXClientError_destroy(e); }
};
using ErrorPtr = std::unique_ptr<VEXClientError, ErrorDeleter>;

TEST(ErrorArgumentTest, RecordsHoldTypeSizeAndData) {
  ErrorArgument* text = ERROR_STRING("abc");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, ERROR_ARGUMENT_TEXT);
  // Three characters and the NUL.
  EXPECT_EQ(text->size, 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(text->data), "abc");

  ErrorArgument* wide = ERROR_WCSTRING(u"xy");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->type, ERROR_ARGUMENT_WIDE_TEXT);
  // Two UTF-16 units and the terminator, at two bytes each.
  EXPECT_EQ(wide->size, 6);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide->data)), u"xy");

  ErrorArgument* number = ERROR_INT(-7);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->type, ERROR_ARGUMENT_INTEGER);
  EXPECT_EQ(number->size, 4);
  int32_t value;
  std::memcpy(&value, number->data, 4);
  EXPECT_EQ(value, -7);

  // The error takes over the three records here, so the test frees none of them itself.
  ErrorPtr error(VEXClientError_create(2314, 3, text, wide, number));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2314);
  EXPECT_EQ(error->argumentCount, 3);
  EXPECT_EQ(error->reserved1, 0);
  EXPECT_EQ(error->reserved2, 0);
  EXPECT_EQ(error->chained, nullptr);
  // The same pointers come back: creating an error adopts its arguments, and only storing or
  // fetching one copies them.
  EXPECT_EQ(error->arguments[0], text);
  EXPECT_EQ(error->arguments[2], number);
}

// Each code's template filled with the given arguments, checked against the
// shipped texts.
struct FormatCase {
  const char* name;
  int32_t code;
  const char* text1;      // 8-bit argument, or null
  const char16_t* wide1;  // UTF-16 arguments, or null
  const char16_t* wide2;
  // Tells whether `value` is passed at all, since 0 would be a valid argument.
  bool integer;
  int32_t value;
  const char* expected;
};

// Besides well-formed errors, the rows cover each kind of mismatch between directive and argument
// type, which must print "<null>" instead of reading the data wrongly. The last four rows lie
// outside the codes 2300 to 2322: 2299 and 2323 are the nearest neighbours on either side, and
// 2400 shows that an argument does not matter when there is no template.
constexpr FormatCase kFormatCases[] = {
    {"limit in kilobytes", 2301, nullptr, nullptr, nullptr, true, 10240,
     "The VEX Client received an VEX File that is larger than 10240k.  The connection has been "
     "rejected."},
    {"no arguments", 2302, nullptr, nullptr, nullptr, false, 0,
     "VEX Client Configuration Manager:  Out of memory error."},
    {"success", 2300, nullptr, nullptr, nullptr, false, 0,
     "VEX Client Configuration Manager:  The operation completed successfully."},
    {"path", 2306, "\\Windows\\x.vex", nullptr, nullptr, false, 0,
     "VEX Client Configuration Manager:  Could not find the file named (\\Windows\\x.vex).  Please "
     "check "
     "your installation, or contact your administrator."},
    {"two wide texts", 2314, nullptr, u"Server", u"Address", false, 0,
     "The VEX Client received a corrupt VEX File.  VEX File section Server contains duplicate keys "
     "named "
     "(Address)"},
    {"two wide texts in a sentence", 2317, nullptr, u"10.1.1.1", u"Internet", false, 0,
     "The server (10.1.1.1) is not trusted for VEX connections.  Connections to the (Internet) "
     "Region are "
     "not allowed by lockdown settings.  Please contact your administrator."},
    {"second wide text missing", 2315, nullptr, u"Param", nullptr, false, 0,
     "The VEX File received contains a parameter (Param) not allowed by the lockdown profile for "
     "(<null>)."},
    {"text where wide text is wanted", 2308, "line", nullptr, nullptr, false, 0,
     "The VEX Client received a corrupt VEX File.  The key (<null>) has no associated value."},
    {"text where an integer is wanted", 2301, "10240", nullptr, nullptr, false, 0,
     "The VEX Client received an VEX File that is larger than <null>k.  The connection has been "
     "rejected."},
    {"wide text where 8-bit text is wanted", 2306, nullptr, u"x.vex", nullptr, false, 0,
     "VEX Client Configuration Manager:  Could not find the file named (<null>).  Please check "
     "your "
     "installation, or contact your administrator."},
    {"integer where text is wanted", 2310, nullptr, nullptr, nullptr, true, 5,
     "The VEX Client received a corrupt VEX File.  There is invalid data following the section "
     "named "
     "(<null>)."},
    {"last code", 2322, nullptr, nullptr, nullptr, false, 0,
     "VEX Client Configuration Manager:  An error occurred while installing configuration data."},
    {"below the table", 2299, nullptr, nullptr, nullptr, false, 0, "Could not load error message"},
    {"above the table", 2323, nullptr, nullptr, nullptr, false, 0, "Could not load error message"},
    {"outside the family", 2400, nullptr, nullptr, nullptr, true, 1,
     "Could not load error message"},
    {"negative", -1, nullptr, nullptr, nullptr, false, 0, "Could not load error message"},
};

TEST(VEXClientErrorFormatTest, TemplatesFilledWithTheirArguments) {
  for (const FormatCase& c : kFormatCases) {
    // Filled from the front in a fixed order: 8-bit text, wide texts, integer. A row that sets
    // several of them must match a template that takes them in this order.
    ErrorArgument* arguments[3] = {};
    int count = 0;
    if (c.text1) arguments[count++] = ERROR_STRING(c.text1);
    if (c.wide1) arguments[count++] = ERROR_WCSTRING(c.wide1);
    if (c.wide2) arguments[count++] = ERROR_WCSTRING(c.wide2);
    if (c.integer) arguments[count++] = ERROR_INT(c.value);
    // Three pointers are passed every time, but VEXClientError_create reads only `count` of them;
    // the rest are null and ignored.
    ErrorPtr error(VEXClientError_create(c.code, count, arguments[0], arguments[1], arguments[2]));
    ASSERT_NE(error, nullptr) << c.name;
    // Naming the row in the failure output is what tells the cases of this loop apart.
    EXPECT_EQ(formatted(error.get()), c.expected) << c.name;
  }
}

// Every code's text as shipped, double blanks and odd wording included; with
// no error to take arguments from, each directive prints "<null>".
struct MessageCase {
  int32_t code;
  const char* text;
};

constexpr MessageCase kMessages[] = {
    {2300, "VEX Client Configuration Manager:  The operation completed successfully."},
    {2301,
     "The VEX Client received an VEX File that is larger than <null>k.  The connection has been "
     "rejected."},
    {2302, "VEX Client Configuration Manager:  Out of memory error."},
    {2303, "The VEX Client received an VEX File that has an invalid character encoding."},
    {2304, "VEX Client Configuration Manager:  Could not interpret value as a Boolean."},
    {2305, "VEX Client Configuration Manager:  Could not interpret value as an Integer."},
    {2306,
     "VEX Client Configuration Manager:  Could not find the file named (<null>).  Please check "
     "your installation, or contact your administrator."},
    {2307,
     "VEX Client Configuration Manager:  A filesystem error occurred while attempting to load a "
     "file."},
    {2308,
     "The VEX Client received a corrupt VEX File.  The key (<null>) has no associated value."},
    {2309,
     "The VEX Client received a corrupt VEX File.  The section named (<null>) is not correctly "
     "terminated."},
    {2310,
     "The VEX Client received a corrupt VEX File.  There is invalid data following the section "
     "named (<null>)."},
    {2311,
     "The VEX Client received a corrupt VEX File.  The name (<null>) is not allowed for a "
     "section."},
    {2312,
     "The VEX Client received a corrupt VEX File.  The VEX File has no [ApplicationServer] "
     "section."},
    {2313,
     "The VEX Client received a corrupt VEX File.  The VEX file contains duplicate sections named "
     "(<null>)."},
    {2314,
     "The VEX Client received a corrupt VEX File.  VEX File section <null> contains duplicate keys "
     "named (<null>)"},
    {2315,
     "The VEX File received contains a parameter (<null>) not allowed by the lockdown profile for "
     "(<null>)."},
    {2316,
     "The VEX File received contains a parameter (<null>) whose value does not satisfy the "
     "lockdown requirements of lockdown profile (<null>)."},
    {2317,
     "The server (<null>) is not trusted for VEX connections.  Connections to the (<null>) Region "
     "are not allowed by lockdown settings.  Please contact your administrator."},
    {2318,
     "VEX Client Configuration Manager:  The VEX client could not load lockdown settings for the "
     "region named (<null>).  Please check your installation, or contact your administrator."},
    {2319,
     "VEX Client Configuration Manager:  A lockdown profile file has become corrupt.  Please check "
     "your installation, or contact your administrator."},
    {2320,
     "VEX Client Configuration Manager:  No value could be found for (<null>) that satisfies all "
     "lockdown requirements.  The lockdown requirements in force may be conflicting."},
    {2321,
     "VEX Client Configuration Manager:  The VEX Client version is too low to run using the "
     "installed configuration data."},
    {2322,
     "VEX Client Configuration Manager:  An error occurred while installing configuration data."},
};

TEST(VEXClientErrorFormatTest, AllTwentyThreeCodesHaveTexts) {
  // The codes run from 2300 to 2322, which makes 23. A row added to or dropped from this list
  // stops the build until the number is changed too.
  static_assert(std::size(kMessages) == 23);
  for (const MessageCase& c : kMessages) {
    EXPECT_EQ(formatted(nullptr, c.code), c.text) << c.code;
  }
}

// Without an error there is no argument list to look at, so both a %d and a pair of %S directives
// have to fall back to "<null>".
TEST(VEXClientErrorFormatTest, NullErrorUsesTheGivenCodeWithoutReadingArguments) {
  EXPECT_EQ(
      formatted(nullptr, 2301),
      "The VEX Client received an VEX File that is larger than <null>k.  The connection has been "
      "rejected.");
  EXPECT_EQ(formatted(nullptr, 2314),
            "The VEX Client received a corrupt VEX File.  VEX File section <null> contains "
            "duplicate keys named "
            "(<null>)");
}

TEST(VEXClientErrorFormatTest, NullArgumentFromAFailedConstructorPrintsNull) {
  // The cast gives the variadic call the pointer type that VEXClientError_create reads back. This
  // is the state left by an argument constructor that returned null.
  ErrorPtr error(VEXClientError_create(2306, 1, static_cast<ErrorArgument*>(nullptr)));
  ASSERT_NE(error, nullptr);
  // Searching for the part around the argument is enough; the whole sentence is checked in the
  // tables above.
  EXPECT_NE(formatted(error.get()).find("named (<null>)."), std::string::npos);
}

// The two codes differ and both have templates, so the text shows which one was used.
TEST(VEXClientErrorFormatTest, ErrorCodeWinsOverTheGivenCode) {
  ErrorPtr error(VEXClientError_create(2302, 0));
  EXPECT_EQ(formatted(error.get(), 2303),
            "VEX Client Configuration Manager:  Out of memory error.");
}

TEST(VEXClientErrorFormatTest, BufferSizes) {
  const std::string text = "VEX Client Configuration Manager:  Out of memory error.";
  const auto needed = static_cast<uint32_t>(text.size() + 1);

  // Asking for the size: no buffer and a capacity of 0 return -1, yet the needed size is filled
  // in.
  uint32_t size = 0;
  EXPECT_EQ(VEXClientError_format(nullptr, 2302, nullptr, &size), -1);
  EXPECT_EQ(size, needed);

  std::vector<char> exact(needed, 'x');
  // The boundary case: a capacity equal to the text and its NUL is enough.
  size = needed;
  EXPECT_EQ(VEXClientError_format(nullptr, 2302, exact.data(), &size), 0);
  EXPECT_EQ(std::string(exact.data()), text);
  EXPECT_EQ(size, needed);

  // The fill character makes a partial write visible, as a refused call must not touch the buffer.
  std::vector<char> small(needed, 'x');
  // One byte short, which leaves no room for the terminator.
  size = needed - 1;
  EXPECT_EQ(VEXClientError_format(nullptr, 2302, small.data(), &size), -1);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(small[0], 'x') << "a too small buffer is left alone";
}

TEST(VEXClientErrorFormatTest, LongArgumentIsCutAtTheWorkArea) {
  std::string path(5000, 'p');
  ErrorPtr error(VEXClientError_create(2306, 1, ERROR_STRING(path.c_str())));
  uint32_t size = 0;
  EXPECT_EQ(VEXClientError_format(error.get(), 0, nullptr, &size), -1);
  // The path alone overfills the work area, so the text ends at 2047 characters and the rest of
  // the template is lost. The NUL brings the size to 2048.
  EXPECT_EQ(size, 2048u);
}

// The slot belongs to the process and outlives a test, so it is emptied before and after each one;
// an error left behind would otherwise show up in the next test.
class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { VEXClientError_setThreadErrorMessage(nullptr); }
  void TearDown() override { VEXClientError_setThreadErrorMessage(nullptr); }
};

TEST_F(LastErrorTest, EmptySlotGivesNull) {
  EXPECT_EQ(VEXClientError_getThreadErrorMessage(), nullptr);
}

TEST_F(LastErrorTest, StoredErrorIsADeepCopy) {
  VEXClientError* mine = VEXClientError_create(2314, 2, ERROR_WCSTRING(u"S"), ERROR_WCSTRING(u"k"));
  VEXClientError_setThreadErrorMessage(mine);
  // The expected text has to be taken while the original still exists.
  std::string expected = formatted(mine);
  VEXClientError_destroy(mine);  // the slot keeps its own copy

  ErrorPtr first(VEXClientError_getThreadErrorMessage());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->code, 2314);
  EXPECT_EQ(first->argumentCount, 2);
  EXPECT_EQ(formatted(first.get()), expected);
  first.reset();  // destroying a copy leaves the slot alone

  // A second fetch shows that reading does not empty the slot and that the first copy's release
  // did not free what the slot holds.
  ErrorPtr second(VEXClientError_getThreadErrorMessage());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(formatted(second.get()), expected);
}

TEST_F(LastErrorTest, CopiesOwnTheirArguments) {
  ErrorPtr mine(VEXClientError_create(2306, 1, ERROR_STRING("a.vex")));
  VEXClientError_setThreadErrorMessage(mine.get());
  ErrorPtr a(VEXClientError_getThreadErrorMessage());
  ErrorPtr b(VEXClientError_getThreadErrorMessage());
  ASSERT_TRUE(a && b);
  // All three errors are alive here, so different addresses do mean separate allocations. Had one
  // been freed, its address could have been reused.
  EXPECT_NE(a->arguments[0], mine->arguments[0]);
  EXPECT_NE(a->arguments[0], b->arguments[0]);
}

TEST_F(LastErrorTest, UnknownArgumentTypeAndNullCopyAsNull) {
  ErrorArgument* odd = ERROR_INT(1);
  // 9 lies outside the known types 0 to 2, so deepCopy turns the argument into null without
  // treating it as a lack of memory.
  odd->type = 9;
  ErrorPtr mine(
      VEXClientError_create(2301, 3, odd, static_cast<ErrorArgument*>(nullptr), ERROR_INT(4)));
  VEXClientError_setThreadErrorMessage(mine.get());
  ErrorPtr copy(VEXClientError_getThreadErrorMessage());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->arguments[0], nullptr);
  EXPECT_EQ(copy->arguments[1], nullptr);
  // The valid argument behind the two null ones shows that copying went on and kept the positions.
  ASSERT_NE(copy->arguments[2], nullptr);
  EXPECT_EQ(copy->arguments[2]->type, ERROR_ARGUMENT_INTEGER);
}

TEST_F(LastErrorTest, StoringNullEmptiesTheSlot) {
  ErrorPtr mine(VEXClientError_create(2302, 0));
  VEXClientError_setThreadErrorMessage(mine.get());
  // Storing null replaces the error stored just before, so an empty result here cannot come from a
  // slot that was never filled.
  VEXClientError_setThreadErrorMessage(nullptr);
  EXPECT_EQ(VEXClientError_getThreadErrorMessage(), nullptr);
}

// Each thread stores errors whose code and argument belong together: thread 2 writes code 2302
// with the value 2. The error read back may come from another thread, so the check compares the
// two parts with each other and not with t.
TEST_F(LastErrorTest, ConcurrentReportersNeverTearTheSlot) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        ErrorPtr mine(VEXClientError_create(2300 + t, 1, ERROR_INT(t)));
        VEXClientError_setThreadErrorMessage(mine.get());
        ErrorPtr seen(VEXClientError_getThreadErrorMessage());
        // No thread stores null, and each has stored an error before it reads, so the slot cannot
        // be empty here. A failed assertion leaves just this thread's function.
        ASSERT_NE(seen, nullptr);
        int32_t value;
        std::memcpy(&value, seen->arguments[0]->data, 4);
        ASSERT_EQ(seen->code, 2300 + value);
      }
    });
  }
  // A std::thread destroyed while still joinable ends the process, so each one is joined.
  for (auto& thread : threads) thread.join();
}

// The message box is a real one of the device: found on its screen, read and
// answered as a user would.
TEST(VEXClientErrorDisplayTest, ShowsTheMessageCaptionedWithTheCode) {
  ce::testing::TempDevice device;
  struct Case {
    const char* name;
    // With an error, the call below passes 0 as its code, so the number in the caption can only
    // come from the error itself.
    bool withError;
    int32_t code;
    const char16_t* caption;
    const char* text;
  };
  const Case cases[] = {
      {"error with an argument", true, 2301, u"Error number 2301",
       "The VEX Client received an VEX File that is larger than 10240k.  The connection has been "
       "rejected."},
      {"null error, the given code", false, 2303, u"Error number 2303",
       "The VEX Client received an VEX File that has an invalid character encoding."},
      {"code without a message", false, 2400, u"Error number 2400", "Could not load error message"},
  };
  for (const Case& c : cases) {
    ErrorPtr error(c.withError ? VEXClientError_create(c.code, 1, ERROR_INT(10240)) : nullptr);
    // Starts at a value the function does not return, so the 0 checked later proves that the call
    // came back.
    int32_t result = -1;
    // The message box blocks its caller until it is answered, so it runs on a thread of its own
    // while this one finds it and presses the button. The lambda refers to locals of this loop
    // pass, which is why the join comes before they go away.
    std::thread ui([&] { result = VEXClientError_display(error.get(), c.withError ? 0 : c.code); });
    ce::HWND box = ce::testing::waitForDialog(c.caption);
    if (box == nullptr) {
      ADD_FAILURE() << c.name << ": no message box\n" << ce::testing::readTranscript();
      ui.detach();  // still waiting for an answer; the process ends with it
      return;
    }
    std::string view = ce::testing::viewOf(box);
    EXPECT_NE(view.find("message box"), std::string::npos) << c.name << "\n" << view;
    EXPECT_NE(view.find("icon exclamation"), std::string::npos) << c.name << "\n" << view;
    // The view of a box with an owner would say so; the library passes a null owner.
    EXPECT_EQ(view.find("owned"), std::string::npos) << c.name << ": no owner\n" << view;
    // The quotes on both sides require the whole text to match, not merely a part of a longer one.
    EXPECT_NE(view.find(std::string("\"") + c.text + "\""), std::string::npos) << c.name << "\n"
                                                                               << view;
    // Pressing OK is what lets VEXClientError_display return; without it the join below would wait
    // forever.
    EXPECT_EQ(ce::screen::act(box, ce::screen::Action::Press, ce::IDOK), ce::ERROR_SUCCESS)
        << c.name;
    ui.join();
    // Read only after the join, which makes the other thread's write visible here.
    EXPECT_EQ(result, 0) << c.name;
  }
}

}  // namespace
