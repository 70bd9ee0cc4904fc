// The shortcut records: one per application, saying where its entries lie,
// filled from the application records of an enumeration, of the cached set
// or of the set cached under an uninstall root.
#include "agent/entries/entries.h"
#include "agent/entries/internal.h"
#include "agent/portal/cache.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/services.h"

#include "common/strings/compare.h"

#include <cstring>
#include <string>

namespace kvl {
namespace {

// The folders one record's paths start from.
struct PathRoots {
  // Equal to desktopItself for live applications; under an uninstall root it is the agent's
  // desktop subfolder of that root instead.
  std::string desktop;           // the desktop folder path's root
  std::string desktopItself;     // the desktop path
  std::string startMenu;         // Start Menu or Programs, by the builder's flag
  std::string programsRoot;      // Programs, for applications that ask for it
  std::string startMenuDefault;  // Start Menu otherwise
};

// Root + "\" + part for each part; nothing when a part could climb out.
bool joinChecked(std::string& path, const char* part, bool always) {
  if (part == nullptr) return true;
  // An empty part adds a separator only on request, and a null part adds nothing even then.
  if (*part == 0) {
    if (always) path += '\\';
    return true;
  }
  // On false the path keeps whatever earlier calls appended, so the caller has to hand the result
  // to storePath as `valid` and not use the text.
  if (!IsSafeFolderText(part)) return false;
  path += '\\';
  path += part;
  return true;
}

// The field must hold kEntryTextSize bytes. An empty field means "no such path", whether a part
// was refused or the text was too long.
void storePath(char* field, std::string path, bool valid) {
  field[0] = 0;
  if (!valid) return;
  // The size is judged before trimming and must leave room for the terminator: the longest path
  // kept is kEntryTextSize - 1 bytes, spaces included.
  CopyBounded(field, kEntryTextSize, path);
  // A path that does not fit is not kept: a shortened one names another folder.
  if (path.size() >= kEntryTextSize) {
    field[0] = 0;
    return;
  }
  TrimSpaces(field);
  StripTrailingBackslash(field);
}

// The record joins the list before its texts are checked, so an application with a refused folder
// still has a record, with just the paths built from that folder left empty.
void fillRecord(ShortcutListBuilder* builder, const AppDataRecord* app, const PathRoots& roots,
                bool current) {
  AppShortcutRecord* record = Appcln_AppendRecord(builder);
  if (record == nullptr) return;
  if (IsSafeFolderText(app->fName)) CopyBounded(record->entryName, kEntryTextSize, app->fName);
  // Records from an uninstall root leave both fields as the allocation made them.
  if (current) {
    record->disabled = app->appIsDisabled;
    CopyBounded(record->inName, kEntryTextSize, app->inName);
  }

  // With the root "C:\Desk", the desktop folder name "Apps" and the application folder "Tools"
  // this gives "C:\Desk\Apps\Tools". The && stops at the first refused part.
  std::string desktopFolder = roots.desktop;
  bool valid = joinChecked(desktopFolder, builder->desktopFolderName, true) &&
               joinChecked(desktopFolder, app->folder, false);
  storePath(record->desktopFolderPath, desktopFolder, valid);
  storePath(record->desktopPath, roots.desktopItself, true);

  std::string startMenu = roots.startMenu;
  valid = joinChecked(startMenu, builder->rootFolderName, false) &&
          joinChecked(startMenu, app->folder, false);
  storePath(record->startMenuPath, startMenu, valid);

  // The root is chosen by the application's own flag here, while startMenuPath follows the
  // builder's; rootFolderName takes no part in this path.
  std::string programFolder =
      app->startMenuRootIsPrograms ? roots.programsRoot : roots.startMenuDefault;
  valid = joinChecked(programFolder, app->startMenuFolder, false);
  storePath(record->programFolderPath, programFolder, valid);
}

// Null when the call carries an error or the record's size differs from the one this code was
// built for; the size test has to come before the cast, since the fields are then read at fixed
// offsets.
const AppDataRecord* recordOf(void* descriptor, PortalError* error) {
  if (error != nullptr || descriptor == nullptr) return nullptr;
  const auto* d = static_cast<const AppDataDescriptor*>(descriptor);
  if (d->record == nullptr || d->recordSize != kAppDataRecordSize) return nullptr;
  return static_cast<const AppDataRecord*>(d->record);
}

}  // namespace

// Returns null with the list unchanged when memory runs out. The new record belongs to the list,
// which Appcln_FreeList releases.
AppShortcutRecord* Appcln_AppendRecord(ShortcutListBuilder* builder) {
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(AppShortcutRecord), &block) != RT_OK) return nullptr;
  auto* record = static_cast<AppShortcutRecord*>(block);
  // A builder may start with a head and no tail, on a list made elsewhere. The end is searched for
  // once; later appends go straight to the tail.
  if (builder->tail == nullptr && builder->head != nullptr) {
    builder->tail = builder->head;
    while (builder->tail->next != nullptr) builder->tail = builder->tail->next;
  }
  if (builder->tail != nullptr)
    builder->tail->next = record;
  else
    builder->head = record;
  builder->tail = record;
  return record;
}

// Callback of the cached walk: `context` must be a ShortcutListBuilder. It returns 0 whether or
// not a record was added.
int Appcln_RecordAppPaths(void* context, void* descriptor, PortalError* error) {
  auto* builder = static_cast<ShortcutListBuilder*>(context);
  const AppDataRecord* app = recordOf(descriptor, error);
  if (app == nullptr) return 0;
  const std::string desktop = Folder("Desktop");
  const std::string startMenu = Folder("StartMenu");
  const std::string programs = Folder("Programs");
  // The roots are given by position, so this list must follow the field order of PathRoots; all
  // are strings, and a swap would still compile.
  fillRecord(builder, app,
             {desktop, desktop, builder->programsFlag ? programs : startMenu, programs, startMenu},
             true);
  return 0;
}

