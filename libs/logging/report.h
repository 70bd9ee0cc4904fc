// Storing a failure as the process-wide last error and returning its code, as
// every reporter of the engine-side libraries does; also for the failures the
// INI-text toolkit describes to its callers.
#pragma once

#include "common/initext/ini_text.h"
#include "libs/logging/logging.h"

#include <ce/text.h>

#include <string>

namespace logging {

template <typename... Arguments>
int report(int code, Arguments... arguments) {
  VEXClientError* error =
      VEXClientError_create(code, static_cast<int32_t>(sizeof...(arguments)), arguments...);
  VEXClientError_setThreadErrorMessage(error);
  VEXClientError_destroy(error);
  return code;
}

static_assert(kIniTextFileTooLarge == VEXCLIENT_FILE_TOO_LARGE);
static_assert(kIniTextOutOfMemory == VEXCLIENT_OUT_OF_MEMORY);
static_assert(kIniTextFileSystemError == VEXCLIENT_FILESYSTEM_ERROR);
static_assert(kIniTextKeyWithoutValue == VEXCLIENT_KEY_WITHOUT_VALUE);
static_assert(kIniTextSectionNotTerminated == VEXCLIENT_SECTION_NOT_TERMINATED);
static_assert(kIniTextDataAfterSection == VEXCLIENT_DATA_AFTER_SECTION);
static_assert(kIniTextBadSectionName == VEXCLIENT_BAD_SECTION_NAME);
static_assert(kIniTextDuplicateSection == VEXCLIENT_DUPLICATE_SECTION);
static_assert(kIniTextDuplicateKey == VEXCLIENT_DUPLICATE_KEY);

inline ErrorArgument* iniTextArgument(const IniTextArgument& argument) {
  switch (argument.kind) {
    case IniTextArgumentKind::Number:
      return ERROR_INT(argument.number);
    case IniTextArgumentKind::Narrow: {
      // Narrowed in the device's code page; every unit may take two bytes.
      char copy[2 * kIniTextArgumentUnits + 1];
      int length = static_cast<int>(std::char_traits<char16_t>::length(argument.text));
      int stored = length == 0 ? 0
                               : ce::WideCharToMultiByte(ce::CP_ACP, 0, argument.text, length, copy,
                                                         static_cast<int>(sizeof copy - 1), nullptr,
                                                         nullptr);
      copy[stored] = 0;
      return ERROR_STRING(copy);
    }
    case IniTextArgumentKind::Wide:
      break;
  }
  return ERROR_WCSTRING(argument.text);
}

// Reports a failure of the INI-text toolkit and returns its code.
inline int reportIniText(const IniTextFault& fault) {
  if (fault.count <= 0) return report(fault.code);
  ErrorArgument* first = iniTextArgument(fault.arguments[0]);
  if (fault.count == 1) return report(fault.code, first);
  return report(fault.code, first, iniTextArgument(fault.arguments[1]));
}

}  // namespace logging
