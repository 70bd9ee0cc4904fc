// INI emulation: reading a key or a whole section of an INI-style text file,
// with the session engine's settings files (GVCLIENT.INI, APPSRV.INI,
// MODULE.INI) served from their registry image, and writing a key into a
// section of a file. All text is 8-bit ANSI.
//
// The registry image (`GlobalSettingsKey`): in WBT mode HKLM
// "Software\Microsoft\WBT\Clients\Registration\VEX\Global", otherwise HKCU
// "Software\Korvel\VEXShell\UISettings\Global"; each section is a subkey, each
// key a REG_SZ value of it. The emulation only reads it.
#pragma once

#include <ce/base.h>
#include <ce/registry.h>

#include <cstddef>

namespace kvl {

constexpr int kProfileOk = 0;
constexpr int kProfileNoMemory = 1;
constexpr int kProfileFileError = 6;
constexpr int kProfileBadArgument = 87;

// The path of `GlobalSettingsKey` below the mode's root.
const char* GlobalSettingsPath();

// With a key: the key's value and its length, or the default and its length.
// Without a key: the section image (each "key=value" line with its NUL, one
// more NUL at the end) and its size, or, when it does not fit, the first
// size bytes ending in two NULs and size - 2. Sections are read once per
// process and then served from a cache.
int ReadProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                      size_t size, const char* file);

// Forgets the cached sections of one file (name compared without case), for
// files that are read once and then done with, so the cache does not grow
// with each of them.
void ReleaseProfileFile(const char* file);

// Sets key=value in the section (matched by its whole name, ignoring case),
// adding the section at the end when missing. The file is rewritten as a new
// file that then replaces the old one. 0; 87 for a missing section, key or
// file; 6 when the file cannot be read or rewritten; 1 when out of memory.
int WriteProfileString(const char* section, const char* key, const char* value, const char* file);

// 1 for the three settings files served from the registry, else 0.
int IsRegistryIniFile(const char* fileName);

// The key at path below the mode's root (all access), or null.
ce::HKEY OpenIniRegistryKey(const char* path);

// The section image of one registry subkey in the buffer; the bytes used
// before the final NUL. An image that fills the buffer exactly may be cut.
size_t RegistrySectionImage(const char* section, char* buffer, size_t size, const char* path);

// The value of key in a section image (blanks and tabs trimmed), at most
// size - 1 characters; its length, or 0 when absent.
size_t ProfileFindKey(const char* image, const char* key, char* value, size_t size);

// Opens a file for reading and keeps it in the reader's list of open files
// (closed at the end of the read that opened it); INVALID_HANDLE_VALUE when it
// cannot be opened.
ce::HANDLE ProfileOpenFile(const char* fileName);

namespace detail {
void resetProfileCache();   // tests switch devices within one process
size_t profileCacheSize();  // cached sections, for tests
}  // namespace detail

}  // namespace kvl
