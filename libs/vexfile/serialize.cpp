// The serialized form of a parsed connection file, which travels inside the
// configuration manager's own serialized form.
#include "libs/vexfile/internal.h"

#include "libs/logging/report.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using logging::report;

// The longest blob taken. Unlike the file reader's limit, which refuses a file
// of this many bytes, a blob of exactly this length is still taken.
constexpr uint32_t kMaxBlobBytes = 10240000;

void putUnits(uint8_t* at, const char16_t* text, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    at[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    at[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

char16_t unitAt(const uint8_t* at) { return static_cast<char16_t>(at[0] | (at[1] << 8)); }

}  // namespace

extern "C" {

int32_t VEXFile_Serialize(const VEXFile* file, VEXFileSerializeData** blob, uint32_t* length) {
  *blob = nullptr;
  *length = 0;
  const char16_t* server = file->serverSection ? file->serverSection : u"";
  size_t textUnits = std::char_traits<char16_t>::length(file->intact) + 1;
  size_t serverUnits = std::char_traits<char16_t>::length(server) + 1;
  size_t bytes = (textUnits + serverUnits) * 2;
  auto* data = static_cast<uint8_t*>(std::malloc(bytes));
  if (data == nullptr) return report(VEXCLIENT_OUT_OF_MEMORY);
  putUnits(data, file->intact, textUnits);
  putUnits(data + textUnits * 2, server, serverUnits);
  *blob = data;
  *length = static_cast<uint32_t>(bytes);
  return 0;
}

int32_t VEXFile_FreeSerializeData(VEXFileSerializeData* blob) {
  std::free(blob);
  return 0;
}

int32_t VEXFile_Deserialize(VEXFile** out, const VEXFileSerializeData* blob, uint32_t length) {
  *out = nullptr;
  if (length > kMaxBlobBytes) return VEXCLIENT_FILE_TOO_LARGE;
  // The blob's units, with zero units after them so both texts end.
  size_t units = length / 2;
  auto* all = static_cast<char16_t*>(std::calloc(units + 2, sizeof(char16_t)));
  if (all == nullptr) return report(VEXCLIENT_OUT_OF_MEMORY);
  for (size_t i = 0; i < units; ++i) all[i] = unitAt(blob + 2 * i);
  size_t textUnits = std::char_traits<char16_t>::length(all);
  const char16_t* server = all + textUnits + 1;

  auto* block = static_cast<char16_t*>(std::malloc(2 * (textUnits + 1) * sizeof(char16_t)));
  if (block == nullptr) {
    std::free(all);
    return report(VEXCLIENT_OUT_OF_MEMORY);
  }
  std::memcpy(block, all, (textUnits + 1) * sizeof(char16_t));

  VEXFile* file = nullptr;
  int32_t code = vexfile::parseText(block, textUnits, &file);
  if (code == 0) {
    code = VEXFile_SetServerSectionName(file, server);
    if (code != 0) VEXFile_destroy(file);
  }
  std::free(all);
  if (code == 0) *out = file;
  return code;
}

}  // extern "C"
