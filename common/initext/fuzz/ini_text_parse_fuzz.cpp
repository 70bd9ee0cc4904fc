// IniText_parse over arbitrary UTF-16 text: it must never read or write
// outside the text, every name and value it returns must lie inside it, and a
// failure's description must be whole and reportable as its callers report it.
#include "fuzz/fuzz_device.h"

#include "common/initext/ini_text.h"
#include "libs/logging/report.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Runs once before the first input, so the device is set up before a fault is reported. Each input
// then becomes a text that is parsed in place, and its tables are walked and freed while that text
// is still alive, since names and values point into it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The extra zero unit ends the text, and an odd last byte is dropped: 5 bytes give two units and
  // the NUL.
  std::vector<char16_t> text(size / 2 + 1, 0);
  for (size_t i = 0; i < size / 2; ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const char16_t* begin = text.data();
  const char16_t* end = text.data() + text.size();

  KeyedTable* sections = nullptr;
  IniTextFault fault;
  int code = IniText_parse(&sections, text.data(), &fault);
  if (sections == nullptr) std::abort();
  if (code != 0) {
    if (fault.code != code || fault.count < 0 || fault.count > 2) std::abort();
    for (int i = 0; i < fault.count; ++i) {
      const IniTextArgument& argument = fault.arguments[i];
      if (argument.kind != IniTextArgumentKind::Number &&
          std::char_traits<char16_t>::length(argument.text) > kIniTextArgumentUnits)
        std::abort();
    }
    if (logging::reportIniText(fault) != code) std::abort();
  }
  for (int32_t s = 0; s < KeyedTable_count(sections); ++s) {
    KeyedTableEntry* section = KeyedTable_item(sections, s);
    if (section->name < begin || section->name >= end) std::abort();
    // A failed parse can leave duplicates or an unsorted key table, so look-ups are checked only
    // after success.
    if (code == 0 && KeyedTable_find(sections, section->hash, section->name) == nullptr)
      std::abort();
    auto* keys = static_cast<KeyedTable*>(section->value);
    for (int32_t k = 0; k < KeyedTable_count(keys); ++k) {
      KeyedTableEntry* key = KeyedTable_item(keys, k);
      auto* value = static_cast<const char16_t*>(key->value);
      // An empty value still passes: for a= at the end of the text, value points at the final NUL,
      // one unit before end.
      if (key->name < begin || key->name >= end || value < begin || value >= end) std::abort();
      if (code == 0 && KeyedTable_find(keys, key->hash, key->name) == nullptr) std::abort();
    }
  }
  IniText_free(&sections);
  if (sections != nullptr) std::abort();
  return 0;
}
