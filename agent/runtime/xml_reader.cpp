// XML reader: scanning rules, element paths, value readers, entity decoding,
// element removal and the handler-table walker.
#include "agent/runtime/xml_reader.h"

#include "common/strings/compare.h"

#include <ce/text.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvl {
namespace {

// --- Removed elements ----------------------------------------------------------
//
// A removed element is overwritten in place by a marker: a header and a
// trailer of kMarkerPart bytes each ("\x01" or "\x02", eight hexadecimal
// digits of the marker's length, sixteen of a keyed check value) with blanks
// between. The check value binds the marker to its address and length under a
// secret of the process, so text that merely looks like a marker is never
// taken for one and a scan never jumps past the end of a document. Elements
// too short for a marker are blanked; they are merged into the next marker.

constexpr size_t kMarkerPart = 25;
constexpr size_t kMarkerMin = 2 * kMarkerPart;
constexpr char kHeaderByte = '\x01';
constexpr char kTrailerByte = '\x02';
constexpr size_t kMergeLookBack = 256;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t processSecret() {
  static const uint64_t secret = [] {
    uint64_t value =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {}
    return mix(value);
  }();
  return secret;
}

uint64_t checkValue(char kind, const char* start, size_t length) {
  return mix(mix(processSecret() ^ reinterpret_cast<uintptr_t>(start)) ^
             (length * 0x100000001B3ull) ^ static_cast<unsigned char>(kind));
}

void writeHex(char* out, uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
}

// The value of each lower-case hexadecimal digit; 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  return values;
}();

// Reads `digits` hexadecimal digits, stopping safely at a NUL.
bool readHex(const char* in, int digits, uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const uint8_t v = kHexValues[static_cast<unsigned char>(in[i])];
    if (v == 0xFF) return false;  // includes the NUL
    value = (value << 4) | v;
  }
  return true;
}

void writeMarkerPart(char* at, char kind, const char* start, size_t length) {
  at[0] = kind;
  writeHex(at + 1, length, 8);
  writeHex(at + 9, checkValue(kind, start, length), 16);
}

// Writes a marker over [start, start + length); the bytes before blankFrom
// are already blanks of an earlier marker and are left as they are, so
// growing a marker costs only what it grows by.
void writeMarker(char* start, size_t length, char* blankFrom) {
  std::memset(blankFrom, ' ', static_cast<size_t>(start + length - blankFrom));
  writeMarkerPart(start, kHeaderByte, start, length);
  writeMarkerPart(start + length - kMarkerPart, kTrailerByte, start, length);
}

// The length of the marker that begins at p, or 0.
size_t markerAt(const char* p) {
  if (*p != kHeaderByte) return 0;
  uint64_t length, check;
  if (!readHex(p + 1, 8, length) || !readHex(p + 9, 16, check)) return 0;
  if (length < kMarkerMin || check != checkValue(kHeaderByte, p, length)) return 0;
  return static_cast<size_t>(length);
}

// The start of the marker whose trailer ends at end, or null; never before lowest.
char* markerEndingAt(char* end, const char* lowest) {
  if (static_cast<size_t>(end - lowest) < kMarkerMin) return nullptr;
  const char* trailer = end - kMarkerPart;
  if (*trailer != kTrailerByte) return nullptr;
  uint64_t length, check;
  if (!readHex(trailer + 1, 8, length) || !readHex(trailer + 9, 16, check)) return nullptr;
  if (length < kMarkerMin || length > static_cast<uint64_t>(end - lowest)) return nullptr;
  char* start = end - length;
  return check == checkValue(kTrailerByte, start, length) ? start : nullptr;
}

// --- Scanning ------------------------------------------------------------------------

// Character classes of the scanner: one table look-up per byte.
constexpr uint8_t kBlankClass = 1;
constexpr uint8_t kNameEndClass = 2;
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\r', '\n'})
    classes[static_cast<unsigned char>(c)] = kBlankClass | kNameEndClass;
  for (const char c : {'\0', '>', '/'}) classes[static_cast<unsigned char>(c)] = kNameEndClass;
  return classes;
}();

