// FormatMessageW: system texts, inserts from an argument array, allocation
// and the errors callers rely on.
#include <ce/heap.h>
#include <ce/testing/device.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <string>

namespace ce {
namespace {

// Exercises FormatMessageW in two ways. The table tests mostly go through format(), which folds
// the text or the last error into one string, so that good and bad outcomes compare alike. Tests
// of exact counts, buffer sizes, allocation and last-error values call the function directly. The
// fixture holds a TempDevice, and since gtest builds a new fixture for each test, no test sees the
// device of another.
class FormatMessageTest : public ::testing::Test {
 protected:
  testing::TempDevice device_;
};

// Formats into a fixed buffer; the text, or "<error N>".
std::u16string format(DWORD flags, const void* source, DWORD id, const DWORD_PTR* args) {
  char16_t buffer[512];
  DWORD n = FormatMessageW(flags, source, id, 0, buffer, 512, args);
  // Failure becomes ordinary text such as "<error 87>", so a table row can expect an error with
  // the same comparison it uses for a message.
  if (n == 0) return u"<error " + widen(std::to_string(GetLastError())) + u">";
  // The returned count leaves out the terminator, so it must equal the length found by scanning
  // the buffer.
  EXPECT_EQ(n, wideLength(buffer));
  return std::u16string(buffer, n);
}

// Only the pointer goes into the array, so the text must outlive the call; the tests pass string
// literals, which do.
DWORD_PTR arg(const char16_t* text) { return reinterpret_cast<DWORD_PTR>(text); }

TEST_F(FormatMessageTest, SystemTextsOfStatusCodes) {
  struct Case {
    DWORD code;
    std::u16string_view text;
  };
  const Case kCases[] = {
      {ERROR_FILE_NOT_FOUND, u"No file of that name was found.\r\n"},
      {ERROR_INVALID_PARAMETER, u"A parameter is not valid.\r\n"},
      {12002, u"The request timed out.\r\n"},
      {12007, u"The server name could not be resolved.\r\n"},
      {12029, u"No connection could be made to the server.\r\n"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code,
                     nullptr),
              c.text)
        << c.code;
}

TEST_F(FormatMessageTest, EveryStatusCodeTheSystemShowsHasAText) {
  constexpr DWORD kCodes[] = {
      ERROR_SUCCESS,
      ERROR_INVALID_FUNCTION,
      ERROR_FILE_NOT_FOUND,
      ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY,
      ERROR_BAD_FORMAT,
      ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY,
      ERROR_NO_MORE_FILES,
      ERROR_WRITE_FAULT,
      ERROR_READ_FAULT,
      ERROR_SHARING_VIOLATION,
      ERROR_HANDLE_EOF,
      ERROR_NOT_SUPPORTED,
      ERROR_FILE_EXISTS,
      ERROR_INVALID_PARAMETER,
      ERROR_BROKEN_PIPE,
      ERROR_DISK_FULL,
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME,
      ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND,
      ERROR_DIR_NOT_EMPTY,
      ERROR_BAD_ARGUMENTS,
      ERROR_ALREADY_EXISTS,
      ERROR_FILENAME_EXCED_RANGE,
      ERROR_MORE_DATA,
      ERROR_NO_MORE_ITEMS,
      ERROR_NOT_OWNER,
      ERROR_NO_UNICODE_TRANSLATION,
      ERROR_INVALID_WINDOW_HANDLE,
      ERROR_TIMEOUT,
      ERROR_BADDB,
      ERROR_BADKEY,
      ERROR_CANTOPEN,
      ERROR_CANTREAD,
      ERROR_CANTWRITE,
      ERROR_KEY_DELETED,
      ERROR_MR_MID_NOT_FOUND,
      ERROR_INVALID_FLAGS,
      12002,
      12007,
      12017,
      12029,
      12032,
      12037,
      12038,
      12044,
      12045,
      12152,
  };
  for (DWORD code : kCodes) {
    // No inserts are ignored and no arguments are given, so a system text with an insert in it
    // would come back as an error here.
    std::u16string text = format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, nullptr);
    // An assertion rather than an expectation, because size() - 2 below would wrap around for a
    // text shorter than two units and make substr throw.
    ASSERT_GT(text.size(), 3u) << code;
    // "<error N>" is itself longer than three units, so the size check alone would let a failed
    // lookup through.
    EXPECT_NE(text.substr(0, 6), u"<error") << code;
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << code;
  }
}

TEST_F(FormatMessageTest, UnknownCodeHasNoText) {
  char16_t buffer[64];
  // Cleared first, so that the check below cannot pass on a code left by an earlier call.
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x2BAD, 0, buffer, 64, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST_F(FormatMessageTest, TemplatesFromStrings) {
  const DWORD_PTR four[] = {arg(u"one"), arg(u"two"), arg(u"three"), arg(u"four")};
  // Integers travel in pointer-sized slots. Going through uint32_t leaves -7 as 0xFFFFFFF9 with no
  // sign bits above it, so "%2!d!" must read the low 32 bits as a signed number to print -7.
  const DWORD_PTR numbers[] = {42, static_cast<DWORD_PTR>(static_cast<uint32_t>(-7)), 0xBEEF, 'Z'};
  struct Case {
    const char* name;
    const char16_t* source;
    const DWORD_PTR* args;
    DWORD extraFlags;
    std::u16string_view expected;
  };
  // Widths count units: "one" in a width of 5 gets two spaces, before it or, with the minus sign,
  // after it. The row with ignored inserts shows that "%%" still shrinks to "%" while "%1" and
  // "%2!d!" stay as written.
  const Case kCases[] = {
      {"four inserts in any order", u"%4 %1 %3 %2", four, 0, u"four one three two"},
      {"repeated insert", u"%1-%1", four, 0, u"one-one"},
      {"percent and line break", u"100%% done%nnext", four, 0, u"100% done\r\nnext"},
      {"%0 ends the text", u"kept%0 dropped", four, 0, u"kept"},
      {"other escapes", u"a%tb%.%!% c", four, 0, u"a\tb.! c"},
      {"string type", u"[%2!s!]", four, 0, u"[two]"},
      {"width and left align", u"[%1!5s!][%1!-5s!]", four, 0, u"[  one][one  ]"},
      {"integers", u"%1!d! %2!d! %3!x! %3!X! %4!c!", numbers, 0, u"42 -7 beef BEEF Z"},
      {"zero padded", u"0x%3!08X!", numbers, 0, u"0x0000BEEF"},
      {"ignored inserts stay", u"%1 and %2!d! 100%%", nullptr, FORMAT_MESSAGE_IGNORE_INSERTS,
       u"%1 and %2!d! 100%"},
      {"line breaks kept", u"a\r\nb", nullptr, 0, u"a\r\nb"},
      {"trailing lone percent dropped", u"end%", nullptr, 0, u"end"},
  };
  for (const Case& c : kCases) {
    // The array flag is set even for rows whose args are null. That is accepted because those rows
    // have no inserts or ignore them; a live insert with a null array is an error, as the next
    // test shows.
    DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | c.extraFlags;
    EXPECT_EQ(format(flags, c.source, 0, c.args), c.expected) << c.name;
  }
}

TEST_F(FormatMessageTest, InsertsWithoutAnArgumentArrayAreRefused) {
  const DWORD_PTR one[] = {arg(u"x")};
  struct Case {
    const char* name;
    DWORD flags;
    const char16_t* source;
    const DWORD_PTR* args;
  };
  // Each row spoils one thing: the first passes a good array without the flag that announces it,
  // the second sets the flag without an array, and the last two have a good array but a malformed
  // type.
  const Case kCases[] = {
      {"array flag missing", FORMAT_MESSAGE_FROM_STRING, u"%1", one},
      {"array missing", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1", nullptr},
      {"unclosed type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!d", one},
      {"unknown type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!q!", one},
  };
  // 87 is ERROR_INVALID_PARAMETER.
  for (const Case& c : kCases)
    EXPECT_EQ(format(c.flags, c.source, 0, c.args), u"<error 87>") << c.name;
}

TEST_F(FormatMessageTest, SizesAndAllocation) {
  const DWORD flags = FORMAT_MESSAGE_FROM_STRING;
  char16_t buffer[8];
  // "abcdefg" and its terminator fill 8 units exactly; 7 are too few.
  EXPECT_EQ(FormatMessageW(flags, u"abcdefg", 0, 0, buffer, 8, nullptr), 7u);
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  SetLastError(0);
  // The array still has 8 units; only the size passed in is too small by one, for the terminator.
  EXPECT_EQ(FormatMessageW(flags, u"abcdefg", 0, 0, buffer, 7, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Allocated: at least nSize units, freed with LocalFree.
  char16_t* allocated = nullptr;
  const DWORD_PTR args[] = {arg(u"world")};
  // With the allocate flag the buffer parameter carries the address of a pointer, hence the cast,
  // and the size of 100 is a minimum for the allocation. The result is 11: "hello " is 6 units and
  // "world" 5.
  EXPECT_EQ(FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           u"hello %1", 0, 0, reinterpret_cast<LPWSTR>(&allocated), 100, args),
            11u);
  // Stops the test before a string is built from a null pointer.
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated), u"hello world");
  // LocalSize counts bytes: 100 units of two bytes are 200, although the text and its terminator
  // need only 24.
  EXPECT_GE(LocalSize(allocated), 200u);
  EXPECT_EQ(LocalFree(allocated), nullptr);

  // Reset so that the check after the next call sees a pointer that call stored, not the one just
  // freed.
  allocated = nullptr;
  // A minimum of 0 leaves the size of the block to the length of the text.
  EXPECT_GT(
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                     ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
      0u);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated), u"Access was refused.\r\n");
  LocalFree(allocated);
}

TEST_F(FormatMessageTest, BadFlagCombinations) {
  char16_t buffer[32];
  struct Case {
    const char* name;
    DWORD flags;
    const void* source;
    LPWSTR out;
  };
  const Case kCases[] = {
      {"no source kind", 0, u"x", buffer},
      {"both source kinds", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, u"x", buffer},
      {"string source missing", FORMAT_MESSAGE_FROM_STRING, nullptr, buffer},
      {"no output", FORMAT_MESSAGE_FROM_STRING, u"x", nullptr},
      {"module source", 0x00000800 | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, buffer},
  };
  for (const Case& c : kCases) {
    // Reset for each row, so that every call has to set the error itself.
    SetLastError(0);
    // Id 2 is ERROR_FILE_NOT_FOUND, which has a system text, so the module row fails for its flags
    // and not for want of a message.
    EXPECT_EQ(FormatMessageW(c.flags, c.source, 2, 0, c.out, 32, nullptr), 0u) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
}

}  // namespace
}  // namespace ce
