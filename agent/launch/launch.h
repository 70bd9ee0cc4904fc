// The launch of a published application: a launch file read and walked into
// application records, the resource request that asks the portal for the
// application's connection file, the completion that writes the connection
// file into the resource cache and starts the program associated with
// connection files, and the portal's launch errors as messages. Also the
// launcher window that a terminal device's launcher publishes and the notice
// it receives when a launch ends without the engine.
//
// Ownership: a ResourceRequestContext belongs to its request and is freed by
// its completion in every path. The launch-file path handed to the controller
// with WM_AGENT_LAUNCH_AFTER_ENUM is a process-heap block registered with
// RegisterOutstandingBlock; the controller takes it off that table and frees
// it. Texts are 8-bit ANSI.
#pragma once

#include "agent/portal/agent_state.h"
#include "agent/portal/controller_messages.h"
#include "agent/portal/responses.h"
#include "agent/runtime/http.h"
#include "agent/runtime/resource_parts.h"

#include <ce/base.h>

#include <cstddef>
#include <cstdint>

namespace kvl {

// How long the main thread holds after a logoff was posted for a launch error.
constexpr uint32_t kLogoffHoldMs = 5000;
// How long the engine's first run is awaited.
constexpr uint32_t kSilentSetupWaitMs = 30000;

// The longest launch-file path text taken from a caller, and the room of the
// second-attempt path (a longer path is refused, never cut).
constexpr size_t kLaunchPathChars = 260;
constexpr size_t kSecondAttemptPathBytes = 268;
constexpr size_t kEngineCommandBytes = 260;

struct ResourceRequestContext {
  HttpHandle* handle;
  uint32_t exitAfterLaunch;
  char* body;
  AgentContext* agent;
  char* engineArguments;  // "/startSCD <start>[ <parameters>]", or null
  RequestTimingBlock timing;
  uint32_t streaming;  // a lumo client type was asked for: the file is "LUM"
  char launchFilePath[kSecondAttemptPathBytes];
  uint32_t secondAttempt;  // this request is the second attempt of a failed launch
};

// The launch's strings (captions, failures, the launch error messages).
extern const AgentResourcePart kLaunchResources;

// 1 when the file was read and walked (every AppData element launched), 0
// when it could not be opened, held in memory, or its path is too long.
int Applnch_OpenLaunchFile(const char* path, AgentContext* agent);
// The AppData walk's callback: a record is launched by its first client type;
// an error block shows the enumeration failure.
int Applnch_LaunchApp(void* agent, void* descriptor, PortalError* error);
// The AppData walk's cookie callback: a server-preference cookie becomes a
// node of the agent's application-name list, handed back in the spans.
int CollectAppNames(uintptr_t agent, CookieSpans* spans, int reserved);
void Applnch_GetVEXFileUsingInName2(AgentContext* agent, const char* name, const char* parameters,
                                    uint32_t hostId, uint32_t sessionId,
                                    const AppNameNode* serverPreference,
                                    const uint32_t* clientTypes, uint32_t clientTypeCount);
void Applnch_LaunchByName(AgentContext* agent, const char* name, const char* parameters,
                          const AppNameNode* serverPreference, const uint32_t* clientTypes,
                          uint32_t clientTypeCount);
void Applnch_HttpCallback(void* context, HttpResult* result);
void WriteLaunchMetrics(const char* path, RequestTimingBlock timing);
// Escapes the apostrophes of the document's character data as "&apos;"; the
// text (pool 1) is replaced when anything changed. Apostrophes inside tags
// (attribute delimiters of markup handed over raw) stay as they are.
void EscapeApostrophes(char** text);

// String id 345..377 of a launch error identifier (letter case ignored), 0
// for none or an identifier outside the table.
uint32_t LaunchErrorIdToMessage(const char* identifier);
// 1 with the program associated with connection files in buffer (260 bytes,
// without quotes or arguments); 0 with "gvvexce.exe" in it.
int GetEngineCommand(char* buffer);
// 1 once the engine's first run ("/silentsetup", from the agent's own folder)
// was started and awaited; 0 when that folder is unknown or nothing started.
int RunEngineSilentSetup();
// Tells a waiting launcher that the launch ends without an engine report
// ("GVLaunch IPC Message", wParam 2) and forgets its window.
void PostLauncherMessage();

// 1 when a forwarded parameter text has one of the two shapes the file-type
// associations produce, with a document path free of double quotes:
//   ' /param:"\\Client\C$<document>"'
//   ' /param:" -c IPM.Note /m "<document>""'
// 0 for anything else (the launch is then refused).
int IsForwardedParameterAccepted(const char* parameters);

// The process-wide launcher window (0 when unknown).
ce::HWND GetLauncherWindow();
void SetLauncherWindow(ce::HWND window);

// The engine's command line: with a launcher window "/gvLaunchHwnd:<hex> "
// and then the engine arguments and the path, or "/startSCD:<stamp> <path>"
// without arguments; without a launcher window the arguments and the path in
// double quotes. Empty when it does not fit `size`. Returns the length.
size_t BuildEngineCommandLine(char* buffer, size_t size, ce::HWND launcherWindow,
                              const char* engineArguments, uint64_t requestTimeStamp,
                              const char* path);
// The program of an association's open command: the quoted first token
// without its quotes, or the first blank-delimited token. 0 when there is
// none or it does not fit.
int ParseAssociationProgram(const char* command, char* program, size_t size);
// The request's client-type names as a string list (NUL-separated, ended by an
// empty string) into buffer; sets *streaming when lumo was asked for.
void BuildRequestClientTypes(const uint32_t* clientTypes, uint32_t count, char* buffer, size_t size,
                             uint32_t* streaming);

}  // namespace kvl
