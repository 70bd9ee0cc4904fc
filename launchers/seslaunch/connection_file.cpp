// The connection-file reader: the few settings that decide session sharing,
// read into a SessionSettingsRecord with the launch-timing values.
#include "launchers/seslaunch/seslaunch.h"

#include "common/strings/compare.h"

#include <ce/file.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace seslaunch {
namespace {

// A line is examined up to this many characters.
constexpr size_t kLineLimit = 1023;

// A field read from one key, with the key's default.
struct KeyField {
  const char* key;
  const char* fallback;
  // Byte position in the record, which lets one loop fill many fields. The text loop allows
  // kSettingsText bytes at this position and the flag and number loops write 4, so a field belongs
  // in the table that fits its size.
  size_t offset;
};

constexpr KeyField kTextFields[] = {
    {"Username", "", offsetof(SessionSettingsRecord, userName)},
    {"Domain", "", offsetof(SessionSettingsRecord, domain)},
    {"Password", "", offsetof(SessionSettingsRecord, password)},
    {"SSLProxyHost", "*", offsetof(SessionSettingsRecord, sslProxyHost)},
    {"EncryptionLevelSession", "Basic", offsetof(SessionSettingsRecord, encryptionLevel)},
    {"SessionSharingKey", kNoSharingKey, offsetof(SessionSettingsRecord, sharingKey)},
    {"BrowserProtocol", "UDP", offsetof(SessionSettingsRecord, browserProtocol)},
    {"InitialProgram", "", offsetof(SessionSettingsRecord, initialProgram)},
    {"LongCommandLine", "", offsetof(SessionSettingsRecord, longCommandLine)},
};

constexpr KeyField kFlagFields[] = {
    {"SLXMode", "FALSE", offsetof(SessionSettingsRecord, seamless)},
    {"ClientAudio", "FALSE", offsetof(SessionSettingsRecord, clientAudio)},
    {"SSLEnable", "Off", offsetof(SessionSettingsRecord, ssl)},
    {"SLXDisableSessionSharing", "Off", offsetof(SessionSettingsRecord, sharingForbidden)},
};

constexpr KeyField kNumberFields[] = {
    {"DesiredVRES", "768", offsetof(SessionSettingsRecord, verticalResolution)},
    {"DesiredHRES", "1024", offsetof(SessionSettingsRecord, horizontalResolution)},
    {"ScreenPercent", "75", offsetof(SessionSettingsRecord, screenPercent)},
    {"AudioBandwidthLimit", "1", offsetof(SessionSettingsRecord, audioBandwidthLimit)},
};

// "DesiredColor" to bits per pixel; any other value gives 4.
struct ColourRow {
  int32_t setting;
  uint32_t bits;
};
constexpr ColourRow kColourDepths[] = {{1, 4}, {2, 8}, {4, 16}, {8, 24}, {16, 32}};
constexpr uint32_t kDefaultColourDepth = 4;

// The timing keys stored as their value plus 1, in the block's order.
constexpr const char* kStepKeys[] = {"CFDCD", "COCD", "AECD", "RECD",
                                     "REWD",  "NRWD", "TRWD", "LPWD"};
// readTiming uses a key's position as the index into stepsPlusOne, so a key added without its
// step, or the reverse, stops the build.
static_assert(std::size(kStepKeys) == std::size(LaunchTimingBlock{}.stepsPlusOne));

// The browser-address key and its default for a browser protocol.
struct BrowserRow {
  const char* protocol;  // null: any other protocol
  const char* key;
  const char* fallback;
};
// The row with the null protocol must stay last: it ends the search in readBrowserAddresses when
// no name matches.
constexpr BrowserRow kBrowserKeys[] = {
    {"HTTPonTCP", "LocHttpBrowserAddress", "vex"}, {"NETBIOS", "LocNetBiosBrowserAddress", ""},
    {"SPX", "LocIpxBrowserAddress", ""},           {"IPX", "LocIpxBrowserAddress", ""},
    {nullptr, "LocTcpBrowserAddress", "vex"},
};
constexpr char kEmptySlot[] = "-----";

// The value's leading decimal number with an optional sign, held to the range
// of the type (as the C library's conversions do).
int64_t leadingNumber(const char* text, int64_t lowest, int64_t highest) {
  // Blanks are not skipped, so text that starts with anything but a sign or a digit gives 0, as
  // does empty text.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t magnitude = 0;
  // The largest magnitude allowed. For 32 bits that is 2147483647, or 2147483648 after a minus;
  // adding 1 before negating avoids overflow on the lowest value.
  auto limit = negative ? static_cast<uint64_t>(-(lowest + 1)) + 1 : static_cast<uint64_t>(highest);
  for (; *text >= '0' && *text <= '9'; ++text) {
    auto digit = static_cast<uint64_t>(*text - '0');
    // Tests before multiplying, so the magnitude cannot pass the limit. With limit 2147483647 and
    // 214748364 read so far, a digit 7 still fits, while an 8 compares against 214748363 and gives
    // the limit.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negates one less and then subtracts 1, because the lowest value's magnitude does not fit the
  // signed type.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

// The fallback serves only an absent key: "DesiredVRES=" with nothing after it gives 0, not 768.
int32_t readNumber32(const char* text, const char* key, const char* fallback) {
  char value[kLineLimit + 1];
  findConnectionKey(text, key, value, sizeof value, fallback);
  return static_cast<int32_t>(leadingNumber(value, INT32_MIN, INT32_MAX));
}

int64_t readNumber64(const char* text, const char* key, const char* fallback) {
  char value[kLineLimit + 1];
  findConnectionKey(text, key, value, sizeof value, fallback);
  return leadingNumber(value, INT64_MIN, INT64_MAX);
}

void put32(SessionSettingsRecord& record, size_t offset, uint32_t value) {
  std::memcpy(reinterpret_cast<char*>(&record) + offset, &value, sizeof value);
}

// Needs record.browserProtocol already filled, since it picks the key name and the default for the
// addresses.
void readBrowserAddresses(const char* text, SessionSettingsRecord& record) {
  const BrowserRow* row = kBrowserKeys;
  while (row->protocol && StrICmpMb(row->protocol, record.browserProtocol) != 0) ++row;
  // Slot 0 is not written here. Slot 1 uses the bare key and later ones add their number:
  // LocTcpBrowserAddress, then LocTcpBrowserAddress2.
  for (size_t slot = 1; slot < kBrowserSlots; ++slot) {
    char key[64];
    if (slot == 1) {
      std::snprintf(key, sizeof key, "%s", row->key);
    } else {
      std::snprintf(key, sizeof key, "%s%zu", row->key, slot);
    }
    char* address = record.browserAddresses[slot];
    findConnectionKey(text, key, address, kBrowserSlotText, row->fallback);
    // The placeholder for an unused slot becomes an all-zero slot, not just an empty string.
    if (std::strcmp(address, kEmptySlot) == 0) std::memset(address, 0, kBrowserSlotText);
  }
}

void readTiming(const char* text, LaunchTimingBlock& timing, const LaunchOptions& options) {
  timing.startSCD = options.startSCD;
  timing.gvvexStartSCD = options.gvvexStartSCD;
  timing.endVFDCD = options.gvvexEndVFDCD;
  timing.startVFDCD = static_cast<uint64_t>(readNumber64(text, "startVFDCD", "0"));
  timing.endVFDCD = static_cast<uint64_t>(readNumber64(text, "endVFDCD", "0"));
  // An absent key reads as -1 and is stored as 0, which keeps it apart from a real 0, stored as 1.
  // The sum is unsigned, so 2147483647 plus 1 does not overflow.
  for (size_t i = 0; i < std::size(kStepKeys); ++i)
    timing.stepsPlusOne[i] = static_cast<uint32_t>(readNumber32(text, kStepKeys[i], "-1")) + 1u;
  timing.bucc = static_cast<uint32_t>(readNumber32(text, "BUCC", "0"));
  // Clears the whole marker first, so the bytes after the short text are zero.
  std::memset(timing.marker, 0, sizeof timing.marker);
  std::strcpy(timing.marker, options.startSCD != 0 ? "QD" : "-");
}

void copyCut(char* to, size_t size, const char* from, size_t length) {
  // Leaves room for the NUL. The size must be at least 1, or the subtraction wraps;
  // findConnectionKey turns away 0 before it gets here.
  if (length > size - 1) length = size - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

// Scans the text line by line to its NUL and keeps the last match, so a repeated key takes its
// later value. Section lines have no effect on the search. A key present with an empty value
// counts as found and does not get the fallback; a null fallback gives empty text.
int findConnectionKey(const char* text, const char* key, char* value, size_t size,
                      const char* fallback) {
  if (!text || !key || !value || size == 0) return kKeyBadArgument;
  size_t keyLength = std::strlen(key);
  const char* found = nullptr;
  size_t foundLength = 0;
  const char* line = text;
  while (*line) {
    while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\n') ++line;
    if (!*line) break;
    size_t length = std::strcspn(line, "\r\n");
    size_t examined = length < kLineLimit ? length : kLineLimit;
    // The length test comes first, so line[keyLength] stays inside the line. The '=' must follow
    // the key at once: "Domain =x" does not match, and neither does a longer key that starts with
    // this one. Case is ignored.
    if (examined > keyLength && line[keyLength] == '=' && StrNICmpMb(line, key, keyLength) == 0) {
      found = line + keyLength + 1;
      foundLength = examined - keyLength - 1;
    }
    // Moves by the full length, not the examined part, so the tail of an overlong line is never
    // taken for a line of its own.
    line += length;
  }
  if (found) {
    copyCut(value, size, found, foundLength);
    return kKeyFound;
  }
  copyCut(value, size, fallback ? fallback : "", fallback ? std::strlen(fallback) : 0);
  return kKeyDefaulted;
}

// The whole value must equal one of the words, in either case. Any other text, such as "2" or "on"
// with a blank after it, is 0.
int readConnectionFlag(const char* text, const char* key, const char* fallback) {
  char value[kLineLimit + 1];
  findConnectionKey(text, key, value, sizeof value, fallback);
  for (const char* on : {"on", "yes", "true", "1"})
    if (StrICmpMb(value, on) == 0) return 1;
  return 0;
}

// The text fields come before readBrowserAddresses, which reads the protocol from the record.
void fillSessionSettings(const char* text, SessionSettingsRecord& record,
                         const LaunchOptions& options) {
  auto* bytes = reinterpret_cast<char*>(&record);
  for (const auto& field : kTextFields)
    findConnectionKey(text, field.key, bytes + field.offset, kSettingsText, field.fallback);
  for (const auto& field : kFlagFields)
    put32(record, field.offset,
          static_cast<uint32_t>(readConnectionFlag(text, field.key, field.fallback)));
  for (const auto& field : kNumberFields)
    put32(record, field.offset,
          static_cast<uint32_t>(readNumber32(text, field.key, field.fallback)));
  // DesiredColor=4 gives 16 bits; a value outside the table, such as 3, keeps the default set
  // before the loop.
  int32_t colour = readNumber32(text, "DesiredColor", "1");
  record.colourDepth = kDefaultColourDepth;
  for (const auto& row : kColourDepths)
    if (row.setting == colour) record.colourDepth = row.bits;
  record.deleteFile = (readConnectionFlag(text, "RemoveVEXFile", "Off") ||
                       readConnectionFlag(text, "TempVexFile", "Off"))
                          ? 1
                          : 0;
  readBrowserAddresses(text, record);
  readTiming(text, record.timing, options);
}

// The record is written only after the whole file has been read, so each error return leaves it as
// it was.
int readConnectionFile(const char16_t* path, SessionSettingsRecord* record,
                       const LaunchOptions& options) {
  if (!record) return kReadNoRecord;
  ce::HANDLE file =
      ce::CreateFileW(path, ce::GENERIC_READ, 0, nullptr, ce::OPEN_EXISTING, 0, nullptr);
  if (file == ce::INVALID_HANDLE_VALUE) return kReadCannotOpen;
  ce::DWORD high = 0;
  ce::DWORD size = ce::GetFileSize(file, &high);
  // Sizes of 4 GB and more are refused along with the failure value 0xFFFFFFFF, which also keeps
  // size plus 1 from wrapping in the allocation.
  if (high != 0 || size == 0xFFFFFFFFu) {
    ce::CloseHandle(file);
    return kReadCannotOpen;
  }
  std::unique_ptr<char[]> text(new (std::nothrow) char[size + size_t{1}]);
  if (!text) {
    ce::CloseHandle(file);
    return kReadNoMemory;
  }
  ce::DWORD got = 0;
  // A short read counts as a failure, so settings are not taken from part of a file.
  bool read = ce::ReadFile(file, text.get(), size, &got, nullptr) && got == size;
  ce::CloseHandle(file);
  if (!read) return kReadCannotOpen;
  // The parser works on a C string and needs this NUL; a NUL inside the file ends the settings
  // there.
  text[size] = '\0';
  fillSessionSettings(text.get(), *record, options);
  return kReadDone;
}

// Returns 0 only for a null line. An empty line gives 1 with an empty path, so callers must look
// at the path too.
int extractConnectionFilePath(const char16_t* commandLine, std::u16string& path) {
  path.clear();
  if (!commandLine) return 0;
  std::u16string_view line(commandLine);
  char16_t delimiter = line.find(u'"') != line.npos ? u'"' : u' ';
  size_t searchFrom = line.size();
  // Skips a closing quote at the end so that the backward search finds the opening one: for /x
  // "\A\My file.vex" the path is \A\My file.vex. Without quotes the text after the last blank is
  // taken.
  if (delimiter == u'"' && !line.empty() && line.back() == u'"') searchFrom = line.size() - 1;
  size_t start = 0;
  if (searchFrom > 0) {
    size_t found = line.substr(0, searchFrom).rfind(delimiter);
    if (found != line.npos) start = found + 1;
  }
  size_t end = line.find(u'"', start);
  path.assign(line.substr(start, end == line.npos ? line.npos : end - start));
  return 1;
}

}  // namespace seslaunch
