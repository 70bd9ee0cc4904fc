// Tables of the device's byte code pages. 1252 is a table of our own that
// maps every byte (the five bytes 1252 leaves undefined map to the C1
// controls of the same value, so any byte string round-trips); 932 is read
// from the host's iconv "CP932" once, on first use.
#include "codepages.h"

#include <iconv.h>
#include <memory>
#include <mutex>
#include <new>

namespace ce::text {
namespace {

// Bytes 0x80-0x9F of 1252; the other bytes map to the same-valued unit.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

struct ByteRange {
  BYTE first;
  BYTE last;
};
constexpr ByteRange k932Leads[] = {{0x81, 0x9F}, {0xE0, 0xFC}};
constexpr ByteRange k932Trails[] = {{0x40, 0x7E}, {0x80, 0xFC}};
// The character 932 shows for what it cannot decode (KATAKANA MIDDLE DOT).
constexpr char16_t k932Replacement = 0x30FB;

bool inRanges(const ByteRange* ranges, size_t count, BYTE byte) {
  for (size_t i = 0; i < count; ++i)
    if (byte >= ranges[i].first && byte <= ranges[i].last) return true;
  return false;
}

std::unique_ptr<ByteCodePage> make1252() {
  auto page = std::make_unique<ByteCodePage>();
  page->id = 1252;
  page->encode.assign(0x10000, kUnmapped);
  for (unsigned b = 0; b < 256; ++b) {
    char16_t unit = b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : static_cast<char16_t>(b);
    page->single[b] = unit;
    page->encode[unit] = static_cast<uint16_t>(b);
  }
  return page;
}

// One iconv descriptor, closed with its owner.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts the whole input (no partial results); the output length, or -1.
  int convert(const char* input, size_t length, char* output, size_t capacity) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(input);
    char* out = output;
    size_t inLeft = length;
    size_t outLeft = capacity;
    if (iconv(cd_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
      return -1;
    if (iconv(cd_, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(capacity - outLeft);
  }

 private:
  iconv_t cd_;
};

// One UTF-16 unit from the CP932 bytes, or kUndefined.
char16_t decodeWithIconv(Converter& decoder, const char* bytes, size_t length) {
  char out[8];
  if (decoder.convert(bytes, length, out, sizeof out) != 2) return kUndefined;
  auto unit = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                    static_cast<unsigned char>(out[1]) << 8);
  return unit >= 0xD800 && unit <= 0xDFFF ? kUndefined : unit;
}

std::unique_ptr<ByteCodePage> make932() {
  Converter decoder("UTF-16LE", "CP932");
  Converter encoder("CP932", "UTF-16LE");
  if (!decoder.ok() || !encoder.ok()) return nullptr;
  auto page = std::make_unique<ByteCodePage>();
  page->id = 932;
  page->replacement = k932Replacement;
  page->pairs.assign(0x10000, kUndefined);
  page->encode.assign(0x10000, kUnmapped);
  for (unsigned b = 0; b < 256; ++b) {
    auto byte = static_cast<BYTE>(b);
    page->lead[b] = inRanges(k932Leads, std::size(k932Leads), byte);
    page->single[b] = kUndefined;
    if (page->lead[b]) {
      for (unsigned t = 0; t < 256; ++t) {
        if (!isTrailByte932(static_cast<BYTE>(t))) continue;
        const char pair[2] = {static_cast<char>(b), static_cast<char>(t)};
        page->pairs[b << 8 | t] = decodeWithIconv(decoder, pair, 2);
      }
    } else {
      const char one = static_cast<char>(b);
      page->single[b] = decodeWithIconv(decoder, &one, 1);
    }
  }
  // The reverse table keeps only mappings that decode back to the same unit:
  // a look-alike substitute is never produced.
  page->encode[0] = 0;
  for (unsigned u = 1; u < 0x10000; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    const char in[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    char out[8];
    int n = encoder.convert(in, 2, out, sizeof out);
    auto b0 = static_cast<BYTE>(out[0]);
    if (n == 1 && !page->lead[b0] && page->single[b0] == u) {
      page->encode[u] = b0;
    } else if (n == 2 && page->lead[b0] && page->pair(b0, static_cast<BYTE>(out[1])) == u) {
      page->encode[u] = static_cast<uint16_t>(b0 << 8 | static_cast<BYTE>(out[1]));
    }
  }
  return page;
}

// The tables, or null when memory runs out while making them.
ByteCodePage* makeOrNull(std::unique_ptr<ByteCodePage> (*make)()) {
  try {
    return make().release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool isTrailByte932(BYTE byte) { return inRanges(k932Trails, std::size(k932Trails), byte); }

const ByteCodePage* byteCodePage(UINT codePage) {
  // Made once and kept until exit.
  static std::once_flag once1252, once932;
  static ByteCodePage* page1252 = nullptr;
  static ByteCodePage* page932 = nullptr;
  switch (codePage) {
    case 1252:
      std::call_once(once1252, [] { page1252 = makeOrNull(make1252); });
      return page1252;
    case 932:
      std::call_once(once932, [] { page932 = makeOrNull(make932); });
      return page932;
    default:
      return nullptr;
  }
}

long decodeUtf8(const unsigned char* bytes, size_t available, size_t& used) {
  // Well-formed sequences by their first byte: length, initial bits, and the
  // range of the second byte (which excludes overlong forms, surrogates and
  // values past U+10FFFF).
  struct Form {
    unsigned char first, last;
    size_t length;
    unsigned char mask, secondLow, secondHigh;
  };
  static constexpr Form kForms[] = {
      {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF},
      {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF}, {0xED, 0xED, 3, 0x0F, 0x80, 0x9F},
      {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x07, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x07, 0x80, 0x8F},
  };
  used = 1;
  unsigned char first = bytes[0];
  if (first < 0x80) return first;
  for (const Form& form : kForms) {
    if (first < form.first || first > form.last) continue;
    long code = first & form.mask;
    for (size_t i = 1; i < form.length; ++i) {
      unsigned char low = i == 1 ? form.secondLow : 0x80;
      unsigned char high = i == 1 ? form.secondHigh : 0xBF;
      // A bad or missing byte ends the sequence; `used` covers the valid
      // prefix, which becomes one replacement character.
      if (i >= available || bytes[i] < low || bytes[i] > high) return -1;
      code = code << 6 | (bytes[i] & 0x3F);
      used = i + 1;
    }
    return code;
  }
  return -1;
}

}  // namespace ce::text
