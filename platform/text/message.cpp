// FormatMessageW: the system's message texts for the platform's status codes
// and the insertion of arguments into message templates.
#include <ce/heap.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <cstdio>
#include <new>
#include <string>

namespace ce {
namespace {

struct SystemMessage {
  DWORD code;
  const char16_t* text;
};

// The texts the system shows for status codes. Each is stored without the
// line break that ends every system message.
constexpr SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough storage is available to process this command."},
    {11, u"An attempt was made to load a program with an incorrect format."},
    {13, u"The data is invalid."},
    {14, u"Not enough storage is available to complete this operation."},
    {18, u"There are no more files."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {38, u"Reached the end of the file."},
    {50, u"The request is not supported."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {112, u"There is not enough space on the disk."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {145, u"The directory is not empty."},
    {160, u"One or more arguments are not correct."},
    {183, u"Cannot create a file when that file already exists."},
    {206, u"The filename or extension is too long."},
    {234, u"More data is available."},
    {259, u"No more data is available."},
    {288, u"Attempt to release mutex not owned by caller."},
    {317, u"The system cannot find message text for the message number."},
    {1004, u"Invalid flags."},
    {1009, u"The configuration registry database is corrupt."},
    {1010, u"The configuration registry key is invalid."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1400, u"Invalid window handle."},
    {1460, u"This operation returned because the timeout period expired."},
    {10014, u"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, u"An invalid argument was supplied."},
    {11001, u"No such host is known."},
    {11004, u"The requested name is valid, but no data of the requested type was found."},
    {12002, u"The operation timed out."},
    {12007, u"The server name or address could not be resolved."},
    {12017, u"The operation was canceled."},
    {12029, u"A connection with the server could not be established."},
    {12032, u"The connection with the server must be made again."},
    {12037, u"The security certificate date is invalid or has expired."},
    {12038, u"The security certificate name does not match the name of the server."},
    {12044, u"The server requests a client certificate for authentication."},
    {12045, u"The security certificate was issued by an authority that is not trusted."},
    {12152, u"The server returned an invalid or unrecognized response."},
};

const char16_t* systemMessage(DWORD code) {
  for (const SystemMessage& message : kSystemMessages)
    if (message.code == code) return message.text;
  return nullptr;
}

// Escapes after '%' that stand for fixed text.
struct Escape {
  char16_t letter;
  const char16_t* text;
};
constexpr Escape kEscapes[] = {
    {u'%', u"%"}, {u'n', u"\r\n"}, {u'r', u"\r"}, {u't', u"\t"},
    {u' ', u" "}, {u'.', u"."},    {u'!', u"!"},
};

// The insert's printf-style type between '!' marks: flags '-' and '0', a
// width, a precision, an 'l', 'h' or 'w' size, and a conversion.
struct InsertFormat {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = 0;
  int precision = -1;
  char16_t conversion = u's';
};

bool parseInsertFormat(std::u16string_view spec, InsertFormat& format) {
  size_t at = 0;
  auto digits = [&](int& value) {
    value = 0;
    while (at < spec.size() && spec[at] >= u'0' && spec[at] <= u'9') {
      if (value > 9999) return false;  // no insert is this wide
      value = value * 10 + (spec[at++] - u'0');
    }
    return true;
  };
  for (; at < spec.size() && (spec[at] == u'-' || spec[at] == u'0'); ++at)
    (spec[at] == u'-' ? format.leftAlign : format.zeroPad) = true;
  if (!digits(format.width)) return false;
  if (at < spec.size() && spec[at] == u'.') {
    ++at;
    if (!digits(format.precision)) return false;
  }
  if (at < spec.size() && (spec[at] == u'l' || spec[at] == u'h' || spec[at] == u'w')) ++at;
  if (at + 1 != spec.size()) return false;
  format.conversion = spec[at];
  return std::u16string_view(u"sSdiuxXc").find(format.conversion) != std::u16string_view::npos;
}

void appendInsert(std::u16string& out, const InsertFormat& format, DWORD_PTR argument) {
  std::u16string body;
  switch (format.conversion) {
    case u's':
    case u'S': {
      auto text = reinterpret_cast<const char16_t*>(argument);
      body = text ? std::u16string(text) : std::u16string(u"(null)");
      if (format.precision >= 0 && body.size() > static_cast<size_t>(format.precision))
        body.resize(static_cast<size_t>(format.precision));
      break;
    }
    case u'c':
      body.assign(1, static_cast<char16_t>(argument));
      break;
    default: {
      // Integers are 32-bit, as the device passes them.
      char digits[32];
      auto value = static_cast<uint32_t>(argument);
      const char* pattern = format.conversion == u'x' ? "%.*x" : format.conversion == u'X' ? "%.*X" : "%.*u";
      int precision = format.precision < 0 ? 1 : format.precision > 20 ? 20 : format.precision;
      bool negative = (format.conversion == u'd' || format.conversion == u'i') && static_cast<int32_t>(value) < 0;
      if (negative) value = 0u - value;
      std::snprintf(digits, sizeof digits, pattern, precision, value);
      if (negative) body = u"-";
      body += widen(digits);
      if (format.zeroPad && !format.leftAlign && format.precision < 0 &&
          body.size() < static_cast<size_t>(format.width))
        body.insert(negative ? 1 : 0, static_cast<size_t>(format.width) - body.size(), u'0');
      break;
    }
  }
  size_t pad = body.size() < static_cast<size_t>(format.width) ? format.width - body.size() : 0;
  if (!format.leftAlign) out.append(pad, u' ');
  out += body;
  if (format.leftAlign) out.append(pad, u' ');
}

// Expands a message template. False (with the error) when an insert needs an
// argument that was not given as an array.
bool expand(std::u16string_view source, bool ignoreInserts, const DWORD_PTR* arguments,
            std::u16string& out, DWORD& error) {
  for (size_t at = 0; at < source.size();) {
    char16_t c = source[at++];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (at >= source.size()) break;  // a lone '%' at the end is dropped
    char16_t next = source[at];
    if (next == u'0') break;         // "%0" ends the message here
    if (next >= u'1' && next <= u'9') {
      size_t start = at - 1;
      unsigned index = next - u'0';
      ++at;
      if (at < source.size() && source[at] >= u'0' && source[at] <= u'9') index = index * 10 + (source[at++] - u'0');
      InsertFormat format;
      if (at < source.size() && source[at] == u'!') {
        size_t close = source.find(u'!', at + 1);
        if (close == std::u16string_view::npos || !parseInsertFormat(source.substr(at + 1, close - at - 1), format)) {
          error = ERROR_INVALID_PARAMETER;
          return false;
        }
        at = close + 1;
      }
      if (ignoreInserts) {
        out.append(source.substr(start, at - start));
        continue;
      }
      if (!arguments) {
        error = ERROR_INVALID_PARAMETER;
        return false;
      }
      appendInsert(out, format, arguments[index - 1]);
      continue;
    }
    ++at;
    const Escape* escape = nullptr;
    for (const Escape& e : kEscapes)
      if (e.letter == next) escape = &e;
    if (escape)
      out += escape->text;
    else
      out += next;  // any other character stands for itself
  }
  return true;
}

DWORD fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

namespace {

DWORD formatMessage(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, LPWSTR lpBuffer, DWORD nSize,
                    const DWORD_PTR* Arguments) {
  constexpr DWORD kKnown = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  bool fromString = (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0;
  bool fromSystem = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
  bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  if ((dwFlags & ~kKnown) || fromString == fromSystem || !lpBuffer || (fromString && !lpSource))
    return fail(ERROR_INVALID_PARAMETER);

  std::u16string source;
  if (fromString) {
    source = static_cast<const char16_t*>(lpSource);
  } else {
    const char16_t* text = systemMessage(dwMessageId);
    if (!text) return fail(ERROR_MR_MID_NOT_FOUND);
    source = text;
    source += u"\r\n";
  }

  // Without an argument array the arguments would be a variable argument
  // list, which this layer does not take: inserts then need the array flag.
  const DWORD_PTR* arguments = (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? Arguments : nullptr;
  std::u16string text;
  DWORD error = ERROR_SUCCESS;
  if (!expand(source, (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0, arguments, text, error))
    return fail(error);

  size_t needed = text.size() + 1;
  if (allocate) {
    size_t units = needed > nSize ? needed : nSize;
    auto* block = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, units * sizeof(char16_t)));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    text.copy(block, text.size());
    block[text.size()] = u'\0';
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
  } else {
    if (needed > nSize) return fail(ERROR_INSUFFICIENT_BUFFER);
    text.copy(lpBuffer, text.size());
    lpBuffer[text.size()] = u'\0';
  }
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD /*dwLanguageId*/,
                     LPWSTR lpBuffer, DWORD nSize, const DWORD_PTR* Arguments) {
  try {
    return formatMessage(dwFlags, lpSource, dwMessageId, lpBuffer, nSize, Arguments);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace ce
