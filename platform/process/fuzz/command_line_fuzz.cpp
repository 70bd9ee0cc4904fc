// Fuzz target for the command line a started program reads from its
// environment: any text either is refused or decodes to units that encode
// back to the same text (without regard to the case of its digits).
#include "../process_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::u16string> decoded = ce::process::detail::decodeCommandLine(text);
  if (!decoded) return 0;
  std::string again = ce::process::detail::encodeCommandLine(*decoded);
  if (again.size() != text.size()) std::abort();
  if (!text.empty() && strncasecmp(again.data(), text.data(), text.size()) != 0) std::abort();
  return 0;
}
