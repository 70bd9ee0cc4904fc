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
    {0, u"Done."},
    {1, u"This function is not available here."},
    {2, u"No file of that name was found."},
    {3, u"A folder on the path was not found."},
    {4, u"Too many files are open."},
    {5, u"Access was refused."},
    {6, u"The handle is not valid."},
    {8, u"There is not enough memory for this command."},
    {11, u"The program file is not in a format that can be loaded."},
    {13, u"The data is not valid."},
    {14, u"There is not enough memory to finish this operation."},
    {18, u"No more files were found."},
    {29, u"Writing to the device failed."},
    {30, u"Reading from the device failed."},
    {32, u"The file is in use by another process."},
    {38, u"The end of the file was reached."},
    {50, u"This request is not supported."},
    {80, u"A file of that name already exists."},
    {87, u"A parameter is not valid."},
    {109, u"The pipe was closed."},
    {112, u"The storage is full."},
    {122, u"The buffer given is too small."},
    {123, u"The name of the file, folder or volume is not valid."},
    {126, u"The module was not found."},
    {127, u"The procedure was not found in the module."},
    {145, u"The folder is not empty."},
    {160, u"One or more arguments are not valid."},
    {183, u"The file or object already exists."},
    {206, u"The file name or its extension is too long."},
    {234, u"More data is available than fits."},
    {259, u"There are no more items."},
    {288, u"The mutex is not owned by the caller."},
    {317, u"No text exists for this message number."},
    {1004, u"The flags are not valid."},
    {1009, u"The registry store is damaged."},
    {1010, u"The registry key is not valid."},
    {1011, u"The registry key could not be opened."},
    {1012, u"The registry key could not be read."},
    {1013, u"The registry key could not be written."},
    {1018, u"The registry key has been deleted."},
    {1113, u"A character has no equivalent in the target code page."},
    {1400, u"The window handle is not valid."},
    {1460, u"The operation ran out of time."},
    {10014, u"An address given to the sockets library is not valid."},
    {10022, u"An argument given to the sockets library is not valid."},
    {11001, u"The host is not known."},
    {11004, u"The name is known but has no address of the requested kind."},
    {12002, u"The request timed out."},
    {12007, u"The server name could not be resolved."},
    {12017, u"The operation was cancelled."},
    {12029, u"No connection could be made to the server."},
    {12032, u"The request must be sent again."},
    {12037, u"The server's certificate has expired or is not yet valid."},
    {12038, u"The server's certificate was issued for another name."},
    {12044, u"The server asks for a client certificate."},
    {12045, u"The server's certificate was issued by an authority that is not trusted."},
    {12152, u"The server's response could not be understood."},
};

// Scans the table from the top, so entries may stand in any order; with a duplicate code the first
// would win. A null result becomes ERROR_MR_MID_NOT_FOUND in formatMessage.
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
  // -1 means that no precision was given, which differs from 0: a string with precision 0 is cut
  // to nothing, without one it is inserted whole.
  int precision = -1;
  // The default serves inserts without a type, so a plain "%1" reads its argument as a string
  // pointer.
  char16_t conversion = u's';
};

// Reads the type from left to right; each part but the conversion may be absent. For "-8.3lx" it
// sets leftAlign, width 8 and precision 3, skips the 'l' and stores 'x'. On false, format may be
// partly filled and must not be used.
bool parseInsertFormat(std::u16string_view type, InsertFormat& format) {
  size_t at = 0;
  auto digits = [&](int& value) {
    value = 0;
    while (at < type.size() && type[at] >= u'0' && type[at] <= u'9') {
      // Checked before the multiplication, so the value stays at 99999 or below and cannot
      // overflow an int: "12345" passes, a sixth digit is refused.
      if (value > 9999) return false;  // no insert is this wide
      value = value * 10 + (type[at++] - u'0');
    }
    return true;
  };
  // Leading zeros are flags, not width digits: "08" sets zeroPad and width 8, while "10" is width
  // 10 without zeroPad, because the '1' ends this loop.
  for (; at < type.size() && (type[at] == u'-' || type[at] == u'0'); ++at)
    (type[at] == u'-' ? format.leftAlign : format.zeroPad) = true;
  if (!digits(format.width)) return false;
  if (at < type.size() && type[at] == u'.') {
    ++at;
    if (!digits(format.precision)) return false;
  }
  if (at < type.size() && (type[at] == u'l' || type[at] == u'h' || type[at] == u'w')) ++at;
  // Exactly one character must be left. This refuses an empty type, as in "%1!!", and anything
  // longer, such as "lld", where one 'l' is skipped and two characters remain.
  if (at + 1 != type.size()) return false;
  format.conversion = type[at];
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
      const char* pattern = format.conversion == u'x'   ? "%.*x"
                            : format.conversion == u'X' ? "%.*X"
                                                        : "%.*u";
      // A missing precision becomes 1 so that 0 still prints as "0"; a precision of 0 would print
      // nothing for it. The cap of 20 keeps digits and terminator inside the 32-byte buffer.
      int precision = format.precision < 0 ? 1 : format.precision > 20 ? 20 : format.precision;
      bool negative = (format.conversion == u'd' || format.conversion == u'i') &&
                      static_cast<int32_t>(value) < 0;
      // Negating as unsigned gives the magnitude without signed overflow: 0x80000000 stays
      // 0x80000000 and prints as 2147483648 after the '-'.
      if (negative) value = 0u - value;
      std::snprintf(digits, sizeof digits, pattern, precision, value);
      if (negative) body = u"-";
      body += widen(digits);
      // Zeros go between sign and digits: -42 with "06d" becomes "-00042", not "000-42". A '-'
      // flag or an explicit precision turns zero padding off.
      if (format.zeroPad && !format.leftAlign && format.precision < 0 &&
          body.size() < static_cast<size_t>(format.width))
        body.insert(negative ? 1 : 0, static_cast<size_t>(format.width) - body.size(), u'0');
      break;
    }
  }
  // Text longer than the width is not cut, and pad is then 0. "ab" with width 5 gets 3 spaces, in
  // front unless leftAlign is set.
  size_t pad = body.size() < static_cast<size_t>(format.width) ? format.width - body.size() : 0;
  if (!format.leftAlign) out.append(pad, u' ');
  out += body;
  if (format.leftAlign) out.append(pad, u' ');
}

