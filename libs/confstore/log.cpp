// The diagnostic log: the switches of the engine settings' section "Logging"
// and the log file that "LogFile" names.
#include "libs/confstore/internal.h"

#include "common/initext/encoding.h"

#include <ce/file.h>

namespace {

constexpr char kLoggingSection[] = "Logging";
constexpr char16_t kLoggingSectionWide[] = u"Logging";
constexpr char16_t kLogFileKey[] = u"LogFile";
// The manager's getters read settings into buffers of this many bytes or
// characters.
constexpr int32_t kSettingBufferSize = 2048;

struct Level {
  const char* word;
  const char16_t* wideWord;
  int level;
};
constexpr Level kLevels[] = {{"true", u"true", 1}, {"verbose", u"verbose", 2}};

}  // namespace

int LogSwitch_level(ConfigurationManager* manager, StaticConfiguration* configuration,
                    const char* switchName) {
  if (manager != nullptr) {
    char text[kSettingBufferSize] = "";
    ConfigurationManager_GetString(manager, kLoggingSection, switchName, "false", text,
                                   kSettingBufferSize);
    for (const auto& row : kLevels)
      if (Ansi_compareTextNoCase(text, row.word) == 0) return row.level;
    return 0;
  }
  char16_t key[kSettingBufferSize];
  if (Ansi_toUtf16(switchName, key, kSettingBufferSize) == 0) return 0;
  char16_t value[kSettingBufferSize];
  uint32_t length = kSettingBufferSize;
  if (StaticConfiguration_readSetting(configuration, kLoggingSectionWide, key, value, &length) !=
          kConfstoreOk ||
      length == 0)
    return 0;
  for (const auto& row : kLevels)
    if (Utf16_compareNoCase(value, row.wideWord) == 0) return row.level;
  return 0;
}

std::FILE* LogFile_open(ConfigurationManager* manager, StaticConfiguration* configuration,
                        const char* switchName) {
  if (LogSwitch_level(manager, configuration, switchName) == 0) return nullptr;
  if (manager != nullptr) {
    char path[kSettingBufferSize] = "";
    ConfigurationManager_GetString(manager, kLoggingSection, "LogFile", "", path,
                                   kSettingBufferSize);
    if (path[0] == 0) return nullptr;
    return ce::fopen(path, "a+");
  }
  char16_t path[kSettingBufferSize];
  uint32_t length = kSettingBufferSize;
  if (StaticConfiguration_readSetting(configuration, kLoggingSectionWide, kLogFileKey, path,
                                      &length) != kConfstoreOk ||
      length == 0)
    return nullptr;
  return ConfigFile_open(u"", path, "a+");
}
