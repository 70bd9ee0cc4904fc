// The agent's two cache folders on the device (application cache and
// resource cache), the file names made in them, and "appdata.xml": the last
// application-set answer, kept so the set can be walked again without the
// portal. Paths are 8-bit ANSI text.
#pragma once

#include "agent/portal/responses.h"

#include <ce/base.h>

#include <cstddef>
#include <cstdint>

namespace kvl {

constexpr size_t kCacheFolderChars = 1040;
inline constexpr const char* kAppDataCacheName = "appdata.xml";

// The folder (from the agent key, else the default, written back), created
// with every missing parent.
void GetApplicationCacheFolder(char* buffer, size_t size);
void GetResourceCacheFolder(char* buffer, size_t size);

// Folder, "\", the tick count ("%i" in the application cache, "%u" in the
// resource cache), and "." and the extension when one is given.
void MakeCacheFileName(char* buffer, const char* extension, size_t size);
void MakeResourceCacheFileName(char* buffer, const char* extension, size_t size);

// A new file named as above, created exclusively (written through): when the
// name is taken, the next tick value is tried, so two files made in one
// millisecond never overwrite each other. The handle, or INVALID_HANDLE_VALUE;
// the path goes into buffer.
ce::HANDLE CreateCacheFile(char* buffer, const char* extension, size_t size);
ce::HANDLE CreateResourceCacheFile(char* buffer, const char* extension, size_t size);

// Creates each missing directory of the path (failures are ignored).
void CreateDirectoryPath(const char* path);
// Deletes every file (not directory) that folder + pattern finds.
void DeleteMatchingFiles(const char* folder, const char* pattern);

// Replaces "appdata.xml" of the application cache with the text (without its
// NUL); the old file stays whole until the new one is complete.
void SaveAppDataCache(const char* text);
// The cache file as a NUL-terminated pool-1 block (FreeBuffer), or null.
char* ReadAppDataCache();
char* ReadAppDataFile(const char* folder);

// Walks the cached answer as an application-set answer; nothing when the
// file is missing. The file stays.
void WalkCachedAppData(void* userContext, AppDataCallback callback, uintptr_t serverPreference,
                       CookieCallback cookieCallback);
void WalkAppDataFile(const char* folder, void* userContext, AppDataCallback callback);

inline constexpr const char* kAppDataSetPath = "TarnelProtocol'ResponseAppData'AppDataSet";
inline constexpr const char* kReconnectSetPath =
    "TarnelProtocol'ResponseReconnectSessionData'AppDataSet";

}  // namespace kvl
