// VEXFile_Deserialize over arbitrary blobs (the configuration manager's
// serialized form carries one); a blob that loads must serialize again.
#include "fuzz/fuzz_device.h"

#include "libs/vexfile/vexfile.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  VEXFile* file = nullptr;
  int32_t code = VEXFile_Deserialize(&file, blob.data(), static_cast<uint32_t>(blob.size()));
  if (code != 0) {
    if (file != nullptr) std::abort();
    return 0;
  }
  if (VEXFile_ServerSectionName(file) == nullptr) std::abort();
  VEXFileSerializeData* again = nullptr;
  uint32_t length = 0;
  if (VEXFile_Serialize(file, &again, &length) != 0) std::abort();
  VEXFile_FreeSerializeData(again);
  VEXFile_destroy(file);
  return 0;
}
