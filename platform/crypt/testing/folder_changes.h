// Ways a folder of certificates comes to hold something else behind the
// back of whoever read it: its path made to name another folder (a parent
// or grandparent replaced, the folder swapped, removed, renamed over, a
// link on the way), or a file changed through a name outside the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace testca {

using FolderFill = std::function<void(const std::filesystem::path& folder)>;

struct FolderChange {
  const char* name;
  // Leaves `folder` (a path) holding what `fill` writes into a new folder,
  // or, for "removed", nothing at all.
  void (*apply)(const std::filesystem::path& folder, const FolderFill& fill);
  // Whether the device reaches a folder by the path afterwards (it goes
  // through no link to a folder).
  bool reached = true;
};

// Every change, each made the way another process would make it.
const std::vector<FolderChange>& folderChanges();

// Takes away what the changes left beside `folder` and the folder itself,
// so that it can be made again.
void undoFolderChange(const std::filesystem::path& folder);

}  // namespace testca