bool isBlank(char c) { return (kClasses[static_cast<unsigned char>(c)] & kBlankClass) != 0; }
bool endsName(char c) { return (kClasses[static_cast<unsigned char>(c)] & kNameEndClass) != 0; }

// The first byte at or after p that is a, b or the text's terminating NUL.
// The text between tags is mostly a line break and an indent, and sometimes
// kilobytes: one routine serves both without a call into the C library.
#if defined(__SSE2__)
// The bytes of the 16-byte block at `block` that are a, b or NUL, as a
// vector of 0xFF bytes. The block is aligned, so it never reaches into a page
// the text does not: bytes before the scan's start and after the NUL are read
// but never used. That is also why the address and thread sanitisers are
// told to leave these reads alone, as they do the C library's string routines.
__attribute__((no_sanitize("address", "thread"))) __m128i blockHits(const char* block, char a,
                                                                    char b) {
  const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(a)),
                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8(b))),
                      _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
}

unsigned bits(__m128i hits) { return static_cast<unsigned>(_mm_movemask_epi8(hits)); }

[[gnu::always_inline]] inline const char* findAny(const char* p, char a, char b) {
  const size_t skew = reinterpret_cast<uintptr_t>(p) & 15;
  const char* block = p - skew;
  const unsigned first = bits(blockHits(block, a, b)) >> skew;
  if (first != 0) return p + __builtin_ctz(first);
  // Block by block up to a 64-byte boundary, then 64 bytes a step: a step
  // never spans two pages, so it too reads only pages the text reaches.
  for (block += 16; (reinterpret_cast<uintptr_t>(block) & 63) != 0; block += 16) {
    const unsigned hits = bits(blockHits(block, a, b));
    if (hits != 0) return block + __builtin_ctz(hits);
  }
  for (;; block += 64) {
    const __m128i h0 = blockHits(block, a, b), h1 = blockHits(block + 16, a, b),
                  h2 = blockHits(block + 32, a, b), h3 = blockHits(block + 48, a, b);
    if (bits(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) == 0) continue;
    const uint64_t hits = bits(h0) | static_cast<uint64_t>(bits(h1)) << 16 |
                          static_cast<uint64_t>(bits(h2)) << 32 |
                          static_cast<uint64_t>(bits(h3)) << 48;
    return block + __builtin_ctzll(hits);
  }
}
#else
inline const char* findAny(const char* p, char a, char b) {
  while (*p != a && *p != b && *p != 0) ++p;
  return p;
}
#endif

// strchr for a character other than NUL, without the library call.
[[gnu::always_inline]] inline const char* findChar(const char* p, char c) {
  p = findAny(p, c, c);
  return *p == c ? p : nullptr;
}

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

const char* XmlSkipName(const char* p) {
  while (!endsName(*p)) ++p;
  return p;
}

// Past the next occurrence of `token` (null when the text ends first).
const char* skipPast(const char* p, const char* token) {
  const char* found = std::strstr(p, token);
  return found ? found + std::strlen(token) : nullptr;
}

// The start of an attribute value: after its opening quote, which may follow
// blanks after the "=". Null when no quote comes, so a value is never taken to
// be delimited by some other character.
const char* openingQuote(const char* p) {
  p = skipBlanks(p);
  return *p == '"' || *p == '\'' ? p + 1 : nullptr;
}

// From a start tag's "<", past its name and attributes to its ">" or "/";
// null for a tag the text ends in.
const char* skipStartTag(const char* p) {
  p = XmlSkipName(p + 1);
  for (;;) {
    p = skipBlanks(p);
    if (*p == 0) return nullptr;
    if (*p == '>' || *p == '/') return p;
    while (*p != '=' && *p != '>' && *p != 0) ++p;  // attribute name
    if (*p == 0) return nullptr;
    if (*p == '>') return p;
    const char* value = openingQuote(p + 1);
    if (value == nullptr) return nullptr;
    const char* close = findChar(value, value[-1]);
    if (close == nullptr) return nullptr;
    p = close + 1;
  }
}

