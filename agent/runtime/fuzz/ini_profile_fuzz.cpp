// Fuzz target for the INI reader and writer over a file of arbitrary text:
// keys, listings into small buffers, and a write followed by a read.
#include "agent/runtime/profile_ini.h"

#include <ce/file.h>
#include "fuzz/fuzz_device.h"

#include <cstdint>
#include <cstring>

namespace {
bool plainLines(const uint8_t* data, size_t size) {
  size_t line = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) return false;
    line = data[i] == '\r' || data[i] == '\n' ? 0 : line + 1;
    if (line >= 269) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();
  ce::CreateDirectoryW(u"\\Fuzz", nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ce::HANDLE h = ce::CreateFileW(u"\\Fuzz\\f.ini", ce::GENERIC_WRITE, 0, nullptr, ce::CREATE_ALWAYS,
                                 0, nullptr);
  if (h == ce::INVALID_HANDLE_VALUE) return 0;
  ce::DWORD written = 0;
  ce::WriteFile(h, data, static_cast<ce::DWORD>(size), &written, nullptr);
  ce::CloseHandle(h);

  kvl::detail::resetProfileCache();
  char buffer[300];
  char small[5];
  for (const char* section : {"S", "s", "GvClient", "A=B"}) {
    kvl::ReadProfileString(section, "A", "d", buffer, sizeof buffer, "\\Fuzz\\f.ini");
    if (std::strlen(buffer) >= sizeof buffer) __builtin_trap();
    const int n =
        kvl::ReadProfileString(section, nullptr, "", small, sizeof small, "\\Fuzz\\f.ini");
    if (n < 0 || n > static_cast<int>(sizeof small)) __builtin_trap();
  }
  if (kvl::WriteProfileString("S", "A", "v", "\\Fuzz\\f.ini") == kvl::kProfileOk) {
    kvl::detail::resetProfileCache();
    kvl::ReadProfileString("S", "A", "d", buffer, sizeof buffer, "\\Fuzz\\f.ini");
    // The key just written is found. The reader takes a line of 269 or more
    // characters in pieces and a line with a NUL only up to it, so the check
    // holds for text without those.
    if (plainLines(data, size) && std::strcmp(buffer, "d") == 0) __builtin_trap();
  }
  return 0;
}
