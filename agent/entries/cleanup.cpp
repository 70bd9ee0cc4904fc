// Taking entries away: launch files of unpublished applications, the user's
// copies on the desktop and in Quick Launch (updated with a new
// server-preference cookie or deleted), and the folders left empty. Only the
// agent's own files are deleted or rewritten, and only under the folders
// where it places entries.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/registry_store.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"
#include "agent/runtime/xml_reader.h"
#include "common/narrow/narrow.h"
#include "common/strings/compare.h"

#include <ce/file.h>
#include <ce/user.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kvl {
namespace {

// The 8 in firstLaunchExtensionEndsName is the length of this text in bytes, so the two have to
// change together.
constexpr const char* kLaunchExtension = ".qdagent";
// The old cookie must itself begin with this tag: Appcln_UpdateLaunchFileCookies finds the tag in
// the file and compares the whole old cookie from that same position.
constexpr const char* kCookieStartTag = "<ClientCookie name=\"ServerPreferenceInfo\">";
// A launch file is the portal's description of one application; anything
// larger than this is not one of the agent's and is not read.
constexpr ce::DWORD kLaunchFileLimit = 4 * 1024 * 1024;

// Borrowed, not owned: it points at the paths given to the live ScopedUninstallRoots and is null
// otherwise. EntryRoots reads it to widen the folders in which empty folders may be removed.
const UninstallRootPaths* uninstallRoots = nullptr;

// Null is treated as a failed search too, so neither value reaches AnsiFindNextFile or FindClose.
bool isFindHandle(ce::HANDLE find) { return find != ce::INVALID_HANDLE_VALUE && find != nullptr; }

}  // namespace

// Resolves a path by its text alone, without looking at the device. "\A\.\B\..\C\" gives the parts
// A, B, then B is dropped again, then C, and the result is "\A\C". A ".." with nothing left to
// drop is ignored, so a path can't climb above its start. The root checks below compare text and
// depend on this form.
std::string NormalFolder(const char* folder) {
  // The split is done on wide text because in a double-byte code page the second byte of a
  // character can have the value of a backslash.
  const std::u16string wide = detail::ansiToWide(folder);
  std::vector<std::u16string> parts;
  size_t start = 0;
  const bool absolute = !wide.empty() && wide[0] == u'\\';
  // The bound is inclusive so that the last part is taken as well; start then becomes size + 1 and
  // the loop ends. An empty text makes one pass and adds nothing.
  while (start <= wide.size()) {
    size_t end = wide.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = wide.size();
    const std::u16string part = wide.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::u16string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || absolute) joined += u'\\';
    joined += parts[i];
  }
  // "\" alone, or "\A\..", leaves no parts but is still the root folder, not an empty path.
  if (joined.empty() && absolute) joined = u"\\";
  return detail::wideToAnsi(joined.c_str());
}

namespace {

// Ignores case but not spelling: both sides must have been through NormalFolder, or a trailing
// backslash would make the same folder look different.
bool sameFolder(const std::string& a, const std::string& b) {
  return StrICmpMb(a.c_str(), b.c_str()) == 0;
}

// Writes the text beside the file under a fresh name and moves it over the
// file: a reader sees the old file or the new one, never a mix.
bool replaceFile(const std::string& path, const std::string& text) {
  // CREATE_NEW refuses a name that exists, so a leftover "x.new0" is never overwritten and the
  // next try is "x.new1", up to "x.new99". Any other failure to create ends the attempt at once,
  // since another name would not help.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = path + ".new" + std::to_string(attempt);
    ce::HANDLE file = AnsiCreateFile(temporary.c_str(), ce::GENERIC_WRITE, 0, nullptr,
                                     ce::CREATE_NEW, ce::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) {
      if (ce::GetLastError() == ce::ERROR_FILE_EXISTS) continue;
      return false;
    }
    ce::DWORD written = 0;
    // Empty text needs no write. A short write counts as a failure, so a partly written file is
    // never moved over the good one.
    const bool whole =
        text.empty() ||
        (ce::WriteFile(file, text.data(), static_cast<ce::DWORD>(text.size()), &written, nullptr) &&
         written == text.size());
    ce::CloseHandle(file);
    ForgetMarkerIndex();
    const std::u16string from = detail::ansiToWide(temporary.c_str());
    if (whole && ce::MoveFileExW(from.c_str(), detail::ansiToWide(path.c_str()).c_str(),
                                 ce::MOVEFILE_REPLACE_EXISTING))
      return true;
    // On a failed write or move the temporary file is taken away and the original stays as it was.
    ce::DeleteFileW(from.c_str());
    return false;
  }
  return false;
}

