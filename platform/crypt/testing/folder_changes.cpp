/*
 * Makes a folder path lead to other contents in ways that a reader holding or watching the old
 * folder may miss, and clears up afterwards. Each table entry pairs a description with a function
 * that gets the folder and a callback that fills a new one. Old folders are moved aside or
 * removed, and what is left beside the path carries a fixed suffix. undoFolderChange finds the
 * leftovers by those suffixes, so it must run between two changes to the same folder, and a new
 * kind of leftover needs a suffix it knows.
 */
#include "folder_changes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <strings.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testca {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGone = "-gone";

fs::path gone(const fs::path& path) { return path.string() + kGone; }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// `folder` made anew (its parents too), filled.
void makeFilled(const fs::path& folder, const FolderFill& fill) {
  fs::create_directories(folder);
  fill(folder);
}

// The folder `levels` up from `folder` moved away and made again, with a new
// `folder` below it.
void replaceAncestor(const fs::path& folder, int levels, const FolderFill& fill) {
  // With levels 1, /r/a/b has the ancestor /r/a, which becomes /r/a-gone before /r/a/b is created
  // again. The rename must come first, or the fill would go into the old folder.
  fs::path ancestor = folder;
  for (int i = 0; i < levels; ++i) ancestor = ancestor.parent_path();
  fs::rename(ancestor, gone(ancestor));
  makeFilled(folder, fill);
}

const std::vector<FolderChange> kChanges = {
    {"parent replaced",
     [](const fs::path& folder, const FolderFill& fill) { replaceAncestor(folder, 1, fill); }},
    {"grandparent replaced",
     [](const fs::path& folder, const FolderFill& fill) { replaceAncestor(folder, 2, fill); }},
    {"parent replaced by one spelled in other case",
     [](const fs::path& folder, const FolderFill& fill) {
       fs::path parent = folder.parent_path();
       fs::rename(parent, gone(parent));
       std::string lower = parent.filename().string();
       for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       // A name such as "root" would stay the same in lower case, and the entry would only repeat
       // the plain parent replacement. With "Root", a case-sensitive host then has nothing under
       // the old spelling, so only a lookup that ignores case finds the new folder.
       check(lower != parent.filename().string(), "the parent's name has no upper case");
       makeFilled(parent.parent_path() / lower / folder.filename(), fill);
     }},
    {"parent replaced by a link to another folder",
     [](const fs::path& folder, const FolderFill& fill) {
       fs::path parent = folder.parent_path();
       fs::rename(parent, gone(parent));
       // The link's target gets the suffix too, so that undoFolderChange removes it.
       fs::path elsewhere = gone(parent.parent_path() / "elsewhere");
       makeFilled(elsewhere / folder.filename(), fill);
       fs::create_directory_symlink(elsewhere, parent);
     },
     false},
    {"swapped with another folder",
     [](const fs::path& folder, const FolderFill& fill) {
       makeFilled(gone(folder), fill);
       // The exchange needs both folders to exist, so the other one is filled first. It is atomic:
       // at no moment does the path name nothing.
       check(renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, gone(folder).c_str(), RENAME_EXCHANGE) ==
                 0,
             "renameat2 RENAME_EXCHANGE");
     }},
    {"renamed away and another renamed into its place",
     [](const fs::path& folder, const FolderFill& fill) {
       fs::path incoming = folder.string() + "-incoming";
       makeFilled(incoming, fill);
       fs::rename(folder, gone(folder));
       fs::rename(incoming, folder);
     }},
    {"removed", [](const fs::path& folder, const FolderFill&) { fs::remove_all(folder); }, false},
    {"removed and made again",
     [](const fs::path& folder, const FolderFill& fill) {
       fs::remove_all(folder);
       makeFilled(folder, fill);
     }},
    {"its files rewritten through names outside it",
     [](const fs::path& folder, const FolderFill& fill) {
       // The folder's watch hears of nothing written through another name.
       fs::path source = folder.string() + "-source";
       // The fill writes to a folder of its own, since writing straight into the watched one would
       // be noticed. Its files are then joined into one string.
       makeFilled(source, fill);
       std::string bytes;
       for (const auto& entry : fs::directory_iterator(source)) {
         std::ifstream in(entry.path(), std::ios::binary);
         bytes.append(std::istreambuf_iterator<char>(in), {});
       }
       fs::remove_all(source);
       int n = 0;
       for (const auto& entry : fs::directory_iterator(folder)) {
         fs::path link = gone(folder.parent_path() / ("link" + std::to_string(n++)));
         fs::create_hard_link(entry.path(), link);
         // Truncating through the hard link rewrites the same file that the folder's entry names,
         // while the folder itself stays untouched.
         std::ofstream out(link, std::ios::binary | std::ios::trunc);
         // n has already been raised, so the first file gets all the bytes and later ones become
         // empty. The folder must hold at least one file for the new contents to arrive.
         out << (n == 1 ? bytes : std::string());
         check(out.good(), "rewriting " + link.string());
       }
     }},
};

}  // namespace

const std::vector<FolderChange>& folderChanges() { return kChanges; }

void undoFolderChange(const fs::path& folder) {
  fs::path grandparent = folder.parent_path().parent_path();
  // Leftovers lie beside the folder, its parent or its grandparent, hence three levels to search.
  // A level that does not exist sets error and gives an empty walk.
  for (const fs::path& level : {folder.parent_path(), grandparent, grandparent.parent_path()}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(level, error)) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(kGone) || name.ends_with("-incoming") || name.ends_with("-source"))
        fs::remove_all(entry.path());
    }
  }
  // A parent spelled in other case, or a link in its place, goes too.
  std::error_code error;
  for (const fs::path& level : {folder.parent_path(), grandparent}) {
    // fs::remove takes away the link itself and not the folder it points to.
    if (fs::is_symlink(level, error)) fs::remove(level);
    for (const auto& entry : fs::directory_iterator(level.parent_path(), error)) {
      std::string name = entry.path().filename().string();
      if (name != level.filename().string() && name.size() == level.filename().string().size() &&
          strcasecmp(name.c_str(), level.filename().c_str()) == 0)
        fs::remove_all(entry.path());
    }
  }
  fs::remove_all(folder);
}

}  // namespace testca
