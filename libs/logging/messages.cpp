// The message of each code from the library's string table, filled in with an
// error's arguments, and the message box that shows it.
#include "libs/logging/internal.h"

#include "common/narrow/windows.h"
#include "common/strings/format.h"

#include <ce/user.h>

#include <cstring>

namespace {

// String table of the library, in the form the platform's string resources
// take (so LoadString can serve it once the library is registered as a
// module): string id = code - 2299, language 1033. The texts are the
// product's own, double blanks and spellings as shipped.
constexpr ce::WORD kEnglish = 1033;

// messageTemplate searches these rows by id. The order of the directives in a text fixes the order
// in which a raiser passes its arguments: row 15, code 2314, takes the section first and the key
// second. A changed directive needs the matching argument type at its raisers, or the message
// shows "<null>".
constexpr ce::StringEntry kStringTable[] = {
    {1, kEnglish, u"VEX Client Configuration Manager:  The operation completed successfully."},
    {2, kEnglish,
     u"The VEX Client received an VEX File that is larger than %dk.  The connection has been "
     u"rejected."},
    {3, kEnglish, u"VEX Client Configuration Manager:  Out of memory error."},
    {4, kEnglish, u"The VEX Client received an VEX File that has an invalid character encoding."},
    {5, kEnglish, u"VEX Client Configuration Manager:  Could not interpret value as a Boolean."},
    {6, kEnglish, u"VEX Client Configuration Manager:  Could not interpret value as an Integer."},
    {7, kEnglish,
     u"VEX Client Configuration Manager:  Could not find the file named (%s).  Please check your "
     u"installation, or contact your administrator."},
    {8, kEnglish,
     u"VEX Client Configuration Manager:  A filesystem error occurred while attempting to load a "
     u"file."},
    {9, kEnglish,
     u"The VEX Client received a corrupt VEX File.  The key (%S) has no associated value."},
    {10, kEnglish,
     u"The VEX Client received a corrupt VEX File.  The section named (%S) is not correctly "
     u"terminated."},
    {11, kEnglish,
     u"The VEX Client received a corrupt VEX File.  There is invalid data following the section "
     u"named (%s)."},
    {12, kEnglish,
     u"The VEX Client received a corrupt VEX File.  The name (%s) is not allowed for a section."},
    {13, kEnglish,
     u"The VEX Client received a corrupt VEX File.  The VEX File has no [ApplicationServer] "
     u"section."},
    {14, kEnglish,
     u"The VEX Client received a corrupt VEX File.  The VEX file contains duplicate sections named "
     u"(%S)."},
    {15, kEnglish,
     u"The VEX Client received a corrupt VEX File.  VEX File section %S contains duplicate keys "
     u"named (%S)"},
    {16, kEnglish,
     u"The VEX File received contains a parameter (%S) not allowed by the lockdown profile for "
     u"(%S)."},
    {17, kEnglish,
     u"The VEX File received contains a parameter (%S) whose value does not satisfy the lockdown "
     u"requirements of lockdown profile (%S)."},
    {18, kEnglish,
     u"The server (%S) is not trusted for VEX connections.  Connections to the (%S) Region are not "
     u"allowed by lockdown settings.  Please contact your administrator."},
    {19, kEnglish,
     u"VEX Client Configuration Manager:  The VEX client could not load lockdown settings for the "
     u"region "
     u"named (%s).  Please check your installation, or contact your administrator."},
    {20, kEnglish,
     u"VEX Client Configuration Manager:  A lockdown profile file has become corrupt.  Please "
     u"check your "
     u"installation, or contact your administrator."},
    {21, kEnglish,
     u"VEX Client Configuration Manager:  No value could be found for (%S) that satisfies all "
     u"lockdown "
     u"requirements.  The lockdown requirements in force may be conflicting."},
    {22, kEnglish,
     u"VEX Client Configuration Manager:  The VEX Client version is too low to run using the "
     u"installed "
     u"configuration data."},
    {23, kEnglish,
     u"VEX Client Configuration Manager:  An error occurred while installing configuration data."},
};

// Added to a row's id to get its code: 3 + 2299 = 2302.
constexpr int32_t kStringIdBase = 2299;
// This also limits a finished message to 2047 characters and its NUL.
constexpr size_t kWorkSize = 2048;  // template, text and caption work areas
constexpr char kNoMessage[] = "Could not load error message";
constexpr char kMissingArgument[] = "<null>";
// The template receives at most this many arguments.
constexpr int32_t kMaxFormatArguments = 3;

// The kind of argument a directive takes, checked against the stored type before the formatter
// sees the data. Nothing also covers 'p', which formatMessage treats apart.
enum class Wants { Integer, Text, WideText, Nothing };

// The argument type a conversion character takes.
Wants wantsOf(char conversion) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
      return Wants::Integer;
    case 's':
      return Wants::Text;
    case 'S':
      return Wants::WideText;
    default:
      return Wants::Nothing;
  }
}

