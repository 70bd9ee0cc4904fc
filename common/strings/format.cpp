// FormatString, FormatStringN and SPrintf: the system's formatter.
#include "common/strings/format.h"

#include <cstdint>

namespace {

// Stores characters while at least two bytes are left (one for the character,
// one for the NUL that finish() stores).
class Output {
 public:
  // `size` must be at least 1, because finish() stores a NUL unconditionally; FormatString checks
  // this first.
  Output(char* buffer, size_t size) : at_(buffer), left_(size) {}
  // `left_` includes the byte kept for the NUL, so a buffer of 4 takes three characters and is
  // then full.
  bool full() const { return left_ < 2; }
  void put(char c) {
    if (full()) return;
    *at_++ = c;
    --left_;
    ++stored_;
  }
  // A zero or negative count stores nothing, which putHex relies on when the digits exceed the
  // width.
  void repeat(char c, int count) {
    for (int i = 0; i < count; ++i) put(c);
  }
  int finish() {
    *at_ = '\0';
    return stored_;
  }

 private:
  char* at_;
  size_t left_;
  int stored_ = 0;
};

enum class Size { Short, Long, Wide };

// The largest positive value of each size; a value above it is negative.
constexpr uint64_t maxSigned(Size size) {
  switch (size) {
    case Size::Short:
      return 32767u;
    case Size::Long:
      return 2147483647u;
    case Size::Wide:
      return 0x7FFFFFFFFFFFFFFFull;
  }
  return 0;
}

struct Directive {
  bool left = false;
  bool zero = false;
  int width = 0;
  Size size = Size::Short;
};

void putDecimal(Output& out, const Directive& d, uint64_t magnitude, bool negative) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are collected lowest
  // first and written out backwards, and the do loop makes zero print as "0".
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign takes one column of the width: -42 in width 5 leaves 2 for padding, giving "  -42"
  // with spaces or "-0042" with zeros.
  int padding = d.width - count - (negative ? 1 : 0);
  if (padding < 0) padding = 0;
  char pad = d.zero ? '0' : ' ';
  if (d.left) {
    if (negative) out.put('-');
    while (count > 0) out.put(digits[--count]);
    out.repeat(pad, padding);
  } else if (d.zero) {
    if (negative) out.put('-');
    out.repeat(pad, padding);
    while (count > 0) out.put(digits[--count]);
  } else {
    out.repeat(pad, padding);
    if (negative) out.put('-');
    while (count > 0) out.put(digits[--count]);
  }
}

// Padding goes in front of the digits even when `left` is set; this routine does not consult that
// flag.
void putHex(Output& out, const Directive& d, uint32_t value, bool upper) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char digits[8];
  int count = 0;
  do {
    char c = kDigits[value & 0xF];
    if (!upper && c >= 'A') c = static_cast<char>(c + 32);
    digits[count++] = c;
    value >>= 4;
  } while (value != 0);
  out.repeat(d.zero ? '0' : ' ', d.width - count);
  while (count > 0) out.put(digits[--count]);
}

// Serves both 8-bit and 16-bit text. `null` is the placeholder printed for a null pointer, and it
// is padded to the width like any other text.
template <typename Unit>
void putText(Output& out, const Directive& d, const Unit* text, const char* null) {
  size_t length = 0;
  if (text == nullptr) {
    for (const char* p = null; *p; ++p) ++length;
  } else {
    while (text[length] != 0) ++length;
  }
  int padding = d.width > static_cast<int>(length) ? d.width - static_cast<int>(length) : 0;
  if (!d.left) out.repeat(' ', padding);
  for (size_t i = 0; i < length; ++i) {
    // A 16-bit unit keeps only its low byte, with no code page conversion: 0x00E9 is stored as
    // 0xE9.
    out.put(text ? static_cast<char>(static_cast<unsigned>(text[i]) & 0xFF) : null[i]);
  }
  if (d.left) out.repeat(' ', padding);
}

