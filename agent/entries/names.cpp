// Checks of names and folders that come from outside, and the names of the
// files the agent itself makes (the only files its cleanup touches).
#include "agent/entries/entries.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"

#include "common/strings/compare.h"

#include <cstring>
#include <string>

namespace kvl {
namespace {

bool hasControlCharacter(const char* text) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
    if (*c < 0x20 || *c == 0x7F) return true;
  return false;
}

bool endsWithNoCase(const char* text, const char* tail) {
  const size_t length = std::strlen(text);
  const size_t tailLength = std::strlen(tail);
  return length >= tailLength && StrICmpMb(text + length - tailLength, tail) == 0;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsSafeFolderText(const char* text) {
  if (text == nullptr || *text == 0) return true;
  // No name in it may be "." or "..": a folder text names folders below
  // the one it is joined to, never that folder itself or one above.
  return !hasControlCharacter(text) && IsPlainRelativePath(text) != 0;
}

bool IsSafeNameText(const char* text) {
  if (text == nullptr || *text == 0) return false;
  if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
  if (hasControlCharacter(text)) return false;
  // Judged in the UTF-16 form the platform opens, so that a double-byte
  // character whose trail byte is a backslash stays one character.
  const std::u16string wide = detail::ansiToWide(text);
  return !wide.empty() && wide.find_first_of(u"\\/") == std::u16string::npos;
}

bool IsLaunchFileName(const char* fileName) { return endsWithNoCase(fileName, ".qdagent"); }

const char* MarkerSuffix(const char* fileName) {
  const char* base = std::strrchr(fileName, '\\');
  base = base ? base + 1 : fileName;
  // The last ".qdaapp" (any case) followed by hex digits up to the end.
  const char* suffix = nullptr;
  for (const char* at = base; *at; ++at) {
    if (StrNICmpMb(at, ".qdaapp", 7) != 0) continue;
    const char* digits = at + 7;
    const char* end = digits;
    while (isHexDigit(*end)) ++end;
    if (*end == 0 && end != digits) suffix = digits;
  }
  return suffix;
}

bool IsAgentFileName(const char* fileName) {
  return IsLaunchFileName(fileName) || MarkerSuffix(fileName) != nullptr ||
         endsWithNoCase(fileName, ".lnk2");
}

}  // namespace kvl
