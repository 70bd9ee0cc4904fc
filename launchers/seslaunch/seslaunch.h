// seslaunch: the program a connection file is handed to. It keeps one
// instance per device, offers each connection to the running engine sessions
// (windows of class "GVVexClient") and starts a new engine when none takes it.
//
// This header is its whole interface: the option parser, the connection-file
// reader with the records exchanged with engine windows, the sharing rule and
// the program's entry. The records are little-endian byte layouts shared with
// the engine; both ends use the definitions here.
#pragma once

#include <ce/base.h>
#include <ce/user.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace seslaunch {

static_assert(std::endian::native == std::endian::little, "the records are little-endian");

// --- Command-line options ---------------------------------------------------

// How a row converts and stores its value.
enum OptionValueType : uint16_t {
  kOptionSwitch = 0,        // nothing stored; only the seen flag
  kOptionSetOne = 1,        // int32 1
  kOptionInt8 = 2,          // decimal
  kOptionChar = 3,          // the text's first character
  kOptionText = 4,          // string, cut to the destination size with its NUL
  kOptionInt16 = 5,         // decimal
  kOptionUint16 = 6,        // decimal, no leading '-'
  kOptionInt32 = 7,         // decimal
  kOptionUint32 = 8,        // decimal, no leading '-'
  kOptionHex16 = 9,         // hexadecimal, no leading '-'
  kOptionHex32 = 10,        // hexadecimal, no leading '-'
  kOptionTextRest = 11,     // as text; on a positional row later arguments are appended
  kOptionTextPath = 12,     // as text, one leading '\' dropped
  kOptionTextPointer = 13,  // const char* into the argument
  kOptionUint64 = 14,       // decimal, no leading '-'
};

// Row flags.
constexpr uint16_t kOptionRequired = 1;
constexpr uint16_t kOptionSeen = 2;

// One row of an option table. A name beginning with '/' or '-' is an option;
// any other name marks a row for positional arguments. A table ends with a
// row whose name is null.
struct CommandLineOption {
  const char* name;
  uint16_t flags;
  uint16_t type;  // OptionValueType
  uint16_t size;  // of the destination, in bytes
  void* destination;
};

// Parse flags.
constexpr unsigned kParseGoOnAfterError = 1;
constexpr unsigned kParseStopAfterFirstValue = 2;
constexpr unsigned kParseIgnoreUnknown = 4;
constexpr unsigned kParseKeepDestinations = 8;

// Result bits.
constexpr unsigned kParseRequiredMissing = 1;
constexpr unsigned kParseBadOption = 2;  // unknown option, unusable or missing value
constexpr unsigned kParseRepeated = 4;
constexpr unsigned kParseNoArguments = 8;
constexpr unsigned kParseNoRoom = 0x10;  // argument no row takes, or appended text too long

// seslaunch's destinations.
struct LaunchOptions {
  uint32_t launcherWindow;
  uint64_t startSCD;
  uint64_t gvvexStartSCD;
  uint64_t gvvexEndVFDCD;
};

// Runs the table over the arguments: the result bits. A type 13 value points
// into `arguments`, which must outlive its use.
unsigned parseOptions(int count, char** arguments, CommandLineOption* table, unsigned flags);
// Converts and stores one value: 1 stored, 0 unusable. Decimal and
// hexadecimal values that do not fit their destination are unusable.
int storeOptionValue(CommandLineOption& row, const char* value);
// The hexadecimal number at the start of `text` ("0x" or "0X" allowed).
uint64_t parseHexNumber(const char* text);
// Splits a UTF-16 line at blanks (in the device's ANSI code page) and runs
// parseOptions with flags 0.
unsigned parseCommandLine(const char16_t* commandLine, CommandLineOption* table);
// seslaunch's table of four options; the result is not used.
void parseLaunchOptions(const char16_t* commandLine, LaunchOptions& options);
// Removes "/T=<digits>" and the blanks after it from the line; the number
// becomes the process's request time stamp.
void takeStartTimeToken(std::u16string& commandLine);

// --- Records exchanged with engine windows ------------------------------------