// The first occurrence decides, in any case: "Mail.QDAGENT" passes, while "Mail.qdagent.qdagent"
// does not, because the first extension is followed by a dot and not by the end.
bool firstLaunchExtensionEndsName(const char* name) {
  for (const char* at = name; *at; ++at)
    if (StrNICmpMb(at, kLaunchExtension, 8) == 0) return at[8] == 0;
  return false;
}

// The plain files of a record whose name holds a dot: the desktop folder's
// icon file, or (for a display name with a dot) one of the agent's files.
void deletePlainFiles(const AppShortcutRecord* record) {
  if (record->entryName[0] == 0) return;
  for (const char* path : {record->startMenuPath, record->programFolderPath,
                           record->desktopFolderPath, record->desktopPath})
    if (path[0] != 0) DeleteAgentFile(path, record->entryName);
}

// The menu entries of the name in the folder: its marker files
// ("<name>.qdaapp<hex>") with their file types.
void deleteMarkersOf(const std::string& folder, const char* name) {
  // A wildcard in the name would widen the search pattern to the markers of other applications.
  if (!IsSafeNameText(name) || std::strpbrk(name, "*?") != nullptr) return;
  const size_t length = std::strlen(name);
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((folder + "\\" + name + ".qdaapp*").c_str(), &data);
  if (!isFindHandle(find)) return;
  // Names are gathered first and deleted after the search is closed, so the folder does not change
  // under a running search.
  std::vector<std::string> markers;
  do {
    // The pattern alone is too loose. For the name "Mail", 4 bytes long, the suffix must start at
    // offset 11, directly after the 7 bytes of ".qdaapp", and the first 4 bytes must be the name
    // itself.
    const char* suffix = MarkerSuffix(data.cFileName);
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) == 0 && suffix != nullptr &&
        static_cast<size_t>(suffix - data.cFileName) == length + 7 &&
        StrNICmpMb(data.cFileName, name, length) == 0)
      markers.emplace_back(data.cFileName);
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
  for (const std::string& marker : markers) DeleteMarkerFile(folder, marker.c_str());
}

}  // namespace

// Gives the complete content or nothing: a file that can't be opened, is over 4 MiB or ends early
// yields nullopt. An empty file is a success with empty text, so callers must test the optional
// and not the text.
std::optional<std::string> ReadWholeFile(const char* path) {
  // Share mode 0 means the open also fails while another handle to the file is in use; callers
  // then treat the file as unreadable and leave it alone.
  ce::HANDLE file = AnsiCreateFile(path, ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING,
                                   ce::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE || file == nullptr) return std::nullopt;
  const ce::DWORD size = ce::GetFileSize(file, nullptr);
  std::optional<std::string> text;
  if (size != ce::INVALID_FILE_SIZE && size <= kLaunchFileLimit) {
    std::string bytes(size, '\0');
    ce::DWORD total = 0;
    // A read may return fewer bytes than asked for, so it is repeated. Zero bytes before the
    // expected size means the file shrank, and the partial text is dropped.
    while (total < size) {
      ce::DWORD read = 0;
      if (!ce::ReadFile(file, bytes.data() + total, size - total, &read, nullptr) || read == 0)
        break;
      total += read;
    }
    if (total == size) text = std::move(bytes);
  }
  ce::CloseHandle(file);
  return text;
}