enum class Markup { StartTag, EndTag, End };

// The next start or end tag at or after p, stepping over text, removed
// elements, comments, the document type and processing instructions.
[[gnu::noinline]] Markup nextMarkupPastOthers(const char*& p) {
  for (;;) {
    p = findAny(p, '<', kHeaderByte);  // text between elements
    if (*p == 0) return Markup::End;
    if (*p == kHeaderByte) {
      const size_t marker = markerAt(p);
      p += marker ? marker : 1;
      continue;
    }
    const char* next = nullptr;
    if (p[1] == '!' && std::strncmp(p, "<!--", 4) == 0)
      next = skipPast(p + 4, "-->");
    else if (p[1] == '!' && std::strncmp(p, "<!DOCTYPE", 9) == 0)
      next = skipPast(p + 9, ">");
    else if (p[1] == '?')
      next = skipPast(p + 2, "?>");
    else
      return p[1] == '/' ? Markup::EndTag : Markup::StartTag;
    if (next == nullptr) return Markup::End;
    p = next;
  }
}

// The same, with a plain tag after the text handled here, where the walk
// spends its time; the rest goes the long way.
[[gnu::always_inline]] inline Markup nextMarkup(const char*& p) {
  p = findAny(p, '<', kHeaderByte);
  if (*p == '<' && p[1] != '!' && p[1] != '?')
    return p[1] == '/' ? Markup::EndTag : Markup::StartTag;
  return nextMarkupPastOthers(p);
}

// The next start tag at or after p; null at an end tag or the end of the text.
const char* nextStartTag(const char* p) { return nextMarkup(p) == Markup::StartTag ? p : nullptr; }

// Past the ">" that follows the "/" returned by XmlEndOfElement.
const char* pastElementEnd(const char* end) {
  const char* gt = findChar(end, '>');
  return gt ? gt + 1 : nullptr;
}

bool nameIs(const char* tagName, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (tagName[i] != name[i]) return false;  // also at the text's NUL
  return endsName(tagName[length]);
}

struct PathParts {
  char element[kXmlMaxPath + 1];
  const char* attribute;  // null without "#"
};

void splitPath(const char* path, PathParts& parts) {
  std::strncpy(parts.element, path, kXmlMaxPath);
  parts.element[kXmlMaxPath] = 0;
  char* hash = std::strchr(parts.element, '#');
  parts.attribute = nullptr;
  if (hash != nullptr) {
    *hash = 0;
    parts.attribute = hash + 1;
  }
}

// XmlFindChild for a name of known length.
const char* findChild(const char* position, const char* name, size_t length, int index) {
  int count = 0;
  for (const char* tag = nextStartTag(position); tag != nullptr;) {
    if (nameIs(tag + 1, name, length)) {
      if (count == index) return tag + 1;
      ++count;
    }
    const char* end = XmlEndOfElement(tag);
    if (end == nullptr) return nullptr;
    const char* after = pastElementEnd(end);
    if (after == nullptr) return nullptr;
    tag = nextStartTag(after);
  }
  return nullptr;
}

const char* findElement(const char* document, char* path, int index) {
  const char* scope = document;
  const char* found = nullptr;
  char* component = path;
  for (;;) {
    size_t length = 0;
    while (component[length] != 0 && component[length] != '\'') ++length;
    char* apostrophe = component[length] == '\'' ? component + length : nullptr;
    if (apostrophe != nullptr) *apostrophe = 0;
    int occurrence = 0;
    if (length > 0 && component[length - 1] == '[') {
      component[--length] = 0;
      occurrence = index;
    }
    if (scope == nullptr) return nullptr;  // an empty element has no children
    found = findChild(scope, component, length, occurrence);
    if (found == nullptr) return nullptr;
    const char* tagEnd = skipStartTag(found - 1);
    if (tagEnd == nullptr) return nullptr;
    scope = *tagEnd == '>' ? tagEnd : nullptr;
    if (apostrophe == nullptr) return found;
    component = apostrophe + 1;
  }
}

