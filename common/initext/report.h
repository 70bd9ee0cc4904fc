// Storing a failure as the last error and returning its code, as every
// reporter of the engine-side libraries does.
#pragma once

#include "libs/logging/logging.h"

namespace initext {

template <typename... Arguments>
int report(int code, Arguments... arguments) {
  VEXClientError* error =
      VEXClientError_create(code, static_cast<int32_t>(sizeof...(arguments)), arguments...);
  VEXClientError_setThreadErrorMessage(error);
  VEXClientError_destroy(error);
  return code;
}

}  // namespace initext
