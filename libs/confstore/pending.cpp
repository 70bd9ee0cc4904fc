// The manager's pieces that later work brings (the region definitions from
// the built-in set, the manager's getters). Until then they answer that they
// are not available, and their callers take their fallbacks.
#include "libs/confstore/internal.h"

int32_t RegionTable_readBuiltin(StaticConfiguration*) { return kConfstoreNotAvailable; }

int32_t ConfigurationManager_GetString(ConfigurationManager*, const char*, const char*, const char*,
                                       char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  return -1;
}