// 'p': the pointer's high and low halves as upper-case hexadecimal, each with
// leading zeros to half the pointer's digits. The 32-bit layout was 16:16 bits
// ("%04lX:%04lX"); a 64-bit pointer splits 32:32.
void putPointer(Output& out, const void* pointer) {
  auto value = reinterpret_cast<uintptr_t>(pointer);
  constexpr unsigned kHalfBits = sizeof(uintptr_t) * 4;
  Directive half;
  half.zero = true;
  half.width = kHalfBits / 4;
  auto high = static_cast<uint32_t>(static_cast<uint64_t>(value) >> kHalfBits);
  auto low = static_cast<uint32_t>(value & ((uintptr_t{1} << kHalfBits) - 1));
  putHex(out, half, high, true);
  out.put(':');
  putHex(out, half, low, true);
}

void formatInto(Output& out, const char* f, va_list args) {
  // Once the output is full the rest of the format is not read, and neither are its arguments.
  while (*f != '\0' && !out.full()) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    Directive d;
    // Flags, width, precision and size, in any order.
    for (;;) {
      char c = *f;
      if (c == '#') {
        ++f;
      } else if (c == '-') {
        d.left = true;
        ++f;
      } else if (c == '0' && d.width == 0) {
        // A '0' is a flag only until a width digit has been read: in "%08x" it selects zero
        // padding, in "%10d" it belongs to the width. It also cancels an earlier '-'.
        d.zero = true;
        d.left = false;
        ++f;
      } else if (c >= '0' && c <= '9') {
        d.width = d.width * 10 + (c - '0');
        ++f;
      } else if (c == '.') {
        // The precision is read past and dropped, so "%.3s" still prints the whole string.
        ++f;
        while (*f >= '0' && *f <= '9') ++f;
      } else if (c == 'h') {
        d.size = Size::Short;
        ++f;
      } else if (c == 'l' || c == 'L') {
        d.size = Size::Long;
        ++f;
      } else if (c == 'I') {
        ++f;
        // The second character is looked at only after a '6', so the check cannot run past the
        // format's NUL.
        if (f[0] == '6' && f[1] == '4') {
          d.size = Size::Wide;
          f += 2;
        } else {
          d.size = Size::Short;
        }
      } else {
        break;
      }
    }
    char conversion = *f;
    if (conversion == '\0') return;  // a lone '%' at the end
    ++f;
    switch (conversion) {
      case 'd':
      case 'i': {
        // A short argument arrives promoted to int, so both the 16-bit and the 'l' size read an
        // unsigned int; only I64 reads 64 bits.
        uint64_t value =
            d.size == Size::Wide ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        uint64_t max = maxSigned(d.size);
        // The argument was read as unsigned, so a negative number shows up as a value above the
        // maximum. For a 16-bit -5 the value is 0xFFFFFFFB; negating it and masking with 32767
        // gives the magnitude 5.
        if (value > max) {
          putDecimal(out, d, (0 - value) & max, true);
        } else {
          putDecimal(out, d, value, false);
        }
        break;
      }
      // The 16-bit default does not narrow this conversion: 40000 without a prefix prints as
      // 40000.
      case 'u': {
        uint64_t value =
            d.size == Size::Wide ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        putDecimal(out, d, value, false);
        break;
      }
      case 'x':
      case 'X':
        putHex(out, d, va_arg(args, unsigned int), conversion == 'X');
        break;
      case 'c':
        out.put(static_cast<char>(va_arg(args, int) & 0xFF));
        break;
      case 's':
        putText(out, d, va_arg(args, const char*), "<null>");
        break;
      case 'S':
        putText(out, d, va_arg(args, const char16_t*), "<NULL>");
        break;
      case 'p':
        putPointer(out, va_arg(args, const void*));
        break;
      default:
        // "%%" ends up here too and prints one '%' without using an argument.
        out.put(conversion);
        break;
    }
  }
}

}  // namespace

int FormatString(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  Output out(buffer, size);
  if (format != nullptr) {
    // Formatting consumes the copy, so the caller's own list keeps its position and remains the
    // caller's to end.
    va_list copy;
    va_copy(copy, args);
    formatInto(out, format, copy);
    va_end(copy);
  }
  // Unlike snprintf, the result does not reveal the length that was needed: "abcdef" into 4 bytes
  // stores "abc" and returns 3.
  return out.finish();
}

int FormatStringN(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int stored = FormatString(buffer, size, format, args);
  va_end(args);
  return stored;
}

int SPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int stored = FormatString(buffer, size, format, args);
  va_end(args);
  return stored;
}