// Copies [from, to) into buffer with at most size - 1 characters, leaving out
// removed elements; returns the characters copied.
size_t copySpan(const char* from, const char* to, char* buffer, size_t size) {
  size_t n = 0;
  while (from < to && n + 1 < size) {
    const size_t chunk = std::min(static_cast<size_t>(to - from), size - 1 - n);
    const void* header = std::memchr(from, kHeaderByte, chunk);
    const size_t plain =
        header ? static_cast<size_t>(static_cast<const char*>(header) - from) : chunk;
    std::memcpy(buffer + n, from, plain);
    n += plain;
    from += plain;
    if (header == nullptr) break;
    const size_t marker = markerAt(from);
    if (marker != 0 && from + marker <= to) {
      from += marker;
    } else {
      buffer[n++] = *from++;
    }
  }
  buffer[n] = 0;
  return n;
}

// Copies the value of attribute `name` of the start tag at element.
size_t copyAttribute(const char* element, const char* name, char* buffer, size_t size) {
  buffer[0] = 0;
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0) return 0;
  const char* p = XmlSkipName(element);
  for (;;) {
    p = skipBlanks(p);
    if (*p == 0 || *p == '>' || *p == '/') return 0;
    const char* start = p;
    while (*p != '=' && *p != '>' && *p != 0) ++p;
    if (*p != '=') return 0;
    const char* value = openingQuote(p + 1);
    if (value == nullptr) return 0;
    const char* close = findChar(value, value[-1]);
    if (close == nullptr) return 0;
    if (static_cast<size_t>(p - start) == nameLength && std::strncmp(start, name, nameLength) == 0)
      return copySpan(value, close, buffer, size);
    p = close + 1;
  }
}

// --- Entities -----------------------------------------------------------------------

struct NamedEntity {
  const char* text;
  size_t length;
  char value;
};

constexpr NamedEntity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// The ANSI form of a character reference's value, into out (at most 2 bytes
// here: the reference itself is at least 3 characters long); 0 when the value
// is no character.
size_t referenceToAnsi(uint32_t value, char out[2]) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  char16_t units[2];
  int count = 1;
  if (value >= 0x10000) {
    units[0] = static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 | ((value - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<char16_t>(value);
  }
  char bytes[8];
  const int n =
      ce::WideCharToMultiByte(ce::CP_ACP, 0, units, count, bytes, sizeof bytes, nullptr, nullptr);
  if (n <= 0 || n > 2) {
    out[0] = '?';
    return 1;
  }
  std::memcpy(out, bytes, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a numeric reference at text[0] == '&', text[1] == '#'. Returns the
// characters consumed (0 when it is not decoded) and the bytes in out.
size_t decodeReference(const char* text, size_t available, char out[2], size_t& produced) {
  const bool hex = available > 2 && (text[2] == 'x' || text[2] == 'X');
  const int base = hex ? 16 : 10;
  size_t i = hex ? 3 : 2;
  const size_t firstDigit = i;
  uint32_t value = 0;
  for (; i < available && digitValue(text[i], base) >= 0; ++i) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digitValue(text[i], base));
    if (value > 0x10FFFF) value = 0x110000;  // saturate: no character
  }
  if (i == firstDigit) return 0;
  const bool semicolon = i < available && text[i] == ';';
  if (hex && !semicolon) return 0;  // a hexadecimal reference needs its ';'
  produced = referenceToAnsi(value, out);
  if (produced == 0) return 0;
  return semicolon ? i + 1 : i;
}

}  // namespace

int XmlNoStart(XmlWalkContext*, const char*, PortalError*) { return 0; }
int XmlNoEnd(XmlWalkContext*, const char*) { return 0; }

