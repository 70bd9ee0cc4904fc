// The resource request's completion: the connection file written into the
// resource cache with its encoding header and launch-timing keys, the engine
// started with it, and the portal's launch errors.
#include "agent/launch/internal.h"
#include "agent/launch/launch.h"
#include "agent/launch/needs.h"

#include "agent/portal/cache.h"
#include "agent/portal/download.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/outstanding_blocks.h"
#include "agent/portal/protocol_support.h"
#include "agent/runtime/profile_ini.h"
#include "common/narrow/narrow.h"
#include "common/narrow/windows.h"
#include "common/strings/format.h"
#include "common/timebase/timebase.h"

#include <ce/file.h>
#include <ce/heap.h>
#include <ce/kernel.h>
#include <ce/user.h>

#include <cstring>
#include <string>

namespace kvl {
namespace {

using namespace launch;

// The final CRLF puts the first line of the portal's answer, appended right behind the header, on
// a line of its own.
constexpr char kEncodingHeader[] = "[Encoding]\r\nInputEncoding=UTF-8\r\n";
// 12 bytes for the section line and 21 for the key line, CRLFs included. The array's terminating
// NUL is subtracted because it must not land in the file.
static_assert(sizeof kEncodingHeader - 1 == 33);
constexpr size_t kSectionNamesBytes = 260;
constexpr int kMessageBytes = 1041;
// Launch error messages that keep the user logged on, and the one of bad
// credentials.
constexpr uint32_t kMessageAppRemoved = 369;
constexpr uint32_t kMessageDisabledApp = 376;
constexpr uint32_t kMessageResourceUnavailable = 377;
constexpr uint32_t kMessageBadCredentials = 355;
// The engine's command line: its arguments (with a forwarded document path)
// and the connection file's path.
constexpr size_t kEngineLineBytes = 2048;

// WriteFile can report success for a short write, so the byte count is compared as well.
bool writeAll(ce::HANDLE file, const void* data, size_t size) {
  ce::DWORD written = 0;
  return ce::WriteFile(file, data, static_cast<ce::DWORD>(size), &written, nullptr) &&
         written == size;
}

// "[Encoding]" header and the answer up to its first NUL; false when the
// file cannot be made.
bool writeConnectionFile(ResourceRequestContext* context, const HttpResult* result, char* path,
                         size_t size) {
  ce::HANDLE file = CreateResourceCacheFile(path, context->streaming ? "LUM" : "VEX", size);
  if (file == nullptr || file == ce::INVALID_HANDLE_VALUE) return false;
  context->agent->configuration.onBackupServer = 0;
  const char* body = reinterpret_cast<const char*>(result->body);
  // The body is bounded by the result's size because it need not end in a NUL. A null body counts
  // as length 0.
  const size_t length = body ? strnlen(body, result->size) : 0;
  writeAll(file, kEncodingHeader, sizeof kEncodingHeader - 1);
  writeAll(file, body, length);
  // Closed before returning because the caller goes on with the file by its path: the metrics are
  // added to it and the engine opens it.
  ce::CloseHandle(file);
  return true;
}

// With neither a launcher window nor engine arguments the file goes through the shell. Otherwise a
// process is created from the associated program, and a failure there ends in a message to the
// user.
void startEngine(const ResourceRequestContext* context, const char* path) {
  char program[kEngineCommandBytes] = {};
  // GetEngineCommand returns 0 when no association is usable but still fills in the default
  // program name. The silent setup may register the association, so the lookup is repeated after
  // it; if the setup cannot run, the default name stays.
  if (!GetEngineCommand(program) && RunEngineSilentSetup()) GetEngineCommand(program);

  const ce::HWND launcher = GetLauncherWindow();
  if (launcher == nullptr && context->engineArguments == nullptr) {
    OpenThroughShell(context->agent, path);
    return;
  }
  std::string line(kEngineLineBytes, '\0');
  // A length of 0 means the line and its NUL did not fit in the 2048 bytes. No process is then
  // started with a cut path, and control falls through to the failure message.
  const size_t length = BuildEngineCommandLine(
      line.data(), line.size(), launcher, context->engineArguments, GetRequestTimeStamp(), path);
  ce::STARTUPINFOW startup{};
  ce::PROCESS_INFORMATION started{};
  if (length != 0 && AnsiCreateProcess(program, line.c_str(), nullptr, nullptr, ce::FALSE, 0,
                                       nullptr, &startup, &started)) {
    // Closing the handles does not end the engine; the agent neither waits for it nor follows it.
    ce::CloseHandle(started.hThread);
    ce::CloseHandle(started.hProcess);
    return;
  }
  if (launcher != nullptr) PostLauncherMessage();
  // No engine could be started: the user is told, never left waiting.
  ShowMessage(context->agent, kCaptionLaunch, kMessageLaunchFailed);
}

// The controller enumerates again and opens the launch file once more; a
// request that is itself that second attempt is not repeated.
void askForSecondAttempt(const ResourceRequestContext* context) {
  if (context->secondAttempt) {
    PostLauncherMessage();
    ShowMessage(context->agent, kCaptionLaunch, kMessageLaunchFailed);
    return;
  }
  // The path is copied to the heap because the posted message is handled later, while the callback
  // releases the context as soon as this returns.
  const size_t length = std::strlen(context->launchFilePath);
  auto* block = static_cast<char*>(ce::HeapAlloc(ce::GetProcessHeap(), 0, length + 1));
  if (block == nullptr) {
    PostLauncherMessage();
    return;
  }
  std::memcpy(block, context->launchFilePath, length + 1);
  // Both the block and the attempt mark are registered before posting, since the window's thread
  // may handle the message at once. If posting fails, the two are withdrawn again and the block is
  // freed here; after a successful post this function must not touch it.
  RegisterOutstandingBlock(block);
  MarkSecondAttempt(context->launchFilePath);
  auto* window = static_cast<ce::HWND>(context->agent->controllerWindow);
  if (window == nullptr || !ce::PostMessageW(window, WM_AGENT_LAUNCH_AFTER_ENUM, 0,
                                             reinterpret_cast<ce::LPARAM>(block))) {
    TakeOutstandingBlock(block);
    TakeSecondAttempt(context->launchFilePath);
    ce::HeapFree(ce::GetProcessHeap(), 0, block);
    PostLauncherMessage();
  }
}

void showUnknownError(const ResourceRequestContext* context, const char* identifier) {
  auto instance = static_cast<ce::HINSTANCE>(context->agent->moduleInstance);
  char format[kMessageBytes] = {};
  char caption[kMessageBytes] = {};
  char text[kMessageBytes] = {};
  // The limit of one less than the zeroed buffer keeps its last byte a NUL.
  AnsiLoadString(instance, kMessageUnknownLaunchError, format, kMessageBytes - 1);
  AnsiLoadString(instance, kCaptionLaunch, caption, kMessageBytes - 1);
  FormatStringN(text, kMessageBytes, format, identifier);
  // Sent before the message box, which blocks until the user answers; the launcher would otherwise
  // wait that long for its notice.
  PostLauncherMessage();
  AwaitingUser awaiting;
  AnsiMessageBox(static_cast<ce::HWND>(context->agent->controllerWindow), text, caption,
                 ce::MB_ICONEXCLAMATION | ce::MB_SETFOREGROUND | ce::MB_TOPMOST);
}

void handleFailure(const ResourceRequestContext* context, const HttpResult* result) {
  // An empty identifier is treated like a missing one, and both lead to the second attempt.
  const char* identifier = result->errorId && result->errorId[0] ? result->errorId : nullptr;
  if (identifier == nullptr) {
    askForSecondAttempt(context);
    return;
  }
  const uint32_t message = LaunchErrorIdToMessage(identifier);
  if (message == 0) {
    showUnknownError(context, identifier);
    return;
  }
  // Bad credentials earn a second attempt only while the agent stays running. When it is to exit
  // after this launch, 355 falls through to the message and the logoff.
  if (message == kMessageBadCredentials && !context->exitAfterLaunch) {
    askForSecondAttempt(context);
    return;
  }
  PostLauncherMessage();
  ShowMessage(context->agent, kCaptionLaunch, message);
  if (message == kMessageAppRemoved || message == kMessageDisabledApp ||
      message == kMessageResourceUnavailable)
    return;
  // The logoff is posted, not awaited; the sleep then holds this thread, so the callback releases
  // the request only afterwards.
  if (auto* window = static_cast<ce::HWND>(context->agent->controllerWindow))
    ce::PostMessageW(window, WM_AGENT_LOGOFF, 0, 0);
  ce::Sleep(kLogoffHoldMs);
}

// The first key name of "ApplicationServers": the application's section.
std::string applicationSection(const char* path) {
  char image[kSectionNamesBytes] = {};
  // A null key asks for the section's key names, each with its own NUL, so building a string from
  // the buffer takes just the first. "Calc =" becomes "Calc"; an empty list gives an empty name,
  // and no metrics are written.
  ReadProfileString("ApplicationServers", nullptr, "", image, sizeof image, path);
  std::string line = image;
  const size_t equals = line.find('=');
  if (equals != std::string::npos) line.resize(equals);
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

// Both moments set and in order: the difference on their low 32 bits.
bool duration(uint64_t start, uint64_t end, uint32_t* value) {
  // Zero marks a moment that was never taken. Equal moments pass and give 0. The unsigned
  // subtraction survives a carry out of the low half: from 0x1FFFFFFF0 to 0x200000010 it yields
  // 0x20, or 32 ms.
  if (start == 0 || end == 0 || start > end) return false;
  *value = static_cast<uint32_t>(end) - static_cast<uint32_t>(start);
  return true;
}

}  // namespace

// Needs the connection file already written and closed, since the section to write into is looked
// up in that file.
void WriteLaunchMetrics(const char* path, RequestTimingBlock timing) {
  if (path == nullptr || timing.startOfRequest == 0) return;
  const std::string section = applicationSection(path);
  if (section.empty()) return;
  auto write = [&](const char* key, const std::string& value) {
    WriteProfileString(section.c_str(), key, value.c_str(), path);
  };
  if (timing.backupServerSwitches > 0)
    write("BUCC", std::to_string(static_cast<uint32_t>(timing.backupServerSwitches)));
  // These three are absolute moments, unlike the spans below, which are written as differences.
  write("startSCD", std::to_string(timing.startOfRequest));
  write("startVFDCD", std::to_string(timing.resourceRequestSent));
  write("endVFDCD", std::to_string(timing.resourceResponseReceived));
  struct Span {
    const char* key;
    uint64_t start;
    uint64_t end;
  };
  const Span spans[] = {
      {"CFDCD", timing.configDownloadStart, timing.configDownloadEnd},
      {"COCD", timing.credentialsStart, timing.credentialsEnd},
      {"AECD", timing.enumRequestSent, timing.enumResponse},
      {"RECD", timing.reconnectRequestSent, timing.reconnectResponse},
  };
  bool reconnectWritten = false;
  // A span with a missing or reversed moment is left out entirely, so a written 0 means a real
  // duration of zero.
  for (const Span& span : spans) {
    uint32_t value = 0;
    if (!duration(span.start, span.end, &value)) continue;
    write(span.key, std::to_string(value));
    if (std::strcmp(span.key, "RECD") == 0) reconnectWritten = true;
  }
  // The header is a fixed array that may be filled to its end without a NUL, hence the bounded
  // length. It is written only alongside a reconnect duration.
  const std::string header(timing.reconnectHeader,
                           strnlen(timing.reconnectHeader, sizeof timing.reconnectHeader));
  if (reconnectWritten && !header.empty()) write("REWD", header);
}

void Applnch_HttpCallback(void* c, HttpResult* result) {
  auto* context = static_cast<ResourceRequestContext*>(c);
  if (context == nullptr || result == nullptr) return;
  if (context->agent != nullptr) {
    if (result->status == 200) {
      // Taken before any file work, so that endVFDCD does not include the time spent writing the
      // file.
      context->timing.resourceResponseReceived = portal::NowMs();
      char path[kCacheFolderChars + 32] = {};
      if (writeConnectionFile(context, result, path, sizeof path)) {
        // The metrics must be in the file before the engine is started with it.
        WriteLaunchMetrics(path, context->timing);
        // The agent is done with the file: its sections need not stay cached.
        ReleaseProfileFile(path);
        startEngine(context, path);
      }
    } else {
      handleFailure(context, result);
    }
  }
  // The handle is destroyed only after the branches above have finished with the result's body and
  // error identifier. The context goes last, because exitAfterLaunch is still read from it.
  if (HttpService* http = PortalHttpService()) http->Http_destroy(result->handle);
  if (context->exitAfterLaunch) PostStopMainDispatcher();
  ReleaseRequest(context);
}

}  // namespace kvl
