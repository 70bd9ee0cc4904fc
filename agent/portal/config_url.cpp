// Completion of configuration addresses.
#include "agent/portal/config_url.h"

#include "agent/portal/config.h"
#include "common/strings/compare.h"

#include <cstring>

namespace kvl {
namespace {

// The length is tested first, so a text shorter than the prefix is refused without a comparison.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && StrNICmpMb(text.c_str(), prefix, n) == 0;
}

std::string completed(const char* text) {
  std::string url = TrimBlanks(text);
  // An empty address stays empty: it means the agent is to be switched off.
  if (url.empty()) return url;
  size_t scheme = ConfigUrlSchemeLength(url);
  if (scheme == 0) {
    url = "http://" + url;
    scheme = 7;
  }
  const size_t slash = url.find('/', scheme);
  if (slash == std::string::npos)
    url += std::string("/") + kDefaultConfigPath;
  else if (url.compare(slash, std::string::npos, "/") == 0)
    url += kDefaultConfigPath;
  return url;
}

}  // namespace

size_t ConfigUrlSchemeLength(const std::string& text) {
  if (startsWithNoCase(text, "https://")) return 8;
  if (startsWithNoCase(text, "http://")) return 7;
  return 0;
}

std::string TrimBlanks(const char* text) {
  std::string s = text;
  const size_t first = s.find_first_not_of(' ');
  // Text made up of blanks has no first character to cut from. Tabs are not blanks here and stay.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

int Cfgenum_NormalizeConfigUrl(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return 0;
  const std::string url = completed(text);
  if (url.size() + 1 > capacity) {
    const std::string plain = TrimBlanks(text);
    // The trimmed text is never longer than the original, so it fits where the completed address
    // did not.
    std::memmove(text, plain.c_str(), plain.size() + 1);
    return 0;
  }
  std::memcpy(text, url.c_str(), url.size() + 1);
  return 1;
}

void Cfgenum_NormalizeConfigUrlSlot(char** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  // The completed copy exists before the slot is replaced, so the old text is no longer needed by
  // then.
  ReplaceHeapString(slot, completed(*slot).c_str());
}

}  // namespace kvl