const char* XmlEndOfElement(const char* element) {
  if (element == nullptr) return nullptr;
  const char* p = skipStartTag(*element == '<' ? element : element - 1);
  if (p == nullptr || *p == '/') return p;
  size_t depth = 1;
  ++p;
  for (;;) {
    switch (nextMarkup(p)) {
      case Markup::End:
        return nullptr;
      case Markup::EndTag:
        if (--depth == 0) return p + 1;
        p = findChar(p, '>');
        if (p == nullptr) return nullptr;
        ++p;
        break;
      case Markup::StartTag: {
        const char* tagEnd = skipStartTag(p);
        if (tagEnd == nullptr) return nullptr;
        if (*tagEnd == '>') ++depth;
        p = tagEnd + 1;
        break;
      }
    }
  }
}

const char* XmlFindChild(const char* position, const char* name, int index) {
  return findChild(position, name, std::strlen(name), index);
}

const char* XmlFind(const char* document, const char* path, int index) {
  if (document == nullptr || path == nullptr) return nullptr;
  char copy[kXmlMaxPath + 1];
  std::strncpy(copy, path, kXmlMaxPath);
  copy[kXmlMaxPath] = 0;
  return findElement(document, copy, index);
}

namespace {

// XmlGetInnerText, also giving the characters copied.
const char* copyInnerText(const char* element, char* buffer, size_t size, size_t& length) {
  length = 0;
  if (size > 0) buffer[0] = 0;
  const char* end = XmlEndOfElement(element);
  if (end == nullptr || size == 0) return end;
  const char* tagEnd = skipStartTag(*element == '<' ? element : element - 1);
  if (*tagEnd == '/') return end;
  length = copySpan(tagEnd + 1, end - 1, buffer, size);
  return end;
}

}  // namespace

const char* XmlGetInnerText(const char* element, char* buffer, size_t size) {
  size_t length;
  return copyInnerText(element, buffer, size, length);
}

char* XmlGetValue(const char* document, const char* path, int index, char* buffer, size_t size) {
  if (document == nullptr) return nullptr;
  if (size == 0) return buffer;
  buffer[0] = 0;
  if (path == nullptr) return buffer;
  PathParts parts;
  splitPath(path, parts);
  const char* element = findElement(document, parts.element, index);
  if (element == nullptr) return buffer;
  size_t length;
  if (parts.attribute != nullptr) {
    length = copyAttribute(element, parts.attribute, buffer, size);
  } else {
    copyInnerText(element, buffer, size, length);
  }
  buffer[XmlDecodeEntities(buffer, length)] = 0;
  return buffer;
}

int XmlGetString(const char* document, const char* path, int index, char* buffer, size_t* size,
                 int* found) {
  char work[kXmlStringWork];
  XmlGetValue(document, path, index, work, sizeof work);
  if (document == nullptr) work[0] = 0;
  const size_t length = std::strlen(work);
  if (length >= *size) {
    *size = length;
    return 0;
  }
  if (found != nullptr) *found = document != nullptr;
  const auto* begin = reinterpret_cast<const unsigned char*>(work);
  const unsigned char* end = begin + length;
  while (begin < end && *begin <= 0x20) ++begin;
  while (end > begin && end[-1] <= 0x20) --end;
  std::memcpy(buffer, begin, static_cast<size_t>(end - begin));
  buffer[end - begin] = 0;
  return length > 0 ? 1 : 0;
}

int XmlGetBool(const char* document, const char* path, int index, int* value) {
  char work[kXmlMaxPath + 1];
  if (XmlGetValue(document, path, index, work, sizeof work) == nullptr || work[0] == 0) return 0;
  *value = StrICmpMb(work, "true") == 0 ? 1 : 0;
  return 1;
}

