// The diagnostic log: the switches of the engine settings' section "Logging",
// the log file that "LogFile" names, and the masking of secrets in what the
// log and the reports show.
#include "libs/confstore/internal.h"

#include "common/initext/encoding.h"

#include <ce/file.h>

#include <string_view>
#include <type_traits>

namespace {

constexpr char kLoggingSection[] = "Logging";
constexpr char16_t kLoggingSectionWide[] = u"Logging";
constexpr char16_t kLogFileKey[] = u"LogFile";
// The manager's getters read settings into buffers of this many bytes or
// characters.
constexpr int32_t kSettingBufferSize = 2048;

struct Level {
  const char* word;
  const char16_t* wideWord;
  int level;
};
constexpr Level kLevels[] = {{"true", u"true", 1}, {"verbose", u"verbose", 2}};

// Names that end in one of these hold credentials or tickets.
constexpr std::u16string_view kSecretSuffixes[] = {u"Password", u"Ticket", u"SharingKey"};
constexpr char kMask[] = "********";

template <typename Char>
Char upper(Char unit) {
  return (unit >= 'a' && unit <= 'z') ? static_cast<Char>(unit - 'a' + 'A') : unit;
}

template <typename Char>
bool isSecretName(std::basic_string_view<Char> name) {
  for (std::u16string_view suffix : kSecretSuffixes) {
    if (name.size() < suffix.size()) continue;
    auto tail = name.substr(name.size() - suffix.size());
    bool same = true;
    for (size_t i = 0; i < suffix.size() && same; ++i)
      same = static_cast<char16_t>(upper(tail[i])) == upper(suffix[i]);
    if (same) return true;
  }
  return false;
}

// Blanks and controls end an address inside a text.
template <typename Char>
bool endsAddress(Char unit) {
  auto code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(unit));
  return code <= 0x20 || code == 0x7F;
}

template <typename Char>
bool isOneOf(Char unit, std::string_view set) {
  auto code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(unit));
  return code < 0x80 && set.find(static_cast<char>(code)) != std::string_view::npos;
}

// One routine for 8-bit and UTF-16 text. Two passes over the whole text, so
// that addresses inside addresses are found too: the user information of
// every address (what precedes the last '@' of the authority after "://"),
// then the value of every query parameter whose name is secret, become the
// mask.
template <typename Char>
std::basic_string<Char> masked(std::basic_string_view<Char> text) {
  using Text = std::basic_string<Char>;
  const Text mask(kMask, kMask + sizeof kMask - 1);
  const Text separator = {':', '/', '/'};
  Text withoutUsers;
  size_t at = 0;
  for (size_t found; (found = text.find(separator, at)) != Text::npos;) {
    size_t start = found + separator.size();
    size_t end = start;
    while (end < text.size() && !endsAddress(text[end]) && !isOneOf(text[end], "/?#")) ++end;
    withoutUsers.append(text.substr(at, start - at));
    size_t user = text.substr(start, end - start).rfind(Char('@'));
    if (user != Text::npos) {
      withoutUsers += mask;
      start += user;
    }
    withoutUsers.append(text.substr(start, end - start));
    at = end;
  }
  withoutUsers.append(text.substr(at));

  Text out;
  out.reserve(withoutUsers.size());
  for (size_t i = 0; i < withoutUsers.size();) {
    Char unit = withoutUsers[i];
    out.push_back(unit);
    ++i;
    if (!isOneOf(unit, "?&;")) continue;
    size_t equals = i;
    while (equals < withoutUsers.size() && !endsAddress(withoutUsers[equals]) &&
           !isOneOf(withoutUsers[equals], "=&;#?"))
      ++equals;
    if (equals == withoutUsers.size() || withoutUsers[equals] != Char('=') ||
        !isSecretName(std::basic_string_view<Char>(withoutUsers).substr(i, equals - i)))
      continue;
    size_t end = equals + 1;
    while (end < withoutUsers.size() && !endsAddress(withoutUsers[end]) &&
           !isOneOf(withoutUsers[end], "&;#"))
      ++end;
    out.append(withoutUsers, i, equals + 1 - i);
    out += mask;
    i = end;
  }
  return out;
}

}  // namespace

int LogSwitch_level(ConfigurationManager* manager, StaticConfiguration* configuration,
                    const char* switchName) {
  if (manager != nullptr) {
    char text[kSettingBufferSize] = "";
    ConfigurationManager_GetString(manager, kLoggingSection, switchName, "false", text,
                                   kSettingBufferSize);
    for (const auto& row : kLevels)
      if (Ansi_compareTextNoCase(text, row.word) == 0) return row.level;
    return 0;
  }
  char16_t key[kSettingBufferSize];
  if (Ansi_toUtf16(switchName, key, kSettingBufferSize) == 0) return 0;
  char16_t value[kSettingBufferSize];
  uint32_t length = kSettingBufferSize;
  if (StaticConfiguration_readSetting(configuration, kLoggingSectionWide, key, value, &length) !=
          kConfstoreOk ||
      length == 0)
    return 0;
  for (const auto& row : kLevels)
    if (Utf16_compareNoCase(value, row.wideWord) == 0) return row.level;
  return 0;
}

std::FILE* LogFile_open(ConfigurationManager* manager, StaticConfiguration* configuration,
                        const char* switchName) {
  if (LogSwitch_level(manager, configuration, switchName) == 0) return nullptr;
  if (manager != nullptr) {
    char path[kSettingBufferSize] = "";
    ConfigurationManager_GetString(manager, kLoggingSection, "LogFile", "", path,
                                   kSettingBufferSize);
    if (path[0] == 0) return nullptr;
    return ce::fopen(path, "a+");
  }
  char16_t path[kSettingBufferSize];
  uint32_t length = kSettingBufferSize;
  if (StaticConfiguration_readSetting(configuration, kLoggingSectionWide, kLogFileKey, path,
                                      &length) != kConfstoreOk ||
      length == 0)
    return nullptr;
  return ConfigFile_open(u"", path, "a+");
}

bool Secrets_isSecretName(std::u16string_view name) { return isSecretName(name); }

std::string Secrets_mask(std::string_view text) { return masked(text); }

std::u16string Secrets_mask(std::u16string_view text) { return masked(text); }

std::string Secrets_maskValue(std::u16string_view name, std::string_view value) {
  return isSecretName(name) ? std::string(kMask) : masked(value);
}
