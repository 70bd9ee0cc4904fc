// Helpers shared by the entry sources: bounded copies, the device folders by
// name, the folders under which the agent places entries, and deletes that
// touch only the agent's own files.
#pragma once

#include "agent/entries/entries.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kvl {

inline constexpr const char* kAgentDesktopSubfolder = "\\Korvel\\QDAgent\\Desktop";
inline constexpr const char* kApplicationErrorsName = "Application Errors";
inline constexpr const char* kAgentMenuFolder = "\\Application Data\\Korvel";
inline constexpr const char* kQuickLaunchSubfolder = "\\Microsoft\\Internet Explorer\\Quick Launch";

// At most size - 1 bytes and a NUL.
void CopyBounded(char* buffer, size_t size, const std::string& text);
// GetFolderByName's folder ("Desktop", "StartMenu", "Programs", "AppData").
std::string Folder(const char* name);

// True when `path` is `root` or lies below it (names compared without case).
bool IsAtOrBelow(const std::string& path, const std::string& root);
// The folders under which the agent places entries; removals of empty
// folders never reach them or anything above. An uninstall adds the folders
// recorded for the root it cleans while it cleans it.
std::vector<std::string> EntryRoots();
class ScopedUninstallRoots {
 public:
  explicit ScopedUninstallRoots(const UninstallRootPaths& root);
  ~ScopedUninstallRoots();
  ScopedUninstallRoots(const ScopedUninstallRoots&) = delete;
  ScopedUninstallRoots& operator=(const ScopedUninstallRoots&) = delete;
};

// Deletes the agent's own files (launch, marker, desktop folder icon) in the
// folder, then removes it and its empty parents.
void CleanErrorFolder(const char* folder);
// Deletes folder\name when the name is one of the agent's own file names.
void DeleteAgentFile(const std::string& folder, const std::string& name);

}  // namespace kvl
