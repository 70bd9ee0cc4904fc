// TypedValue: the integer and boolean readings of a text, and the small text
// routines that the library's pieces share.
#include "libs/confstore/internal.h"

#include "common/initext/encoding.h"

#include <ce/text.h>

#include <cstdint>

namespace {

// Reads UTF-16 text as a 32-bit integer or a boolean and records in one TypedValue which of the
// readings hold. TypedValue_fromText tries the boolean reading, which falls back on the integer
// one after its word list, and then the integer reading, so "1" sets both flags. The parsers write
// their output on success alone and share no state. The remaining functions are stand-alone
// conversion and comparison helpers.
int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

struct BooleanWord {
  const char16_t* word;
  int32_t value;
};
constexpr BooleanWord kBooleanWords[] = {
    {u"True", 1}, {u"Yes", 1}, {u"On", 1}, {u"False", 0}, {u"No", 0}, {u"Off", 0},
};

}  // namespace

int32_t TypedValue_parseInteger(const char16_t* text, int32_t* out) {
  // Unsigned arithmetic: the reading wraps in 32 bits without overflow checks.
  uint32_t value = 0;
  if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    for (const char16_t* at = text + 2; *at != 0; ++at) {
      int digit = hexDigit(*at);
      if (digit < 0) return kConfstoreNotAnInteger;
      // Bits beyond the 32nd are dropped, so "0x100000001" reads as 1.
      value = value * 16 + static_cast<uint32_t>(digit);
    }
  } else {
    for (const char16_t* at = text; *at != 0; ++at) {
      // Signs and blanks are refused too: "-1" is no integer, while "4294967295" wraps to -1.
      if (*at < u'0' || *at > u'9') return kConfstoreNotAnInteger;
      value = value * 10 + static_cast<uint32_t>(*at - u'0');
    }
  }
  *out = static_cast<int32_t>(value);
  return kConfstoreOk;
}

int32_t TypedValue_parseBoolean(const char16_t* text, int32_t* out) {
  for (const auto& row : kBooleanWords) {
    if (Utf16_compareNoCase(text, row.word) == 0) {
      *out = row.value;
      return kConfstoreOk;
    }
  }
  // A local result leaves *out untouched when the number is neither 0 nor 1: "0x1" is true, "2" is
  // refused.
  int32_t integer = 0;
  if (TypedValue_parseInteger(text, &integer) == kConfstoreOk && (integer == 0 || integer == 1)) {
    *out = integer;
    return kConfstoreOk;
  }
  return kConfstoreNotABoolean;
}

int32_t TypedValue_fromText(const char16_t* text, TypedValue* out) {
  *out = TypedValue{kTypedValueText, text, 0, 0};
  int32_t reading = 0;
  if (TypedValue_parseBoolean(text, &reading) == kConfstoreOk) {
    out->flags |= kTypedValueBoolean;
    out->boolean = reading;
  }
  if (TypedValue_parseInteger(text, &reading) == kConfstoreOk) {
    out->flags |= kTypedValueInteger;
    out->integer = reading;
  }
  // A text with neither reading is no failure; it keeps the text flag alone.
  return kConfstoreOk;
}

int Utf16_toAnsi(const char16_t* text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int written = ce::WideCharToMultiByte(ce::CP_ACP, 0, text, -1, buffer, size, nullptr, nullptr);
  buffer[size - 1] = 0;
  // The conversion returns 0 when the text does not fit, and the caller then gets an empty string
  // instead of a cut one.
  if (written <= 0) buffer[0] = 0;
  return written;
}

int Ansi_compareTextNoCase(const char* a, const char* b) {
  return Ansi_compareNoCase(a, b, SIZE_MAX);
}

int Utf16_compare(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}
