// VEXFile_create, VEXFile_load and VEXFile_destroy: from bytes to a parsed
// connection file with its server section.
#include "libs/vexfile/internal.h"

#include "common/initext/encoding.h"
#include "common/initext/ini_text.h"
#include "libs/logging/report.h"

#include <ce/file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using logging::report;

constexpr char16_t kServerList[] = u"ApplicationServers";

void release(VEXFile* file) {
  if (file == nullptr) return;
  IniText_free(&file->sections);
  std::free(file->intact);  // and the parsed copy after it
  std::free(file);
}

}  // namespace

namespace vexfile {

const KeyedTableEntry* findServer(const VEXFile* file, const char16_t* name) {
  if (file == nullptr || name == nullptr) return nullptr;
  const KeyedTableEntry* list =
      KeyedTable_find(file->sections, KeyedTable_hash(kServerList), kServerList);
  if (list == nullptr) return nullptr;
  return KeyedTable_find(static_cast<KeyedTable*>(list->value), KeyedTable_hash(name), name);
}

const KeyedTableEntry* firstServer(const VEXFile* file) {
  const KeyedTableEntry* list =
      KeyedTable_find(file->sections, KeyedTable_hash(kServerList), kServerList);
  if (list == nullptr) return nullptr;
  // The key table is in hash order; the names point into the text, so the
  // lowest address is the key that stands first.
  const auto* keys = static_cast<const KeyedTable*>(list->value);
  const KeyedTableEntry* first = nullptr;
  for (int32_t i = 0; i < keys->count; ++i) {
    if (first == nullptr || keys->entries[i].name < first->name) first = &keys->entries[i];
  }
  return first;
}

int32_t parseText(char16_t* block, size_t units, VEXFile** out) {
  *out = nullptr;
  auto* file = static_cast<VEXFile*>(std::calloc(1, sizeof(VEXFile)));
  if (file == nullptr) {
    std::free(block);
    return report(VEXCLIENT_OUT_OF_MEMORY);
  }
  file->intact = block;
  file->parsed = block + units + 1;
  std::memcpy(file->parsed, block, (units + 1) * sizeof(char16_t));
  IniTextFault fault;
  if (IniText_parse(&file->sections, file->parsed, &fault) != 0) {
    release(file);
    return logging::reportIniText(fault);
  }
  *out = file;
  return 0;
}

}  // namespace vexfile

extern "C" {

int32_t VEXFile_create(VEXFile** out, const char* bytes, uint32_t length) {
  *out = nullptr;
  // The caller's bytes are only read: the text ends at the first NUL or at
  // `length`, and the last byte of a buffer that holds exactly the file
  // counts like any other.
  size_t size = bytes == nullptr ? 0 : ::strnlen(bytes, length);
  std::string_view text(bytes == nullptr ? "" : bytes, size);
  // One block for both copies: a text never takes more units than bytes.
  size_t units = 0;
  char16_t* wide = TextEncoding_toUtf16Buffer(vexfile::detectEncoding(text), text.data(),
                                              text.size(), 2 * (text.size() + 1), &units);
  if (wide == nullptr) return report(VEXCLIENT_INVALID_ENCODING);

  VEXFile* file = nullptr;
  if (int32_t code = vexfile::parseText(wide, units, &file); code != 0) return code;
  const KeyedTableEntry* server = vexfile::firstServer(file);
  if (server == nullptr) {
    release(file);
    return report(VEXCLIENT_NO_SERVER_SECTION);
  }
  file->serverSection = server->name;
  *out = file;
  return 0;
}

int32_t VEXFile_load(VEXFile** out, const char* path) {
  *out = nullptr;
  std::FILE* stream = path ? ce::fopen(path, "rb") : nullptr;
  if (stream == nullptr) return report(VEXCLIENT_FILE_NOT_FOUND, ERROR_STRING(path ? path : ""));
  char* buffer = nullptr;
  uint32_t length = 0;
  IniTextFault fault;
  int32_t code = IniText_readFile(stream, &buffer, &length, &fault);
  std::fclose(stream);
  if (code != 0) return logging::reportIniText(fault);
  code = VEXFile_create(out, buffer, length);
  std::free(buffer);
  return code;
}

int32_t VEXFile_destroy(VEXFile* file) {
  release(file);
  return 0;
}

}  // extern "C"
