// What the calling thread's last Logging error says, for the tests of the
// libraries that report through it.
#pragma once

#include "libs/logging/logging.h"

#include <cstdint>
#include <string>

namespace logging_testing {

// The last error formatted, or "" when none is stored.
inline std::string lastErrorText() {
  VEXClientError* error = VEXClientError_getThreadErrorMessage();
  if (error == nullptr) return "";
  char text[2048];
  uint32_t size = sizeof text;
  VEXClientError_format(error, 0, text, &size);
  VEXClientError_destroy(error);
  return text;
}

// The last error's code, or 0 when none is stored.
inline int32_t lastErrorCode() {
  VEXClientError* error = VEXClientError_getThreadErrorMessage();
  if (error == nullptr) return 0;
  int32_t code = error->code;
  VEXClientError_destroy(error);
  return code;
}

}  // namespace logging_testing
