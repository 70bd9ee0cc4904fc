// ConfigurationManager_Deserialize over arbitrary blobs (the engine hands
// serialized managers between processes): a blob is refused with no manager
// left behind, or it loads, serializes, and what it serializes loads again.
#include "fuzz/fuzz_device.h"

#include "libs/confstore/confstore.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  ConfigurationManager* manager = nullptr;
  int32_t code =
      ConfigurationManager_Deserialize(&manager, blob.data(), static_cast<uint32_t>(blob.size()));
  if (code != 0) {
    if (manager != nullptr) std::abort();
    return 0;
  }
  char buffer[64];
  ConfigurationManager_GetString(manager, "Server", "Address", "", buffer, sizeof buffer);
  ConfigurationManager_AuthoriseConnection(manager, u"fuzz");
  ConfigurationManagerSerializeData* again = nullptr;
  uint32_t length = 0;
  if (ConfigurationManager_Serialize(manager, &again, &length) != 0) std::abort();
  ConfigurationManager* copy = nullptr;
  if (ConfigurationManager_Deserialize(&copy, again, length) != 0) std::abort();
  ConfigurationManager_destroy(copy);
  ConfigurationManager_FreeSerializeData(again);
  ConfigurationManager_destroy(manager);
  return 0;
}