// The length of the directive that starts at `format` ('%'), conversion
// included; 0 when the format ends inside it. Mirrors the formatter's syntax.
size_t directiveLength(const char* format, bool* wide) {
  // Starts behind the '%', so "%s" gives 2 and "%I64d" gives 5.
  size_t at = 1;
  *wide = false;
  for (;;) {
    char c = format[at];
    // Flags, width, precision and size letters are accepted in any order. A '*' is not among them,
    // so a directive cannot take a second argument for its width.
    if (c == '#' || c == '-' || c == '.' || c == 'h' || c == 'l' || c == 'L' ||
        (c >= '0' && c <= '9')) {
      ++at;
    } else if (c == 'I') {
      ++at;
      // Looking two characters ahead stays inside the text: the second is read only when the first
      // is '6' and so not the terminator.
      if (format[at] == '6' && format[at + 1] == '4') {
        *wide = true;
        at += 2;
      }
    } else {
      break;
    }
  }
  if (format[at] == '\0') return 0;
  return at + 1;
}

// True when the argument holds what the directive takes, NUL included.
bool argumentFits(const ErrorArgument* argument, Wants wants) {
  if (argument == nullptr || argument->size < 0) return false;
  auto size = static_cast<size_t>(argument->size);
  switch (wants) {
    case Wants::Integer:
      // The size must be exact because formatMessage copies four bytes out of the record.
      return argument->type == ERROR_ARGUMENT_INTEGER && size == sizeof(int32_t);
    case Wants::Text:
      // The formatter reads up to a NUL, so the last byte has to be one to keep it inside the
      // record.
      return argument->type == ERROR_ARGUMENT_TEXT && size >= 1 && argument->data[size - 1] == 0;
    case Wants::WideText:
      // The last UTF-16 unit must be zero in both of its bytes, and an odd size cannot be a whole
      // number of units.
      return argument->type == ERROR_ARGUMENT_WIDE_TEXT && size >= 2 && size % 2 == 0 &&
             argument->data[size - 1] == 0 && argument->data[size - 2] == 0;
    case Wants::Nothing:
      return false;
  }
  return false;
}

}  // namespace

