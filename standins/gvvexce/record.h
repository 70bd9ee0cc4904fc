// The stand-in engine's record: <device>/standins/gvvexce-<pid>.log, one line
// per thing it saw, and the copy of its connection file beside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace gvvexce {

std::filesystem::path recordFolder();
// "gvvexce-<pid>"
std::string recordName();
void record(const std::string& line);
std::string hex(const void* bytes, size_t size);

// A file of the device, read whole (empty when it cannot be opened).
std::vector<char> readDeviceFile(const std::u16string& path);

}  // namespace gvvexce
