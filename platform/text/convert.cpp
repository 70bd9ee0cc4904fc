// Conversions between the device's code pages and UTF-16.
#include <ce/host/device.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <climits>
#include <cstring>

#include "codepages.h"

namespace ce {
namespace {

using text::ByteCodePage;

// Where converted output goes: counted only (size query), or stored while it
// fits.
template <typename Unit>
class Output {
 public:
  // The capacity comes in as an int and is stored unsigned, so callers must refuse negative sizes
  // first; -1 would become a huge capacity.
  Output(Unit* buffer, int capacity) : buffer_(buffer), capacity_(static_cast<size_t>(capacity)) {}

  // A capacity of 0 selects counting even when the buffer pointer is not null, and the buffer is
  // then left untouched.
  bool countOnly() const { return capacity_ == 0; }
  // False when the units do not fit the caller's buffer.
  bool put(const Unit* units, size_t n) {
    if (!countOnly()) {
      // Units are stored all together or not at all, so a surrogate pair or a multi-byte character
      // is not cut in half at the end of the buffer. What earlier calls stored stays there.
      if (count_ + n > capacity_) return false;
      std::memcpy(buffer_ + count_, units, n * sizeof(Unit));
    }
    count_ += n;
    return true;
  }
  bool put(Unit unit) { return put(&unit, 1); }
  size_t count() const { return count_; }

 private:
  Unit* buffer_;
  size_t capacity_;
  size_t count_ = 0;
};

// The code page a call names: CP_ACP is the device's ANSI code page.
UINT resolveCodePage(UINT codePage) { return codePage == CP_ACP ? GetACP() : codePage; }

// Treats both blocks as half-open byte ranges: 4 bytes at 100 and a block at 104 only touch, since
// 104 < 104 is false, while 5 bytes at 100 overlap it.
bool overlaps(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + bBytes && y < x + aBytes;
}

int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// The count is a size_t but the API returns int. One billion three-byte UTF-8 characters need
// 3,000,000,000 bytes, more than INT_MAX, so that count fails here instead of turning negative.
int finish(size_t count) {
  if (count > static_cast<size_t>(INT_MAX)) return fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(count);
}

// Decoding. Each returns ERROR_SUCCESS or the error to fail with.
DWORD decodeUtf8(const unsigned char* in, size_t length, bool strict, Output<char16_t>& out) {
  for (size_t at = 0; at < length;) {
    size_t used = 0;
    // A negative result marks malformed bytes, and used tells how many bytes to step over in
    // either case; the loop relies on used being at least 1 to move on.
    long code = text::decodeUtf8(in + at, length - at, used);
    at += used;
    if (code < 0) {
      if (strict) return ERROR_NO_UNICODE_TRANSLATION;
      code = 0xFFFD;
    }
    bool fits;
    if (code >= 0x10000) {
      // Splits the code into two surrogates: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give 0xD83D and whose low ten bits 0x200 give 0xDE00. Both go in one put so they are
      // stored together.
      const char16_t pair[2] = {static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)),
                                static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF))};
      fits = out.put(pair, 2);
    } else {
      fits = out.put(static_cast<char16_t>(code));
    }
    if (!fits) return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

DWORD decodeBytes(const ByteCodePage& page, const unsigned char* in, size_t length, bool strict,
                  Output<char16_t>& out) {
  for (size_t at = 0; at < length;) {
    BYTE byte = in[at];
    char16_t unit;
    if (page.lead[byte]) {
      bool hasTrail = at + 1 < length && text::isTrailByte932(in[at + 1]);
      unit = hasTrail ? page.pair(byte, in[at + 1]) : text::kUndefined;
      // An undefined pair is one bad character; a lead byte without a trail
      // byte is one on its own, and what follows it is read anew.
      at += hasTrail ? 2 : 1;
    } else {
      unit = page.single[byte];
      at += 1;
    }
    if (unit == text::kUndefined) {
      if (strict) return ERROR_NO_UNICODE_TRANSLATION;
      unit = page.replacement;
    }
    if (!out.put(unit)) return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

// Encoding.
DWORD encodeUtf8(const char16_t* in, size_t length, bool strict, Output<char>& out) {
  for (size_t at = 0; at < length;) {
    char32_t code = in[at++];
    // Here at is already past the first unit, so in[at] is the candidate low surrogate. It is
    // consumed only when the pair is complete: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF && at < length && in[at] >= 0xDC00 && in[at] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (in[at++] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      if (strict) return ERROR_NO_UNICODE_TRANSLATION;
      code = 0xFFFD;
    }
    char bytes[4];
    size_t n;
    if (code < 0x80) {
      bytes[0] = static_cast<char>(code), n = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | code >> 6),
      bytes[1] = static_cast<char>(0x80 | (code & 0x3F)), n = 2;
    } else if (code < 0x10000) {
      // U+20AC takes this branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates
      // cannot reach it, as they were joined, replaced or refused above.
      bytes[0] = static_cast<char>(0xE0 | code >> 12),
      bytes[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (code & 0x3F)), n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | code >> 18),
      bytes[1] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (code >> 6 & 0x3F)),
      bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
      n = 4;
    }
    if (!out.put(bytes, n)) return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

