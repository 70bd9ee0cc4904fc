// VEXFile_create over arbitrary bytes; a file that parses must answer every
// look-up and survive a serialize and deserialize round trip unchanged.
#include "fuzz/fuzz_device.h"

#include "libs/vexfile/vexfile.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer exactly the input's size, so any read past it is caught.
  std::vector<char> bytes(data, data + size);
  VEXFile* file = nullptr;
  int32_t code = VEXFile_create(&file, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (code != 0) {
    if (file != nullptr) std::abort();
    return 0;
  }
  VEXFileIterator sections{};
  while (VEXFile_EnumerateSections(file, &sections)) {
    VEXFileIterator keys{};
    while (VEXFile_EnumerateKeys(file, sections.name, &keys)) {
      if (VEXFile_ReadParameter(file, sections.name, keys.name) == nullptr) std::abort();
    }
  }
  if (VEXFile_SetServerSectionName(file, VEXFile_ServerSectionName(file)) != 0) std::abort();

  VEXFileSerializeData* blob = nullptr;
  uint32_t length = 0;
  if (VEXFile_Serialize(file, &blob, &length) == 0) {
    VEXFile* copy = nullptr;
    if (VEXFile_Deserialize(&copy, blob, length) != 0) std::abort();
    VEXFileSerializeData* again = nullptr;
    uint32_t againLength = 0;
    if (VEXFile_Serialize(copy, &again, &againLength) != 0) std::abort();
    if (againLength != length || std::memcmp(blob, again, length) != 0) std::abort();
    VEXFile_FreeSerializeData(again);
    VEXFile_destroy(copy);
    VEXFile_FreeSerializeData(blob);
  }
  VEXFile_destroy(file);
  return 0;
}
