// ANSI <-> UTF-16 through the platform's code-page conversion.
#include "agent/runtime/ansi_text.h"

#include <ce/text.h>

namespace kvl::detail {

std::u16string ansiToWide(const char* text) {
  if (text == nullptr || *text == 0) return {};
  // With length -1 the count includes the NUL: "abc" gives n = 4, and the resize below leaves 3
  // units.
  const int n = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (ce::MultiByteToWideChar(ce::CP_ACP, 0, text, -1, out.data(), n) <= 0) return {};
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string wideToAnsi(const char16_t* text, int length) {
  if (text == nullptr || length == 0 || (length < 0 && *text == 0)) return {};
  const int n = ce::WideCharToMultiByte(ce::CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  if (ce::WideCharToMultiByte(ce::CP_ACP, 0, text, length, out.data(), n, nullptr, nullptr) <= 0)
    return {};
  // Only a length of -1 makes the conversion count and write a NUL, so only then is the last byte
  // cut. With an explicit length, n covers just the text.
  if (length < 0) out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace kvl::detail
