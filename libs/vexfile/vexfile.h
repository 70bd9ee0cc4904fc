// VEXFile: the connection-file reader of the session engine and the
// configuration manager. It detects a file's encoding from its "[Encoding]"
// section, converts it to UTF-16, parses it as INI text, chooses the server
// section from "ApplicationServers", answers look-ups, and turns a parsed file
// into a flat blob and back.
//
// Every failure other than the ones marked "not stored" is also stored as the
// process-wide last error of Logging. Handles and blobs are released by this
// library only; every failing call leaves no handle behind (*out is null).
#pragma once

#include <stdint.h>

#define VEXFILE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// A parsed connection file.
typedef struct VEXFile VEXFile;

// Caller-owned state of an enumeration; zero it before the first call of
// each enumeration. One left over from a section enumeration must not be
// reused for keys.
typedef struct VEXFileIterator {
  int32_t index;         // the next entry
  const char16_t* name;  // the section or key name
  void* value;           // sections: the section's key table; keys: the UTF-16 value
  void* cached;          // the table being walked
} VEXFileIterator;

// The serialized form, a byte blob (little-endian): the whole text in UTF-16
// with a 16-bit NUL, then the server section name with a 16-bit NUL.
typedef uint8_t VEXFileSerializeData;

// Parses `length` bytes of a connection file (the text ends at its first NUL).
// The bytes are not changed. 0; 2302, 2303, 2308 to 2314 or 2312.
VEXFILE_EXPORT int32_t VEXFile_create(VEXFile** out, const char* bytes, uint32_t length);

// Reads and parses the file at an 8-bit device path. As VEXFile_create, or
// 2306 (with the path), 2301, 2302, 2307.
VEXFILE_EXPORT int32_t VEXFile_load(VEXFile** out, const char* path);

// Releases a handle (null is allowed). 0.
VEXFILE_EXPORT int32_t VEXFile_destroy(VEXFile* file);

// The value of a key (owned by the handle), or null. Names compare without
// case.
VEXFILE_EXPORT const char16_t* VEXFile_ReadParameter(const VEXFile* file, const char16_t* section,
                                                     const char16_t* key);

// 1 with the next section's name and key table; 0 at the end (the index back
// to 0). Sections come in the table's order (by name hash).
VEXFILE_EXPORT int32_t VEXFile_EnumerateSections(const VEXFile* file, VEXFileIterator* iterator);

// 1 with the next key's name and value of `section`; 0 at the end or for a
// missing section (the index and cached table cleared).
VEXFILE_EXPORT int32_t VEXFile_EnumerateKeys(const VEXFile* file, const char16_t* section,
                                             VEXFileIterator* iterator);

// The chosen server section name.
VEXFILE_EXPORT const char16_t* VEXFile_ServerSectionName(const VEXFile* file);

// Makes the key of "ApplicationServers" named `name` (without case) the server
// section: 0, else 2312 (not stored).
VEXFILE_EXPORT int32_t VEXFile_SetServerSectionName(VEXFile* file, const char16_t* name);

// As above with 8-bit text in the device's code page (at most 2047
// characters); 2312 (not stored) also when the name does not convert.
VEXFILE_EXPORT int32_t VEXFile_SetServerSectionNameA(VEXFile* file, const char* name);

// A new blob and its length in bytes: 0; 2302.
VEXFILE_EXPORT int32_t VEXFile_Serialize(const VEXFile* file, VEXFileSerializeData** blob,
                                         uint32_t* length);

// Releases a blob (null is allowed). 0.
VEXFILE_EXPORT int32_t VEXFile_FreeSerializeData(VEXFileSerializeData* blob);

// Rebuilds a handle from a blob: 0; 2301 (length above 10240000, not stored);
// 2302; a parser code; 2312 (server name not a key of "ApplicationServers",
// not stored).
VEXFILE_EXPORT int32_t VEXFile_Deserialize(VEXFile** out, const VEXFileSerializeData* blob,
                                           uint32_t length);

#ifdef __cplusplus
}  // extern "C"
#endif
