// Opening a launch file: its path, the launcher window of a terminal device,
// the walk of its AppData elements, the application-name list's nodes, and
// the launch of each record by its client type.
#include "agent/launch/internal.h"
#include "agent/launch/launch.h"
#include "agent/launch/needs.h"

#include "agent/dialogs/dialogs.h"
#include "agent/runtime/ansi_text.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/probes.h"
#include "common/narrow/narrow.h"

#include <ce/file.h>
#include <ce/registry.h>
#include <ce/shell.h>
#include <ce/user.h>
#include <ce/utf16.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kvl {
namespace {

constexpr const char* kConnectionsKey =
    "Software\\Microsoft\\WBT\\Clients\\Registration\\VEX\\Connections";
constexpr size_t kRegistryKeyChars = 260;
constexpr size_t kPublisherChars = 255;
constexpr size_t kShellPathUnits = 260;

// The path as the caller handed it: blanks and one leading double quote
// skipped, cut at the last double quote it holds. A path longer than the
// platform's limit is refused rather than cut into another file's name.
bool takeLaunchFilePath(const char* text, std::string& path) {
  if (text == nullptr) return false;
  while (*text == ' ') ++text;
  if (*text == '"') ++text;
  path = text;
  const size_t quote = path.rfind('"');
  if (quote != std::string::npos) path.resize(quote);
  return !path.empty() && path.size() <= kLaunchPathChars;
}

// On a terminal device the launcher published its window under the
// application's connection key, named after the launch file.
void readLauncherWindow(const std::string& path) {
  std::string key = std::string(kConnectionsKey) + path;
  if (key.size() > kRegistryKeyChars) return;
  const size_t dot = key.rfind('.');
  if (dot != std::string::npos) key.resize(dot);
  ce::HKEY handle = nullptr;
  if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, key.c_str(), 0, ce::KEY_QUERY_VALUE, &handle) !=
      ce::ERROR_SUCCESS)
    return;
  uint32_t window = 0;
  ce::DWORD type = 0;
  ce::DWORD size = sizeof window;
  if (AnsiRegQueryValueEx(handle, "GVLaunchHwnd", nullptr, &type,
                          reinterpret_cast<ce::BYTE*>(&window), &size) == ce::ERROR_SUCCESS &&
      size == sizeof window)
    SetLauncherWindow(ce::hwndFromValue(window));
  ce::RegCloseKey(handle);
}

// The whole file as a zero-terminated pool-1 text, or null.
char* readWholeFile(const std::string& path) {
  ce::HANDLE file =
      AnsiCreateFile(path.c_str(), ce::GENERIC_READ, ce::FILE_SHARE_READ | ce::FILE_SHARE_WRITE,
                     nullptr, ce::OPEN_EXISTING, 0, nullptr);
  if (file == nullptr || file == ce::INVALID_HANDLE_VALUE) return nullptr;
  const ce::DWORD size = ce::GetFileSize(file, nullptr);
  void* block = nullptr;
  if (size == 0xFFFFFFFFu || RuntimeCalloc(static_cast<size_t>(size) + 1, &block) != RT_OK) {
    ce::CloseHandle(file);
    return nullptr;
  }
  auto* text = static_cast<char*>(block);
  ce::DWORD total = 0;
  ce::DWORD got = 0;
  while (total < size && ce::ReadFile(file, text + total, size - total, &got, nullptr) && got > 0)
    total += got;
  text[total] = 0;
  ce::CloseHandle(file);
  return text;
}

void openContent(AgentContext* agent, const AppDataRecord* record) {
  std::string address = record->contentAddress;
  if (!address.empty() && address.front() == '"')
    address = address.size() >= 2 ? address.substr(1, address.size() - 2) : std::string();
  char* last = agent->timing.lastContentAddress;
  const size_t length = std::min(address.size(), sizeof agent->timing.lastContentAddress - 1);
  std::memcpy(last, address.data(), length);
  last[length] = 0;

  launch::OpenThroughShell(agent, address.c_str());
  PostLauncherMessage();
  if (agent->exitAfterLaunch) PostStopMainDispatcher();
}

std::mutex gSecondAttemptLock;
std::vector<std::string> gSecondAttempts;

}  // namespace

