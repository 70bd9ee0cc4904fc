// Form encoding, request bodies, response text conversion and URL checks.
#include "agent/runtime/encoding.h"

#include "agent/runtime/ansi_text.h"
#include "agent/runtime/services.h"
#include "common/strings/compare.h"

#include <ce/text.h>

#include <cstring>
#include <new>
#include <string>

namespace kvl {
namespace {

// Entries are int16_t so that the marker kUrlEscape (-1) cannot be taken for a byte: 255 stays
// 255. The plus sign has to be escaped because the blank takes its place: "a b+c" becomes
// "a+b%2Bc".
constexpr UrlEncodeTable makeFormTable() {
  UrlEncodeTable table{};
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<int16_t>(i);
  for (unsigned char c : {'%', '&', '+', '='}) table[c] = kUrlEscape;
  table[' '] = '+';
  return table;
}

// Callers ask for one unit more than they fill and leave the terminating NUL to the zeroed block,
// so this has to remain a zero-filling allocation.
void* poolCalloc(size_t size) {
  void* block = nullptr;
  return RuntimeCalloc(size, &block) == RT_OK ? block : nullptr;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kXmlDocumentPrefix[] = "xmlDocument=";

}  // namespace

const UrlEncodeTable kFormEncodeTable = makeFormTable();

// The first pass counts the result and the second writes it, so a buffer that is too small is
// refused before it is touched. "a&b" with length 3 needs 5 bytes: capacity 4 gives
// kUrlEncodeTooSmall, capacity 5 gets "a%26b". With an explicit length no NUL is added.
int UrlEncode(const char* bytes, int length, char* out, int capacity, const UrlEncodeTable& table) {
  if (bytes == nullptr) return 0;
  const size_t size = length < 0 ? std::strlen(bytes) + 1 : static_cast<size_t>(length);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += table[p[i]] == kUrlEscape ? 3 : 1;
  if (out == nullptr || count == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(capacity < 0 ? 0 : capacity)) return kUrlEncodeTooSmall;
  char* w = out;
  for (size_t i = 0; i < size; ++i) {
    const int16_t entry = table[p[i]];
    if (entry == kUrlEscape) {
      *w++ = '%';
      *w++ = kHexDigits[p[i] >> 4];
      *w++ = kHexDigits[p[i] & 0xF];
    } else {
      *w++ = static_cast<char>(entry);
    }
  }
  return static_cast<int>(count);
}

int FormEncode(const char* bytes, int length, char* out, int capacity) {
  return UrlEncode(bytes, length, out, capacity, kFormEncodeTable);
}

// The block holds the 12-character prefix, the encoded text and a NUL. "a=b" with length 3 encodes
// to 5 bytes, so 18 are allocated for "xmlDocument=a%3Db". A null text encodes to 0 bytes and
// leaves the prefix alone.
char* BuildXmlDocumentForm(const char* utf8, int length) {
  const int encoded = FormEncode(utf8, length, nullptr, 0);
  const size_t prefix = sizeof kXmlDocumentPrefix - 1;
  auto* block = static_cast<char*>(poolCalloc(prefix + static_cast<size_t>(encoded) + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, kXmlDocumentPrefix, prefix);
  if (encoded > 0) FormEncode(utf8, length, block + prefix, encoded);
  return block;
}

// The text goes from ANSI through UTF-16 to UTF-8, with one call for the size and one for the data
// at each step. The caller owns the block that comes back, be it the UTF-8 text or the form; the
// others are freed on the way.
char* EncodeRequestBody(const char* ansiDocument, const char* portalAddress) {
  if (ansiDocument == nullptr) return nullptr;
  const int units = ce::MultiByteToWideChar(ce::CP_ACP, 0, ansiDocument, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  auto* wide = static_cast<char16_t*>(poolCalloc(static_cast<size_t>(units) * sizeof(char16_t)));
  if (wide == nullptr) return nullptr;
  ce::MultiByteToWideChar(ce::CP_ACP, 0, ansiDocument, -1, wide, units);
  const int bytes = Utf16ToUtf8(wide, -1, nullptr, 0);
  auto* utf8 = static_cast<char*>(poolCalloc(static_cast<size_t>(bytes) + 1));
  if (utf8 == nullptr) {
    FreeBuffer(wide);
    return nullptr;
  }
  if (bytes > 0) Utf16ToUtf8(wide, -1, utf8, bytes);
  FreeBuffer(wide);

  const size_t addressLength = portalAddress ? std::strlen(portalAddress) : 0;
  // The length is tested first, because with fewer than four characters the comparison would start
  // before the address. A null address has length 0 and gets the plain UTF-8 body. Just the end
  // counts: "/in.JSP" selects the form, "/in.jsp?a=1" does not.
  if (addressLength < 4 || StrICmpMb(portalAddress + addressLength - 4, ".jsp") != 0) return utf8;
  char* form = BuildXmlDocumentForm(utf8, bytes);
  FreeBuffer(utf8);
  return form;
}

char* Utf8ToAnsiAlloc(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  const int units = Utf8ToUtf16(utf8, -1, nullptr, 0);
  // The extra unit keeps wide terminated even when the converter reports 0 units; the result is
  // then an empty string, not null.
  auto* wide =
      static_cast<char16_t*>(poolCalloc((static_cast<size_t>(units) + 1) * sizeof(char16_t)));
  if (wide == nullptr) return nullptr;
  if (units > 0) Utf8ToUtf16(utf8, -1, wide, units);
  const int bytes = ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  auto* ansi = static_cast<char*>(poolCalloc(static_cast<size_t>(bytes > 0 ? bytes : 0) + 1));
  if (ansi != nullptr && bytes > 0)
    ce::WideCharToMultiByte(ce::CP_ACP, 0, wide, -1, ansi, bytes, nullptr, nullptr);
  FreeBuffer(wide);
  return ansi;
}

void FreeBuffer(void* block) {
  if (block != nullptr) RuntimeFree(block);
}

// --- URL check ------------------------------------------------------------------

namespace {

using Validator = bool (*)(std::u16string_view rest);

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
int hexValue(char16_t c) {
  if (isDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes once, so "%2541" becomes "%41" and stays that way. A '%' without two hex digits after it
// is copied as it stands. At the end of the string hexValue of the NUL is -1, and the && stops
// before p[2] is read.
std::u16string PercentDecodeWide(const char16_t* url) {
  std::u16string out;
  for (const char16_t* p = url; *p != 0; ++p) {
    if (*p == u'%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
      out.push_back(static_cast<char16_t>(16 * hexValue(p[1]) + hexValue(p[2])));
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Four groups of 1-3 digits, each at most 255, joined by '.', with '/' right
// after the fourth (consumed).
bool ParseNumericHost(std::u16string_view s, size_t& pos) {
  // Works on a copy of pos and stores it on success alone, so that ParseHostName can start from
  // the same place after a refusal.
  size_t p = pos;
  for (int group = 0; group < 4; ++group) {
    int value = 0, digits = 0;
    while (p < s.size() && isDigit(s[p]) && digits < 3)
      value = value * 10 + (s[p++] - u'0'), ++digits;
    if (digits == 0 || value > 255) return false;
    const char16_t separator = group < 3 ? u'.' : u'/';
    if (p >= s.size() || s[p] != separator) return false;
    ++p;
  }
  pos = p;
  return true;
}

// Labels of a letter, then letters, digits or '-', ending in a letter or
// digit, joined by '.', up to '/', ':' or the end. A '/' is consumed.
bool ParseHostName(std::u16string_view s, size_t& pos) {
  size_t p = pos;
  if (p == s.size()) return true;  // "//" alone: an empty host
  for (;;) {
    // Each label must begin with a letter, so "a..b", "a." and "7a.b" are refused here.
    if (p >= s.size() || !isLetter(s[p])) return false;
    while (p < s.size() && (isLetter(s[p]) || isDigit(s[p]) || s[p] == u'-')) ++p;
    if (s[p - 1] == u'-') return false;
    if (p < s.size() && s[p] == u'.') {
      ++p;
      continue;
    }
    break;
  }
  if (p < s.size() && s[p] != u'/' && s[p] != u':') return false;
  if (p < s.size() && s[p] == u'/') ++p;
  pos = p;
  return true;
}

bool ParsePort(std::u16string_view s, size_t& pos) {
  size_t p = pos;
  if (p >= s.size() || s[p] != u':') return true;
  ++p;
  long value = 0;
  const size_t start = p;
  while (p < s.size() && isDigit(s[p])) {
    value = value * 10 + (s[p++] - u'0');
    // Tested after each digit, so value cannot overflow however many digits follow.
    if (value > 65535) return false;
  }
  if (p == start) return false;
  if (p < s.size() && s[p] != u'/') return false;
  if (p < s.size()) ++p;
  pos = p;
  return true;
}

// Gets what follows "http:" or "https:". The host, the port and the path advance pos in turn. One
// '?' may start a query; a second one or a ';' refuses the address: "//h/a?b=1" passes,
// "//h/a?b?c" and "//h/a;b" do not.
bool ParseHttpUrl(std::u16string_view s) {
  if (s.size() < 2 || s[0] != u'/' || s[1] != u'/') return false;
  size_t pos = 2;
  if (!ParseNumericHost(s, pos) && !ParseHostName(s, pos)) return false;
  if (!ParsePort(s, pos)) return false;
  while (pos < s.size() && s[pos] != u'?' && s[pos] != u';') ++pos;
  if (pos == s.size()) return true;
  if (s[pos] == u';') return false;
  return s.substr(pos + 1).find_first_of(u"?;") == std::u16string_view::npos;
}

bool RefuseUrl(std::u16string_view) { return false; }

struct SchemeRow {
  const char16_t* name;
  Validator validate;
};

constexpr SchemeRow kSchemes[] = {
    {u"ftp", RefuseUrl},    {u"http", ParseHttpUrl},  {u"https", ParseHttpUrl},
    {u"gopher", RefuseUrl}, {u"mailto", RefuseUrl},   {u"news", RefuseUrl},
    {u"nntp", RefuseUrl},   {u"telnet", RefuseUrl},   {u"wais", RefuseUrl},
    {u"file", RefuseUrl},   {u"prospero", RefuseUrl},
};

// The size test comes first so that url[name.size()] exists. The colon expected there keeps "http"
// from matching "https:". The letters of the URL are lowered before comparing, so names in
// kSchemes must be lower case.
const SchemeRow* FindUrlScheme(std::u16string_view url) {
  for (const SchemeRow& row : kSchemes) {
    const std::u16string_view name = row.name;
    if (url.size() <= name.size() || url[name.size()] != u':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char16_t c = url[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      same = c == name[i];
    }
    if (same) return &row;
  }
  return nullptr;
}

}  // namespace

uint32_t IsValidUrl(uint32_t, const char16_t* url) {
  if (url == nullptr) return kUrlInvalidArgument;
  try {
    // The checks below see the decoded text, so an escaped "%3F" counts as a '?' in ParseHttpUrl.
    const std::u16string decoded = PercentDecodeWide(url);
    // A control character, written or percent-encoded, has no place in an
    // address: on the wire it would end the request line.
    for (char16_t c : decoded) {
      if (c < u' ' || c == 0x7F) return kUrlNotValid;
    }
    const SchemeRow* row = FindUrlScheme(decoded);
    if (row == nullptr) return kUrlNotValid;
    const std::u16string_view rest =
        std::u16string_view(decoded).substr(std::char_traits<char16_t>::length(row->name) + 1);
    return row->validate(rest) ? kUrlValid : kUrlNotValid;
  } catch (const std::bad_alloc&) {
    return kUrlNotValid;  // the decoded copy could not be made
  }
}

int ValidateUrl(const char* url) {
  if (url == nullptr) return 0;
  try {
    const std::u16string wide = detail::ansiToWide(url);
    if (wide.empty() && *url != 0) return 0;
    return IsValidUrl(0, wide.c_str()) == kUrlValid ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace kvl
