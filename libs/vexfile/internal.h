// VEXFile's handle and the steps its sources share (hidden in the library).
#pragma once

#include "libs/vexfile/vexfile.h"

#include "common/initext/keyed_table.h"

#include <string_view>

struct VEXFile {
  char16_t* intact;               // the whole text in UTF-16, as read (from malloc)
  char16_t* parsed;               // a second copy, in the same block, that the parser cut up
  KeyedTable* sections;           // points into `parsed`
  const char16_t* serverSection;  // a key name of "ApplicationServers"
};

namespace vexfile {

// The encoding number named in the text's "[Encoding]" section, or 1 (ANSI).
int detectEncoding(std::string_view text);

// Takes ownership of `block` (from malloc), whose first `units` units and a
// NUL are the text and whose next units + 1 units take the parsed copy;
// makes that copy and parses it. 0 with *out set, or the code (already
// stored); on failure everything is released and *out is null.
int32_t parseText(char16_t* block, size_t units, VEXFile** out);

// The key of "ApplicationServers" named `name`, or null.
const KeyedTableEntry* findServer(const VEXFile* file, const char16_t* name);

// The key of "ApplicationServers" that stands first in the text, or null.
const KeyedTableEntry* firstServer(const VEXFile* file);

}  // namespace vexfile