int XmlGetInt(const char* document, const char* path, int index, int* value, int* found) {
  char work[kXmlMaxPath + 1];
  if (XmlGetValue(document, path, index, work, sizeof work) == nullptr) return 0;
  if (found != nullptr) *found = 1;
  if (work[0] == 0) return 0;
  const long number = std::strtol(work, nullptr, 10);
  *value = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int>(number);
  return 1;
}

size_t XmlRemoveElement(char* document, const char* path, int index) {
  const char* element = XmlFind(document, path, index);
  if (element == nullptr) return 0;
  const char* end = XmlEndOfElement(element);
  if (end == nullptr) return 0;
  const char* after = pastElementEnd(end);
  if (after == nullptr) return 0;
  return XmlRemoveElementAt(document, const_cast<char*>(element - 1),
                            static_cast<size_t>(after - (element - 1)));
}

size_t XmlRemoveElementAt(char* document, char* start, size_t length) {
  if (document == nullptr || start == nullptr || start < document || length == 0) return 0;
  char* stop = start + length;

  // Merge with a marker that ends just before this element (blanks between),
  // so a list removed one element at a time stays one marker.
  char* merged = start;
  char* blankFrom = start;
  const char* lowest =
      start - std::min<size_t>(static_cast<size_t>(start - document), kMergeLookBack);
  while (merged > lowest && isBlank(merged[-1])) --merged;
  if (char* previous = markerEndingAt(merged, document)) {
    blankFrom = merged - kMarkerPart;  // its trailer; its header is rewritten
    merged = previous;
  } else {
    blankFrom = merged;
  }
  if (static_cast<size_t>(stop - merged) >= kMarkerMin) {
    writeMarker(merged, static_cast<size_t>(stop - merged), blankFrom);
  } else {
    std::memset(start, ' ', length);
  }
  return length;
}

size_t XmlDecodeEntities(char* text, size_t length) {
  const void* first = std::memchr(text, '&', length);
  if (first == nullptr) return length;  // nothing to decode
  size_t read = static_cast<size_t>(static_cast<char*>(const_cast<void*>(first)) - text),
         write = read;
  while (read < length) {
    if (text[read] != '&') {
      text[write++] = text[read++];
      continue;
    }
    const size_t available = length - read;
    size_t consumed = 0;
    char bytes[2];
    size_t produced = 0;
    for (const NamedEntity& entity : kEntities) {
      if (available >= entity.length && std::memcmp(text + read, entity.text, entity.length) == 0) {
        consumed = entity.length;
        bytes[0] = entity.value;
        produced = 1;
        break;
      }
    }
    if (consumed == 0 && available > 1 && text[read + 1] == '#')
      consumed = decodeReference(text + read, available, bytes, produced);
    if (consumed == 0) {
      text[write++] = text[read++];
      continue;
    }
    std::memcpy(text + write, bytes, produced);
    write += produced;
    read += consumed;
  }
  if (write < length) text[write] = 0;
  return write;
}

int XmlDispatch(XmlWalkContext* walk, const ElementHandler* table, size_t count) {
  PortalError error{};
  char path[kXmlMaxPath + 1];
  std::strncpy(path, walk->path ? walk->path : "", kXmlMaxPath);
  path[kXmlMaxPath] = 0;
  char* component = path;
  for (;;) {
    char* apostrophe = std::strchr(component, '\'');
    if (apostrophe != nullptr) *apostrophe = 0;
    const ElementHandler* row = nullptr;
    for (size_t i = 0; i < count && row == nullptr; ++i)
      if (table[i].name != nullptr && std::strcmp(table[i].name, component) == 0) row = &table[i];
    if (row == nullptr) return 0;
    if (apostrophe == nullptr) {
      if (row->onEnd) row->onEnd(walk, row->fullPath);
      return 0;
    }
    if (row->onStart) row->onStart(walk, row->fullPath, &error);
    if (error.code != 0) {
      if (walk->callback) walk->callback(walk->context, nullptr, &error);
      return 0;
    }
    table = row->children;
    count = row->childCount;
    component = apostrophe + 1;
  }
}

}  // namespace kvl
