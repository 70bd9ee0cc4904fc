// Text services of the device: the ANSI code page and conversions between
// code pages and UTF-16, double-byte lead bytes, and message formatting with
// the system's message texts.
#pragma once

#include <ce/base.h>

namespace ce {

using DWORD_PTR = uintptr_t;

// Code pages. The device's ANSI code page is 1252 unless the profile selects
// 932; UTF-8 is offered for explicit conversions only, never as CP_ACP.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// MultiByteToWideChar flags.
// MultiByteToWideChar flags (others give ERROR_INVALID_FLAGS; output is
// always precomposed).
constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// WideCharToMultiByte flags (others give ERROR_INVALID_FLAGS). Characters
// are never replaced by look-alikes ("best fit"), with or without
// WC_NO_BEST_FIT_CHARS. WC_ERR_INVALID_CHARS (CP_UTF8 only) fails on a lone
// surrogate instead of writing U+FFFD.
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

constexpr DWORD ERROR_INVALID_FLAGS = 1004;

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// The device's ANSI code page: 1252 or 932.
UINT GetACP();

// Converts cbMultiByte bytes (-1: up to and including the terminating NUL)
// to UTF-16. cchWideChar 0 returns the units needed. Returns the units
// written, or 0 with ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION
// (invalid input and MB_ERR_INVALID_CHARS), ERROR_INVALID_FLAGS or
// ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Converts cchWideChar units (-1: up to and including the terminator) to the
// code page. cbMultiByte 0 returns the bytes needed. Characters the code page
// lacks become lpDefaultChar (its first character; "?" when null) and set
// *lpUsedDefaultChar. For CP_UTF8 both must be null.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

// True when the byte begins a double-byte character in the ANSI code page
// (or in CodePage).
BOOL IsDBCSLeadByte(BYTE TestChar);
BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);

// FormatMessageW flags.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Formats a message: the system's text for dwMessageId
// (FORMAT_MESSAGE_FROM_SYSTEM; ERROR_MR_MID_NOT_FOUND when there is none) or
// the text in lpSource (FORMAT_MESSAGE_FROM_STRING). Inserts "%1".."%99"
// (optionally "%1!s!", "!d!", "!u!", "!x!", "!X!", "!i!", "!c!") are taken
// from Arguments, an array of values (wide-text pointers for strings), which
// requires FORMAT_MESSAGE_ARGUMENT_ARRAY; "%%" gives "%", "%n" a line break,
// "%0" ends the text. With FORMAT_MESSAGE_IGNORE_INSERTS inserts stay as
// written. With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really an LPWSTR*
// that receives a LocalAlloc block (at least nSize units) the caller frees
// with LocalFree; otherwise nSize is the buffer's capacity in units. The line
// width bits are accepted and not applied. dwLanguageId is accepted for any
// language: the system's texts exist in one language. Returns the units
// stored without the terminator, or 0 with the error set.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, const DWORD_PTR* Arguments);

}  // namespace ce
