// seslaunch's command line comes from any program that starts it or
// forwards a line to it: any UTF-16 line is parsed without harm, and the
// connection-file path taken from it is text found in the line.
#include "launchers/seslaunch/seslaunch.h"

#include "fuzz/fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  useFuzzDevice();
  std::u16string line(size / 2, u'\0');
  if (!line.empty()) std::memcpy(line.data(), data, line.size() * 2);
  line = line.c_str();  // a command line ends at its first NUL
  seslaunch::LaunchOptions options{};
  seslaunch::parseLaunchOptions(line.c_str(), options);
  std::u16string path;
  if (seslaunch::extractConnectionFilePath(line.c_str(), path) != 1) std::abort();
  if (line.find(path) == std::u16string::npos) std::abort();
  std::u16string taken = line;
  seslaunch::takeStartTimeToken(taken);
  if (taken.size() > line.size()) std::abort();
  return 0;
}
