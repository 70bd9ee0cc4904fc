// Finding a connection file's encoding in its "[Encoding]" section.
#include "libs/vexfile/internal.h"

#include "common/initext/encoding.h"

#include <string_view>

namespace {

struct EncodingName {
  const char* name;
  int encoding;
};

// Values of "InputEncoding", compared without case; anything else is ANSI.
constexpr EncodingName kEncodingNames[] = {
    {"ISO8859_1", TEXT_ENCODING_ISO8859_1}, {"ISO8859-1", TEXT_ENCODING_ISO8859_1},
    {"SJIS", TEXT_ENCODING_SHIFT_JIS},      {"EUC-JP", TEXT_ENCODING_EUC_JP},
    {"UTF-8", TEXT_ENCODING_UTF8},          {"UTF8", TEXT_ENCODING_UTF8},
};

constexpr std::string_view kSection = "[Encoding]";
constexpr std::string_view kKey = "InputEncoding";

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Case-insensitive (ASCII) match of `word` at the start of `text`.
bool startsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  return Ansi_compareNoCase(text.data(), word.data(), word.size()) == 0;
}

// Where the first "[Encoding]" (exact case) stands at the start of the text
// or of a line and is directly followed by a line end; npos when nowhere.
size_t findSection(std::string_view text) {
  for (size_t at = text.find(kSection); at != std::string_view::npos;
       at = text.find(kSection, at + 1)) {
    size_t after = at + kSection.size();
    bool startsLine = at == 0 || isLineEnd(text[at - 1]);
    if (startsLine && after < text.size() && isLineEnd(text[after])) return at;
  }
  return std::string_view::npos;
}

}  // namespace

namespace vexfile {

int detectEncoding(std::string_view text) {
  size_t at = findSection(text);
  if (at == std::string_view::npos) return TEXT_ENCODING_ANSI_DEFAULT;
  at += kSection.size();
  // White space and whole comment lines before the key.
  for (;;) {
    while (at < text.size() && (isBlank(text[at]) || isLineEnd(text[at]))) ++at;
    if (at == text.size() || text[at] != ';') break;
    while (at < text.size() && !isLineEnd(text[at])) ++at;
  }
  if (!startsWithNoCase(text.substr(at), kKey)) return TEXT_ENCODING_ANSI_DEFAULT;
  at += kKey.size();
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at == text.size() || text[at] != '=') return TEXT_ENCODING_ANSI_DEFAULT;
  ++at;
  while (at < text.size() && isBlank(text[at])) ++at;
  std::string_view value = text.substr(at);
  for (const EncodingName& entry : kEncodingNames) {
    std::string_view name = entry.name;
    if (!startsWithNoCase(value, name)) continue;
    // The name must be followed by the end of the text, a line end or a blank.
    if (value.size() == name.size() || isLineEnd(value[name.size()]) ||
        isBlank(value[name.size()])) {
      return entry.encoding;
    }
  }
  return TEXT_ENCODING_ANSI_DEFAULT;
}

}  // namespace vexfile
