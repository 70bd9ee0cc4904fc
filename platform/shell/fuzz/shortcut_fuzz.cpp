// Fuzz target for the shortcut-file parser: any device file may be tapped
// as a shortcut. The input is the file's text as UTF-16 (little-endian
// pairs); a parsed shortcut's target and arguments come from the text.
#include <ce/shell.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  ce::shell::Shortcut shortcut;
  if (ce::shell::parseShortcut(text, shortcut)) {
    if (shortcut.target.size() + shortcut.arguments.size() > text.size()) __builtin_trap();
    if (text.find(u'#') == std::u16string::npos) __builtin_trap();
  }
  return 0;
}
