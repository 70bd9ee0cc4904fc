// Logging's own routines shared between its sources (hidden in the library).
#pragma once

#include "libs/logging/logging.h"

#include <cstddef>

namespace logging {

// A deep copy of an error: every argument re-created by its type. Null for a
// null error or when out of memory.
VEXClientError* deepCopy(const VEXClientError* error);

// Loads the message template of a code from the library's string table into
// `text` as 8-bit text; false when the code has none.
bool messageTemplate(int32_t code, char* text, size_t size);

// Fills `text` (capacity `size`, at least 1) with a template whose directives
// take the error's arguments in order. Returns the text length.
size_t formatMessage(const char* format, const VEXClientError* error, char* text, size_t size);

}  // namespace logging
