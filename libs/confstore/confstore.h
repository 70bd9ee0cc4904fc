// confstore: the configuration manager of the session engine. A manager is
// built per connection from a parsed connection file; it answers the engine's
// questions about connection parameters after lockdown profiles, region
// preferences, the connection file, the engine's settings and the caller's
// own values are combined; it takes trust evidence about the server,
// identifies the server's region, authorises the connection, and turns into a
// byte blob and back.
//
// Texts are 8-bit in the device's code page unless typed char16_t. Codes: 0;
// -1; 2302, 2306 and 2315 to 2320 of Logging's range; 2400 (a region may not
// follow the current region; no message). A manager is used by one thread at
// a time; every failing constructor leaves *out null.
#pragma once

#include "libs/vexfile/vexfile.h"

#include <stdint.h>

#define CONFSTORE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConfigurationManager ConfigurationManager;

// The serialized form, a byte blob (little-endian, texts UTF-16 with a 16-bit
// NUL): the 26 bytes "ConfigurationManager(1.0)" and NUL, the connection
// file's serialized data after its 32-bit length, the caller's values after
// their 32-bit length, then the current region and the trust evidence.
typedef uint8_t ConfigurationManagerSerializeData;

// A new manager over `file`, which stays the caller's and must outlive the
// manager. 0; 2319 for a null argument; else the construction's code.
CONFSTORE_EXPORT int32_t ConfigurationManager_new(ConfigurationManager** out, VEXFile* file);

// Releases a manager (null is allowed), and the connection file when the
// manager rebuilt it from a blob.
CONFSTORE_EXPORT void ConfigurationManager_destroy(ConfigurationManager* manager);

// The effective text of (section, key) into `buffer` of `size` bytes, else
// the engine's setting, else `defaultValue` (may be null). The bytes written
// without the NUL; a text that does not fit leaves the buffer empty and gives
// 0; -1 when section or key cannot be used (the buffer untouched). The
// section "Transport" stands for the section named by [Server]
// TransportDriver.
CONFSTORE_EXPORT int32_t ConfigurationManager_GetString(ConfigurationManager* manager,
                                                        const char* section, const char* key,
                                                        const char* defaultValue, char* buffer,
                                                        int32_t size);
// The effective integer, else `defaultValue`; -1 when section or key cannot
// be used.
CONFSTORE_EXPORT int32_t ConfigurationManager_GetInt(ConfigurationManager* manager,
                                                     const char* section, const char* key,
                                                     int32_t defaultValue);
// The effective boolean (0 or 1), else `defaultValue`; -1 as above.
CONFSTORE_EXPORT int32_t ConfigurationManager_GetBool(ConfigurationManager* manager,
                                                      const char* section, const char* key,
                                                      int32_t defaultValue);

// Sets the caller's value of (section, key). 0 when it became the effective
// value (a refused value leaves the previous one in force); 2316; 2319; a
// validation code.
CONFSTORE_EXPORT int32_t ConfigurationManager_SetString(ConfigurationManager* manager,
                                                        const char* section, const char* key,
                                                        const char* value);

// Adds or replaces one piece of trust evidence and identifies the region
// again, while [Server] EnableClientSelectiveTrust is on (else 0 and
// nothing). 0, 2302, 2318, 2319, 2400 or a validation code.
CONFSTORE_EXPORT int32_t ConfigurationManager_SetTrustEvidence(ConfigurationManager* manager,
                                                               const char16_t* name,
                                                               const char* value);

// 1 when the connection is granted, 0 when denied. `eventName` appears only
// in the log.
CONFSTORE_EXPORT int32_t ConfigurationManager_AuthoriseConnection(ConfigurationManager* manager,
                                                                  const char16_t* eventName);

// The connection file's server section name into `buffer`; its length
// without the NUL, 0 when it does not fit.
CONFSTORE_EXPORT int32_t ConfigurationManager_ServerSectionName(ConfigurationManager* manager,
                                                                char* buffer, int32_t size);

// A new blob owned by the caller (release with FreeSerializeData): 0; 2302;
// the connection file's code.
CONFSTORE_EXPORT int32_t ConfigurationManager_Serialize(ConfigurationManager* manager,
                                                        ConfigurationManagerSerializeData** data,
                                                        uint32_t* length);
CONFSTORE_EXPORT int32_t
ConfigurationManager_FreeSerializeData(ConfigurationManagerSerializeData* data);

// A new manager, owning a new connection file, from a blob: 0; 2319 for a
// malformed blob; a step's code.
CONFSTORE_EXPORT int32_t ConfigurationManager_Deserialize(
    ConfigurationManager** out, const ConfigurationManagerSerializeData* data, uint32_t length);

// Keeps two process-wide configuration directories (either may be null);
// managers take their configuration files from the built-in set. 2319 when
// both are null; -1 when a path does not convert; else 0.
CONFSTORE_EXPORT int32_t ConfigurationManager_SetConfigurationDirectory(const char* first,
                                                                        const char* second);

#ifdef __cplusplus
}  // extern "C"
#endif