// Takes its folders from the builder's root and not from the current user's, so a builder without
// a root adds nothing.
int Appcln_RecordUninstallAppPaths(void* context, void* descriptor, PortalError* error) {
  auto* builder = static_cast<ShortcutListBuilder*>(context);
  const AppDataRecord* app = recordOf(descriptor, error);
  if (app == nullptr || builder->root == nullptr) return 0;
  const UninstallRootPaths& root = *builder->root;
  fillRecord(builder, app,
             {std::string(root.rootFolder) + kAgentDesktopSubfolder, root.desktopFolder,
              builder->programsFlag ? root.programsFolder : root.startMenuFolder,
              root.programsFolder, root.startMenuFolder},
             false);
  return 0;
}

// Adds the entry of the desktop folder itself: "Apps" becomes the name "Apps.lnk2" directly on the
// desktop.
void Appcln_AppendDesktopIconRecord(ShortcutListBuilder* builder) {
  // IsSafeFolderText accepts null, so null has to be turned away here, before a std::string is
  // built from it.
  if (builder->desktopFolderName == nullptr) return;
  if (!IsSafeFolderText(builder->desktopFolderName)) return;
  AppShortcutRecord* record = Appcln_AppendRecord(builder);
  if (record == nullptr) return;
  storePath(record->entryName, std::string(builder->desktopFolderName) + ".lnk2", true);
  storePath(record->desktopFolderPath, Folder("Desktop"), true);
}

// The caller owns the returned list and frees it with Appcln_FreeList; it is null when no record
// could be added.
AppShortcutRecord* Appcln_ListCachedApps(const char* desktopFolderName, const char* rootFolderName,
                                         uint32_t programsFlag) {
  ShortcutListBuilder builder{desktopFolderName, rootFolderName, programsFlag,
                              nullptr,           nullptr,        nullptr};
  WalkCachedAppData(&builder, Appcln_RecordAppPaths, 0, nullptr);
  Appcln_AppendDesktopIconRecord(&builder);
  return builder.head;
}

// `root` must not be null and is only borrowed for the call: the builder that holds it ends here,
// and the records keep copies of its paths.
AppShortcutRecord* Appcln_ListFolderApps(const UninstallRootPaths* root,
                                         const char* desktopFolderName, const char* rootFolderName,
                                         uint32_t programsFlag) {
  ShortcutListBuilder builder{desktopFolderName, rootFolderName, programsFlag,
                              nullptr,           nullptr,        root};
  WalkAppDataFile(root->appCacheFolder, &builder, Appcln_RecordUninstallAppPaths);
  Appcln_AppendDesktopIconRecord(&builder);

  // The "Application Errors" folders, emptied of the agent's files now and
  // kept in the list so that the removal passes over them once more.
  AppShortcutRecord* errors = Appcln_AppendRecord(&builder);
  // Without memory for this record the list so far is still returned, and the error folders are
  // not emptied in this call.
  if (errors == nullptr) return builder.head;
  // These folders come from the current user's settings, not from `root`. The record gets no
  // entryName, so Appcln_ForgetEntryPath passes over it for any real name.
  std::string desktop = Folder("AppData") + kAgentDesktopSubfolder + "\\";
  if (desktopFolderName != nullptr && IsSafeFolderText(desktopFolderName))
    desktop += std::string(desktopFolderName) + "\\" + kApplicationErrorsName;
  else
    desktop += kApplicationErrorsName;
  storePath(errors->desktopPath, desktop, true);
  storePath(errors->startMenuPath, Folder("StartMenu") + "\\" + kApplicationErrorsName, true);
  storePath(errors->programFolderPath, Folder("Programs") + "\\" + kApplicationErrorsName, true);
  storePath(errors->desktopFolderPath, Folder("Desktop") + "\\" + kApplicationErrorsName, true);
  for (const char* folder : {errors->desktopPath, errors->startMenuPath, errors->programFolderPath,
                             errors->desktopFolderPath})
    CleanErrorFolder(folder);
  return builder.head;
}

// Empties the matching paths but leaves the records linked, so a caller walking the list may go
// on. The folder must be spelled as storePath leaves it, without a trailing backslash; letter case
// does not matter. The search goes on after a match, since several records can share a name.
void Appcln_ForgetEntryPath(AppShortcutRecord* list, const char* entryName, const char* folder) {
  if (entryName == nullptr || folder == nullptr) return;
  for (AppShortcutRecord* record = list; record != nullptr; record = record->next) {
    if (StrICmpMb(record->entryName, entryName) != 0) continue;
    for (char* path : {record->startMenuPath, record->programFolderPath, record->desktopFolderPath,
                       record->desktopPath})
      if (StrICmpMb(path, folder) == 0) path[0] = 0;
  }
}

// Returns the node whose names include this one, not the matching entry. Letter case counts here,
// unlike in Appcln_ForgetEntryPath. The node still belongs to the context.
AppNameNode* FindAppNameNode(AgentContext* context, const char* name) {
  if (context == nullptr || name == nullptr) return nullptr;
  for (AppNameNode* node = context->applicationNames; node != nullptr; node = node->next)
    for (AppNameEntry* entry = node->names; entry != nullptr; entry = entry->next)
      if (std::strcmp(entry->name, name) == 0) return node;
  return nullptr;
}

void Appcln_FreeList(AppShortcutRecord* list) {
  while (list != nullptr) {
    // Read before the record is freed, as the link lies inside it. The texts do too, so one free
    // per record is enough.
    AppShortcutRecord* next = list->next;
    RuntimeFree(list);
    list = next;
  }
}

}  // namespace kvl
