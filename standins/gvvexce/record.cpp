/*
 * Keeps an append-only text log for each process and reads device files whole into memory. Each
 * line opens the log, appends and closes it again, so no stream is held between calls and a reader
 * in another process finds the line once record returns. The log's place is worked out anew each
 * time from the device's root and the process id.
 */
#include "standins/gvvexce/record.h"

#include <ce/file.h>
#include <ce/host/device.h>
#include <ce/process.h>

#include <fstream>

namespace gvvexce {

std::filesystem::path recordFolder() {
  std::filesystem::path folder = ce::device::root() / "standins";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::string recordName() { return "gvvexce-" + std::to_string(ce::GetCurrentProcessId()); }

void record(const std::string& line) {
  std::ofstream log(recordFolder() / (recordName() + ".log"), std::ios::app);
  log << line << "\n";
}

std::string hex(const void* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned, so that 0xe9 gives the indexes 14 and 9, "e9", and never a negative one.
    auto b = static_cast<const unsigned char*>(bytes)[i];
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::vector<char> readDeviceFile(const std::u16string& path) {
  std::vector<char> bytes;
  ce::HANDLE file = ce::CreateFileW(path.c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ, nullptr,
                                    ce::OPEN_EXISTING, 0, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE) return bytes;
  char chunk[4096];
  ce::DWORD got = 0;
  // A failed read ends the loop like the end of the file does; the bytes read so far are returned.
  while (ce::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  ce::CloseHandle(file);
  return bytes;
}

}  // namespace gvvexce
