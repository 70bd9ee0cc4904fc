// Fuzz target for the shared object name reader, which reads whatever file a
// program names in LoadLibrary. Whatever the bytes, a name it returns is one
// the image holds, ends at a NUL and is no path.
#include "shared_object_name.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> image(data, size);
  std::optional<std::string> name = ce::module::detail::sharedObjectName(image);
  if (!name) return 0;
  if (name->empty() || name->find('/') != std::string::npos) std::abort();
  std::string terminated = *name + '\0';
  if (std::search(image.begin(), image.end(), terminated.begin(), terminated.end()) == image.end())
    std::abort();
  return 0;
}
