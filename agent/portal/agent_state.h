// The controller's records as the portal exchanges see them: the per-agent
// working record AgentContext (handed to every portal operation), the
// process-wide AgentState that holds it, the request timing block stamped
// around each exchange, and the application-name list whose nodes carry a
// publishing group's server-preference cookie. Data only: the controller
// that drives them is the agent shell's.
#pragma once

#include "agent/portal/config.h"

#include <ce/user.h>

#include <atomic>
#include <cstdint>

namespace kvl {

struct DispatchThread;

// Moments are RequestTimeStamp values: milliseconds since 1970.
struct RequestTimingBlock {
  uint64_t startOfRequest;
  uint64_t resourceRequestSent;
  uint64_t resourceResponseReceived;
  uint64_t configDownloadStart;
  uint64_t configDownloadEnd;
  uint64_t enumRequestSent;
  uint64_t enumResponse;
  uint64_t credentialsStart;
  uint64_t credentialsEnd;
  uint64_t reconnectRequestSent;
  uint64_t reconnectResponse;
  char reconnectHeader[12];  // "REWD" of the reconnect answer, at most 11 characters
  char lastContentAddress[260];
  uint64_t pendingTimeStamp;
  uint32_t timingFlag;           // non-zero: the enumeration moments are stamped
  int32_t backupServerSwitches;  // failover steps counted
  uint32_t keepFlag;
};

// One application name of a publishing group.
struct AppNameEntry {
  char name[300];
  AppNameEntry* next;
};

// One publishing group the walker reported (the AppNameList).
struct AppNameNode {
  char publisherName[256];
  AppNameEntry* names;
  char* cookieText;  // the server-preference cookie element, as the portal sent it
  AppNameNode* next;
};

constexpr int kRegisteredWindowSlots = 7;
constexpr int kSheetPages = 6;
constexpr int kSheetTextChars = 256;

struct AgentContext {
  void* controllerWindow;
  void* savedWindow;
  void* moduleInstance;
  void* moduleInstanceCopy;
  DispatchThread* callbackThread;
  const char* launchFilePath;  // free-standing contexts only
  AgentConfig configuration;
  AgentConfig editCopy;
  AgentConfig previousConfiguration;
  uint32_t registeredWindowCount;
  void* registeredWindows[kRegisteredWindowSlots];
  // busy, idle and the sheet hold are read and written by the UI thread and
  // the main thread's completions.
  std::atomic<uint32_t> busy;
  uint32_t exitAfterLaunch;
  std::atomic<uint32_t> idle;
  std::atomic<uint32_t> propertiesSheetHold;
  uint32_t serverDialogOpen;
  AppNameNode* applicationNames;
  char16_t sheetCaption[kSheetTextChars];
  char16_t pageTitles[kSheetPages][kSheetTextChars];
  ce::PROPSHEETPAGEW pageDescriptions[kSheetPages];
  ce::PROPSHEETHEADERW sheetHeader;
  RequestTimingBlock timing;
};

struct WatcherNode {
  void* window;
  uint32_t message;
  WatcherNode* next;
};

struct AppShortcutRecord;  // the agent shell's record of one application's entries

// The marker the reconnect queue head holds after a reconnect error was reported.
constexpr uintptr_t kReconnectQueueErrorMarker = 0x7FFFFFFF;

struct ReconnectQueueEntry {
  char inName[256];
  uint32_t clientType;
  uint32_t hostId;
  uint32_t sessionId;
  ReconnectQueueEntry* next;
};

struct AgentState {
  void* moduleInstance;
  void* moduleInstanceForStrings;
  void* controllerWindow;
  AgentContext context;
  void* runtimeInstance;
  DispatchThread* uiThread;
  WatcherNode* logoffWatchers;
  uint32_t loggedOn;
  uint32_t configurationReread;
  uint32_t reconnectAfterEnumeration;
  uint32_t reconnectAtLogon;
  AppShortcutRecord* currentEntries;
  AppShortcutRecord* newEntries;
  WatcherNode* disconnectWatchers;
  ReconnectQueueEntry* reconnectQueue;  // or kReconnectQueueErrorMarker
  uint32_t reconnectRequested;
};

}  // namespace kvl