// The launch-timing values handed to the engine that takes a connection.
struct LaunchTimingBlock {
  uint32_t shareAttempted;  // 1 once a share attempt has run
  uint32_t shareMsPlusOne;  // milliseconds it took, plus 1
  uint64_t beforeShare;     // GetNowMs before it
  uint64_t afterShare;      // and after it
  uint64_t startSCD;        // option
  uint64_t gvvexStartSCD;   // option
  uint64_t startVFDCD;      // key "startVFDCD"
  uint64_t reserved1;
  uint64_t endVFDCD;  // key "endVFDCD" (replaces the option gvvexEndVFDCD)
  uint64_t reserved2;
  uint32_t stepsPlusOne[8];  // "CFDCD" "COCD" "AECD" "RECD" "REWD" "NRWD" "TRWD" "LPWD", each + 1
  uint32_t bucc;             // key "BUCC"
  uint8_t reserved3[268];
  char marker[48];  // "QD" when the startSCD option is set, else "-"
};
static_assert(sizeof(LaunchTimingBlock) == 424);
static_assert(offsetof(LaunchTimingBlock, shareMsPlusOne) == 4);
static_assert(offsetof(LaunchTimingBlock, beforeShare) == 8);
static_assert(offsetof(LaunchTimingBlock, afterShare) == 16);
static_assert(offsetof(LaunchTimingBlock, startSCD) == 24);
static_assert(offsetof(LaunchTimingBlock, gvvexStartSCD) == 32);
static_assert(offsetof(LaunchTimingBlock, startVFDCD) == 40);
static_assert(offsetof(LaunchTimingBlock, endVFDCD) == 56);
static_assert(offsetof(LaunchTimingBlock, stepsPlusOne) == 72);
static_assert(offsetof(LaunchTimingBlock, bucc) == 104);
static_assert(offsetof(LaunchTimingBlock, reserved3) == 108);
static_assert(offsetof(LaunchTimingBlock, marker) == 376);

constexpr size_t kSettingsText = 256;
constexpr size_t kBrowserSlots = 16;  // slot 0 reserved, 1 to 15 used
constexpr size_t kBrowserSlotText = 65;

// The settings that decide whether a running session may take a connection.
// Texts are 8-bit and NUL-terminated within their field.
struct SessionSettingsRecord {
  uint32_t askerValue;   // the asker's query identity, echoed by the engine
  uint32_t replyEvent;   // unused across processes; zero in seslaunch's records
  uint32_t engineValue;  // a value of the engine, forwarded to the launcher
  char userName[kSettingsText];
  char domain[kSettingsText];
  char password[kSettingsText];
  char reserved1[kSettingsText];
  char sslProxyHost[kSettingsText];
  char reserved2[kSettingsText];
  char encryptionLevel[kSettingsText];
  char sharingKey[kSettingsText];
  char reserved3[192];
  char browserAddresses[kBrowserSlots][kBrowserSlotText];
  char browserProtocol[kSettingsText];
  char initialProgram[kSettingsText];
  char longCommandLine[kSettingsText];
  uint32_t seamless;
  uint32_t clientAudio;
  uint32_t ssl;
  uint32_t colourDepth;
  uint32_t verticalResolution;
  uint32_t horizontalResolution;
  uint32_t screenPercent;
  uint32_t audioBandwidthLimit;  // 0xFFFF: any
  uint32_t sharingForbidden;
  uint32_t deleteFile;
  uint32_t reserved4;
  LaunchTimingBlock timing;
};
static_assert(sizeof(SessionSettingsRecord) == 4528);
static_assert(offsetof(SessionSettingsRecord, engineValue) == 8);
static_assert(offsetof(SessionSettingsRecord, userName) == 12);
static_assert(offsetof(SessionSettingsRecord, domain) == 268);
static_assert(offsetof(SessionSettingsRecord, password) == 524);
static_assert(offsetof(SessionSettingsRecord, sslProxyHost) == 1036);
static_assert(offsetof(SessionSettingsRecord, encryptionLevel) == 1548);
static_assert(offsetof(SessionSettingsRecord, sharingKey) == 1804);
static_assert(offsetof(SessionSettingsRecord, browserAddresses) == 2252);
static_assert(offsetof(SessionSettingsRecord, browserProtocol) == 3292);
static_assert(offsetof(SessionSettingsRecord, initialProgram) == 3548);
static_assert(offsetof(SessionSettingsRecord, longCommandLine) == 3804);
static_assert(offsetof(SessionSettingsRecord, seamless) == 4060);
static_assert(offsetof(SessionSettingsRecord, colourDepth) == 4072);
static_assert(offsetof(SessionSettingsRecord, audioBandwidthLimit) == 4088);
static_assert(offsetof(SessionSettingsRecord, sharingForbidden) == 4092);
static_assert(offsetof(SessionSettingsRecord, deleteFile) == 4096);
static_assert(offsetof(SessionSettingsRecord, timing) == 4104);

