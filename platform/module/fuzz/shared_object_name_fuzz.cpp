// Fuzz target for the shared object name reader, which reads whatever file a
// program names in LoadLibrary. Whatever the bytes, a name it returns is one
// the image holds, ends at a NUL and is no path.
#include "shared_object_name.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> name =
      ce::module::detail::sharedObjectName(std::span<const uint8_t>(data, size));
  if (!name) return 0;
  if (name->empty() || name->find('/') != std::string::npos) std::abort();
  std::string_view image(reinterpret_cast<const char*>(data), size);
  if (image.find(*name + '\0') == std::string_view::npos) std::abort();
  return 0;
}
