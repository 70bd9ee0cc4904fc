// Finding a connection file's encoding in its "[Encoding]" section.
#include "libs/vexfile/internal.h"

#include "common/initext/encoding.h"

#include <cstring>

namespace {

struct EncodingName {
  const char* name;
  int encoding;
};

// Values of "InputEncoding", compared without case; anything else is ANSI.
constexpr EncodingName kEncodingNames[] = {
    {"ISO8859_1", TEXT_ENCODING_ISO8859_1},
    {"ISO8859-1", TEXT_ENCODING_ISO8859_1},
    {"SJIS", TEXT_ENCODING_SHIFT_JIS},
    {"EUC-JP", TEXT_ENCODING_EUC_JP},
    {"UTF-8", TEXT_ENCODING_UTF8},
    {"UTF8", TEXT_ENCODING_UTF8},
};

constexpr char kSection[] = "[Encoding]";
constexpr char kKey[] = "InputEncoding";

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsValue(char c) { return c == '\0' || isLineEnd(c) || isBlank(c); }

// The first "[Encoding]" (exact case) at the start of the text or of a line
// and directly followed by a line end; null when there is none.
const char* findSection(const char* text) {
  for (const char* at = std::strstr(text, kSection); at != nullptr; at = std::strstr(at + 1, kSection)) {
    bool startsLine = at == text || isLineEnd(at[-1]);
    if (startsLine && isLineEnd(at[sizeof kSection - 1])) return at;
  }
  return nullptr;
}

}  // namespace

namespace vexfile {

int detectEncoding(const char* text) {
  const char* at = findSection(text);
  if (at == nullptr) return TEXT_ENCODING_ANSI_DEFAULT;
  at += sizeof kSection - 1;
  // White space and whole comment lines before the key.
  for (;;) {
    while (isBlank(*at) || isLineEnd(*at)) ++at;
    if (*at != ';') break;
    while (*at != '\0' && !isLineEnd(*at)) ++at;
  }
  if (Ansi_compareNoCase(at, kKey, sizeof kKey - 1) != 0) return TEXT_ENCODING_ANSI_DEFAULT;
  at += sizeof kKey - 1;
  while (isBlank(*at)) ++at;
  if (*at != '=') return TEXT_ENCODING_ANSI_DEFAULT;
  ++at;
  while (isBlank(*at)) ++at;
  for (const EncodingName& entry : kEncodingNames) {
    size_t length = std::strlen(entry.name);
    if (Ansi_compareNoCase(at, entry.name, length) == 0 && endsValue(at[length])) return entry.encoding;
  }
  return TEXT_ENCODING_ANSI_DEFAULT;
}

}  // namespace vexfile
