// The INI-text parser and file reader of the engine-side libraries.
//
// IniText_parse turns writable, NUL-terminated UTF-16 INI text into a
// KeyedTable of sections whose values are KeyedTables of keys whose values are
// UTF-16 texts. Names and values point into the text, which the parser cuts
// up in place (NULs at their ends) and which must outlive the tables.
//
// The toolkit stores no error itself: a failure is returned as a code and
// described in an IniTextFault, which the caller reports (through Logging).
#pragma once

#include "common/initext/keyed_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The largest file the reader accepts is one byte below this.
constexpr uint32_t kIniTextFileLimit = 10240000;

// Result codes: the values of the engine-side libraries' error table.
constexpr int kIniTextFileTooLarge = 2301;
constexpr int kIniTextOutOfMemory = 2302;
constexpr int kIniTextFileSystemError = 2307;
constexpr int kIniTextKeyWithoutValue = 2308;
constexpr int kIniTextSectionNotTerminated = 2309;
constexpr int kIniTextDataAfterSection = 2310;
constexpr int kIniTextBadSectionName = 2311;
constexpr int kIniTextDuplicateSection = 2313;
constexpr int kIniTextDuplicateKey = 2314;

// A piece of the text a failure names, cut to kIniTextArgumentUnits units: to
// be given on as UTF-16 (Wide) or as 8-bit text in the device's code page
// (Narrow); or a number.
enum class IniTextArgumentKind { Wide, Narrow, Number };
constexpr size_t kIniTextArgumentUnits = 1023;
struct IniTextArgument {
  IniTextArgumentKind kind;
  int32_t number;
  char16_t text[kIniTextArgumentUnits + 1];  // NUL-terminated
};

// A failure: its code and the arguments of its message, in order.
struct IniTextFault {
  int code;
  int count;
  IniTextArgument arguments[2];
};

// 0, or the first error: 2302 (no memory), 2308 to 2311, 2313, 2314, also
// described in *fault (which may be null). The section table is made even
// when parsing fails; release it with IniText_free.
int IniText_parse(KeyedTable** sections, char16_t* text, IniTextFault* fault);

// Releases every key table and the section table and clears *sections.
void IniText_free(KeyedTable** sections);

// Reads the rest of an open file into a new buffer (release with free)
// followed by four zero bytes, which *length counts. 0, or 2301 for a file of
// kIniTextFileLimit bytes or more, 2302 (no memory), 2307 (read error), also
// described in *fault (which may be null); on failure *buffer is null.
int IniText_readFile(std::FILE* file, char** buffer, uint32_t* length, IniTextFault* fault);
