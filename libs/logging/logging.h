// Logging: error reports of the engine-side libraries. An error carries a
// numeric code and a few typed arguments; one process-wide slot keeps a copy
// of the last reported error; each code has a message template in the
// library's string table, filled in with the arguments.
//
// Raisers create an error, store it with VEXClientError_setThreadErrorMessage
// (which keeps its own deep copy), destroy their error and return the code.
// Everything returned by this library is released by this library.
#pragma once

#include <stdint.h>

#define LOGGING_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// The codes of the error family; code c has message string c - 2299.
enum VEXClientErrorCode {
  VEXCLIENT_SUCCESS = 2300,
  VEXCLIENT_FILE_TOO_LARGE = 2301,  // %d: the limit in kilobytes
  VEXCLIENT_OUT_OF_MEMORY = 2302,
  VEXCLIENT_INVALID_ENCODING = 2303,
  VEXCLIENT_NOT_A_BOOLEAN = 2304,
  VEXCLIENT_NOT_AN_INTEGER = 2305,
  VEXCLIENT_FILE_NOT_FOUND = 2306,  // %s: the path
  VEXCLIENT_FILESYSTEM_ERROR = 2307,
  VEXCLIENT_KEY_WITHOUT_VALUE = 2308,       // %S: the line
  VEXCLIENT_SECTION_NOT_TERMINATED = 2309,  // %S: the header text
  VEXCLIENT_DATA_AFTER_SECTION = 2310,      // %s: the section name
  VEXCLIENT_BAD_SECTION_NAME = 2311,        // %s: the name or line
  VEXCLIENT_NO_SERVER_SECTION = 2312,
  VEXCLIENT_DUPLICATE_SECTION = 2313,  // %S: the section name
  VEXCLIENT_DUPLICATE_KEY = 2314,      // %S, %S: section and key
  VEXCLIENT_PARAMETER_NOT_ALLOWED = 2315,
  VEXCLIENT_VALUE_NOT_ALLOWED = 2316,
  VEXCLIENT_SERVER_NOT_TRUSTED = 2317,
  VEXCLIENT_LOCKDOWN_NOT_LOADED = 2318,
  VEXCLIENT_PROFILE_CORRUPT = 2319,
  VEXCLIENT_NO_SATISFYING_VALUE = 2320,
  VEXCLIENT_VERSION_TOO_LOW = 2321,
  VEXCLIENT_INSTALL_FAILED = 2322,
};

// Argument types.
enum ErrorArgumentType {
  ERROR_ARGUMENT_WIDE_TEXT = 0,  // UTF-16 text, printed by %S
  ERROR_ARGUMENT_TEXT = 1,       // 8-bit text, printed by %s
  ERROR_ARGUMENT_INTEGER = 2,    // int32, printed by %d
};

// One typed argument in one allocation: header, then the text with its NUL
// or the int32 value. `size` counts the data bytes.
typedef struct ErrorArgument {
  int32_t type;
  int32_t size;
  unsigned char data[];
} ErrorArgument;

// An error in one allocation: header, then `argumentCount` argument pointers.
// The error owns its arguments; an argument pointer may be null (a
// constructor that ran out of memory), which prints as "<null>".
typedef struct VEXClientError {
  int32_t code;
  int32_t reserved1;  // 0
  int32_t argumentCount;
  int32_t reserved2;               // 0
  struct VEXClientError* chained;  // always null
  ErrorArgument* arguments[];
} VEXClientError;

// New arguments, or null when out of memory. A null text gives null.
LOGGING_EXPORT ErrorArgument* ERROR_STRING(const char* text);
LOGGING_EXPORT ErrorArgument* ERROR_WCSTRING(const char16_t* text);
LOGGING_EXPORT ErrorArgument* ERROR_INT(int32_t value);

// A new error owning the `argumentCount` ErrorArgument pointers that follow.
// Null when out of memory (or for a negative count); the given arguments are
// then released, so a raiser never cleans up.
LOGGING_EXPORT VEXClientError* VEXClientError_create(int32_t code, int32_t argumentCount, ...);

// Releases the error and its arguments; null is allowed.
LOGGING_EXPORT void VEXClientError_destroy(VEXClientError* error);

// Replaces the process-wide last error by a deep copy of `error` (null empties
// the slot). The caller keeps its error. The slot is guarded by a lock.
LOGGING_EXPORT void VEXClientError_setThreadErrorMessage(const VEXClientError* error);

// A deep copy of the last error, destroyed by the caller, or null.
LOGGING_EXPORT VEXClientError* VEXClientError_getThreadErrorMessage(void);

// The message of `error` (of `code` when error is null) in 8-bit text. With a
// buffer of at least the text length + 1 bytes, copies the text and returns
// 0; otherwise returns -1. *size is set to the text length + 1 either way.
// A code without a message gives "Could not load error message". A template
// directive whose argument is missing or of another type prints "<null>".
LOGGING_EXPORT int32_t VEXClientError_format(const VEXClientError* error, int32_t code,
                                             char* buffer, uint32_t* size);

// Shows the message in a message box captioned "Error number <code>", with no
// owner and the exclamation icon. Returns 0.
LOGGING_EXPORT int32_t VEXClientError_display(const VEXClientError* error, int32_t code);

#ifdef __cplusplus
}  // extern "C"
#endif