// Expands a message template. False (with the error) when an insert needs an
// argument that was not given as an array.
bool expand(std::u16string_view source, bool ignoreInserts, const DWORD_PTR* arguments,
            std::u16string& out, DWORD& error) {
  // One pass over source only: inserted arguments are not scanned again, so a '%' inside an
  // argument comes out unchanged. On false, out holds the part expanded so far.
  for (size_t at = 0; at < source.size();) {
    char16_t c = source[at++];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (at >= source.size()) break;  // a lone '%' at the end is dropped
    char16_t next = source[at];
    if (next == u'0') break;  // "%0" ends the message here
    if (next >= u'1' && next <= u'9') {
      size_t start = at - 1;
      unsigned index = next - u'0';
      ++at;
      // At most two digits are taken, so the index runs from 1 to 99; "%123" is insert 12 followed
      // by a literal '3'.
      if (at < source.size() && source[at] >= u'0' && source[at] <= u'9')
        index = index * 10 + (source[at++] - u'0');
      InsertFormat format;
      if (at < source.size() && source[at] == u'!') {
        // For "%1!08x!" the marks are at 2 and 6, the type is "08x", and scanning resumes at 7. A
        // missing closing mark or a malformed type fails even when inserts are ignored.
        size_t close = source.find(u'!', at + 1);
        if (close == std::u16string_view::npos ||
            !parseInsertFormat(source.substr(at + 1, close - at - 1), format)) {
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
      // Inserts count from 1 and the array from 0. The array's length is not known here, so the
      // caller must supply an argument for the highest number used.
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

DWORD formatMessage(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, LPWSTR lpBuffer,
                    DWORD nSize, const DWORD_PTR* Arguments) {
  constexpr DWORD kKnown = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  bool fromString = (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0;
  bool fromSystem = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
  bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  // Comparing the two source flags refuses both "neither" and "both". lpBuffer is needed in each
  // mode: it is the output buffer or, with allocate, the place where the new pointer is stored.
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
    // nSize is a minimum here: "Done." with its line break needs 8 units, so nSize 64 allocates 64
    // units, 128 bytes. The caller owns the block and releases it with LocalFree.
    size_t units = needed > nSize ? needed : nSize;
    auto* block = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, units * sizeof(char16_t)));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    text.copy(block, text.size());
    block[text.size()] = u'\0';
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
  } else {
    // Checked before copying, so a short buffer is left untouched. "Done." and its line break need
    // 8 units with the terminator: nSize 7 fails, nSize 8 returns 7.
    if (needed > nSize) return fail(ERROR_INSUFFICIENT_BUFFER);
    text.copy(lpBuffer, text.size());
    lpBuffer[text.size()] = u'\0';
  }
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD /*dwLanguageId*/,
                     LPWSTR lpBuffer, DWORD nSize, const DWORD_PTR* Arguments) {
  // The strings in formatMessage can throw when memory runs out, while callers expect 0 and an
  // error code. Nothing after LocalAlloc throws, so no block is lost on this path.
  try {
    return formatMessage(dwFlags, lpSource, dwMessageId, lpBuffer, nSize, Arguments);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace ce