// Cuts silently and terminates the text: "Reader" into 5 bytes becomes "Read". Where a cut would
// do harm, the caller has to check the length first, as is done for cookies.
void CopyBounded(char* buffer, size_t size, const std::string& text) {
  if (size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// Trailing backslashes are removed so that callers can append "\" and a name without doubling it;
// a lone "\" is kept.
std::string Folder(const char* name) {
  char buffer[kEntryTextSize] = "";
  GetFolderByName(name, buffer, sizeof buffer);
  std::string folder = buffer;
  while (folder.size() > 1 && EndsWithBackslash(folder.c_str())) folder.pop_back();
  return folder;
}

// Compares text, so both paths should be normalized. "\Menu\Mail" is below "\Menu", but "\Menu2"
// is not, since its byte after the root is "2". An empty root or "\" matches nothing, which keeps
// a missing folder setting from covering the whole device.
bool IsAtOrBelow(const std::string& path, const std::string& root) {
  std::string base = root;
  while (!base.empty() && EndsWithBackslash(base.c_str())) base.pop_back();
  if (base.empty() || path.size() < base.size()) return false;
  if (StrNICmpMb(path.c_str(), base.c_str(), base.size()) != 0) return false;
  // The byte after the root must be a separator, not a character's second half.
  return path.size() == base.size() || EndsWithBackslash(path.substr(0, base.size() + 1).c_str());
}

// Built anew on each call, because the folders can differ while a ScopedUninstallRoots is alive.
// Entries are normalized for IsAtOrBelow, and roots may lie inside one another.
std::vector<std::string> EntryRoots() {
  std::vector<std::string> roots = {Folder("Desktop"),
                                    Folder("StartMenu"),
                                    Folder("Programs"),
                                    kAgentMenuFolder,
                                    Folder("AppData") + kAgentDesktopSubfolder,
                                    Folder("AppData") + kQuickLaunchSubfolder};
  if (uninstallRoots != nullptr) {
    roots.push_back(uninstallRoots->desktopFolder);
    roots.push_back(uninstallRoots->startMenuFolder);
    roots.push_back(uninstallRoots->programsFolder);
    roots.push_back(std::string(uninstallRoots->rootFolder) + kAgentDesktopSubfolder);
  }
  std::vector<std::string> kept;
  for (std::string& root : roots) {
    root = NormalFolder(root.c_str());
    if (root.size() > 1) kept.push_back(root);  // never the device's root folder
  }
  return kept;
}

// Keeps the address and no copy, so the paths must outlive this object. Scopes must not be nested:
// the destructor sets the pointer to null and does not bring back an outer one.
ScopedUninstallRoots::ScopedUninstallRoots(const UninstallRootPaths& root) {
  uninstallRoots = &root;
}
ScopedUninstallRoots::~ScopedUninstallRoots() { uninstallRoots = nullptr; }

// The last gate before a delete by folder and name: a name that isn't one of the agent's, or is
// not safe as a path, is passed over without an error. The marker index is dropped afterwards
// because the folder's content may have changed.
void DeleteAgentFile(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty() || !IsAgentFileName(name.c_str())) return;
  if (!IsSafeFolderText(name.c_str())) return;
  AnsiDeleteFile((folder + "\\" + name).c_str());
  ForgetMarkerIndex();
}

// Looks at the folder's own files and not at those in its subfolders. A file that neither delete
// function accepts stays, and with it the folder.
void CleanErrorFolder(const char* folder) {
  if (folder == nullptr || *folder == 0) return;
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((std::string(folder) + "\\*.*").c_str(), &data);
  if (isFindHandle(find)) {
    do {
      if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      // Marker files go with their types.
      if (!DeleteMarkerFile(folder, data.cFileName)) DeleteAgentFile(folder, data.cFileName);
    } while (AnsiFindNextFile(find, &data));
    ce::FindClose(find);
  }
  RemoveEmptyFolders(folder);
}

// Climbs from the folder towards the root and stops below it: with root "\A" and folder "\A\b\c"
// it tries "\A\b\c", then "\A\b", and leaves "\A". A folder outside the root is not touched.
void RemoveEmptyFoldersBelow(const char* folder, const char* root) {
  if (folder == nullptr || root == nullptr || *folder == 0) return;
  std::string copy = NormalFolder(folder);
  const std::string base = NormalFolder(root);
  const std::string desktop = NormalFolder(Folder("Desktop").c_str());
  const std::string startMenu = NormalFolder(Folder("StartMenu").c_str());
  while (copy.size() > 1 && IsAtOrBelow(copy, base) && !sameFolder(copy, base)) {
    // The root passed in may lie above the desktop or the start menu, so these two are protected
    // separately.
    if (sameFolder(copy, desktop) || sameFolder(copy, startMenu)) return;
    // Only a folder the agent made goes, and only when it is empty (asking
    // first would list the whole folder for every entry). A folder that
    // another removal took already is passed over.
    if (!RemoveMadeFolder(copy)) return;
    // Cuts off the last part to reach the parent. For "\A" the cut is at 0, the text becomes empty
    // and the loop ends.
    const int cut = LastBackslash(copy.c_str());
    if (cut < 0) return;
    copy.resize(static_cast<size_t>(cut));
    while (copy.size() > 1 && EndsWithBackslash(copy.c_str())) copy.pop_back();
  }
}

void RemoveEmptyFolders(const char* folder) {
  if (folder == nullptr || *folder == 0) return;
  const std::string path = NormalFolder(folder);
  // The deepest folder under which the agent places entries: nothing at or
  // above it goes, and a folder outside all of them is left alone.
  std::string root;
  // The longest match wins. With roots "\SM" and "\SM\Programs", the path "\SM\Programs\Tools"
  // gets the second, so Programs itself survives; the first would have let it be removed.
  for (const std::string& candidate : EntryRoots())
    if (IsAtOrBelow(path, candidate) && candidate.size() > root.size()) root = candidate;
  if (!root.empty()) RemoveEmptyFoldersBelow(path.c_str(), root.c_str());
}

// Puts each launch file found in front of the given list and returns the new head, which the
// caller frees with Appcln_FreeFoundFiles. Depth 0 searches this folder alone, depth 1 its direct
// subfolders as well. A folder that can't be searched returns the list unchanged.
FoundLaunchFile* Appcln_EnumerateAppsInFolder(const char* folder, FoundLaunchFile* list,
                                              uint32_t depth) {
  AnsiFindData data{};
  ce::HANDLE find = AnsiFindFirstFile((std::string(folder) + "\\*").c_str(), &data);
  if (!isFindHandle(find)) return list;
  do {
    const std::string path = std::string(folder) + "\\" + data.cFileName;
    // The comparison is exact: a folder with a further attribute, such as hidden or read-only, is
    // not entered and is skipped by the test below.
    if (data.dwFileAttributes == ce::FILE_ATTRIBUTE_DIRECTORY) {
      if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0 &&
          depth >= 1)
        list = Appcln_EnumerateAppsInFolder(path.c_str(), list, depth - 1);
      continue;
    }
    if ((data.dwFileAttributes & ce::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!firstLaunchExtensionEndsName(data.cFileName)) continue;
    auto* node = new (std::nothrow) FoundLaunchFile{};
    if (node == nullptr) continue;
    CopyBounded(node->path, sizeof node->path, path);
    // A file that can't be read stays in the list with an empty display name.
    if (const std::optional<std::string> text = ReadWholeFile(path.c_str()))
      XmlGetValue(text->c_str(), "AppData'FName", 0, node->displayName, sizeof node->displayName);
    node->next = list;
    list = node;
  } while (AnsiFindNextFile(find, &data));
  ce::FindClose(find);
  return list;
}

void Appcln_FreeFoundFiles(FoundLaunchFile* list) {
  while (list != nullptr) {
    FoundLaunchFile* next = list->next;
    delete list;
    list = next;
  }
}

// Matches by the display name inside the file, so copies the user renamed or moved are found too.
// The cookie is replaced only where the file holds exactly the old one; otherwise the file stays
// as it is.
void Appcln_UpdateLaunchFileCookies(const char* newCookie, const char* oldCookie, const char* name,
                                    const FoundLaunchFile* found) {
  // Without both cookies there is nothing to splice: a file is never
  // stripped of its cookie or given a second one.
  if (newCookie == nullptr || oldCookie == nullptr || name == nullptr || *newCookie == 0 ||
      *oldCookie == 0)
    return;
  for (const FoundLaunchFile* file = found; file != nullptr; file = file->next) {
    if (std::strcmp(file->displayName, name) != 0) continue;
    const std::optional<std::string> text = ReadWholeFile(file->path);
    if (!text) continue;
    const size_t at = text->find(kCookieStartTag);
    if (at == std::string::npos || text->compare(at, std::strlen(oldCookie), oldCookie) != 0)
      continue;
    // With the tag at byte 40 and an old cookie of 60 bytes, the result is bytes 0 to 39, the new
    // cookie, and the rest from byte 100. The two cookies may differ in length.
    const std::string updated =
        text->substr(0, at) + newCookie + text->substr(at + std::strlen(oldCookie));
    replaceFile(file->path, updated);
  }
}

void Appcln_DeleteFoundLaunchFiles(const char* name, const FoundLaunchFile* found) {
  // Unreadable files carry an empty display name, so an empty name here would match and delete
  // them.
  if (name == nullptr || *name == 0) return;
  for (const FoundLaunchFile* file = found; file != nullptr; file = file->next)
    if (std::strcmp(file->displayName, name) == 0) {
      AnsiDeleteFile(file->path);
      ForgetMarkerIndex();
    }
}

void Appcln_RemoveLaunchFile(const char* folder, const char* name) {
  if (folder == nullptr || *folder == 0) return;
  if (name != nullptr && *name != 0) {
    // A file named like the launch file goes only when it is one: it holds
    // an application's "AppData" element (a user's own file of that name
    // stays).
    const std::string launchFile = std::string(name) + kLaunchExtension;
    const auto text = ReadWholeFile((std::string(folder) + "\\" + launchFile).c_str());
    if (text && text->find("<AppData") != std::string::npos &&
        text->find("</AppData>") != std::string::npos)
      DeleteAgentFile(folder, launchFile);
    // Markers go even when the launch file was missing or was kept as the user's own.
    deleteMarkersOf(folder, name);
  }
  // Runs without a name too, so a call with just a folder clears away empty folders.
  RemoveEmptyFolders(folder);
}

void Appcln_HideQuickLaunchFile(const char* name, const char* quickLaunchFolder) {
  if (name == nullptr || *name == 0 || !IsSafeFolderText(name)) return;
  std::string fileName = name;
  if (fileName.find(kLaunchExtension) == std::string::npos) fileName += kLaunchExtension;
  if (fileName.size() > 260 || !IsAgentFileName(fileName.c_str())) return;
  const std::string folder = quickLaunchFolder;
  const std::string path = folder + "\\" + fileName;
  // The underscore belongs before the file name, not before a subfolder: "Tools\Mail.qdagent"
  // becomes "Tools\_Mail.qdagent".
  std::string hidden = folder + "\\_" + fileName;
  const int slash = LastBackslash(fileName.c_str());
  if (slash >= 0)
    hidden = folder + "\\" + fileName.substr(0, static_cast<size_t>(slash) + 1) + "_" +
             fileName.substr(static_cast<size_t>(slash) + 1);
  // The move fails if a hidden file of that name exists already. The delete that follows then
  // removes the visible one; after a successful move it finds nothing.
  AnsiMoveFile(path.c_str(), hidden.c_str());
  AnsiDeleteFile(path.c_str());
  ForgetMarkerIndex();
}

// Consumes the current list: each record is freed, so the caller must not use it afterwards. The
// fresh list stays the caller's and only has its cookies filled in. With removeFlag 0 no entries
// are removed, but the Quick Launch files are still hidden.
void Appcln_RemoveUnpublishedApps(AgentContext* context, AppShortcutRecord* current,
                                  AppShortcutRecord* fresh, int removeFlag) {
  const std::string desktop = Folder("Desktop");
  const std::string quickLaunch = Folder("AppData") + kQuickLaunchSubfolder;
  const uint32_t persistent = GetPersistentDesktopIcons();
  const uint32_t byFileName = GetDeleteBasedOnFilenamesOnly();
  FoundLaunchFile* desktopFiles = nullptr;
  FoundLaunchFile* quickLaunchFiles = nullptr;
  // The folders are searched once, before the loop, since reading each launch file again for each
  // record would be slow. The lists are needed only when desktop icons persist and files are
  // matched by content.
  if (persistent != 0 && byFileName == 0) {
    const uint32_t depth = GetDirectoryDepth();
    desktopFiles = Appcln_EnumerateAppsInFolder(desktop.c_str(), nullptr, depth);
    quickLaunchFiles = Appcln_EnumerateAppsInFolder(quickLaunch.c_str(), nullptr, depth);
  }

  // This has to come before the removal loop, which compares these cookies with the old ones. A
  // record without a usable cookie gets an empty one.
  for (AppShortcutRecord* record = fresh; record != nullptr; record = record->next) {
    const AppNameNode* node = FindAppNameNode(context, record->inName);
    record->cookie[0] = 0;
    // A cookie longer than the record's field is refused, not cut: a cut
    // cookie would be written into the user's files.
    if (node != nullptr && node->cookieText != nullptr &&
        std::strlen(node->cookieText) < sizeof record->cookie)
      CopyBounded(record->cookie, sizeof record->cookie, node->cookieText);
  }

  while (current != nullptr) {
    AppShortcutRecord* record = current;
    current = current->next;
    if (removeFlag) {
      const char* name = record->entryName;
      if (std::strchr(name, '.') != nullptr) {
        deletePlainFiles(record);
      } else if (persistent == 0) {
        for (const char* path : {record->desktopPath, record->startMenuPath,
                                 record->programFolderPath, record->desktopFolderPath})
          Appcln_RemoveLaunchFile(path, name);
      } else {
        // An application still published under the same name with the same cookie keeps its
        // desktop files; two empty cookies count as the same.
        const AppShortcutRecord* match = fresh;
        while (match != nullptr && std::strcmp(match->entryName, name) != 0) match = match->next;
        if (match != nullptr && std::strcmp(match->cookie, record->cookie) == 0) {
          // The same cookie: the desktop stays as it is.
        } else if (byFileName != 0) {
          Appcln_RemoveLaunchFile(desktop.c_str(), name);
          Appcln_RemoveLaunchFile(quickLaunch.c_str(), name);
        } else if (match != nullptr) {
          // Copies with other file names or in other folders keep living with the new cookie,
          // while the file named after the entry is removed from the desktop and from the record's
          // desktop folder. If either cookie is empty, nothing is rewritten.
          Appcln_UpdateLaunchFileCookies(match->cookie, record->cookie, name, desktopFiles);
          Appcln_RemoveLaunchFile(desktop.c_str(), name);
          Appcln_RemoveLaunchFile(record->desktopPath, name);
          Appcln_UpdateLaunchFileCookies(match->cookie, record->cookie, name, quickLaunchFiles);
        } else {
          // No longer published: copies are deleted by display name wherever the search found
          // them, and the files named after the entry go as well.
          Appcln_DeleteFoundLaunchFiles(name, desktopFiles);
          Appcln_RemoveLaunchFile(desktop.c_str(), name);
          Appcln_RemoveLaunchFile(record->desktopPath, name);
          Appcln_DeleteFoundLaunchFiles(name, quickLaunchFiles);
        }
        // Menu and desktop folder entries go in each of the cases above, even when the cookie is
        // unchanged and the desktop was left alone.
        for (const char* path :
             {record->startMenuPath, record->programFolderPath, record->desktopFolderPath})
          Appcln_RemoveLaunchFile(path, name);
      }
    }
    Appcln_HideQuickLaunchFile(record->entryName, quickLaunch.c_str());
    RuntimeFree(record);
  }
  Appcln_FreeFoundFiles(desktopFiles);
  Appcln_FreeFoundFiles(quickLaunchFiles);
}

// Frees the whole list, so the caller must drop its pointer. Unlike Appcln_RemoveUnpublishedApps
// it ignores cookies and the persistent icon setting and does not touch Quick Launch; with
// removeFlag 0 it merely frees the records.
void Appcln_RemoveAllApps(AppShortcutRecord* list, int removeFlag) {
  while (list != nullptr) {
    AppShortcutRecord* record = list;
    list = list->next;
    if (removeFlag) {
      if (std::strchr(record->entryName, '.') != nullptr) {
        deletePlainFiles(record);
      } else {
        for (const char* path : {record->startMenuPath, record->programFolderPath,
                                 record->desktopFolderPath, record->desktopPath}) {
          if (path[0] == 0) continue;
          Appcln_RemoveLaunchFile(path, record->entryName);
        }
      }
    }
    RuntimeFree(record);
  }
}

}  // namespace kvl
