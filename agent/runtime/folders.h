// Folders and safe file paths: the device's special folders with their
// fall-backs, the agent's own folders, launch-file paths within the platform's
// path limit, and the check that keeps names sent by the portal inside the
// folder they belong to. All paths are 8-bit ANSI text.
#pragma once

#include <cstddef>

namespace kvl {

// A special folder, found on first use and then kept for the process.
struct SpecialFolderRecord {
  bool filled;
  int folderId;           // CSIDL
  const char* valueName;  // value of HKLM "Explorer\Shell Folders"
  unsigned defaults[4];  // ids in the agent's string table: WBT, WBT desktop mode, Pocket PC, other
                         // platforms
  char path[260];
};

SpecialFolderRecord& StartMenuFolder();
SpecialFolderRecord& ProgramsFolder();
SpecialFolderRecord& DesktopFolder();

// The platform-type flag that the agent shell sets at start-up (Pocket PC).
void SetPocketPcShell(int pocketPc);
int IsPocketPcShell();

// The executable's directory with its trailing backslash into a buffer of at
// least 261 bytes; returns the module path's length.
int GetModuleDirectory(char* buffer);
// The executable's directory without the trailing backslash.
void GetProgramFolder(char* buffer, size_t size);
// Into a buffer of at least 270 bytes: with the flag set in desktop mode, or
// off WBT mode, the module directory and "QDAgent\"; otherwise "\".
void GetAgentDataFolder(char* buffer, int flag);
// The record's folder (found on first use), at most length - 1 characters.
void GetSpecialFolder(SpecialFolderRecord& record, char* buffer, size_t length);
// By the name's first letter: 'a' the program folder, 'd' the Desktop, 's'
// the Start Menu, 'p' the Programs folder (names of at most 8 characters) or
// the program folder; any other letter leaves the buffer untouched.
void GetFolderByName(const char* name, char* buffer, size_t length);

// Non-zero when the path's last character, as the platform's converter reads
// it, is a backslash: under a double-byte code page a final 0x5C byte may be
// the second half of a character instead.
int EndsWithBackslash(const char* path);
// The byte offset of the path's last backslash character as the platform's
// converter reads it (a 0x5C byte that is the second half of a double-byte
// character is none); -1 when there is none.
int LastBackslash(const char* path);
void StripTrailingBackslash(char* path);
void StripLeadingBackslashes(char* path);
void TrimSpaces(char* text);

// Non-zero when the path never climbs above its starting folder. Components
// are split on the characters the platform's converter reads, so a
// double-byte character whose trail byte is a backslash stays whole.
int IsSafeRelativePath(const char* path);
// Non-zero when no component of the path is "." or "..": every name in it
// names a folder of its own (split as IsSafeRelativePath splits).
int IsPlainRelativePath(const char* path);

// The folder and the file name (without extension) of a launch file. Each
// given input must be safe (else 0). Paths over 260 characters go to
// "\Application Errors" under the root, with a short "~n" name when needed.
// 0 also when a result does not fit its buffer.
int BuildLaunchFilePath(const char* root, const char* subfolder, const char* name, char* folder,
                        size_t folderSize, char* file, size_t fileSize);

// base + the index of the first entry of the null-terminated list equal to the
// text (ignoring ASCII case); 0 when none.
int FindStringInList(const char* text, const char* const* list, int base);

namespace detail {
void resetFolders();  // tests switch devices within one process
}  // namespace detail

}  // namespace kvl
