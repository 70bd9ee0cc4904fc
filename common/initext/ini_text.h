// The INI-text parser and file reader of the engine-side libraries.
//
// IniText_parse turns writable, NUL-terminated UTF-16 INI text into a
// KeyedTable of sections whose values are KeyedTables of keys whose values are
// UTF-16 texts. Names and values point into the text, which the parser cuts
// up in place (NULs at their ends) and which must outlive the tables.
//
// Every failure is also stored as the process-wide last error (Logging).
#pragma once

#include "common/initext/keyed_table.h"

#include <cstdint>
#include <cstdio>

// The largest file the reader accepts is one byte below this.
constexpr uint32_t kIniTextFileLimit = 10240000;

// 0, or the first error: 2302 (no memory), 2308 to 2311, 2313, 2314. The
// section table is made even when parsing fails; release it with IniText_free.
int IniText_parse(KeyedTable** sections, char16_t* text);

// Releases every key table and the section table and clears *sections.
void IniText_free(KeyedTable** sections);

// Reads the rest of an open file into a new buffer (release with free)
// followed by four zero bytes, which *length counts. 0, or 2301 for a file of
// kIniTextFileLimit bytes or more, 2302 (no memory), 2307 (read error); on
// failure *buffer is null.
int IniText_readFile(std::FILE* file, char** buffer, uint32_t* length);
