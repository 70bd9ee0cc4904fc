// The name a shared object gives itself (its DT_SONAME), which the dynamic
// linker matches a dependency against. Internal to the module area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ce::module::detail {

// The name recorded in an ELF image of this host's class and byte order, or
// nothing when the bytes are not such an image, record no name, or record a
// name the dynamic linker would take for a path.
std::optional<std::string> sharedObjectName(std::span<const uint8_t> image);

// The same, read from a file.
std::optional<std::string> sharedObjectNameOf(const std::filesystem::path& file);

}  // namespace ce::module::detail
