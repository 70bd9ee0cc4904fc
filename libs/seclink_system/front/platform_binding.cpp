// How the layer reaches the platform: its libraries are loaded by name and
// their procedures resolved by name through the module table, as on the
// device; message texts, long dates and code pages come from the platform's
// text and time services.
#include "internal.h"

#include <ce/heap.h>
#include <ce/module.h>
#include <ce/text.h>
#include <ce/time.h>
#include <ce/utf16.h>

namespace seclink {

// Wraps the platform's module, message, date and code-page calls so that callers deal in plain
// pointers and standard strings. A library handle travels as void* from loading through procedure
// lookup to unloading, and its procedures must not be called after that. The text functions keep
// no state: each turns the count the platform returns into a string length.
void* loadPlatformLibrary(const char* name) {
  std::u16string wide = ce::widen(name);
  return ce::LoadLibraryW(wide.c_str());
}

void unloadPlatformLibrary(void* library) {
  if (library != nullptr) ce::FreeLibrary(static_cast<ce::HMODULE>(library));
}

void* resolvePlatformProcedure(void* library, const char* name) {
  return reinterpret_cast<void*>(ce::GetProcAddressA(static_cast<ce::HMODULE>(library), name));
}

std::u16string platformStatusMessage(uint32_t code) {
  char16_t buffer[1009];
  ce::DWORD n =
      ce::FormatMessageW(ce::FORMAT_MESSAGE_FROM_SYSTEM | ce::FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, buffer, 1009, nullptr);
  // The count excludes the terminator and is 0 on failure, so an unknown code gives an empty
  // string.
  return std::u16string(buffer, std::min<ce::DWORD>(n, 1008));
}

std::u16string longDateText(uint64_t fileTime) {
  // Splits the 64-bit time into low and high halves: 0x01D0000000000002 gives 0x00000002 and
  // 0x01D00000.
  ce::FILETIME time{static_cast<ce::DWORD>(fileTime), static_cast<ce::DWORD>(fileTime >> 32)};
  ce::SYSTEMTIME parts{};
  if (!ce::FileTimeToSystemTime(&time, &parts)) return {};
  char16_t buffer[128];
  int n =
      ce::GetDateFormatW(ce::LOCALE_USER_DEFAULT, ce::DATE_LONGDATE, &parts, nullptr, buffer, 128);
  // Here the count includes the terminator, hence n - 1; 0 means failure.
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n - 1)) : std::u16string();
}

std::u16string insertArguments(const std::u16string& pattern,
                               const std::u16string (&arguments)[4]) {
  ce::DWORD_PTR values[4];
  // The array holds pointers into the caller's strings, which must outlive the call; a template
  // may name no insert above %4.
  for (int i = 0; i < 4; ++i) values[i] = reinterpret_cast<ce::DWORD_PTR>(arguments[i].c_str());
  char16_t buffer[1025];
  ce::DWORD n =
      ce::FormatMessageW(ce::FORMAT_MESSAGE_FROM_STRING | ce::FORMAT_MESSAGE_ARGUMENT_ARRAY,
                         pattern.c_str(), 0, 0, buffer, 1025, values);
  return std::u16string(buffer, std::min<ce::DWORD>(n, 1024));
}

std::string toSystemCodePage(const std::u16string& text) {
  int length = static_cast<int>(text.size());
  // The conversion call rejects a zero length, so empty text is answered here.
  if (length == 0) return {};
  // The first call only measures; with an explicit length no terminator is counted.
  int bytes =
      ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(bytes, 0)), '\0');
  if (bytes > 0)
    ce::WideCharToMultiByte(ce::CP_ACP, 0, text.data(), length, out.data(), bytes, nullptr,
                            nullptr);
  return out;
}

bool fromCodePage(const std::string& text, bool utf8, std::u16string& out) {
  out.clear();
  // Empty text is valid, but the zero count below would report it as a failure.
  if (text.empty()) return true;
  ce::UINT codePage = utf8 ? ce::CP_UTF8 : ce::CP_ACP;
  int length = static_cast<int>(text.size());
  // Strict decoding: one invalid byte sequence fails the whole text instead of being replaced.
  int units =
      ce::MultiByteToWideChar(codePage, ce::MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  out.resize(static_cast<size_t>(units));
  return ce::MultiByteToWideChar(codePage, ce::MB_ERR_INVALID_CHARS, text.data(), length,
                                 out.data(), units) == units;
}

}  // namespace seclink
