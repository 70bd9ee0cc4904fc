// Configuration files: the opener that joins a directory and a name, the
// loader that reads and parses a file or takes a text of the built-in set.
#include "libs/confstore/internal.h"

#include "common/initext/encoding.h"
#include "common/initext/ini_text.h"
#include "libs/logging/report.h"

#include <ce/file.h>
#include <ce/text.h>
#include <ce/utf16.h>

#include <cstdlib>
#include <cstring>

namespace {

using logging::report;

// Converts a path piece to the ANSI code page into `buffer` of
// kConfigPathBytes. False when it does not convert or does not fit, and when
// a character has no form in the code page: a stand-in character would name
// another file.
bool pathPieceToAnsi(const char16_t* text, char* buffer) {
  if (text[0] == 0) {
    buffer[0] = 0;
    return true;
  }
  ce::BOOL substituted = ce::FALSE;
  int written = ce::WideCharToMultiByte(ce::CP_ACP, 0, text, -1, buffer,
                                        static_cast<int>(kConfigPathBytes), nullptr, &substituted);
  buffer[kConfigPathBytes - 1] = 0;
  return written > 0 && !substituted;
}

}  // namespace

std::FILE* ConfigFile_open(const char16_t* directory, const char16_t* name, const char* mode) {
  char directoryBytes[kConfigPathBytes];
  char nameBytes[kConfigPathBytes];
  if (!pathPieceToAnsi(directory, directoryBytes) || !pathPieceToAnsi(name, nameBytes))
    return nullptr;
  size_t directoryLength = std::strlen(directoryBytes);
  size_t nameLength = std::strlen(nameBytes);
  if (directoryLength + nameLength + 1 > kConfigPathBytes) return nullptr;
  // The name follows the directory as it stands: no separator is inserted.
  char path[kConfigPathBytes];
  std::memcpy(path, directoryBytes, directoryLength);
  std::memcpy(path + directoryLength, nameBytes, nameLength + 1);
  std::FILE* file = ce::fopen(path, mode);
  if (file == nullptr) report(kConfstoreFileNotFound, ERROR_STRING(path));
  return file;
}

int32_t BuiltinDefaults_get(const char16_t* name, KeyedTable** sections, char16_t** text) {
  *sections = nullptr;
  *text = nullptr;
  for (size_t i = 0; i < kBuiltinTextCount; ++i) {
    const BuiltinText& entry = kBuiltinTexts[i];
    if (!ce::equalsNoCase(name, entry.name)) continue;
    size_t bytes = (std::char_traits<char16_t>::length(entry.text) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy == nullptr) return -1;
    std::memcpy(copy, entry.text, bytes);
    IniTextFault fault{};
    if (int32_t code = IniText_parse(sections, copy, &fault); code != kConfstoreOk) {
      IniText_free(sections);
      std::free(copy);
      return logging::reportIniText(fault);
    }
    *text = copy;
    return kConfstoreOk;
  }
  return -2;
}

int32_t ConfigFile_load(const char16_t* directory, const char16_t* name, KeyedTable** sections,
                        char16_t** text) {
  *sections = nullptr;
  *text = nullptr;
  if (directory == nullptr) return BuiltinDefaults_get(name, sections, text);
  std::FILE* file = ConfigFile_open(directory, name, "r");
  if (file == nullptr) return kConfstoreFileNotFound;
  char* bytes = nullptr;
  uint32_t length = 0;
  IniTextFault fault{};
  int32_t code = IniText_readFile(file, &bytes, &length, &fault);
  std::fclose(file);
  if (code != kConfstoreOk) return logging::reportIniText(fault);
  char16_t* wide = TextEncoding_toUtf16(TEXT_ENCODING_ANSI, bytes);
  std::free(bytes);
  if (wide == nullptr) return report(kConfstoreOutOfMemory);
  if (code = IniText_parse(sections, wide, &fault); code != kConfstoreOk) {
    IniText_free(sections);
    std::free(wide);
    return logging::reportIniText(fault);
  }
  *text = wide;
  return kConfstoreOk;
}

void ConfigFile_release(KeyedTable* sections, char16_t* text) {
  IniText_free(&sections);
  std::free(text);
}