// A unit without a mapping is no error: it writes the fallback and sets usedDefault. That flag is
// only ever set to true here, so the caller must start it at false. The one error returned is lack
// of room.
DWORD encodeBytes(const ByteCodePage& page, const char16_t* in, size_t length, const char* fallback,
                  size_t fallbackLength, bool& usedDefault, Output<char>& out) {
  for (size_t at = 0; at < length;) {
    char16_t unit = in[at++];
    uint16_t mapped = text::kUnmapped;
    if (unit >= 0xD800 && unit <= 0xDBFF && at < length && in[at] >= 0xDC00 && in[at] <= 0xDFFF) {
      ++at;  // a character beyond the BMP: none of these code pages has one
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      mapped = page.encode[unit];
    }
    bool fits;
    // Tested before the size of the value, because kUnmapped is itself a uint16_t and would
    // otherwise be written out as bytes.
    if (mapped == text::kUnmapped) {
      usedDefault = true;
      fits = out.put(fallback, fallbackLength);
    } else if (mapped < 0x100) {
      fits = out.put(static_cast<char>(mapped));
    } else {
      const char pair[2] = {static_cast<char>(mapped >> 8), static_cast<char>(mapped & 0xFF)};
      fits = out.put(pair, 2);
    }
    if (!fits) return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

}  // namespace

UINT GetACP() {
  // 932 when the profile asks for it; anything else is 1252. UTF-8 is never
  // the ANSI code page: callers size ANSI buffers from UTF-16 byte counts,
  // which a three-byte UTF-8 character would overrun.
  return device::profile().ansiCodePage == 932 ? 932 : 1252;
}

// The size query and the conversion run the same decoder, with Output either counting or storing,
// so both arrive at the same length. When the buffer proves too small, the start of it has already
// been filled although the result is 0.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr))
    return fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator counts as input, so "abc" gives 4 units and the output is terminated
  // too. With an explicit length no terminator is added.
  size_t length =
      cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  if (cchWideChar > 0 &&
      overlaps(lpMultiByteStr, length, lpWideCharStr, static_cast<size_t>(cchWideChar) * 2))
    return fail(ERROR_INVALID_PARAMETER);
  UINT page = resolveCodePage(CodePage);
  bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  auto in = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  Output<char16_t> out(lpWideCharStr, cchWideChar);
  DWORD status;
  if (page == CP_UTF8) {
    if (dwFlags & ~MB_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);
    status = decodeUtf8(in, length, strict, out);
  } else {
    const ByteCodePage* tables = text::byteCodePage(page);
    if (!tables) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) return fail(ERROR_INVALID_FLAGS);
    status = decodeBytes(*tables, in, length, strict, out);
  }
  if (status != ERROR_SUCCESS) return fail(status);
  return finish(out.count());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr))
    return fail(ERROR_INVALID_PARAMETER);
  size_t length =
      cchWideChar == -1 ? wideLength(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  if (cbMultiByte > 0 &&
      overlaps(lpWideCharStr, length * 2, lpMultiByteStr, static_cast<size_t>(cbMultiByte)))
    return fail(ERROR_INVALID_PARAMETER);
  UINT page = resolveCodePage(CodePage);
  Output<char> out(lpMultiByteStr, cbMultiByte);
  DWORD status;
  if (page == CP_UTF8) {
    if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~WC_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);
    status = encodeUtf8(lpWideCharStr, length, (dwFlags & WC_ERR_INVALID_CHARS) != 0, out);
  } else {
    const ByteCodePage* tables = text::byteCodePage(page);
    if (!tables) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~WC_NO_BEST_FIT_CHARS) return fail(ERROR_INVALID_FLAGS);
    // The default character is the first character of the given text in this
    // code page (one or two bytes).
    const char* fallback = lpDefaultChar ? lpDefaultChar : "?";
    // A first byte that is a lead takes the second with it, unless that is the terminator:
    // "\x81\x45" in 932 gives 2, "?" gives 1. Later characters of the string are ignored.
    size_t fallbackLength =
        tables->lead[static_cast<BYTE>(fallback[0])] && fallback[1] != '\0' ? 2 : 1;
    bool usedDefault = false;
    status =
        encodeBytes(*tables, lpWideCharStr, length, fallback, fallbackLength, usedDefault, out);
    // Written before the status is examined, so it is also set when the buffer was too small. It
    // then covers only the units read up to that point.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  }
  if (status != ERROR_SUCCESS) return fail(status);
  return finish(out.count());
}

// An unknown code page also returns FALSE. Only the last error tells it from a byte that is no
// lead, so a caller who needs to know must clear the error before the call.
BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
  UINT page = resolveCodePage(CodePage);
  if (page == CP_UTF8) return FALSE;
  const ByteCodePage* tables = text::byteCodePage(page);
  if (!tables) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return tables->lead[TestChar] ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE TestChar) { return IsDBCSLeadByteEx(CP_ACP, TestChar); }

}  // namespace ce