namespace launch {

void ShowMessage(const AgentContext* agent, ce::UINT captionId, ce::UINT textId) {
  MessageBoxIds(static_cast<ce::HINSTANCE>(agent ? agent->moduleInstance : nullptr), nullptr,
                captionId, textId, ce::MB_ICONEXCLAMATION);
}

void OpenThroughShell(const AgentContext* agent, const char* target) {
  std::u16string wide = detail::ansiToWide(target);
  if (wide.size() > kShellPathUnits - 1) wide.resize(kShellPathUnits - 1);
  ce::SHELLEXECUTEINFO info{};
  info.cbSize = 60;  // the device's own layout
  info.fMask = ce::SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = static_cast<ce::HWND>(agent->controllerWindow);
  info.lpFile = wide.c_str();
  info.nShow = ce::SW_SHOW;
  if (ce::ShellExecuteEx(&info) && info.hProcess != nullptr) ce::CloseHandle(info.hProcess);
}

void FailLaunch(const AgentContext* agent, ce::UINT captionId, ce::UINT textId) {
  ShowMessage(agent, captionId, textId);
  if (agent != nullptr && agent->exitAfterLaunch) PostStopMainDispatcher();
}

void MarkSecondAttempt(const char* launchFilePath) {
  std::lock_guard guard(gSecondAttemptLock);
  // One entry per launch file, however often its launch fails.
  for (const std::string& path : gSecondAttempts)
    if (path == launchFilePath) return;
  gSecondAttempts.emplace_back(launchFilePath);
}

void ForgetSecondAttempts() {
  std::lock_guard guard(gSecondAttemptLock);
  gSecondAttempts.clear();
}

bool TakeSecondAttempt(const char* launchFilePath) {
  std::lock_guard guard(gSecondAttemptLock);
  for (auto it = gSecondAttempts.begin(); it != gSecondAttempts.end(); ++it) {
    if (*it == launchFilePath) {
      gSecondAttempts.erase(it);
      return true;
    }
  }
  return false;
}

namespace {
thread_local const std::string* gOpeningLaunchFile = nullptr;
}  // namespace

const std::string* OpeningLaunchFile() { return gOpeningLaunchFile; }

}  // namespace launch

int Applnch_OpenLaunchFile(const char* text, AgentContext* agent) {
  std::string path;
  if (agent == nullptr || !takeLaunchFilePath(text, path)) return 0;
  if (IsWbtMode()) readLauncherWindow(path);
  char* document = readWholeFile(path);
  if (document == nullptr) return 0;
  AppDataWalkContext walk{{document, "AppData", agent, Applnch_LaunchApp},
                          reinterpret_cast<uintptr_t>(agent),
                          CollectAppNames};
  launch::gOpeningLaunchFile = &path;
  WalkLaunchFileAppData(&walk.walk);
  launch::gOpeningLaunchFile = nullptr;
  RuntimeFree(document);
  return 1;
}

int CollectAppNames(uintptr_t context, CookieSpans* spans, int /*reserved*/) {
  auto* agent = reinterpret_cast<AgentContext*>(context);
  if (agent == nullptr || spans == nullptr) return 0;
  // Whatever happens below, the publisher text is no node.
  const char* publisher = spans->publisherStart;
  const size_t publisherLength = spans->publisherLength;
  spans->publisherStart = nullptr;
  void* nodeBlock = nullptr;
  void* cookieBlock = nullptr;
  if (RuntimeCalloc(sizeof(AppNameNode), &nodeBlock) != RT_OK) return 0;
  if (RuntimeCalloc(spans->cookieLength + 1, &cookieBlock) != RT_OK) {
    RuntimeFree(nodeBlock);
    return 0;
  }
  auto* node = static_cast<AppNameNode*>(nodeBlock);
  node->cookieText = static_cast<char*>(cookieBlock);
  std::memcpy(node->cookieText, spans->cookieStart, spans->cookieLength);
  if (publisher != nullptr) {
    const size_t length = std::min(publisherLength, kPublisherChars);
    std::memcpy(node->publisherName, publisher, length);
  }
  node->next = agent->applicationNames;
  agent->applicationNames = node;
  spans->publisherStart = reinterpret_cast<const char*>(node);
  return 0;
}

int Applnch_LaunchApp(void* context, void* d, PortalError* error) {
  auto* agent = static_cast<AgentContext*>(context);
  if (agent == nullptr) return 0;
  const auto* descriptor = static_cast<const AppDataDescriptor*>(d);
  if (descriptor == nullptr) {
    if (error != nullptr && error->code != 0)
      launch::FailLaunch(agent, launch::kCaptionEnumeration, launch::kMessageEnumerationFailed);
    return 0;
  }
  if (descriptor->recordSize != kAppDataRecordSize) return 0;
  const auto* record = static_cast<const AppDataRecord*>(descriptor->record);
  switch (record->clientTypes[0]) {
    case kClientTypeVex30:
    case kClientTypeLumo:
    case kClientTypeAll:
      Applnch_GetVEXFileUsingInName2(agent, record->inName, nullptr, 0, 0,
                                     reinterpret_cast<const AppNameNode*>(record->serverPreference),
                                     &record->clientTypes[1], record->clientTypeCount);
      break;
    case kClientTypeContent:
      openContent(agent, record);
      break;
    default:
      launch::FailLaunch(agent, launch::kCaptionEnumeration, launch::kMessageUnsupportedClientType);
      break;
  }
  return 0;
}

}  // namespace kvl