namespace logging {

bool messageTemplate(int32_t code, char* text, size_t size) {
  for (const ce::StringEntry& entry : kStringTable) {
    if (static_cast<int32_t>(entry.id) + kStringIdBase != code) continue;
    // The templates are ASCII, the same in every ANSI code page.
    size_t at = 0;
    // One place is kept for the terminator, so a template longer than the buffer is cut. The size
    // must be at least 1.
    for (; entry.text[at] != 0 && at + 1 < size; ++at) text[at] = static_cast<char>(entry.text[at]);
    text[at] = '\0';
    return true;
  }
  return false;
}

// Walks the template once, copying plain characters and passing each directive to FormatStringN
// with at most one argument. `at` is both the write position and the length so far; it must stay
// below `size`, so the count added after each formatter call has to be that of the characters
// stored.
size_t formatMessage(const char* format, const VEXClientError* error, char* text, size_t size) {
  size_t at = 0;
  int32_t next = 0;  // the argument the next directive takes
  while (*format != '\0' && at + 1 < size) {
    if (*format != '%') {
      text[at++] = *format++;
      continue;
    }
    bool wide = false;
    size_t length = directiveLength(format, &wide);
    // The unfinished directive is dropped and the text built so far is kept.
    if (length == 0) break;  // a lone '%' at the end
    char conversion = format[length - 1];
    Wants wants = wantsOf(conversion);
    char directive[32];
    // A directive is shortened to 31 characters to fit. Its conversion is then put back at the
    // end: with a length of 40, kept is 31 and directive[30] receives the conversion character.
    size_t kept = length < sizeof directive ? length : sizeof directive - 1;
    std::memcpy(directive, format, kept);
    directive[kept - 1] = conversion;
    directive[kept] = '\0';
    // Moves on before the branches below, so that each `continue` resumes behind the directive.
    format += length;

    // 'p' is left out here because it takes an argument. argumentFits then refuses it, so it
    // prints "<null>" and no address is shown.
    if (wants == Wants::Nothing && conversion != 'p') {
      // "%%" and unknown conversions print themselves and take nothing.
      at += static_cast<size_t>(FormatStringN(text + at, size - at, directive));
      continue;
    }
    const ErrorArgument* argument = nullptr;
    // A fourth directive gets no argument, whatever the error holds.
    if (error != nullptr && next < error->argumentCount && next < kMaxFormatArguments) {
      argument = error->arguments[next];
    }
    // Counts a missing or mismatched argument as well, so later directives still meet their own
    // arguments.
    ++next;
    if (!argumentFits(argument, wants)) {
      // Uses "%s" in place of the template's directive, which may be a %d and could not print this
      // text.
      at += static_cast<size_t>(FormatStringN(text + at, size - at, "%s", kMissingArgument));
      continue;
    }
    switch (wants) {
      case Wants::Integer: {
        int32_t value;
        // The data is a plain byte array; copying avoids assuming that it is aligned for an
        // integer.
        std::memcpy(&value, argument->data, sizeof value);
        int stored =
            wide ? FormatStringN(text + at, size - at, directive, static_cast<long long>(value))
                 : FormatStringN(text + at, size - at, directive, static_cast<int>(value));
        at += static_cast<size_t>(stored);
        break;
      }
      case Wants::Text:
        at += static_cast<size_t>(FormatStringN(text + at, size - at, directive,
                                                reinterpret_cast<const char*>(argument->data)));
        break;
      case Wants::WideText:
        at += static_cast<size_t>(FormatStringN(text + at, size - at, directive,
                                                reinterpret_cast<const char16_t*>(argument->data)));
        break;
      // argumentFits has already turned this case away; it is listed to complete the switch.
      case Wants::Nothing:
        break;
    }
  }
  text[at] = '\0';
  return at;
}

}  // namespace logging

extern "C" {

int32_t VEXClientError_format(const VEXClientError* error, int32_t code, char* buffer,
                              uint32_t* size) {
  char text[kWorkSize];
  // The fallback text is in place first and stays when the code has no template.
  std::strcpy(text, kNoMessage);
  size_t length = sizeof kNoMessage - 1;
  if (error != nullptr) code = error->code;
  char format[kWorkSize];
  if (logging::messageTemplate(code, format, sizeof format)) {
    length = logging::formatMessage(format, error, text, sizeof text);
  }
  auto needed = static_cast<uint32_t>(length + 1);
  if (size == nullptr) return -1;
  // Compares the caller's capacity before *size is overwritten with the needed one. A call with a
  // null buffer thus serves to ask for the size.
  bool fits = buffer != nullptr && *size >= needed;
  *size = needed;
  if (!fits) return -1;
  std::memcpy(buffer, text, needed);
  return 0;
}

int32_t VEXClientError_display(const VEXClientError* error, int32_t code) {
  // Settled here as well as in VEXClientError_format, because the caption needs the same code.
  if (error != nullptr) code = error->code;
  char caption[64];
  FormatStringN(caption, sizeof caption, "Error number %i", static_cast<int>(code));
  char text[kWorkSize];
  uint32_t size = sizeof text;
  // The buffer is as large as the formatter's own work area, so a message always fits.
  if (VEXClientError_format(error, code, text, &size) != 0) return 0;
  AnsiMessageBox(nullptr, text, caption, ce::MB_OK | ce::MB_ICONEXCLAMATION);
  return 0;
}

}  // extern "C"