// A request that a running session take over a connection.
struct SessionShareRequest {
  char initialProgram[kSettingsText];
  char longCommandLine[kSettingsText];
  int32_t zero;
};
static_assert(sizeof(SessionShareRequest) == 516);

// The value of "SessionSharingKey" that means no key.
inline constexpr char kNoSharingKey[] = "rIpKeN";

// --- Connection-file reader --------------------------------------------------

constexpr int kReadDone = 0;
constexpr int kReadNoMemory = 1;
constexpr int kReadCannotOpen = 2;
constexpr int kReadNoRecord = 3;

constexpr int kKeyFound = 0;
constexpr int kKeyBadArgument = 3;
constexpr int kKeyDefaulted = 5;

// The connection-file path at the end of a command line: 1, or 0 for null.
int extractConnectionFilePath(const char16_t* commandLine, std::u16string& path);
// Reads the file into the record: kReadDone, kReadNoMemory, kReadCannotOpen
// (the record untouched) or kReadNoRecord.
int readConnectionFile(const char16_t* path, SessionSettingsRecord* record,
                       const LaunchOptions& options);
// Fills every field from connection-file text (NUL-terminated).
void fillSessionSettings(const char* text, SessionSettingsRecord& record,
                         const LaunchOptions& options);
// The value of "key=" on the last line that starts with it (any case), cut to
// `size` - 1 bytes; else the default: kKeyFound, kKeyDefaulted or
// kKeyBadArgument.
int findConnectionKey(const char* text, const char* key, char* value, size_t size,
                      const char* fallback);
// 1 for "on", "yes", "true" or "1" (any case), else 0.
int readConnectionFlag(const char* text, const char* key, const char* fallback);

// --- Session sharing and the program ----------------------------------------

constexpr ce::UINT QuerySessionMessage = ce::WM_USER + 190;
constexpr ce::UINT ShareSessionReply = ce::WM_USER + 191;
constexpr ce::ULONG_PTR SESLAU_COPYDATA_COMMAND_LINE = 1;
constexpr ce::ULONG_PTR SESLAU_COPYDATA_SETTINGS = 2;
constexpr ce::ULONG_PTR SESLAU_COPYDATA_SHARE_REQUEST = 3;
constexpr ce::ULONG_PTR SESLAU_COPYDATA_TIMING = 6;
// ShareSessionReply's wParam: accepted (lParam the session's value), or
// refused with lParam kShareRefusedCode.
constexpr ce::WPARAM kShareAccepted = 4;
constexpr ce::WPARAM kShareRefused = 5;
constexpr ce::LPARAM kShareRefusedCode = 7;

inline constexpr char16_t kEngineWindowClass[] = u"GVVexClient";
inline constexpr char16_t kSesLauClass[] = u"SesLauClass";
inline constexpr char16_t kSesLauWindow[] = u"SesLauWindow";
inline constexpr char16_t kSesLauMutex[] = u"SESLAU_Sync";
inline constexpr char16_t kLauncherMessage[] = u"GVLaunch IPC Message";
inline constexpr char16_t kEngineProgram[] = u"gvvexce.exe";
inline constexpr char16_t kFromSesLau[] = u"/fromseslau ";

// 1 when a session with the settings `engine` may take the connection `wanted`.
int canShareSession(const SessionSettingsRecord* wanted, const SessionSettingsRecord* engine);

// The program's entry; returns the exit code.
int sesLauMain(ce::HINSTANCE instance, const char16_t* commandLine);

}  // namespace seslaunch
