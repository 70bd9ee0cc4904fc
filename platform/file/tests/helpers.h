// Small helpers for the file area's tests: wide literals from ASCII, and
// whole-file writes and reads through the calls under test.
#pragma once

#include <ce/file.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ce::filetest {

inline std::u16string W(std::string_view ascii) { return widen(ascii); }

// Creates (or replaces) a device file holding `content`.
inline bool writeDeviceFile(std::string_view path, std::string_view content, DWORD attributes = 0) {
  HANDLE h =
      CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size();
  return CloseHandle(h) && ok;
}

// The content of a device file, or "<missing>" when it cannot be opened.
inline std::string readDeviceFile(std::string_view path) {
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  CloseHandle(h);
  return out;
}

inline std::string readHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeHostFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A test with a device of its own.
class FileTest : public ::testing::Test {
 protected:
  void TearDown() override { faults::clearAll(); }
  std::filesystem::path fs() const { return device_.fs(); }
  ce::testing::TempDevice device_;
};

}  // namespace ce::filetest
