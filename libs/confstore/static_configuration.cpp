// StaticConfiguration: what each manager builds first (where its regions,
// canonical names and profiles come from), and the reading of the engine's
// own settings from the registry.
#include "libs/confstore/internal.h"

#include "common/initext/ini_text.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace ce;
using confstore::OpenKey;

int32_t StaticConfiguration_create(StaticConfiguration** out) {
  *out = static_cast<StaticConfiguration*>(std::calloc(1, sizeof(StaticConfiguration)));
  if (*out == nullptr) return kConfstoreOutOfMemory;
  (*out)->source = kSettingsFromRegistry;
  (*out)->regionScope = kRegionScopeMachine;
  (*out)->profileSources = kProfileSourcesAll;
  return kConfstoreOk;
}

int32_t StaticConfiguration_loadRegions(StaticConfiguration* configuration) {
  int32_t status = RegionTable_readRegistry(configuration);
  if (status == kConfstoreFileNotFound || status == ERROR_FILE_NOT_FOUND ||
      status == ERROR_PATH_NOT_FOUND) {
    // Whatever the registry read left behind gives way to the built-in set.
    RegionTables_release(configuration);
    status = RegionTable_readBuiltin(configuration);
  }
  return status;
}

int32_t StaticConfiguration_readSetting(StaticConfiguration*, const char16_t* section,
                                        const char16_t* key, char16_t* buffer, uint32_t* length) {
  uint32_t capacity = *length;
  OpenKey root;
  if (GlobalSettingsKey_open(root.out()) != ERROR_SUCCESS) return -1;
  OpenKey settings;
  LONG status = RegOpenKeyExW(root.get(), section, 0, KEY_READ, settings.out());
  RegCloseKey(root.release());
  *length = 0;
  if (status != ERROR_SUCCESS) return kConfstoreOk;
  // Room for a terminator behind the reader's buffer, so a value that fills
  // the buffer is read whole instead of losing its last characters.
  char16_t data[kReaderDataBytes / sizeof(char16_t) + 1];
  DWORD size = kReaderDataBytes;
  DWORD type = REG_NONE;
  status =
      RegQueryValueExW(settings.get(), key, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  if (status == ERROR_MORE_DATA) {
    // Too long for the reader: refused with the length it would need, never
    // cut.
    *length = size / sizeof(char16_t) + 1;
    return -1;
  }
  if (status != ERROR_SUCCESS) return kConfstoreOk;
  if (type != REG_SZ) return -1;
  uint32_t units = size / sizeof(char16_t);
  data[units] = 0;
  uint32_t textLength = static_cast<uint32_t>(std::char_traits<char16_t>::length(data));
  if (buffer == nullptr || textLength + 1 > capacity) {
    *length = units + 1;
    return -1;
  }
  std::memcpy(buffer, data, (textLength + 1) * sizeof(char16_t));
  *length = textLength + 1;
  return kConfstoreOk;
}

void RegionTables_release(StaticConfiguration* configuration) {
  if (KeyedTable* requirements = configuration->regionRequirements; requirements != nullptr) {
    for (int32_t i = 0; i < KeyedTable_count(requirements); ++i)
      ConstraintTable_release(static_cast<KeyedTable*>(KeyedTable_item(requirements, i)->value));
    KeyedTable_free(requirements);
  }
  RegistryReader_freeTables(configuration->regionValues);
  // The enabled list names regions of the tables.
  std::free(configuration->enabledRegions);
  configuration->enabledRegions = nullptr;
  configuration->enabledCount = 0;
  configuration->regionRequirements = nullptr;
  configuration->regionValues = nullptr;
}

void StaticConfiguration_destroy(StaticConfiguration* configuration) {
  if (configuration == nullptr) return;
  RegionTables_release(configuration);
  std::free(configuration->regionsText);
  StringArena_release(configuration->arena);
  std::free(configuration);
}
