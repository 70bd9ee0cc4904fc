// The table-driven command-line parser and seslaunch's table of four options.
#include "launchers/seslaunch/seslaunch.h"

#include "common/strings/compare.h"
#include "common/timebase/timebase.h"

#include <ce/process.h>
#include <ce/text.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace seslaunch {
namespace {

// A word such as "-5" counts as an option too, so a negative number can be given only after a
// colon, as in "/name:-5".
bool isOptionText(const char* text) { return text[0] == '/' || text[0] == '-'; }

bool takesValue(const CommandLineOption& row) {
  return row.type != kOptionSwitch && row.type != kOptionSetOne;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number read as far as its digits go. `usable` is false without a digit
// or when the number does not fit 64 bits.
struct Number {
  bool usable = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

// Reading stops at the first non-digit, so "12ab" gives 12. A leading '+' is accepted even where
// signAllowed is false.
Number readDecimal(const char* text, bool signAllowed) {
  Number n;
  if (*text == '+') {
    ++text;
  } else if (*text == '-') {
    if (!signAllowed) return n;
    n.negative = true;
    ++text;
  }
  if (!isDecimalDigit(*text)) return n;
  n.usable = true;
  for (; isDecimalDigit(*text); ++text) {
    auto digit = static_cast<uint64_t>(*text - '0');
    // Tested before multiplying, since the product itself would wrap. With magnitude
    // 1844674407370955161 the digit 5 still gives UINT64_MAX, while 6 lowers the quotient by one
    // and is refused.
    if (n.magnitude > (UINT64_MAX - digit) / 10) {
      n.usable = false;
      return n;
    }
    n.magnitude = n.magnitude * 10 + digit;
  }
  return n;
}

Number readHex(const char* text) {
  Number n;
  // The prefix is skipped only when a hexadecimal digit follows it, so "0x" alone reads as the
  // number 0 instead of being unusable.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexDigitValue(text[2]) >= 0)
    text += 2;
  if (hexDigitValue(*text) < 0) return n;
  n.usable = true;
  for (int digit; (digit = hexDigitValue(*text)) >= 0; ++text) {
    // A magnitude above this limit has one of its top four bits set, and the shift would lose it.
    // Leading zeros therefore don't count towards the 16 digits that fit.
    if (n.magnitude > (UINT64_MAX >> 4)) {
      n.usable = false;
      return n;
    }
    n.magnitude = (n.magnitude << 4) | static_cast<uint64_t>(digit);
  }
  return n;
}

template <typename T>
bool storeNumber(const CommandLineOption& row, const Number& n) {
  // A destination smaller than T is refused, so the copy below can't run past it. In a larger one
  // only the first sizeof(T) bytes are written.
  if (!n.usable || row.size < sizeof(T)) return false;
  T value{};
  if constexpr (std::numeric_limits<T>::is_signed) {
    // The most negative value has a magnitude one above the largest.
    auto limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (n.negative ? 1 : 0);
    if (n.magnitude > limit) return false;
    // Subtracting 1 before negating keeps the most negative value in range: for int8 -128 the
    // magnitude 128 gives -127 - 1. "-0" wraps to -1 in the cast and comes out as 0.
    value = n.negative ? static_cast<T>(-static_cast<int64_t>(n.magnitude - 1) - 1)
                       : static_cast<T>(n.magnitude);
  } else {
    if (n.negative || n.magnitude > std::numeric_limits<T>::max()) return false;
    value = static_cast<T>(n.magnitude);
  }
  std::memcpy(row.destination, &value, sizeof value);
  return true;
}

bool storeText(const CommandLineOption& row, const char* value) {
  // A size of 0 must leave here, because size - 1u below would wrap to a huge length. With size 4,
  // "abcdef" is stored as "abc".
  if (row.size == 0) return false;
  size_t length = std::strlen(value);
  if (length > row.size - 1u) length = row.size - 1u;
  auto* destination = static_cast<char*>(row.destination);
  std::memcpy(destination, value, length);
  destination[length] = '\0';
  return true;
}

// Appends " <argument>" to a type 11 row's text when it fits.
bool appendText(const CommandLineOption& row, const char* argument) {
  auto* destination = static_cast<char*>(row.destination);
  size_t have = strnlen(destination, row.size);
  size_t add = std::strlen(argument);
  // The two ones are the blank and the NUL: a field of 8 bytes holding "ab" takes 4 more
  // characters, not 5. A field without a NUL gives have == size and is refused.
  if (have + 1 + add + 1 > row.size) return false;
  destination[have] = ' ';
  std::memcpy(destination + have + 1, argument, add + 1);
  return true;
}

// The first row whose name matches the option argument; `value` is set to
// the text after ':' when the argument carries one.
CommandLineOption* findRow(CommandLineOption* table, const char* argument, const char** value) {
  *value = nullptr;
  for (CommandLineOption* row = table; row->name; ++row) {
    if (!isOptionText(row->name)) continue;
    size_t length = std::strlen(row->name);
    // The first character is left out of the comparison, so "-startSCD" finds the row "/startSCD".
    if (length == 0 || StrNICmpMb(row->name + 1, argument + 1, length - 1) != 0) continue;
    // An argument that merely begins with the row's name, such as "/startSCDx", passes neither
    // test and the search goes on, so a short name does not hide a longer one further down.
    if (argument[length] == '\0') return row;
    if (argument[length] == ':' && takesValue(*row)) {
      *value = argument + length + 1;
      return row;
    }
  }
  return nullptr;
}

CommandLineOption* nextPositionalRow(CommandLineOption* from) {
  for (CommandLineOption* row = from; row->name; ++row)
    if (!isOptionText(row->name)) return row;
  return nullptr;
}

// Runs only when the argument loop ends normally or by kParseStopAfterFirstValue. The early
// returns of parseOptions report their error without looking for missing required rows.
unsigned finish(CommandLineOption* table, unsigned result) {
  for (CommandLineOption* row = table; row->name; ++row)
    if ((row->flags & kOptionRequired) && !(row->flags & kOptionSeen))
      result |= kParseRequiredMissing;
  return result;
}

}  // namespace

// The result 0 can mean the number 0, no digits at all or a number too large for 64 bits.
uint64_t parseHexNumber(const char* text) {
  Number n = readHex(text);
  return n.usable ? n.magnitude : 0;
}

int storeOptionValue(CommandLineOption& row, const char* value) {
  if (!value) return 0;
  bool empty = value[0] == '\0';
  bool ok = false;
  switch (row.type) {
    case kOptionSwitch:
      ok = true;
      break;
    case kOptionSetOne:
      // The value text is ignored, but the row still needs a destination of at least 4 bytes.
      ok = storeNumber<int32_t>(row, Number{true, false, 1});
      break;
    case kOptionInt8:
      ok = storeNumber<int8_t>(row, readDecimal(value, true));
      break;
    case kOptionChar:
      ok = !empty && row.size >= 1;
      if (ok) *static_cast<char*>(row.destination) = value[0];
      break;
    case kOptionText:
    case kOptionTextRest:
      ok = storeText(row, value);
      break;
    case kOptionTextPath:
      ok = storeText(row, value[0] == '\\' ? value + 1 : value);
      break;
    case kOptionTextPointer:
      ok = row.size >= sizeof(const char*);
      if (ok) std::memcpy(row.destination, &value, sizeof value);
      break;
    case kOptionInt16:
      ok = storeNumber<int16_t>(row, readDecimal(value, true));
      break;
    case kOptionUint16:
      ok = storeNumber<uint16_t>(row, readDecimal(value, false));
      break;
    case kOptionInt32:
      ok = storeNumber<int32_t>(row, readDecimal(value, true));
      break;
    case kOptionUint32:
      ok = storeNumber<uint32_t>(row, readDecimal(value, false));
      break;
    case kOptionHex16:
      ok = storeNumber<uint16_t>(row, readHex(value));
      break;
    case kOptionHex32:
      ok = storeNumber<uint32_t>(row, readHex(value));
      break;
    case kOptionUint64:
      ok = storeNumber<uint64_t>(row, readDecimal(value, false));
      break;
    default:
      break;
  }
  return ok ? 1 : 0;
}

unsigned parseOptions(int count, char** arguments, CommandLineOption* table, unsigned flags) {
  // This return comes before the clearing below, so with no arguments the destinations and seen
  // flags keep what they held. A caller must set its destinations beforehand.
  if (count <= 0) return kParseNoArguments;
  for (CommandLineOption* row = table; row->name; ++row) {
    if (!(flags & kParseKeepDestinations) && row->destination)
      std::memset(row->destination, 0, row->size);
    row->flags &= static_cast<uint16_t>(~kOptionSeen);
  }
  CommandLineOption* positional = nextPositionalRow(table);
  CommandLineOption* appending = nullptr;
  unsigned result = 0;
  for (int i = 0; i < count; ++i) {
    const char* argument = arguments[i];
    unsigned before = result;
    CommandLineOption* stored = nullptr;
    if (isOptionText(argument)) {
      const char* value = nullptr;
      CommandLineOption* row = findRow(table, argument, &value);
      if (!row) {
        if (!(flags & kParseIgnoreUnknown)) result |= kParseBadOption;
      } else {
        // Under kParseGoOnAfterError the repeated option is still stored, so its last value wins.
        if (row->flags & kOptionSeen) {
          result |= kParseRepeated;
          if (!(flags & kParseGoOnAfterError)) return result;
        }
        // "/name 5" works like "/name:5" as long as the next word is not itself an option. Without
        // a value, text and path rows store an empty text, while a number row leaves `value` null
        // and is reported as a bad option.
        if (!value && takesValue(*row)) {
          if (i + 1 < count && !isOptionText(arguments[i + 1])) {
            value = arguments[++i];
          } else if (row->type == kOptionText || row->type == kOptionTextPath) {
            value = "";
          } else if (row->type == kOptionTextPointer) {
            // Points at the argument's own NUL, so even the empty text lies inside `arguments`, as
            // for any other type 13 value.
            value = argument + std::strlen(argument);
          }
        }
        if (takesValue(*row) && !value) {
          result |= kParseBadOption;
        } else if (storeOptionValue(*row, value ? value : "")) {
          stored = row;
        } else {
          result |= kParseBadOption;
        }
      }
    } else if (appending) {
      if (!appendText(*appending, argument)) result |= kParseNoRoom;
    } else if (!positional) {
      result |= kParseNoRoom;
    } else if (storeOptionValue(*positional, argument)) {
      stored = positional;
      // From here on each non-option argument is appended to this row, so positional rows after it
      // in the table are not reached. Options are still matched as before.
      if (positional->type == kOptionTextRest) {
        appending = positional;
      } else {
        positional = nextPositionalRow(positional + 1);
      }
    } else {
      result |= kParseBadOption;
    }
    if (stored) stored->flags |= kOptionSeen;
    // Without kParseGoOnAfterError the result is 0 until the first error, so comparing it with
    // `before` catches each one.
    if (result != before && !(flags & kParseGoOnAfterError)) return result;
    if (stored && (flags & kParseStopAfterFirstValue)) break;
  }
  return finish(table, result);
}

unsigned parseCommandLine(const char16_t* commandLine, CommandLineOption* table) {
  try {
    size_t units = commandLine ? std::char_traits<char16_t>::length(commandLine) : 0;
    // Three bytes per UTF-16 unit are enough even for UTF-8. The vector starts zeroed and its last
    // byte is withheld from the conversion, so the scan below meets a NUL.
    std::vector<char> narrow(units * 3 + 1, '\0');
    if (units > 0)
      ce::WideCharToMultiByte(ce::CP_ACP, 0, commandLine, static_cast<int>(units), narrow.data(),
                              static_cast<int>(narrow.size() - 1), nullptr, nullptr);
    std::vector<std::string> words;
    std::string word;
    // Quotes have no special meaning here: a quoted path with a blank in it becomes two words.
    for (const char* c = narrow.data(); *c; ++c) {
      if (*c == ' ' || *c == '\t') {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is cleared before the next word is
        // built.
        word.clear();
      } else {
        word += *c;
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    std::vector<char*> arguments;
    // Pointers are taken only once `words` is complete, because its growth moves the strings. The
    // strings die on return, so a type 13 value from this table must not be read afterwards.
    for (auto& w : words) arguments.push_back(w.data());
    return parseOptions(static_cast<int>(arguments.size()), arguments.data(), table, 0);
  } catch (const std::bad_alloc&) {
    ce::ExitProcess(static_cast<ce::UINT>(-1));
  }
}

void parseLaunchOptions(const char16_t* commandLine, LaunchOptions& options) {
  // Each size must match the width of its field. No row takes positional arguments, so parsing
  // stops at the first plain word that is not an option's value, and also at an unknown option:
  // options must stand before the file path.
  CommandLineOption table[] = {
      {"/startSCD", 0, kOptionUint64, 8, &options.startSCD},
      {"/gvvexStartSCD", 0, kOptionUint64, 8, &options.gvvexStartSCD},
      {"/gvvexEndVFDCD", 0, kOptionUint64, 8, &options.gvvexEndVFDCD},
      {"/gvLaunchHwnd", 0, kOptionHex32, 4, &options.launcherWindow},
      {nullptr, 0, 0, 0, nullptr},
  };
  parseCommandLine(commandLine, table);
}

void takeStartTimeToken(std::u16string& commandLine) {
  // The token is cut out inside the buffer while the string keeps its old size. Without the
  // resize, sesLauMain's test for an empty line would count characters that are gone.
  if (TakeRequestTimeStampW(commandLine.data())) commandLine.resize(commandLine.find(u'\0'));
}

}  // namespace seslaunch
