// The request time stamp comes from another program's command line: any
// line is taken apart safely, and a taken token leaves the rest of the line
// as it was.
#include "common/timebase/timebase.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string original(reinterpret_cast<const char*>(data), size);
  original = original.c_str();  // a command line ends at its first NUL
  std::string line = original;
  int taken = TakeRequestTimeStamp(line.data());
  std::string after = line.c_str();
  if (!taken) {
    if (after != original) std::abort();
    return 0;
  }
  size_t at = original.find("/T=");
  if (at == std::string::npos || after.size() >= original.size()) std::abort();
  // What is left: the text before the token and a tail of the original.
  if (after.compare(0, at, original, 0, at) != 0) std::abort();
  std::string tail = after.substr(at);
  if (original.compare(original.size() - tail.size(), tail.size(), tail) != 0) std::abort();
  return 0;
}
